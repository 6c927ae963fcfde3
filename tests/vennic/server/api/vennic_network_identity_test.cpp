// The daemon's network identity: what the record announces from the
// configuration, and from the interfaces of network namespaces the tests
// create (loopback only, a veth pair, six dummy interfaces).
#include <unistd.h>

#include <algorithm>
#include <list>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "../../client/api/vennic_client_fixture.h"
#include "vennic_process_log.h"
#include "VennicDaemonConfig.h"
#include "VennicNetworkIdentity.h"
#include "network/CoNetwork.h"
#include "rcApi/rcAttrStream.h"
#include "test_support.h"

using namespace Vennic;
using vclient::LogCapture;

namespace {

std::vector<std::string> slots(const VennicDaemonInfo& info, bool frame)
{
    std::vector<std::string> out;
    for (int i = 0; i < VennicDaemonInfo::MAX_IPS; ++i) out.push_back(frame ? info.getFrameIP(i) : info.getIP(i));
    return out;
}

}  // namespace

TEST(VennicNetworkIdentity, ConfiguredAddressesAndNamesWin)
{
    ASSERT_TRUE(CoNetwork::init());
    CoConfigFileReader cfg;
    cfg.setString("Server", "NodeIP", "10.1.2.3");
    cfg.setString("Server", "IP0", "10.9.0.1");
    cfg.setString("Server", "IP2", "10.9.0.3");  // no IP1: ends the list
    cfg.setString("Server", "Name", "");
    VennicDaemonInfo info;
    info.setDisplayName("before");
    setupDisplayName(info, cfg);
    setupMetadataInterfaces(info, cfg);
    setupFrameInterfaces(info, cfg);
    EXPECT_STREQ(info.getDisplayName(), "");  // present but empty: announced empty
    EXPECT_EQ(slots(info, false), (std::vector<std::string>{"10.1.2.3", "", "", "", ""}));
    EXPECT_EQ(slots(info, true), (std::vector<std::string>{"10.9.0.1", "", "", "", ""}));

    cfg.setString("Server", "Name", "studio-a");
    setupDisplayName(info, cfg);
    EXPECT_STREQ(info.getDisplayName(), "studio-a");

    setupHostName(info);
    EXPECT_STRNE(info.getHostName(), "");
}

TEST(VennicNetworkIdentity, DiscoveryPortFromTheConfiguration)
{
    CoConfigFileReader cfg;
    EXPECT_EQ(daemonDiscoveryPort(cfg), 7555u);  // no network.cfg in the test's configuration folder
    // 0 keeps its meaning (no discovery port of the daemon's own); -1 is the
    // signed 16-bit form of 65535.
    for (const auto& [text, port] : {std::pair{"7999", 7999u}, {"0", 0u}, {"-1", 65535u}, {"-32768", 32768u}}) {
        SCOPED_TRACE(text);
        cfg.setString("Server", "MulticastPort", text);
        EXPECT_EQ(daemonDiscoveryPort(cfg), port);
    }
    // Anything else is refused naming key, file and value, not cut to 16
    // bits or left to fail as "Invalid argument".
    for (const char* text : {"70000", "65536", "-32769", "7x"}) {
        SCOPED_TRACE(text);
        cfg.setString("Server", "MulticastPort", text);
        try {
            daemonDiscoveryPort(cfg);
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "[Server] MulticastPort in " + daemonConfigPath() + ": \"" + text +
                                                 "\" is not a port (1 to 65535)");
        }
    }
}

// Inner cases: the library started inside the namespace, every level posted.
class VennicIdentityNetns : public vclient::LibraryTest {
protected:
    void SetUp() override
    {
        vclient::LibraryTest::SetUp();
        level_ = CoMsg::getLevel();
        CoMsg::setLevel(CoMsg::DEBUGGING);
    }
    void TearDown() override
    {
        CoMsg::setLevel(level_);
        vclient::LibraryTest::TearDown();
    }
    int level_ = 0;
};

