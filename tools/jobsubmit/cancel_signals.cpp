/*
 * Turns SIGINT and SIGTERM into a flag, a cut of the waiting call and a removal with a time limit.
 * The watch thread takes the signals with sigwait, stores the first one and its deadline in one
 * state under a mutex, runs the abort hook outside that lock and then waits for the main thread.
 * The main thread keeps the state current through the setCancel functions and calls claimRunEnd
 * when its removal is done. The atomic runEnded decides which of the two threads reports and ends
 * the process. startCancelWatch must run before other threads start, because they inherit its
 * blocked signals.
 */
#include "cancel_signals.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "submit_options.h"

volatile std::sig_atomic_t cancelRequested = 0;

namespace {

using Clock = std::chrono::steady_clock;

// What the removal after a signal may take in all.
constexpr std::chrono::milliseconds kRemovalTime{2000};

// Guarded by lock throughout. The first signal sets signal and deadline, and later ones leave both
// as they are.
struct CancelState {
    std::mutex lock;
    std::condition_variable changed;
    CancelStep step = CancelStep::Local;
    std::string job;
    std::string manager;
    std::string archive;
    std::string folder;
    std::function<void()> abort;
    Clock::time_point deadline{};
    int signal = 0;
    bool ignoring = false;
    bool abortDone = false;   // the signal's cut of the waiting call has run
};

CancelState& state()
{
    static CancelState* s = new CancelState;  // used by the watch until exit
    return *s;
}

std::atomic<bool> watching{false};
std::atomic<bool> runEnded{false};

void setAction(void (*handler)(int))
{
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: a wait that the signal interrupts returns.
    action.sa_flags = 0;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

// The watch's end of a run whose main thread did not end in time.
[[noreturn]] void endForTheMainThread(int signalNumber)
{
    CancelState& s = state();
    std::string job, manager, archive, folder;
    CancelStep step;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        step = s.step;
        job = s.job;
        manager = s.manager;
        archive = s.archive;
        folder = s.folder;
    }
    // The archive goes first, since rmdir removes only an empty folder.
    if (!archive.empty())
        ::unlink(archive.c_str());
    if (!folder.empty())
        ::rmdir(folder.c_str());
    if (step == CancelStep::Local) {
        // Nothing was sent: the run ends by the signal, as without the watch.
        ::signal(signalNumber, SIG_DFL);
        // This thread inherited the blocked mask, so without the unblocking the raised signal
        // would stay pending and the status would come from _exit, for example 130 for SIGINT.
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, signalNumber);
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        ::raise(signalNumber);
        ::_exit(128 + signalNumber);
    }
    printMessage(stderr, SubmitMessage::JobLeftOnManager, job.c_str(), manager.c_str());
    // _exit does not flush the stdio buffers, so they are flushed by hand.
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(step == CancelStep::Submitting ? 6 : 7);
}

void watchSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    CancelState& s = state();
    for (;;) {
        int signalNumber = 0;
        if (sigwait(&set, &signalNumber) != 0)
            continue;
        std::function<void()> abort;
        {
            std::lock_guard<std::mutex> guard(s.lock);
            // Dropping later signals keeps the first deadline: a second Ctrl-C neither extends nor
            // shortens the removal.
            if (s.ignoring || s.signal != 0)
                continue;
            s.signal = signalNumber;
            s.deadline = Clock::now() + kRemovalTime;
            cancelRequested = 1;
            abort = s.abort;
        }
        s.changed.notify_all();
        // Called on a copy and without the lock, so a hook that calls back into these functions
        // cannot deadlock on the mutex.
        if (abort)
            abort();
        std::unique_lock<std::mutex> guard(s.lock);
        s.abortDone = true;
        s.changed.notify_all();
        s.changed.wait_until(guard, s.deadline, [] { return runEnded.load(); });
        if (runEnded.load())
            continue;
        guard.unlock();
        bool expected = false;
        // The main thread may claim the end between the test above and this exchange; then the
        // exchange fails and the watch goes back to sigwait.
        if (runEnded.compare_exchange_strong(expected, true))
            endForTheMainThread(signalNumber);
    }
}

}  // namespace

void onCancelSignal(int signalNumber)
{
    if (signalNumber == SIGINT || signalNumber == SIGTERM)
        cancelRequested = 1;
}

void startCancelWatch()
{
    if (watching.exchange(true))
        return;
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    // Blocked before the thread is created, so that the watch inherits the mask sigwait relies on.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread(watchSignals).detach();
}

void catchCancelSignals()
{
    if (!watching.load())
        setAction(onCancelSignal);
}

void ignoreCancelSignals()
{
    if (!watching.load()) {
        setAction(SIG_IGN);
        return;
    }
    // The watch still takes the signals but drops them; one it has already recorded keeps its
    // deadline.
    std::lock_guard<std::mutex> guard(state().lock);
    state().ignoring = true;
}

void pauseFor(std::chrono::milliseconds time)
{
    CancelState& s = state();
    const Clock::time_point until = Clock::now() + time;
    std::unique_lock<std::mutex> guard(s.lock);
    // In short slices: a plain handler sets the flag without a wake-up.
    while (!cancelRequested && Clock::now() < until) {
        // The minimum keeps the last slice from overrunning: a pause of 120 ms wakes at about 50,
        // 100 and 120 ms.
        const Clock::time_point slice = std::min(until, Clock::now() + std::chrono::milliseconds(50));
        s.changed.wait_until(guard, slice);
    }
}

void setCancelStep(CancelStep step, const std::string& job, const std::string& manager)
{
    // All three change under one lock, so the watch cannot report a new step with an old job.
    std::lock_guard<std::mutex> guard(state().lock);
    state().step = step;
    state().job = job;
    state().manager = manager;
}

void setCancelAbort(std::function<void()> abort)
{
    // The watch may already hold a copy of the previous hook, which can still run after this
    // returns; awaitCancelAbort waits for that.
    std::lock_guard<std::mutex> guard(state().lock);
    state().abort = std::move(abort);
}

void setCancelAttachment(const std::string& archive, const std::string& folder)
{
    std::lock_guard<std::mutex> guard(state().lock);
    state().archive = archive;
    state().folder = folder;
}

void awaitCancelAbort()
{
    CancelState& s = state();
    std::unique_lock<std::mutex> guard(s.lock);
    if (s.signal == 0)
        return;
    s.changed.wait_until(guard, s.deadline, [&s] { return s.abortDone; });
}

unsigned int cancelBudgetMs()
{
    std::lock_guard<std::mutex> guard(state().lock);
    if (state().signal == 0)
        return static_cast<unsigned int>(kRemovalTime.count());
    // About 1500 ms after the signal this gives 500; once the deadline has passed the difference
    // is negative and the result is 1, so callers never get 0.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(state().deadline - Clock::now());
    return left.count() > 1 ? static_cast<unsigned int>(left.count()) : 1u;
}

bool claimRunEnd()
{
    if (!watching.load())
        return true;
    // With the watch running, a second call also returns false, so the main thread may claim the
    // end only once.
    bool expected = false;
    if (!runEnded.compare_exchange_strong(expected, true))
        return false;
    state().changed.notify_all();
    return true;
}

int cancelSignal()
{
    // Stays 0 when only the plain handler saw the signal, as that sets nothing but the flag.
    std::lock_guard<std::mutex> guard(state().lock);
    return state().signal;
}
