#include "g_inet.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>

#include <cerrno>
#include <cstring>

#include "g_ifaddrs.h"
#include "g_util.h"
#include "nr_api_log.h"

// The first errno picked up is stored and then sticks: later changes of errno are not seen while
// m_error is nonzero.
int g_comm::GetError()
{
    if (m_error != 0) return m_error;
    m_error = errno;
    return m_error;
}

// Family 0 stands for "no address": Address() then returns null and the conversion to
// sockaddr_storage gives a zeroed structure.
GInetAddress::GInetAddress() : g_comm(), m_port(0), m_address{}, m_family(0), m_text{} {}

GInetAddress::GInetAddress(const char* host) : GInetAddress()
{
    SetHost(host);
}

GInetAddress::GInetAddress(const char* host, short port) : GInetAddress()
{
    SetHost(host);
    SetPort(port);
}

GInetAddress::GInetAddress(const sockaddr_storage& address) : GInetAddress()
{
    if (address.ss_family == AF_INET || address.ss_family == AF_INET6) {
        *this = address;
    } else {
        // The assignment operator ignores other families, so just the family number is kept here;
        // address and port stay zero.
        m_family = address.ss_family;
    }
}

// The cached text is not copied; the copy formats its own when Address() is first called.
GInetAddress::GInetAddress(const GInetAddress& other)
    : g_comm(other), m_port(other.m_port), m_address(other.m_address),
      m_family(other.m_family), m_text{}
{
}

GInetAddress& GInetAddress::operator=(const GInetAddress& other)
{
    if (this != &other) {
        m_error = other.m_error;
        m_port = other.m_port;
        m_address = other.m_address;
        m_family = other.m_family;
        m_text[0] = '\0';
    }
    return *this;
}

// Expects the bytes in network order. The port goes back to 0, so SetPort has to come after this
// call.
void GInetAddress::Init(const storage_addr& address, short family)
{
    m_address = address;
    m_family = static_cast<unsigned short>(family);
    m_port = 0;
    m_text[0] = '\0';
}

// Back to the state of the default constructor, except that m_error keeps its value.
void GInetAddress::Reset()
{
    m_port = 0;
    std::memset(&m_address, 0, sizeof(m_address));
    m_family = 0;
    m_text[0] = '\0';
}

// Takes the first acceptable entry, so the resolver's own order decides between IPv6 and IPv4.
// When nothing qualifies it returns false and leaves both outputs untouched.
bool gPickUsableAddress(const addrinfo* list, storage_addr* address, unsigned short* family)
{
    static const unsigned char kLoop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_addr == nullptr) continue;
        if (ai->ai_family == AF_INET6 && ai->ai_addrlen >= sizeof(sockaddr_in6)) {
            const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
            if (std::memcmp(sin6->sin6_addr.s6_addr, kLoop6, 16) == 0) continue;
            char text[INET6_ADDRSTRLEN] = {};
            if (inet_ntop(AF_INET6, &sin6->sin6_addr, text, sizeof(text)) == nullptr) continue;
            // A link-local address needs an interface scope to be reachable, and only the 16
            // address bytes are carried over from here.
            if (strncasecmp(text, "fe80", 4) == 0) continue;
            std::memcpy(address->bytes, sin6->sin6_addr.s6_addr, 16);
            *family = AF_INET6;
            return true;
        }
        if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
            const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
            if (sin->sin_addr.s_addr == htonl(INADDR_LOOPBACK)) continue;
            // operator== compares all 16 bytes for either family, so the 12 behind an IPv4 address
            // must be zero or equal addresses would differ.
            std::memset(address->bytes, 0, 16);
            std::memcpy(address->bytes, &sin->sin_addr.s_addr, 4);
            *family = AF_INET;
            return true;
        }
    }
    return false;
}

// A null host or "localhost" is replaced by the machine's own name, which can lead to an address
// other than loopback. The port is left as it was, and the call can block on the name lookup.
void GInetAddress::SetHost(const char* host)
{
    m_text[0] = '\0';
    char name[256];
    if (host == nullptr || std::strcmp(host, "localhost") == 0) {
        if (!gGetHostName(name, sizeof(name))) std::strcpy(name, "localhost");
    } else {
        // Names longer than 255 characters are cut.
        std::snprintf(name, sizeof(name), "%s", host);
    }

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type getaddrinfo would list each address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &list) != 0) {
        list = nullptr;
        if (getaddrinfo("localhost", nullptr, &hints, &list) != 0) list = nullptr;
    }

    storage_addr picked{};
    unsigned short family = 0;
    if (list != nullptr && gPickUsableAddress(list, &picked, &family)) {
        m_address = picked;
        m_family = family;
    } else {
        std::memset(&m_address, 0, sizeof(m_address));
        const uint32_t loop = htonl(INADDR_LOOPBACK);
        std::memcpy(m_address.bytes, &loop, 4);
        m_family = AF_INET;
    }
    if (list != nullptr) freeaddrinfo(list);
}

