#include "g_launcher.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <map>
#include <sstream>
#include <vector>

#include "test_support.h"

namespace {

struct Argv {
    explicit Argv(std::vector<std::string> a) : args(std::move(a)) {
        for (auto& s : args) ptrs.push_back(s.c_str());
        ptrs.push_back(nullptr);
    }
    char const* const* get() const { return ptrs.data(); }
    std::vector<std::string> args;
    std::vector<char const*> ptrs;
};

Argv Shell(const std::string& script) { return Argv({"/bin/sh", "-c", script}); }

bool ProcessGone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// No zombie is left: the process does not exist any more (a zombie still
// answers kill(pid, 0)).
bool Reaped(pid_t pid) {
    return qvtest::WaitFor([&] { return ProcessGone(pid); }, std::chrono::seconds(5));
}

}  // namespace

struct ExitCase {
    const char* script;
    int expected;
};

TEST(Launcher, ExitStatusIsSignedEightBit) {
    const ExitCase cases[] = {{"exit 0", 0}, {"exit 3", 3}, {"exit 255", -1}, {"exit 129", -127}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        LaunchAndTime l(true, true);
        Argv a = Shell(c.script);
        l.run(a.get(), true, 10000);
        EXPECT_EQ(l.exitStatus, c.expected);
        EXPECT_EQ(l.processId, -1);
    }
}

TEST(Launcher, CapturesOutputAndErrorsIncludingAfterTheEnd) {
    LaunchAndTime l(true, true);
    std::string big(70000, 'x');  // more than a pipe holds: the child must not be lost
    Argv a = Shell("printf out1; printf err1 >&2; head -c 70000 /dev/zero | tr '\\0' x; printf tail");
    l.run(a.get(), true, 20000);
    EXPECT_EQ(l.exitStatus, 0);
    EXPECT_EQ(l.output, "out1" + big + "tail");
    EXPECT_EQ(l.errors, "err1");
    EXPECT_EQ(l.command, " /bin/sh -c printf out1; printf err1 >&2; head -c 70000 /dev/zero | tr '\\0' x; printf tail");
}

TEST(Launcher, MissingProgramReportsItsReasonAndStatusMinus127) {
    LaunchAndTime l(true, true);
    Argv a({"qv-no-such-program-here", "arg"});
    l.run(a.get(), true, 10000);
    EXPECT_EQ(l.exitStatus, -127);
    EXPECT_NE(l.errors.find("Launcher: Cannot execute command: qv-no-such-program-here arg: "), std::string::npos)
        << l.errors;
}

TEST(Launcher, TimeLimitStopsTheChildAndReapsIt) {
    LaunchAndTime l(true, true);
    Argv a({"sleep", "10"});
    l.run(a.get(), false, 1000);
    pid_t pid = l.processId;
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(l.poll(-1));
    std::string tail = "Launcher: Timed out executing command: sleep 10";
    ASSERT_GE(l.errors.size(), tail.size());
    EXPECT_NE(l.errors.find(tail), std::string::npos) << l.errors;
    EXPECT_FALSE(l.timed);
    EXPECT_TRUE(Reaped(pid));
}

TEST(Launcher, ChildIgnoringTermIsKilledAndReaped) {
    LaunchAndTime l(false, false);
    Argv a = Shell("trap '' TERM; while :; do sleep 0.05; done");
    l.run(a.get(), false, 300);
    pid_t pid = l.processId;
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(l.poll(-1));
    EXPECT_TRUE(Reaped(pid));
}

TEST(Launcher, PollHonoursStopFlagAndWaitTime) {
    LaunchAndTime l(false, false);
    Argv a({"sleep", "5"});
    l.run(a.get(), false, 60000);
    bool stop = true;
    EXPECT_FALSE(l.poll(500, &stop));
    EXPECT_FALSE(l.poll(0));
    EXPECT_TRUE(l.timed);
    EXPECT_FALSE(l.poll(50));
    EXPECT_GE(l.elapsedMs(), 50u);  // a limit is being enforced
    pid_t pid = l.processId;
    l.kill();
    EXPECT_EQ(l.processId, -1);
    EXPECT_TRUE(Reaped(pid));
}

