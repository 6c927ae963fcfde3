// Floods of another local account against a port on loopback, from many
// addresses, held open in a child process that runs as that account.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "account_child.h"

namespace qvnode {

// Connections of another local account: a child process running as `uid`
// connects `count` times, to the ports in turn, from 127.0.1.1 up to
// 127.0.1.<addresses> in turn, in batches of `batch`, sending `login` on
// the node port's connections when given. It reads what the manager
// answers: a connection answered "busy", or ended, is closed; the others
// are held until the flood ends. The child ends by itself after two minutes
// at the latest.
// Where a flood's connections come from when not from 127.0.1.x of this
// host: the network namespace of the process `netnsHolder` (another host),
// the source addresses in turn, the target address.
struct FloodRoute {
    pid_t netnsHolder = 0;
    std::vector<std::string> sources;
    std::string target = "127.0.0.1";
};

class AccountFlood {
public:
    struct Counts {
        int failed = -1;  // connects that did not complete
        int busy = -1;    // answered "error busy" and ended
        int ended = -1;   // ended without that answer
        int open = -1;    // held open
    };

    using Route = FloodRoute;

    AccountFlood(uid_t uid, std::vector<int> ports, int count, int addresses, const std::string& login = "",
                 int batch = 500, const Route& route = Route())
    {
        int ask[2], answer[2];
        if (::pipe2(ask, O_CLOEXEC) != 0 || ::pipe2(answer, O_CLOEXEC) != 0)
            return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ask[1]);
            ::close(answer[0]);
            ::alarm(120);
            Run(uid, ports, count, addresses, login, batch, route, ask[0], answer[1]);
            ::_exit(0);
        }
        ::close(ask[0]);
        ::close(answer[1]);
        ask_ = ask[1];
        answer_ = answer[0];
    }
    ~AccountFlood()
    {
        if (ask_ >= 0)
            ::close(ask_);  // the child closes its connections and ends
        if (answer_ >= 0)
            ::close(answer_);
        qvnode::EndChild(pid_, 10000);
    }
    AccountFlood(const AccountFlood&) = delete;
    AccountFlood& operator=(const AccountFlood&) = delete;

    bool started() const { return pid_ > 0; }

    // What the connections came to once the answers stopped coming (waits
    // at most a minute).
    Counts Report()
    {
        Counts c;
        if (ask_ < 0 || ::write(ask_, "r", 1) != 1)
            return c;
        pollfd p{answer_, POLLIN, 0};
        if (::poll(&p, 1, 60000) != 1 || ::read(answer_, &c, sizeof c) != static_cast<ssize_t>(sizeof c))
            return Counts{};
        return c;
    }

private:
    // The child's part: system calls only, no test assertion.
    static void Run(uid_t uid, const std::vector<int>& ports, int count, int addresses, const std::string& login,
                    int batch, const Route& route, int ask, int answer)
    {
        if (route.netnsHolder > 0) {
            const int ns = ::open(("/proc/" + std::to_string(route.netnsHolder) + "/ns/net").c_str(), O_RDONLY);
            if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0)
                ::_exit(5);
            ::close(ns);
        }
        std::vector<in_addr> sources;
        for (const std::string& text : route.sources) {
            in_addr a{};
            if (::inet_pton(AF_INET, text.c_str(), &a) == 1)
                sources.push_back(a);
        }
        in_addr target{};
        ::inet_pton(AF_INET, route.target.c_str(), &target);
        if (!qvnode::BecomeAccount(uid))
            ::_exit(3);
        struct Conn {
            int fd;
            std::string seen;
        };
        std::vector<Conn> open;
        Counts c;
        c.failed = c.busy = c.ended = 0;
        // Reads the answers that came; returns when none came for quietMs.
        auto collect = [&](int quietMs) {
            for (;;) {
                std::vector<pollfd> fds;
                for (const Conn& k : open)
                    fds.push_back({k.fd, POLLIN, 0});
                if (fds.empty() || ::poll(fds.data(), fds.size(), quietMs) <= 0)
                    return;
                std::vector<Conn> kept;
                for (size_t i = 0; i < open.size(); ++i) {
                    Conn& k = open[i];
                    if (fds[i].revents == 0) {
                        kept.push_back(std::move(k));
                        continue;
                    }
                    char buf[256];
                    ssize_t n = ::recv(k.fd, buf, sizeof buf, MSG_DONTWAIT);
                    if (n > 0) {
                        k.seen.append(buf, static_cast<size_t>(n));
                        kept.push_back(std::move(k));
                        continue;
                    }
                    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                        kept.push_back(std::move(k));
                        continue;
                    }
                    ++(k.seen.find("error busy\n") != std::string::npos ? c.busy : c.ended);
                    ::close(k.fd);
                }
                open.swap(kept);
            }
        };
        for (int i = 0; i < count; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in from{};
            from.sin_family = AF_INET;
            from.sin_addr.s_addr = htonl((127u << 24) | (1u << 8) | static_cast<unsigned>(i % addresses + 1));
            if (!sources.empty())
                from.sin_addr = sources[static_cast<size_t>(i) % sources.size()];
            sockaddr_in to{};
            to.sin_family = AF_INET;
            const int port = ports[static_cast<size_t>(i) % ports.size()];
            to.sin_port = htons(static_cast<uint16_t>(port));
            to.sin_addr = target;
            if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
                ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
                ++c.failed;
                if (fd >= 0)
                    ::close(fd);
                continue;
            }
            if (!login.empty() && port == ports.front())
                ::send(fd, login.data(), login.size(), MSG_NOSIGNAL);
            open.push_back({fd, ""});
            if ((i + 1) % batch == 0)
                collect(200);
        }
        for (;;) {
            char what = 0;
            if (::read(ask, &what, 1) != 1)
                break;  // the flood ends
            collect(1000);
            c.open = static_cast<int>(open.size());
            if (::write(answer, &c, sizeof c) != static_cast<ssize_t>(sizeof c))
                break;
        }
        for (const Conn& k : open)
            ::close(k.fd);
    }

    pid_t pid_ = -1;
    int ask_ = -1;
    int answer_ = -1;
};

}  // namespace qvnode
