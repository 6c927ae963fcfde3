// The I/O handler loop: waking, time limits, dropping handlers, handlers
// registered or unregistered (and deleted) during a pass, descriptor
// numbers above 1023.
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
