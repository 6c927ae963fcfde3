// The frame server against the real frame client and raw sockets, inside
// network and mount namespaces of its own with a private /var/tmp (the
// socket file's name is fixed by database and port): whole-file transfers
// over TCP and over the socket file, the command reader's limits, the frame
// commands, the frame cache and its read-aheads, redirection to a second
// daemon, admission, the socket file's safety, and stopping.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>

#include "../../vennic_frame_peer.h"
#include "../../vennic_netns.h"
#include "VennicDaemonConfig.h"
#include "osal/CoException.h"
#include "vennic_frame_fixture.h"
#include "vennic_process_log.h"
#include "vennic_toy_server.h"

using namespace vfs;
using vframe::readFile;
using vframe::writeFile;

namespace {

// A whole command must come within 2 s of its first byte (the default is 10).
std::string setup(int cacheTimeout)
{
    // The steps are joined with && so that a failed one stops those after it. The empty tmpfs
    // hides the host's /var/tmp, so socket files of daemons running there cannot clash with the
    // test's own. The one export sets both variables.
    return std::string(vnetns::loopbackSetup()) + " && mount -t tmpfs tmpfs /var/tmp && export VENNIC_CACHE_TIMEOUT=" +
           std::to_string(cacheTimeout) + " PX_VENNIC_FRAME_IO_REQUEST_TIMEOUT=2";
}

// Returns the text of a CoException, or a marker that the tests can compare against when nothing
// was thrown. An exception of another type passes through and fails the calling test.
template <class F>
std::string errorOf(F f)
{
    try {
        f();
    } catch (const Vennic::CoException& e) {
        return e.what();
    }
    return "<no error>";
}

// Opens the toy's gate when a test ends, before its server goes.
struct Release {
    // This must be declared after the Server in a test. Locals are destroyed in reverse order, so
    // the gate then opens first, even when an ASSERT leaves the test early, and no read is still
    // blocked while the server goes down.
    ToyFrames& toy;
    ~Release() { toy.release(); }
};

// The term i * 7 repeats every 256 bytes, so the shift by 12 adds one for each 4096-byte block.
// With seed 0, offset 0 holds 0 and offset 4096 holds 1, which makes two swapped neighbouring
// blocks show up in a comparison.
std::string bytesOf(size_t size, unsigned seed)
{
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 7 + seed + (i >> 12)) & 0xff);
    return data;
}

// cmp exits with 0 only for equal files, so a missing file counts as different too. The comparison
// is left to cmp so that a 100 MiB file need not be held in memory twice.
bool sameFiles(const std::string& a, const std::string& b)
{
    return qvtest::RunCommand("cmp -s '" + a + "' '" + b + "'") == 0;
}

// The -A option includes names that start with a dot, so a hidden temporary file left by a
// transfer is seen as well. Names come one to a line, and a folder holding one file reads
// "job.zip\n".
std::string listing(const std::string& dir)
{
    std::string out;
    qvtest::RunCommand("ls -A '" + dir + "'", &out);
    return out;
}

}  // namespace

TEST(VennicFrameServer, RunsInItsNamespaces)
{
    // This test runs the whole VennicFrameServerNetns suite inside the namespaces. The cache
    // time-out of 60 is long enough for a repeated read there to count as a hit.
    vnetns::ExpectPassesInNamespace("VennicFrameServerNetns.*", setup(60));
}

TEST(VennicFrameServer, CacheExpiresInItsNamespaces)
{
    // The expiry test has a suite and a run of its own because it needs a time-out of 1, which
    // would make the hit counts of the other suite depend on timing.
    vnetns::ExpectPassesInNamespace("VennicFrameCacheExpiryNetns.*", setup(1));
}

// ---------------------------------------------------------------------------
// Whole-file transfers.

