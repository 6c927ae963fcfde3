// The fixture of the web monitor's tests inside their namespaces: a running
// manager on a test port and lighttpd running the built webmonitor beside
// it, with a monitorCGI.cfg that names that manager.
//
// Thread contract: one test thread; TearDown stops the server and the
// manager.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "../common/base/network/network_test_util.h"
#include "../e2e/programs_fixture.h"
#include "test_support.h"
#include "web_server.h"

namespace qvweb {

class MonitorWebFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        NETTEST_NAMESPACE_ONLY();
        const std::string root = managerRoot_.path() + "/";
        managerPort_ = qvtest::TestPort(1);
        ASSERT_EQ(qvtest::RunCommand("mkdir -p '" + root + "Network'"), 0);
        ASSERT_TRUE(qvtest::WriteFile(root + "Network/quorvel.xml",
                                      qve2e::Config(managerPort_, qvtest::TestPort(2), "127.0.0.1")));
        manager_ = std::make_unique<qve2e::Child>(root, std::vector<std::string>{qve2e::kManager},
                                                  managerRoot_.file("manager.out"));
        ASSERT_TRUE(qve2e::WaitAccepting(managerPort_)) << qvtest::ReadFile(managerRoot_.file("manager.out"));

        WebServerOptions options;
        options.programs["webmonitor"] = std::string(QV_TEST_BINARY_DIR) + "/src/WebMonitor/webmonitor";
        options.monitorConfig = MonitorConfig();
        ::chmod(clientRoot_.path().c_str(), 0755);
        options.rootConfig = clientRoot_.path() + "/root/";
        options.rootPath = clientRoot_.path() + "/root/";
        server_ = std::make_unique<WebServer>(options);
        ASSERT_TRUE(server_->Start()) << server_->error();
    }

    std::string MonitorConfig() const
    {
        return "<WebMonitor><Manager>127.0.0.1</Manager><Port>" + std::to_string(managerPort_) +
               "</Port></WebMonitor>\n";
    }

    // A request of the program for the fixture's manager in English.
    std::string Link(const std::string& command, const std::string& folder = "/cgi-bin/") const
    {
        return folder + "webmonitor?LANG=EN&MGRPORT=" + std::to_string(managerPort_) + "&MGR=127.0.0.1&" + command;
    }

    qvtest::ScratchDir managerRoot_{"mgr"};
    qvtest::ScratchDir clientRoot_{"client"};
    int managerPort_ = 0;
    std::unique_ptr<qve2e::Child> manager_;
    std::unique_ptr<WebServer> server_;
};

}  // namespace qvweb
