// Small text helpers of the command job adapter.
#include "text_util.h"

// Text helpers that share no state, each working in one pass from left to right.
bool hasDotDotComponent(const std::string& path)
{
    size_t start = 0;
    for (;;) {
        size_t end = path.find('/', start);
        size_t length = (end == std::string::npos ? path.size() : end) - start;
        // Only a component of exactly two dots counts: `a/../b` matches, `a..b` and `...` do not.
        if (length == 2 && path.compare(start, 2, "..") == 0) return true;
        if (end == std::string::npos) return false;
        start = end + 1;
    }
}

std::string fillIn(const char* format, std::initializer_list<std::string> values)
{
    std::string out;
    auto next = values.begin();
    for (const char* at = format; *at; ++at) {
        // Values are used in order and not scanned again; once they run out, a marker is copied as
        // it stands.
        if (at[0] == '%' && (at[1] == 's' || at[1] == 'd') && next != values.end()) {
            out += *next++;
            ++at;
        } else {
            out += *at;
        }
    }
    return out;
}

int32_t readDecimal(const char* text)
{
    if (!text) return 0;
    while (*text == ' ' || *text == '\t' || *text == '\n' || *text == '\r' || *text == '\f' ||
           *text == '\v')
        ++text;
    bool negative = false;
    if (*text == '+' || *text == '-') negative = *text++ == '-';
    long long value = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        // Digits past the 32-bit range are skipped, so value cannot overflow: `99999999999` stops
        // growing at 9999999999 and is then clamped to INT32_MAX.
        if (value <= static_cast<long long>(INT32_MAX) + 1) value = value * 10 + (*text - '0');
    }
    if (negative) value = -value;
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(value);
}