TEST(VennicFrameServerNetns, PushedFilesComeBackByteForByteOverBothRoads)
{
    VENNIC_NAMESPACE_ONLY();
    qvtest::ScratchDir dir("files");
    // The toy registers itself as the process's frame callbacks when it is constructed. It has to
    // exist before the server starts, which fails without callbacks, and it is declared first so
    // that it also outlives the server.
    ToyFrames toy(dir.path() + "/remote");
    ASSERT_EQ(::mkdir(toy.dir.c_str(), 0755), 0);
    // Each test takes a slot that no other test in this file uses. Port and socket file name both
    // follow from it, so nothing left from one server meets the next.
    Server server(0);
    ASSERT_TRUE(server.ok);
    struct stat st;
    ASSERT_EQ(::stat(server.socketFile().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0777u) << "every local user may connect";

    // A client that is not local gets a database name for which no socket file exists, and that is
    // what makes it use TCP against the same server.
    for (bool local : {false, true}) {
        Client client(server, local);
        // The sizes are an empty file, 1.5 MiB and 100 MiB. The empty one covers a transfer in
        // which the size and the final reply come with no data between them.
        for (size_t size : {size_t{0}, size_t{1572864}, size_t{100} << 20}) {
            std::string tag = (local ? "local" : "tcp") + std::to_string(size);
            std::string src = dir.path() + "/src" + tag, back = dir.path() + "/back" + tag;
            writeFile(src, bytesOf(size, static_cast<unsigned>(size + local)));
            client.api.pushFile(tag.c_str(), src.c_str());
            // The road is checked after a transfer has gone over it, so a client that quietly took
            // the other road is noticed.
            EXPECT_EQ(client.connection.isLocalSocket(), local) << tag;
            EXPECT_TRUE(sameFiles(src, toy.dir + "/" + tag)) << tag;
            client.api.pullFile(tag.c_str(), back.c_str());
            EXPECT_TRUE(sameFiles(src, back)) << tag;
        }
        // What the plug-in was told about the peer of the last pull.
        VennicFramePeer peer = toy.lastPeer();
        EXPECT_FALSE(peer.push);
        EXPECT_EQ(peer.road, local ? VennicFramePeer::SOCKET_FILE : VennicFramePeer::TCP);
        EXPECT_EQ(peer.address, "127.0.0.1");
        // The uid is expected on both roads, so the server has to find out who the peer is for a
        // TCP connection on the loopback address as well.
        EXPECT_TRUE(peer.uidKnown);
        EXPECT_EQ(peer.uid, ::getuid());
        EXPECT_FALSE(peer.userName.empty());
    }
    EXPECT_EQ(listing(toy.dir).find(".XXXX"), std::string::npos);
}

TEST(VennicFrameServerNetns, PullSendsTheSizeTheChunksAndTheFinalReply)
{
    VENNIC_NAMESPACE_ONLY();
    qvtest::ScratchDir dir("pull");
    ToyFrames toy(dir.path());
    Server server(1);
    ASSERT_TRUE(server.ok);
    writeFile(dir.path() + "/ten", "0123456789");
    Raw raw(server.port());
    ASSERT_TRUE(raw.ok());
    // The chunk size of 4 does not show in the bytes on the wire. The ten bytes follow each other
    // with no mark between chunks, so the client relies on the size sent first.
    ASSERT_TRUE(raw.send(nul({"PullFile", "ten", "4"})));
    // The literal is split after the first \0 because the digits that follow would otherwise be
    // read as part of the octal escape. The length 14 is given since the text holds NUL bytes:
    // three for "10" and its end, ten of data and one final reply.
    EXPECT_EQ(raw.recv(3 + 10 + 1), std::string("10\0" "0123456789" "\0", 14));
    // An empty path and a path that cannot be opened: size 0 and the reason.
    ASSERT_TRUE(raw.send(nul({"PullFile", "nowhere", "4"})));
    // Two bytes are the size "0" with its NUL, and 26 are the 25 characters of the reason with
    // theirs. No data follows a size of 0, so the reason comes right behind it.
    EXPECT_EQ(raw.recv(2 + 26), nul({"0", "Invalid stream identifier"}));
    ASSERT_TRUE(raw.send(nul({"PullFile", "absent", "4"})));
    EXPECT_EQ(raw.recv(2 + 26), nul({"0", "No such file or directory"}));
    ASSERT_TRUE(raw.send(nul({"InvalidateCache"})));
    // Any byte too many in the replies above would be read here in place of the single NUL.
    EXPECT_EQ(raw.recv(1), std::string(1, '\0')) << "the channel stays in step";
}

TEST(VennicFrameServerNetns, RefusedBrokenOrFailedPushesLeaveTheOldFileWhole)
{
    VENNIC_NAMESPACE_ONLY();
    qvtest::ScratchDir dir("push");
    ToyFrames toy(dir.path());
    Server server(2);
    ASSERT_TRUE(server.ok);
    std::string target = dir.path() + "/job.zip";
    writeFile(target, "old archive");
    // The mode is set to something a newly created file would not normally get, so that the check
    // after the successful push can tell a kept mode from a default one.
    ASSERT_EQ(::chmod(target.c_str(), 0640), 0);

    {  // Into a folder that does not exist: the reason, and no data expected.
        Raw raw(server.port());
        ASSERT_TRUE(raw.send(nul({"PushFile", "missing/x", "5"})));
        // A push is answered before its data is sent: an empty text invites the data, any other
        // text is the reason for a refusal. After a refusal the client sends nothing more, so the
        // next command can follow at once.
        EXPECT_EQ(raw.recv(26), nul({"No such file or directory"}));
        ASSERT_TRUE(raw.send(nul({"InvalidateCache"})));
        EXPECT_EQ(raw.recv(1), std::string(1, '\0'));
    }
    {  // A size beyond 32 bits is read whole: ten bytes are not the end.
        Raw raw(server.port());
        // 4294967297 is 2^32 + 1. Cut to 32 bits it would be 1, and the push would be complete
        // after the first byte sent below.
        ASSERT_TRUE(raw.send(nul({"PushFile", "job.zip", "4294967297"})));
        EXPECT_EQ(raw.recv(1), std::string(1, '\0'));
        ASSERT_TRUE(raw.send("0123456789"));
        EXPECT_EQ(raw.recv(1, 300), "") << "the server waits for the rest";
        // Closing in the middle of the data must drop what has arrived. The target is replaced
        // only by a complete push, as the next checks show.
        raw.close();
    }
    // The server notices the closed connection on its own thread, so the listing is waited for. It
    // must come down to the old file alone, with no partial one beside it.
    ASSERT_TRUE(qvtest::WaitFor([&] { return listing(dir.path()) == "job.zip\n"; })) << listing(dir.path());
    EXPECT_EQ(readFile(target), "old archive");

    // A push from a refused uid gets the plug-in's reason over both roads.
    toy.refusePushUid = ::getuid();
    // The source lies in a folder of its own, so that the exact listings of the target folder see
    // nothing but what the server put there.
    qvtest::ScratchDir here("pushsrc");
    std::string src = here.path() + "/new.zip";
    writeFile(src, "new archive");
    for (bool local : {false, true}) {
        Client client(server, local);
        // The client is the same process and therefore has the refused uid. Running it over TCP
        // too shows that the uid reaches the plug-in on that road before it picks a path.
        EXPECT_EQ(errorOf([&] { client.api.pushFile("job.zip", src.c_str()); }), "Permission denied");
        EXPECT_EQ(readFile(target), "old archive");
    }
    // The value -1 is no real user's uid, so the toy's comparison refuses nobody from here on.
    toy.refusePushUid = static_cast<uid_t>(-1);
    Client client(server, true);
    client.api.pushFile("job.zip", src.c_str());
    EXPECT_EQ(readFile(target), "new archive");
    struct stat st;
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u) << "a replaced file keeps its mode";
    EXPECT_TRUE(toy.lastPeer().push);
    EXPECT_EQ(listing(dir.path()), "job.zip\n");
}

// The client's own transfer cases, against the real server.
TEST(VennicFrameServerNetns, ClientTransferCasesHoldAgainstTheRealServer)
{
    VENNIC_NAMESPACE_ONLY();
    qvtest::ScratchDir dir("client");
    ToyFrames toy(dir.path() + "/remote");
    ASSERT_EQ(::mkdir(toy.dir.c_str(), 0755), 0);
    Server server(3);
    ASSERT_TRUE(server.ok);
    Client ch(server, false);
    // The sizes include 256 KiB exactly and one byte more, and 64 MiB plus one, so that a last
    // piece of a single byte is transferred as well.
    for (size_t size : {size_t{1}, size_t{262144}, size_t{262145}, size_t{64} * 1024 * 1024 + 1}) {
        std::string src = dir.path() + "/src" + std::to_string(size);
        std::string dst = dir.path() + "/dst" + std::to_string(size);
        writeFile(src, bytesOf(size, 3));
        std::string remote = "r" + std::to_string(size);
        ch.api.pushFile(remote.c_str(), src.c_str());
        ch.api.pullFile(remote.c_str(), dst.c_str());
        EXPECT_TRUE(sameFiles(src, dst)) << size;
    }
    std::string local = dir.path() + "/kept";
    writeFile(local, "precious");
    // A refused pull must leave the local file alone, so the client may not empty it before it
    // knows that the server has data to send.
    EXPECT_EQ(errorOf([&] { ch.api.pullFile("missing", local.c_str()); }), "No such file or directory");
    EXPECT_EQ(readFile(local), "precious");
    EXPECT_TRUE(ch.connection.isConnected()) << "a refusal keeps the exchange in step";
    // The text is left open here, since the failure arises on the client's side when it opens its
    // own file. What matters is that an error is thrown and the connection can still be used for
    // the pushes below.
    EXPECT_NE(errorOf([&] { ch.api.pushFile("x", (dir.path() + "/absent").c_str()); }), "<no error>");
    EXPECT_EQ(errorOf([&] { ch.api.pushFile("nope/x", local.c_str()); }), "No such file or directory");
    ch.api.pushFile("ok", local.c_str());
    EXPECT_EQ(readFile(toy.dir + "/ok"), "precious");
}

// ---------------------------------------------------------------------------
// The command reader.

