/*
 * Opens client TCP connections with a time limit, wraps accepted sockets, and converts between
 * host names, addresses and text. The connecting constructor runs in a fixed order: check the
 * arguments, resolve the host, create the socket, set its options, start a non-blocking connect
 * and wait for the outcome; a failure on the way records an error and returns early. The host
 * functions come as throwing forms and as bool forms that call them and catch the exception. The
 * local address is kept in a process-wide cache that a mutex guards.
 */
#include "tcp/CoIoTcpDescriptor.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "loggerBase/CoMsg.h"
#include "osal/CoAssert.h"
#include "osal/CoException.h"
#include "tcp/CoIoWait.h"
#include "tcp/CoPort.h"

namespace Vennic {

namespace {

// The environment is read once, at the first call, so a later change has no effect. Only the
// variable's presence counts: TS_TCP_IPV6=0 switches it on too.
bool wantIpv6Only()
{
    static const bool v = std::getenv("TS_TCP_IPV6") != nullptr;
    return v;
}

std::mutex s_hostCacheLock;
std::string s_hostCacheIp;
// Zero means nothing is cached, so the next getLocalHostIp resolves.
time_t s_hostCacheTime = 0;

}  // namespace

CoIoTcpDescriptor::CoIoTcpDescriptor(int acceptedSocket)
{
    setDescriptor(acceptedSocket);
}

CoIoTcpDescriptor::~CoIoTcpDescriptor()
{
    close();
}

CoIoTcpDescriptor::CoIoTcpDescriptor(const char* remoteHost, int port, int sendBufSize,
                                     int rcvBufSize, int connectionTimeout)
{
    CO_ASSERT(remoteHost != nullptr);
    // Ports, sizes and limits come from settings and callers: a bad one is
    // an error of this descriptor, which then has no socket.
    if (!isPort(port)) {
        CO_MSG_ERROR("Cannot connect to '%s': port %d is outside 1-65535", remoteHost, port);
        setErrorText(portOutOfRangeText(port));
        return;
    }
    if (sendBufSize < 0 || rcvBufSize < 0 || connectionTimeout < 0) {
        CO_MSG_ERROR("Cannot connect to '%s': port %d, buffer sizes %d/%d or time limit %d s out of range",
                     remoteHost, port, sendBufSize, rcvBufSize, connectionTimeout);
        errno = EINVAL;
        setError(ERR_SYSTEM);
        return;
    }

    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_family = wantIpv6Only() ? AF_INET6 : AF_UNSPEC;
    // A literal address is parsed first without a name lookup; EAI_NONAME then leads to a second
    // call with no flags. '::1' is done after the first call, 'myhost' needs both.
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(remoteHost, nullptr, &hints, &res);
    if (rc == EAI_NONAME) {
        hints.ai_flags = 0;
        rc = getaddrinfo(remoteHost, nullptr, &hints, &res);
    }
    if (rc != 0 || res == nullptr) {
        int saved = errno;
        CO_MSG_DEBUG("Could not get info on '%s': %s", remoteHost,
                     rc == EAI_SYSTEM ? strerror(saved) : gai_strerror(rc));
        errno = saved;
        setError(rc == EAI_SYSTEM ? ERR_SYSTEM : ERR_NXIO);
        // The name is what failed, not a device: say which, and why.
        if (rc != EAI_SYSTEM)
            setErrorText(std::string("the host name '") + remoteHost + "' is not known (" + gai_strerror(rc) + ")");
        if (res) freeaddrinfo(res);
        return;
    }
    // Only the first result is used, so a host with several addresses gets one attempt.
    int family = res->ai_family == AF_INET ? AF_INET : AF_INET6;
    sockaddr_storage addr{};
    socklen_t addrLen = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    // Copied out before freeaddrinfo releases the list; the smaller of the two lengths bounds the
    // copy.
    std::memcpy(&addr, res->ai_addr, res->ai_addrlen < addrLen ? res->ai_addrlen : addrLen);
    freeaddrinfo(res);
    if (family == AF_INET)
        reinterpret_cast<sockaddr_in*>(&addr)->sin_port = htons(static_cast<uint16_t>(port));
    else
        reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port = htons(static_cast<uint16_t>(port));

    int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        setError(ERR_SYSTEM);
        return;
    }
    setDescriptor(fd);
    setNoDelay(true);
    // Sizes go in before connect because the TCP window scale is agreed during the handshake; 0
    // skips the call.
    if (sendBufSize > 0) setSendBufferSize(sendBufSize);
    if (rcvBufSize > 0) setReceiveBufferSize(rcvBufSize);
    // Must come before connect: a blocking connect would wait for the kernel's own limit instead
    // of connectionTimeout.
    if (!setNonBlocking(true)) {
        dropSocket();
        return;
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), addrLen) == 0) {
        CO_MSG_DEBUG("Connected to %s:%d [fd:%d]", remoteHost, port, fd);
        return;
    }
    if (errno != EINPROGRESS) {
        setError(ERR_SYSTEM);
        dropSocket();
        return;
    }
    // Wait for the connection with the time limit; a signal only shortens
    // the wait that remains.
    using Clock = std::chrono::steady_clock;
    // The steady clock keeps the limit unaffected by changes to the wall clock. With a limit of 5
    // s and a signal after 2 s, the next wait gets about 3000 ms. A limit of 0 polls without
    // waiting.
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(connectionTimeout);
    int ready;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // poll takes a negative time as no limit, so an overdue deadline must become 0.
        int ms = left.count() < 0 ? 0 : static_cast<int>(left.count());
        ready = coWaitFd(fd, POLLOUT, ms);
        if (ready < 0 && errno == EINTR) continue;
        break;
    }
    if (ready < 0) {
        setError(ERR_SYSTEM);
        dropSocket();
        return;
    }
    if (ready == 0) {
        setError(ERR_TIMEDOUT);
        dropSocket();
        return;
    }
    // Readiness alone does not mean success: poll also wakes for a refused connection. SO_ERROR
    // holds the result of the connect, 0 when it is open.
    int soError = 0;
    socklen_t len = sizeof(soError);
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len) != 0 || len != sizeof(soError)) {
        int saved = errno;
        CO_MSG_WARNING("Could not get status code for new connection: %s", strerror(saved));
        errno = saved ? saved : EIO;
        setError(ERR_SYSTEM);
        dropSocket();
        return;
    }
    if (soError == 0) {
        CO_MSG_DEBUG("Connected to %s:%d [fd:%d]", remoteHost, port, fd);
        return;
    }
    // soError carries the failure, for example ECONNREFUSED, and errno does not, so the text is
    // set directly.
    setErrorText(strerror(soError));
    dropSocket();
}

