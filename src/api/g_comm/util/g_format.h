// g_format.h: printf-style formatting into a std::string.
//
// The one formatter behind the message texts, the mails and the replies:
// whole, or cut as a fixed buffer of max + 1 bytes would cut it.
//
// Inline, so that programs and tests take the same code without a new
// export of the library. Thread contract: none; any thread.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

// No limit: the text is formatted whole.
constexpr size_t kFormatWhole = std::string::npos;

// The format filled in with the arguments; `args` is used up. With a limit,
// the result is what vsnprintf leaves in a buffer of max + 1 bytes: at most
// `max` bytes, ending at the first zero byte. Empty for a null format or an
// output error.
inline std::string gFormatV(const char* format, va_list args, size_t max = kFormatWhole)
{
    std::string out;
    if (format == nullptr)
        return out;
    if (max != kFormatWhole) {
        out.resize(max + 1);
        if (std::vsnprintf(out.data(), out.size(), format, args) < 0)
            out.clear();
        out.resize(std::strlen(out.c_str()));
        return out;
    }
    char small[256];
    va_list copy;
    va_copy(copy, args);
    const int n = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (n <= 0)
        return out;
    const size_t whole = static_cast<size_t>(n);
    if (whole < sizeof small) {
        out.assign(small, whole);
    } else {
        out.resize(whole + 1);
        std::vsnprintf(out.data(), out.size(), format, args);
        out.resize(whole);
    }
    return out;
}

inline std::string gFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));
inline std::string gFormat(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string out = gFormatV(format, args);
    va_end(args);
    return out;
}
