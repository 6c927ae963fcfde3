#include "VennicBaseInterface.h"

#include <clocale>
#include <cstdint>
#include <cstring>
#include <cwchar>

#include <langinfo.h>
#include <strings.h>

#include "loggerBase/CoMsg.h"
#include "osal/CoAssert.h"

VennicTokenizer::VennicTokenizer(const char* input, char separator)
    : input_(const_cast<char*>(input)), separator_(separator)
{
    CO_ASSERT(input_ != nullptr);
}

const char* VennicTokenizer::next()
{
    if (finished_) return nullptr;
    if (position_ != 0 || tokenStart_ != 0) {
        input_[position_] = separator_;
        ++position_;
    }
    for (;; ++position_) {
        char c = input_[position_];
        if (c == separator_ && c != '\0') {
            input_[position_] = '\0';
            const char* token = input_ + tokenStart_;
            tokenStart_ = position_ + 1;
            return token;
        }
        if (c == '\0') break;
    }
    finished_ = true;
    if (tokenStart_ == 0 && position_ == 0) return nullptr;
    // The last token: the position stays on the terminator, which a later
    // call never reaches (finished).
    return input_ + tokenStart_;
}

namespace {

const char* localeName()
{
    const char* name = std::setlocale(LC_CTYPE, nullptr);
    return name ? name : "C";
}

// True when the process's texts are taken as UTF-8 as they are: a UTF-8
// locale, or "C" and "POSIX", which a program started with no locale has (the
// web server starts CGI programs with an almost empty environment, services
// start with none).
bool takesUtf8AsIs()
{
    const char* name = localeName();
    if (std::strcmp(name, "C") == 0 || std::strcmp(name, "POSIX") == 0) return true;
    const char* codeset = nl_langinfo(CODESET);
    if (codeset != nullptr && (strcasecmp(codeset, "UTF-8") == 0 || strcasecmp(codeset, "UTF8") == 0))
        return true;
    const char* dot = std::strchr(name, '.');
    return dot != nullptr && (strcasecmp(dot + 1, "UTF-8") == 0 || strcasecmp(dot + 1, "UTF8") == 0);
}

void appendUtf8(std::string& out, uint32_t c)
{
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c <= 0x10FFFF) {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        CO_MSG_WARNING("Unsupported character in string: 0x%x", c);
        out += '?';
    }
}

// The well-formed UTF-8 character at s[0] (the text ends with a NUL): its
// length, and its value in `c`; 0 when the bytes there are not one (a stray
// continuation byte, an overlong form, a surrogate, a value above U+10FFFF,
// a sequence cut short).
int decodeUtf8(const unsigned char* s, uint32_t& c)
{
    const unsigned char lead = s[0];
    int extra;
    uint32_t min;
    if (lead < 0x80) {
        c = lead;
        return 1;
    } else if ((lead & 0xE0) == 0xC0) {
        c = lead & 0x1F;
        extra = 1;
        min = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        c = lead & 0x0F;
        extra = 2;
        min = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        c = lead & 0x07;
        extra = 3;
        min = 0x10000;
    } else {
        return 0;
    }
    // A NUL is no continuation byte: a cut sequence stops at the terminator.
    for (int k = 1; k <= extra; ++k) {
        if ((s[k] & 0xC0) != 0x80) return 0;
        c = (c << 6) | (s[k] & 0x3F);
    }
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
    return 1 + extra;
}

}  // namespace

void convertUtf8ToLocale(std::string& text)
{
    if (takesUtf8AsIs()) return;
    // Four NUL bytes after the text: the warnings show four bytes from any
    // position without reading beyond the buffer.
    const size_t length = text.size();
    text.append(4, '\0');
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    std::string out;
    std::mbstate_t state{};
    size_t i = 0;
    while (i < length) {
        uint32_t c;
        int n = decodeUtf8(s + i, c);
        if (n == 0) {
            // A byte that is not part of a UTF-8 character is the Latin-1
            // character of its value, as the older clients wrote it.
            CO_MSG_WARNING("Invalid UTF8 character in string: %02x %02x %02x %02x", s[i], s[i + 1],
                           s[i + 2], s[i + 3]);
            c = s[i];
            n = 1;
        }
        char mb[MB_LEN_MAX];
        size_t made = std::wcrtomb(mb, static_cast<wchar_t>(c), &state);
        if (made == static_cast<size_t>(-1)) {
            CO_MSG_WARNING("Cannot convert Unicode character 0x%x to locale %s", c, localeName());
            CO_MSG_WARNING("Source UTF8: %02x %02x %02x %02x", s[i], s[i + 1], s[i + 2], s[i + 3]);
            out += '?';
            state = std::mbstate_t{};
        } else {
            out.append(mb, made);
        }
        i += static_cast<size_t>(n);
    }
    text = out;
}

std::string convertLocaleToUtf8(const char* text)
{
    if (text == nullptr) return std::string();
    if (takesUtf8AsIs()) return text;
    size_t remaining = std::strlen(text);
    const char* p = text;
    std::string out;
    std::mbstate_t state{};
    while (remaining > 0) {
        wchar_t wc;
        size_t n = std::mbrtowc(&wc, p, remaining, &state);
        if (n == 0) break;
        if (n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2)) {
            // Only the bytes that are there are shown; the rest print as 00.
            unsigned char b[4] = {0, 0, 0, 0};
            for (size_t k = 0; k < 4 && k < remaining; ++k) b[k] = static_cast<unsigned char>(p[k]);
            CO_MSG_WARNING("Invalid character for locale %s: %02x %02x %02x %02x", localeName(), b[0],
                           b[1], b[2], b[3]);
            // The byte goes on as the Latin-1 character of its value, and
            // the text goes on after it.
            appendUtf8(out, b[0]);
            state = std::mbstate_t{};
            ++p;
            --remaining;
            continue;
        }
        appendUtf8(out, static_cast<uint32_t>(wc));
        p += n;
        remaining -= n;
    }
    return out;
}