TEST(VennicFrameServerNetns, CommandReaderLimitsAndProtocolErrors)
{
    VENNIC_NAMESPACE_ONLY();
    qvtest::ScratchDir dir("raw");
    ToyFrames toy(dir.path());
    Server server(4);
    ASSERT_TRUE(server.ok);
    const std::string invalid = "Invalid frame server command received.";
    // The limits are tried one past their edge: 1073741825 is 1 GiB plus one, 16777217 is 16 MiB
    // plus one and 65537 is 64 KiB plus one. A number out of range is answered with a reason and
    // the connection is closed. A token that is too long gets no answer, only a log line.
    struct Case {
        const char* what;
        std::string sent;
        std::string reply;  // what comes back before the server closes
        bool closes;
        bool logsInvalid;
    } cases[] = {
        {"a 63-character method name is read whole", nul({std::string(63, 'M')}), "", true, false},
        {"a 64-character method name is too long", nul({std::string(64, 'M')}), "", true, true},
        {"an unknown method", nul({"Bogus", "f", "1"}), "", true, false},
        {"a 1024-character name is too long", nul({"ReadFrame", std::string(1024, 'n'), "1"}), "", true, true},
        {"\"abc\" reads as 0, no frame size", nul({"ReadFrame", "f", "abc"}),
         nul({"Invalid size 0 in frame server command \"ReadFrame\""}), true, false},
        {"a frame above 1 GiB", nul({"WriteFrame", "f", "1073741825"}),
         nul({"Invalid size 1073741825 in frame server command \"WriteFrame\""}), true, false},
        {"a negative stream buffer", nul({"ReadStream", "s", "-4", "0", "4", "1"}),
         nul({"Invalid size -4 in frame server command \"ReadStream\""}), true, false},
        {"a negative element count", nul({"ReadStream", "s", "64", "0", "4", "-1"}),
         nul({"Invalid element count -1 in frame server command \"ReadStream\""}), true, false},
        {"a chunk of 0", nul({"PullFile", "p", "0"}), nul({"Invalid chunk size 0 in frame server command \"PullFile\""}),
         true, false},
        {"a chunk above 16 MiB", nul({"PullFile", "p", "16777217"}),
         nul({"Invalid chunk size 16777217 in frame server command \"PullFile\""}), true, false},
        {"a negative file size", nul({"PushFile", "p", "-1"}),
         nul({"Invalid file size -1 in frame server command \"PushFile\""}), true, false},
        {"a frame read with parameters needs some", nul({"ReadFrameParams", "f", "8", "0"}),
         nul({"Invalid parameter size 0 in frame server command \"ReadFrameParams\""}), true, false},
        {"parameters above 64 KiB", nul({"ReadAheadParams", "f", "8", "65537"}),
         nul({"Invalid parameter size 65537 in frame server command \"ReadAheadParams\""}), true, false},
        {"NoOp answers nothing", nul({"NoOp", "InvalidateCache"}), std::string(1, '\0'), false, false},
        {"a read-ahead without parameters answers nothing", nul({"ReadAheadParams", "f", "8", "0", "NoOp"}), "", false,
         false},
        {"a redirectable read-ahead the plug-in keeps", nul({"ReadAheadRedirect", "f", "8", "2"}) + "PQ",
         nul({"0"}), false, false},
        {"a redirectable read-ahead whose callback throws", nul({"ReadAheadRedirect", "throw17", "8", "0"}),
         nul({"0"}), false, false},
    };
    for (const Case& c : cases) {
        // The log is fetched anew for each case because the count at the end is per case: the row
        // with 64 characters and the row with 1024 each expect exactly one line.
        vclient::LogCapture& log = processLog();
        Raw raw(server.port());
        ASSERT_TRUE(raw.ok());
        ASSERT_TRUE(raw.send(c.sent)) << c.what;
        // For an empty reply this asks for no bytes and returns at once. The checks that follow
        // then tell silence from a closed connection.
        EXPECT_EQ(raw.recv(c.reply.size()), c.reply) << c.what;
        if (c.closes) {
            EXPECT_TRUE(raw.closedByPeer()) << c.what;
        } else {
            // Silence can only be shown by waiting, so 200 ms without a byte counts as nothing
            // more. The command after it proves that the connection was not closed meanwhile.
            EXPECT_EQ(raw.recv(1, 200), "") << c.what << ": nothing more";
            ASSERT_TRUE(raw.send(nul({"InvalidateCache"})));
            EXPECT_EQ(raw.recv(1), std::string(1, '\0')) << c.what << ": still served";
        }
        EXPECT_EQ(log.matching(invalid).size(), c.logsInvalid ? 1u : 0u) << c.what;
    }
}

TEST(VennicFrameServerNetns, ClientsThatLeaveAreDeletedAndOthersServed)
{
    VENNIC_NAMESPACE_ONLY();
    qvtest::ScratchDir dir("leave");
    ToyFrames toy(dir.path());
    Server server(5);
    ASSERT_TRUE(server.ok);
    Raw first(server.port()), second(server.port());
    // NoOp has no answer, so the server may still be busy with this client when it leaves. The
    // second client's reply shows that others are served all the same.
    ASSERT_TRUE(first.send(nul({"NoOp"})));
    ASSERT_TRUE(second.send(nul({"InvalidateCache"})));
    EXPECT_EQ(second.recv(1), std::string(1, '\0'));
    first.close();
    Raw third(server.socketFile());
    ASSERT_TRUE(third.ok());
    ASSERT_TRUE(third.send(nul({"InvalidateCache"})));
    EXPECT_EQ(third.recv(1), std::string(1, '\0'));
    // Three connections were made and one was closed, so two remain, counted over TCP and the
    // socket file together. The server removes a client on its own thread, hence the wait.
    EXPECT_TRUE(qvtest::WaitFor([&] { return server.frames->context()->clientCount() == 2; }));
}

namespace {

// True while the peer has neither closed nor reset the connection.
bool stillOpen(const Raw& raw)
{
    // Only POLLRDHUP is asked for, so unread data does not make poll return; errors and hang-ups
    // are reported in any case. The greedy client below needs this, as it has frames waiting while
    // it is checked.
    pollfd p{raw.fd(), POLLRDHUP, 0};
    return ::poll(&p, 1, 0) == 0;
}

}  // namespace

