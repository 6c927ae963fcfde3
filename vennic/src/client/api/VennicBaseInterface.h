// Services shared by the client calls: VennicTokenizer splits a writable
// text at one separator without copying; convertUtf8ToLocale and
// convertLocaleToUtf8 move display names between UTF-8 (on the wire) and the
// multibyte encoding of the process's current LC_CTYPE locale. In a UTF-8
// locale, and in "C" and "POSIX" (a program started with no locale), texts
// are UTF-8 already and pass byte for byte.
//
// Thread contract: a tokenizer belongs to one thread. The conversions keep no
// shared state; they read the process locale, which the program sets once at
// start.
#pragma once

#include <string>

class VennicTokenizer {
public:
    // The input must stay writable while the tokenizer is used: separators
    // are cut during the walk and put back by the next call.
    VennicTokenizer(const char* input, char separator);

    // The next token (a pointer into the input, NUL-terminated until the
    // next call), or null when there is none. n separators give n + 1
    // tokens; the empty text gives none. After a walk to the end the input
    // holds its bytes as before.
    const char* next();

private:
    char* input_;
    char separator_;
    int tokenStart_ = 0;
    int position_ = 0;
    bool finished_ = false;
};

// In place. A byte that is not part of a UTF-8 character is taken as the
// Latin-1 character of its value (with a warning); a character the locale
// cannot represent becomes '?'. The text is never cut. Nothing changes when
// texts pass as they are (see above).
void convertUtf8ToLocale(std::string& text);
// The text in UTF-8. A byte the locale cannot decode goes on as the Latin-1
// character of its value (with a warning); the text is never cut. A copy
// when texts pass as they are.
std::string convertLocaleToUtf8(const char* text);
