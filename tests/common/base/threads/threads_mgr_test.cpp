// The thread manager with real threads: creation, the registry, waiting,
// stopping, cancelling only inside the library's own waits, and scheduling.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "../rcApi/msg_capture.h"
#include "loggerBase/CoMsg.h"
#include "osal/CoSystem.h"
#include "osal/CoUtil.h"
#include "stack_probe.h"
#include "tcp/CoIoMsgQDescriptor.h"
#include "tcp/rcAppContext.h"
#include "test_support.h"
#include "threads/CoConditionSignal.h"
#include "threads/CoLock.h"
#include "threads/CoLockGuard.h"
#include "threads/CoThreadMgr.h"
#include "threads/CoThreadPthread.h"

using namespace Vennic;

namespace {

// The manager is first asked for on the program's main thread, which it
// adopts as "main".
class MgrEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        // GoogleTest runs this before the first test, on the thread that runs the tests, so the id
        // can later be compared with that of the adopted thread.
        mainId = static_cast<unsigned long>(::pthread_self());
        CoThreadMgr::getInstance();
    }
    static inline unsigned long mainId = 0;
};
// Registered during static initialisation, before the tests run. GoogleTest takes ownership of the
// object, so nothing here deletes it.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new MgrEnvironment);

CoThreadMgr& mgr() { return CoThreadMgr::getInstance(); }

// Blocks on a lock with count 0 until released.
void waitOnLock(void* arg) { static_cast<CoLock*>(arg)->get(); }

// Filled in by a worker and read by the test while that worker is still running, hence the
// atomics. hold starts at 0 and keeps the worker alive, and so in the registry, until the test
// releases it.
struct Seen {
    std::atomic<CoThread*> current{nullptr};
    std::atomic<CoThread*> found{nullptr};
    std::atomic<unsigned long> logId{0};
    std::atomic<unsigned long> self{0};
    CoLock hold{0};
};

void recordSelf(void* arg) {
    auto* seen = static_cast<Seen*>(arg);
    seen->self = static_cast<unsigned long>(::pthread_self());
    seen->current = mgr().getCurrentThread();
    seen->found = mgr().findById(seen->self);
    // Cuts the id to 32 bits without sign extension; the test narrows self in the same way before
    // comparing. An id of 0x7f0012345678 would become 0x12345678 on both sides.
    seen->logId = static_cast<unsigned long>(static_cast<unsigned>(CoMsg::getPID()));
    seen->hold.get();
}

TEST(CoThreadMgr, AdoptsTheFirstThreadAsMain) {
    CoThread* main = mgr().find("main");
    ASSERT_NE(main, nullptr);
    EXPECT_EQ(main, mgr().getMainThread());
    EXPECT_EQ(main->getType(), CoThread::MAIN_THREAD);
    // Matches the id the environment took directly from the system, not one the manager reported.
    EXPECT_EQ(main->getId(), MgrEnvironment::mainId);
    EXPECT_TRUE(main->isRunning());
    EXPECT_EQ(mgr().getCurrentThread(), main);
    // Main is never started, stopped or waited for; cancel only unregisters.
    EXPECT_TRUE(CoThreadMgr::isInitialized());
}

TEST(CoThreadMgr, ManagedThreadIsListedWhileItRunsAndLeavesWhenItEnds) {
    Seen seen;
    // createThread returns a thread that is already started. The caller owns it and deletes it
    // after the wait; the last argument asks for it to be listed.
    CoThread& thread = CoThreadMgr::createThread("listed worker", &recordSelf, &seen, true);
    ASSERT_TRUE(qvtest::WaitFor([&] { return seen.current.load() != nullptr; }));
    EXPECT_EQ(seen.current.load(), &thread);
    EXPECT_EQ(seen.found.load(), &thread);
    EXPECT_EQ(mgr().find("listed worker"), &thread);
    EXPECT_EQ(mgr().findById(thread.getId()), &thread);
    EXPECT_EQ(thread.getId(), seen.self.load());
    EXPECT_EQ(thread.getType(), CoThread::NEW_THREAD);
    EXPECT_TRUE(thread.isRunning());
    // Log records carry the posting thread's id once the manager exists.
    EXPECT_EQ(seen.logId.load(), static_cast<unsigned long>(static_cast<unsigned>(seen.self.load())));

    // Lets recordSelf return, which ends the thread.
    seen.hold.release();
    thread.wait();
    EXPECT_FALSE(thread.isRunning());
    EXPECT_EQ(static_cast<CoThreadPthread&>(thread).getStateSnapshot(), CoThreadPthread::ENDED);
    // The entry goes when the thread ends, not when the object is deleted: the object still exists
    // here.
    EXPECT_EQ(mgr().find("listed worker"), nullptr);
    thread.wait();  // a second wait returns at once
    delete &thread;
}

