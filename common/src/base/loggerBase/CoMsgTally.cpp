/*
 * Posts a peer's first occurrence at once, then counts the rest until a later note or flush finds
 * the interval over and posts one summary line. A since of 0 marks a peer quiet, and flushLocked
 * erases quiet peers, which frees their places. Lines are posted with lock_ held, so the router
 * behind post_ must not call back into the same tally.
 */
#include "loggerBase/CoMsgTally.h"

#include "osal/CoUtil.h"

namespace Vennic {

CoMsgTally::CoMsgTally(const char* kind, CoMsg::PostFn post, int64_t intervalUs)
    : kind_(kind), post_(post), intervalUs_(intervalUs > 0 ? intervalUs : 1)
{
}

CoMsgTally::~CoMsgTally()
{
    std::lock_guard<std::mutex> hold(lock_);
    const int64_t now = getMonotonicTimeUs();
    for (auto& entry : peers_) flushPeer(entry.second, now, true);
}

void CoMsgTally::note(const std::string& detail)
{
    std::lock_guard<std::mutex> hold(lock_);
    const int64_t now = getMonotonicTimeUs();
    ++total_;
    // Done before the lookup, so ended intervals are reported and quiet peers make room for this
    // one.
    flushLocked(now);
    std::string key = detail.substr(0, detail.find(' '));
    // With 16 entries present a new peer falls back to the shared empty key, which may itself
    // become the 17th entry.
    if (peers_.find(key) == peers_.end() && peers_.size() >= MAX_PEERS) key.clear();
    Peer& peer = peers_[key];
    if (peer.since == 0) {
        peer.since = now;
        CoMsgBuilder<false>(__FILE__, __LINE__, post_)("%s: %s", kind_.c_str(), detail.c_str());
        return;
    }
    if (peer.counted++ == 0) peer.first = detail;
    peer.latest = detail;
}

void CoMsgTally::flush()
{
    std::lock_guard<std::mutex> hold(lock_);
    flushLocked(getMonotonicTimeUs());
}

void CoMsgTally::flushLocked(int64_t now)
{
    for (auto it = peers_.begin(); it != peers_.end();) {
        flushPeer(it->second, now);
        if (it->second.since == 0)
            it = peers_.erase(it);
        else
            ++it;
    }
}

void CoMsgTally::flushPeer(Peer& peer, int64_t now, bool all)
{
    if (peer.since == 0 || (!all && now - peer.since < intervalUs_)) return;
    if (peer.counted == 0) {
        peer.since = 0;  // quiet: the next one is posted at once
        return;
    }
    // With a 10 s interval, occurrences at 100, 103, 104 and 112 s post the first at 100 and "2
    // more in the last 12 s" at 112; the one at 112 starts the new count. Adding 500000 rounds to
    // the nearest second.
    CoMsgBuilder<false>(__FILE__, __LINE__, post_)(
        "%s: %llu more in the last %lld s, the first %s, the latest %s", kind_.c_str(),
        static_cast<unsigned long long>(peer.counted), static_cast<long long>((now - peer.since + 500000) / 1000000),
        peer.first.c_str(), peer.latest.c_str());
    // The next interval starts here, so a lasting flood gives one line per
    // interval.
    peer.since = now;
    peer.counted = 0;
    peer.first.clear();
    peer.latest.clear();
}

void CoMsgTally::setInterval(int64_t us)
{
    std::lock_guard<std::mutex> hold(lock_);
    // Also applies to intervals already running, as their end is worked out from since at each
    // check.
    intervalUs_ = us > 0 ? us : 1;
}

int64_t CoMsgTally::due() const
{
    std::lock_guard<std::mutex> hold(lock_);
    int64_t due = 0;
    for (const auto& entry : peers_)
        if (entry.second.since != 0 && (due == 0 || entry.second.since + intervalUs_ < due))
            due = entry.second.since + intervalUs_;
    return due;
}

uint64_t CoMsgTally::total() const
{
    std::lock_guard<std::mutex> hold(lock_);
    return total_;
}

}  // namespace Vennic
