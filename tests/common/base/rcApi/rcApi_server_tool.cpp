// The serving process of the two-process remote-call tests and benchmarks.
//
//   rcApi_server_tool PORT [--stall-ms N] [--line-after N]
//   rcApi_server_tool PORT --legacy plain|quoted|deny
//
// Prints "READY <port> <pid>" (or "ERROR <text>") and serves until its
// standard input closes. Methods (object 0 unless said):
//   concat (string s, int n)  -> unquoted s + "/" + n
//   fail ()                   -> throws "broken on purpose"
//   touch ()                  -> counts the call
//   count ()                  -> the number of touch calls run
//   whoami ()                 -> claimed user|peer uid|peer user|peer address
//   objname () on object 7    -> the object's name
//   later (int ms, string v)  -> delayed result: v, answered ms later
//   big (int n)               -> n bytes of "x"
//   serial ()                 -> the caller's connection serial
//   alive (int serial)        -> whether that connection is still open
// A login claiming the user "refused-user" is refused by onLogin.
//
// --legacy runs a peer of an older kind instead, without a login method:
// "plain" answers the login "Unknown method: _login", "quoted" answers
// "Unknown method: '_login'.", "deny" answers "go away"; every other
// command is answered "ok pong".
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "osal/CoException.h"
#include "rcApi/rcServerContext.h"

using namespace Vennic;

namespace {

std::atomic<int> g_touches{0};

// Delayed answers: a timer thread moves due ones to `due_` and wakes the
// loop, whose thread sends them.
struct Later {
    uint32_t serial;
    std::chrono::steady_clock::time_point when;
    std::string value;
};

class Server : public rcServerContext {
public:
    explicit Server(int port) : rcServerContext(port) {}

    bool onLogin(rcConnectionInfo& info) override
    {
        return std::strcmp(info.getUserName(), "refused-user") != 0;
    }

    void schedule(uint32_t serial, int ms, const std::string& value)
    {
        std::lock_guard<std::mutex> g(lock_);
        waiting_.push_back({serial, std::chrono::steady_clock::now() + std::chrono::milliseconds(ms), value});
        cv_.notify_all();
    }

    // Timer thread.
    void runTimer(const std::atomic<bool>& stop)
    {
        std::unique_lock<std::mutex> g(lock_);
        while (!stop) {
            auto now = std::chrono::steady_clock::now();
            bool moved = false;
            for (auto it = waiting_.begin(); it != waiting_.end();) {
                if (it->when <= now) {
                    due_.push_back(*it);
                    it = waiting_.erase(it);
                    moved = true;
                } else {
                    ++it;
                }
            }
            if (moved) cancelCallIOHandler();
            cv_.wait_for(g, std::chrono::milliseconds(10));
        }
    }