TEST(CoThreadMgr, UnmanagedThreadIsNeverListedAndItsChildrenAskTheSystem) {
    vtest::MsgCapture capture;
    struct Ctx {
        Seen seen;
        std::atomic<bool> childRan{false};
    } ctx;
    CoThread& outer = CoThreadMgr::createThread(
        "hidden worker",
        [](void* arg) {
            auto* c = static_cast<Ctx*>(arg);
            // Created on a thread the registry does not know, which is what triggers the notice
            // counted below.
            CoThread& inner = CoThreadMgr::createThread(
                "child of hidden", [](void* a) { static_cast<Ctx*>(a)->childRan = true; }, c, true);
            // The child is joined and deleted before recordSelf runs, so a non-zero self also
            // tells the test that the child has finished.
            inner.wait();
            delete &inner;
            recordSelf(&c->seen);
        },
        &ctx, false);
    ASSERT_TRUE(qvtest::WaitFor([&] { return ctx.seen.self.load() != 0; }));
    EXPECT_TRUE(ctx.childRan.load());
    EXPECT_EQ(ctx.seen.current.load(), nullptr);
    // Checked while the thread is still held in its lock, so its absence is due to the false
    // passed at creation and not to its having ended.
    EXPECT_EQ(mgr().find("hidden worker"), nullptr);
    EXPECT_EQ(mgr().findById(outer.getId()), nullptr);
    std::ostringstream out;
    mgr().dump(out);
    EXPECT_EQ(capture.count("Thread Dump: hidden worker"), 0);
    EXPECT_EQ(capture.count("Thread Dump: main"), 1);
    EXPECT_TRUE(out.str().empty());  // dump writes log lines, not the stream
    // The notice names the creating thread by id. outer makes one thread, so the line must appear
    // exactly once.
    EXPECT_EQ(capture.count("Creating a CoThread from an unmanaged thread ID: " +
                            std::to_string(static_cast<long>(outer.getId()))),
              1)
        << capture.all();
    ctx.seen.hold.release();
    outer.wait();
    delete &outer;
}

TEST(CoThreadMgr, RegisteredNoticeExceptForJobExecThreads) {
    vtest::MsgCapture capture;
    // Both threads are made and ended in the same way; only the name decides whether the notice is
    // posted.
    for (const char* name : {"notice shown", "Job Exec 7"}) {
        CoThread& t = CoThreadMgr::createThread(name, [](void*) {}, nullptr, true);
        t.wait();
        delete &t;
    }
    EXPECT_EQ(capture.count("Registered thread 'notice shown'"), 1);
    EXPECT_EQ(capture.count("Registered thread 'Job Exec 7'"), 0);
}

