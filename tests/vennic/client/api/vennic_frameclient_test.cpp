// The frame channel's client end against a frame-server stand-in on
// loopback: the bytes each request puts on the wire, frame reads with and
// without acknowledgement, read-ahead redirection, stream reads, whole-file
// push and pull, and staying in step with the daemon after every failure.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "../../vennic_frame_peer.h"
#include "VennicFrameClientAPI.h"
#include "osal/CoException.h"
#include "rcApi/rcAttrStream.h"
#include "test_support.h"

namespace {

using vframe::readFile;
using vframe::writeFile;

using Vennic::CoException;

// A daemon record whose frame server is 127.0.0.1:port, of the given
// protocol version. The database name is this process's own, so that no
// socket file of another test is ever taken for it.
VennicDaemonInfo daemonAt(int port, int major = 2013, int minor = 1, int maint = 0, int build = 6115,
                          const char* storageId = "", const char* address = "127.0.0.1")
{
    // The record goes through the attribute stream form, the same one toStream() gives back. The
    // address fills both IP0 and FrameIP0, so an empty address makes a record with nowhere to
    // connect.
    Vennic::rcAttrStream s;
    s.addStringValue("IP0", address);
    s.addStringValue("FrameIP0", address);
    s.addStringValue("HostName", "framehost");
    s.addStringValue("Database", ("FT" + std::to_string(::getpid())).c_str());
    s.addIntValue("FramePort", port);
    s.addIntValue("VersionMajor", major);
    s.addIntValue("VersionMinor", minor);
    s.addIntValue("VersionMaint", maint);
    s.addIntValue("VersionBuild", build);
    // With no storage id the attribute is left out of the record altogether, not written as an
    // empty value.
    if (*storageId != '\0') s.addStringValue("StorageId", storageId);
    return VennicDaemonInfo(s);
}

// Hands the connection a fixed record and counts how often it is told to drop it. The pointer from
// getDaemonInfo() leads into this object, so the provider has to outlive whatever reads the record
// through it.
class Provider : public VennicDaemonInfoMgr {
public:
    explicit Provider(const VennicDaemonInfo& info) : info_(info) {}
    void invalidate() override { ++invalidated; }
    const VennicDaemonInfo* getDaemonInfo() override { return &info_; }
    const char* lastError() override { return ""; }
    // Stays 0 when the daemon merely answers with an error, and becomes 1 when a malformed reply
    // costs the connection.
    int invalidated = 0;

private:
    VennicDaemonInfo info_;
};

// One peer and one client over one connection.
struct Channel {
    // Members are built in declaration order: the peer first, then the provider, the connection
    // that takes the provider's address, and the client on that connection. Destruction runs the
    // other way round, so the declarations below must not be reordered. The provider and the
    // client get equal records from the same arguments.
    explicit Channel(int slot = 0, int major = 2013, int minor = 1, int maint = 0)
        : peer(qvtest::TestPort(slot)),
          provider(daemonAt(qvtest::TestPort(slot), major, minor, maint)),
          connection(&provider),
          client(connection, daemonAt(qvtest::TestPort(slot), major, minor, maint))
    {
    }
    vframe::FramePeer peer;
    Provider provider;
    VennicRawDataClientConnection connection;
    VennicFrameClientAPI client;
};

// Puts a NUL after each token, the last and an empty one included: {"", "5"} becomes three bytes,
// NUL, '5', NUL. The NUL is added as a one-character string because a "\0" literal would append
// nothing.
std::string nul(std::initializer_list<std::string> tokens)
{
    std::string out;
    for (const std::string& t : tokens) out += t + std::string(1, '\0');
    return out;
}

// Turns a call into the text of the CoException it throws, or "<no error>" when it returns.
// Another kind of exception is not caught here and fails the test by itself.
template <class F>
std::string errorOf(F f)
{
    try {
        f();
    } catch (const CoException& e) {
        return e.what();
    }
    return "<no error>";
}

}  // namespace

// Two of the names differ in letter case alone and have different numbers, 12 and 13, so a lookup
// that ignored case would mix them up.
TEST(VennicFrameChannelTest, MethodNamesAreMatchedCaseSensitively)
{
    EXPECT_EQ(VennicFrameInterface::getMethod("ReadFrame"), VennicFrameInterface::ReadFrame);
    EXPECT_EQ(VennicFrameInterface::getMethod("InvalidateCache"), 12);
    EXPECT_EQ(VennicFrameInterface::getMethod("invalidatecache"), 13);
    EXPECT_EQ(VennicFrameInterface::getMethod("ReadAheadRedirect"), 11);
    EXPECT_STREQ(VennicFrameInterface::getMethodName(VennicFrameInterface::ReadFrameParamsNoAck),
                 "ReadFrameParamsNoAck");
}

