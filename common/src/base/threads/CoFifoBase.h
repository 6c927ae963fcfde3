// CoFifoBase: first-in first-out queues of untyped pointers for handing work
// between threads. The queues never own what the pointers point to.
#pragma once

namespace Vennic {

class CoFifoBase {
public:
    virtual ~CoFifoBase() = default;
    virtual void enqueue(void* item) = 0;
    virtual void push(void* item) { enqueue(item); }
    // Waits until an item is there.
    virtual void* dequeue() = 0;
    virtual int getDepth() = 0;
    // Writes the queue's state to the log (debug level).
    virtual void dump(bool details) = 0;
    // Never waits: null when nothing is there.
    virtual void* tryDequeue() = 0;
};

}  // namespace Vennic
