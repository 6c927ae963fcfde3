// CoNetworkInterface: one address of one of the host's network interfaces
// (name, attributes, numeric address and netmask, nominal speed), as the
// interface dispatcher lists it. A copyable value.
//
// Thread contract: a value; no shared state.
#pragma once

#include <cstdint>
#include <string>

namespace Vennic {

class CoNetworkInterface {
public:
    enum Attributes : uint32_t {
        NONE = 0,
        LOOPBACK = 1,
        IPV4 = 2,
        IPV6 = 4,
        MULTICAST = 8,
        GATEWAY = 16,
        ANY = 0xffffffffu,  // a wildcard for filters, never set on an interface
    };
    // Longest address or netmask text kept.
    static constexpr size_t ADDRESS_SIZE = 45;

    CoNetworkInterface() = default;
    CoNetworkInterface(const char* name, uint32_t attributes, const char* address, const char* netmask,
                       uint32_t speed);

    const char* getName() const { return name_.c_str(); }
    uint32_t getAttributes() const { return attributes_; }
    const char* getAddress() const { return address_.c_str(); }
    const char* getNetmask() const { return netmask_.c_str(); }
    uint32_t getSpeed() const { return speed_; }

    bool operator==(const CoNetworkInterface& other) const;
    bool operator!=(const CoNetworkInterface& other) const { return !(*this == other); }

    // "loopback", "ipv4", "ipv6", "multicast", "any"; any other text 0.
    static uint32_t getAttributeFromStr(const char* text);
    // The text of one attribute value; "" for any other value.
    static const char* getStrFromAttribute(uint32_t value);
    // "any" for all bits, "none" for none, else the set bits' texts joined
    // by "|" from bit 0 up.
    static std::string getAttributesStr(uint32_t set);

private:
    std::string name_;
    uint32_t attributes_ = 0;
    std::string address_;
    std::string netmask_;
    uint32_t speed_ = 0;
};

}  // namespace Vennic