TEST(CoThreadMgr, ForEachStopsOnOneOrMinusOneAndGivesTheLastResult) {
    CoLock hold(0);
    // Both threads stay blocked on the shared lock, so the list cannot change during the visits.
    CoThread& a = CoThreadMgr::createThread("each a", &waitOnLock, &hold, true);
    CoThread& b = CoThreadMgr::createThread("each b", &waitOnLock, &hold, true);
    std::vector<std::string> names;
    int result = mgr().forEach([&](CoThread& t) {
        names.push_back(t.getName());
        return 0;
    });
    EXPECT_EQ(result, 0);
    // Exactly three entries, which also requires earlier tests to have left no thread of theirs
    // listed. The names then come in the order of registration.
    ASSERT_EQ(names.size(), 3u);
    EXPECT_EQ(names[0], "main");
    EXPECT_EQ(names[1], "each a");
    EXPECT_EQ(names[2], "each b");
    for (int stopper : {1, -1}) {
        int visits = 0;
        // The first visit returns 5, which must not stop the walk; the second returns 1 or -1,
        // which must. Two visits therefore show both halves of the rule.
        result = mgr().forEach([&](CoThread&) { return ++visits == 2 ? stopper : 5; });
        EXPECT_EQ(result, stopper);
        EXPECT_EQ(visits, 2);
    }
    // One release for each waiting thread, as each get takes one count.
    hold.release();
    hold.release();
    a.wait();
    b.wait();
    delete &a;
    delete &b;
}

// A task that records what the thread does with it.
struct RecordingTask : CoTask {
    // The counters belong to the test, not to the task, so they can still be read after the thread
    // has destroyed the task.
    std::atomic<int>* attached;
    std::atomic<int>* detached;
    // Set on the caller's thread by stop and polled by run on the worker.
    std::atomic<bool> stopRequested{false};
    explicit RecordingTask(std::atomic<int>* a, std::atomic<int>* d) : attached(a), detached(d) {}
    void attach(CoThread&) override { ++*attached; }
    void detach(CoThread&) override { ++*detached; }
    void stop(CoThread&) override { stopRequested = true; }
    void run(CoThread&) override {
        while (!stopRequested) sleepMs(1);
    }
};

TEST(CoThreadPthread, StopAsksTheTaskAndDeletionDetachesIt) {
    std::atomic<int> attached{0}, detached{0};
    std::unique_ptr<CoTask> task(new RecordingTask(&attached, &detached));
    CoThread* thread = mgr().create(task, "cooperative", CoThread::NEW_THREAD, true);
    // create takes the task over and leaves the caller's pointer empty.
    EXPECT_EQ(task, nullptr);
    // The task is attached on creation, before the thread is started.
    EXPECT_EQ(attached.load(), 1);
    thread->start();
    // Only sets the flag through the task; run notices it within about a millisecond, and wait
    // then sees the thread end.
    thread->stop();
    thread->wait();
    // The end of the thread does not detach the task; deleting the thread object does.
    EXPECT_EQ(detached.load(), 0);
    delete thread;
    EXPECT_EQ(detached.load(), 1);
}

TEST(CoThreadPthread, DetachedThreadIsNeverListedAndDeletesItself) {
    std::atomic<int> attached{0}, detached{0};
    auto* raw = new RecordingTask(&attached, &detached);
    // Set before the start so that run returns at once. The raw pointer is needed because create
    // empties the unique_ptr.
    raw->stopRequested = true;
    std::unique_ptr<CoTask> task(raw);
    CoThread* thread = mgr().create(task, "detached one", CoThread::DETACHED_THREAD, true);
    // Not listed although true was passed: being detached overrides the wish to be managed.
    EXPECT_EQ(mgr().find("detached one"), nullptr);
    thread->start();
    // The thread object may delete itself as soon as it is started, so it is not touched again.
    // The detach counter, which lives in this test, shows that the deletion has taken place.
    EXPECT_TRUE(qvtest::WaitFor([&] { return detached.load() == 1; }));
}

