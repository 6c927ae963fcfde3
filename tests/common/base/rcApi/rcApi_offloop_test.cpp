// The server context's replies to slow readers and its calls taken off the
// loop, on the test's own thread (the loop is pumped pass by pass):
//   - a reply the socket does not take at once keeps a small window in
//     memory, the rest in the spill file, and reaches the client whole;
//   - a call taken off the loop holds the client's further lines until its
//     answer, which comes with finishCall; a client reset meanwhile is
//     told to the server (callDropped) and a late answer goes nowhere.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "rcApi/rcCommand.h"
#include "rcApi/rcServerContext.h"
#include "msg_capture.h"
#include "network_layer.h"
#include "rc_peer.h"
#include "test_support.h"

using namespace Vennic;
using vtest::Peer;

namespace {
// The trims of the heap made on the test's thread, which runs the loops.
std::thread::id g_loopThread;
std::atomic<int> g_loopTrims{0};
}  // namespace

// Counts the trims made on the loop's thread, and makes them.
extern "C" int malloc_trim(size_t pad)
{
    static auto real = reinterpret_cast<int (*)(size_t)>(dlsym(RTLD_NEXT, "malloc_trim"));
    if (std::this_thread::get_id() == g_loopThread) ++g_loopTrims;
    return real != nullptr ? real(pad) : 0;
}

namespace {

constexpr size_t kBigReply = size_t(24) << 20;

rcServerContext::Client* g_caller = nullptr;

// The text of the big reply: every byte says where it is, so a reply put
// together in the wrong order is seen.
std::string BigText()
{
    std::string text(kBigReply, 'a');
    for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + (i / 4096 + i) % 26);
    return text;
}

bool big(void*, const rcMethod& m, const rcParam::Array&, rcParam& result)
{
    g_caller = m.getOwner()->getCurrentClient();
    result.setStr(BigText());
    return true;
}

bool small(void*, const rcMethod&, const rcParam::Array&, rcParam& result)
{
    result.setStr("small");
    return true;
}

// Reads what the socket holds without waiting; false when it ended.
bool Drain(int fd, std::string& into)
{
    char buf[65536];
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
            into.append(buf, static_cast<size_t>(n));
            continue;
        }
        return n < 0;
    }
}

uint32_t g_waitingSerial = 0;
bool g_waited = false;

// A delayed-result method: answered later with delayedReturn.
bool wait(void*, const rcMethod& m, const rcParam::Array&, rcParam&)
{
    g_waitingSerial = m.getOwner()->getCurrentSerial();
    g_waited = true;
    return true;
}

// The process's descriptor of the spill file in `folder` (-1: none): the
// unlinked file whose path starts with the folder.
int SpillDescriptor(const std::string& folder)
{
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    int found = -1;
    while (dirent* e = ::readdir(dir)) {
        char link[4096];
        const std::string path = std::string("/proc/self/fd/") + e->d_name;
        const ssize_t n = ::readlink(path.c_str(), link, sizeof link - 1);
        if (n <= 0) continue;
        link[n] = '\0';
        const std::string target(link);
        if (target.compare(0, folder.size(), folder) == 0 && target.find("(deleted)") != std::string::npos)
            found = std::atoi(e->d_name);
    }
    ::closedir(dir);
    return found;
}

// Makes the spill file unreadable: its descriptor now names a file open
// for writing only, so every read of it fails.
bool BreakSpillFile(const std::string& folder)
{
    const int fd = SpillDescriptor(folder);
    if (fd < 0) return false;
    const int sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (sink < 0) return false;
    const bool ok = ::dup2(sink, fd) == fd;
    ::close(sink);
    return ok;
}

// Sends all of `bytes`, pumping the context's loop while the socket is full.
bool SendPumping(rcServerContext& ctx, int fd, const std::string& bytes)
{
    size_t at = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (at < bytes.size() && std::chrono::steady_clock::now() < end) {
        const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0)
            at += static_cast<size_t>(n);
        else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return false;
        ctx.callIOHandler(false, 0);
    }
    return at == bytes.size();
}

