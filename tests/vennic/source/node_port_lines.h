// Raw lines of the node port for tests that speak it byte by byte: a
// remote-call command and the login claiming a user.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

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
