// Pieces of the discovery tests: a discovery party (vennic_discovery_tool)
// as a child process driven over pipes, possibly inside a second network
// namespace joined to this one by a veth pair, and a plain UDP socket that
// sends requests and captures datagrams.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace vdisc {

// One discovery party. Its output is read by a thread of its own; answers
// ("@@ ...") and log lines are kept apart.
class Party {
public:
    // The command runs under /bin/sh -c, so it may set variables or enter a
    // namespace before it execs the tool.
    explicit Party(const std::string& command)
    {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            dup2(out[1], 2);
            setpgid(0, 0);
            execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        stdin_ = in[1];
        stdout_ = out[0];
        reader_ = std::thread([this] { readLoop(); });
    }
    ~Party()
    {
        kill(SIGKILL);
        if (stdin_ >= 0) ::close(stdin_);
        if (reader_.joinable()) reader_.join();
        if (stdout_ >= 0) ::close(stdout_);
    }
    Party(const Party&) = delete;
    Party& operator=(const Party&) = delete;

    static std::string tool() { return qvtest::ToolPath("vennic_discovery_tool"); }

    void send(const std::string& line)
    {
        std::string l = line + "\n";
        (void)!::write(stdin_, l.data(), l.size());
    }
    // The next answer that starts with "@@ " + prefix, waiting up to limit.
    std::string expect(const std::string& prefix, std::chrono::milliseconds limit = std::chrono::seconds(15))
    {
        std::string found;
        qvtest::WaitFor(
            [&] {
                std::lock_guard<std::mutex> g(lock_);
                for (size_t i = taken_; i < answers_.size(); ++i) {
                    if (answers_[i].rfind(prefix, 0) == 0) {
                        found = answers_[i];
                        taken_ = i + 1;
                        return true;
                    }
                }
                return false;
            },
            limit);
        return found;
    }
    // Sends the command and returns its answer.
    std::string ask(const std::string& command, const std::string& prefix)
    {
        send(command);
        return expect(prefix);
    }
    // Log lines that contain the text.
    int logCount(const std::string& text)
    {
        std::lock_guard<std::mutex> g(lock_);
        int n = 0;
        for (const std::string& l : log_)
            if (l.find(text) != std::string::npos) ++n;
        return n;
    }
    std::string output()
    {
        std::lock_guard<std::mutex> g(lock_);
        std::string s;
        for (const std::string& l : all_) s += l + "\n";
        return s;
    }
    // Asks it to quit and waits for its end; the exit status.
    int quit()
    {
        send("quit");
        return wait();
    }
    int wait()
    {
        if (pid_ <= 0) return -1;
        int status = -1;
        bool done = qvtest::WaitFor([&] { return waitpid(pid_, &status, WNOHANG) == pid_; },
                                    std::chrono::seconds(20));
        if (!done) return -1;
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    void kill(int sig)
    {
        if (pid_ <= 0) return;
        ::kill(-pid_, sig);
        if (sig == SIGKILL) {
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

private:
    void readLoop()
    {
        std::string line;
        char c;
        while (::read(stdout_, &c, 1) == 1) {
            if (c != '\n') {
                line += c;
                continue;
            }
            std::lock_guard<std::mutex> g(lock_);
            all_.push_back(line);
            if (line.rfind("@@ ", 0) == 0)
                answers_.push_back(line.substr(3));
            else
                log_.push_back(line);
            line.clear();
        }
    }

    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    std::thread reader_;
    std::mutex lock_;
    std::vector<std::string> answers_, log_, all_;
    size_t taken_ = 0;
};

// A second network namespace, joined to this one by the veth pair vnA
// (10.77.0.1, here) and vnB (10.77.0.2, there), in which a command runs
// (it is exec'd once vnB is up, with the group routed over vnB).
class SecondHost {
public:
    explicit SecondHost(const std::string& command)
        : dir_("host2"),
          party_("exec unshare -n sh -c 'echo $$ > " + dir_.file("pid") +
                 "; i=0; while ! ip link show vnB >/dev/null 2>&1; do sleep 0.05; i=$((i+1)); "
                 "[ $i -gt 400 ] && exit 3; done; "
                 "ip link set lo up && ip addr add 10.77.0.2/24 dev vnB && ip link set vnB up && "
                 "ip link set vnB multicast on && ip route add 224.0.0.0/4 dev vnB && "
                 "echo up > " + dir_.file("ready") + " && " + command + "'")
    {
    }
    // Waits for the namespace, makes the pair and waits until the second
    // host has its address and routes (it can send from then on); false
    // when any of it failed.
    bool join()
    {
        bool started = qvtest::WaitFor([&] {
            pid_ = qvtest::ReadFile(dir_.file("pid"));
            return !pid_.empty() && pid_.back() == '\n';
        });
        if (!started) return false;
        pid_.pop_back();
        if (qvtest::RunCommand("ip link add vnA type veth peer name vnB netns " + pid_ +
                               " && ip addr add 10.77.0.1/24 dev vnA && ip link set vnA up") != 0)
            return false;
        return qvtest::WaitFor([&] { return qvtest::ReadFile(dir_.file("ready")) == "up\n"; },
                               std::chrono::seconds(25));
    }
    // Runs a shell command inside the second namespace; its exit status.
    int run(const std::string& command)
    {
        return qvtest::RunCommand("nsenter -t " + pid_ + " -n sh -c '" + command + "'");
    }
    Party& party() { return party_; }
    std::string file(const std::string& name) const { return dir_.file(name); }

private:
    qvtest::ScratchDir dir_;
    Party party_;
    std::string pid_;
};

// A plain UDP socket: sends datagrams and receives what reaches it.
class Udp {
public:
    // Bound to address:port (port 0: the system picks); with reuse, several
    // sockets may share the port (the discovery port, for capturing).
    Udp(const char* address, int port, bool reuse = false)
    {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int on = 1;
        if (reuse) setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, address, &a.sin_addr);
        bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    }
    ~Udp() { ::close(fd_); }
    bool bound() const { return bound_; }

    // Joins 224.0.0.1 on the interface with this address.
    bool join(const char* interfaceAddress)
    {
        ip_mreq m{};
        inet_pton(AF_INET, "224.0.0.1", &m.imr_multiaddr);
        inet_pton(AF_INET, interfaceAddress, &m.imr_interface);
        return setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof(m)) == 0;
    }
    bool sendTo(const std::string& data, const char* address, int port)
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, address, &a.sin_addr);
        return ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a)) ==
               static_cast<ssize_t>(data.size());
    }
    struct Received {
        std::string data;
        std::string from;
        int port = 0;
    };
    // The next datagram that contains the text, waiting up to limit.
    bool receive(Received& r, std::chrono::milliseconds limit, const std::string& contains = "")
    {
        return ReceiveUntil(fd_, limit, [&] {
            char buf[70000];
            sockaddr_in from{};
            socklen_t len = sizeof(from);
            ssize_t n = ::recvfrom(fd_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 0) return false;
            r.data.assign(buf, static_cast<size_t>(n));
            char text[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, &from.sin_addr, text, sizeof(text));
            r.from = text;
            r.port = ntohs(from.sin_port);
            return contains.empty() || r.data.find(contains) != std::string::npos;
        });
    }

    // Calls take() whenever fd is readable until it returns true (then
    // true) or the limit has passed (then false).
    template <class Take>
    static bool ReceiveUntil(int fd, std::chrono::milliseconds limit, Take take)
    {
        auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            if (take()) return true;
        }
    }

