// Host-name functions of the TCP layer. Look-ups run inside a network
// namespace of their own, so a name the hosts file does not know never
// reaches a name server.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "osal/CoException.h"
#include "tcp/CoIoTcpDescriptor.h"
#include "tcp_test_util.h"

using namespace Vennic;

TEST(TcpHostName, StripDomain)
{
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {{"alpha.beta.gamma", "alpha"}, {"10.1.2.3", "10.1.2.3"}, {"plain", "plain"},
                 {"10.1.2.x", "10"}, {"", ""}, {".lead", ""}};
    for (const Case& c : cases) {
        std::string s = c.in;
        CoIoTcpDescriptor::stripDomain(s);
        EXPECT_EQ(s, c.out) << c.in;
    }
}

TEST(TcpHostName, LookupsInANamespace)
{
    tcptest::ExpectPassesInNamespace("TcpHostNameNetns.Lookups", "");
}

TEST(TcpHostNameNetns, Lookups)
{
    TCPTEST_NAMESPACE_ONLY();
    // The host's name, cut at its first dot unless ".local" follows it.
    char raw[128] = {0};
    gethostname(raw, sizeof(raw) - 1);
    std::string want = raw;
    if (want.find('.') != std::string::npos && want.find(".local") != want.find('.'))
        want.resize(want.find('.'));
    EXPECT_EQ(CoIoTcpDescriptor::getLocalHostName(), want);

    // Numeric addresses resolve without a look-up.
    EXPECT_EQ(CoIoTcpDescriptor::getIpAddrFromHostName("127.0.0.1"), "127.0.0.1");
    EXPECT_EQ(CoIoTcpDescriptor::getIpAddrFromHostName("::1"), "::1");
    std::string ip;
    EXPECT_TRUE(CoIoTcpDescriptor::resolveHost("127.0.0.1", ip));
    EXPECT_EQ(ip, "127.0.0.1");
    EXPECT_THROW(CoIoTcpDescriptor::getIpAddrFromHostName("no-such-host.invalid"), CoException);
    EXPECT_FALSE(CoIoTcpDescriptor::resolveHost("no-such-host.invalid", ip));
    EXPECT_EQ(ip, "127.0.0.1");  // unchanged on failure
    std::string name = "unset";
    EXPECT_FALSE(CoIoTcpDescriptor::tryGetHostName("203.0.113.9", name, true));
    EXPECT_EQ(name, "unset");

    // A connect to a name nobody can resolve fails naming the name (not
    // "No such device or address").
    CoIoTcpDescriptor c("no-such-host.invalid", 80, 0, 0, 1);
    EXPECT_FALSE(c.isValid());
    EXPECT_EQ(c.getError().rfind("the host name 'no-such-host.invalid' is not known (", 0), 0u) << c.getError();

    // The local address cache answers the same from many threads while
    // others reset it.
    std::string first;
    bool known = CoIoTcpDescriptor::tryGetLocalHostIp(first);
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                if (t % 4 == 0) {
                    CoIoTcpDescriptor::resetHostIpCache();
                    continue;
                }
                std::string again;
                bool ok = CoIoTcpDescriptor::tryGetLocalHostIp(again);
                if (ok != known || (ok && again != first)) ++mismatches;
            }
        });
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(mismatches, 0);
}