// For each row the peer's log is emptied, the call is made, and NoOp and InvalidateCache follow it
// on the same channel. The log is then compared as one string, so a missing, extra or misplaced
// byte fails the row.
TEST(VennicFrameClientTest, RequestsGoOutAsNulTerminatedTokens)
{
    Channel ch;
    ASSERT_TRUE(ch.peer.ok());
    ch.peer.setFrame("f1", "abc");
    // Has room for the largest read in the table, 8192 bytes.
    char buffer[8192];
    // The first two rows sit on either side of a limit: both allow fast acknowledgement, yet 4095
    // bytes go out as ReadFrame and 4096 as ReadFrameNoAck. Parameter and frame bytes follow their
    // count with no NUL of their own, so "PQ" comes straight after the token "2".
    struct Case {
        const char* what;
        std::function<void()> call;
        std::string wire;
    } cases[] = {
        {"an acknowledged read below 4096 bytes", [&] { ch.client.readFrame("f1", buffer, 4095, nullptr, 0, nullptr, nullptr, true); },
         nul({"ReadFrame", "f1", "4095"})},
        {"a fast read of 4096 bytes", [&] { ch.client.readFrame("f1", buffer, 4096, nullptr, 0, nullptr, nullptr, true); },
         nul({"ReadFrameNoAck", "f1", "4096"})},
        {"parameters without fast acknowledgement",
         [&] { ch.client.readFrame("f1", buffer, 100, "PQ", 2, nullptr, nullptr, false); },
         nul({"ReadFrameParams", "f1", "100", "2"}) + "PQ"},
        {"parameters with fast acknowledgement",
         [&] { ch.client.readFrame("f1", buffer, 8192, "PQ", 2, nullptr, nullptr, true); },
         nul({"ReadFrameParamsNoAck", "f1", "8192", "2"}) + "PQ"},
        {"a write", [&] { ch.client.writeFrame("f2", "xyz", 3); }, nul({"WriteFrame", "f2", "3"}) + "xyz"},
        {"a cache invalidation", [&] { ch.client.invalidateCache(); }, nul({"InvalidateCache"})},
        {"two read-aheads and no frame",
         [&] { ch.client.readFrame("", buffer, 64, nullptr, 0, "a1", "a2", false); },
         nul({"ReadAheadRedirect", "a1", "64", "0", "ReadAheadRedirect", "a2", "64", "0"})},
    };
    for (const Case& c : cases) {
        ch.peer.clearLog();
        c.call();
        ch.client.noOp();
        // The acknowledged request after it shows that the whole reply was
        // read (and that all before it has reached the peer).
        ch.client.invalidateCache();
        EXPECT_EQ(ch.peer.received(), c.wire + nul({"NoOp", "InvalidateCache"})) << c.what;
    }
    // Left by the write row; it shows that the three bytes were also stored under the right id.
    EXPECT_EQ(ch.peer.frame("f2"), "xyz");
    EXPECT_EQ(ch.peer.connections(), 1) << "one data connection kept for every request";
}

// Three refusals and one good read share a connection. If a refusal left part of its reply unread,
// the next request would take those bytes for its own answer.
TEST(VennicFrameClientTest, ReadErrorsRaiseTheirTextAndTheNextRequestStaysInStep)
{
    Channel ch;
    ch.peer.setFrame("good", "GOOD-BYTES");
    ch.peer.setError("bad", "no such frame");
    std::vector<char> buffer(8192);
    // Acknowledged: the zeros after the error are read and dropped.
    EXPECT_EQ(errorOf([&] { ch.client.readFrame("bad", buffer.data(), 100, nullptr, 0, nullptr, nullptr, false); }),
              "no such frame");
    EXPECT_EQ(errorOf([&] { ch.client.readFrame("bad", buffer.data(), 100, "P", 1, nullptr, nullptr, false); }),
              "no such frame");
    // Fast: the text after the fixed prefix.
    EXPECT_EQ(errorOf([&] { ch.client.readFrame("bad", buffer.data(), 4096, nullptr, 0, nullptr, nullptr, true); }),
              "no such frame");
    // This read comes straight after a fast refusal of the same size, so the text must start with
    // GOOD-BYTES and not with a rest of the error.
    ch.client.readFrame("good", buffer.data(), 4096, nullptr, 0, nullptr, nullptr, true);
    EXPECT_EQ(std::string(buffer.data(), 10), "GOOD-BYTES");
    // One connection and no invalidation: an error the daemon reports counts as an answer, not as
    // a broken channel.
    EXPECT_EQ(ch.peer.connections(), 1);
    EXPECT_EQ(ch.provider.invalidated, 0);
}

