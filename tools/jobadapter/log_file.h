// A task's log file: created (emptied) for writing, never through a
// symbolic link, closed on exec and when the object goes away. Failures
// follow adapter_sys.h: bool, with the system's text in `error`.
//
// A log can also be opened ahead of its task (openAhead: made if missing,
// its content left alone) while the task before it runs, and emptied only
// when its own task starts (claim).
//
// Thread contract: one owner, one thread.
#pragma once

#include <string>

namespace adapter_sys {

class LogFile {
public:
    LogFile() = default;
    ~LogFile();
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    bool open(const std::string& path, std::string& error);
    // Opens the file for a task still to come; false (nothing said) when it
    // cannot be opened.
    bool openAhead(const std::string& path);
    // Takes over a log opened ahead: true when it is still the file that
    // `path` names (a task may have removed or moved it meanwhile), and
    // empties it; on false the other is closed and this one stays as it was.
    bool claim(LogFile& ahead, const std::string& path);
    // Appends the text; nothing happens when the file is not open. A task
    // log is a courtesy: a failed write does not stop the task.
    void write(const std::string& text);
    void close();
    bool isOpen() const { return m_Fd >= 0; }

private:
    int m_Fd = -1;
};

}  // namespace adapter_sys
