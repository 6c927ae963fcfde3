// Session counts per address and in all, and the refusal of a connection
// that finds no room.
#include "g_sessionshare.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "g_sockops.h"

void gUnmapAddress(unsigned short& family, unsigned char* bytes)
{
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (family == AF_INET6 && std::memcmp(bytes, kMapped, 12) == 0) {
        std::memmove(bytes, bytes + 12, 4);
        std::memset(bytes + 4, 0, 12);
        family = AF_INET;
    }
}

namespace {

// An IPv4 address that an IPv6 socket reports in its mapped form becomes the
// plain IPv4 address, so both ends of one connection compare equal.
void Unmap(sockaddr_storage& address, socklen_t& length)
{
    if (address.ss_family != AF_INET6 || length < sizeof(sockaddr_in6))
        return;
    const sockaddr_in6 v6 = reinterpret_cast<const sockaddr_in6&>(address);
    if (!IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr))
        return;
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = v6.sin6_port;
    std::memcpy(&v4.sin_addr, &v6.sin6_addr.s6_addr[12], 4);
    // Clears what is left of the longer IPv6 structure before the shorter IPv4 one is laid over
    // it. The length shrinks with it, since SameAddress checks lengths against the family.
    std::memset(&address, 0, sizeof address);
    std::memcpy(&address, &v4, sizeof v4);
    length = sizeof v4;
}

// Compares family, port and address only, so IPv6 scope and flow fields play no part. A length too
// short for its family, or a family other than the two IP ones, never compares equal.
bool SameAddress(const sockaddr_storage& a, socklen_t aLength, const sockaddr_storage& b, socklen_t bLength)
{
    if (a.ss_family != b.ss_family)
        return false;
    if (a.ss_family == AF_INET) {
        if (aLength < sizeof(sockaddr_in) || bLength < sizeof(sockaddr_in))
            return false;
        const auto& x = reinterpret_cast<const sockaddr_in&>(a);
        const auto& y = reinterpret_cast<const sockaddr_in&>(b);
        return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
    }
    if (a.ss_family == AF_INET6) {
        if (aLength < sizeof(sockaddr_in6) || bLength < sizeof(sockaddr_in6))
            return false;
        const auto& x = reinterpret_cast<const sockaddr_in6&>(a);
        const auto& y = reinterpret_cast<const sockaddr_in6&>(b);
        return x.sin6_port == y.sin6_port && std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof x.sin6_addr) == 0;
    }
    return false;
}

bool IsLoopback(const sockaddr_storage& address)
{
    if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        return (ntohl(v4.sin_addr.s_addr) >> 24) == 127;
    }
    if (address.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        return IN6_IS_ADDR_LOOPBACK(&v6.sin6_addr);
    }
    return false;
}

}  // namespace

// ---- gSessionShare ----

gSessionShare::Ticket& gSessionShare::Ticket::operator=(Ticket&& other) noexcept
{
    // Without this check a self-move would give back the ticket's own session and leave it empty.
    if (this != &other) {
        Release();
        m_share = other.m_share;
        m_key = std::move(other.m_key);
        m_network = std::move(other.m_network);
        // The source must let go, or its destructor would give back the same session a second
        // time.
        other.m_share = nullptr;
        other.m_key.clear();
        other.m_network.clear();
    }
    return *this;
}

// May be called repeatedly: a null m_share means there is nothing to give back. GiveKey takes the
// share's lock, so this must not run while that lock is held, and the share must outlive its
// tickets because the pointer is a plain one.
void gSessionShare::Ticket::Release()
{
    if (m_share == nullptr)
        return;
    m_share->GiveKey(m_key, m_network);
    m_share = nullptr;
    m_key.clear();
    m_network.clear();
}

std::string gSessionShare::Key(unsigned short family, const unsigned char* address)
{
    unsigned char bytes[16];
    std::memcpy(bytes, address, sizeof bytes);
    gUnmapAddress(family, bytes);
    std::string key(1, static_cast<char>(family == AF_INET6 ? 6 : 4));
    key.append(reinterpret_cast<const char*>(bytes), family == AF_INET6 ? 16 : 4);
    return key;
}

void gSessionShare::SetLimits(int perAddress, int total)
{
    std::lock_guard<std::mutex> guard(m_lock);
    // Negative values become 0, which means no bound. Lowering a limit ends no session already
    // counted; it only affects later takes.
    m_limit = perAddress > 0 ? perAddress : 0;
    m_total = total > 0 ? total : 0;
}

int gSessionShare::Limit() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_limit;
}

int gSessionShare::TotalLimit() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_total;
}

