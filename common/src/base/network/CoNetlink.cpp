/*
 * Opens, binds and reads routing netlink sockets through gsock and walks what arrives. A caller
 * gets a descriptor from openRoute, binds it if it wants multicast groups, reads one datagram at a
 * time with receiveFromKernel and hands it to forEachMessage, whose visitor may pass a message's
 * body on to forEachAttribute. Nothing is kept between calls, so the descriptor and the buffer
 * stay the caller's.
 */
#include "network/CoNetlink.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "g_sockops.h"

namespace Vennic {
namespace netlink {

int openRoute(int type) { return gsock::Create(AF_NETLINK, type, NETLINK_ROUTE); }

int bindGroups(int fd, uint32_t groups) {
    sockaddr_storage storage{};
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    // Port id 0 asks the kernel to pick one; portId reads it back.
    address.nl_pid = 0;
    address.nl_groups = groups;
    std::memcpy(&storage, &address, sizeof(address));
    return gsock::Bind(fd, storage, sizeof(address));
}

uint32_t portId(int fd) {
    sockaddr_storage storage{};
    socklen_t length = sizeof(storage);
    if (gsock::GetSockName(fd, &storage, &length) != 0 || length < sizeof(sockaddr_nl)) return 0;
    sockaddr_nl address{};
    std::memcpy(&address, &storage, sizeof(address));
    return address.nl_pid;
}

ssize_t receiveFromKernel(int fd, void* buffer, size_t size, int flags) {
    sockaddr_storage from{};
    socklen_t fromLength = sizeof(from);
    ssize_t n = gsock::RecvFrom(fd, buffer, size, flags, &from, &fromLength);
    if (n < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        return -1;
    }
    sockaddr_nl sender{};
    std::memcpy(&sender, &from, sizeof(sender));
    // Port id 0 is the kernel; anything else is another process talking to
    // our port, which must not steer us.
    if (fromLength < sizeof(sockaddr_nl) || sender.nl_family != AF_NETLINK || sender.nl_pid != 0) return 0;
    return n;
}

bool forEachMessage(const void* datagram, size_t length, const std::function<bool(const Message&)>& visit) {
    const auto* p = static_cast<const unsigned char*>(datagram);
    size_t remaining = length;
    while (remaining >= HEADER_SIZE) {
        nlmsghdr header{};
        std::memcpy(&header, p, sizeof(header));
        // A header claiming length 0 would give a step of 0 and never end the loop, and one longer
        // than remaining would let visit read past the buffer.
        if (header.nlmsg_len < HEADER_SIZE || header.nlmsg_len > remaining) return false;
        if (!visit(Message{header.nlmsg_type, p, header.nlmsg_len})) return false;
        size_t step = NLMSG_ALIGN(header.nlmsg_len);
        // The last message may come without its padding: with 18 bytes left and nlmsg_len 18 the
        // step is 20, and the walk still counts as complete.
        if (step >= remaining) return true;
        p += step;
        remaining -= step;
    }
    return remaining == 0;
}

void forEachAttribute(const unsigned char* block, size_t length,
                      const std::function<void(uint16_t, const unsigned char*, size_t)>& visit) {
    size_t remaining = length;
    const unsigned char* p = block;
    while (remaining >= sizeof(rtattr)) {
        rtattr attribute{};
        std::memcpy(&attribute, p, sizeof(attribute));
        if (attribute.rta_len < sizeof(rtattr) || attribute.rta_len > remaining) return;
        // rta_len counts the 4-byte attribute header, so 8 means a 4-byte payload and 4 an empty
        // one.
        visit(attribute.rta_type, p + RTA_LENGTH(0), attribute.rta_len - RTA_LENGTH(0));
        size_t step = RTA_ALIGN(attribute.rta_len);
        if (step >= remaining) return;
        p += step;
        remaining -= step;
    }
}

}  // namespace netlink
}  // namespace Vennic
