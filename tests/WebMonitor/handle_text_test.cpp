// Job handles and durations as the pages show them.
#include "handle_text.h"

#include <gtest/gtest.h>

namespace {

TEST(HandleTextTest, HandlesBothWays)
{
    EXPECT_EQ(formatHandle(42), "0000002A");
    EXPECT_EQ(formatHandle(0xFFFFFFFFu), "FFFFFFFF");
    // Parsing stops at the first character that is no hex digit, so "2Azz" gives 0x2A = 42 and
    // "zz" gives 0. Nine digits saturate: "123456789" gives 0xFFFFFFFF, not the low 32 bits
    // 0x23456789.
    const struct {
        const char* text;
        std::uint32_t handle;
    } cases[] = {
        {"2a", 42},  {"0000002A", 42}, {"  0x2A", 42}, {"2Azz", 42}, {"zz", 0}, {"", 0},
        {"-1", 0xFFFFFFFFu}, {"123456789", 0xFFFFFFFFu}, {"FFFFFFFFFFFFFFFFFFFF", 0xFFFFFFFFu},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parseHandle(c.text), c.handle) << c.text;
    EXPECT_EQ(parseHandle(nullptr), 0u);
    for (const std::uint32_t h : {0u, 1u, 42u, 0x7FFFFFFFu, 0xDEADBEEFu})
        EXPECT_EQ(parseHandle(formatHandle(h).c_str()), h);
}

TEST(HandleTextTest, DurationsUnderASecondShowAsOne)
{
    // 3723004 ms splits into 1 h, 2 min, 3 s and the last 4 ms are dropped, yet 500 ms alone gives
    // 1 s.
    const struct {
        std::uint64_t ms;
        std::uint64_t h;
        unsigned m, s;
    } cases[] = {
        {3600000 + 2 * 60000 + 3000 + 4, 1, 2, 3}, {500, 0, 0, 1}, {60000, 0, 1, 0},
        {0, 0, 0, 0}, {3600000, 1, 0, 0}, {1000ull * 3600 * 100000, 100000, 0, 0},
    };
    for (const auto& c : cases) {
        // No case expects 9, so an output left unwritten fails.
        std::uint64_t h = 9;
        unsigned m = 9, s = 9;
        splitMilliseconds(c.ms, h, m, s);
        EXPECT_EQ(h, c.h) << c.ms;
        EXPECT_EQ(m, c.m) << c.ms;
        EXPECT_EQ(s, c.s) << c.ms;
    }
}

}  // namespace
