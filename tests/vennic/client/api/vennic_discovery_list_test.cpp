// The discovery client's list in one process: completing received records,
// adding, updating, removing, filtering and resolving. The client runs in a
// namespace of its own (no daemon answers, so its start waits its two
// seconds).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <list>
#include <thread>
#include <vector>
#include <string>

#include "VennicMulticastClient.h"
#include "vennic_discovery_fixture.h"
#include "../../../common/base/rcApi/msg_capture.h"
#include "../../vennic_netns.h"
#include "../../vennic_network_env.h"

namespace {

VennicDaemonInfo record(const char* display, const char* db, const char* sid, const char* ip)
{
    VennicDaemonInfo d;
    d.setDisplayName(display);
    d.setDatabase(db);
    d.setStorageId(sid);
    d.setIP(0, ip);
    d.setNodePort(7549);
    return d;
}

std::string order(VennicMulticastClient* c, const char* db = nullptr)
{
    std::list<VennicDaemonInfo> l;
    c->findServers(&l, db, nullptr, 0);
    std::string s;
    for (const VennicDaemonInfo& d : l) s += std::string(d.getStorageId()) + " ";
    return s;
}

}  // namespace

TEST(VennicDiscoveryListTest, InNamespace)
{
    vnetns::ExpectPassesInNamespace("VennicDiscoveryListNetns.*", vnetns::loopbackSetup());
}

TEST(VennicDiscoveryListNetns, CompletingReceivedRecords)
{
    VENNIC_NAMESPACE_ONLY();
    VennicMulticastClient* c = VennicMulticastClient::getInstance();
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(c->isRunning());

    // A remote daemon: the sender goes after its own addresses, loopback
    // addresses go.
    VennicDaemonInfo remote;
    remote.setIP(0, "10.0.0.7");
    remote.setIP(1, "127.0.0.1");
    remote.setFrameIP(0, "127.0.0.1");
    remote.setFrameIP(1, "10.0.1.7");
    c->completeDaemonInfo(remote, "10.0.0.5");
    EXPECT_STREQ(remote.getIP(0), "10.0.0.7");
    EXPECT_STREQ(remote.getIP(1), "10.0.0.5");
    EXPECT_STREQ(remote.getIP(2), "");
    EXPECT_STREQ(remote.getFrameIP(0), "10.0.1.7");
    EXPECT_STREQ(remote.getFrameIP(1), "");
    // Neither database nor node port: the defaults.
    EXPECT_STREQ(remote.getDatabase(), "ZOLTA");
    EXPECT_EQ(remote.getNodePort(), 7549);

    // A daemon of this host keeps its loopback address; a sender already
    // listed is not added twice.
    VennicDaemonInfo local;
    local.setIP(0, "127.0.0.1");
    local.setDatabase("media");
    local.setNodePort(9000);
    c->completeDaemonInfo(local, "127.0.0.1");
    EXPECT_STREQ(local.getIP(0), "127.0.0.1");
    EXPECT_STREQ(local.getIP(1), "");
    EXPECT_STREQ(local.getDatabase(), "media");
    EXPECT_EQ(local.getNodePort(), 9000);
    VennicMulticastClient::destroyInstance();
}

