// The attacks of the node port benchmark (bench/node_ports_hostile_bench.sh),
// as a client of 127.0.0.1:
//   node_ports_attack_bench lines PORT N MIB
//       N connections log in and each sends one "_ping" line of MIB MiB at
//       once; prints, per connection, the first word of its answer ("ok",
//       "error") or "ended" when the connection ended without one.
//   node_ports_attack_bench flood PORT N FROM
//       opens N connections from the local address FROM, holds them until
//       standard input ends, then prints how many the port answered "busy"
//       or ended.
//   node_ports_attack_bench idle PORT N ADDRESSES LOGIN [TARGET PREFIX]
//       opens N connections from 127.0.1.1 to 127.0.1.ADDRESSES in turn
//       (to TARGET from PREFIX.1 to PREFIX.ADDRESSES when given: another
//       host), each logged in when LOGIN is 1, holds them until standard
//       input ends, then prints the same.
//   node_ports_attack_bench churn PORT SECONDS
//       connects and closes at once, again and again for SECONDS, from
//       127.0.1.1 to 127.0.1.100 in turn; prints the connects made.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "loopback_connect.h"
#include "node_port_lines.h"
#include "network/CoNetwork.h"

namespace {

bool sendAll(int fd, const char* data, size_t size)
{
    while (size > 0) {
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// The next line the server sends, without its newline; false when the
// connection ended first.
bool readLine(int fd, std::string& line)
{
    line.clear();
    char c;
    while (::recv(fd, &c, 1, 0) == 1) {
        if (c == '\n') return true;
        line += c;
    }
    return false;
}

int lines(int port, int count, size_t mib)
{
    const std::string login = qvnode::LoginLine("nobody");
    const std::string head = "sync 0 _ping ";
    const std::string body(mib << 20, 'x');
    std::vector<std::string> answers(static_cast<size_t>(count));
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i) {
        threads.emplace_back([&, i] {
            std::string& answer = answers[static_cast<size_t>(i)];
            int fd = qvtest::ConnectLoopback(port);
            std::string line;
            if (fd < 0 || !sendAll(fd, login.data(), login.size()) || !readLine(fd, line)) {
                answer = "ended";
            } else {
                bool sent = sendAll(fd, head.data(), head.size()) && sendAll(fd, body.data(), body.size()) &&
                            sendAll(fd, "\n", 1);
                answer = readLine(fd, line) ? line.substr(0, 60) : sent ? "ended" : "ended (send)";
            }
            if (fd >= 0) ::close(fd);
        });
    }
    for (auto& t : threads) t.join();
    for (const std::string& a : answers) std::printf("%s\n", a.c_str());
    return 0;
}

// Holds the connections until standard input ends, then prints how many
// the port answered "busy" or ended meanwhile, and closes them.
int holdAndReport(const std::vector<int>& fds)
{
    char sink[64];
    while (::read(0, sink, sizeof sink) > 0) {
    }
    int busy = 0, ended = 0;
    for (int fd : fds) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 0) == 1) {
            char buf[64] = {};
            ssize_t n = ::recv(fd, buf, sizeof buf - 1, MSG_DONTWAIT);
            if (n > 0 && std::strstr(buf, "busy") != nullptr)
                ++busy;
            else
                ++ended;
        }
        ::close(fd);
    }
    std::printf("busy %d, ended otherwise %d, held %zu\n", busy, ended, fds.size() - busy - ended);
    return 0;
}

int flood(int port, int count, const char* from)
{
    std::vector<int> fds;
    int failed = 0;
    for (int i = 0; i < count; ++i) {
        int fd = qvtest::ConnectLoopback(port, from);
        if (fd < 0)
            ++failed;
        else
            fds.push_back(fd);
    }
    std::printf("connected %zu, failed %d\n", fds.size(), failed);
    std::fflush(stdout);
    return holdAndReport(fds);
}

// A TCP connection to target:port from the local address `from`; -1 when
// it failed.
int connectFrom(const std::string& target, int port, const std::string& from)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{}, b{};
    a.sin_family = b.sin_family = AF_INET;
    b.sin_port = htons(static_cast<uint16_t>(port));
    if (fd < 0 || ::inet_pton(AF_INET, from.c_str(), &a.sin_addr) != 1 ||
        ::inet_pton(AF_INET, target.c_str(), &b.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&b), sizeof b) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    return fd;
}

// N connections from PREFIX.1 up to PREFIX.ADDRESSES in turn, each logged
// in when `login` is set, held until standard input ends.
int idle(int port, int count, int addresses, bool login, const std::string& target = "127.0.0.1",
         const std::string& prefix = "127.0.1")
{
    const std::string line = qvnode::LoginLine("nobody");
    std::vector<int> fds;
    int failed = 0, refused = 0;
    for (int i = 0; i < count; ++i) {
        const std::string from = prefix + "." + std::to_string(i % addresses + 1);
        int fd = connectFrom(target, port, from);
        if (fd < 0) {
            ++failed;
            continue;
        }
        if (login) {
            std::string answer;
            if (!sendAll(fd, line.data(), line.size()) || !readLine(fd, answer) || answer.rfind("ok", 0) != 0) {
                ++refused;
                ::close(fd);
                continue;
            }
        }
        fds.push_back(fd);
    }
    std::printf("connected %zu, failed %d, refused %d\n", fds.size(), failed, refused);
    std::fflush(stdout);
    return holdAndReport(fds);
}

// Connect and close at once for `seconds`.
int churn(int port, int seconds)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    long made = 0, failed = 0;
    for (unsigned i = 0; std::chrono::steady_clock::now() < end; ++i) {
        const int fd = connectFrom("127.0.0.1", port, "127.0.1." + std::to_string(i % 100 + 1));
        if (fd < 0) {
            ++failed;
            continue;
        }
        ++made;
        ::close(fd);
    }
    std::printf("made %ld, failed %ld\n", made, failed);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    Vennic::CoNetwork::init();   // the login record names this host
    if (argc == 5 && std::strcmp(argv[1], "lines") == 0)
        return lines(std::atoi(argv[2]), std::atoi(argv[3]), std::strtoul(argv[4], nullptr, 10));
    if (argc == 5 && std::strcmp(argv[1], "flood") == 0)
        return flood(std::atoi(argv[2]), std::atoi(argv[3]), argv[4]);
    if (argc == 6 && std::strcmp(argv[1], "idle") == 0)
        return idle(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]) != 0);
    if (argc == 8 && std::strcmp(argv[1], "idle") == 0)
        return idle(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]) != 0, argv[6],
                    argv[7]);
    if (argc == 4 && std::strcmp(argv[1], "churn") == 0)
        return churn(std::atoi(argv[2]), std::atoi(argv[3]));
    std::fprintf(stderr,
                 "usage: %s lines PORT N MIB | flood PORT N FROM | idle PORT N ADDRESSES LOGIN [TARGET PREFIX] | "
                 "churn PORT SECONDS\n",
                 argv[0]);
    return 2;
}
