/*
 * Passes socket operations to the system and hands back its results, adding a few fixed choices on
 * the way. No state is kept between calls; what lasts, such as non-blocking mode or socket
 * options, lives in the descriptor. Connect is the one operation built from several steps: it
 * switches the mode, starts the attempt, waits through WaitReady and then asks the socket how it
 * ended. Accept likewise applies SetNoDelay to what it returns.
 */
#include "g_sockops.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

namespace gsock {

socklen_t AddrLen(int family)
{
    if (family == AF_INET) return sizeof(sockaddr_in);
    if (family == AF_INET6) return sizeof(sockaddr_in6);
    return 0;
}

int Create(int domain, int type, int protocol)
{
    // Setting the flag in the same call leaves no moment in which another thread's fork and exec
    // could inherit the descriptor.
    return ::socket(domain, type | SOCK_CLOEXEC, protocol);
}

int Close(int fd)
{
    if (fd < 0) return 0;
    return ::close(fd);
}

// Adds the bit to the flags already there, and skips the second call when it is set.
int SetCloseOnExec(int fd)
{
    int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0) return -1;
    if (flags & FD_CLOEXEC) return 0;
    return ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

int SetReuse(int fd, bool on)
{
    int value = on ? 1 : 0;
    return ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &value, sizeof(value));
}

int SetNonBlocking(int fd, bool on)
{
    int value = on ? 1 : 0;
    return ::ioctl(fd, FIONBIO, &value);
}

bool IsNonBlocking(int fd)
{
    int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && (flags & O_NONBLOCK) != 0;
}

// Values of 0 or less leave the system's setting in place. With 60, 10 and 5, a peer that has gone
// silent is given up after about 60 + 5 * 10 = 110 seconds. A failure part way leaves the earlier
// options set.
int SetKeepAlive(int fd, bool on, int idleSeconds, int intervalSeconds, int count)
{
    int value = on ? 1 : 0;
    if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &value, sizeof(value)) != 0) return -1;
    if (!on) return 0;
    if (idleSeconds > 0 &&
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idleSeconds, sizeof(idleSeconds)) != 0)
        return -1;
    if (intervalSeconds > 0 &&
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intervalSeconds, sizeof(intervalSeconds)) != 0)
        return -1;
    if (count > 0 && ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof(count)) != 0)
        return -1;
    return 0;
}

int SetOption(int fd, int level, int name, const void* value, socklen_t length)
{
    return ::setsockopt(fd, level, name, value, length);
}

int Bind(int fd, const sockaddr_storage& address, socklen_t length)
{
    return ::bind(fd, reinterpret_cast<const sockaddr*>(&address), length);
}

int Listen(int fd, int backlog)
{
    return ::listen(fd, backlog);
}

int Accept(int fd, sockaddr_storage* peer, socklen_t* length)
{
    int accepted = ::accept4(fd, reinterpret_cast<sockaddr*>(peer), length, SOCK_CLOEXEC);
    if (accepted >= 0) SetNoDelay(accepted);
    return accepted;
}

void SetNoDelay(int fd)
{
    // A reply is a status line and then its data, written one after the
    // other; without this the data waits for the peer's acknowledgement of
    // the line, which the peer delays by some 40 ms. Not a TCP socket (a
    // local one): the option is refused and nothing changes.
    int saved = errno;
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    // On a local socket the failed option would otherwise overwrite the errno the caller may still
    // want to read.
    errno = saved;
}

int Connect(int fd, const sockaddr_storage& address, socklen_t length, unsigned int ms)
{
    // In blocking mode connect itself would wait, and `ms` could not bound it.
    if (SetNonBlocking(fd, true) != 0) return -1;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0) return 0;
    // An interrupted connect carries on in the background, so EINTR is waited for just like
    // EINPROGRESS.
    if (errno != EINPROGRESS && errno != EINTR) return -1;
    for (;;) {
        int ready = WaitReady(fd, false, true, ms);
        if (ready < 0) {
            if (errno == EINTR) continue;  // the wait starts again; a signal is rare here
            return -1;
        }
        // Running out of time does not cancel the attempt; the caller still owns the descriptor
        // and has to close it.
        if (ready == 0) {
            errno = ETIMEDOUT;
            return -1;
        }
        break;
    }
    // Writable only means that the attempt has ended. SO_ERROR tells how: 0 for connected,
    // otherwise a code such as ECONNREFUSED, which is moved into errno.
    int err = 0;
    socklen_t len = sizeof(err);
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return -1;
    if (err != 0) {
        errno = err;
        return -1;
    }
    return 0;
}

ssize_t Recv(int fd, void* buffer, size_t length, int flags)
{
    return ::recv(fd, buffer, length, flags);
}

ssize_t Send(int fd, const void* buffer, size_t length, int flags)
{
    return ::send(fd, buffer, length, flags | MSG_NOSIGNAL);
}

ssize_t RecvFrom(int fd, void* buffer, size_t length, int flags,
                 sockaddr_storage* from, socklen_t* fromLength)
{
    return ::recvfrom(fd, buffer, length, flags, reinterpret_cast<sockaddr*>(from), fromLength);
}

ssize_t SendTo(int fd, const void* buffer, size_t length, int flags,
               const sockaddr_storage& to, socklen_t toLength)
{
    return ::sendto(fd, buffer, length, flags | MSG_NOSIGNAL,
                    reinterpret_cast<const sockaddr*>(&to), toLength);
}

int GetSockName(int fd, sockaddr_storage* address, socklen_t* length)
{
    return ::getsockname(fd, reinterpret_cast<sockaddr*>(address), length);
}

int GetPeerName(int fd, sockaddr_storage* address, socklen_t* length)
{
    return ::getpeername(fd, reinterpret_cast<sockaddr*>(address), length);
}

int WaitReady(int fd, bool forRead, bool forWrite, unsigned int ms)
{
    pollfd p{};
    p.fd = fd;
    if (forRead) p.events |= POLLIN;
    if (forWrite) p.events |= POLLOUT;
    // poll takes a signed count of milliseconds; longer waits are cut to its
    // largest value (about 24 days).
    int timeout = ms > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int>(ms);
    // Without the cut, 0xFFFFFFFF would turn into -1, which poll takes as a wait without end.
    return ::poll(&p, 1, timeout);
}

}  // namespace gsock
