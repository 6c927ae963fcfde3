/*
 * Hands out and takes back aligned blocks through one object that is built on first use and not
 * deleted here, so buffers destroyed late in the process can still give their blocks back.
 */
#include "memory/BufferAllocator.h"

#include "osal/CoSystem.h"
#include "osal/CoUtil.h"

namespace Vennic {

BufferAllocator* BufferAllocator::_instance = nullptr;

BufferAllocator* BufferAllocator::getInstance() {
    static BufferAllocator* const instance = [] {
        BufferAllocator* a = new BufferAllocator();
        _instance = a;
        return a;
    }();
    return instance;
}

void* BufferAllocator::allocate(size_t size, size_t alignment) {
    return sys::alignedAlloc(size, alignment ? alignment : static_cast<size_t>(coPageSize()));
}

void BufferAllocator::free(void* block) {
    if (block) sys::alignedFree(block);
}

}  // namespace Vennic