// A client that stops in the middle of a command, or one that asks for
// frames and never reads them, keeps no other client waiting: the other is
// answered while the attacker's command is still open. The command that
// never ends is given up after the command limit (2 s here), although a
// connection that idles between commands is kept.
TEST(VennicFrameServerNetns, SlowAndGreedyClientsKeepNoOneWaiting)
{
    VENNIC_NAMESPACE_ONLY();
    qvtest::ScratchDir dir("slow");
    ToyFrames toy(dir.path());
    Server server(22);
    ASSERT_TRUE(server.ok);
    // This connection sends one complete command and then stays quiet for the whole test. It
    // counts as one client in the checks on clientCount below.
    Raw idle(server.port());
    ASSERT_TRUE(idle.send(nul({"InvalidateCache"})));
    ASSERT_EQ(idle.recv(1), std::string(1, '\0'));

    struct Case {
        const char* what;
        std::string attack;
    } const cases[] = {
        {"a method name cut short", "ReadFr"},
        {"a frame id cut short", std::string("ReadFrame") + '\0' + "fram"},
        {"parameter bytes missing", nul({"ReadFrameParams", "f", "16", "8"}) + "abc"},
        {"a frame's bytes missing", nul({"WriteFrame", "w", "1000"}) + "abc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Raw slow(server.port());
        ASSERT_TRUE(slow.send(c.attack));
        // The two are the idle client and the slow one, so the slow connection has been accepted
        // by now.
        ASSERT_TRUE(qvtest::WaitFor([&] { return server.frames->context()->clientCount() == 2; }));
        // The server is at the slow command by now.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        Raw good(server.port());
        ASSERT_TRUE(good.send(nul({"ReadFrame", "g", "16"})));
        // The answer is one NUL for success and the 16 frame bytes, 17 in all. The 10 s allowed
        // are longer than the command limit on purpose: whether the slow client held this up is
        // decided by the next check, not by the time-out.
        EXPECT_EQ(good.recv(17, 10000), std::string(1, '\0') + pattern("g", "", 16));
        // This must come before the wait for the close below. If the slow connection were already
        // gone, the good answer might have come only because the command limit had ended the
        // block.
        EXPECT_TRUE(stillOpen(slow)) << "the good client was answered only after the slow one was given up";
        EXPECT_TRUE(slow.closedByPeer(10000));
        // The idle and the good client are left, so the slow one has been deleted as well as
        // closed.
        EXPECT_TRUE(qvtest::WaitFor([&] { return server.frames->context()->clientCount() == 2; }));
    }
    EXPECT_TRUE(stillOpen(idle));

    // Big frames read and never taken: the frame waits, pinned, for its reader.
    const int big = 16 << 20;
    Raw greedy(server.port());
    const std::string request = nul({"ReadFrame", "big", std::to_string(big)});
    // Three frames of 16 MiB are asked for and none is read, which is far more than the socket
    // buffers are expected to take. The server is left with data it cannot write.
    ASSERT_TRUE(greedy.send(request + request + request));
    ASSERT_TRUE(qvtest::WaitFor([&] { return toy.readsOf("big") == 1; }));
    for (int i = 0; i < 3; ++i) {
        Raw good(server.port());
        // The ids g0, g1 and g2 differ, so these reads have to go through the plug-in and cannot
        // be answered from one cached frame.
        ASSERT_TRUE(good.send(nul({"ReadFrame", "g" + std::to_string(i), "16"})));
        EXPECT_EQ(good.recv(17, 10000), std::string(1, '\0') + pattern("g" + std::to_string(i), "", 16));
        ASSERT_TRUE(good.send(nul({"InvalidateCache"})));
        EXPECT_EQ(good.recv(1, 10000), std::string(1, '\0'));
    }
    EXPECT_TRUE(stillOpen(greedy));
    // Taken at last, the three frames come whole and in order.
    const std::string frame = std::string(1, '\0') + pattern("big", "", static_cast<size_t>(big));
    // The comparison is made inside EXPECT_TRUE so that a failure does not print two texts of 16
    // MiB each.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(greedy.recv(frame.size(), 10000) == frame) << "frame " << i;
    EXPECT_TRUE(stillOpen(idle));
    ASSERT_TRUE(idle.send(nul({"InvalidateCache"})));
    EXPECT_EQ(idle.recv(1), std::string(1, '\0'));
}

// A connection's frame reads wait one behind the other: the next command is
// taken when the frame before it is written, so that at most two of its
// reads are queued however many it sends.
TEST(VennicFrameServerNetns, AConnectionHasAtMostTwoFrameReadsQueued)
{
    VENNIC_NAMESPACE_ONLY();
    qvtest::ScratchDir dir("pipelined");
    ToyFrames toy(dir.path());
    // The gate is closed before the server exists, so that the first read of a frame whose id
    // starts with "block" stops in the plug-in.
    toy.hold();
    Server server(23);
    Release release{toy};
    ASSERT_TRUE(server.ok);
    Raw many(server.port()), other(server.port());
    std::string requests;
    for (int i = 0; i < 5; ++i) requests += nul({"ReadFrame", "block" + std::to_string(i), "16"});
    ASSERT_TRUE(many.send(requests));
    ASSERT_TRUE(qvtest::WaitFor([&] { return toy.blockedNow() == 1; }));
    // A command of another connection answered: the server has seen all five.
    ASSERT_TRUE(other.send(nul({"InvalidateCache"})));
    ASSERT_EQ(other.recv(1), std::string(1, '\0'));
    // The toy records a read before it waits at the gate, so this counts reads that have reached
    // the plug-in. The second may or may not have been started yet, which is why the check is a
    // limit and not an exact number.
    int started = 0;
    for (int i = 0; i < 5; ++i) started += toy.readsOf("block" + std::to_string(i));
    EXPECT_LE(started, 2);
    toy.release();
    // Replies carry no frame id, so a client can match them to its commands by order alone. The
    // five frames differ in their bytes, and a swapped pair would fail here.
    for (int i = 0; i < 5; ++i) {
        std::string id = "block" + std::to_string(i);
        EXPECT_EQ(many.recv(17), std::string(1, '\0') + pattern(id, "", 16)) << id;
    }
}

// Frame buffers being filled at once stay within [Security] FrameBufferMiB:
// a read beyond it waits, and is answered "busy" when no room came within
// the command limit; a frame written beyond it is taken and refused.
TEST(VennicFrameServerNetns, FrameBuffersBeingFilledAreBounded)
{
    VENNIC_NAMESPACE_ONLY();
    qvtest::ScratchDir dir("fill");
    ToyFrames toy(dir.path());
    toy.hold();
    // The limit has to be in the configuration before the server is constructed. Changing it back
    // right after shows that the server keeps the value it found then, and later servers in the
    // process get 1024 again.
    daemonConfig().setString("Security", "FrameBufferMiB", "1");
    Server server(24);
    daemonConfig().setString("Security", "FrameBufferMiB", "1024");
    Release release{toy};
    ASSERT_TRUE(server.ok);
    Raw filling(server.port()), waiting(server.port()), fast(server.port()), writing(server.port());
    // This frame is 1 << 20 bytes, exactly the whole limit of 1 MiB. Held at the gate, it leaves
    // no room for even a 16-byte frame.
    ASSERT_TRUE(filling.send(nul({"ReadFrame", "block-all", std::to_string(1 << 20)})));
    ASSERT_TRUE(qvtest::WaitFor([&] { return toy.blockedNow() == 1; }));
    const std::string busy = "Frame server busy: frame buffers are full";
    ASSERT_TRUE(waiting.send(nul({"ReadFrame", "w", "16"})));
    // A failed read still sends as many frame bytes as were asked for. The expected answer is
    // therefore the text, its NUL and 16 zero bytes, and the last two are built together as 17
    // zeros.
    EXPECT_EQ(waiting.recv(busy.size() + 1 + 16, 10000), busy + std::string(1 + 16, '\0'));
    ASSERT_TRUE(fast.send(nul({"ReadFrameNoAck", "w", "200"})));
    std::string head = std::string(VennicFrameInterface::FAST_ACK_ERROR_PREFIX) + busy;
    // The NoAck form has no reply in front of the frame, so the error travels inside the 200 frame
    // bytes, marked by a prefix. The answer keeps the length of the frame.
    std::string got = fast.recv(200, 10000);
    ASSERT_EQ(got.size(), 200u);
    EXPECT_EQ(got.substr(0, head.size()), head);
    // The 16 bytes of the refused frame have to be read off the connection although they are
    // dropped. Left there, they would be taken for the next command, and the write further down on
    // this connection would fail.
    ASSERT_TRUE(writing.send(nul({"WriteFrame", "wf", "16"}) + std::string(16, 'x')));
    EXPECT_EQ(writing.recv(busy.size() + 1, 10000), busy + std::string(1, '\0'));
    // The checks up to the release hold only if the big frame is still being filled. They show
    // that neither the refused reads nor the refused write reached the plug-in.
    EXPECT_EQ(toy.blockedNow(), 1) << "all of it while the limit was taken";
    EXPECT_EQ(toy.readsOf("w"), 0);
    EXPECT_EQ(toy.written.count("wf"), 0u);
    toy.release();
    EXPECT_EQ(filling.recv(1 + (1 << 20), 10000), std::string(1, '\0') + pattern("block-all", "", 1 << 20));
    // With room again, a read waits no more.
    ASSERT_TRUE(waiting.send(nul({"ReadFrame", "w", "16"})));
    EXPECT_EQ(waiting.recv(17), std::string(1, '\0') + pattern("w", "", 16));
    ASSERT_TRUE(writing.send(nul({"WriteFrame", "wf", "16"}) + std::string(16, 'x')));
    EXPECT_EQ(writing.recv(1), std::string(1, '\0'));
}

// ---------------------------------------------------------------------------
// Frame commands.

TEST(VennicFrameServerNetns, FrameReadsWritesAndStreamsAgainstTheToyPlugIn)
{
    VENNIC_NAMESPACE_ONLY();
    qvtest::ScratchDir dir("frames");
    ToyFrames toy(dir.path());
    Server server(6);
    ASSERT_TRUE(server.ok);
    Client client(server, true);
    std::vector<char> buffer(8192);
    struct Read {
        const char* what;
        int size;
        std::string params;
        bool fast;
    } reads[] = {
        {"ReadFrame", 100, "", false},
        {"ReadFrameNoAck", 8192, "", true},
        {"ReadFrameParams", 100, "PQ", false},
        {"ReadFrameParamsNoAck", 4096, "PQR", true},
    };
    for (const Read& r : reads) {
        // The id holds the name of the command form, so no case can be answered with a frame that
        // an earlier one left in the cache.
        std::string id = std::string("v-") + r.what;
        // An empty parameter text is passed as null with size 0, which asks for the form without
        // parameters. Together with the fast flag this covers the four forms named in the table.
        client.api.readFrame(id.c_str(), buffer.data(), r.size, r.params.empty() ? nullptr : r.params.data(),
                             static_cast<unsigned>(r.params.size()), nullptr, nullptr, r.fast);
        EXPECT_EQ(std::string(buffer.data(), static_cast<size_t>(r.size)),
                  pattern(id, r.params, static_cast<size_t>(r.size)))
            << r.what;
    }
    EXPECT_EQ(errorOf([&] { client.api.readFrame("fail", buffer.data(), 100, nullptr, 0, nullptr, nullptr, false); }),
              "No such frame");
    // In the fast form the error comes inside the frame bytes, and the client has to recognise it
    // there and throw the same text as in the ordinary form.
    EXPECT_EQ(errorOf([&] { client.api.readFrame("fail", buffer.data(), 4096, nullptr, 0, nullptr, nullptr, true); }),
              "No such frame");
    // The toy throws an int here, which has no text of its own, so the server must catch more than
    // exception classes and send a fixed text.
    EXPECT_EQ(errorOf([&] { client.api.readFrame("throw17", buffer.data(), 64, nullptr, 0, nullptr, nullptr, false); }),
              "Unknown error");

    client.api.writeFrame("w1", "xyz", 3);
    EXPECT_EQ(toy.written["w1"], "xyz");
    EXPECT_EQ(errorOf([&] { client.api.writeFrame("throw17", "xyz", 3); }), "Unknown error");

    int count = 0;
    client.api.readStream("s", buffer.data(), 64, 0, 4, count);
    EXPECT_EQ(count, 0);
    // The count goes in as the number wanted and comes out as the number read. Ten elements less
    // the start of 6 leaves 4, and 16 bytes hold 4 elements of 4 bytes, so 16 wanted become 4.
    count = 16;
    client.api.readStream("s", buffer.data(), 16, 6, 4, count);
    EXPECT_EQ(count, 4) << "a full buffer";
    // Element 6 starts at byte 24 of the toy's stream, and 24 letters after 'a' is 'y'. The
    // alphabet then begins again after 'z'.
    EXPECT_EQ(std::string(buffer.data(), 16), "yzabcdefghijklmn");
    EXPECT_EQ(errorOf([&] { client.api.readStream("none", buffer.data(), 16, 0, 4, count); }), "No such stream");
    // The toy reports as many elements as the buffer has bytes: 16 elements of 4 bytes would be 64
    // bytes in a buffer of 16. The server must check the count before it sends that much.
    count = 1;
    EXPECT_EQ(errorOf([&] { client.api.readStream("liar", buffer.data(), 16, 0, 4, count); }),
              "Stream read returned more data than its buffer holds");
    EXPECT_EQ(errorOf([&] { client.api.readStream("throw17", buffer.data(), 16, 0, 4, count); }), "Unknown error");
    EXPECT_EQ(errorOf([&] { client.api.pullFile("throw17", (dir.path() + "/never").c_str()); }), "Unknown error");
    client.api.invalidateCache();
    EXPECT_EQ(toy.invalidations, 1);
    // None of the errors above may cost the connection, since each was answered in full and left
    // nothing unread on either side.
    EXPECT_TRUE(client.connection.isConnected());
}

TEST(VennicFrameServerNetns, AFailedReadSendsItsTextAndZerosNeverOldFrameBytes)
{
    VENNIC_NAMESPACE_ONLY();
    qvtest::ScratchDir dir("zeros");
    ToyFrames toy(dir.path());
    Server server(7, "FS", 1);  // one entry: every read reuses its buffer
    ASSERT_TRUE(server.ok);
    Raw raw(server.port());
    ASSERT_TRUE(raw.send(nul({"ReadFrame", "good", "64"})));
    // This read fills the one buffer with known bytes that are not zero, so anything left over
    // from it would be seen in the failed reads that follow.
    EXPECT_EQ(raw.recv(65), std::string(1, '\0') + pattern("good", "", 64));
    ASSERT_TRUE(raw.send(nul({"ReadFrame", "fail", "64"})));
    // The text has 13 characters and a NUL, hence 14 bytes, and the 64 bytes of the frame still
    // follow so that the reader stays in step.
    EXPECT_EQ(raw.recv(14 + 64), nul({"No such frame"}) + std::string(64, '\0'));
    ASSERT_TRUE(raw.send(nul({"ReadFrameNoAck", "fail", "200"})));
    std::string fast = raw.recv(200);
    std::string head = std::string(VennicFrameInterface::FAST_ACK_ERROR_PREFIX) + "No such frame";
    ASSERT_EQ(fast.size(), 200u);
    EXPECT_EQ(fast.substr(0, head.size()), head);
    EXPECT_EQ(fast.substr(head.size()), std::string(200 - head.size(), '\0'));
}

TEST(VennicFrameServerNetns, DefaultCallbacksAnswerNotImplemented)
{
    VENNIC_NAMESPACE_ONLY();
    // The base class itself serves as the plug-in here. Constructing it is enough to register it,
    // so the server starts although no callback has been overridden.
    VennicFrameServerAPI plain;
    Server server(8);
    ASSERT_TRUE(server.ok);
    Client client(server, false);
    char buffer[64];
    EXPECT_EQ(errorOf([&] { client.api.readFrame("f", buffer, 64, nullptr, 0, nullptr, nullptr, false); }),
              "Not implemented");
    EXPECT_EQ(errorOf([&] { client.api.readFrame("f", buffer, 64, "P", 1, nullptr, nullptr, false); }),
              "Not implemented");
    EXPECT_EQ(errorOf([&] { client.api.writeFrame("f", "x", 1); }), "Not implemented");
    int count = 1;
    EXPECT_EQ(errorOf([&] { client.api.readStream("s", buffer, 64, 0, 1, count); }), "Not implemented");
    EXPECT_EQ(errorOf([&] { client.api.pullFile("f", "/var/tmp/never"); }), "Not implemented");
    // Invalidating the cache has a default that does not fail, so this call has to return without
    // an error.
    client.api.invalidateCache();
}

// ---------------------------------------------------------------------------
// The cache.

TEST(VennicFrameServerNetns, SecondReadIsAHitUntilInvalidatedOrOtherParameters)
{
    VENNIC_NAMESPACE_ONLY();
    qvtest::ScratchDir dir("cache");
    ToyFrames toy(dir.path());
    Server server(9);
    ASSERT_TRUE(server.ok);
    Client client(server, true);
    std::vector<char> buffer(1000);
    // The helper compares the bytes as well as making the read, so a hit that returned the frame
    // of other parameters would fail even if the number of reads were right.
    auto read = [&](const char* id, int size, const char* params) {
        client.api.readFrame(id, buffer.data(), size, params, params ? static_cast<unsigned>(std::strlen(params)) : 0,
                             nullptr, nullptr, false);
        EXPECT_EQ(std::string(buffer.data(), static_cast<size_t>(size)),
                  pattern(id, params ? params : "", static_cast<size_t>(size)));
    };
    read("c", 1000, "P1");
    read("c", 1000, "P1");
    EXPECT_EQ(toy.readsOf("c"), 1) << "the second read is a hit";
    read("c", 1000, "P2");
    read("c", 999, "P1");
    // The three reads are size 1000 with P1, size 1000 with P2 and size 999 with P1. Id,
    // parameters and size all have to match for a hit.
    EXPECT_EQ(toy.readsOf("c"), 3) << "other parameters or another size read again";
    client.api.invalidateCache();
    read("c", 1000, "P1");
    EXPECT_EQ(toy.readsOf("c"), 4) << "an invalidated frame is read again";

    // A read-ahead fills the cache for the read that follows.
    client.api.readFrame("", buffer.data(), 500, nullptr, 0, "ahead", nullptr, false);
    // A read-ahead gets no answer, so the only sign of it is the toy's record. The record is made
    // when the read begins, and a request that arrives before the read is finished shares it, so
    // the count stays at 1 either way.
    ASSERT_TRUE(qvtest::WaitFor([&] { return toy.readsOf("ahead") == 1; }));
    // The size must be the 500 given with the read-ahead, because another size would be a
    // different frame to the cache.
    read("ahead", 500, nullptr);
    EXPECT_EQ(toy.readsOf("ahead"), 1);
}

TEST(VennicFrameServerNetns, AtMostAllButOneEntriesReadAhead)
{
    VENNIC_NAMESPACE_ONLY();
    qvtest::ScratchDir dir("ahead");
    ToyFrames toy(dir.path());
    toy.hold();
    Server server(10, "FS", 7);
    Release release{toy};
    ASSERT_TRUE(server.ok);
    Raw raw(server.port());
    for (int i = 0; i < 7; ++i) ASSERT_TRUE(raw.send(nul({"ReadAhead", "block" + std::to_string(i), "64"})));
    // With 7 entries, 6 may be taken by read-ahead. All six stand at the gate, so none of their
    // entries can become free while the counts are checked.
    ASSERT_TRUE(qvtest::WaitFor([&] { return toy.blockedNow() == 6; }));
    // Commands of one connection are taken in order. The answer to this one shows that the seventh
    // read-ahead has been looked at, without which the counts below would prove nothing.
    ASSERT_TRUE(raw.send(nul({"InvalidateCache"})));
    EXPECT_EQ(raw.recv(1), std::string(1, '\0'));
    EXPECT_EQ(toy.blockedNow(), 6) << "the seventh read-ahead is skipped";
    EXPECT_EQ(toy.readsOf("block6"), 0);
    // The free worker still serves a frame nobody read ahead.
    ASSERT_TRUE(raw.send(nul({"ReadFrame", "plain", "16"})));
    // Were the last entry given to a read-ahead as well, this ordinary read would have nowhere to
    // go until the gate opened.
    EXPECT_EQ(raw.recv(17), std::string(1, '\0') + pattern("plain", "", 16));
    toy.release();
}

TEST(VennicFrameServerNetns, ManyClientsOfOneFrameAreServedAndAFullQueueIsRefused)
{
    VENNIC_NAMESPACE_ONLY();
    qvtest::ScratchDir dir("queue");
    ToyFrames toy(dir.path());
    toy.hold();
    Server server(11, "FS", 2);
    Release release{toy};
    ASSERT_TRUE(server.ok);
    // One client more than one frame's queue can hold. As they all want the same frame and the
    // gate is closed, nobody leaves the queue before the last one arrives.
    const size_t clients = VennicFrameCache::QUEUE_CAPACITY + 1;
    std::vector<std::unique_ptr<Raw>> raws;
    for (size_t i = 0; i < clients; ++i) {
        raws.emplace_back(new Raw(server.port()));
        ASSERT_TRUE(raws.back()->ok());
        // One at a time, so that the listener's short backlog never delays a connect.
        ASSERT_TRUE(qvtest::WaitFor([&] { return server.frames->context()->clientCount() == i + 1; }));
        ASSERT_TRUE(raws.back()->send(nul({"ReadFrame", "block-shared", "32"})));
    }
    // Exactly one finds the queue full, and is told so at once.
    const std::string busy = "Frame server busy: too many requests for one frame";
    size_t refused = 0;
    // Which client is refused is not fixed, so all of them are polled without waiting. While the
    // gate is closed a refusal is the only answer that can come, and this marks who got it.
    std::vector<bool> done(clients, false);
    ASSERT_TRUE(qvtest::WaitFor([&] {
        for (size_t i = 0; i < clients; ++i) {
            pollfd p{raws[i]->fd(), POLLIN, 0};
            if (!done[i] && ::poll(&p, 1, 0) > 0) {
                EXPECT_EQ(raws[i]->recv(busy.size() + 1), busy + std::string(1, '\0'));
                done[i] = true;
                ++refused;
            }
        }
        return refused >= 1;
    }));
    toy.release();
    std::string frame = std::string(1, '\0') + pattern("block-shared", "", 32);
    size_t served = 0;
    for (size_t i = 0; i < clients; ++i) {
        if (done[i]) {
            // The refusal was read only up to its NUL. The 32 zero bytes that stand in for the
            // frame are still to come and are taken here.
            EXPECT_EQ(raws[i]->recv(32), std::string(32, '\0'));
            continue;
        }
        served += raws[i]->recv(33) == frame;
    }
    EXPECT_EQ(refused, 1u);
    EXPECT_EQ(served, clients - 1);
    // All the clients that were served got their bytes from a single call to the plug-in.
    EXPECT_EQ(toy.readsOf("block-shared"), 1);
}

TEST(VennicFrameCacheExpiryNetns, AFrameIsReadAgainAfterTheTimeOut)
{
    VENNIC_NAMESPACE_ONLY();
    qvtest::ScratchDir dir("expiry");
    ToyFrames toy(dir.path());
    Server server(12);
    ASSERT_TRUE(server.ok);
    Client client(server, false);
    char buffer[64];
    client.api.readFrame("e", buffer, 64, nullptr, 0, nullptr, nullptr, false);
    client.api.readFrame("e", buffer, 64, nullptr, 0, nullptr, nullptr, false);
    // Two reads in quick succession reach the plug-in once, which shows that the frame was cached
    // and that the later read is due to its age.
    EXPECT_EQ(toy.readsOf("e"), 1);
    // 1200 ms is a little more than the time-out of 1 s this suite runs with, so the cached frame
    // is too old by the next read.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    client.api.readFrame("e", buffer, 64, nullptr, 0, nullptr, nullptr, false);
    EXPECT_EQ(toy.readsOf("e"), 2);
    EXPECT_EQ(std::string(buffer, 64), pattern("e", "", 64));
}

TEST(VennicFrameServer, StartFailsWithoutFrameCallbacksOrAFramePort)
{
    // The tests above run their servers in the namespaces, but this one runs in the ordinary
    // process. No server here gets as far as running, and the database name differs from the one
    // the other tests use.
    VennicDaemonInfo info = daemonAt(qvtest::TestPort(30), "NEVER");
    {
        VennicFrameServerAPI gone;  // the instance goes with it: none is left
    }
    {
        vclient::LogCapture& log = processLog();
        VennicFrameServer server(1, &info);
        EXPECT_FALSE(server.start());
        EXPECT_EQ(log.matching("Vennic Frame Server API not installed.").size(), 1u);
    }
    // Callbacks are in place again from here on, so the second failure can only come from the
    // port. The folder is never opened.
    ToyFrames toy("/nonexistent");
    int holder = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A listener holds the port even beside SO_REUSEADDR; the option lets it
    // take a port that connections of an earlier test still hold.
    int one = 1;
    ::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(qvtest::TestPort(30)));
    a.sin6_addr = in6addr_any;
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    vclient::LogCapture& log = processLog();
    VennicFrameServer server(1, &info);
    EXPECT_FALSE(server.start());
    EXPECT_EQ(log.matching("Failed running frame server: ").size(), 1u);
    // Stopping a server whose start has failed must return and not wait for a thread that was
    // never begun.
    server.stop();
    ::close(holder);
}

