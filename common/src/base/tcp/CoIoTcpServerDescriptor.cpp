/*
 * Sets up a listening socket from a port request. Both constructors go through open, which checks
 * the requested ports and picks the address family, then calls initPort to create, bind and
 * listen. Where both families are allowed, initPort may call itself once with the other family. On
 * success port_ holds the number actually bound; failures leave an error text, except that a
 * request for port 0 just opens nothing.
 */
#include "tcp/CoIoTcpServerDescriptor.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "loggerBase/CoMsg.h"
#include "tcp/CoPort.h"

namespace Vennic {

namespace {

bool disableIpv4()
{
    static const bool v = std::getenv("TS_TCP_DISABLE_IPV4") != nullptr;
    return v;
}

bool disableIpv6()
{
    static const bool v = std::getenv("TS_TCP_DISABLE_IPV6") != nullptr;
    return v;
}

}  // namespace

CoIoTcpServerDescriptor::CoIoTcpServerDescriptor(int port, int sendBufSize, int rcvBufSize)
    : port_(port)
{
    open(port, sendBufSize, rcvBufSize, -1, -1);
}

CoIoTcpServerDescriptor::CoIoTcpServerDescriptor(int portMin, int portMax, int sendBufSize,
                                                 int rcvBufSize)
    : port_(-1)
{
    // A portMin of 0 becomes port 0, which initPort treats as nothing to open; otherwise -1 lets
    // the range decide.
    open(portMin == 0 ? 0 : -1, sendBufSize, rcvBufSize, portMin, portMax);
}

void CoIoTcpServerDescriptor::open(int port, int sendBufSize, int rcvBufSize, int portMin,
                                   int portMax)
{
    // Requests come from settings and options: a port beyond 16 bits is
    // refused by name, never cut to another port.
    const bool requestOk = port == 0 || port == -1 || isPort(port < 0 ? -static_cast<long long>(port) : port);
    // portMin 0 passes this check since it asks for no socket, and -1 selects the default bound.
    const int badRange = portMin != -1 && portMin != 0 && !isPort(portMin) ? portMin
                         : portMax != -1 && !isPort(portMax)            ? portMax
                                                                        : 0;
    if (!requestOk || badRange != 0) {
        const int bad = requestOk ? badRange : port;
        CO_MSG_ERROR("Cannot listen: port %d is outside 1-65535", bad);
        fd_ = INVALID_ID;
        setErrorText(portOutOfRangeText(bad));
        return;
    }
    if (disableIpv4() && disableIpv6()) {
        fd_ = INVALID_ID;
        setErrorText("No protocol available");
        return;
    }
    // IPv6 is tried first unless disabled; a retry with the other family is allowed when neither
    // is disabled.
    initPort(port, sendBufSize, rcvBufSize, portMin, portMax, !disableIpv6(),
             !disableIpv4() && !disableIpv6());
}

bool CoIoTcpServerDescriptor::initPort(int port, int sendBufSize, int rcvBufSize, int portMin,
                                       int portMax, bool useIPv6, bool mayRetryOtherFamily)
{
    if (port == 0) {
        port_ = -1;
        return false;
    }
    // Must be worked out before the defaults below replace the -1 values.
    const bool systemChosen = port == -1 && portMin == -1 && portMax == -1;
    if (portMin == -1) portMin = 49152;
    if (portMax == -1) portMax = 65535;
    const bool scan = port < 0 && portMin != portMax;
    // Port 8000 is tried as it is, -8000 starts the scan at 8000, and -1 starts at portMin.
    int tryPort = port > 0 ? port : (port == -1 ? portMin : -port);

    startup();
    bool ipv4Handled = !disableIpv4();
    const int family = useIPv6 ? AF_INET6 : AF_INET;
    if (!useIPv6) ipv4Handled = true;

    int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
        int saved = errno;
        CO_MSG_DEBUG("Could not create IPv%c socket on port '%d'", useIPv6 ? '6' : '4', tryPort);
        errno = saved;
        if (mayRetryOtherFamily) {
            fd_ = INVALID_ID;
            // The first family's error must not remain after a successful retry; the false
            // argument below stops a third attempt.
            error_.clear();
            return initPort(tryPort, sendBufSize, rcvBufSize, portMin, portMax, !useIPv6, false);
        }
        setError(ERR_SYSTEM);
        return false;
    }
    setDescriptor(fd);
    // A fixed port can be bound again while old connections linger in TIME_WAIT; a scan leaves the
    // option off and moves past such a port.
    setReuseAddress(!scan);
    setNoDelay(true);
    // Turning IPV6_V6ONLY off lets the one socket accept IPv4 clients too, whatever the system
    // default. It has to be set before bind.
    if (useIPv6 && ipv4Handled) {
        int off = 0;
        if (setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off)) != 0) {
            CO_MSG_WARNING("Can't set socket option to handle IPv4 traffic: '%s'.",
                           setError(ERR_SYSTEM).c_str());
            ipv4Handled = false;
        }
    } else if (useIPv6) {
        int on = 1;  // IPv4 is disabled: make sure this socket takes no IPv4 traffic
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on));
    }
    if (!setNonBlocking(true)) {
        close();
        return false;
    }
    if (sendBufSize > 0) setSendBufferSize(sendBufSize);
    if (rcvBufSize > 0) setReceiveBufferSize(rcvBufSize);

    for (;;) {
        sockaddr_storage addr{};
        socklen_t len;
        uint16_t netPort = htons(static_cast<uint16_t>(systemChosen ? 0 : tryPort));
        if (useIPv6) {
            auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
            a->sin6_family = AF_INET6;
            a->sin6_addr = in6addr_any;
            a->sin6_port = netPort;
            len = sizeof(sockaddr_in6);
        } else {
            auto* a = reinterpret_cast<sockaddr_in*>(&addr);
            a->sin_family = AF_INET;
            a->sin_addr.s_addr = htonl(INADDR_ANY);
            a->sin_port = netPort;
            len = sizeof(sockaddr_in);
        }
        if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0) break;
        // With a range of 5000-5002 and 5000 in use, the loop tries 5001 next; if 5002 is in use
        // as well, the error is reported. Errors other than EADDRINUSE end the scan.
        if (errno == EADDRINUSE && scan && !systemChosen && tryPort < portMax) {
            ++tryPort;
            continue;
        }
        // A socket of this family can be created on a host that has no address for it, so the
        // failure may show up only at bind.
        if (errno == EADDRNOTAVAIL && mayRetryOtherFamily) {
            close();
            fd_ = INVALID_ID;
            error_.clear();
            return initPort(tryPort, sendBufSize, rcvBufSize, portMin, portMax, !useIPv6, false);
        }
        int saved = errno;
        CO_MSG_DEBUG("Could not bind to port '%d' [fd:%d]", tryPort, fd);
        errno = saved;
        setError(ERR_SYSTEM);
        close();
        return false;
    }
    int bound = tryPort;
    // bind was given port 0, so the kernel's choice must be read back.
    if (systemChosen) {
        sockaddr_storage addr{};
        socklen_t len = sizeof(addr);
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            int saved = errno;
            CO_MSG_DEBUG("Could not retrieve bound socket name");
            errno = saved;
            setError(ERR_SYSTEM);
            close();
            return false;
        }
        bound = ntohs(addr.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port
                                                 : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
    }
    port_ = bound;
    // The system's largest queue of connections not yet accepted, so that a
    // burst of connects is not held back while the loop is busy.
    if (listen(fd, SOMAXCONN) != 0) {
        int saved = errno;
        CO_MSG_DEBUG("Could not listen on port '%d' [fd:%d]", tryPort, fd);
        errno = saved;
        setError(ERR_SYSTEM);
        close();
        return false;
    }
    // Reads 'IPv4/IPv6' for a dual-stack socket and names one family otherwise.
    CO_MSG_DEBUG("Listening for%s%s%straffic on %d [fd:%d]", ipv4Handled ? " IPv4" : " ",
                 ipv4Handled && useIPv6 ? "/" : "", useIPv6 ? "IPv6 " : " ", bound, fd);
    return true;
}

}  // namespace Vennic
