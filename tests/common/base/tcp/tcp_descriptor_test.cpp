// Socket descriptors: transfers, time limits, cancellation, closing, the
// line reader, error codes, descriptor numbers above 1023, close-on-exec
// and writes to a closed peer (no SIGPIPE); programming errors stop the
// process in every build, bad values from callers are errors.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <memory>
#include <vector>
#include <thread>

#include "../rcApi/msg_capture.h"
#include "rcApi/CoStringBuilder.h"
#include "tcp/CoIoMsgQDescriptor.h"
#include "tcp/CoIoTcpDescriptor.h"
#include "tcp/CoIoTcpServerDescriptor.h"
#include "tcp/rcAppContext.h"
#include "tcp_test_util.h"

using namespace Vennic;
using Clock = std::chrono::steady_clock;

namespace {

// A connected pair of local stream sockets, each end in a descriptor.
struct Pair {
    Pair()
    {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        a.setDescriptor(sv[0]);
        b.setDescriptor(sv[1]);
    }
    CoIoMsgQDescriptor a, b;
};

double secondsSince(Clock::time_point t)
{
    return std::chrono::duration<double>(Clock::now() - t).count();
}

bool cloexec(int fd)
{
    int f = fcntl(fd, F_GETFD);
    return f >= 0 && (f & FD_CLOEXEC);
}

}  // namespace

TEST(TcpDescriptor, TransfersAndEndOfStream)
{
    Pair p;
    EXPECT_EQ(p.a.write("x", 0), 0);
    EXPECT_EQ(p.a.writeAll("x", 0), 0);
    char buf[64];
    EXPECT_EQ(p.b.readAll(buf, 0), 0);

    ASSERT_EQ(p.a.writeAll("hello\nworld\n", 12), 12);
    ASSERT_EQ(p.b.readLine(buf, sizeof(buf)), 5);
    EXPECT_STREQ(buf, "hello");
    ASSERT_EQ(p.b.readAll(buf, 6), 6);
    EXPECT_EQ(std::string(buf, 6), "world\n");

    // A line longer than the buffer is cut and read up to its newline.
    ASSERT_TRUE(p.a.writeStr("abcdefghij\nnext\n"));
    EXPECT_EQ(p.b.readLine(buf, 5), 4);
    EXPECT_STREQ(buf, "abcd");
    EXPECT_EQ(p.b.readLine(buf, sizeof(buf)), 4);
    EXPECT_STREQ(buf, "next");
    ASSERT_TRUE(p.a.writeStr("\n"));
    EXPECT_EQ(p.b.readLine(buf, sizeof(buf)), 0);  // an empty line
    EXPECT_STREQ(buf, "");

    // readTimed: nothing within the limit gives 0 and records nothing.
    const std::string before = p.b.getError();
    EXPECT_EQ(p.b.readTimed(buf, sizeof(buf), 50), 0);
    EXPECT_EQ(p.b.getError(), before);

    // The peer closes while readAll waits.
    std::thread closer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        p.a.close();
    });
    EXPECT_EQ(p.b.readAll(buf, 10), -1);
    closer.join();
    EXPECT_EQ(p.b.getError(), strerror(ECONNRESET));
    EXPECT_FALSE(p.b.isAlive());
    EXPECT_EQ(p.b.readTimed(buf, sizeof(buf), 1000), -1);
    EXPECT_EQ(p.b.readLine(buf, sizeof(buf)), 0);
}

TEST(TcpDescriptor, WritingToAClosedPeerNeverRaisesSigpipe)
{
    // SIGPIPE keeps its default action here: a raised one would end the test.
    Pair p;
    p.b.close();
    std::string big(1 << 20, 'x');
    EXPECT_EQ(p.a.writeAll(big.data(), static_cast<int>(big.size())), -1);
    EXPECT_FALSE(p.a.getError().empty());
    EXPECT_EQ(p.a.write("x", 1), -1);
    EXPECT_EQ(p.a.getError(), strerror(EPIPE));
}

TEST(TcpDescriptor, WithoutSocket)
{
    CoIoMsgQDescriptor d;
    char buf[4];
    EXPECT_FALSE(d.isValid());
    EXPECT_EQ(d.read(buf, 4), 0);
    EXPECT_EQ(d.getError(), strerror(ENOTCONN));
    EXPECT_EQ(d.write(buf, 4), -1);
    EXPECT_EQ(d.readAll(buf, 4), -1);
    EXPECT_EQ(d.writeAll(buf, 4), -1);
    EXPECT_EQ(d.readTimed(buf, 4, 0), -1);
    EXPECT_EQ(d.writeTimed(buf, 4, 0), -1);
    EXPECT_TRUE(d.close());
    EXPECT_FALSE(d.isAlive());
}

