// The I/O handler loop: waking, time limits, dropping handlers, handlers
// registered or unregistered (and deleted) during a pass, descriptor
// numbers above 1023, wake-up times, and passes whose cost does not grow
// with idle handlers.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "osal/CoUtil.h"
#include "tcp/CoIoMsgQDescriptor.h"
#include "tcp/rcAppContext.h"
#include "tcp_test_util.h"

using namespace Vennic;
using Clock = std::chrono::steady_clock;

namespace {

// A handler over one end of a socket pair that records its callbacks and
// runs an optional action on input.
class Probe : public CoIoHandler {
public:
    explicit Probe(int fd) { d_.setDescriptor(fd); }
    CoIoDescriptor* getDescriptor() override { return &d_; }
    CoIoDescriptor* getSelectDescriptor() override { return &d_; }
    bool handleInput() override
    {
        ++inputs;
        char buf[256];
        d_.read(buf, sizeof(buf));
        return onInput ? onInput() : true;
    }
    bool handleOutput() override
    {
        ++outputs;
        return true;
    }
    bool handleError() override
    {
        ++errors;
        return true;
    }
    CoIoMsgQDescriptor d_;
    int inputs = 0, outputs = 0, errors = 0;
    std::function<bool()> onInput;
};

// A socket pair: the probe reads one end, the test writes the other.
struct Wired {
    Wired(int minFd = 0)
    {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        int mine = sv[0];
        if (minFd > 0) {
            mine = fcntl(sv[0], F_DUPFD_CLOEXEC, minFd);
            ::close(sv[0]);
        }
        probe = std::make_unique<Probe>(mine);
        peer.setDescriptor(sv[1]);
    }
    void poke() { EXPECT_EQ(peer.writeAll("x", 1), 1); }
    std::unique_ptr<Probe> probe;
    CoIoMsgQDescriptor peer;
};

}  // namespace

TEST(TcpLoop, CancelWakesAPassThatWaitsWithoutLimit)
{
    rcAppContext loop;
    EXPECT_EQ(loop.callIOHandler(false, 0), 0);  // nothing ready: at once

    Clock::time_point t0 = Clock::now();
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        loop.cancelCallIOHandler();
    });
    EXPECT_EQ(loop.callIOHandler(true, 0), 1);
    canceller.join();
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - t0).count(), 3.0);
    // The byte was consumed.
    EXPECT_EQ(loop.callIOHandler(false, 0), 0);

    // A cancel sent while nobody waits ends the next pass at once.
    loop.cancelCallIOHandler();
    EXPECT_EQ(loop.callIOHandler(true, 0), 1);

    // The time limit is whole seconds.
    t0 = Clock::now();
    EXPECT_EQ(loop.callIOHandler(false, 1), 0);
    double waited = std::chrono::duration<double>(Clock::now() - t0).count();
    EXPECT_GE(waited, 0.9);
    EXPECT_LT(waited, 3.0);
}

TEST(TcpLoop, ServesReadyHandlersAndDropsFailingOnes)
{
    rcAppContext loop;
    Wired a, b, closed;
    loop.registerIOHandler(a.probe.get());
    loop.registerIOHandler(b.probe.get());
    loop.registerIOHandler(closed.probe.get());
    closed.probe->d_.close();

    // A closed descriptor gets handleError and leaves before the wait.
    EXPECT_EQ(loop.callIOHandler(false, 0), 0);
    EXPECT_EQ(closed.probe->errors, 1);
    EXPECT_EQ(loop.handlerCount(), 2u);

    a.poke();
    EXPECT_EQ(loop.callIOHandler(false, 1), 1);
    EXPECT_EQ(a.probe->inputs, 1);
    EXPECT_EQ(b.probe->inputs, 0);

    // false from handleInput drops the handler without handleError.
    b.probe->onInput = [] { return false; };
    b.poke();
    EXPECT_EQ(loop.callIOHandler(false, 1), 1);
    EXPECT_EQ(b.probe->inputs, 1);
    EXPECT_EQ(b.probe->errors, 0);
    EXPECT_EQ(loop.handlerCount(), 1u);
    b.poke();
    EXPECT_EQ(loop.callIOHandler(false, 0), 0);
    EXPECT_EQ(b.probe->inputs, 1);

    // Output interest.
    a.probe->setMask(CoIoHandler::MASK_OUTPUT);
    EXPECT_EQ(loop.callIOHandler(false, 1), 1);
    EXPECT_EQ(a.probe->outputs, 1);

    loop.unregisterIOHandler(a.probe.get());
    loop.unregisterIOHandler(a.probe.get());  // not there any more: nothing
    EXPECT_EQ(loop.handlerCount(), 0u);
}

