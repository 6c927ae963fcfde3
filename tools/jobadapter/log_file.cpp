// A task's log file.
#include "log_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "adapter_sys.h"
#include "g_fileio.h"

namespace adapter_sys {

LogFile::~LogFile()
{
    close();
}

bool LogFile::open(const std::string& path, std::string& error)
{
    close();
    gFd fd(::open(path.c_str(),
                       O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0644));
    if (!fd.valid()) {
        error = errorText(errno);
        return false;
    }
    m_File = ::fdopen(fd.get(), "w");
    if (!m_File) {
        error = errorText(errno);
        return false;
    }
    fd.release();   // the stream owns it now
    return true;
}

void LogFile::write(const std::string& text)
{
    if (!m_File) return;
    std::fwrite(text.data(), 1, text.size(), m_File);
    std::fflush(m_File);
}

void LogFile::close()
{
    if (m_File) std::fclose(m_File);
    m_File = nullptr;
}

}  // namespace adapter_sys
