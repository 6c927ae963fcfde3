/*
 * Turns the escaped text of a call line into plain text and back. Input may be cut anywhere, even
 * after a backslash, since escapePending carries over to the next append until reset.
 */
#include "rcApi/rcValue.h"

#include <cstring>

namespace Vennic {

rcValue::rcValue() : text(256), escapePending(false) {}

void rcValue::reset()
{
    text.clear();
    escapePending = false;
}

void rcValue::append(const char* bytes, size_t count)
{
    const char* end = bytes + count;
    while (bytes < end) {
        // A piece ending in a backslash followed by a piece "nb" arrives here with the flag set
        // and gives a newline, then b.
        if (escapePending) {
            append(*bytes++);
            continue;
        }
        const void* slash = std::memchr(bytes, '\\', static_cast<size_t>(end - bytes));
        const char* stop = slash != nullptr ? static_cast<const char*>(slash) : end;
        text.append(bytes, static_cast<size_t>(stop - bytes));
        bytes = stop;
        if (bytes < end) {
            escapePending = true;
            ++bytes;
        }
    }
}

std::string rcValue::escapedValue()
{
    size_t plainLen = std::strlen(text.c_str());
    std::string out;
    // The extra tenth is only an estimate: 100 plain bytes reserve 110, while 100 newlines still
    // grow to 200.
    out.reserve(plainLen == 0 ? 1 : plainLen + plainLen / 10);
    appendEscaped(out);
    return out;
}

// Runs between special bytes are copied in one move.
void rcValue::appendEscaped(std::string& out)
{
    appendEscaped(text.c_str(), out);
}

void rcValue::appendEscaped(const char* p, std::string& out)
{
    for (;;) {
        // The run also ends at the NUL, which stops the loop after the last copy.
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
}

}  // namespace Vennic
