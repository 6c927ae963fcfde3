/*
 * Passes pointers between threads through a ring of slots. freeSlots_ holds producers back while
 * the ring is full, and items_ holds consumers back while it is empty. Producers write in turn
 * under writers_, while consumers claim slots through the atomic read index without a lock.
 */
#include "threads/CoFixedSizeFifo.h"

#include "loggerBase/CoMsg.h"
#include "osal/CoAssert.h"
#include "osal/CoSystem.h"

namespace Vennic {

namespace {
// Indices are cut to the ring with a bit mask, which needs a power of two: 5 becomes 8.
unsigned roundUp(unsigned size) {
    CO_ASSERT(size > 0);
    // Beyond this, doubling would overflow to 0 and never end.
    CO_ASSERT(size <= (1u << 31));
    unsigned ring = 1;
    while (ring < size) ring <<= 1;
    if (ring != size) CO_MSG_DEBUG("Rounding up the size of the fifo to: %u\n", ring);
    return ring;
}
}  // namespace

CoFixedSizeFifo::CoFixedSizeFifo(unsigned size)
    : size_(roundUp(size)), items_(0), freeSlots_(size_), ring_(new Slot[size_]) {}

void CoFixedSizeFifo::enqueue(void* item) {
    freeSlots_.get();
    writers_.lock();
    uint32_t w = writeIndex_.load(std::memory_order_relaxed);
    Slot& slot = ring_[w & (size_ - 1)];
    // A free count guarantees that the item last held here has been claimed;
    // its consumer may still be reading it for a moment.
    while (slot.full.load(std::memory_order_acquire)) sys::yield();
    slot.item.store(item, std::memory_order_relaxed);
    slot.full.store(true, std::memory_order_release);
    writeIndex_.store(w + 1, std::memory_order_release);
    writers_.unlock();
    items_.release();
}

void* CoFixedSizeFifo::take() {
    // Each consumer gets an index of its own. In a ring of 8, index 9 is slot 1.
    uint32_t r = readIndex_.fetch_add(1, std::memory_order_acq_rel);
    Slot& slot = ring_[r & (size_ - 1)];
    while (!slot.full.load(std::memory_order_acquire)) sys::yield();
    void* item = slot.item.load(std::memory_order_relaxed);
    slot.full.store(false, std::memory_order_release);
    // Given back only after full is cleared, so producers rarely spin.
    freeSlots_.release();
    return item;
}

void* CoFixedSizeFifo::dequeue() {
    items_.get();
    return take();
}

void* CoFixedSizeFifo::tryDequeue() {
    if (!items_.tryGet()) return nullptr;
    return take();
}

int CoFixedSizeFifo::getDepth() {
    // The read index first: the write index read after it is never behind it.
    uint32_t r = readIndex_.load(std::memory_order_acquire);
    uint32_t w = writeIndex_.load(std::memory_order_acquire);
    // Unsigned arithmetic stays right when the indices wrap: 2 - 0xFFFFFFFE is 4.
    uint32_t depth = w - r;
    return static_cast<int>(depth > size_ ? size_ : depth);
}

// Claims nothing; the item may be taken meanwhile.
void* CoFixedSizeFifo::peek(int index) {
    uint32_t at = readIndex_.load(std::memory_order_acquire) + static_cast<uint32_t>(index);
    return ring_[at & (size_ - 1)].item.load(std::memory_order_acquire);
}

void CoFixedSizeFifo::dump(bool details) {
    int depth = getDepth();
    CO_MSG_DEBUG("Fifo %p [depth = %i]", static_cast<void*>(this), depth);
    if (!details) return;
    for (int i = 0; i < depth; ++i) CO_MSG_DEBUG("Item %d: %p", i, peek(i));
}

}  // namespace Vennic
