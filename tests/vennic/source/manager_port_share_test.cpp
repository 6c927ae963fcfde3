// The manager port shared between accounts, against the real `manager`
// inside network and mount namespaces the test makes:
//   - another local account that binds to 170 loopback addresses holds its
//     one share of the sessions, and root is served beside it;
//   - a connection's set-up takes about as long with thousands of others'
//     connections held as with none (the peer check costs the same for
//     every connection).
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "../vennic_netns.h"
#include "account_flood.h"
#include "loopback_connect.h"
#include "queue_e2e_fixture.h"
#include "test_support.h"

using namespace std::chrono_literals;

namespace {

constexpr uid_t kNobody = 65534;

// The manager port's login line, padded past the manager's first look at
// the bytes, so that the session is classed at once.
const std::string kLogin = "new login" + std::string(60, ' ') + "\r\n";

// Root's login on the manager port from 127.0.0.1: the reply's first line
// ("" when none came within the limit), and how long connect and reply took.
struct Login {
    std::string reply;
    std::chrono::microseconds took{0};
};

Login LogIn(int port)
{
    Login result;
    const auto start = std::chrono::steady_clock::now();
    const int fd = qvtest::ConnectLoopback(port);
    if (fd < 0)
        return result;
    std::string seen;
    if (::send(fd, kLogin.data(), kLogin.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(kLogin.size())) {
        const auto deadline = start + 10s;
        while (seen.find("\r\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 200) <= 0)
                continue;
            char buf[512];
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            seen.append(buf, static_cast<size_t>(n));
        }
    }
    result.took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    ::close(fd);
    result.reply = seen.substr(0, seen.find("\r\n"));
    return result;
}

// The median set-up time of `count` logins of root, each answered "200".
std::chrono::microseconds MedianLogin(int port, int count)
{
    std::vector<std::chrono::microseconds> took;
    for (int i = 0; i < count; ++i) {
        const Login l = LogIn(port);
        EXPECT_EQ(l.reply.rfind("200 ", 0), 0u) << "login " << i << ": " << l.reply;
        took.push_back(l.took);
    }
    std::sort(took.begin(), took.end());
    return took[took.size() / 2];
}

class ManagerPortShare : public qvnode::NodeTreeE2E {
protected:
    std::unique_ptr<qve2e::Child> manager;
};

TEST_F(ManagerPortShare, InNamespaces)
{
    vnetns::ExpectPassesInNamespace("ManagerPortShareNetns.*",
                                    std::string("mount -t tmpfs tmpfs /var/tmp && ") + vnetns::loopbackSetup());
}

class ManagerPortShareNetns : public ManagerPortShare {};

// The manager with 128 sessions (an open-file limit of 256): another
// account's 170 connections from 170 loopback addresses, each logged in,
// hold its share of 64 and no more; root logs in beside them, and the
// refusals leave a few log lines that name the account.
TEST_F(ManagerPortShareNetns, AnAccountsManyAddressesLeaveRootServed)
{
    VENNIC_NAMESPACE_ONLY();
    StartLoopbackManager(manager, "", "",
                         {"/bin/sh", "-c", "ulimit -n 256 && exec " + qve2e::Quote(qve2e::kManager)});
    ASSERT_NE(Log().find("Client sessions: 128 at once"), std::string::npos) << Log();

    qvnode::AccountFlood flood(kNobody, {mport}, 170, 170, kLogin);
    ASSERT_TRUE(flood.started());
    const qvnode::AccountFlood::Counts c = flood.Report();
    EXPECT_EQ(c.failed, 0);
    EXPECT_EQ(c.open, 64);
    EXPECT_EQ(c.ended, 170 - 64);
    // Root is served while the flood holds what it got.
    for (int i = 0; i < 5; ++i) {
        const Login l = LogIn(mport);
        EXPECT_EQ(l.reply.rfind("200 ", 0), 0u) << "root's login " << i << ": " << l.reply;
    }
    EXPECT_EQ(flood.Report().open, c.open) << "the flood was open while root was served";
    const std::string log = Log();
    size_t lines = 0;
    for (size_t at = log.find("Connections of local account nobody"); at != std::string::npos;
         at = log.find("Connections of local account nobody", at + 1))
        ++lines;
    EXPECT_GE(lines, 1u) << log;
    EXPECT_LE(lines, 4u) << log;
}

// Root's connection set-up (connect, login, its reply) with 2 000 sessions
// of another account held takes at most a few times as long as with none:
// the peer check reads no list that others' connections make longer.
TEST_F(ManagerPortShareNetns, SetUpTimeDoesNotGrowWithHeldConnections)
{
    VENNIC_NAMESPACE_ONLY();
#ifdef __SANITIZE_ADDRESS__
    constexpr int kHeld = 1000;
#else
    constexpr int kHeld = 2000;
#endif
    constexpr int kLogins = 31;
    // No share, so that every connection of the flood is held.
    StartLoopbackManager(manager, "<MaxSessionsPerAddress>0</MaxSessionsPerAddress>");
    MedianLogin(mport, 5);  // warmed up
    const auto floor = MedianLogin(mport, kLogins);

    qvnode::AccountFlood flood(kNobody, {mport}, kHeld, 100, kLogin);
    ASSERT_TRUE(flood.started());
    const qvnode::AccountFlood::Counts c = flood.Report();
    ASSERT_EQ(c.open, kHeld) << "failed " << c.failed << ", ended " << c.ended;
    const auto held = MedianLogin(mport, kLogins);
    EXPECT_EQ(flood.Report().open, kHeld);
    // Generous: a loaded machine's noise, not the cost of a scan of the
    // process's descriptors, stays within it.
    EXPECT_LE(held.count(), 3 * floor.count() + 1500)
        << "median set-up " << floor.count() << " us with none held, " << held.count() << " us with " << kHeld;
}

}  // namespace
