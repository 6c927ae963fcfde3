#include "tcp/CoPeerIdentity.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <pwd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "g_sockops.h"

namespace Vennic {

namespace {

// An address reduced to what both lookups compare: family, 16 address
// bytes (IPv4 in the first four) and the port in host order. IPv4-mapped
// IPv6 addresses become IPv4, as the kernel keeps such connections.
struct Endpoint {
    int family = 0;
    unsigned char addr[16] = {};
    unsigned port = 0;
};

bool toEndpoint(const sockaddr_storage& s, Endpoint& e)
{
    if (s.ss_family == AF_INET) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(&s);
        e.family = AF_INET;
        std::memcpy(e.addr, &a->sin_addr, 4);
        e.port = ntohs(a->sin_port);
        return true;
    }
    if (s.ss_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(&s);
        e.port = ntohs(a->sin6_port);
        if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
            e.family = AF_INET;
            std::memcpy(e.addr, a->sin6_addr.s6_addr + 12, 4);
        } else {
            e.family = AF_INET6;
            std::memcpy(e.addr, a->sin6_addr.s6_addr, 16);
        }
        return true;
    }
    return false;
}

bool isLoopback(const Endpoint& e)
{
    if (e.family == AF_INET) return e.addr[0] == 127;
    static const unsigned char one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return e.family == AF_INET6 && std::memcmp(e.addr, one, 16) == 0;
}

// A socket that can vouch for its owner: connected (or half-closed) and
// held by a process (it has an inode). Time-wait and other mini-sockets,
// and sockets whose process closed them (orphans), carry no owner the
// kernel keeps up to date: the uid they report proves nothing.
constexpr unsigned kLiveStates = (1U << TCP_ESTABLISHED) | (1U << TCP_FIN_WAIT1) | (1U << TCP_FIN_WAIT2) |
                                 (1U << TCP_CLOSE_WAIT) | (1U << TCP_CLOSING) | (1U << TCP_LAST_ACK);

bool liveSocket(unsigned state, unsigned long inode)
{
    return state < 32 && (kLiveStates & (1U << state)) != 0 && inode != 0;
}

bool sameEndpoint(const Endpoint& a, const Endpoint& b)
{
    return a.family == b.family && std::memcmp(a.addr, b.addr, 16) == 0;
}

// The kernel's text of an address in /proc/net/tcp{,6}: each 32-bit word
// of the address as the machine holds it, in hexadecimal.
std::string procAddress(const Endpoint& e)
{
    std::string s;
    char word[9];
    int words = e.family == AF_INET ? 1 : 4;
    for (int i = 0; i < words; ++i) {
        uint32_t w;
        std::memcpy(&w, e.addr + 4 * i, 4);
        std::snprintf(word, sizeof(word), "%08X", w);
        s += word;
    }
    char port[8];
    std::snprintf(port, sizeof(port), ":%04X", e.port);
    return s + port;
}

// One row of /proc/net/{tcp,udp}{,6}.
struct ProcNetRow {
    char local[64];
    char remote[64];
    unsigned state;
    unsigned uid;
    unsigned long inode;
};

// Hands each row of the table to `take` until it returns false.
template <class Take>
void forEachProcNetRow(const char* path, Take take)
{
    FILE* f = std::fopen(path, "re");
    if (f == nullptr) return;
    char line[512];
    if (std::fgets(line, sizeof(line), f) != nullptr) {  // the heading
        while (std::fgets(line, sizeof(line), f) != nullptr) {
            ProcNetRow row{};
            unsigned txq, rxq, tr, tmWhen, retr, timeout;
            // "sl: local remote st tx:rx tr:when retrnsmt uid timeout inode ..."
            if (std::sscanf(line, " %*u: %63s %63s %x %x:%x %x:%x %x %u %u %lu", row.local, row.remote,
                            &row.state, &txq, &rxq, &tr, &tmWhen, &retr, &row.uid, &timeout, &row.inode) != 11)
                continue;
            if (!take(row)) break;
        }
    }
    std::fclose(f);
}

