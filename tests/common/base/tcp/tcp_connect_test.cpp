// TCP connections and listeners, and socket-file queues, between two real
// processes on loopback: port requests, the echo server reached by name,
// IPv4, IPv6 and its socket file, 2000 connections on one loop, connect
// time limits, refused connects, fork on connection, the protocol
// switches, and running out of descriptors while accepting.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "../rcApi/msg_capture.h"
#include "tcp/CoIoMsgQDescriptor.h"
#include "tcp/CoIoTcpServerHandler.h"
#include "tcp/rcAppContext.h"
#include "tcp_test_util.h"

using namespace Vennic;
using Clock = std::chrono::steady_clock;

namespace {

int sockOpt(int fd, int level, int name)
{
    int v = -1;
    socklen_t len = sizeof(v);
    getsockopt(fd, level, name, &v, &len);
    return v;
}

bool cloexec(int fd)
{
    int f = fcntl(fd, F_GETFD);
    return f >= 0 && (f & FD_CLOEXEC);
}

// Sends text and reads the same number of bytes back.
std::string roundTrip(CoIoDescriptor& d, const std::string& text)
{
    if (d.writeAll(text.data(), static_cast<int>(text.size())) != static_cast<int>(text.size()))
        return "write failed: " + d.getError();
    std::string back(text.size(), '\0');
    if (d.readAll(&back[0], static_cast<int>(back.size())) != static_cast<int>(back.size()))
        return "read failed: " + d.getError();
    return back;
}

std::string readLine(CoIoDescriptor& d)
{
    char buf[256];
    int n = d.readLine(buf, sizeof(buf));
    return std::string(buf, n > 0 ? n : 0);
}

// Whether a listener could take the port without address reuse: a
// connection of an earlier run on it, still in TIME_WAIT, keeps it busy.
bool freeWithoutReuse(int port)
{
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    int off = 0;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    close(fd);
    return bound;
}

// The first of `count` ports in a row of this test's block that no earlier
// run left busy, or -1: port scans count on the ports after the first being
// free.
int freeRun(int count)
{
    for (int slot = 0; slot + count <= 120; slot += 20) {
        const int first = qvtest::TestPort(slot);
        bool all = true;
        for (int i = 0; i < count && all; ++i)
            all = freeWithoutReuse(first + i);
        if (all)
            return first;
    }
    return -1;
}

}  // namespace

TEST(TcpConnect, ListenerPortRequests)
{
    const int fixed = freeRun(3);
    ASSERT_GT(fixed, 0) << "no three free ports in a row in this test's block";
    CoIoTcpServerDescriptor exact(fixed, 0, 0);
    ASSERT_TRUE(exact.isValid()) << exact.getError();
    EXPECT_EQ(exact.getPort(), fixed);
    EXPECT_EQ(sockOpt(exact.getDescriptor(), SOL_SOCKET, SO_REUSEADDR), 1);
    EXPECT_EQ(sockOpt(exact.getDescriptor(), IPPROTO_IPV6, IPV6_V6ONLY), 0);  // dual stack
    EXPECT_TRUE(cloexec(exact.getDescriptor()));

    // "-N": the first free port from N; the port taken above is skipped.
    CoIoTcpServerDescriptor scan(-fixed, 0, 0);
    ASSERT_TRUE(scan.isValid()) << scan.getError();
    EXPECT_EQ(scan.getPort(), fixed + 1);
    EXPECT_EQ(sockOpt(scan.getDescriptor(), SOL_SOCKET, SO_REUSEADDR), 0);

    // A range, with its first port taken.
    CoIoTcpServerDescriptor range(fixed, fixed + 5, 0, 0);
    ASSERT_TRUE(range.isValid()) << range.getError();
    EXPECT_EQ(range.getPort(), fixed + 2);

    // A full range fails with the text of EADDRINUSE.
    CoIoTcpServerDescriptor full(fixed, fixed + 1, 0, 0);
    EXPECT_FALSE(full.isValid());
    EXPECT_EQ(full.getError(), strerror(EADDRINUSE));

    // -1: a port the system chooses, read back into the port field.
    CoIoTcpServerDescriptor any(-1, 0, 0);
    ASSERT_TRUE(any.isValid()) << any.getError();
    EXPECT_GT(any.getPort(), 0);
    EXPECT_NE(any.getPort(), 49152);

    // 0: nothing at all, and no error text.
    CoIoTcpServerDescriptor none(0, 0, 0);
    EXPECT_FALSE(none.isValid());
    EXPECT_EQ(none.getPort(), -1);
    EXPECT_EQ(none.getError(), "");
    CoIoTcpServerDescriptor noneRange(0, 100, 0, 0);
    EXPECT_FALSE(noneRange.isValid());
    EXPECT_EQ(noneRange.getError(), "");

    // A fixed port that is taken fails.
    CoIoTcpServerDescriptor taken(fixed, 0, 0);
    EXPECT_FALSE(taken.isValid());
    EXPECT_EQ(taken.getError(), strerror(EADDRINUSE));
}

