#include "VennicBaseInterface.h"

#include <clocale>
#include <cstdint>
#include <cstring>
#include <cwchar>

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

bool isUtf8Locale()
{
    const char* dot = std::strchr(localeName(), '.');
    return dot != nullptr && std::strcmp(dot + 1, "UTF-8") == 0;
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

}  // namespace

void convertUtf8ToLocale(std::string& text)
{
    if (isUtf8Locale()) return;
    // Four NUL bytes after the text: decoding a sequence cut short at the
    // end reads terminators, never beyond the buffer.
    text.append(4, '\0');
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    std::string out;
    std::mbstate_t state{};
    size_t i = 0;
    while (s[i] != 0) {
        unsigned char lead = s[i];
        uint32_t c;
        int extra;
        if (lead < 0x80) {
            c = lead;
            extra = 0;
        } else if ((lead & 0xE0) == 0xC0) {
            c = lead & 0x1F;
            extra = 1;
        } else if ((lead & 0xF0) == 0xE0) {
            c = lead & 0x0F;
            extra = 2;
        } else if ((lead & 0xF8) == 0xF0) {
            c = lead & 0x07;
            extra = 3;
        } else {
            CO_MSG_WARNING("Invalid UTF8 character in string: %02x %02x %02x %02x", s[i], s[i + 1],
                           s[i + 2], s[i + 3]);
            break;
        }
        // A continuation may be the terminator of a cut sequence: stop there
        // rather than step over the end.
        bool cut = false;
        for (int k = 1; k <= extra; ++k) {
            if (s[i + k] == 0) {
                cut = true;
                break;
            }
            c = (c << 6) | (s[i + k] & 0x3F);
        }
        if (cut) {
            CO_MSG_WARNING("Invalid UTF8 character in string: %02x %02x %02x %02x", s[i], s[i + 1],
                           s[i + 2], s[i + 3]);
            break;
        }
        char mb[MB_LEN_MAX];
        size_t n = std::wcrtomb(mb, static_cast<wchar_t>(c), &state);
        if (n == static_cast<size_t>(-1)) {
            CO_MSG_WARNING("Cannot convert Unicode character 0x%x to locale %s", c, localeName());
            CO_MSG_WARNING("Source UTF8: %02x %02x %02x %02x", s[i], s[i + 1], s[i + 2], s[i + 3]);
            out += '?';
            state = std::mbstate_t{};
        } else {
            out.append(mb, n);
        }
        i += 1 + extra;
    }
    text = out;
}

std::string convertLocaleToUtf8(const char* text)
{
    if (text == nullptr) return std::string();
    if (isUtf8Locale()) return text;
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
            out += '?';
            break;
        }
        appendUtf8(out, static_cast<uint32_t>(wc));
        p += n;
        remaining -= n;
    }
    return out;
}