TEST(VennicFrameCache, FitsWithinATenth)
{
    // The second number may not exceed the first and must be more than nine tenths of it. Of 1000,
    // 901 fits and 900 does not, so a small frame does not tie up a much larger buffer.
    EXPECT_TRUE(VennicFrameCache::fits(1000, 1000));
    EXPECT_TRUE(VennicFrameCache::fits(1000, 901));
    EXPECT_FALSE(VennicFrameCache::fits(1000, 900));
    EXPECT_FALSE(VennicFrameCache::fits(1000, 1001));
}

// ---------------------------------------------------------------------------
// Redirection, admission, the socket file, stopping.

TEST(VennicFrameServerNetns, RedirectedReadAheadsSendTheClientToTheOtherDaemon)
{
    VENNIC_NAMESPACE_ONLY();
    qvtest::ScratchDir dir("redirect");
    ToyFrames toy(dir.path());
    // Both servers run in this process and call the same toy, so the toy's record alone cannot say
    // which of them read a frame. The checks on the client's entry and on the first cache settle
    // that.
    Server first(13, "FIRST"), second(14, "SECOND");
    ASSERT_TRUE(first.ok && second.ok);
    toy.target = second.info;
    for (const char* params : {"", "PQ"}) {
        std::string id = std::string("far-") + params;
        // The toy counts this down when it redirects. The first server's read-ahead takes it from
        // 1 to 0, and the second server's, for the same id, then finds 0 and reads the frame
        // itself.
        toy.redirects = 1;  // the first daemon redirects, the second keeps it
        Client client(first, false);
        std::vector<char> buffer(256);
        unsigned n = static_cast<unsigned>(std::strlen(params));
        client.api.readFrame("", buffer.data(), 256, n ? params : nullptr, n, id.c_str(), nullptr, false);
        ASSERT_TRUE(qvtest::WaitFor([&] { return toy.readsOf(id) == 1; })) << "read ahead on the second daemon";
        // The client must have replaced its record of the daemon with the second one's, port and
        // database both, before the read below is sent there.
        EXPECT_EQ(client.api.redirections().entry(0).info.getFramePort(), second.port());
        EXPECT_STREQ(client.api.redirections().entry(0).info.getDatabase(), "SECOND");
        client.api.readFrame(id.c_str(), buffer.data(), 256, n ? params : nullptr, n, nullptr, nullptr, false);
        EXPECT_EQ(std::string(buffer.data(), 256), pattern(id, params, 256));
        EXPECT_EQ(toy.readsOf(id), 1) << "served from the second daemon's cache";
        // The first server's cache was asked neither for the read-ahead nor for the frame. The sum
        // covers both rounds of the loop, as the server lives through them.
        EXPECT_EQ(first.cache().hits() + first.cache().misses(), 0u);
    }
}

