/*
 * Copies at most the first 96 bytes of a text and escapes them on the way, so the result is
 * printable ASCII.
 */
#include "cgi_log.h"

#include <cstdio>

std::string cgiLogExcerpt(std::string_view text)
{
    std::string out;
    const std::size_t shown = text.size() < kCgiLogExcerptBytes ? text.size() : kCgiLogExcerptBytes;
    out.reserve(shown + 32);
    for (std::size_t i = 0; i < shown; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\\') {
            out += "\\\\";
        } else if (c < 0x20 || c >= 0x7F) {
            // Holds the backslash, "x", two digits and the closing NUL.
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    if (shown < text.size())
        out += "... (" + std::to_string(text.size()) + " bytes)";
    return out;
}