TEST(VennicDiscoveryListNetns, AddUpdateRemoveFilterResolve)
{
    VENNIC_NAMESPACE_ONLY();
    VennicMulticastClient* c = VennicMulticastClient::getInstance();
    ASSERT_EQ(c->findServers(nullptr, nullptr, nullptr, 0), 0);
    c->addServer(record("B", "media", "S2", "10.0.0.2"));
    c->addServer(record("A", "media", "S1", "10.0.0.1"));
    c->addServer(record("A", "film", "S3", "10.0.0.3"));
    EXPECT_EQ(order(c), "S3 S1 S2 ");  // display name, then database
    EXPECT_EQ(order(c, "media"), "S1 S2 ");
    EXPECT_EQ(c->findServers(nullptr, "film", nullptr, 0), 1);

    // The same server (storage id) updates in place, without sorting.
    c->addServer(record("Z", "media", "S1", "10.0.0.9"));
    EXPECT_EQ(order(c), "S3 S1 S2 ");
    VennicDaemonInfo out;
    VennicServerId byStorage;
    byStorage.setStorageId("S1");
    ASSERT_TRUE(c->resolve(byStorage, out));
    EXPECT_STREQ(out.getIP(0), "10.0.0.9");
    EXPECT_TRUE(c->resolve(VennicServerId("10.0.0.2:media"), out));
    EXPECT_STREQ(out.getStorageId(), "S2");
    VennicDaemonInfo untouched = out;
    EXPECT_FALSE(c->resolve(VennicServerId("10.0.0.2:film"), out));
    EXPECT_TRUE(out == untouched);

    // removeServer takes the first match only.
    std::list<VennicDaemonInfo> twins = {record("T", "media", "", "10.0.0.5"), record("T", "media", "", "10.0.0.5")};
    c->setServerList(twins);
    c->removeServer(VennicServerId("10.0.0.5:media"));
    EXPECT_EQ(c->findServers(nullptr, nullptr, nullptr, 0), 1);

    // setServerList keeps the given order.
    c->setServerList({record("B", "m", "X2", "1.1.1.2"), record("A", "m", "X1", "1.1.1.1")});
    EXPECT_EQ(order(c), "X2 X1 ");
    VennicMulticastClient::destroyInstance();
}

// Threads that ask for the singleton while it is being made (its start
// waits about two seconds here) all get the one object, and none sees it
// before it has started (its thread running).
TEST(VennicDiscoveryListNetns, SingletonIsPublishedStarted)
{
    VENNIC_NAMESPACE_ONLY();
    std::atomic<bool> go{false};
    std::atomic<int> notRunning{0};
    std::vector<VennicMulticastClient*> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            while (!go.load()) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(250 * i));
            seen[i] = VennicMulticastClient::getInstance();
            if (!seen[i]->isRunning()) ++notRunning;
        });
    }
    go = true;
    for (std::thread& t : threads) t.join();
    for (VennicMulticastClient* p : seen) EXPECT_EQ(p, seen[0]);
    EXPECT_EQ(notRunning.load(), 0);
    VennicMulticastClient::destroyInstance();
    // A new one can be made after the old one went.
    EXPECT_NE(VennicMulticastClient::getInstance(), nullptr);
    VennicMulticastClient::destroyInstance();
}

TEST(VennicDiscoveryListTest, NoMulticastInterface)
{
    // Loopback up, but neither multicast on it nor a route for the group.
    vnetns::ExpectPassesInNamespace("VennicDiscoveryNoMulticastNetns.*", "true");
}

// Without a multicast interface there is no private socket: the unicast to
// the local daemon fails with its warning, the public socket cannot join,
// and each of the start's two attempts still waits its full second.
TEST(VennicDiscoveryNoMulticastNetns, StartStillEnds)
{
    VENNIC_NAMESPACE_ONLY();
    vtest::MsgCapture log;
    auto t0 = std::chrono::steady_clock::now();
    VennicMulticastClient* c = VennicMulticastClient::getInstance();
    auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(c->isRunning());
    EXPECT_GE(took, std::chrono::milliseconds(1900));
    EXPECT_LT(took, std::chrono::seconds(10));
    EXPECT_EQ(log.count("Could not unicast FIND_SERVERS request to 127.0.0.1: No route to host", 2), 1) << log.all();
    EXPECT_GE(log.count("No local multicast interface found.", 2), 1) << log.all();
    EXPECT_EQ(log.count("Discovery by multicast is off on this host: the group 224.0.0.1 (UDP port 7555) cannot be "
                        "joined",
                        1),
              1)
        << log.all();
    EXPECT_EQ(log.count("Unable to find a Vennic daemon on 127.0.0.1 (time-out).", 4), 1) << log.all();
    EXPECT_EQ(c->findServers(nullptr, nullptr, nullptr, 0), 0);
    VennicMulticastClient::destroyInstance();
}

TEST(VennicDiscoveryListTest, TouchAndRequest)
{
    vnetns::ExpectPassesInNamespace("VennicDiscoveryTouchNetns.*",
                                    std::string(vnetns::loopbackSetup()) + " && " + vnetns::vethSetup());
}

