// The process's log writer thread and the file work it shares with the logs:
// rotation of log files and the echo to the shell.
//
// Thread contract: one writer object per process, never destroyed (it must
// outlive any thread that still logs at exit). Enqueue may be called from any
// thread. A pass (the writer thread's or an inline one) holds the processing
// lock for its whole length, so no two passes run at once and no log is
// processed twice at the same time. Lock order: processing lock, then queue
// lock; processing lock, then a log's own locks.
#pragma once

#include "g_thread.h"

#include <deque>
#include <functional>
#include <string>
#include <vector>

class nrSysLog;

class nrLogThread : public SimpleThread {
public:
    // The one writer of the process.
    static nrLogThread& Get();

    // Starts a writer thread for a new process log. When the thread cannot be
    // started, logging threads write their entries themselves.
    void StartWriter();
    // Stops accepting, lets the writer finish every queued log and waits
    // until its thread has ended.
    void StopWriter();
    // Notes that the log has queued entries: the writer takes it, or, while
    // no writer runs, the calling thread runs passes itself.
    void Enqueue(nrSysLog* log);
    // Runs fn under the processing lock as a pass of the calling thread
    // (used by a log that drains itself on destruction).
    void WithProcessingLock(const std::function<void()>& fn);
    // Removes every occurrence of the log from the queue; the caller holds
    // the processing lock (inside WithProcessingLock).
    void Forget(nrSysLog* log);

    void Run() override;

private:
    nrLogThread();
    ~nrLogThread() override;

    // Takes the queued logs, each once, in order of first appearance.
    std::vector<nrSysLog*> TakeBatch();
    void RunPassesInline();

    gEvent m_wake;
    SimpleLock m_queueLock;
    std::deque<nrSysLog*> m_queue;   // guarded by m_queueLock
    SimpleLock m_processing;
    bool m_stop = false;             // guarded by m_queueLock
    bool m_accepting = false;        // guarded by m_queueLock
};

// Moves <path> to <path>.1, each <path>.n to <path>.n+1 and drops the oldest,
// keeping at most depth - 1 copies. Failures are appended to *errors as log
// texts. True when the live file is gone afterwards (moved away or never
// there); false when it is still in place.
bool nrRotateLogFiles(const std::string& path, int depth, std::vector<std::string>* errors);

// The echo to the shell asked for by TS_MSG_ECHO_TO_SHELL: whether it is on
// and up to which level.
struct nrLogEcho {
    bool on;
    int level;
};
nrLogEcho nrCurrentLogEcho();
