// nr_srv_session.h: ServerTCPSession, one TCP connection to the server
// port served on a thread of its own, with its remote console.
//
// Thread contract: the session thread runs Run (the dialogue of
// TheNetworkServer::TcpThread) and is the only thread that writes to the
// socket. The log writer thread calls Message, which only queues the line
// (at most kConsoleQueueLimit lines; further lines are counted and dropped)
// and wakes the session thread, so a slow console peer never stalls the
// log. Abort may be called from any thread to end a blocked dialogue. The
// queue has its own lock, held only for queue operations.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <string>

#include "g_mutex.h"
#include "g_packet.h"
#include "g_tcp.h"
#include "nr_api_log.h"
#include "nr_srv_sys.h"

class TheNetworkServer;

// Console lines waiting for a slow peer; older lines are kept, newer dropped.
constexpr size_t kConsoleQueueLimit = 1024;

class ServerTCPSession : public TCPSession, public nrSysLogCB {
public:
    // Takes the accepted descriptor and the peer address (owned from now on).
    ServerTCPSession(int descriptor, TheNetworkServer* server, GInetAddress* peer);
    // Turns the console off and closes the connection.
    ~ServerTCPSession() override;

    void Run() override;
    // Log callback: queues one console line "%08d %s\n".
    int Message(unsigned int level, char* text) override;
    void ShutDown() override {}

    // False when the console is on already; else queues the cached log
    // lines, registers with the server's log and returns true.
    bool EnableRemoteConsole();
    // False when the console was off; else unregisters from the log.
    bool DisableRemoteConsole();
    bool ConsoleOn() const { return m_Console.load(); }
    // Console lines dropped because the peer did not take them in time.
    uint64_t DroppedLines() const { return m_Dropped.load(); }

    // Reads the next 256-byte packet. While the console is on, the queued
    // console lines are written to the peer while waiting. False when the
    // peer closed, the read failed or the session is aborted.
    bool ReadPacket(GPacket& packet);
    // Ends a dialogue blocked in a read or write (any thread).
    void Abort();
    bool Aborted() const { return m_Aborted.load(); }

    TheNetworkServer* Server() const { return m_Server; }
    // The link state when the connection was accepted (set before Start);
    // a console connection puts it back.
    void SetLinkAtAccept(uint16_t state) { m_LinkAtAccept = state; }
    uint16_t LinkAtAccept() const { return m_LinkAtAccept; }

private:
    // Queues one formatted line (or counts it as dropped).
    void QueueLine(unsigned int level, const char* text);
    // Writes every queued console line.
    void FlushConsole();
    // Reads exactly `length` bytes, flushing console lines while waiting;
    // false on end of file, failure or abort.
    bool ReadExact(unsigned char* buffer, size_t length, bool first);

    std::atomic<bool> m_Console{false};
    TheNetworkServer* m_Server;
    GInetAddress* m_Peer;
    std::atomic<bool> m_Aborted{false};
    uint16_t m_LinkAtAccept = 1;
    std::atomic<uint64_t> m_Dropped{0};
    GMutex m_QueueLock;
    std::deque<std::string> m_Queue GUARDED_BY(m_QueueLock);
    gWakePipe m_Wake;   // open while the console may be on
};