TEST(CoThreadPthread, WaitAndCancelOnThreadsThatDoNotRun) {
    // Never started: wait and cancel return at once.
    std::unique_ptr<CoTask> none;
    CoThread* idle = mgr().create(none, "never started", CoThread::NEW_THREAD, true);
    // A managed thread is listed from creation on, even though it has not been started.
    EXPECT_EQ(mgr().find("never started"), idle);
    idle->wait();
    EXPECT_EQ(idle->cancel(), 0);
    EXPECT_EQ(mgr().find("never started"), nullptr);  // cancel unregisters
    delete idle;

    // The task has returned: cancel joins it and gives 0.
    std::atomic<bool> ran{false};
    CoThread& done = CoThreadMgr::createThread(
        "already done", [](void* a) { static_cast<std::atomic<bool>*>(a)->store(true); }, &ran, true);
    ASSERT_TRUE(qvtest::WaitFor([&] { return ran.load(); }));
    EXPECT_EQ(done.cancel(), 0);
    // No wait was called, so the ended state shows that cancel itself joined the thread.
    EXPECT_EQ(static_cast<CoThreadPthread&>(done).getStateSnapshot(), CoThreadPthread::ENDED);
    delete &done;
}

// Cancellation stops a thread only where it waits in the library's calls,
// and what a scoped guard held is given back on the way out.
struct CancelCase {
    const char* name;
    void (*body)(void*);
};

struct CancelCtx {
    CoLock held{1};
    // Nothing releases this lock, so a get on it can end only by cancellation.
    CoLock never{0};
    CoConditionSignal signal;
    std::atomic<bool> waiting{false};
    // Set only after a wait has returned normally; it must stay false if the cancel ended the
    // thread inside the wait.
    std::atomic<bool> returned{false};
};

void waitInLockHoldingGuard(void* arg) {
    auto* c = static_cast<CancelCtx*>(arg);
    CoLockGuard guard(c->held);
    // Set just before blocking, so seeing it does not yet prove that the thread waits; the test
    // adds a short sleep for that.
    c->waiting = true;
    c->never.get();
    c->returned = true;
}

void waitInSignal(void* arg) {
    auto* c = static_cast<CancelCtx*>(arg);
    c->signal.lock();
    // Set with the signal's mutex held. The loop below has no normal way out, as nothing sets
    // returned in this case, so only the cancel ends it.
    c->waiting = true;
    while (!c->returned.load()) c->signal.waitForSignal();
    c->signal.unlock();
}

void waitInTimedSignal(void* arg) {
    auto* c = static_cast<CancelCtx*>(arg);
    c->signal.lock();
    c->waiting = true;
    for (;;) {
        // Renewed in each round, so a limit that runs out just starts another wait and the thread
        // still ends only by cancellation.
        int ms = 60000;
        c->signal.waitForSignal(&ms);
    }
}

void waitInSleep(void* arg) {
    auto* c = static_cast<CancelCtx*>(arg);
    CoLockGuard guard(c->held);
    c->waiting = true;
    // 600 million microseconds, or ten minutes, far longer than the test should last. The LL
    // suffix makes the product 64 bits wide.
    sys::sleepUs(600LL * 1000000);
    c->returned = true;
}

TEST(CoThreadPthread, CancelStopsAThreadInEachLibraryWaitAndReleasesWhatItHeld) {
    const CancelCase cases[] = {{"lock wait", &waitInLockHoldingGuard},
                                {"signal wait", &waitInSignal},
                                {"timed signal wait", &waitInTimedSignal},
                                {"sleep", &waitInSleep}};
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.name);
        // Fresh for each case, so a lock or flag left by one wait cannot affect the next.
        CancelCtx ctx;
        CoThread& t = CoThreadMgr::createThread(cs.name, cs.body, &ctx, true);
        ASSERT_TRUE(qvtest::WaitFor([&] { return ctx.waiting.load(); }));
        sleepMs(20);  // well inside the wait
        // Returns only once the thread has ended, so ctx can go out of scope at the end of the
        // round.
        EXPECT_EQ(t.cancel(), 0);
        EXPECT_FALSE(ctx.returned.load());
        EXPECT_EQ(mgr().find(cs.name), nullptr);
        // The lock a guard held and the signal's mutex are free again.
        EXPECT_TRUE(ctx.held.tryGet());
        // Would block here if the cancelled waiter had left the mutex locked.
        ctx.signal.lock();
        ctx.signal.unlock();
        delete &t;
    }
}

