// CoBuffer: one owned aligned block and its size, reused by resize when a
// new request is close enough in size (the block holds the request and is at
// most a tenth larger). The old contents are never kept.
//
// A block that cannot be allocated raises CoException and leaves the buffer
// empty (no size without a block).
//
// Thread contract: a buffer belongs to one thread at a time.
#pragma once

#include <cstddef>

namespace Vennic {

class CoBuffer {
public:
    explicit CoBuffer(size_t size = 0, size_t alignment = 0);
    // Only an empty buffer may be copied; the copy is empty.
    CoBuffer(const CoBuffer& src);
    CoBuffer& operator=(const CoBuffer&) = delete;
    virtual ~CoBuffer();

    void resize(size_t size, size_t alignment = 0);
    void swap(CoBuffer& other);

    void* getBuffer() const { return buffer_; }
    size_t getSize() const { return size_; }

    // The largest size that a request keeps: request * 11 / 10, computed
    // without wrapping.
    static size_t keepBound(size_t request);

private:
    void allocate(size_t size, size_t alignment);
    void release();

    void* buffer_ = nullptr;
    size_t size_ = 0;
};

}  // namespace Vennic
