#include "test_support.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <thread>
#include <vector>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

TEST(TestSupport, ScratchDirIsCreatedAndRemoved) {
    std::string path;
    {
        qvtest::ScratchDir dir("support");
        path = dir.path();
        ASSERT_TRUE(std::filesystem::is_directory(path));
        ASSERT_TRUE(qvtest::WriteFile(dir.file("a.txt"), "hello"));
        EXPECT_EQ(qvtest::ReadFile(dir.file("a.txt")), "hello");
    }
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(TestSupport, RunCommandReportsStatusAndOutput) {
    std::string out;
    EXPECT_EQ(qvtest::RunCommand("printf abc; exit 3", &out), 3);
    EXPECT_EQ(out, "abc");
}

// Test programs run side by side: each process must get ports that no other
// holds at the same time, also when their process ids are neighbours.
// The environment is made before the fork: the child runs while another
// thread of the test allocates all the time (a child that allocated could
// find the allocator's lock held forever).
TEST(TestSupport, RunProgramAppliesEnvironmentChangesWhileAnotherThreadAllocates) {
    ASSERT_EQ(::setenv("QV_SUPPORT_GONE", "x", 1), 0);
    std::atomic<bool> stop{false};
    std::thread churn([&] {
        while (!stop) {
            std::vector<std::string> garbage(64, std::string(100, 'g'));
            garbage.clear();
        }
    });
    for (int i = 0; i < 50; ++i) {
        const qvtest::ProgramRun run = qvtest::RunProgram(
            "/usr/bin/env", {"env"}, {},
            {{"QV_SUPPORT_SET", "first"}, {"QV_SUPPORT_GONE", std::nullopt}, {"QV_SUPPORT_SET", "last"}});
        ASSERT_EQ(run.status, 0) << i << run.err;
        EXPECT_NE(run.out.find("\nQV_SUPPORT_SET=last\n"), std::string::npos) << run.out;
        EXPECT_EQ(run.out.find("QV_SUPPORT_SET=first"), std::string::npos) << run.out;
        EXPECT_EQ(run.out.find("QV_SUPPORT_GONE"), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("PATH="), std::string::npos) << run.out;
    }
    stop = true;
    churn.join();
    ::unsetenv("QV_SUPPORT_GONE");
}

TEST(TestSupport, ParallelProcessesGetPortBlocksOfTheirOwn) {
    const int mine = qvtest::TestPort(0);
    EXPECT_EQ(qvtest::TestPort(0), mine);
    EXPECT_EQ(qvtest::TestPort(127), mine + 127);

    // Six processes started together, each holding its block for a while.
    std::string out;
    const std::string tool = qvtest::ToolPath("port_tool");
    std::string line;
    for (int i = 0; i < 6; ++i) line += "'" + tool + "' 1500 & ";
    ASSERT_EQ(qvtest::RunCommand(line + "wait", &out), 0);
    std::set<int> firsts{mine};
    std::istringstream in(out);
    int port = 0, count = 0;
    while (in >> port) {
        ++count;
        EXPECT_EQ((port - mine) % 128, 0) << port;
        firsts.insert(port);
    }
    EXPECT_EQ(count, 6);
    EXPECT_EQ(firsts.size(), 7u) << out;

    // No block lies in the range the kernel gives outgoing connections.
    std::istringstream range(qvtest::ReadFile("/proc/sys/net/ipv4/ip_local_port_range"));
    int low = 0, high = 0;
    if (range >> low >> high) {
        for (int first : firsts) EXPECT_TRUE(first + 127 < low || first > high) << first;
    }
}

// Another account reaches a folder made for it and runs a program of the
// build tree copied there, also where the build tree cannot be entered (here
// hidden under an empty file system in a mount namespace of the command).
TEST(TestSupport, AnotherAccountRunsACopiedProgramWithoutTheBuildTree) {
    if (::geteuid() != 0) GTEST_SKIP() << "switching accounts needs root";
    const struct passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    std::string path;
    {
        qvtest::ScratchDir dir("support", "nobody");
        path = dir.path();
        EXPECT_EQ(path.rfind("/tmp/", 0), 0u) << path;
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0750u);
        EXPECT_EQ(st.st_gid, nobody->pw_gid);

        const std::string copy = qvtest::CopyProgram(qvtest::ToolPath("port_tool"), path);
        ASSERT_FALSE(copy.empty());
        auto asNobody = [&](const std::string& program, std::string* out) {
            return qvtest::RunCommand("unshare -m sh -c 'mount -t tmpfs -o mode=0700 none " +
                                          std::string(QV_TEST_BINARY_DIR) + " && exec setpriv --reuid=" +
                                          std::to_string(nobody->pw_uid) + " --regid=" +
                                          std::to_string(nobody->pw_gid) + " --clear-groups " + program +
                                          "' 2>&1",
                                      out);
        };
        std::string out;
        EXPECT_EQ(asNobody(copy, &out), 0) << out;
        EXPECT_GT(std::atoi(out.c_str()), 0) << out;
        // The program where it was built cannot run that way.
        out.clear();
        EXPECT_NE(asNobody(qvtest::ToolPath("port_tool"), &out), 0) << out;
    }
    EXPECT_FALSE(std::filesystem::exists(path));
}

