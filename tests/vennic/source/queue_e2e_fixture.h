// The fixture of the node tree's end-to-end tests: a scratch root laid out
// as a new installation (the installed "cfg/vennic.cfg.sample" and the
// host's settings), ports from the test's block, the real `manager` and
// `server` started by the test, and the node_tree_client example, which uses
// only the media-access client library, as the client.
//
// Thread contract: one test thread.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "../../e2e/programs_fixture.h"
#include "nr_manager_api.h"
#include "test_support.h"

namespace qvnode {

inline const std::string kClient = qve2e::Bin("examples/node_tree_client");
inline const std::string kAdapterNoUser = qve2e::Bin("tools/jobadapter/jobadapter-nouser");
inline const std::string kSample = std::string(QV_TEST_SOURCE_DIR) + "/res/cfg/vennic.cfg.sample";

struct Ran {
    int status;
    std::string out;
    std::string err;
};

class NodeTreeE2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        root = dir.path() + "/root/";
        ASSERT_EQ(qvtest::RunCommand("mkdir -p " + qve2e::Quote(root + "Network") + " " + qve2e::Quote(root + "cfg") +
                                     " && cp " + qve2e::Quote(kSample) + " " + qve2e::Quote(root + "cfg/")),
                  0);
        mport = qvtest::TestPort(0);
        sport = qvtest::TestPort(4);
        nodePort = qvtest::TestPort(8);
        framePort = qvtest::TestPort(9);
        ::setenv("VENNICD_TCP_NODE_PORT", std::to_string(nodePort).c_str(), 1);
        ::setenv("VENNICD_TCP_FRAME_PORT", std::to_string(framePort).c_str(), 1);
    }

    // The host's settings; the server, running as root, takes jobs that run
    // as root.
    void WriteSettings(const std::string& managerSettings = "")
    {
        std::string config = qve2e::Config(mport, sport, "127.0.0.1", "0A0B0C0D0E0F0102", {}, managerSettings);
        const std::string description = "<Description>e2e</Description>";
        config.replace(config.find(description), description.size(),
                       description + "<AllowRootJobs>1</AllowRootJobs>");
        ASSERT_TRUE(qvtest::WriteFile(root + "Network/quorvel.xml", config));
    }

    // The manager with its node server and frame server serving on loopback
    // (the installed vennic.cfg with [Server] NodeIP = 127.0.0.1, read from the
    // network folder).
    // `managerSettings` go into the manager's settings, `security` lines
    // into [Security] of "vennic.cfg"; `command` starts the manager program
    // when given (through a shell that sets its limits, say).
    void StartLoopbackManager(std::unique_ptr<qve2e::Child>& manager, const std::string& managerSettings = "",
                              const std::string& security = "", const std::vector<std::string>& command = {})
    {
        ::setenv("VENNICD_CONFIG", "", 1);
        WriteSettings(managerSettings);
        std::string cfg = qvtest::ReadFile(kSample);
        cfg.replace(cfg.find("[Server]\n"), 9, "[Server]\nNodeIP = 127.0.0.1\n");
        cfg.replace(cfg.find("[Security]\n"), 11, "[Security]\n" + security);
        ASSERT_TRUE(qvtest::WriteFile(root + "Network/vennic.cfg", cfg));
        manager = std::make_unique<qve2e::Child>(
            root, command.empty() ? std::vector<std::string>{qve2e::kManager} : command, dir.file("manager.out"));
        ASSERT_TRUE(qve2e::WaitAccepting(mport)) << qvtest::ReadFile(dir.file("manager.out"));
        ASSERT_TRUE(NodeServerServing()) << Log();
        ASSERT_TRUE(qve2e::WaitAccepting(framePort)) << Log();
    }

    // Server instance 0 with the adapter that does not switch users.
    void LayRootServer()
    {
        ASSERT_TRUE(qve2e::LayServer(root, 0, "", kAdapterNoUser));
        ASSERT_EQ(qvtest::RunCommand("mv " + qve2e::Quote(root + "Adapters/jobadapter-nouser") + " " +
                                     qve2e::Quote(root + "Adapters/jobadapter")),
                  0);
    }

    // The client against the node port of `host`, claiming `user` when given.
    Ran Client(const std::vector<std::string>& args, const std::string& user = "",
               const std::string& host = "127.0.0.1")
    {
        return ClientAt(host + ":" + std::to_string(nodePort), args, user);
    }
    // The client against a server id ("host:port" or "host:database"), run
    // through `prefix` (nsenter, say) when one is given.
    Ran ClientAt(const std::string& serverId, const std::vector<std::string>& args, const std::string& user = "",
                 const std::vector<std::string>& prefix = {})
    {
        std::vector<std::string> argv = prefix;
        argv.push_back(kClient);
        if (!user.empty()) {
            argv.push_back("-u");
            argv.push_back(user);
        }
        argv.push_back(serverId);
        argv.insert(argv.end(), args.begin(), args.end());
        qvtest::ProgramRun run = qvtest::RunProgram(prefix.empty() ? kClient : "/usr/bin/nsenter", argv);
        return {run.status, run.out, run.err};
    }

    // A stream's text; a failed read fails the test.
    std::string Get(const std::string& node, const std::string& stream, const std::string& filter = "")
    {
        std::vector<std::string> args{"get", node, stream};
        if (!filter.empty())
            args.push_back(filter);
        Ran r = Client(args);
        EXPECT_EQ(r.status, 0) << node << " " << stream << ": " << r.err;
        return r.out;
    }

    std::string Log() { return qvtest::ReadFile(root + "Network/quorvel.log"); }

    bool NodeServerServing()
    {
        return qvtest::WaitFor([&] { return Log().find("Waiting for remote connections") != std::string::npos; },
                               std::chrono::seconds(20));
    }

    // A manager API connection of the test itself; null when it fails.
    nrManagerApi2010* Api()
    {
        nrManagerApi2010* api = nrCreateManagerApi2010();
        char host[] = "127.0.0.1";
        if (api && !api->Connect(static_cast<short>(mport), nullptr, nullptr, host, false)) {
            nrDestroyManagerApi2010(api);
            return nullptr;
        }
        return api;
    }

    qvtest::ScratchDir dir{"nodes"};
    std::string root;
    int mport = 0, sport = 0, nodePort = 0, framePort = 0;
};

}  // namespace qvnode