void gSessionShare::SetRemoteLimits(int perNetwork, int localReserve)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_networkLimit = perNetwork > 0 ? perNetwork : 0;
    m_reserve = localReserve > 0 ? localReserve : 0;
}

int gSessionShare::NetworkLimit() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_networkLimit;
}

int gSessionShare::LocalReserve() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_reserve;
}

// Makes every check before it changes any count, all under one lock, so a refusal leaves the
// counts untouched and two threads cannot both take the last place. An empty key skips the address
// share; an empty network skips the network share and the reserve.
gSessionShare::Outcome gSessionShare::TakeKey(const std::string& key, const std::string& network)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (!key.empty()) {
        auto it = m_entries.find(key);
        // With a limit of 2, the first two takes are counted, the third returns RefusedFirst and
        // the fourth Refused. The flag lives in the entry, so RefusedFirst can come again only
        // after GiveKey has erased the entry at zero sessions.
        if (m_limit > 0 && it != m_entries.end() && it->second.held >= m_limit) {
            bool first = !it->second.refused;
            it->second.refused = true;
            return first ? RefusedFirst : Refused;
        }
    }
    if (!network.empty() && m_networkLimit > 0) {
        auto it = m_entries.find(network);
        if (it != m_entries.end() && it->second.held >= m_networkLimit)
            return NetworkFull;
    }
    // Tested before the reserve, so RemoteFull means that places are left, but only for local
    // peers. With a total of 100 and a reserve of 10, remote peers are refused from 90 held
    // sessions on, local ones from 100. A reserve as large as the total shuts remote peers out;
    // without a total the reserve has no effect.
    if (m_total > 0 && m_heldTotal >= m_total)
        return Full;
    // Remote peers leave the reserve to local ones.
    if (!network.empty() && m_total > 0 && m_reserve > 0 && m_heldTotal >= m_total - std::min(m_reserve, m_total))
        return RemoteFull;
    if (!key.empty())
        ++m_entries[key].held;
    if (!network.empty())
        ++m_entries[network].held;
    // Counted even when both strings are empty, which is how a session counts in the total only.
    ++m_heldTotal;
    return Taken;
}

// Must get the same two strings that TakeKey counted, or the entries and the total drift apart.
void gSessionShare::GiveKey(const std::string& key, const std::string& network)
{
    std::lock_guard<std::mutex> guard(m_lock);
    // Keeps a surplus give from driving the total below zero.
    if (m_heldTotal > 0)
        --m_heldTotal;
    for (const std::string* k : {&key, &network}) {
        if (k->empty())
            continue;
        auto it = m_entries.find(*k);
        if (it == m_entries.end())
            continue;
        if (it->second.held > 0)
            --it->second.held;
        // Erasing at zero also drops the refused flag, and keeps the map no larger than the set of
        // addresses, accounts and networks that hold sessions.
        if (it->second.held == 0)
            m_entries.erase(it);
    }
}

std::string gSessionShare::NetworkKey(unsigned short family, const unsigned char* address)
{
    unsigned char bytes[16];
    std::memcpy(bytes, address, sizeof bytes);
    gUnmapAddress(family, bytes);
    // The /24 of IPv4, the /64 of IPv6; apart from the address keys.
    std::string key(1, family == AF_INET6 ? 'N' : 'n');
    key.append(reinterpret_cast<const char*>(bytes), family == AF_INET6 ? 8 : 3);
    return key;
}

int gSessionShare::HeldKey(const std::string& key) const
{
    std::lock_guard<std::mutex> guard(m_lock);
    // Uses find rather than operator[], so asking about an unknown key adds no entry.
    auto it = m_entries.find(key);
    return it == m_entries.end() ? 0 : it->second.held;
}

int gSessionShare::HeldNetwork(unsigned short family, const unsigned char* bytes) const
{
    return HeldKey(NetworkKey(family, bytes));
}

// Passes no network, so neither the network share nor the local reserve applies here. There is no
// ticket either: the caller must match each Taken with one Give for the same address.
gSessionShare::Outcome gSessionShare::Take(unsigned short family, const unsigned char* bytes)
{
    return TakeKey(Key(family, bytes));
}

void gSessionShare::Give(unsigned short family, const unsigned char* bytes)
{
    GiveKey(Key(family, bytes));
}

int gSessionShare::Held(unsigned short family, const unsigned char* bytes) const
{
    return HeldKey(Key(family, bytes));
}

// Account 1000 gives "u1000". Peers without a known account all share "u?" and therefore one
// share, which no numeric account can collide with.
std::string gSessionShare::LocalKey(bool uidKnown, uid_t uid)
{
    // Apart from the address keys, which begin with 4 or 6.
    return uidKnown ? "u" + std::to_string(uid) : std::string("u?");
}