private:
    int fd_ = -1;
    bool bound_ = false;
};

// Sees every IPv4 UDP datagram sent to a port on this namespace's
// interfaces, without binding the port (the daemon holds the discovery
// port alone): a packet socket, each datagram once, as it is received.
class Capture {
public:
    explicit Capture(int port) : port_(port)
    {
        fd_ = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP));
    }
    ~Capture()
    {
        if (fd_ >= 0) ::close(fd_);
    }
    bool bound() const { return fd_ >= 0; }

    // The next datagram to the port that contains the text, waiting up to
    // limit.
    bool receive(Udp::Received& r, std::chrono::milliseconds limit, const std::string& contains = "")
    {
        return Udp::ReceiveUntil(fd_, limit, [&] {
            unsigned char buf[70000];
            sockaddr_ll from{};
            socklen_t len = sizeof(from);
            ssize_t n = ::recvfrom(fd_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
            // Loopback shows each packet twice: going out and coming in.
            if (n < 28 || from.sll_pkttype == PACKET_OUTGOING) return false;
            const size_t ipLength = static_cast<size_t>(buf[0] & 0x0f) * 4;
            if ((buf[0] >> 4) != 4 || buf[9] != IPPROTO_UDP || static_cast<size_t>(n) < ipLength + 8) return false;
            const unsigned char* udp = buf + ipLength;
            if (((udp[2] << 8) | udp[3]) != port_) return false;
            r.data.assign(reinterpret_cast<const char*>(udp + 8), static_cast<size_t>(n) - ipLength - 8);
            char text[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, buf + 12, text, sizeof(text));
            r.from = text;
            r.port = (udp[0] << 8) | udp[1];
            return contains.empty() || r.data.find(contains) != std::string::npos;
        });
    }

private:
    int fd_ = -1;
    int port_;
};

constexpr uid_t kNobody = 65534;

// Runs body in a child process as the account nobody (no other groups);
// the child's pid. Its exit status is what body returns (3: the account
// could not be taken). The body makes system calls only: the parent has
// threads.
template <class Body>
pid_t AsNobody(Body body)
{
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
            ::setresuid(kNobody, kNobody, kNobody) != 0)
            ::_exit(3);
        ::_exit(body());
    }
    return child;
}

// A UDP socket as someone who wants to share a port makes it: both reuse
// flags set, bound to address:port (0: any); -1 when the bind fails.
inline int BoundBeside(const char* address, int port)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address, &a.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    ::close(fd);
    return -1;
}

}  // namespace vdisc
