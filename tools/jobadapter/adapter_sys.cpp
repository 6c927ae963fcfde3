// Files and folders for the command job adapter.
#include "adapter_sys.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "g_fileio.h"

namespace adapter_sys {

// Wraps the file and folder calls so that a failure comes back as a bool, with the system's text
// where the function has an error parameter. Both public openers go through openRegular, which
// leaves an open file with the caller only on success.
std::string errorText(int error)
{
    return std::strerror(error);
}

bool writeAll(int fd, const void* data, size_t size)
{
    return gWriteAll(fd, data, size);
}

namespace {

// Opens a regular file of at most maxSize bytes with `flags`.
bool openRegular(const std::string& path, int flags, long long maxSize, gFd& file, struct stat& info,
                 std::string& error)
{
    file.reset(::open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY));
    // The checks use the opened descriptor, not the path, so they describe the very file that will
    // be used.
    if (!file.valid() || ::fstat(file.get(), &info) != 0) {
        // The text is taken before reset, since closing may change errno.
        error = errorText(errno);
        file.reset();
        return false;
    }
    if (!S_ISREG(info.st_mode)) {
        error = "not a regular file";
    } else if (info.st_size > maxSize) {
        error = "file too large";
    } else {
        return true;
    }
    file.reset();
    return false;
}

}  // namespace

bool openRegularFile(const std::string& path, long long maxSize, gFd& file, struct stat& info,
                     std::string& error)
{
    return openRegular(path, O_RDONLY, maxSize, file, info, error);
}

bool openForAppend(const std::string& path, gFd& file, std::string& error)
{
    struct stat info {};
    // Without O_CREAT a missing file is an error, and LLONG_MAX lifts the size limit.
    return openRegular(path, O_WRONLY | O_APPEND | O_NOFOLLOW, LLONG_MAX, file, info, error);
}

bool folderExists(const std::string& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool makeFolder(const std::string& path, bool& created, std::string& error)
{
    created = false;
    if (::mkdir(path.c_str(), 0755) == 0) {
        created = true;
        return true;
    }
    // Saved because folderExists makes a system call that can overwrite errno.
    int code = errno;
    if (code == EEXIST && folderExists(path)) return true;
    error = errorText(code);
    return false;
}

bool makeExecutable(const std::string& path)
{
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    // The mask includes the set-id and sticky bits, so 04755 counts as different and is set to
    // 0755.
    if ((info.st_mode & 07777) == 0755) return true;
    return ::chmod(path.c_str(), 0755) == 0;
}

bool enterFolder(const std::string& path, std::string& error)
{
    if (::chdir(path.c_str()) == 0) return true;
    error = errorText(errno);
    return false;
}

}  // namespace adapter_sys
