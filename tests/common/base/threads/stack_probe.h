// The stack size the calling thread finds in its own attributes, written to
// *arg (a size_t): a thread body for the thread manager's tests.
#pragma once

#include <pthread.h>

#include <cstddef>

namespace vtest {

inline void readOwnStack(void* arg) {
    pthread_attr_t attr;
    size_t size = 0;
    if (::pthread_getattr_np(::pthread_self(), &attr) == 0) {
        ::pthread_attr_getstacksize(&attr, &size);
        ::pthread_attr_destroy(&attr);
    }
    *static_cast<size_t*>(arg) = size;
}

}  // namespace vtest
