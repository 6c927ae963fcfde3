// Threads, locks, events and sleep over POSIX threads and semaphores.
#include "g_thread.h"

#include <cerrno>
#include <cstdint>
#include <ctime>

#include <sched.h>

namespace {

// pthread_create takes a plain function, so this one turns the argument back into the object that
// Start passed.
extern "C" void* SimpleThreadEntry(void* arg) {
    return SimpleThread::Execute(static_cast<SimpleThread*>(arg));
}

// Absolute deadline `ms` milliseconds from now on `clock`.
timespec DeadlineAfter(clockid_t clock, unsigned int ms) {
    // Whole seconds and the remainder are added apart so that tv_nsec stays below one second, as
    // the timed wait requires. From 10 s 400000000 ns, 2750 ms gives 1150000000 ns, hence 10 + 2 +
    // 1 = 13 s and 150000000 ns.
    timespec ts{};
    clock_gettime(clock, &ts);
    const int64_t nsec = static_cast<int64_t>(ts.tv_nsec) +
                         static_cast<int64_t>(ms % 1000u) * 1000000;
    ts.tv_sec += static_cast<time_t>(ms / 1000u) + static_cast<time_t>(nsec / 1000000000);
    ts.tv_nsec = static_cast<long>(nsec % 1000000000);
    return ts;
}

}  // namespace

// ---- SimpleThread ----------------------------------------------------------

SimpleThread::SimpleThread() : m_threadId(0), m_attrValid(false), m_active(false) {
    pthread_mutex_init(&m_idLock, nullptr);
    // Threads are created detached, so nobody joins them and the owner learns of the end through
    // ThreadActive. If the attributes cannot be made, Start uses the defaults and detaches the
    // thread itself.
    if (pthread_attr_init(&m_attr) == 0) {
        m_attrValid = true;
        pthread_attr_setdetachstate(&m_attr, PTHREAD_CREATE_DETACHED);
        pthread_attr_setinheritsched(&m_attr, PTHREAD_INHERIT_SCHED);
    }
}

// Does not wait for the thread. The owner must have seen ThreadActive return false first, because
// Execute uses the object until then.
SimpleThread::~SimpleThread() {
    Cleanup();
    pthread_mutex_destroy(&m_idLock);
}

// The flag makes a second call do nothing. Start still works after it, by the same path as when
// the attributes could not be made.
void SimpleThread::Cleanup() {
    if (m_attrValid) {
        pthread_attr_destroy(&m_attr);
        m_attrValid = false;
    }
}

// Called on the new thread once Run has returned, while ThreadActive still answers true.
void SimpleThread::Final() {}

bool SimpleThread::Start() {
    // Marked active before the thread exists, so that an owner polling
    // ThreadActive right after Start never mistakes it for finished.
    bool expected = false;
    // Of several simultaneous calls only one gets past this exchange. Once a thread has finished,
    // the same object can be started again.
    if (!m_active.compare_exchange_strong(expected, true)) return false;
    errno = 0;
    // Held until the id is stored: otherwise a very short Run could finish and clear the id first,
    // and the store would then leave the id of an ended thread.
    pthread_mutex_lock(&m_idLock);
    pthread_t id{};
    const int rc = pthread_create(&id, m_attrValid ? &m_attr : nullptr, SimpleThreadEntry, this);
    if (rc != 0) {
        m_threadId = 0;
        pthread_mutex_unlock(&m_idLock);
        // pthread_create returns its error instead of setting errno. It is stored after the
        // unlock, and m_active is cleared last so that a later Start can try again.
        errno = rc;
        m_active.store(false);
        return false;
    }
    if (!m_attrValid) pthread_detach(id);
    m_threadId = id;
    pthread_mutex_unlock(&m_idLock);
    return true;
}

bool SimpleThread::ThreadActive() { return m_active.load(); }

