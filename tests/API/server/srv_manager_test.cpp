// The server core with the real manager core on loopback: registration,
// the network status reaching the manager's record, the manager going away
// and coming back, and two server instances of one host.
#include <gtest/gtest.h>

#include <string>

#include "manager_fixture.h"
#include "nr_mgr.h"
#include "nr_mgr_server.h"
#include "nr_mgr_srvcoll.h"
#include "nr_server.h"
#include "srv_harness.h"
#include "test_support.h"
#include "udp_test_util.h"

using namespace qvsrv;
using namespace std::chrono_literals;

namespace {

qvmgr::ManagerOptions ManagerOn(const ServerHarness& h)
{
    qvmgr::ManagerOptions m;
    m.managerPort = h.Options().managerPort;
    m.serverPort = qvtest::TestPort(6);
    return m;
}

// Whether the manager has a record of the server of that name; its TCP
// request count into `tcpRequests`. Read under the manager's ServerLock, as
// its main loop writes the records.
bool FindServer(TheNetworkManager* manager, const std::string& name, uint32_t* tcpRequests = nullptr)
{
    SimpleLockGuard guard(manager->ServerLock);
    for (int i = 0; i < manager->ServerCollection.Count(); ++i) {
        nrCServer* s = manager->ServerCollection[i];
        if (s && name == s->Name()) {
            if (tcpRequests)
                *tcpRequests = s->Server()->NetworkStatus.TcpRequests;
            return true;
        }
    }
    return false;
}

bool Accepted(ServerHarness& h)
{
    return qvtest::WaitFor([&] {
        return h.Handler()->RegState() == REG_ACCEPTED && h.Handler()->LinkState() == SrvLink::Up;
    }, 20s);
}

}  // namespace

TEST(SrvManager, RegistersWithTheManagerAndReportsItsStatus)
{
    ServerOptions o;
    o.timers.StatusInterval = 300;
    ServerHarness h(o);
    qvmgr::ManagerFixture mgr(ManagerOn(h));
    ASSERT_TRUE(mgr.Start());
    ASSERT_TRUE(h.Init());
    ASSERT_TRUE(h.Start());
    ASSERT_TRUE(Accepted(h));
    ASSERT_TRUE(qvtest::WaitFor([&] { return FindServer(mgr.Manager(), h.ExpectedName()); }));

    // One more connection from the manager's host raises the TCP count;
    // the next status report carries it into the manager's record.
    StreamPeer visit;
    ASSERT_TRUE(visit.Connect(h.Options().listenPort));
    ASSERT_EQ(visit.ReadByte(), 1);
    visit.Close();
    EXPECT_TRUE(qvtest::WaitFor([&] {
        uint32_t requests = 0;
        return FindServer(mgr.Manager(), h.ExpectedName(), &requests) && requests >= 2;
    }, 10s));
    EXPECT_GE(h.Stop(), 0);
}

TEST(SrvManager, ManagerThatGoesAwayIsRegisteredWithAgainWhenItReturns)
{
    ServerHarness h;
    {
        qvmgr::ManagerFixture mgr(ManagerOn(h));
        ASSERT_TRUE(mgr.Start());
        ASSERT_TRUE(h.Init());
        ASSERT_TRUE(h.Start());
        ASSERT_TRUE(Accepted(h));
        ASSERT_GE(mgr.Stop(), 0);
    }
    // The manager announced its shutdown.
    ASSERT_TRUE(qvtest::WaitFor([&] { return h.Handler()->LinkState() == SrvLink::Down; }));
    EXPECT_TRUE(qvtest::WaitFor([&] { return h.Server()->m_ManagerDown.load(); }));
    EXPECT_TRUE(h.LogContains("The manager shut down."));

    qvmgr::ManagerFixture again(ManagerOn(h));
    ASSERT_TRUE(again.Start());
    ASSERT_TRUE(Accepted(h));
    EXPECT_TRUE(qvtest::WaitFor([&] { return FindServer(again.Manager(), h.ExpectedName()); }));
    EXPECT_GE(h.Stop(), 0);
}

TEST(SrvManager, TwoInstancesOfOneHostRegisterApart)
{
    ServerOptions a;
    a.instance = ProcessInstance(0);
    a.listenPort = qvtest::TestPort(14);
    a.mac = "02AB0000000000C1";
    ServerOptions b = a;
    b.instance = ProcessInstance(1);
    b.listenPort = qvtest::TestPort(13);
    b.mac = "02AB0000000000C2";
    ServerHarness ha(a), hb(b);
    qvmgr::ManagerFixture mgr(ManagerOn(ha));
    ASSERT_TRUE(mgr.Start());
    ASSERT_TRUE(ha.Init());
    ASSERT_TRUE(hb.Init());
    ASSERT_TRUE(ha.Start());
    ASSERT_TRUE(hb.Start());
    ASSERT_TRUE(Accepted(ha));
    ASSERT_TRUE(Accepted(hb));
    EXPECT_TRUE(qvtest::WaitFor([&] {
        return FindServer(mgr.Manager(), ha.ExpectedName()) && FindServer(mgr.Manager(), hb.ExpectedName());
    }));
    EXPECT_GE(ha.Stop(), 0);
    EXPECT_GE(hb.Stop(), 0);
}

// The group search: a server set to search for its manager sends its
// registration to the all-hosts group and the manager that hears it takes
// the server in. Runs inside a private network namespace, so the group
// datagrams never leave this process's own loopback interface.
TEST(SrvManagerNamespace, AServerThatSearchesFindsTheManagerThroughTheGroup)
{
    udptest::ExpectPassesInNamespace("SrvManagerInNetns.*", true);
}

TEST(SrvManagerInNetns, AutoSearchRegistersThroughTheGroup)
{
    UDPTEST_NAMESPACE_ONLY();
    ServerOptions o;
    o.autoSearch = 1;   // the manager's name is then not used
    ServerHarness h(o);
    qvmgr::ManagerFixture mgr(ManagerOn(h));
    ASSERT_TRUE(mgr.Start());
    ASSERT_TRUE(h.Init());
    ASSERT_TRUE(h.Start());
    ASSERT_TRUE(Accepted(h));
    EXPECT_TRUE(qvtest::WaitFor([&] { return FindServer(mgr.Manager(), h.ExpectedName()); }));
    EXPECT_GE(h.Stop(), 0);
}
