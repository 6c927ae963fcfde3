// rcValue: the free-text part of a remote-call line (a command's argument or
// a result's value), held plain and read or written in its escaped form:
// newline as backslash-n, tab as backslash-t, backslash doubled. Reading
// takes a backslash and any other byte as that byte. A NUL ends the text.
//
// Thread contract: one thread at a time (the connection's).
#pragma once

#include <cstddef>
#include <string>

#include "rcApi/CoStringBuilder.h"

namespace Vennic {

class rcValue {
public:
    rcValue();
    virtual ~rcValue() = default;

    // Empties the text and forgets a pending escape.
    void reset();

    // Feeds one received byte of the escaped form.
    void append(char byte)
    {
        if (escapePending) {
            escapePending = false;
            text.appendChar(byte == 'n' ? '\n' : byte == 't' ? '\t' : byte);
        } else if (byte == '\\') {
            escapePending = true;
        } else {
            text.appendChar(byte);
        }
    }

    // Feeds received bytes of the escaped form, as many calls of the above
    // would; the runs between backslashes go in one copy.
    void append(const char* bytes, size_t count);

    // The escaped form of the text (up to its first NUL).
    std::string escapedValue();
    // Appends the escaped text to out (what escapedValue returns).
    void appendEscaped(std::string& out);
    // The same for any text (up to its first NUL).
    static void appendEscaped(const char* text, std::string& out);

    // The plain text: read with text.c_str(), set with text.assign().
    CoStringBuilder text;
    bool escapePending;
};

}  // namespace Vennic
