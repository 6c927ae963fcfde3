/*
 * Sends and receives datagrams with time limits, and manages multicast membership and binding. The
 * constructors of the client and server kinds bind and switch the socket to non-blocking, which
 * the receive loop relies on: it tries first and waits only when nothing is there. Sending works
 * the same way through a per-call flag. Multicast calls build their request from the group and
 * interface stored beforehand, so those must be set first. Hard failures are stored, logged and
 * thrown as the error number, whereas an expired limit is reported through the return value.
 */
#include "g_udp.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "g_packet.h"
#include "g_sockops.h"
#include "g_thread.h"
#include "g_timer.h"
#include "nr_api_log.h"

namespace {


sockaddr_storage MakeAddress(unsigned short family, const storage_addr& address,
                             unsigned short port)
{
    storage_addr a = address;
    if (family == AF_INET) std::memset(a.bytes + 4, 0, 12);
    GInetAddress g;
    g.Init(a, static_cast<short>(family));
    g.SetPort(static_cast<short>(port));
    return g;
}

bool IsWouldBlock(int err)
{
    return err == EAGAIN || err == EWOULDBLOCK;
}

// A null text is stored as an empty one, and a text longer than the field is cut to size - 1
// characters, so the field stays terminated.
void CopyText(char* field, size_t size, const char* text)
{
    if (text == nullptr) text = "";
    std::snprintf(field, size, "%s", text);
}

}  // namespace

// ---- UDPSocket ----------------------------------------------------------------------------

UDPSocket::UDPSocket(short family, bool reuse)
    : GSocket(family, SOCK_DGRAM, 0, reuse), m_group{}, m_groupAddress{}, m_interface{}
{
}

UDPSocket::~UDPSocket()
{
    EndSocket();
}

// Takes effect at the next join or drop, when the request is built. IPv4 reads the text as a
// dotted address, IPv6 passes it to getScopeId; an empty text leaves the choice of interface to
// the system.
void UDPSocket::SetInterface(const char* address)
{
    CopyText(m_interface, sizeof(m_interface), address);
}

// Has to run before MulticastJoin: the resolved address goes into the request, while the text is
// kept for the log lines.
void UDPSocket::SetScope(const char* group)
{
    GInetAddress resolved;
    resolved.SetHost(group);
    m_groupAddress = resolved;
    CopyText(m_group, sizeof(m_group), group);
}

void UDPSocket::MulticastRequestIPv4(ip_mreq& request)
{
    std::memset(&request, 0, sizeof(request));
    // The stored address is read as an IPv4 one without a look at its family, so the group must
    // have been resolved to the socket's own family. Its bytes are already in network order, as is
    // the result of inet_addr.
    const auto* group = reinterpret_cast<const sockaddr_in*>(&m_groupAddress);
    request.imr_multiaddr = group->sin_addr;
    if (m_interface[0] != '\0')
        request.imr_interface.s_addr = inet_addr(m_interface);
    else
        request.imr_interface.s_addr = htonl(INADDR_ANY);
}

void UDPSocket::MulticastRequestIPv6(ipv6_mreq& request)
{
    std::memset(&request, 0, sizeof(request));
    const auto* group = reinterpret_cast<const sockaddr_in6*>(&m_groupAddress);
    request.ipv6mr_multiaddr = group->sin6_addr;
    // Interface index 0 lets the system choose the interface.
    request.ipv6mr_interface = m_interface[0] != '\0' ? getScopeId(m_interface) : 0;
}

namespace {

// Joins or leaves; returns 0 or the error number.
int Membership(UDPSocket& socket, unsigned short family, bool join)
{
    int rc;
    if (family == AF_INET6) {
        ipv6_mreq request;
        socket.MulticastRequestIPv6(request);
        rc = gsock::SetOption(socket.Descriptor(), IPPROTO_IPV6,
                              join ? IPV6_ADD_MEMBERSHIP : IPV6_DROP_MEMBERSHIP, &request,
                              sizeof(request));
    } else if (family == AF_INET) {
        ip_mreq request;
        socket.MulticastRequestIPv4(request);
        rc = gsock::SetOption(socket.Descriptor(), IPPROTO_IP,
                              join ? IP_ADD_MEMBERSHIP : IP_DROP_MEMBERSHIP, &request,
                              sizeof(request));
    } else {
        // No system call was made for such a family, so errno is set by hand to let the common
        // return below report it.
        errno = EAFNOSUPPORT;
        rc = -1;
    }
    // 0 means success to the callers, so a failure that left errno at 0 is turned into EINVAL.
    return rc == 0 ? 0 : (errno != 0 ? errno : EINVAL);
}

}  // namespace

