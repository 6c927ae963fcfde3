#include "rcApi/rcCommand.h"

#include <cstring>

namespace Vennic {

rcCommand::rcCommand() : mode(256), objectId(256), method(256), state_(0)
{
    reset();
}

void rcCommand::reset()
{
    mode.clear();
    objectId.clear();
    method.clear();
    argument.reset();
    state_ = 0;
}

bool rcCommand::parse(char byte)
{
    if (byte == '\n') return true;
    switch (state_) {
    case 0:
        if (byte == ' ')
            state_ = 1;
        else
            mode.appendChar(byte);
        break;
    case 1:
        if (byte == ' ')
            state_ = 2;
        else
            objectId.appendChar(byte);
        break;
    case 2:
        if (byte == ' ')
            state_ = 3;
        else
            method.appendChar(byte);
        break;
    default:
        argument.append(byte);
        break;
    }
    return false;
}

const char* rcCommand::getModeStr(int m)
{
    switch (m) {
    case SYNC: return "sync";
    case ASYNC: return "async";
    default: return "unknown";
    }
}

void rcCommand::setMode(int m)
{
    mode.assign(getModeStr(m));
}

bool rcCommand::isAsync()
{
    return std::strcmp(mode.c_str(), "sync") != 0;
}

bool rcCommand::isValidMethodName(const char* name)
{
    return name != nullptr && name[0] != '\0' && std::strpbrk(name, " \n") == nullptr;
}

std::string rcCommand::write()
{
    const char* m = method.c_str();
    if (!isValidMethodName(m)) return std::string();
    std::string line(mode.c_str());
    line += ' ';
    line += objectId.c_str();
    line += ' ';
    line += m;
    line += ' ';
    line += argument.escapedValue();
    line += '\n';
    return line;
}

}  // namespace Vennic
