// A stand-in daemon's node port: clients of this host believe a discovery
// record only when the TCP port it names is held by a daemon's account, so
// test and benchmark daemons that speak no node protocol still hold theirs,
// letting every caller go at once.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <thread>

namespace vholder {

// Listens on the port (any address) for the rest of the process; false when
// the port cannot be taken.
inline bool HoldNodePort(int port)
{
    const int node = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(node, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<uint16_t>(port));
    if (node < 0 || ::bind(node, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(node, 16) != 0) {
        if (node >= 0) ::close(node);
        return false;
    }
    std::thread([node] {
        for (;;) {
            const int caller = ::accept(node, nullptr, nullptr);
            if (caller >= 0) ::close(caller);
        }
    }).detach();
    return true;
}

}  // namespace vholder
