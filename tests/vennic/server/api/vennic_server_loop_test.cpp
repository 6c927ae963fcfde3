// The daemon loop through mainLoop and serverLoop: the command line, the
// configuration it settles on, the start notices, the log files, the
// shutdown client, stopping at any point of the start-up, discovery, the
// network monitor and the process per connection. The daemon announces
// itself by multicast, so every case that starts serving runs inside a
// network namespace of its own.
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <list>
#include <memory>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../../client/api/vennic_client_fixture.h"
#include "../../client/api/vennic_discovery_fixture.h"
#include "vennic_process_log.h"
#include "VennicServerLoop.h"
#include "fileUtil/CoLocale.h"
#include "rcApi/rcAttrStream.h"
#include "test_support.h"
#include "vennic_toy_server.h"

using namespace Vennic;
using qvtest::TestPort;
using vclient::LogCapture;

namespace {

// The log folder of the daemons a case runs (VENNICD_LOG).
std::string& logDir()
{
    static std::string dir;
    return dir;
}

// Runs mainLoop with the arguments (argv[0] "toyd" first) and returns its
// result; the node port is a test port, the log goes to logDir().
int runMain(VennicServerAPI& plugIn, std::vector<std::string> args, int slot)
{
    ::setenv("VENNICD_TCP_NODE_PORT", std::to_string(TestPort(slot)).c_str(), 1);
    if (!logDir().empty()) ::setenv("VENNICD_LOG", logDir().c_str(), 1);
    args.insert(args.begin(), "toyd");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = plugIn.mainLoop(static_cast<int>(args.size()), argv.data());
    ::unsetenv("VENNICD_TCP_NODE_PORT");
    ::unsetenv("VENNICD_LOG");
    return rc;
}

// The lines of a log file that contain the text.
size_t countIn(const std::string& file, const std::string& text)
{
    std::string all = qvtest::ReadFile(file);
    size_t n = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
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
    bool processPerConnection() override { return perConnection; }
    const char* letters_;
    std::vector<std::string> options;
    bool stopInInit = true;
    bool stopBeforeBase = false;
    bool initialised = false;
    bool perConnection = false;
    std::string from;
};

// Each inner case gets a fresh log folder.
class VennicServerLoopNetns : public ::testing::Test {
protected:
    void SetUp() override
    {
        VENNIC_NAMESPACE_ONLY();
        logs_.reset(new qvtest::ScratchDir("logs"));
        logDir() = logs_->path();
    }
    void TearDown() override { logDir().clear(); }
    std::string logFile(const char* name = "toyd") const { return logs_->file(std::string(name) + ".log"); }

    std::unique_ptr<qvtest::ScratchDir> logs_;
};

// The toy daemon program (vennic_toyd_tool) run in the background with the
// arguments and the environment settings ("NAME=value").
class ToydProcess {
public:
    ToydProcess(const std::vector<std::string>& args, const std::vector<std::string>& env)
    {
        std::string tool = qvtest::ToolPath("vennic_toyd_tool");
        pid_ = fork();
        if (pid_ == 0) {
            for (const std::string& e : env) ::putenv(const_cast<char*>(e.c_str()));
            std::vector<char*> argv{const_cast<char*>(tool.c_str())};
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(tool.c_str(), argv.data());
            ::_exit(127);
        }
    }
    ~ToydProcess()
    {
        if (pid_ > 0 && status_ == -2) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }
    // The exit status once the program ended within the limit, else -1.
    int wait(std::chrono::milliseconds limit)
    {
        qvtest::WaitFor(
            [&] {
                int st = 0;
                if (::waitpid(pid_, &st, WNOHANG) != pid_) return false;
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
                return true;
            },
            limit);
        return status_ == -2 ? -1 : status_;
    }

private:
    pid_t pid_ = -1;
    int status_ = -2;
};

bool listening(int port)
{
    return Caller(port).connected;
}

// The record the daemon on the port answers with.
VennicDaemonInfo daemonInfoAt(int port)
{
    Caller caller(port);
    std::string text = caller.call("GetDaemonInfo", "x");
    return VennicDaemonInfo(rcAttrStream(text.c_str()));
}

// The toy daemon program started with the configuration file (its log in
// logDir()), once its node port answers; null when it does not within 20 s.
std::unique_ptr<ToydProcess> startToyd(const std::string& cfg, int port)
{
    std::unique_ptr<ToydProcess> daemon(new ToydProcess({"-c", cfg}, {"VENNICD_LOG=" + logDir()}));
    if (!qvtest::WaitFor([&] { return listening(port); }, std::chrono::seconds(20))) return nullptr;
    return daemon;
}

// The shutdown client of the toy daemon program with the configuration
// file; nodePort, when not empty, as VENNICD_TCP_NODE_PORT.
qvtest::ProgramRun stopToyd(const std::string& cfg, const std::string& nodePort = "")
{
    qvtest::EnvChanges env{{"VENNICD_LOG", logDir()}};
    if (!nodePort.empty())
        env.emplace_back("VENNICD_TCP_NODE_PORT", nodePort);
    return qvtest::RunProgram(qvtest::ToolPath("vennic_toyd_tool"), {"vennic_toyd_tool", "-s", "-c", cfg}, {}, env);
}

}  // namespace