// The socket and pipe waits of the library are cancel points too: a thread
// waiting there without a time limit ends when cancelled.
struct IoCancelCtx {
    // Holds the first descriptor of the pair: the read end for a pipe, either end for a socket
    // pair.
    CoIoMsgQDescriptor mine;  // the end the thread waits on
    int other = -1;           // the far end; closing it ends every wait
    std::atomic<bool> waiting{false};
    std::atomic<bool> returned{false};
};

// Watches its descriptor for input in the I/O loop.
class LoopWatch : public CoIoHandler {
public:
    // Keeps a reference, so the descriptor must outlive the watch. It does, since the watch is a
    // local of the waiting thread and the descriptor belongs to the test's context.
    explicit LoopWatch(CoIoDescriptor& d) : d_(d) {}
    CoIoDescriptor* getDescriptor() override { return &d_; }
    CoIoDescriptor* getSelectDescriptor() override { return &d_; }

private:
    CoIoDescriptor& d_;
};

struct IoCancelCase {
    const char* name;
    bool pipe;  // a pipe (the thread reads its read end) or a socket pair
    // A std::function and not a plain pointer, because several cases capture the shared byte.
    std::function<void(IoCancelCtx&)> wait;
};

void waitInIo(void* arg) {
    // The pair lies on the test's stack; it stays valid because the canceller, which waits for
    // this thread's end, is joined before the round is over.
    auto* job = static_cast<std::pair<IoCancelCtx*, const IoCancelCase*>*>(arg);
    IoCancelCtx& c = *job->first;
    c.waiting = true;
    job->second->wait(c);
    c.returned = true;
}

TEST(CoThreadPthread, CancelStopsAThreadInEachSocketAndPipeWait) {
    // Shared by the reading cases, which run one after another. Nothing is written to the far end,
    // so no read should complete.
    char byte;
    const IoCancelCase cases[] = {
        {"I/O loop", false,
         [](IoCancelCtx& c) {
             // Watch and loop are locals of the waiting thread, so they have to be destroyed by
             // the unwinding that a cancel starts.
             LoopWatch watch(c.mine);
             rcAppContext loop;
             loop.registerIOHandler(&watch);
             loop.callIOHandler(true, 0);
             loop.unregisterIOHandler(&watch);
         }},
        {"timed read of a socket", false, [&](IoCancelCtx& c) { c.mine.readTimed(&byte, 1, 600000); }},
        {"complete read of a socket", false, [&](IoCancelCtx& c) { c.mine.readAll(&byte, 1); }},
        {"read of a pipe", true, [&](IoCancelCtx& c) { c.mine.read(&byte, 1); }},
        {"timed read of a pipe", true, [&](IoCancelCtx& c) { c.mine.readTimed(&byte, 1, 600000); }},
        {"complete write to a full socket", false,
         [](IoCancelCtx& c) {
             // Blocks of 65536 bytes. The far end does not read, so the send loop soon finds the
             // socket's buffer full.
             std::string block(1 << 16, 'x');
             ::fcntl(c.mine.getDescriptor(), F_SETFL, O_NONBLOCK);
             // MSG_DONTWAIT makes a send to a full socket fail instead of block, which ends the
             // loop and leaves writeAll to do the waiting.
             while (::send(c.mine.getDescriptor(), block.data(), block.size(), MSG_DONTWAIT) > 0) {
             }
             c.mine.writeAll(block.data(), static_cast<int>(block.size()));
         }},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.name);
        IoCancelCtx ctx;
        int fds[2];
        // The first descriptor of a pipe is its read end, which is why fds[0] goes to the waiting
        // thread in both kinds of case.
        ASSERT_EQ(cs.pipe ? ::pipe2(fds, O_CLOEXEC) : ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        ctx.mine.setDescriptor(fds[0]);
        ctx.other = fds[1];
        std::pair<IoCancelCtx*, const IoCancelCase*> job{&ctx, &cs};
        CoThread& t = CoThreadMgr::createThread(cs.name, &waitInIo, &job, true);
        ASSERT_TRUE(qvtest::WaitFor([&] { return ctx.waiting.load(); }));
        sleepMs(20);  // well inside the wait
        // The cancel ends the wait at once (well within 100 ms); the bound
        // is wide only so that a loaded machine does not fail the test.
        std::atomic<bool> cancelled{false};
        // cancel blocks until the thread ends, so it runs on a thread of its own; if it had no
        // effect, the test could still report that and go on.
        std::thread canceller([&] {
            EXPECT_EQ(t.cancel(), 0);
            cancelled = true;
        });
        const bool ended = qvtest::WaitFor([&] { return cancelled.load(); }, std::chrono::seconds(5));
        EXPECT_TRUE(ended) << "still waiting 5 s after the cancel";
        ::close(ctx.other);  // a wait the cancel did not end ends now
        canceller.join();
        // Tells the two endings apart: a wait that ended only because the far end was closed would
        // have gone on to set this flag.
        EXPECT_FALSE(ctx.returned.load()) << "the wait returned instead of ending the thread";
        delete &t;
    }
}

