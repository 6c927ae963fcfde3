// g_runlock.cpp: the lock file of a running program.
#include "g_runlock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "g_fileio.h"

bool gTakeRunLock(const std::string& path, int& fd, std::string& holder)
{
    holder.clear();
    gFd file(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!file.valid())
        return false;
    if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        char text[32] = "";
        const ssize_t n = ::pread(file.get(), text, sizeof text - 1, 0);
        for (ssize_t i = 0; i < n && text[i] >= '0' && text[i] <= '9'; ++i)
            holder += text[i];
        errno = err == EWOULDBLOCK ? EWOULDBLOCK : err;
        return false;
    }
    char id[32];
    const int length = std::snprintf(id, sizeof id, "%ld\n", static_cast<long>(::getpid()));
    if (::ftruncate(file.get(), 0) != 0 || !gWriteAll(file.get(), id, static_cast<size_t>(length)))
        return false;
    fd = file.release();
    return true;
}

void gReleaseRunLock(int& fd)
{
    if (fd < 0)
        return;
    // Still held: nobody else writes the file meanwhile.
    if (::ftruncate(fd, 0) != 0) {
        // The id stays; the lock goes with the descriptor all the same.
    }
    ::close(fd);
    fd = -1;
}
