// What `manager` and `server` do alike before their core starts: the
// banner on standard output and the signals that ask the core to stop.
//
// Thread contract: called from main before the core starts its threads.
#pragma once

#include <csignal>
#include <cstdio>

// "Marnetic Quorvel <program> v<version> (build <n>)", flushed at once.
inline void PrintProgramBanner(const char* program)
{
    std::printf("\nMarnetic Quorvel %s v%s%s (build %d)\n", program, "2016", "", 1727);
    std::fflush(stdout);
}

// Ctrl-C and a termination request both run `handler` (which must be
// async-signal-safe); the signals are not blocked while it runs.
inline void CatchStopSignals(void (*handler)(int))
{
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}
