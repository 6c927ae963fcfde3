// The server half of the two-process socket tests: one loop thread serves
// an echo handler on a TCP listener and, when a path is given, on a socket
// file at once.
//
//   tcp_echo_tool PORTSPEC SOCKPATH|- [fork]
//
// PORTSPEC is a port request N for the single-port listener or MIN:MAX for
// the range one. Prints "READY <port> <pid>" (or "ERROR <text>") on
// standard output; ends when its standard input closes. A connection that
// sends "COUNT\n" gets the number of handlers on the loop. With "fork" each
// TCP connection is served by a child process that first sends "PID <pid>\n".
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tcp/CoIoMsgQServerHandler.h"
#include "tcp/CoIoTcpServerHandler.h"
#include "tcp/rcAppContext.h"

using namespace Vennic;

namespace {

rcAppContext* g_loop = nullptr;
std::vector<CoIoHandler*> g_dead;  // dropped handlers, deleted after the pass
std::set<CoIoHandler*> g_echoes;    // every echo handler alive, deleted at the end

class EchoHandler : public CoIoHandler {
public:
    explicit EchoHandler(CoIoDescriptor* d) : d_(d) { g_echoes.insert(this); }
    ~EchoHandler() override
    {
        g_echoes.erase(this);
        delete d_;
    }
    CoIoDescriptor* getDescriptor() override { return d_; }
    CoIoDescriptor* getSelectDescriptor() override { return d_; }
    bool handleInput() override
    {
        char buf[65536];
        int n = d_->read(buf, sizeof(buf));
        if (n <= 0) return drop();
        if (n == 6 && std::memcmp(buf, "COUNT\n", 6) == 0) {
            std::string r = std::to_string(g_loop->handlerCount()) + "\n";
            return d_->writeAll(r.data(), static_cast<int>(r.size())) >= 0 || drop();
        }
        if (d_->writeAll(buf, n) != n) return drop();
        return true;
    }
    bool handleError() override
    {
        g_dead.push_back(this);
        return true;
    }

private:
    bool drop()
    {
        g_dead.push_back(this);
        return false;
    }
    CoIoDescriptor* d_;
};

class TcpServer : public CoIoTcpServerHandler {
public:
    TcpServer(int port, bool fork) : CoIoTcpServerHandler(port, 0, 0), fork_(fork) {}
    TcpServer(int lo, int hi, bool fork) : CoIoTcpServerHandler(lo, hi, 0, 0), fork_(fork) {}
    bool forkOnConnection() override { return fork_; }
    bool handleConnection(CoIoTcpDescriptor* c) override
    {
        if (fork_) {
            // The child serves this one connection and ends.
            std::string hello = "PID " + std::to_string(getpid()) + "\n";
            c->writeAll(hello.data(), static_cast<int>(hello.size()));
            char buf[4096];
            for (;;) {
                int n = c->read(buf, sizeof(buf));
                if (n <= 0 || c->writeAll(buf, n) != n) break;
            }
            delete c;
            _exit(0);
        }
        g_loop->registerIOHandler(new EchoHandler(c));
        return true;
    }

private:
    bool fork_;
};

class SockServer : public CoIoMsgQServerHandler {
public:
    using CoIoMsgQServerHandler::CoIoMsgQServerHandler;
    bool handleConnection(CoIoMsgQDescriptor* c) override
    {
        g_loop->registerIOHandler(new EchoHandler(c));
        return true;
    }
};

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s PORTSPEC SOCKPATH|- [fork]\n", argv[0]);
        return 2;
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    signal(SIGCHLD, SIG_IGN);  // forked servers are reaped by the system
    rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    bool fork = argc > 3 && std::strcmp(argv[3], "fork") == 0;

    rcAppContext loop;
    g_loop = &loop;
    std::unique_ptr<TcpServer> tcp;
    const char* spec = argv[1];
    if (const char* colon = std::strchr(spec, ':'))
        tcp.reset(new TcpServer(std::atoi(spec), std::atoi(colon + 1), fork));
    else
        tcp.reset(new TcpServer(std::atoi(spec), fork));
    if (!tcp->getListener().isValid()) {
        std::printf("ERROR %s\n", tcp->getListener().getError().c_str());
        return 3;
    }
    loop.registerIOHandler(tcp.get());

    std::unique_ptr<CoIoMsgQServerDescriptor> sockFile;
    std::unique_ptr<SockServer> sockServer;
    if (std::strcmp(argv[2], "-") != 0) {
        sockFile.reset(new CoIoMsgQServerDescriptor(argv[2], 0777));
        if (!sockFile->isValid()) {
            std::printf("ERROR %s\n", sockFile->getError().c_str());
            return 4;
        }
        sockServer.reset(new SockServer(sockFile.get()));
        loop.registerIOHandler(sockServer.get());
    }

    std::atomic<bool> stop{false};
    std::thread loopThread([&] {
        while (!stop) {
            loop.callIOHandler(true, 0);
            for (CoIoHandler* h : g_dead) {
                loop.unregisterIOHandler(h);
                delete h;
            }
            g_dead.clear();
        }
    });
    std::printf("READY %d %d\n", tcp->getListener().getPort(), static_cast<int>(getpid()));

    char c;
    while (read(0, &c, 1) > 0) {
    }
    stop = true;
    loop.cancelCallIOHandler();
    loopThread.join();
    loop.adoptLoop();  // the handlers go on this thread now
    while (!g_echoes.empty()) delete *g_echoes.begin();
    return 0;
}