// touchServer freshens a known daemon and asks an unknown one by unicast at
// the discovery port; requestServer asks the group for a storage id.
TEST(VennicDiscoveryTouchNetns, TouchAndRequest)
{
    VENNIC_NAMESPACE_ONLY();
    using namespace std::chrono_literals;
    vdisc::Udp direct("10.77.0.2", 7555, true);  // unicast to this address reaches it alone
    ASSERT_TRUE(direct.bound());
    vdisc::Udp group("0.0.0.0", 7555, true);
    ASSERT_TRUE(group.join("127.0.0.1"));
    VennicMulticastClient* c = VennicMulticastClient::getInstance();

    VennicDaemonInfo old = record("T", "media", "SID-T", "10.0.0.9");
    old.setLastSeen(old.getLastSeen() - 100000000);
    c->setServerList({old});
    VennicServerId known;
    known.setStorageId("SID-T");
    c->touchServer(known);
    std::list<VennicDaemonInfo> l;
    ASSERT_EQ(c->findServers(&l, nullptr, nullptr, 0), 1);
    EXPECT_GT(l.front().getLastSeen(), old.getLastSeen() + 90000000);

    vdisc::Udp::Received r;
    c->touchServer(VennicServerId("10.77.0.2:film"));
    ASSERT_TRUE(direct.receive(r, 5s, "Type 2 74"));
    EXPECT_NE(r.data.find("Database 4 film"), std::string::npos) << r.data;

    c->requestServer("");
    c->requestServer("SID-Q");
    ASSERT_TRUE(group.receive(r, 5s, "StorageId 5 SID-Q"));
    EXPECT_EQ(r.data.rfind("Version 1 1Type 2 74Data ", 0), 0u) << r.data;
    VennicMulticastClient::destroyInstance();
}

namespace {

// The client with its ageing step within reach; built directly, so it has no
// thread and sends nothing on its own.
class AgeingProbe : public VennicMulticastClient {
public:
    AgeingProbe() : VennicMulticastClient(7555, DEFAULT_SCOPE, 1) {}
    using VennicMulticastClient::resync;

    // The storage ids it knows, of those asked (resolve sends nothing;
    // findServers would ask the network, the probe having no thread).
    std::string known(std::initializer_list<const char*> sids)
    {
        std::string s;
        for (const char* sid : sids) {
            VennicServerId id;
            id.setStorageId(sid);
            VennicDaemonInfo out;
            if (resolve(id, out)) s += std::string(sid) + " ";
        }
        return s;
    }
};

VennicDaemonInfo seenAgo(const char* sid, double seconds)
{
    VennicDaemonInfo d = record(sid, "media", sid, "10.0.0.1");
    d.setLastSeen(d.getLastSeen() - static_cast<int64_t>(seconds * 1e6));
    return d;
}

}  // namespace

TEST(VennicDiscoveryListTest, AgeingStep)
{
    vnetns::ExpectPassesInNamespace("VennicDiscoveryAgeingNetns.DefaultPeriod", vnetns::loopbackSetup());
    // A period whose microseconds, doubled, pass 32 bits.
    setenv("VENNIC_MULTICAST_RESYNC_TIME", "3000", 1);
    vnetns::ExpectPassesInNamespace("VennicDiscoveryAgeingNetns.LongPeriod", vnetns::loopbackSetup());
    unsetenv("VENNIC_MULTICAST_RESYNC_TIME");
}

// Daemons not heard for two periods go at the step, the others stay.
TEST(VennicDiscoveryAgeingNetns, DefaultPeriod)
{
    VENNIC_NAMESPACE_ONLY();
    auto* probe = new AgeingProbe;
    probe->setServerList({seenAgo("fresh", 0), seenAgo("inside", 599), seenAgo("outside", 600.5),
                          seenAgo("old", 100000)});
    probe->resync();
    EXPECT_EQ(probe->known({"fresh", "inside", "outside", "old"}), "fresh inside ");
    VennicMulticastClient::destroyInstance();
}

TEST(VennicDiscoveryAgeingNetns, LongPeriod)
{
    VENNIC_NAMESPACE_ONLY();
    auto* probe = new AgeingProbe;
    probe->setServerList({seenAgo("fresh", 0), seenAgo("inside", 5990), seenAgo("outside", 6010)});
    probe->resync();
    EXPECT_EQ(probe->known({"fresh", "inside", "outside"}), "fresh inside ");
    VennicMulticastClient::destroyInstance();
}
