// VennicAccessList: which peers a media-access daemon admits (the setting
// [Security] AllowedClients of its configuration).
//
// The setting is a comma-separated list of addresses and networks in CIDR
// form ("10.1.2.3", "192.168.0.0/16", "fd00::/8"); blanks around entries are
// ignored. An empty list admits loopback and the networks of this host's own
// interfaces (read from the system at each check). IPv4 peers seen as
// ::ffff:a.b.c.d are matched as IPv4.
//
// Thread contract: one thread parses and checks at a time.
#pragma once

#include <string>
#include <vector>

class VennicAccessList {
public:
    struct Network {
        int family = 0;                // AF_INET or AF_INET6
        unsigned char bytes[16] = {};  // network order, IPv4 in the first 4
        int prefix = 0;                // significant bits
    };

    // Replaces the list; false (list unchanged) when an entry is neither an
    // address nor a network with a prefix in range.
    bool parse(const char* text);
    const std::string& text() const { return text_; }

    // True when the textual address is admitted; an unreadable address never.
    bool allows(const char* address) const;

    static std::vector<Network> hostNetworks();
    static bool contains(const Network& network, int family, const unsigned char* bytes);

private:
    std::string text_;
    std::vector<Network> networks_;
};
