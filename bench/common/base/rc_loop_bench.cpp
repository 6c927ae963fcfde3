// The I/O handler loop: one loop thread echoes on one busy TCP connection
// while 0 or 2000 idle connections are registered beside it, against a raw
// blocking echo pair (a thread doing read and write on its socket), the
// floor. All traffic stays on 127.0.0.1.
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tcp/CoIoTcpServerHandler.h"
#include "tcp/rcAppContext.h"

using namespace Vennic;

namespace {

// Times 64-byte round trips through the handler loop and through a plain blocking thread, with the
// same client code driving both. On the loop thread, Server wraps each new connection in an Echo
// and registers it with the loop that runs the listener. The client thread follows progress
// through the atomic accepted count, and timing starts only when the idle connections are all in.
class Echo : public CoIoHandler {
public:
    explicit Echo(CoIoTcpDescriptor* d) : d_(d) {}
    CoIoDescriptor* getDescriptor() override { return d_.get(); }
    CoIoDescriptor* getSelectDescriptor() override { return d_.get(); }
    bool handleInput() override
    {
        char buf[4096];
        // One read may return only part of a message. The piece is echoed as it is, and the
        // client's readAll puts the 64 bytes together.
        int n = d_->read(buf, sizeof(buf));
        return n > 0 && d_->writeAll(buf, n) == n;
    }

private:
    std::unique_ptr<CoIoTcpDescriptor> d_;
};

class Server : public CoIoTcpServerHandler {
public:
    explicit Server(rcAppContext& loop) : CoIoTcpServerHandler(-1, 0, 0), loop_(loop) {}
    bool handleConnection(CoIoTcpDescriptor* c) override
    {
        echoes_.emplace_back(new Echo(c));
        // The loop gets a raw pointer. It stays good when the vector grows, because only the
        // unique_ptrs move, not the Echo objects.
        loop_.registerIOHandler(echoes_.back().get());
        // Counted after registration, so a thread that sees the new count knows the handler is
        // already in the loop.
        ++accepted;
        return true;
    }
    std::atomic<int> accepted{0};

private:
    rcAppContext& loop_;
    std::vector<std::unique_ptr<Echo>> echoes_;
};

// A loop thread with a listener; clients connect to port().
struct LoopServer {
    LoopServer() : server(loop)
    {
        loop.registerIOHandler(&server);
        // Started in the constructor body, when all members, stop included, are initialised.
        thread = std::thread([this] {
            while (!stop) loop.callIOHandler(true, 0);
        });
    }
    ~LoopServer()
    {
        // Set before the cancel, so that a loop call ended by it finds stop true and the thread
        // can be joined.
        stop = true;
        loop.cancelCallIOHandler();
        thread.join();
    }
    int port() { return server.getListener().getPort(); }
    rcAppContext loop;
    Server server;
    std::atomic<bool> stop{false};
    std::thread thread;
};

void roundTrips(benchmark::State& state, CoIoDescriptor& c)
{
    char msg[64] = "ping";
    char back[64];
    for (auto _ : state) {
        if (c.writeAll(msg, sizeof(msg)) != sizeof(msg) || c.readAll(back, sizeof(back)) != sizeof(back)) {
            state.SkipWithError("echo failed");
            break;
        }
    }
}

void BM_LoopEcho(benchmark::State& state)
{
    rlimit rl;
    getrlimit(RLIMIT_NOFILE, &rl);
    // Both ends of a connection live in this process, so 2000 idle ones take over 4000
    // descriptors.
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
    const int idleCount = static_cast<int>(state.range(0));
    LoopServer srv;
    std::vector<std::unique_ptr<CoIoTcpDescriptor>> idle;
    for (int i = 0; i < idleCount; ++i) {
        idle.emplace_back(new CoIoTcpDescriptor("127.0.0.1", srv.port(), 0, 0, 10));
        // The backlog is 5 and one connection is accepted a pass.
        while (srv.server.accepted < i - 2) std::this_thread::yield();
    }
    while (srv.server.accepted < idleCount) std::this_thread::yield();
    CoIoTcpDescriptor busy("127.0.0.1", srv.port(), 0, 0, 10);
    roundTrips(state, busy);
    // The two extra handlers are the listener and the busy connection: 2000 idle ones give 2002.
    state.counters["registered"] = idleCount + 2;
}
BENCHMARK(BM_LoopEcho)->Arg(0)->Arg(2000)->UseRealTime();

void BM_Floor_BlockingEchoPair(benchmark::State& state)
{
    CoIoTcpServerDescriptor listener(-1, 0, 0);
    CoIoTcpDescriptor client("127.0.0.1", listener.getPort(), 0, 0, 10);
    int fd = -1;
    while ((fd = accept(listener.getDescriptor(), nullptr, nullptr)) < 0) std::this_thread::yield();
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    std::thread echo([fd] {
        char buf[4096];
        ssize_t n;
        while ((n = read(fd, buf, sizeof(buf))) > 0)
            if (write(fd, buf, static_cast<size_t>(n)) != n) break;
    });
    roundTrips(state, client);
    // Ends the echo thread's blocking read. The descriptor is closed only after the join, so the
    // thread never uses a closed number.
    shutdown(fd, SHUT_RDWR);
    echo.join();
    close(fd);
}
BENCHMARK(BM_Floor_BlockingEchoPair)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
