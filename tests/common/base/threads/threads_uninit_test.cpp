// Shutting the thread manager down with threads their owners never
// stopped. A program of its own: unInit empties the registry of the process.
#include <gtest/gtest.h>

#include <atomic>

#include "../rcApi/msg_capture.h"
#include "test_support.h"
#include "threads/CoLock.h"
#include "threads/CoThreadMgr.h"

using namespace Vennic;

namespace {

TEST(CoThreadMgrUnInit, CancelsForgottenThreadsDeletesAllAndForgetsCaches) {
    CoThreadMgr& mgr = CoThreadMgr::getInstance();
    // Cached on this thread before the shutdown.
    CoThread* main = mgr.getMainThread();
    ASSERT_NE(main, nullptr);
    ASSERT_EQ(mgr.getCurrentThread(), main);

    CoLock never(0);
    std::atomic<bool> started{false};
    struct Ctx {
        CoLock* never;
        std::atomic<bool>* started;
    } ctx{&never, &started};
    CoThreadMgr::createThread(
        "forgotten",
        [](void* a) {
            auto* c = static_cast<Ctx*>(a);
            *c->started = true;
            c->never->get();
        },
        &ctx, true);
    // A managed thread whose task returned has left the registry by itself:
    // its owner still holds (and deletes) it.
    std::atomic<bool> finished{false};
    CoThread& done = CoThreadMgr::createThread(
        "finished unjoined", [](void* a) { static_cast<std::atomic<bool>*>(a)->store(true); }, &finished, true);
    std::unique_ptr<CoTask> none;
    mgr.create(none, "never started", CoThread::NEW_THREAD, true);
    ASSERT_TRUE(qvtest::WaitFor([&] { return started.load() && mgr.find("finished unjoined") == nullptr; }));

    vtest::MsgCapture capture;
    mgr.unInit();
    EXPECT_EQ(capture.count("Uninitialising thread manager."), 1);
    EXPECT_EQ(capture.count("named=forgotten was not stopped by its owner.", CoMsg::WARNING), 1) << capture.all();
    EXPECT_EQ(capture.count("named=never started"), 0);
    EXPECT_EQ(capture.count("Thread manager uninitialized"), 1);

    int left = mgr.forEach([](CoThread&) { return 7; });
    EXPECT_EQ(left, 0);
    EXPECT_EQ(mgr.find("main"), nullptr);
    EXPECT_EQ(mgr.getMainThread(), nullptr);
    EXPECT_EQ(mgr.getCurrentThread(), nullptr);

    done.wait();
    delete &done;

    // The manager stays usable.
    std::atomic<bool> ran{false};
    CoThread& after = CoThreadMgr::createThread(
        "after shutdown", [](void* a) { static_cast<std::atomic<bool>*>(a)->store(true); }, &ran, true);
    after.wait();
    EXPECT_TRUE(ran.load());
    delete &after;
}

}  // namespace
