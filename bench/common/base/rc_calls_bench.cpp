// Remote calls end to end, each figure beside its floor measured in the
// same run between the same two processes:
//   - a synchronous "_ping" through rcAPI and a server context, with 1 and
//     8 clients on the one context (one loop thread), beside a raw 1-byte
//     TCP ping-pong (the serving process echoes with a thread per
//     connection), and beside the same ping-pong answered by one thread
//     that polls every connection (the shape of a context's loop);
//   - what a CGI program pays per request: a fresh process that starts,
//     connects, logs in and makes one call, beside a fresh process that
//     connects, writes one byte and reads it back.
// The serving process is this program started as "rc_calls_bench serve".
// All traffic stays on 127.0.0.1.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "rcApi/rcAPI.h"
#include "rcApi/rcServerContext.h"

using namespace Vennic;

namespace {

const unsigned kTimeout = 10000;
std::string g_self;
int g_rcPort = -1;
int g_rawPort = -1;
int g_pollPort = -1;

int connectTo(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        close(fd);
        return -1;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return fd;
}

bool pingPong(int fd)
{
    char c = 'p';
    return write(fd, &c, 1) == 1 && read(fd, &c, 1) == 1;
}

// ---------------------------------------------------------------- serving process

int listenLoopback(int& port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(fd, 64) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return -1;
    port = ntohs(a.sin_port);
    return fd;
}

// One thread answers every connection: poll, then read and write each
// ready one.
void pollEcho(int listener)
{
    std::vector<pollfd> fds{{listener, POLLIN, 0}};
    for (;;) {
        if (poll(fds.data(), fds.size(), -1) <= 0) continue;
        for (size_t i = fds.size(); i-- > 1;) {
            if (fds[i].revents == 0) continue;
            char b[64];
            ssize_t n = read(fds[i].fd, b, sizeof(b));
            if (n <= 0 || write(fds[i].fd, b, static_cast<size_t>(n)) != n) {
                close(fds[i].fd);
                fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(i));
            }
        }
        if (fds[0].revents & POLLIN) {
            int c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0) {
                int one = 1;
                setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
                fds.push_back({c, POLLIN, 0});
            }
        }
    }
}

int serve()
{
    rcServerContext ctx(-1);
    if (!ctx.isValid()) return 3;
    int rawPort = -1, pollPort = -1;
    int raw = listenLoopback(rawPort);
    int polled = listenLoopback(pollPort);
    if (raw < 0 || polled < 0) return 4;
    std::thread(pollEcho, polled).detach();
    std::thread([raw] {
        for (;;) {
            int c = accept4(raw, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            int one = 1;
            setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
            std::thread([c] {
                char b[64];
                ssize_t n;
                while ((n = read(c, b, sizeof(b))) > 0)
                    if (write(c, b, static_cast<size_t>(n)) != n) break;
                close(c);
            }).detach();
        }
    }).detach();
    std::atomic<bool> stop{false};
    std::thread loop([&] {
        while (!stop) ctx.callIOHandler(true, 0);
    });
    std::printf("READY %d %d %d\n", ctx.getPort(), rawPort, pollPort);
    std::fflush(stdout);
    char c;
    while (read(0, &c, 1) > 0) {
    }
    stop = true;
    ctx.cancelCallIOHandler();
    loop.join();
    _exit(0);
}

// ---------------------------------------------------------------- fresh processes

int cgi(int port)
{
    rcAPI api;
    std::string r;
    return api.connect("127.0.0.1", port, kTimeout) && api.call(0, "_ping", "", true, r, kTimeout) ? 0 : 1;
}

int rawCgi(int port)
{
    int fd = connectTo(port);
    return fd >= 0 && pingPong(fd) ? 0 : 1;
}

bool runFresh(const char* mode, int port)
{
    pid_t pid = fork();
    if (pid == 0) {
        std::string p = std::to_string(port);
        execl(g_self.c_str(), g_self.c_str(), mode, p.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// ---------------------------------------------------------------- benchmarks

void rawPingPong(benchmark::State& state, int port)
{
    int fd = connectTo(port);
    for (auto _ : state)
        if (!pingPong(fd)) state.SkipWithError("raw ping-pong failed");
    close(fd);
    state.SetItemsProcessed(state.iterations());
}

void BM_RawPingPong(benchmark::State& state)
{
    rawPingPong(state, g_rawPort);
}
BENCHMARK(BM_RawPingPong)->Threads(1)->Threads(8)->UseRealTime();

void BM_RawPingPongOnePollThread(benchmark::State& state)
{
    rawPingPong(state, g_pollPort);
}
BENCHMARK(BM_RawPingPongOnePollThread)->Threads(1)->Threads(8)->UseRealTime();

void BM_RcPing(benchmark::State& state)
{
    rcAPI api;
    if (!api.connect("127.0.0.1", g_rcPort, kTimeout)) {
        state.SkipWithError(api.getErrorText().c_str());
        return;
    }
    std::string r;
    for (auto _ : state)
        if (!api.call(0, "_ping", "", true, r, kTimeout)) state.SkipWithError(r.c_str());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RcPing)->Threads(1)->Threads(8)->UseRealTime();

void BM_FreshProcessRaw(benchmark::State& state)
{
    for (auto _ : state)
        if (!runFresh("rawcgi", g_rawPort)) state.SkipWithError("raw process failed");
}
BENCHMARK(BM_FreshProcessRaw)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3);

void BM_FreshProcessCgi(benchmark::State& state)
{
    for (auto _ : state)
        if (!runFresh("cgi", g_rcPort)) state.SkipWithError("cgi process failed");
}
BENCHMARK(BM_FreshProcessCgi)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3);

}  // namespace

int main(int argc, char** argv)
{
    if (argc >= 2 && std::strcmp(argv[1], "serve") == 0) return serve();
    if (argc >= 3 && std::strcmp(argv[1], "cgi") == 0) return cgi(std::atoi(argv[2]));
    if (argc >= 3 && std::strcmp(argv[1], "rawcgi") == 0) return rawCgi(std::atoi(argv[2]));

    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0) return 2;
    self[n] = '\0';
    g_self = self;

    // The serving process; its standard input closing ends it.
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return 2;
    pid_t server = fork();
    if (server == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        execl(self, self, "serve", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    char line[128] = {};
    size_t got = 0;
    while (got < sizeof(line) - 1) {
        pollfd p{out[0], POLLIN, 0};
        if (poll(&p, 1, 10000) <= 0 || read(out[0], line + got, 1) != 1 || line[got] == '\n') break;
        ++got;
    }
    if (std::sscanf(line, "READY %d %d %d", &g_rcPort, &g_rawPort, &g_pollPort) != 3) {
        std::fprintf(stderr, "the serving process did not start: %s\n", line);
        return 2;
    }

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    close(in[1]);
    int status = 0;
    waitpid(server, &status, 0);
    return 0;
}
