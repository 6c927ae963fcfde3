#include "rcApi/rcValue.h"

#include <cstring>

namespace Vennic {

rcValue::rcValue() : text(256), escapePending(false) {}

void rcValue::reset()
{
    text.clear();
    escapePending = false;
}

std::string rcValue::escapedValue()
{
    // Built straight into the returned string (one block, sized at 110 %
    // of the text), runs between special bytes copied in one move.
    const char* p = text.c_str();
    size_t plainLen = std::strlen(p);
    std::string out;
    out.reserve(plainLen == 0 ? 1 : plainLen + plainLen / 10);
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
    return out;
}

}  // namespace Vennic