TEST(VennicNetworkIdentity, InterfacesOfTheHost)
{
    vnetns::ExpectPassesInNamespace("VennicIdentityNetns.LoopbackOnly", vnetns::loopbackSetup());
    vnetns::ExpectPassesInNamespace("VennicIdentityNetns.Veth",
                                    std::string(vnetns::loopbackSetup()) + " && " + vnetns::vethSetup());
    // Three veth pairs: six interfaces with addresses.
    std::string six = "for i in 0 1 2; do ip link add vx$i type veth peer name vy$i && "
                      "ip addr add 10.78.0.$((2*i+1))/24 dev vx$i && ip addr add 10.78.0.$((2*i+2))/24 dev vy$i && "
                      "ip link set vx$i up && ip link set vy$i up || exit 1; done";
    vnetns::ExpectPassesInNamespace("VennicIdentityNetns.SixInterfaces",
                                    std::string(vnetns::loopbackSetup()) + " && " + six);
}

TEST_F(VennicIdentityNetns, LoopbackOnly)
{
    LogCapture& log = processLog();
    CoConfigFileReader cfg;
    VennicDaemonInfo info;
    setupNetworkIdentity(info, cfg);
    EXPECT_EQ(slots(info, false), (std::vector<std::string>{"127.0.0.1", "", "", "", ""}));
    EXPECT_EQ(slots(info, true), (std::vector<std::string>(5, "")));
    EXPECT_EQ(log.matching("No data interface found").size(), 1u);
    EXPECT_TRUE(log.matching("No metadata interface found").empty());
}

TEST_F(VennicIdentityNetns, Veth)
{
    CoConfigFileReader cfg;
    VennicDaemonInfo info;
    info.setIP(4, "192.0.2.99");  // a stale address goes with the refresh
    setupNetworkIdentity(info, cfg);
    for (bool frame : {false, true}) {
        std::vector<std::string> got = slots(info, frame);
        std::vector<std::string> addresses(got.begin(), got.begin() + 2);
        std::sort(addresses.begin(), addresses.end());
        EXPECT_EQ(addresses, (std::vector<std::string>{"10.77.0.1", "10.77.0.2"})) << frame;
        EXPECT_EQ(std::vector<std::string>(got.begin() + 2, got.end()), (std::vector<std::string>(3, ""))) << frame;
    }
}

TEST_F(VennicIdentityNetns, SixInterfaces)
{
    LogCapture& log = processLog();
    CoConfigFileReader cfg;
    VennicDaemonInfo info;
    setupNetworkIdentity(info, cfg);
    for (bool frame : {false, true}) {
        for (const std::string& ip : slots(info, frame)) EXPECT_EQ(ip.rfind("10.78.0.", 0), 0u) << ip;
    }
    // One refused address on each side.
    EXPECT_EQ(log.matching("Exceding maximum number of IPs allowed").size(), 2u);
}

TEST(VennicNetworkIdentity, AWorkerReadsItsDaemonListFileOnceWithoutFollowingLinks)
{
    qvtest::ScratchDir dir;
    VennicDaemonInfo a, b;
    a.setStorageId("sid-a");
    b.setStorageId("sid-b");
    // A list that promises three records and holds two.
    rcAttrStream list;
    list.addIntValue("Count", 3);
    int i = 0;
    for (const VennicDaemonInfo* d : {&a, &b}) {
        std::unique_ptr<rcAttrStream> s(d->toStream());
        list.addStringValue(("Node" + std::to_string(i++)).c_str(), s->str());
    }
    std::string file = dir.file("vennicServers.list");
    ASSERT_TRUE(qvtest::WriteFile(file, list.str()));
    std::string link = dir.file("vennicServers.link");
    ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);

    LogCapture& log = processLog();
    std::list<VennicDaemonInfo> daemons;
    readDaemonListFile(link, daemons);
    EXPECT_TRUE(daemons.empty());
    EXPECT_EQ(log.matching("Failed reading daemon list file " + link + ": ").size(), 1u);
    EXPECT_EQ(::access(file.c_str(), F_OK), 0);  // the link's target is neither read nor deleted

    readDaemonListFile(file, daemons);
    ASSERT_EQ(daemons.size(), 2u);
    EXPECT_STREQ(daemons.front().getStorageId(), "sid-a");
    EXPECT_STREQ(daemons.back().getStorageId(), "sid-b");
    EXPECT_NE(::access(file.c_str(), F_OK), 0);  // read once, then deleted

    daemons.clear();
    readDaemonListFile(file, daemons);
    EXPECT_TRUE(daemons.empty());
    EXPECT_EQ(log.matching("Failed reading daemon list file " + file + ": ").size(), 1u);
}