TEST(VennicFrameServerNetns, OnlyAllowedClientsAreAdmittedOverTcp)
{
    VENNIC_NAMESPACE_ONLY();
    qvtest::ScratchDir dir("admit");
    ToyFrames toy(dir.path());
    daemonConfig().setString("Security", "AllowedClients", "10.0.0.0/8");
    Server server(15);
    daemonConfig().setString("Security", "AllowedClients", "");
    ASSERT_TRUE(server.ok);
    Raw refused(server.port());
    // Connecting and sending can succeed before the server has turned the client away. The refusal
    // shows only as a closed connection without an answer.
    ASSERT_TRUE(refused.send(nul({"InvalidateCache"})));
    EXPECT_EQ(refused.recv(1), "");
    EXPECT_TRUE(refused.closedByPeer());
    // The list of addresses applies to TCP. A client on the socket file has no address to compare,
    // and it is served by the same server.
    Raw local(server.socketFile());
    ASSERT_TRUE(local.send(nul({"InvalidateCache"})));
    EXPECT_EQ(local.recv(1), std::string(1, '\0'));
}

TEST(VennicFrameServerNetns, SomethingElseAtTheSocketPathLeavesTcpOnly)
{
    VENNIC_NAMESPACE_ONLY();
    qvtest::ScratchDir dir("squat");
    ToyFrames toy(dir.path());
    // The path is worked out from the same port and database that the server below will use, so
    // the file is in its way before it starts.
    std::string path = daemonAt(qvtest::TestPort(16), "FS").getMsgQName().c_str();
    writeFile(path, "not a socket");
    vclient::LogCapture& log = processLog();
    Server server(16);
    // The start still counts as a success without the socket file, and the file that was there
    // must be neither removed nor overwritten.
    ASSERT_TRUE(server.ok);
    EXPECT_FALSE(server.frames->context()->hasSocketFile());
    EXPECT_EQ(readFile(path), "not a socket");
    EXPECT_EQ(log.matching("the frame channel is served over TCP only").size(), 1u);
    Client client(server, true);
    client.api.invalidateCache();
    // The client was given the server's own database and so would prefer the socket file. It has
    // to fall back to TCP when no server is listening there.
    EXPECT_FALSE(client.connection.isLocalSocket());
    ::unlink(path.c_str());
}