TEST(TcpConnect, EchoByNameIpv4Ipv6AndSocketFile)
{
    qvtest::ScratchDir dir("echo");
    const std::string sock = dir.file("echo.sock");
    mode_t old = umask(022);  // the socket file must still get 0777
    tcptest::EchoServer server({std::to_string(qvtest::TestPort(3)), sock});
    umask(old);
    ASSERT_TRUE(server.ready()) << server.firstLine();
    EXPECT_EQ(server.port(), qvtest::TestPort(3));

    struct Case {
        const char* host;
        const char* peer;
    } cases[] = {{"localhost", nullptr}, {"127.0.0.1", "127.0.0.1"}, {"::1", "::1"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        CoIoTcpDescriptor conn(c.host, server.port(), 0, 0, 5);
        ASSERT_TRUE(conn.isValid()) << conn.getError();
        EXPECT_EQ(conn.getError(), "");
        EXPECT_TRUE(cloexec(conn.getDescriptor()));
        EXPECT_EQ(sockOpt(conn.getDescriptor(), IPPROTO_TCP, TCP_NODELAY), 1);
        EXPECT_EQ(roundTrip(conn, "hello over tcp\n"), "hello over tcp\n");
        std::string peer = "unset";
        conn.getPeerIP(peer);
        if (c.peer) EXPECT_EQ(peer, c.peer);
        EXPECT_TRUE(conn.isAlive());
    }

    struct stat st;
    ASSERT_EQ(lstat(sock.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0777u);

    CoIoMsgQDescriptor local;
    ASSERT_TRUE(local.connect(sock.c_str())) << local.getError();
    EXPECT_TRUE(cloexec(local.getDescriptor()));
    EXPECT_EQ(roundTrip(local, std::string(100000, 'q')), std::string(100000, 'q'));
    pid_t pid = 0;
    uid_t uid = 1;
    gid_t gid = 1;
    ASSERT_TRUE(local.getPeerCredentials(pid, uid, gid));
    EXPECT_EQ(pid, server.pid());
    EXPECT_EQ(uid, geteuid());
    EXPECT_EQ(gid, getegid());
    std::string ip;
    local.getPeerIP(ip);
    EXPECT_EQ(ip, "127.0.0.1");
    local.getSocketIP(ip);
    EXPECT_EQ(ip, "127.0.0.1");

    EXPECT_EQ(server.stop(), 0);
    // The listener removed its file when it ended.
    EXPECT_NE(lstat(sock.c_str(), &st), 0);
}

TEST(TcpConnect, ListenerVariantsInTheServerProcess)
{
    // "-N" scan, a system-chosen port, and port 0 (nothing).
    const int taken = freeRun(2);
    ASSERT_GT(taken, 0) << "no two free ports in a row in this test's block";
    CoIoTcpServerDescriptor hold(taken, 0, 0);
    ASSERT_TRUE(hold.isValid());
    {
        tcptest::EchoServer scan({"-" + std::to_string(taken), "-"});
        ASSERT_TRUE(scan.ready()) << scan.firstLine();
        EXPECT_EQ(scan.port(), taken + 1);
        CoIoTcpDescriptor c("127.0.0.1", scan.port(), 0, 0, 5);
        EXPECT_EQ(roundTrip(c, "s"), "s");
    }
    {
        tcptest::EchoServer any({"-1", "-"});
        ASSERT_TRUE(any.ready()) << any.firstLine();
        CoIoTcpDescriptor c("::1", any.port(), 0, 0, 5);
        EXPECT_EQ(roundTrip(c, "a"), "a");
    }
    {
        tcptest::EchoServer range({std::to_string(taken) + ":" + std::to_string(taken + 3), "-"});
        ASSERT_TRUE(range.ready()) << range.firstLine();
        EXPECT_EQ(range.port(), taken + 1);
    }
    tcptest::EchoServer zero({"0", "-"});
    EXPECT_FALSE(zero.ready());
    EXPECT_EQ(zero.firstLine(), "ERROR ");
}

TEST(TcpConnect, TwoThousandConnectionsOnOneLoop)
{
    ASSERT_GE(tcptest::RaiseFdLimit(), 4200u) << "the hard descriptor limit is too low";
    tcptest::EchoServer server({std::to_string(qvtest::TestPort(7)), "-"});
    ASSERT_TRUE(server.ready()) << server.firstLine();
    CoIoTcpDescriptor busy("127.0.0.1", server.port(), 0, 0, 10);
    ASSERT_TRUE(busy.isValid()) << busy.getError();
    // The handlers on the server's loop: the listener and every connection
    // it accepted.
    auto registered = [&](int want) {
        std::string count;
        bool ok = qvtest::WaitFor(
            [&] {
                if (!busy.writeStr("COUNT\n")) return false;
                count = readLine(busy);
                return count == std::to_string(want);
            },
            std::chrono::seconds(30));
        EXPECT_TRUE(ok) << "want " << want << ", the loop has " << count;
        return ok;
    };
    ASSERT_TRUE(registered(2));
    // The listener's backlog is 5 and the loop accepts one connection a
    // pass: connect in groups of four and wait until they are taken.
    std::vector<std::unique_ptr<CoIoTcpDescriptor>> idle;
    for (int i = 0; i < 2000; ++i) {
        idle.emplace_back(new CoIoTcpDescriptor("127.0.0.1", server.port(), 0, 0, 10));
        ASSERT_TRUE(idle.back()->isValid()) << i << ": " << idle.back()->getError();
        if (i % 4 == 3) ASSERT_TRUE(registered(i + 3));
    }
    // The server's connection descriptors now number above 1023.
    ASSERT_TRUE(registered(2002));
    for (int i = 0; i < 100; ++i) ASSERT_EQ(roundTrip(busy, "r" + std::to_string(i)), "r" + std::to_string(i));
    // Idle ones still answer, the last opened among them too.
    EXPECT_EQ(roundTrip(*idle.back(), "late"), "late");
    EXPECT_EQ(roundTrip(*idle.front(), "early"), "early");
    idle.clear();
    EXPECT_EQ(server.stop(), 0);
}

TEST(TcpConnect, ConnectTimeLimitAndRefusal)
{
    // A listener that never accepts, with its backlog filled.
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(lfd, 0);
    int one = 1;
    setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(qvtest::TestPort(9)));
    ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    ASSERT_EQ(listen(lfd, 1), 0);
    std::vector<int> fillers;
    for (int i = 0; i < 8; ++i) {
        int f = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        connect(f, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        fillers.push_back(f);
    }
    Clock::time_point t0 = Clock::now();
    CoIoTcpDescriptor late("127.0.0.1", qvtest::TestPort(9), 0, 0, 1);
    double took = std::chrono::duration<double>(Clock::now() - t0).count();
    EXPECT_FALSE(late.isValid());
    EXPECT_EQ(late.getError(), strerror(ETIMEDOUT));
    EXPECT_GE(took, 0.9);
    EXPECT_LT(took, 5.0);
    for (int f : fillers) ::close(f);
    ::close(lfd);

    // Nobody listens: refused, no socket kept, the reason in the text.
    CoIoTcpDescriptor refused("127.0.0.1", qvtest::TestPort(10), 0, 0, 5);
    EXPECT_FALSE(refused.isValid());
    EXPECT_EQ(refused.getError(), strerror(ECONNREFUSED));
    CoIoTcpDescriptor refused6("::1", qvtest::TestPort(10), 0, 0, 5);
    EXPECT_FALSE(refused6.isValid());
    EXPECT_FALSE(refused6.getError().empty());
}

TEST(TcpConnect, ForkOnConnection)
{
    tcptest::EchoServer server({std::to_string(qvtest::TestPort(11)), "-", "fork"});
    ASSERT_TRUE(server.ready()) << server.firstLine();
    std::set<std::string> pids;
    std::vector<std::unique_ptr<CoIoTcpDescriptor>> conns;
    for (int i = 0; i < 3; ++i) {
        conns.emplace_back(new CoIoTcpDescriptor("127.0.0.1", server.port(), 0, 0, 5));
        CoIoTcpDescriptor& c = *conns.back();
        ASSERT_TRUE(c.isValid()) << c.getError();
        std::string hello = readLine(c);
        ASSERT_EQ(hello.rfind("PID ", 0), 0u) << hello;
        EXPECT_NE(hello, "PID " + std::to_string(server.pid()));
        pids.insert(hello);
        // Served by the child while the parent goes on listening.
        EXPECT_EQ(roundTrip(c, "child " + std::to_string(i)), "child " + std::to_string(i));
    }
    EXPECT_EQ(pids.size(), 3u);
    conns.clear();
    EXPECT_EQ(server.stop(), 0);
}

TEST(TcpConnect, ProtocolSwitches)
{
    tcptest::EchoServer none({std::to_string(qvtest::TestPort(12)), "-"},
                             {"TS_TCP_DISABLE_IPV4=1", "TS_TCP_DISABLE_IPV6=1"});
    EXPECT_EQ(none.firstLine(), "ERROR No protocol available");

    tcptest::EchoServer v4({std::to_string(qvtest::TestPort(13)), "-"}, {"TS_TCP_DISABLE_IPV6=1"});
    ASSERT_TRUE(v4.ready()) << v4.firstLine();
    CoIoTcpDescriptor ok4("127.0.0.1", v4.port(), 0, 0, 5);
    EXPECT_EQ(roundTrip(ok4, "4"), "4");
    CoIoTcpDescriptor no6("::1", v4.port(), 0, 0, 5);
    EXPECT_FALSE(no6.isValid());

    tcptest::EchoServer v6({std::to_string(qvtest::TestPort(14)), "-"}, {"TS_TCP_DISABLE_IPV4=1"});
    ASSERT_TRUE(v6.ready()) << v6.firstLine();
    CoIoTcpDescriptor ok6("::1", v6.port(), 0, 0, 5);
    EXPECT_EQ(roundTrip(ok6, "6"), "6");
    CoIoTcpDescriptor no4("127.0.0.1", v6.port(), 0, 0, 5);
    EXPECT_FALSE(no4.isValid());
}

namespace {

class CountingServer : public CoIoTcpServerHandler {
public:
    explicit CountingServer(int port) : CoIoTcpServerHandler(port, 0, 0) {}
    bool handleConnection(CoIoTcpDescriptor* c) override
    {
        served.emplace_back(c);
        return true;
    }
    std::vector<std::unique_ptr<CoIoTcpDescriptor>> served;
};

}  // namespace

TEST(TcpConnect, OutOfDescriptorsKeepsTheListenerWithoutSpinning)
{
    rcAppContext loop;
    CountingServer server(qvtest::TestPort(15));
    ASSERT_TRUE(server.getListener().isValid()) << server.getListener().getError();
    loop.registerIOHandler(&server);
    // One pass and one record first: the sanitizers' type checks of the
    // handler and the log router need a descriptor the first time they run.
    vtest::MsgCapture log;
    CO_MSG_DEBUG("warming up");
    EXPECT_EQ(loop.callIOHandler(false, 0), 0);
    CoIoTcpDescriptor client("127.0.0.1", qvtest::TestPort(15), 0, 0, 5);
    ASSERT_TRUE(client.isValid()) << client.getError();

    // Only the descriptors open now may exist: the accept meets EMFILE.
    int r, again;
    {
        tcptest::NoFreeDescriptors none;
        ASSERT_TRUE(none.active());
        r = loop.callIOHandler(false, 2);
        again = loop.callIOHandler(false, 0);
    }

    EXPECT_EQ(r, 1);
    EXPECT_EQ(again, 0) << "the pending connection was left to wake the loop again";
    EXPECT_TRUE(server.served.empty());
    EXPECT_EQ(loop.handlerCount(), 1u);
    EXPECT_EQ(log.count(std::string("Can't accept client connection: ") + strerror(EMFILE)), 1)
        << log.all();
    char c;
    EXPECT_EQ(client.readTimed(&c, 1, 2000), -1);  // the server dropped it

    // With descriptors back, the listener serves again.
    CoIoTcpDescriptor next("127.0.0.1", qvtest::TestPort(15), 0, 0, 5);
    ASSERT_TRUE(next.isValid());
    EXPECT_EQ(loop.callIOHandler(false, 2), 1);
    ASSERT_EQ(server.served.size(), 1u);
    EXPECT_TRUE(cloexec(server.served[0]->getDescriptor()));
}

TEST(TcpConnect, ListenerFallsBackWhereIpv6IsOff)
{
    tcptest::ExpectPassesInNamespace(
        "TcpConnectNetns.Ipv6Off",
        "sysctl -qw net.ipv6.conf.all.disable_ipv6=1 && sysctl -qw net.ipv6.conf.lo.disable_ipv6=1 &&");
}

TEST(TcpConnectNetns, Ipv6Off)
{
    TCPTEST_NAMESPACE_ONLY();
    tcptest::EchoServer server({std::to_string(qvtest::TestPort(16)), "-"});
    ASSERT_TRUE(server.ready()) << server.firstLine();
    CoIoTcpDescriptor c4("127.0.0.1", server.port(), 0, 0, 5);
    ASSERT_TRUE(c4.isValid()) << c4.getError();
    EXPECT_EQ(roundTrip(c4, "v4 only"), "v4 only");
    CoIoTcpDescriptor c6("::1", server.port(), 0, 0, 2);
    EXPECT_FALSE(c6.isValid());
    // IPv4 alone, as the fall-back takes it.
    vtest::MsgCapture log;
    CoIoTcpServerDescriptor v4(-1, 0, 0);
    v4.close();
    ASSERT_TRUE(v4.initPort(qvtest::TestPort(17), 0, 0, -1, -1, false, false));
    EXPECT_EQ(log.count("Listening for IPv4 traffic on " + std::to_string(qvtest::TestPort(17))), 1)
        << log.all();
}

TEST(TcpConnect, ListenerThatFailsForGoodLeavesTheLoop)
{
    vtest::MsgCapture log;
    rcAppContext loop;
    CountingServer server(qvtest::TestPort(18));
    ASSERT_TRUE(server.getListener().isValid()) << server.getListener().getError();
    loop.registerIOHandler(&server);
    // A shut-down listening socket wakes the loop and accept fails (EINVAL):
    // not a passing condition, so the handler is dropped instead of spinning.
    ASSERT_EQ(shutdown(server.getListener().getDescriptor(), SHUT_RDWR), 0);
    EXPECT_EQ(loop.callIOHandler(false, 2), 1);
    EXPECT_EQ(loop.handlerCount(), 0u);
    EXPECT_EQ(log.count(std::string("Can't accept client connection: ") + strerror(EINVAL)), 1) << log.all();
}
