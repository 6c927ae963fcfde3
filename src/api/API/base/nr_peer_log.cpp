#include "nr_peer_log.h"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "g_mutex.h"
#include "nr_api_log.h"

namespace {

thread_local bool t_inPeerScope = false;
thread_local bool t_untallied = false;
thread_local std::string t_peer;

constexpr size_t kKindChars = 160;
constexpr const char* kOtherKind = "(further kinds of lines)";

struct Tally {
    int64_t since = 0;  // start of the interval (ms); 0: quiet
    unsigned int inFull = 0;
    uint64_t counted = 0;
    std::string first;  // the first and the latest of the counted ones
    std::string latest;
};

struct Pending {
    unsigned int level;
    std::string text;
};

// peer, level, kind
using Key = std::tuple<std::string, unsigned int, std::string>;

GMutex g_lock;
std::map<Key, Tally> g_tallies GUARDED_BY(g_lock);
std::map<std::string, unsigned int> g_kindsOfPeer GUARDED_BY(g_lock);
int64_t g_setIntervalMs GUARDED_BY(g_lock) = 0;  // 0: the default

// kPeerLogIntervalMs, or QV_PEER_LOG_INTERVAL_MS of the environment.
int64_t DefaultIntervalMs()
{
    static const int64_t ms = [] {
        const char* text = std::getenv("QV_PEER_LOG_INTERVAL_MS");
        char* end = nullptr;
        const long long value = text != nullptr ? std::strtoll(text, &end, 10) : 0;
        return text != nullptr && end != text && *end == '\0' && value >= 1 && value <= 3600000
                   ? static_cast<int64_t>(value)
                   : kPeerLogIntervalMs;
    }();
    return ms;
}

int64_t IntervalMs() REQUIRES(g_lock)
{
    return g_setIntervalMs != 0 ? g_setIntervalMs : DefaultIntervalMs();
}

int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// With g_lock held: the count line of an interval that ended (or of any
// interval, with `all`), if any; the tally starts its next interval (or
// goes quiet).
void Close(const Key& key, Tally& t, int64_t now, bool all, std::vector<Pending>& out) REQUIRES(g_lock)
{
    if (t.since == 0 || (!all && now - t.since < IntervalMs()))
        return;
    if (t.counted > 0) {
        const std::string& peer = std::get<0>(key);
        char head[160];
        std::snprintf(head, sizeof head, "%llu more like this%s%.64s in the last %lld s, ",
                      static_cast<unsigned long long>(t.counted), peer.empty() ? "" : " from ", peer.c_str(),
                      static_cast<long long>((now - t.since + 500) / 1000));
        std::string line = head;
        if (t.counted == 1) {
            line += "the only one: " + t.latest;
        } else {
            line += "the first: " + t.first + "; the latest: " + t.latest;
        }
        out.push_back({std::get<1>(key), std::move(line)});
        t.since = now;  // a lasting flood: one count line per interval
    } else {
        t.since = 0;
    }
    t.inFull = 0;
    t.counted = 0;
    t.first.clear();
    t.latest.clear();
}

// Into the process's log of the moment, not tallied again.
void Post(const std::vector<Pending>& lines)
{
    if (lines.empty())
        return;
    nrPeerLogUntallied plain;
    for (const Pending& p : lines)
        nrSysLog::GlobalLog(p.level, "%s", p.text.c_str());
}

// The end of a conversion that starts at `p` (just after the '%').
const char* SkipConversion(const char* p)
{
    while (*p && std::strchr("-+ #0'123456789.*hlqjztL", *p))
        ++p;
    return *p ? p + 1 : p;
}

bool SaysSomething(const char* format)
{
    for (const char* p = format; *p;) {
        if (*p == '%') {
            if (p[1] == '%') {
                p += 2;
                continue;
            }
            p = SkipConversion(p + 1);
            continue;
        }
        if (std::isalpha(static_cast<unsigned char>(*p)))
            return true;
        ++p;
    }
    return false;
}

// The text without its values: quoted parts go, and words with a digit,
// a path or an address become "#".
std::string Shape(const char* text)
{
    std::string out;
    std::string word;
    auto endWord = [&] {
        if (word.empty())
            return;
        const bool value = word.find_first_of("0123456789/\\@") != std::string::npos;
        out += value ? std::string("#") : word;
        word.clear();
    };
    for (const char* p = text; *p && out.size() < kKindChars; ++p) {
        const char c = *p;
        if (c == '\'' || c == '"' || c == '`') {
            const char* close = std::strchr(p + 1, c);
            endWord();
            out += "''";
            if (!close)
                break;
            p = close;
            continue;
        }
        if (std::isspace(static_cast<unsigned char>(c))) {
            endWord();
            if (!out.empty() && out.back() != ' ')
                out += ' ';
            continue;
        }
        word += c;
    }
    endWord();
    if (out.size() > kKindChars)
        out.resize(kKindChars);
    return out;
}

// The first numeric address a text names (an IPv4 one, also inside a
// mapped IPv6 one, or an IPv6 one): "" when none.
std::string AddressIn(const char* text)
{
    const char* p = text;
    while (*p) {
        const char* start = p;
        size_t dots = 0, colons = 0, digits = 0;
        while (std::isxdigit(static_cast<unsigned char>(*p)) || *p == '.' || *p == ':') {
            dots += *p == '.';
            colons += *p == ':';
            digits += std::isdigit(static_cast<unsigned char>(*p)) != 0;
            ++p;
        }
        std::string token(start, static_cast<size_t>(p - start));
        if (dots == 3 && digits >= 4) {
            // "::ffff:a.b.c.d" is a.b.c.d
            const size_t colon = token.rfind(':');
            return colon == std::string::npos ? token : token.substr(colon + 1);
        }
        if (colons >= 2 && dots == 0 && token.size() >= 3 && token.find("::") != std::string::npos)
            return token;
        if (p == start)
            ++p;
    }
    return "";
}

}  // namespace

