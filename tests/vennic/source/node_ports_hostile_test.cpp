// Hostile peers against the real `manager`'s node port and frame port,
// inside network and mount namespaces the test makes: connections broken
// by urgent data, resets and half-closes, before and after the login, and
// floods of another local account from many loopback addresses.
// Throughout, a well-behaved client is served and the manager holds no
// descriptor for a connection that ended.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <grp.h>
#include <signal.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "../../e2e/programs_fixture.h"
#include "../vennic_netns.h"
#include "../vennic_network_env.h"
#include "account_child.h"
#include "account_flood.h"
#include "node_port_lines.h"
#include "queue_e2e_fixture.h"
#include "rcApi/rcCommand.h"
#include "rcApi/rcConnectionInfo.h"
#include "loggerBase/CoMsgTally.h"
#include "loopback_connect.h"
#include "test_support.h"

using namespace std::chrono_literals;

namespace {

// One raw TCP connection to a port on 127.0.0.1 (from 127.0.0.1, or from
// the local address `from`).
class Raw {
public:
    explicit Raw(int port) : fd_(qvtest::ConnectLoopback(port)) {}
    Raw(const char* from, int port) : fd_(qvtest::ConnectLoopback(port, from)) {}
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
    // (Looking from byte `from` of what arrived.)
    bool readUntil(const std::string& needle, std::chrono::milliseconds limit, size_t from = 0)
    {
        auto end = std::chrono::steady_clock::now() + limit;
        while (seen_.find(needle, from) == std::string::npos) {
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
using qvnode::AccountFlood;
using qvnode::FloodRoute;

constexpr uid_t kNobody = 65534;

// Another local account's connect-and-close flood: a child running as
// `uid` connects `count` times to 127.0.0.1:`port` (from 127.0.1.1 up to
// 127.0.1.100 in turn) and closes each connection at once, with a reset
// when `reset` is set. The connects that completed (-1 when the child did
// not report).
int ConnectAndClose(uid_t uid, int port, int count, bool reset)
{
    int result[2];
    if (::pipe2(result, O_CLOEXEC) != 0)
        return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(result[0]);
        ::alarm(120);
        if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0)
            ::_exit(3);
        int done = 0;
        for (int i = 0; i < count; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in from{};
            from.sin_family = AF_INET;
            from.sin_addr.s_addr = htonl((127u << 24) | (1u << 8) | static_cast<unsigned>(i % 100 + 1));
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(static_cast<uint16_t>(port));
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
                ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0)
                ++done;
            if (fd >= 0 && reset) {
                linger l{1, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
            }
            if (fd >= 0)
                ::close(fd);
        }
        (void)!::write(result[1], &done, sizeof done);
        ::_exit(0);
    }
    ::close(result[1]);
    int done = -1;
    pollfd p{result[0], POLLIN, 0};
    if (pid < 0 || ::poll(&p, 1, 120000) != 1 || ::read(result[0], &done, sizeof done) != sizeof done)
        done = -1;
    ::close(result[0]);
    if (pid > 0) {
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
    return done;
}

// The log's lines.
int LineCount(const std::string& text)
{
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

// Calls f(state, unread bytes, inode) for every socket of this namespace's
// TCP tables whose local port is `port`.
template <typename F>
void ForEachSocket(int port, F f)
{
    qvnode::ForEachTcpRow([&](const qvnode::TcpRow& row) {
        const size_t colon = row.local.rfind(':');
        if (colon == std::string::npos || std::stoi(row.local.substr(colon + 1), nullptr, 16) != port)
            return;
        f(row.state, row.unread, row.inode);
    });
}

// Connected sockets of this namespace whose local port is `port` and that a
// process still holds (an inode): the server's end of its connections.
int HeldConnections(int port)
{
    int held = 0;
    ForEachSocket(port, [&](const std::string& state, long, const std::string& inode) {
        if (state != "0A" && inode != "0")  // not the listener, not an orphan
            ++held;
    });
    return held;
}

// Bytes that arrived on connections to `port` and that the server has not
// read yet.
long UnreadBytes(int port)
{
    long unread = 0;
    ForEachSocket(port, [&](const std::string& state, long queued, const std::string&) {
        if (state != "0A")
            unread += queued;
    });
    return unread;
}

// Connections waiting in the accept queue of the listener on `port`.
long AcceptQueue(int port)
{
    long queued = 0;
    ForEachSocket(port, [&](const std::string& state, long waiting, const std::string&) {
        if (state == "0A")
            queued += waiting;
    });
    return queued;
}

// Descriptors the process holds.
int OpenFiles(pid_t pid)
{
    std::error_code error;
    int n = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error))
        ++n;
    return n;
}

class NodePortsHostile : public qvnode::NodeTreeE2E {
protected:
    void SetUp() override
    {
        NodeTreeE2E::SetUp();
        ::setenv("VENNICD_CONFIG", "", 1);
    }

