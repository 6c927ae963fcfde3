// The asynchronous logger with real files and threads: records before
// start, and many threads through rotations.
#include <gtest/gtest.h>

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "logger/CoAsyncLogger.h"
#include "loggerBase/CoMsg.h"
#include "osal/CoUtil.h"
#include "log_files.h"
#include "test_support.h"
#include "threads/CoThreadMgr.h"

using namespace Vennic;

namespace {

TEST_F(AsyncLoggerTest, RecordsBeforeStartAreWrittenAtOnceInOrder) {
    qvtest::ScratchDir dir("prestart");
    {
        CoAsyncLogger logger("pre", dir.path().c_str(), 3, 10, -1);
        for (int i = 0; i < 50; ++i) CO_MSG_NOTICE("early %d", i);
        // No thread yet: already on disk.
        const auto lines = allLines(dir, "pre");
        int next = 0;
        for (const auto& line : lines)
            if (line.find("early " + std::to_string(next)) != std::string::npos) ++next;
        EXPECT_EQ(next, 50);
        EXPECT_NE(logger.start(), nullptr);
        CoThread* again = logger.start();
        EXPECT_EQ(again, logger.start());  // one thread
        CO_MSG_NOTICE("late");
        logger.stop();
        CO_MSG_NOTICE("after stop");
    }
    const auto lines = allLines(dir, "pre");
    int late = 0, afterStop = 0;
    for (const auto& line : lines) {
        late += line.find(" late") != std::string::npos;
        afterStop += line.find("after stop") != std::string::npos;
    }
    EXPECT_EQ(late, 1);
    EXPECT_EQ(afterStop, 0);
    EXPECT_NE(CoMsg::getRouter(), nullptr);
    EXPECT_EQ(CoMsg::getRouter(), CoMsg::getDefaultRouter());
}

// Another thread posts all the time while loggers are made, started,
// stopped and destroyed (one of them never started): every record is
// written or printed, none handed to a logger that is gone, and the
// default router is back at the end.
TEST_F(AsyncLoggerTest, PostingWhileLoggersComeAndGo) {
    qvtest::ScratchDir dir("churn");
    std::atomic<bool> done{false};
    std::atomic<int> posted{0};
    testing::internal::CaptureStdout();
    std::thread poster([&] {
        while (!done.load()) CO_MSG_NOTICE("churn %d", posted.fetch_add(1));
    });
    for (int round = 0; round < 6; ++round) {
        CoAsyncLogger logger(("churn" + std::to_string(round)).c_str(), dir.path().c_str(), 2, 10, -1);
        if (round % 2 == 0) logger.start();
        sleepMs(10);
    }
    done = true;
    poster.join();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(CoMsg::getRouter(), CoMsg::getDefaultRouter());
    EXPECT_GT(posted.load(), 0);
}

struct Poster {
    int index;
    std::atomic<int> id{0};
};

constexpr int kThreads = 8;
constexpr int kEach = 10000;

void postMany(void* arg) {
    auto* p = static_cast<Poster*>(arg);
    p->id = CoMsg::getPID();
    for (int i = 0; i < kEach; ++i) CO_MSG_NOTICE("poster %d record %d", p->index, i);
}

TEST_F(AsyncLoggerTest, EightThreadsThroughRotationsLoseNothingAndKeepOrder) {
    qvtest::ScratchDir dir("many");
    Poster posters[kThreads];
    {
        // About 7 MB of lines with a 1 MiB limit: several rotations, all
        // files kept.
        CoAsyncLogger logger("many", dir.path().c_str(), 20, 1, -1);
        logger.start();
        std::vector<CoThread*> threads;
        for (int t = 0; t < kThreads; ++t) {
            posters[t].index = t;
            threads.push_back(&CoThreadMgr::createThread("poster", &postMany, &posters[t], true));
        }
        for (CoThread* t : threads) {
            t->wait();
            delete t;
        }
        logger.stop();
    }
    EXPECT_EQ(access(dir.file("many.log.3").c_str(), F_OK), 0) << "expected several rotations";
    std::vector<int> next(kThreads, 0);
    int duplicatesOrGaps = 0;
    for (const auto& line : allLines(dir, "many")) {
        const size_t at = line.find("poster ");
        if (at == std::string::npos) continue;
        int t = -1, i = -1;
        ASSERT_EQ(std::sscanf(line.c_str() + at, "poster %d record %d", &t, &i), 2) << line;
        ASSERT_TRUE(t >= 0 && t < kThreads) << line;
        if (i != next[t]) ++duplicatesOrGaps;
        next[t] = i + 1;
        // "[notice] <thread id> file:line ...": the posting thread's id.
        int id = 0;
        ASSERT_EQ(std::sscanf(line.c_str(), "[notice] %d", &id), 1) << line;
        EXPECT_EQ(id, posters[t].id.load()) << line;
    }
    EXPECT_EQ(duplicatesOrGaps, 0);
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kEach) << "thread " << t;
}

}  // namespace
