// Allowed peers of the manager: parsing the setting and matching addresses.
#include "nr_mgr_access.h"

#include <arpa/inet.h>
#include <unistd.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>

#include "g_ifaddrs.h"
#include "g_inet.h"

namespace {

std::string Trim(const std::string& s)
{
    size_t a = s.find_first_not_of(" \t\r\n");
    if (a == std::string::npos)
        return std::string();
    size_t b = s.find_last_not_of(" \t\r\n");
    return s.substr(a, b - a + 1);
}

// Splits the entry at its first slash, then tries the address as IPv4 and after that as IPv6.
// `out` is overwritten even when the result is false, so callers use it only on true.
bool ParseEntry(const std::string& entry, MgrAccessList::Network& out)
{
    std::string address = entry;
    int prefix = -1;
    size_t slash = entry.find('/');
    if (slash != std::string::npos) {
        address = entry.substr(0, slash);
        std::string bits = entry.substr(slash + 1);
        // At most three digits keep the sum below at 999 or less, so it can't overflow; a slash
        // with nothing after it is refused.
        if (bits.empty() || bits.size() > 3)
            return false;
        prefix = 0;
        for (char c : bits) {
            if (c < '0' || c > '9')
                return false;
            prefix = prefix * 10 + (c - '0');
        }
    }
    std::memset(&out, 0, sizeof out);
    if (inet_pton(AF_INET, address.c_str(), out.bytes) == 1) {
        out.family = AF_INET;
        if (prefix > 32)
            return false;
        // -1 still stands for "no slash": a lone address becomes a network of one host. An
        // explicit /0 stays 0 and matches every address of its family.
        out.prefix = prefix < 0 ? 32 : prefix;
        return true;
    }
    if (inet_pton(AF_INET6, address.c_str(), out.bytes) == 1) {
        out.family = AF_INET6;
        if (prefix > 128)
            return false;
        out.prefix = prefix < 0 ? 128 : prefix;
        return true;
    }
    return false;
}

int PrefixOf(const unsigned char* mask, size_t length)
{
    int bits = 0;
    for (size_t i = 0; i < length; ++i) {
        unsigned char b = mask[i];
        while (b & 0x80) {
            ++bits;
            b = static_cast<unsigned char>(b << 1);
        }
        if (mask[i] != 0xFF)
            break;
    }
    return bits;
}

}  // namespace

bool MgrAccessList::Parse(const char* text)
{
    // Built aside and swapped in after the last entry has parsed, so a bad entry anywhere leaves
    // the list in force untouched.
    std::vector<Network> networks;
    std::string all = text ? text : "";
    size_t pos = 0;
    // The last entry sets pos to size + 1, which ends the loop. Empty entries are skipped, so a
    // null or blank text yields an empty list, which Allows answers from the host's own networks.
    while (pos <= all.size()) {
        size_t comma = all.find(',', pos);
        if (comma == std::string::npos)
            comma = all.size();
        std::string entry = Trim(all.substr(pos, comma - pos));
        if (!entry.empty()) {
            Network n;
            if (!ParseEntry(entry, n))
                return false;
            networks.push_back(n);
        }
        pos = comma + 1;
    }
    m_networks.swap(networks);
    m_text = Trim(all);
    return true;
}

bool MgrAccessList::Contains(const Network& network, unsigned short family, const unsigned char* bytes)
{
    if (network.family != family)
        return false;
    int full = network.prefix / 8;
    int rest = network.prefix % 8;
    if (full > 0 && std::memcmp(network.bytes, bytes, static_cast<size_t>(full)) != 0)
        return false;
    // With a full-length IPv6 prefix, full is 16 and bytes[full] would lie past the array; rest is
    // 0 then and this test keeps it from being read.
    if (rest != 0) {
        unsigned char mask = static_cast<unsigned char>(0xFF << (8 - rest));
        if ((network.bytes[full] & mask) != (bytes[full] & mask))
            return false;
    }
    return true;
}

std::vector<MgrAccessList::Network> MgrAccessList::HostNetworks()
{
    std::vector<Network> out;
    // Loopback goes in before the system is asked, so local peers are still admitted when the
    // interface list can't be read.
    Network loop4{};
    loop4.family = AF_INET;
    loop4.bytes[0] = 127;
    loop4.prefix = 8;
    out.push_back(loop4);
    Network loop6{};
    loop6.family = AF_INET6;
    loop6.bytes[15] = 1;
    loop6.prefix = 128;
    out.push_back(loop6);

    std::vector<gIfAddress> list;
    if (!gListInterfaceAddresses(list))
        return out;
    for (const gIfAddress& i : list) {
        // Without a netmask no prefix can be derived.
        if (i.NetmaskFamily() == AF_UNSPEC)
            continue;
        Network n{};
        if (i.Family() == AF_INET) {
            sockaddr_in m = i.NetmaskAs<sockaddr_in>();
            n.family = AF_INET;
            std::memcpy(n.bytes, &i.As<sockaddr_in>().sin_addr, 4);
            n.prefix = PrefixOf(reinterpret_cast<unsigned char*>(&m.sin_addr), 4);
        } else if (i.Family() == AF_INET6) {
            sockaddr_in6 m = i.NetmaskAs<sockaddr_in6>();
            n.family = AF_INET6;
            std::memcpy(n.bytes, &i.As<sockaddr_in6>().sin6_addr, 16);
            n.prefix = PrefixOf(reinterpret_cast<unsigned char*>(&m.sin6_addr), 16);
        } else {
            continue;
        }
        out.push_back(n);
    }
    return out;
}

