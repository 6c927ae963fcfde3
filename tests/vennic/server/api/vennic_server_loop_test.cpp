// The daemon loop through mainLoop: the command line, the configuration it
// settles on, the start notices, the shutdown client and stopping at any
// point of the start-up.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../../client/api/vennic_client_fixture.h"
#include "vennic_process_log.h"
#include "VennicServerLoop.h"
#include "test_support.h"
#include "vennic_toy_server.h"

using namespace Vennic;
using qvtest::TestPort;
using vclient::LogCapture;

namespace {

// Daemons of these tests serve their frame channel on a test port of their
// own.
const bool framePortSet = ::setenv("VENNICD_TCP_FRAME_PORT", std::to_string(TestPort(100)).c_str(), 1) == 0;

// Runs mainLoop with the arguments (argv[0] "toyd" first) and returns its
// result; the node port is a test port.
int runMain(VennicServerAPI& plugIn, std::vector<std::string> args, int slot)
{
    ::setenv("VENNICD_TCP_NODE_PORT", std::to_string(TestPort(slot)).c_str(), 1);
    args.insert(args.begin(), "toyd");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = plugIn.mainLoop(static_cast<int>(args.size()), argv.data());
    ::unsetenv("VENNICD_TCP_NODE_PORT");
    return rc;
}

// A plug-in with its own option letters; init records the configuration it
// sees and stops the daemon at once.
struct OptionPlugIn : ToyPlugIn {
    explicit OptionPlugIn(const char* letters = "x:") : letters_(letters) {}
    const char* getOptionLetters() override { return letters_; }
    void handleOption(int letter, const char* argument) override
    {
        options.push_back(std::string(1, static_cast<char>(letter)) + (argument ? argument : ""));
        if (letter == 'q') stopBeforeBase = !stop(false);  // no base server yet
    }
    void init(int, char**) override
    {
        initialised = true;
        VennicStr text;
        getConfigValue("Toy", "From", text, "");
        from = text.c_str();
        if (stopInInit) stop(false);
    }
    const char* letters_;
    std::vector<std::string> options;
    bool stopInInit = true;
    bool stopBeforeBase = false;
    bool initialised = false;
    std::string from;
};

}  // namespace

TEST(VennicServerLoop, CommandLinesThatEndAtOnce)
{
    {
        OptionPlugIn plugIn;
        testing::internal::CaptureStdout();
        EXPECT_EQ(runMain(plugIn, {"-h"}, 20), 1);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("Usage: toyd\n  [-s] (shutdown server)\n  [-c <config file>]\n"), std::string::npos) << out;
        EXPECT_FALSE(plugIn.initialised);
    }
    for (const char* letters : {"d", "x:c", "L"}) {
        SCOPED_TRACE(letters);
        LogCapture& log = processLog();
        OptionPlugIn plugIn(letters);
        EXPECT_EQ(runMain(plugIn, {}, 20), 1);
        std::string expected = std::string("Server implementation used reserved command line switch '") +
                               letters[std::string(letters).size() - 1] + "'.";
        EXPECT_EQ(log.matching(expected).size(), 1u);
        EXPECT_FALSE(plugIn.initialised);
    }
}

TEST(VennicServerLoop, ShutdownClientWithoutARunningDaemon)
{
    for (std::vector<std::string> args : {std::vector<std::string>{"-s"}, std::vector<std::string>{"--Shutdown"}}) {
        SCOPED_TRACE(args[0]);
        LogCapture& log = processLog();
        OptionPlugIn plugIn;
        testing::internal::CaptureStdout();
        EXPECT_EQ(runMain(plugIn, args, 21), 0);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("Server is not running."), std::string::npos) << out;
        EXPECT_FALSE(plugIn.initialised);
        EXPECT_TRUE(log.matching("Starting Vennic Server daemon").empty());
        EXPECT_EQ(log.matching("Server shutdown successfully").size(), 1u);
    }
}

TEST(VennicServerLoop, ShutdownClientStopsARunningDaemon)
{
    OptionPlugIn serving;
    serving.stopInInit = false;
    std::atomic<int> rc{-1};
    ::setenv("VENNICD_TCP_NODE_PORT", std::to_string(TestPort(22)).c_str(), 1);
    std::thread loop([&] { rc = serving.serverLoop(nullptr); });
    ASSERT_TRUE(qvtest::WaitFor([&] { return Caller(TestPort(22)).connected; }));
    ::unsetenv("VENNICD_TCP_NODE_PORT");
    // The shutdown client is a second program: the plug-in base is one per
    // process.
    qvtest::ProgramRun client = qvtest::RunProgram(qvtest::ToolPath("vennic_toyd_tool"), {"vennic_toyd_tool", "-s"}, [] {
        return ::setenv("VENNICD_TCP_NODE_PORT", std::to_string(TestPort(22)).c_str(), 1) == 0;
    });
    EXPECT_EQ(client.status, 0) << client.out << client.err;
    EXPECT_NE(client.out.find("Server has been shut down."), std::string::npos) << client.out << client.err;
    bool ended = qvtest::WaitFor([&] { return rc != -1; }, std::chrono::seconds(5));
    EXPECT_TRUE(ended);
    if (!ended) serving.stop(true);
    loop.join();
    EXPECT_EQ(rc, 0);
}

