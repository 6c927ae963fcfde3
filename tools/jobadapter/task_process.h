// A task's process: started with vfork and exec, then waited for. Failures
// follow adapter_sys.h: bool, with the system's text in `error`.
//
// Thread contract: single-threaded callers only (the adapter has one thread).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace adapter_sys {

// Exit status used by a task child whose command cannot be executed.
constexpr int kExecFailedStatus = 129;

// Starts a task: the child joins its standard error to standard output,
// writes "[ServerMessage]ProcessStarted processId=<its pid>" on standard
// output and executes argv[0] (searched on PATH). It inherits standard input
// and output and no other descriptor. When execution fails it writes its
// complaint (naming `commandLine`) on the adapter's standard error and ends
// with status kExecFailedStatus. False (with `error`) when no process could
// be made.
bool startTask(const std::vector<std::string>& argv, const std::string& commandLine, pid_t& pid,
               std::string& error);

// How a task's process ended.
struct TaskEnd {
    enum Kind { Exited, Signalled } kind = Exited;
    int value = 0;   // exit status (0..255) or signal number
};
// Waits for the task's process to end; false (with `error`) when the wait
// itself fails.
bool waitTask(pid_t pid, TaskEnd& end, std::string& error);

}  // namespace adapter_sys
