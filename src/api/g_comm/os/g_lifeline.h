// g_lifeline.h: a child learns that the process that started it has ended.
//
// A process that starts children (the server, through Launcher) holds the
// write end of one pipe for its whole life, close-on-exec, and hands each
// child it starts the read end, naming its descriptor in the environment
// variable QV_SERVER_LIFELINE. Nothing is ever written into the pipe: its
// read end reports the end of the file once the last write end is closed,
// which the kernel does when the starter ends, however it ends (SIGKILL
// included). A child that watches the read end (the command job adapter
// does, while its task runs) then ends what it started. The starter's other
// children take no write end with them: it is closed when they execute.
//
// Unlike a parent-death signal, the pipe outlives a change of credentials:
// an adapter that switches to the job's account still sees its starter go.
//
// Everything here is inline (the adapter links nothing of the library).
//
// Thread contract: none of its own; the functions only read the descriptor.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

// The variable that names the read end's descriptor in a child.
constexpr const char kLifelineEnv[] = "QV_SERVER_LIFELINE";

// The read end this process was handed, or -1 when there is none: the
// variable must name, in plain decimal, an open descriptor above standard
// error that is the read end of a pipe.
inline int gLifelineInherited()
{
    const char* text = std::getenv(kLifelineEnv);
    if (text == nullptr || *text < '0' || *text > '9')
        return -1;
    char* end = nullptr;
    errno = 0;
    const long fd = std::strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || fd <= 2 || fd > INT_MAX)
        return -1;
    struct stat info {};
    if (::fstat(static_cast<int>(fd), &info) != 0 || !S_ISFIFO(info.st_mode))
        return -1;
    const int flags = ::fcntl(static_cast<int>(fd), F_GETFL);
    if (flags < 0 || (flags & O_ACCMODE) != O_RDONLY)
        return -1;
    return static_cast<int>(fd);
}

// True once the starter has ended: the read end reports the end of the
// file (or an error). Waits at most `ms` milliseconds for it (0: a look).
// Without a lifeline (fd < 0) the starter never counts as ended.
inline bool gLifelineEnded(int fd, int ms)
{
    if (fd < 0)
        return false;
    pollfd watch{fd, POLLIN, 0};
    int ready;
    do {
        ready = ::poll(&watch, 1, ms);
    } while (ready < 0 && errno == EINTR);
    return ready > 0 && (watch.revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0;
}