    // The manager with its node server, serving on loopback; the manager's
    // own settings and lines of [Security] in "vennic.cfg" when given.
    void StartManager(const std::string& managerSettings = "", const std::string& security = "")
    {
        StartLoopbackManager(manager, managerSettings, security);
    }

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

class NodePortsHostileNetns : public NodePortsHostile {
protected:
    // The manager port takes a session.
    void ExpectManagerPortServed()
    {
        nrManagerApi2010* api = Api();
        EXPECT_NE(api, nullptr) << "the manager port refused a session";
        if (api) {
            api->Disconnect(true);
            nrDestroyManagerApi2010(api);
        }
    }
    // A connection that the port answers "busy" and ends.
    static void ExpectBusy(Raw& r, const char* what)
    {
        SCOPED_TRACE(what);
        ASSERT_TRUE(r.ok());
        EXPECT_TRUE(r.readUntil("error busy\n", 10s)) << r.seen();
        EXPECT_TRUE(r.endedByPeer(10s));
    }
};

// The admission test's namespace: the manager's host has 10.77.0.1 and
// 10.77.0.2 on one network and the routed 10.88.0.5 (all in this namespace,
// so each can be a connection's source).
TEST_F(NodePortsHostile, AdmissionInNamespaces)
{
    vnetns::ExpectPassesInNamespace("NodePortsAdmissionNetns.*",
                                    std::string("mount -t tmpfs tmpfs /var/tmp && ") + vnetns::loopbackSetup() +
                                        " && " + vnetns::vethSetup() + " && ip addr add 10.88.0.5/32 dev vnB");
}

// Another host (its own network namespace) with 60 addresses in the
// manager's /24 and 20 of a routed 10.78.0.0/24.
TEST_F(NodePortsHostile, RemoteHostInNamespaces)
{
    vnetns::ExpectPassesInNamespace(
        "NodePortsRemoteNetns.*",
        std::string("mount -t tmpfs tmpfs /var/tmp && ") + vnetns::loopbackSetup() + " && " +
            vnetns::secondHostSetup() +
            " && seq 100 159 | sed \"s|.*|addr add 10.77.0.&/24 dev vnB|\" | nsenter -t $QV_CLIENT_NETNS -n ip -batch -"
            " && seq 100 119 | sed \"s|.*|addr add 10.78.0.&/32 dev vnB|\" | nsenter -t $QV_CLIENT_NETNS -n ip -batch -"
            " && ip route add 10.78.0.0/24 via 10.77.0.2");
}

class NodePortsRemoteNetns : public NodePortsHostileNetns {};

// One remote host with 80 addresses opens 800 logged-in connections that
// idle, ten from each address (well within the share of an address): its
// first network holds no more than MaxSessionsPerNetwork, remote peers
// together no more than MaxSessions less ReservedLocalSessions, and root is
// served on both ports while they are all open.
TEST_F(NodePortsRemoteNetns, AHostWithManyAddressesLeavesRoomForLocalPeers)
{
    VENNIC_NAMESPACE_ONLY();
    StartManager("<AllowedClients>127.0.0.0/8, 10.77.0.0/24, 10.78.0.0/24</AllowedClients>", "MaxSessions = 400\n");
    EXPECT_NE(Log().find("256 per remote network, 40 kept for local peers"), std::string::npos) << Log();
    const char* holder = std::getenv("QV_CLIENT_NETNS");
    ASSERT_NE(holder, nullptr);
    AccountFlood::Route route;
    route.netnsHolder = std::atoi(holder);
    route.target = "10.77.0.1";
    for (int i = 100; i < 160; ++i)
        route.sources.push_back("10.77.0." + std::to_string(i));
    for (int i = 100; i < 120; ++i)
        route.sources.push_back("10.78.0." + std::to_string(i));
    {
        AccountFlood flood(0, {nodePort}, 800, 1, LoginLine(), 200, route);
        ASSERT_TRUE(flood.started());
        const AccountFlood::Counts c = flood.Report();
        EXPECT_EQ(c.failed, 0);
        EXPECT_EQ(c.ended, 0);
        EXPECT_EQ(c.open, 360);
        EXPECT_EQ(c.busy, 800 - 360);
        qvnode::Ran info = Client({"get", "/", "info"});
        EXPECT_EQ(info.status, 0) << info.err;
        ExpectNodeClientServed();
        ExpectFrameClientServed();
        EXPECT_EQ(flood.Report().open, 360) << "the flood was open while root was served";
        EXPECT_TRUE(qvtest::WaitFor(
            [&] {
                const std::string log = Log();
                return log.find("Refusing connections: the peer's network holds its share of connections") !=
                           std::string::npos &&
                       log.find("Refusing connections: all connections open to remote peers are taken") !=
                           std::string::npos;
            },
            20s))
            << Log();
    }
    ASSERT_TRUE(qvtest::WaitFor([&] { return HeldConnections(nodePort) == 0; }, 20s));
    ExpectNodeClientServed();
}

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
    ASSERT_TRUE(qvtest::StopProcess(manager->Pid()));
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

// A local account holds MaxSessionsPerAddress connections of the node and
// frame ports together whatever loopback addresses it connects from: a
// second account's flood from 100 addresses is held to its share, every
// connection beyond gets "busy" and is ended, and root is served on both
// ports while the flood is open; once it ends, its room is given back.
TEST_F(NodePortsHostileNetns, ALocalAccountHoldsItsShareWhateverItsAddresses)
{
    VENNIC_NAMESPACE_ONLY();
    StartManager();  // the default share: 64
    {
        // Logged in, so that the login limit ends none of them.
        AccountFlood flood(kNobody, {nodePort, nodePort, nodePort, framePort}, 200, 100, LoginLine());
        ASSERT_TRUE(flood.started());
        ASSERT_TRUE(qvtest::WaitFor([&] { return HeldConnections(nodePort) + HeldConnections(framePort) >= 64; },
                                    10s));
        const AccountFlood::Counts c = flood.Report();
        EXPECT_EQ(c.failed, 0);
        EXPECT_EQ(c.busy, 200 - 64);
        EXPECT_EQ(c.ended, 0);
        EXPECT_EQ(c.open, 64);
        EXPECT_EQ(HeldConnections(nodePort) + HeldConnections(framePort), 64);
        // The flood is still open: root's clients are answered.
        ExpectNodeClientServed();
        ExpectFrameClientServed();
        ExpectManagerPortServed();
        qvnode::Ran info = Client({"get", "/", "info"});
        EXPECT_EQ(info.status, 0) << info.err;
        EXPECT_EQ(flood.Report().open, 64) << "the flood was open while root was served";
    }
    ASSERT_TRUE(qvtest::WaitFor([&] { return HeldConnections(nodePort) + HeldConnections(framePort) == 0; }, 10s));
    // Its share is free again.
    AccountFlood again(kNobody, {nodePort}, 10, 10);
    const AccountFlood::Counts c = again.Report();
    EXPECT_EQ(c.busy, 0);
    EXPECT_EQ(c.open, 10);
}

// A flood of 10 000 connections of another account, refused beyond its
// share or ended without a login, leaves a few lines in the log: one per
// kind and interval, with the count.
TEST_F(NodePortsHostileNetns, AFloodOfConnectionsLeavesAFewLogLines)
{
    VENNIC_NAMESPACE_ONLY();
    StartManager();
    ExpectNodeClientServed();
    const int before = LineCount(Log());
    {
        AccountFlood flood(kNobody, {nodePort, framePort}, 10000, 100);
        ASSERT_TRUE(flood.started());
        const AccountFlood::Counts c = flood.Report();
        EXPECT_EQ(c.failed, 0);
        EXPECT_EQ(c.busy + c.ended + c.open, 10000);
        // Beyond its share (freed again by the node port's login limit
        // when the flood lasts longer than that).
        EXPECT_GE(c.busy, 10000 - 4 * 64);
        // The node port ends its connections 10 s after they came.
        EXPECT_TRUE(qvtest::WaitFor([&] { return HeldConnections(nodePort) == 0; }, 40s));
        // The count lines follow at the end of their interval. The ones
        // closed for their time limit come from as many addresses as the
        // flood's share spread over (fewer on a busy machine): each of the
        // tally's peers has a line of its own, then the others share one,
        // and a count line follows only beyond those.
        const std::string noLogin = "Connections closed without a login within their time limit: ";
        const std::regex timedOut(noLogin + "[0-9]+ more");
        const std::regex refused("Refusing connections: the peer holds its share of connections: [0-9]+ more");
        EXPECT_TRUE(qvtest::WaitFor([&] {
            const std::string log = Log();
            if (!std::regex_search(log, refused))
                return false;
            if (std::regex_search(log, timedOut))
                return true;
            size_t single = 0;
            for (size_t at = log.find(noLogin); at != std::string::npos; at = log.find(noLogin, at + 1))
                ++single;
            return single <= Vennic::CoMsgTally::MAX_PEERS;
        }, 40s)) << Log();
    }
    const std::string log = Log();
    EXPECT_LE(LineCount(log) - before, 30) << log;
    EXPECT_EQ(log.find("[fd:-1]"), std::string::npos);
    ExpectNodeClientServed();
}

// A connect-and-close flood of another local account while the node port
// takes nothing (the manager is stopped) leaves thousands of connections in
// the port's queue whose peers are gone, closed in order or reset. The port
// drops each of them at the cost of one look-up, however long the queue and
// the host's socket tables are, so root's request right behind them is
// answered within the client's own time limit (the port took some 15 of
// them a second when each cost a scan of the socket tables), the queue is
// empty by then, and the log holds a few lines for them.
TEST_F(NodePortsHostileNetns, AConnectAndCloseFloodIsDroppedAtOnce)
{
    VENNIC_NAMESPACE_ONLY();
    StartManager();
    ExpectNodeClientServed();
    for (bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset" : "closed");
        const std::string earlier = Log();
        const int before = LineCount(earlier);
        constexpr int kFlood = 3000;
        ASSERT_TRUE(qvtest::StopProcess(manager->Pid()));
        const int done = ConnectAndClose(kNobody, nodePort, kFlood, reset);
        const long queued = AcceptQueue(nodePort);
        ::kill(manager->Pid(), SIGCONT);
        EXPECT_EQ(done, kFlood);
        EXPECT_GE(queued, kFlood - 10) << "the flood waits in the queue";

        qvnode::Ran info = Client({"get", "/", "info"});
        EXPECT_EQ(info.status, 0) << info.err;
        // Root's connection came after the whole flood: the queue was drained.
        EXPECT_EQ(AcceptQueue(nodePort), 0);
        EXPECT_TRUE(qvtest::WaitFor([&] { return HeldConnections(nodePort) == 0; }, 10s))
            << HeldConnections(nodePort);
        // Counted, not logged one by one (the count of the second round
        // follows at the end of the interval).
        if (!reset)
            EXPECT_TRUE(qvtest::WaitFor(
                [&] {
                    return Log().find("Connections dropped: the peer was gone before it was looked at",
                                      earlier.size()) != std::string::npos;
                },
                20s))
                << Log();
        EXPECT_LE(LineCount(Log()) - before, 30) << Log().substr(Log().size() > 4000 ? Log().size() - 4000 : 0);
    }
    ExpectNodeClientServed();
}

// The process's soft open-file limit, from /proc (0 when not found).
long OpenFileLimit(pid_t pid)
{
    std::istringstream in(qvtest::ReadFile("/proc/" + std::to_string(pid) + "/limits"));
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("Max open files", 0) == 0)
            return std::atol(line.substr(26).c_str());
    return 0;
}

// A logged-in node connection holds one descriptor of the manager (its
// socket), so MaxSessions counts descriptors; a MaxSessions that would
// need more than half the open-file limit is reported at start and
// lowered to it.
TEST_F(NodePortsHostileNetns, ASessionHoldsOneDescriptor)
{
    VENNIC_NAMESPACE_ONLY();
    StartManager("", "MaxSessions = 1000000\n");
    const long limit = OpenFileLimit(manager->Pid());
    ASSERT_GT(limit, 0);
    const long taken = std::min(1000000L, limit / 2);
    EXPECT_NE(Log().find("Node and frame connections: " + std::to_string(taken) + " at once"), std::string::npos)
        << Log();
    EXPECT_EQ(Log().find("MaxSessions 1000000 needs 1000000 descriptors") != std::string::npos, taken < 1000000)
        << Log();

    ExpectNodeClientServed();
    const int before = OpenFiles(manager->Pid());
    constexpr int kLogins = 60;
    std::vector<std::unique_ptr<Raw>> members;
    for (int i = 0; i < kLogins; ++i) {
        members.push_back(std::make_unique<Raw>(nodePort));
        ASSERT_TRUE(members.back()->send(LoginLine()));
    }
    for (auto& m : members)
        ASSERT_TRUE(m->readUntil("\n", 10s)) << m->seen();
    ASSERT_TRUE(qvtest::WaitFor([&] { return HeldConnections(nodePort) == kLogins; }, 10s));
    // One each, and a few the manager opens meanwhile.
    EXPECT_LE(OpenFiles(manager->Pid()) - before, kLogins + 10);
}

// MaxSessions bounds the node and frame ports' connections together: a
// flood from many addresses holds no more than that many descriptors of
// the manager, every connection beyond gets "busy", and the manager port
// keeps serving.
TEST_F(NodePortsHostileNetns, TheTotalBoundsBothPortsTogether)
{
    VENNIC_NAMESPACE_ONLY();
    StartManager("", "MaxSessions = 10\nMaxSessionsPerAddress = 0\n");
    const int before = OpenFiles(manager->Pid());
    std::vector<std::unique_ptr<Raw>> flood;
    int busy = 0;
    constexpr int kFlood = 150;
    for (int i = 0; i < kFlood; ++i) {
        const std::string from = "127.0.1." + std::to_string(i + 1);
        auto r = std::make_unique<Raw>(from.c_str(), i % 2 == 0 ? nodePort : framePort);
        ASSERT_TRUE(r->ok()) << from;
        flood.push_back(std::move(r));
    }
    for (auto& r : flood)
        busy += r->readUntil("error busy\n", 200ms) ? 1 : 0;
    EXPECT_EQ(busy, kFlood - 10);
    EXPECT_LE(HeldConnections(nodePort) + HeldConnections(framePort), 10);
    // Ten connections and what the manager opens meanwhile, not the flood.
    EXPECT_LE(OpenFiles(manager->Pid()), before + 40);
    ExpectManagerPortServed();
    // The total is reached: a well-behaved client waits its turn too.
    Raw late(framePort);
    ExpectBusy(late, "while the total is reached");
    flood.clear();
    ASSERT_TRUE(qvtest::WaitFor([&] { return HeldConnections(nodePort) + HeldConnections(framePort) == 0; }, 10s));
    ExpectNodeClientServed();
    ExpectFrameClientServed();
}

// A logged-in client's line of 256 MiB or more is refused: the connection
// ends without the call running, and others are served.
TEST_F(NodePortsHostileNetns, AnOverLongLineIsRefused)
{
    VENNIC_NAMESPACE_ONLY();
    StartManager();
    Raw big(nodePort);
    ASSERT_TRUE(big.send(LoginLine()));
    ASSERT_TRUE(big.readUntil("\n", 10s)) << big.seen();
    const size_t before = big.seen().size();
    ASSERT_TRUE(big.send("sync 0 _ping "));
    const std::string chunk(1 << 20, 'x');
    size_t sent = 0;
    for (int i = 0; i < 257 && big.send(chunk); ++i)
        sent += chunk.size();
    big.send("\n");
    EXPECT_TRUE(big.endedByPeer(120s)) << sent;
    EXPECT_EQ(big.seen().find("ok", before), std::string::npos) << big.seen();
    ExpectNodeClientServed();
    EXPECT_NE(Log().find("Command line of 268435456 bytes or more"), std::string::npos);
}

// Lines being read hold at most 512 MiB together, each line the room it
// has read: three 2 MiB lines open at once are all read, and a node
// client's short call is answered meanwhile. (A line that
// finds no room waits, then gets "busy": RcOffLoop, with a small total.)
TEST_F(NodePortsHostileNetns, BigLinesOpenAtOnceLeaveRoomForOthers)
{
    VENNIC_NAMESPACE_ONLY();
    StartManager();
    const std::string part = "sync 0 _ping " + std::string(2 << 20, 'x');
    std::vector<std::unique_ptr<Raw>> lines;
    for (int i = 0; i < 3; ++i) {
        lines.push_back(std::make_unique<Raw>(nodePort));
        Raw& r = *lines.back();
        ASSERT_TRUE(r.send(LoginLine()));
        ASSERT_TRUE(r.readUntil("\n", 10s)) << r.seen();
    }
    for (auto& line : lines)
        ASSERT_TRUE(line->send(part));
    // All three have taken their room once the manager read them.
    ASSERT_TRUE(qvtest::WaitFor([&] { return UnreadBytes(nodePort) == 0; }, 60s));
    ExpectNodeClientServed();
    for (auto& line : lines) {
        const size_t answered = line->seen().size();
        ASSERT_TRUE(line->send("\n"));
        EXPECT_TRUE(line->readUntil("\n", 30s, answered)) << line->seen().substr(answered);
        EXPECT_EQ(line->seen().find("busy", answered), std::string::npos) << line->seen().substr(answered);
        EXPECT_FALSE(line->endedByPeer(0ms));
    }
}

class NodePortsAdmissionNetns : public NodePortsHostile {};

// Without a list in "vennic.cfg" the node and frame ports admit exactly the
// manager's AllowedClients, from the first byte: a peer outside it is
// ended at once on both ports, with no answer even to "_ping"; a listed
// peer is served.
TEST_F(NodePortsAdmissionNetns, OnlyTheManagersAllowedClientsFromTheFirstByte)
{
    VENNIC_NAMESPACE_ONLY();
    StartManager("<AllowedClients>127.0.0.0/8, 10.77.0.1</AllowedClients>");
    for (const char* outsider : {"10.77.0.2", "10.88.0.5"}) {
        SCOPED_TRACE(outsider);
        Raw node(outsider, nodePort);
        ASSERT_TRUE(node.ok());
        node.send(Line("_ping", ""));
        EXPECT_TRUE(node.endedByPeer(10s));
        EXPECT_EQ(node.seen(), "");
        Raw frame(outsider, framePort);
        ASSERT_TRUE(frame.ok());
        frame.send(std::string("InvalidateCache") + '\0');
        EXPECT_TRUE(frame.endedByPeer(10s));
        EXPECT_EQ(frame.seen(), "");
    }
    Raw member("10.77.0.1", nodePort);
    ASSERT_TRUE(member.send(Line("_ping", "")));
    EXPECT_TRUE(member.readUntil("ok", 10s)) << member.seen();
    Raw frameMember("10.77.0.1", framePort);
    ASSERT_TRUE(frameMember.send(std::string("InvalidateCache") + '\0'));
    EXPECT_TRUE(frameMember.readUntil(std::string(1, '\0'), 10s)) << frameMember.seen();
}

}  // namespace