// Waits while Start is creating the thread. Gives 0 before a start, after a failed one and once
// the thread has finished Final and cleared its id.
pthread_t SimpleThread::ThreadId() const {
    pthread_mutex_lock(const_cast<pthread_mutex_t*>(&m_idLock));
    const pthread_t id = m_threadId;
    pthread_mutex_unlock(const_cast<pthread_mutex_t*>(&m_idLock));
    return id;
}

void* SimpleThread::Execute(SimpleThread* self) {
    self->Run();
    self->Final();
    // Waits for Start to have stored the id before clearing it.
    pthread_mutex_lock(&self->m_idLock);
    self->m_threadId = 0;
    pthread_mutex_unlock(&self->m_idLock);
    // The last access to the object: the owner may delete it from here on.
    self->m_active.store(false);
    return nullptr;
}

// ---- SimpleLock ------------------------------------------------------------

SimpleLock::SimpleLock() { pthread_mutex_init(&m_mutex, nullptr); }
SimpleLock::~SimpleLock() { pthread_mutex_destroy(&m_mutex); }
void SimpleLock::Lock() { pthread_mutex_lock(&m_mutex); }

bool SimpleLock::TryLock() { return pthread_mutex_trylock(&m_mutex) == 0; }

void SimpleLock::Unlock() { pthread_mutex_unlock(&m_mutex); }

// With alreadyLocked the guard takes over a lock the caller holds, for example after TryLock
// returned true. The destructor unlocks in both cases, so the flag must not be passed for a lock
// that is not held.
SimpleLockGuard::SimpleLockGuard(SimpleLock& lock, bool alreadyLocked) : m_lock(lock) {
    if (!alreadyLocked) m_lock.Lock();
}
SimpleLockGuard::~SimpleLockGuard() { m_lock.Unlock(); }

// ---- InterThreadLock -------------------------------------------------------

InterThreadLock::InterThreadLock() : m_taken(false) {
    pthread_mutex_init(&m_mutex, nullptr);
    pthread_cond_init(&m_cond, nullptr);
}

InterThreadLock::~InterThreadLock() {
    pthread_cond_destroy(&m_cond);
    pthread_mutex_destroy(&m_mutex);
}

void InterThreadLock::Lock() {
    // The mutex only protects m_taken and is not kept while the lock is held. That lets a thread
    // other than the one that called Lock call Unlock, which a plain pthread mutex does not allow.
    pthread_mutex_lock(&m_mutex);
    while (m_taken) pthread_cond_wait(&m_cond, &m_mutex);
    m_taken = true;
    pthread_mutex_unlock(&m_mutex);
}

void InterThreadLock::Unlock() {
    pthread_mutex_lock(&m_mutex);
    m_taken = false;
    // One waiter is enough to wake, since only one can take the lock; it checks m_taken again
    // before doing so.
    pthread_cond_signal(&m_cond);
    pthread_mutex_unlock(&m_mutex);
}

bool InterThreadLock::TryLock() {
    pthread_mutex_lock(&m_mutex);
    const bool got = !m_taken;
    // Right in both cases: a free lock is now taken by the caller, and a taken one stays taken.
    m_taken = true;
    pthread_mutex_unlock(&m_mutex);
    return got;
}

InterThreadLockGuard::InterThreadLockGuard(InterThreadLock& lock, bool alreadyLocked)
    : m_lock(lock) {
    if (!alreadyLocked) m_lock.Lock();
}
InterThreadLockGuard::~InterThreadLockGuard() { m_lock.Unlock(); }

// ---- CountingLock ----------------------------------------------------------

CountingLock::CountingLock(int count) {
    // The count is how many Lock calls pass before one has to wait: with 3, the fourth waits for
    // an Unlock. A negative count starts at 0.
    m_valid = sem_init(&m_sem, 0, count < 0 ? 0u : static_cast<unsigned>(count)) == 0;
}

CountingLock::~CountingLock() {
    if (m_valid) sem_destroy(&m_sem);
}

