// Expanding the placeholders of a template for one task.
#include "placeholders.h"

#include "job_details.h"

namespace {

// Digits beyond this value change nothing (widths and field numbers that
// large are refused or undefined anyway).
constexpr unsigned long long kDigitCap = 1000000000000ULL;

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

unsigned long long readDigits(const std::string& text, size_t& at)
{
    unsigned long long value = 0;
    while (at < text.size() && isDigit(text[at])) {
        if (value < kDigitCap) value = value * 10 + static_cast<unsigned long long>(text[at] - '0');
        ++at;
    }
    return value;
}

// Appends `value` padded on the left with zeros to `width` characters;
// false when the result would pass kMaxExpansion.
bool appendPadded(std::string& out, const std::string& value, unsigned long long width)
{
    size_t padding = width > value.size() ? static_cast<size_t>(width - value.size()) : 0;
    if (width > kMaxExpansion || out.size() + padding + value.size() > kMaxExpansion) return false;
    out.append(padding, '0');
    out += value;
    return true;
}

}  // namespace

bool PlaceholderExpander::expand(const std::string& pattern, int position, std::string& out) const
{
    out.clear();
    size_t at = 0;
    while (at < pattern.size()) {
        char c = pattern[at];
        if (c != '%') {
            if (out.size() >= kMaxExpansion) return false;
            out += c;
            ++at;
            continue;
        }
        ++at;
        unsigned long long width = readDigits(pattern, at);
        if (at >= pattern.size()) break;  // a trailing "%" (and width) is dropped
        char kind = pattern[at];
        char next = at + 1 < pattern.size() ? pattern[at + 1] : '\0';
        if (kind == 't' && next == 'n') {
            at += 2;
            if (!appendPadded(out, std::to_string(static_cast<long long>(position) + 1), width))
                return false;
        } else if ((kind == 't' || kind == 'j') && next == 'p') {
            at += 2;
            unsigned long long n = readDigits(pattern, at);
            long long index = static_cast<long long>(n);
            std::string value =
                kind == 't' ? m_Details.taskField(position, index) : m_Details.jobParam(index);
            if (!appendPadded(out, value, width)) return false;
        } else if (kind == 't' || kind == 'j') {
            return false;
        } else if (pattern.compare(at, 3, "dsc") == 0 || pattern.compare(at, 3, "srv") == 0) {
            const std::string& text = kind == 'd' ? m_JobDescription : m_ServerName;
            at += 3;
            if (!appendPadded(out, text.empty() ? std::string(kUndefined) : text, width)) return false;
        } else if (kind == '%') {
            ++at;
            if (out.size() >= kMaxExpansion) return false;
            out += '%';
        }
        // Any other character: the "%" and its width are dropped and the
        // character is copied on the next turn.
    }
    return true;
}