bool scanProcNet(const char* path, const std::string& local, const std::string& remote, uid_t& uid)
{
    bool found = false;
    forEachProcNetRow(path, [&](const ProcNetRow& row) {
        if (local != row.local || remote != row.remote) return true;
        // The four ends name one socket at most; a dead one ends the search.
        if (liveSocket(row.state, row.inode)) {
            uid = static_cast<uid_t>(row.uid);
            found = true;
        }
        return false;
    });
    return found;
}

// Adds the owners of the table's sockets whose local port is `port` and
// whose state is `state` (a listening TCP socket, or an unconnected UDP one,
// which the tables both show as 0A / 07).
void scanPortHolders(const char* path, unsigned port, unsigned state, std::vector<uid_t>& uids)
{
    forEachProcNetRow(path, [&](const ProcNetRow& row) {
        const char* colon = std::strrchr(row.local, ':');
        if (colon != nullptr && std::strtoul(colon + 1, nullptr, 16) == port && row.state == state && row.inode != 0)
            uids.push_back(static_cast<uid_t>(row.uid));
        return true;
    });
}

// Sends one socket-diagnostics request and hands each socket of the answer
// to `take`: every socket of a dump (NLM_F_DUMP, answered up to
// NLMSG_DONE), or the one socket a look-up by its four ends names (a single
// message). False when the answer could not be had whole: no such
// interface, an error answer (also a look-up that finds nothing), or no
// answer within a second.
template <class Take>
bool askSocketDiag(const inet_diag_req_v2& req, bool dump, Take take)
{
    struct {
        nlmsghdr nlh;
        inet_diag_req_v2 req;
    } msg{};
    msg.nlh.nlmsg_len = sizeof(msg);
    msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    msg.nlh.nlmsg_flags = NLM_F_REQUEST | (dump ? NLM_F_DUMP : 0);
    msg.nlh.nlmsg_seq = 1;
    msg.req = req;

    int fd = gsock::Create(AF_NETLINK, SOCK_DGRAM, NETLINK_SOCK_DIAG);
    if (fd < 0) return false;
    sockaddr_storage kernel{};
    auto* nl = reinterpret_cast<sockaddr_nl*>(&kernel);
    nl->nl_family = AF_NETLINK;
    bool done = false, failed = false;
    if (gsock::SendTo(fd, &msg, sizeof(msg), 0, kernel, sizeof(sockaddr_nl)) != static_cast<ssize_t>(sizeof(msg)))
        failed = true;
    alignas(nlmsghdr) char buf[32768];
    while (!done && !failed) {
        // Only the kernel answers on this socket.
        if (gsock::WaitReady(fd, true, false, 1000) <= 0) break;
        sockaddr_storage from{};
        socklen_t fromLen = sizeof(from);
        const ssize_t n = gsock::RecvFrom(fd, buf, sizeof(buf), 0, &from, &fromLen);
        if (n <= 0 || reinterpret_cast<const sockaddr_nl*>(&from)->nl_pid != 0) break;
        int len = static_cast<int>(n);
        for (const auto* h = reinterpret_cast<const nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
            if (h->nlmsg_type == NLMSG_DONE) {
                done = true;
                break;
            }
            if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
                failed = true;   // NLMSG_ERROR: no such socket, or no dump of this protocol
                break;
            }
            take(*reinterpret_cast<const inet_diag_msg*>(NLMSG_DATA(h)));
        }
        if (!dump) done = true;   // the look-up's one message
    }
    gsock::Close(fd);
    return done && !failed;
}

}  // namespace