// The error text of 5000 bytes is longer than the 4096-byte read, so the client cannot count on a
// terminator inside the buffer and has to stop at its end.
TEST(VennicFrameClientTest, AFastErrorTextIsReadNoFurtherThanTheBuffer)
{
    Channel ch;
    // The whole buffer is prefix and text, with no NUL in it.
    ch.peer.setError("bad", std::string(5000, 'e'));
    std::vector<char> buffer(4096);
    std::string text = errorOf([&] { ch.client.readFrame("bad", buffer.data(), 4096, nullptr, 0, nullptr, nullptr, true); });
    // (The exception keeps at most its own message size of it.)
    EXPECT_GT(text.size(), 1000u);
    // The prefix takes the head of the buffer, so the text can have at most the bytes that remain.
    // Reading on past the buffer could also bring in other characters, which the next check would
    // show.
    EXPECT_LE(text.size(), 4096 - std::strlen(VennicFrameInterface::FAST_ACK_ERROR_PREFIX));
    EXPECT_EQ(text.find_first_not_of('e'), std::string::npos);
}

// Daemon a answers the read-ahead for F with the record of daemon b. The client keeps that answer,
// so later requests for F go to b while G, which has no redirection, stays with a.
TEST(VennicFrameClientTest, ReadAheadRedirectionSendsThatFramesReadsToTheTargetDaemon)
{
    Channel a(0);
    vframe::FramePeer b(qvtest::TestPort(1));
    ASSERT_TRUE(b.ok());
    // A redirection travels as the text form of a whole daemon record. This one names the second
    // peer's port and carries a storage id.
    std::unique_ptr<Vennic::rcAttrStream> target(daemonAt(qvtest::TestPort(1), 2013, 1, 0, 6115, "SID-B").toStream());
    a.peer.setRedirect("F", target->str());
    a.peer.setFrame("G", "from-a");
    b.setFrame("F", "from-b");
    // Zeroed so that a six-byte frame is followed by a NUL, which the string comparisons need,
    // even if a read fills no more than the frame itself.
    char buffer[16] = {};
    // With an empty frame id the call sends its read-aheads and reads no frame.
    a.client.readFrame("", buffer, sizeof(buffer), nullptr, 0, "F", "G", false);
    a.client.readFrame("F", buffer, sizeof(buffer), nullptr, 0, nullptr, nullptr, false);
    EXPECT_STREQ(buffer, "from-b");
    a.client.readFrame("G", buffer, sizeof(buffer), nullptr, 0, nullptr, nullptr, false);
    EXPECT_STREQ(buffer, "from-a");
    // A frame already redirected has its read-ahead asked of its target.
    a.client.readFrame("", buffer, sizeof(buffer), nullptr, 0, "F", nullptr, false);
    // Taken together, the two logs show that F was asked of a just once, before its redirection
    // was known.
    EXPECT_EQ(b.requests(), (std::vector<std::string>{"ReadFrame F 16", "ReadAheadRedirect F 16 0"}));
    EXPECT_EQ(a.peer.requests(),
              (std::vector<std::string>{"ReadAheadRedirect F 16 0", "ReadAheadRedirect G 16 0", "ReadFrame G 16"}));
}

