// CoTask: the work a CoThread runs. A thread owns its task: it calls attach
// when it takes it, run as its body, stop when asked to finish, and detach
// before deleting it.
#pragma once

namespace Vennic {

class CoThread;

class CoTask {
public:
    virtual ~CoTask() = 0;
    virtual void attach(CoThread&) {}
    virtual void detach(CoThread&) {}
    virtual void run(CoThread& thread) = 0;
    virtual void stop(CoThread&) {}
};

inline CoTask::~CoTask() = default;

}  // namespace Vennic
