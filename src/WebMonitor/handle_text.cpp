/*
 * Converts 32-bit handles to and from hexadecimal text, and millisecond counts to clock text by
 * way of splitMilliseconds.
 */
#include "handle_text.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

std::string formatHandle(std::uint32_t handle)
{
    char text[9];
    std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(handle));
    return text;
}

std::uint32_t parseHandle(const char* text)
{
    if (text == nullptr)
        return 0;
    // strtoull leaves errno alone on success, so a stale ERANGE would turn a good handle into
    // 0xFFFFFFFF.
    errno = 0;
    const unsigned long long value = std::strtoull(text, nullptr, 16);
    if (errno == ERANGE)
        return 0xFFFFFFFFu;
    // "-2A" wraps in 64 bits and keeps its low half, 0xFFFFFFD6; "100000000" falls between the two
    // bounds and is capped.
    return static_cast<std::uint32_t>(value > 0xFFFFFFFFull && value < (0ull - 0xFFFFFFFFull) ? 0xFFFFFFFFull : value);
}

std::string durationText(std::uint64_t ms)
{
    std::uint64_t hours = 0;
    unsigned minutes = 0;
    unsigned seconds = 0;
    splitMilliseconds(ms, hours, minutes, seconds);
    char text[64];
    std::snprintf(text, sizeof text, "%02llu:%02u:%02u", static_cast<unsigned long long>(hours), minutes, seconds);
    return text;
}

void splitMilliseconds(std::uint64_t ms, std::uint64_t& hours, unsigned& minutes, unsigned& seconds)
{
    hours = ms / 3600000;
    minutes = static_cast<unsigned>((ms % 3600000) / 60000);
    // Fractions are dropped: 3725999 ms gives 1, 2 and 5.
    seconds = static_cast<unsigned>((ms % 60000) / 1000);
    if (hours == 0 && minutes == 0 && seconds == 0 && ms % 1000 != 0)
        seconds = 1;
}
