// g_ifaddrs.h: the host's interface addresses, read once into values.
//
// The one walk over the system's interface list (getifaddrs): each entry
// keeps the interface's name, flags, address and netmask, copied, so that
// callers filter a vector and never touch the system's list or free it.
// The machine tag's hardware address, the scope of an IPv6 address, the
// adapter addresses of the system information and the manager's own
// networks are all read from it.
//
// Inline, so that programs and tests take the same code without a new
// export of the library. Thread contract: none; each call reads its own
// list.
#pragma once

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

struct gIfAddress {
    std::string name;
    unsigned int flags = 0;  // IFF_UP, IFF_LOOPBACK, IFF_RUNNING, ...
    // The address and the netmask as the system gave them; the family is
    // AF_UNSPEC (0) when the entry had none. AF_PACKET entries carry the
    // hardware address (sockaddr_ll).
    sockaddr_storage address{};
    sockaddr_storage netmask{};

    int Family() const { return address.ss_family; }
    int NetmaskFamily() const { return netmask.ss_family; }
    bool HasFlag(unsigned int flag) const { return (flags & flag) != 0; }
    // The stored address as the socket type of its family.
    template <class Sockaddr>
    const Sockaddr& As() const
    {
        return *reinterpret_cast<const Sockaddr*>(&address);
    }
    template <class Sockaddr>
    const Sockaddr& NetmaskAs() const
    {
        return *reinterpret_cast<const Sockaddr*>(&netmask);
    }
};

namespace gifaddrs_detail {

// Copies a socket address of a known family; others stay AF_UNSPEC.
inline void CopyAddress(const sockaddr* from, sockaddr_storage& to)
{
    if (from == nullptr)
        return;
    size_t length = 0;
    switch (from->sa_family) {
    case AF_INET: length = sizeof(sockaddr_in); break;
    case AF_INET6: length = sizeof(sockaddr_in6); break;
    case AF_PACKET: length = sizeof(sockaddr_ll); break;
    default: to.ss_family = from->sa_family; return;
    }
    std::memcpy(&to, from, length);
}

}  // namespace gifaddrs_detail

// The host's interface entries in the order the system lists them (one per
// interface and address: an interface with two addresses appears twice, and
// its AF_PACKET entry carries its hardware address). False, with errno set
// and `out` empty, when the list cannot be read.
inline bool gListInterfaceAddresses(std::vector<gIfAddress>& out)
{
    out.clear();
    ifaddrs* head = nullptr;
    if (::getifaddrs(&head) != 0)
        return false;
    try {
        for (const ifaddrs* ifa = head; ifa != nullptr; ifa = ifa->ifa_next) {
            gIfAddress entry;
            if (ifa->ifa_name)
                entry.name = ifa->ifa_name;
            entry.flags = ifa->ifa_flags;
            gifaddrs_detail::CopyAddress(ifa->ifa_addr, entry.address);
            gifaddrs_detail::CopyAddress(ifa->ifa_netmask, entry.netmask);
            out.push_back(std::move(entry));
        }
    } catch (...) {
        ::freeifaddrs(head);
        out.clear();
        errno = ENOMEM;
        return false;
    }
    ::freeifaddrs(head);
    return true;
}
