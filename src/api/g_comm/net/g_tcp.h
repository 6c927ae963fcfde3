// TCP on top of GSocket: TCPServer listens and accepts, TCPClient connects,
// TCPSession is an accepted connection that runs in a thread of its own
// (the manager's client sessions and the server's manager sessions derive
// from it and supply Run).
//
// Thread contract: as GSocket. Accept blocks the calling thread; with a stop
// flag it looks at the flag every 2000 ms, so another thread ends the accept
// loop by setting the flag. A TCPSession's socket is used by its own thread;
// the owner may Cancel it from another thread.
#pragma once

#include <netinet/in.h>

#include "g_inet.h"
#include "g_socket.h"
#include "g_thread.h"

// Connection attempts of the library wait at most this long.
constexpr unsigned int G_CONNECT_LIMIT = 30000;

class TCPServer : public GSocket {
public:
    // Listens on the family's any-address. Port 0 stands for port 30000,
    // bound without address reuse; other ports keep reuse on. Failures log,
    // close and throw the error number.
    TCPServer(short family, short port);
    // Listens on the given 16 address bytes (the first 4 for IPv4).
    TCPServer(short family, const storage_addr& address, short port);
    ~TCPServer() override;

    // Accepts one connection; the peer's address goes to `peer` (may be
    // null). With a stop flag, waits in rounds of 2000 ms and returns -1 once
    // a round ends with the flag set (a pending connection is still taken).
    // Returns the new blocking, close-on-exec descriptor, or -1 (logged).
    int Accept(sockaddr_storage* peer, bool* stop);

private:
    void Listen(const storage_addr& address, short port);
};

class TCPClient : public GSocket {
public:
    // Connects to the address, waiting at most `connectLimitMs`; the socket
    // is then non-blocking. Failure logs "Unable to connect to %s: %s.",
    // closes and throws the error number (ETIMEDOUT when the time ran out).
    explicit TCPClient(GInetAddress& address, unsigned int connectLimitMs = G_CONNECT_LIMIT);
    ~TCPClient() override;
};

// An accepted connection served by a thread of its own. The derived class
// supplies Run; the destructor closes the socket. The owner destroys the
// session only after ThreadActive() reads false.
class TCPSession : public GSocket, public SimpleThread {
public:
    explicit TCPSession(int descriptor);
    ~TCPSession() override;
};
