// Counting locks, mutexes, guards and condition signals with real threads.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <pthread.h>
#include <stdexcept>
#include <chrono>
#include <thread>

#include "osal/CoUtil.h"
#include "test_support.h"
#include "threads/CoConditionSignal.h"
#include "threads/CoLock.h"
#include "threads/CoLockGuard.h"
#include "threads/CoMutex.h"

using namespace Vennic;

namespace {

// Checks the blocking primitives from two sides: one thread holds or waits while another tries,
// releases or signals. Results that are read while a thread still runs are atomic; plain variables
// are read after a join or under the condition's lock. Where a wait must stay blocked, the test
// sleeps and then looks, so a slow machine weakens the check but does not fail it. The release or
// signal has to come before the join, which would otherwise hang.
TEST(CoLock, CountsWithoutOwner) {
    CoLock lock(0);
    EXPECT_FALSE(lock.tryGet());
    EXPECT_EQ(lock.valueSnapshot(), 0);
    lock.release();
    lock.release();
    EXPECT_EQ(lock.valueSnapshot(), 2);
    EXPECT_TRUE(lock.tryGet());
    EXPECT_TRUE(lock.tryGet());
    EXPECT_FALSE(lock.tryGet());

    // A count released on one thread wakes a get on another.
    std::atomic<bool> got{false};
    std::thread waiter([&] {
        // Takes the count that release adds, which is why the value is back at 0 at the end.
        lock.get();
        got = true;
    });
    sleepMs(50);
    EXPECT_FALSE(got.load());
    lock.release();
    waiter.join();
    EXPECT_TRUE(got.load());
    EXPECT_EQ(lock.valueSnapshot(), 0);
}

TEST(CoLock, CountOfOneExcludesASecondThread) {
    CoLock lock(1);
    lock.get();
    // Starts as true so that the false expected below can only come from tryGet.
    bool otherGot = true;
    // Joined within the statement, so the plain bool is written before it is read.
    std::thread([&] { otherGot = lock.tryGet(); }).join();
    EXPECT_FALSE(otherGot);
    lock.release();
    std::thread([&] {
        otherGot = lock.tryGet();
        lock.release();
    }).join();
    EXPECT_TRUE(otherGot);
}

// Global because a signal handler gets no context argument, and atomic because it is raised on the
// waiter while the test thread reads it.
std::atomic<int> g_signals{0};
void onSignal(int) { ++g_signals; }

TEST(CoLock, SignalsDoNotEndAWait) {
    struct sigaction sa {};
    struct sigaction old {};
    sa.sa_handler = &onSignal;  // no SA_RESTART: sem_wait sees EINTR
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);
    CoLock lock(0);
    std::atomic<bool> got{false};
    std::atomic<bool> started{false};
    pthread_t waiterId{};
    std::thread waiter([&] {
        // Stored before started is set, so the test thread, which first waits for started, reads a
        // complete id.
        waiterId = ::pthread_self();
        started = true;
        lock.get();
        got = true;
    });
    ASSERT_TRUE(qvtest::WaitFor([&] { return started.load(); }));
    g_signals = 0;
    for (int i = 0; i < 20; ++i) {
        ::pthread_kill(waiterId, SIGUSR1);
        sleepMs(10);
    }
    // A signal sent while the same one is still pending is merged with it, so fewer than 20
    // deliveries are possible.
    EXPECT_GE(g_signals.load(), 1);
    // The handler has run, yet get has not returned: an interrupted wait must be resumed, not
    // taken for a count.
    EXPECT_FALSE(got.load());
    lock.release();
    waiter.join();
    EXPECT_TRUE(got.load());
    ::sigaction(SIGUSR1, &old, nullptr);
}

