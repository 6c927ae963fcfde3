// CoMulticast: a UDP socket for one multicast group and port, optionally
// tied to one local interface (given by its address), IPv4 or IPv6 as the
// group address says. Self-discovery uses a public socket (bind(false): the
// group's port, never shared with another socket, then joinGroup) that receives
// the group's datagrams, and one private socket per interface (bind(true):
// the first free port from 49152) that sends queries to the group. Every
// failure raises CoException with the system's error text and a detail.
//
// Thread contract: none inside; one thread uses an object at a time (users
// wait on getSocket() with poll before a non-blocking receive).
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <string>

namespace Vennic {

class CoMulticast {
public:
    static constexpr int PRIVATE_PORT_FIRST = 49152;

    // Throws when the scope is empty or neither a name nor an address
    // literal, or when no socket can be made.
    CoMulticast(int port, const char* scope, const char* interface);
    ~CoMulticast();
    CoMulticast(const CoMulticast&) = delete;
    CoMulticast& operator=(const CoMulticast&) = delete;

    // Binds the group's port (reused) or the first free private port, on the
    // interface's address (IPv4) and makes the interface the outgoing one.
    void bind(bool privatePort);
    void joinGroup();
    void leaveGroup();

    // IPv4 keeps the low 8 bits of ttl.
    void setTimeToLive(unsigned ttl);
    uint8_t getTimeToLive();
    void setLoopback(bool on);
    bool getLoopback();

    // One datagram to the destination (null: the group) and port (0: the
    // group's port).
    void send(const void* buffer, int length, const char* destination = nullptr, int port = 0);
    // One datagram to an address received earlier.
    void sendTo(const void* buffer, int length, const sockaddr_storage& address);
    // One datagram of at most size bytes; size becomes its length, or 0 when
    // nothing was waiting (blocking false), the read was interrupted or reset.
    void receive(void* buffer, int& size, sockaddr_storage& sender, bool blocking);

    static void addressToString(const sockaddr_storage& address, std::string& text, int& port);
    // The index of the up, non-loopback interface holding the IPv6 address;
    // 0 when none does. Throws for a text that is no IPv6 address.
    static unsigned selectInterface(const char* interface);

    int getSocket() const { return socket_; }
    const std::string& getGroup() const { return group_; }
    const std::string& getInterface() const { return interface_; }
    int getPort() const { return port_; }
    int getFamily() const;
    // The port the socket is bound to (0 before bind).
    int getLocalPort() const;

private:
    int changeMembership(bool join);
    int setOption(int v4Option, int v6Option, int value);
    int getOption(int v4Option, int v6Option) const;

    std::string group_;
    std::unique_ptr<sockaddr_storage> address_;
    std::string interface_;
    int socket_ = -1;
    int port_ = 0;
};

}  // namespace Vennic