gSessionShare::Outcome gSessionShare::TakeKey(const std::string& key, const std::string& network, Ticket& ticket)
{
    // The old session goes back first, so it does not count against the new request. If that
    // request is refused, the ticket ends up empty.
    ticket.Release();
    Outcome outcome = TakeKey(key, network);
    if (outcome == Taken) {
        ticket.m_share = this;
        ticket.m_key = key;
        ticket.m_network = network;
    }
    return outcome;
}

// The account is held to the same limit as an address. The empty network exempts it from the
// network share and lets it use the reserve.
gSessionShare::Outcome gSessionShare::TakeLocal(bool uidKnown, uid_t uid, Ticket& ticket)
{
    return TakeKey(LocalKey(uidKnown, uid), std::string(), ticket);
}

int gSessionShare::HeldLocal(bool uidKnown, uid_t uid) const
{
    return HeldKey(LocalKey(uidKnown, uid));
}

int gSessionShare::HeldTotal() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_heldTotal;
}

gSessionShare::Outcome gSessionShare::Take(const sockaddr_storage& peer, bool countAddress, Ticket& ticket)
{
    std::string key, network;
    if (countAddress) {
        // Zeroed because an IPv4 address fills only the first four bytes, while Key and NetworkKey
        // copy all sixteen.
        unsigned char bytes[16] = {};
        if (peer.ss_family == AF_INET)
            std::memcpy(bytes, &reinterpret_cast<const sockaddr_in&>(peer).sin_addr, 4);
        else if (peer.ss_family == AF_INET6)
            std::memcpy(bytes, &reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr, 16);
        key = Key(peer.ss_family, bytes);
        network = NetworkKey(peer.ss_family, bytes);
    }
    return TakeKey(key, network, ticket);
}

// ---- the connection's peer, the refusal ----

