// CoMsgTally: one kind of message that a flood would repeat (a refused
// connection, one closed for its time limit) kept to one line per peer and
// interval. The peer is the detail's first word (its address or name); an
// occurrence is counted only with others of the same peer, and at most
// MAX_PEERS peers have a tally of their own at a time (the others share
// one). The first occurrence of a peer after a quiet interval is posted as
// it comes; the ones after it within the interval are counted, and once
// the interval has ended one line gives their number, the first of them
// and the latest:
//   "<kind>: <detail>"                                    (the first)
//   "<kind>: <n> more in the last <s> s, the first <detail>, the latest <detail>"
// The count line is posted by the next occurrence or by flush, which the
// owner calls at the time due() names.
//
// Thread contract: locks itself; note, flush and due from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "loggerBase/CoMsg.h"

namespace Vennic {

class CoMsgTally {
public:
    static constexpr int64_t DEFAULT_INTERVAL_US = 10 * 1000000LL;
    static constexpr size_t MAX_PEERS = 16;

    // `post` is the level (&CoMsg::postWarning, &CoMsg::postError, ...).
    CoMsgTally(const char* kind, CoMsg::PostFn post, int64_t intervalUs = DEFAULT_INTERVAL_US);

    // Posts what is still counted, whatever its interval: no count is lost.
    ~CoMsgTally();

    CoMsgTally(const CoMsgTally&) = delete;
    CoMsgTally& operator=(const CoMsgTally&) = delete;

    // One occurrence, named by `detail` (an address, a descriptor).
    void note(const std::string& detail);
    // Posts the count of an interval that has ended.
    void flush();
    // The monotonic time (getMonotonicTimeUs) at which flush is to be
    // called next; 0 when the tally is quiet.
    int64_t due() const;

    void setInterval(int64_t us);

    // Every occurrence noted so far (for tests and statistics).
    uint64_t total() const;

private:
    struct Peer {
        int64_t since = 0;  // start of the interval (0: quiet)
        uint64_t counted = 0;
        std::string first;
        std::string latest;
    };
    // With the lock held: posts the counted ones of every peer whose
    // interval ended; quiet peers go.
    void flushLocked(int64_t now);
    // `all`: whatever its interval.
    void flushPeer(Peer& peer, int64_t now, bool all = false);

    const std::string kind_;
    const CoMsg::PostFn post_;
    int64_t intervalUs_;
    mutable std::mutex lock_;
    std::map<std::string, Peer> peers_;  // "": the peers beyond MAX_PEERS
    uint64_t total_ = 0;
};

}  // namespace Vennic
