// Connections of the manager protocol send each write at once: both the
// connecting and the accepted end carry TCP_NODELAY (a reply's data written
// after its status line otherwise waits for the peer's delayed
// acknowledgement).
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "g_inet.h"
#include "g_sockops.h"
#include "g_tcp.h"
#include "test_support.h"

namespace {

int NoDelayOf(int fd)
{
    int value = -1;
    socklen_t length = sizeof value;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, &length) != 0)
        return -1;
    return value;
}

TEST(SockOpsNoDelay, BothEndsOfALoopbackConnection)
{
    const short port = static_cast<short>(qvtest::TestPort(0));
    storage_addr loopback{};
    loopback.bytes[0] = 127;
    loopback.bytes[3] = 1;
    TCPServer listener(AF_INET, loopback, port);

    GInetAddress address;
    address.SetHost("127.0.0.1");
    address.SetPort(port);
    TCPClient client(address, 5000);

    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    int accepted = gsock::Accept(listener.Descriptor(), &peer, &length);
    ASSERT_GE(accepted, 0);
    EXPECT_NE(NoDelayOf(accepted), 0);
    EXPECT_NE(NoDelayOf(client.Descriptor()), 0);
    ::close(accepted);
}

TEST(SockOpsNoDelay, ALocalSocketIsLeftAsItIs)
{
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    errno = 0;
    gsock::SetNoDelay(pair[0]);   // refused by the system; no harm, errno kept
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(::write(pair[0], "x", 1), 1);
    char c = 0;
    EXPECT_EQ(::read(pair[1], &c, 1), 1);
    ::close(pair[0]);
    ::close(pair[1]);
}

}  // namespace
