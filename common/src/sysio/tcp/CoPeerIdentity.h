// What the kernel says about the other end of a TCP connection on this
// host. A peer is local when its address is one of this host's own
// (loopback or any interface's); for a local peer, the uid that owns the
// peer's socket. A remote peer's claims about itself can be checked against
// nothing, so only local peers are looked up.
//
// The lookup asks the socket-diagnostics netlink interface for the one
// socket whose four ends mirror ours (no privileges needed): its cost is the
// same whatever number of sockets the host holds, so a flood of
// connections never makes the next look-up dearer. The socket tables of
// /proc/net, whose length a flood sets, are never read for a connection.
// Only a live socket that a process holds vouches for its owner:
// established or half-closed, with an inode. A time-wait or other
// mini-socket, a socket its process has closed already (a peer that sent
// its bytes and closed before the accept), or no match, verifies nothing;
// such a peer is gone, and there is nobody left to serve.
//
// Thread contract: stateless; safe from any thread.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace Vennic {

// True for 127.0.0.0/8, ::1 and IPv4-mapped 127.0.0.0/8.
bool coIsLoopbackAddress(const sockaddr_storage& address);

// True when the address is one of this host's: loopback, or the address of
// any interface (read from the system at each call).
bool coIsLocalAddress(const sockaddr_storage& address);

// What the kernel says about the peer of an accepted TCP connection.
struct CoTcpPeer {
    bool local = false;     // its address is one of this host's
    bool uidKnown = false;  // local, its socket live and held by a process
    uid_t uid = static_cast<uid_t>(-1);  // the owner of that socket
    // The peer's end is no more (closed or reset before the look-up): the
    // connection has no one to serve. For a local peer the diagnostics say
    // so; for any peer a connection already reset.
    bool gone = false;
};

// At most two look-ups by four ends (the second, of this side's own end,
// only when the peer's socket is not found: it tells a peer that is gone
// from a host whose diagnostics interface does not answer, where the
// account stays unknown).
CoTcpPeer coTcpPeer(int fd);

// The same in short: `local` tells whether the peer's address is this
// host's; true, with the uid owning the peer's socket, when the peer is
// local and its socket is live and held by a process.
bool coLocalPeer(int fd, bool& local, uid_t& uid);

// The account name of `uid` ("" when the user database names none), kept
// for a while: the ports of the process name every local peer by it, and a
// look-up in the user database may go over the network and take its time.
// At most ACCOUNT_NAMES_KEPT names are kept, each for ACCOUNT_NAME_FRESH_S
// seconds (a name not found for less), so neither the memory nor the cost
// of a look-up grows with the peers that come; thread-safe.
constexpr size_t ACCOUNT_NAMES_KEPT = 512;
constexpr int ACCOUNT_NAME_FRESH_S = 60;
std::string coAccountName(uid_t uid);

// The two lookups on their own (for tests; the /proc/net scan, whose cost
// grows with every socket of the host, serves nothing else): the live
// socket whose local end is `local` and whose remote end is `remote`.
bool coSocketUidByDiag(const sockaddr_storage& local, const sockaddr_storage& remote, uid_t& uid);
bool coSocketUidByProcNet(const sockaddr_storage& local, const sockaddr_storage& remote, uid_t& uid);

// The owners of the sockets that hold `port` on this host, IPv4 and IPv6,
// whatever address they are bound to: TCP sockets listening on it (tcp
// true) or UDP sockets bound to it (tcp false). Empty when none does or the
// socket tables cannot be read.
std::vector<uid_t> coPortHolders(bool tcp, unsigned port);

// Its two lookups on their own (for tests): from the socket-diagnostics
// interface (false, with `uids` empty, when it cannot be asked), and from
// /proc/net.
bool coPortHoldersByDiag(bool tcp, unsigned port, std::vector<uid_t>& uids);
std::vector<uid_t> coPortHoldersByProcNet(bool tcp, unsigned port);

}  // namespace Vennic
