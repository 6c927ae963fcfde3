#include "nr_peer_log.h"

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "g_mutex.h"
#include "nr_api_log.h"

namespace {

thread_local bool t_inPeerScope = false;

struct Tally {
    int64_t since = 0;      // start of the interval (ms); 0: quiet
    unsigned int inFull = 0;
    uint64_t counted = 0;
    std::string latest;
};

struct Pending {
    nrSysLog* log;
    unsigned int level;
    std::string text;
};

GMutex g_lock;
// By level and kind: the log of the kind's latest entry and its tally.
std::map<std::pair<unsigned int, uintptr_t>, std::pair<nrSysLog*, Tally>> g_tallies GUARDED_BY(g_lock);
int64_t g_intervalMs GUARDED_BY(g_lock) = kPeerLogIntervalMs;

int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// With g_lock held: the count line of an interval that ended, if any; the
// tally starts its next interval (or goes quiet).
void Close(unsigned int level, nrSysLog* log, Tally& t, int64_t now, std::vector<Pending>& out) REQUIRES(g_lock)
{
    if (t.since == 0 || now - t.since < g_intervalMs)
        return;
    if (t.counted > 0) {
        char head[96];
        std::snprintf(head, sizeof head, "%llu more like this in the last %lld s, the latest: ",
                      static_cast<unsigned long long>(t.counted), static_cast<long long>((now - t.since + 500) / 1000));
        out.push_back({log, level, head + t.latest});
        t.since = now;  // a lasting flood: one count line per interval
    } else {
        t.since = 0;
    }
    t.inFull = 0;
    t.counted = 0;
    t.latest.clear();
}

void Post(const std::vector<Pending>& lines)
{
    for (const Pending& p : lines) {
        nrSysLog* log = p.log ? p.log : nrSysLog::getInstance();
        if (log)
            log->ProcessLog(p.level, p.text.c_str());
    }
}

}  // namespace

nrPeerLogScope::nrPeerLogScope() : previous_(t_inPeerScope)
{
    t_inPeerScope = true;
}

nrPeerLogScope::~nrPeerLogScope()
{
    t_inPeerScope = previous_;
}

bool nrInPeerScope()
{
    return t_inPeerScope;
}

bool nrPeerLogAdmit(nrSysLog* log, unsigned int level, uintptr_t kind, const char* text)
{
    std::vector<Pending> due;
    bool full;
    {
        GMutexGuard hold(g_lock);
        auto& entry = g_tallies[{level, kind}];
        entry.first = log;
        Tally& t = entry.second;
        const int64_t now = NowMs();
        Close(level, log, t, now, due);
        if (t.since == 0)
            t.since = now;
        full = t.inFull < kPeerLinesInFull;
        if (full) {
            ++t.inFull;
        } else {
            ++t.counted;
            t.latest = text ? text : "";
        }
    }
    Post(due);
    return full;
}

void nrFlushPeerLog()
{
    std::vector<Pending> due;
    {
        GMutexGuard hold(g_lock);
        const int64_t now = NowMs();
        for (auto& entry : g_tallies)
            Close(entry.first.first, entry.second.first, entry.second.second, now, due);
    }
    Post(due);
}

void nrSetPeerLogInterval(int64_t ms)
{
    GMutexGuard hold(g_lock);
    g_intervalMs = ms > 0 ? ms : kPeerLogIntervalMs;
}