// A context that takes the calls of "later" off the loop and keeps them.
class LaterContext : public rcServerContext {
public:
    explicit LaterContext(int port) : rcServerContext(port) {}
    bool takeCall(Client& client, const rcMethod& method, void*, rcCommand&) override
    {
        if (std::string(method.getName()) != "later") return false;
        taken.push_back(++last);
        client.awaitCall(last, true);
        return true;
    }
    void callDropped(uint64_t id) override { dropped.push_back(id); }

    std::vector<uint64_t> taken;
    std::vector<uint64_t> dropped;
    uint64_t last = 0;
};

}  // namespace

// A reader with a small receive buffer that takes nothing for a while: the
// context holds at most its window of the 24 MiB reply in memory and the
// rest in its spill file; read slowly to the end, the reply is whole and in
// order, the spill file holds nothing after, and the connection serves the
// next call.
TEST(RcOffLoop, AReplyTheSocketDoesNotTakeWaitsInTheSpillFile)
{
    qvtest::ScratchDir scratch("spill");
    const std::string folder = scratch.path();
    rcServerContext ctx(qvtest::TestPort(25));
    ASSERT_TRUE(ctx.isValid());
    ctx.setReplySpill(folder, uint64_t(1) << 30);
    ctx.registerMethod(rcMethod(&ctx, "big", big, &rcParamString::TYPE, rcMethod::dudParamList_, false));
    ctx.registerMethod(rcMethod(&ctx, "small", small, &rcParamString::TYPE, rcMethod::dudParamList_, false));
    Peer peer(ctx, 4096);
    ASSERT_TRUE(peer.ok());
    ASSERT_EQ(peer.login(), "ok ");
    const std::string ask = "sync 0 big \n";
    ASSERT_EQ(::send(peer.fd(), ask.data(), ask.size(), MSG_NOSIGNAL), static_cast<ssize_t>(ask.size()));
    peer.pump(20);
    ASSERT_NE(g_caller, nullptr);
    EXPECT_LE(g_caller->heldReplyBytes(), rcServerContext::HELD_REPLY_BYTES);
    EXPECT_GT(ctx.spilledReplyBytes(), kBigReply / 2) << "the socket took most of the reply";
    EXPECT_EQ(g_caller->pendingReplyBytes(), ctx.spilledReplyBytes() + g_caller->heldReplyBytes());

    std::string got;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (got.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
        ctx.callIOHandler(false, 0);
        EXPECT_LE(g_caller->heldReplyBytes(), rcServerContext::HELD_REPLY_BYTES);
        pollfd p{peer.fd(), POLLIN, 0};
        if (::poll(&p, 1, 5) > 0 && !Drain(peer.fd(), got)) break;
    }
    ASSERT_EQ(got.size(), kBigReply + 4);  // "ok ", the text (nothing to escape), "\n"
    EXPECT_EQ(got.substr(0, 3), "ok ");
    EXPECT_TRUE(got.compare(3, kBigReply, BigText()) == 0) << "the reply came out of order";
    EXPECT_EQ(ctx.spilledReplyBytes(), 0u);
    EXPECT_EQ(peer.ask("sync 0 small \n"), "ok small");
}

