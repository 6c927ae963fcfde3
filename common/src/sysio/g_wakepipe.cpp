// The wake pipe and socket shutdown: pipe, poll, write and shutdown live here.
#include "g_wakepipe.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

gWakePipe::~gWakePipe()
{
    Close();
}

bool gWakePipe::Open()
{
    if (IsOpen())
        return true;
    int fds[2];
    // Non-blocking matters at both ends: WakeFd must not hang on a full pipe, and Drain must stop
    // at an empty one.
    if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0)
        return false;
    m_fds[0] = fds[0];
    m_fds[1] = fds[1];
    return true;
}

void gWakePipe::Close()
{
    for (int& fd : m_fds) {
        if (fd >= 0)
            ::close(fd);
        // Marks the end as closed, so a second Close, or the destructor after it, does nothing.
        fd = -1;
    }
}

void gWakePipe::WakeFd(int writeFd)
{
    if (writeFd < 0)
        return;
    int saved = errno;   // a signal handler must leave errno as it was
    const char byte = 1;
    ssize_t r = ::write(writeFd, &byte, 1);
    (void)r;   // a full pipe already wakes the reader
    errno = saved;
}

gWakePipe::WaitResult gWakePipe::Wait(int fd, int ms) const
{
    pollfd p[2];
    nfds_t n = 0;
    p[n].fd = m_fds[0];
    p[n].events = POLLIN;
    p[n].revents = 0;
    ++n;
    if (fd >= 0) {
        p[n].fd = fd;
        p[n].events = POLLIN;
        p[n].revents = 0;
        ++n;
    }
    for (;;) {
        int r = ::poll(p, n, ms < 0 ? -1 : ms);
        if (r < 0) {
            // The wait starts again with the full `ms`, so signals can lengthen it.
            if (errno == EINTR)
                continue;
            return Failed;
        }
        if (r == 0)
            return TimedOut;
        // The pipe wins when both are ready. Its byte stays until Drain, so until then each
        // further Wait returns Woken at once.
        if (p[0].revents != 0)
            return Woken;
        return Ready;
    }
}

void gWakePipe::Drain() const
{
    if (m_fds[0] < 0)
        return;
    char buffer[64];
    while (::read(m_fds[0], buffer, sizeof buffer) > 0) {
    }
}

// Ends both directions but leaves the descriptor open; closing it remains the owner's task.
void gShutdownSocket(int fd)
{
    if (fd >= 0)
        ::shutdown(fd, SHUT_RDWR);
}

