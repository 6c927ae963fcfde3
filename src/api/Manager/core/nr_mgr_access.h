// nr_mgr_access.h: which peers may use the manager (the setting
// AllowedClients).
//
// The setting is a comma-separated list of addresses and networks in CIDR
// form ("10.1.2.3", "192.168.0.0/16", "fd00::/8"); blanks around entries are
// ignored. An empty list admits loopback and the networks of this host's own
// interfaces (read from the system at each check, so that a changed
// interface is seen). IPv4 peers seen through an IPv6 socket
// (::ffff:a.b.c.d) are matched as IPv4.
//
// Thread contract: MgrAccessList's Parse and Allows are not synchronised;
// MgrPeerAccess holds its lock around them. MgrPeerShare locks itself.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "g_mutex.h"
#include "g_sessionshare.h"

class GInetAddress;

class MgrAccessList {
public:
    struct Network {
        unsigned short family;    // 2 or 10
        unsigned char bytes[16];  // network order, IPv4 in the first 4
        int prefix;               // significant bits
    };

    MgrAccessList() = default;

    // Replaces the list. False (list unchanged) when an entry is neither an
    // address nor a network with a prefix in range.
    bool Parse(const char* text);
    const std::string& Text() const { return m_text; }
    bool Empty() const { return m_networks.empty(); }

    // True when the address is admitted.
    bool Allows(const GInetAddress& address) const;
    bool Allows(unsigned short family, const unsigned char* bytes) const;

    // The networks of this host's interfaces that are up, loopback included.
    static std::vector<Network> HostNetworks();
    // Whether one of them holds the address, from a copy of the list at
    // most a second old.
    static bool HostNetworksContain(unsigned short family, const unsigned char* bytes);
    // True when the address lies in the network.
    static bool Contains(const Network& network, unsigned short family, const unsigned char* bytes);

private:
    std::string m_text;
    std::vector<Network> m_networks;
};

// The manager's access list: MgrAccessList under a lock of its own, so that
// the setting can be changed while sessions and datagrams are checked.
class MgrPeerAccess {
public:
    // Takes a new list; false, with the old list kept, when an entry is not
    // an address or a network. `taken` is called, under the lock, with the
    // list as it is kept from now on.
    bool Set(const char* text, const std::function<void(const std::string&)>& taken);
    // True when the address is admitted.
    bool Allows(const GInetAddress& address) const;

private:
    mutable std::mutex m_lock;
    MgrAccessList m_list;
};

// The share of the client sessions that one peer address may hold (the
// setting MaxSessionsPerAddress): the accept loop counts each session of an
// address when it is accepted and the session gives it back when it ends.
// IPv4 peers seen through an IPv6 socket count as their IPv4 address. The
// counting is gSessionShare's, which the node server's ports use too.
class MgrPeerShare {
public:
    enum Outcome {
        Taken,          // counted
        Refused,        // the address holds its full share
        RefusedFirst,   // the same, the first time since it held no session
    };

    // Sessions per address; 0: no share (every session is counted, none is
    // refused).
    void SetLimit(int sessions);
    int Limit() const;
    // Counts one more session of the address, unless it holds its share.
    Outcome Take(const GInetAddress& address);
    // Gives back a session that Take counted.
    void Give(const GInetAddress& address);
    // Sessions the address holds now.
    int Held(const GInetAddress& address) const;

private:
    gSessionShare m_share;
};
