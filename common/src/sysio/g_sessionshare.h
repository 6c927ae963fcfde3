// How many connections a server's peers hold, in all and per address, and
// the answer to one that finds no room. The manager port counts its
// sessions per address here; the node and frame ports of the queue's node
// server share one count (their total and their per-address share).
//
// A peer address is taken as it would be matched: an IPv4 peer seen through
// an IPv6 socket (::ffff:a.b.c.d) counts as its IPv4 address. A peer on this
// host may count by its account instead (TakeLocal): every loopback address
// is its to choose, its account is not.
//
// A remote host may hold many addresses, so a remote peer (Take with a
// counted address) is also held to a share of its network (the /24 of an
// IPv4 address, the /64 of an IPv6 one), and the remote peers together to
// the total less a reserve that only local peers and the process's own
// connections may take: whatever addresses remote hosts have, the host's
// own accounts find room.
//
// Thread contract: gSessionShare locks itself; a Ticket belongs to one
// thread at a time and may be given back from any thread.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <map>
#include <mutex>
#include <string>

// An IPv4-mapped IPv6 address (family and 16 address bytes) becomes its
// IPv4 form in place; other addresses stay as they are.
void gUnmapAddress(unsigned short& family, unsigned char* bytes);

class gSessionShare {
public:
    enum Outcome {
        Taken,          // counted
        Refused,        // the address holds its full share
        RefusedFirst,   // the same, the first time since it held no session
        Full,           // every session of the total is taken
        NetworkFull,    // the remote peer's network holds its full share
        RemoteFull,     // the sessions open to remote peers are taken
    };

    // A counted session; gives it back when destroyed (or by Release).
    class Ticket {
    public:
        Ticket() = default;
        ~Ticket() { Release(); }
        Ticket(Ticket&& other) noexcept { *this = std::move(other); }
        Ticket& operator=(Ticket&& other) noexcept;
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;

        bool Held() const { return m_share != nullptr; }
        void Release();

    private:
        friend class gSessionShare;
        gSessionShare* m_share = nullptr;
        std::string m_key;   // empty: the address was not counted
        std::string m_network;  // empty: no network counted
    };

    // Sessions per address and in all; 0: no bound.
    void SetLimits(int perAddress, int total = 0);
    int Limit() const;
    int TotalLimit() const;
    // Remote peers' sessions per network (0: no bound), and the sessions of
    // the total that remote peers may not take (at most the total).
    void SetRemoteLimits(int perNetwork, int localReserve);
    int NetworkLimit() const;
    int LocalReserve() const;

    // Counts one more session of the address (family AF_INET or AF_INET6,
    // 16 bytes in network order, IPv4 in the first four), unless it holds
    // its share or the total is reached.
    Outcome Take(unsigned short family, const unsigned char* bytes);
    // Gives back a session that Take counted.
    void Give(unsigned short family, const unsigned char* bytes);
    int Held(unsigned short family, const unsigned char* bytes) const;
    int HeldTotal() const;

    // The same for a remote peer's socket address, its network counted too.
    // `countAddress` false counts the session in the total only (a
    // connection of this very process, a local socket file), which may take
    // the local reserve. The ticket gives the session back.
    Outcome Take(const sockaddr_storage& peer, bool countAddress, Ticket& ticket);
    // Sessions the network of the address (as for Take) holds.
    int HeldNetwork(unsigned short family, const unsigned char* bytes) const;
    // A peer on this host, counted under the account the kernel verified
    // (uidKnown), or with every other local peer whose account is not known.
    Outcome TakeLocal(bool uidKnown, uid_t uid, Ticket& ticket);
    int HeldLocal(bool uidKnown, uid_t uid) const;

private:
    struct Entry {
        int held = 0;
        bool refused = false;   // refused since it last held no session
    };
    static std::string Key(unsigned short family, const unsigned char* bytes);
    static std::string LocalKey(bool uidKnown, uid_t uid);
    static std::string NetworkKey(unsigned short family, const unsigned char* bytes);
    // `network` empty: a local peer's session (or one counted in the total
    // only), which the reserve is for.
    Outcome TakeKey(const std::string& key, const std::string& network = std::string());
    Outcome TakeKey(const std::string& key, const std::string& network, Ticket& ticket);
    void GiveKey(const std::string& key, const std::string& network = std::string());
    int HeldKey(const std::string& key) const;

    mutable std::mutex m_lock;
    int m_limit = 64;
    int m_total = 0;
    int m_heldTotal = 0;
    int m_networkLimit = 0;
    int m_reserve = 0;
    std::map<std::string, Entry> m_entries;
};

namespace gsock {

// The connections this process makes note themselves here
// (NoteOwnConnection once the socket is bound, before the connect, so that
// the note is there when the other end is accepted; ForgetOwnConnection
// before the close), so that a port of the process tells its own links
// from others' by one look-up, whatever number of connections others hold.
// A noted descriptor closed without being forgotten is found out when it is
// looked at (it no longer has those ends) and dropped when the notes grow.
void NoteOwnConnection(int fd);
void ForgetOwnConnection(int fd);

// True when the connection's peer is a loopback address and its end is one
// of this process's noted connections (the connection comes from this very
// process). Its cost is one look-up and a few system calls.
bool PeerIsThisProcess(int socket);
// The same, and besides, when no note says so, one of this process's
// descriptors at all is the peer's end: reads every descriptor of the
// process, for links not made through NoteOwnConnection. Only where the
// caller has narrowed the peers it asks about to the process's own account.
bool PeerIsThisProcessScanning(int socket);

// Answers a connection that gets no session with `line` and closes it,
// without waiting for the peer: what does not fit at once is dropped, what
// the peer sent already is read away so the close does not reset the line.
void RefuseWithLine(int fd, const std::string& line);

}  // namespace gsock