TEST(VennicFrameServerNetns, StopEndsTheThreadWithClientsConnectedAndWorkersBusy)
{
    VENNIC_NAMESPACE_ONLY();
    qvtest::ScratchDir dir("stop");
    ToyFrames toy(dir.path());
    // The server is held by a pointer so that the test can destroy it inside the timed part while
    // the client connections are still open.
    auto server = std::make_unique<Server>(17);
    ASSERT_TRUE(server->ok);
    // The four connections cover the states a stop can meet: no command yet, half a method name, a
    // file transfer cut short, and a frame that a worker is still reading.
    Raw idle(server->port()), midToken(server->port()), pushing(server->port()), reading(server->socketFile());
    ASSERT_TRUE(midToken.send("Read"));
    ASSERT_TRUE(pushing.send(nul({"PushFile", "big", "1000000000"}) + "partial"));
    ASSERT_TRUE(reading.send(nul({"ReadFrame", "slow", "64"})));
    // From this moment the worker sleeps for 1.5 s inside the plug-in and cannot be interrupted.
    // The limit of 5 s below leaves room for that and for little waiting on clients.
    ASSERT_TRUE(qvtest::WaitFor([&] { return toy.readsOf("slow") == 1; }));
    auto start = std::chrono::steady_clock::now();
    server->frames->stop();
    // A second stop, and the destructor after it, must find nothing left to do.
    server->frames->stop();
    server.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_TRUE(idle.closedByPeer(1000));
    EXPECT_EQ(listing(dir.path()), "") << "the broken push left nothing";

    // Neither a record nor a cache size is given, so stop may not touch the record before the
    // server has started.
    VennicFrameServer never(0, nullptr);
    never.stop();  // before start: nothing to do
}