bool coPortHoldersByDiag(bool tcp, unsigned port, std::vector<uid_t>& uids)
{
    uids.clear();
    // TCP_LISTEN, and TCP_CLOSE for an unconnected datagram socket.
    const unsigned state = tcp ? TCP_LISTEN : TCP_CLOSE;
    for (int family : {AF_INET, AF_INET6}) {
        inet_diag_req_v2 req{};
        req.sdiag_family = static_cast<__u8>(family);
        req.sdiag_protocol = tcp ? IPPROTO_TCP : IPPROTO_UDP;
        req.idiag_states = 1U << state;
        const bool whole = askSocketDiag(req, true, [&](const inet_diag_msg& d) {
            if (ntohs(d.id.idiag_sport) == port && d.idiag_state == state && d.idiag_inode != 0)
                uids.push_back(static_cast<uid_t>(d.idiag_uid));
        });
        if (!whole) {
            uids.clear();
            return false;
        }
    }
    return true;
}

std::vector<uid_t> coPortHoldersByProcNet(bool tcp, unsigned port)
{
    std::vector<uid_t> uids;
    const unsigned state = tcp ? TCP_LISTEN : TCP_CLOSE;
    scanPortHolders(tcp ? "/proc/net/tcp" : "/proc/net/udp", port, state, uids);
    scanPortHolders(tcp ? "/proc/net/tcp6" : "/proc/net/udp6", port, state, uids);
    return uids;
}

std::vector<uid_t> coPortHolders(bool tcp, unsigned port)
{
    // A dump of listening sockets walks only the kernel's table of
    // listeners, where the text tables walk every connection of the host.
    std::vector<uid_t> uids;
    if (coPortHoldersByDiag(tcp, port, uids)) return uids;
    return coPortHoldersByProcNet(tcp, port);
}

bool coIsLoopbackAddress(const sockaddr_storage& address)
{
    Endpoint e;
    return toEndpoint(address, e) && isLoopback(e);
}