TEST(CoMutex, ExcludesASecondThread) {
    CoMutex mutex;
    mutex.lock();
    bool otherGot = true;
    std::thread([&] { otherGot = mutex.tryLock(); }).join();
    EXPECT_FALSE(otherGot);
    mutex.unlock();
    std::thread([&] {
        otherGot = mutex.tryLock();
        // The thread that took the mutex gives it back, since a mutex belongs to its locker,
        // unlike the counting lock above.
        if (otherGot) mutex.unlock();
    }).join();
    EXPECT_TRUE(otherGot);
}

TEST(CoLockGuard, ReleasesWhenAnExceptionLeavesTheScope) {
    CoLock lock(1);
    CoMutex mutex;
    try {
        CoLockGuard g1(lock);
        // The guard accepts both kinds of lock. Unwinding destroys g2 before g1, and both must be
        // free once the handler is done.
        CoLockGuard g2(mutex);
        EXPECT_FALSE(lock.tryGet());
        throw std::runtime_error("leave");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(lock.valueSnapshot(), 1);
    EXPECT_TRUE(mutex.tryLock());
    mutex.unlock();
}

TEST(CoConditionSignal, TimedWaitRunsOut) {
    CoConditionSignal cond;
    cond.lock();
    // Goes in as the limit in milliseconds and comes back as what is left, so repeated waits share
    // one limit of 150 ms.
    int left = 150;
    int64_t start = getMonotonicTimeUs();
    bool woken = false;
    // A spurious wake-up would give true: wait again for what is left.
    while ((woken = cond.waitForSignal(&left)) && left > 0) {
    }
    int64_t waited = getMonotonicTimeUs() - start;
    cond.unlock();
    EXPECT_FALSE(woken);
    EXPECT_EQ(left, 0);
    // Only a lower bound, in microseconds (150 ms); waking late is allowed, waking early is not.
    EXPECT_GE(waited, 150000);

    cond.lock();
    int zero = 0;
    EXPECT_FALSE(cond.waitForSignal(&zero));
    EXPECT_EQ(zero, 0);
    // A negative limit counts as already run out and is set to 0, just like a limit of zero.
    int negative = -5;
    EXPECT_FALSE(cond.waitForSignal(&negative));
    EXPECT_EQ(negative, 0);
    cond.unlock();
}

TEST(CoConditionSignal, SignalledWaitReportsMillisecondsLeft) {
    CoConditionSignal cond;
    bool ready = false;
    // Locked before the signaller starts: it can signal only once this
    // thread waits.
    cond.lock();
    std::thread signaller([&] {
        sleepMs(100);
        cond.lock();
        // Set under the lock and tested by the waiter, so a spurious wake-up only leads to another
        // wait.
        ready = true;
        cond.signal();
        cond.unlock();
    });
    int left = 10000;
    bool woken = true;
    const auto start = std::chrono::steady_clock::now();
    while (!ready && left > 0) woken = cond.waitForSignal(&left);
    const auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    cond.unlock();
    signaller.join();
    EXPECT_TRUE(ready);
    EXPECT_TRUE(woken);
    // Milliseconds, the unit the time-out came in: what is left is the limit
    // less the time the waits took (however late this thread began to wait).
    EXPECT_LT(left, 10000);
    // With a wait of about 100 ms, left should be near 9900. A remainder in another unit would
    // miss the 50 ms margin by far.
    EXPECT_NEAR(left, 10000 - waited, 50) << "waited " << waited << " ms";
}

TEST(CoConditionSignal, UntimedWaitHandsOverUnderTheLock) {
    CoConditionSignal cond;
    int value = 0;
    std::thread producer([&] {
        for (int i = 1; i <= 1000; ++i) {
            cond.lock();
            // The waiter may miss values between two wake-ups. It tests value and does not count
            // signals, so it does not even wait if 1000 is reached before it gets the lock.
            value = i;
            cond.signal();
            cond.unlock();
        }
    });
    cond.lock();
    while (value < 1000) cond.waitForSignal();
    cond.unlock();
    producer.join();
    EXPECT_EQ(value, 1000);
}

}  // namespace