nrPeerLogScope::nrPeerLogScope(const std::string& peer) : previous_(t_inPeerScope), previousPeer_(t_peer)
{
    t_inPeerScope = true;
    t_peer = peer;
}

nrPeerLogScope::~nrPeerLogScope()
{
    t_inPeerScope = previous_;
    t_peer = previousPeer_;
}

nrPeerLogUntallied::nrPeerLogUntallied() : previous_(t_untallied)
{
    t_untallied = true;
}

nrPeerLogUntallied::~nrPeerLogUntallied()
{
    t_untallied = previous_;
}

bool nrInPeerScope()
{
    return t_inPeerScope && !t_untallied;
}

bool nrPeerLogUntalliedHere()
{
    return t_untallied;
}

void nrSetPeerLogPeer(const std::string& peer)
{
    t_peer = peer;
}

std::string nrPeerLogKind(const char* format, const char* text)
{
    if (format && SaysSomething(format)) {
        std::string kind = "f:";
        kind.append(format, std::min(std::strlen(format), kKindChars));
        return kind;
    }
    return "t:" + Shape(text ? text : "");
}

bool nrPeerLogAdmit(unsigned int level, const std::string& kind, const char* text)
{
    std::vector<Pending> due;
    bool full;
    {
        GMutexGuard hold(g_lock);
        const int64_t now = NowMs();
        // A thread that serves many peers without naming them (a port's
        // loop): the peer is the address the line names.
        Key key{t_peer.empty() ? AddressIn(text ? text : "") : t_peer, level, kind};
        auto it = g_tallies.find(key);
        if (it == g_tallies.end()) {
            unsigned int& kinds = g_kindsOfPeer[std::get<0>(key)];
            if (kinds >= kPeerKindsPerInterval) {
                std::get<2>(key) = kOtherKind;
                it = g_tallies.find(key);
            }
            if (it == g_tallies.end()) {
                it = g_tallies.emplace(key, Tally()).first;
                ++kinds;
            }
        }
        Tally& t = it->second;
        Close(it->first, t, now, false, due);
        if (t.since == 0)
            t.since = now;
        full = t.inFull < kPeerLinesInFull;
        if (full) {
            ++t.inFull;
        } else {
            if (t.counted == 0)
                t.first = text ? text : "";
            ++t.counted;
            t.latest = text ? text : "";
        }
    }
    Post(due);
    return full;
}

void nrFlushPeerLog(bool all)
{
    std::vector<Pending> due;
    {
        GMutexGuard hold(g_lock);
        const int64_t now = NowMs();
        for (auto it = g_tallies.begin(); it != g_tallies.end();) {
            Close(it->first, it->second, now, all, due);
            if (it->second.since != 0 && !all) {
                ++it;
                continue;
            }
            // Quiet (or the log ends): the tally goes, and its peer's room.
            auto kinds = g_kindsOfPeer.find(std::get<0>(it->first));
            if (kinds != g_kindsOfPeer.end() && --kinds->second == 0)
                g_kindsOfPeer.erase(kinds);
            it = g_tallies.erase(it);
        }
    }
    Post(due);
}

void nrSetPeerLogInterval(int64_t ms)
{
    GMutexGuard hold(g_lock);
    g_setIntervalMs = ms > 0 ? ms : 0;
}