bool coIsLocalAddress(const sockaddr_storage& address)
{
    Endpoint e;
    if (!toEndpoint(address, e)) return false;
    if (isLoopback(e)) return true;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return false;
    bool found = false;
    for (ifaddrs* i = list; i != nullptr && !found; i = i->ifa_next) {
        if (i->ifa_addr == nullptr ||
            (i->ifa_addr->sa_family != AF_INET && i->ifa_addr->sa_family != AF_INET6))
            continue;
        sockaddr_storage own{};
        std::memcpy(&own, i->ifa_addr,
                    i->ifa_addr->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
        Endpoint o;
        found = toEndpoint(own, o) && sameEndpoint(o, e);
    }
    ::freeifaddrs(list);
    return found;
}

namespace {

enum class DiagLook {
    Live,     // a live socket a process holds: its owner is known
    Dead,     // the socket is there but no process holds it (closed, time-wait)
    Missing,  // no such socket, or no answer
};

DiagLook lookUpByDiag(const sockaddr_storage& local, const sockaddr_storage& remote, uid_t& uid)
{
    Endpoint l, r;
    if (!toEndpoint(local, l) || !toEndpoint(remote, r) || l.family != r.family) return DiagLook::Missing;

    inet_diag_req_v2 req{};
    req.sdiag_family = static_cast<__u8>(l.family);
    req.sdiag_protocol = IPPROTO_TCP;
    req.idiag_states = kLiveStates;
    req.id.idiag_sport = htons(static_cast<uint16_t>(l.port));
    req.id.idiag_dport = htons(static_cast<uint16_t>(r.port));
    std::memcpy(req.id.idiag_src, l.addr, l.family == AF_INET ? 4 : 16);
    std::memcpy(req.id.idiag_dst, r.addr, r.family == AF_INET ? 4 : 16);
    req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    DiagLook look = DiagLook::Missing;
    bool seen = false;
    askSocketDiag(req, false, [&](const inet_diag_msg& d) {
        // A look-up by the four ends ignores the state filter: the answer's
        // own state and inode decide.
        if (seen || ntohs(d.id.idiag_sport) != l.port || ntohs(d.id.idiag_dport) != r.port) return;
        seen = true;
        if (liveSocket(d.idiag_state, d.idiag_inode)) {
            uid = static_cast<uid_t>(d.idiag_uid);
            look = DiagLook::Live;
        } else {
            look = DiagLook::Dead;
        }
    });
    return look;
}

}  // namespace

bool coSocketUidByDiag(const sockaddr_storage& local, const sockaddr_storage& remote, uid_t& uid)
{
    return lookUpByDiag(local, remote, uid) == DiagLook::Live;
}

bool coSocketUidByProcNet(const sockaddr_storage& local, const sockaddr_storage& remote, uid_t& uid)
{
    Endpoint l, r;
    if (!toEndpoint(local, l) || !toEndpoint(remote, r) || l.family != r.family) return false;
    if (l.family == AF_INET) {
        if (scanProcNet("/proc/net/tcp", procAddress(l), procAddress(r), uid)) return true;
        // A socket of the IPv6 family connected to an IPv4 address is listed
        // there with IPv4-mapped addresses.
        Endpoint ml = l, mr = r;
        for (Endpoint* e : {&ml, &mr}) {
            e->family = AF_INET6;
            std::memmove(e->addr + 12, e->addr, 4);
            std::memset(e->addr, 0, 10);
            e->addr[10] = e->addr[11] = 0xff;
        }
        return scanProcNet("/proc/net/tcp6", procAddress(ml), procAddress(mr), uid);
    }
    return scanProcNet("/proc/net/tcp6", procAddress(l), procAddress(r), uid);
}

CoTcpPeer coTcpPeer(int fd)
{
    CoTcpPeer who;
    sockaddr_storage mine{}, peer{};
    socklen_t mineLen = sizeof(mine), peerLen = sizeof(peer);
    if (gsock::GetSockName(fd, &mine, &mineLen) != 0) return who;
    if (gsock::GetPeerName(fd, &peer, &peerLen) != 0) {
        who.gone = errno == ENOTCONN;  // reset before the accept was looked at
        return who;
    }
    who.local = coIsLocalAddress(peer);
    if (!who.local) return who;
    // The peer's socket: its local end is our peer address, its remote end ours.
    uid_t uid = 0;
    switch (lookUpByDiag(peer, mine, uid)) {
    case DiagLook::Live:
        who.uidKnown = true;
        who.uid = uid;
        break;
    case DiagLook::Dead:
        who.gone = true;
        break;
    case DiagLook::Missing: {
        // This side's socket is there as long as we hold it: when the
        // interface finds it, the peer's socket is no more.
        uid_t own = 0;
        who.gone = lookUpByDiag(mine, peer, own) != DiagLook::Missing;
        break;
    }
    }
    return who;
}

bool coLocalPeer(int fd, bool& local, uid_t& uid)
{
    const CoTcpPeer who = coTcpPeer(fd);
    local = who.local;
    if (who.uidKnown) uid = who.uid;
    return who.uidKnown;
}

std::string coAccountName(uid_t uid)
{
    using Clock = std::chrono::steady_clock;
    struct Kept {
        std::string name;
        Clock::time_point until;
    };
    static std::mutex lock;
    static std::map<uid_t, Kept>* kept = new std::map<uid_t, Kept>();  // kept for the process
    const Clock::time_point now = Clock::now();
    {
        std::lock_guard<std::mutex> guard(lock);
        auto it = kept->find(uid);
        if (it != kept->end() && now < it->second.until) return it->second.name;
    }
    // Looked up without the lock: a slow user database holds up only the
    // callers that ask for a name not kept.
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    std::string name;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_name != nullptr)
        name = found->pw_name;
    const auto fresh = name.empty() ? std::chrono::seconds(5) : std::chrono::seconds(ACCOUNT_NAME_FRESH_S);
    std::lock_guard<std::mutex> guard(lock);
    if (kept->size() >= ACCOUNT_NAMES_KEPT && kept->find(uid) == kept->end()) {
        // Full: the stale names go first, else the whole set (rare: as many
        // accounts as that at once).
        for (auto it = kept->begin(); it != kept->end();)
            it = now < it->second.until ? std::next(it) : kept->erase(it);
        if (kept->size() >= ACCOUNT_NAMES_KEPT) kept->clear();
    }
    (*kept)[uid] = Kept{name, now + fresh};
    return name;
}

}  // namespace Vennic