void CoIoTcpDescriptor::setReuseAddress(bool on)
{
    int v = on ? 1 : 0;
    if (setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &v, sizeof(v)) != 0)
        CO_MSG_DEBUG("Can't set socket option: '%s'.", setError(ERR_SYSTEM).c_str());
}

void CoIoTcpDescriptor::setNoDelay(bool on)
{
    int v = on ? 1 : 0;
    if (setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &v, sizeof(v)) != 0)
        CO_MSG_DEBUG("Cannot set socket option: %s", setError(ERR_SYSTEM).c_str());
}

// Reads the flags first and changes just O_NONBLOCK, so that the other file status flags survive.
bool CoIoTcpDescriptor::setNonBlocking(bool on)
{
    int flags = fcntl(fd_, F_GETFL);
    if (flags >= 0) {
        flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
        if (fcntl(fd_, F_SETFL, flags) == 0) return true;
    }
    CO_MSG_DEBUG("Couldn't set socket as nonblocking: %s", setError(ERR_SYSTEM).c_str());
    return false;
}

// On failure ip keeps its old content and only the log tells, so a caller that must notice should
// clear ip first.
void CoIoTcpDescriptor::addressText(bool peer, std::string& ip)
{
    sockaddr_storage addr{};
    socklen_t len = 128;
    sockaddr* a = reinterpret_cast<sockaddr*>(&addr);
    if ((peer ? getpeername(fd_, a, &len) : getsockname(fd_, a, &len)) != 0) {
        // A peer that reset its connection has no address any more: what
        // the peer did, not a fault here, and a flood of them must not
        // write the log full.
        if (peer && errno == ENOTCONN)
            CO_MSG_DEBUG("%s", strerror(errno));
        else
            CO_MSG_ERROR("%s", strerror(errno));
        return;
    }
    getSocketIP(a, len, ip);
}

void CoIoTcpDescriptor::getSocketIP(std::string& ip)
{
    addressText(false, ip);
}

void CoIoTcpDescriptor::getPeerIP(std::string& ip)
{
    addressText(true, ip);
}

void CoIoTcpDescriptor::getSocketIP(const sockaddr* address, socklen_t length, std::string& ip)
{
    CO_ASSERT(address != nullptr);
    char host[256];
    int rc = getnameinfo(address, length, host, sizeof(host), nullptr, 0, NI_NUMERICHOST);
    if (rc != 0) {
        CO_MSG_ERROR("%s", gai_strerror(rc));
        return;
    }
    ip = host;
}