// Unlike a failed bind, a failed join leaves the descriptor open, so the caller may catch the
// number and go on using the socket.
void UDPSocket::MulticastJoin()
{
    int err = Membership(*this, m_family, true);
    if (err == 0) return;
    m_error = err;
    char text[256];
    nrSysLog::GlobalLog(NRLOG_ERROR, "Unable to join multicast group %s: %s.", m_group,
                        ErrorText(err, text));
    throw err;
}

// The request is rebuilt from the current group and interface. Changing either between join and
// drop would ask the system to leave a membership it does not hold.
void UDPSocket::MulticastDrop()
{
    int err = Membership(*this, m_family, false);
    if (err == 0) return;
    m_error = err;
    char text[256];
    nrSysLog::GlobalLog(NRLOG_ERROR, "Unable to leave multicast group %s: %s.", m_group,
                        ErrorText(err, text));
    throw err;
}

void UDPSocket::SetLoopback(bool on)
{
    int rc;
    // The value's type differs by family: the IPv6 option takes an int, the IPv4 one is given a
    // single byte.
    if (m_family == AF_INET6) {
        int value = on ? 1 : 0;
        rc = gsock::SetOption(Descriptor(), IPPROTO_IPV6, IPV6_MULTICAST_LOOP, &value,
                              sizeof(value));
    } else {
        unsigned char value = on ? 1 : 0;
        rc = gsock::SetOption(Descriptor(), IPPROTO_IP, IP_MULTICAST_LOOP, &value, sizeof(value));
    }
    if (rc == 0) return;
    m_error = errno;
    char text[256];
    nrSysLog::GlobalLog(NRLOG_ERROR, "Unable to set loopback to %u: %s.", on ? 1u : 0u,
                        ErrorText(m_error, text));
    throw m_error;
}

void UDPSocket::SetTTL(int ttl)
{
    int rc;
    // IPv4 gets only the low byte, so callers should stay within 0 to 255; 300 would be sent as
    // 44.
    unsigned char hops = static_cast<unsigned char>(ttl);
    if (m_family == AF_INET6) {
        int value = ttl;
        rc = gsock::SetOption(Descriptor(), IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &value,
                              sizeof(value));
    } else {
        rc = gsock::SetOption(Descriptor(), IPPROTO_IP, IP_MULTICAST_TTL, &hops, sizeof(hops));
    }
    if (rc == 0) return;
    m_error = errno;
    char text[256];
    nrSysLog::GlobalLog(NRLOG_ERROR, "Unable to set the time-to-live to %u: %s.",
                        static_cast<unsigned int>(hops), ErrorText(m_error, text));
    throw m_error;
}

// Returns the bytes sent, or 0 when the limit ran out before the system took the datagram. The
// given level is used only for the log line of a hard failure; running out of time is not logged,
// though GetError still holds the last error.
int UDPSocket::SendTo(GInetAddress& to, void* buffer, unsigned int length, int level)
{
    const sockaddr_storage destination = to;
    const socklen_t destinationLength = gsock::AddrLen(m_family);
    Timer timer;
    timer.limit = G_UDP_SEND_LIMIT;
    timer.StartTimer();
    for (;;) {
        // Never blocks, so the time limit also holds on a socket its owner
        // switched to blocking mode.
        ssize_t r = gsock::SendTo(Descriptor(), buffer, length, MSG_DONTWAIT, destination,
                                  destinationLength);
        if (r >= 0) {
            gAddSent(static_cast<unsigned int>(r));
            return static_cast<int>(r);
        }
        const int err = errno;
        m_error = err;
        if (err == EINTR) continue;
        if (IsWouldBlock(err) || err == ENOBUFS) {
            const unsigned int elapsed = timer.Elapsed();
            // Returning here also keeps the subtraction below at 1 or more; the values are
            // unsigned and would otherwise wrap to a huge wait.
            if (elapsed >= timer.limit) return 0;
            // Wait for room rather than spinning; the short sleep keeps a
            // socket that reports room it does not have from busying the CPU.
            int w = AwaitReady(false, true, timer.limit - elapsed);
            // Only a cancelled socket ends the sending here. A wait that timed out or was
            // interrupted falls through to another try, and the elapsed time decides whether there
            // is a further one.
            if (w < 0 && errno == EBADF) {
                m_error = EBADF;
                throw m_error;
            }
            g_sleepimp(1);
            continue;
        }
        char text[256];
        const char* where = to.Address();
        nrSysLog::GlobalLog(static_cast<unsigned int>(level), "Error sending on UDP to %s: %s.",
                            where ? where : "", ErrorText(err, text));
        throw err;
    }
}

