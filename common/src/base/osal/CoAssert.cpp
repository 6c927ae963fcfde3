/*
 * Both functions print their reason and end the process; they flush first because abort need not
 * write out buffered output.
 */
#include "osal/CoAssert.h"

#include <cstdio>
#include <cstdlib>

namespace Vennic {

void coAssertFail(const char* expr, const char* file, int line) {
    std::fprintf(stderr, "Assertion failed: %s (%s:%d)\n", expr, file, line);
    std::fflush(stderr);
    std::abort();
}

void coFatal(const char* file, int line, const char* what) {
    std::fprintf(stderr, "Fatal: %s (%s:%d)\n", what, file, line);
    std::fflush(stderr);
    std::abort();
}

}  // namespace Vennic
