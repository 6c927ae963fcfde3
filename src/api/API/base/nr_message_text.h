// nr_message_text.h: a message's text from the resources, formatted.
//
// The one formatter of numbered messages for replies, reports and error
// texts: the text of the number (nr_api_res.h) is the format, the arguments
// fill it, and the result is cut to kMessageTextMax bytes. (The log's own
// Log(level, id, ...) keeps its form: it writes a missing-message line when
// no resources are loaded.)
//
// Inline, so that programs and tests take the same code without a new
// export of the library. Thread contract: as the resource manager's lookups,
// any thread.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>

#include "g_format.h"
#include "nr_api_res.h"

// Longest formatted message text in bytes; longer texts are cut.
constexpr size_t kMessageTextMax = 1023;

// Formats message `id` with the arguments into `out`, cut to `max` bytes
// (kFormatWhole: whole). False, `out` empty, when no resources are loaded;
// a number they lack gives their missing-message text.
inline bool nrFormatMessageV(int id, va_list args, std::string& out, size_t max = kMessageTextMax)
{
    out.clear();
    nrResourceMgr* resources = nrResManager();
    const char* format = resources ? resources->GetString(id) : nullptr;
    if (!format)
        return false;
    out = gFormatV(format, args, max);
    return true;
}

// The formatted text of message `id`; empty when no resources are loaded.
inline std::string nrMessageText(int id, ...)
{
    std::string text;
    va_list args;
    va_start(args, id);
    nrFormatMessageV(id, args, text);
    va_end(args);
    return text;
}