int UDPSocket::SendTo(GInetAddress& to, GPacket& packet, int level)
{
    return SendTo(to, const_cast<unsigned char*>(packet.Bytes()),
                  static_cast<unsigned int>(kPacketSize), level);
}

void UDPSocket::BindAndPrepare(const storage_addr& address, unsigned short port)
{
    sockaddr_storage ss = MakeAddress(m_family, address, port);
    if (gsock::Bind(Descriptor(), ss, gsock::AddrLen(m_family)) != 0)
        FailToBind(errno, port);
    // With port 0 the field stays 0, its mark for "not known yet", so Port() can still ask the
    // system which port was picked.
    m_port = port;
    // Receive depends on this mode: its read carries no flag against blocking, so on a blocking
    // socket it would sit in the read and never get to its time limit.
    if (!SetWait(false)) {
        int err = GetError();
        EndSocket();
        throw err;
    }
    m_state = G_SOCK_BOUND;
}

// ---- UDPClient ----------------------------------------------------------------------------

UDPClient::UDPClient(short family) : UDPSocket(family)
{
    BindAndPrepare(storage_addr{}, 0);
}

UDPClient::~UDPClient()
{
    EndSocket();
}

// ---- UDPServer ----------------------------------------------------------------------------

UDPServer::UDPServer(short family, short port, bool reuse) : UDPSocket(family, reuse)
{
    BindAndPrepare(storage_addr{}, static_cast<unsigned short>(port));
}

UDPServer::UDPServer(short family, const storage_addr& address, short port, bool reuse)
    : UDPSocket(family, reuse)
{
    BindAndPrepare(address, static_cast<unsigned short>(port));
}

// Searches downwards for a free port, trying each on the same descriptor, since a failed bind
// leaves it unbound. Reuse is off so that an occupied port is refused instead of shared.
UDPServer::UDPServer(short family) : UDPSocket(family, false)
{
    unsigned short port = G_UDP_SEARCH_FIRST;
    Timer timer;
    timer.limit = G_UDP_SEARCH_LIMIT;
    timer.StartTimer();
    for (;;) {
        sockaddr_storage ss = MakeAddress(m_family, storage_addr{}, port);
        if (gsock::Bind(Descriptor(), ss, gsock::AddrLen(m_family)) == 0) break;
        const int err = errno;
        m_error = err;
        // The comparison comes before the decrement, so G_UDP_SEARCH_LAST itself is still tried,
        // and a failure there ends the search. Errors other than a port in use end it at once, as
        // does the time limit.
        if (err == EADDRINUSE && port > G_UDP_SEARCH_LAST && !timer.IsTimeout()) {
            nrSysLog::GlobalLog(NRLOG_WARNING, "Port %d was in use; trying %d.",
                                static_cast<int>(port), static_cast<int>(port) - 1);
            --port;
            continue;
        }
        FailToBind(err, static_cast<unsigned int>(port));
    }
    m_port = port;
    if (!SetWait(false)) {
        int err = GetError();
        EndSocket();
        throw err;
    }
    m_state = G_SOCK_BOUND;
}

UDPServer::~UDPServer()
{
    EndSocket();
}

