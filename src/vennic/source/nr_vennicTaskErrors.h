// The reader of task error entries in a job's log text. The manager writes
// a task error as an "ERR" entry whose message is "TS:" with the task number
// in eight characters, " SR:" with the server name, " ER:" with the error
// text, followed by an "ERR" entry "END". The reader picks one entry per
// call out of the text the manager returned (GetJobLog).
//
// Thread contract: no shared state; the text must stay unchanged while a
// cursor walks it.
#pragma once

#include <cstddef>
#include <string>

namespace nrVennic {

// Longest server name the reader keeps; longer names are cut to it.
constexpr size_t kTaskErrorServerNameMax = 1023;

// Reads the next task error entry from `cursor` (a position in a
// NUL-terminated text). True: `taskNumber` and `entry` (server name, one
// blank, error text) are set and the cursor is past the entry's "ERR "
// marker. False: `entry` is left as it was; the cursor is set to null when
// no further "ERR " occurs, left where it was when fewer than 40 characters
// remain, else somewhere inside the partial entry. Callers start at the
// text's first character and stop at the first false.
bool nextTaskError(const char*& cursor, int& taskNumber, std::string& entry);

}  // namespace nrVennic
