// g_coding.h: fixed-width integers in byte arrays, little- and big-endian.
//
// The one place where the queue's records, datagrams and files put numbers
// into bytes and take them out again: the datagrams' and the stored
// records' words are little-endian, the zip streams' lengths and a
// datagram's port are big-endian. Each function reads or writes exactly
// the width it names at `p`; the caller checks the room.
//
// Inline, so that programs and tests take the same code without a new
// export of the library.
#pragma once

#include <cstdint>

namespace gcode {

inline void PutU16LE(unsigned char* p, uint16_t v)
{
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}

inline uint16_t GetU16LE(const unsigned char* p)
{
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

inline void PutU32LE(unsigned char* p, uint32_t v)
{
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}

inline uint32_t GetU32LE(const unsigned char* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

inline void PutU64LE(unsigned char* p, uint64_t v)
{
    PutU32LE(p, static_cast<uint32_t>(v));
    PutU32LE(p + 4, static_cast<uint32_t>(v >> 32));
}

inline uint64_t GetU64LE(const unsigned char* p)
{
    return static_cast<uint64_t>(GetU32LE(p)) | static_cast<uint64_t>(GetU32LE(p + 4)) << 32;
}

inline void PutU16BE(unsigned char* p, uint16_t v)
{
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
}

inline uint16_t GetU16BE(const unsigned char* p)
{
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

inline void PutU32BE(unsigned char* p, uint32_t v)
{
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

inline uint32_t GetU32BE(const unsigned char* p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | static_cast<uint32_t>(p[3]);
}

}  // namespace gcode
