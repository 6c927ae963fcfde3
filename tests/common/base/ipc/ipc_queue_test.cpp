// In-process message queues: the message layout, queue order and waiting,
// the queue manager, dispatch, and senders announcing themselves.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "../rcApi/msg_capture.h"
#include "ipc/CoIpc.h"
#include "osal/CoUtil.h"
#include "test_support.h"

using namespace Vennic;
using Message = CoIpc::Message;

namespace {

// Tests CoIpc within one process, from a single message up to objects that exchange them. A
// Message is a growing buffer with one offset for writing and reading, so it is rewound in
// between. Posting hands the message over to the queue; whoever takes it out with get deletes it,
// and messages still queued die with the queue. A receiver handles its messages when one of its
// process calls runs, so the effects of a sender's arrival or departure show only after such a
// call.
TEST(CoIpcMessage, GrowsFromInlineToHeapInStepsOf128) {
    // The capacity is the number of bytes written, rounded up to a multiple of 128 and at least
    // 128. 100+156 fills 256 exactly, while 1+256 needs 257 and goes straight to 384. Exactly 128
    // bytes still fit inline.
    struct Row {
        int first, second;  // two writes of these sizes
        int capacity;
        bool inlineData;
    } rows[] = {
        {128, 0, 128, true}, {128, 1, 256, false}, {100, 156, 256, false}, {1, 256, 384, false}, {0, 0, 128, true},
    };
    for (const auto& r : rows) {
        Message m(9);
        std::vector<char> bytes(static_cast<size_t>(r.first + r.second));
        // The factor 7 is odd, so the values repeat only after 256 bytes, and bytes lost or
        // shifted in the move to the heap would show.
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + 1);
        m.write(bytes.data(), r.first);
        m.write(bytes.data() + r.first, r.second);
        EXPECT_EQ(m.getCapacity(), r.capacity) << r.first << "+" << r.second;
        EXPECT_EQ(m.isInline(), r.inlineData) << r.first << "+" << r.second;
        EXPECT_EQ(m.getOffset(), r.first + r.second);
        // What was written before the move to the heap is still there.
        if (!bytes.empty()) EXPECT_EQ(std::memcmp(m.data(), bytes.data(), bytes.size()), 0);
    }
}

TEST(CoIpcMessage, LayoutOfTypedValues) {
    Message m(3);
    m.write("abc");
    // A string is stored as a 4-byte length and its characters without a closing NUL: 4 + 3 = 7.
    EXPECT_EQ(m.getOffset(), 7);
    int length;
    // Copied out rather than read through an int pointer, which a char buffer does not guarantee
    // to be aligned for.
    std::memcpy(&length, m.data(), 4);
    EXPECT_EQ(length, 3);
    EXPECT_EQ(std::string(m.data() + 4, 3), "abc");

    m.write(std::string("de\0fg", 5));  // up to the NUL only
    EXPECT_EQ(m.getOffset(), 7 + 4 + 2);
    m.write(true);
    m.write('x');
    m.write(-5);
    m.write(0xfedcba98u);
    m.write(2.5f);
    EXPECT_EQ(m.getOffset(), 13 + 1 + 1 + 4 + 4 + 4);

    // The byte counts leave no room for type marks, so the reads below must repeat the types and
    // order of the writes.
    m.rewind();
    std::string a = "pre:", b;
    bool flag = false;
    char c = 0;
    int i = 0;
    unsigned u = 0;
    float f = 0;
    m.read(a);
    EXPECT_EQ(m.getOffset(), 7);
    m.read(b);
    m.read(flag);
    m.read(c);
    m.read(i);
    m.read(u);
    m.read(f);
    EXPECT_EQ(a, "pre:abc");  // appended
    EXPECT_EQ(b, "de");
    EXPECT_TRUE(flag);
    EXPECT_EQ(c, 'x');
    EXPECT_EQ(i, -5);
    EXPECT_EQ(u, 0xfedcba98u);
    EXPECT_EQ(f, 2.5f);
}

TEST(CoIpcMessageDeathTest, ReadingPastTheCapacityStops) {
    Message m(1);
    // Read as a string, this value is taken for a length of 1000, far past the capacity of 128.
    // The second case asks for 129 bytes from offset 0, one too many.
    int big = 1000;
    m.write(big);
    m.rewind();
    std::string text;
    EXPECT_DEATH(m.read(text), "offset");
    char buffer[200];
    m.rewind();
    EXPECT_DEATH(m.read(buffer, 129), "offset");
}

