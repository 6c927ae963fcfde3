/*
 * Hands over one pointer at a time: item_ holds it, and lock_ lets the consumer through once it is
 * there.
 */
#include "threads/CoFifoLock.h"

#include <cstdlib>

#include "loggerBase/CoMsg.h"
#include "osal/CoAssert.h"

namespace Vennic {

CoFifoLock::CoFifoLock() : lock_(0), item_(nullptr) {}

void CoFifoLock::enqueue(void* item) {
    if (item_.load(std::memory_order_acquire) != nullptr) {
        CO_MSG_ERROR("The fifo capacity (1) is exceeded. Unable to enqueue item: %p", item);
        coFatal(__FILE__, __LINE__, "fifo capacity exceeded");
    }
    // Stored before the release, so that a consumer let through finds the item.
    item_.store(item, std::memory_order_release);
    lock_.release();
}

void* CoFifoLock::dequeue() {
    lock_.get();
    // Taking the item also empties the slot, which the next enqueue insists on.
    return item_.exchange(nullptr, std::memory_order_acq_rel);
}

void* CoFifoLock::tryDequeue() {
    if (!lock_.tryGet()) return nullptr;
    return item_.exchange(nullptr, std::memory_order_acq_rel);
}

// A null item counts as an empty slot.
int CoFifoLock::getDepth() { return item_.load(std::memory_order_acquire) != nullptr ? 1 : 0; }

void CoFifoLock::dump(bool details) {
    if (details)
        CO_MSG_DEBUG("Fifo %p [depth = %i],[_item=%p]", static_cast<void*>(this), getDepth(), item_.load());
    else
        CO_MSG_DEBUG("Fifo %p [depth = %i]", static_cast<void*>(this), getDepth());
}

}  // namespace Vennic
