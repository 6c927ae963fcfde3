// CoLockGuard: takes a CoLock (get) or a CoMutex (lock) for the scope it
// lives in and gives it back when the scope ends, also through an exception.
#pragma once

#include "threads/CoLock.h"
#include "threads/CoMutex.h"

namespace Vennic {

class CoLockGuard {
public:
    explicit CoLockGuard(CoLock& lock) : lock_(&lock), mutex_(nullptr) { lock_->get(); }
    explicit CoLockGuard(CoMutex& mutex) : lock_(nullptr), mutex_(&mutex) { mutex_->lock(); }
    virtual ~CoLockGuard() {
        if (lock_) lock_->release();
        if (mutex_) mutex_->unlock();
    }
    CoLockGuard(const CoLockGuard&) = delete;
    CoLockGuard& operator=(const CoLockGuard&) = delete;

private:
    CoLock* lock_;
    CoMutex* mutex_;
};

}  // namespace Vennic