    // Loop thread, after each pass.
    void sendDue()
    {
        std::deque<Later> ready;
        {
            std::lock_guard<std::mutex> g(lock_);
            ready.swap(due_);
        }
        for (const Later& l : ready) delayedReturn(l.serial, true, l.value.c_str());
    }

private:
    std::mutex lock_;
    std::condition_variable cv_;
    std::vector<Later> waiting_;
    std::deque<Later> due_;
};

Server* g_server = nullptr;

bool concat(void*, const rcMethod&, const rcParam::Array& p, rcParam& r)
{
    r.setStr(rcParamString::unquote(p[0].toStr().c_str()) + "/" + std::to_string(p[1].getInt()));
    return true;
}

bool fail(void*, const rcMethod&, const rcParam::Array&, rcParam&)
{
    CO_RAISE("broken on purpose", "%s", "");
}

bool touch(void*, const rcMethod&, const rcParam::Array&, rcParam&)
{
    ++g_touches;
    return true;
}

bool count(void*, const rcMethod&, const rcParam::Array&, rcParam& r)
{
    r.setInt(g_touches);
    return true;
}

bool whoami(void*, const rcMethod& m, const rcParam::Array&, rcParam& r)
{
    rcServerContext::Client* c = m.getOwner()->getCurrentClient();
    if (c == nullptr) {
        m.setErrorText("no current client");
        return false;
    }
    std::string uid = c->isPeerUidKnown() ? std::to_string(c->getPeerUid()) : "?";
    r.setStr(std::string(c->getConnectionInfo().getUserName()) + "|" + uid + "|" + c->getPeerUserName() + "|" +
             c->getPeerAddress());
    return true;
}

bool objname(void* object, const rcMethod& m, const rcParam::Array&, rcParam& r)
{
    if (object == nullptr) {
        m.setErrorText("no object");
        return false;
    }
    r.setStr(*static_cast<std::string*>(object));
    return true;
}

bool later(void*, const rcMethod& m, const rcParam::Array& p, rcParam&)
{
    g_server->schedule(m.getOwner()->getCurrentSerial(), p[0].getInt(),
                       rcParamString::unquote(p[1].toStr().c_str()));
    return true;
}

bool big(void*, const rcMethod&, const rcParam::Array& p, rcParam& r)
{
    r.setStr(std::string(static_cast<size_t>(p[0].getInt() > 0 ? p[0].getInt() : 0), 'x'));
    return true;
}

bool serial(void*, const rcMethod& m, const rcParam::Array&, rcParam& r)
{
    r.setInt(static_cast<int>(m.getOwner()->getCurrentSerial()));
    return true;
}

bool alive(void*, const rcMethod& m, const rcParam::Array& p, rcParam& r)
{
    r.setBool(m.getOwner()->isClientAlive(static_cast<uint32_t>(p[0].getInt())));
    return true;
}

const rcParam::Decl kConcat[] = {{&rcParamString::TYPE, "s"}, {&rcParamInt::TYPE, "n"}, {nullptr, nullptr}};
const rcParam::Decl kLater[] = {{&rcParamInt::TYPE, "ms"}, {&rcParamString::TYPE, "v"}, {nullptr, nullptr}};
const rcParam::Decl kBig[] = {{&rcParamInt::TYPE, "n"}, {nullptr, nullptr}};

void waitForStdinEnd()
{
    char c;
    while (read(0, &c, 1) > 0) {
    }
}

// A peer of an older kind: plain sockets, one thread per connection.
int runLegacy(int port, const std::string& mode)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(fd, 16) != 0) {
        std::printf("ERROR %s\n", std::strerror(errno));
        return 3;
    }
    std::string loginAnswer = mode == "plain"    ? "error Unknown method: _login\n"
                              : mode == "quoted" ? "error Unknown method: '_login'.\n"
                                                 : "error go away\n";
    std::thread([fd, loginAnswer] {
        for (;;) {
            int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            std::thread([c, loginAnswer] {
                std::string line;
                char b;
                while (read(c, &b, 1) == 1) {
                    if (b != '\n') {
                        line += b;
                        continue;
                    }
                    const std::string& answer =
                        line.find(" _login ") != std::string::npos ? loginAnswer : std::string("ok pong\n");
                    if (line.compare(0, 5, "sync ") == 0 &&
                        write(c, answer.data(), answer.size()) != static_cast<ssize_t>(answer.size()))
                        break;
                    line.clear();
                }
                close(c);
            }).detach();
        }
    }).detach();
    std::printf("READY %d %d\n", port, static_cast<int>(getpid()));
    waitForStdinEnd();
    _exit(0);  // the detached threads go with the process
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PORT [--stall-ms N] [--line-after N] [--legacy MODE]\n", argv[0]);
        return 2;
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    int port = std::atoi(argv[1]);
    int stallMs = rcServerContext::REPLY_STALL_MS;
    size_t lineAfter = rcServerContext::MAX_LINE_AFTER_LOGIN;
    for (int i = 2; i + 1 < argc; i += 2) {
        std::string opt = argv[i];
        if (opt == "--legacy") return runLegacy(port, argv[i + 1]);
        if (opt == "--stall-ms") stallMs = std::atoi(argv[i + 1]);
        if (opt == "--line-after") lineAfter = std::strtoul(argv[i + 1], nullptr, 10);
    }

    Server server(port);
    g_server = &server;
    if (!server.isValid()) {
        std::printf("ERROR %s\n", server.getListener().getError().c_str());
        return 3;
    }
    server.setReplyStallLimit(stallMs);
    server.setLineLimits(rcServerContext::MAX_LINE_BEFORE_LOGIN, lineAfter);
    std::string seven = "seven";
    server.registerObject(7, &seven);
    server.registerMethod(rcMethod(&server, "concat", concat, &rcParamString::TYPE, kConcat, false));
    server.registerMethod(rcMethod(&server, "fail", fail, &rcParamVoid::TYPE, rcMethod::dudParamList_, false));
    server.registerMethod(rcMethod(&server, "touch", touch, &rcParamVoid::TYPE, rcMethod::dudParamList_, false));
    server.registerMethod(rcMethod(&server, "count", count, &rcParamInt::TYPE, rcMethod::dudParamList_, false));
    server.registerMethod(rcMethod(&server, "whoami", whoami, &rcParamString::TYPE, rcMethod::dudParamList_, false));
    server.registerMethod(rcMethod(&server, "objname", objname, &rcParamString::TYPE, rcMethod::dudParamList_, false));
    server.registerMethod(rcMethod(&server, "later", later, &rcParamString::TYPE, kLater, true));
    server.registerMethod(rcMethod(&server, "big", big, &rcParamString::TYPE, kBig, false));
    server.registerMethod(rcMethod(&server, "serial", serial, &rcParamInt::TYPE, rcMethod::dudParamList_, false));
    server.registerMethod(rcMethod(&server, "alive", alive, &rcParamBool::TYPE, kBig, false));

    std::atomic<bool> stop{false};
    std::thread timer([&] { server.runTimer(stop); });
    std::thread loop([&] {
        while (!stop) {
            server.callIOHandler(true, 0);
            server.sendDue();
        }
    });
    std::printf("READY %d %d\n", server.getPort(), static_cast<int>(getpid()));
    waitForStdinEnd();
    stop = true;
    server.cancelCallIOHandler();
    loop.join();
    timer.join();
    return 0;
}
