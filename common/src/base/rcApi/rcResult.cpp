/*
 * Builds and takes apart the one-line reply of a call. Parsing walks two states: bytes go to the
 * status up to the first space, then to the value. Writing goes through one helper for both the
 * member and the static form, so they cannot drift apart.
 */
#include "rcApi/rcResult.h"

#include <cstring>
#include <string_view>

namespace Vennic {

rcResult::rcResult() : state_(0)
{
    reset();
}

void rcResult::reset()
{
    status.clear();
    value.reset();
    state_ = 0;
}

bool rcResult::parse(char byte)
{
    // The state is left as it is here, so reset() must come before the next line is fed.
    if (byte == '\n') return true;
    if (state_ == 0) {
        if (byte == ' ')
            state_ = 1;
        else
            status += byte;
    } else {
        // Later spaces land here too: "error no such id" gives status "error" and value "no such
        // id".
        value.append(byte);
    }
    return false;
}

const char* rcResult::getStatusStr(int s)
{
    switch (s) {
    case OK: return "ok";
    case ERROR: return "error";
    default: return "unknown";
    }
}

void rcResult::setStatus(int s)
{
    status = getStatusStr(s);
}

bool rcResult::isError() const
{
    return status != "ok";
}

namespace {

// One block for the whole line, the value escaped straight into it.
std::string answerLine(std::string_view status, const char* value)
{
    const size_t plainLen = std::strlen(value);
    std::string line;
    // Counts the space, the newline and some room for escapes: status "ok" with a 200-byte value
    // reserves 2 + 2 + 200 + 20 = 224. More escapes just make the string grow.
    line.reserve(status.size() + 2 + plainLen + plainLen / 10);
    line += status;
    line += ' ';
    rcValue::appendEscaped(value, line);
    line += '\n';
    return line;
}

}  // namespace

std::string rcResult::write()
{
    return answerLine(status, value.text.c_str());
}

std::string rcResult::line(int s, const std::string& value)
{
    return answerLine(getStatusStr(s), value.c_str());
}

}  // namespace Vennic
