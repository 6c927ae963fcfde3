// The server list over the discovery client: display order, the database
// filter, the bounds of getServer, the lookups, and copies. The process's
// discovery server stands in for the network, inside a namespace of the
// test's own.
#include <gtest/gtest.h>

#include "../../vennic/vennic_netns.h"
#include "../cgi_program_fixture.h"
#include "VennicServerList.h"

using qvtest::TestPort;

namespace {

VennicDaemonInfo Daemon(const char* name, const char* database, const char* ip)
{
    VennicDaemonInfo d;
    d.setDisplayName(name);
    d.setDatabase(database);
    d.setStorageId((std::string("SID-") + ip).c_str());
    d.setIP(0, ip);
    d.setNodePort(7549);
    return d;
}

std::vector<std::string> Names(VennicServerList& list)
{
    int count = -1;
    EXPECT_TRUE(list.getNumServers(count)) << list.lastError();
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) {
        VennicServerInfo info;
        EXPECT_TRUE(list.getServer(i, info)) << list.lastError();
        names.push_back(std::string(info.getDisplayName()) + "/" + info.getDatabase());
    }
    return names;
}

}  // namespace

TEST(VennicServerListTest, InNamespace)
{
    vnetns::ExpectPassesInNamespace("VennicServerListNetns.*", vnetns::loopbackSetup());
}

TEST(VennicServerListNetns, OrderFilterBoundsAndLookups)
{
    VENNIC_NAMESPACE_ONLY();
    cgitest::Discovery discovery(TestPort(0), "ZOLTA", "Self");
    for (const auto& d : {Daemon("beta", "DB1", "127.0.0.11"), Daemon("alpha", "DB2", "127.0.0.12"),
                          Daemon("Alpha", "DB1", "127.0.0.13"), Daemon("alpha", "DB1", "127.0.0.14")})
        discovery.add(d);

    VennicServerList all(nullptr, nullptr, 0);
    // Before any count, every index is out of bounds 0,0.
    VennicServerInfo info;
    EXPECT_FALSE(all.getServer(0, info));
    EXPECT_STREQ(all.lastError(), "Index 0 is out of the bounds 0,0.");
    const std::vector<std::string> names = Names(all);
    // Upper case before lower case; equal names by database. The discovery
    // server lists its own daemon too.
    EXPECT_EQ(names, (std::vector<std::string>{"Alpha/DB1", "Self/ZOLTA", "alpha/DB1", "alpha/DB2", "beta/DB1"}));
    for (int index : {-1, 5}) {
        EXPECT_FALSE(all.getServer(index, info));
        EXPECT_EQ(std::string(all.lastError()), "Index " + std::to_string(index) + " is out of the bounds 0,5.");
    }

    VennicServerList db1("DB1", "127.0.0.1", 7555);
    EXPECT_EQ(Names(db1), (std::vector<std::string>{"Alpha/DB1", "alpha/DB1", "beta/DB1"}));
    EXPECT_STREQ(db1.getAddress(), "127.0.0.1");
    EXPECT_EQ(db1.getPort(), 7555);

    // A copy has the filter, address and port, but no servers and no error.
    VennicServerList copy(db1);
    EXPECT_FALSE(copy.getServer(0, info));
    EXPECT_STREQ(copy.lastError(), "Index 0 is out of the bounds 0,0.");
    EXPECT_EQ(Names(copy).size(), 3u);
    VennicServerList assigned(nullptr, nullptr, 0);
    assigned = db1;
    EXPECT_STREQ(assigned.getAddress(), "127.0.0.1");
    EXPECT_STREQ(assigned.lastError(), "");
    assigned = assigned;
    EXPECT_EQ(assigned.getPort(), 7555);

    VennicServerId id("unchanged:1");
    EXPECT_TRUE(all.findServerByStorageId("SID-127.0.0.12", id)) << all.lastError();
    EXPECT_STREQ(id.getHostName(), "127.0.0.12");
    EXPECT_STREQ(id.getDatabase(), "DB2");
    VennicServerId untouched("keep:5");
    EXPECT_FALSE(all.findServerByStorageId("SID-none", untouched));
    EXPECT_STREQ(all.lastError(), "Server not found");
    EXPECT_STREQ(untouched.toString(), "keep:5");

    VennicServerInfo resolved;
    EXPECT_TRUE(all.resolve(id, resolved)) << all.lastError();
    EXPECT_STREQ(resolved.getDisplayName(), "alpha");
    EXPECT_TRUE(all.requestDiscovery());
}