namespace {

// Starts `command` in the background through the shell, its output gone;
// returns its process id.
pid_t StartBackground(const std::string& command) {
    std::string out;
    if (qvtest::RunCommand("(" + command + ") </dev/null >/dev/null 2>&1 & echo $!", &out) != 0)
        return -1;
    return static_cast<pid_t>(std::atoi(out.c_str()));
}

bool Running(pid_t pid) {
    // A killed child of init is reaped at once; a zombie counts as gone.
    const std::string stat = qvtest::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(") ");
    return close != std::string::npos && stat[close + 2] != 'Z';
}

// The id by which tests/support/test_run.sh names the run of process `pid`.
std::string RunIdOf(pid_t pid) {
    std::string out;
    qvtest::RunCommand(". '" + std::string(QV_TEST_SOURCE_DIR) + "/tests/support/test_run.sh' && qvRunOf " +
                           std::to_string(pid),
                       &out);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

std::string ScratchRootOf(const std::string& run, const std::string& build) {
    std::string name = "/tmp/qvtest-r" + run + "-support-XXXXXX";
    if (::mkdtemp(name.data()) == nullptr) return {};
    qvtest::WriteFile(name + "/.build", build + "\n");
    return name;
}

}  // namespace

// The suite's last test, run for one test run beside a second run that is
// still going, a benchmark's manager started from the build tree, an
// operator's programs that name or stand in the run's scratch root, and the
// roots of a run that was killed: it kills and names only the programs that
// carry its own run's mark, and removes only its own roots and those of
// ended runs.
TEST(TestSupport, SuiteEndTakesOnlyWhatItsOwnRunStarted) {
    const std::string build = QV_TEST_BINARY_DIR;
    // Stand-ins for the ctest processes of the run checked and of another.
    const pid_t checkedCtest = StartBackground("exec sleep 120");
    const pid_t otherCtest = StartBackground("exec sleep 120");
    ASSERT_GT(checkedCtest, 0);
    ASSERT_GT(otherCtest, 0);
    const std::string run = RunIdOf(checkedCtest);
    const std::string other = RunIdOf(otherCtest);
    ASSERT_FALSE(run.empty());
    ASSERT_FALSE(other.empty());
    const std::string ended = "1.999999999";  // process 1 started earlier

    const std::string runRoot = ScratchRootOf(run, build);
    const std::string otherRoot = ScratchRootOf(other, build);
    const std::string endedRoot = ScratchRootOf(ended, build);
    const std::string otherBuildRoot = ScratchRootOf(ended, build + "-another");
    for (const auto& root : {runRoot, otherRoot, endedRoot, otherBuildRoot}) ASSERT_FALSE(root.empty());

    // A program that lies in the build tree, as a benchmark's manager does.
    std::error_code ec;
    const std::string benchDir = build + "/tests/support-suite-end-" + std::to_string(::getpid());
    std::filesystem::create_directories(benchDir, ec);
    const std::string benchProgram = qvtest::CopyProgram("/bin/sleep", benchDir);
    ASSERT_FALSE(benchProgram.empty());

    const pid_t marked = StartBackground("exec env QV_TEST_RUN=" + run + " sleep 120");
    // A program of the run standing in its root, started with the mark.
    const pid_t markedInRoot = StartBackground("cd '" + runRoot + "' && exec env QV_TEST_RUN=" + run + " sleep 120");
    // An operator's: following a test's log, and a shell in its folder.
    ASSERT_TRUE(qvtest::WriteFile(runRoot + "/test.log", "a line\n"));
    const pid_t operatorTail =
        StartBackground("exec env -u QV_TEST_RUN tail -f '" + runRoot + "/test.log'");
    const pid_t operatorShell = StartBackground("cd '" + runRoot + "' && exec env -u QV_TEST_RUN sleep 120");
    const pid_t otherRuns = StartBackground("cd '" + otherRoot + "' && exec env QV_TEST_RUN=" + other + " sleep 120");
    const pid_t benchmark = StartBackground("cd '" + build + "' && exec env -u QV_TEST_RUN '" + benchProgram + "' 120");
    for (pid_t pid : {marked, markedInRoot, operatorTail, operatorShell, otherRuns, benchmark})
        ASSERT_TRUE(pid > 0 && Running(pid)) << pid;

    const std::string suiteEnd = "sh '" + std::string(QV_TEST_SOURCE_DIR) + "/tests/support/leftovers.sh' '" +
                                 build + "' " + run + " 2>&1";
    std::string out;
    EXPECT_EQ(qvtest::RunCommand(suiteEnd, &out), 1) << out;
    EXPECT_NE(out.find("still running (now killed)"), std::string::npos) << out;
    for (pid_t pid : {marked, markedInRoot}) {
        EXPECT_NE(out.find("\n  " + std::to_string(pid) + " "), std::string::npos) << pid << "\n" << out;
        EXPECT_TRUE(qvtest::WaitFor([&] { return !Running(pid); })) << pid;
    }
    for (pid_t pid : {operatorTail, operatorShell, otherRuns, benchmark, checkedCtest, otherCtest}) {
        EXPECT_EQ(out.find("\n  " + std::to_string(pid) + " "), std::string::npos) << pid << "\n" << out;
        EXPECT_TRUE(Running(pid)) << pid;
    }
    EXPECT_FALSE(std::filesystem::exists(runRoot));
    EXPECT_FALSE(std::filesystem::exists(endedRoot));
    EXPECT_TRUE(std::filesystem::exists(otherRoot));
    EXPECT_TRUE(std::filesystem::exists(otherBuildRoot));

    // Nothing of the run is left now.
    out.clear();
    EXPECT_EQ(qvtest::RunCommand(suiteEnd, &out), 0) << out;
    EXPECT_TRUE(Running(benchmark));

    for (pid_t pid : {marked, markedInRoot, operatorTail, operatorShell, otherRuns, benchmark, checkedCtest, otherCtest})
        ::kill(pid, SIGKILL);
    for (const auto& root : {runRoot, otherRoot, endedRoot, otherBuildRoot}) std::filesystem::remove_all(root, ec);
    std::filesystem::remove_all(benchDir, ec);
}