TEST(VennicServerLoop, AStopAskedDuringStartUpEndsTheLoopBeforeItServes)
{
    LogCapture& log = processLog();
    OptionPlugIn plugIn("qx:");
    plugIn.stopInInit = false;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(runMain(plugIn, {"-q", "-x", "7"}, 23), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_TRUE(plugIn.stopBeforeBase);
    EXPECT_TRUE(plugIn.initialised);
    EXPECT_EQ(plugIn.options, (std::vector<std::string>{"q", "x7"}));
    EXPECT_EQ(log.matching("Server shutdown successfully").size(), 1u);
}

TEST(VennicServerLoop, TheCommandLineFileIsReadAndTheEnvironmentPathIsNamed)
{
    qvtest::ScratchDir dir;
    std::string fromC = dir.file("c.cfg"), fromEnv = dir.file("env.cfg");
    ASSERT_TRUE(qvtest::WriteFile(fromC, "[Toy]\nFrom = c\n"));
    ASSERT_TRUE(qvtest::WriteFile(fromEnv, "[Toy]\nFrom = env\n"));
    struct Case {
        std::vector<std::string> args;
        const char* env;
        const char* from;
        std::string named;
    };
    const Case cases[] = {
        {{"-c", fromC}, nullptr, "c", fromC + "."},
        {{"-c", fromC}, fromEnv.c_str(), "c", fromEnv + "."},
        {{}, fromEnv.c_str(), "env", fromEnv + "."},
        {{"-c", dir.path()}, nullptr, "", dir.path() + " (not present)."},
        {{"-c", dir.path()}, fromEnv.c_str(), "env", fromEnv + "."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.named);
        LogCapture& log = processLog();
        if (c.env != nullptr) ::setenv("VENNICD_CONFIG", c.env, 1);
        OptionPlugIn plugIn;
        EXPECT_EQ(runMain(plugIn, c.args, 24), 0);
        ::unsetenv("VENNICD_CONFIG");
        EXPECT_EQ(plugIn.from, c.from);
        EXPECT_EQ(log.matching("Vennic config file: " + c.named).size(), 1u);
        EXPECT_EQ(log.matching("Starting Vennic Server daemon version 2015.pr34 [5449].").size(), 1u);
        EXPECT_EQ(log.matching("-c option is used but specified path leads to no config file.").size(),
                  c.args.size() == 2 && c.args[1] == dir.path() ? 1u : 0u);
    }
}

TEST(VennicServerLoop, EmbeddedRecordsReachTheCallbackOnlyWhileTheLoopRuns)
{
    // Records come from the loop's thread and from library threads alike.
    static std::mutex lock;
    static std::vector<std::string>* sink = nullptr;
    std::vector<std::string> records;
    {
        std::lock_guard<std::mutex> g(lock);
        sink = &records;
    }
    ::setenv("VENNICD_TCP_NODE_PORT", std::to_string(TestPort(25)).c_str(), 1);
    OptionPlugIn plugIn;  // stops itself in init
    int rc = plugIn.serverLoop([](VennicServerAPI::Level, const char* text, const char*, int) {
        std::lock_guard<std::mutex> g(lock);
        if (sink != nullptr) sink->emplace_back(text);
    });
    ::unsetenv("VENNICD_TCP_NODE_PORT");
    EXPECT_EQ(rc, 0);
    size_t seen = 0;
    {
        std::lock_guard<std::mutex> g(lock);
        EXPECT_NE(std::find(records.begin(), records.end(), "Server shutdown successfully"), records.end());
        EXPECT_TRUE(std::any_of(records.begin(), records.end(), [](const std::string& r) {
            return r.rfind("Starting Vennic Server daemon", 0) == 0;
        }));
        seen = records.size();
    }
    CO_MSG_ERROR("after the loop");  // the default router again: the callback sees nothing
    std::lock_guard<std::mutex> g(lock);
    EXPECT_EQ(records.size(), seen);
    sink = nullptr;
}
