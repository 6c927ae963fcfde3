// The node calls' worker: the keys take turns, one call each, in the order
// they first had work; a call that has not started can be taken back; the
// worker goes on after a call that throws.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "VennicCallQueue.h"
#include "test_support.h"

namespace {

// Holds the worker in its first call until opened.
class Gate {
public:
    void wait()
    {
        std::unique_lock<std::mutex> hold(lock_);
        entered_ = true;
        changed_.notify_all();
        changed_.wait(hold, [this] { return open_; });
    }
    void waitEntered()
    {
        std::unique_lock<std::mutex> hold(lock_);
        changed_.wait(hold, [this] { return entered_; });
    }
    void open()
    {
        std::lock_guard<std::mutex> hold(lock_);
        open_ = true;
        changed_.notify_all();
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool entered_ = false;
    bool open_ = false;
};

}  // namespace

// A queue whose worker is held in a first call until the test opens it,
// and the names of the calls that ran, in order.
class VennicCallQueueTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        queue.add("busy", "", [this] { gate.wait(); });
        gate.waitEntered();
    }
    // A test that ended early leaves no worker held.
    void TearDown() override { gate.open(); }
    VennicCallQueue::Work note(const std::string& what)
    {
        return [this, what] {
            std::lock_guard<std::mutex> hold(lock);
            ran.push_back(what);
        };
    }
    // Opens the gate and waits until `count` calls ran; their names.
    std::vector<std::string> RunUntil(size_t count)
    {
        gate.open();
        EXPECT_TRUE(qvtest::WaitFor([&] {
            std::lock_guard<std::mutex> hold(lock);
            return ran.size() >= count;
        }, std::chrono::seconds(5)));
        std::lock_guard<std::mutex> hold(lock);
        return ran;
    }

    Gate gate;
    std::mutex lock;
    std::vector<std::string> ran;
    VennicCallQueue queue;  // stopped first, while the rest is there
};

TEST_F(VennicCallQueueTest, KeysTakeTurnsAndACallNotStartedCanBeTakenBack)
{
    // One account's many calls, then two others' one each.
    queue.add("a", "", note("a1"));
    queue.add("a", "", note("a2"));
    const uint64_t a3 = queue.add("a", "", note("a3"));
    queue.add("a", "", [] { throw std::runtime_error("a call that fails"); });
    queue.add("a", "", note("a5"));
    queue.add("b", "", note("b1"));
    const uint64_t c1 = queue.add("c", "", note("c1"));
    queue.add("d", "", note("d1"));
    EXPECT_EQ(queue.queued(), 8u);
    EXPECT_TRUE(queue.cancel(a3));
    EXPECT_TRUE(queue.cancel(c1));
    EXPECT_FALSE(queue.cancel(c1));
    EXPECT_EQ(queue.queued(), 6u);
    // "a" had work first: a1; then each other key once before a2; a4
    // threw and a5 still ran.
    EXPECT_EQ(RunUntil(5), (std::vector<std::string>{"a1", "b1", "d1", "a2", "a5"}));
    EXPECT_EQ(queue.queued(), 0u);
}

// A host's many addresses are keys of one group: root's call waits for one
// call of that group, not one of each address; within the group the
// addresses take turns.
TEST_F(VennicCallQueueTest, TheAddressesOfOneNetworkShareOneTurn)
{
    queue.add("network 10.1.2.0/24", "10.1.2.1", note("x1a"));
    queue.add("network 10.1.2.0/24", "10.1.2.1", note("x1b"));
    queue.add("network 10.1.2.0/24", "10.1.2.2", note("x2a"));
    queue.add("network 10.1.2.0/24", "10.1.2.3", note("x3a"));
    queue.add("uid 0", "", note("root"));
    EXPECT_EQ(RunUntil(5), (std::vector<std::string>{"x1a", "root", "x2a", "x3a", "x1b"}));
}

// Within a group the same: an address whose next call was asked while its
// call ran goes after the group's other addresses that had work meanwhile.
TEST_F(VennicCallQueueTest, AnAddressWhoseCallRunsGoesAfterTheOthersOfItsGroup)
{
    Gate held;
    queue.add("network 10.1.2.0/24", "10.1.2.1", [&] {
        held.wait();
        note("x1a")();
    });
    gate.open();
    held.waitEntered();
    queue.add("network 10.1.2.0/24", "10.1.2.1", note("x1b"));
    queue.add("network 10.1.2.0/24", "10.1.2.2", note("x2a"));
    held.open();
    EXPECT_TRUE(qvtest::WaitFor([&] {
        std::lock_guard<std::mutex> hold(lock);
        return ran.size() >= 3;
    }, std::chrono::seconds(5)));
    std::lock_guard<std::mutex> hold(lock);
    EXPECT_EQ(ran, (std::vector<std::string>{"x1a", "x2a", "x1b"}));
}

