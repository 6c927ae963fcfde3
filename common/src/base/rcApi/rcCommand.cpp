/*
 * Builds and parses command lines, with state_ counting the blanks that have ended a field: 0 to 2
 * select mode, object and method, 3 the argument. Both parse forms share that state, so a line may
 * arrive in pieces of any size and through either form. After a finished line reset() must run
 * before the next byte is fed.
 */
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
    // The newline is neither stored nor changes the state, so the fields stay readable until
    // reset().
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
    // From here blanks belong to the argument: "sync 7 get a b" gives the argument "a b".
    default:
        argument.append(byte);
        break;
    }
    return false;
}

void rcCommand::parse(const char* bytes, size_t count)
{
    const char* end = bytes + count;
    while (bytes < end && state_ < 3) {
        // The mode, object and method end at a blank.
        CoStringBuilder& field = state_ == 0 ? mode : state_ == 1 ? objectId : method;
        const void* blank = std::memchr(bytes, ' ', static_cast<size_t>(end - bytes));
        const char* stop = blank != nullptr ? static_cast<const char*>(blank) : end;
        // Appends, since the field may have begun in an earlier call; without a blank the state
        // stays and the next call continues it.
        field.append(bytes, static_cast<size_t>(stop - bytes));
        bytes = stop;
        if (bytes < end) {
            ++state_;
            ++bytes;
        }
    }
    if (bytes < end) argument.append(bytes, static_cast<size_t>(end - bytes));
}

const char* rcCommand::getModeStr(int m)
{
    switch (m) {
    case SYNC: return "sync";
    case ASYNC: return "async";
    // An unlisted mode yields a text that isAsync() takes as asynchronous.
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
    // A blank would end the method field early and a newline the whole line.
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
