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

    // Who the peer is, looked up now, while its socket is the one that
    // connected; the same cost whatever others hold.
    const MgrPeerFacts facts = MgrVerifyPeer(fd);
    // A local peer's lines are tallied under its account, whatever address
    // it binds: an account with many addresses is one peer.
    nrSetPeerLogPeer(MgrPeerLogKey(facts, text));
    // Its share of the sessions: a local peer's by its account, a remote
    // one's by its address and network; root's and the manager's own
    // connections are held to none.
    gSessionShare::Ticket ticket;
    const MgrPeerShare::Outcome share = m_peerShare.Take(facts, peer, ticket);
    if (share != MgrPeerShare::Taken) {
        m_manager.CountBadPacket();
        const bool first = share == MgrPeerShare::RefusedFirst;
        if (share == MgrPeerShare::NetworkFull) {
            MGR_LOG(NRLOG_WARNING, 1709, text.c_str(), m_peerShare.NetworkLimit());
            Refuse(fd, 1708);
        } else if (share == MgrPeerShare::OthersFull) {
            MGR_LOG(NRLOG_WARNING, 1711, text.c_str(), m_sessionSlots - m_peerShare.Reserved(),
                    "root and the manager's own connections");
            Refuse(fd, 1710);
        } else if (facts.local) {
            const std::string who = facts.hasUid ? "local account " +
                                                       (facts.verifiedName.empty() ? std::string("uid ")
                                                                                   : facts.verifiedName + " uid ") +
                                                       std::to_string(facts.uid)
                                                 : std::string("local peers of unknown account");
            MGR_LOG(first ? NRLOG_WARNING : NRLOG_DEBUG, 1707, who.c_str(), text.c_str(), m_peerShare.Limit());
            Refuse(fd, 1706);
        } else {
            MGR_LOG(first ? NRLOG_WARNING : NRLOG_DEBUG, 1701, text.c_str(), m_peerShare.Limit());
            Refuse(fd, 1700);
        }
        return false;
    }
    // Every session taken: "busy" at once, the open sessions go on. Only
    // this loop takes units, so a unit seen free stays free until taken.
    CountingLock& throttle = m_manager.SessionThrottle;
    if (throttle.Count() <= 0) {
        ticket.Release();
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
    std::unique_ptr<ManagerTCPSession> session;
    try {
        session = std::make_unique<ManagerTCPSession>(fd, &m_manager, std::move(address));
    } catch (...) {
        session.reset();
    }
    if (!session) {
        ticket.Release();
        gsock::Close(fd);
        throttle.Unlock();
        MGR_LOG(NRLOG_ERROR, "Error starting client session.");
        return false;
    }
    if (ticket.Held())
        session->CountedInShare(std::move(ticket));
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
