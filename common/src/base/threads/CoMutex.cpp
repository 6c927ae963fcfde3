/*
 * Keeps a pthread mutex on the heap for the object's lifetime; a failing lock or unlock ends in
 * coFatal, while tryLock just returns false.
 */
#include "threads/CoMutex.h"

#include <cerrno>
#include <new>

#include "loggerBase/CoMsg.h"
#include "osal/CoAssert.h"
#include "osal/CoSystem.h"

namespace Vennic {

// The nothrow new gives null instead of an exception, so a failed allocation reaches the assertion
// below.
CoMutex::CoMutex() : mutex_(new (std::nothrow) pthread_mutex_t) {
    CO_ASSERT(mutex_!=__null);
    if (::pthread_mutex_init(mutex_, nullptr) != 0) coFatal(__FILE__, __LINE__, "pthread_mutex_init");
}

CoMutex::~CoMutex() {
    ::pthread_mutex_destroy(mutex_);
    delete mutex_;
    mutex_ = nullptr;
}

void CoMutex::lock() {
    for (;;) {
        // pthread calls return the error number and do not set errno, so the status itself is
        // tested.
        int status = ::pthread_mutex_lock(mutex_);
        if (status == 0) return;
        if (status == EINTR) continue;
        CoMsg::postShell("", "Can't lock mutex: %s", sys::errorText(status).c_str());
        coFatal(__FILE__, __LINE__, "pthread_mutex_lock");
    }
}

bool CoMutex::tryLock() { return ::pthread_mutex_trylock(mutex_) == 0; }

void CoMutex::unlock() {
    if (::pthread_mutex_unlock(mutex_) != 0) coFatal(__FILE__, __LINE__, "pthread_mutex_unlock");
}

}  // namespace Vennic
