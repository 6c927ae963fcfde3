// The accept loop of the manager port: a session for each accepted
// connection, or one refusal line.
#include "nr_mgr_accept.h"

#include <sys/socket.h>

#include <cerrno>
#include <memory>
#include <string>

#include "g_sessionshare.h"
#include "g_sockops.h"
#include "g_tcp.h"
#include "nr_api_res.h"
#include "nr_mgr.h"
#include "nr_mgr_get.h"
#include "nr_mgr_protocol.h"
#include "nr_mgr_rights.h"
#include "nr_mgr_session.h"
#include "nr_peer_log.h"

#define MGR_LOG(...)                                 \
    do {                                             \
        if (nrSysLog* log_ = m_manager.SysLog())     \
            log_->Log(__VA_ARGS__);                  \
    } while (0)

namespace {

constexpr int kAcceptFailureLimit = 4;
// Wait before the next accept when no descriptor is left.
constexpr int kNoRoomWaitMs = 100;

}  // namespace

MgrAcceptLoop::MgrAcceptLoop(TheNetworkManager& manager, int sessionSlots)
    : m_manager(manager), m_sessionSlots(sessionSlots)
{
}

bool MgrAcceptLoop::Run()
{
    TCPServer* listener = m_manager.Listener.load();
    int failures = 0;
    while (!m_manager.StopRequested) {
        MGR_LOG(NRLOG_DEBUGEX, "ThrottleUp: sem count: %d", m_manager.SessionThrottle.Count());
        gWakePipe::WaitResult w = m_wake.Wait(listener->Descriptor(), -1);
        if (w == gWakePipe::Woken) {
            m_wake.Drain();
            continue;   // the loop looks at the stop flag
        }
        int fd = -1;
        int error = 0;
        sockaddr_storage peer{};
        if (w == gWakePipe::Ready) {
            socklen_t length = sizeof peer;
            fd = gsock::Accept(listener->Descriptor(), &peer, &length);
            error = fd < 0 ? errno : 0;
        } else {
            error = errno;
        }
        if (fd < 0) {
            // A connection that vanished before it was taken is no failure.
            if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR || error == ECONNABORTED)
                continue;
            // No descriptor or memory for it now: the connection waits in
            // the backlog until something is given back.
            if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
                if (m_wake.Wait(-1, kNoRoomWaitMs) == gWakePipe::Woken)
                    m_wake.Drain();
                continue;
            }
            m_manager.ListenerError = error;
            if (++failures >= kAcceptFailureLimit) {
                MGR_LOG(NRLOG_ERROR, "TCP listening socket failure.");
                m_manager.SocketError = true;
                return m_manager.SocketError;
            }
            continue;
        }
        failures = 0;
        StartSession(fd, peer);
    }
    return m_manager.SocketError;
}

bool MgrAcceptLoop::StartSession(int fd, const sockaddr_storage& peer)
{
    // What a connection makes this loop log is tallied (nr_peer_log.h).
    nrPeerLogScope peerLines;
    auto address = std::make_unique<GInetAddress>(peer);
    const std::string text = address->Address() ? address->Address() : "";
    nrSetPeerLogPeer(text);

    // The peer's share of the sessions. A connection of this very process
    // (the node server) is not counted.
    bool counted = false;
    // Who the peer is, looked up now, while its socket is the one that
    // connected.
    const MgrPeerFacts facts = MgrVerifyPeer(fd);
    if (!facts.thisProcess) {
        MgrPeerShare::Outcome share = m_peerShare.Take(*address);
        if (share != MgrPeerShare::Taken) {
            m_manager.CountBadPacket();
            MGR_LOG(share == MgrPeerShare::RefusedFirst ? NRLOG_WARNING : NRLOG_DEBUG, 1701, text.c_str(),
                    m_peerShare.Limit());
            Refuse(fd, 1700);
            return false;
        }
        counted = true;
    }
    // Every session taken: "busy" at once, the open sessions go on. Only
    // this loop takes units, so a unit seen free stays free until taken.
    CountingLock& throttle = m_manager.SessionThrottle;
    if (throttle.Count() <= 0) {
        if (counted)
            m_peerShare.Give(*address);
        m_manager.CountBadPacket();
        MGR_LOG(m_busyLogged ? NRLOG_DEBUG : NRLOG_WARNING, 1703, text.c_str(), m_sessionSlots);
        m_busyLogged = true;
        Refuse(fd, 1702);
        return false;
    }
    throttle.Lock();
    m_busyLogged = false;

    // The session owns the address from here; a session whose thread never
    // starts is deleted here, with its address.
    const GInetAddress shareAddress = *address;
    std::unique_ptr<ManagerTCPSession> session;
    try {
        session = std::make_unique<ManagerTCPSession>(fd, &m_manager, std::move(address));
    } catch (...) {
        session.reset();
    }
    if (!session) {
        if (counted)
            m_peerShare.Give(shareAddress);
        gsock::Close(fd);
        throttle.Unlock();
        MGR_LOG(NRLOG_ERROR, "Error starting client session.");
        return false;
    }
    if (counted)
        session->CountedInShare(shareAddress);
    session->peerFacts = facts;
    // Listed before its thread starts, so that the full close sees every
    // session that may still run; started under the list's lock, so that
    // the cleaner never takes a session whose thread is not yet marked
    // active for a finished one. Once listed, the list owns it (the
    // manager's SessionCleaner deletes it).
    bool started = false;
    {
        LockedList<ManagerTCPSession*, false>& sessions = m_manager.Sessions;
        SimpleLockGuard guard(sessions);
        ManagerTCPSession* listed = session.get();
        sessions.Add(&listed, 1);
        started = listed->Start();
        if (started) {
            session.release();
        } else {
            for (int i = 0; i < sessions.Count(); ++i) {
                if (sessions[i] == listed) {
                    sessions.Delete(i, 1);
                    break;
                }
            }
        }
    }
    if (!started) {
        MGR_LOG(NRLOG_ERROR, "Error starting client session.");
        // The thread never ran: the session, its unit and its share go
        // back here.
        if (counted)
            m_peerShare.Give(shareAddress);
        session.reset();
        throttle.Unlock();
        return false;
    }
    return true;
}

void MgrAcceptLoop::Refuse(int fd, int messageId)
{
    const char* text = nullptr;
    if (nrResourceMgr* res = nrResManager())
        text = res->GetString(messageId);
    gsock::RefuseWithLine(fd, MgrReplyLine(MGR_REFUSED, text != nullptr ? text : "Connection refused."));
}