// A spilled part that cannot be read back ends the connection with a log
// line, whichever road reads it back: the socket draining the window, or a
// further reply queued behind the spilled part. The client never gets a
// reply cut short followed by the next one: what it read is a beginning of
// the first reply, then the end of the stream.
TEST(RcOffLoop, ASpilledPartThatCannotBeReadBackEndsTheConnection)
{
    for (const bool second : {true, false}) {
        SCOPED_TRACE(second ? "a further reply queued behind the spilled part" : "the socket draining the window");
        qvtest::ScratchDir scratch("spill");
        const std::string folder = scratch.path();
        rcServerContext ctx(qvtest::TestPort(28));
        ASSERT_TRUE(ctx.isValid());
        ctx.setReplySpill(folder, uint64_t(1) << 30);
        ctx.registerMethod(rcMethod(&ctx, "wait", wait, &rcParamString::TYPE, rcMethod::dudParamList_, true));
        vtest::MsgCapture log;
        Peer peer(ctx, 4096);
        ASSERT_EQ(peer.login(), "ok ");
        ASSERT_EQ(::send(peer.fd(), "sync 0 wait \n", 13, MSG_NOSIGNAL), 13);
        peer.pump(5);
        ASSERT_TRUE(g_waited) << "the delayed call did not run";
        const std::string first = BigText();
        ctx.delayedReturn(g_waitingSerial, true, first.c_str());
        peer.pump(5);
        ASSERT_GT(ctx.spilledReplyBytes(), 0u);
        ASSERT_TRUE(BreakSpillFile(folder));
        if (second) ctx.delayedReturn(g_waitingSerial, true, "second");

        std::string got;
        bool ended = false;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!ended && std::chrono::steady_clock::now() < until) {
            ctx.callIOHandler(false, 0);
            pollfd p{peer.fd(), POLLIN, 0};
            if (::poll(&p, 1, 5) > 0 && !Drain(peer.fd(), got)) ended = true;
        }
        EXPECT_TRUE(ended) << "the connection went on";
        ASSERT_LT(got.size(), first.size() + 4) << "the whole reply came although its rest was unreadable";
        ASSERT_GE(got.size(), 3u);
        EXPECT_EQ(got.substr(0, 3), "ok ");
        EXPECT_TRUE(got.compare(3, got.size() - 3, first, 0, got.size() - 3) == 0)
            << "bytes that are not the first reply's followed it: " << got.substr(got.size() > 64 ? got.size() - 64 : 0);
        EXPECT_EQ(got.find("ok second"), std::string::npos);
        EXPECT_GE(log.count("could not be read back"), 1) << log.all();
        EXPECT_EQ(ctx.spilledReplyBytes(), 0u);
        g_waitingSerial = 0;
        g_waited = false;
    }
}

// A client gone while part of its reply waits in the spill file gives the
// part back.
TEST(RcOffLoop, AClientGoneGivesItsSpilledPartBack)
{
    qvtest::ScratchDir scratch("spill");
    const std::string folder = scratch.path();
    rcServerContext ctx(qvtest::TestPort(26));
    ASSERT_TRUE(ctx.isValid());
    ctx.setReplySpill(folder, uint64_t(1) << 30);
    ctx.registerMethod(rcMethod(&ctx, "big", big, &rcParamString::TYPE, rcMethod::dudParamList_, false));
    Peer peer(ctx, 4096);
    ASSERT_EQ(peer.login(), "ok ");
    ASSERT_EQ(::send(peer.fd(), "sync 0 big \n", 12, MSG_NOSIGNAL), 12);
    peer.pump(20);
    EXPECT_GT(ctx.spilledReplyBytes(), 0u);
    peer.reset();
    EXPECT_TRUE(qvtest::WaitFor([&] {
        ctx.callIOHandler(false, 0);
        return ctx.clientCount() == 0;
    }, std::chrono::seconds(5)));
    EXPECT_EQ(ctx.spilledReplyBytes(), 0u);
}

// While a call is off the loop its client's next line waits unread; the
// answer comes with finishCall and the waiting line is served after it. A
// client that goes while its call is out is reported with the call's id,
// and the call's late answer goes to nobody.
TEST(RcOffLoop, ACallTakenOffTheLoopHoldsTheClientsNextLineUntilItsAnswer)
{
    LaterContext ctx(qvtest::TestPort(27));
    ASSERT_TRUE(ctx.isValid());
    ctx.registerMethod(rcMethod(&ctx, "later", small, &rcParamString::TYPE, rcMethod::dudParamList_, false));
    ctx.registerMethod(rcMethod(&ctx, "small", small, &rcParamString::TYPE, rcMethod::dudParamList_, false));
    Peer peer(ctx);
    ASSERT_EQ(peer.login(), "ok ");
    EXPECT_EQ(peer.ask("sync 0 later \nsync 0 small \n"), "<none>");
    ASSERT_EQ(ctx.taken.size(), 1u);
    ctx.finishCall(ctx.taken[0] + 1, true, "not this one");
    EXPECT_EQ(peer.ask(""), "<none>");
    ctx.finishCall(ctx.taken[0], false, "its answer");
    EXPECT_EQ(peer.ask(""), "error its answer");
    EXPECT_EQ(peer.ask(""), "ok small");  // the line that waited

    // Reset while its call is out: dropped at once, the call reported.
    EXPECT_EQ(peer.ask("sync 0 later \n"), "<none>");
    ASSERT_EQ(ctx.taken.size(), 2u);
    peer.reset();
    EXPECT_TRUE(qvtest::WaitFor([&] {
        ctx.callIOHandler(false, 0);
        return ctx.clientCount() == 0;
    }, std::chrono::seconds(5)));
    EXPECT_EQ(ctx.dropped, std::vector<uint64_t>{ctx.taken[1]});
    ctx.finishCall(ctx.taken[1], true, "late");  // nobody waits: nothing happens

    // Closed in order while its call is out: nothing is read meanwhile, so
    // the end is seen once the answer went; the connection keeps its
    // place (and its session) until then.
    Peer next(ctx);
    EXPECT_EQ(next.login(), "ok ");
    EXPECT_EQ(next.ask("sync 0 later \n"), "<none>");
    ASSERT_EQ(ctx.taken.size(), 3u);
    next.close();
    next.pump(5);
    EXPECT_EQ(ctx.clientCount(), 1u);
    ctx.finishCall(ctx.taken[2], true, "to nobody");
    EXPECT_TRUE(qvtest::WaitFor([&] {
        ctx.callIOHandler(false, 0);
        return ctx.clientCount() == 0;
    }, std::chrono::seconds(5)));
    EXPECT_EQ(ctx.dropped.size(), 1u);
}

