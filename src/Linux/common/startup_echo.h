// The start-up of `manager` and `server` as seen on the console: every error
// its core logs is also written to standard error (the log alone would hide
// why a start failed, or why a running server never registers); the line
// that says the core serves is turned into one line on standard output with
// its ports. Errors before that line make the start a failure. Warnings of
// a message the program names (one the operator must act on) go to
// standard output as well.
//
// Thread contract: Message runs in the log's writer thread; the flags are
// atomic, and the object must outlive the core's log (the core is
// destroyed, and its log drained, before the program reads Failed()).
#pragma once

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "nr_api_log.h"
#include "nr_api_res.h"

class StartupEcho : public nrSysLogCB {
public:
    static constexpr char kSettingsWarning[] = "Settings: ";

    // `program` prefixes the console lines; an entry starting with `serving`
    // says the core serves, its text from there is printed as it is.
    StartupEcho(const char* program, const char* serving) : m_program(program), m_serving(serving) {}

    int Message(unsigned int level, char* text) override
    {
        if (text == nullptr)
            return 0;
        if (!m_served.load() && std::strncmp(text, m_serving.c_str(), m_serving.size()) == 0) {
            std::printf("%s: %s\n", m_program.c_str(), text);
            std::fflush(stdout);
            m_served = true;
        } else if (level == NRLOG_ERROR) {
            std::fprintf(stderr, "%s: %s\n", m_program.c_str(), text);
            if (!m_served.load())
                m_failed = true;
        } else if (level == NRLOG_WARNING && IsEchoedMessage(text)) {
            std::printf("%s: %s\n", m_program.c_str(), text);
            std::fflush(stdout);
        } else if (level == NRLOG_WARNING && std::strncmp(text, kSettingsWarning, sizeof kSettingsWarning - 1) == 0) {
            // A setting the program does not know: the operator hears of
            // it at once, and the start goes on.
            std::fprintf(stderr, "%s: %s\n", m_program.c_str(), text);
        }
        return 0;
    }
    void ShutDown() override {}

    // Warnings of message `id` (of the language resources) are written to
    // standard output too.
    void EchoWarning(int id) { m_echoed = id; }

    // An error was logged before the core served.
    bool Failed() const { return m_failed.load(); }
    bool Served() const { return m_served.load(); }

private:
    // The text is the message's: it begins as its format does up to the
    // first conversion.
    bool IsEchoedMessage(const char* text) const
    {
        const int id = m_echoed.load();
        nrResourceMgr* resources = id != 0 ? nrResManager() : nullptr;
        const char* format = resources != nullptr ? resources->GetString(id) : nullptr;
        if (format == nullptr)
            return false;
        const size_t fixed = std::strcspn(format, "%");
        return fixed > 0 && std::strncmp(text, format, fixed) == 0;
    }

    std::string m_program;
    std::atomic<int> m_echoed{0};
    std::string m_serving;
    std::atomic<bool> m_served{false};
    std::atomic<bool> m_failed{false};
};
