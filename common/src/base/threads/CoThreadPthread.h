// CoThreadPthread: a CoThread on a POSIX thread.
//
// The thread inherits the scheduling of its creator, runs on a stack of
// TS_PTHREAD_STACK_SIZE pages (256 when unset or not above 0; a size the
// system cannot give is reported and 256 pages used), and runs with
// cancellation switched off except inside the library's own waits
// (osal/CoCancelPoint.h): cancel stops it only there.
//
// States: 0 created, 1 running, 2 finished (the task returned), 3 ended
// (joined). The owner of a NEW_THREAD calls wait or cancel, then deletes
// it; a DETACHED_THREAD deletes itself when its task returns.
#pragma once

#include <pthread.h>

#include <cstddef>

#include "threads/CoLock.h"
#include "threads/CoThread.h"

namespace Vennic {

class CoThreadPthread : public CoThread {
public:
    enum State : int32_t { CREATED = 0, RUNNING = 1, FINISHED = 2, ENDED = 3 };

    CoThreadPthread(std::unique_ptr<CoTask>& task, const char* name, ThreadType type, PolicyType policy,
                    PriorityType priority, int cpu);
    ~CoThreadPthread() override;

    void start() override;
    void stop() override;
    void wait() override;
    int cancel() override;
    bool isSame(CoThread& other) override;
    bool isRunning() override;
    unsigned long getId() override { return static_cast<unsigned long>(id_); }
    int setCpu(int cpu) override;
    int setScheduling(PriorityType priority, PolicyType policy) override;
    virtual bool isRunningNoLock() { return state_ == RUNNING; }
    virtual bool isFinishedNoLock() { return state_ == FINISHED; }

    size_t getStackSize() const { return stackSize_; }
    int32_t getStateSnapshot();

    static void* executeCb(void* data);
    static void convertFromSchedParams(int sysPolicy, int sysPriority, PolicyType& policy, PriorityType& priority);
    // The system priority of a level in a policy's table.
    static int systemPriority(PolicyType policy, PriorityType priority);
    // The stack size in bytes that threads made now get.
    static size_t configuredStackSize();
    // TS_THREAD_DEBUG: debug lines on creation, scheduling, cancel and end.
    static bool debugEnabled();
    // A refused scheduling query or change ("get", "set"): logged; 1 for
    // EPERM (a warning), else the error number (an error line).
    static int schedFailure(int status, const char* verb);
    // The id of the process's first thread ("main").
    static unsigned long mainThreadId();
    static void setMainThreadId(unsigned long id);
    // Called on every new thread, before its task runs, with its id and name
    // (the real-time monitor sets it); null: none.
    using StartHook = void (*)(unsigned long id, const char* name);
    static void setStartHook(StartHook hook);
    static void setPriorityTables(const int32_t roundRobin[NUM_PRIO_LEVELS], const int32_t timeSharing[NUM_PRIO_LEVELS]);

private:
    int setCpuNoLock(int cpu) {
        cpu_ = cpu;
        return 0;
    }

    int32_t state_;
    CoLock lock_;
    pthread_t id_;
    size_t stackSize_;
};

}  // namespace Vennic
