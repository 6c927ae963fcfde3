/*
 * Takes the task over from the caller's unique_ptr, which is left empty, and on destruction
 * detaches it before deleting it; a thread without a task skips both.
 */
#include "threads/CoThread.h"

namespace Vennic {

CoThread::CoThread(std::unique_ptr<CoTask>& task, const char* name, ThreadType type, PolicyType policy,
                   PriorityType priority, int cpu)
    : task_(task.release()), name_(name ? name : ""), cpu_(cpu), priority_(priority), policy_(policy),
      type_(type) {}

CoThread::~CoThread() {
    if (task_) {
        task_->detach(*this);
        delete task_;
    }
}

}  // namespace Vennic
