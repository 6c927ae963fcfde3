/*
 * Wraps one UDP socket that sends to and receives from a multicast group. The constructor resolves
 * the group text once into address_, whose family then decides the kind of socket and which of the
 * IPv4 or IPv6 options later calls use. bind fixes the local port and, if an interface was given,
 * the outgoing interface; changeMembership, setOption and getOption hide the differences between
 * the two families from the public methods. Since errno holds only until another call changes it,
 * failures turn it into text or save it before doing anything else.
 */
#include "network/CoMulticast.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "osal/CoException.h"
#include "tcp/CoPort.h"

#include "g_sockops.h"

namespace Vennic {

namespace {

// Host names and groups resolve to IPv6 only when TS_TCP_IPV6 is present.
bool wantIpv6Only() {
    // Read once per process, so a later change of the variable has no effect; being present is
    // enough, whatever its value.
    static const bool v = std::getenv("TS_TCP_IPV6") != nullptr;
    return v;
}

// "<system text>." for the errno value.
std::string errorText(int error) {
    char text[256];
    std::snprintf(text, sizeof(text), "%s.", std::strerror(error));
    return text;
}

// Resolves a name or address literal into out; false when the text is
// neither (instead of taking it as 255.255.255.255).
bool resolve(const std::string& text, sockaddr_storage& out) {
    std::memset(&out, 0, sizeof(out));
    addrinfo hints{};
    hints.ai_family = wantIpv6Only() ? AF_INET6 : AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* answers = nullptr;
    // Takes names and literals alike and uses just the first answer. No service is passed, so the
    // port comes back as 0 and a caller that needs one sets it with setPort.
    if (::getaddrinfo(text.c_str(), nullptr, &hints, &answers) == 0 && answers != nullptr) {
        std::memcpy(&out, answers->ai_addr, std::min<size_t>(answers->ai_addrlen, sizeof(out)));
        ::freeaddrinfo(answers);
        return true;
    }
    if (answers) ::freeaddrinfo(answers);
    if (text.find(':') != std::string::npos) {
        auto* a6 = reinterpret_cast<sockaddr_in6*>(&out);
        a6->sin6_family = AF_INET6;
        return ::inet_pton(AF_INET6, text.c_str(), &a6->sin6_addr) == 1;
    }
    auto* a4 = reinterpret_cast<sockaddr_in*>(&out);
    a4->sin_family = AF_INET;
    return ::inet_aton(text.c_str(), &a4->sin_addr) != 0;
}

in_addr interfaceAddress(const std::string& interface) {
    in_addr a{};
    // Both branches give network byte order, as the socket structures expect.
    a.s_addr = interface.empty() ? htonl(INADDR_ANY) : ::inet_addr(interface.c_str());
    return a;
}

// The cast keeps 16 bits, so 65537 would turn into port 1; callers must bring a port that is
// already in range.
void setPort(sockaddr_storage& address, int port) {
    if (address.ss_family == AF_INET)
        reinterpret_cast<sockaddr_in*>(&address)->sin_port = htons(static_cast<uint16_t>(port));
    else
        reinterpret_cast<sockaddr_in6*>(&address)->sin6_port = htons(static_cast<uint16_t>(port));
}

// The size of the address actually stored, which is smaller than the sockaddr_storage around it.
socklen_t lengthOf(int family) { return family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6); }

}  // namespace

CoMulticast::CoMulticast(int port, const char* scope, const char* interface)
    : group_(scope ? scope : ""), interface_(interface ? interface : ""), port_(port) {
    if (!isPort(port)) CO_RAISE(errorText(EINVAL).c_str(), "%s", portOutOfRangeText(port).c_str());
    if (group_.empty()) CO_RAISE(errorText(EINVAL).c_str(), "Empty scope");
    address_.reset(new (std::nothrow) sockaddr_storage{});
    if (!address_) CO_RAISE("Out of memory.", "Cannot initialize socket address.");
    if (!resolve(group_, *address_)) CO_RAISE(errorText(EINVAL).c_str(), "Invalid multicast address %s", group_.c_str());
    const int family = address_->ss_family;
    // Opened after the other checks, because a constructor that throws runs no destructor and an
    // open socket would then be left behind.
    socket_ = gsock::Create(family, SOCK_DGRAM, 0);
    if (socket_ < 0)
        CO_RAISE(errorText(errno).c_str(), "Unable to create a datagram socket%s",
                 family == AF_INET ? " for IPv4" : family == AF_INET6 ? " for IPv6" : "");
}

