// nr_mgr_http_buffer.h: CSimpleString, the growable byte buffer of the status
// page (file contents and page output).
//
// The bytes are not terminated unless the user makes them so (MakeZ). The
// buffer grows by at least its step (1024 when 0 is given); a size that
// would not fit 32 bits is refused like a failed allocation.
//
// Thread contract: none; one buffer is used by one thread at a time.
#pragma once

#include <cstdint>

class CSimpleString {
public:
    explicit CSimpleString(unsigned int growStep = 0);
    ~CSimpleString();

    CSimpleString(const CSimpleString& other);
    CSimpleString& operator=(const CSimpleString& other);

    // Frees the storage; length and allocated become 0.
    void Reset();
    // Reset, then storage of exactly n bytes with length = allocated = n
    // (contents undefined). False when there is no memory (the buffer is
    // then empty).
    bool Alloc(uint32_t n);
    // Appends n bytes (0 bytes do nothing). False, with the contents left as
    // they were, when there is no memory or the length would not fit.
    bool Add(const void* bytes, uint32_t n);
    // Appends the text without its terminator (a null text adds nothing).
    bool Add(const char* text);
    // Sets the last byte in use to 0; the length does not change. Nothing
    // without bytes in use.
    void MakeZ();
    // Shortens the contents to n bytes (n larger than the length does
    // nothing); the storage stays.
    void Truncate(uint32_t n);

    uint32_t Length() const { return m_length; }
    uint32_t Allocated() const { return m_allocated; }
    char* Data() { return m_data; }
    const char* Data() const { return m_data; }

private:
    uint32_t m_length = 0;
    uint32_t m_allocated = 0;
    uint32_t m_growStep;
    char* m_data = nullptr;
};