// A round-robin change that cannot take root is refused, even where the
// system would let the plain user make it (here a user that keeps the right
// to raise priorities, but not the right to become root).
TEST(CoThreadPthread, RoundRobinWithoutRootIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
    // Giving up root cannot be undone here, so it happens in a child process and the remaining
    // tests keep their rights.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct caps[2] = {};
        // Bit number CAP_SYS_NICE of the first word. Version 3 of the interface takes two words of
        // 32 capabilities each; the second stays zero.
        caps[0].effective = caps[0].permitted = 1u << CAP_SYS_NICE;
        // The order matters. The keep flag must be set before the user changes, or the permitted
        // capabilities are lost; the group must change while the process may still do so. Changing
        // the user clears the effective set, so capset comes last and turns on the one capability
        // wanted.
        if (::prctl(PR_SET_KEEPCAPS, 1) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
            ::setresuid(65534, 65534, 65534) != 0 || ::syscall(SYS_capset, &header, caps) != 0)
            ::_exit(2);
        CoLock hold(0);
        CoThread& t = CoThreadMgr::createThread("rr without root", &waitOnLock, &hold, true);
        const int result = t.setScheduling(5, CoThread::ROUND_ROBIN);
        int policy = -1;
        sched_param param{};
        ::pthread_getschedparam(static_cast<pthread_t>(t.getId()), &policy, &param);
        // Compares both views, the policy the system reports and the one the thread object stores;
        // a refused change must alter neither.
        const bool unchanged = policy == SCHED_OTHER && t.getPolicy() == CoThread::TIME_SHARING;
        hold.release();
        t.wait();
        ::_exit(result == 1 && unchanged ? 0 : 10 + result);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // The child reports through its exit code: 0 is a pass and 2 a failed set-up. 10 means the
    // change was accepted, and 11 that it was refused but something had changed all the same.
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: could not drop root; 10 + the result otherwise";
}

TEST(CoThreadPthread, CancelRequestWaitsUntilTheThreadReachesALibraryWait) {
    struct Ctx {
        std::atomic<bool> cancelAsked{false};
        // Counts only the loop rounds made after the cancel was announced, so a rising value shows
        // the worker outliving the request.
        std::atomic<long> workAfterAsk{0};
        std::atomic<bool> mayWait{false};
        std::atomic<bool> busy{false};
        CoLock never{0};
    } ctx;
    CoThread& t = CoThreadMgr::createThread(
        "busy worker",
        [](void* a) {
            auto* c = static_cast<Ctx*>(a);
            // Busy work outside any library wait: a cancel must not stop it here.
            c->busy = true;
            while (!c->mayWait.load()) {
                if (c->cancelAsked.load()) c->workAfterAsk.fetch_add(1);
            }
            // The first library wait the worker reaches. Nothing releases this lock, so the
            // pending cancel is what ends it.
            c->never.get();
        },
        &ctx, true);
    ASSERT_TRUE(qvtest::WaitFor([&] { return ctx.busy.load(); }));
    // A start value other than the 0 expected from cancel, so -5 later on means that the call has
    // not returned.
    std::atomic<int> result{-5};
    std::thread canceller([&] {
        // Announced before the call, because cancel does not return until the worker has ended.
        ctx.cancelAsked = true;
        result = t.cancel();
    });
    sleepMs(100);
    // Two samples 50 ms apart: a count that still grows shows live work, while a single non-zero
    // value could date from before the thread stopped.
    const long before = ctx.workAfterAsk.load();
    sleepMs(50);
    EXPECT_GT(ctx.workAfterAsk.load(), before);  // still working after the request
    EXPECT_EQ(result.load(), -5);                // so cancel has not returned
    ctx.mayWait = true;                          // now it waits and is cancelled there
    canceller.join();
    EXPECT_EQ(result.load(), 0);
    delete &t;
}

