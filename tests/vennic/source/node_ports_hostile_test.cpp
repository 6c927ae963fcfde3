// Hostile peers against the real `manager`'s node port and frame port,
// inside network and mount namespaces the test makes: connections broken
// by urgent data, resets and half-closes, before and after the login.
// Throughout, a well-behaved client is served and the manager holds no
// descriptor for a connection that ended.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../../e2e/programs_fixture.h"
#include "../vennic_netns.h"
#include "../vennic_network_env.h"
#include "node_port_lines.h"
#include "queue_e2e_fixture.h"
#include "rcApi/rcCommand.h"
#include "rcApi/rcConnectionInfo.h"
#include "loopback_connect.h"
#include "test_support.h"

using namespace std::chrono_literals;

namespace {

// One raw TCP connection to a port on 127.0.0.1.
class Raw {
public:
    explicit Raw(int port) : fd_(qvtest::ConnectLoopback(port)) {}
    ~Raw()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Raw(const Raw&) = delete;
    Raw& operator=(const Raw&) = delete;

    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    bool send(const std::string& bytes, int flags = 0)
    {
        return ::send(fd_, bytes.data(), bytes.size(), flags | MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // Closes with a reset instead of an orderly end.
    void reset()
    {
        linger l{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        ::close(fd_);
        fd_ = -1;
    }
    // Reads until `needle` arrived; false when the peer closed or the limit
    // ran out first.
    bool readUntil(const std::string& needle, std::chrono::milliseconds limit)
    {
        auto end = std::chrono::steady_clock::now() + limit;
        while (seen_.find(needle) == std::string::npos) {
            if (!readSome(end))
                return false;
        }
        return true;
    }
    // True when the peer ended the connection within the limit.
    bool endedByPeer(std::chrono::milliseconds limit)
    {
        auto end = std::chrono::steady_clock::now() + limit;
        while (!ended_)
            if (!readSome(end))
                return ended_;
        return true;
    }
    const std::string& seen() const { return seen_; }

private:
    bool readSome(std::chrono::steady_clock::time_point end)
    {
        while (fd_ >= 0 && !ended_) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            const int wait = static_cast<int>(std::max<long long>(left.count(), 0));
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, wait) <= 0) {
                if (wait == 0)
                    return false;
                continue;
            }
            char buf[4096];
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) {
                ended_ = true;
                return false;
            }
            seen_.append(buf, static_cast<size_t>(n));
            return true;
        }
        return false;
    }

    int fd_ = -1;
    bool ended_ = false;
    std::string seen_;
};

using qvnode::Line;
using qvnode::LoginLine;

// Connected sockets of this namespace whose local port is `port` and that a
// process still holds (an inode): the server's end of its connections.
int HeldConnections(int port)
{
    int held = 0;
    qvnode::ForEachTcpRow([&](const qvnode::TcpRow& row) {
        const size_t colon = row.local.rfind(':');
        if (colon == std::string::npos || std::stoi(row.local.substr(colon + 1), nullptr, 16) != port)
            return;
        if (row.state != "0A" && row.inode != "0")  // not the listener, not an orphan
            ++held;
    });
    return held;
}

class NodePortsHostile : public qvnode::NodeTreeE2E {
protected:
    // The manager with its node server, serving on loopback.
    void StartManager() { StartLoopbackManager(manager); }

    // A well-behaved client of the node port lists the root.
    void ExpectNodeClientServed()
    {
        qvnode::Ran listed = Client({"list", "/"});
        EXPECT_EQ(listed.status, 0) << listed.err;
        EXPECT_NE(listed.out.find("/jobs\tJobs\n"), std::string::npos) << listed.out;
    }

    // A well-behaved client of the frame port gets its answer.
    void ExpectFrameClientServed()
    {
        Raw good(framePort);
        ASSERT_TRUE(good.ok());
        ASSERT_TRUE(good.send(std::string("InvalidateCache") + '\0'));
        EXPECT_TRUE(good.readUntil(std::string(1, '\0'), 10s)) << good.seen();
    }

    std::unique_ptr<qve2e::Child> manager;
};

TEST_F(NodePortsHostile, InNamespaces)
{
    vnetns::ExpectPassesInNamespace("NodePortsHostileNetns.*",
                                    std::string("mount -t tmpfs tmpfs /var/tmp && ") + vnetns::loopbackSetup());
}

class NodePortsHostileNetns : public NodePortsHostile {};