// With a second lane: an account's long call there runs beside the other
// accounts' calls, which do not wait for it, while the account's own next
// call waits until it ended (its calls keep their order and one turn).
TEST(VennicCallQueueLanes, ALongCallOnTheSecondLaneHoldsOnlyItsOwnAccount)
{
    Gate gate;
    std::mutex lock;
    std::vector<std::string> ran;
    auto note = [&](const std::string& what) {
        return [&, what] {
            std::lock_guard<std::mutex> hold(lock);
            ran.push_back(what);
        };
    };
    auto count = [&] {
        std::lock_guard<std::mutex> hold(lock);
        return ran.size();
    };
    {
        VennicCallQueue queue(2);
        EXPECT_EQ(queue.lanes(), 2);
        int laneSeen = -1;
        queue.add("uid 1000", "", [&] {
            laneSeen = VennicCallQueue::lane();
            gate.wait();
            note("write")();
        }, 1);
        gate.waitEntered();
        EXPECT_EQ(laneSeen, 1);
        EXPECT_EQ(VennicCallQueue::lane(), 0);
        queue.add("uid 1000", "", note("mine next"));
        queue.add("uid 0", "", note("root"));
        queue.add("uid 1001", "", note("other"));
        ASSERT_TRUE(qvtest::WaitFor([&] { return count() >= 2; }, std::chrono::seconds(5)));
        // A moment for a wrong start of the held account's next call.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        {
            std::lock_guard<std::mutex> hold(lock);
            EXPECT_EQ(ran, (std::vector<std::string>{"root", "other"}));
        }
        gate.open();
        ASSERT_TRUE(qvtest::WaitFor([&] { return count() >= 4; }, std::chrono::seconds(5)));
        gate.open();
    }
    EXPECT_EQ(ran, (std::vector<std::string>{"root", "other", "write", "mine next"}));
}

// An account that keeps the second lane busy, its long calls always asked:
// another account's long call that comes while one of them runs goes next
// there, after the running call only, not after the running one and the
// next one too. The same holds for the first lane.
TEST(VennicCallQueueLanes, AnotherAccountsLongCallWaitsForTheRunningCallOnly)
{
    for (int lane : {1, 0}) {
        SCOPED_TRACE("lane " + std::to_string(lane));
        Gate gate;
        std::mutex lock;
        std::vector<std::string> ran;
        auto note = [&](const std::string& what) {
            return [&, what] {
                std::lock_guard<std::mutex> hold(lock);
                ran.push_back(what);
            };
        };
        {
            VennicCallQueue queue(2);
            queue.add("uid 1000", "", [&] {
                gate.wait();
                note("m1")();
            }, lane);
            gate.waitEntered();
            // The account's next calls were asked while its first ran.
            queue.add("uid 1000", "", note("m2"), lane);
            queue.add("uid 1000", "", note("m3"), lane);
            queue.add("uid 0", "", note("root"), lane);
            gate.open();
            ASSERT_TRUE(qvtest::WaitFor(
                [&] {
                    std::lock_guard<std::mutex> hold(lock);
                    return ran.size() >= 4;
                },
                std::chrono::seconds(5)));
        }
        EXPECT_EQ(ran, (std::vector<std::string>{"m1", "root", "m2", "m3"}));
    }
}

// With two workers on the second lane: another account's long call runs on
// the second worker while the first account's long call runs on the first
// (a small write is not held behind a big one); the first account's own
// next long call still waits for its first, whichever worker is free.
TEST(VennicCallQueueLanes, LongCallsOfTwoAccountsRunBesideEachOther)
{
    Gate gate;
    std::mutex lock;
    std::vector<std::string> ran;
    std::vector<int> workers;
    auto note = [&](const std::string& what) {
        return [&, what] {
            std::lock_guard<std::mutex> hold(lock);
            ran.push_back(what);
            workers.push_back(VennicCallQueue::worker());
        };
    };
    auto count = [&] {
        std::lock_guard<std::mutex> hold(lock);
        return ran.size();
    };
    {
        VennicCallQueue queue(2, 2);
        EXPECT_EQ(queue.longWorkers(), 2);
        int big = -1;
        queue.add("uid 1000", "", [&] {
            big = VennicCallQueue::worker();
            gate.wait();
            note("big write")();
        }, 1);
        gate.waitEntered();
        queue.add("uid 1000", "", note("mine next"), 1);
        queue.add("uid 1001", "", note("small write"), 1);
        ASSERT_TRUE(qvtest::WaitFor([&] { return count() >= 1; }, std::chrono::seconds(5)))
            << "the other account's long call waited for the big one";
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        {
            std::lock_guard<std::mutex> hold(lock);
            EXPECT_EQ(ran, (std::vector<std::string>{"small write"}));
            EXPECT_NE(workers[0], big);
        }
        EXPECT_GE(big, 1);
        gate.open();
        ASSERT_TRUE(qvtest::WaitFor([&] { return count() >= 3; }, std::chrono::seconds(5)));
    }
    EXPECT_EQ(ran, (std::vector<std::string>{"small write", "big write", "mine next"}));
    EXPECT_EQ(VennicCallQueue::worker(), 0);
}
