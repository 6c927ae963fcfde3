// Small adapter programs for the adapter and plug-in manager tests: shell
// scripts whose output, error output, duration and exit code are set per
// case, and a capture of what the library logs while no process log exists.
#pragma once

#include <sys/stat.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "nr_api_log.h"
#include "test_support.h"

namespace adptest {

// What one adapter script does when it runs.
struct Script {
    std::string out;          // written to standard output
    std::string err;          // written to standard error
    int exitCode = 0;
    int sleepSeconds = 0;     // before it exits
    std::string marker;       // a file it creates when it runs ("" none)
};

// Quotes a text for sh (single quotes; an embedded one is closed and
// escaped).
inline std::string ShQuote(const std::string& text)
{
    std::string q = "'";
    for (char c : text) {
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    return q + "'";
}

// Writes the script to path and makes it executable. It also records its
// arguments, each in brackets, in "<path>.args".
inline bool WriteAdapter(const std::string& path, const Script& s)
{
    std::string text = "#!/bin/sh\n";
    text += "for a in \"$0\" \"$@\"; do printf '[%s]' \"$a\"; done > \"$0.args\" 2>/dev/null\n";
    if (!s.marker.empty()) text += "touch " + ShQuote(s.marker) + "\n";
    if (!s.out.empty()) text += "printf '%s' " + ShQuote(s.out) + "\n";
    if (!s.err.empty()) text += "printf '%s' " + ShQuote(s.err) + " >&2\n";
    if (s.sleepSeconds > 0) text += "sleep " + std::to_string(s.sleepSeconds) + "\n";
    text += "exit " + std::to_string(s.exitCode) + "\n";
    return qvtest::WriteFile(path, text) && ::chmod(path.c_str(), 0755) == 0;
}

// A well-formed GetInfo answer.
inline std::string Info(const std::string& name, int version, const std::string& description = "")
{
    std::string text = "<AdapterInfo><Name>" + name + "</Name><Version>" + std::to_string(version) + "</Version>";
    if (!description.empty()) text += "<Description>" + description + "</Description>";
    return text + "</AdapterInfo>\n";
}

// Collects the global log's lines while the process has no log.
class LogCapture : public nrSysLogCB {
public:
    LogCapture() { QV_SetDefaultLoggerCB(this); }
    ~LogCapture() override { QV_SetDefaultLoggerCB(nullptr); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    int Message(unsigned int level, char* text) override
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_lines.emplace_back(level, text ? text : "");
        return 0;
    }
    void ShutDown() override {}

    std::vector<std::pair<unsigned int, std::string>> Lines()
    {
        std::lock_guard<std::mutex> g(m_lock);
        return m_lines;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_lines.clear();
    }
    // Number of lines containing the text (at the level, when one is given).
    int Count(const std::string& part, int level = -1)
    {
        int n = 0;
        for (const auto& l : Lines())
            if (l.second.find(part) != std::string::npos && (level < 0 || l.first == static_cast<unsigned>(level)))
                ++n;
        return n;
    }

private:
    std::mutex m_lock;
    std::vector<std::pair<unsigned int, std::string>> m_lines;
};

}  // namespace adptest
