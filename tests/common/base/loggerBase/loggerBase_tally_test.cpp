// CoMsgTally: a kind of message a flood repeats is posted once per
// interval, the rest counted into one line.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "../rcApi/msg_capture.h"
#include "loggerBase/CoMsgTally.h"

using namespace Vennic;

namespace {

constexpr int64_t kIntervalUs = 300 * 1000;

void sleepPast(int64_t us)
{
    std::this_thread::sleep_for(std::chrono::microseconds(us + 50 * 1000));
}

}  // namespace

TEST(CoMsgTally, AFloodIsOneLineThenOneCountLinePerInterval)
{
    vtest::MsgCapture capture;
    CoMsgTally tally("Connections refused", &CoMsg::postWarning, kIntervalUs);
    EXPECT_EQ(tally.due(), 0);

    for (int i = 0; i < 1000; ++i) tally.note("peer " + std::to_string(i));
    // The first at once, at its level; the rest only counted so far.
    ASSERT_EQ(capture.texts().size(), 1u) << capture.all();
    EXPECT_EQ(capture.texts()[0], "Connections refused: peer 0");
    EXPECT_EQ(capture.count("Connections refused", CoMsg::WARNING), 1);
    EXPECT_NE(tally.due(), 0);
    tally.flush();  // the interval has not ended
    EXPECT_EQ(capture.texts().size(), 1u);

    sleepPast(kIntervalUs);
    tally.flush();
    ASSERT_EQ(capture.texts().size(), 2u) << capture.all();
    EXPECT_EQ(capture.texts()[1].rfind("Connections refused: 999 more in the last ", 0), 0u) << capture.texts()[1];
    EXPECT_NE(capture.texts()[1].find("the latest peer 999"), std::string::npos) << capture.texts()[1];
    EXPECT_EQ(tally.total(), 1000u);

    // The flood goes on: its next interval is one more count line, posted
    // by the first occurrence after it ended.
    for (int i = 0; i < 10; ++i) tally.note("peer later");
    EXPECT_EQ(capture.texts().size(), 2u);
    sleepPast(kIntervalUs);
    tally.note("peer last");
    ASSERT_EQ(capture.texts().size(), 3u) << capture.all();
    EXPECT_EQ(capture.texts()[2].rfind("Connections refused: 10 more", 0), 0u) << capture.texts()[2];
}

TEST(CoMsgTally, AfterAQuietIntervalTheNextOneIsPostedAtOnce)
{
    vtest::MsgCapture capture;
    CoMsgTally tally("Timed out", &CoMsg::postError, kIntervalUs);
    tally.note("a");
    sleepPast(kIntervalUs);
    tally.flush();  // nothing counted: no count line, the tally is quiet
    EXPECT_EQ(tally.due(), 0);
    tally.note("b");
    EXPECT_EQ(capture.texts(), (std::vector<std::string>{"Timed out: a", "Timed out: b"}));
    EXPECT_EQ(capture.count("Timed out", CoMsg::ERROR), 2);
}

// Occurrences of two peers are never counted together: each peer's first
// is posted, and each count line names the first counted and the latest of
// its own peer only.
TEST(CoMsgTally, APeersOccurrencesAreCountedOnlyWithItsOwn)
{
    vtest::MsgCapture capture;
    CoMsgTally tally("Connections dropped", &CoMsg::postError, kIntervalUs);
    for (int i = 1; i <= 4; ++i) {
        tally.note("10.0.0.1 (fd " + std::to_string(i) + ")");
        tally.note("10.0.0.2 (fd " + std::to_string(10 + i) + ")");
    }
    EXPECT_EQ(capture.texts(),
              (std::vector<std::string>{"Connections dropped: 10.0.0.1 (fd 1)", "Connections dropped: 10.0.0.2 (fd 11)"}));
    sleepPast(kIntervalUs);
    tally.flush();
    EXPECT_EQ(capture.count("3 more in the last "), 2) << capture.all();
    EXPECT_EQ(capture.count("the first 10.0.0.1 (fd 2), the latest 10.0.0.1 (fd 4)"), 1) << capture.all();
    EXPECT_EQ(capture.count("the first 10.0.0.2 (fd 12), the latest 10.0.0.2 (fd 14)"), 1) << capture.all();
    // What is counted when the tally ends is posted then.
    {
        CoMsgTally brief("Calls refused", &CoMsg::postError, kIntervalUs);
        for (int i = 0; i < 3; ++i) brief.note("10.0.0.3 (call " + std::to_string(i) + ")");
    }
    EXPECT_EQ(capture.count("Calls refused: 2 more in the last "), 1) << capture.all();
    // Many peers: a bounded number of tallies, the rest share one.
    for (int i = 0; i < 100; ++i) tally.note("192.0.2." + std::to_string(i) + " (x)");
    EXPECT_LE(capture.texts().size(), 6u + CoMsgTally::MAX_PEERS + 1) << capture.all();
}

// The library's own threads post at any time (the network monitor at debug
// level): a capture that ends while one of them posts must not be written
// after it is gone. Under the address sanitizer the old capture, which was
// itself the router, was freed twice here within a few hundred rounds.
TEST(MsgCapture, EndsWhileAnotherThreadPosts)
{
    std::atomic<bool> stop{false};
    std::thread poster([&] {
        while (!stop.load()) CO_MSG_DEBUG("from the poster");
    });
    int seen = 0;
    for (int round = 0; round < 2000; ++round) {
        vtest::MsgCapture capture;
        CO_MSG_WARNING("round %d", round);
        for (int i = 0; i < 3; ++i) CO_MSG_DEBUG("from the test");
        seen += capture.count("round ");
        if (round % 2 == 0) {
            vtest::MsgCapture inner;
            CO_MSG_WARNING("inner");
            EXPECT_EQ(inner.count("inner"), 1);
            EXPECT_EQ(capture.count("inner"), 0);
        }
    }
    stop = true;
    poster.join();
    EXPECT_EQ(seen, 2000);
    EXPECT_NE(CoMsg::getRouter(), &vtest::CaptureHub::get());
}