TEST(VennicFrameClientTest, OlderDaemonsGetPlainReadAheadsAndNoRedirection)
{
    struct Case {
        int major, minor, maint;
        bool redirect;
    } cases[] = {{2010, 1, 2, false}, {2010, 1, 0, false}, {2009, 9, 9, false},
                 {2010, 1, 1, true},  {2010, 2, 0, true},  {2011, 0, 0, true}};
    for (const Case& c : cases) {
        // No channel is opened for these rows; the choice is made from the version fields of the
        // record alone.
        VennicDaemonInfo info = daemonAt(1, c.major, c.minor, c.maint);
        EXPECT_EQ(VennicFrameClientAPI::usesNewMethods(info), c.redirect) << c.major << "." << c.minor << "." << c.maint;
    }
    Channel old(0, 2010, 1, 2);
    char buffer[16];
    // The read-ahead goes on the wire ahead of the frame read of the same call, so A comes before
    // X in the log.
    old.client.readFrame("X", buffer, sizeof(buffer), nullptr, 0, "A", nullptr, false);
    // Parameters given with an empty frame id go with the read-ahead: it becomes ReadAheadParams,
    // with the size 16, the parameter count 2 and then the bytes "pp".
    old.client.readFrame("", buffer, sizeof(buffer), "pp", 2, "B", nullptr, false);
    old.client.invalidateCache();
    EXPECT_EQ(old.peer.received(), nul({"ReadAhead", "A", "16", "ReadFrame", "X", "16", "ReadAheadParams", "B", "16", "2"}) +
                                       "pp" + nul({"InvalidateCache"}))
        << "the ReadFrame's acknowledgement is read, the read-aheads' none";
}

TEST(VennicFrameClientTest, ARedirectionLengthOutOfRangeClosesTheConnection)
{
    // One length is too large, one is negative and one has letters after its digits. In each case
    // the client can't tell where the reply ends, so it can't find the start of the next one and
    // has to give up the connection.
    for (const char* length : {"70000", "-1", "12abc"}) {
        Channel ch;
        // The 64 bytes after the length stay unread on the old connection. They would spoil the
        // next answer if that connection were used again.
        ch.peer.setRawReply("F", nul({length}) + std::string(64, 'x'));
        char buffer[16];
        EXPECT_NE(errorOf([&] { ch.client.readFrame("", buffer, 16, nullptr, 0, "F", nullptr, false); }), "<no error>")
            << length;
        EXPECT_FALSE(ch.connection.isConnected()) << length;
        EXPECT_EQ(ch.provider.invalidated, 1) << length;
        // A fresh connection serves the next request.
        ch.peer.setFrame("G", "ok");
        ch.client.readFrame("G", buffer, 16, nullptr, 0, nullptr, nullptr, false);
        EXPECT_STREQ(buffer, "ok");
        EXPECT_EQ(ch.peer.connections(), 2) << length;
        // A refused redirection leaves no target behind, so F is still asked of the first daemon.
        EXPECT_EQ(ch.client.redirections().connectionCount(), 0u) << length;
    }
}

// A stream reply is an error text, empty on success, then the element count, then the data. The
// count has to be checked against the buffer before any data is read into it.
TEST(VennicFrameClientTest, StreamReadsCheckTheDeliveredCountBeforeTouchingTheBuffer)
{
    Channel ch;
    ch.peer.setFrame("s", "0123456789abcdef");
    char buffer[8] = {};
    int count = 3;
    // The offset counts elements, not bytes: offset 1 with elements of 2 bytes starts at byte 2,
    // and 3 elements give the 6 bytes "234567".
    ch.client.readStream("s", buffer, sizeof(buffer), 1, 2, count);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(std::string(buffer, 6), "234567");
    EXPECT_EQ(ch.peer.requests().back(), "ReadStream s 8 1 2 3");

    // Asking for no elements is a valid call and delivers none.
    count = 0;
    ch.client.readStream("s", buffer, sizeof(buffer), 0, 2, count);
    EXPECT_EQ(count, 0);

    // Five elements of 2 bytes need 10 bytes and the buffer has 8. The last count is 2^32 + 1,
    // which would pass as 1 if it were cut to 32 bits before the check.
    struct Bad {
        std::string reply;
        std::string error;
    } bad[] = {{nul({"", "5"}) + "0123456789", "Buffer too small."},
               {nul({"", "-1"}), "Invalid element count"},
               {nul({"", "4294967297"}), "Invalid element count"}};
    for (const Bad& b : bad) {
        ch.peer.setRawReply("t", b.reply);
        // The fill makes any byte written before the count was refused show up.
        std::memset(buffer, '#', sizeof(buffer));
        count = 2;
        EXPECT_EQ(errorOf([&] { ch.client.readStream("t", buffer, sizeof(buffer), 0, 2, count); }), b.error);
        EXPECT_EQ(count, 2) << "the caller's count is left alone";
        EXPECT_EQ(std::string(buffer, 8), "########");
        // The refused reply may still have data under way, so the connection is closed and the
        // next row starts on a new one.
        EXPECT_FALSE(ch.connection.isConnected());
    }
    // Here the daemon itself refuses, and its own text is raised instead of one of the client's
    // count errors.
    ch.peer.setError("e", "no stream");
    EXPECT_EQ(errorOf([&] { ch.client.readStream("e", buffer, sizeof(buffer), 0, 2, count); }), "no stream");
    // One element of 8 bytes fills the 8-byte buffer exactly, which is still allowed.
    count = 1;
    ch.client.readStream("s", buffer, sizeof(buffer), 0, 8, count);
    EXPECT_EQ(std::string(buffer, 8), "01234567");
}

