// CSimpleString: the status page's growable byte buffer.
#include "nr_mgr_http_buffer.h"

#include <cstdlib>
#include <cstring>
#include <limits>

CSimpleString::CSimpleString(unsigned int growStep) : m_growStep(growStep != 0 ? growStep : 1024u) {}

CSimpleString::~CSimpleString()
{
    Reset();
}

CSimpleString::CSimpleString(const CSimpleString& other) : m_growStep(other.m_growStep)
{
    // The members start out null and zero, so Add allocates fresh storage for the copy, sized by
    // the step taken from the source. An empty source leaves the copy without storage.
    Add(other.m_data, other.m_length);
}

CSimpleString& CSimpleString::operator=(const CSimpleString& other)
{
    // Without this test Reset would free the very bytes that Add is about to copy.
    if (this == &other)
        return *this;
    Reset();
    Add(other.m_data, other.m_length);
    return *this;
}

void CSimpleString::Reset()
{
    std::free(m_data);
    m_data = nullptr;
    m_length = 0;
    m_allocated = 0;
}

bool CSimpleString::Alloc(uint32_t n)
{
    Reset();
    if (n == 0)
        return true;
    m_data = static_cast<char*>(std::malloc(n));
    if (m_data == nullptr)
        return false;
    m_length = n;
    m_allocated = n;
    return true;
}

bool CSimpleString::Add(const void* bytes, uint32_t n)
{
    if (n == 0 || bytes == nullptr)
        return true;
    constexpr uint32_t kMax = std::numeric_limits<uint32_t>::max();
    if (n > kMax - m_length)
        return false;
    if (m_length + n > m_allocated) {
        // With step 1024, length 1000 and 1024 allocated, adding 100 bytes gives a block of 2024,
        // while adding 5000 gives exactly 6000.
        uint32_t growth = n > m_growStep ? n : m_growStep;
        // The cap at kMax is still large enough, because the check above proved that m_length + n
        // fits 32 bits.
        uint32_t size = growth > kMax - m_length ? kMax : m_length + growth;
        char* grown = static_cast<char*>(std::malloc(size));
        if (grown == nullptr)
            return false;
        if (m_length != 0)
            std::memcpy(grown, m_data, m_length);
        // The old block goes only after the new one is filled, so a failed malloc leaves the
        // contents whole.
        std::free(m_data);
        m_data = grown;
        m_allocated = size;
    }
    std::memcpy(m_data + m_length, bytes, n);
    m_length += n;
    return true;
}

bool CSimpleString::Add(const char* text)
{
    if (text == nullptr)
        return true;
    size_t n = std::strlen(text);
    if (n > std::numeric_limits<uint32_t>::max())
        return false;
    return Add(text, static_cast<uint32_t>(n));
}

void CSimpleString::MakeZ()
{
    // The last byte is overwritten, not appended, so the caller must reserve one spare byte, as
    // ReadPageFile does with length + 1.
    if (m_data != nullptr && m_length != 0)
        m_data[m_length - 1] = 0;
}

void CSimpleString::Truncate(uint32_t n)
{
    if (n < m_length)
        m_length = n;
}
