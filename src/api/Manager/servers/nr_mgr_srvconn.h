// nr_mgr_srvconn.h: ServerConnection, the manager's link to one server, and
// the records of the manager-server dialogues.
//
// A connection keeps the link state (MgrLink: Lost 0, Alive 1, Pinged 2,
// Tcp 3, New 4, Rejected 5), sends the datagrams the manager addresses to
// the server (to the address the server's datagrams come from), dispatches
// the server's datagrams to its TheServerManager, and runs the thread that
// opens a TCP connection to the server for one dialogue: registration
// (ThreadMode 2, nr_mgr_register.cpp) or job hand-off (ThreadMode 1,
// nr_mgr_handoff.cpp).
//
// Sender check: once a server has registered, its datagrams are taken only
// from the address it registered from (Registered address); before that,
// only from the address of its pending registration. Datagrams from any
// other address are dropped and counted as bad packets; a server that moves
// to another address registers again once its link is lost.
//
// Thread contract: MaintainConnection, UDPMessage and the senders run on the
// manager's main loop thread with JobLock held. The connection thread runs
// Run and its dialogue. State and ThreadMode are atomics; Client is guarded
// by a small lock of its own (never held across network I/O) so that
// CancelDialogue may close it from another thread. The link timer
// (StateTimer) is started by the dialogue's thread too, while the main loop
// may set it for a report: every use of it goes through the members below,
// under the lock the state carries (taken for that use alone, with no other
// lock taken inside it). A connection is deleted only after its thread has
// ended.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "g_inet.h"
#include "g_packet.h"
#include "g_packet_records.h"
#include "g_thread.h"
#include "nr_handoff.h"
#include "nr_mgr_server.h"
#include "nr_plugin.h"

class TheNetworkManager;
class TheServerManager;
class TCPClient;
class UDPClient;
class nrSysLog;

// Link states of a server as the manager sees it (a connection's State).
// The server core keeps link states of its own, with other meanings, in
// SrvLink.
namespace MgrLink {
enum State : uint16_t {
    Lost = 0,
    Alive = 1,
    Pinged = 2,
    Tcp = 3,
    New = 4,
    Rejected = 5,
};
}  // namespace MgrLink

// Thread modes.
enum : uint32_t {
    SRVTHREAD_NONE = 0,
    SRVTHREAD_HANDOFF = 1,
    SRVTHREAD_REGISTER = 2,
};

// Limits of the dialogues (ms).
constexpr unsigned int kSrvDialogueWait = 30000;
constexpr unsigned int kSrvResponseWait = 600000;
// Longest connection information and module list a server may send.
constexpr uint32_t kSrvInfoMaxLength = 0x9FFFFF;
// Link timer right after construction.
constexpr unsigned int kSrvFirstLinkTimer = 2000;

// A job-complete or job-error report as the manager reads it from the
// datagram: the job's handle, its task block (count already clamped, unused
// entries kSrvNoTask) and, for a job error, the text.
struct tagJobBLOCK {
    tagTASKBLOCK Block;
    uint32_t JobHandle;
    char Text[kPacketDataSize];
};

// The server's verdict on a job hand-off (tag_NEWJOBRESPONSE, NJR_* bits)
// is defined for both ends and for plug-ins in nr_plugin.h.

// Its wire form and the refusal texts are in nr_handoff.h.

class ServerConnection : public MachineState, public SimpleThread {
public:
    ServerConnection(TheServerManager* server, TheNetworkManager* manager);
    // Does not stop a running thread: the owner ends the dialogue first
    // (CancelDialogue, then wait while InThread).
    ~ServerConnection() override;

    ServerConnection(const ServerConnection&) = delete;
    ServerConnection& operator=(const ServerConnection&) = delete;

    bool CanTalk() const;
    // The link timer, from either thread.
    void SetLinkTimer(unsigned int limitMs)
    {
        SimpleLockGuard hold(*this);
        SetTimer(limitMs);
    }
    void RestartLinkTimer()
    {
        SimpleLockGuard hold(*this);
        StateTimer.StartTimer();
    }
    bool LinkTimedOut()
    {
        SimpleLockGuard hold(*this);
        return StateTimer.IsTimeout();
    }
    bool Send(GPacket& packet, bool force);
    bool Acknowledge(char code);
    bool Ping();
    bool ShutDown();
    bool EndJob();
    bool AssignTask(const tagTASKBLOCK& block);
    bool InThread();
    void StartThread(uint32_t mode);
    bool MaintainConnection();
    bool UDPMessage(GInboundPacket& packet);

    // Whether a datagram from that address may speak for this server.
    bool AcceptsFrom(const GInetAddress& from) const;
    // The address of the server's datagrams (Peer's address; main loop).
    const GInetAddress& PeerAddress() const { return Peer.From(); }
    // The server's address and TCP port as they were when the dialogue's
    // thread was started: the thread's own copy, which later datagrams
    // (the main loop rewrites Peer and the port) do not touch.
    const GInetAddress& DialoguePeer() const { return m_dialoguePeer; }
    unsigned short DialoguePort() const { return m_dialoguePort; }
    // Makes Peer's address the server's registered address.
    void MarkRegistered();
    bool HasRegisteredAddress() const { return m_registered.Family() != 0; }
    const GInetAddress& RegisteredAddress() const { return m_registered; }

    // Closes the TCP connection of a running dialogue (any thread), so that
    // the dialogue ends at its next wait.
    void CancelDialogue();
    // Waits until the thread has ended, at most limitMs; true when it has.
    bool WaitThreadEnd(unsigned int limitMs);

    // The connection thread.
    void Run() override;

    // ---- fields ----
    TCPClient* Client = nullptr;
    std::atomic<bool> EndedDuringTransfer{false};
    tag_GMAC ManagerMac{};
    UDPClient* Socket = nullptr;
    GInboundPacket Peer;
    TheNetworkManager* Manager = nullptr;
    TheServerManager* Server = nullptr;
    nrSysLog* Log = nullptr;
    std::atomic<uint32_t> ThreadMode{0};

private:
    void CloseClient();

    SimpleLock m_clientLock;
    bool m_cancelled = false;   // CancelDialogue came (m_clientLock)
    GInetAddress m_registered;   // empty until the first registration
    GInetAddress m_dialoguePeer;
    unsigned short m_dialoguePort = 0;
};
