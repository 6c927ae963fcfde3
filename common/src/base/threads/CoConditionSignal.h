// CoConditionSignal: a mutex with a condition variable. Waiters lock, test
// their condition in a loop around waitForSignal, act and unlock; a
// signaller changes the condition under the lock and calls signal.
//
// Timed waits run on the monotonic clock: a change of the wall clock
// neither ends nor stretches them.
//
// Thread contract: waitForSignal requires the caller to hold lock(); signal
// may be called with or without it. Spurious wake-ups happen, and a signal
// with no waiter is lost. A failing system call stops the process.
#pragma once

#include <pthread.h>

namespace Vennic {

class CoConditionSignal {
public:
    CoConditionSignal();
    virtual ~CoConditionSignal();
    CoConditionSignal(const CoConditionSignal&) = delete;
    CoConditionSignal& operator=(const CoConditionSignal&) = delete;

    void lock();
    void unlock();
    void signal();
    void waitForSignal();
    // *timeoutMs milliseconds at most. True when woken, false when the time
    // ran out; the milliseconds left (0 when none) are written back.
    bool waitForSignal(int* timeoutMs);

private:
    struct Block {
        pthread_mutex_t mutex;
        pthread_cond_t cond;
    };
    Block* block_;
};

}  // namespace Vennic