TEST(VennicServerLoop, InNamespace)
{
    vnetns::ExpectPassesInNamespace("VennicServerLoopNetns.*",
                                    std::string(vnetns::loopbackSetup()) + " && mount -t tmpfs tmpfs /var/tmp");
}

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

TEST_F(VennicServerLoopNetns, ShutdownClientWithoutARunningDaemon)
{
    for (std::vector<std::string> args : {std::vector<std::string>{"-s"}, std::vector<std::string>{"--Shutdown"}}) {
        SCOPED_TRACE(args[0]);
        ::unlink(logFile().c_str());  // the shutdown client appends to the daemon's log
        OptionPlugIn plugIn;
        testing::internal::CaptureStdout();
        EXPECT_EQ(runMain(plugIn, args, 21), 0);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("Server is not running."), std::string::npos) << out;
        EXPECT_FALSE(plugIn.initialised);
        EXPECT_EQ(countIn(logFile(), "Starting Vennic Server daemon"), 0u);
        EXPECT_EQ(countIn(logFile(), "Server shutdown successfully"), 1u) << qvtest::ReadFile(logFile());
    }
}

TEST_F(VennicServerLoopNetns, ShutdownClientIsRefusedToAnotherUserAndStopsARunningDaemon)
{
    OptionPlugIn serving;
    serving.stopInInit = false;
    std::atomic<int> rc{-1};
    ::setenv("VENNICD_TCP_NODE_PORT", std::to_string(TestPort(22)).c_str(), 1);
    ::setenv("VENNICD_LOG", logDir().c_str(), 1);
    std::thread loop([&] { rc = serving.serverLoop(nullptr); });
    ASSERT_TRUE(qvtest::WaitFor([&] { return listening(TestPort(22)); }));
    ::unsetenv("VENNICD_TCP_NODE_PORT");
    ::unsetenv("VENNICD_LOG");
    // The shutdown client is a second program: the plug-in base is one per
    // process.
    std::string client_log = logs_->file("client");
    ::mkdir(client_log.c_str(), 0777);
    ::chmod(client_log.c_str(), 0777);
    const qvtest::EnvChanges clientEnv{{"VENNICD_TCP_NODE_PORT", std::to_string(TestPort(22))},
                                       {"VENNICD_LOG", client_log}};
    {
        // First as an account of a private password file: the daemon refuses
        // it, the client says so and fails, and the daemon keeps serving.
        const std::string passwd = logs_->file("passwd");
        ASSERT_TRUE(qvtest::WriteFile(passwd, qvtest::ReadFile("/etc/passwd") +
                                                  "qvstopper:x:61090:61090::/nonexistent:/usr/sbin/nologin\n"));
        qvtest::ProgramRun refused = qvtest::RunProgram(
            "/usr/bin/unshare",
            {"unshare", "-m", "sh", "-c",
             "mount --bind " + passwd + " /etc/passwd && exec setpriv --reuid=61090 --regid=61090 --clear-groups " +
                 qvtest::ToolPath("vennic_toyd_tool") + " -s"},
            {}, clientEnv);
        EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
        EXPECT_NE(refused.out.find("Vennic shutdown refused: Permission denied"), std::string::npos)
            << refused.out << refused.err;
        EXPECT_EQ(refused.out.find("Server is not running."), std::string::npos) << refused.out;
        EXPECT_EQ(rc, -1);
        EXPECT_TRUE(listening(TestPort(22)));
    }
    qvtest::ProgramRun client =
        qvtest::RunProgram(qvtest::ToolPath("vennic_toyd_tool"), {"vennic_toyd_tool", "-s"}, {}, clientEnv);
    EXPECT_EQ(client.status, 0) << client.out << client.err;
    EXPECT_NE(client.out.find("Server has been shut down."), std::string::npos) << client.out << client.err;
    bool ended = qvtest::WaitFor([&] { return rc != -1; }, std::chrono::seconds(5));
    EXPECT_TRUE(ended);
    if (!ended) serving.stop(true);
    loop.join();
    EXPECT_EQ(rc, 0);
    // Embedded use without a callback writes the file log ("vennicd").
    EXPECT_EQ(countIn(logFile("vennicd"), "Server shutdown successfully"), 1u);
}

