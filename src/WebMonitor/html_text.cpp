/*
 * Rewrites text as plain ASCII for a page or a link. escapeHtml walks its input through
 * nextCharacter, which decodes one UTF-8 character and moves the caller's position on, then writes
 * the result as itself or as a reference. encodeUrlComponent works on bytes without decoding, so
 * even invalid UTF-8 keeps its exact bytes as %XX.
 */
#include "html_text.h"

#include <cstdint>

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Reads one UTF-8 character at `pos` and advances past it; an invalid or
// cut sequence gives U+FFFD and advances by one byte.
char32_t nextCharacter(std::string_view text, std::size_t& pos)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(pos);
    if (lead < 0x80) {
        ++pos;
        return lead;
    }
    int length = 0;
    char32_t value = 0;
    char32_t lowest = 0;
    // C0 and C1 could only start overlong forms of ASCII, so they end in the replacement branch.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1F;
        lowest = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0F;
        lowest = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07;
        lowest = 0x10000;
    } else {
        ++pos;
        return kReplacement;
    }
    // Keeps byte(pos + i) inside the text; pos is below size() here, so the subtraction cannot
    // wrap.
    if (text.size() - pos < static_cast<std::size_t>(length)) {
        ++pos;
        return kReplacement;
    }
    for (int i = 1; i < length; ++i) {
        const unsigned char next = byte(pos + i);
        if ((next & 0xC0) != 0x80) {
            // Advancing one byte lets the next call read the offending byte afresh: C3 3C yields
            // U+FFFD and then "<", which still gets escaped.
            ++pos;
            return kReplacement;
        }
        value = (value << 6) | (next & 0x3F);
    }
    // E0 80 80 passes the loop but decodes to 0, below 0x800, so it is refused as overlong.
    if (value < lowest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        ++pos;
        return kReplacement;
    }
    pos += length;
    return value;
}

}  // namespace

std::string escapeHtml(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        char32_t c = nextCharacter(text, pos);
        switch (c) {
        case '&': out += "&amp;"; continue;
        case '<': out += "&lt;"; continue;
        case '>': out += "&gt;"; continue;
        case '"': out += "&quot;"; continue;
        case '\'': out += "&#39;"; continue;
        case '\t':
        case '\n':
        case '\r': out += static_cast<char>(c); continue;
        default: break;
        }
        if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0))
            c = kReplacement;  // controls have no place in a page
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            out += "&#";
            // The bytes C3 A9 decode to 0xE9 and are written as decimal 233.
            out += std::to_string(static_cast<std::uint32_t>(c));
            out += ';';
        }
    }
    return out;
}

std::string encodeUrlComponent(std::string_view bytes)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size());
    for (const char ch : bytes) {
        // Unsigned, since a negative char would give kHex a negative index; byte 0xE9 becomes %E9.
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        }
    }
    return out;
}
