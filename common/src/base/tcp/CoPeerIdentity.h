// What the kernel says about the other end of a TCP connection on this
// host: for a peer on the loopback network, the uid that owns the peer's
// socket. A remote peer's claims about itself can be checked against
// nothing, so only loopback peers are looked up.
//
// The lookup asks the socket-diagnostics netlink interface for the one
// socket whose addresses mirror ours; when that is not available it scans
// /proc/net/tcp and /proc/net/tcp6. Neither needs privileges.
//
// Thread contract: stateless; safe from any thread.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

namespace Vennic {

// True for 127.0.0.0/8, ::1 and IPv4-mapped 127.0.0.0/8.
bool coIsLoopbackAddress(const sockaddr_storage& address);

// The uid owning the peer's socket of the connected TCP socket fd, when the
// peer's address is a loopback one and the kernel knows the socket. False
// otherwise (remote peer, socket already gone, lookup failure).
bool coLoopbackPeerUid(int fd, uid_t& uid);

// The two lookups on their own (for tests): the socket whose local end is
// `local` and whose remote end is `remote`.
bool coSocketUidByDiag(const sockaddr_storage& local, const sockaddr_storage& remote, uid_t& uid);
bool coSocketUidByProcNet(const sockaddr_storage& local, const sockaddr_storage& remote, uid_t& uid);

}  // namespace Vennic
