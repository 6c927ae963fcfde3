// A task's process: started with vfork and exec, then waited for, and ended
// with the server that started the adapter. Failures follow adapter_sys.h:
// bool, with the system's text in `error`.
//
// Thread contract: single-threaded callers only (the adapter has one thread).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace adapter_sys {

// Exit statuses of a task child whose command cannot be executed, as a
// shell gives them: not found, and found but not executable.
constexpr int kNotFoundStatus = 127;
constexpr int kCannotRunStatus = 126;

// Starts a task: "[ServerMessage]ProcessStarted processId=<its pid>" goes
// out on standard output before startTask returns (written by the child
// before its exec when `logFd` is -1, so that it comes before anything the
// task prints there), the task's standard output and standard error go into
// `logFd` (when it is -1: standard error joins standard output), and it
// executes argv[0] (searched on PATH). It inherits
// standard input and no other descriptor, and ends when the adapter ends.
// When execution fails the child ends with kNotFoundStatus or
// kCannotRunStatus and `execError` is the system's error number (0 when the
// command runs). False (with `error`) when no process could be made.
bool startTask(const std::vector<std::string>& argv, int logFd, pid_t& pid, int& execError,
               std::string& error);

// Whether a bare name (no "/") names a program on PATH that this process
// may execute.
bool commandOnPath(const char* name);

// How a task's process ended.
struct TaskEnd {
    // OwnerGone: the server that started the adapter ended while the task
    // ran (the task still runs; endOwnGroup ends it).
    enum Kind { Exited, Signalled, OwnerGone } kind = Exited;
    int value = 0;   // exit status (0..255) or signal number
};
// Waits for the task's process to end, or for the server's end when
// `lifeline` (ownerLifeline) is one; false (with `error`) when the wait
// itself fails.
bool waitTask(pid_t pid, int lifeline, TaskEnd& end, std::string& error);

// The lifeline the server handed this adapter (g_lifeline.h), -1 when there
// is none (the adapter runs by hand). With one, the parent-death signal the
// server's launcher set is cleared: the adapter outlives the server just
// long enough to end its tasks.
int ownerLifeline();
// Whether the server that started the adapter has ended (a look).
bool ownerGone(int lifeline);
// Ends the adapter's whole process group at once, the adapter with it
// (SIGKILL): its tasks and what they started. When the adapter leads no
// group of its own only `task` is killed, and the call returns.
void endOwnGroup(pid_t task);

}  // namespace adapter_sys