CoMulticast::~CoMulticast() {
    if (socket_ != -1) gsock::Close(socket_);
}

int CoMulticast::getFamily() const { return address_->ss_family; }

// Asks the system rather than returning port_, which keeps the group's port even when bind settled
// on a private one.
int CoMulticast::getLocalPort() const {
    sockaddr_storage local{};
    socklen_t length = sizeof(local);
    if (gsock::GetSockName(socket_, &local, &length) != 0) return 0;
    std::string text;
    int port = 0;
    addressToString(local, text, port);
    return port;
}

void CoMulticast::bind(bool privatePort) {
    int port = privatePort ? PRIVATE_PORT_FIRST : port_;
    const bool v6 = getFamily() == AF_INET6;
    // No reuse flag on either: a port held by one process is held by it
    // alone, so no other account can bind beside it and read what is sent
    // to it.
    for (;;) {
        sockaddr_storage local{};
        if (v6) {
            auto* a6 = reinterpret_cast<sockaddr_in6*>(&local);
            a6->sin6_family = AF_INET6;
            // The IPv6 socket listens on every local address even when an interface was given; the
            // interface matters only for the outgoing side set below.
            a6->sin6_addr = in6addr_any;
        } else {
            auto* a4 = reinterpret_cast<sockaddr_in*>(&local);
            a4->sin_family = AF_INET;
            a4->sin_addr = interfaceAddress(interface_);
        }
        setPort(local, port);
        if (gsock::Bind(socket_, local, lengthOf(local.ss_family)) == 0) break;
        // Only a private port moves on, and only when the address is in use: with 49152 and 49153
        // taken, the third pass binds 49154. The group's port gets one attempt, since members
        // expect datagrams on exactly that number.
        if (privatePort && errno == EADDRINUSE && port < 65535) {
            ++port;
            continue;
        }
        CO_RAISE(errorText(errno).c_str(), "Unable to bind to %s%s%d", interface_.c_str(),
                 interface_.empty() ? "port " : ",", port);
    }
    // Without an interface the system keeps choosing the outgoing one.
    if (interface_.empty()) return;
    int rc;
    if (v6) {
        // IPv6 names the outgoing interface by index, IPv4 by its local address, hence the lookup
        // here and the plain conversion below.
        const int index = static_cast<int>(selectInterface(interface_.c_str()));
        rc = gsock::SetOption(socket_, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof(index));
    } else {
        const in_addr a = interfaceAddress(interface_);
        rc = gsock::SetOption(socket_, IPPROTO_IP, IP_MULTICAST_IF, &a, sizeof(a));
    }
    if (rc != 0) CO_RAISE(errorText(errno).c_str(), "Unable to set multicast i/f to %s", interface_.c_str());
}

unsigned CoMulticast::selectInterface(const char* interface) {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) CO_RAISE(errorText(errno).c_str(), "Unable to acquire network interface list");
    // Frees the list on every way out, including the raises below.
    std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> release(list, &::freeifaddrs);
    const char* text = interface ? interface : "";
    in6_addr wanted{};
    // Gives 0 for a text that is no IPv6 address and sets errno only with -1, so the two failures
    // are raised with different texts. A scope suffix such as %eth0 is not accepted either.
    const int parsed = ::inet_pton(AF_INET6, text, &wanted);
    if (parsed == 0) CO_RAISE("Invalid interface specified", "Invalid interface %s", text);
    if (parsed < 0) CO_RAISE(errorText(errno).c_str(), "Invalid interface %s", text);
    for (ifaddrs* item = list; item != nullptr; item = item->ifa_next) {
        // An interface may be listed without an address.
        if (item->ifa_addr == nullptr) continue;
        if ((item->ifa_flags & IFF_UP) == 0 || (item->ifa_flags & IFF_LOOPBACK) != 0) continue;
        if (item->ifa_addr->sa_family != AF_INET6) continue;
        sockaddr_in6 a6{};
        // Copied only after the family check, because the address of another family can be shorter
        // than sockaddr_in6.
        std::memcpy(&a6, item->ifa_addr, sizeof(a6));
        if (std::memcmp(&a6.sin6_addr, &wanted, sizeof(wanted)) != 0) continue;
        // Global addresses carry no scope id; the interface's index is the same.
        return a6.sin6_scope_id != 0 ? a6.sin6_scope_id : ::if_nametoindex(item->ifa_name);
    }
    return 0;
}

