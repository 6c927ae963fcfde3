// Datagram sockets: exchange with a second process, receive lengths and time
// limits, address reuse, options, membership requests; multicast and the port
// search run inside a private network namespace.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "g_packet.h"
#include "g_socket.h"
#include "g_thread.h"
#include "g_timer.h"
#include "g_udp.h"
#include "udp_test_util.h"

using udptest::LogCapture;
using udptest::LoopbackAddress;
using udptest::ToolProcess;

namespace {

// A bound loopback server of the family on a system-chosen port, or null
// when the family is not available here.
std::unique_ptr<UDPServer> LoopbackServer(int family, int port = 0, bool reuse = true)
{
    // Any construction error becomes null, a port already in use included, so each caller decides
    // whether that means a skip or a failure.
    try {
        return std::make_unique<UDPServer>(
            static_cast<short>(family),
            family == AF_INET6 ? udptest::Loopback6() : udptest::Loopback4(),
            static_cast<short>(port), reuse);
    } catch (int) {
        return nullptr;
    }
}

int IntOption(int fd, int level, int name)
{
    int value = -1;
    socklen_t len = sizeof(value);
    if (getsockopt(fd, level, name, &value, &len) != 0) return -1;
    // Some systems return such options as a single byte. On a little-endian machine only the low
    // byte of the initial -1 is then overwritten: 44 leaves 0xFFFFFF2C, and the cast recovers 44.
    return len == 1 ? static_cast<unsigned char>(value) : value;
}

GPacket Record(unsigned int command, const std::string& data)
{
    // The length counts the terminating zero, so "node-7" gives 7 bytes of data and the empty
    // string still gives 1.
    return GPacket(command, nullptr, data.c_str(), static_cast<int>(data.size()) + 1);
}

}  // namespace

// ---- two processes ------------------------------------------------------------------------

class UdpExchange : public ::testing::TestWithParam<int> {};

TEST_P(UdpExchange, RecordsTravelToASecondProcessAndBackUnchanged)
{
    const int family = GetParam();
    auto self = LoopbackServer(family);
    if (!self) GTEST_SKIP() << "no loopback address of this family";
    // Each family has its own port slot, so the two instances of this test do not meet on one
    // port.
    const int port = qvtest::TestPort(family == AF_INET6 ? 2 : 1);
    ToolProcess tool({"echo", family == AF_INET6 ? "6" : "4", std::to_string(port), "3"});
    ASSERT_TRUE(tool.Started());

    const GPacket sent[] = {Record(CMD_REGISTER, "node-7"), Record(CMD_PING, ""),
                            Record(CMD_SIMPLE_MESSAGE, std::string(200, 'x'))};
    GInetAddress peer = LoopbackAddress(family, port);
    // The counters are totals for the whole process and other tests add to them, so only the
    // growth from here on is judged.
    const unsigned int sentBefore = gTotalSent();
    const unsigned int recvBefore = gTotalRecv();
    for (const GPacket& p : sent) {
        // The copy is what gets sent, so the reply is compared with an original that sending
        // cannot have touched.
        GPacket copy = p;
        // The tool may not be bound yet: send again until the answer comes.
        GPacket back;
        GInetAddress from;
        bool answered = false;
        // A datagram sent before the tool is bound is lost without notice. A hundred attempts with
        // 100 ms of waiting each allow about 10 s for it to start.
        for (int attempt = 0; attempt < 100 && !answered; ++attempt) {
            ASSERT_EQ(self->SendTo(peer, copy, NRLOG_ERROR), 256);
            answered = self->Receive(&back, from, 100);
        }
        ASSERT_TRUE(answered);
        EXPECT_EQ(std::memcmp(back.Bytes(), p.Bytes(), 256), 0);
        EXPECT_TRUE(back.Valid());
        EXPECT_EQ(from.UPort(), static_cast<unsigned short>(port));
        // Compares the whole address, so the answer must come from the same host and port that the
        // record was sent to.
        EXPECT_EQ(from, peer);
    }
    EXPECT_EQ(tool.Wait(), 0);
    // At least 3 * 256 = 768 bytes must be counted; it may be more, since repeated attempts count
    // as well.
    EXPECT_GE(gTotalSent() - sentBefore, 3u * 256u);
    EXPECT_GE(gTotalRecv() - recvBefore, 3u * 256u);
}

