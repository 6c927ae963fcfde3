// The server handle's frame operations against the test daemon (for the
// daemon record) and a frame-server stand-in on the default frame port,
// inside network and mount namespaces with a private /var/tmp: the version
// gates, whole-file transfers over TCP and over the daemon's local socket
// file, and abort.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "../../vennic_frame_peer.h"
#include "VennicFrameChannel.h"
#include "VennicServerHandle.h"
#include "VennicServerImp.h"
#include "vennic_node_fixture.h"

namespace {

using vframe::readFile;
using vframe::writeFile;

// The daemon's record gives frame port 0, for which the client falls back to this port, so the
// peer has to listen exactly here. A fixed port is one reason these tests need a network of their
// own.
constexpr int kFramePort = VennicRawDataClientConnection::DEFAULT_FRAME_PORT;
// The test daemon's record: database TESTDB, frame port 0.
const char* const kSocketFile = "/var/tmp/msgq.vn.TESTDB.0";

// Keeps one test daemon in slot 0 for the whole test. Each test starts its own frame peer, since
// some of them depend on when it appears.
class VennicFrameHandlesNetns : public vnode::NodeTest {
protected:
    void SetUp() override
    {
        vnode::NodeTest::SetUp();
        // A skip or failure in the base SetUp() does not end this function by itself; without the
        // check a daemon would be started in an unprepared environment.
        if (IsSkipped() || HasFatalFailure()) return;
        d_ = daemon(0);
    }
    void TearDown() override
    {
        // The daemon goes before the base class takes down what it runs in. After a skipped
        // SetUp() the pointer is null and the reset does nothing.
        d_.reset();
        vnode::NodeTest::TearDown();
    }
    // The version has to be set before the handle is first used, because a connection keeps the
    // record it reads and would not see a later change.
    std::unique_ptr<VennicServerHandle> handle(int major, int minor, int maint, int build)
    {
        d_->setVersion(major, minor, maint, build);
        return std::make_unique<VennicServerHandle>(idOf(0));
    }
    std::unique_ptr<vtest::TestDaemon> d_;
};

}  // namespace

TEST(VennicFrameHandlesTest, InNamespace)
{
    // The pattern selects the fixture's tests by name, so renaming the fixture without changing it
    // would leave them out of the run. The tmpfs gives the socket file a directory of its own.
    vnetns::ExpectPassesInNamespace("VennicFrameHandlesNetns.*",
                                    std::string(vnetns::loopbackSetup()) + " && mount -t tmpfs tmpfs /var/tmp");
}

// Each row holds a version, the requests that invalidateCache() and a 4096-byte read with
// parameters should cause, and whether files and streams are supported. InvalidateCache starts at
// 2012.0.0 build 5120, so 5119 sends none, while 2012.0.1 passes with build 0 because the
// maintenance number counts first. Older daemons get the read without its parameters, and before
// 2009.1 an acknowledged one.
TEST_F(VennicFrameHandlesNetns, VersionGatesDecideWhatIsSent)
{
    vframe::FramePeer peer(kFramePort);
    ASSERT_TRUE(peer.ok());
    peer.setFrame("f", "frame");
    qvtest::ScratchDir dir("gates");
    std::string local = dir.path() + "/l";
    char buffer[4096];
    struct Case {
        int v[4];
        std::vector<std::string> sent;
        bool pulled;
    } cases[] = {
        {{2012, 0, 0, 5119}, {"ReadFrameParamsNoAck f 4096 2 [pp]"}, true},
        {{2012, 0, 0, 5120}, {"InvalidateCache", "ReadFrameParamsNoAck f 4096 2 [pp]"}, true},
        {{2012, 0, 1, 0}, {"InvalidateCache", "ReadFrameParamsNoAck f 4096 2 [pp]"}, true},
        {{2010, 0, 0, 0}, {"ReadFrameParamsNoAck f 4096 2 [pp]"}, true},
        {{2009, 1, 0, 0}, {"ReadFrameNoAck f 4096"}, true},
        {{2009, 0, 9, 0}, {"ReadFrame f 4096"}, true},
        {{2007, 1, 0, 0}, {"ReadFrame f 4096"}, true},
        {{2007, 0, 9, 999}, {"ReadFrame f 4096"}, false},
    };
    // Raised before use, so the rows take slots from 11 up and stay clear of the fixture's daemon
    // in slot 0.
    int slot = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.v[0]) + "." + std::to_string(c.v[1]) + "." + std::to_string(c.v[2]) + " build " +
                     std::to_string(c.v[3]));
        // A daemon of its own per case: a connection keeps the record it read.
        auto d = daemon(++slot);
        d->setVersion(c.v[0], c.v[1], c.v[2], c.v[3]);
        auto server = std::make_unique<VennicServerHandle>(idOf(slot));
        peer.clearLog();
        peer.setFile("/r", "remote");
        // Returns true even where the row expects no InvalidateCache: for an older daemon there is
        // simply nothing to send.
        EXPECT_TRUE(server->invalidateCache());
        EXPECT_TRUE(server->readFrame("f", "pp", 2, buffer, sizeof(buffer), nullptr, nullptr)) << server->lastError();
        EXPECT_STREQ(buffer, "frame");
        bool pulled = server->pullFile("/r", local.c_str());
        EXPECT_EQ(pulled, c.pulled);
        int count = 1;
        EXPECT_EQ(server->readStream("f", buffer, sizeof(buffer), 0, 1, &count), c.pulled);
        EXPECT_EQ(server->pushFile("/w", local.c_str()), c.pulled);
        // A supporting daemon gets three more requests. The push depends on the pull before it:
        // the local file then holds "remote", hence the 6 in PushFile.
        std::vector<std::string> sent = c.sent;
        if (c.pulled) {
            sent.insert(sent.end(), {"PullFile /r 262144", "ReadStream f 4096 0 1 1", "PushFile /w 6"});
        } else {
            // Below 2007.1 the calls are refused on the client's side with this system text, and
            // the request log stays as the read left it.
            EXPECT_STREQ(server->lastError(), std::strerror(EACCES));
        }
        EXPECT_EQ(peer.requests(), sent);
        server.reset();
    }
}

