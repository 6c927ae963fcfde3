// Fixed-width integers in byte arrays: byte order and round trips, at the
// extremes where a missing cast or a wrong shift shows.
#include <cstdint>
#include <cstring>

#include <gtest/gtest.h>

#include "g_coding.h"
#include "g_packet_data.h"

namespace {

// The expected bytes are written out for both orders, so Put and Get are each checked against
// fixed data. A plain round trip would still pass if both made the same mistake.
struct Case32 {
    uint32_t value;
    unsigned char le[4];
    unsigned char be[4];
};

// In 0x80000001 the top bit is set, so shifts through a signed type show. In 0x00FF00FE high bytes
// sit beside zero bytes: if 0xFE were sign-extended while being read, it would spill ones into the
// zero byte next to it.
const Case32 kCases32[] = {
    {0x00000000u, {0x00, 0x00, 0x00, 0x00}, {0x00, 0x00, 0x00, 0x00}},
    {0x12345678u, {0x78, 0x56, 0x34, 0x12}, {0x12, 0x34, 0x56, 0x78}},
    {0x80000001u, {0x01, 0x00, 0x00, 0x80}, {0x80, 0x00, 0x00, 0x01}},
    {0xFFFFFFFFu, {0xFF, 0xFF, 0xFF, 0xFF}, {0xFF, 0xFF, 0xFF, 0xFF}},
    {0x00FF00FEu, {0xFE, 0x00, 0xFF, 0x00}, {0x00, 0xFF, 0x00, 0xFE}},
};

}  // namespace

TEST(Coding, Words32InBothOrders)
{
    for (const Case32& c : kCases32) {
        SCOPED_TRACE(c.value);
        // One guard byte stands on each side of the four-byte field, which therefore starts at an
        // odd offset in the buffer.
        unsigned char buffer[6];
        std::memset(buffer, 0xAA, sizeof buffer);
        gcode::PutU32LE(buffer + 1, c.value);
        EXPECT_EQ(std::memcmp(buffer + 1, c.le, 4), 0);
        EXPECT_EQ(buffer[0], 0xAA) << "wrote before the field";
        EXPECT_EQ(buffer[5], 0xAA) << "wrote past the field";
        EXPECT_EQ(gcode::GetU32LE(c.le), c.value);

        // This overwrites the little-endian bytes, so in the asymmetric rows a call that wrote
        // nothing would fail the comparison.
        gcode::PutU32BE(buffer + 1, c.value);
        EXPECT_EQ(std::memcmp(buffer + 1, c.be, 4), 0);
        EXPECT_EQ(gcode::GetU32BE(c.be), c.value);

        // The library's exported names give the same.
        unsigned char exported[4];
        gPutU32LE(exported, c.value);
        EXPECT_EQ(std::memcmp(exported, c.le, 4), 0);
        EXPECT_EQ(gGetU32LE(c.le), c.value);
        gPutU32BE(exported, c.value);
        EXPECT_EQ(std::memcmp(exported, c.be, 4), 0);
        EXPECT_EQ(gGetU32BE(c.be), c.value);
    }
}

TEST(Coding, Words16InBothOrders)
{
    const struct {
        uint16_t value;
        unsigned char le[2];
        unsigned char be[2];
    } cases[] = {
        {0x0000, {0x00, 0x00}, {0x00, 0x00}},
        {0x0CA1, {0xA1, 0x0C}, {0x0C, 0xA1}},
        {0x8001, {0x01, 0x80}, {0x80, 0x01}},
        {0xFFFF, {0xFF, 0xFF}, {0xFF, 0xFF}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        unsigned char buffer[4];
        std::memset(buffer, 0xAA, sizeof buffer);
        gcode::PutU16LE(buffer + 1, c.value);
        EXPECT_EQ(std::memcmp(buffer + 1, c.le, 2), 0);
        // Byte 3 is the guard just behind the two-byte field at 1 and 2.
        EXPECT_EQ(buffer[3], 0xAA);
        EXPECT_EQ(gcode::GetU16LE(c.le), c.value);
        gcode::PutU16BE(buffer + 1, c.value);
        EXPECT_EQ(std::memcmp(buffer + 1, c.be, 2), 0);
        EXPECT_EQ(gcode::GetU16BE(c.be), c.value);
    }
}

TEST(Coding, Words64LittleEndian)
{
    // The two middle rows are mirror images: a shift done in 32 bits, or swapped halves, would
    // break at least one of them.
    const struct {
        uint64_t value;
        unsigned char le[8];
    } cases[] = {
        {0x0102030405060708ull, {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}},
        {0xFFFFFFFF00000000ull, {0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}},
        {0x00000000FFFFFFFFull, {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00}},
        {0x8000000000000001ull, {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        unsigned char buffer[8];
        gcode::PutU64LE(buffer, c.value);
        EXPECT_EQ(std::memcmp(buffer, c.le, 8), 0);
        EXPECT_EQ(gcode::GetU64LE(c.le), c.value);
    }
}
