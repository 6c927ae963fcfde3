// Network addresses: numeric IPv4/IPv6 texts, the host-address choice,
// comparison, ports, socket-address conversion and the cached text.
// Only numeric texts are resolved here, so no name lookup leaves the host.
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/un.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "g_inet.h"

namespace {

// An object without an address has a null text, not an empty one, and converts to a socket address
// of family 0.
TEST(InetAddress, EmptyObject)
{
    GInetAddress a;
    EXPECT_EQ(a.Family(), 0);
    EXPECT_EQ(a.Port(), 0);
    EXPECT_EQ(a.Address(), nullptr);
    storage_addr zero{};
    EXPECT_EQ(std::memcmp(a.Storage().bytes, zero.bytes, 16), 0);
    sockaddr_storage ss = a;
    EXPECT_EQ(ss.ss_family, 0);
}

// A replaced text changes family as well: "::1" and "fe80::1" both end as AF_INET 127.0.0.1. The
// upper-case "FE80::1" shows that the link-local check doesn't depend on how the text is spelled.
// The port is kept in every case.
TEST(InetAddress, NumericTextsFollowTheHostRule)
{
    struct Case {
        const char* text;
        unsigned short family;
        const char* address;
    };
    const Case cases[] = {
        {"127.0.1.1", AF_INET, "127.0.1.1"},      // other 127.x addresses are kept
        {"10.1.2.3", AF_INET, "10.1.2.3"},
        {"2001:db8::5", AF_INET6, "2001:db8::5"},
        {"::1", AF_INET, "127.0.0.1"},            // loopback: replaced
        {"fe80::1", AF_INET, "127.0.0.1"},        // link-local: skipped
        {"FE80::1", AF_INET, "127.0.0.1"},
        {"127.0.0.1", AF_INET, "127.0.0.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        GInetAddress a(c.text, 3234);
        EXPECT_EQ(a.Family(), c.family);
        ASSERT_NE(a.Address(), nullptr);
        EXPECT_STREQ(a.Address(), c.address);
        EXPECT_EQ(a.Port(), 3234);
        // An IPv4 address fills only the first 4 of the 16 storage bytes; the other 12 must be
        // zero, so that nothing left over can reach a comparison of the whole storage.
        if (c.family == AF_INET) {
            storage_addr zero{};
            EXPECT_EQ(std::memcmp(a.Storage().bytes + 4, zero.bytes, 12), 0);
        }
    }
}

// A resolver result list built by hand.
class ResultList {
public:
    void Add(const char* text)
    {
        sockaddr_storage& ss = m_addresses.emplace_back();
        std::memset(&ss, 0, sizeof(ss));
        addrinfo& ai = m_nodes.emplace_back();
        std::memset(&ai, 0, sizeof(ai));
        // A colon occurs in IPv6 texts and never in dotted IPv4 ones, so it decides the family.
        if (std::strchr(text, ':') != nullptr) {
            auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
            sin6->sin6_family = AF_INET6;
            inet_pton(AF_INET6, text, &sin6->sin6_addr);
            ai.ai_family = AF_INET6;
            ai.ai_addrlen = sizeof(sockaddr_in6);
        } else {
            auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
            sin->sin_family = AF_INET;
            inet_pton(AF_INET, text, &sin->sin_addr);
            ai.ai_family = AF_INET;
            ai.ai_addrlen = sizeof(sockaddr_in);
        }
        // The node points into m_addresses, so the list is valid only while this object lives. It
        // must not be passed to freeaddrinfo, which frees only what getaddrinfo returned.
        ai.ai_addr = reinterpret_cast<sockaddr*>(&ss);
    }
    // Only the family is set and the path stays empty, as this entry is there to be skipped.
    void AddUnix()
    {
        sockaddr_storage& ss = m_addresses.emplace_back();
        std::memset(&ss, 0, sizeof(ss));
        ss.ss_family = AF_UNIX;
        addrinfo& ai = m_nodes.emplace_back();
        std::memset(&ai, 0, sizeof(ai));
        ai.ai_family = AF_UNIX;
        ai.ai_addrlen = sizeof(sockaddr_un);
        ai.ai_addr = reinterpret_cast<sockaddr*>(&ss);
    }
    // Links the nodes, so call it after the last Add or AddUnix. The last node keeps the null
    // ai_next from its memset, which ends the list.
    const addrinfo* Head()
    {
        // Written as i + 1 < size() because size() - 1 would wrap around to a huge number for an
        // empty list.
        for (size_t i = 0; i + 1 < m_nodes.size(); ++i) m_nodes[i].ai_next = &m_nodes[i + 1];
        return m_nodes.empty() ? nullptr : &m_nodes.front();
    }

private:
    std::deque<sockaddr_storage> m_addresses;  // deque: stable addresses
    std::deque<addrinfo> m_nodes;
};

TEST(InetAddress, FirstUsableResolverResultIsTaken)
{
    struct Case {
        const char* name;
        std::vector<const char*> results;  // "unix" for a result of another family
        const char* picked;                // null: nothing usable
    };
    const Case cases[] = {
        {"host name on a typical machine", {"127.0.0.1", "192.168.1.5"}, "192.168.1.5"},
        {"only loopback and link-local", {"::1", "fe80::1", "127.0.0.1"}, nullptr},
        {"IPv6 first", {"2001:db8::1", "192.168.1.5"}, "2001:db8::1"},
        {"other 127 address", {"127.0.0.1", "127.0.1.1"}, "127.0.1.1"},
        {"other family skipped", {"unix", "10.0.0.9"}, "10.0.0.9"},
        {"empty list", {}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ResultList list;
        for (const char* r : c.results) {
            if (std::strcmp(r, "unix") == 0)
                list.AddUnix();
            else
                list.Add(r);
        }
        storage_addr a{};
        unsigned short family = 0;
        bool found = gPickUsableAddress(list.Head(), &a, &family);
        EXPECT_EQ(found, c.picked != nullptr);
        if (c.picked == nullptr) continue;
        // The picked address is raw bytes and a family; Init turns them into an object whose text
        // can be compared.
        GInetAddress got;
        got.Init(a, static_cast<short>(family));
        EXPECT_STREQ(got.Address(), c.picked);
    }
}

TEST(InetAddress, ComparisonIgnoresThePort)
{
    GInetAddress a("10.1.2.3", 100);
    GInetAddress b("10.1.2.3", 200);
    GInetAddress c("10.1.2.4", 100);
    GInetAddress v6("::ffff:10.1.2.3");  // the same IPv4 address, mapped
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(a != b);
    EXPECT_TRUE(a != c);
    EXPECT_EQ(v6.Family(), AF_INET6);
    EXPECT_TRUE(a != v6);  // an IPv4 and an IPv6 object never compare equal
}

TEST(InetAddress, PortsAndSocketAddresses)
{
    GInetAddress a("192.0.2.1");
    a.SetPort(3234);
    EXPECT_EQ(a.Port(), 3234);
    sockaddr_storage ss = a;
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    EXPECT_EQ(sin->sin_family, AF_INET);
    // The port lies high byte first in a socket address: 3234 = 12 * 256 + 162, so the bytes are
    // 0x0C and 0xA2.
    const auto* portBytes = reinterpret_cast<const unsigned char*>(&sin->sin_port);
    EXPECT_EQ(portBytes[0], 0x0C);
    EXPECT_EQ(portBytes[1], 0xA2);

    // 40000 does not fit a signed 16-bit value, so Port() gives 40000 - 65536 = -25536, while
    // UPort() reads the same bits as 40000.
    a.SetPort(static_cast<short>(40000));
    EXPECT_LT(a.Port(), 0);  // read as a signed 16-bit value
    EXPECT_EQ(a.UPort(), 40000);

    GInetAddress v6("2001:db8::7", 443);
    sockaddr_storage ss6 = v6;
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss6);
    EXPECT_EQ(sin6->sin6_family, AF_INET6);
    EXPECT_EQ(ntohs(sin6->sin6_port), 443);
    EXPECT_EQ(sin6->sin6_scope_id, 0u);
    // The way back through a socket address must keep address, family and port. The port needs its
    // own check, since == ignores it.
    GInetAddress back(ss6);
    EXPECT_TRUE(back == v6);
    EXPECT_EQ(back.Port(), 443);
    EXPECT_STREQ(back.Address(), "2001:db8::7");
}

TEST(InetAddress, OtherFamiliesKeepTheAddress)
{
    sockaddr_storage local{};
    local.ss_family = AF_UNIX;

    // Built from a Unix socket address, the object takes over the family but has no text, and
    // converting it back gives family 0 instead of AF_UNIX.
    GInetAddress fromLocal(local);
    EXPECT_EQ(fromLocal.Family(), AF_UNIX);
    EXPECT_EQ(fromLocal.Address(), nullptr);
    sockaddr_storage out = fromLocal;
    EXPECT_EQ(out.ss_family, 0);

    GInetAddress a("10.9.8.7", 55);
    ASSERT_STREQ(a.Address(), "10.9.8.7");
    // Assignment differs from construction here: a socket address of another family leaves the
    // object as it was, with family, port and text unchanged.
    a = local;
    EXPECT_EQ(a.Family(), AF_INET);
    EXPECT_EQ(a.Port(), 55);
    EXPECT_STREQ(a.Address(), "10.9.8.7");
}

// The text is read before each change on purpose, so that it is already cached; a setter that
// forgot to drop it would return the previous address. SetHost, assignment from a text, Init and
// Reset are each tried this way.
TEST(InetAddress, CachedTextFollowsTheAddress)
{
    GInetAddress a("10.0.0.1");
    EXPECT_STREQ(a.Address(), "10.0.0.1");
    a.SetHost("10.0.0.2");
    EXPECT_STREQ(a.Address(), "10.0.0.2");
    a = "2001:db8::2";
    EXPECT_STREQ(a.Address(), "2001:db8::2");
    storage_addr raw{};
    raw.bytes[0] = 192;
    raw.bytes[1] = 0;
    raw.bytes[2] = 2;
    raw.bytes[3] = 99;
    a.Init(raw, AF_INET);
    EXPECT_EQ(a.Port(), 0);
    EXPECT_STREQ(a.Address(), "192.0.2.99");
    GInetAddress copy = a;
    EXPECT_STREQ(copy.Address(), "192.0.2.99");
    a.Reset();
    EXPECT_EQ(a.Address(), nullptr);
    EXPECT_EQ(a.Family(), 0);
}

// Zero is the answer whenever no scope applies, including for a null text, so callers need no
// check of their own.
TEST(InetAddress, ScopeIdOfLoopbackOrNonIPv6IsZero)
{
    EXPECT_EQ(getScopeId("::1"), 0u);          // loopback interfaces do not count
    EXPECT_EQ(getScopeId("10.0.0.1"), 0u);     // not an IPv6 text
    EXPECT_EQ(getScopeId("2001:db8::dead"), 0u);  // carried by no interface
    EXPECT_EQ(getScopeId(nullptr), 0u);
}

TEST(CommBase, GetErrorFallsBackToErrnoAndKeepsIt)
{
    g_comm c;
    errno = ENOENT;
    // No error is stored yet, so this call takes errno and keeps it. The change to EPERM below
    // must therefore not show in the next call.
    EXPECT_EQ(c.GetError(), ENOENT);
    errno = EPERM;
    EXPECT_EQ(c.GetError(), ENOENT);  // stored now
    // A code given at construction comes before errno, which is still EPERM at this point.
    g_comm d(42);
    EXPECT_EQ(d.GetError(), 42);
}

}  // namespace