TEST_F(VennicServerLoopNetns, AStopFromAnotherThreadEndsServingWithinFiveSeconds)
{
    OptionPlugIn serving;
    serving.stopInInit = false;
    std::atomic<int> rc{-1};
    std::thread loop([&] { rc = runMain(serving, {}, 26); });
    ASSERT_TRUE(qvtest::WaitFor([&] { return listening(TestPort(26)); }));
    auto asked = std::chrono::steady_clock::now();
    EXPECT_TRUE(serving.stop(true));
    bool ended = qvtest::WaitFor([&] { return rc != -1; }, std::chrono::seconds(5));
    EXPECT_TRUE(ended);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(5));
    if (!ended) ::_exit(3);  // a loop that cannot be stopped would hang the program
    loop.join();
    EXPECT_EQ(rc, 0);
    EXPECT_FALSE(listening(TestPort(26)));
}

// A host that stops the loop asks again until the loop has returned (the
// manager does): those stops come while the loop's thread destroys its
// server and the server's context, and must reach neither once it is gone
// (the thread sanitizer saw the stop read the server and write to the
// context's closed wake pipe; a sanitizer build may see it freed).
TEST_F(VennicServerLoopNetns, StopsAskedWhileTheLoopEndsNeverReachItsServerOnceItIsGone)
{
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        {
            OptionPlugIn serving;
            serving.stopInInit = false;
            std::atomic<int> rc{-1};
            std::thread loop([&] { rc = runMain(serving, {}, 32); });
            ASSERT_TRUE(qvtest::WaitFor([&] { return listening(TestPort(32)); }));
            std::atomic<bool> ended{false};
            std::atomic<int> stops{0};
            std::thread stopper([&] {
                while (!ended) {
                    serving.stop(true);
                    ++stops;
                }
            });
            const bool returned = qvtest::WaitFor([&] { return rc != -1; }, std::chrono::seconds(5));
            if (!returned) ::_exit(3);  // a loop that cannot be stopped would hang the program
            loop.join();
            ended = true;
            stopper.join();
            EXPECT_EQ(rc, 0);
            EXPECT_GT(stops.load(), 0);
            EXPECT_FALSE(listening(TestPort(32)));
            // The stops that came after the loop had returned are kept for the
            // next run, as any stop asked without a loop is: one more is, for
            // certain, and a run spends it at once.
            EXPECT_FALSE(serving.stop(true));
        }
        OptionPlugIn spend;  // one plug-in object at a time
        spend.stopInInit = false;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(runMain(spend, {}, 32), 0);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    }
}

TEST_F(VennicServerLoopNetns, AStopAskedDuringStartUpEndsTheLoopBeforeItServes)
{
    OptionPlugIn plugIn("qx:");
    plugIn.stopInInit = false;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(runMain(plugIn, {"-q", "-x", "7"}, 23), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_TRUE(plugIn.stopBeforeBase);
    EXPECT_TRUE(plugIn.initialised);
    EXPECT_EQ(plugIn.options, (std::vector<std::string>{"q", "x7"}));
    EXPECT_EQ(countIn(logFile(), "Server shutdown successfully"), 1u);
}

// The loop run a second time in one process reads its own command line,
// also when the first run ended inside a word ("-h" of "-hx7").
TEST_F(VennicServerLoopNetns, ASecondRunReadsOnlyItsOwnCommandLine)
{
    std::string program = "toyd", word = "-hx7";
    char* first[] = {program.data(), word.data(), nullptr};
    {
        OptionPlugIn plugIn;
        testing::internal::CaptureStdout();
        EXPECT_EQ(plugIn.mainLoop(2, first), 1);
        testing::internal::GetCapturedStdout();
        EXPECT_TRUE(plugIn.options.empty());
        EXPECT_FALSE(plugIn.initialised);
    }
    OptionPlugIn plugIn;
    EXPECT_EQ(runMain(plugIn, {"-x", "5"}, 23), 0);
    EXPECT_TRUE(plugIn.initialised);
    EXPECT_EQ(plugIn.options, (std::vector<std::string>{"x5"}));
}

TEST_F(VennicServerLoopNetns, AStopAskedBeforeTheLoopIsEnteredEndsItAndIsSpent)
{
    {
        OptionPlugIn plugIn;
        plugIn.stopInInit = false;
        EXPECT_FALSE(plugIn.stop(true));  // no loop yet: kept
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(runMain(plugIn, {}, 31), 0);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        EXPECT_TRUE(plugIn.initialised);
    }
    // The next run serves until it is stopped.
    OptionPlugIn serving;
    serving.stopInInit = false;
    std::atomic<int> rc{-1};
    std::thread loop([&] { rc = runMain(serving, {}, 31); });
    EXPECT_TRUE(qvtest::WaitFor([&] { return listening(TestPort(31)); }));
    EXPECT_EQ(rc, -1);
    serving.stop(true);
    loop.join();
    EXPECT_EQ(rc, 0);
}

TEST_F(VennicServerLoopNetns, TheCommandLineFileIsReadAndTheEnvironmentPathIsNamed)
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
        LogCapture& log = processLog();  // what comes before the log file
        if (c.env != nullptr) ::setenv("VENNICD_CONFIG", c.env, 1);
        OptionPlugIn plugIn;
        EXPECT_EQ(runMain(plugIn, c.args, 24), 0);
        ::unsetenv("VENNICD_CONFIG");
        EXPECT_EQ(plugIn.from, c.from);
        EXPECT_EQ(countIn(logFile(), "Vennic config file: " + c.named), 1u);
        EXPECT_EQ(countIn(logFile(), "Starting Vennic Server daemon version 2015.pr34 [5449]."), 1u);
        EXPECT_EQ(log.matching("-c option is used but specified path leads to no config file.").size(),
                  c.args.size() == 2 && c.args[1] == dir.path() ? 1u : 0u);
    }
}