TEST(CoThreadPthread, SchedulingInheritedAndRefusedBeforeStart) {
    vtest::MsgCapture capture;
    std::unique_ptr<CoTask> none;
    // Created without a task and never started, so there is no system thread whose scheduling
    // could be changed.
    CoThread* idle = mgr().create(none, "sched idle", CoThread::NEW_THREAD, false);
    const auto priority = idle->getPriority();
    EXPECT_EQ(idle->setScheduling(3, CoThread::ROUND_ROBIN), -1);
    EXPECT_EQ(capture.count("Cannot set scheduling of thread.", Vennic::CoMsg::WARNING), 1);
    EXPECT_EQ(idle->getPriority(), priority);
    EXPECT_EQ(idle->getPolicy(), CoThread::TIME_SHARING);
    // The test process runs at SCHED_OTHER priority 0: level 0.
    if (::sched_getscheduler(0) == SCHED_OTHER) EXPECT_EQ(priority, 0);
    // No CPU has been chosen for the thread, which is given as -1.
    EXPECT_EQ(idle->getCpu(), -1);
    delete idle;
}

// Round robin needs the right to raise priorities: taken, the thread runs
// at the table's priority and its children inherit the level; refused, the
// call reports EPERM with its warning and nothing is stored.
TEST(CoThreadPthread, RoundRobinOnARunningThreadAndItsChildren) {
    struct Ctx {
        CoLock hold{0};
        // Starts at -1, so the checks at the end also fail if the parent could not change its own
        // scheduling and returned early.
        std::atomic<int> childLevel{-1};
        std::atomic<int> childPolicy{-1};
    } ctx;
    CoThread& t = CoThreadMgr::createThread("rr worker", &waitOnLock, &ctx.hold, true);
    vtest::MsgCapture capture;
    const int result = t.setScheduling(5, CoThread::ROUND_ROBIN);
    // 1 is EPERM. The refusal is checked in full before the test is skipped, and the worker is
    // ended so that it does not stay listed.
    if (result == 1) {
        EXPECT_EQ(capture.count("Unable to set thread policy:", CoMsg::WARNING), 1);
        EXPECT_EQ(t.getPolicy(), CoThread::TIME_SHARING);
        ctx.hold.release();
        t.wait();
        delete &t;
        GTEST_SKIP() << "no right to real-time priorities here";
    }
    ASSERT_EQ(result, 0) << capture.all();
    int policy = -1;
    sched_param param{};
    ASSERT_EQ(pthread_getschedparam(static_cast<pthread_t>(t.getId()), &policy, &param), 0);
    EXPECT_EQ(policy, SCHED_RR);
    // Level 5 in the default round-robin table, which runs from 90 to 99: 90 + 5 = 95.
    EXPECT_EQ(param.sched_priority, 95);
    EXPECT_EQ(t.getPriority(), 5);
    EXPECT_EQ(t.getPolicy(), CoThread::ROUND_ROBIN);
    ctx.hold.release();
    t.wait();
    delete &t;

    // A thread made by a round-robin thread takes its level from the system.
    CoThread& parent = CoThreadMgr::createThread(
        "rr parent",
        [](void* a) {
            auto* c = static_cast<Ctx*>(a);
            CoThread* self = mgr().getCurrentThread();
            // The parent changes itself first, since a new thread object takes its level and
            // policy from the thread that creates it.
            if (self == nullptr || self->setScheduling(7, CoThread::ROUND_ROBIN) != 0) return;
            std::unique_ptr<CoTask> none;
            // Never started: level and policy are already set at creation, so the object can be
            // read and deleted straight away.
            CoThread* child = mgr().create(none, "rr child", CoThread::NEW_THREAD, false);
            c->childLevel = child->getPriority();
            c->childPolicy = child->getPolicy();
            delete child;
        },
        &ctx, true);
    parent.wait();
    delete &parent;
    EXPECT_EQ(ctx.childLevel.load(), 7);
    EXPECT_EQ(ctx.childPolicy.load(), CoThread::ROUND_ROBIN);
}

