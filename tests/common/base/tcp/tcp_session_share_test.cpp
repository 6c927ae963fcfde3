// The session count of a server's peers: a peer on this host counts under
// its verified account, not under the loopback address it chose; local
// peers whose account is not known share one count; accounts and addresses
// are counted apart, all of them within the total.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <vector>

#include "g_sessionshare.h"

namespace {

// A socket address of the family (the port left 0).
sockaddr_storage Address(int family, const char* text)
{
    sockaddr_storage s{};
    s.ss_family = static_cast<sa_family_t>(family);
    void* bytes = family == AF_INET ? static_cast<void*>(&reinterpret_cast<sockaddr_in&>(s).sin_addr)
                                    : static_cast<void*>(&reinterpret_cast<sockaddr_in6&>(s).sin6_addr);
    inet_pton(family, text, bytes);
    return s;
}

sockaddr_storage V4(const char* text)
{
    return Address(AF_INET, text);
}

sockaddr_storage V6(const char* text)
{
    return Address(AF_INET6, text);
}

}  // namespace

TEST(SessionShare, LocalPeersCountByAccount)
{
    gSessionShare share;
    share.SetLimits(3, 10);
    std::vector<gSessionShare::Ticket> held(12);
    // Account 1000 holds its three whatever addresses it would use.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(share.TakeLocal(true, 1000, held[i]), gSessionShare::Taken);
    EXPECT_EQ(share.TakeLocal(true, 1000, held[3]), gSessionShare::RefusedFirst);
    EXPECT_EQ(share.TakeLocal(true, 1000, held[3]), gSessionShare::Refused);
    EXPECT_FALSE(held[3].Held());
    EXPECT_EQ(share.HeldLocal(true, 1000), 3);
    // Another account, the unverified local peers and an address of the
    // same number are each counted apart.
    EXPECT_EQ(share.TakeLocal(true, 0, held[4]), gSessionShare::Taken);
    EXPECT_EQ(share.TakeLocal(false, 0, held[5]), gSessionShare::Taken);
    EXPECT_EQ(share.TakeLocal(false, 1000, held[6]), gSessionShare::Taken);
    EXPECT_EQ(share.TakeLocal(false, 7, held[7]), gSessionShare::Taken);
    EXPECT_EQ(share.TakeLocal(false, 0, held[8]), gSessionShare::RefusedFirst) << "one share for the unverified";
    EXPECT_EQ(share.HeldLocal(false, 12345), 3);
    EXPECT_EQ(share.HeldLocal(true, 0), 1);
    EXPECT_EQ(share.Take(V4("127.0.0.1"), true, held[8]), gSessionShare::Taken);
    EXPECT_EQ(share.HeldTotal(), 8);

    // A ticket given back makes room under its own account only.
    held[0].Release();
    EXPECT_EQ(share.HeldLocal(true, 1000), 2);
    EXPECT_EQ(share.TakeLocal(true, 1000, held[0]), gSessionShare::Taken);

    // The total bounds accounts and addresses together.
    EXPECT_EQ(share.TakeLocal(true, 2000, held[9]), gSessionShare::Taken);
    EXPECT_EQ(share.TakeLocal(true, 2000, held[10]), gSessionShare::Taken);
    EXPECT_EQ(share.TakeLocal(true, 2000, held[11]), gSessionShare::Full);
    held.clear();
    EXPECT_EQ(share.HeldTotal(), 0);
    EXPECT_EQ(share.HeldLocal(true, 1000), 0);
}

// A remote host with many addresses: its network (the /24 of IPv4, the /64
// of IPv6, an IPv4-mapped address counting as IPv4) holds its share however
// many addresses it spreads over, and remote peers together leave the local
// reserve to this host's accounts.
TEST(SessionShare, RemotePeersShareByNetworkAndLeaveTheReserve)
{
    gSessionShare share;
    share.SetLimits(2, 20);
    share.SetRemoteLimits(5, 4);
    std::vector<gSessionShare::Ticket> held(40);
    size_t next = 0;
    auto take = [&](const sockaddr_storage& peer) { return share.Take(peer, true, held[next++]); };

    // One /24: five sessions over three addresses, then the network is full
    // for a fresh address too; the next /24 is counted apart.
    EXPECT_EQ(take(V4("10.1.2.1")), gSessionShare::Taken);
    EXPECT_EQ(take(V4("10.1.2.1")), gSessionShare::Taken);
    EXPECT_EQ(take(V4("10.1.2.1")), gSessionShare::RefusedFirst) << "the address's own share first";
    EXPECT_EQ(take(V4("10.1.2.2")), gSessionShare::Taken);
    EXPECT_EQ(take(V6("::ffff:10.1.2.2")), gSessionShare::Taken) << "mapped: the same address and network";
    EXPECT_EQ(take(V4("10.1.2.3")), gSessionShare::Taken);
    EXPECT_EQ(take(V4("10.1.2.200")), gSessionShare::NetworkFull);
    const unsigned char net[16] = {10, 1, 2, 99};
    EXPECT_EQ(share.HeldNetwork(AF_INET, net), 5);
    EXPECT_EQ(take(V4("10.1.3.1")), gSessionShare::Taken);

    // IPv6: one /64 whatever its interface ids.
    EXPECT_EQ(take(V6("2001:db8:0:1::1")), gSessionShare::Taken);
    EXPECT_EQ(take(V6("2001:db8:0:1::1")), gSessionShare::Taken);
    EXPECT_EQ(take(V6("2001:db8:0:1::2")), gSessionShare::Taken);
    EXPECT_EQ(take(V6("2001:db8:0:1::2")), gSessionShare::Taken);
    EXPECT_EQ(take(V6("2001:db8:0:1:ffff::3")), gSessionShare::Taken);
    EXPECT_EQ(take(V6("2001:db8:0:1::9")), gSessionShare::NetworkFull);
    EXPECT_EQ(take(V6("2001:db8:0:2::1")), gSessionShare::Taken);
    EXPECT_EQ(share.HeldTotal(), 12);

    // Remote peers stop at the total less the reserve (16); local peers and
    // the process's own connections take the reserve.
    for (const char* a : {"10.9.0.1", "10.9.1.1", "10.9.2.1", "10.9.3.1"})
        EXPECT_EQ(take(V4(a)), gSessionShare::Taken) << a;
    EXPECT_EQ(share.HeldTotal(), 16);
    EXPECT_EQ(take(V4("10.9.4.1")), gSessionShare::RemoteFull);
    EXPECT_EQ(share.TakeLocal(true, 0, held[next++]), gSessionShare::Taken);
    EXPECT_EQ(share.TakeLocal(true, 0, held[next++]), gSessionShare::Taken);
    EXPECT_EQ(share.Take(V4("127.0.0.1"), false, held[next++]), gSessionShare::Taken);
    EXPECT_EQ(share.TakeLocal(true, 1000, held[next++]), gSessionShare::Taken);
    EXPECT_EQ(share.TakeLocal(true, 1000, held[next++]), gSessionShare::Full);

    // Given back: the network and the remote room are free again.
    held.clear();
    EXPECT_EQ(share.HeldTotal(), 0);
    EXPECT_EQ(share.HeldNetwork(AF_INET, net), 0);
}