// Counts its own deletions.
std::atomic<int> g_deleted{0};
// The base destructor is virtual, so a deletion through a Message pointer is counted as well. The
// counter is shared, and each test that uses it sets it to 0 first.
struct CountedMessage : Message {
    explicit CountedMessage(int32_t id) : Message(id) {}
    ~CountedMessage() override { ++g_deleted; }
};

TEST(CoIpcQueue, KeepsPostingOrderAndWaitsForTheNextPost) {
    CoIpc::MessageQueue queue("order queue");
    // With false, get returns null at once on an empty queue; with true it waits for a post.
    EXPECT_EQ(queue.get(false), nullptr);
    for (int id : {11, 12, 13}) queue.post(new Message(id));
    for (int id : {11, 12, 13}) {
        Message* m = queue.get(true);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->getMessageId(), id);
        // A message taken out is no longer linked to those behind it, so deleting it leaves the
        // rest of the queue intact.
        EXPECT_EQ(m->getNext(), nullptr);
        delete m;
    }
    EXPECT_FALSE(queue.hasMessage());

    // A chain posted at once is queued whole.
    auto* chain = new Message(1);
    chain->append(new Message(2));
    queue.post(chain);
    // Posted after a chain, this message must land behind the chain's last element, or message 2
    // would be lost.
    queue.post(new Message(3));
    for (int id : {1, 2, 3}) {
        Message* m = queue.get(false);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->getMessageId(), id);
        delete m;
    }

    std::atomic<bool> got{false};
    std::thread receiver([&] {
        delete queue.get(true);
        got = true;
    });
    // Gives a get that fails to wait the time to return. A slow thread start cannot make the check
    // below fail, it only makes it less strict.
    sleepMs(50);
    EXPECT_FALSE(got.load());
    queue.post(new Message(4));
    receiver.join();
    EXPECT_TRUE(got.load());
}

TEST(CoIpcQueue, DestroyedQueueDeletesEveryMessage) {
    g_deleted = 0;
    {
        CoIpc::MessageQueue queue("doomed");
        // None of these is taken out, so all three deletions have to come from the queue's
        // destructor at the end of the block.
        for (int i = 0; i < 3; ++i) queue.post(new CountedMessage(i));
    }
    EXPECT_EQ(g_deleted.load(), 3);
}

TEST(CoIpcQueue, ManyPostersOneReceiverKeepEachPostersOrder) {
    CoIpc::MessageQueue queue("many posters");
    constexpr int kPosters = 4, kEach = 2000;
    std::vector<std::thread> posters;
    for (int p = 0; p < kPosters; ++p)
        posters.emplace_back([&queue, p] {
            for (int n = 0; n < kEach; ++n) {
                // The id carries the poster's number and the body its running count, so the
                // receiver can tell the posters apart.
                auto* m = new Message(p);
                m->write(n);
                queue.post(m);
            }
        });
    std::vector<int> next(kPosters, 0);
    // Takes exactly 4 * 2000 = 8000 messages while the posters are still running. A lost message
    // would leave the last get waiting forever instead of failing a check.
    for (int k = 0; k < kPosters * kEach; ++k) {
        Message* m = queue.get(true);
        m->rewind();
        int n = -1;
        m->read(n);
        // Order is checked per poster; how the four streams mix is left open.
        EXPECT_EQ(n, next[static_cast<size_t>(m->getMessageId())]++);
        delete m;
    }
    for (auto& t : posters) t.join();
    EXPECT_EQ(queue.get(false), nullptr);
}

TEST(CoIpcManager, FindsTheQueueOnTheSecondAskAndCreatesOnceUnderRace) {
    vtest::MsgCapture capture;
    // The "created" counts hold only if no earlier code in the process has asked the manager for
    // these names.
    CoIpc::MessageQueue* first = CoIpc::Manager::instance().getQueue("mgr queue");
    CoIpc::MessageQueue* second = CoIpc::Manager::instance().getQueue("mgr queue");
    EXPECT_EQ(first, second);
    EXPECT_EQ(capture.count("Message queue 'mgr queue' created."), 1);
    EXPECT_EQ(capture.count("Message queue 'mgr queue' found."), 1);

    std::vector<CoIpc::MessageQueue*> got(8, nullptr);
    std::atomic<bool> go{false};
    std::vector<std::thread> askers;
    for (size_t i = 0; i < got.size(); ++i)
        askers.emplace_back([&, i] {
            // Holds the threads back until all eight exist, so that their requests overlap. Each
            // then writes its own slot of got, which is read only after the joins.
            while (!go.load()) {
            }
            got[i] = CoIpc::Manager::instance().getQueue("raced queue");
        });
    go = true;
    for (auto& t : askers) t.join();
    for (auto* q : got) EXPECT_EQ(q, got[0]);
    EXPECT_EQ(capture.count("Message queue 'raced queue' created."), 1);
}

