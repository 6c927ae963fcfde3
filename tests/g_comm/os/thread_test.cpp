// Threads, locks, events and sleep.
#include "g_thread.h"
#include "g_loop_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "test_support.h"

// These tests take and hand over locks through TryLock inside assertions and
// across threads, which clang's lock analysis cannot follow; they check the
// lock classes themselves at run time instead.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wthread-safety-analysis"
#endif

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

long MsSince(Clock::time_point t0) {
    return static_cast<long>(std::chrono::duration_cast<milliseconds>(Clock::now() - t0).count());
}

// A thread whose Run waits for a gate; records what ran on which thread.
class GatedThread : public SimpleThread {
public:
    void Run() override {
        runs.fetch_add(1);
        idInRun = pthread_self();
        idSeenByObject = ThreadId();
        activeInRun = ThreadActive();
        gate.wait();
    }
    void Final() override {
        finalAfterRun = runs.load() > finals.load();
        finalSameThread = pthread_equal(idInRun, pthread_self()) != 0;
        finals.fetch_add(1);
    }

    gEvent gate{false};
    std::atomic<int> runs{0};
    std::atomic<int> finals{0};
    pthread_t idInRun{};
    pthread_t idSeenByObject{};
    bool activeInRun = false;
    bool finalAfterRun = false;
    bool finalSameThread = false;
};

TEST(SimpleThreadTest, StartRefusesWhileActiveAndRestartsAfterFinish) {
    GatedThread t;
    EXPECT_FALSE(t.ThreadActive());
    EXPECT_EQ(t.ThreadId(), pthread_t{});

    ASSERT_TRUE(t.Start());
    // Running from the moment Start returns, before the thread has begun.
    EXPECT_TRUE(t.ThreadActive());
    EXPECT_FALSE(t.Start());
    ASSERT_TRUE(qvtest::WaitFor([&] { return t.runs.load() == 1; }));
    EXPECT_FALSE(t.Start());
    EXPECT_TRUE(t.ThreadActive());

    t.gate.set();
    ASSERT_TRUE(qvtest::WaitFor([&] { return !t.ThreadActive(); }));
    EXPECT_EQ(t.finals.load(), 1);
    EXPECT_TRUE(t.finalAfterRun);
    EXPECT_TRUE(t.finalSameThread);
    EXPECT_TRUE(t.activeInRun);
    EXPECT_TRUE(pthread_equal(t.idInRun, t.idSeenByObject));
    EXPECT_EQ(t.ThreadId(), pthread_t{});

    // A finished object starts again.
    ASSERT_TRUE(t.Start());
    ASSERT_TRUE(qvtest::WaitFor([&] { return !t.ThreadActive(); }));
    EXPECT_EQ(t.runs.load(), 2);
    EXPECT_EQ(t.finals.load(), 2);
}

// Owners delete the object as soon as it reads inactive; a thread that
// touched the object after clearing the flag shows up under the address
// sanitizer as a use after free.
class ShortThread : public SimpleThread {
public:
    explicit ShortThread(std::atomic<int>* done) : m_done(done) {}
    void Run() override { payload.assign(64, 7); }
    void Final() override { m_done->fetch_add(1); }
    std::vector<int> payload;

private:
    std::atomic<int>* m_done;
};

TEST(SimpleThreadTest, OwnerMayDeleteAsSoonAsInactive) {
    std::atomic<int> done{0};
    for (int i = 0; i < 2000; ++i) {
        auto* t = new ShortThread(&done);
        ASSERT_TRUE(t->Start());
        // Yielding lets the thread run on a machine with few free cores; the
        // object still goes the moment the flag drops.
        while (t->ThreadActive()) std::this_thread::yield();
        delete t;
    }
    EXPECT_EQ(done.load(), 2000);
}

TEST(SimpleThreadTest, DestroyedRightAfterStartOnlyOnceInactive) {
    // Polling ThreadActive right after Start must not see a not-yet-begun
    // thread as finished.
    std::atomic<int> done{0};
    for (int i = 0; i < 100; ++i) {
        auto t = std::make_unique<ShortThread>(&done);
        ASSERT_TRUE(t->Start());
        while (t->ThreadActive()) std::this_thread::yield();
        EXPECT_EQ(done.load(), i + 1);
    }
}

