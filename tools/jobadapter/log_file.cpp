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

}  // namespace

LogFile::~LogFile()
{
    close();
}

bool LogFile::open(const std::string& path, std::string& error)
{
    close();
    m_Fd = ::open(path.c_str(), kLogFlags | O_TRUNC, 0644);
    if (m_Fd < 0) {
        error = errorText(errno);
        return false;
    }
    return true;
}

bool LogFile::openAhead(const std::string& path)
{
    close();
    m_Fd = ::open(path.c_str(), kLogFlags, 0644);
    return m_Fd >= 0;
}

bool LogFile::claim(LogFile& ahead, const std::string& path)
{
    struct stat info {}, named {};
    const bool usable = ahead.m_Fd >= 0 && ::fstat(ahead.m_Fd, &info) == 0 &&
                        ::lstat(path.c_str(), &named) == 0 && named.st_dev == info.st_dev &&
                        named.st_ino == info.st_ino &&
                        (info.st_size == 0 || ::ftruncate(ahead.m_Fd, 0) == 0);
    if (!usable) {
        ahead.close();
        return false;
    }
    close();
    m_Fd = ahead.m_Fd;
    ahead.m_Fd = -1;
    return true;
}

void LogFile::write(const std::string& text)
{
    if (m_Fd >= 0) writeAll(m_Fd, text.data(), text.size());
}

void LogFile::close()
{
    if (m_Fd >= 0) ::close(m_Fd);
    m_Fd = -1;
}

}  // namespace adapter_sys
