// Discovery from a client process's point of view: the time from its start
// (fork and exec) to its first resolved daemon, with a daemon answering on
// loopback and with none (the start's two one-second attempts), beside the
// floors: one UDP datagram's round trip on loopback, and the start of the
// same program doing nothing.
//
// The program runs itself inside a network namespace it creates (loopback
// up, multicast routed over it), so no datagram leaves this run. Modes used
// inside: `daemon` (discovery server with one record, until its standard
// input closes), `client SID` (getInstance, then resolve SID; exit 0 when
// resolved), `noop`.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "VennicMulticastClient.h"
#include "VennicMulticastServer.h"
#include "network/CoNetwork.h"
#include "vennic_bench_netns.h"
#include "../../tests/vennic/node_port_holder.h"

namespace {

int runDaemon()
{
    Vennic::CoNetwork::init();
    VennicMulticastServer::createInstance(7555, VennicMulticastClient::DEFAULT_SCOPE, 1, true);
    auto* server = static_cast<VennicMulticastServer*>(VennicMulticastServer::getInstance());
    VennicDaemonInfo info;
    info.setDatabase("Quorvel");
    info.setStorageId("BENCH-SID");
    info.setIP(0, "127.0.0.1");
    info.setFrameIP(0, "127.0.0.1");
    info.setNodePort(7549);
    if (!vholder::HoldNodePort(7549)) return 1;
    server->setDaemonInfo(info);
    std::printf("READY\n");
    std::fflush(stdout);
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    VennicMulticastServer::destroyInstance();
    Vennic::CoNetwork::uninit();
    return 0;
}

int runClient(const char* sid)
{
    Vennic::CoNetwork::init();
    VennicMulticastClient* c = VennicMulticastClient::getInstance();
    VennicServerId id;
    id.setStorageId(sid);
    VennicDaemonInfo info;
    bool ok = c->resolve(id, info);
    VennicMulticastClient::destroyInstance();
    Vennic::CoNetwork::uninit();
    return ok ? 0 : 1;
}

// Runs this program with the arguments and waits; the exit status.
int runSelf(const char* mode, const char* arg = nullptr)
{
    std::string path = vbench::self();
    pid_t pid = fork();
    if (pid == 0) {
        int devnull = ::open("/dev/null", O_WRONLY);
        dup2(devnull, 1);
        dup2(devnull, 2);
        execl(path.c_str(), path.c_str(), mode, arg, static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct DaemonProcess {
    pid_t pid = -1;
    int in = -1;
    DaemonProcess()
    {
        int inPipe[2], outPipe[2];
        if (pipe(inPipe) != 0 || pipe(outPipe) != 0) return;
        std::string path = vbench::self();
        pid = fork();
        if (pid == 0) {
            dup2(inPipe[0], 0);
            dup2(outPipe[1], 1);
            ::close(inPipe[1]);
            ::close(outPipe[0]);
            execl(path.c_str(), path.c_str(), "daemon", static_cast<char*>(nullptr));
            _exit(127);
        }
        ::close(inPipe[0]);
        ::close(outPipe[1]);
        in = inPipe[1];
        char buf[16];
        (void)!::read(outPipe[0], buf, sizeof(buf));  // "READY"
        ::close(outPipe[0]);
    }
    ~DaemonProcess()
    {
        ::close(in);
        int status;
        waitpid(pid, &status, 0);
    }
};

void BM_ClientStartToResolved_Daemon(benchmark::State& state)
{
    DaemonProcess daemon;
    for (auto _ : state) {
        if (runSelf("client", "BENCH-SID") != 0) state.SkipWithError("the daemon was not resolved");
    }
}
BENCHMARK(BM_ClientStartToResolved_Daemon)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

void BM_ClientStartToResolved_NoDaemon(benchmark::State& state)
{
    for (auto _ : state) {
        if (runSelf("client", "BENCH-SID") != 1) state.SkipWithError("something answered");
    }
}
BENCHMARK(BM_ClientStartToResolved_NoDaemon)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_Floor_ProgramStart(benchmark::State& state)
{
    for (auto _ : state) runSelf("noop");
}
BENCHMARK(BM_Floor_ProgramStart)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

void BM_Floor_UdpRoundTrip(benchmark::State& state)
{
    int a = ::socket(AF_INET, SOCK_DGRAM, 0), b = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    ::bind(a, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    ::bind(b, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    sockaddr_in aa{}, bb{};
    socklen_t len = sizeof(aa);
    getsockname(a, reinterpret_cast<sockaddr*>(&aa), &len);
    len = sizeof(bb);
    getsockname(b, reinterpret_cast<sockaddr*>(&bb), &len);
    std::thread echo([&] {
        char buf[64];
        sockaddr_in from{};
        for (;;) {
            socklen_t fl = sizeof(from);
            ssize_t n = ::recvfrom(b, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &fl);
            if (n <= 0 || buf[0] == 'q') break;
            ::sendto(b, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), fl);
        }
    });
    const char msg[] = "Version 1 1Type 2 74Data 0 ";
    char buf[64];
    for (auto _ : state) {
        ::sendto(a, msg, sizeof(msg) - 1, 0, reinterpret_cast<sockaddr*>(&bb), sizeof(bb));
        ::recv(a, buf, sizeof(buf), 0);
    }
    ::sendto(a, "q", 1, 0, reinterpret_cast<sockaddr*>(&bb), sizeof(bb));
    echo.join();
    ::close(a);
    ::close(b);
}
BENCHMARK(BM_Floor_UdpRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    if (argc >= 2 && std::strcmp(argv[1], "daemon") == 0) return runDaemon();
    if (argc >= 3 && std::strcmp(argv[1], "client") == 0) return runClient(argv[2]);
    if (argc >= 2 && std::strcmp(argv[1], "noop") == 0) return 0;
    int outside = vbench::runInOwnNamespace(argc, argv);
    if (outside >= 0) return outside;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
