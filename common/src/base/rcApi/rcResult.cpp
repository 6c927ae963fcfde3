#include "rcApi/rcResult.h"

#include <cstring>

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
    if (byte == '\n') return true;
    if (state_ == 0) {
        if (byte == ' ')
            state_ = 1;
        else
            status += byte;
    } else {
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

std::string rcResult::write()
{
    // One block for the whole line, the value escaped straight into it.
    const size_t plainLen = std::strlen(value.text.c_str());
    std::string line;
    line.reserve(status.size() + 2 + plainLen + plainLen / 10);
    line += status;
    line += ' ';
    value.appendEscaped(line);
    line += '\n';
    return line;
}

std::string rcResult::line(int s, const std::string& value)
{
    const std::string head = getStatusStr(s);
    const size_t plainLen = std::strlen(value.c_str());
    std::string line;
    line.reserve(head.size() + 2 + plainLen + plainLen / 10);
    line += head;
    line += ' ';
    rcValue::appendEscaped(value.c_str(), line);
    line += '\n';
    return line;
}

}  // namespace Vennic
