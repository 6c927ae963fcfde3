// The daemon's record while the network monitor replaces it: calls that
// read it on the loop thread never meet a record half written, and the
// monitor reads the configuration while the plug-in changes it (run under
// ThreadSanitizer too). Addresses come from the configuration, so nothing
// but the host's interface list is read and nothing is sent. The network
// layer is up for the whole program, as in the daemon, whatever the order in
// which the monitor and the test's client first use it.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../../vennic_network_env.h"
#include "VennicDaemonConfig.h"
#include "VennicNetworkIdentity.h"
#include "rcApi/rcAttrStream.h"
#include "test_support.h"
#include "vennic_toy_server.h"

using qvtest::TestPort;

TEST(VennicDaemonRecord, TheNetworkMonitorReplacesTheRecordWhileCallsReadIt)
{
    ToyPlugIn plugIn;  // the node server the monitor calls
    resetDaemonConfig();
    setDaemonConfigValue("Server", "NodeIP", "10.1.0.1", false, nullptr);
    setDaemonConfigValue("Server", "IP0", "10.2.0.1", false, nullptr);
    setDaemonConfigValue("Server", "Name", "alpha", false, nullptr);
    ToyDaemon toy(TestPort(0));
    VennicNetworkMonitor monitor(nullptr);
    // The record's addresses and name come from the monitor, as when the
    // daemon starts: filled once before any call reads it.
    monitor.callback();
    ASSERT_EQ(monitor.refreshes(), 1u);

    std::atomic<bool> done{false};
    std::thread changes([&] {
        for (int i = 0; !done; ++i) setDaemonConfigValue("Server", "Name", i % 2 ? "alpha" : "beta", false, nullptr);
    });
    std::thread refreshes([&] {
        for (int i = 0; i < 200; ++i) monitor.callback();
        done = true;
    });
    std::vector<std::string> bad;
    Caller caller(TestPort(0));
    ASSERT_TRUE(caller.connected);
    unsigned reads = 0;
    while (!done || reads < 20) {
        VennicDaemonInfo info(Vennic::rcAttrStream(caller.call("GetDaemonInfo", "x").c_str()));
        std::string name = info.getDisplayName();
        if ((name != "alpha" && name != "beta") || std::string(info.getIP(0)) != "10.1.0.1" ||
            std::string(info.getFrameIP(0)) != "10.2.0.1" || info.getNodePort() != TestPort(0))
            bad.push_back(name + "/" + info.getIP(0) + "/" + info.getFrameIP(0));
        ++reads;
    }
    refreshes.join();
    changes.join();
    EXPECT_TRUE(bad.empty()) << bad.size() << " bad records, first " << bad.front();
    EXPECT_EQ(monitor.refreshes(), 201u);
    EXPECT_STREQ(toy.base().getDaemonInfo().getProduct(), "ToyProduct");  // kept: the monitor refreshes addresses and names only
    resetDaemonConfig();
}
