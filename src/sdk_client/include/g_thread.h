// Threads, locks and events of libqueuecore: a detached-thread base class,
// plain and cross-thread locks, a counting semaphore, a manual-reset event
// and a millisecond sleep. Thin layers over POSIX threads; no pool, no
// cancellation, no join.
//
// SimpleLock and its guard carry the lock attributes of
// g_thread_annotations.h, so that clang checks the members a lock guards.
#pragma once

#include <pthread.h>
#include <semaphore.h>
#include <unistd.h>

#include <atomic>
#include <cassert>

#include "g_thread_annotations.h"

// Base class of every worker thread of the library.
//
// Thread contract: Start and ThreadActive may be called from any thread; Run
// and Final run on the new (detached) thread. Start marks the object active
// before the thread exists and refuses while it is active. Clearing the
// active flag is the thread's very last access to the object, so an owner
// that reads ThreadActive() == false may delete the object at once. A running
// thread is never cancelled: a derived class ends Run through a stop flag of
// its own, and its owner polls ThreadActive before destroying it.
class SimpleThread {
public:
    SimpleThread();
    virtual ~SimpleThread();

    SimpleThread(const SimpleThread&) = delete;
    SimpleThread& operator=(const SimpleThread&) = delete;

    // The body of the thread.
    virtual void Run() = 0;
    // Called on the thread after Run returns; does nothing here.
    virtual void Final();
    // Creates the detached thread. False while the object is still active
    // (a previous thread has not finished) or when creation fails (errno
    // then holds the platform's error).
    virtual bool Start();
    // True from a successful Start until the thread has finished Final.
    virtual bool ThreadActive();

    // Id of the running thread; 0 while none runs (advisory only).
    pthread_t ThreadId() const;

    // Entry of the new thread: runs Run and Final, then marks the object
    // inactive. Returns null.
    static void* Execute(SimpleThread* self);

protected:
    void Cleanup();

private:
    pthread_t m_threadId;            // guarded by m_idLock
    pthread_mutex_t m_idLock;
    pthread_attr_t m_attr;
    bool m_attrValid;
    std::atomic<bool> m_active;
};

// A plain, non-recursive mutex. Any thread may take it; only the holder
// releases it, and the holder must not take it again.
//
// Code which relies on a caller's lock can say so: AssertHeld() aborts a
// debug build (NDEBUG not defined) when the calling thread does not hold the
// lock, and compiles to nothing otherwise. The holder is the one the C
// library records in every build, so a debug program over a release library
// never fails the check by mistake.
class CAPABILITY("mutex") SimpleLock {
public:
    SimpleLock();
    virtual ~SimpleLock();

    SimpleLock(const SimpleLock&) = delete;
    SimpleLock& operator=(const SimpleLock&) = delete;

    void Lock() ACQUIRE();
    // True when the lock was free and is now held; false at once otherwise.
    bool TryLock() TRY_ACQUIRE(true);
    void Unlock() RELEASE();

    // Checks (debug builds) that the calling thread holds the lock.
    void AssertHeld() const ASSERT_CAPABILITY(this) {
        assert(HeldByCaller() && "the calling thread must hold this lock");
    }
    // True when the calling thread holds the lock (any build). The C
    // library records the holding thread in the mutex itself, written only
    // by the holder, so a thread that finds its own id there holds it; the
    // class keeps its size and layout.
    bool HeldByCaller() const {
        return m_mutex.__data.__owner == ::gettid();
    }

private:
    pthread_mutex_t m_mutex;
};

// Tag of the guard constructor that takes over a lock the caller holds.
struct AdoptLock {
    explicit AdoptLock() = default;
};
inline constexpr AdoptLock kAdoptLock{};

// Holds a SimpleLock for a scope. With alreadyLocked true the caller already
// holds the lock and hands its release to the guard; code that the analysis
// checks says so with kAdoptLock instead of the flag.
class SCOPED_CAPABILITY SimpleLockGuard {
public:
    explicit SimpleLockGuard(SimpleLock& lock, bool alreadyLocked = false) ACQUIRE(lock);
    SimpleLockGuard(SimpleLock& lock, AdoptLock) REQUIRES(lock) : m_lock(lock) {}
    ~SimpleLockGuard() RELEASE();