GInetAddress& GInetAddress::operator=(const char* host)
{
    SetHost(host);
    return *this;
}

// The port is already in network order and is copied as it is; an IPv6 scope id is not kept. For
// any other family only the cached text is dropped, while address, port and family stay.
GInetAddress& GInetAddress::operator=(const sockaddr_storage& address)
{
    m_text[0] = '\0';
    if (address.ss_family == AF_INET6) {
        const auto& sin6 = reinterpret_cast<const sockaddr_in6&>(address);
        std::memcpy(m_address.bytes, sin6.sin6_addr.s6_addr, 16);
        m_port = sin6.sin6_port;
        m_family = AF_INET6;
    } else if (address.ss_family == AF_INET) {
        const auto& sin = reinterpret_cast<const sockaddr_in&>(address);
        std::memset(m_address.bytes, 0, 16);
        std::memcpy(m_address.bytes, &sin.sin_addr.s_addr, 4);
        m_port = sin.sin_port;
        m_family = AF_INET;
    }
    return *this;
}

GInetAddress::operator sockaddr_storage() const
{
    sockaddr_storage ss{};
    if (m_family == AF_INET6) {
        auto& sin6 = reinterpret_cast<sockaddr_in6&>(ss);
        sin6.sin6_family = AF_INET6;
        sin6.sin6_port = m_port;
        std::memcpy(sin6.sin6_addr.s6_addr, m_address.bytes, 16);
    } else if (m_family == AF_INET) {
        auto& sin = reinterpret_cast<sockaddr_in&>(ss);
        sin.sin_family = AF_INET;
        sin.sin_port = m_port;
        std::memcpy(&sin.sin_addr.s_addr, m_address.bytes, 4);
    }
    return ss;
}

// Ports above 32767 come out negative: 50000 is returned as -15536. UPort() gives 50000.
short GInetAddress::Port() const
{
    return static_cast<short>(ntohs(m_port));
}

unsigned short GInetAddress::UPort() const
{
    return ntohs(m_port);
}

void GInetAddress::SetPort(short port)
{
    // The cast undoes the sign, so -15536 is stored as port 50000.
    m_port = htons(static_cast<uint16_t>(port));
}

// The pointer leads into this object, and its text goes away with the next assignment. The first
// call fills the cache although the method is const, so threads sharing one object need their own
// locking.
const char* GInetAddress::Address() const
{
    if (m_family != AF_INET && m_family != AF_INET6) return nullptr;
    if (m_text[0] == '\0') {
        if (inet_ntop(m_family, m_address.bytes, m_text, sizeof(m_text)) == nullptr) {
            m_text[0] = '\0';
            return nullptr;
        }
    }
    return m_text;
}

bool GInetAddress::operator==(const GInetAddress& other) const
{
    return m_family == other.m_family &&
           std::memcmp(m_address.bytes, other.m_address.bytes, 16) == 0;
}

// Returns 0 when the address is not found on an interface that is up and not loopback. An
// unreadable interface list is logged and leaves the vector empty, which also ends in 0.
unsigned int getScopeId(const char* address)
{
    std::vector<gIfAddress> list;
    if (!gListInterfaceAddresses(list)) {
        char err[256];
        nrSysLog::GlobalLog(2, "Unable to acquire network interface list: %s.", gSysError(err));
    }
    in6_addr wanted{};
    // A null or malformed address is searched for as the all-zero address.
    if (address == nullptr || inet_pton(AF_INET6, address, &wanted) != 1)
        std::memset(&wanted, 0, sizeof(wanted));

    unsigned int scope = 0;
    for (const gIfAddress& ifa : list) {
        if (!ifa.HasFlag(IFF_UP) || ifa.HasFlag(IFF_LOOPBACK)) continue;
        if (ifa.Family() != AF_INET6) continue;
        const sockaddr_in6& sin6 = ifa.As<sockaddr_in6>();
        if (std::memcmp(&sin6.sin6_addr, &wanted, sizeof(wanted)) == 0) {
            // Link-local addresses carry their interface in the scope id; for
            // other addresses the id is 0, so the interface is named instead.
            scope = sin6.sin6_scope_id != 0 ? sin6.sin6_scope_id : if_nametoindex(ifa.name.c_str());
            break;
        }
    }
    return scope;
}
