// Reaching a daemon through discovery: the test daemon runs as a process
// of its own with the discovery server, inside a network namespace (with a
// veth pair for a non-loopback address) that the test creates.
#include <algorithm>
#include <list>
#include <memory>

#include "VennicMulticastClient.h"
#include "vennic_client_fixture.h"
#include "vennic_discovery_fixture.h"

namespace {

// Starts a daemon tool as its own process and checks that a client gets to it from host and
// database id alone, and that the discovery list is fetched, completed and filtered. One outer
// test runs the others inside the namespace. Those wait for READY before the library is
// initialised, since its start already fetches from the daemon, and afterwards ask the daemon
// which calls and logins it recorded.
const char* const kAddress = "10.77.0.1";

std::string daemonCommand(const std::string& db, const std::string& sid)
{
    // The direct connection below uses the same TestPort(0), so the two must stay equal.
    return qvtest::ToolPath("vennic_daemon_tool") + " " + std::to_string(qvtest::TestPort(0)) + " " + db + " " + sid +
           " " + kAddress;
}

const VennicDaemonInfo* find(const std::list<VennicDaemonInfo>& list, const char* sid)
{
    // The result points into the caller's list and holds only while that element stays there.
    auto it = std::find_if(list.begin(), list.end(),
                           [&](const VennicDaemonInfo& d) { return std::string(d.getStorageId()) == sid; });
    return it == list.end() ? nullptr : &*it;
}

}  // namespace

TEST(VennicReachTest, ThroughDiscovery)
{
    vnetns::ExpectPassesInNamespace("VennicReachNetns.*",
                                    std::string(vnetns::loopbackSetup()) + " && " + vnetns::vethSetup());
}

TEST(VennicReachNetns, HostAndDatabaseIdIsReachedThroughDiscoveryAndEveryLoginClaimsTheUser)
{
    VENNIC_NAMESPACE_ONLY();
    vdisc::Party daemon(daemonCommand("TESTDB", "SID-1"));
    ASSERT_FALSE(daemon.expect("READY").empty()) << daemon.output();
    // Set before init, because the fetch at the start logs in too and must carry this name.
    setCurrentUserName("claimed-user");
    VennicClientInitializer library;
    ASSERT_TRUE(library.init());
    {
        // No port: only discovery knows where it listens.
        VennicClientConnection c(VennicServerId((std::string(kAddress) + ":TESTDB").c_str()));
        std::string reply;
        c.callMethod("Echo", "hello", true, reply, 5000);
        EXPECT_TRUE(c.isConnected());
        VennicClientConnection direct(VennicServerId(qvtest::TestPort(0), kAddress));
        direct.callMethod("Echo", "again", true, reply, 5000);
    }
    std::string calls = daemon.ask("calls", "CALLS");
    EXPECT_NE(calls.find("GetDaemonList"), std::string::npos) << "the discovery client's fetch at its start";
    // The names must be adjacent: a call recorded between the two echoes would fail this.
    EXPECT_NE(calls.find("Echo,Echo"), std::string::npos) << calls;
    std::string logins = daemon.ask("logins", "LOGINS");
    EXPECT_EQ(logins, "LOGINS claimed-user,claimed-user,claimed-user") << "fetch, then both connections";
    // Null drops the override, which would otherwise outlast this test in the process.
    setCurrentUserName(nullptr);
    daemon.quit();
}

TEST(VennicReachNetns, DaemonListFetchFillsTheListWithCompletedRecordsAndFiltersByDatabase)
{
    VENNIC_NAMESPACE_ONLY();
    vdisc::Party daemon(daemonCommand("TESTDB", "SID-1"));
    ASSERT_FALSE(daemon.expect("READY").empty()) << daemon.output();
    // Given before init so that the first fetch already finds both records.
    daemon.ask("list TESTDB,SID-X,127.0.0.1,192.0.2.9;OTHERDB,SID-Y,192.0.2.8", "LIST-SET");
    VennicClientInitializer library;
    ASSERT_TRUE(library.init());

    VennicMulticastClient* discovery = VennicMulticastClient::getInstance();
    std::list<VennicDaemonInfo> list;
    discovery->findServers(&list, nullptr, nullptr, 0);
    const VennicDaemonInfo* self = find(list, "SID-1");
    const VennicDaemonInfo* x = find(list, "SID-X");
    const VennicDaemonInfo* y = find(list, "SID-Y");
    ASSERT_NE(self, nullptr);
    ASSERT_NE(x, nullptr) << "fetched at the start";
    ASSERT_NE(y, nullptr);
    // Completed: a record of another host loses its loopback address.
    EXPECT_STREQ(x->getIP(0), "192.0.2.9");
    EXPECT_STREQ(x->getIP(1), "");

    VennicDaemonInfo source = *self;
    // Emptied first, so that a SID-X left from the first fetch cannot be mistaken for a result of
    // the filtered one.
    discovery->setServerList({});
    discovery->fetchServerList(source, "OTHERDB");
    discovery->findServers(&list, nullptr, nullptr, 0);
    EXPECT_EQ(find(list, "SID-X"), nullptr);
    EXPECT_NE(find(list, "SID-Y"), nullptr);
    daemon.quit();
}
