// BufferAllocator: the process-wide source of aligned blocks for direct
// file I/O and media frames. An alignment of 0 means the system page size.
//
// Thread contract: safe from any thread; built on first use.
#pragma once

#include <cstddef>

namespace Vennic {

class BufferAllocator {
public:
    static BufferAllocator* getInstance();
    virtual ~BufferAllocator() = default;

    // Null (errno set) when the block cannot be had.
    virtual void* allocate(size_t size, size_t alignment);
    virtual void free(void* block);
    virtual bool isAligned() const { return true; }

protected:
    BufferAllocator() = default;

private:
    static BufferAllocator* _instance;
};

}  // namespace Vennic