namespace {

void RegisterLaterAndSmall(LaterContext& ctx)
{
    ctx.registerMethod(rcMethod(&ctx, "later", small, &rcParamString::TYPE, rcMethod::dudParamList_, false));
    ctx.registerMethod(rcMethod(&ctx, "small", small, &rcParamString::TYPE, rcMethod::dudParamList_, false));
}

// `count` more connections of one account, each sending `line` (a call of
// "later") whole; true once the context has taken all the calls sent.
bool OpenBigLines(LaterContext& ctx, std::vector<std::unique_ptr<Peer>>& peers, int count, const std::string& line)
{
    for (int i = 0; i < count; ++i) {
        peers.push_back(std::make_unique<Peer>(ctx));
        if (peers.back()->login("mallory") != "ok " || !SendPumping(ctx, peers.back()->fd(), line)) return false;
    }
    // A pass reads 8 KiB: many passes between two looks.
    return qvtest::WaitFor([&] {
        for (int i = 0; i < 64; ++i) ctx.callIOHandler(false, 0);
        return ctx.taken.size() == peers.size();
    }, std::chrono::seconds(5));
}

}  // namespace

// Big lines, each held while its call is out, take the room they read: one
// client's big calls leave room for other clients' lines, and once big lines
// fill their part of the room, short lines are still read.
TEST(RcOffLoop, BigLinesHeldByTheirCallsLeaveRoomForShortLines)
{
    // 1.5 MiB lines: 2 MiB of room each.
    const std::string line = "sync 0 later " + std::string(size_t(1536) << 10, 'x') + "\n";
    {
        // Two of one account's big calls under way, with the room the
        // context has by default: another account's call is read.
        LaterContext ctx(qvtest::TestPort(30));
        ASSERT_TRUE(ctx.isValid());
        RegisterLaterAndSmall(ctx);
        std::vector<std::unique_ptr<Peer>> big;
        EXPECT_TRUE(OpenBigLines(ctx, big, 2, line));
        Peer other(ctx);
        ASSERT_EQ(other.login("root"), "ok ");
        EXPECT_EQ(other.ask("sync 0 small \n"), "ok small");
        for (uint64_t id : ctx.taken) ctx.finishCall(id, true, "done");
    }
    LaterContext ctx(qvtest::TestPort(29));
    ASSERT_TRUE(ctx.isValid());
    // A budget of 6 MiB that one account may fill.
    ctx.setLinesReadingLimit(size_t(6) << 20, size_t(6) << 20);
    RegisterLaterAndSmall(ctx);
    // Of 6 MiB of room, 5.25 for big lines: three of them fit (each holds
    // 2 MiB while it is read, 1.56 once its call holds it).
    std::vector<std::unique_ptr<Peer>> big;
    EXPECT_TRUE(OpenBigLines(ctx, big, 3, line)) << ctx.taken.size() << " of the big lines read";
    Peer other(ctx);
    ASSERT_EQ(other.login("root"), "ok ");
    EXPECT_EQ(other.ask("sync 0 small \n"), "ok small");

    // A fourth big line does not fit beside the three: it waits, and a
    // short line is read all the same.
    big.push_back(std::make_unique<Peer>(ctx));
    ASSERT_EQ(big.back()->login("mallory"), "ok ");
    const std::string start = line.substr(0, size_t(1200) << 10);
    ASSERT_TRUE(SendPumping(ctx, big.back()->fd(), start));
    big.back()->pump(20);
    EXPECT_EQ(ctx.taken.size(), 3u);
    EXPECT_EQ(other.ask("sync 0 small \n"), "ok small");
    // Once a call is answered, its room goes to the line that waited.
    ctx.finishCall(ctx.taken[0], true, "done");
    ASSERT_TRUE(SendPumping(ctx, big.back()->fd(), line.substr(start.size())));
    EXPECT_TRUE(qvtest::WaitFor([&] {
        ctx.callIOHandler(false, 0);
        return ctx.taken.size() == 4;
    }, std::chrono::seconds(5)));

    // A big line that finds no room within the wait is answered "busy",
    // and its connection ends.
    ctx.setLineWaitLimit(300);
    Peer late(ctx);
    ASSERT_EQ(late.login("mallory"), "ok ");
    ASSERT_TRUE(SendPumping(ctx, late.fd(), start));
    std::string answer;
    EXPECT_TRUE(qvtest::WaitFor([&] {
        ctx.callIOHandler(false, 0);
        Drain(late.fd(), answer);
        return answer.find('\n') != std::string::npos;
    }, std::chrono::seconds(5)));
    EXPECT_EQ(answer, "error busy\n");
    EXPECT_TRUE(late.endedByContext());
    EXPECT_EQ(ctx.taken.size(), 4u);
    for (size_t i = 1; i < ctx.taken.size(); ++i) ctx.finishCall(ctx.taken[i], true, "done");
}

