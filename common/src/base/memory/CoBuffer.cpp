/*
 * Holds one aligned block at a time, taken from and returned to the BufferAllocator singleton. The
 * constructor and resize obtain blocks through allocate, and resize and the destructor give them
 * back through release, so buffer_ and size_ change together.
 */
#include "memory/CoBuffer.h"

#include <cerrno>
#include <utility>

#include "memory/BufferAllocator.h"
#include "osal/CoAssert.h"
#include "osal/CoException.h"
#include "osal/CoSystem.h"

namespace Vennic {

CoBuffer::CoBuffer(size_t size, size_t alignment) {
    if (size > 0) allocate(size, alignment);
}

CoBuffer::CoBuffer(const CoBuffer& src) {
    CO_ASSERT(src.buffer_ == 0);
}

CoBuffer::~CoBuffer() { release(); }

size_t CoBuffer::keepBound(size_t request) {
    // request = 10q + r: request * 11 / 10 = 11q + 11r / 10, with no
    // intermediate product beyond the result.
    size_t q = request / 10, r = request % 10;
    // For 105, q is 10 and r is 5: 110 + 55 / 10 gives 115.
    size_t whole = q * 11;
    if (q != 0 && whole / 11 != q) return static_cast<size_t>(-1);  // beyond size_t: anything fits
    return whole + (r * 11) / 10;
}

void CoBuffer::resize(size_t size, size_t alignment) {
    // A block of 110 is kept for a request of 100, one of 111 is replaced.
    if (size_ >= size && size_ <= keepBound(size)) return;
    release();
    if (size > 0) allocate(size, alignment);
}

void CoBuffer::swap(CoBuffer& other) {
    std::swap(buffer_, other.buffer_);
    std::swap(size_, other.size_);
}

void CoBuffer::allocate(size_t size, size_t alignment) {
    void* block = BufferAllocator::getInstance()->allocate(size, alignment);
    if (block == nullptr) {
        // Saved first, because later calls may overwrite errno before the text is made.
        int err = errno;
        buffer_ = nullptr;
        size_ = 0;
        CoException(__LINE__, __FILE__)
            .raise(sys::errorText(err).c_str(), "aligned block of %zu bytes (alignment %zu)", size, alignment);
    }
    buffer_ = block;
    size_ = size;
}

void CoBuffer::release() {
    BufferAllocator::getInstance()->free(buffer_);
    buffer_ = nullptr;
    size_ = 0;
}

}  // namespace Vennic
