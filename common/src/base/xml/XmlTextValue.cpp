/*
 * Converts between text and numbers or booleans by means of the C and C++ libraries. The integer
 * overloads of read() use the decimal reading unless it is 0 and then read the same text as
 * hexadecimal; int and unsigned int are held to 32 bits whatever the width of long. No error is
 * reported: a text without a number gives 0 or false, or leaves a float target as it was.
 */
#include "xml/XmlTextValue.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <strings.h>

namespace Vennic {
namespace XmlTextValue {

namespace {

// strtoul as a 32-bit long would give it: leading whitespace, one optional
// sign, digits of the base ("0x" allowed for base 16); a magnitude beyond
// 32 bits saturates, a negative one wraps as the library does.
uint32_t readUnsigned32(const char* text, int base)
{
    const char* p = text;
    while (std::isspace(static_cast<unsigned char>(*p)))
        ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    // Only digits may follow the sign (strtoull would take a second sign).
    if (!std::isxdigit(static_cast<unsigned char>(*p)))
        return 0;
    // strtoull sets errno on a failure but does not clear it on success, so an old ERANGE would
    // pass for an overflow.
    errno = 0;
    unsigned long long magnitude = std::strtoull(p, nullptr, base);
    if (errno == ERANGE || magnitude > UINT32_MAX)
        return UINT32_MAX;
    uint32_t value = static_cast<uint32_t>(magnitude);
    // Unsigned subtraction wraps by definition: "-1" gives 4294967295.
    return negative ? static_cast<uint32_t>(0u - value) : value;
}

long long readSigned(const char* text)
{
    return std::strtoll(text, nullptr, 10);
}

}  // namespace

void read(const std::string& text, int& value)
{
    long long decimal = readSigned(text.c_str());
    // Clamped before the cast: "3000000000" reads as 2147483647.
    if (decimal > INT32_MAX)
        decimal = INT32_MAX;
    else if (decimal < INT32_MIN)
        decimal = INT32_MIN;
    if (decimal != 0) {
        value = static_cast<int>(decimal);
        return;
    }
    // Also reached for a plain "0", which gives 0 again. "0x1F" stops at the "x" in decimal and
    // reads 31 here; "-ff" wraps to 4294967041, which becomes -255 as an int.
    value = static_cast<int>(readUnsigned32(text.c_str(), 16));
}

void read(const std::string& text, unsigned int& value)
{
    uint32_t decimal = readUnsigned32(text.c_str(), 10);
    value = decimal != 0 ? decimal : readUnsigned32(text.c_str(), 16);
}

void read(const std::string& text, long long& value)
{
    long long decimal = readSigned(text.c_str());
    // The unsigned reading lets hexadecimal digits fill all 64 bits: "ffffffffffffffff" reads as
    // -1.
    value = decimal != 0 ? decimal : static_cast<long long>(std::strtoull(text.c_str(), nullptr, 16));
}

void read(const std::string& text, unsigned long long& value)
{
    unsigned long long decimal = std::strtoull(text.c_str(), nullptr, 10);
    value = decimal != 0 ? decimal : std::strtoull(text.c_str(), nullptr, 16);
}

void read(const std::string& text, float& value)
{
    std::sscanf(text.c_str(), "%f", &value);
}

void read(const std::string& text, double& value)
{
    value = std::strtod(text.c_str(), nullptr);
}

void read(const std::string& text, bool& value)
{
    // The number may be followed by other text: "2x" is true, while "on" and "0" are false.
    value = strcasecmp(text.c_str(), "true") == 0 || strcasecmp(text.c_str(), "yes") == 0 ||
            std::strtol(text.c_str(), nullptr, 10) != 0;
}

std::string write(int value)
{
    return std::to_string(value);
}

std::string write(unsigned int value)
{
    return std::to_string(value);
}

std::string write(long long value)
{
    return std::to_string(value);
}

std::string write(unsigned long long value)
{
    return std::to_string(value);
}

std::string write(float value)
{
    char text[64];
    // A fixed seven decimals, so 0.1f is written as "0.1000000".
    int length = std::snprintf(text, sizeof text, "%.7f", static_cast<double>(value));
    if (length >= 0 && static_cast<size_t>(length) < sizeof text)
        return std::string(text, static_cast<size_t>(length));
    // Large values need more room than the buffer above.
    std::string big(static_cast<size_t>(length) + 1, '\0');
    std::snprintf(big.data(), big.size(), "%.7f", static_cast<double>(value));
    big.resize(static_cast<size_t>(length));
    return big;
}

std::string write(double value)
{
    std::ostringstream out;
    // A stream's default precision is six significant digits: 1234567.0 is written as
    // "1.23457e+06" and does not read back exactly.
    out << value;
    return out.str();
}

}  // namespace XmlTextValue
}  // namespace Vennic