TEST(TcpLoop, ChangesDuringAPassTakeEffectSafely)
{
    rcAppContext loop;
    Wired first, second, late;
    std::unique_ptr<Wired> victim(new Wired);
    // Served from the last registered to the first: "second" runs before
    // "first" and deletes the victim, which is ready in the same pass.
    loop.registerIOHandler(first.probe.get());
    loop.registerIOHandler(victim->probe.get());
    loop.registerIOHandler(second.probe.get());
    second.probe->onInput = [&] {
        loop.unregisterIOHandler(victim->probe.get());
        victim.reset();  // deleted: must never be called again in this pass
        loop.registerIOHandler(late.probe.get());
        return true;
    };
    late.poke();
    first.poke();
    victim->poke();
    second.poke();
    EXPECT_EQ(loop.callIOHandler(false, 1), 3);
    EXPECT_EQ(second.probe->inputs, 1);
    EXPECT_EQ(first.probe->inputs, 1);
    EXPECT_EQ(late.probe->inputs, 0);  // registered during the pass: next pass
    EXPECT_EQ(loop.callIOHandler(false, 1), 1);
    EXPECT_EQ(late.probe->inputs, 1);

    // A handler that unregisters itself and returns true is not served again.
    Wired self;
    int outputs = 0;
    self.probe->setMask(CoIoHandler::MASK_INPUT | CoIoHandler::MASK_OUTPUT);
    self.probe->onInput = [&] {
        outputs = self.probe->outputs;
        loop.unregisterIOHandler(self.probe.get());
        return true;
    };
    loop.registerIOHandler(self.probe.get());
    self.poke();
    loop.callIOHandler(false, 1);
    EXPECT_EQ(self.probe->outputs, outputs);
}

TEST(TcpLoop, DescriptorNumbersAbove1023AreServed)
{
    ASSERT_GE(tcptest::RaiseFdLimit(), 3000u) << "the hard descriptor limit is too low";
    rcAppContext loop;
    Wired high(2500);
    ASSERT_GE(high.probe->d_.getDescriptor(), 2500);
    loop.registerIOHandler(high.probe.get());
    EXPECT_EQ(loop.callIOHandler(false, 0), 0);
    high.poke();
    EXPECT_EQ(loop.callIOHandler(false, 1), 1);
    EXPECT_EQ(high.probe->inputs, 1);
}

namespace {

// A probe that counts how often the loop asks for its descriptor and
// records its wake-ups.
class CountingProbe : public Probe {
public:
    using Probe::Probe;
    CoIoDescriptor* getSelectDescriptor() override
    {
        ++asked;
        return Probe::getSelectDescriptor();
    }
    bool handleTimer() override
    {
        ++timers;
        return keepOnTimer;
    }
    int asked = 0;
    int timers = 0;
    bool keepOnTimer = true;
};

}  // namespace

// A pass looks only at the handlers that are ready or changed: thousands of
// idle handlers are not asked for their descriptor again, so a wake costs
// the same with or without them.
TEST(TcpLoop, IdleHandlersCostAPassNothing)
{
    ASSERT_GE(tcptest::RaiseFdLimit(), 5000u) << "the hard descriptor limit is too low";
    rcAppContext loop;
    std::vector<std::unique_ptr<CountingProbe>> idle;
    std::vector<int> peers;
    for (int i = 0; i < 2000; ++i) {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        idle.push_back(std::make_unique<CountingProbe>(sv[0]));
        peers.push_back(sv[1]);
        loop.registerIOHandler(idle.back().get());
    }
    Wired busy;
    loop.registerIOHandler(busy.probe.get());
    EXPECT_EQ(loop.callIOHandler(false, 0), 0);  // every new handler is looked at once
    for (auto& p : idle) p->asked = 0;

    for (int round = 0; round < 20; ++round) {
        busy.poke();
        EXPECT_EQ(loop.callIOHandler(false, 1), 1);
    }
    EXPECT_EQ(busy.probe->inputs, 20);
    int asked = 0;
    for (auto& p : idle) asked += p->asked;
    EXPECT_EQ(asked, 0);

    // One of them that becomes ready is served all the same.
    EXPECT_EQ(::write(peers[1234], "x", 1), 1);
    EXPECT_EQ(loop.callIOHandler(false, 1), 1);
    EXPECT_EQ(idle[1234]->inputs, 1);
    for (int fd : peers) ::close(fd);
}

