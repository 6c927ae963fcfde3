// nr_mgr_accept.h: the accept loop of the manager port.
//
// StartManager runs it in the caller's thread: it waits in poll on the
// listener and on its wake pipe, gives each accepted connection a client
// session (ManagerTCPSession) unless the peer already holds its share of
// the sessions or every session unit of SessionThrottle is taken, and
// answers a refused connection with one refusal line.
//
// Thread contract: Run, StartSession and Refuse belong to the accept loop's
// thread. Wake() is the pipe that any thread (and, through its descriptor, a
// signal handler) writes to so that the loop looks at the stop flag;
// PeerShare() locks itself; the port and the running flag are atomic.
#pragma once

#include <sys/socket.h>

#include <atomic>

#include "g_wakepipe.h"
#include "nr_mgr_access.h"

class TheNetworkManager;

class MgrAcceptLoop {
public:
    // `sessionSlots`: the session units of the manager's SessionThrottle.
    MgrAcceptLoop(TheNetworkManager& manager, int sessionSlots);

    MgrAcceptLoop(const MgrAcceptLoop&) = delete;
    MgrAcceptLoop& operator=(const MgrAcceptLoop&) = delete;

    gWakePipe& Wake() { return m_wake; }
    MgrPeerShare& PeerShare() { return m_peerShare; }
    int SessionSlots() const { return m_sessionSlots; }
    // The listening port in use (0 before the listener was bound).
    unsigned short ListenPort() const { return m_listenPort.load(); }
    void SetListenPort(unsigned short port) { m_listenPort.store(port); }
    // True while StartManager is inside the loop (or about to enter it).
    bool Running() const { return m_running.load(); }
    void SetRunning(bool running) { m_running.store(running); }

    // Accepts connections on the manager's Listener until StopRequested;
    // the manager's SocketError (true after repeated listener failures).
    bool Run();
    // Starts the session of an accepted connection, or refuses it at once
    // (its address holds its share, or every session is taken); false when
    // no session runs for it.
    bool StartSession(int fd, const sockaddr_storage& peer);
    // Answers a connection that gets no session with the refusal line of
    // `messageId` and closes it, without waiting for the peer.
    void Refuse(int fd, int messageId);

private:
    TheNetworkManager& m_manager;
    gWakePipe m_wake;
    MgrPeerShare m_peerShare;
    const int m_sessionSlots;
    std::atomic<unsigned short> m_listenPort{0};
    std::atomic<bool> m_running{false};
    // A "busy" refusal was logged since a session was last started.
    bool m_busyLogged = false;
};
