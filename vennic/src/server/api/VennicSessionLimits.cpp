/*
 * Decides whether a connection gets one of a limited number of places. configure turns the
 * [Security] settings into limits on one process-wide share object, and the server loop calls it
 * before either port accepts. admit sorts the peer into local or remote, asks the share for a
 * place through the caller's ticket and, when refused, answers the peer with a busy line. Refusals
 * and dropped peers are noted in one tally per reason, and flushLogs flushes them all and reports
 * when the next one is due.
 */
#include "VennicSessionLimits.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "g_sockops.h"
#include "loggerBase/CoMsg.h"
#include "tcp/CoPeerIdentity.h"

namespace VennicSessionLimits {

namespace {

// The refusals, logged one line per kind and interval. Kept for the
// process (both ports' threads note them until exit).
Vennic::CoMsgTally& shareRefusals()
{
    // The language runs this initializer once even when two threads arrive together, and since the
    // object is never deleted, no destructor at exit can pull it from under a thread still noting.
    static auto* tally = new Vennic::CoMsgTally("Refusing connections: the peer holds its share of connections",
                                                &Vennic::CoMsg::postWarning);
    return *tally;
}

Vennic::CoMsgTally& fullRefusals()
{
    static auto* tally =
        new Vennic::CoMsgTally("Refusing connections: all connections are taken", &Vennic::CoMsg::postWarning);
    return *tally;
}

Vennic::CoMsgTally& networkRefusals()
{
    static auto* tally = new Vennic::CoMsgTally(
        "Refusing connections: the peer's network holds its share of connections", &Vennic::CoMsg::postWarning);
    return *tally;
}

Vennic::CoMsgTally& remoteRefusals()
{
    static auto* tally = new Vennic::CoMsgTally(
        "Refusing connections: all connections open to remote peers are taken", &Vennic::CoMsg::postWarning);
    return *tally;
}

Vennic::CoMsgTally& goneDrops()
{
    static auto* tally = new Vennic::CoMsgTally("Connections dropped: the peer was gone before it was looked at",
                                                &Vennic::CoMsg::postNotice);
    return *tally;
}

Vennic::CoMsgTally& notAllowedRefusals()
{
    static auto* tally =
        new Vennic::CoMsgTally("Refusing connections: not an allowed client", &Vennic::CoMsg::postWarning);
    return *tally;
}

long openFileLimit()
{
    // sysconf answers -1 both on failure and when there is no fixed limit; 1024 then stands in, so
    // the totals derived from it stay finite.
    long open = sysconf(_SC_OPEN_MAX);
    return open > 0 ? open : 1024;
}

// A whole decimal number in [low, MAX_SETTING], blanks around it allowed.
bool readSetting(const Vennic::CoConfigFileReader& cfg, const char* key, int low, int& value)
{
    // Returns true only when value was replaced. On false it is untouched, so callers load their
    // default into it beforehand.
    std::string text;
    if (!cfg.getString("Security", key, text, "")) return false;
    size_t b = text.find_first_not_of(" \t");
    size_t e = text.find_last_not_of(" \t");
    std::string digits = b == std::string::npos ? std::string() : text.substr(b, e - b + 1);
    // Seven digits at most keeps strtol from overflowing, and the digit test turns away signs, so
    // "-1" and "+5" are invalid rather than parsed. A blank setting yields no digits and is
    // reported as invalid too.
    bool ok = !digits.empty() && digits.size() <= 7;
    for (char c : digits) ok = ok && std::isdigit(static_cast<unsigned char>(c));
    long v = ok ? std::strtol(digits.c_str(), nullptr, 10) : -1;
    if (!ok || v < low || v > MAX_SETTING) {
        CO_MSG_WARNING("Invalid [Security] %s '%s' (allowed: %d to %d); the default holds", key, text.c_str(), low,
                       MAX_SETTING);
        return false;
    }
    value = static_cast<int>(v);
    return true;
}

std::string addressText(const sockaddr_storage& peer)
{
    // Starts empty, so a peer that is neither IPv4 nor IPv6 gives an empty string instead of
    // uninitialized bytes.
    char text[INET6_ADDRSTRLEN] = "";
    if (peer.ss_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(peer).sin_addr, text, sizeof text);
    else if (peer.ss_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr, text, sizeof text);
    return text;
}

}  // namespace

gSessionShare& sessions()
{
    static gSessionShare* share = new gSessionShare();  // kept for the process
    return *share;
}

int defaultTotal()
{
    // A quarter of the descriptors goes to sessions: with a limit of 1024, 256 are divided by the
    // cost of one session. The division rounds down and may reach 0, hence the floor of 1.
    long sessions = openFileLimit() / 4 / DESCRIPTORS_PER_SESSION;
    return sessions < 1 ? 1 : sessions > MAX_SETTING ? MAX_SETTING : static_cast<int>(sessions);
}

int largestTotal()
{
    // Half of the descriptors is the ceiling for a configured total, twice the portion the default
    // uses; the rest remains for other files and sockets of the process.
    long sessions = openFileLimit() / 2 / DESCRIPTORS_PER_SESSION;
    return sessions < 1 ? 1 : sessions > MAX_SETTING ? MAX_SETTING : static_cast<int>(sessions);
}

int defaultLocalReserve(int total)
{
    // A tenth, but at least one place: 250 gives 25 and 5 gives 1. A total of 1 reserves nothing,
    // since its only place would otherwise be closed to remote peers.
    return total < 2 ? 0 : std::max(1, total / 10);
}

void configure(const Vennic::CoConfigFileReader& cfg)
{
    int total = defaultTotal();
    int perAddress = DEFAULT_PER_ADDRESS;
    int perNetwork = DEFAULT_PER_NETWORK;
    // readSetting must run first, because it writes the total that the second test compares.
    if (readSetting(cfg, "MaxSessions", 1, total) && total > largestTotal()) {
        CO_MSG_WARNING("[Security] MaxSessions %d needs %d descriptors, more than half the open-file limit %ld; "
                       "%d is used",
                       total, total * DESCRIPTORS_PER_SESSION, openFileLimit(), largestTotal());
        total = largestTotal();
    }
    readSetting(cfg, "MaxSessionsPerAddress", 0, perAddress);
    readSetting(cfg, "MaxSessionsPerNetwork", 0, perNetwork);
    // Computed after the total has been capped, so the default reserve follows the limit really in
    // force.
    int reserve = defaultLocalReserve(total);
    // A reserve equal to the total is accepted and leaves no place for remote peers; a larger one
    // would make the remote remainder negative.
    if (readSetting(cfg, "ReservedLocalSessions", 0, reserve) && reserve > total) {
        CO_MSG_WARNING("[Security] ReservedLocalSessions %d is more than MaxSessions %d; %d is used", reserve, total,
                       total);
        reserve = total;
    }
    sessions().SetLimits(perAddress, total);
    sessions().SetRemoteLimits(perNetwork, reserve);
    CO_MSG_NOTICE("Node and frame connections: %d at once, %d per address or local account%s, %d per remote "
                  "network%s, %d kept for local peers.",
                  total, perAddress, perAddress == 0 ? " (no share)" : "", perNetwork,
                  perNetwork == 0 ? " (no share)" : "", reserve);
}

bool admit(int fd, bool socketFile, gSessionShare::Ticket& ticket)
{
    Peer who;
    // For a socket file only this flag is set and the account and process id keep their defaults;
    // a caller that knows them uses the other overload.
    who.socketFile = socketFile;
    if (!socketFile) {
        const Vennic::CoTcpPeer tcp = Vennic::coTcpPeer(fd);
        who.local = tcp.local;
        who.uidKnown = tcp.uidKnown;
        who.uid = tcp.uid;
    }
    return admit(fd, who, ticket);
}

bool admit(int fd, const Peer& who, gSessionShare::Ticket& ticket)
{
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    // Without a usable address the family is unspecified, which later keeps the peer from being
    // counted by address.
    if (who.socketFile || gsock::GetPeerName(fd, &peer, &length) != 0) peer.ss_family = AF_UNSPEC;
    gSessionShare& share = sessions();
    gSessionShare::Outcome outcome;
    std::string name;
    if (!who.socketFile && who.local && !who.uidKnown) {
        // A live local peer whose socket the kernel's diagnostics did not
        // find: the interface does not answer on this host (the socket
        // tables, whose length others set, are not read instead).
        static std::atomic<bool> told{false};
        // exchange lets exactly one thread see false, so the warning appears once per process
        // however many such peers connect.
        if (!told.exchange(true))
            CO_MSG_WARNING("The accounts of local peers cannot be verified: the kernel's socket diagnostics "
                           "(sock_diag, tcp_diag) do not answer; such peers share one count and are treated "
                           "as unverified");
    }
    if (who.socketFile || who.local) {
        // Local: counted by account, not by the address it chose.
        outcome = share.TakeLocal(who.uidKnown, who.uid, ticket);
        name = who.uidKnown ? "local account " + std::to_string(who.uid) : std::string("a local peer");
        if (!who.socketFile) name += " at " + addressText(peer);
    } else {
        // A remote peer whose address could not be read is still put to the share, just without a
        // per-address count.
        const bool countAddress = peer.ss_family == AF_INET || peer.ss_family == AF_INET6;
        outcome = share.Take(peer, countAddress, ticket);
        name = countAddress ? addressText(peer) : std::string("a peer without address");
    }
    // The process's own links are not held to a share (looked for only
    // when the share is full, and over TCP only for a peer of the process's
    // own account: the look-up reads every descriptor of the process, which
    // others' connections add to).
    if (outcome == gSessionShare::Refused || outcome == gSessionShare::RefusedFirst) {
        const bool own = who.socketFile ? who.pid == getpid()
                                        : who.local && who.uidKnown && who.uid == geteuid() &&
                                              gsock::PeerIsThisProcessScanning(fd);
        // The second attempt leaves the address out of the count, and its outcome replaces the
        // first, so it can still end in one of the refusals below.
        if (own) outcome = share.Take(peer, false, ticket);
    }
    // Only Taken returns early; the other cases note their reason, for example "local account 1000
    // (8 at most)", and go on to the busy line.
    switch (outcome) {
    case gSessionShare::Taken: return true;
    case gSessionShare::RefusedFirst:
    case gSessionShare::Refused:
        shareRefusals().note(name + " (" + std::to_string(share.Limit()) + " at most)");
        break;
    case gSessionShare::Full:
        fullRefusals().note(name + " (" + std::to_string(share.TotalLimit()) + " at most)");
        break;
    case gSessionShare::NetworkFull:
        networkRefusals().note(name + " (" + std::to_string(share.NetworkLimit()) + " at most per network)");
        break;
    case gSessionShare::RemoteFull:
        // The limit shown is what the reserve leaves: a total of 100 with 10 reserved reads "90 at
        // most".
        remoteRefusals().note(name + " (" + std::to_string(share.TotalLimit() - share.LocalReserve()) +
                              " at most for remote peers)");
        break;
    }
    gsock::RefuseWithLine(fd, BUSY_LINE);
    return false;
}

void notAllowed(const std::string& port, const std::string& address)
{
    notAllowedRefusals().note(address + " (" + port + ")");
}

void peerGone(const std::string& port, const std::string& address)
{
    goneDrops().note((address.empty() ? std::string("a peer without address") : address) + " (" + port + ")");
}

int64_t flushLogs()
{
    // Zero means nothing is due. Otherwise the earliest time wins: dues of 0, 500 and 300 return
    // 300.
    int64_t next = 0;
    for (Vennic::CoMsgTally* kind : {&shareRefusals(), &fullRefusals(), &networkRefusals(), &remoteRefusals(),
                                     &goneDrops(), &notAllowedRefusals()}) {
        // Flushed before due is read, so the returned time reflects what remains afterwards.
        kind->flush();
        const int64_t due = kind->due();
        if (due != 0 && (next == 0 || due < next)) next = due;
    }
    return next;
}

}  // namespace VennicSessionLimits
