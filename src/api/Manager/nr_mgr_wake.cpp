// The manager's wake pipe: pipe, poll and write are kept here.
#include "nr_mgr_wake.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

MgrWakePipe::~MgrWakePipe()
{
    Close();
}

bool MgrWakePipe::Open()
{
    // An open pipe is kept, since overwriting m_fds would leak both descriptors.
    if (IsOpen())
        return true;
    int fds[2];
    if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0)
        return false;
    m_fds[0] = fds[0];
    m_fds[1] = fds[1];
    return true;
}

void MgrWakePipe::Close()
{
    for (int& fd : m_fds) {
        if (fd >= 0)
            ::close(fd);
        // Resetting to -1 lets the destructor run after an explicit Close without closing a number
        // the system has since given to another file.
        fd = -1;
    }
}

void MgrWakePipe::WakeFd(int writeFd)
{
    if (writeFd < 0)
        return;
    int saved = errno;   // a signal handler must leave errno as it was
    const char byte = 1;
    ssize_t r = ::write(writeFd, &byte, 1);
    (void)r;   // a full pipe already wakes the reader
    errno = saved;
}

void MgrWakePipe::Wake() const
{
    WakeFd(m_fds[1]);
}

MgrWakePipe::WaitResult MgrWakePipe::Wait(int fd, int ms) const
{
    pollfd p[2];
    nfds_t n = 0;
    // The pipe holds slot 0 even when it is not open: poll ignores a negative descriptor, which
    // leaves fd and the time limit.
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
            if (errno == EINTR)
                continue;
            return Failed;
        }
        if (r == 0)
            return TimedOut;
        // Wait does not read the byte, so until Drain runs each further Wait returns Woken at
        // once.
        if (p[0].revents != 0)
            return Woken;
        // With slot 0 quiet, the event is on fd; a hangup or error there also counts as Ready.
        return Ready;
    }
}

void MgrWakePipe::Drain() const
{
    if (m_fds[0] < 0)
        return;
    char buffer[64];
    // The read end is non-blocking, so an empty pipe ends the loop with -1 instead of hanging.
    while (::read(m_fds[0], buffer, sizeof buffer) > 0) {
    }
}

void MgrShutdownSocket(int fd)
{
    if (fd >= 0)
        ::shutdown(fd, SHUT_RDWR);
}

bool MgrRemoveMatching(const char* folder, const char* prefix, const char* suffix)
{
    if (folder == nullptr || *folder == '\0')
        return false;
    DIR* dir = ::opendir(folder);
    if (dir == nullptr)
        return false;
    bool ok = true;
    int failure = 0;
    size_t pl = std::strlen(prefix);
    size_t sl = std::strlen(suffix);
    while (dirent* e = ::readdir(dir)) {
        size_t n = std::strlen(e->d_name);
        // The length test keeps n - sl from wrapping and stops prefix and suffix sharing
        // characters: "ab" and "bc" do not match "abc" (3 < 4).
        if (n < pl + sl || std::strncmp(e->d_name, prefix, pl) != 0 ||
            std::strcmp(e->d_name + n - sl, suffix) != 0)
            continue;
        std::string path = std::string(folder) + e->d_name;
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
            ok = false;
            // Saved because later calls may change errno; after several failures the last one is
            // reported.
            failure = errno;
        }
    }
    ::closedir(dir);
    if (!ok)
        errno = failure;
    return ok;
}