// The lambda names the instances IPv4 and IPv6; without it they would be numbered 0 and 1 in the
// test output.
INSTANTIATE_TEST_SUITE_P(Families, UdpExchange, ::testing::Values(AF_INET, AF_INET6),
                         [](const auto& info) { return info.param == AF_INET6 ? "IPv6" : "IPv4"; });

// ---- receiving ------------------------------------------------------------------------------

TEST(UdpReceive, LengthsOfDatagramsAndBuffers)
{
    auto server = LoopbackServer(AF_INET);
    ASSERT_TRUE(server);
    UDPClient client(AF_INET);
    // The server was bound to a port picked by the system, so the target address can only be built
    // after asking for it.
    GInetAddress to = LoopbackAddress(AF_INET, server->Port());

    struct Case {
        const char* name;
        unsigned int sent;
        unsigned int buffer;   // 0: receive as a record
        int expect;            // length, or 1/0 for a record's result
    };
    // A buffer of 0 picks the record overload, whose bool result is compared with expect == 1. The
    // 300-byte datagram is cut to 256 and accepted; the 100-byte one is refused.
    const Case cases[] = {
        {"whole record", 256, 0, 1},
        {"longer datagram cut to a record", 300, 0, 1},
        {"shorter datagram is no record", 100, 0, 0},
        {"small buffer takes the head", 256, 16, 16},
        {"buffer larger than datagram", 40, 128, 40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string payload(c.sent, '\0');
        for (unsigned int i = 0; i < c.sent; ++i) payload[i] = static_cast<char>(i * 7 + 1);
        ASSERT_EQ(client.SendTo(to, payload.data(), c.sent, NRLOG_ERROR), static_cast<int>(c.sent));
        GInetAddress from;
        if (c.buffer == 0) {
            tagPACKET record{};
            EXPECT_EQ(server->Receive(&record, from, 2000), c.expect == 1);
            // The bytes are copied even when the result is false: for the 100-byte datagram the
            // first 100 are compared, for the 300-byte one the first 256.
            EXPECT_EQ(std::memcmp(&record, payload.data(), std::min<size_t>(c.sent, 256)), 0);
        } else {
            std::string buffer(c.buffer, '\0');
            // The result is the number of bytes stored, not the size of the datagram: 256 sent
            // into a buffer of 16 gives 16, and 40 into 128 gives 40.
            EXPECT_EQ(server->Receive(buffer.data(), c.buffer, from, 2000), c.expect);
            EXPECT_EQ(buffer.compare(0, static_cast<size_t>(c.expect), payload, 0,
                                     static_cast<size_t>(c.expect)),
                      0);
        }
        EXPECT_EQ(from.UPort(), client.Port());
        // Whatever did not fit is gone with its datagram.
        char rest[8];
        GInetAddress none;
        // A limit of 0 only looks at what is already queued. If the cut-off tail had been kept for
        // the next call, it would show here as a positive length.
        EXPECT_EQ(server->Receive(rest, sizeof(rest), none, 0), -1);
    }
}

TEST(UdpReceive, EmptyDatagramGivesZeroAndKeepsTheSender)
{
    auto server = LoopbackServer(AF_INET);
    ASSERT_TRUE(server);
    UDPClient client(AF_INET);
    GInetAddress to = LoopbackAddress(AF_INET, server->Port());
    char nothing = 0;
    // An empty datagram is valid in UDP and really travels; it is not the same as sending nothing.
    ASSERT_EQ(client.SendTo(to, &nothing, 0, NRLOG_ERROR), 0);
    // The sender is preset to a recognisable port, so that the check after the call can tell
    // whether Receive wrote to it.
    GInetAddress from = LoopbackAddress(AF_INET, 4242);
    char buffer[16];
    // The result 0 means that an empty datagram came, while -1 would mean that none did.
    EXPECT_EQ(server->Receive(buffer, sizeof(buffer), from, 2000), 0);
    // The sender is not filled in for an empty datagram, so the caller's earlier value is still
    // there.
    EXPECT_EQ(from.UPort(), 4242);
}

TEST(UdpReceive, NothingWaitingEndsAtTheLimit)
{
    auto server = LoopbackServer(AF_INET);
    ASSERT_TRUE(server);
    char buffer[16];
    // The two limits cover a pure poll and a real wait; both must end with the same -1.
    for (unsigned int limit : {0u, 150u}) {
        SCOPED_TRACE(limit);
        GInetAddress from = LoopbackAddress(AF_INET, 4242);
        // The steady clock does not jump when the system time is set, which a measured waiting
        // time depends on.
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(server->Receive(buffer, sizeof(buffer), from, limit), -1);
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
        // Only the lower bound is checked, because a busy machine may return later than the limit.
        EXPECT_GE(ms, static_cast<long>(limit));
        EXPECT_EQ(from.UPort(), 4242);  // untouched
    }
}

TEST(UdpReceive, ADatagramArrivingDuringTheWaitIsTaken)
{
    auto server = LoopbackServer(AF_INET);
    ASSERT_TRUE(server);
    UDPClient client(AF_INET);
    GInetAddress to = LoopbackAddress(AF_INET, server->Port());
    std::thread later([&] {
        // The delay lets Receive enter its wait before the datagram is sent; the 5000 ms limit
        // leaves ample room after that.
        g_sleepimp(200);
        char data[4] = {'a', 'b', 'c', 'd'};
        client.SendTo(to, data, 4, NRLOG_ERROR);
    });
    char buffer[8];
    GInetAddress from;
    EXPECT_EQ(server->Receive(buffer, sizeof(buffer), from, 5000), 4);
    // The thread uses the client and the address by reference, so it must end before they are
    // destroyed.
    later.join();
}

// ---- sending --------------------------------------------------------------------------------

TEST(UdpSend, RefusedSendsAreLoggedAtTheCallersLevelAndThrown)
{
    UDPClient client(AF_INET);
    struct Case {
        const char* name;
        int port;
        unsigned int length;
        int error;
        unsigned int level;
    };
    // Port 0 is no valid destination and gives EINVAL. An IPv4 datagram carries at most 65535 - 20
    // - 8 = 65507 bytes, so 70000 gives EMSGSIZE. The levels differ to show that the caller's
    // choice is used.
    const Case cases[] = {
        {"no port", 0, 8, EINVAL, NRLOG_WARNING},
        {"longer than a datagram can be", qvtest::TestPort(3), 70000, EMSGSIZE, NRLOG_ERROR},
    };
    std::string data(70000, 'q');
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture for each case, so the single line expected below cannot come from the case
        // before.
        LogCapture log;
        GInetAddress to = LoopbackAddress(AF_INET, c.port);
        int error = 0;
        try {
            client.SendTo(to, data.data(), c.length, static_cast<int>(c.level));
        } catch (int e) {
            error = e;
        }
        EXPECT_EQ(error, c.error);
        auto lines = log.Find("Error sending on UDP to 127.0.0.1: ");
        // Fatal on purpose: the next check reads the first element, which must exist.
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].first, c.level);
    }
}

