// The receiver of a manager search: a thread that owns a datagram socket and
// keeps the address of every sender, the managers that answer the search a
// client sends with nrManagerApi::ListManagers through this socket.
//
//   UDPSession2010 receiver(AF_INET, port);   // binds at once (throws the
//                                             // error number on failure)
//   receiver.Start();
//   api->ListManagers(managerPort, &receiver);
//   ... wait as long as the search may take ...
//   { SimpleLockGuard hold(receiver.Senders()); read receiver.Senders()[i] }
//   receiver.Stop();
//
// Thread contract: the receive thread appends under the list's own lock;
// read and clear the list under the same lock. The destructor stops the
// thread and waits for it to end.
#pragma once

#include <atomic>
#include <memory>

#include "g_inet.h"
#include "g_list.h"
#include "g_thread.h"

class UDPServer;

class UDPSession2010 : public SimpleThread {
public:
    // Binds the family's (2 or 10) any-address and the port at once, with
    // address reuse; port 0 lets the system pick one.
    UDPSession2010(short family, short port);
    ~UDPSession2010() override;

    // Until Stop: receives replies in 33 ms steps and appends each sender's
    // address to Senders(), whatever the reply holds.
    void Run() override;

    void Stop() { m_stop.store(true); }
    bool Stopped() const { return m_stop.load(); }
    // The error number that ended the thread (0 = none).
    int Error() const { return m_error.load(); }
    short Family() const { return m_family; }
    // The socket (library-internal type; clients pass the receiver whole).
    UDPServer* Socket() { return m_socket.get(); }
    // The collected senders; read and clear them under the list's own lock.
    LockedList<GInetAddress, false>& Senders() { return m_senders; }

private:
    std::atomic<bool> m_stop;
    short m_port;
    std::unique_ptr<UDPServer> m_socket;
    std::atomic<int> m_error;
    short m_family;
    LockedList<GInetAddress, false> m_senders;
};