// Urgent data, a reset or a half-close ends a connection of either port at
// once, before and after the login: the manager closes its end (the peer
// that is still there sees the end) and holds no descriptor for it, and
// good clients are served after.
TEST_F(NodePortsHostileNetns, BrokenConnectionsAreClosedAndFreedAtOnce)
{
    VENNIC_NAMESPACE_ONLY();
    StartManager();
    enum Way { URGENT, RESET, HALF_CLOSE };
    struct Case {
        const char* name;
        bool framePort;
        bool login;
        Way way;
    } const cases[] = {
        {"node port, urgent data before the login", false, false, URGENT},
        {"node port, urgent data after the login", false, true, URGENT},
        {"node port, reset before the login", false, false, RESET},
        {"node port, reset after the login", false, true, RESET},
        {"node port, half-close before the login", false, false, HALF_CLOSE},
        {"node port, half-close after the login", false, true, HALF_CLOSE},
        {"frame port, urgent data", true, false, URGENT},
        {"frame port, reset", true, false, RESET},
        {"frame port, half-close", true, false, HALF_CLOSE},
    };
    constexpr int kPerCase = 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int port = c.framePort ? framePort : nodePort;
        std::vector<std::unique_ptr<Raw>> conns;
        for (int i = 0; i < kPerCase; ++i) {
            conns.push_back(std::make_unique<Raw>(port));
            Raw& r = *conns.back();
            ASSERT_TRUE(r.ok());
            if (c.login) {
                ASSERT_TRUE(r.send(LoginLine()));
                ASSERT_TRUE(r.readUntil("\n", 10s)) << r.seen();
                ASSERT_EQ(r.seen().rfind("ok", 0), 0u) << r.seen();
            }
        }
        ASSERT_TRUE(qvtest::WaitFor([&] { return HeldConnections(port) >= kPerCase; }, 10s));
        for (auto& r : conns) {
            switch (c.way) {
            case URGENT: ASSERT_TRUE(r->send("!", MSG_OOB)); break;
            case RESET: r->reset(); break;
            case HALF_CLOSE: ASSERT_EQ(::shutdown(r->fd(), SHUT_WR), 0); break;
            }
        }
        if (c.way != RESET) {
            // One limit for the whole batch, so that a manager that never
            // closes fails in bounded time.
            const auto until = std::chrono::steady_clock::now() + 10s;
            int ended = 0;
            for (auto& r : conns)
                ended += r->endedByPeer(std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::max(until - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration(0))));
            EXPECT_EQ(ended, kPerCase);
        }
        // Our ends are still open: only the manager's close frees its own.
        EXPECT_TRUE(qvtest::WaitFor([&] { return HeldConnections(port) == 0; }, 10s)) << HeldConnections(port);
        ExpectNodeClientServed();
        ExpectFrameClientServed();
    }
    EXPECT_TRUE(manager->Running());
}

// Connections that never log in, silent or with a part of a line, are
// ended by the node port; a connection that logged in and idles stays.
TEST_F(NodePortsHostileNetns, NoLoginMeansNoConnection)
{
    VENNIC_NAMESPACE_ONLY();
    StartManager();
    Raw member(nodePort);
    ASSERT_TRUE(member.send(LoginLine()));
    ASSERT_TRUE(member.readUntil("\n", 10s)) << member.seen();
    std::vector<std::unique_ptr<Raw>> loris;
    for (int i = 0; i < 20; ++i) {
        loris.push_back(std::make_unique<Raw>(nodePort));
        ASSERT_TRUE(loris.back()->ok());
        if (i % 2 == 1)
            ASSERT_TRUE(loris.back()->send("sync 0 _lo"));
    }
    // The limit is 10 s; the slack covers a loaded machine.
    const auto until = std::chrono::steady_clock::now() + 40s;
    int ended = 0;
    for (auto& r : loris)
        ended += r->endedByPeer(std::chrono::duration_cast<std::chrono::milliseconds>(
            std::max(until - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration(0))));
    EXPECT_EQ(ended, 20);
    EXPECT_FALSE(member.endedByPeer(0ms));
    ASSERT_TRUE(member.send(Line("_ping", "")));
    EXPECT_TRUE(member.readUntil("\nok", 10s)) << member.seen();
    ExpectNodeClientServed();
}

// A burst of connects while the manager takes none (it is stopped) is
// queued whole by the system: every connect completes, none waits for a
// retry of its handshake; all are served once the manager runs again.
TEST_F(NodePortsHostileNetns, ABurstOfConnectsIsQueuedWhole)
{
    VENNIC_NAMESPACE_ONLY();
    StartManager();
    constexpr int kBurst = 60;
    std::vector<int> fds;
    ASSERT_EQ(::kill(manager->Pid(), SIGSTOP), 0);
    for (int i = 0; i < kBurst; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(nodePort));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        fds.push_back(fd);
    }
    // A dropped handshake is first retried after a second: well within
    // this wait no connect completes that the queue did not take.
    ::usleep(300 * 1000);
    int connected = 0;
    for (int fd : fds) {
        pollfd p{fd, POLLOUT, 0};
        int error = 0;
        socklen_t len = sizeof error;
        if (::poll(&p, 1, 0) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0)
            ++connected;
    }
    ::kill(manager->Pid(), SIGCONT);
    EXPECT_EQ(connected, kBurst);
    for (int fd : fds)
        ::close(fd);
    ExpectNodeClientServed();
}

}  // namespace
