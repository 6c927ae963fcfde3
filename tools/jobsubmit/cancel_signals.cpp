#include "cancel_signals.h"

#include <time.h>

#include <cerrno>

volatile std::sig_atomic_t cancelRequested = 0;

void onCancelSignal(int signalNumber)
{
    if (signalNumber == SIGINT || signalNumber == SIGTERM)
        cancelRequested = 1;
}

namespace {

void setAction(void (*handler)(int))
{
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

}  // namespace

void catchCancelSignals()
{
    setAction(onCancelSignal);
}

void ignoreCancelSignals()
{
    setAction(SIG_IGN);
}

void pauseFor(std::chrono::milliseconds time)
{
    struct timespec wait {};
    wait.tv_sec = static_cast<time_t>(time.count() / 1000);
    wait.tv_nsec = static_cast<long>(time.count() % 1000) * 1000000L;
    // A signal ends the pause early; the caller looks at the flag.
    ::nanosleep(&wait, nullptr);
}