    SimpleLockGuard(const SimpleLockGuard&) = delete;
    SimpleLockGuard& operator=(const SimpleLockGuard&) = delete;

private:
    SimpleLock& m_lock;
};

// A binary lock that one thread takes and another thread may release, so it
// also serves as a signal of at most one unit (a start gate, a wake-up).
// Unlock of a free lock leaves it free. Any thread may call every operation.
// Being a signal rather than a mutex, it carries no lock attributes.
class InterThreadLock {
public:
    InterThreadLock();
    ~InterThreadLock();

    InterThreadLock(const InterThreadLock&) = delete;
    InterThreadLock& operator=(const InterThreadLock&) = delete;

    // Blocks while the lock is taken, then takes it.
    void Lock();
    // Releases the lock (from any thread) and wakes one waiter.
    void Unlock();
    // True when the lock was free and is now taken.
    bool TryLock();

private:
    pthread_mutex_t m_mutex;
    pthread_cond_t m_cond;
    bool m_taken;
};

// Holds an InterThreadLock for a scope; the flag as for SimpleLockGuard.
class InterThreadLockGuard {
public:
    explicit InterThreadLockGuard(InterThreadLock& lock, bool alreadyLocked = false);
    ~InterThreadLockGuard();

    InterThreadLockGuard(const InterThreadLockGuard&) = delete;
    InterThreadLockGuard& operator=(const InterThreadLockGuard&) = delete;

private:
    InterThreadLock& m_lock;
};

// A counting semaphore private to the process. Any thread may call every
// operation; Lock blocks while the count is zero.
class CountingLock {
public:
    explicit CountingLock(int count);
    virtual ~CountingLock();

    CountingLock(const CountingLock&) = delete;
    CountingLock& operator=(const CountingLock&) = delete;

    // Takes one unit, waiting while none is left.
    void Lock();
    // Gives one unit back and wakes one waiter.
    void Unlock();
    // The units available now; 0 when the count cannot be read.
    int Count();

private:
    sem_t m_sem;
    bool m_valid;
};

// A manual-reset event. Any thread may set, reset and wait; set wakes every
// waiter and the event stays set until reset. Time-outs are measured on a
// clock that does not jump with changes of the wall clock.
class gEvent {
public:
    explicit gEvent(bool signalled = false);
    virtual ~gEvent();

    gEvent(const gEvent&) = delete;
    gEvent& operator=(const gEvent&) = delete;

    virtual void set();
    virtual void reset();
    // Returns once the event is set (at once when it already is).
    virtual void wait() const;
    // Waits at most `ms` milliseconds; true when the event is set on return,
    // false when the time ran out with the event still clear.
    virtual bool timedWait(unsigned int ms) const;

private:
    bool m_signalled;
    mutable pthread_cond_t m_cond;
    mutable pthread_mutex_t m_mutex;
};

// Suspends the calling thread for `ms` milliseconds; 0 only yields.
void g_sleepimp(unsigned int ms);

// An inert memory-mapped-file interface: nothing is mapped, no data moves.
class gMemMapFile {
public:
    gMemMapFile(const char* name, const char* mode);
    virtual ~gMemMapFile();

    gMemMapFile(const gMemMapFile&) = delete;
    gMemMapFile& operator=(const gMemMapFile&) = delete;

    virtual bool Create(unsigned int size);   // always false
    virtual bool Open();                      // always false
    virtual void Close();
    virtual bool IsOpen() const;              // always false
    // True exactly when the buffer pointer is not null; nothing is copied.
    virtual bool Read(void* buffer, unsigned int& size);
    virtual bool Write(const void* buffer, unsigned int size);
    virtual bool Lock();                      // always false
    virtual void Unlock();

private:
    void* m_handle;
};