TEST_F(VennicFrameHandlesNetns, FilesTravelOverTheLocalSocketFileWhenItIsTrusted)
{
    vframe::FramePeer tcp(kFramePort);
    ASSERT_TRUE(tcp.ok());
    qvtest::ScratchDir dir("local");
    std::string src = dir.path() + "/src";
    std::string back = dir.path() + "/back";
    // Longer than one block of 262144 bytes, so the transfer takes more than a single piece.
    writeFile(src, std::string(300000, 'q'));
    {
        // Lives in this block alone, because the symlink further down can be made only when the
        // path is free again.
        vframe::FramePeer local{std::string(kSocketFile)};
        ASSERT_TRUE(local.ok());
        auto server = handle(2013, 1, 0, 6115);
        ASSERT_TRUE(server->pushFile("/x", src.c_str())) << server->lastError();
        ASSERT_TRUE(server->pullFile("/x", back.c_str())) << server->lastError();
        EXPECT_EQ(readFile(back), readFile(src));
        EXPECT_EQ(local.requests(), (std::vector<std::string>{"PushFile /x 300000", "PullFile /x 262144"}));
        EXPECT_TRUE(server->imp()->frameConnection()->isLocalSocket());
    }
    EXPECT_TRUE(tcp.requests().empty());

    // A link to a socket, and a plain file, are passed over for TCP.
    vframe::FramePeer elsewhere{std::string("/var/tmp/real.sock")};
    ASSERT_EQ(::symlink("/var/tmp/real.sock", kSocketFile), 0);
    {
        vclient::LogCapture log;
        auto server = handle(2013, 1, 0, 6115);
        ASSERT_TRUE(server->pushFile("/y", src.c_str())) << server->lastError();
        EXPECT_FALSE(server->imp()->frameConnection()->isLocalSocket());
        EXPECT_TRUE(log.matching("socket pipe").empty()) << "no warning for an untrusted file";
    }
    ::unlink(kSocketFile);
    writeFile(kSocketFile, "not a socket");
    {
        // A new handle is needed for each state of the path, as an open connection would go on
        // using the way it had already chosen.
        auto server = handle(2013, 1, 0, 6115);
        ASSERT_TRUE(server->pushFile("/z", src.c_str())) << server->lastError();
    }
    ::unlink(kSocketFile);
    EXPECT_TRUE(elsewhere.requests().empty());
    EXPECT_EQ(tcp.requests(), (std::vector<std::string>{"PushFile /y 300000", "PushFile /z 300000"}));
}

TEST_F(VennicFrameHandlesNetns, AMissingFrameServerFailsAndALaterCallTriesAgain)
{
    auto server = handle(2013, 1, 0, 6115);
    char buffer[16];
    // No peer is listening yet, so opening the frame channel fails. The same handle succeeds
    // below, which shows that the failure is not remembered.
    EXPECT_FALSE(server->readFrame("f", buffer, sizeof(buffer), nullptr, nullptr));
    EXPECT_STRNE(server->lastError(), "");
    vframe::FramePeer peer(kFramePort);
    peer.setFrame("f", "now");
    EXPECT_TRUE(server->readFrame("f", buffer, sizeof(buffer), nullptr, nullptr)) << server->lastError();
    EXPECT_STREQ(buffer, "now");

    // No daemon record: false with the record step's text, nothing sent.
    VennicServerHandle nowhere(idOf(5));
    EXPECT_FALSE(nowhere.pushFile("/a", "/b"));
    EXPECT_STRNE(nowhere.lastError(), "");
    // The frame connection is made only after a daemon record has been read, so here there is none
    // at all.
    EXPECT_EQ(nowhere.imp()->frameConnection(), nullptr);
}

TEST_F(VennicFrameHandlesNetns, AbortEndsABlockedTransferAndDisconnectClosesTheChannel)
{
    vframe::FramePeer peer(kFramePort);
    peer.setHang("/stuck");
    // The handle is shared with the aborting thread, which is joined before the handle is used
    // again.
    auto server = handle(2013, 1, 0, 6115);
    qvtest::ScratchDir dir("abort");
    // Open first: abort cancels only what is blocked.
    ASSERT_TRUE(server->invalidateCache()) << server->lastError();
    auto start = std::chrono::steady_clock::now();
    std::thread aborter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        server->abort("test");
    });
    EXPECT_FALSE(server->pullFile("/stuck", (dir.path() + "/f").c_str()));
    aborter.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_FALSE(std::ifstream(dir.path() + "/f").good()) << "nothing is left of the aborted pull";

    // An aborted transfer does not spoil the handle; the next request opens the channel again.
    ASSERT_TRUE(server->invalidateCache()) << server->lastError();
    server->disconnect();
    // disconnect() closes the connection but keeps the object, so it can still be asked for its
    // state.
    EXPECT_FALSE(server->imp()->frameConnection()->isConnected());
}
