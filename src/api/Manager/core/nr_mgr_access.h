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
#include "nr_mgr_rights.h"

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

// The shares of the client sessions (the setting MaxSessionsPerAddress): a
// peer on this host is counted under the account the kernel names as the
// owner of its socket, whatever loopback address it chose (the local peers
// whose account is not known share one count); a remote peer under its
// address, and besides under its network (the /24 of an IPv4 address, the
// /64 of an IPv6 one) to NETWORK_SHARE_FACTOR shares. Root's connections
// and the manager's own (its node server) are held to no share, and a
// tenth of the sessions (at least one of two or more) is kept for them
// alone; of the rest, a tenth is kept for local accounts, which remote
// peers together may not take. The counting is gSessionShare's, which the
// node server's ports use too. A session holds its count in a ticket that
// gives it back when the session ends.
class MgrPeerShare {
public:
    enum Outcome {
        Taken,          // counted (or held to no share)
        Refused,        // the account or address holds its full share
        RefusedFirst,   // the same, the first time since it held no session
        NetworkFull,    // the remote peer's network holds its full share
        OthersFull,     // the sessions open to others than root are taken
    };
    static constexpr int NETWORK_SHARE_FACTOR = 4;

    // `perAccount`: sessions per local account or remote address, 0: no
    // share; `total`: the manager's session units.
    void SetLimits(int perAccount, int total);
    int Limit() const;
    // The sessions kept for root and the manager's own connections.
    int Reserved() const;
    int NetworkLimit() const;
    // Root or the manager's own connection: held to no share.
    static bool Privileged(const MgrPeerFacts& peer);
    // Counts one more session of the peer of the accepted connection,
    // unless it holds its share (nothing is counted for a privileged peer).
    Outcome Take(const MgrPeerFacts& facts, const sockaddr_storage& peer, gSessionShare::Ticket& ticket);
    // Sessions a local account, a remote address, and all counted, hold now.
    int HeldLocal(bool uidKnown, uid_t uid) const;
    int Held(const GInetAddress& address) const;
    int HeldTotal() const;

private:
    gSessionShare m_share;
    int m_reserved = 0;
};