TEST(CoThreadPthread, SystemPriorityToLevel) {
    // In the default table 95 is entry 5. 50 lies below the first entry and gives level 0, and 120
    // lies above the last and gives 9.
    struct Row {
        int policy, sysPriority;
        CoThread::PolicyType wantPolicy;
        int wantLevel;
    } rows[] = {
        {SCHED_OTHER, 0, CoThread::TIME_SHARING, 0}, {SCHED_RR, 95, CoThread::ROUND_ROBIN, 5},
        {SCHED_RR, 90, CoThread::ROUND_ROBIN, 0},    {SCHED_RR, 99, CoThread::ROUND_ROBIN, 9},
        // In no table entry: the nearest level.
        {SCHED_RR, 50, CoThread::ROUND_ROBIN, 0},    {SCHED_RR, 120, CoThread::ROUND_ROBIN, 9},
        {SCHED_FIFO, 0, CoThread::TIME_SHARING, 0},
    };
    for (const auto& r : rows) {
        CoThread::PolicyType policy = CoThread::ROUND_ROBIN;
        // Starts at a value no row expects, so the check fails if the conversion leaves the level
        // unset.
        CoThread::PriorityType level = -1;
        CoThreadPthread::convertFromSchedParams(r.policy, r.sysPriority, policy, level);
        EXPECT_EQ(policy, r.wantPolicy) << r.policy << "/" << r.sysPriority;
        EXPECT_EQ(level, r.wantLevel) << r.policy << "/" << r.sysPriority;
    }
    // Replaced tables are searched from then on.
    const int32_t rr[10] = {10, 20, 30, 40, 50, 60, 70, 80, 90, 99};
    const int32_t ts[10] = {};
    const int32_t rrDefault[10] = {90, 91, 92, 93, 94, 95, 96, 97, 98, 99};
    // Now 50 is entry 4, whereas the same priority gave level 0 with the default table. The other
    // direction uses the new table too: level 2 gives 30.
    mgr().setPriorityTables(rr, ts);
    CoThread::PolicyType policy;
    CoThread::PriorityType level;
    CoThreadPthread::convertFromSchedParams(SCHED_RR, 50, policy, level);
    EXPECT_EQ(level, 4);
    EXPECT_EQ(CoThreadPthread::systemPriority(CoThread::ROUND_ROBIN, 2), 30);
    // The tables belong to the one shared manager, so the defaults are put back for the tests that
    // follow.
    mgr().setPriorityTables(rrDefault, ts);
}


TEST(CoThreadPthread, DefaultStackIs256Pages) {
    // Stays 0 if the thread cannot read its attributes, which fails the check below.
    size_t size = 0;
    CoThread& t = CoThreadMgr::createThread("stack reader", &vtest::readOwnStack, &size, true);
    // The thread writes to a plain local variable, so it must have ended before size is read.
    t.wait();
    delete &t;
    // With pages of 4096 bytes this is 1048576 bytes, or 1 MiB.
    EXPECT_EQ(size, 256u * static_cast<size_t>(sys::pageSize()));
}

}  // namespace