namespace gsock {

namespace {

// The connections this process makes, by the port of their local end
// (several sockets may share a port with different peers).
struct OwnEnds {
    // Guards both maps and pruneAt. Each note stands in both maps, and they must change together.
    std::mutex lock;
    std::multimap<unsigned short, int> fdsOf;  // local port -> descriptor
    std::map<int, unsigned short> portOf;      // descriptor -> its port
    // The number of notes at which NoteOwnConnection next looks for stale ones.
    size_t pruneAt = 1024;
};

OwnEnds& ownEnds()
{
    // Never deleted, so code that runs during static destruction can still forget its connections.
    static OwnEnds* ends = new OwnEnds();  // kept for the process
    return *ends;
}

// The port of a socket address (0 for another family).
unsigned short PortOf(const sockaddr_storage& address)
{
    if (address.ss_family == AF_INET)
        return reinterpret_cast<const sockaddr_in&>(address).sin_port;
    if (address.ss_family == AF_INET6)
        return reinterpret_cast<const sockaddr_in6&>(address).sin6_port;
    return 0;
}

// Returns 0 both for an unbound socket and for a descriptor that is closed or no socket. The
// pruning in NoteOwnConnection relies on this to spot stale notes.
unsigned short LocalPort(int fd)
{
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    return GetSockName(fd, &local, &length) == 0 ? PortOf(local) : 0;
}

// The two ends of a connected socket, IPv4-mapped ones in their IPv4 form.
bool Ends(int fd, sockaddr_storage& local, socklen_t& localLength, sockaddr_storage& peer, socklen_t& peerLength)
{
    // The system calls read these lengths as buffer sizes, so they are set here whatever the
    // caller passed in.
    localLength = sizeof local;
    peerLength = sizeof peer;
    if (GetSockName(fd, &local, &localLength) != 0 || GetPeerName(fd, &peer, &peerLength) != 0)
        return false;
    Unmap(local, localLength);
    Unmap(peer, peerLength);
    return true;
}

// True when `fd` is a socket whose local end is `theirLocal` and whose peer
// is `theirPeer`.
bool HasEnds(int fd, const sockaddr_storage& theirLocal, socklen_t theirLocalLength,
             const sockaddr_storage& theirPeer, socklen_t theirPeerLength)
{
    sockaddr_storage local{}, peer{};
    socklen_t localLength = 0, peerLength = 0;
    return Ends(fd, local, localLength, peer, peerLength) &&
           SameAddress(local, localLength, theirLocal, theirLocalLength) &&
           SameAddress(peer, peerLength, theirPeer, theirPeerLength);
}

// The caller must hold ends.lock. The port comes from portOf and not from the socket, because the
// descriptor may by now be closed or reused with another port.
void ForgetLocked(OwnEnds& ends, int fd)
{
    auto it = ends.portOf.find(fd);
    if (it == ends.portOf.end())
        return;
    auto range = ends.fdsOf.equal_range(it->second);
    for (auto at = range.first; at != range.second; ++at)
        if (at->second == fd) {
            ends.fdsOf.erase(at);
            break;
        }
    ends.portOf.erase(it);
}

}  // namespace

void NoteOwnConnection(int fd)
{
    // Asks the system before taking the lock, to keep the locked part short.
    const unsigned short port = fd >= 0 ? LocalPort(fd) : 0;
    if (port == 0)
        return;   // not bound yet: nothing to know it by
    OwnEnds& ends = ownEnds();
    std::lock_guard<std::mutex> guard(ends.lock);
    if (ends.portOf.size() >= ends.pruneAt) {
        // Notes of descriptors closed without being forgotten go; what is
        // left sets the next size to look again at.
        std::vector<int> gone;
        // Stale notes are collected first, since ForgetLocked erases from the map this loop walks.
        for (const auto& [noted, notedPort] : ends.portOf)
            if (LocalPort(noted) != notedPort)
                gone.push_back(noted);
        for (int noted : gone)
            ForgetLocked(ends, noted);
        // Doubling spreads the cost of the sweep over many notes: with 2000 left the next sweep
        // comes at 4000, with 300 left at 1024.
        ends.pruneAt = std::max<size_t>(1024, 2 * ends.portOf.size());
    }
    // The system reuses descriptor numbers, so an older note under this number is dropped before
    // the new one goes in.
    ForgetLocked(ends, fd);
    ends.fdsOf.emplace(port, fd);
    ends.portOf[fd] = port;
}

void ForgetOwnConnection(int fd)
{
    OwnEnds& ends = ownEnds();
    std::lock_guard<std::mutex> guard(ends.lock);
    ForgetLocked(ends, fd);
}

bool PeerIsThisProcess(int socket)
{
    if (socket < 0)
        return false;
    sockaddr_storage local{}, peer{};
    socklen_t localLength = 0, peerLength = 0;
    if (!Ends(socket, local, localLength, peer, peerLength) || !IsLoopback(peer))
        return false;
    // Candidates are copied out so that the system calls of HasEnds run without the lock. The cap
    // of 16 bounds their number.
    std::vector<int> candidates;
    {
        OwnEnds& ends = ownEnds();
        std::lock_guard<std::mutex> guard(ends.lock);
        auto range = ends.fdsOf.equal_range(PortOf(peer));
        for (auto at = range.first; at != range.second && candidates.size() < 16; ++at)
            candidates.push_back(at->second);
    }
    // A note is believed only while its descriptor still is the other end
    // of this very connection.
    for (int fd : candidates)
        if (fd != socket && HasEnds(fd, peer, peerLength, local, localLength))
            return true;
    return false;
}

// Tries the cheap look-up first. Its false may also mean a peer that is not on loopback, so the
// ends are read and tested again before the scan.
bool PeerIsThisProcessScanning(int socket)
{
    if (PeerIsThisProcess(socket))
        return true;
    sockaddr_storage local{}, peer{};
    socklen_t localLength = 0, peerLength = 0;
    if (socket < 0 || !Ends(socket, local, localLength, peer, peerLength) || !IsLoopback(peer))
        return false;

    std::error_code error;
    std::filesystem::directory_iterator it("/proc/self/fd", error);
    if (error)
        return false;
    for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
        if (error)
            return false;
        const std::filesystem::directory_entry& entry = *it;
        const std::string name = entry.path().filename().string();
        char* end = nullptr;
        long fd = std::strtol(name.c_str(), &end, 10);
        // Skips names that are not plain numbers, numbers beyond an int, and the socket itself.
        // Descriptors that are not connected sockets drop out in HasEnds, whose calls fail on
        // them.
        if (end == name.c_str() || *end != '\0' || fd < 0 || fd == socket || fd > 0x7FFFFFFF)
            continue;
        // The ends are passed crossed over: if this socket is 9000 with peer 40000, the other end
        // must be 40000 with peer 9000.
        if (HasEnds(static_cast<int>(fd), peer, peerLength, local, localLength))
            return true;
    }
    return false;
}

// Takes over the descriptor: it is closed on return and the caller must not use it again.
void RefuseWithLine(int fd, const std::string& line)
{
    // Never waits: a peer that does not read gets what fits.
    Send(fd, line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    // What the peer sent already is read away, so the close ends the
    // connection in order instead of resetting it over the refusal line.
    char sink[4096];
    // Four reads of 4096 bytes take at most 16 KiB, so a peer that keeps sending cannot hold the
    // thread here.
    for (int i = 0; i < 4; ++i)
        if (Recv(fd, sink, sizeof sink, MSG_DONTWAIT) <= 0)
            break;
    Close(fd);
}

}  // namespace gsock
