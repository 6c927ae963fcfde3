/*
 * Converts values to and from the texts used in remote calls, with one overload per type so that
 * the value's type picks the format. Unsigned numbers are written in hexadecimal with 0x and read
 * in base 16, ints in decimal, so both ends must use the same type for a value: 10 sent as an int
 * reads as 16 into a uint32_t.
 */
#include "rcApi/rcAttrConv.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace Vennic {

bool coStrToBool(const char* text)
{
    if (text == nullptr) return false;
    if (std::strcmp(text, "true") == 0) return true;
    if (std::strcmp(text, "false") == 0) return false;
    return strcasecmp(text, "1") == 0 || strcasecmp(text, "yes") == 0 ||
           strcasecmp(text, "on") == 0 || strcasecmp(text, "true") == 0;
}

bool rcAttrFromStr(const std::string& text, std::string& value)
{
    value = text;
    return true;
}

bool rcAttrFromStr(const std::string& text, bool& value)
{
    value = coStrToBool(text.c_str());
    return true;
}

bool rcAttrFromStr(const std::string& text, uint64_t& value)
{
    // Base 16 takes the text with or without 0x, and reading stops at the first character that is
    // no hex digit: "1g" gives 1.
    value = std::strtoull(text.c_str(), nullptr, 16);
    return true;
}

bool rcAttrFromStr(const std::string& text, uint32_t& value)
{
    value = static_cast<uint32_t>(std::strtoul(text.c_str(), nullptr, 16));
    return true;
}

bool rcAttrFromStr(const std::string& text, float& value)
{
    value = static_cast<float>(std::strtod(text.c_str(), nullptr));
    return true;
}

bool rcAttrFromStr(const std::string& text, int& value)
{
    value = static_cast<int>(std::strtol(text.c_str(), nullptr, 10));
    return true;
}

std::string rcAttrToStr(const std::string& value)
{
    return value;
}

std::string rcAttrToStr(bool value)
{
    return value ? "1" : "0";
}

std::string rcAttrToStr(uint64_t value)
{
    char buf[64];
    std::snprintf(buf, sizeof(buf), "0x%llx", static_cast<unsigned long long>(value));
    return buf;
}

std::string rcAttrToStr(uint32_t value)
{
    char buf[64];
    std::snprintf(buf, sizeof(buf), "0x%x", value);
    return buf;
}

std::string rcAttrToStr(float value)
{
    char buf[64];
    // %g keeps six significant digits, so 1234567 goes out as 1.23457e+06 and reads back as
    // 1234570.
    std::snprintf(buf, sizeof(buf), "%g", static_cast<double>(value));
    return buf;
}

std::string rcAttrToStr(int value)
{
    char buf[64];
    std::snprintf(buf, sizeof(buf), "%d", value);
    return buf;
}

}  // namespace Vennic
