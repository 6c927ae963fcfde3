// Signal handlers: plain and extended forms, what stays installed, the
// broken-pipe form, refused registrations and the disposition guard.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "osal/CoSignalHandler.h"
#include "test_support.h"

using namespace Vennic;

namespace {

// Written inside handlers and read by the test code, hence volatile sig_atomic_t. The handlers add
// with a plain read and assignment because ++ on a volatile object is deprecated in C++20.
volatile sig_atomic_t g_plainA = 0;
volatile sig_atomic_t g_plainB = 0;
void plainA(int) { g_plainA = g_plainA + 1; }
void plainB(int) { g_plainB = g_plainB + 1; }

struct Received {
    volatile sig_atomic_t count = 0;
    volatile sig_atomic_t signal = 0;
    volatile sig_atomic_t pid = 0;
    volatile sig_atomic_t code = 0;
};
Received g_usr1, g_usr2;
void onUsr1(int sig, int pid, int, int code) {
    g_usr1.signal = sig;
    g_usr1.pid = pid;
    g_usr1.code = code;
    // The count goes up last: a test waits for it and then reads the other fields, which must
    // already be filled in.
    g_usr1.count = g_usr1.count + 1;
}
void onUsr2(int sig, int pid, int, int code) {
    g_usr2.signal = sig;
    g_usr2.pid = pid;
    g_usr2.code = code;
    g_usr2.count = g_usr2.count + 1;
}

// A null new action makes sigaction report the present disposition without changing it. SIG_IGN
// and SIG_DFL come back the same way as a function does.
sighandler_t currentHandler(int sig) {
    struct sigaction now {};
    sigaction(sig, nullptr, &now);
    return now.sa_handler;
}

// Every test leaves the dispositions as it found them.
class SignalTest : public ::testing::Test {
protected:
    // Built before each test body and destroyed after it. Handlers outlive their CoSignalHandler
    // objects, so without this member one test's handlers would reach the next.
    CoSignalHandlerSafeGuard guard_;
};

TEST_F(SignalTest, ExtendedHandlerReceivesTheSendingProcessId) {
    g_usr1 = Received{};
    CoSignalHandler handler(SIGUSR1, &onUsr1);
    // kill is a built-in of the shell: the sender is the shell, which
    // prints its own process id first.
    std::string out;
    ASSERT_EQ(qvtest::RunCommand("sh -c 'echo $$; kill -USR1 " + std::to_string(getpid()) + "'", &out), 0);
    // A signal sent from another process may be handled a little after the command has ended, so
    // this polls instead of checking once.
    ASSERT_TRUE(qvtest::WaitFor([] { return g_usr1.count == 1; }));
    EXPECT_EQ(g_usr1.signal, SIGUSR1);
    EXPECT_EQ(std::to_string(g_usr1.pid) + "\n", out);
    EXPECT_EQ(g_usr1.code, SI_USER);
}

TEST_F(SignalTest, TwoExtendedHandlersReachTheirOwnCallbacksAndANullCallbackDrops) {
    g_usr1 = Received{};
    g_usr2 = Received{};
    CoSignalHandler h1(SIGUSR1, &onUsr1);
    CoSignalHandler h2(SIGUSR2, &onUsr2);
    // raise returns only after the handler has run in this thread, so the counts can be checked at
    // once.
    ASSERT_EQ(raise(SIGUSR2), 0);
    EXPECT_EQ(g_usr2.count, 1);
    EXPECT_EQ(g_usr2.signal, SIGUSR2);
    EXPECT_EQ(g_usr2.pid, getpid());
    EXPECT_EQ(g_usr1.count, 0);
    ASSERT_EQ(raise(SIGUSR1), 0);
    EXPECT_EQ(g_usr1.count, 1);
    EXPECT_EQ(g_usr2.count, 1);

    // Caught by the shared routine, no callback: the process goes on.
    CoSignalHandler dropped(SIGWINCH,
                            static_cast<CoSignalHandler::ExtendedCallback>(nullptr));
    struct sigaction now {};
    sigaction(SIGWINCH, nullptr, &now);
    // The flag says which of the two handler members is in use, so it is checked before
    // sa_sigaction is read.
    EXPECT_TRUE(now.sa_flags & SA_SIGINFO);
    EXPECT_EQ(now.sa_sigaction, &ExtendedCallBack::actionCallBack);
    // SIGWINCH is ignored by default, so surviving it is not enough: the two checks above show
    // that it is caught.
    ASSERT_EQ(raise(SIGWINCH), 0);
    // A null callback leaves an earlier entry as it was.
    CoSignalHandler again(SIGUSR1, static_cast<CoSignalHandler::ExtendedCallback>(nullptr));
    ASSERT_EQ(raise(SIGUSR1), 0);
    EXPECT_EQ(g_usr1.count, 2);
}

TEST_F(SignalTest, PlainHandlerStaysAfterItsObjectAndASecondReplacesIt) {
    g_plainA = g_plainB = 0;
    { CoSignalHandler a(SIGUSR2, &plainA); }
    EXPECT_EQ(currentHandler(SIGUSR2), &plainA);
    ASSERT_EQ(raise(SIGUSR2), 0);
    EXPECT_EQ(g_plainA, 1);
    CoSignalHandler b(SIGUSR2, &plainB);
    ASSERT_EQ(raise(SIGUSR2), 0);
    EXPECT_EQ(g_plainA, 1);
    EXPECT_EQ(g_plainB, 1);
    // The cast chooses the constructor, since a bare nullptr fits both callback types. A null
    // plain handler means ignore, while a null extended one keeps the shared routine installed.
    CoSignalHandler ignore(SIGUSR2, static_cast<CoSignalHandler::Handler>(nullptr));
    EXPECT_EQ(currentHandler(SIGUSR2), SIG_IGN);
    ASSERT_EQ(raise(SIGUSR2), 0);
    EXPECT_EQ(g_plainB, 1);
}

TEST_F(SignalTest, IgnoredBrokenPipeMakesTheWriteFailWithEpipe) {
    CoSignalHandler_SIGPIPE handler(nullptr);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // With no read end left, the write raises SIGPIPE, which by default would end the process
    // before errno could be checked.
    close(fds[0]);
    errno = 0;
    EXPECT_EQ(write(fds[1], "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
    close(fds[1]);
}

TEST_F(SignalTest, GuardPutsDispositionsBack) {
    CoSignalHandler a(SIGUSR2, &plainA);
    {
        CoSignalHandlerSafeGuard inner;
        EXPECT_TRUE(CoSignalHandlerSafeGuard::initialized());
        CoSignalHandler b(SIGUSR2, static_cast<CoSignalHandler::Handler>(nullptr));
        CoSignalHandler c(SIGHUP, &plainB);
        EXPECT_EQ(currentHandler(SIGUSR2), SIG_IGN);
    }
    EXPECT_EQ(currentHandler(SIGUSR2), &plainA);
    // Holds only if the process was started with SIGHUP at its default; under nohup it starts out
    // ignored.
    EXPECT_EQ(currentHandler(SIGHUP), SIG_DFL);
}

using SignalDeathTest = SignalTest;

TEST_F(SignalDeathTest, RefusedRegistrationEndsTheProcess) {
    // The first two can never be caught, 0 is no signal, and 65 lies above Linux's highest, 64.
    // Each attempt runs in a child process, so this one goes on.
    for (int sig : {SIGKILL, SIGSTOP, 0, 65}) {
        EXPECT_DEATH({ CoSignalHandler h(sig, &plainA); }, "sigaction") << sig;
    }
    EXPECT_EXIT({ CoSignalHandler h(SIGKILL, &onUsr1); }, ::testing::KilledBySignal(SIGABRT),
                "sigaction")
        << "extended form";
}

}  // namespace