// Builds the same request for joining and leaving, so that a leave names the very group and
// interface that the join used. The result is that of SetOption, with errno left for the caller to
// report.
int CoMulticast::changeMembership(bool join) {
    if (getFamily() == AF_INET) {
        ip_mreq request{};
        request.imr_multiaddr = reinterpret_cast<const sockaddr_in*>(address_.get())->sin_addr;
        request.imr_interface = interfaceAddress(interface_);
        return gsock::SetOption(socket_, IPPROTO_IP, join ? IP_ADD_MEMBERSHIP : IP_DROP_MEMBERSHIP, &request,
                                sizeof(request));
    }
    ipv6_mreq request{};
    request.ipv6mr_multiaddr = reinterpret_cast<const sockaddr_in6*>(address_.get())->sin6_addr;
    // Index 0 leaves the choice of interface to the system.
    request.ipv6mr_interface = interface_.empty() ? 0 : selectInterface(interface_.c_str());
    return gsock::SetOption(socket_, IPPROTO_IPV6, join ? IPV6_ADD_MEMBERSHIP : IPV6_DROP_MEMBERSHIP, &request,
                            sizeof(request));
}

void CoMulticast::joinGroup() {
    if (changeMembership(true) != 0) {
        // Kept in a variable because it is needed twice, and making the text may change errno.
        // ENODEV means the system found no interface for the group, which is why the message
        // points at the routes.
        const int error = errno;
        CO_RAISE(errorText(error).c_str(), "Unable to join multicast group %s.%s", group_.c_str(),
                 error == ENODEV ? "  Check the default/multicast/gateway route entry" : "");
    }
}

void CoMulticast::leaveGroup() {
    if (changeMembership(false) != 0)
        CO_RAISE(errorText(errno).c_str(), "Unable to leave multicast group %s", group_.c_str());
}

// An IPv4 option is one byte, its IPv6 twin an int.
int CoMulticast::setOption(int v4Option, int v6Option, int value) {
    if (getFamily() == AF_INET) {
        // A value of 300 becomes 44 here, whereas the IPv6 branch passes the full int.
        const unsigned char byte = static_cast<unsigned char>(value & 0xff);
        return gsock::SetOption(socket_, IPPROTO_IP, v4Option, &byte, sizeof(byte));
    }
    return gsock::SetOption(socket_, IPPROTO_IPV6, v6Option, &value, sizeof(value));
}

// Read into one byte for either family; -1 on failure.
int CoMulticast::getOption(int v4Option, int v6Option) const {
    unsigned char value = 0;
    socklen_t length = sizeof(value);
    const bool v4 = getFamily() == AF_INET;
    if (::getsockopt(socket_, v4 ? IPPROTO_IP : IPPROTO_IPV6, v4 ? v4Option : v6Option, &value, &length) != 0)
        return -1;
    // A byte is 0 to 255, so callers can take a negative result as failure.
    return value;
}

void CoMulticast::setTimeToLive(unsigned ttl) {
    if (setOption(IP_MULTICAST_TTL, IPV6_MULTICAST_HOPS, static_cast<int>(ttl)) != 0)
        CO_RAISE(errorText(errno).c_str(), "Unable to set the time-to-live to %u", ttl & 0xff);
}

uint8_t CoMulticast::getTimeToLive() {
    const int value = getOption(IP_MULTICAST_TTL, IPV6_MULTICAST_HOPS);
    if (value < 0) CO_RAISE(errorText(errno).c_str(), "Unable to get the time-to-live");
    return static_cast<uint8_t>(value);
}

