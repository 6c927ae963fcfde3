// Manager connections: the session thread, the dialogue loop and its
// dispatch, the peer check, the reaping of finished sessions and the remote
// console.
#include "nr_srv_session.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "g_sysinfo.h"
#include "g_timer.h"
#include "g_wakepipe.h"
#include "nr_api_res.h"
#include "nr_server.h"
#include "nr_srv.h"
#include "nr_srv_sys.h"

namespace {

// The bytes 1..3 of every command word of the dialogue (CMD_BASE, little-
// endian): a packet never starts with a 0 that is not followed by them.
constexpr unsigned char kCmdTail[3] = {0x73, 0x75, 0x47};
// Stray bytes skipped in front of one packet at most.
constexpr int kResyncLimit = 16;
// How often the configured manager's name is looked up again at most (ms).
constexpr unsigned int kResolveInterval = 60000;

const char* Text(const GInetAddress* address)
{
    return address && address->Address() ? address->Address() : "";
}

}  // namespace

// ---- ServerTCPSession ------------------------------------------------------

ServerTCPSession::ServerTCPSession(int descriptor, TheNetworkServer* server, GInetAddress* peer)
    : TCPSession(descriptor), m_Server(server), m_Peer(peer)
{
    m_Wake.Open();
}

ServerTCPSession::~ServerTCPSession()
{
    DisableRemoteConsole();
    EndSocket();
    delete m_Peer;
    m_Peer = nullptr;
}

void ServerTCPSession::Run()
{
    try {
        m_Server->TcpThread(this, m_Peer);
    } catch (...) {
        if (m_Server->SysLog())
            m_Server->SysLog()->Log(NRLOG_WARNING, 1212);
    }
    DisableRemoteConsole();
    // The manager sees the end of the dialogue now: the descriptor itself
    // goes when the main loop reaps the session, which may sleep for as
    // long as its wait for work.
    gShutdownSocket(Descriptor());
    delete m_Peer;
    m_Peer = nullptr;
    ConnectionHandler* handler = m_Server->m_pHandler;
    if (handler && handler->LinkState() == SrvLink::TcpDialogue) {
        handler->ResetTimer();
        handler->SetLinkState(SrvLink::Up);
        m_Server->SendLastStatus();
    }
}

void ServerTCPSession::Abort()
{
    m_Aborted = true;
    gShutdownSocket(Descriptor());
    m_Wake.Wake();
}

int ServerTCPSession::Message(unsigned int level, char* text)
{
    if (m_Console.load())
        QueueLine(level, text);
    return 0;
}

void ServerTCPSession::QueueLine(unsigned int level, const char* text)
{
    char head[16];
    std::snprintf(head, sizeof head, "%08d ", static_cast<int>(level));
    std::string line = head;
    line += text ? text : "";
    line += '\n';
    {
        GMutexGuard guard(m_QueueLock);
        if (m_Queue.size() >= kConsoleQueueLimit) {
            m_Dropped++;
            return;
        }
        m_Queue.push_back(std::move(line));
    }
    m_Wake.Wake();
}

void ServerTCPSession::FlushConsole()
{
    for (;;) {
        std::string line;
        {
            GMutexGuard guard(m_QueueLock);
            if (m_Queue.empty())
                return;
            line = std::move(m_Queue.front());
            m_Queue.pop_front();
        }
        Write(line.data(), static_cast<unsigned int>(line.size()), kSrvDialogueLimit);
    }
}

bool ServerTCPSession::EnableRemoteConsole()
{
    if (m_Console.exchange(true))
        return false;
    // The cache stays locked until the session is registered with the log:
    // a line reaches the cache either before the replay (and is replayed) or
    // after the registration (and comes through Message), never neither.
    LockedList<tag_LogCache*, true>& cache = m_Server->m_MessageCache;
    SimpleLockGuard guard(cache);
    for (int i = 0; i < cache.Count(); ++i)
        if (cache[i])
            QueueLine(cache[i]->Level, cache[i]->Text);
    if (nrSysLog* log = m_Server->SysLog())
        log->AddCallBack(this);
    return true;
}

bool ServerTCPSession::DisableRemoteConsole()
{
    if (!m_Console.exchange(false))
        return false;
    if (nrSysLog* log = m_Server->SysLog())
        log->RemoveCallBack(this);
    return true;
}

