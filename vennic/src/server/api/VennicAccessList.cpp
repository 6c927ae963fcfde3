/*
 * Decides whether a peer's textual address falls inside a set of networks. parse() turns the
 * comma-separated setting into Network records, and allows() reads the address with the same
 * readAddress() and tests it against each record through contains(). Because both sides go through
 * that one reader, family and byte layout agree before any bits are compared. When no networks are
 * stored, allows() builds the set from hostNetworks() on each call, so interface changes take
 * effect without a new parse.
 */
#include "VennicAccessList.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>

namespace {

std::string trim(const std::string& s)
{
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return std::string();
    size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

// Reads an address; an IPv4-mapped IPv6 address becomes IPv4.
bool readAddress(const std::string& text, int& family, unsigned char* bytes)
{
    // Clears all 16 bytes first, since an IPv4 address fills just the first four.
    std::memset(bytes, 0, 16);
    if (inet_pton(AF_INET, text.c_str(), bytes) == 1) {
        family = AF_INET;
        return true;
    }
    unsigned char six[16];
    if (inet_pton(AF_INET6, text.c_str(), six) != 1) return false;
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(six, mapped, 12) == 0) {
        family = AF_INET;
        std::memcpy(bytes, six + 12, 4);
        return true;
    }
    family = AF_INET6;
    std::memcpy(bytes, six, 16);
    return true;
}

int prefixOfMask(const unsigned char* mask, int n)
{
    int bits = 0;
    for (int i = 0; i < n; ++i)
        for (int b = 7; b >= 0; --b)
            if (mask[i] & (1u << b)) ++bits;
    return bits;
}

}  // namespace

bool VennicAccessList::parse(const char* text)
{
    // Entries collect here and replace networks_ only after the last one has passed, so a bad
    // entry leaves the old list in force.
    std::vector<Network> parsed;
    std::string all = text ? text : "";
    size_t start = 0;
    while (start <= all.size()) {
        size_t comma = all.find(',', start);
        std::string entry = trim(all.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        // After the last entry start moves past the end, which stops the loop; a trailing comma
        // yields one more, empty entry that is skipped.
        start = comma == std::string::npos ? all.size() + 1 : comma + 1;
        if (entry.empty()) continue;
        Network n;
        std::string addr = entry;
        // -1 stands for "no slash", keeping a bare address (full length) apart from an explicit
        // /0.
        int prefix = -1;
        size_t slash = entry.find('/');
        if (slash != std::string::npos) {
            addr = entry.substr(0, slash);
            std::string p = entry.substr(slash + 1);
            // Digits only, at most three, so atoi can neither overflow nor see a sign.
            if (p.empty() || p.size() > 3 || p.find_first_not_of("0123456789") != std::string::npos) return false;
            prefix = std::atoi(p.c_str());
        }
        if (!readAddress(addr, n.family, n.bytes)) return false;
        int maxBits = n.family == AF_INET ? 32 : 128;
        if (prefix > maxBits) return false;
        n.prefix = prefix < 0 ? maxBits : prefix;
        parsed.push_back(n);
    }
    networks_ = std::move(parsed);
    text_ = all;
    return true;
}

bool VennicAccessList::contains(const Network& network, int family, const unsigned char* bytes)
{
    if (network.family != family) return false;
    int full = network.prefix / 8;
    if (std::memcmp(network.bytes, bytes, static_cast<size_t>(full)) != 0) return false;
    int rest = network.prefix % 8;
    // Stops here on whole-byte prefixes; for /128 full is 16, and bytes[full] would lie past the
    // array.
    if (rest == 0) return true;
    unsigned char mask = static_cast<unsigned char>(0xff << (8 - rest));
    return (network.bytes[full] & mask) == (bytes[full] & mask);
}

std::vector<VennicAccessList::Network> VennicAccessList::hostNetworks()
{
    std::vector<Network> out;
    Network lo4;
    lo4.family = AF_INET;
    lo4.bytes[0] = 127;
    lo4.prefix = 8;
    out.push_back(lo4);
    Network lo6;
    lo6.family = AF_INET6;
    lo6.bytes[15] = 1;
    lo6.prefix = 128;
    out.push_back(lo6);
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return out;
    for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        if (i->ifa_addr == nullptr || i->ifa_netmask == nullptr) continue;
        Network n;
        if (i->ifa_addr->sa_family == AF_INET) {
            n.family = AF_INET;
            // Host bits stay in the stored address; contains() compares only the first prefix
            // bits.
            std::memcpy(n.bytes, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, 4);
            n.prefix = prefixOfMask(reinterpret_cast<unsigned char*>(
                                        &reinterpret_cast<sockaddr_in*>(i->ifa_netmask)->sin_addr), 4);
        } else if (i->ifa_addr->sa_family == AF_INET6) {
            n.family = AF_INET6;
            std::memcpy(n.bytes, &reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr, 16);
            n.prefix = prefixOfMask(reinterpret_cast<unsigned char*>(
                                        &reinterpret_cast<sockaddr_in6*>(i->ifa_netmask)->sin6_addr), 16);
        } else {
            continue;
        }
        out.push_back(n);
    }
    freeifaddrs(list);
    return out;
}

bool VennicAccessList::allows(const char* address) const
{
    int family = 0;
    unsigned char bytes[16];
    if (address == nullptr || !readAddress(address, family, bytes)) return false;
    const std::vector<Network> nets = networks_.empty() ? hostNetworks() : networks_;
    for (const Network& n : nets)
        if (contains(n, family, bytes)) return true;
    return false;
}
