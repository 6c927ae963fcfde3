// The asynchronous logger across a fork: parent and child go on logging;
// and a stop that follows a start at once, run in a child process. A
// program of its own, outside the thread-checker runs, whose runtime cannot
// start threads in the child of a threaded process.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "logger/CoAsyncLogger.h"
#include "loggerBase/CoMsg.h"
#include "log_files.h"
#include "test_support.h"
#include "threads/CoThreadMgr.h"

using namespace Vennic;

namespace {

TEST_F(AsyncLoggerTest, ParentAndChildGoOnLoggingAfterAFork) {
    qvtest::ScratchDir dir("fork");
    pid_t child = -1;
    {
        CoAsyncLogger logger("fork", dir.path().c_str(), 3, 10, -1);
        logger.start();
        CO_MSG_NOTICE("before fork");
        logger.preFork();
        child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            logger.postFork(true);
            for (int i = 0; i < 100; ++i) CO_MSG_NOTICE("child line %d", i);
            logger.stop();
            _exit(0);
        }
        logger.postFork(false);
        for (int i = 0; i < 100; ++i) CO_MSG_NOTICE("parent line %d", i);
        int status = -1;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        logger.stop();
    }
    char prefix[16];
    std::snprintf(prefix, sizeof prefix, "%6d:", static_cast<int>(child));
    int childLines = 0, parentLines = 0, before = 0;
    for (const auto& line : allLines(dir, "fork")) {
        if (line.find("child line") != std::string::npos) {
            ++childLines;
            EXPECT_EQ(line.rfind(prefix, 0), 0u) << line;
        }
        parentLines += line.find("parent line") != std::string::npos;
        before += line.find("before fork") != std::string::npos;
    }
    EXPECT_EQ(childLines, 100);
    EXPECT_EQ(parentLines, 100);
    EXPECT_EQ(before, 1);  // written once, by the parent
    EXPECT_NE(access(dir.file("fork.log.1").c_str(), F_OK), 0) << "nothing rotated";
}

// Holds the logger thread in its "Logger thread started." record, after
// start() has returned, until opened; other records are dropped.
class GateRouter : public CoMsg::Router {
public:
    void post(const CoMsg& msg) override {
        if (msg.getText() != "Logger thread started.") return;
        while (!open.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::atomic<bool> open{false};
};

// A stop() that comes while the new logger thread is still on its way into
// its loop ends the thread. The child does the work, so that a lost stop
// shows as a child the parent has to kill rather than a hung test.
TEST_F(AsyncLoggerTest, StopRightAfterStartEndsTheThread) {
    qvtest::ScratchDir dir("stop");
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        CoAsyncLogger logger("stop", dir.path().c_str(), 3, 10, -1);
        GateRouter gate;
        CoMsg::setRouter(&gate);
        CoMsg::setLevel(CoMsg::DEBUGGING);
        logger.start();
        std::thread opener([&gate] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            gate.open = true;
        });
        logger.stop();
        opener.join();
        _exit(0);  // the child's router and level die with it
    }
    int status = -1;
    pid_t done = 0;
    if (!qvtest::WaitFor([&] { return (done = waitpid(child, &status, WNOHANG)) != 0; },
                         std::chrono::seconds(30))) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        FAIL() << "stop() right after start() did not end the logger thread within 30 s";
    }
    ASSERT_EQ(done, child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