TEST_F(VennicServerLoopNetns, EmbeddedRecordsReachTheCallbackOnlyWhileTheLoopRuns)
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

TEST_F(VennicServerLoopNetns, LoggerSettingsGiveRotatingLogFiles)
{
    qvtest::ScratchDir dir;
    std::string other = dir.file("elsewhere");
    ::mkdir(other.c_str(), 0755);
    std::string cfg = dir.file("vennicd.cfg");
    // A size limit of 0 rotates at every record; three files are kept.
    ASSERT_TRUE(qvtest::WriteFile(cfg, "[Logger]\nMaxLogFileSizeInMB = 0\nMaxNumLogFiles = 3\nLogDir = " + other +
                                           "\nLogFilename = /some/where/rot\n"));
    {
        OptionPlugIn plugIn;
        EXPECT_EQ(runMain(plugIn, {"-c", cfg}, 27), 0);
    }
    // VENNICD_LOG wins over LogDir; the file is named by the base name.
    for (const char* name : {"rot.log", "rot.log.1", "rot.log.2"})
        EXPECT_EQ(::access(logs_->file(name).c_str(), F_OK), 0) << name;
    EXPECT_NE(::access(logs_->file("rot.log.3").c_str(), F_OK), 0);
    EXPECT_NE(::access((other + "/rot.log").c_str(), F_OK), 0);
    std::string all;
    for (const char* name : {"rot.log", "rot.log.1", "rot.log.2"}) all += qvtest::ReadFile(logs_->file(name));
    EXPECT_NE(all.find("Log files rotated."), std::string::npos) << all;

    // Without VENNICD_LOG, [Logger] LogDir holds the file.
    logDir().clear();
    OptionPlugIn again;
    EXPECT_EQ(runMain(again, {"-c", cfg}, 27), 0);
    EXPECT_EQ(::access((other + "/rot.log").c_str(), F_OK), 0);
}