TEST(Launcher, KillpgStopsGrandchildrenKillStopsOnlyTheChild) {
    qvtest::ScratchDir dir("launcher");
    for (bool group : {true, false}) {
        SCOPED_TRACE(group ? "killpg" : "kill");
        std::string pidFile = dir.file(group ? "g.pid" : "c.pid");
        LaunchAndTime l(false, false);
        Argv a = Shell("sleep 30 & echo $! > " + pidFile + "; wait");
        l.run(a.get(), false, 60000);
        ASSERT_TRUE(qvtest::WaitFor([&] { return qvtest::ReadFile(pidFile).size() > 1; }));
        pid_t grandchild = std::atoi(qvtest::ReadFile(pidFile).c_str());
        ASSERT_GT(grandchild, 1);
        if (group)
            l.killpg();
        else
            l.kill();
        if (group) {
            EXPECT_TRUE(qvtest::WaitFor([&] { return ProcessGone(grandchild); }, std::chrono::seconds(5)));
        } else {
            EXPECT_FALSE(ProcessGone(grandchild));
            ::kill(grandchild, SIGKILL);
        }
    }
}

TEST(Launcher, ReportedProcessIsAcceptedOnlyInsideTheChildsGroup) {
    qvtest::ScratchDir dir("launcher");
    std::string pidFile = dir.file("p.pid");
    LaunchAndTime l(false, false);
    Argv a = Shell("sleep 30 & echo $! > " + pidFile + "; wait");
    l.run(a.get(), false, 60000);
    ASSERT_TRUE(qvtest::WaitFor([&] { return qvtest::ReadFile(pidFile).size() > 1; }));
    pid_t grandchild = std::atoi(qvtest::ReadFile(pidFile).c_str());
    pid_t child = l.processId;

    EXPECT_FALSE(l.setProcessInfo(::getpid()));  // the test process itself
    EXPECT_FALSE(l.setProcessInfo(1));
    EXPECT_EQ(l.processId, child);
    EXPECT_TRUE(l.setProcessInfo(grandchild));
    EXPECT_EQ(l.processId, grandchild);

    l.killpg();
    EXPECT_TRUE(qvtest::WaitFor([&] { return ProcessGone(grandchild); }, std::chrono::seconds(5)));
    EXPECT_TRUE(Reaped(child));
}

// The child lists its own descriptors with their targets: ls is run
// directly, so no shell adds pipes of its own, and the launcher's pipes are
// told by their inodes, not by their numbers (ls's own directory descriptor
// may take a number a pipe once had).
TEST(Launcher, ChildrenInheritNoLauncherDescriptor) {
    LaunchAndTime other(true, true);  // its pipes must not leak into the next child
    LaunchAndTime l(true, false);
    std::vector<std::string> launcherPipes;
    for (int fd : {other.outPipe[0], other.outPipe[1], other.errPipe[0], other.errPipe[1], l.outPipe[0],
                   l.outPipe[1]}) {
        ASSERT_GT(fd, 2);
        struct stat st {};
        ASSERT_EQ(::fstat(fd, &st), 0) << fd;
        ASSERT_TRUE(S_ISFIFO(st.st_mode)) << fd;
        launcherPipes.push_back("pipe:[" + std::to_string(st.st_ino) + "]");
    }
    Argv a({"/bin/ls", "-l", "/proc/self/fd/"});
    l.run(a.get(), true, 10000);
    EXPECT_EQ(l.exitStatus, 0) << l.output;
    // Lines "lr-x------ 1 u g 64 date 3 -> target": the number, then the target.
    std::map<int, std::string> childFds;
    std::istringstream in(l.output);
    for (std::string line; std::getline(in, line);) {
        auto arrow = line.find(" -> ");
        if (arrow == std::string::npos)
            continue;
        auto start = line.rfind(' ', arrow - 1);
        childFds[std::atoi(line.c_str() + start + 1)] = line.substr(arrow + 4);
    }
    ASSERT_EQ(childFds.count(0) + childFds.count(1) + childFds.count(2), 3u) << l.output;
    // Standard output is the capture pipe itself.
    EXPECT_EQ(childFds[1], launcherPipes[5]) << l.output;
    for (const auto& [fd, target] : childFds) {
        if (fd <= 2)
            continue;
        EXPECT_EQ(std::count(launcherPipes.begin(), launcherPipes.end(), target), 0)
            << "descriptor " << fd << " (" << target << ") leaked:\n" << l.output;
    }
}

