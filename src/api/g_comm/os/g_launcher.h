// Child processes with captured output, a time limit and orderly stopping.
//
// Launcher runs one program as a child in a process group of its own and can
// capture its standard output and standard error through non-blocking pipes.
// LaunchAndTime adds a time limit enforced while the owner polls.
//
// A child ends with its starter: it gets SIGKILL when the thread that started
// it ends (a parent-death signal), and it inherits the read end of this
// process's lifeline (g_lifeline.h), named in QV_SERVER_LIFELINE, which
// reports its end of file once this process has ended, however it ended. A
// child that changes its credentials loses the signal (the kernel clears it)
// and watches the lifeline instead; so does one that must end a process
// group of its own first (the command job adapter ends its tasks with it).
//
// Thread contract: a launcher belongs to one thread. Only the stop flag given
// to LaunchAndTime::poll may be set by another thread. Every descriptor the
// launcher opens is close-on-exec, so children never inherit the pipes of
// other launchers or any other descriptor of the library.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

#include "g_timer.h"

class Launcher {
public:
    // Capture standard output, capture standard error.
    Launcher(bool captureOutput, bool captureErrors);
    virtual ~Launcher();
    Launcher(const Launcher&) = delete;
    Launcher& operator=(const Launcher&) = delete;

    // Runs argv[0] (searched along PATH) with the null-terminated vector argv.
    // A failure to create the process is recorded in the error text and
    // leaves the process id at -1.
    virtual void start(char const* const* argv);

    // True when no child runs or the child has ended; drains the pipes.
    bool isDone();
    // Waits at most ms milliseconds for the child we forked to end and
    // returns as soon as it has (at once when it already has); the child is
    // reaped by the next isDone. Without a child, or where the system cannot
    // watch one, it simply sleeps ms milliseconds.
    void waitEnd(unsigned int ms);
    // Reads what is available in both pipes into the texts.
    void flush();
    // SIGTERM, up to about one second for the end, then SIGKILL; the child
    // is reaped either way.
    void kill();
    // The same for the child's whole process group.
    void killpg();
    // Appends text, ": " and the current system error to the error text.
    void recordError(char const* text);
    // Lets isDone, kill and killpg act on a process the child started (an
    // adapter reports the process it really runs). Accepted only for a
    // process inside the child's own process group; false otherwise.
    bool setProcessInfo(int pid);

    bool captureOutput;   // standard output goes to a pipe
    bool captureErrors;   // standard error goes to a pipe
    // Changes to the environment the child inherits, applied by each start:
    // "NAME=value" sets NAME, "NAME" alone removes it. Empty: the child gets
    // this process's environment unchanged, but for QV_SERVER_LIFELINE.
    std::vector<std::string> environment;
    std::string command;  // argv of the last start, each element after a blank
    std::string output;   // what the child wrote to standard output
    std::string errors;   // standard error of the child and the launcher's own records
    int exitStatus = 0;   // exit code of the last normal end, as a signed 8-bit value
    bool ok = true;       // false when setting up a pipe failed
    int outPipe[2] = {-1, -1};
    int errPipe[2] = {-1, -1};
    int processId = -1;   // the process acted on; -1 when there is none

private:
    void stop(bool group);
    void drain(int fd, std::string& into);
    // Non-blocking check of the child we forked; reaps it when it ended.
    // Returns true when it has ended (or cannot be queried).
    bool reapChild(bool block);

    pid_t m_child = -1;   // the process we forked (its id is also its group id)
};

class LaunchAndTime : public Launcher {
public:
    LaunchAndTime(bool captureOutput, bool captureErrors);
    ~LaunchAndTime() override = default;

    // Starts argv with a limit of limitMs milliseconds; with wait, polls
    // until the end or the limit.
    void run(char const* const* argv, bool wait, int limitMs);
    // Waits at most waitMs (-1: no wait limit) for the end while enforcing the
    // limit; returns false when the wait ran out or *stop was set.
    bool poll(int waitMs, bool const* stop = nullptr);
    // Milliseconds since run while a limit is enforced, else 0.
    unsigned int elapsedMs() const;

    bool timed = false;
    Timer limitTimer;
};
