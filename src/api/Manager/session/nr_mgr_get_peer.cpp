// Whether a manager-port connection comes from this very process.
//
// The credentials option of local sockets says nothing for TCP, so the
// check looks for the other end itself: the connection qualifies when its
// peer is a loopback address and one of this process's own descriptors is a
// socket whose local address is that peer and whose peer is this end.
#include <sys/socket.h>
#include <netinet/in.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "g_sockops.h"
#include "nr_mgr_get.h"

namespace {

// An IPv4 address that an IPv6 socket reports in its mapped form becomes the
// plain IPv4 address, so both ends of one connection compare equal.
void Unmap(sockaddr_storage& address, socklen_t& length)
{
    if (address.ss_family != AF_INET6 || length < sizeof(sockaddr_in6))
        return;
    const sockaddr_in6 v6 = reinterpret_cast<const sockaddr_in6&>(address);
    if (!IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr))
        return;
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = v6.sin6_port;
    std::memcpy(&v4.sin_addr, &v6.sin6_addr.s6_addr[12], 4);
    std::memset(&address, 0, sizeof address);
    std::memcpy(&address, &v4, sizeof v4);
    length = sizeof v4;
}

bool SameAddress(const sockaddr_storage& a, socklen_t aLength, const sockaddr_storage& b, socklen_t bLength)
{
    if (a.ss_family != b.ss_family)
        return false;
    if (a.ss_family == AF_INET) {
        if (aLength < sizeof(sockaddr_in) || bLength < sizeof(sockaddr_in))
            return false;
        const auto& x = reinterpret_cast<const sockaddr_in&>(a);
        const auto& y = reinterpret_cast<const sockaddr_in&>(b);
        return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
    }
    if (a.ss_family == AF_INET6) {
        if (aLength < sizeof(sockaddr_in6) || bLength < sizeof(sockaddr_in6))
            return false;
        const auto& x = reinterpret_cast<const sockaddr_in6&>(a);
        const auto& y = reinterpret_cast<const sockaddr_in6&>(b);
        return x.sin6_port == y.sin6_port && std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof x.sin6_addr) == 0;
    }
    return false;
}

bool IsLoopback(const sockaddr_storage& address)
{
    if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        return (ntohl(v4.sin_addr.s_addr) >> 24) == 127;
    }
    if (address.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        return IN6_IS_ADDR_LOOPBACK(&v6.sin6_addr);
    }
    return false;
}

}  // namespace

bool MgrPeerIsThisProcess(int socket)
{
    if (socket < 0)
        return false;
    sockaddr_storage local{}, peer{};
    socklen_t localLength = sizeof local, peerLength = sizeof peer;
    if (gsock::GetSockName(socket, &local, &localLength) != 0 || gsock::GetPeerName(socket, &peer, &peerLength) != 0)
        return false;
    Unmap(local, localLength);
    Unmap(peer, peerLength);
    if (!IsLoopback(peer))
        return false;

    std::error_code error;
    std::filesystem::directory_iterator it("/proc/self/fd", error);
    if (error)
        return false;
    for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
        if (error)
            return false;
        const std::filesystem::directory_entry& entry = *it;
        const std::string name = entry.path().filename().string();
        char* end = nullptr;
        long fd = std::strtol(name.c_str(), &end, 10);
        if (end == name.c_str() || *end != '\0' || fd < 0 || fd == socket || fd > 0x7FFFFFFF)
            continue;
        sockaddr_storage theirLocal{}, theirPeer{};
        socklen_t theirLocalLength = sizeof theirLocal, theirPeerLength = sizeof theirPeer;
        if (gsock::GetSockName(static_cast<int>(fd), &theirLocal, &theirLocalLength) != 0 ||
            gsock::GetPeerName(static_cast<int>(fd), &theirPeer, &theirPeerLength) != 0)
            continue;
        Unmap(theirLocal, theirLocalLength);
        Unmap(theirPeer, theirPeerLength);
        if (SameAddress(theirLocal, theirLocalLength, peer, peerLength) &&
            SameAddress(theirPeer, theirPeerLength, local, localLength))
            return true;
    }
    return false;
}