TEST(Launcher, EnvironmentChangesReachOnlyTheChild) {
    ASSERT_EQ(::setenv("QV_LAUNCHER_TEST_KEEP", "kept", 1), 0);
    ASSERT_EQ(::setenv("QV_LAUNCHER_TEST_DROP", "inherited", 1), 0);
    ASSERT_EQ(::setenv("QV_LAUNCHER_TEST_SET", "inherited", 1), 0);
    const std::string script =
        "echo \"keep=${QV_LAUNCHER_TEST_KEEP-unset} drop=${QV_LAUNCHER_TEST_DROP-unset} "
        "set=${QV_LAUNCHER_TEST_SET-unset} new=${QV_LAUNCHER_TEST_NEW-unset}\"";
    LaunchAndTime l(true, true);
    l.environment = {"QV_LAUNCHER_TEST_DROP", "QV_LAUNCHER_TEST_SET=a value = with signs",
                     "QV_LAUNCHER_TEST_NEW="};
    // "sh" alone: the program is still found along PATH.
    Argv a({"sh", "-c", script});
    l.run(a.get(), true, 10000);
    EXPECT_EQ(l.exitStatus, 0) << l.errors;
    EXPECT_EQ(l.output, "keep=kept drop=unset set=a value = with signs new=\n");
    // The changes stay with the launcher; this process keeps its own values.
    EXPECT_STREQ(std::getenv("QV_LAUNCHER_TEST_SET"), "inherited");
    l.run(a.get(), true, 10000);
    EXPECT_EQ(l.output, "keep=kept drop=unset set=a value = with signs new=\n");
    // Without changes the child sees this process's environment.
    LaunchAndTime plain(true, true);
    plain.run(a.get(), true, 10000);
    EXPECT_EQ(plain.output, "keep=kept drop=inherited set=inherited new=unset\n");
    ::unsetenv("QV_LAUNCHER_TEST_KEEP");
    ::unsetenv("QV_LAUNCHER_TEST_DROP");
    ::unsetenv("QV_LAUNCHER_TEST_SET");
}

namespace {

// One of the "Sig...:" masks of a /proc/<pid>/status text, or ~0 when the
// line is missing.
unsigned long long StatusMask(const std::string& status, const std::string& name) {
    const size_t at = status.find("\n" + name + ":");
    if (at == std::string::npos) return ~0ull;
    return std::stoull(status.substr(at + name.size() + 2), nullptr, 16);
}

unsigned long long Bit(int sig) { return 1ull << (sig - 1); }

void Caught(int) {}

}  // namespace

// A program starts with the signals of a forked child after its exec,
// whatever the starting thread blocks or the process catches: nothing
// blocked, nothing caught, the signals the launcher puts back at their
// default even where the process ignores them, any other ignored signal
// still ignored. The starting thread's own mask is as it was before.
TEST(Launcher, ProgramStartsWithTheSignalsOfAForkedChild) {
    struct sigaction caught {}, ignored {}, saved[4];
    caught.sa_handler = Caught;
    sigemptyset(&caught.sa_mask);
    ignored.sa_handler = SIG_IGN;
    sigemptyset(&ignored.sa_mask);
    const int changed[4] = {SIGUSR1, SIGTERM, SIGUSR2, SIGPIPE};
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(::sigaction(changed[i], i < 2 ? &caught : &ignored, &saved[i]), 0);
    sigset_t block, before, after;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGUSR1);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &before), 0);

    LaunchAndTime l(true, true);
    Argv a({"/bin/cat", "/proc/self/status"});
    l.run(a.get(), true, 10000);

    ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, &before, &after), 0);
    for (int i = 0; i < 4; ++i)
        ::sigaction(changed[i], &saved[i], nullptr);

    ASSERT_EQ(l.exitStatus, 0) << l.errors;
    EXPECT_EQ(StatusMask(l.output, "SigBlk"), 0u) << l.output;
    EXPECT_EQ(StatusMask(l.output, "SigCgt"), 0u) << l.output;
    const unsigned long long ignoring = StatusMask(l.output, "SigIgn");
    EXPECT_NE(ignoring & Bit(SIGUSR2), 0u) << l.output;
    EXPECT_EQ(ignoring & Bit(SIGPIPE), 0u) << l.output;
    for (int sig = 1; sig < NSIG; ++sig) {
        const bool expected = sigismember(&block, sig) == 1 || sigismember(&before, sig) == 1;
        EXPECT_EQ(sigismember(&after, sig) == 1, expected) << "signal " << sig;
    }
}
