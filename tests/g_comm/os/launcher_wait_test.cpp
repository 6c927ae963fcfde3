// Launcher::waitEnd: the end of the child ends the wait, so a caller that
// waits in steps for a short run is not held for a whole step.
#include <gtest/gtest.h>

#include <chrono>

#include "g_launcher.h"

namespace {

using Clock = std::chrono::steady_clock;

TEST(LauncherWait, TheChildsEndEndsTheWait)
{
    Launcher run(false, false);
    const char* argv[] = {"sh", "-c", "sleep 0.2", nullptr};
    run.start(argv);
    ASSERT_GT(run.processId, 0) << run.errors;
    const Clock::time_point start = Clock::now();
    // A wait far longer than the run: it must end with the run, not with
    // its limit (a bound of half the limit leaves room for a loaded host).
    run.waitEnd(120000);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(60));
    EXPECT_TRUE(run.isDone());
    EXPECT_EQ(run.exitStatus, 0);

    // Ended and reaped: a further wait has no child and simply sleeps.
    run.waitEnd(1);
    EXPECT_TRUE(run.isDone());
}

TEST(LauncherWait, AChildThatHasEndedIsSeenAtOnceAndReapedByIsDone)
{
    Launcher run(false, false);
    const char* argv[] = {"sh", "-c", "exit 3", nullptr};
    run.start(argv);
    ASSERT_GT(run.processId, 0) << run.errors;
    // Waiting in steps, as the adapter driver does, until the run is done.
    int steps = 0;
    while (!run.isDone() && steps < 600) {
        run.waitEnd(100);
        ++steps;
    }
    EXPECT_TRUE(run.isDone());
    EXPECT_EQ(run.exitStatus, 3);
}

}  // namespace
