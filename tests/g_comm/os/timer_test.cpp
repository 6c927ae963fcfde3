// The millisecond timer, the process-wide byte totals and the load monitor.
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "g_thread.h"
#include "g_timer.h"

namespace {

// Checks the millisecond timer first with fixed clock readings and then against real sleeps,
// followed by the sent and received byte totals and the rates derived from them. The totals belong
// to the whole process, so the later tests clear them before adding bytes, and reading with true
// clears them again.
TEST(Timer, ElapsedAndTimeoutAtGivenClockReadings)
{
    // Elapsed time is a 32-bit difference, so 0x100 - 0xFFFFFF00 gives 0x200 across the wrap. A
    // clock set back would give a huge value, such as 0x90000005 for 5 - 0x70000000, and counts as
    // 0 instead. The timeout needs more than the limit, not just the limit.
    struct Case {
        const char* name;
        unsigned int start;
        unsigned int limit;
        unsigned int now;
        unsigned int elapsed;
        bool timeout;
    };
    const Case cases[] = {
        {"at the limit", 5000, 1000, 6000, 1000, false},
        {"one past the limit", 5000, 1000, 6001, 1001, true},
        {"limit 0, same millisecond", 5000, 0, 5000, 0, false},
        {"limit 0, one millisecond later", 5000, 0, 5001, 1, true},
        {"clock set back", 5000, 10, 4000, 0, false},
        {"clock set back a long way", 0x70000000u, 10, 5, 0, false},
        {"across the 32-bit wrap", 0xFFFFFF00u, 1000, 0x100u, 0x200u, false},
        {"across the wrap, timed out", 0xFFFFFF00u, 100, 0x100u, 0x200u, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Timer t;
        t.start = c.start;
        t.limit = c.limit;
        EXPECT_EQ(t.ElapsedAt(c.now), c.elapsed);
        EXPECT_EQ(t.IsTimeoutAt(c.now), c.timeout);
    }
}

TEST(Timer, RunsOnTheWallClock)
{
    Timer t;
    t.limit = 20;
    t.StartTimer();
    EXPECT_FALSE(t.IsTimeout());
    g_sleepimp(60);
    EXPECT_GE(t.Elapsed(), 50u);
    EXPECT_TRUE(t.IsTimeout());

    Timer future;
    future.limit = 0;
    future.start = gTimerNow() + 100000;  // as after the clock was set back
    EXPECT_EQ(future.Elapsed(), 0u);
    EXPECT_FALSE(future.IsTimeout());
}

TEST(ByteTotals, ResetOnReadAndNoLostUpdates)
{
    gTotalSent(true);
    gTotalRecv(true);
    gAddSent(10);
    // The call returns the total as it was before clearing it.
    EXPECT_EQ(gTotalSent(true), 10u);
    EXPECT_EQ(gTotalSent(false), 0u);

    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([] {
            for (int i = 0; i < 10000; ++i) gAddRecv(3);
        });
    for (auto& t : threads) t.join();
    // A lost update among the eight threads would leave less than 240000.
    EXPECT_EQ(gTotalRecv(false), 8u * 10000u * 3u);
    EXPECT_EQ(gTotalRecv(true), 240000u);
    EXPECT_EQ(gTotalRecv(false), 0u);
}

TEST(LoadMonitor, MarksAndRates)
{
    gTotalSent(true);
    gTotalRecv(true);
    // Added before the monitor exists, so its construction takes 1000 as the mark.
    gAddSent(1000);
    GLoadMonitor m;
    EXPECT_EQ(m.Sent(), 1000u);  // the total at the reset
    EXPECT_EQ(m.BytesPerSecondOut(false), 0u);  // nothing since the mark

    gAddSent(50000000);
    g_sleepimp(20);
    unsigned int rate = m.BytesPerSecondOut(false);
    EXPECT_GT(rate, 0u);
    // At least 20 ms have passed, so 2500 is the ceiling; a longer sleep only lowers the rate.
    EXPECT_LE(rate, 50000000u / 20u / 1000u);
    EXPECT_EQ(m.Sent(), 1000u);  // a rate without reset keeps the mark

    EXPECT_GT(m.BytesPerSecondOut(true), 0u);
    EXPECT_EQ(m.Sent(), 50001000u);  // reset: new mark
    EXPECT_EQ(m.BytesPerSecondOut(false), 0u);

    gAddRecv(7);
    m.ResetReceived();
    EXPECT_EQ(m.Received(), 7u);
}

}  // namespace
