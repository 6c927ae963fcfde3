// g_stream_digest.h: gStreamDigest, a 64-bit digest of a byte stream fed
// in pieces of any size (the same bytes give the same value however they
// are cut). The job adapter's details index stores its values in files:
// the function must not change.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

// A 64-bit digest over four lanes of 8-byte words, each word multiplied
// in and rotated; the lanes, the length and the last bytes are mixed at the
// end. Not a safeguard against a writer who means to collide (one who can
// write the details file can write any tasks into it): it tells contents
// apart, at the speed of reading them.
class gStreamDigest {
public:
    void add(const char* data, size_t size)
    {
        m_Total += size;
        if (size == 0) return;
        if (m_Held > 0) {
            const size_t take = std::min(size, kStripe - m_Held);
            std::memcpy(m_Buffer + m_Held, data, take);
            m_Held += take;
            data += take;
            size -= take;
            if (m_Held < kStripe) return;
            stripe(m_Buffer);
            m_Held = 0;
        }
        for (; size >= kStripe; data += kStripe, size -= kStripe) stripe(data);
        if (size > 0) std::memcpy(m_Buffer, data, size);
        m_Held = size;
    }

    uint64_t value() const
    {
        uint64_t h = rotl(m_Lane[0], 1) + rotl(m_Lane[1], 7) + rotl(m_Lane[2], 12) + rotl(m_Lane[3], 18);
        h = (h ^ mixWord(0, m_Total)) * kP1 + kP4;
        size_t at = 0;
        for (; at + 8 <= m_Held; at += 8) h = rotl(h ^ mixWord(0, word(m_Buffer + at)), 27) * kP1 + kP4;
        for (; at < m_Held; ++at)
            h = rotl(h ^ (static_cast<uint64_t>(static_cast<unsigned char>(m_Buffer[at])) * kP5), 11) * kP1;
        h ^= h >> 33;
        h *= kP2;
        h ^= h >> 29;
        h *= kP3;
        h ^= h >> 32;
        return h;
    }

private:
    static constexpr size_t kStripe = 32;
    static constexpr uint64_t kP1 = 0x9E3779B185EBCA87ULL;
    static constexpr uint64_t kP2 = 0xC2B2AE3D27D4EB4FULL;
    static constexpr uint64_t kP3 = 0x165667B19E3779F9ULL;
    static constexpr uint64_t kP4 = 0x85EBCA77C2B2AE63ULL;
    static constexpr uint64_t kP5 = 0x27D4EB2F165667C5ULL;

    static uint64_t rotl(uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }
    static uint64_t mixWord(uint64_t lane, uint64_t w) { return rotl(lane + w * kP2, 31) * kP1; }
    static uint64_t word(const char* p)
    {
        uint64_t w;
        std::memcpy(&w, p, sizeof w);
        return w;
    }
    void stripe(const char* p)
    {
        for (int i = 0; i < 4; ++i) m_Lane[i] = mixWord(m_Lane[i], word(p + 8 * i));
    }

    uint64_t m_Lane[4] = {kP1 + kP2, kP2, 0, 0 - kP1};
    char m_Buffer[kStripe] = {};
    size_t m_Held = 0;
    uint64_t m_Total = 0;
};
