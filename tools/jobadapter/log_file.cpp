// A task's log file.
#include "log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "adapter_sys.h"

namespace adapter_sys {

namespace {

constexpr int kLogFlags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY;
// A log holds what its task printed: its owner (the job's account) alone
// reads it.
constexpr mode_t kLogMode = 0600;

// A log left by an earlier run keeps the mode it was made with: it is
// narrowed (by its owner; another account's file stays as it is).
void narrowMode(int fd)
{
    struct stat info {};
    if (::fstat(fd, &info) == 0 && (info.st_mode & 07777) != kLogMode) ::fchmod(fd, kLogMode);
}

}  // namespace

LogFile::~LogFile()
{
    close();
}

bool LogFile::open(const std::string& path, std::string& error)
{
    close();
    m_Fd = ::open(path.c_str(), kLogFlags, kLogMode);
    if (m_Fd < 0) {
        error = errorText(errno);
        return false;
    }
    narrowMode(m_Fd);
    takeOldText();
    return true;
}

bool LogFile::openAhead(const std::string& path)
{
    close();
    m_Fd = ::open(path.c_str(), kLogFlags, kLogMode);
    if (m_Fd >= 0) narrowMode(m_Fd);
    return m_Fd >= 0;
}

bool LogFile::claim(LogFile& ahead, const std::string& path)
{
    struct stat info {}, named {};
    const bool usable = ahead.m_Fd >= 0 && ::fstat(ahead.m_Fd, &info) == 0 &&
                        ::lstat(path.c_str(), &named) == 0 && named.st_dev == info.st_dev &&
                        named.st_ino == info.st_ino;
    if (!usable) {
        ahead.close();
        return false;
    }
    close();
    m_Fd = ahead.m_Fd;
    ahead.m_Fd = -1;
    // Read just now: what a task before may have written into it counts.
    m_Old = static_cast<long long>(info.st_size);
    return true;
}

// Nothing was written through the descriptor yet (it is ours alone, closed
// on exec): writing starts at offset 0, over the old text.
void LogFile::takeOldText()
{
    struct stat info {};
    m_Old = 0;
    if (::fstat(m_Fd, &info) != 0) {
        ::ftruncate(m_Fd, 0);
        return;
    }
    m_Old = static_cast<long long>(info.st_size);
}

void LogFile::write(const std::string& text)
{
    if (m_Fd < 0) return;
    if (m_Old > 0) {
        // Cut first, so that the file never holds this run's text beside
        // the earlier one's.
        const long long keep = static_cast<long long>(text.size());
        if (m_Old > keep && ::ftruncate(m_Fd, static_cast<off_t>(keep)) != 0) ::ftruncate(m_Fd, 0);
        m_Old = 0;
    }
    writeAll(m_Fd, text.data(), text.size());
}

void LogFile::close()
{
    if (m_Fd >= 0) {
        if (m_Old > 0) ::ftruncate(m_Fd, 0);
        ::close(m_Fd);
    }
    m_Fd = -1;
    m_Old = 0;
}

}  // namespace adapter_sys
