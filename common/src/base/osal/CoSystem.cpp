/*
 * Wraps the clock, sleep, error-text and allocation calls, turning their results into plain
 * microsecond counts, strings and pointers.
 */
#include "osal/CoSystem.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sched.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "osal/CoCancelPoint.h"

namespace Vennic {
namespace sys {

int64_t wallClockUs() {
    struct timeval tv;
    ::gettimeofday(&tv, nullptr);
    return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

int64_t monotonicUs() {
    struct timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

void sleepUs(int64_t us) {
    if (us <= 0) return;
    struct timespec deadline;
    ::clock_gettime(CLOCK_MONOTONIC, &deadline);
    // The nanosecond sum can pass one second, so the carry goes into tv_sec: 2500000 us added to a
    // tv_nsec of 700000000 gives 1200000000, hence 3 more seconds and 200000000 ns.
    int64_t ns = deadline.tv_nsec + (us % 1000000) * 1000;
    deadline.tv_sec += static_cast<time_t>(us / 1000000 + ns / 1000000000);
    deadline.tv_nsec = static_cast<long>(ns % 1000000000);
    CoCancelPoint cancelPoint;
    // The deadline is absolute, so retrying after a signal does not lengthen the sleep.
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}

void yield() { ::sched_yield(); }

std::string errorText(int err) {
    char buffer[256];
    const char* text = ::strerror_r(err, buffer, sizeof buffer);
    return text ? text : "";
}

long pageSize() { return ::sysconf(_SC_PAGESIZE); }

bool pathExists(const char* path) {
    struct stat st;
    return ::stat(path, &st) == 0;
}

void* alignedAlloc(size_t size, size_t alignment) {
    void* block = nullptr;
    int rc = ::posix_memalign(&block, alignment, size);
    if (rc != 0) {
        // posix_memalign returns its error code instead of setting errno.
        errno = rc;
        return nullptr;
    }
    return block;
}

void alignedFree(void* block) { std::free(block); }

}  // namespace sys
}  // namespace Vennic
