// Text forms of one task record: the task state line
//   "%08X %08X %08X %d %08X %s %s\n"
// (number, state, elapsed, context-switch flag, plug-in word, assigned time
// "%04u/%02u/%02u-%02u:%02u:%02u:%04u-%02d", server as 16 hex digits), and
// the reader that takes such records back out of a text.
//
// The reader works on fields separated by blanks and takes seven fields per
// record, so a text whose line feeds were turned into blanks (an XML reader
// that condenses white space does that) reads the same. A group of fields
// that is not a record (a field missing or not in its form, a state above 3)
// is refused: the reader moves on by one field until a record fits again or
// the line ends.
//
// Thread contract: stateless functions.
#pragma once

#include <cstddef>
#include <cstdint>

#include "nr_task.h"

// Longest line the writer produces, line feed and terminator included.
constexpr size_t kTaskLineMax = 160;

// Writes one line (with its line feed) into out, which holds kTaskLineMax
// bytes; returns its length.
size_t nrFormatTaskLine(const tagJOBTASKS& task, char* out);

// Reads the records of a state text; each record is handed to `add`, which
// returns false when it could not keep it. Returns the number of refused
// groups. A null text holds no record.
template <class AddFn>
int nrParseTaskText(const char* text, AddFn&& add);

// One record from seven fields [begin[i], end[i]); false when they do not form
// one.
bool nrParseTaskFields(const char* const* begin, const char* const* end, tagJOBTASKS* task);

// Reads one progress line "NNNNNNNN TM:TTTTTTTT SR:name" between line and
// lineEnd: the decimal task number and the decimal time after the first
// colon. False when either is missing or does not fit 32 bits.
bool nrParseProgressLine(const char* line, const char* lineEnd, uint32_t* number, uint32_t* time);

// ---------------------------------------------------------------------------

inline bool nrTaskBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

template <class AddFn>
int nrParseTaskText(const char* text, AddFn&& add)
{
    if (!text)
        return 0;
    int refused = 0;
    const char* p = text;
    // A window of the line's fields; records take seven at a time.
    constexpr int kFields = 7;
    const char* begin[kFields];
    const char* end[kFields];
    while (*p) {
        const char* lineEnd = p;
        while (*lineEnd && *lineEnd != '\n')
            ++lineEnd;
        int have = 0;
        bool skipping = false;
        const char* q = p;
        for (;;) {
            while (q < lineEnd && nrTaskBlank(*q))
                ++q;
            if (q < lineEnd) {
                begin[have] = q;
                while (q < lineEnd && !nrTaskBlank(*q))
                    ++q;
                end[have] = q;
                ++have;
            }
            if (have == kFields) {
                tagJOBTASKS task;
                if (nrParseTaskFields(begin, end, &task)) {
                    add(task);
                    have = 0;
                    skipping = false;
                } else {
                    if (!skipping)
                        ++refused;
                    skipping = true;
                    for (int i = 1; i < kFields; ++i) {
                        begin[i - 1] = begin[i];
                        end[i - 1] = end[i];
                    }
                    have = kFields - 1;
                }
            }
            if (q >= lineEnd)
                break;
        }
        if (have > 0 && !skipping)
            ++refused;
        p = *lineEnd ? lineEnd + 1 : lineEnd;
    }
    return refused;
}
