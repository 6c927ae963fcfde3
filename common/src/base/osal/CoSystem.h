// The thin layer over the system calls the base library makes for time,
// sleeping, error texts, memory pages and aligned blocks. Business code of
// the library calls these, never the system directly.
//
// Thread contract: every function is safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Vennic {
namespace sys {

// Wall-clock time of day in microseconds since the epoch (gettimeofday).
int64_t wallClockUs();
// Monotonic time in microseconds (CLOCK_MONOTONIC): for ages and deadlines
// that a change of the wall clock must neither end nor stretch.
int64_t monotonicUs();
// Sleeps until `us` microseconds of monotonic time have passed; a signal
// that interrupts the sleep does not end it.
void sleepUs(int64_t us);
void yield();
// The system's text for an error number (strerror_r: safe on any thread).
std::string errorText(int err);
long pageSize();
// True when something exists at the path (no permission test).
bool pathExists(const char* path);
// An aligned block (posix_memalign); null with errno set when it fails.
void* alignedAlloc(size_t size, size_t alignment);
void alignedFree(void* block);

}  // namespace sys
}  // namespace Vennic