void CountingLock::Lock() {
    if (!m_valid) return;
    // A signal handler can interrupt the wait without a unit having been taken, so it starts
    // again.
    while (sem_wait(&m_sem) != 0 && errno == EINTR) {
    }
}

void CountingLock::Unlock() {
    if (m_valid) sem_post(&m_sem);
}

// Only a snapshot, since other threads may change the count before the caller uses it. A system
// may report waiters as a negative value; that counts as 0.
int CountingLock::Count() {
    int value = 0;
    if (!m_valid || sem_getvalue(&m_sem, &value) != 0) return 0;
    return value < 0 ? 0 : value;
}

// ---- gEvent ----------------------------------------------------------------

gEvent::gEvent(bool signalled) : m_signalled(signalled) {
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    // Must be the clock timedWait builds its deadline on. The monotonic one keeps a change of the
    // system time from stretching or cutting a wait.
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&m_cond, &attr);
    pthread_condattr_destroy(&attr);
    pthread_mutex_init(&m_mutex, nullptr);
}

gEvent::~gEvent() {
    pthread_mutex_destroy(&m_mutex);
    pthread_cond_destroy(&m_cond);
}

// The event stays set until reset, so every present waiter and every later wait gets through.
void gEvent::set() {
    pthread_mutex_lock(&m_mutex);
    m_signalled = true;
    pthread_mutex_unlock(&m_mutex);
    pthread_cond_broadcast(&m_cond);
}

// Waiters check the flag again after waking, so a set followed at once by a reset may pass them
// by.
void gEvent::reset() {
    pthread_mutex_lock(&m_mutex);
    m_signalled = false;
    pthread_mutex_unlock(&m_mutex);
}

void gEvent::wait() const {
    pthread_mutex_lock(&m_mutex);
    while (!m_signalled) pthread_cond_wait(&m_cond, &m_mutex);
    pthread_mutex_unlock(&m_mutex);
}

// With ms 0 the deadline has already come, so the call just reports the present state.
bool gEvent::timedWait(unsigned int ms) const {
    const timespec deadline = DeadlineAfter(CLOCK_MONOTONIC, ms);
    pthread_mutex_lock(&m_mutex);
    // Spurious wake-ups wait again; a time-out or an error ends the wait.
    while (!m_signalled) {
        if (pthread_cond_timedwait(&m_cond, &m_mutex, &deadline) != 0) break;
    }
    // The state on return: set at the very moment of the time-out counts
    // as set.
    const bool result = m_signalled;
    pthread_mutex_unlock(&m_mutex);
    return result;
}

// ---- sleep -----------------------------------------------------------------

void g_sleepimp(unsigned int ms) {
    if (ms == 0) {
        sched_yield();
        return;
    }
    // The nanoseconds must stay below one second: 1500 ms gives 1 s and 500000000 ns. After a
    // signal the loop goes on with the time that was left.
    timespec req{static_cast<time_t>(ms / 1000u), static_cast<long>(ms % 1000u) * 1000000L};
    timespec rem{};
    while (nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
}

// ---- gMemMapFile -----------------------------------------------------------

gMemMapFile::gMemMapFile(const char*, const char*) : m_handle(nullptr) {}

gMemMapFile::~gMemMapFile() {
    // Only the base's own operations: a derived object is already gone here.
    gMemMapFile::Close();
    gMemMapFile::Unlock();
}

bool gMemMapFile::Create(unsigned int) { return false; }
bool gMemMapFile::Open() { return false; }
void gMemMapFile::Close() {}
bool gMemMapFile::IsOpen() const { return m_handle != nullptr; }
bool gMemMapFile::Read(void* buffer, unsigned int&) { return buffer != nullptr; }
bool gMemMapFile::Write(const void* buffer, unsigned int) { return buffer != nullptr; }
bool gMemMapFile::Lock() { return false; }
void gMemMapFile::Unlock() {}