// The socket file in /var/tmp for this frame port ("" when none).
static std::string socketFileFor(int port)
{
    // The dot is part of the tail, so port 550 does not match a name that ends in 7550. The size
    // test comes before the subtraction because the sizes are unsigned and a short name would wrap
    // around to a huge position.
    std::string tail = "." + std::to_string(port), found;
    DIR* d = ::opendir("/var/tmp");
    if (d == nullptr) return "";
    while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n.compare(0, 8, "msgq.vn.") == 0 && n.size() > tail.size() &&
            n.compare(n.size() - tail.size(), tail.size(), tail) == 0)
            found = "/var/tmp/" + n;
    }
    ::closedir(d);
    return found;
}

TEST(VennicFrameServerNetns, TheToyDaemonServesFramesOnItsPortAndItsSocketFile)
{
    VENNIC_NAMESPACE_ONLY();
    qvtest::ScratchDir dir("daemon");
    ToyPlugIn plugIn;
    ToyFrames toy(dir.path());
    int framePort = qvtest::TestPort(20);
    ::setenv("VENNICD_TCP_NODE_PORT", std::to_string(qvtest::TestPort(21)).c_str(), 1);
    ::setenv("VENNICD_TCP_FRAME_PORT", std::to_string(framePort).c_str(), 1);
    // The value -1 stays until mainLoop returns, so a loop that never finished properly cannot be
    // mistaken for an exit code of 0.
    std::atomic<int> rc{-1};
    std::thread loop([&] {
        // The name is a string owned by the thread, because argv needs characters that may be
        // written to and that live as long as mainLoop runs. The null at the end is what a
        // program's argv has too.
        std::string name = "toyd";
        char* argv[] = {name.data(), nullptr};
        rc = plugIn.mainLoop(1, argv);
    });
    // The socket file is the sign that the daemon is serving. The result is kept and asserted only
    // after the join, because leaving the test with the thread still joinable would end the whole
    // program.
    bool up = qvtest::WaitFor([&] { return !socketFileFor(framePort).empty(); });
    std::string file = socketFileFor(framePort);
    // The prefix "/var/tmp/msgq.vn." has 17 characters. For "/var/tmp/msgq.vn.AB.7550" the length
    // is 24, and 24 - 17 - 4 - 1 leaves 2 characters, the database "AB"; the last 1 is the dot
    // before the port.
    if (up) {
        // The database is the part of the name between the prefix and the port.
        std::string database = file.substr(17, file.size() - 17 - std::to_string(framePort).size() - 1);
        writeFile(dir.path() + "/in", "daemon bytes");
        for (bool local : {false, true}) {
            Client client(framePort, database, local);
            std::string name = local ? "viaSocket" : "viaTcp";
            client.api.pushFile(name.c_str(), (dir.path() + "/in").c_str());
            EXPECT_EQ(client.connection.isLocalSocket(), local);
            client.api.pullFile(name.c_str(), (dir.path() + "/out").c_str());
            EXPECT_EQ(readFile(dir.path() + "/out"), "daemon bytes") << name;
        }
    }
    // Stopping and joining happen whether or not the daemon came up, and the variables are removed
    // after that, so a failure here does not leave fixed ports behind for later tests.
    plugIn.stop(true);
    loop.join();
    ::unsetenv("VENNICD_TCP_NODE_PORT");
    ::unsetenv("VENNICD_TCP_FRAME_PORT");
    ASSERT_TRUE(up) << "no socket file for frame port " << framePort;
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(socketFileFor(framePort), "") << "the socket file goes with the daemon";
}