// ---- sockets, reuse and options -------------------------------------------------------------

TEST(UdpSockets, BoundNonBlockingCloseOnExec)
{
    UDPClient client(AF_INET);
    auto server = LoopbackServer(AF_INET, qvtest::TestPort(4));
    ASSERT_TRUE(server);
    EXPECT_EQ(server->Port(), static_cast<unsigned short>(qvtest::TestPort(4)));
    EXPECT_NE(client.Port(), 0);
    // The casts give both sockets their common base type, which the braced list needs in order to
    // have one element type.
    for (GSocket* s : {static_cast<GSocket*>(&client), static_cast<GSocket*>(server.get())}) {
        EXPECT_EQ(s->State(), G_SOCK_BOUND);
        EXPECT_FALSE(s->IsBlocking());
        EXPECT_TRUE(fcntl(s->Descriptor(), F_GETFD) & FD_CLOEXEC);
    }
}

TEST(UdpSockets, AddressReuseDecidesWhetherAPortIsShared)
{
    struct Case {
        bool first;
        bool second;
        bool shared;
    };
    // The port is shared only when both sockets ask for reuse; if either the first or the second
    // does not, the second bind fails.
    const Case cases[] = {{true, true, true}, {false, true, false}, {true, false, false},
                          {false, false, false}};
    const int port = qvtest::TestPort(5);
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "first reuse " << c.first << ", second " << c.second);
        // Lives until the end of the round, so it holds the port while the second server tries,
        // and frees it for the next row.
        auto first = LoopbackServer(AF_INET, port, c.first);
        ASSERT_TRUE(first);
        // Created after the first server, so the counts below cover the second bind alone.
        LogCapture log;
        int error = 0;
        try {
            UDPServer second(AF_INET, udptest::Loopback4(), static_cast<short>(port), c.second);
        } catch (int e) {
            error = e;
        }
        if (c.shared) {
            EXPECT_EQ(error, 0);
        } else {
            EXPECT_EQ(error, EADDRINUSE);
            EXPECT_EQ(log.Count("Unable to bind port " + std::to_string(port) + ": "), 1u);
            EXPECT_EQ(log.Count(".  Is the application already running?"), 1u);
        }
    }
}

