// CoFifoLock: a one-item hand-over slot. One thread deposits an item,
// another waits for it. Depositing while an item is still held exceeds the
// capacity and stops the process: producers wait for the consumer (for
// instance on a reply) before depositing the next item.
//
// Thread contract: one producer and one consumer at a time.
#pragma once

#include <atomic>

#include "threads/CoFifoBase.h"
#include "threads/CoLock.h"

namespace Vennic {

class CoFifoLock : public CoFifoBase {
public:
    CoFifoLock();
    ~CoFifoLock() override = default;

    void enqueue(void* item) override;
    void* dequeue() override;
    int getDepth() override;
    void dump(bool details) override;
    void* tryDequeue() override;

private:
    CoLock lock_;
    std::atomic<void*> item_;
};

}  // namespace Vennic
