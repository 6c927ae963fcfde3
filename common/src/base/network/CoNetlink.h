// CoNetlink: the thin layer over the kernel's routing socket that the network
// monitor and the default-route query share: opening and binding a socket,
// receiving only what the kernel itself sent, and walking the messages and
// route attributes of a datagram with their lengths checked.
//
// Thread contract: stateless; safe from any thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>

namespace Vennic {
namespace netlink {

constexpr size_t HEADER_SIZE = 16;  // struct nlmsghdr

// A close-on-exec NETLINK_ROUTE socket of the type (SOCK_RAW, SOCK_DGRAM);
// -1 with errno.
int openRoute(int type);
// Binds to a kernel-chosen port id with the multicast group mask; 0 or -1.
int bindGroups(int fd, uint32_t groups);
// The port id the socket is bound to (0 when unknown).
uint32_t portId(int fd);

// One receive. Returns the length of a datagram the kernel sent; 0 for
// nothing to look at (empty or interrupted read, nothing waiting when
// flags hold MSG_DONTWAIT, a datagram from another process, which is
// dropped); -1 with errno on failure.
ssize_t receiveFromKernel(int fd, void* buffer, size_t size, int flags);

struct Message {
    uint16_t type;
    const unsigned char* data;  // the message, header included
    size_t length;              // its length from the header
};
// Calls visit for each whole message of the datagram, in order, while each is
// at least a header long and fits in what remains (a message advances by its
// length padded to 4); stops early when visit returns false. Returns true
// when the walk used the datagram up.
bool forEachMessage(const void* datagram, size_t length, const std::function<bool(const Message&)>& visit);

// Calls visit (type, payload, payload length) for each route attribute of
// the block while each is at least 4 bytes and fits in what remains.
void forEachAttribute(const unsigned char* block, size_t length,
                      const std::function<void(uint16_t, const unsigned char*, size_t)>& visit);

}  // namespace netlink
}  // namespace Vennic
