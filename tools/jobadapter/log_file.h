// A task's log file: created or written over, never through a
// symbolic link, closed on exec and when the object goes away. It holds
// what the task printed, so it is its owner's alone (mode 0600; a log of an
// earlier run is narrowed to that when it is opened). Failures
// follow adapter_sys.h: bool, with the system's text in `error`.
//
// A log left by an earlier run is written over rather than truncated when
// it is opened: the first write cuts the old text to its own length, and a
// log closed without a write is emptied then. Truncating a log to nothing
// frees its block, which costs a file system with online discard a few
// hundred microseconds a task; overwriting the block costs as much as a new
// file. Once written or closed, a log holds what O_TRUNC would have left.
//
// A log can also be opened ahead of its task (openAhead: made if missing,
// its content left alone) while the task before it runs, and taken over
// only when its own task starts (claim).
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
    // writes over what it holds as open does; on false the other is closed
    // and this one stays as it was.
    bool claim(LogFile& ahead, const std::string& path);
    // Appends the text; nothing happens when the file is not open. A task
    // log is a courtesy: a failed write does not stop the task.
    void write(const std::string& text);
    void close();
    bool isOpen() const { return m_Fd >= 0; }
    // The descriptor (-1 when closed), for the task's output: it writes at
    // the offset the log's own writes reached, and they go on after it.
    int fd() const { return m_Fd; }

private:
    // The old text is what the file holds from offset 0 on, until the first
    // write cuts it.
    void takeOldText();

    int m_Fd = -1;
    // Bytes of an earlier run's log not yet written over or cut.
    long long m_Old = 0;
};

}  // namespace adapter_sys
