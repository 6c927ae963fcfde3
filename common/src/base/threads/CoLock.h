// CoLock: a counting lock on a process-private POSIX semaphore. With an
// initial count of 1 it serves as a mutex; with 0 it counts queued items.
// It has no owner: any thread may release a count another thread took.
//
// Thread contract: every operation may be called from any thread. get()
// blocks while the count is 0; a signal does not end the wait. A failing
// system call stops the process (after a line on standard output).
#pragma once

#include <semaphore.h>

namespace Vennic {

class CoLock {
public:
    explicit CoLock(unsigned initialCount);
    virtual ~CoLock();
    CoLock(const CoLock&) = delete;
    CoLock& operator=(const CoLock&) = delete;

    virtual void get();
    virtual bool tryGet();
    virtual void release();
    int valueSnapshot();

private:
    sem_t sem_;
};

}  // namespace Vennic
