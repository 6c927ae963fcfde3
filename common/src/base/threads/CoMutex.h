// CoMutex: a plain, non-recursive POSIX mutex. The thread that locks it
// unlocks it and never locks it twice. A failing lock or unlock stops the
// process.
#pragma once

#include <pthread.h>

namespace Vennic {

class CoMutex {
public:
    CoMutex();
    virtual ~CoMutex();
    CoMutex(const CoMutex&) = delete;
    CoMutex& operator=(const CoMutex&) = delete;

    virtual void lock();
    virtual bool tryLock();
    virtual void unlock();

private:
    pthread_mutex_t* mutex_;
};

}  // namespace Vennic
