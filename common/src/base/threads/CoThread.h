// CoThread: a thread of the process as the thread manager sees it: a name,
// an owned task, a scheduling policy and priority level, and a processor
// number that is only recorded.
//
// Thread contract: the operations of the implementations take the thread's
// own lock; run and stop of the task are called without it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "threads/CoTask.h"

namespace Vennic {

class CoThread {
public:
    enum ThreadType : int32_t { MAIN_THREAD = 0, NEW_THREAD = 1, DETACHED_THREAD = 2 };
    enum PolicyType : int32_t { TIME_SHARING = 0, ROUND_ROBIN = 1 };
    using PriorityType = int32_t;
    static constexpr int NUM_PRIO_LEVELS = 10;

    CoThread(std::unique_ptr<CoTask>& task, const char* name, ThreadType type, PolicyType policy,
             PriorityType priority, int cpu);
    virtual ~CoThread();
    CoThread(const CoThread&) = delete;
    CoThread& operator=(const CoThread&) = delete;

    virtual void start() = 0;
    virtual void stop() = 0;
    virtual void wait() = 0;
    virtual int cancel() = 0;
    virtual bool isSame(CoThread& other) = 0;
    virtual bool isRunning() = 0;
    virtual unsigned long getId() = 0;
    virtual const char* getName() { return name_.c_str(); }
    virtual int getReserved() { return 0; }
    virtual int getCpu() { return cpu_; }
    virtual int setCpu(int cpu) {
        cpu_ = cpu;
        return 0;
    }
    virtual int setScheduling(PriorityType priority, PolicyType policy) {
        priority_ = priority;
        policy_ = policy;
        return 0;
    }
    virtual PriorityType getPriority() { return priority_; }
    virtual PolicyType getPolicy() { return policy_; }
    virtual ThreadType getType() { return type_; }
    virtual CoTask* getTask() { return task_; }

protected:
    CoTask* task_;
    std::string name_;
    int cpu_;
    PriorityType priority_;
    PolicyType policy_;
    ThreadType type_;
};

}  // namespace Vennic
