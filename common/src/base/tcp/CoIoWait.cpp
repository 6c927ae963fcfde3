/*
 * Wraps the system calls for waking, waiting, sending, closing and accepting, and turns their
 * results into the few outcomes the callers handle. The functions hold no state of their own; the
 * spare descriptor belongs to the caller, who passes it to coAcceptConnection by reference.
 */
#include "tcp/CoIoWait.h"

#include <fcntl.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "loggerBase/CoMsg.h"
#include "osal/CoCancelPoint.h"

namespace Vennic {

bool coMakeWakePipe(int fds[2])
{
    // pipe2 sets both flags at creation, so a fork and exec in another thread cannot slip in
    // between.
    return pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0;
}

bool coWakeOne(int writeFd)
{
    if (writeFd < 0) {
        errno = EBADF;
        return false;
    }
    const char b = '*';
    for (;;) {
        ssize_t n = ::write(writeFd, &b, 1);
        if (n == 1) return true;
        if (n < 0 && errno == EINTR) continue;
        // A full pipe already holds enough wake-ups.
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

void coDrainOne(int readFd)
{
    char b;
    // An empty pipe ends the loop with EAGAIN, provided the pipe is non-blocking.
    while (::read(readFd, &b, 1) < 0 && errno == EINTR) {
    }
}

int coWaitFds(pollfd* fds, size_t count, int ms)
{
    CoCancelPoint cancelPoint;
    return poll(fds, count, ms);
}

int coWaitFd(int fd, short events, int ms)
{
    pollfd p{fd, events, 0};
    int r = coWaitFds(&p, 1, ms);
    if (r <= 0) return r;
    // poll reports a closed descriptor as an event, not as a failure, so it is turned into -1
    // here.
    if (p.revents & POLLNVAL) {
        errno = EBADF;
        return -1;
    }
    return p.revents;
}

ssize_t coSend(int fd, const void* buffer, size_t length)
{
    ssize_t n = send(fd, buffer, length, MSG_NOSIGNAL);
    if (n < 0 && errno == ENOTSOCK) n = ::write(fd, buffer, length);
    return n;
}

void coCloseFd(int fd)
{
    if (fd >= 0) ::close(fd);
}

int coOpenSpare()
{
    return ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

int coAcceptConnection(int listenFd, int& spareFd, bool& keepListening)
{
    keepListening = true;
    sockaddr_in6 addr{};
    socklen_t len = sizeof(addr);
    int fd = accept4(listenFd, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC);
    if (fd >= 0) return fd;
    int e = errno;
    switch (e) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case ENOBUFS:
    case ENOMEM:
    case EPERM:
        CO_MSG_DEBUG("Can't accept client connection: %s.", strerror(e));
        return -1;
    case EMFILE:
    case ENFILE:
        CO_MSG_WARNING("Can't accept client connection: %s.", strerror(e));
        // Take the pending connection into the spare descriptor and drop it,
        // or the loop would wake for it again at once.
        if (spareFd >= 0) {
            ::close(spareFd);
            // Closing the spare has freed a number for the accept below. If reopening fails,
            // spareFd is -1 and later calls skip this step.
            spareFd = -1;
            int dropped = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (dropped >= 0) ::close(dropped);
            spareFd = coOpenSpare();
        }
        return -1;
    default:
        CO_MSG_DEBUG("Can't accept client connection: %s.", strerror(e));
        // Other errors, such as EBADF, will not pass by waiting, so the handler is told to stop.
        keepListening = false;
        return -1;
    }
}

}  // namespace Vennic
