// The user's cancel: SIGINT and SIGTERM set one flag that the stages test
// between their steps, cut the call to the manager that is waiting, and
// give the removal of what the run made 2 s in all.
//
// The program watches the signals on a thread of its own (startCancelWatch,
// before any other thread starts), so no blocking call of another thread
// is restarted or left waiting: the watch aborts the running call through
// the hook it was given. When the main thread has not ended its removal
// 2 s after the signal, the watch says what is left and ends the process
// itself: 6 while submitting, 7 while watching; during the local stages it
// removes the attachment and ends by the signal.
//
// Without the watch (tests of the stages), catchCancelSignals installs a
// plain handler that only sets the flag.
//
// Thread contract: the watch thread and the handler only set the flag,
// call the abort hook and read what the main thread stored under the lock.
#pragma once

#include <chrono>
#include <csignal>
#include <functional>
#include <string>

extern volatile std::sig_atomic_t cancelRequested;

// What the run is doing, for the report of what a signal leaves behind.
enum class CancelStep { Local, Submitting, Watching };

// Sets cancelRequested for SIGINT and SIGTERM; other numbers do nothing.
void onCancelSignal(int signalNumber);
// Blocks SIGINT and SIGTERM in the calling thread and every thread started
// after it, and starts the watch thread.
void startCancelWatch();
// From job creation on: SIGINT and SIGTERM cancel (a handler without the
// watch; with it, nothing to do).
void catchCancelSignals();
// For the rest of the run: SIGINT and SIGTERM are ignored.
void ignoreCancelSignals();
// Sleeps for the time or until a cancel.
void pauseFor(std::chrono::milliseconds time);

// The step, and the job and manager it concerns (for the report).
void setCancelStep(CancelStep step, const std::string& job = "", const std::string& manager = "");
// Called on the watch thread when a signal comes, to cut a waiting call.
void setCancelAbort(std::function<void()> abort);
// The attachment archive and its folder, removed by the watch when the
// main thread does not end in time.
void setCancelAttachment(const std::string& archive, const std::string& folder);
// After a signal seen by the watch: waits (within the removal's time) until
// the watch has cut the call that was waiting, so that the cut cannot land
// on the removal's own call. Returns at once without such a signal.
void awaitCancelAbort();
// Milliseconds left of the 2 s the removal may take (2000 before a signal).
unsigned int cancelBudgetMs();
// The main thread ends the run: true when it may report and exit; false
// when the watch is already ending the process (the caller then waits).
bool claimRunEnd();
// The signal that cancelled the run, 0 when none.
int cancelSignal();
