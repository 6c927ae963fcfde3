// nr_peer_log.h: the log lines that a peer's input can cause, kept to a
// few per kind and interval whatever the peer sends.
//
// While an nrPeerLogScope lives on a thread, every entry that thread logs
// through nrSysLog (Log, GlobalLog) is tallied by its kind: the level and
// the message number or format it was made from. Of each kind the first
// kPeerLinesInFull entries of an interval (kPeerLogIntervalMs) are logged
// as they come; the others are counted, and once the interval has ended
// one line gives their number and the latest of them:
//   "<n> more like this in the last <s> s, the latest: <text>"
// The count line is posted by the next entry of the kind or by
// nrFlushPeerLog, which the manager's main loop calls about once a second.
// So a flood of requests (logins, refusals, bad requests, unknown jobs,
// connections) cannot make the log rotate faster than ordinary use does.
//
// Thread contract: any thread; the tallies take their own lock, never
// held while an entry is queued.
#pragma once

#include <cstdint>

class nrSysLog;

constexpr unsigned int kPeerLinesInFull = 3;
constexpr int64_t kPeerLogIntervalMs = 10000;

class nrPeerLogScope {
public:
    nrPeerLogScope();
    ~nrPeerLogScope();
    nrPeerLogScope(const nrPeerLogScope&) = delete;
    nrPeerLogScope& operator=(const nrPeerLogScope&) = delete;

private:
    bool previous_;
};

// True when this thread is in a peer scope.
bool nrInPeerScope();
// An entry of `kind` (any stable address or number that names where it
// was made) about to go into `log`: true when it is logged in full; false
// when it was counted instead. Posts the count of the kind's interval when
// that has ended.
bool nrPeerLogAdmit(nrSysLog* log, unsigned int level, uintptr_t kind, const char* text);
// Posts the counts of every interval that has ended into the process's
// log.
void nrFlushPeerLog();
// The interval (tests); 0 restores the default.
void nrSetPeerLogInterval(int64_t ms);
