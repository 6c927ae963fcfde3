// The user's cancel: SIGINT and SIGTERM set one flag that the submission
// and the watch of a job test between their steps.
//
// Thread contract: the handler only sets the flag; everything else runs on
// the main thread.
#pragma once

#include <chrono>
#include <csignal>

extern volatile std::sig_atomic_t cancelRequested;

// Sets cancelRequested for SIGINT and SIGTERM; other numbers do nothing.
void onCancelSignal(int signalNumber);
// From job creation on: SIGINT and SIGTERM call onCancelSignal.
void catchCancelSignals();
// For the rest of the run: SIGINT and SIGTERM are ignored.
void ignoreCancelSignals();
// Sleeps for the time or until a signal arrives.
void pauseFor(std::chrono::milliseconds time);
