// The server core's name resolution: getaddrinfo.
#include "nr_srv_sys.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <netdb.h>

#include <cerrno>
#include <cstring>

bool SrvResolveAll(const char* name, std::vector<GInetAddress>& out)
{
    out.clear();
    if (!name || !*name)
        return false;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Naming one socket type keeps getaddrinfo from listing each address once per type; the
    // addresses themselves do not depend on it.
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* list = nullptr;
    if (::getaddrinfo(name, nullptr, &hints, &list) != 0 || !list)
        return false;
    for (addrinfo* a = list; a; a = a->ai_next) {
        if (a->ai_family != AF_INET && a->ai_family != AF_INET6)
            continue;
        if (a->ai_addrlen > sizeof(sockaddr_storage))
            continue;
        sockaddr_storage ss{};
        std::memcpy(&ss, a->ai_addr, a->ai_addrlen);
        GInetAddress address = SrvUnmapped(GInetAddress(ss));
        bool seen = false;
        for (const GInetAddress& known : out)
            seen = seen || known == address;
        if (!seen)
            out.push_back(address);
    }
    ::freeaddrinfo(list);
    return !out.empty();
}

GInetAddress SrvUnmapped(const GInetAddress& address)
{
    if (!address.IsIPv6())
        return address;
    const unsigned char* b = address.Storage().bytes;
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::memcmp(b, kMapped, sizeof kMapped) != 0)
        return address;
    storage_addr v4{};
    std::memcpy(v4.bytes, b + 12, 4);
    GInetAddress out;
    out.Init(v4, AF_INET);
    out.SetPort(address.Port());
    return out;
}

bool SrvIsLoopback(const GInetAddress& address)
{
    GInetAddress a = SrvUnmapped(address);
    const unsigned char* b = a.Storage().bytes;
    if (a.IsIPv4())
        return b[0] == 127;
    if (a.IsIPv6()) {
        for (int i = 0; i < 15; ++i)
            if (b[i] != 0)
                return false;
        return b[15] == 1;
    }
    return false;
}
