// The multicast socket, always inside a network namespace of its own (a veth
// pair ethA/ethB with 10.1.0.1 and 2001:db8:1::1 on ethA and the IPv4
// multicast route on ethA): two sockets exchange datagrams on 224.0.0.1 and
// ff02::1 (a public bind with reuse and join, a private bind scanning from
// 49152), options read back, and the failures with their details.
#include <gtest/gtest.h>
#include <net/if.h>
#include <poll.h>

#include <cstring>
#include <string>

#include "network/CoMulticast.h"
#include "network_test_util.h"
#include "osal/CoException.h"
#include "test_support.h"

using Vennic::CoException;
using Vennic::CoMulticast;

namespace {

const char* const kSetup =
    "ip link add ethA type veth peer name ethB && ip link set ethA addrgenmode none && "
    "ip link set ethB addrgenmode none && ip link set ethA up && ip link set ethB up && "
    "ip addr add 10.1.0.1/24 dev ethA && ip addr add 2001:db8:1::1/64 dev ethA nodad && "
    "ip route add 224.0.0.0/4 dev ethA && ";

// One datagram within 5 s (empty when none came).
std::string ReceiveOne(CoMulticast& socket, sockaddr_storage& from)
{
    pollfd p{socket.getSocket(), POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return "";
    char buffer[256];
    int size = sizeof(buffer);
    socket.receive(buffer, size, from, false);
    return std::string(buffer, static_cast<size_t>(size));
}

// The detail of the exception fn raises ("" when it raises none).
template <typename Fn>
std::string Detail(Fn fn)
{
    try {
        fn();
    } catch (const CoException& e) {
        return e.getMessageEnd();
    }
    return "";
}

template <typename Fn>
std::string Text(Fn fn)
{
    try {
        fn();
    } catch (const CoException& e) {
        return std::string(e.what());
    }
    return "";
}

// Public socket on the group (held alone, join, loopback), private socket tied
// to the interface (port from 49152): a query to the group and a reply to
// its sender.
void Exchange(const char* group, const char* interfaceAddress, const char* publicInterface)
{
    const int port = qvtest::TestPort(0);
    CoMulticast pub(port, group, publicInterface);
    pub.bind(false);
    pub.joinGroup();
    pub.setLoopback(true);
    EXPECT_TRUE(pub.getLoopback());
    // Nobody binds beside it, not even the same process.
    CoMulticast second(port, group, publicInterface);
    EXPECT_EQ(Detail([&] { second.bind(false); }),
              std::string("Unable to bind to ") + (publicInterface ? std::string(publicInterface) + "," : "port ") +
                  std::to_string(port))
        << "the public port is shared";

    CoMulticast priv(port, group, interfaceAddress);
    priv.bind(true);
    EXPECT_GE(priv.getLocalPort(), CoMulticast::PRIVATE_PORT_FIRST);
    priv.setLoopback(true);
    priv.send("query", 5);
    sockaddr_storage from{};
    EXPECT_EQ(ReceiveOne(pub, from), "query");
    std::string text;
    int fromPort = 0;
    CoMulticast::addressToString(from, text, fromPort);
    EXPECT_EQ(text, interfaceAddress);
    EXPECT_EQ(fromPort, priv.getLocalPort());

    pub.sendTo("reply", 5, from);
    sockaddr_storage back{};
    EXPECT_EQ(ReceiveOne(priv, back), "reply");
}

// A group port or a send port beyond 16 bits is refused by name before any
// datagram leaves (it was cut to another port and sent there).
TEST(Multicast, PortsOutsideTheRangeAreRefusedByValue)
{
    for (int port : {0, -1, 65536, 105636}) {
        SCOPED_TRACE(port);
        EXPECT_EQ(Detail([&] { CoMulticast s(port, "224.0.0.1", nullptr); }),
                  "Port " + std::to_string(port) + " is outside 1-65535");
    }
    CoMulticast s(qvtest::TestPort(2), "224.0.0.1", nullptr);
    for (int port : {-1, 65536, 105636}) {
        SCOPED_TRACE(port);
        EXPECT_EQ(Detail([&] { s.send("x", 1, "127.0.0.1", port); }),
                  "Port " + std::to_string(port) + " is outside 1-65535");
    }
}

TEST(MulticastNetns, ExchangeOnTheIpv4AllHostsGroup)
{
    NETTEST_NAMESPACE_ONLY();
    Exchange("224.0.0.1", "10.1.0.1", nullptr);
    CoMulticast s(qvtest::TestPort(1), "224.0.0.1", nullptr);
    EXPECT_EQ(s.getFamily(), AF_INET);
    s.setTimeToLive(300);
    EXPECT_EQ(s.getTimeToLive(), 44) << "only the low 8 bits";
}

TEST(MulticastNetns, ExchangeOnTheIpv6AllNodesGroup)
{
    NETTEST_NAMESPACE_ONLY();
    Exchange("ff02::1", "2001:db8:1::1", "2001:db8:1::1");
    CoMulticast s(qvtest::TestPort(1), "ff02::1", nullptr);
    EXPECT_EQ(s.getFamily(), AF_INET6);
    s.setTimeToLive(7);
    EXPECT_EQ(s.getTimeToLive(), 7);
    s.setLoopback(false);
    EXPECT_FALSE(s.getLoopback());
}

TEST(MulticastNetns, PrivateBindTakesTheNextFreePort)
{
    NETTEST_NAMESPACE_ONLY();
    CoMulticast first(qvtest::TestPort(0), "224.0.0.1", "10.1.0.1");
    first.bind(true);
    CoMulticast second(qvtest::TestPort(0), "224.0.0.1", "10.1.0.1");
    second.bind(true);
    EXPECT_EQ(first.getLocalPort(), 49152);
    EXPECT_EQ(second.getLocalPort(), 49153);
    EXPECT_EQ(second.getPort(), qvtest::TestPort(0)) << "the group's port stays for sends";
}

TEST(MulticastNetns, NonBlockingReceiveWithNothingWaitingGivesNoBytes)
{
    NETTEST_NAMESPACE_ONLY();
    CoMulticast s(qvtest::TestPort(2), "224.0.0.1", nullptr);
    s.bind(false);
    char buffer[16];
    int size = sizeof(buffer);
    sockaddr_storage from{};
    s.receive(buffer, size, from, false);
    EXPECT_EQ(size, 0);
}

TEST(MulticastNetns, FailuresRaiseWithTheirDetails)
{
    NETTEST_NAMESPACE_ONLY();
    EXPECT_EQ(Detail([] { CoMulticast s(1, "", nullptr); }), "Empty scope");
    EXPECT_EQ(Detail([] { CoMulticast s(1, nullptr, nullptr); }), "Empty scope");
    // Neither a name nor a literal: an error, not the broadcast address.
    EXPECT_EQ(Detail([] { CoMulticast s(1, "no.such.group.invalid", nullptr); }),
              "Invalid multicast address no.such.group.invalid");
    EXPECT_EQ(Detail([] { CoMulticast s(1, "ff02::zz", nullptr); }), "Invalid multicast address ff02::zz");
    CoMulticast s(qvtest::TestPort(3), "224.0.0.1", nullptr);
    EXPECT_EQ(Detail([&] { s.send("x", 1, "no.such.host.invalid", 9); }), "Unable to send 1 bytes to no.such.host.invalid:9");

    // Leaving a group never joined.
    EXPECT_EQ(Detail([&] { s.leaveGroup(); }), "Unable to leave multicast group 224.0.0.1");
    s.joinGroup();
    s.leaveGroup();

    // A port in use by a socket without reuse.
    CoMulticast holder(qvtest::TestPort(4), "224.0.0.1", nullptr);
    holder.bind(true);
    CoMulticast taken(holder.getLocalPort(), "224.0.0.1", nullptr);
    EXPECT_EQ(Detail([&] { taken.bind(false); }), "Unable to bind to port " + std::to_string(holder.getLocalPort()));
    CoMulticast onAddress(holder.getLocalPort(), "224.0.0.1", "10.1.0.1");
    EXPECT_EQ(Detail([&] { onAddress.bind(false); }), "Unable to bind to 10.1.0.1," + std::to_string(holder.getLocalPort()));

    // No route for the group's range: the join says where to look.
    nettest::Sh("ip route del 224.0.0.0/4 dev ethA");
    CoMulticast noRoute(qvtest::TestPort(5), "239.1.2.3", nullptr);
    const std::string detail = Detail([&] { noRoute.joinGroup(); });
    nettest::Sh("ip route add 224.0.0.0/4 dev ethA");
    EXPECT_EQ(detail, "Unable to join multicast group 239.1.2.3.  Check the default/multicast/gateway route entry");
}

TEST(MulticastNetns, SelectInterfaceFindsTheIpv6AddressesInterface)
{
    NETTEST_NAMESPACE_ONLY();
    EXPECT_EQ(CoMulticast::selectInterface("2001:db8:1::1"), if_nametoindex("ethA"));
    EXPECT_EQ(CoMulticast::selectInterface("2001:db8:9::9"), 0u);
    EXPECT_EQ(CoMulticast::selectInterface("::1"), 0u) << "loopback is never chosen";
    EXPECT_EQ(Text([] { CoMulticast::selectInterface("10.1.0.1"); }).rfind("Invalid interface specified", 0), 0u);
    EXPECT_EQ(Detail([] { CoMulticast::selectInterface("10.1.0.1"); }), "Invalid interface 10.1.0.1");
}

// Run with TS_TCP_IPV6 set: names resolve to IPv6 only, literals still work.
TEST(MulticastNetnsIpv6Only, Ipv4LiteralFallsBackAndIpv6StaysIpv6)
{
    NETTEST_NAMESPACE_ONLY();
    ASSERT_NE(std::getenv("TS_TCP_IPV6"), nullptr);
    EXPECT_EQ(CoMulticast(qvtest::TestPort(0), "224.0.0.1", nullptr).getFamily(), AF_INET);
    EXPECT_EQ(CoMulticast(qvtest::TestPort(0), "ff02::1", nullptr).getFamily(), AF_INET6);
}

TEST(MulticastNamespace, RunsTheMulticastTestsInNamespacesOfTheirOwn)
{
    qvtest::ScratchDir cfg("cfg");
    nettest::ExpectPassesInNamespace("MulticastNetns.*", kSetup, cfg.path());
    nettest::ExpectPassesInNamespace("MulticastNetnsIpv6Only.*", std::string(kSetup) + "export TS_TCP_IPV6=1 && ",
                                     cfg.path());
}

}  // namespace
