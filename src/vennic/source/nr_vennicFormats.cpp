/*
 * Turns state codes, time stamps and durations into text. The name lookups return string literals,
 * which stay valid and must not be freed, while the time functions write into the caller's buffer
 * and return it, so a call can stand directly as an argument.
 */
#include "nr_vennicFormats.h"

#include <cstdio>
#include <cstring>

#include "g_time.h"

namespace nrVennic {

const char* serverStateName(uint32_t code)
{
    static const char* const names[] = {"absent", "idle", "active", "error", "suspended"};
    return code < 5 ? names[code] : "unknown";
}

const char* taskStateStr(int code)
{
    static const char* const names[] = {"waiting", "active", "complete", "error"};
    // The code is signed here, so a negative one has to be caught before it indexes the table.
    return code >= 0 && code < 4 ? names[code] : "";
}

const char* onJobCompletionStr(uint32_t code)
{
    static const char* const names[] = {"leave", "delete", "delete", "archive", "archive"};
    return code < 5 ? names[code] : "default";
}

char* formatGTime(const tag_GTIME* t, char* out, size_t size)
{
    // With no room even for a terminator, nothing is written and the buffer is left as it was.
    if (size == 0)
        return out;
    if (t == nullptr) {
        out[0] = '\0';
        return out;
    }
    std::snprintf(out, size, "%04d-%02d-%02d %02d:%02d:%02d", static_cast<int>(t->year),
                  static_cast<int>(t->month), static_cast<int>(t->day), static_cast<int>(t->hour),
                  static_cast<int>(t->minute), static_cast<int>(t->second));
    return out;
}

char* formatTaskStartTime(const tag_GTIME& t, char (&buf)[kTaskTimeTextSize])
{
    std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u.%03u", t.year, t.month, t.day,
                  t.hour, t.minute, t.second, t.millisecond);
    return buf;
}

char* formatElapsed(int32_t milliseconds, char (&buf)[kTaskTimeTextSize])
{
    // Each step takes off the largest unit and passes the rest on: 3723004 gives 1 hour (rest
    // 123004), 2 minutes (rest 3004), 3 seconds and 4 ms, so "01:02:03.004". Hours reach 596 at
    // most, so the products stay within int32_t.
    int32_t m = milliseconds;
    int32_t hours = m / 3600000;
    int32_t r = m - hours * 3600000;
    int32_t minutes = r / 60000;
    int32_t r2 = r - minutes * 60000;
    int32_t seconds = r2 / 1000;
    int32_t ms = r2 - seconds * 1000;
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", hours, minutes, seconds, ms);
    return buf;
}

}  // namespace nrVennic