void CoMulticast::setLoopback(bool on) {
    if (setOption(IP_MULTICAST_LOOP, IPV6_MULTICAST_LOOP, on ? 1 : 0) != 0)
        CO_RAISE(errorText(errno).c_str(), "Unable to set loopback to %u", on ? 1u : 0u);
}

bool CoMulticast::getLoopback() {
    const int value = getOption(IP_MULTICAST_LOOP, IPV6_MULTICAST_LOOP);
    if (value < 0) CO_RAISE(errorText(errno).c_str(), "Unable to get the loopback");
    return value != 0;
}

void CoMulticast::send(const void* buffer, int length, const char* destination, int port) {
    const std::string target = destination ? destination : group_;
    const int targetPort = port != 0 ? port : port_;
    // port_ was checked by the constructor, but a port given by the caller has not been checked
    // yet.
    if (!isPort(targetPort)) CO_RAISE(errorText(EINVAL).c_str(), "%s", portOutOfRangeText(targetPort).c_str());
    sockaddr_storage to{};
    // Resolved anew for each datagram, the group included, so a host name may cost a lookup every
    // time; sendTo skips this with a ready address.
    if (!resolve(target, to))
        CO_RAISE(errorText(EINVAL).c_str(), "Unable to send %d bytes to %s:%u", length, target.c_str(),
                 static_cast<unsigned>(targetPort));
    setPort(to, targetPort);
    if (gsock::SendTo(socket_, buffer, static_cast<size_t>(length), 0, to, lengthOf(to.ss_family)) < 0)
        CO_RAISE(errorText(errno).c_str(), "Unable to send %d bytes to %s:%u", length, target.c_str(),
                 static_cast<unsigned>(targetPort));
}

void CoMulticast::sendTo(const void* buffer, int length, const sockaddr_storage& address) {
    if (gsock::SendTo(socket_, buffer, static_cast<size_t>(length), 0, address, lengthOf(address.ss_family)) < 0) {
        // Saved before addressToString, whose conversion may change errno.
        const int error = errno;
        std::string text;
        int port = 0;
        addressToString(address, text, port);
        CO_RAISE(errorText(error).c_str(), "Unable to send %d bytes to %s:%u", length, text.c_str(),
                 static_cast<unsigned>(port));
    }
}

void CoMulticast::receive(void* buffer, int& size, sockaddr_storage& sender, bool blocking) {
    // Zeroed so that the family stays AF_UNSPEC when nothing arrives; a size of 0 with a family
    // set is an empty datagram.
    std::memset(&sender, 0, sizeof(sender));
    socklen_t length = lengthOf(getFamily());
    const int capacity = size;
    // A negative size counts as 0, since the cast to size_t would make it a huge length. A
    // datagram longer than the buffer is cut, and its rest is lost.
    const ssize_t n = gsock::RecvFrom(socket_, buffer, static_cast<size_t>(capacity > 0 ? capacity : 0),
                                      blocking ? 0 : MSG_DONTWAIT, &sender, &length);
    if (n >= 0) {
        size = static_cast<int>(n);
        return;
    }
    // These errors mean no datagram this time rather than a broken socket, so the caller gets size
    // 0 and can simply wait again.
    if (errno == ECONNRESET || errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        size = 0;
        return;
    }
    CO_RAISE(errorText(errno).c_str(), "Unable to receive %d bytes", capacity);
}

// Any family other than AF_INET is read as IPv6, so the address must be one of the two. The port
// is returned in host byte order.
void CoMulticast::addressToString(const sockaddr_storage& address, std::string& text, int& port) {
    // Large enough for the longest text of either family, and zeroed so that a failed conversion
    // gives an empty text.
    char buffer[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
        const auto* a4 = reinterpret_cast<const sockaddr_in*>(&address);
        ::inet_ntop(AF_INET, &a4->sin_addr, buffer, sizeof(buffer));
        port = ntohs(a4->sin_port);
    } else {
        const auto* a6 = reinterpret_cast<const sockaddr_in6*>(&address);
        ::inet_ntop(AF_INET6, &a6->sin6_addr, buffer, sizeof(buffer));
        port = ntohs(a6->sin6_port);
    }
    text = buffer;
}

}  // namespace Vennic