// Wake-ups: a handler's time shortens a pass that would wait without limit,
// a later call replaces an earlier time, 0 clears it, false drops the
// handler without handleError.
TEST(TcpLoop, WakeUpTimesCallHandleTimer)
{
    rcAppContext loop;
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    CoIoMsgQDescriptor peer;
    peer.setDescriptor(sv[1]);
    CountingProbe probe(sv[0]);
    loop.registerIOHandler(&probe);

    Clock::time_point t0 = Clock::now();
    probe.wakeAt(getMonotonicTimeUs() + 200 * 1000);
    EXPECT_EQ(loop.callIOHandler(true, 0), 0);
    double waited = std::chrono::duration<double>(Clock::now() - t0).count();
    EXPECT_EQ(probe.timers, 1);
    EXPECT_GE(waited, 0.19);
    EXPECT_LT(waited, 3.0);
    EXPECT_EQ(probe.wakeTime(), 0);

    // Replaced: only the later time counts.
    probe.wakeAt(getMonotonicTimeUs() + 50 * 1000);
    probe.wakeAt(getMonotonicTimeUs() + 400 * 1000);
    EXPECT_EQ(loop.callIOHandler(false, 0), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(loop.callIOHandler(false, 0), 0);
    EXPECT_EQ(probe.timers, 1);
    // Cleared.
    probe.wakeAt(0);
    t0 = Clock::now();
    EXPECT_EQ(loop.callIOHandler(false, 1), 0);
    EXPECT_GE(std::chrono::duration<double>(Clock::now() - t0).count(), 0.9);
    EXPECT_EQ(probe.timers, 1);

    // A time set before the handler is registered holds once it is.
    loop.unregisterIOHandler(&probe);
    probe.wakeAt(getMonotonicTimeUs());
    loop.registerIOHandler(&probe);
    probe.keepOnTimer = false;
    EXPECT_EQ(loop.callIOHandler(false, 1), 0);
    EXPECT_EQ(probe.timers, 2);
    EXPECT_EQ(probe.errors, 0);
    EXPECT_EQ(loop.handlerCount(), 0u);
}

// What a handler changes outside its callbacks is seen at the next pass:
// a descriptor closed and announced with changed() gets handleError; a
// mask set to output is served.
TEST(TcpLoop, ChangesOutsideCallbacksAreSeenAtTheNextPass)
{
    rcAppContext loop;
    Wired a, b;
    loop.registerIOHandler(a.probe.get());
    loop.registerIOHandler(b.probe.get());
    EXPECT_EQ(loop.callIOHandler(false, 0), 0);

    a.probe->d_.close();
    a.probe->changed();
    b.probe->setMask(CoIoHandler::MASK_OUTPUT);
    EXPECT_EQ(loop.callIOHandler(false, 1), 1);
    EXPECT_EQ(a.probe->errors, 1);
    EXPECT_EQ(b.probe->outputs, 1);
    EXPECT_EQ(loop.handlerCount(), 1u);
}

// A hang-up on a handler that wants neither input nor output ends it with
// handleError instead of waking every pass.
TEST(TcpLoop, AHangUpNobodyReadsEndsTheHandler)
{
    rcAppContext loop;
    Wired w;
    w.probe->setMask(CoIoHandler::MASK_EXCEPT);
    loop.registerIOHandler(w.probe.get());
    EXPECT_EQ(loop.callIOHandler(false, 0), 0);
    w.peer.close();
    EXPECT_EQ(loop.callIOHandler(false, 1), 1);
    EXPECT_EQ(w.probe->errors, 1);
    EXPECT_EQ(loop.handlerCount(), 0u);
    EXPECT_EQ(loop.callIOHandler(false, 0), 0);
}

// A handler deleted while registered leaves the loop; one that outlives its
// loop is left alone.
TEST(TcpLoop, HandlersAndLoopsMayEndInEitherOrder)
{
    auto loop = std::make_unique<rcAppContext>();
    auto early = std::make_unique<Wired>();
    Wired late;
    loop->registerIOHandler(early->probe.get());
    loop->registerIOHandler(late.probe.get());
    EXPECT_EQ(loop->callIOHandler(false, 0), 0);
    early->poke();
    early.reset();
    EXPECT_EQ(loop->handlerCount(), 1u);
    EXPECT_EQ(loop->callIOHandler(false, 0), 0);
    loop.reset();
    late.poke();  // the probe is destroyed after its loop without harm
}

namespace {

// Puts a new socket pair's first end on the number `fd` (closed before, so
// free): the socket the test's peer end writes to.
int newSocketOnNumber(int fd, CoIoMsgQDescriptor& peer)
{
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    if (sv[0] != fd) {
        EXPECT_EQ(dup3(sv[0], fd, O_CLOEXEC), fd);
        ::close(sv[0]);
    }
    peer.setDescriptor(sv[1]);
    return fd;
}

}  // namespace

// A descriptor closed and replaced by a new socket that gets the same number
// is watched: the close took the old socket out of epoll, so the loop must
// register the new one, whether the close went through the descriptor or
// behind its back (then changed() tells the loop).
TEST(TcpLoop, ANewSocketUnderAReusedNumberIsWatched)
{
    for (bool throughDescriptor : {true, false}) {
        SCOPED_TRACE(throughDescriptor ? "closed through the descriptor" : "closed behind its back");
        rcAppContext loop;
        Wired w;
        loop.registerIOHandler(w.probe.get());
        EXPECT_EQ(loop.callIOHandler(false, 0), 0);
        const int number = w.probe->d_.getDescriptor();

        CoIoMsgQDescriptor peer;
        if (throughDescriptor) {
            w.probe->d_.close();
            w.probe->d_.setDescriptor(newSocketOnNumber(number, peer));
        } else {
            ::close(number);
            newSocketOnNumber(number, peer);  // the descriptor keeps its number
        }
        ASSERT_EQ(w.probe->d_.getDescriptor(), number);
        w.probe->changed();
        EXPECT_EQ(loop.callIOHandler(false, 0), 0);

        EXPECT_EQ(peer.writeAll("x", 1), 1);
        EXPECT_EQ(loop.callIOHandler(false, 1), 1);
        EXPECT_EQ(w.probe->inputs, 1);
        EXPECT_EQ(w.probe->errors, 0);
    }
}

// A handler that closes its socket in its callback and leaves the loop,
// while another reference to the same socket stays open (a dup, as a child
// between fork and exec holds it): the socket left the watch before the
// close, so nothing of it is reported again and a wait with nothing ready
// returns nothing.
TEST(TcpLoop, ASocketClosedByItsHandlerLeavesTheWatchFirst)
{
    rcAppContext loop;
    Wired w, other;
    const int kept = fcntl(w.probe->d_.getDescriptor(), F_DUPFD_CLOEXEC, 0);
    ASSERT_GE(kept, 0);
    w.probe->onInput = [&] {
        w.probe->d_.close();
        return false;
    };
    loop.registerIOHandler(w.probe.get());
    loop.registerIOHandler(other.probe.get());
    w.poke();
    w.poke();  // more than the callback reads: input stays pending on the socket
    EXPECT_EQ(loop.callIOHandler(false, 1), 1);
    EXPECT_EQ(w.probe->inputs, 1);
    EXPECT_EQ(loop.handlerCount(), 1u);
    w.peer.close();  // a hang-up on the socket too

    for (int i = 0; i < 100; ++i) ASSERT_EQ(loop.callIOHandler(false, 0), 0) << "wait " << i;
    EXPECT_EQ(w.probe->inputs, 1);
    EXPECT_EQ(loop.watchRebuilds(), 0u);
    other.poke();
    EXPECT_EQ(loop.callIOHandler(false, 1), 1);
    EXPECT_EQ(other.probe->inputs, 1);
    ::close(kept);
}

// A socket closed behind the loop's back (not through its descriptor) while
// a dup stays open keeps a registration that no number reaches: its first
// event makes the loop build its watch anew, and from then on waits with
// nothing ready return nothing while the other handlers are served.
TEST(TcpLoop, ARegistrationThatOutlivesItsSocketIsCleared)
{
    rcAppContext loop;
    Wired w, other;
    loop.registerIOHandler(w.probe.get());
    loop.registerIOHandler(other.probe.get());
    EXPECT_EQ(loop.callIOHandler(false, 0), 0);
    const int number = w.probe->d_.getDescriptor();
    const int kept = fcntl(number, F_DUPFD_CLOEXEC, 0);
    ASSERT_GE(kept, 0);
    ::close(number);
    w.probe->d_.setDescriptor(CoIoDescriptor::INVALID_ID);  // the loop cannot take it out now
    loop.unregisterIOHandler(w.probe.get());
    w.poke();

    int reported = 0;
    for (int i = 0; i < 100; ++i) reported += loop.callIOHandler(false, 0);
    EXPECT_LE(reported, 1);
    EXPECT_EQ(loop.watchRebuilds(), 1u);
    EXPECT_EQ(w.probe->inputs, 0);
    other.poke();
    EXPECT_EQ(loop.callIOHandler(false, 1), 1);
    EXPECT_EQ(other.probe->inputs, 1);
    ::close(kept);
}

// The loop's members run on its thread: once a thread ran the loop, a
// registration from another thread stops the process. The check is built
// into debug builds only, and so is this test.
#ifndef NDEBUG
TEST(TcpLoopDeathTest, MembersCalledOnAnotherThreadStopTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            rcAppContext loop;
            Wired w;
            std::thread runner([&] { loop.callIOHandler(false, 0); });
            runner.join();
            loop.registerIOHandler(w.probe.get());
        },
        "another thread than the loop's");
}
#endif
