// CoPort: the one range check for TCP and UDP ports. A port is 1 to 65535;
// anything else that reaches a socket, an id or a setting is refused with a
// text that names the value, never cut to 16 bits.
#ifndef CO_PORT_H
#define CO_PORT_H

#include <cerrno>
#include <cstdlib>
#include <string>

namespace Vennic {

constexpr long long PORT_FIRST = 1;
constexpr long long PORT_LAST = 65535;

inline bool isPort(long long value) { return value >= PORT_FIRST && value <= PORT_LAST; }

// "Port 105636 is outside 1-65535": the refusal every layer gives.
inline std::string portOutOfRangeText(long long value)
{
    return "Port " + std::to_string(value) + " is outside 1-65535";
}

// A port as settings files hold it: 1 to 65535, or -32768 to -1 (the signed
// 16-bit form older saves wrote), read as the value plus 65536. Where a
// setting gives -1 or 0 a meaning of its own, the caller says so and gets
// the value back unchanged. False for anything else.
inline bool settingPort(long long value, bool keepMinusOne, bool keepZero, int& out)
{
    if ((value == -1 && keepMinusOne) || (value == 0 && keepZero)) {
        out = static_cast<int>(value);
        return true;
    }
    if (isPort(value)) {
        out = static_cast<int>(value);
        return true;
    }
    if (value >= -32768 && value <= -1) {
        out = static_cast<int>(value + 65536);
        return true;
    }
    return false;
}

// What a port setting that is no port is called: "\"70000\" is not a port
// (1 to 65535)" (the caller adds the key and the file).
inline std::string notAPort(const std::string& text)
{
    return "\"" + text + "\" is not a port (1 to 65535)";
}

// The text of a port setting: a whole decimal number, blanks around it
// allowed, that settingPort accepts. Anything else gives false and, in
// error, notAPort(text).
inline bool settingPortText(const std::string& text, bool keepMinusOne, bool keepZero, int& out,
                            std::string* error = nullptr)
{
    const std::size_t first = text.find_first_not_of(" \t\r\n");
    const std::size_t last = text.find_last_not_of(" \t\r\n");
    const std::string value = first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
    errno = 0;
    char* end = nullptr;
    const long long number = std::strtoll(value.c_str(), &end, 10);
    if (!value.empty() && *end == '\0' && errno != ERANGE && settingPort(number, keepMinusOne, keepZero, out))
        return true;
    if (error != nullptr) *error = notAPort(text);
    return false;
}

}  // namespace Vennic

#endif