// A receiver that records ids and stops on id 5.
struct Receiver : CoIpc::Object {
    explicit Receiver(const char* name) : Object(name) {}
    std::vector<int> seen;
    std::vector<std::string> added;
    bool handleMessage(Message& m) override {
        if (m.getMessageId() == 3 || m.getMessageId() == 5) {
            seen.push_back(m.getMessageId());
            if (m.getMessageId() == 5) setRunning(false);
            return true;
        }
        // Other ids must go on to the base class, which registers and removes senders and drops
        // unknown messages. Without this call no proxy would ever be added.
        return Object::handleMessage(m);
    }
    void proxyAdded(CoIpc::MessageQueue* q) override { added.push_back(q->getName()); }
};

// Base is a virtual base, so the most derived class has to initialise it. The name passed there
// gives the sender a queue of its own, which is what it announces to the target.
struct Sender : CoIpc::Proxy {
    Sender(const char* own, const char* target) : Base(own), Proxy(target) {}
};

TEST(CoIpcObject, SendersAnnounceAndWithdrawAndUntilStopEndsOnTheHandlersWord) {
    Receiver receiver("receiver q");
    {
        Sender sender("sender q", "receiver q");
        // The result tells whether more messages are waiting, not whether one was handled.
        EXPECT_FALSE(receiver.processNetMessage(false));  // the announcement, nothing behind it
        ASSERT_EQ(receiver.getProxies().size(), 1u);
        EXPECT_EQ(receiver.getProxies()[0]->getName(), "sender q");
        EXPECT_EQ(receiver.added, std::vector<std::string>{"sender q"});
        for (int id : {3, 3, 5, 3}) sender.post(new Message(id));
        // The handler clears the running state on id 5, so the loop ends with the final 3 still
        // queued; the true reports that remainder. The call after the check takes it out.
        EXPECT_TRUE(receiver.processNetMessagesUntilStop());  // one left behind
        EXPECT_EQ(receiver.seen, (std::vector<int>{3, 3, 5}));
        EXPECT_FALSE(receiver.processNetMessage(false));
    }
    // The sender is already gone, but its withdrawal is still queued, so a capture started here
    // sees the "removed" line.
    vtest::MsgCapture capture;
    receiver.processNetMessage(false);
    EXPECT_TRUE(receiver.getProxies().empty());
    EXPECT_EQ(capture.count("Proxy sender q removed"), 1);

    // A plain proxy has no queue of its own: no announcement, no withdrawal.
    { CoIpc::Proxy plain("receiver q"); }
    EXPECT_FALSE(receiver.getQueue()->hasMessage());

    // A withdrawal from a sender never announced is warned about.
    auto* bye = new Message(CoIpc::PROXY_REMOVED);
    // The body of a withdrawal is the name of the sender's queue, here one that was never
    // announced.
    bye->write("stranger");
    receiver.getQueue()->post(bye);
    receiver.processNetMessage(false);
    EXPECT_EQ(capture.count("Proxy stranger not removed", CoMsg::WARNING), 1);
}

TEST(CoIpcObject, UnknownIdIsDroppedWithAWarningLineAndDeleted) {
    Receiver receiver("drop q");
    g_deleted = 0;
    receiver.getQueue()->post(new CountedMessage(77));
    // The dropped message is reported on standard output, so it is captured there rather than with
    // MsgCapture.
    testing::internal::CaptureStdout();
    // With false the call returns once the queue is empty, so the single message is handled
    // without the test hanging.
    receiver.processAllNetMessages(false);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("WARNING: Message dropped: id = 77"), std::string::npos) << out;
    EXPECT_EQ(g_deleted.load(), 1);
}

}  // namespace
