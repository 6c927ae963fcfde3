// CoThreadMgr: the process-wide thread manager. Every thread of the library
// and of the programs on it is made here (createThread); managed threads are
// listed in a registry that adopts the first thread to ask for the manager
// as "main". Once the manager exists, log records carry the id of the
// thread that posted them.
//
// Thread contract: getInstance is safe from any thread, also the first call.
// Registry operations take the registry lock; cancelThread and unInit call
// a thread's cancel without it. unInit is meant for shutdown: it cancels
// every thread its owner never stopped, deletes every thread object in the
// registry ("main" too) and forgets what each thread had cached.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <vector>

#include "threads/CoLock.h"
#include "threads/CoThread.h"

namespace Vennic {

class CoThreadMgr {
public:
    using ThreadFn = void (*)(void*);
    using Visitor = std::function<int(CoThread&)>;

    virtual unsigned long getCurrentThreadId() = 0;
    virtual CoThread* getCurrentThread() = 0;
    virtual CoThread* findById(unsigned long id) = 0;
    virtual CoThread* getMainThread() = 0;
    virtual CoThread* find(const char* name) = 0;
    virtual CoThread* create(std::unique_ptr<CoTask>& task, const char* name, CoThread::ThreadType type,
                             bool manage) = 0;
    virtual void add(CoThread* thread) = 0;
    virtual void remove(CoThread* thread) = 0;
    virtual void cancelThread(CoThread* thread) = 0;
    virtual void unInit() = 0;
    virtual void dump(std::ostream& out) = 0;
    // Hands each registered thread to the visitor in registration order;
    // stops after a result of -1 or 1. The last result; 0 when empty.
    virtual int forEach(const Visitor& visitor) = 0;
    virtual void setPriorityTables(const int32_t roundRobin[CoThread::NUM_PRIO_LEVELS],
                                   const int32_t timeSharing[CoThread::NUM_PRIO_LEVELS]) = 0;
    virtual ~CoThreadMgr() = default;

    static CoThreadMgr& getInstance();
    static bool isInitialized();
    static int currentThreadIdCallback();
    // Makes a managed (manage true) or unlisted joinable thread running
    // function(argument) and starts it. The caller owns the thread: it calls
    // wait or cancel and then deletes it.
    static CoThread& createThread(const char* name, ThreadFn function, void* argument, bool manage);
};

std::ostream& operator<<(std::ostream& out, CoThreadMgr& mgr);

class CoThreadMgrVector : public CoThreadMgr {
public:
    CoThreadMgrVector();
    CoThread* findById(unsigned long id) override;
    CoThread* find(const char* name) override;
    void add(CoThread* thread) override;
    void remove(CoThread* thread) override;
    void cancelThread(CoThread* thread) override;
    void unInit() override;
    void dump(std::ostream& out) override;
    int forEach(const Visitor& visitor) override;

protected:
    void addThreadNoLock(CoThread* thread);
    void removeThreadNoLock(CoThread* thread);

    CoLock lock_;
    std::vector<CoThread*> threads_;
};

class CoThreadMgrPthread : public CoThreadMgrVector {
public:
    CoThreadMgrPthread();
    unsigned long getCurrentThreadId() override;
    CoThread* getCurrentThread() override;
    CoThread* getMainThread() override;
    CoThread* findById(unsigned long id) override;
    CoThread* create(std::unique_ptr<CoTask>& task, const char* name, CoThread::ThreadType type,
                     bool manage) override;
    void setPriorityTables(const int32_t roundRobin[CoThread::NUM_PRIO_LEVELS],
                           const int32_t timeSharing[CoThread::NUM_PRIO_LEVELS]) override;

    // The scheduling of a thread asked of the system: 0, 1 for EPERM, or the
    // error number; the levels stay at 9 / TIME_SHARING on failure.
    static int querySchedParams(unsigned long id, CoThread::PolicyType& policy, CoThread::PriorityType& priority);
};

}  // namespace Vennic