TEST(UdpSockets, HopLimitAndLoopbackOptions)
{
    UDPClient v4(AF_INET);
    struct Case {
        int ttl;
        int stored;
    };
    // The IPv4 option keeps one byte, so 300 is stored as 300 - 256 = 44, while 1 and 255 fit and
    // stay as they are.
    for (const Case& c : {Case{1, 1}, Case{300, 44}, Case{255, 255}}) {
        SCOPED_TRACE(c.ttl);
        v4.SetTTL(c.ttl);
        EXPECT_EQ(IntOption(v4.Descriptor(), IPPROTO_IP, IP_MULTICAST_TTL), c.stored);
    }
    v4.SetLoopback(false);
    EXPECT_EQ(IntOption(v4.Descriptor(), IPPROTO_IP, IP_MULTICAST_LOOP), 0);
    v4.SetLoopback(true);
    EXPECT_EQ(IntOption(v4.Descriptor(), IPPROTO_IP, IP_MULTICAST_LOOP), 1);

    std::unique_ptr<UDPClient> v6;
    try {
        v6 = std::make_unique<UDPClient>(AF_INET6);
    } catch (int) {
        // The IPv4 checks have already run by now; the skip gives up the IPv6 half only, although
        // the test as a whole is then reported as skipped.
        GTEST_SKIP() << "no IPv6 here";
    }
    v6->SetTTL(5);
    EXPECT_EQ(IntOption(v6->Descriptor(), IPPROTO_IPV6, IPV6_MULTICAST_HOPS), 5);
    v6->SetLoopback(false);
    EXPECT_EQ(IntOption(v6->Descriptor(), IPPROTO_IPV6, IPV6_MULTICAST_LOOP), 0);
    // IPv6 takes the whole number, which is out of range.
    LogCapture log;
    int error = 0;
    try {
        v6->SetTTL(300);
    } catch (int e) {
        error = e;
    }
    EXPECT_EQ(error, EINVAL);
    // The message names the value cut to one byte, 44, although it was the whole 300 that the
    // system refused.
    EXPECT_EQ(log.Count("Unable to set the time-to-live to 44: "), 1u);
    // The refused call must leave the earlier limit of 5 in force.
    EXPECT_EQ(IntOption(v6->Descriptor(), IPPROTO_IPV6, IPV6_MULTICAST_HOPS), 5);
}

