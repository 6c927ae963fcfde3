// The queue end to end with the real programs: a manager, a server and a
// second server instance run as child processes in a scratch root on test
// ports; a job of command-line tasks is submitted through the client API
// (the submit_job example) and must complete. Also the programs' command
// lines: query, stored manager, usage on bad options.
#include <gtest/gtest.h>

#include <string>

#include "programs_fixture.h"
#include "test_support.h"

using namespace std::chrono_literals;
using qve2e::Child;
using qve2e::Config;
using qve2e::Quote;
using qve2e::kAdapter;
using qve2e::kManager;
using qve2e::kServer;
using qve2e::kSubmit;

namespace {

class QueueE2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        root = dir.path() + "/root/";
        ASSERT_EQ(qvtest::RunCommand("mkdir -p " + Quote(root + "Network")), 0);
    }
    // Runs a program with the scratch root; its exit status and output.
    int Run(const std::string& args, std::string* out)
    {
        return qvtest::RunCommand("NW_ROOT_PATH=" + Quote(root) + " " + args + " 2>&1", out);
    }

    qvtest::ScratchDir dir{"e2e"};
    std::string root;
};

}  // namespace

TEST_F(QueueE2E, ServerCommandLine)
{
    ASSERT_TRUE(qvtest::WriteFile(root + "Network/quorvel.xml",
                                  Config(qvtest::TestPort(0), qvtest::TestPort(1), "first-manager")));
    std::string out;
    EXPECT_EQ(Run(Quote(kServer) + " -q x", &out), 0);
    EXPECT_EQ(out, "first-manager\n");   // no banner in query mode

    out.clear();
    EXPECT_EQ(Run(Quote(kServer) + " -m 127.0.0.9", &out), 0);
    EXPECT_NE(out.find("Quorvel Server"), std::string::npos);
    std::string saved = qvtest::ReadFile(root + "Network/quorvel.xml");
    EXPECT_NE(saved.find("<ManagerName>127.0.0.9</ManagerName>"), std::string::npos) << saved;
    EXPECT_NE(saved.find("<AutoSearch>0</AutoSearch>"), std::string::npos);

    // A long name is cut to what the configuration holds; -q wins over -m.
    out.clear();
    EXPECT_EQ(Run(Quote(kServer) + " -m " + std::string(200, 'h'), &out), 0);
    out.clear();
    EXPECT_EQ(Run(Quote(kServer) + " -m other -q x", &out), 0);
    EXPECT_EQ(out, std::string(123, 'h') + "\n");

    struct Bad { const char* args; } bad[] = {{"-x"}, {"-q"}, {"-n"}, {"-n -1"}, {"-n 2x"}, {"-q x extra"}};
    for (const Bad& b : bad) {
        out.clear();
        EXPECT_EQ(Run(Quote(kServer) + " " + b.args, &out), 1) << b.args;
        EXPECT_NE(out.find("usage : "), std::string::npos) << b.args << ": " << out;
        EXPECT_NE(out.find("for more settings see the file Network/quorvel.xml"), std::string::npos);
    }
}

