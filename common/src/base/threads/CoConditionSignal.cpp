#include "threads/CoConditionSignal.h"

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <new>

#include "osal/CoAssert.h"
#include "osal/CoCancelPoint.h"
#include "osal/CoSystem.h"

namespace Vennic {

CoConditionSignal::CoConditionSignal() : block_(new Block) {
    pthread_condattr_t attr;
    if (::pthread_condattr_init(&attr) != 0 || ::pthread_condattr_setclock(&attr, CLOCK_MONOTONIC) != 0 ||
        ::pthread_cond_init(&block_->cond, &attr) != 0 || ::pthread_mutex_init(&block_->mutex, nullptr) != 0)
        coFatal(__FILE__, __LINE__, "condition signal set-up");
    ::pthread_condattr_destroy(&attr);
}

CoConditionSignal::~CoConditionSignal() {
    ::pthread_cond_destroy(&block_->cond);
    ::pthread_mutex_destroy(&block_->mutex);
    delete block_;
}

void CoConditionSignal::lock() {
    if (::pthread_mutex_lock(&block_->mutex) != 0) coFatal(__FILE__, __LINE__, "pthread_mutex_lock");
}

void CoConditionSignal::unlock() {
    if (::pthread_mutex_unlock(&block_->mutex) != 0) coFatal(__FILE__, __LINE__, "pthread_mutex_unlock");
}

void CoConditionSignal::signal() {
    if (::pthread_cond_signal(&block_->cond) != 0) coFatal(__FILE__, __LINE__, "pthread_cond_signal");
}

// A cancel inside the wait takes the mutex back before the stack unwinds;
// the waiter's lock is given back on the way out.
void CoConditionSignal::waitForSignal() {
    int status;
    try {
        CoCancelPoint cancelPoint;
        status = ::pthread_cond_wait(&block_->cond, &block_->mutex);
    } catch (...) {  // only a cancel unwinds out of the wait
        unlock();
        throw;
    }
    if (status != 0) coFatal(__FILE__, __LINE__, "pthread_cond_wait");
}

bool CoConditionSignal::waitForSignal(int* timeoutMs) {
    const int64_t ms = timeoutMs ? *timeoutMs : 0;
    // 64-bit microseconds of the monotonic clock, which the condition
    // variable was set up to use.
    const int64_t deadline = sys::monotonicUs() + (ms > 0 ? ms : 0) * 1000;
    struct timespec abs;
    abs.tv_sec = static_cast<time_t>(deadline / 1000000);
    abs.tv_nsec = static_cast<long>(deadline % 1000000) * 1000;
    int status;
    try {
        CoCancelPoint cancelPoint;
        status = ::pthread_cond_timedwait(&block_->cond, &block_->mutex, &abs);
    } catch (...) {  // only a cancel unwinds out of the wait
        unlock();
        throw;
    }
    const int64_t left = deadline - sys::monotonicUs();
    if (timeoutMs) *timeoutMs = left > 0 ? static_cast<int>(left / 1000) : 0;
    if (status == 0) return true;
    CO_ASSERT(status == ETIMEDOUT);
    return false;
}

}  // namespace Vennic
