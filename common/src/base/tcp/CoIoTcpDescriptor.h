// CoIoTcpDescriptor: a TCP connection, opened to a host and port with a time
// limit or taken over from an accepted socket, and the host-name functions
// of the TCP layer.
//
// The connecting constructor never throws for network failures: an empty
// error text means the connection is open. A failed connect keeps no socket
// (isValid is false) and always leaves its reason in the error text, so a
// caller may test either. The connected socket stays non-blocking; an
// accepted one stays blocking. Both are close-on-exec.
//
// Thread contract: as CoIoDescriptor. The host functions are safe from any
// thread; the local address cache is kept under a lock.
#pragma once

#include <sys/socket.h>

#include <string>

#include "tcp/CoIoDescriptor.h"

namespace Vennic {

class CoIoTcpDescriptor : public CoIoDescriptor {
public:
    // Takes over an accepted socket; no option is changed.
    explicit CoIoTcpDescriptor(int acceptedSocket);
    // Connects with a limit of connectionTimeout seconds; buffer sizes of
    // 0 leave the system's.
    CoIoTcpDescriptor(const char* remoteHost, int port, int sendBufSize, int rcvBufSize,
                      int connectionTimeout);
    ~CoIoTcpDescriptor() override;

    int write(const void* buffer, int length) override { return CoIoDescriptor::write(buffer, length); }
    int read(void* buffer, int length) override { return CoIoDescriptor::read(buffer, length); }
    void getSocketIP(std::string& ip) override;
    void getPeerIP(std::string& ip) override;
    // The numeric host text of an address; the text is left alone on failure.
    virtual void getSocketIP(const sockaddr* address, socklen_t length, std::string& ip);

    void setReuseAddress(bool on);
    void setNoDelay(bool on);
    bool setNonBlocking(bool on);

    static void startup() {}
    static void cleanup() {}

    // These throw CoException with the resolver's or system's text.
    static std::string getHostNameFromIpAddr(const char* address, bool nameRequired);
    static std::string getIpAddrFromHostName(const char* hostName);
    static std::string getLocalHostName();
    // Resolved again when the cached text is 60 seconds old.
    static std::string getLocalHostIp();
    static void resetHostIpCache();

    // Non-throwing forms: false with a debug message.
    static bool tryGetLocalHostIp(std::string& ip);
    static bool tryGetLocalHostName(std::string& name);
    static bool tryGetHostName(const char* address, std::string& name, bool nameRequired);
    static bool resolveHost(const char* hostName, std::string& ip);
    // Cuts a host name at its first dot; a numeric IPv4 address stays whole.
    static void stripDomain(std::string& host);

protected:
    CoIoTcpDescriptor() = default;

private:
    // The local or the peer address as numeric text.
    void addressText(bool peer, std::string& ip);
};

}  // namespace Vennic