// Asked for help, each daemon prints its usage first, and only that (the
// server's parser used to print one "invalid option" line per letter of
// "--help" before it), and ends with 0; the server's usage line names every
// option it takes. An option it does not take is named once, after the
// usage, and ends it with 1.
TEST_F(QueueE2E, DaemonsPrintTheirUsageFirstWhenAskedForHelp)
{
    const std::string serverUsage = "\nusage : " + kServer + " [-n <server type>] [-q MANAGER] [-m <manager name>]\n";
    struct Case {
        std::string command;
        std::string starts;
        std::string after;   // what follows the usage ("" for nothing)
        int status;
    } cases[] = {
        {Quote(kServer) + " --help", serverUsage, "", 0},
        {Quote(kServer) + " -h", serverUsage, "", 0},
        {Quote(kServer) + " -n 1 --help", serverUsage, "", 0},
        {Quote(kManager) + " --help", "\nusage : " + kManager + "\n", "", 0},
        {Quote(kManager) + " -h", "\nusage : " + kManager + "\n", "", 0},
        {Quote(kServer) + " -x", serverUsage, kServer + ": unknown option -x.\n", 1},
        {Quote(kServer) + " -q", serverUsage, kServer + ": the option -q needs a value.\n", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        std::string out;
        EXPECT_EQ(Run(c.command, &out), c.status);
        EXPECT_EQ(out.rfind(c.starts, 0), 0u) << out;
        EXPECT_EQ(out.find("invalid option"), std::string::npos) << out;
        const std::string hint = "\n  for more settings see the file Network/quorvel.xml\n";
        ASSERT_NE(out.find(hint), std::string::npos) << out;
        EXPECT_EQ(out.substr(out.find(hint) + hint.size()), c.after) << out;
    }
}

TEST_F(QueueE2E, ManagerRefusesArguments)
{
    std::string out;
    EXPECT_EQ(Run(Quote(kManager) + " anything", &out), 1);
    EXPECT_NE(out.find("Quorvel Manager v2016 (build 1727)"), std::string::npos) << out;
    EXPECT_NE(out.find("usage : " + kManager + "\n\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\n  for more settings see the file Network/quorvel.xml\n"), std::string::npos);
    // Nothing was started: no log was written.
    EXPECT_EQ(qvtest::ReadFile(root + "Network/quorvel.log"), "");
}

TEST_F(QueueE2E, ProgramsStopCleanlyOnSigterm)
{
    const int mport = qvtest::TestPort(2), sport = qvtest::TestPort(3);
    ASSERT_TRUE(qvtest::WriteFile(root + "Network/quorvel.xml", Config(mport, sport, "127.0.0.1")));
    Child manager(root, {kManager}, dir.file("manager.out"));
    ASSERT_TRUE(qvtest::WaitFor([&] { return qvtest::ReadFile(root + "Network/quorvel.log").find("INF") != std::string::npos; }, 20s));
    Child server(root, {kServer}, dir.file("server.out"));
    ASSERT_TRUE(qvtest::WaitFor([&] { return qvtest::ReadFile(root + "Network/quorvelServer.log").find("Server starting.") != std::string::npos; }, 20s));
    EXPECT_TRUE(server.Running());
    EXPECT_EQ(server.Stop(), 0) << qvtest::ReadFile(dir.file("server.out"));
    EXPECT_EQ(manager.Stop(), 0) << qvtest::ReadFile(dir.file("manager.out"));
}

TEST_F(QueueE2E, AJobOfCommandTasksRunsOnTwoServers)
{
    const int mport = qvtest::TestPort(4), sport = qvtest::TestPort(8);
    ASSERT_TRUE(qvtest::WriteFile(root + "Network/quorvel.xml", Config(mport, sport, "127.0.0.1")));
    // The second instance: its own folders ("-1"), its own machine tag; its
    // port is the configured one lowered by 1.
    std::string second = Config(mport, sport, "127.0.0.1");
    second.replace(second.find("0A0B0C0D0E0F0102"), 16, "0A0B0C0D0E0F0103");
    ASSERT_EQ(qvtest::RunCommand("mkdir -p " + Quote(root + "Network-1") + " " + Quote(root + "Adapters") + " " +
                                 Quote(root + "Adapters-1")), 0);
    ASSERT_TRUE(qve2e::OpenFolder(dir.file("results")));
    ASSERT_TRUE(qvtest::WriteFile(root + "Network-1/quorvel.xml", second));
    ASSERT_EQ(qvtest::RunCommand("cp " + Quote(kAdapter) + " " + Quote(root + "Adapters/") + " && cp " +
                                 Quote(kAdapter) + " " + Quote(root + "Adapters-1/")), 0);
    const std::string script = dir.file("task.sh");
    ASSERT_TRUE(qvtest::WriteFile(script, "#!/bin/sh\necho \"$2\" > '" + dir.file("results") + "'/task-\"$1\"\n"));
    ASSERT_EQ(qvtest::RunCommand("chmod 755 " + Quote(script)), 0);

    Child manager(root, {kManager}, dir.file("manager.out"));
    ASSERT_TRUE(qvtest::WaitFor([&] { return qvtest::ReadFile(root + "Network/quorvel.log").find("INF") != std::string::npos; }, 20s));
    ASSERT_TRUE(qve2e::WaitAccepting(mport)) << qvtest::ReadFile(dir.file("manager.out"));
    Child server0(root, {kServer}, dir.file("server0.out"));
    Child server1(root, {kServer, "-n", "1"}, dir.file("server1.out"));

    std::string out;
    int rc = qvtest::RunCommand(Quote(kSubmit) + " 127.0.0.1 " + std::to_string(mport) + " two-servers " +
                                Quote(script + " %tn %tp1") + " 12 180 2>&1", &out);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("12 of 12 tasks complete"), std::string::npos) << out;
    for (int n = 1; n <= 12; ++n)
        EXPECT_EQ(qvtest::ReadFile(dir.file("results") + "/task-" + std::to_string(n)), "item-" + std::to_string(n) + "\n")
            << "task " << n;
    EXPECT_EQ(server1.Stop(), 0);
    EXPECT_EQ(server0.Stop(), 0);
    EXPECT_EQ(manager.Stop(), 0);
}
