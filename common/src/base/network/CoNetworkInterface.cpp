/*
 * Builds and compares interface values and translates attribute bits to and from text. The
 * constructor cleans its inputs through text(), so equality later works on the cut-down strings.
 * getAttributesStr walks a set bit by bit and has getStrFromAttribute name each single bit.
 */
#include "network/CoNetworkInterface.h"

#include <cstring>

#include "osal/CoAssert.h"

namespace Vennic {

namespace {
std::string text(const char* s, size_t limit) {
    if (s == nullptr) return std::string();
    // strnlen never looks past the limit, so the source needs no terminator within it; a
    // 50-character text keeps its first 45.
    return std::string(s, ::strnlen(s, limit));
}
}  // namespace

CoNetworkInterface::CoNetworkInterface(const char* name, uint32_t attributes, const char* address,
                                       const char* netmask, uint32_t speed)
    : name_(name ? name : ""),
      attributes_(attributes),
      address_(text(address, ADDRESS_SIZE)),
      netmask_(text(netmask, ADDRESS_SIZE)),
      speed_(speed) {}

bool CoNetworkInterface::operator==(const CoNetworkInterface& other) const {
    return attributes_ == other.attributes_ && speed_ == other.speed_ && name_ == other.name_ &&
           address_ == other.address_ && netmask_ == other.netmask_;
}

uint32_t CoNetworkInterface::getAttributeFromStr(const char* t) {
    // Null aborts here; the comparisons below are exact and case-sensitive, so "IPv4" gives NONE.
    CO_ASSERT(t);
    if (std::strcmp(t, "loopback") == 0) return LOOPBACK;
    if (std::strcmp(t, "ipv4") == 0) return IPV4;
    if (std::strcmp(t, "ipv6") == 0) return IPV6;
    if (std::strcmp(t, "multicast") == 0) return MULTICAST;
    if (std::strcmp(t, "any") == 0) return ANY;
    return NONE;
}

const char* CoNetworkInterface::getStrFromAttribute(uint32_t value) {
    switch (value) {
    case NONE: return "none";
    case LOOPBACK: return "loopback";
    case IPV4: return "ipv4";
    case IPV6: return "ipv6";
    case MULTICAST: return "multicast";
    case GATEWAY: return "gateway";
    case ANY: return "any";
    // Combined values end up here too: 3 (loopback and ipv4) gives "".
    default: return "";
    }
}

std::string CoNetworkInterface::getAttributesStr(uint32_t set) {
    // Tested before the loop, which would otherwise spell out the wildcard bit by bit. An ordinary
    // set such as 10 becomes "ipv4|multicast" (2, then 8).
    if (set == ANY) return "any";
    if (set == NONE) return "none";
    std::string out;
    bool first = true;
    for (int bit = 0; bit < 32; ++bit) {
        const uint32_t value = 1u << bit;
        if ((set & value) == 0) continue;
        if (!first) out += '|';
        out += getStrFromAttribute(value);
        first = false;
    }
    return out;
}

}  // namespace Vennic
