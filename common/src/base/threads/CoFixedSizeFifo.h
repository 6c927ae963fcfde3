// CoFixedSizeFifo: a ring of a fixed power-of-two size with any number of
// producers and consumers.
//
// A producer first takes a free slot (a counting lock of free slots, so a
// producer that finds the ring full waits; no waiting item is ever
// overwritten), stores its item under the writers' mutex and then releases
// one item count. A consumer takes an item count, claims its position with
// an atomic fetch-and-increment of the read index, reads the item and gives
// the slot back.
//
// Thread contract: enqueue and dequeue may block and are safe from any
// thread; getDepth, peek and dump read without a lock and give snapshots.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "threads/CoFifoBase.h"
#include "threads/CoLock.h"
#include "threads/CoMutex.h"

namespace Vennic {

class CoFixedSizeFifo : public CoFifoBase {
public:
    // size above 0; rounded up to the next power of two.
    explicit CoFixedSizeFifo(unsigned size);
    ~CoFixedSizeFifo() override = default;

    void enqueue(void* item) override;
    void* dequeue() override;
    int getDepth() override;
    void dump(bool details) override;
    void* tryDequeue() override;
    // The item `index` places behind the oldest, without removing it and
    // without checking that it is there.
    virtual void* peek(int index);

    unsigned getSize() const { return size_; }

private:
    struct Slot {
        std::atomic<void*> item{nullptr};
        std::atomic<bool> full{false};  // stored and not yet read
    };
    void* take();

    std::atomic<uint32_t> readIndex_{0};
    std::atomic<uint32_t> writeIndex_{0};
    unsigned size_;
    CoLock items_;     // one count per waiting item
    CoLock freeSlots_; // one count per free slot
    CoMutex writers_;  // serialises producers
    std::unique_ptr<Slot[]> ring_;
};

}  // namespace Vennic