// Resolves the text to an address, then looks that address up in reverse. Without nameRequired an
// address that has no name comes back as numeric text; with it, the call raises.
std::string CoIoTcpDescriptor::getHostNameFromIpAddr(const char* address, bool nameRequired)
{
    addrinfo* res = nullptr;
    int rc = getaddrinfo(address, nullptr, nullptr, &res);
    if (rc != 0) CO_RAISE(gai_strerror(rc), "getaddrinfo %s", address ? address : "");
    CO_ASSERT(res != nullptr);
    char host[64];
    int flags = NI_NOFQDN | (nameRequired ? NI_NAMEREQD : 0);
    rc = getnameinfo(res->ai_addr, res->ai_addrlen, host, sizeof(host), nullptr, 0, flags);
    freeaddrinfo(res);
    if (rc != 0) CO_RAISE(gai_strerror(rc), "getnameinfo %s", address ? address : "");
    return host;
}

// Formats the first result as numeric text, so the resolver's order decides which address of a
// host with several comes back.
std::string CoIoTcpDescriptor::getIpAddrFromHostName(const char* hostName)
{
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_family = wantIpv6Only() ? AF_INET6 : AF_UNSPEC;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(hostName, nullptr, &hints, &res);
    if (rc != 0) CO_RAISE(gai_strerror(rc), "getaddrinfo %s", hostName ? hostName : "");
    CO_ASSERT(res != nullptr);
    char host[46];
    rc = getnameinfo(res->ai_addr, res->ai_addrlen, host, sizeof(host), nullptr, 0, NI_NUMERICHOST);
    freeaddrinfo(res);
    if (rc != 0) CO_RAISE(gai_strerror(rc), "getnameinfo %s", hostName ? hostName : "");
    return host;
}

std::string CoIoTcpDescriptor::getLocalHostName()
{
    char name[128];
    if (gethostname(name, sizeof(name)) != 0) CO_RAISE(strerror(errno), "gethostname");
    // gethostname need not terminate a name that it had to cut.
    name[sizeof(name) - 1] = '\0';
    std::string host(name);
    size_t dot = host.find('.');
    // Cuts the domain but spares the .local suffix: 'web1.example' becomes 'web1' while
    // 'mac.local' stays whole.
    if (dot != std::string::npos && host.compare(dot, 6, ".local") != 0) host.resize(dot);
    return host;
}

std::string CoIoTcpDescriptor::getLocalHostIp()
{
    std::lock_guard<std::mutex> guard(s_hostCacheLock);
    time_t now = time(nullptr);
    // An address stored at time 1000 is returned up to 1059 and resolved again at 1060. The lock
    // is held during the lookup, so concurrent callers wait and share one result. If the lookup
    // throws, the old time stays and the next call tries again.
    if (s_hostCacheTime == 0 || now >= s_hostCacheTime + 60) {
        s_hostCacheIp = getIpAddrFromHostName(getLocalHostName().c_str());
        s_hostCacheTime = now;
    }
    return s_hostCacheIp;
}

void CoIoTcpDescriptor::resetHostIpCache()
{
    std::lock_guard<std::mutex> guard(s_hostCacheLock);
    // The old text may stay, since a zero time alone forces a new lookup.
    s_hostCacheTime = 0;
}

bool CoIoTcpDescriptor::tryGetLocalHostIp(std::string& ip)
{
    try {
        ip = getLocalHostIp();
        return true;
    } catch (const std::exception& e) {
        CO_MSG_DEBUG("Could not get host IP: %s", e.what());
        return false;
    }
}

bool CoIoTcpDescriptor::tryGetLocalHostName(std::string& name)
{
    try {
        name = getLocalHostName();
        return true;
    } catch (const std::exception& e) {
        CO_MSG_DEBUG("Could not get host name: %s", e.what());
        return false;
    }
}

bool CoIoTcpDescriptor::tryGetHostName(const char* address, std::string& name, bool nameRequired)
{
    try {
        name = getHostNameFromIpAddr(address, nameRequired);
        return true;
    } catch (const std::exception& e) {
        CO_MSG_DEBUG("Could not get host name of '%s': %s", address ? address : "", e.what());
        return false;
    }
}

// A null hostName ends as false: getaddrinfo refuses a call with neither host nor service.
bool CoIoTcpDescriptor::resolveHost(const char* hostName, std::string& ip)
{
    try {
        ip = getIpAddrFromHostName(hostName);
        return true;
    } catch (const std::exception& e) {
        CO_MSG_DEBUG("Could not resolve '%s': %s", hostName ? hostName : "", e.what());
        return false;
    }
}

void CoIoTcpDescriptor::stripDomain(std::string& host)
{
    size_t dot = host.find('.');
    if (dot == std::string::npos) return;
    if (host.find_first_not_of("0123456789.") == std::string::npos) return;
    host.resize(dot);
}

}  // namespace Vennic