namespace {

// Sends what is left of each line on its connection, a piece at a time by
// turns, pumping the loop, until `done` says so; false when it did not
// within `limit`.
template <typename Done>
bool SendSideBySide(LaterContext& ctx, std::vector<std::unique_ptr<Peer>>& peers, std::vector<std::string>& left,
                    std::chrono::milliseconds limit, Done done)
{
    constexpr size_t kPiece = size_t(256) << 10;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        for (size_t i = 0; i < peers.size(); ++i) {
            if (left[i].empty()) continue;
            const ssize_t n = ::send(peers[i]->fd(), left[i].data(), std::min(kPiece, left[i].size()),
                                     MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) left[i].erase(0, static_cast<size_t>(n));
            ctx.callIOHandler(false, 0);
        }
        ctx.callIOHandler(false, 0);
    }
    return true;
}

}  // namespace

// Two 5 MiB lines of one account that each fit the room alone, read side by
// side: the first one's line is read to its end and its call taken while
// the second waits, holding no room (its argument waits in the spill
// file); once the first call is answered the second is read and taken.
// Neither is answered "busy". (Lines that held what they had read while
// they waited stalled at the room's bound, both of them.)
TEST(RcOffLoop, TwoBigLinesSideBySideAreBothServed)
{
    qvtest::ScratchDir scratch("spill");
    LaterContext ctx(qvtest::TestPort(31));
    ASSERT_TRUE(ctx.isValid());
    ctx.setReplySpill(scratch.path(), uint64_t(1) << 30);
    // 8 MiB, one account may take it all: 7 MiB for lines past 1 MiB.
    ctx.setLinesReadingLimit(size_t(8) << 20, size_t(8) << 20);
    RegisterLaterAndSmall(ctx);
    const std::string line = "sync 0 later " + std::string(size_t(5) << 20, 'x') + "\n";
    std::vector<std::unique_ptr<Peer>> peers;
    std::vector<std::string> left;
    for (int i = 0; i < 2; ++i) {
        peers.push_back(std::make_unique<Peer>(ctx));
        ASSERT_EQ(peers.back()->login("mallory"), "ok ");
        left.push_back(line);
    }
    // The first piece of the first line goes first: it is the older line.
    ASSERT_TRUE(SendPumping(ctx, peers[0]->fd(), left[0].substr(0, 4096)));
    left[0].erase(0, 4096);
    const bool one = SendSideBySide(ctx, peers, left, std::chrono::seconds(5), [&] { return !ctx.taken.empty(); });
    ASSERT_TRUE(one) << "the lines stalled; first line " << left[0].size() << " bytes unsent, second "
                     << left[1].size();
    // The second goes on waiting while the first call is out, holding no
    // room: what it read waits in the spill file.
    SendSideBySide(ctx, peers, left, std::chrono::milliseconds(300), [] { return false; });
    ASSERT_EQ(ctx.taken.size(), 1u);
    EXPECT_GT(ctx.spilledReplyBytes(), uint64_t(1) << 20) << "the waiting line holds its argument in memory";
    EXPECT_LE(ctx.lineBudget().Held(), (size_t(5) << 20) + (size_t(128) << 10)) << "the waiting line holds room";
    // Answered, the first call's room goes to the second line.
    ctx.finishCall(ctx.taken[0], true, "first");
    EXPECT_EQ(peers[0]->ask(""), "ok first");
    EXPECT_TRUE(SendSideBySide(ctx, peers, left, std::chrono::seconds(5), [&] { return ctx.taken.size() == 2; }));
    ctx.finishCall(ctx.taken[1], true, "second");
    EXPECT_EQ(peers[1]->ask(""), "ok second");
    EXPECT_EQ(ctx.lineBudget().Held(), 0u);
    EXPECT_EQ(ctx.spilledReplyBytes(), 0u);
}

