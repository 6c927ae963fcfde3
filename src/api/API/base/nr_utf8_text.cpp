// nr_utf8_text.cpp: texts made fit for an XML document read as UTF-8.
#include "nr_utf8_text.h"

#include <cstdint>
#include <cstring>

namespace {

bool IsXmlControl(unsigned char c)
{
    return c < 0x20 && c != '\t' && c != '\n' && c != '\r';
}

// Number of leading ASCII bytes, eight at a time where it can.
size_t AsciiPrefix(const char* p, size_t n)
{
    // The mask tests the top bit of eight bytes at once. A word holding a byte of 0x80 or more is
    // left to the byte loop, which counts the ASCII bytes before it: "abc" followed by 0xC3 gives
    // 3.
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t word;
        std::memcpy(&word, p + i, 8);
        if (word & 0x8080808080808080ull)
            break;
    }
    while (i < n && static_cast<unsigned char>(p[i]) < 0x80)
        ++i;
    return i;
}

}  // namespace

size_t nrUtf8Length(std::string_view s)
{
    if (s.empty())
        return 0;
    const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char c = b(0);
    if (c < 0x80)
        return 1;
    size_t n;
    // These limits apply to the second byte alone. Four first bytes narrow them, while the third
    // and fourth bytes may be anything from 0x80 to 0xBF.
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0) lo = 0xA0;   // overlong below U+0800
        if (c == 0xED) hi = 0x9F;   // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0) lo = 0x90;   // overlong below U+10000
        if (c == 0xF4) hi = 0x8F;   // above U+10FFFF
    } else {
        return 0;
    }
    // The size is tested first, so b(1) and the loop below stay inside the text.
    if (s.size() < n || b(1) < lo || b(1) > hi)
        return 0;
    for (size_t i = 2; i < n; ++i)
        if (b(i) < 0x80 || b(i) > 0xBF)
            return 0;
    return n;
}

bool nrIsUtf8(std::string_view s)
{
    size_t i = 0;
    while (i < s.size()) {
        // Afterwards i is at the end or at a byte of 0x80 or more.
        i += AsciiPrefix(s.data() + i, s.size() - i);
        if (i == s.size())
            break;
        const size_t n = nrUtf8Length(s.substr(i));
        if (n == 0)
            return false;
        i += n;
    }
    return true;
}

void nrAppendUtf8(std::string& out, std::string_view s, bool dropControls)
{
    out.reserve(out.size() + s.size());
    size_t i = 0;
    while (i < s.size()) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            if (!dropControls || !IsXmlControl(c))
                out += static_cast<char>(c);
            ++i;
            continue;
        }
        const size_t n = nrUtf8Length(s.substr(i));
        if (n != 0) {
            out.append(s.data() + i, n);
            i += n;
        } else {
            // The Latin-1 character U+0080..U+00FF.
            out += static_cast<char>(0xC0 | (c >> 6));
            // For 0xE9 the two bytes are 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9.
            out += static_cast<char>(0x80 | (c & 0x3F));
            // One byte is consumed, so the next is judged afresh: a cut 0xE2 0x82 before "A"
            // becomes C3 A2, C2 82, and "A" is kept.
            ++i;
        }
    }
}

std::string nrXmlSafeText(std::string_view s)
{
    std::string out;
    nrAppendUtf8(out, s, true);
    return out;
}