bool ServerTCPSession::ReadExact(unsigned char* buffer, size_t length, bool first)
{
    size_t got = 0;
    unsigned int start = gTimerNow();
    while (got < length) {
        if (m_Console.load())
            FlushConsole();
        if (m_Aborted.load())
            return false;
        int limit = -1;
        if (!first || got > 0) {
            Timer timer;
            timer.start = start;
            unsigned int elapsed = timer.Elapsed();
            if (elapsed >= kSrvDialogueLimit)
                return false;
            limit = static_cast<int>(kSrvDialogueLimit - elapsed);
        }
        gWakePipe::WaitResult wait = m_Wake.Wait(Descriptor(), limit);
        if (wait == gWakePipe::Woken) {
            m_Wake.Drain();
            continue;
        }
        if (wait == gWakePipe::TimedOut)
            return false;
        if (wait == gWakePipe::Failed)
            return false;
        int n = Read(buffer + got, static_cast<unsigned int>(length - got));
        if (n <= 0)
            return false;
        got += static_cast<size_t>(n);
        start = gTimerNow();
    }
    return true;
}

bool ServerTCPSession::ReadPacket(GPacket& packet)
{
    unsigned char bytes[kPacketSize];
    if (!ReadExact(bytes, 4, true))
        return false;
    // A stray byte in front of a packet (the 0 the manager sends after its
    // acknowledgement of a record it could not read) is skipped.
    for (int skipped = 0; bytes[0] == 0 && std::memcmp(bytes + 1, kCmdTail, 3) != 0; ++skipped) {
        if (skipped >= kResyncLimit)
            break;
        std::memmove(bytes, bytes + 1, 3);
        if (!ReadExact(bytes + 3, 1, false))
            return false;
    }
    if (!ReadExact(bytes + 4, kPacketSize - 4, false))
        return false;
    // The command word decides; the checksum is not looked at.
    packet.FromWire(bytes, sizeof bytes);
    return true;
}

// ---- the dialogue ------------------------------------------------------------

void TheNetworkServer::TcpThread(ServerTCPSession* session, GInetAddress* peer)
{
    // The peer is checked before anything else, so that a refused peer
    // cannot touch the link to the manager.
    if (!ValidateClient(peer)) {
        session->SendNack();
        if (m_pLog)
            m_pLog->Log(NRLOG_WARNING, 1215, Text(peer));
        return;
    }
    ConnectionHandler* handler = m_pHandler;
    if (!handler)
        return;
    handler->ResetTimer();
    handler->SetLinkState(SrvLink::TcpDialogue);
    uint16_t linkAtAccept = session->LinkAtAccept();
    {
        SimpleLockGuard guard(m_RecordLock);
        if (m_pServer)
            m_pServer->Server()->NetworkStatus.TcpRequests++;
    }
    if (m_pLog)
        m_pLog->Log(NRLOG_DEBUG, "Manager connection from %s.", Text(peer));
    session->SendAck();
    // With manager search and no manager yet, only the registration
    // dialogue may run.
    bool registrationOnly = AwaitingManager();

    GPacket packet;
    for (;;) {
        if (!session->ReadPacket(packet)) {
            session->DisableRemoteConsole();
            if (m_pLog)
                m_pLog->Log(NRLOG_DEBUG, 1456);
            m_Event.set();
            return;
        }
        unsigned int command = packet.command;
        if (registrationOnly && command != CMD_SEND_CONNECTION_INFO && command != CMD_SEND_MODULE_INFO &&
            command != CMD_REG_ACCEPTED && command != CMD_REG_REJECTED)
            command = 0;   // refused below like an unknown word
        switch (command) {
        case CMD_REG_ACCEPTED:
            session->SendAck();
            handler->HandleRegAccepted(peer);
            m_Event.set();
            return;
        case CMD_NEW_JOB:
            HandleNewJob(session, peer);
            m_Event.set();
            break;
        case CMD_SEND_CONNECTION_INFO:
            HandleRegistration(session, peer);
            m_Event.set();
            break;
        case CMD_REG_REJECTED:
            if (m_pLog)
                m_pLog->Log(NRLOG_ERROR, 1457, Text(peer));
            handler->HandleRegRejected();
            handler->SetLinkState(SrvLink::Down);
            m_Event.set();
            return;
        case CMD_REMOTE_CONSOLE:
            handler->SetLinkState(linkAtAccept);
            if (session->EnableRemoteConsole()) {
                if (m_pLog)
                    m_pLog->Log(NRLOG_INFO, 1494, Text(peer));
                m_Event.set();
                break;
            } else {
                const char* format = nrResManager() ? nrResManager()->GetString(1493) : nullptr;
                char text[512];
                std::snprintf(text, sizeof text, format ? format : "%s", Text(peer));
                session->Write(text);
                return;
            }
        case CMD_SEND_MODULE_INFO:
            HandleModIDInfo(session, peer);
            break;
        default:
            if (m_pLog)
                m_pLog->Log(NRLOG_ERROR, 1458, static_cast<int>(packet.command), Text(peer));
            session->SendNack();
            break;
        }
    }
}