TEST(SimpleLockTest, TryLockAndGuardHandOver) {
    SimpleLock lock;
    ASSERT_TRUE(lock.TryLock());
    std::atomic<int> otherGot{-1};
    std::thread([&] { otherGot = lock.TryLock() ? 1 : 0; }).join();
    EXPECT_EQ(otherGot.load(), 0);
    {
        // The caller already holds the lock: the guard only releases it.
        SimpleLockGuard guard(lock, true);
    }
    std::thread([&] {
        otherGot = lock.TryLock() ? 1 : 0;
        if (otherGot) lock.Unlock();
    }).join();
    EXPECT_EQ(otherGot.load(), 1);
    {
        SimpleLockGuard guard(lock);
        std::thread([&] { otherGot = lock.TryLock() ? 1 : 0; }).join();
        EXPECT_EQ(otherGot.load(), 0);
    }
    EXPECT_TRUE(lock.TryLock());
    lock.Unlock();
}

TEST(SimpleLockTest, GuardsExcludeEachOther) {
    SimpleLock lock;
    long counter = 0;  // plain on purpose: only the lock protects it
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                SimpleLockGuard guard(lock);
                long v = counter;
                counter = v + 1;
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(counter, 80000);
}

// Whether `lock` is held by the calling thread, asked from a new thread.
bool HeldOnOtherThread(const SimpleLock& lock) {
    bool held = true;
    std::thread([&] { held = lock.HeldByCaller(); }).join();
    return held;
}

// Holds the lock on a thread of its own while the object lives.
class HolderThread {
public:
    explicit HolderThread(SimpleLock& lock)
        : m_thread([this, &lock] {
              SimpleLockGuard guard(lock);
              m_held = true;
              while (!m_release) std::this_thread::yield();
          }) {
        while (!m_held) std::this_thread::yield();
    }
    ~HolderThread() {
        m_release = true;
        m_thread.join();
    }

private:
    std::atomic<bool> m_held{false}, m_release{false};
    std::thread m_thread;
};

TEST(SimpleLockTest, KnowsItsHolderThroughEveryWayOfTakingIt) {
    SimpleLock lock;
    EXPECT_FALSE(lock.HeldByCaller());

    lock.Lock();
    EXPECT_TRUE(lock.HeldByCaller());
    EXPECT_FALSE(HeldOnOtherThread(lock));
    lock.AssertHeld();
    lock.Unlock();
    EXPECT_FALSE(lock.HeldByCaller());

    ASSERT_TRUE(lock.TryLock());
    EXPECT_TRUE(lock.HeldByCaller());
    {
        // The adopting guard takes over the caller's hold and releases it.
        SimpleLockGuard guard(lock, kAdoptLock);
        EXPECT_TRUE(lock.HeldByCaller());
    }
    EXPECT_FALSE(lock.HeldByCaller());

    // A failed TryLock leaves the holder as it was.
    {
        HolderThread holder(lock);
        EXPECT_FALSE(lock.TryLock());
        EXPECT_FALSE(lock.HeldByCaller());
    }
    EXPECT_FALSE(HeldOnOtherThread(lock));
}

TEST(SimpleLockDeathTest, AssertHeldStopsADebugBuildWithoutTheLock) {
#ifdef NDEBUG
    // A release build compiles the check to nothing: the call returns.
    SimpleLock lock;
    lock.AssertHeld();
    HolderThread holder(lock);
    lock.AssertHeld();
    EXPECT_FALSE(lock.HeldByCaller());
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    SimpleLock lock;
    EXPECT_DEATH(lock.AssertHeld(), "must hold this lock");
    // Held, but by another thread.
    HolderThread holder(lock);
    EXPECT_DEATH(lock.AssertHeld(), "must hold this lock");
#endif
}

TEST(LoopThreadMarkTest, OnlyTheLoopThreadPassesWhileTheLoopRuns) {
    LoopThreadMark mark;
    // No loop: whoever calls stands in for it.
    EXPECT_TRUE(mark.InLoopThread());
    std::atomic<bool> entered{false}, leave{false}, inLoop{false};
    std::thread loop([&] {
        LoopThreadScope scope(mark);
        inLoop = mark.InLoopThread();
        entered = true;
        while (!leave) std::this_thread::yield();
    });
    while (!entered) std::this_thread::yield();
    EXPECT_TRUE(inLoop.load());
    EXPECT_FALSE(mark.InLoopThread());
#ifndef NDEBUG
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(mark.AssertInLoopThread(), "only the main loop's thread");
#endif
    leave = true;
    loop.join();
    EXPECT_TRUE(mark.InLoopThread());
    mark.AssertInLoopThread();
}

