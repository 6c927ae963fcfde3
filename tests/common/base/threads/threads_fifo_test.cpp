// FIFOs: the ring's size and order, a full ring that makes the producer
// wait, many producers and consumers, and the one-item hand-over slot.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "loggerBase/CoMsg.h"
#include "osal/CoUtil.h"
#include "test_support.h"
#include "threads/CoFifoLock.h"
#include "threads/CoFixedSizeFifo.h"

using namespace Vennic;

namespace {

// Passes small integers through the fifos as if they were pointers, so that order, loss and
// duplication can be checked by number alone. item and number are the two halves of that round
// trip, and no test dereferences the result. Numbers start at 1 because item(0) would be null,
// which is also what tryDequeue gives for an empty fifo. The tests that read log records run under
// DebugCapture, which routes them to a Capture; the others use threads or a death test.
void* item(uintptr_t n) { return reinterpret_cast<void*>(n); }
uintptr_t number(void* p) { return reinterpret_cast<uintptr_t>(p); }

class Capture : public CoMsg::Router {
public:
    // Keeps only the text of a record. The vector has no lock, so records must arrive from one
    // thread at a time, as they do in the tests that use this fixture.
    void post(const CoMsg& m) override { texts.push_back(m.getText()); }
    std::vector<std::string> texts;
};

class DebugCapture : public ::testing::Test {
protected:
    void SetUp() override {
        // The old level is read before it is replaced, since TearDown has to put it back for the
        // tests that follow.
        saved_ = CoMsg::getLevel();
        CoMsg::setLevel(CoMsg::DEBUGGING);
        CoMsg::setRouter(&cap);
    }
    void TearDown() override {
        // The router is a member of this fixture, so it is taken out before the fixture is
        // destroyed; a later record would otherwise go to a dead object.
        CoMsg::setRouter(nullptr);
        CoMsg::setLevel(saved_);
    }
    Capture cap;
    int saved_ = 3;
};

using CoFixedSizeFifoLog = DebugCapture;

TEST_F(CoFixedSizeFifoLog, SizeIsRoundedUpToAPowerOfTwo) {
    // Each pair is the size asked for and the size expected: 5 becomes 8 and 65 becomes 128, while
    // 1, 8 and 64 are powers of two already and must not log anything.
    const std::pair<unsigned, unsigned> cases[] = {{5, 8}, {8, 8}, {1, 1}, {3, 4}, {64, 64}, {65, 128}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        cap.texts.clear();
        CoFixedSizeFifo fifo(c.first);
        EXPECT_EQ(fifo.getSize(), c.second);
        if (c.first == c.second) {
            EXPECT_TRUE(cap.texts.empty());
        } else {
            // Stops the test here on a mismatch, because the next line indexes the vector.
            ASSERT_EQ(cap.texts.size(), 1u);
            EXPECT_EQ(cap.texts[0], "Rounding up the size of the fifo to: " + std::to_string(c.second) + "\n");
        }
    }
}

TEST_F(CoFixedSizeFifoLog, OrderDepthPeekAndDump) {
    CoFixedSizeFifo fifo(8);
    EXPECT_EQ(fifo.tryDequeue(), nullptr);
    fifo.enqueue(item(11));
    // push and enqueue are mixed on purpose: both must append to the same order.
    fifo.push(item(12));
    fifo.enqueue(item(13));
    EXPECT_EQ(fifo.getDepth(), 3);
    EXPECT_EQ(fifo.peek(0), item(11));
    EXPECT_EQ(fifo.peek(2), item(13));
    // Drops earlier records, so the four expected below are exactly one heading and one line for
    // each of the three items.
    cap.texts.clear();
    fifo.dump(true);
    ASSERT_EQ(cap.texts.size(), 4u);
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(cap.texts[1].rfind("Item 0: ", 0), 0u);
    EXPECT_EQ(cap.texts[3].rfind("Item 2: ", 0), 0u);
    EXPECT_EQ(cap.texts[0].find("Fifo "), 0u);
    EXPECT_NE(cap.texts[0].find("[depth = 3]"), std::string::npos);
    // peek and dump must have left the items in place, so the oldest one still comes out first.
    EXPECT_EQ(fifo.dequeue(), item(11));
    EXPECT_EQ(fifo.getDepth(), 2);
    EXPECT_EQ(fifo.tryDequeue(), item(12));
    EXPECT_EQ(fifo.dequeue(), item(13));
    EXPECT_EQ(fifo.getDepth(), 0);
    EXPECT_EQ(fifo.tryDequeue(), nullptr);

    // Many laps round the ring keep the order.
    for (uintptr_t i = 1; i <= 1000; ++i) {
        // Two items per pass make 2000 in all, or 250 laps of the 8 slots. The values 1 to 1000
        // and 5001 to 6000 do not overlap, so an item from the wrong half cannot pass for the
        // right one.
        fifo.enqueue(item(i));
        fifo.enqueue(item(i + 5000));
        EXPECT_EQ(fifo.dequeue(), item(i));
        EXPECT_EQ(fifo.dequeue(), item(i + 5000));
    }
}

// A producer that finds the ring full waits for a free slot; the waiting
// items stay as they were.
TEST(CoFixedSizeFifo, FullRingMakesTheProducerWait) {
    CoFixedSizeFifo fifo(4);
    for (uintptr_t i = 1; i <= 4; ++i) fifo.enqueue(item(i));
    std::atomic<bool> done{false};
    std::thread producer([&] {
        fifo.enqueue(item(5));
        done = true;
    });
    // Gives the producer time to reach the full ring. If it starts late the checks below still
    // hold, so a slow machine cannot fail them.
    sleepMs(100);
    EXPECT_FALSE(done.load());
    EXPECT_EQ(fifo.getDepth(), 4);
    EXPECT_EQ(fifo.peek(0), item(1));
    // Taking one item frees the slot the producer waits for; without this the join below would not
    // return.
    EXPECT_EQ(fifo.dequeue(), item(1));
    producer.join();
    EXPECT_TRUE(done.load());
    for (uintptr_t i = 2; i <= 5; ++i) EXPECT_EQ(fifo.dequeue(), item(i));
}

// 4 producers and 4 consumers pass 100 000 items each through a ring of 64:
// every item arrives exactly once, and each producer's items arrive in the
// order it put them as seen by any one consumer.
TEST(CoFixedSizeFifo, FourProducersFourConsumers) {
    constexpr int kThreads = 4;
    constexpr uintptr_t kPerProducer = 100000;
    // All bits set, far above the largest item (400000), so the stop mark cannot be taken for one.
    constexpr uintptr_t kStop = ~uintptr_t(0);
    CoFixedSizeFifo fifo(64);
    std::unique_ptr<std::atomic<uint8_t>[]> seen(new std::atomic<uint8_t>[kThreads * kPerProducer]);
    for (uintptr_t i = 0; i < kThreads * kPerProducer; ++i) seen[i] = 0;
    std::atomic<int> outOfOrder{0};

    std::vector<std::thread> consumers;
    for (int c = 0; c < kThreads; ++c)
        consumers.emplace_back([&] {
            // One entry per producer, private to this consumer, because order is promised only
            // within what a single consumer sees.
            std::vector<uintptr_t> last(kThreads, 0);
            for (;;) {
                uintptr_t n = number(fifo.dequeue());
                if (n == kStop) return;
                // Undoes the producer's numbering. For producer 2 and i = 5 the item is 200006, so
                // v is 200005, p is 2 and seq is 6.
                uintptr_t v = n - 1;
                uintptr_t p = v / kPerProducer;
                uintptr_t seq = v % kPerProducer + 1;
                // Gaps are normal, since other consumers take items too; only a number that fails
                // to rise counts. seq starts at 1, so the first item passes against the initial 0.
                if (seq <= last[p]) ++outOfOrder;
                last[p] = seq;
                seen[v].fetch_add(1);
            }
        });
    std::vector<std::thread> producers;
    for (int p = 0; p < kThreads; ++p)
        producers.emplace_back([&, p] {
            // The + 1 keeps the very first item from being null. p is captured by value because
            // the loop changes it while the threads run.
            for (uintptr_t i = 0; i < kPerProducer; ++i) fifo.enqueue(item(p * kPerProducer + i + 1));
        });
    for (std::thread& t : producers) t.join();
    // Sent after the producers are joined, so the marks queue behind all items. A consumer leaves
    // at its first mark, so one is needed for each.
    for (int c = 0; c < kThreads; ++c) fifo.enqueue(item(kStop));
    for (std::thread& t : consumers) t.join();

    uintptr_t missing = 0, doubled = 0;
    for (uintptr_t i = 0; i < kThreads * kPerProducer; ++i) {
        if (seen[i] == 0) ++missing;
        if (seen[i] > 1) ++doubled;
    }
    EXPECT_EQ(missing, 0u);
    EXPECT_EQ(doubled, 0u);
    EXPECT_EQ(outOfOrder.load(), 0);
    EXPECT_EQ(fifo.getDepth(), 0);
}

TEST(CoFifoLock, HandsOverOneItemAtATime) {
    CoFifoLock fifo;
    EXPECT_EQ(fifo.getDepth(), 0);
    EXPECT_EQ(fifo.tryDequeue(), nullptr);
    fifo.enqueue(item(7));
    EXPECT_EQ(fifo.getDepth(), 1);
    EXPECT_EQ(fifo.dequeue(), item(7));
    EXPECT_EQ(fifo.getDepth(), 0);
    // Depth stays 0 for a null item, so depth cannot tell an empty slot from one that holds null.
    fifo.enqueue(nullptr);  // a null item is handed over as null
    EXPECT_EQ(fifo.getDepth(), 0);
    EXPECT_EQ(fifo.dequeue(), nullptr);

    // Two threads: each request waits for its reply before the next.
    CoFifoLock requests, replies;
    constexpr uintptr_t kRounds = 20000;
    std::thread server([&] {
        // The server answers each number with its double, so a lost or repeated hand-over shows up
        // as a wrong reply. The strict alternation keeps each slot at one item at most.
        for (uintptr_t i = 1; i <= kRounds; ++i) replies.enqueue(item(number(requests.dequeue()) * 2));
    });
    uintptr_t bad = 0;
    for (uintptr_t i = 1; i <= kRounds; ++i) {
        requests.enqueue(item(i));
        if (number(replies.dequeue()) != i * 2) ++bad;
    }
    server.join();
    EXPECT_EQ(bad, 0u);
}

using CoFifoLockDeathTest = ::testing::Test;
// GoogleTest runs suites whose names end in DeathTest before the others, so the process is forked
// before the other tests start threads.
TEST_F(CoFifoLockDeathTest, SecondItemExceedsTheCapacity) {
    // Records go to standard error here, where the death test reads.
    struct ToStderr : CoMsg::Router {
        void post(const CoMsg& m) override { std::fprintf(stderr, "%s\n", m.getText().c_str()); }
    };
    // The block runs in a child process, so the router set there does not reach the parent. The
    // pattern is a regular expression, hence the escaped brackets, and 0x2 is item(2) printed as a
    // pointer.
    EXPECT_DEATH(
        {
            static ToStderr router;
            CoMsg::setRouter(&router);
            CoFifoLock fifo;
            fifo.enqueue(item(1));
            fifo.enqueue(item(2));
        },
        "The fifo capacity \\(1\\) is exceeded. Unable to enqueue item: 0x2");
}

}  // namespace