bool MgrAccessList::HostNetworksContain(unsigned short family, const unsigned char* bytes)
{
    // Every datagram and connection is checked against these when no list is
    // set, and reading the interface list is a dump over netlink that grows
    // with the host's interfaces: it is read again once the copy kept is a
    // second old, so an interface that came up is admitted within a second.
    static std::mutex lock;
    static std::vector<Network> kept;
    static std::chrono::steady_clock::time_point readAt;
    static bool read = false;
    constexpr std::chrono::seconds kFresh{1};
    // Held through a refresh too: callers arriving meanwhile wait and then use the new copy
    // instead of each reading the interfaces.
    std::lock_guard<std::mutex> guard(lock);
    const auto now = std::chrono::steady_clock::now();
    // `read` forces the first load, since the initial readAt is just the clock's zero point and
    // says nothing about age.
    if (!read || now - readAt >= kFresh) {
        kept = HostNetworks();
        readAt = now;
        read = true;
    }
    for (const Network& n : kept)
        if (Contains(n, family, bytes))
            return true;
    return false;
}

bool MgrAccessList::Allows(unsigned short family, const unsigned char* address) const
{
    // Sixteen bytes are read whatever the family, so callers pass a full buffer even for IPv4.
    // Unmapping works on this copy and must come before the family is compared, or a mapped IPv4
    // peer would miss the IPv4 entries.
    unsigned char bytes[16];
    std::memcpy(bytes, address, 16);
    gUnmapAddress(family, bytes);
    if (family != AF_INET && family != AF_INET6)
        return false;
    if (m_networks.empty())
        return HostNetworksContain(family, bytes);
    for (const Network& n : m_networks)
        if (Contains(n, family, bytes))
            return true;
    return false;
}

bool MgrAccessList::Allows(const GInetAddress& address) const
{
    return Allows(address.Family(), address.Storage().bytes);
}

// ---- MgrPeerShare ----

void MgrPeerShare::SetLimits(int perAccount, int total)
{
    perAccount = perAccount > 0 ? perAccount : 0;
    // With total 50 and perAccount 5: 5 units are reserved, 45 are left for others, the network
    // limit is 20, and 45 / 10 = 4 is the part kept from remote peers. With a total of 1 nothing
    // is reserved, or the only session would be closed to everyone else.
    m_reserved = total < 2 ? 0 : std::max(1, total / 10);
    const int others = total - m_reserved;
    m_share.SetLimits(perAccount, others > 0 ? others : 0);
    m_share.SetRemoteLimits(perAccount * NETWORK_SHARE_FACTOR, others < 2 ? 0 : std::max(1, others / 10));
}

int MgrPeerShare::Limit() const
{
    return m_share.Limit();
}

int MgrPeerShare::Reserved() const
{
    return m_reserved;
}

int MgrPeerShare::NetworkLimit() const
{
    return m_share.NetworkLimit();
}

bool MgrPeerShare::Privileged(const MgrPeerFacts& peer)
{
    // The uid counts only when hasUid is set; the account the manager itself runs under ranks with
    // root.
    return peer.thisProcess || (peer.local && peer.hasUid && (peer.uid == 0 || peer.uid == ::geteuid()));
}

MgrPeerShare::Outcome MgrPeerShare::Take(const MgrPeerFacts& facts, const sockaddr_storage& peer,
                                         gSessionShare::Ticket& ticket)
{
    // The ticket stays empty here, which is why the accept loop asks Held() before passing it to
    // the session.
    if (Privileged(facts))
        return Taken;   // the manager's session units bound them
    gSessionShare::Outcome outcome;
    if (facts.local)
        outcome = m_share.TakeLocal(facts.hasUid, facts.uid, ticket);
    else
        outcome = m_share.Take(peer, peer.ss_family == AF_INET || peer.ss_family == AF_INET6, ticket);
    switch (outcome) {
    case gSessionShare::Taken: return Taken;
    case gSessionShare::RefusedFirst: return RefusedFirst;
    case gSessionShare::Refused: return Refused;
    case gSessionShare::NetworkFull: return NetworkFull;
    default: return OthersFull;
    }
}

int MgrPeerShare::HeldLocal(bool uidKnown, uid_t uid) const
{
    return m_share.HeldLocal(uidKnown, uid);
}

int MgrPeerShare::Held(const GInetAddress& address) const
{
    return m_share.Held(address.Family(), address.Storage().bytes);
}

int MgrPeerShare::HeldTotal() const
{
    return m_share.HeldTotal();
}

bool MgrPeerAccess::Set(const char* text, const std::function<void(const std::string&)>& taken)
{
    // `taken` runs with this non-recursive lock held, so it must not call Set or Allows on the
    // same object. In return, two concurrent changes report their texts in the order they took
    // effect.
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_list.Parse(text))
        return false;
    taken(m_list.Text());
    return true;
}

bool MgrPeerAccess::Allows(const GInetAddress& address) const
{
    // With an empty list the check also takes the lock of HostNetworksContain inside this one, and
    // a Set may wait for an interface read.
    std::lock_guard<std::mutex> guard(m_lock);
    return m_list.Allows(address);
}