TEST(InterThreadLockTest, ReleasedByAnotherThreadAsASignal) {
    InterThreadLock gate;
    gate.Lock();  // held from "construction"
    EXPECT_FALSE(gate.TryLock());

    std::atomic<bool> passed{false};
    std::thread waiter([&] {
        gate.Lock();  // waits until another thread releases it
        passed = true;
    });
    g_sleepimp(50);
    EXPECT_FALSE(passed.load());
    std::thread([&] { gate.Unlock(); }).join();
    waiter.join();
    EXPECT_TRUE(passed.load());

    // Released from this thread although the waiter took it.
    gate.Unlock();
    // Releasing twice still leaves a single unit.
    gate.Unlock();
    EXPECT_TRUE(gate.TryLock());
    EXPECT_FALSE(gate.TryLock());
    {
        InterThreadLockGuard guard(gate, true);
    }
    EXPECT_TRUE(gate.TryLock());
    gate.Unlock();
    {
        InterThreadLockGuard guard(gate);
        EXPECT_FALSE(gate.TryLock());
    }
    EXPECT_TRUE(gate.TryLock());
    gate.Unlock();
}

TEST(CountingLockTest, CountsUnitsAndBlocksAtZero) {
    CountingLock three(3);
    EXPECT_EQ(three.Count(), 3);
    three.Lock();
    three.Lock();
    EXPECT_EQ(three.Count(), 1);
    three.Unlock();
    three.Unlock();
    three.Unlock();
    EXPECT_EQ(three.Count(), 4);

    CountingLock zero(0);
    EXPECT_EQ(zero.Count(), 0);
    std::atomic<int> taken{0};
    std::vector<std::thread> takers;
    for (int i = 0; i < 3; ++i)
        takers.emplace_back([&] {
            zero.Lock();
            taken.fetch_add(1);
        });
    g_sleepimp(50);
    EXPECT_EQ(taken.load(), 0);
    zero.Unlock();
    ASSERT_TRUE(qvtest::WaitFor([&] { return taken.load() == 1; }));
    g_sleepimp(30);
    EXPECT_EQ(taken.load(), 1);  // one unit wakes one taker
    zero.Unlock();
    zero.Unlock();
    for (auto& th : takers) th.join();
    EXPECT_EQ(taken.load(), 3);
    EXPECT_EQ(zero.Count(), 0);
}

TEST(gEventTest, SignalledAtConstructionReturnsAtOnce) {
    gEvent ev(true);
    ev.wait();
    EXPECT_TRUE(ev.timedWait(0));
    EXPECT_TRUE(ev.timedWait(10000));
    ev.reset();
    EXPECT_FALSE(ev.timedWait(0));
}

TEST(gEventTest, TimedWaitOnClearEventTimesOut) {
    gEvent ev(false);
    EXPECT_FALSE(ev.timedWait(0));
    // Over a second, so the deadline's sub-second part has to carry.
    const auto t0 = Clock::now();
    EXPECT_FALSE(ev.timedWait(1200));
    EXPECT_GE(MsSince(t0), 1190);
}

TEST(gEventTest, SetWakesEveryWaiterAndStaysSetUntilReset) {
    gEvent ev(false);
    std::atomic<int> returned{0};
    std::atomic<int> timedTrue{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i)
        waiters.emplace_back([&] {
            ev.wait();
            returned.fetch_add(1);
        });
    for (int i = 0; i < 3; ++i)
        waiters.emplace_back([&] {
            if (ev.timedWait(60000)) timedTrue.fetch_add(1);
            returned.fetch_add(1);
        });
    g_sleepimp(50);
    EXPECT_EQ(returned.load(), 0);
    ev.set();
    for (auto& th : waiters) th.join();
    EXPECT_EQ(returned.load(), 6);
    EXPECT_EQ(timedTrue.load(), 3);

    // Manual reset: still set for later waiters.
    ev.wait();
    EXPECT_TRUE(ev.timedWait(0));
    ev.reset();
    EXPECT_FALSE(ev.timedWait(20));

    // Set again from another thread while a timed waiter sleeps.
    std::thread setter([&] {
        g_sleepimp(50);
        ev.set();
    });
    EXPECT_TRUE(ev.timedWait(60000));
    setter.join();
}

TEST(SleepTest, SleepsAtLeastTheGivenTime) {
    g_sleepimp(0);  // only yields
    const auto t0 = Clock::now();
    g_sleepimp(120);
    EXPECT_GE(MsSince(t0), 119);
}

TEST(gMemMapFileTest, IsInert) {
    gMemMapFile map("name", "rw");
    EXPECT_FALSE(map.Create(4096));
    EXPECT_FALSE(map.Open());
    EXPECT_FALSE(map.IsOpen());
    EXPECT_FALSE(map.Lock());
    char buf[4] = {'a', 'b', 'c', 0};
    unsigned int size = sizeof buf;
    EXPECT_TRUE(map.Read(buf, size));
    EXPECT_STREQ(buf, "abc");
    EXPECT_FALSE(map.Read(nullptr, size));
    EXPECT_TRUE(map.Write(buf, size));
    EXPECT_FALSE(map.Write(nullptr, size));
    map.Close();
    map.Unlock();
    EXPECT_FALSE(map.IsOpen());
}

}  // namespace