TEST_F(VennicServerLoopNetns, LocalizedStringsAreLoadedAndDumped)
{
    qvtest::ScratchDir dir;
    const std::string tag = "VennicBaseServer:ServiceUnavailable";
    ASSERT_TRUE(qvtest::WriteFile(dir.file("texts.ini"),
                                  "[FRA]\n" + tag + " = Service indisponible\n[ENG]\n" + tag + " = Service unavailable\n"));
    ASSERT_TRUE(qvtest::WriteFile(dir.file("vennicd.cfg"),
                                  "[Localization]\nResourceFilePath = texts.ini\nLanguage = FRA\n"));
    struct Case {
        std::vector<std::string> args;
        const char* text;
    };
    const Case cases[] = {
        // -R and -L on the command line.
        {{"-R", dir.file("texts.ini"), "-L", "FRA", "-D", dir.file("dump1")}, "Service indisponible"},
        // [Localization]: the file relative to the configuration file.
        {{"-c", dir.file("vennicd.cfg"), "-D", dir.file("dump2")}, "Service indisponible"},
        // -L wins over the configured language.
        {{"-c", dir.file("vennicd.cfg"), "-L", "ENG", "-D", dir.file("dump3")}, "Service unavailable"},
        // A resource file that cannot be read keeps the texts.
        {{"-R", dir.file("missing.ini"), "-L", "FRA", "-D", dir.file("dump4")}, "Service unavailable"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        CoLocale::load(dir.file("texts.ini").c_str(), "ENG");  // the built-in text again
        OptionPlugIn plugIn;
        EXPECT_EQ(runMain(plugIn, c.args, 28), 0);
        std::string dump = qvtest::ReadFile(c.args.back());
        EXPECT_NE(dump.find(tag + "=" + c.text + "\n"), std::string::npos) << dump;
    }
    CoLocale::load(dir.file("texts.ini").c_str(), "ENG");

    // A dump that cannot be written ends the daemon with 1.
    OptionPlugIn plugIn;
    EXPECT_EQ(runMain(plugIn, {"-D", dir.file("no/such/folder/dump")}, 28), 1);
    EXPECT_EQ(countIn(logFile(), "Server shutdown with error '1'"), 1u);
}

TEST_F(VennicServerLoopNetns, FramePortZeroAndAProcessPerConnectionParentAnnounceNoFrameServer)
{
    qvtest::ScratchDir dir;
    std::string cfg = dir.file("vennicd.cfg");
    ASSERT_TRUE(qvtest::WriteFile(cfg, "[Server]\nFramePort = 0\n[PathTranslation]\nFilePath = " + dir.file("none.xml") +
                                           "\n"));
    struct Case {
        const char* name;
        bool perConnection;
        std::vector<std::string> args;
        bool translation;  // the path translation service runs
    };
    const Case cases[] = {{"FramePort 0", false, {"-c", cfg}, true},
                          {"process per connection", true, {"-c", cfg}, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OptionPlugIn serving;
        serving.stopInInit = false;
        serving.perConnection = c.perConnection;
        ::unlink(logFile().c_str());  // the previous case's
        std::atomic<int> rc{-1};
        std::thread loop([&] { rc = runMain(serving, c.args, 29); });
        // Read in this process: a connection would start a worker.
        ASSERT_TRUE(qvtest::WaitFor([&] { return countIn(logFile(), "Waiting for remote connections") == 1; }));
        VennicBaseServerAPI* base = VennicBaseServerAPI::getInstance();
        ASSERT_NE(base, nullptr);
        EXPECT_EQ(base->getDaemonInfo().getFramePort(), 0);
        std::list<std::string> paths{"/a"}, out;
        bool translated = true;
        try {
            base->translatePaths(paths, out, "x", "y", 2, 2);
        } catch (const std::exception& e) {
            EXPECT_STREQ(e.what(), "Service unavailable");
            translated = false;
        }
        EXPECT_EQ(translated, c.translation);
        if (translated) {
            EXPECT_EQ(out, paths);  // no database file: unchanged
        }
        serving.stop(true);
        loop.join();
        EXPECT_EQ(rc, 0);
    }
}

TEST_F(VennicServerLoopNetns, TwoInstancesShareTheNodePortRange)
{
    qvtest::ScratchDir dir;
    std::string cfg = dir.file("vennicd.cfg");
    ASSERT_TRUE(qvtest::WriteFile(cfg, "# two daemons on one host\n[Server]\nNodePort = 7600:7602\nFramePort = 7650:7652\n"));
    std::unique_ptr<ToydProcess> first = startToyd(cfg, 7600);
    ASSERT_TRUE(first);
    std::unique_ptr<ToydProcess> second = startToyd(cfg, 7601);
    ASSERT_TRUE(second);
    EXPECT_FALSE(listening(7602));
    EXPECT_EQ(daemonInfoAt(7600).getNodePort(), 7600);
    EXPECT_EQ(daemonInfoAt(7601).getNodePort(), 7601);

    // -s stops the daemon on the first node port; VENNICD_TCP_NODE_PORT
    // names the other.
    for (auto stop : {std::make_pair(std::string(), first.get()), std::make_pair(std::string("7601"), second.get())}) {
        qvtest::ProgramRun client = stopToyd(cfg, stop.first);
        EXPECT_EQ(client.status, 0) << client.out << client.err;
        EXPECT_NE(client.out.find("Server has been shut down."), std::string::npos) << client.out;
        EXPECT_EQ(stop.second->wait(std::chrono::seconds(5)), 0);
    }
}

// The discovery port held by another account: nobody binds it first with
// both reuse flags and holds it until Release (or the end of the scope).
// The pipe is closed on exec, so a daemon started meanwhile does not keep
// the holder from hearing its release.
class DiscoveryPortHeldByNobody {
public:
    DiscoveryPortHeldByNobody()
    {
        int ready[2];
        if (::pipe(ready) != 0 || ::pipe2(hold_, O_CLOEXEC) != 0) return;
        holder_ = vdisc::AsNobody([&] {
            ::close(hold_[1]);
            if (vdisc::BoundBeside("0.0.0.0", 7555) < 0) return 4;
            (void)!::write(ready[1], "r", 1);
            char b;
            (void)!::read(hold_[0], &b, 1);
            return 0;
        });
        ::close(ready[1]);
        ::close(hold_[0]);
        char b = 0;
        held_ = holder_ >= 0 && ::read(ready[0], &b, 1) == 1;
        ::close(ready[0]);
    }
    ~DiscoveryPortHeldByNobody() { Release(); }
    bool held() const { return held_; }
    void Release()
    {
        if (hold_[1] >= 0) ::close(hold_[1]);
        hold_[1] = -1;
        if (holder_ >= 0) ::waitpid(holder_, nullptr, 0);
        holder_ = -1;
    }

private:
    int hold_[2] = {-1, -1};
    pid_t holder_ = -1;
    bool held_ = false;
};

// A holder that keeps the port: the daemon does not start and names it.
TEST_F(VennicServerLoopNetns, ADiscoveryPortHeldByAnotherAccountStopsTheStart)
{
    DiscoveryPortHeldByNobody port;
    ASSERT_TRUE(port.held());
    qvtest::ScratchDir dir;
    const std::string cfg = dir.file("vennicd.cfg");
    ASSERT_TRUE(qvtest::WriteFile(cfg, "[Server]\nNodePort = 7620\n"));
    ToydProcess daemon({"-c", cfg}, {"VENNICD_LOG=" + logDir()});
    EXPECT_EQ(daemon.wait(std::chrono::seconds(20)), 1);
    port.Release();
    const std::string log = qvtest::ReadFile(logFile("vennic_toyd_tool"));
    EXPECT_NE(log.find("The discovery port 7555 is held by the account nobody (uid 65534)"), std::string::npos) << log;
}

// A client of another account that holds the free discovery port for a
// moment (a web request while the daemon restarts) lets go of it: the
// daemon waits for it, takes the port and serves.
TEST_F(VennicServerLoopNetns, ADiscoveryPortLetGoOfSoonIsTakenByTheDaemon)
{
    DiscoveryPortHeldByNobody port;
    ASSERT_TRUE(port.held());
    qvtest::ScratchDir dir;
    const std::string cfg = dir.file("vennicd.cfg");
    ASSERT_TRUE(qvtest::WriteFile(cfg, "[Server]\nNodePort = 7622\n"));
    ToydProcess daemon({"-c", cfg}, {"VENNICD_LOG=" + logDir()});
    std::this_thread::sleep_for(std::chrono::seconds(2));   // the daemon meets the port held
    port.Release();
    EXPECT_TRUE(qvtest::WaitFor([&] { return listening(7622); }, std::chrono::seconds(20)))
        << qvtest::ReadFile(logFile("vennic_toyd_tool"));
    EXPECT_EQ(stopToyd(cfg).status, 0);
    EXPECT_EQ(daemon.wait(std::chrono::seconds(20)), 0);
}

TEST_F(VennicServerLoopNetns, DiscoveryFindsTheDaemonAndTheNetworkMonitorRefreshesIt)
{
    qvtest::ScratchDir dir;
    std::string cfg = dir.file("vennicd.cfg");
    ASSERT_TRUE(qvtest::WriteFile(cfg, "[Server]\nNodePort = 7610\n[Toy]\nDatabase = toydb\n"));
    std::unique_ptr<ToydProcess> daemon = startToyd(cfg, 7610);
    ASSERT_TRUE(daemon);
    VennicDaemonInfo before = daemonInfoAt(7610);
    EXPECT_STREQ(before.getIP(0), "127.0.0.1");  // loopback only: the metadata side falls back to it
    EXPECT_STREQ(before.getDatabase(), "toydb");
    EXPECT_STREQ(before.getStorageId(), "toy-storage");
    EXPECT_STREQ(before.getProductVersionStr(), "3.1.0");

    // A client process finds it by its database.
    vdisc::Party client(vdisc::Party::tool() + " client");
    client.send("find toydb");
    EXPECT_EQ(client.expect("LIST").rfind("LIST 1 toy-storage,127.0.0.1", 0), 0u);
    client.send("find otherdb");
    EXPECT_EQ(client.expect("LIST"), "LIST 0 ");
    // The daemon lists itself.
    EXPECT_NE(Caller(7610).call("GetDaemonList").find("toy-storage"), std::string::npos);

    // An interface added in the namespace: new addresses, announced again.
    nettest::Sh("ip link add vdm0 type veth peer name vdm1 && ip addr add 10.66.0.5/24 dev vdm0 && "
                "ip link set vdm1 up && ip link set vdm0 up");
    EXPECT_TRUE(qvtest::WaitFor([] { return std::string(daemonInfoAt(7610).getIP(0)) == "10.66.0.5"; }));
    VennicDaemonInfo after = daemonInfoAt(7610);
    EXPECT_STREQ(after.getFrameIP(0), "10.66.0.5");
    EXPECT_EQ(after.getNodePort(), 7610);
    EXPECT_STREQ(after.getStorageId(), "toy-storage");
    EXPECT_TRUE(qvtest::WaitFor([&] {
        client.send("find toydb");
        return client.expect("LIST").find("10.66.0.5") != std::string::npos;
    }));
    nettest::Sh("ip link del vdm0");

    qvtest::ProgramRun stop = stopToyd(cfg);
    EXPECT_EQ(stop.status, 0) << stop.out;
    EXPECT_EQ(daemon->wait(std::chrono::seconds(5)), 0);
    // The shutdown client wrote into the daemon's log file, not over it.
    const std::string log = logDir() + "/vennic_toyd_tool.log";
    EXPECT_EQ(countIn(log, "Starting Vennic Server daemon"), 1u) << qvtest::ReadFile(log);
    EXPECT_EQ(countIn(log, "Server shutdown successfully"), 2u) << qvtest::ReadFile(log);
    EXPECT_NE(::access((log + ".1").c_str(), F_OK), 0);
}

TEST_F(VennicServerLoopNetns, WithoutBroadcastTheDaemonIsNotAnnounced)
{
    qvtest::ScratchDir dir;
    std::string cfg = dir.file("vennicd.cfg");
    ASSERT_TRUE(qvtest::WriteFile(cfg, "[Server]\nNodePort = 7630\nBroadcast = false\n[Toy]\nDatabase = quietdb\n"));
    std::unique_ptr<ToydProcess> daemon = startToyd(cfg, 7630);
    ASSERT_TRUE(daemon);
    vdisc::Party client(vdisc::Party::tool() + " client");
    client.send("find quietdb");
    EXPECT_EQ(client.expect("LIST"), "LIST 0 ");
    EXPECT_EQ(stopToyd(cfg).status, 0);
    EXPECT_EQ(daemon->wait(std::chrono::seconds(5)), 0);
}

TEST_F(VennicServerLoopNetns, DaemonizedTheProgramReturnsAtOnceAndTheDaemonServes)
{
    qvtest::ScratchDir dir;
    std::string cfg = dir.file("vennicd.cfg");
    ASSERT_TRUE(qvtest::WriteFile(cfg, "[Server]\nNodePort = 7640\n"));
    ToydProcess starter({"-d", "-c", cfg}, {"VENNICD_LOG=" + logDir()});
    EXPECT_EQ(starter.wait(std::chrono::seconds(10)), 0);  // the daemon goes on in the background
    EXPECT_TRUE(qvtest::WaitFor([] { return listening(7640); }, std::chrono::seconds(20)));
    qvtest::ProgramRun stop = stopToyd(cfg);
    EXPECT_EQ(stop.status, 0) << stop.out;
    EXPECT_NE(stop.out.find("Server has been shut down."), std::string::npos) << stop.out;
    EXPECT_TRUE(qvtest::WaitFor([] { return !listening(7640); }));
}

TEST_F(VennicServerLoopNetns, EachConnectionIsServedByAReExecutedWorker)
{
    qvtest::ScratchDir dir;
    std::string cfg = dir.file("vennicd.cfg");
    ASSERT_TRUE(qvtest::WriteFile(cfg, "[Server]\nNodePort = 7620\n[Toy]\nProcessPerConnection = true\n"));
    std::unique_ptr<ToydProcess> daemon = startToyd(cfg, 7620);
    ASSERT_TRUE(daemon);
    std::vector<std::string> pids;
    for (int i = 0; i < 2; ++i) {
        Caller caller(7620);
        ASSERT_TRUE(caller.connected);
        std::string pid = caller.call("GetDisplayName", "pid");
        ASSERT_EQ(pid.find_first_not_of("0123456789"), std::string::npos) << pid;
        pids.push_back(pid);
        // The worker took over the daemon list and deleted its file.
        EXPECT_EQ(qvtest::RunCommand("ls /var/tmp | grep -q vennicServers"), 1);
        // The worker's own record carries the configured first node port.
        EXPECT_EQ(VennicDaemonInfo(rcAttrStream(caller.call("GetDaemonInfo", "x").c_str())).getNodePort(), 7620);
    }
    EXPECT_NE(pids[0], pids[1]);
    for (const std::string& pid : pids) EXPECT_NE(pid, std::to_string(daemon->pid()));
    // The workers (one more served the start-up probe) append to the
    // parent's log file: nothing is rotated away.
    const std::string log = logDir() + "/vennic_toyd_tool.log";
    EXPECT_TRUE(qvtest::WaitFor([&] { return countIn(log, "Waiting for remote connections") >= 3; }))
        << qvtest::ReadFile(log);
    EXPECT_EQ(countIn(log, "# Started"), 1u);
    for (const std::string& pid : pids) EXPECT_NE(qvtest::ReadFile(log).find(pid + ":[notice]"), std::string::npos);
    EXPECT_NE(::access((log + ".1").c_str(), F_OK), 0);
    // A worker ends with its connection.
    EXPECT_TRUE(qvtest::WaitFor([&] {
        // Gone, or a zombie its parent has not reaped yet.
        std::string stat = qvtest::ReadFile("/proc/" + pids[0] + "/stat");
        size_t paren = stat.rfind(')');
        return paren == std::string::npos || stat.compare(paren + 2, 1, "Z") == 0;
    }));
    ::kill(daemon->pid(), SIGTERM);
}

// A plug-in that leaves the storage id to the daemon.
struct NoStorageIdPlugIn : OptionPlugIn {
    void fillServerInfo(VennicServerInfo& info) override
    {
        OptionPlugIn::fillServerInfo(info);
        info.setStorageId("");
        info.setDatabase("toydb");
        info.setProductVersionStr("");
    }
    void startupHook() override { record = VennicBaseServerAPI::getInstance()->getDaemonInfo(); }
    VennicDaemonInfo record;
};

TEST(VennicServerLoop, StorageIdFromTheHostUuid)
{
    qvtest::ScratchDir cfg("netcfg");
    ASSERT_TRUE(qvtest::WriteFile(cfg.file("network.cfg"),
                                  "[Local]\nUUID = 0a1b2c3d-0000-4000-8000-00000000abcd\n"));
    // A private /var/tmp: the daemons' frame socket files stay inside.
    std::string setup = std::string(vnetns::loopbackSetup()) + " && mount -t tmpfs tmpfs /var/tmp";
    vnetns::ExpectPassesInNamespace("VennicServerLoopUuidNetns.*", setup, cfg.path());
    // Without a network configuration the host has no UUID.
    vnetns::ExpectPassesInNamespace("VennicServerLoopNoUuidNetns.*", setup);
}

class VennicServerLoopUuidNetns : public VennicServerLoopNetns {};
class VennicServerLoopNoUuidNetns : public VennicServerLoopNetns {};

TEST_F(VennicServerLoopUuidNetns, TheStorageIdIsTheHostUuidAndTheDatabase)
{
    NoStorageIdPlugIn plugIn;
    plugIn.stopInInit = false;
    plugIn.perConnection = false;
    std::atomic<int> rc{-1};
    std::thread loop([&] { rc = runMain(plugIn, {}, 30); });
    ASSERT_TRUE(qvtest::WaitFor([&] { return countIn(logFile(), "Waiting for remote connections") == 1; }));
    plugIn.stop(true);
    loop.join();
    EXPECT_EQ(rc, 0);
    EXPECT_STREQ(plugIn.record.getHostUUID(), "0a1b2c3d-0000-4000-8000-00000000abcd");
    EXPECT_STREQ(plugIn.record.getStorageId(), "0a1b2c3d-0000-4000-8000-00000000abcd-toydb");
    EXPECT_STREQ(plugIn.record.getProductVersionStr(), "3.1.0");
    EXPECT_EQ(countIn(logFile(), "Host UUID: 0a1b2c3d-0000-4000-8000-00000000abcd"), 1u);
}

TEST_F(VennicServerLoopNoUuidNetns, NoStorageIdAndNoHostUuidEndsTheDaemon)
{
    NoStorageIdPlugIn plugIn;
    plugIn.stopInInit = false;
    EXPECT_EQ(runMain(plugIn, {}, 30), 1);
    EXPECT_EQ(countIn(logFile(), "Server has no storage id and no host uuid!"), 1u);
    EXPECT_EQ(countIn(logFile(), "Server shutdown with error '1'"), 1u);
}