TEST(UdpSockets, MembershipRequestsFromGroupAndInterface)
{
    UDPClient v4(AF_INET);
    v4.SetScope("224.0.0.1");
    EXPECT_STREQ(v4.Group(), "224.0.0.1");
    ip_mreq request{};
    v4.MulticastRequestIPv4(request);
    EXPECT_EQ(request.imr_multiaddr.s_addr, htonl(0xE0000001u));
    // As long as no interface is set the request carries INADDR_ANY, which leaves the choice to
    // the system.
    EXPECT_EQ(request.imr_interface.s_addr, htonl(INADDR_ANY));
    v4.SetInterface("127.0.0.1");
    v4.MulticastRequestIPv4(request);
    EXPECT_EQ(request.imr_interface.s_addr, htonl(INADDR_LOOPBACK));

    std::unique_ptr<UDPClient> v6;
    try {
        v6 = std::make_unique<UDPClient>(AF_INET6);
    } catch (int) {
        GTEST_SKIP() << "no IPv6 here";
    }
    v6->SetScope("FF02::1");
    ipv6_mreq request6{};
    v6->MulticastRequestIPv6(request6);
    // The sixteen bytes of ff02::1 in network order. The group was given in capitals, so this also
    // shows that the case of the letters does not matter.
    const unsigned char allNodes[16] = {0xff, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    EXPECT_EQ(std::memcmp(&request6.ipv6mr_multiaddr, allNodes, 16), 0);
    // An IPv4 request names its interface by address, an IPv6 request by index; index 0 leaves the
    // choice to the system.
    EXPECT_EQ(request6.ipv6mr_interface, 0u);
    // The loopback interface is never the scope of a group.
    v6->SetInterface("::1");
    v6->MulticastRequestIPv6(request6);
    EXPECT_EQ(request6.ipv6mr_interface, 0u);
}

// ---- inside a private network namespace -----------------------------------------------------

TEST(UdpNamespace, MulticastAndPortSearchInsideAPrivateNamespace)
{
    // The filter picks the UdpNetns tests below, each of which opens with the namespace guard
    // because it depends on fixed ports or group membership.
    udptest::ExpectPassesInNamespace("UdpNetns.*", true);
}

TEST(UdpNetns, JoinAndLeaveTheAllHostsGroup)
{
    UDPTEST_NAMESPACE_ONLY();
    LogCapture log;
    UDPServer server(AF_INET, 0);
    server.SetScope("224.0.0.1");
    server.MulticastJoin();  // any interface
    server.MulticastDrop();
    int error = 0;
    try {
        // The drop above already ended the membership, so the system refuses this one, and the
        // refusal must reach the caller as a thrown error.
        server.MulticastDrop();  // not a member any more
    } catch (int e) {
        error = e;
    }
    EXPECT_NE(error, 0);
    EXPECT_EQ(log.Count("Unable to leave multicast group 224.0.0.1: "), 1u);

    server.SetInterface("192.0.2.77");  // no interface has this address
    error = 0;
    try {
        // The socket is in no group at this point, so the failure cannot be a complaint about
        // joining twice; it comes from the interface address.
        server.MulticastJoin();
    } catch (int e) {
        error = e;
    }
    EXPECT_NE(error, 0);
    EXPECT_EQ(log.Count("Unable to join multicast group 224.0.0.1: "), 1u);
}

TEST(UdpNetns, GroupDatagramFromASecondProcess)
{
    UDPTEST_NAMESPACE_ONLY();
    const int port = qvtest::TestPort(6);
    UDPServer server(AF_INET, static_cast<short>(port));
    server.SetScope("224.0.0.1");
    server.SetInterface("127.0.0.1");
    // Joining has to precede the start of the tool, because a group datagram sent earlier would
    // not be kept for a later member.
    server.MulticastJoin();
    ToolProcess tool({"send", "224.0.0.1", std::to_string(port), "register"});
    ASSERT_TRUE(tool.Started());
    GPacket record;
    GInetAddress from;
    ASSERT_TRUE(server.Receive(&record, from, 10000));
    EXPECT_TRUE(record.Valid());
    EXPECT_EQ(record.command, static_cast<uint32_t>(CMD_REGISTER));
    EXPECT_EQ(std::strncmp(reinterpret_cast<const char*>(record.data), "srv-", 4), 0);
    EXPECT_EQ(tool.Wait(), 0);
}

TEST(UdpNetns, PortSearchGoesDownFromTheFirstFreePortWithoutReuse)
{
    UDPTEST_NAMESPACE_ONLY();
    // Both ports are held without reuse, so the search cannot share them and has to step down
    // twice: 30000, 29999, then 29998.
    UDPServer taken1(AF_INET, 30000, false);
    UDPServer taken2(AF_INET, 29999, false);
    LogCapture log;
    UDPServer found(AF_INET);
    EXPECT_EQ(found.Port(), 29998);
    EXPECT_EQ(found.State(), G_SOCK_BOUND);
    // Had the search allowed reuse, it could have settled on a port that another such socket
    // already uses.
    EXPECT_EQ(IntOption(found.Descriptor(), SOL_SOCKET, SO_REUSEADDR), 0);
    EXPECT_EQ(log.Count("Port 30000 was in use; trying 29999."), 1u);
    EXPECT_EQ(log.Count("Port 29999 was in use; trying 29998."), 1u);
    // The two messages above are the only ones of their kind, so the search took no further step
    // after finding 29998 free.
    EXPECT_EQ(log.Count("was in use"), 2u);
}

TEST(UdpNetns, PortSearchGivesUpAt1025)
{
    UDPTEST_NAMESPACE_ONLY();
    qvtest::ScratchDir dir("hold");
    // Two holders, so that neither needs more descriptors than it may have.
    ToolProcess low({"hold", "1025", "15000", dir.file("low")});
    ToolProcess high({"hold", "15001", "30000", dir.file("high")});
    // The search may begin only after both files have content. A port not yet held would let it
    // succeed and miss the lower end.
    ASSERT_TRUE(qvtest::WaitFor(
        [&] { return qvtest::ReadFile(dir.file("low")).size() > 0 &&
                     qvtest::ReadFile(dir.file("high")).size() > 0; },
        std::chrono::seconds(60)));

    LogCapture log;
    int error = 0;
    auto start = std::chrono::steady_clock::now();
    try {
        UDPServer found(AF_INET);
    } catch (int e) {
        error = e;
    }
    // The cast drops fractions, so 8.9 s counts as 8 and still enters the branch below.
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::steady_clock::now() - start)
                       .count();
    EXPECT_EQ(error, EADDRINUSE);
    // Stepping down from 1025 would announce 1024 as the next port, so the absence of that text
    // shows where the search ends.
    EXPECT_EQ(log.Count("trying 1024."), 0u);
    if (seconds < 9) {  // the search reached its lowest port before its time ran out
        EXPECT_EQ(log.Count("Unable to bind port 1025: "), 1u);
        // Ports 30000 down to 1026 each log one step, 28975 in all; the last port, 1025, logs the
        // bind error instead.
        EXPECT_EQ(log.Count("was in use"), static_cast<size_t>(30000 - 1025));
    }
    // Port 1024 was free all along: the search never tried it.
    UDPServer below(AF_INET, 1024, false);
    EXPECT_EQ(below.Port(), 1024);
}
