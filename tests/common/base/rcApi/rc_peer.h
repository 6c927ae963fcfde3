// A raw client of a server context whose loop the test pumps on its own
// thread, pass by pass.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "loopback_connect.h"
#include "rcApi/rcConnectionInfo.h"
#include "rcApi/rcServerContext.h"

namespace vtest {

using Vennic::rcConnectionInfo;
using Vennic::rcServerContext;

// A raw client of the context whose loop this test pumps.
class Peer {
public:
    // With `receiveBuffer`, the socket's receive buffer is made that small.
    explicit Peer(rcServerContext& ctx, int receiveBuffer = 0) : ctx_(ctx)
    {
        fd_ = qvtest::ConnectLoopback(ctx.getPort(), nullptr, receiveBuffer);
        ok_ = fd_ >= 0;
        pump();  // the accept
    }
    ~Peer() { close(); }
    void close()
    {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    bool ok() const { return ok_; }
    int fd() const { return fd_; }
    // Ends the connection with a reset instead of an orderly close.
    void reset()
    {
        linger l{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        close();
    }
    void pump(int passes = 3)
    {
        for (int i = 0; i < passes; ++i) ctx_.callIOHandler(false, 0);
    }
    // Sends the bytes and pumps the loop until a line comes ("<none>"
    // when none does within a second, "<eof>" when the context closed).
    std::string ask(const std::string& bytes)
    {
        if (::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size()))
            return "<send failed>";
        std::string line;
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (std::chrono::steady_clock::now() < end) {
            ctx_.callIOHandler(false, 0);
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 10) <= 0) continue;
            char c;
            ssize_t n = ::read(fd_, &c, 1);
            if (n <= 0) return "<eof>";
            if (c == '\n') return line;
            line += c;
        }
        return "<none>";
    }
    // True when the context ended the connection (the next read gives the
    // end of the stream or an error) within a second.
    bool endedByContext()
    {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 1000) <= 0) return false;
        char c;
        return ::recv(fd_, &c, 1, 0) <= 0;
    }
    std::string login(const char* user = "tester")
    {
        rcConnectionInfo info;
        info.fillProcessInfo(nullptr, user);
        return ask(std::string("sync 0 _login ") + info.write() + "\n");
    }

private:
    rcServerContext& ctx_;
    int fd_ = -1;
    bool ok_ = false;
};

}  // namespace vtest
