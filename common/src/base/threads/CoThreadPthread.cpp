/*
 * Runs one thread on POSIX threads. The constructor records the scheduling and works out the stack
 * size, start creates the system thread, and executeCb is its body: it calls the start hook, runs
 * the task and marks the object FINISHED. Then a detached thread deletes itself, while a joinable
 * one leaves the registry and is joined by wait or cancel, which make it ENDED. lock_ guards the
 * state and is let go around the task's run and stop and around joins. Levels 0 to 9 are
 * translated to and from system priorities through two tables shared by all threads.
 */
#include "threads/CoThreadPthread.h"

#include <sched.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "loggerBase/CoMsg.h"
#include "osal/CoAssert.h"
#include "osal/CoCancelPoint.h"
#include "osal/CoSystem.h"
#include "osal/CoUser.h"
#include "osal/EnvVar.h"
#include "threads/CoLockGuard.h"
#include "threads/CoThreadMgr.h"

namespace Vennic {

namespace {

EnvVar<int> s_stackPages{"TS_PTHREAD_STACK_SIZE", 0};
RegEnvVar<int> s_regStackPages(__FILE__, &s_stackPages);
EnvVar<bool> s_noStackSize{"TS_DISABLE_STACK_SIZE_SETTING", false};
RegEnvVar<bool> s_regNoStackSize(__FILE__, &s_noStackSize);
EnvVar<bool> s_threadDebug{"TS_THREAD_DEBUG", false};
RegEnvVar<bool> s_regThreadDebug(__FILE__, &s_threadDebug);

constexpr long DEFAULT_STACK_PAGES = 256;

// Indexed by level. The entries are atomic one by one, so a reader during setPriorityTables may
// meet old and new values side by side.
std::atomic<int32_t> s_rrTable[CoThread::NUM_PRIO_LEVELS] = {90, 91, 92, 93, 94, 95, 96, 97, 98, 99};
std::atomic<int32_t> s_tsTable[CoThread::NUM_PRIO_LEVELS] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
std::atomic<CoThreadPthread::StartHook> s_startHook{nullptr};
// Starts as the thread that runs static initialisation; the manager's constructor then stores its
// own caller here.
std::atomic<unsigned long> s_mainThreadId{static_cast<unsigned long>(::pthread_self())};

size_t defaultStackSize() { return static_cast<size_t>(sys::pageSize()) * DEFAULT_STACK_PAGES; }

void requireZero(int status, const char* what) {
    if (status != 0) coFatal(__FILE__, __LINE__, what);
}

}  // namespace

void CoThreadPthread::setStartHook(StartHook hook) { s_startHook.store(hook, std::memory_order_release); }

// EPERM becomes 1 with a warning, so callers can tell a missing right from other errors, which are
// logged as errors and returned unchanged.
int CoThreadPthread::schedFailure(int status, const char* verb) {
    if (status == EPERM) {
        CO_MSG_WARNING("Unable to %s thread policy: %s", verb, sys::errorText(status).c_str());
        return 1;
    }
    CO_MSG_ERROR("Unable to %s thread policy: %s", verb, sys::errorText(status).c_str());
    return status;
}

bool CoThreadPthread::debugEnabled() { return s_threadDebug.getValue(); }

unsigned long CoThreadPthread::mainThreadId() { return s_mainThreadId.load(std::memory_order_acquire); }
void CoThreadPthread::setMainThreadId(unsigned long id) { s_mainThreadId.store(id, std::memory_order_release); }

void CoThreadPthread::setPriorityTables(const int32_t roundRobin[NUM_PRIO_LEVELS],
                                        const int32_t timeSharing[NUM_PRIO_LEVELS]) {
    for (int i = 0; i < NUM_PRIO_LEVELS; ++i) {
        s_rrTable[i].store(roundRobin[i]);
        s_tsTable[i].store(timeSharing[i]);
    }
}

// Levels outside the range are clamped, not refused: with the initial round-robin table -3 gives
// 90, 4 gives 94 and 12 gives 99.
int CoThreadPthread::systemPriority(PolicyType policy, PriorityType priority) {
    if (priority < 0) priority = 0;
    if (priority >= NUM_PRIO_LEVELS) priority = NUM_PRIO_LEVELS - 1;
    return (policy == ROUND_ROBIN ? s_rrTable : s_tsTable)[priority].load();
}

// A priority found in no entry of the table takes the nearest level (the
// lower one on a tie), so a process started at an unusual priority goes on.
void CoThreadPthread::convertFromSchedParams(int sysPolicy, int sysPriority, PolicyType& policy,
                                             PriorityType& priority) {
    // Every system policy other than SCHED_RR, SCHED_FIFO included, counts as time sharing.
    policy = sysPolicy == SCHED_RR ? ROUND_ROBIN : TIME_SHARING;
    const std::atomic<int32_t>* table = policy == ROUND_ROBIN ? s_rrTable : s_tsTable;
    // Zero goes straight to level 0 without a look at the table, whichever entries hold it.
    if (sysPriority == 0) {
        if (s_threadDebug.getValue())
            CO_MSG_DEBUG("convertFromSchedParams got prio 0.  Assuming PRORITY_MIN\n");
        priority = 0;
        return;
    }
    int best = 0;
    long bestDistance = -1;
    for (int level = 0; level < NUM_PRIO_LEVELS; ++level) {
        // With the initial round-robin table, 95 is hit at level 5 and ends the search, while 50
        // is nearest to 90 and takes level 0. If two levels held 10 and 20, a priority of 15 would
        // be 5 away from both, and the strict comparison would keep the lower level.
        long distance = std::labs(static_cast<long>(table[level].load()) - sysPriority);
        if (bestDistance < 0 || distance < bestDistance) {
            best = level;
            bestDistance = distance;
        }
        if (distance == 0) break;
    }
    priority = best;
}

// Pages times the page size, in size_t; a count the system cannot give is
// caught when the thread starts.
size_t CoThreadPthread::configuredStackSize() {
    // A setting of 0 or less selects the default. With 4096-byte pages that is 256 * 4096 =
    // 1048576 bytes; a setting of 512 gives 2097152.
    const long pages = s_stackPages.getValue() > 0 ? s_stackPages.getValue() : DEFAULT_STACK_PAGES;
    return static_cast<size_t>(sys::pageSize()) * static_cast<size_t>(pages);
}

CoThreadPthread::CoThreadPthread(std::unique_ptr<CoTask>& task, const char* name, ThreadType type,
                                 PolicyType policy, PriorityType priority, int cpu)
    : CoThread(task, name, type, policy, priority, cpu), state_(CREATED), lock_(1), id_(0), stackSize_(0) {
    if (s_threadDebug.getValue())
        CO_MSG_DEBUG("Creating thread '%s' with inherited policy %s, prio %d, cpu %d\n", name_.c_str(),
                     policy == ROUND_ROBIN ? "RR" : "TS", systemPriority(policy, priority), cpu);
    // The main thread exists already, so its object begins as RUNNING with the known id; start
    // refuses it, and it needs no stack size.
    if (type == MAIN_THREAD) {
        state_ = RUNNING;
        id_ = static_cast<pthread_t>(mainThreadId());
    } else {
        stackSize_ = configuredStackSize();
        CO_ASSERT(stackSize_ > 0);
    }
    // Called here and not in the CoThread constructor, so the task meets an object whose state, id
    // and lock are set up.
    if (task_) task_->attach(*this);
}

CoThreadPthread::~CoThreadPthread() = default;

int32_t CoThreadPthread::getStateSnapshot() {
    CoLockGuard guard(lock_);
    return state_;
}

void CoThreadPthread::start() {
    // Held until id_ and state_ are stored. The new thread blocks on lock_ in executeCb, so it
    // cannot log an unset id_ or have its FINISHED overwritten by RUNNING.
    CoLockGuard guard(lock_);
    CO_ASSERT(getType() != MAIN_THREAD);
    CO_ASSERT(!isRunningNoLock());
    pthread_attr_t attr;
    requireZero(::pthread_attr_init(&attr), "pthread_attr_init");
    const bool setStack = !s_noStackSize.getValue();
    if (setStack) {
        int status = ::pthread_attr_setstacksize(&attr, stackSize_);
        if (status != 0) {
            CO_MSG_WARNING("Thread '%s': stack size of %zu bytes refused (%s); using %zu", name_.c_str(), stackSize_,
                           sys::errorText(status).c_str(), defaultStackSize());
            stackSize_ = defaultStackSize();
            requireZero(::pthread_attr_setstacksize(&attr, stackSize_), "pthread_attr_setstacksize");
        }
        if (s_threadDebug.getValue())
            CO_MSG_DEBUG("Thread %ld (%s): stack size set to %zu\n", static_cast<long>(id_), name_.c_str(),
                         stackSize_);
    }
    requireZero(::pthread_attr_setdetachstate(
                    &attr, getType() == DETACHED_THREAD ? PTHREAD_CREATE_DETACHED : PTHREAD_CREATE_JOINABLE),
                "pthread_attr_setdetachstate");
    // The system gives the new thread the scheduling of the thread that calls start; the level and
    // policy recorded in the object are not applied here.
    requireZero(::pthread_attr_setinheritsched(&attr, PTHREAD_INHERIT_SCHED), "pthread_attr_setinheritsched");
    int status = ::pthread_attr_setscope(&attr, PTHREAD_SCOPE_SYSTEM);
    if (status != 0 && status != 1) {
        CO_MSG_ERROR("Error setting scope of pthread: %s", sys::errorText(status).c_str());
        coFatal(__FILE__, __LINE__, "pthread_attr_setscope");
    }
    pthread_t id;
    status = ::pthread_create(&id, &attr, &CoThreadPthread::executeCb, this);
    // Tried again only if the default differs from the size just used; otherwise the second call
    // would ask for the same thing.
    if (status != 0 && setStack && stackSize_ != defaultStackSize()) {
        // The system could not give the stack asked for: the default size.
        CO_MSG_WARNING("Thread '%s': no stack of %zu bytes (%s); using %zu", name_.c_str(), stackSize_,
                       sys::errorText(status).c_str(), defaultStackSize());
        stackSize_ = defaultStackSize();
        requireZero(::pthread_attr_setstacksize(&attr, stackSize_), "pthread_attr_setstacksize");
        status = ::pthread_create(&id, &attr, &CoThreadPthread::executeCb, this);
    }
    ::pthread_attr_destroy(&attr);
    if (status != 0) {
        CO_MSG_ERROR("Error creating pthread: %s", sys::errorText(status).c_str());
        coFatal(__FILE__, __LINE__, "pthread_create");
    }
    id_ = id;
    state_ = RUNNING;
}

void* CoThreadPthread::executeCb(void* data) {
    CO_ASSERT(data);
    // Cancellation only where the thread waits in the library's own calls.
    CoCancelPoint::disableForThread();
    auto* self = static_cast<CoThreadPthread*>(data);
    const bool detached = self->getType() == DETACHED_THREAD;
    // Runs before lock_ is taken, so start may not have stored id_ yet; the hook gets pthread_self
    // instead.
    if (StartHook hook = s_startHook.load(std::memory_order_acquire))
        hook(static_cast<unsigned long>(::pthread_self()), self->name_.c_str());
    self->lock_.get();
    self->setCpuNoLock(self->cpu_);
    if (s_threadDebug.getValue() || std::strstr(self->name_.c_str(), "Job Exec") == nullptr)
        CO_MSG_NOTICE("Registered thread '%s' [ %ld ]", self->name_.c_str(), static_cast<long>(self->id_));
    if (self->task_) {
        // run may last as long as the thread does; with lock_ held, stop, cancel and isRunning
        // would block until it ended.
        self->lock_.release();
        self->task_->run(*self);
        self->lock_.get();
    }
    if (s_threadDebug.getValue()) CO_MSG_DEBUG("Finished running thread '%s'", self->name_.c_str());
    // A thread cancelled inside run does not get here; cancel sets ENDED itself after the join.
    self->state_ = FINISHED;
    self->lock_.release();
    // lock_ is released before this point because deleting the object destroys it. No one joins a
    // detached thread, so it frees its own object; a joinable one stays for its owner to join and
    // delete.
    if (detached)
        delete self;
    else
        CoThreadMgr::getInstance().remove(self);
    return nullptr;
}

void CoThreadPthread::stop() {
    CoLockGuard guard(lock_);
    CO_ASSERT(getType() != CoThread::MAIN_THREAD);
    if (task_) {
        // Let go so that the task's stop can use methods of this thread that take lock_, and taken
        // again because the guard releases it at the end of the scope. The thread may still be
        // running on return; wait or cancel sees it end.
        lock_.release();
        task_->stop(*this);
        lock_.get();
    }
}

void CoThreadPthread::wait() {
    lock_.get();
    CO_ASSERT(getType() == CoThread::NEW_THREAD);
    // A thread never started has nothing to join, and one already ENDED must not be joined twice;
    // both return at once. FINISHED still needs the join, which frees the system thread.
    if (state_ != RUNNING && state_ != FINISHED) {
        lock_.release();
        return;
    }
    // The ending thread needs lock_ to set FINISHED, so holding it through the join would block
    // both. The caller must be another thread, as none can join itself.
    lock_.release();
    requireZero(::pthread_join(id_, nullptr), "pthread_join");
    lock_.get();
    state_ = ENDED;
    lock_.release();
}

int CoThreadPthread::cancel() {
    lock_.get();
    if (s_threadDebug.getValue()) CO_MSG_DEBUG("Stopping thread '%s' [ %ld ]", name_.c_str(), static_cast<long>(id_));
    // Takes the registry lock while lock_ is held, so a caller of cancel must not hold the
    // registry lock.
    CoThreadMgr::getInstance().remove(this);
    // A thread that was never started, is ENDED or is not a NEW_THREAD is only taken off the
    // registry, and the result is 0.
    if (getType() == NEW_THREAD && (state_ == RUNNING || state_ == FINISHED)) {
        int status = ::pthread_cancel(id_);
        if (status != 0) {
            CO_MSG_DEBUG("Unable to cancel thread '%s' [ %ld ]", name_.c_str(), static_cast<long>(id_));
            lock_.release();
            return status;
        }
        lock_.release();
        requireZero(::pthread_join(id_, nullptr), "pthread_join");
        lock_.get();
        state_ = ENDED;
    }
    lock_.release();
    return 0;
}

bool CoThreadPthread::isSame(CoThread& other) {
    CoLockGuard guard(lock_);
    return ::pthread_equal(id_, static_cast<pthread_t>(other.getId())) != 0;
}

bool CoThreadPthread::isRunning() {
    CoLockGuard guard(lock_);
    return isRunningNoLock();
}

int CoThreadPthread::setCpu(int cpu) {
    CoLockGuard guard(lock_);
    return setCpuNoLock(cpu);
}

int CoThreadPthread::setScheduling(PriorityType priority, PolicyType policy) {
    CoLockGuard guard(lock_);
    if (!isRunningNoLock()) {
        CO_MSG_WARNING("Cannot set scheduling of thread.");
        return -1;
    }
    const int sysPolicy = policy == ROUND_ROBIN ? SCHED_RR : SCHED_OTHER;
    struct sched_param param {};
    // With the initial tables, round robin at level 4 asks for SCHED_RR with 94, and time sharing
    // at any level asks for SCHED_OTHER with 0.
    param.sched_priority = systemPriority(policy, priority);
    if (s_threadDebug.getValue())
        CO_MSG_DEBUG("Thread %ld (%s): setting policy/priority to %d/%d\n", static_cast<long>(id_), name_.c_str(),
                     sysPolicy, param.sched_priority);
    int status;
    if (policy == ROUND_ROBIN) {
        // Real-time priorities need root: taken for the call and given back.
        // Without root the change is not made under another identity.
        CoRootSwitch root;
        status = root.inEffect() ? ::pthread_setschedparam(id_, sysPolicy, &param) : EPERM;
    } else {
        status = ::pthread_setschedparam(id_, sysPolicy, &param);
    }
    // The recorded level and policy change only once the system has accepted them; a refusal
    // returns 1 for EPERM or the error number and leaves them as they were.
    if (status != 0) return schedFailure(status, "set");
    priority_ = priority;
    policy_ = policy;
    return 0;
}

}  // namespace Vennic