// Returns the datagram's length, 0 for an empty datagram, or -1 when the limit passed; other
// failures throw. The sender is handed over only together with data, so `from` is unchanged in the
// other cases.
int UDPServer::Receive(void* buffer, unsigned int size, GInetAddress& from, unsigned int ms)
{
    Timer timer;
    timer.limit = ms;
    timer.StartTimer();
    bool lastLook = false;
    for (;;) {
        sockaddr_storage sender{};
        // The system overwrites the length with the sender's actual size, so it is set afresh for
        // each try.
        socklen_t senderLength = gsock::AddrLen(m_family);
        if (senderLength == 0) senderLength = sizeof(sender);
        ssize_t r = gsock::RecvFrom(Descriptor(), buffer, size, 0, &sender, &senderLength);
        if (r > 0) {
            gAddRecv(static_cast<unsigned int>(r));
            from = sender;
            return static_cast<int>(r);
        }
        // For a datagram socket 0 means an empty datagram, not a closed connection as with TCP.
        if (r == 0) return 0;
        const int err = errno;
        m_error = err;
        if (err == EINTR) continue;
        // Reset and refused report that an earlier datagram did not reach its peer. They say
        // nothing against this socket, so they count as "nothing arrived" and do not end a
        // server's loop.
        if (IsWouldBlock(err) || err == ECONNRESET || err == ECONNREFUSED) {
            // Nothing has arrived yet: wait for the socket for the rest of
            // the limit, at least one step, in one wait (a datagram that
            // arrives meanwhile ends it early). A listener that waits idle
            // wakes once a limit, not once a step.
            const unsigned int elapsed = timer.Elapsed();
            // Guards the unsigned subtraction: with a limit of 1000 and 1200 elapsed the rest is
            // 0, and the wait below then lasts one step. A limit of 0 likewise still gets one step
            // of waiting.
            const unsigned int left = elapsed < ms ? ms - elapsed : 0;
            int w = AwaitReady(true, false, left > G_UDP_RECEIVE_STEP ? left : G_UDP_RECEIVE_STEP);
            if (w < 0 && errno == EBADF) {
                m_error = EBADF;
                char text[256];
                nrSysLog::GlobalLog(NRLOG_ERROR, "Error reading data from UDP socket: %s.",
                                    ErrorText(EBADF, text));
                throw m_error;
            }
            if (timer.IsTimeout()) {
                // One more look after the limit only when the wait saw
                // something arrive.
                if (w <= 0 || lastLook) return -1;
                lastLook = true;
            }
            continue;
        }
        char text[256];
        nrSysLog::GlobalLog(NRLOG_ERROR, "Error reading data from UDP socket: %s.",
                            ErrorText(err, text));
        throw err;
    }
}

bool UDPServer::Receive(tagPACKET* packet, GInetAddress& from, unsigned int ms)
{
    if (packet == nullptr) return false;
    // A shorter datagram gives false, yet its bytes are already in the packet and `from` is set;
    // callers should use the packet only after true.
    return Receive(packet, static_cast<unsigned int>(sizeof(tagPACKET)), from, ms) ==
           static_cast<int>(sizeof(tagPACKET));
}

int UDPServer::ReplyTo(GInboundPacket& packet, void* buffer, unsigned int length)
{
    // The answer leaves through the receiving socket, so the peer sees it come from the port it
    // wrote to.
    return SendTo(packet.From(), buffer, length, NRLOG_ERROR);
}

// Finds which local address the system would use to reach `to`, without sending anything. `local`
// is written only on success, so a caller's default survives a false.
bool gRouteSource(const GInetAddress& to, std::string& local)
{
    const int family = to.Family();
    if (family != AF_INET && family != AF_INET6)
        return false;
    const int fd = gsock::Create(family, SOCK_DGRAM, 0);
    if (fd < 0)
        return false;
    const sockaddr_storage destination = to;
    sockaddr_storage own{};
    socklen_t length = sizeof own;
    // A datagram socket's connect only picks the route and the source.
    const bool routed = gsock::Connect(fd, destination, gsock::AddrLen(family), 0) == 0 &&
                        gsock::GetSockName(fd, &own, &length) == 0;
    // Both questions have been answered by now, so the descriptor is closed once, ahead of the
    // returns that follow.
    gsock::Close(fd);
    if (!routed)
        return false;
    const GInetAddress source(own);
    const char* text = source.Address();
    if (text == nullptr || *text == '\0')
        return false;
    local = text;
    return true;
}
