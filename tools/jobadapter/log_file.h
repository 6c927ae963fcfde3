// A task's log file: created (emptied) for writing, never through a
// symbolic link, closed on exec and when the object goes away. Failures
// follow adapter_sys.h: bool, with the system's text in `error`.
//
// Thread contract: one owner, one thread.
#pragma once

#include <cstdio>
#include <string>

namespace adapter_sys {

class LogFile {
public:
    LogFile() = default;
    ~LogFile();
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    bool open(const std::string& path, std::string& error);
    // Appends the text and flushes it; nothing happens when the file is not
    // open. A task log is a courtesy: a failed write does not stop the task.
    void write(const std::string& text);
    void close();
    bool isOpen() const { return m_File != nullptr; }

private:
    FILE* m_File = nullptr;
};

}  // namespace adapter_sys
