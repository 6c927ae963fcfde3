// Programming-error checks of the base library. Unlike assert() they hold in
// every build: a failed check prints the expression, file and line on
// standard error and stops the process (abort).
#pragma once

namespace Vennic {

[[noreturn]] void coAssertFail(const char* expr, const char* file, int line);

// Stops the process after printing why; used where a system call that must
// not fail (semaphores, mutexes, condition variables) did.
[[noreturn]] void coFatal(const char* file, int line, const char* what);

}  // namespace Vennic

#define CO_ASSERT(expr) \
    ((expr) ? static_cast<void>(0) : ::Vennic::coAssertFail(#expr, __FILE__, __LINE__))
