// The fixture of the web monitor's tests inside their namespaces: a running
// manager on a test port and lighttpd running the built webmonitor beside
// it, with a monitorCGI.cfg that names that manager.
//
// Thread contract: one test thread; TearDown stops the server and the
// manager.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../common/base/network/network_test_util.h"
#include "../e2e/programs_fixture.h"
#include "test_support.h"
#include "web_server.h"

namespace qvweb {

// What a monitor run in this process wrote to its output file, read from
// the start; the file is closed.
inline std::string TakeOutput(std::FILE* out)
{
    std::rewind(out);
    std::string text;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, out)) > 0;)
        text.append(buffer, n);
    std::fclose(out);
    return text;
}

// The accounts alice and bob exist only inside this mount namespace: copies
// of the account files with them are bound over the real ones.
inline bool AddTestAccounts()
{
    static bool added = false;
    if (added)
        return true;
    const std::string dir = "/var/tmp/qv-accounts";
    const std::string cmd =
        "mkdir -p " + dir + " && cp /etc/passwd " + dir + "/passwd && cp /etc/group " + dir + "/group && "
        "printf 'alice:x:61001:61001::/nonexistent:/usr/sbin/nologin\\nbob:x:61002:61002::/nonexistent:"
        "/usr/sbin/nologin\\n' >> " + dir + "/passwd && printf 'alice:x:61001:\\nbob:x:61002:\\n' >> " + dir +
        "/group && mount --bind " + dir + "/passwd /etc/passwd && mount --bind " + dir + "/group /etc/group";
    added = qvtest::RunCommand(cmd) == 0;
    return added;
}

// Sets environment variables for one scope and puts the old values back.
class ScopedEnvironment {
public:
    void Set(const char* name, const std::string& value)
    {
        const char* old = std::getenv(name);
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnvironment()
    {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second)
                ::setenv(it->first.c_str(), it->second->c_str(), 1);
            else
                ::unsetenv(it->first.c_str());
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The trusted-proxy line of the tests' node settings. As in an installation
// the web server's account ("nobody" here) is a trusted proxy, and so is
// root, which submits the tests' jobs for other accounts.
inline const std::string kTrustedProxies = "TrustedProxyUsers = nobody, root";

// Has the manager about to start in `managerRoot` serve its node tree as an
// installed one does: its settings the installed sample's with the sed
// script `edit` applied (not the quiet settings of managers outside
// namespaces) and kTrustedProxies, its node and frame ports from the test's
// block (8 and 9). The environment stays so for the rest of the process.
inline bool LayNodeTree(const std::string& managerRoot, const std::string& edit)
{
    const std::string network = managerRoot + "/Network";
    const std::string sample = std::string(QV_TEST_SOURCE_DIR) + "/res/cfg/vennic.cfg.sample";
    const std::string trust = "s/^TrustedProxyUsers =.*/" + kTrustedProxies + "/;";
    if (qvtest::RunCommand("mkdir -p '" + network + "' && sed '" + trust + edit + "' '" + sample + "' > '" +
                           network + "/vennic.cfg'") != 0)
        return false;
    ::setenv("VENNICD_CONFIG", "", 1);
    ::setenv("VENNICD_TCP_NODE_PORT", std::to_string(qvtest::TestPort(8)).c_str(), 1);
    ::setenv("VENNICD_TCP_FRAME_PORT", std::to_string(qvtest::TestPort(9)).c_str(), 1);
    return true;
}

// The same with root and admin the tree's administrators, read by the web
// monitor through the tree as in a real installation.
inline bool UseNodeTreeAdministrators(const std::string& managerRoot)
{
    return LayNodeTree(managerRoot, "s/^QuorvelAdministrators =.*/QuorvelAdministrators = root,admin/");
}

class MonitorWebFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        NETTEST_NAMESPACE_ONLY();
        const std::string root = managerRoot_.path() + "/";
        managerPort_ = qvtest::TestPort(1);
        ASSERT_EQ(qvtest::RunCommand("mkdir -p '" + root + "Network'"), 0);
        // Without a node tree laid (LayNodeTree), the quiet node settings,
        // with the web server's account trusted beside root as in an
        // installation: the monitor names the signed-in user for it.
        const char* laid = std::getenv("VENNICD_CONFIG");
        if (laid == nullptr || *laid != '\0') {
            std::string quiet = qvtest::ReadFile(qve2e::kQuietNodeConfig);
            const std::string trusted = "TrustedProxyUsers = root\n";
            ASSERT_NE(quiet.find(trusted), std::string::npos) << qve2e::kQuietNodeConfig;
            quiet.replace(quiet.find(trusted), trusted.size(), kTrustedProxies + "\n");
            ASSERT_TRUE(qvtest::WriteFile(root + "vennicd.cfg", quiet));
            ::setenv("VENNICD_CONFIG", (root + "vennicd.cfg").c_str(), 1);
        }
        ASSERT_TRUE(qvtest::WriteFile(root + "Network/quorvel.xml",
                                      qve2e::Config(managerPort_, qvtest::TestPort(2), "127.0.0.1",
                                                    qve2e::ServerMac(0), {}, managerSettings_)));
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

    // Called before SetUp: see qvweb::LayNodeTree.
    bool LayNodeTree(const std::string& edit) { return qvweb::LayNodeTree(managerRoot_.path(), edit); }

    std::string MonitorConfig() const
    {
        return std::string("<WebMonitor>") + (nameManager_ ? "<Manager>127.0.0.1</Manager>" : "") + "<Port>" +
               std::to_string(managerPort_) + "</Port>" +
               (nodePortElement_.empty() ? "" : "<NodePort>" + nodePortElement_ + "</NodePort>") +
               "</WebMonitor>\n";
    }

    // A request of the program for the fixture's manager in English.
    std::string Link(const std::string& command, const std::string& folder = "/cgi-bin/") const
    {
        return folder + "webmonitor?LANG=EN&MGRPORT=" + std::to_string(managerPort_) + "&MGR=127.0.0.1&" + command;
    }

    qvtest::ScratchDir managerRoot_{"mgr"};
    qvtest::ScratchDir clientRoot_{"client"};
    int managerPort_ = 0;
    // Extra elements of the manager's settings, set before SetUp.
    std::string managerSettings_;
    // What monitorCGI.cfg holds, set before SetUp: the manager named, and
    // the node port of its tree (that of LayNodeTree; empty: no element).
    bool nameManager_ = true;
    std::string nodePortElement_ = std::to_string(qvtest::TestPort(8));
    std::unique_ptr<qve2e::Child> manager_;
    std::unique_ptr<WebServer> server_;
};

}  // namespace qvweb
