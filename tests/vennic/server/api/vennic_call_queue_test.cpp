// The node calls' worker: the keys take turns, one call each, in the order
// they first had work; a call that has not started can be taken back; the
// worker goes on after a call that throws.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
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

TEST(VennicCallQueue, KeysTakeTurnsAndACallNotStartedCanBeTakenBack)
{
    VennicCallQueue queue;
    Gate gate;
    std::mutex lock;
    std::vector<std::string> ran;
    auto note = [&](const std::string& what) {
        return [&, what] {
            std::lock_guard<std::mutex> hold(lock);
            ran.push_back(what);
        };
    };
    queue.add("busy", [&] { gate.wait(); });
    gate.waitEntered();
    // One account's many calls, then two others' one each.
    queue.add("a", note("a1"));
    queue.add("a", note("a2"));
    const uint64_t a3 = queue.add("a", note("a3"));
    queue.add("a", [] { throw std::runtime_error("a call that fails"); });
    queue.add("a", note("a5"));
    queue.add("b", note("b1"));
    const uint64_t c1 = queue.add("c", note("c1"));
    queue.add("d", note("d1"));
    EXPECT_EQ(queue.queued(), 8u);
    EXPECT_TRUE(queue.cancel(a3));
    EXPECT_TRUE(queue.cancel(c1));
    EXPECT_FALSE(queue.cancel(c1));
    EXPECT_EQ(queue.queued(), 6u);
    gate.open();
    ASSERT_TRUE(qvtest::WaitFor([&] { return queue.queued() == 0; }, std::chrono::seconds(5)));
    ASSERT_TRUE(qvtest::WaitFor([&] {
        std::lock_guard<std::mutex> hold(lock);
        return ran.size() == 5;
    }, std::chrono::seconds(5)));
    // "a" had work first: a1; then each other key once before a2; a4
    // threw and a5 still ran.
    std::lock_guard<std::mutex> hold(lock);
    EXPECT_EQ(ran, (std::vector<std::string>{"a1", "b1", "d1", "a2", "a5"}));
}
