// One request of `nodemeta`: the parameters, the header, the client
// library's start and stop, the checks every mode needs, the choice among
// the nine modes and the one error path. Every failure is a message; the
// answer is one "<response>" document on standard output, and the process
// ends with 0 whether the request succeeded or not.
//
// Thread contract: runs on the program's main thread, once per process.
#pragma once

#include <string>

// The message of a failed request; the error path turns it into the error
// document and the line on standard error.
struct NodeMetaError {
    std::string message;
};

// The frame; gives the exit status (always 0).
int runNodeMeta(int argc, const char* const* argv);

// Nodes deeper than this below a listed node end a recursive destroy.
inline constexpr int kMaxTreeLevels = 64;