// What big lines and spilled replies leave of the heap is given back off
// the loop's thread: the loop never trims the heap itself (a trim walks
// every free block of a big heap, a tenth of a second, and every thread
// that allocates meanwhile waits).
TEST(RcOffLoop, TheLoopNeverTrimsTheHeap)
{
    g_loopThread = std::this_thread::get_id();
    g_loopTrims = 0;
    qvtest::ScratchDir scratch("spill");
    LaterContext ctx(qvtest::TestPort(32));
    ASSERT_TRUE(ctx.isValid());
    ctx.setReplySpill(scratch.path(), uint64_t(1) << 30);
    RegisterLaterAndSmall(ctx);
    ctx.registerMethod(rcMethod(&ctx, "big", big, &rcParamString::TYPE, rcMethod::dudParamList_, false));
    // A big line taken off the loop and answered, another answered at once.
    std::vector<std::unique_ptr<Peer>> peers;
    ASSERT_TRUE(OpenBigLines(ctx, peers, 1, "sync 0 later " + std::string(size_t(3) << 20, 'x') + "\n"));
    ctx.finishCall(ctx.taken[0], true, std::string(size_t(2) << 20, 'y'));
    std::string got;
    EXPECT_TRUE(qvtest::WaitFor([&] {
        for (int i = 0; i < 64; ++i) ctx.callIOHandler(false, 0);
        Drain(peers[0]->fd(), got);
        return got.size() == (size_t(2) << 20) + 4;
    }, std::chrono::seconds(10)));
    got.clear();
    ASSERT_TRUE(SendPumping(ctx, peers[0]->fd(), "sync 0 small " + std::string(size_t(2) << 20, 'z') + "\n"));
    EXPECT_TRUE(qvtest::WaitFor([&] {
        for (int i = 0; i < 64; ++i) ctx.callIOHandler(false, 0);
        Drain(peers[0]->fd(), got);
        return got == "ok small\n";
    }, std::chrono::seconds(10))) << got;
    // A reply the slow reader's socket does not take: spilled.
    Peer slow(ctx, 4096);
    ASSERT_EQ(slow.login(), "ok ");
    ASSERT_EQ(::send(slow.fd(), "sync 0 big \n", 12, MSG_NOSIGNAL), 12);
    slow.pump(20);
    EXPECT_GT(ctx.spilledReplyBytes(), 0u);
    slow.reset();
    EXPECT_TRUE(qvtest::WaitFor([&] {
        ctx.callIOHandler(false, 0);
        return ctx.clientCount() == 1;
    }, std::chrono::seconds(5)));
    EXPECT_EQ(g_loopTrims.load(), 0) << "the loop's thread trimmed the heap";
    g_loopThread = std::thread::id();
}
