// The floods of the node port fairness benchmark (bench/node_port_fair_bench.sh),
// as a client of 127.0.0.1 running as whatever account starts it:
//   node_port_floods_bench pieces PORT NODE N
//       N connections log in and each reads NODE's "tasks" stream piece
//       after piece, from its start again after its end, until standard
//       input ends; then prints the pieces read.
//   node_port_floods_bench unknown PORT N
//       one connection logs in and asks N times for the "info" of a job
//       that does not exist; prints the answers that came.
//   node_port_floods_bench logins PORT N
//       N connections, one after the other, each logs in and closes;
//       prints the logins answered "ok".
//   node_port_floods_bench slow PORT NODE N
//       N connections with a 4 KiB receive buffer log in, each asks for
//       the first piece of NODE's "tasks" stream and takes nothing of it;
//       prints "asked N" once every answer has begun to come, then holds
//       them until standard input ends.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "loopback_connect.h"
#include "network/CoNetwork.h"
#include "node_port_lines.h"

namespace {

bool sendAll(int fd, const std::string& bytes)
{
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// Reads up to the end of one answer; false when the connection ended.
bool readAnswer(int fd, std::string& answer)
{
    answer.clear();
    char buf[65536];
    while (answer.find('\n') == std::string::npos) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        answer.append(buf, static_cast<size_t>(n));
    }
    return true;
}

int loggedIn(int port, int receiveBuffer = 0)
{
    const int fd = qvtest::ConnectLoopback(port, nullptr, receiveBuffer);
    if (fd < 0) return -1;
    std::string answer;
    if (!sendAll(fd, qvnode::LoginLine()) || !readAnswer(fd, answer) || answer.rfind("ok", 0) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool inputEnded()
{
    pollfd p{0, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    char sink[64];
    return ::read(0, sink, sizeof sink) <= 0;
}

std::string pieceLine(const std::string& node, long cursor)
{
    return qvnode::Line("GetMetaDataPiece", node + " tasks \"\" 0 " + std::to_string(cursor));
}

int pieces(int port, const std::string& node, int count)
{
    struct Reader {
        int fd;
        long cursor;
        std::string seen;
    };
    std::vector<Reader> all;
    for (int i = 0; i < count; ++i) {
        const int fd = loggedIn(port);
        if (fd >= 0) all.push_back({fd, 0, ""});
    }
    for (Reader& r : all) sendAll(r.fd, pieceLine(node, 0));
    long read = 0;
    while (!inputEnded()) {
        std::vector<pollfd> fds;
        for (const Reader& r : all) fds.push_back({r.fd, POLLIN, 0});
        if (fds.empty() || ::poll(fds.data(), fds.size(), 100) <= 0) continue;
        for (size_t i = 0; i < all.size(); ++i) {
            if (fds[i].revents == 0) continue;
            Reader& r = all[i];
            char buf[65536];
            const ssize_t n = ::recv(r.fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0) continue;
            r.seen.append(buf, static_cast<size_t>(n));
            if (r.seen.find('\n') == std::string::npos) continue;
            const size_t at = r.seen.find_first_of("0123456789", 3);
            r.cursor = r.seen.rfind("ok ", 0) == 0 && at != std::string::npos ? std::strtol(&r.seen[at], nullptr, 10)
                                                                               : 0;
            r.seen.clear();
            ++read;
            sendAll(r.fd, pieceLine(node, r.cursor));
        }
    }
    std::printf("connections %zu, pieces %ld\n", all.size(), read);
    return 0;
}

int unknown(int port, int count)
{
    const int fd = loggedIn(port);
    if (fd < 0) return 1;
    const std::string line = qvnode::Line("GetMetaData", "999999 info \"\" 0");
    int answered = 0;
    std::string answer;
    for (int sent = 0; sent < count;) {
        std::string batch;
        const int n = std::min(200, count - sent);
        for (int i = 0; i < n; ++i) batch += line;
        if (!sendAll(fd, batch)) break;
        sent += n;
        while (answered < sent) {
            char buf[65536];
            const ssize_t got = ::recv(fd, buf, sizeof buf, 0);
            if (got <= 0) break;
            answered += static_cast<int>(std::count(buf, buf + got, '\n'));
        }
    }
    ::close(fd);
    std::printf("answered %d\n", answered);
    return 0;
}

int logins(int port, int count)
{
    int ok = 0;
    for (int i = 0; i < count; ++i) {
        const int fd = loggedIn(port);
        if (fd < 0) continue;
        ++ok;
        ::close(fd);
    }
    std::printf("logins %d\n", ok);
    return 0;
}

int slow(int port, const std::string& node, int count)
{
    std::vector<int> fds;
    for (int i = 0; i < count; ++i) {
        const int fd = loggedIn(port, 4096);
        if (fd >= 0) fds.push_back(fd);
    }
    for (int fd : fds) sendAll(fd, pieceLine(node, 0));
    for (int fd : fds) {
        pollfd p{fd, POLLIN, 0};
        ::poll(&p, 1, 120000);
    }
    std::printf("asked %zu\n", fds.size());
    std::fflush(stdout);
    char sink[64];
    while (::read(0, sink, sizeof sink) > 0) {
    }
    for (int fd : fds) ::close(fd);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    Vennic::CoNetwork::init();  // the login record names this host
    if (argc == 5 && std::strcmp(argv[1], "pieces") == 0) return pieces(std::atoi(argv[2]), argv[3], std::atoi(argv[4]));
    if (argc == 4 && std::strcmp(argv[1], "unknown") == 0) return unknown(std::atoi(argv[2]), std::atoi(argv[3]));
    if (argc == 4 && std::strcmp(argv[1], "logins") == 0) return logins(std::atoi(argv[2]), std::atoi(argv[3]));
    if (argc == 5 && std::strcmp(argv[1], "slow") == 0) return slow(std::atoi(argv[2]), argv[3], std::atoi(argv[4]));
    std::fprintf(stderr,
                 "usage: %s pieces PORT NODE N | unknown PORT N | logins PORT N | slow PORT NODE N\n", argv[0]);
    return 2;
}
