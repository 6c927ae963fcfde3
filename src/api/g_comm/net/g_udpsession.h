// Datagram receive sessions: a thread that owns a datagram socket, keeps the
// intact 256-byte datagrams in a locked queue and wakes its owner through an
// event.
//   UDPSession      the manager's: binds its port on the any-address without
//                   address reuse and joins the all-hosts group of its family
//                   (224.0.0.1 / FF02::1) on the first adapter that allows it.
//   UDPSession3     a server's: binds one local address and port without
//                   address reuse; joins no group.
//   UDPSession2010  keeps no datagrams, only the address of every sender (the
//                   managers answering a discovery request); its port is a
//                   client's and keeps address reuse. Public: g_udpsession2010.h.
//
// Thread contract: the receive thread is the only producer of the queue and
// the only writer of the counters; it appends under the queue's lock. Owners
// take packets with ReadUDPQueue, which only tries the lock and never blocks
// on the thread. The counters may be read from any thread. The destructor
// stops the thread and waits for it to end; it must not run while another
// thread is inside ReadUDPQueue.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "g_inet.h"
#include "g_list.h"
#include "g_packet.h"
#include "g_thread.h"
#include "g_udp.h"
#include "g_udpsession2010.h"

// The queue of a session never holds more packets than this; further intact
// datagrams are counted as dropped.
constexpr int G_UDP_QUEUE_LIMIT = 1025;
// Longest single readiness wait of the receive loop (so the longest time the
// thread takes to notice the stop flag).
constexpr unsigned int G_UDP_SESSION_WAIT = 1000;

class UDPSession : public SimpleThread {
public:
    // The session for the family (2 or 10) and port (0: the system picks
    // one). The event (not owned, may be null) is set after every queued
    // packet and when the thread ends. The thread is not started.
    UDPSession(short family, short port, gEvent* event);
    UDPSession(short family, gEvent* event);
    ~UDPSession() override;

    // The thread body: set-up (unless the socket exists), then the receive
    // loop until Stop.
    void Run() override;

    // The oldest queued packet, or null when the queue is empty or its lock
    // is busy (try again on the next round). The caller deletes the packet.
    GInboundPacket* ReadUDPQueue();

    // Asks the thread to end; it notices within G_UDP_SESSION_WAIT ms.
    void Stop() { m_stop.store(true); }
    bool Stopped() const { return m_stop.load(); }
    // The error number that ended the thread (0 = none; -1 = no adapter).
    int Error() const { return m_error.load(); }

    // Intact datagrams dropped because the queue was full.
    uint32_t Dropped() const { return m_dropped.load(); }
    // 256-byte datagrams whose checksum failed (dropped).
    uint32_t Invalid() const { return m_invalid.load(); }
    // Datagrams of 256 bytes (or longer, read as their first 256) received.
    uint32_t Received() const { return m_received.load(); }
    // Datagrams shorter than 256 bytes (dropped).
    uint32_t ShortPackets() const { return m_short.load(); }
    // Packets waiting in the queue (takes the queue's lock).
    int Queued();

    short Family() const { return m_family; }
    // The socket, null before set-up and after a failed one. Its Port() is
    // the port actually bound.
    UDPServer* Socket() { return m_socket.load(); }

protected:
    // Sets the stop flag and waits (33 ms steps) until the thread has ended.
    void StopAndWait();
    // One datagram of `length` bytes (as the receive returned it) from
    // `sender`: counted, checked and queued or dropped.
    void Accept(const unsigned char* data, long length, const sockaddr_storage& sender);
    // Ends the thread with an error: stored and the stop flag set.
    void Fail(int error);

    std::atomic<bool> m_stop;
    short m_port;
    std::atomic<UDPServer*> m_socket;   // owned; deleted by the destructor
    std::atomic<int> m_error;
    gEvent* m_event;
    short m_family;
    std::atomic<uint32_t> m_dropped;
    std::atomic<uint32_t> m_invalid;
    std::atomic<uint32_t> m_received;
    std::atomic<uint32_t> m_short;
    LockedList<GInboundPacket*, false> m_queue;

private:
    // Binds the port and joins the group on the first adapter that allows
    // it; false (after Fail) when none does.
    bool SetUp();
};

class UDPSession3 : public UDPSession {
public:
    // Binds the address's family, 16 bytes and port at once, without address
    // reuse; a failure passes through as the thrown error number.
    UDPSession3(const GInetAddress& address, gEvent* event);
    ~UDPSession3() override;

    const storage_addr& Address() const { return m_address; }

private:
    storage_addr m_address;
};