// ---- the peer check ------------------------------------------------------------

void TheNetworkServer::ResolveManager()
{
    m_ManagerAddrs.clear();
    m_ManagerIsLocal = IsLocalName(m_Settings.ManagerName);
    if (m_ManagerIsLocal) {
        // The manager runs on this host: any of its own addresses.
        std::vector<std::string> own;
        try {
            gGetAdapterIPs(own);
        } catch (...) {
            own.clear();   // loopback peers are still recognised
        }
        for (const std::string& text : own) {
            std::vector<GInetAddress> found;
            if (SrvResolveAll(text.c_str(), found))
                m_ManagerAddrs.insert(m_ManagerAddrs.end(), found.begin(), found.end());
        }
    } else {
        SrvResolveAll(m_Settings.ManagerName, m_ManagerAddrs);
    }
    m_ResolvedAt = gTimerNow();
    m_Resolved = true;
}

bool TheNetworkServer::IsManagerAddress(const GInetAddress& peer)
{
    GInetAddress address = SrvUnmapped(peer);
    if (m_Settings.AutoSearch != 0)
        return m_HaveAcceptedManager && SrvUnmapped(m_AcceptedManager) == address;

    if (!m_Resolved)
        ResolveManager();
    if (IsResolvedManager(address))
        return true;
    // The name may point elsewhere now; look it up again now and then.
    Timer since;
    since.start = m_ResolvedAt;
    if (since.Elapsed() < kResolveInterval)
        return false;
    ResolveManager();
    return IsResolvedManager(address);
}

bool TheNetworkServer::IsResolvedManager(const GInetAddress& address)
{
    if (m_ManagerIsLocal && SrvIsLoopback(address))
        return true;
    for (const GInetAddress& known : m_ManagerAddrs)
        if (known == address)
            return true;
    return false;
}

bool TheNetworkServer::ValidateClient(GInetAddress* peer)
{
    if (!peer)
        return false;
    SimpleLockGuard guard(m_ManagerLock);
    if (m_Settings.AutoSearch != 0 && !m_HaveAcceptedManager)
        return true;   // the registration dialogue of a manager found by search
    return IsManagerAddress(*peer);
}

bool TheNetworkServer::ValidateClient(GInboundPacket* packet)
{
    if (!packet)
        return false;
    SimpleLockGuard guard(m_ManagerLock);
    return IsManagerAddress(packet->From());
}

bool TheNetworkServer::AwaitingManager()
{
    SimpleLockGuard guard(m_ManagerLock);
    return m_Settings.AutoSearch != 0 && !m_HaveAcceptedManager;
}

void TheNetworkServer::SetAcceptedManager(const GInetAddress* address)
{
    SimpleLockGuard guard(m_ManagerLock);
    if (address) {
        m_AcceptedManager = *address;
        m_HaveAcceptedManager = true;
    } else {
        m_AcceptedManager.Reset();
        m_HaveAcceptedManager = false;
    }
}

void TheNetworkServer::SessionCleaner()
{
    SimpleLockGuard guard(m_Sessions);
    for (int i = 0; i < m_Sessions.Count();) {
        ServerTCPSession* session = m_Sessions[i];
        if (session && session->ThreadActive()) {
            ++i;
            continue;
        }
        delete session;
        m_Sessions.Delete(i, 1);
    }
}
