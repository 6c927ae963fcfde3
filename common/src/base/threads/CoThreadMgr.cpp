/*
 * Keeps the process-wide registry of threads and creates new ones. The first getInstance call
 * builds the POSIX manager, which lists the calling thread as "main"; createThread wraps a
 * function in a task, lets create give the new thread its creator's scheduling, and starts it. The
 * registry methods share lock_, a non-recursive lock, and the NoLock variants leave taking it to
 * their caller. Lookups of the current and the main thread are cached per thread, and unInit makes
 * those caches stale once it has emptied the registry.
 */
#include "threads/CoThreadMgr.h"

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <ostream>

#include "loggerBase/CoMsg.h"
#include "osal/CoAssert.h"
#include "osal/CoSystem.h"
#include "rtmon/TsRtMonAPI.h"
#include "threads/CoLockGuard.h"
#include "threads/CoThreadPthread.h"

namespace Vennic {

namespace {

CoThreadMgr* s_instance = nullptr;
std::atomic<bool> s_initialized{false};
std::once_flag s_instanceOnce;

// What each thread has cached of the registry: its own thread and "main".
// unInit moves the generation on, which makes every cache stale at once,
// so no thread keeps a pointer to a thread object unInit deleted.
std::atomic<uint64_t> s_cacheGeneration{1};
// Generation 0 differs from the counter's start value of 1, so a thread's first lookup begins by
// resetting its cache. A cache filled at generation 1 is cleared on its next use after unInit has
// raised the counter to 2.
struct ThreadCache {
    uint64_t generation = 0;
    CoThread* self = nullptr;
    CoThread* main = nullptr;
};
thread_local ThreadCache t_cache;

ThreadCache& currentCache() {
    const uint64_t generation = s_cacheGeneration.load(std::memory_order_acquire);
    if (t_cache.generation != generation) t_cache = ThreadCache{generation, nullptr, nullptr};
    return t_cache;
}

class SimpleTask : public CoTask {
public:
    SimpleTask(CoThreadMgr::ThreadFn function, void* argument) : function_(function), argument_(argument) {}
    void run(CoThread&) override { function_(argument_); }

private:
    CoThreadMgr::ThreadFn function_;
    void* argument_;
};

}  // namespace

CoThreadMgr& CoThreadMgr::getInstance() {
    // Becomes true only in the thread whose call ran the lambda, so init below runs once; other
    // callers may already get the manager while init is still running.
    bool first = false;
    std::call_once(s_instanceOnce, [&first] {
        // Stored before setPIDCallback, whose immediate call back reads it. That callback must not
        // go through getInstance, as entering call_once again on the same flag can deadlock.
        s_instance = new CoThreadMgrPthread;
        s_initialized.store(true, std::memory_order_release);
        CoMsg::setPIDCallback(&CoThreadMgr::currentThreadIdCallback);
        first = true;
    });
    // Every program asks for the manager before it starts its first thread:
    // the real-time monitor (TS_RTMON) is loaded then, so it hears of every
    // thread start. Outside the once-only guard, as loading may log.
    if (first) TsRtMonAPI::getInstance().init();
    return *s_instance;
}

bool CoThreadMgr::isInitialized() { return s_initialized.load(std::memory_order_acquire); }

// Called by the log for every record; installing it calls it once, from
// inside getInstance, so it reads the stored manager directly.
int CoThreadMgr::currentThreadIdCallback() {
    CoThreadMgr* mgr = s_instance;
    return static_cast<int>(mgr ? mgr->getCurrentThreadId() : static_cast<unsigned long>(::pthread_self()));
}

// The thread takes over the task, but the argument stays the caller's: it must live until function
// has finished with it.
CoThread& CoThreadMgr::createThread(const char* name, ThreadFn function, void* argument, bool manage) {
    std::unique_ptr<CoTask> task(new SimpleTask(function, argument));
    CoThread* handle = getInstance().create(task, name, CoThread::NEW_THREAD, manage);
    CO_ASSERT(handle != 0);
    handle->start();
    return *handle;
}

std::ostream& operator<<(std::ostream& out, CoThreadMgr& mgr) {
    mgr.dump(out);
    return out;
}

// ---- the registry

CoThreadMgrVector::CoThreadMgrVector() : lock_(1) {}

// Needs lock_ held, except in the constructor, where no other thread knows the manager yet. An id
// of 0 never counts as a match, so several threads with id 0 can be listed together, while a
// second entry with the same nonzero id runs into the assertion.
void CoThreadMgrVector::addThreadNoLock(CoThread* t) {
    CO_ASSERT(t);
    for (CoThread* thread : threads_) {
        CO_ASSERT(thread);
        const unsigned long id = thread->getId();
        if (id != 0 && (thread == t || (t->getId() != 0 && t->getId() == id))) {
            CO_MSG_DEBUG("thread=%p, t=%p, threadID=%ld, tID=%ld\n", static_cast<void*>(thread),
                         static_cast<void*>(t), static_cast<long>(id), static_cast<long>(t->getId()));
            CO_ASSERT(!"Cannot add thread that is already there!");
        }
    }
    threads_.push_back(t);
}

// A thread that is not listed is ignored. This matters because cancel, unInit and the ending
// thread itself may each try to remove the same entry.
void CoThreadMgrVector::removeThreadNoLock(CoThread* t) {
    CO_ASSERT(t);
    for (auto it = threads_.begin(); it != threads_.end(); ++it) {
        if (*it == t) {
            threads_.erase(it);
            return;
        }
    }
}

void CoThreadMgrVector::add(CoThread* thread) {
    CoLockGuard guard(lock_);
    addThreadNoLock(thread);
}

void CoThreadMgrVector::remove(CoThread* thread) {
    CoLockGuard guard(lock_);
    removeThreadNoLock(thread);
}

CoThread* CoThreadMgrVector::find(const char* name) {
    CoLockGuard guard(lock_);
    for (CoThread* thread : threads_)
        if (std::strcmp(thread->getName(), name) == 0) return thread;
    return nullptr;
}

CoThread* CoThreadMgrVector::findById(unsigned long id) {
    CoLockGuard guard(lock_);
    for (CoThread* thread : threads_)
        if (thread->getId() == id) return thread;
    return nullptr;
}

void CoThreadMgrVector::cancelThread(CoThread* thread) {
    if (thread) thread->cancel();
}

int CoThreadMgrVector::forEach(const Visitor& visitor) {
    // The visitor runs with lock_ held and must not call add, remove, find or another method that
    // takes it: the second get would wait forever.
    CoLockGuard guard(lock_);
    int result = 0;
    for (CoThread* thread : threads_) {
        result = visitor(*thread);
        if (result == -1 || result == 1) break;
    }
    return result;
}

void CoThreadMgrVector::dump(std::ostream&) {
    CoLockGuard guard(lock_);
    for (CoThread* thread : threads_)
        CO_MSG_USER("Thread Dump: %s ( %i ) ", thread->getName(), static_cast<int>(thread->getId()));
}

// The registry lock is let go while a thread is asked whether it runs and
// while it is cancelled, so a thread ending at that moment can still leave
// the registry (which takes the same lock).
void CoThreadMgrVector::unInit() {
    lock_.get();
    CO_MSG_NOTICE("Uninitialising thread manager.");
    // Works from the back, so "main", which the constructor lists first, goes last, and threads
    // added while the lock is free are picked up too.
    while (!threads_.empty()) {
        CoThread* thread = threads_.back();
        CO_ASSERT(thread);
        // Taken off the list before the lock is let go, so no lookup can return the object while
        // it is being cancelled and deleted.
        removeThreadNoLock(thread);
        if (thread->getType() == CoThread::NEW_THREAD) {
            // cancel calls remove, which takes lock_; holding it here would make this thread wait
            // for itself.
            lock_.release();
            if (thread->isRunning()) {
                CO_MSG_WARNING("Thread id = %i named=%s was not stopped by its owner.",
                               static_cast<int>(thread->getId()), thread->getName());
            }
            // cancel joins a running or finished thread, so nothing of it
            // runs once its object is deleted.
            thread->cancel();
            lock_.get();
        }
        delete thread;
    }
    s_cacheGeneration.fetch_add(1, std::memory_order_acq_rel);
    CO_MSG_DEBUG("Thread manager uninitialized");
    lock_.release();
}

// ---- on POSIX threads

CoThreadMgrPthread::CoThreadMgrPthread() {
    // Stored first, because the CoThreadPthread constructor takes a MAIN_THREAD's id from there.
    // The unique_ptr stays null, as "main" has no task.
    CoThreadPthread::setMainThreadId(static_cast<unsigned long>(::pthread_self()));
    std::unique_ptr<CoTask> none;
    addThreadNoLock(new CoThreadPthread(none, "main", CoThread::MAIN_THREAD, CoThread::TIME_SHARING, 9, -1));
}

unsigned long CoThreadMgrPthread::getCurrentThreadId() { return static_cast<unsigned long>(::pthread_self()); }

CoThread* CoThreadMgrPthread::getCurrentThread() {
    ThreadCache& cache = currentCache();
    // Only a hit is remembered: an unlisted thread searches the registry again at each call and is
    // found once it has been added.
    if (cache.self == nullptr) cache.self = findById(getCurrentThreadId());
    return cache.self;
}

CoThread* CoThreadMgrPthread::getMainThread() {
    ThreadCache& cache = currentCache();
    if (cache.main == nullptr) cache.main = findById(CoThreadPthread::mainThreadId());
    return cache.main;
}

CoThread* CoThreadMgrPthread::findById(unsigned long id) {
    CoLockGuard guard(lock_);
    for (CoThread* thread : threads_)
        if (thread->getId() != 0 &&
            ::pthread_equal(static_cast<pthread_t>(thread->getId()), static_cast<pthread_t>(id)))
            return thread;
    return nullptr;
}

int CoThreadMgrPthread::querySchedParams(unsigned long id, CoThread::PolicyType& policy,
                                         CoThread::PriorityType& priority) {
    // Set first so that a failed query leaves valid values behind; create ignores the result and
    // relies on this.
    priority = 9;
    policy = CoThread::TIME_SHARING;
    int sysPolicy = 0;
    struct sched_param param {};
    int status = 0;
    if (id == CoThreadPthread::mainThreadId()) {
        sysPolicy = ::sched_getscheduler(0);
        // The sched calls report through errno, whereas pthread_getschedparam returns the error
        // number; status brings both to one form.
        if (sysPolicy < 0 || ::sched_getparam(0, &param) != 0) status = errno;
    } else {
        status = ::pthread_getschedparam(static_cast<pthread_t>(id), &sysPolicy, &param);
    }
    if (CoThreadPthread::debugEnabled())
        CO_MSG_DEBUG("Thread %ld: got policy/prio to %d/%d\n", static_cast<long>(id), sysPolicy, param.sched_priority);
    if (status != 0) return CoThreadPthread::schedFailure(status, "get");
    CoThreadPthread::convertFromSchedParams(sysPolicy, param.sched_priority, policy, priority);
    return 0;
}

CoThread* CoThreadMgrPthread::create(std::unique_ptr<CoTask>& task, const char* name, CoThread::ThreadType type,
                                     bool manage) {
    CoThread::PriorityType priority = 9;
    CoThread::PolicyType policy = CoThread::TIME_SHARING;
    const int cpu = -1;
    CoThread* creator = getCurrentThread();
    if (creator) {
        auto* pthreadCreator = dynamic_cast<CoThreadPthread*>(creator);
        // A running creator is asked for what the system has now; otherwise the values recorded in
        // its object serve.
        if (pthreadCreator && pthreadCreator->isRunningNoLock()) {
            querySchedParams(creator->getId(), policy, priority);
        } else {
            priority = creator->getPriority();
            policy = creator->getPolicy();
        }
    } else {
        CO_MSG_DEBUG("Creating a CoThread from an unmanaged thread ID: %ld\n", static_cast<long>(getCurrentThreadId()));
        querySchedParams(getCurrentThreadId(), policy, priority);
    }
    // Detached threads are not listed: they delete their own object when they end, which would
    // leave a dangling entry.
    if (manage && type != CoThread::DETACHED_THREAD) {
        // The constructor calls the task's attach while lock_ is held, so attach must not call
        // registry methods.
        CoLockGuard guard(lock_);
        CoThread* thread = new CoThreadPthread(task, name, type, policy, priority, cpu);
        addThreadNoLock(thread);
        return thread;
    }
    return new CoThreadPthread(task, name, type, policy, priority, cpu);
}

void CoThreadMgrPthread::setPriorityTables(const int32_t roundRobin[CoThread::NUM_PRIO_LEVELS],
                                           const int32_t timeSharing[CoThread::NUM_PRIO_LEVELS]) {
    CoThreadPthread::setPriorityTables(roundRobin, timeSharing);
}

}  // namespace Vennic
