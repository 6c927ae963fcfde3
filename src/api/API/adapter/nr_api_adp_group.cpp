// Process groups of adapter runs: the system calls the job driver needs to
// check and to end the group of a run.
#include <cerrno>
#include <csignal>
#include <sys/types.h>
#include <unistd.h>

#include "nr_api_adp_driver.h"

namespace {

// Checks of a group while it is asked to end, and the pause between them.
constexpr int kEndChecks = 100;
constexpr unsigned int kEndCheckMs = 10;

}  // namespace

namespace adp {

int processGroup(int pid)
{
    if (pid <= 0) return -1;
    pid_t group = ::getpgid(static_cast<pid_t>(pid));
    return group < 0 ? -1 : static_cast<int>(group);
}

bool groupExists(int group)
{
    if (group <= 1) return false;
    if (::killpg(static_cast<pid_t>(group), 0) == 0) return true;
    return errno == EPERM;
}

void killGroup(int group, Launcher* child)
{
    if (group <= 1 || static_cast<pid_t>(group) == ::getpgrp()) return;
    if (::killpg(static_cast<pid_t>(group), SIGTERM) != 0) {
        if (child) child->isDone();
        return;
    }
    for (int i = 0; i < kEndChecks; ++i) {
        // Reaping our own child lets its group vanish once it has ended.
        if (child) child->isDone();
        if (!groupExists(group)) return;
        g_sleepimp(kEndCheckMs);
    }
    ::killpg(static_cast<pid_t>(group), SIGKILL);
    if (child) {
        for (int i = 0; i < kEndChecks && !child->isDone(); ++i) g_sleepimp(kEndCheckMs);
    }
}

}  // namespace adp