TEST(VennicFrameClientTest, PushedAndPulledFilesComeBackByteForByte)
{
    Channel ch;
    qvtest::ScratchDir dir("files");
    // The sizes cover an empty file, a single byte, exactly one 262144-byte transfer block, one
    // byte more, and a file of many blocks with one byte over.
    for (size_t size : {size_t{0}, size_t{1}, size_t{262144}, size_t{262145}, size_t{64} * 1024 * 1024 + 1}) {
        std::string data(size, '\0');
        // 131 is odd, so any 256 bytes in a row take every value once, NUL and newline included.
        // Adding the size shifts the start: 262144 begins with 0 and 262145 with 1.
        for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131 + size) & 0xff);
        std::string src = dir.path() + "/src" + std::to_string(size);
        std::string dst = dir.path() + "/dst" + std::to_string(size);
        writeFile(src, data);
        std::string remote = "/remote/" + std::to_string(size);
        ch.client.pushFile(remote.c_str(), src.c_str());
        EXPECT_EQ(ch.peer.file(remote).size(), size);
        ch.client.pullFile(remote.c_str(), dst.c_str());
        // cmp ends with 0 when the files agree in content and in length, so a file cut short fails
        // as well.
        std::string cmp = "cmp -s '" + src + "' '" + dst + "'";
        EXPECT_EQ(std::system(cmp.c_str()), 0) << size;
        EXPECT_EQ(ch.peer.requests().back(), "PullFile " + remote + " 262144");
    }
    // Ten transfers, a push and a pull for each of five sizes, went over one connection.
    EXPECT_EQ(ch.peer.connections(), 1);
}

// The pull fails in three ways: refused by the daemon, cut off midway, and with no folder to write
// to. The old content has to survive the first two, and the next good pull has to replace it.
TEST(VennicFrameClientTest, AFailedPullLeavesTheLocalFileAsItWas)
{
    Channel ch;
    qvtest::ScratchDir dir("pull");
    std::string local = dir.path() + "/kept";
    writeFile(local, "precious");
    ch.peer.setError("/missing", "No such file");
    EXPECT_EQ(errorOf([&] { ch.client.pullFile("/missing", local.c_str()); }), "No such file");
    EXPECT_EQ(readFile(local), "precious");
    EXPECT_TRUE(ch.connection.isConnected()) << "a refusal keeps the exchange in step";

    ch.peer.setFile("/cut", std::string(600000, 'c'));
    // The cut lies beyond the first block of 262144 bytes, so the transfer fails with data already
    // under way.
    ch.peer.setPullCut("/cut", 300000);
    // Closed or reset, depending on what the peer had still unread.
    EXPECT_NE(errorOf([&] { ch.client.pullFile("/cut", local.c_str()); }), "<no error>");
    EXPECT_EQ(readFile(local), "precious");
    std::string listing;
    // -A also lists names that start with a dot, so a hidden temporary file would be seen.
    qvtest::RunCommand("ls -A '" + dir.path() + "'", &listing);
    EXPECT_EQ(listing, "kept\n") << "no temporary file is left behind";

    // A target folder that does not exist: nothing is read after the size.
    ch.peer.setFile("/f", "data");
    std::string nowhere = dir.path() + "/no/such/dir/f";
    EXPECT_NE(errorOf([&] { ch.client.pullFile("/f", nowhere.c_str()); }), "<no error>");
    // The same client must recover from the failure before it, and this time the kept file really
    // is replaced.
    ch.client.pullFile("/f", local.c_str());
    EXPECT_EQ(readFile(local), "data");
}

