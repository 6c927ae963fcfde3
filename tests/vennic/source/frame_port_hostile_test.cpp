// Hostile peers against the real `manager`'s frame port, inside network and
// mount namespaces the test makes: a client that drips a command a byte at
// a time and a client that asks for big frames and never reads them. A
// well-behaved client is answered while the attacker's command is still
// open; what is asserted is that order, never a time.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../../e2e/programs_fixture.h"
#include "../server/api/vennic_frame_fixture.h"
#include "../vennic_netns.h"
#include "queue_e2e_fixture.h"
#include "test_support.h"

using namespace std::chrono_literals;
using vfs::nul;
using vfs::Raw;

namespace {

// True while the peer has neither closed nor reset the connection.
bool StillOpen(int fd)
{
    pollfd p{fd, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) == 0;
}

// A client that sends a command's first bytes and then one more byte every
// 200 ms, never finishing it, until it is stopped or the peer closes.
class Dripper {
public:
    explicit Dripper(int port) : raw_(port)
    {
        opened_ = raw_.ok() && raw_.send(std::string("ReadFrame") + '\0' + "x");
        thread_ = std::thread([this] {
            while (!stop_ && opened_) {
                std::this_thread::sleep_for(200ms);
                if (!StillOpen(raw_.fd()) || !raw_.send("x")) {
                    closed_ = true;
                    return;
                }
            }
        });
    }
    ~Dripper()
    {
        stop_ = true;
        thread_.join();
    }
    bool opened() const { return opened_; }
    bool closedByPeer() const { return closed_; }

private:
    Raw raw_;
    bool opened_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<bool> closed_{false};
    std::thread thread_;
};

class FramePortHostile : public qvnode::NodeTreeE2E {
protected:
    void StartManager() { StartLoopbackManager(manager); }

    std::unique_ptr<qve2e::Child> manager;
};

TEST_F(FramePortHostile, InNamespaces)
{
    vnetns::ExpectPassesInNamespace("FramePortHostileNetns.*",
                                    std::string("mount -t tmpfs tmpfs /var/tmp && ") + vnetns::loopbackSetup());
}

class FramePortHostileNetns : public FramePortHostile {};

// A command dripped a byte at a time keeps no one else waiting; it is
// ended when the whole command has not come within the command limit
// although its bytes never stop, while a connection that idles between
// commands is kept.
TEST_F(FramePortHostileNetns, ACommandDrippedAByteAtATimeHoldsNoOneUp)
{
    VENNIC_NAMESPACE_ONLY();
    StartManager();
    Raw idle(framePort);
    ASSERT_TRUE(idle.send(nul({"InvalidateCache"})));
    ASSERT_EQ(idle.recv(1, 10000), std::string(1, '\0'));

    Dripper dripper(framePort);
    ASSERT_TRUE(dripper.opened());
    // The manager is reading the dripped command by now.
    std::this_thread::sleep_for(500ms);
    Raw good(framePort);
    ASSERT_TRUE(good.ok());
    ASSERT_TRUE(good.send(nul({"InvalidateCache"})));
    EXPECT_EQ(good.recv(1, 60000), std::string(1, '\0'));
    EXPECT_FALSE(dripper.closedByPeer()) << "the good client was answered only after the dripping one was ended";

    EXPECT_TRUE(qvtest::WaitFor([&] { return dripper.closedByPeer(); }, 40s))
        << "a command that never ends is never given up";
    EXPECT_TRUE(StillOpen(idle.fd()));
    ASSERT_TRUE(idle.send(nul({"InvalidateCache"})));
    EXPECT_EQ(idle.recv(1, 10000), std::string(1, '\0'));
    EXPECT_TRUE(manager->Running());
}

// Reads of 1 GiB frames that their client never takes keep no one else
// waiting, neither a client of other commands nor one reading a frame.
TEST_F(FramePortHostileNetns, BigFrameReadsLeftUnreadHoldNoOneUp)
{
    VENNIC_NAMESPACE_ONLY();
    StartManager();
    const std::string big = nul({"ReadFrame", "big", std::to_string(1 << 30)});
    std::vector<std::unique_ptr<Raw>> greedy;
    for (int i = 0; i < 3; ++i) {
        greedy.push_back(std::make_unique<Raw>(framePort));
        ASSERT_TRUE(greedy.back()->send(big + big + big));
    }
    std::this_thread::sleep_for(500ms);
    Raw good(framePort);
    ASSERT_TRUE(good.ok());
    ASSERT_TRUE(good.send(nul({"InvalidateCache"})));
    EXPECT_EQ(good.recv(1, 60000), std::string(1, '\0'));
    // The plug-in reads no frames: the text, then as many zeros as asked.
    ASSERT_TRUE(good.send(nul({"ReadFrame", "small", "16"})));
    EXPECT_EQ(good.recv(16 + 16, 60000), std::string("Not implemented") + '\0' + std::string(16, '\0'));
    for (auto& g : greedy)
        EXPECT_TRUE(StillOpen(g->fd())) << "the good client was answered only after a greedy one was ended";
    EXPECT_TRUE(manager->Running());
}

}  // namespace
