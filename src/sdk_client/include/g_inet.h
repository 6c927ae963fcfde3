// Network addresses: g_comm, the small base that keeps an object's last
// error number, and GInetAddress, the library's one address type (IPv4 or
// IPv6 with a port). Addresses never throw: a name that cannot be resolved
// becomes 127.0.0.1.
//
// Thread contract: an address object belongs to one thread at a time (its
// Address() text is cached on first use). getScopeId is safe from any thread.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

struct addrinfo;

// Keeps the last error number of an object; 0 = none.
class g_comm {
public:
    g_comm() : m_error(0) {}
    explicit g_comm(int error) : m_error(error) {}
    virtual ~g_comm() = default;

    // The stored error when it is not 0; otherwise the current errno, which
    // is then stored and returned.
    int GetError();
    void SetError(int error) { m_error = error; }

protected:
    int m_error;
};

// 16 address bytes in network order: an IPv6 address, or an IPv4 address in
// the first 4 bytes with the other 12 zero.
struct storage_addr {
    unsigned char bytes[16];
};
static_assert(sizeof(storage_addr) == 16, "storage_addr holds 16 bytes");

// An IPv4 or IPv6 address with a port.
//
// Invariants: an empty object has family 0, all address bytes zero, port 0
// and no cached text. The 12 unused bytes of an IPv4 address are always zero,
// so equality (family and all 16 bytes; the port is not compared) is exact.
class GInetAddress : public g_comm {
public:
    GInetAddress();
    // Resolves the name (see SetHost); port 0.
    explicit GInetAddress(const char* host);
    // Resolves the name, then sets the port (given in host order).
    GInetAddress(const char* host, short port);
    // Family, address and port of an IPv4 or IPv6 socket address; any other
    // family is kept with address and port zero.
    explicit GInetAddress(const sockaddr_storage& address);
    ~GInetAddress() override = default;

    GInetAddress(const GInetAddress& other);
    GInetAddress& operator=(const GInetAddress& other);

    // The 16 address bytes and the family as given; port 0.
    void Init(const storage_addr& address, short family);
    // Back to the empty object.
    void Reset();

    // Resolves a host name or numeric text; the port is kept. A null name or
    // exactly "localhost" stands for this machine's host name. The first
    // result that is neither the loopback address ::1 or 127.0.0.1 nor an
    // IPv6 link-local address (text beginning "fe80") is taken; a name that
    // cannot be resolved is replaced by "localhost", and when nothing usable
    // is found the address is 127.0.0.1. Never fails.
    void SetHost(const char* host);
    GInetAddress& operator=(const char* host);
    // IPv4 and IPv6 socket addresses replace family, address and port; other
    // families leave them as they are. The cached text is emptied always.
    GInetAddress& operator=(const sockaddr_storage& address);

    // The socket address of an IPv4 or IPv6 address (flow information and
    // scope id 0); all zero for any other family.
    operator sockaddr_storage() const;
    sockaddr_storage SockAddr() const { return *this; }

    // The port in host order (ports above 32767 read as negative numbers;
    // use UPort for the unsigned value).
    short Port() const;
    unsigned short UPort() const;
    void SetPort(short port);

    // The numeric text of the address, cached on first use; null when the
    // family is neither IPv4 nor IPv6.
    const char* Address() const;

    unsigned short Family() const { return m_family; }
    const storage_addr& Storage() const { return m_address; }
    bool IsIPv4() const { return m_family == AF_INET; }
    bool IsIPv6() const { return m_family == AF_INET6; }

    bool operator==(const GInetAddress& other) const;
    bool operator!=(const GInetAddress& other) const { return !(*this == other); }

private:
    uint16_t m_port;              // network order
    storage_addr m_address;
    unsigned short m_family;
    mutable char m_text[64];      // cached numeric text; empty = none
};

// The first usable address of a resolver result list, by the rule of
// GInetAddress::SetHost (loopback and IPv6 link-local skipped). Returns false
// when the list holds none; otherwise fills the 16 bytes and the family.
bool gPickUsableAddress(const addrinfo* list, storage_addr* address, unsigned short* family);

// The interface index for an IPv6 address given as text: the index of the
// first interface that is up, not loopback, and carries exactly that address;
// 0 when there is none (or the text is no IPv6 address).
unsigned int getScopeId(const char* address);
