// GMutex: a standard mutex that carries the lock attributes of
// g_thread_annotations.h, so that the members it guards can say so
// (GUARDED_BY) and clang checks every use; GMutexGuard holds it for a scope
// and GMutexUniqueLock does the same for condition-variable waits.
//
// Thread contract: as std::mutex (not recursive; only the holder unlocks).
#pragma once

#include <mutex>

#include "g_thread_annotations.h"

class CAPABILITY("mutex") GMutex {
public:
    GMutex() = default;
    GMutex(const GMutex&) = delete;
    GMutex& operator=(const GMutex&) = delete;

    void lock() ACQUIRE() { m_mutex.lock(); }
    void unlock() RELEASE() { m_mutex.unlock(); }
    bool try_lock() TRY_ACQUIRE(true) { return m_mutex.try_lock(); }

private:
    friend class GMutexUniqueLock;
    std::mutex m_mutex;
};

class SCOPED_CAPABILITY GMutexGuard {
public:
    explicit GMutexGuard(GMutex& mutex) ACQUIRE(mutex) : m_mutex(mutex) { m_mutex.lock(); }
    ~GMutexGuard() RELEASE() { m_mutex.unlock(); }

    GMutexGuard(const GMutexGuard&) = delete;
    GMutexGuard& operator=(const GMutexGuard&) = delete;

private:
    GMutex& m_mutex;
};

// Holds the mutex for a scope; a condition variable's wait releases and
// retakes it through Native() (the lock is held again when the wait returns,
// so the scope's contract holds throughout).
class SCOPED_CAPABILITY GMutexUniqueLock {
public:
    explicit GMutexUniqueLock(GMutex& mutex) ACQUIRE(mutex) : m_lock(mutex.m_mutex) {}
    ~GMutexUniqueLock() RELEASE() {}

    GMutexUniqueLock(const GMutexUniqueLock&) = delete;
    GMutexUniqueLock& operator=(const GMutexUniqueLock&) = delete;

    std::unique_lock<std::mutex>& Native() { return m_lock; }

private:
    std::unique_lock<std::mutex> m_lock;
};
