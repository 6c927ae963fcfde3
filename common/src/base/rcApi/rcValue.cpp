#include "rcApi/rcValue.h"

#include <cstring>

namespace Vennic {

rcValue::rcValue() : text(256), escapePending(false) {}

void rcValue::reset()
{
    text.clear();
    escapePending = false;
}

void rcValue::append(char byte)
{
    if (escapePending) {
        escapePending = false;
        if (byte == 'n')
            text.appendChar('\n');
        else if (byte == 't')
            text.appendChar('\t');
        else
            text.appendChar(byte);
    } else if (byte == '\\') {
        escapePending = true;
    } else {
        text.appendChar(byte);
    }
}

std::string rcValue::escapedValue()
{
    const char* p = text.c_str();
    size_t plainLen = std::strlen(p);
    size_t initial = plainLen == 0 ? 1 : static_cast<size_t>(static_cast<double>(plainLen) * 1.1);
    if (initial == 0) initial = 1;
    CoStringBuilder out(initial);
    for (;;) {
        size_t run = std::strcspn(p, "\n\t\\");
        out.append(p, run);
        p += run;
        char stop = *p;
        if (stop == '\0') break;
        if (stop == '\n')
            out.append("\\n", 2);
        else if (stop == '\\')
            out.append("\\\\", 2);
        else
            out.append("\\t", 2);
        ++p;
    }
    return std::string(out.c_str(), out.length());
}

}  // namespace Vennic
