// nr_peer_log.h: the log lines that a peer's input can cause, kept to a
// few per peer, kind and interval whatever the peer sends.
//
// While an nrPeerLogScope lives on a thread, every entry that thread logs
// into the process's log (Log, GlobalLog, GlobalLogFrom) is tallied by
// the scope's peer (its address, when the scope knows it) and the entry's
// kind: its level and what it says, that is its message number, or its
// format's text, or (for a format that is only conversions, such as "%s")
// its text with the values left out (numbers, quoted parts, paths and
// addresses). Two lines of different peers or kinds are never counted
// together. Of each tally the first kPeerLinesInFull entries of an
// interval (kPeerLogIntervalMs) are logged as they come; the others are
// counted, and once the interval has ended one line gives their number,
// the first of them and the latest:
//   "<n> more like this [from <peer>] in the last <s> s, the first: <text>; the latest: <text>"
// The count line is posted by the next entry of the tally, by
// nrFlushPeerLog (which the manager's main loop calls about once a
// second), and, for every tally whatever its interval, when the process's
// log ends; so no count is lost. A tally keeps texts, never a log: the
// count goes to the process's log of the moment it is posted.
//
// One peer holds at most kPeerKindsPerInterval kinds at a time; its further
// kinds are counted together as one, so values that change what a line
// says cannot make a flood of kinds.
//
// The interval is kPeerLogIntervalMs, or the milliseconds that the
// environment variable QV_PEER_LOG_INTERVAL_MS gives (1 to 3600000) when
// the process first tallies a line (tests shorten it).
//
// Thread contract: any thread; the tallies take their own lock, never
// held while an entry is queued.
#pragma once

#include <cstdint>
#include <string>

constexpr unsigned int kPeerLinesInFull = 3;
constexpr int64_t kPeerLogIntervalMs = 10000;
constexpr unsigned int kPeerKindsPerInterval = 32;

class nrPeerLogScope {
public:
    // `peer`: who the lines of the scope are caused by ("": not known).
    explicit nrPeerLogScope(const std::string& peer = std::string());
    ~nrPeerLogScope();
    nrPeerLogScope(const nrPeerLogScope&) = delete;
    nrPeerLogScope& operator=(const nrPeerLogScope&) = delete;

private:
    bool previous_;
    std::string previousPeer_;
};

// While it lives, what this thread logs is not tallied: lines that must
// reach the log each on its own (a refused claim, a refusal of one user's
// request on another's object).
class nrPeerLogUntallied {
public:
    nrPeerLogUntallied();
    ~nrPeerLogUntallied();
    nrPeerLogUntallied(const nrPeerLogUntallied&) = delete;
    nrPeerLogUntallied& operator=(const nrPeerLogUntallied&) = delete;

private:
    bool previous_;
};

// True when this thread is in a peer scope (and not untallied).
bool nrInPeerScope();
// True while an nrPeerLogUntallied lives on this thread.
bool nrPeerLogUntalliedHere();
// Names the peer of this thread's scope from now on (a thread that serves
// one peer after another).
void nrSetPeerLogPeer(const std::string& peer);
// The kind of a line made from `format` with the text `text`: the format
// when it says something of its own, else the text with its values left
// out.
std::string nrPeerLogKind(const char* format, const char* text);
// An entry of `kind` from this thread's peer about to go into the
// process's log: true when it is logged in full; false when it was counted
// instead. Posts the count of the tally's interval when that has ended.
bool nrPeerLogAdmit(unsigned int level, const std::string& kind, const char* text);
// Posts the counts of every interval that has ended (all of them with
// `all`) into the process's log.
void nrFlushPeerLog(bool all = false);
// The interval (tests); 0 restores the default (or the environment's).
void nrSetPeerLogInterval(int64_t ms);