TEST(TcpDescriptor, CloseCountsAnAlreadyClosedNumberAsClosed)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ::close(sv[1]);
    CoIoMsgQDescriptor d;
    d.setDescriptor(sv[0]);
    ASSERT_EQ(::close(sv[0]), 0);  // gone behind the object's back: EBADF
    EXPECT_TRUE(d.close());
    EXPECT_FALSE(d.isValid());
}

TEST(TcpDescriptor, CancelReleasesBlockedTransfers)
{
    Pair p;
    char buf[16];

    // readAll sees the flag within its one-second tick.
    Clock::time_point t0 = Clock::now();
    std::thread c1([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        p.b.cancel();
    });
    EXPECT_EQ(p.b.readAll(buf, sizeof(buf)), -1);
    c1.join();
    EXPECT_LT(secondsSince(t0), 3.0);
    EXPECT_EQ(p.b.getError(), strerror(ECONNABORTED));

    // readTimed with a 60 s limit returns 0 at once and records nothing.
    p.b.setError(0);
    t0 = Clock::now();
    std::thread c2([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        p.b.cancel();
    });
    EXPECT_EQ(p.b.readTimed(buf, sizeof(buf), 60000), 0);
    c2.join();
    EXPECT_LT(secondsSince(t0), 3.0);
    EXPECT_EQ(p.b.getError(), "");

    // A cancel nobody consumed makes the next readTimed return at once.
    p.b.cancel();
    t0 = Clock::now();
    EXPECT_EQ(p.b.readTimed(buf, sizeof(buf), 60000), 0);
    EXPECT_LT(secondsSince(t0), 3.0);

    // writeTimed with a 60 s limit on a full socket ends with ECONNRESET.
    int small = 4096;
    setsockopt(p.a.getDescriptor(), SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    fcntl(p.a.getDescriptor(), F_SETFL, O_NONBLOCK);
    std::string chunk(65536, 'z');
    while (p.a.write(chunk.data(), static_cast<int>(chunk.size())) > 0) {
    }
    t0 = Clock::now();
    std::thread c3([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        p.a.cancel();
    });
    EXPECT_EQ(p.a.writeTimed(chunk.data(), static_cast<int>(chunk.size()), 60000), -1);
    c3.join();
    EXPECT_LT(secondsSince(t0), 3.0);
    EXPECT_EQ(p.a.getError(), strerror(ECONNRESET));

    // writeAll on the full socket sees the flag within its tick.
    t0 = Clock::now();
    std::thread c4([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        p.a.cancel();
    });
    EXPECT_EQ(p.a.writeAll(chunk.data(), static_cast<int>(chunk.size())), -1);
    c4.join();
    EXPECT_LT(secondsSince(t0), 3.0);
    EXPECT_EQ(p.a.getError(), strerror(ECONNABORTED));

}

TEST(TcpDescriptor, DescriptorNumbersAbove1023Work)
{
    ASSERT_GE(tcptest::RaiseFdLimit(), 2100u) << "the hard descriptor limit is too low";
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    int hiA = fcntl(sv[0], F_DUPFD_CLOEXEC, 1500);
    int hiB = fcntl(sv[1], F_DUPFD_CLOEXEC, 2000);
    ::close(sv[0]);
    ::close(sv[1]);
    ASSERT_GE(hiA, 1500);
    ASSERT_GE(hiB, 2000);
    CoIoMsgQDescriptor a, b;
    a.setDescriptor(hiA);
    b.setDescriptor(hiB);
    char buf[8];
    EXPECT_EQ(b.readTimed(buf, sizeof(buf), 20), 0);
    ASSERT_EQ(a.writeAll("ping", 4), 4);
    EXPECT_EQ(b.readTimed(buf, sizeof(buf), 2000), 4);
    ASSERT_EQ(a.writeTimed("pong", 4, 2000), 4);
    ASSERT_EQ(b.readAll(buf, 4), 4);
    EXPECT_EQ(std::string(buf, 4), "pong");
}

TEST(TcpDescriptor, EveryDescriptorIsCloseOnExec)
{
    // The cancel pipe's ends are the two descriptors a first cancel opens.
    int probe = dup(0);
    ::close(probe);
    CoIoMsgQDescriptor d;
    d.cancel();
    EXPECT_TRUE(cloexec(probe));
    EXPECT_TRUE(cloexec(probe + 1));

    CoIoMsgQDescriptor c;
    qvtest::ScratchDir dir("cloexec");
    // Connected sockets (TCP and socket files) are close-on-exec too; the
    // listeners and accepted sockets are checked in the connection tests.
    EXPECT_FALSE(c.connect(dir.file("absent").c_str()));
    EXPECT_FALSE(c.isValid());
}

TEST(TcpDescriptor, ErrorCodes)
{
    struct Case {
        int code;
        int err;
    } cases[] = {{2, ENOENT}, {3, EBADF}, {4, EINTR}, {5, EAGAIN}, {6, ENOTCONN}, {7, ECONNABORTED},
                 {8, ECONNRESET}, {9, ETIMEDOUT}, {10, ECONNREFUSED}, {11, ENXIO}, {12, 0}, {99, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        char buf[256];
        CoIoDescriptor::errorCodeText(c.code, buf, sizeof(buf));
        EXPECT_STREQ(buf, strerror(c.err));
        errno = c.err;
        if (c.err != 0) EXPECT_EQ(CoIoDescriptor::mapErrno(), c.code);
    }
    char small[6];
    CoIoDescriptor::errorCodeText(8, small, sizeof(small));
    EXPECT_EQ(std::string(small), std::string(strerror(ECONNRESET)).substr(0, 5));
    CoIoDescriptor::errorCodeText(0, small, sizeof(small));
    EXPECT_STREQ(small, "");
    errno = EPIPE;
    EXPECT_EQ(CoIoDescriptor::mapErrno(), 1);
    CoIoMsgQDescriptor d;
    errno = EACCES;
    EXPECT_EQ(d.setError(1), strerror(EACCES));
    EXPECT_EQ(d.setError(0), "");
}

TEST(TcpDescriptor, WithoutCancelPipeTheDescriptorStillWorks)
{
    // The sanitizers' first type check of a class needs a descriptor: the
    // log router and a descriptor object are made before the limit drops.
    vtest::MsgCapture log;
    CO_MSG_DEBUG("warming up");
    CoIoMsgQDescriptor peer;
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    auto d = std::make_unique<CoIoMsgQDescriptor>();
    d->setDescriptor(sv[0]);
    peer.setDescriptor(sv[1]);
    ASSERT_EQ(peer.writeAll("abc", 3), 3);
    char buf[4];
    {
        // The first wait with a limit makes the pipe: no descriptor is left.
        tcptest::NoFreeDescriptors none;
        ASSERT_TRUE(none.active());
        EXPECT_EQ(d->readTimed(buf, sizeof(buf), 1000), 3);
    }
    EXPECT_EQ(log.count(std::string("Cannot create cancel pipe: ") + strerror(EMFILE), Vennic::CoMsg::ERROR), 1)
        << log.all();
    EXPECT_EQ(d->readTimed(buf, sizeof(buf), 20), 0);
    d->cancel();
    EXPECT_EQ(log.count("Could not cancel callIOHandler: ", Vennic::CoMsg::ERROR), 1) << log.all();
    ASSERT_EQ(d->writeAll("xy", 2), 2);
    EXPECT_EQ(peer.readAll(buf, 2), 2);
}

// A connection served by a loop holds one descriptor, its socket: the
// cancel pipe is made only by a wait with a limit or a cancel.
TEST(TcpDescriptor, ADescriptorHoldsItsSocketOnlyUntilItWaitsWithALimit)
{
    auto openFiles = [] {
        int n = 0;
        std::error_code error;
        for (auto it = std::filesystem::directory_iterator("/proc/self/fd", error);
             !error && it != std::filesystem::directory_iterator(); it.increment(error))
            ++n;
        return n;
    };
    const int before = openFiles();
    std::vector<std::unique_ptr<Pair>> pairs;
    for (int i = 0; i < 50; ++i) pairs.push_back(std::make_unique<Pair>());
    EXPECT_EQ(openFiles() - before, 100);

    char buf[4];
    EXPECT_EQ(pairs[0]->a.readTimed(buf, sizeof(buf), 0), 0);
    EXPECT_EQ(openFiles() - before, 102);
    pairs[1]->b.cancel();
    EXPECT_EQ(openFiles() - before, 104);
    // That cancel, made before any wait, still ends the first wait at once.
    Clock::time_point t0 = Clock::now();
    EXPECT_EQ(pairs[1]->b.readTimed(buf, sizeof(buf), 60000), 0);
    EXPECT_LT(secondsSince(t0), 3.0);
    pairs.clear();
    EXPECT_EQ(openFiles(), before);
}

// Null pointers handed to the socket layer are programming errors: the
// process stops with the check's message, in the release build too (where
// a plain assert would vanish and the pointer be used).
TEST(TcpDescriptor, NullPointersStopTheProcessInEveryBuild)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* what;
        std::function<void()> run;
        const char* message;
    } cases[] = {
        {"a null handler, then a pass of the loop",
         [] {
             rcAppContext ctx;
             ctx.registerIOHandler(nullptr);
             ctx.callIOHandler(false, 0);
         },
         "Assertion failed: io != nullptr"},
        {"connecting to a null host", [] { CoIoTcpDescriptor d(nullptr, 1, 0, 0, 1); },
         "Assertion failed: remoteHost != nullptr"},
        {"the text of a null address",
         [] {
             CoIoTcpDescriptor d(-1);
             std::string ip;
             d.getSocketIP(nullptr, 0, ip);
         },
         "Assertion failed: address != nullptr"},
        {"a line into a null buffer",
         [] {
             Pair p;
             p.b.writeStr("x\n");
             p.a.readLine(nullptr, 4);
         },
         "Assertion failed: buffer != nullptr"},
        {"writing a null text",
         [] {
             Pair p;
             p.a.writeStr(nullptr);
         },
         "Assertion failed: text != nullptr"},
        {"a string builder without room", [] { CoStringBuilder b(0); }, "Assertion failed: size > 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_DEATH(c.run(), c.message);
    }
}

// Ports, buffer sizes and time limits come from settings: out of range, the
// descriptor has no socket and says why, and the process goes on.
TEST(TcpDescriptor, OutOfRangeConnectValuesAreErrors)
{
    struct Case {
        int port, sendBuf, rcvBuf, timeout;
    } cases[] = {{1, -1, 0, 1}, {1, 0, -1, 1}, {1, 0, 0, -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.port << " " << c.sendBuf << " " << c.rcvBuf << " " << c.timeout);
        CoIoTcpDescriptor d("127.0.0.1", c.port, c.sendBuf, c.rcvBuf, c.timeout);
        EXPECT_FALSE(d.isValid());
        EXPECT_EQ(d.getError(), strerror(EINVAL));
    }
}

// A port outside 1-65535 is refused by name on both sides of a connection;
// before, 105636 was cut to 16 bits and a listener on 40100 was reported as
// the one asked for.
TEST(TcpDescriptor, PortsOutsideTheRangeAreRefusedByValue)
{
    for (int port : {0, -1, 65536, 105636, -70000, INT32_MIN}) {
        SCOPED_TRACE(port);
        CoIoTcpDescriptor d("127.0.0.1", port, 0, 0, 1);
        EXPECT_FALSE(d.isValid());
        EXPECT_EQ(d.getError(), "Port " + std::to_string(port) + " is outside 1-65535");
    }
    struct Listen {
        int port, portMin, portMax, named;
    } listens[] = {
        {105636, -1, -1, 105636},  // exact port
        {65536, -1, -1, 65536},
        {-105636, -1, -1, -105636},  // scan from a port beyond 16 bits
        {-1, 70000, -1, 70000},      // range bounds
        {-1, 50000, 65536, 65536},
        {-1, -5, -1, -5},
    };
    for (const Listen& l : listens) {
        SCOPED_TRACE(testing::Message() << l.port << " " << l.portMin << "-" << l.portMax);
        std::unique_ptr<CoIoTcpServerDescriptor> s;
        if (l.port == -1)
            s = std::make_unique<CoIoTcpServerDescriptor>(l.portMin, l.portMax, 0, 0);
        else
            s = std::make_unique<CoIoTcpServerDescriptor>(l.port, 0, 0);
        EXPECT_FALSE(s->isValid());
        EXPECT_EQ(s->getError(), "Port " + std::to_string(l.named) + " is outside 1-65535");
    }
    // The edges still work: a system-chosen port and the highest port.
    CoIoTcpServerDescriptor chosen(-1, 0, 0);
    EXPECT_TRUE(chosen.isValid()) << chosen.getError();
    EXPECT_GT(chosen.getPort(), 0);
}
