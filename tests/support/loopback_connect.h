// A TCP connection to a port on 127.0.0.1, for tests that speak bytes to a
// server themselves, and the bytes and lines they send and read on it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace qvtest {

// The connected socket, or -1 when it could not be made; from the local
// IPv4 address `from` when one is given; with a receive buffer of
// `receiveBuffer` bytes when one is given (a reader that takes little).
inline int ConnectLoopback(int port, const char* from = nullptr, int receiveBuffer = 0)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (receiveBuffer > 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    if (from != nullptr) {
        sockaddr_in source{};
        source.sin_family = AF_INET;
        if (::inet_pton(AF_INET, from, &source.sin_addr) != 1 ||
            ::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
            ::close(fd);
            return -1;
        }
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends all of `bytes` (false when the connection refused some).
inline bool SendAll(int fd, const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// One line the peer sends, without its CR LF; what came when the peer
// closed first, or when no byte came for `quietMs`.
inline std::string ReadLine(int fd, int quietMs = 60000)
{
    std::string line;
    char c;
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, quietMs) > 0 && ::recv(fd, &c, 1, 0) == 1 && c != '\n')
        if (c != '\r')
            line += c;
    return line;
}

}  // namespace qvtest