TEST(VennicFrameClientTest, PushRefusalsAndUnreadableFilesKeepTheChannelInStep)
{
    Channel ch;
    qvtest::ScratchDir dir("push");
    std::string local = dir.path() + "/f";
    writeFile(local, "payload");
    ch.peer.setError("/denied", "Permission denied");
    EXPECT_EQ(errorOf([&] { ch.client.pushFile("/denied", local.c_str()); }), "Permission denied");
    EXPECT_NE(errorOf([&] { ch.client.pushFile("/x", (dir.path() + "/absent").c_str()); }), "<no error>");
    ch.client.pushFile("/ok", local.c_str());
    EXPECT_EQ(ch.peer.file("/ok"), "payload");
    // The absent local file leaves no trace here: it is found out before a request is sent, so the
    // peer never hears of /x. The 7 is the length of "payload".
    EXPECT_EQ(ch.peer.requests(), (std::vector<std::string>{"PushFile /denied 7", "PushFile /ok 7"}));
    EXPECT_EQ(ch.peer.connections(), 1);
}

// The peer takes the request and does not answer, so nothing but the abort can end the read in
// time.
TEST(VennicFrameClientTest, AbortFromAnotherThreadEndsABlockedRead)
{
    Channel ch;
    ch.peer.setHang("stuck");
    char buffer[64];
    auto start = std::chrono::steady_clock::now();
    std::thread aborter([&] {
        // Gives the main thread time to send its request and block before the abort comes.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ch.connection.abort();
    });
    std::string error = errorOf([&] { ch.client.readFrame("stuck", buffer, 64, nullptr, 0, nullptr, nullptr, false); });
    aborter.join();
    EXPECT_NE(error, "<no error>");
    // Measured from before the thread was started, so the 300 ms wait is part of it; the limit
    // leaves ample room for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_FALSE(ch.connection.isConnected());
}

TEST(VennicFrameChannelTest, ConnectionFailuresNameTheirReason)
{
    // An empty address leaves the record without an interface, so the failure comes before any
    // port is tried.
    VennicDaemonInfo none = daemonAt(qvtest::TestPort(2), 2013, 1, 0, 6115, "", "");
    Provider p(none);
    VennicRawDataClientConnection c(&p);
    char byte = 0;
    // Nothing has opened the connection yet; the first write does so, and the reason it could not
    // is what gets raised.
    EXPECT_EQ(errorOf([&] { c.write(&byte, 1); }), "No data interface found");
    EXPECT_FALSE(c.isConnected());

    // Nothing listens on this port.
    Provider q(daemonAt(qvtest::TestPort(2)));
    VennicRawDataClientConnection d(&q);
    EXPECT_NE(errorOf([&] { d.write(&byte, 1); }), "<no error>");
    EXPECT_FALSE(d.isConnected());
}

TEST(VennicFrameChannelTest, RedirectionsAreKeptPerFrameAndConnectionsPerTargetDaemon)
{
    // Room for two redirections, so that the third frame id below has to push one out.
    VennicRedirectionsCache cache(2);
    Provider p(daemonAt(1));
    VennicRawDataClientConnection fallback(&p);
    cache.add("F1", daemonAt(7000, 2013, 1, 0, 0, "", "127.0.0.2"));
    cache.add("F2", daemonAt(7000, 2013, 1, 0, 0, "", "127.0.0.3"));
    // Two daemons on one frame port are two connections.
    VennicRawDataClientConnection& c1 = cache.getConnection("F1", fallback);
    VennicRawDataClientConnection& c2 = cache.getConnection("F2", fallback);
    EXPECT_NE(&c1, &c2);
    // A frame without a redirection gets the caller's own connection back.
    EXPECT_EQ(&cache.getConnection("F3", fallback), &fallback);
    // The same id again updates its entry in place.
    cache.add("F1", daemonAt(7000, 2013, 1, 0, 0, "SID-1", "127.0.0.4"));
    EXPECT_STREQ(cache.entry(0).info.getFrameIP(0), "127.0.0.4");
    EXPECT_EQ(cache.entry(1).key, "F2");
    // Full: the least recently used (F2, as F1 was refilled last) goes.
    cache.add("F4", daemonAt(7000));
    // The new entry takes the place of the one that went, so F1 keeps index 0 and F4 appears at
    // index 1.
    EXPECT_EQ(cache.entry(0).key, "F1");
    EXPECT_EQ(cache.entry(1).key, "F4");
    EXPECT_GE(VennicRedirectionsCache::configuredSize(), 1);
    // A size of 0 is raised to one entry, so there is a slot to fill even then.
    VennicRedirectionsCache tiny(0);
    EXPECT_EQ(tiny.count(), 1u);
}
