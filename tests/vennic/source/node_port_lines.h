// Raw lines of the node port for tests that speak it byte by byte: a
// remote-call command and the login claiming a user, sent whole and
// answered, and what such tests send.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "loopback_connect.h"
#include "rcApi/rcCommand.h"
#include "rcApi/rcConnectionInfo.h"

namespace qvnode {

// A synchronous remote-call line of the node port.
inline std::string Line(const char* method, const std::string& argument)
{
    Vennic::rcCommand c;
    c.setMode(Vennic::rcCommand::SYNC);
    c.objectId.assign("0");
    c.method.assign(method);
    c.argument.text.assign(argument.c_str());
    return c.write();
}

// The login line, claiming `user`.
inline std::string LoginLine(const char* user = "nobody")
{
    Vennic::rcConnectionInfo info;
    info.fillProcessInfo(nullptr, user);
    return Line("_login", info.write());
}

using qvtest::SendAll;

// Reads until a whole answer line came; "" when none came within `limit`.
inline std::string ReadAnswer(int fd, std::chrono::milliseconds limit = std::chrono::minutes(2))
{
    std::string got;
    const auto until = std::chrono::steady_clock::now() + limit;
    while (got.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0)
            continue;
        char buf[65536];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

// A job's details as text, of `bytes` at least.
inline std::string BigText(size_t bytes)
{
    std::string text;
    text.reserve(bytes + 64);
    while (text.size() < bytes)
        text += "frame range 1-100 step 1 output /render/out.#### ";
    return text;
}

// Run by the account that is to own it: a job made with the client
// command `create`; its node id ("" when it could not be made).
inline std::string OwnJob(const std::string& create)
{
    FILE* made = ::popen(create.c_str(), "r");
    char id[64] = "";
    if (made == nullptr || std::fgets(id, sizeof id, made) == nullptr || ::pclose(made) != 0)
        return "";
    std::string node(id);
    node.erase(node.find_last_not_of("\r\n") + 1);
    return node;
}

// One row of the kernel's TCP socket tables (/proc/net/tcp and tcp6), in
// the tables' own hexadecimal text.
struct TcpRow {
    std::string local, remote, state, inode;
    long unread = 0;  // bytes received and not yet read by the socket's holder
};

// Calls `f` with each row of the tables.
template <class F>
void ForEachTcpRow(F f)
{
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the heading
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, queues, timer, retransmits, uid, timeout;
            TcpRow row;
            fields >> slot >> row.local >> row.remote >> row.state >> queues >> timer >> retransmits >> uid >>
                timeout >> row.inode;
            const size_t split = queues.find(':');
            if (split != std::string::npos)
                row.unread = std::stol(queues.substr(split + 1), nullptr, 16);
            f(row);
        }
    }
}

}  // namespace qvnode
