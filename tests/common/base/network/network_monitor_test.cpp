// The network monitor: the init/uninit count, observers called once per
// qualifying kernel message (address added or removed, link changed), only
// kernel messages counting, a cooperative stop, and no watch thread without
// a routing socket. Every case runs in a network namespace of its own.
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "../rcApi/msg_capture.h"
#include "network/CoNetwork.h"
#include "network/CoNetworkMonitor.h"
#include "network_test_util.h"
#include "test_support.h"

using Vennic::CoNetwork;
using Vennic::CoNetworkMonitor;

namespace {

class Counter : public CoNetworkMonitor::Observer {
public:
    Counter() : CoNetworkMonitor::Observer(false) { registerSelf(); }
    ~Counter() override { unregister(); }
    void callback() override { ++calls; }
    std::atomic<int> calls{0};
};

// Waits until the observer was called at least `atLeast` times, then a
// little longer so that extra calls would show.
int SettledCalls(Counter& c, int atLeast)
{
    qvtest::WaitFor([&] { return c.calls.load() >= atLeast; }, std::chrono::seconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return c.calls.load();
}

// Started and stopped around each inner case.
class MonitorNetns : public ::testing::Test {
protected:
    void SetUp() override
    {
        NETTEST_NAMESPACE_ONLY();
        ASSERT_TRUE(CoNetwork::init());
    }
    void TearDown() override
    {
        if (nettest::InNamespace()) CoNetwork::uninit();
    }
};

TEST_F(MonitorNetns, CountsInitsAndStopsWithTheLast)
{
    EXPECT_TRUE(CoNetworkMonitor::isWatching());
    CoNetwork::init();
    CoNetwork::uninit();
    EXPECT_TRUE(CoNetwork::isInitialized());
    EXPECT_TRUE(CoNetworkMonitor::isWatching());
    CoNetwork::uninit();
    EXPECT_FALSE(CoNetwork::isInitialized());
    EXPECT_FALSE(CoNetworkMonitor::isWatching());
    // An unbalanced uninit is a programming error that stops the process.
    EXPECT_DEATH(CoNetwork::uninit(), "after >= 0");
    CoNetwork::init();  // for TearDown
}

TEST_F(MonitorNetns, AddressAddedOrRemovedCallsEachObserverOnce)
{
    vtest::MsgCapture capture;
    Counter a, b;
    nettest::Sh("ip addr add 10.9.0.1/24 dev d0");
    EXPECT_EQ(SettledCalls(a, 1), 1);
    EXPECT_EQ(b.calls.load(), 1);
    EXPECT_GE(capture.count("Network topology changed", Vennic::CoMsg::DEBUGGING), 1);
    nettest::Sh("ip addr del 10.9.0.1/24 dev d0");
    EXPECT_EQ(SettledCalls(a, 2), 2);
    EXPECT_EQ(b.calls.load(), 2);
}

TEST_F(MonitorNetns, LinkGoingDownCalls)
{
    Counter c;
    nettest::Sh("ip link set d0 down");
    EXPECT_GE(SettledCalls(c, 1), 1);
    const int before = c.calls.load();
    nettest::Sh("ip link set d0 up");
    EXPECT_GT(SettledCalls(c, before + 1), before);
    // Carrier changes may be reported up to a second late: let them pass
    // before the next case counts.
    int seen = -1;
    qvtest::WaitFor(
        [&] {
            const int now = c.calls.load();
            if (now == seen) return true;
            seen = now;
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            return false;
        },
        std::chrono::seconds(10));
}

TEST_F(MonitorNetns, ObserverGoneBeforeTheChangeIsNotCalled)
{
    Counter stays;
    std::atomic<int> goneCalls{0};
    {
        struct Gone : CoNetworkMonitor::Observer {
            explicit Gone(std::atomic<int>& n) : CoNetworkMonitor::Observer(false), n_(n) { registerSelf(); }
            ~Gone() override { unregister(); }
            void callback() override { ++n_; }
            std::atomic<int>& n_;
        } gone(goneCalls);
    }
    nettest::Sh("ip addr add 10.9.1.1/24 dev d0");
    EXPECT_EQ(SettledCalls(stays, 1), 1);
    EXPECT_EQ(goneCalls.load(), 0);
    nettest::Sh("ip addr del 10.9.1.1/24 dev d0");
}

TEST_F(MonitorNetns, ObserverMadeWhileStoppedHearsAfterTheNextInit)
{
    CoNetwork::uninit();
    Counter c;
    nettest::Sh("ip addr add 10.9.2.1/24 dev d0");  // nobody watches
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(c.calls.load(), 0);
    CoNetwork::init();
    nettest::Sh("ip addr del 10.9.2.1/24 dev d0");
    EXPECT_EQ(SettledCalls(c, 1), 1);
}

// The port id of this process's bound routing socket with the monitor's
// groups, from the kernel's list of netlink sockets.
uint32_t MonitorPortId()
{
    std::ifstream in("/proc/net/netlink");
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::istringstream is(line);
        std::string sk, groups;
        int protocol = -1;
        long pid = 0;
        is >> sk >> protocol >> pid >> groups;
        if (protocol == NETLINK_ROUTE && groups == "00000011" && pid != 0) return static_cast<uint32_t>(pid);
    }
    return 0;
}

TEST_F(MonitorNetns, MessagesFromOtherProcessesDoNotCount)
{
    Counter c;
    const uint32_t port = MonitorPortId();
    ASSERT_NE(port, 0u);
    // A forged "address added" sent straight to the monitor's port.
    struct {
        nlmsghdr header;
        ifaddrmsg address;
        rtattr attribute;
        unsigned char bytes[4];
    } forged{};
    forged.header.nlmsg_len = sizeof(forged);
    forged.header.nlmsg_type = RTM_NEWADDR;
    forged.address.ifa_family = AF_INET;
    forged.attribute.rta_type = IFA_LOCAL;
    forged.attribute.rta_len = RTA_LENGTH(4);
    int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    ASSERT_GE(fd, 0);
    sockaddr_nl to{};
    to.nl_family = AF_NETLINK;
    to.nl_pid = port;
    ASSERT_EQ(::sendto(fd, &forged, sizeof(forged), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)),
              static_cast<ssize_t>(sizeof(forged)))
        << std::strerror(errno);
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(c.calls.load(), 0);
    // The monitor still hears the kernel.
    nettest::Sh("ip addr add 10.9.3.1/24 dev d0");
    EXPECT_EQ(SettledCalls(c, 1), 1);
    nettest::Sh("ip addr del 10.9.3.1/24 dev d0");
}

TEST(MonitorNetnsNoSocket, InitSucceedsWithoutAThreadWhenNoRoutingSocketCanBeMade)
{
    NETTEST_NAMESPACE_ONLY();
    vtest::MsgCapture capture;
    rlimit saved{};
    getrlimit(RLIMIT_NOFILE, &saved);
    int probe = dup(0);
    ::close(probe);
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(probe);  // no descriptor is free
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    const bool ok = CoNetwork::init();
    const bool watching = CoNetworkMonitor::isWatching();
    setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_TRUE(ok);
    EXPECT_FALSE(watching);
    EXPECT_EQ(capture.count("Could not create netlink socket", Vennic::CoMsg::ERROR), 1) << capture.all();
    // Nothing reads in a loop: no receive errors pile up.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(capture.count("Could not receive from netlink"), 0);
    CoNetwork::uninit();
}

TEST(MonitorNamespace, RunsTheWatchTestsInANamespaceOfTheirOwn)
{
    qvtest::ScratchDir cfg("cfg");
    nettest::ExpectPassesInNamespace("MonitorNetns*", "ip link add d0 type veth peer name d1 && ip link set d0 up && ip link set d1 up && ",
                                     cfg.path());
}

}  // namespace
