// Datagram sockets: UDPSocket adds multicast (group, interface, join and
// leave, loopback, hop limit) and a send with a short retry to GSocket;
// UDPServer is a bound socket that receives with a time limit and replies to
// senders; UDPClient is a socket on a system-chosen port for sending.
//
// Failures are thrown as the error number (an int) after one line in the
// system log, as in GSocket. Every socket is close-on-exec and, after
// construction, non-blocking.
//
// Thread contract: a datagram socket is used by one thread at a time; the
// owner may Cancel it from another thread (see GSocket). No locks.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include "g_inet.h"
#include "g_socket.h"

#include <string>

class GPacket;
class GInboundPacket;
struct tagPACKET;

// The address of this host that the routing table sends datagrams for `to`
// from, as its numeric text: the own address of a datagram socket connected
// to `to` (nothing is sent). False when no route reaches `to`.
bool gRouteSource(const GInetAddress& to, std::string& local);

// Longest time SendTo keeps trying while the socket cannot take a datagram.
constexpr unsigned int G_UDP_SEND_LIMIT = 5000;
// Step of Receive's wait while nothing has arrived.
constexpr unsigned int G_UDP_RECEIVE_STEP = 33;
// The first port UDPServer(family) tries, the lowest one it tries, and how
// long it searches.
constexpr unsigned short G_UDP_SEARCH_FIRST = 30000;
constexpr unsigned short G_UDP_SEARCH_LAST = 1025;
constexpr unsigned int G_UDP_SEARCH_LIMIT = 10000;

class UDPSocket : public GSocket {
public:
    // A datagram socket of the family (2 or 10); address reuse on unless
    // `reuse` is false. Group and interface texts empty.
    explicit UDPSocket(short family, bool reuse = true);
    ~UDPSocket() override;

    // Resolves the group (GInetAddress::SetHost) and keeps the text (at most
    // 63 characters) and the socket address.
    void SetScope(const char* group);
    // Membership requests for the group and the interface text (empty: any
    // interface; IPv6: the scope id of the text).
    void MulticastRequestIPv4(ip_mreq& request);
    void MulticastRequestIPv6(ipv6_mreq& request);
    // Joins / leaves the group. Failure (also of a family that is neither
    // IPv4 nor IPv6) logs and throws the error number.
    void MulticastJoin();
    void MulticastDrop();
    // Multicast loopback on or off; logs and throws on failure.
    void SetLoopback(bool on);
    // Multicast hop limit: one byte (the low byte) on IPv4, an int on IPv6.
    // Logs and throws on failure.
    void SetTTL(int ttl);

    // Sends one datagram to the destination, which must be of the socket's
    // family. While the socket cannot take it, waits for it to become
    // writable and tries again, for at most G_UDP_SEND_LIMIT ms; then returns
    // 0 without logging. Returns the bytes sent; any other failure is logged
    // at `level` ("Error sending on UDP to %s: %s.") and thrown.
    int SendTo(GInetAddress& to, void* buffer, unsigned int length, int level);
    // The 256-byte record.
    int SendTo(GInetAddress& to, GPacket& packet, int level);

    // The group as given to SetScope, and its resolved address.
    const char* Group() const { return m_group; }
    const sockaddr_storage& GroupAddress() const { return m_groupAddress; }
    // The numeric address of the interface used for multicast; empty means
    // any interface. The owner sets it before joining.
    const char* Interface() const { return m_interface; }
    void SetInterface(const char* address);

protected:
    // Binds to the 16 address bytes (the first 4 for IPv4) and the port,
    // then switches to non-blocking mode and state 2. A failure logs,
    // closes and throws.
    void BindAndPrepare(const storage_addr& address, unsigned short port);

    char m_group[64];
    sockaddr_storage m_groupAddress;
    char m_interface[64];
};

// A datagram socket on a port the system picks, for sending.
class UDPClient : public UDPSocket {
public:
    explicit UDPClient(short family);
    ~UDPClient() override;
};

// A bound datagram socket that receives with a time limit.
class UDPServer : public UDPSocket {
public:
    // Bound to the family's any-address and the port (0: the system picks).
    // Address reuse stays on unless `reuse` is false; sockets that must own
    // their port (the manager's and a server's own) pass false.
    UDPServer(short family, short port, bool reuse = true);
    // Bound to the given 16 address bytes (the first 4 for IPv4) and port.
    UDPServer(short family, const storage_addr& address, short port, bool reuse = true);
    // Without address reuse, on the first free port from G_UDP_SEARCH_FIRST
    // down to G_UDP_SEARCH_LAST, searching for at most G_UDP_SEARCH_LIMIT ms.
    explicit UDPServer(short family);
    ~UDPServer() override;

    // Receives one datagram into the buffer (a longer datagram is cut to the
    // buffer and the rest is lost). Returns its length and sets the sender
    // (an empty datagram returns 0 and leaves the sender as it was), or -1
    // when nothing arrived within `ms` milliseconds. While nothing is
    // waiting it waits for the socket until the limit, at least
    // G_UDP_RECEIVE_STEP ms, so a limit of 0 still waits one step. On a
    // socket switched to blocking mode the call waits for a datagram
    // without limit. Other failures log and throw.
    int Receive(void* buffer, unsigned int size, GInetAddress& from, unsigned int ms);
    // The 256-byte record: true when the read gave 256 bytes (a longer
    // datagram is cut to its first 256 bytes). The checksum is the caller's
    // to check.
    bool Receive(tagPACKET* packet, GInetAddress& from, unsigned int ms);
    // Sends the buffer back to the packet's sender, errors logged at level 1.
    int ReplyTo(GInboundPacket& packet, void* buffer, unsigned int length);
};
