// nr_mgr_srvconn.cpp: the link to one server: link states, pings, the
// datagrams the manager sends, the dispatch of the server's datagrams and
// the connection thread.
#include "nr_mgr_srvconn.h"

#include <cstring>

#include "g_packet_data.h"
#include "g_tcp.h"
#include "g_udp.h"
#include "nr_api_log.h"
#include "nr_mgr.h"
#include "nr_mgr_update.h"

namespace {

tagPACKET EmptyRecord()
{
    tagPACKET record;
    std::memset(&record, 0, sizeof record);
    return record;
}

// A task block read from a datagram: the count clamped to 59, the entries
// past it marked unused.
void ReadBlock(const GPacket& packet, tagTASKBLOCK& block)
{
    gReadTaskBlock(packet, &block);
    if (block.Count > kTaskBlockMax)
        block.Count = kTaskBlockMax;
    for (uint32_t i = block.Count; i < kTaskBlockMax; ++i)
        block.Tasks[i] = kSrvNoTask;
}

}  // namespace

// ---- ServerConnection ---------------------------------------------------------

ServerConnection::ServerConnection(TheServerManager* server, TheNetworkManager* manager)
    : Peer(EmptyRecord(), GInetAddress()), Manager(manager), Server(server)
{
    SetLinkTimer(kSrvFirstLinkTimer);
    State = MgrLink::Lost;
    Counter = 1;
    if (manager) {
        Socket = manager->DatagramClient;
        Log = manager->SysLog();
        ManagerMac = manager->Settings().ManagerMAC;
    }
}

ServerConnection::~ServerConnection() = default;

bool ServerConnection::CanTalk() const
{
    uint16_t state = State.load();
    return state == MgrLink::Alive || state == MgrLink::Pinged;
}

bool ServerConnection::Send(GPacket& packet, bool force)
{
    if (!force && !CanTalk())
        return false;
    if (!Socket && Manager)
        Socket = Manager->DatagramClient;
    if (!Socket || Peer.From().Family() == 0)
        return false;
    try {
        GInetAddress to(Peer.From());
        return Socket->SendTo(to, packet, NRLOG_ERROR) != 0;
    } catch (int error) {
        if (Log)
            Log->Log(NRLOG_ERROR, 1154, error, Server->Name());
        return false;
    }
}

bool ServerConnection::Acknowledge(char code)
{
    GPacket packet = gMakeAck(&ManagerMac, code);
    return Send(packet, false);
}

bool ServerConnection::Ping()
{
    if (Log)
        Log->Log(NRLOG_DEBUGEX, 1192, Server->Name());
    GPacket packet(CMD_PING, &ManagerMac, nullptr, 0);
    return Send(packet, false);
}

bool ServerConnection::ShutDown()
{
    // A server in a dialogue with us (registering, taking a job) is told
    // too: its dialogue is cut, and without the word it would wait for the
    // manager's silence to time out before it registers again.
    const uint16_t state = State.load();
    if (state == MgrLink::Lost || state == MgrLink::Rejected)
        return true;
    if (Log)
        Log->Log(NRLOG_DEBUG, 1193, Server->Name());
    GPacket packet(CMD_SHUTDOWN, &ManagerMac, nullptr, 0);
    return Send(packet, true);
}

bool ServerConnection::EndJob()
{
    if (Log)
        Log->Log(NRLOG_DEBUG, 1194, Server->Name());
    GPacket packet(CMD_END_JOB, &ManagerMac, nullptr, 0);
    bool sent = Send(packet, true);
    if (State.load() == MgrLink::Tcp)
        EndedDuringTransfer.store(true);
    return sent;
}

bool ServerConnection::AssignTask(const tagTASKBLOCK& block)
{
    GPacket packet = gMakeTaskBlock(CMD_ASSIGN_TASK, &ManagerMac, block);
    return Send(packet, false);
}

bool ServerConnection::InThread()
{
    return ThreadMode.load() != SRVTHREAD_NONE || ThreadActive();
}

void ServerConnection::StartThread(uint32_t mode)
{
    State = MgrLink::Tcp;
    ThreadMode.store(mode);
    EndedDuringTransfer.store(false);
    m_dialoguePeer = Peer.From();
    m_dialoguePort = Server->ServerTcpPort;
    {
        SimpleLockGuard guard(m_clientLock);
        m_cancelled = false;
    }
    if (!Start()) {
        // No thread could be made: the dialogue ends at once, as a lost link.
        ThreadMode.store(SRVTHREAD_NONE);
        State = MgrLink::Lost;
        if (Log)
            Log->Log(NRLOG_ERROR, 1197, errno, Server->Name());
    }
}

bool ServerConnection::MaintainConnection()
{
    switch (State.load()) {
    case MgrLink::Lost:
        Server->DeadServer();
        return false;

    case MgrLink::Alive:
        if (!LinkTimedOut())
            return true;
        if (Ping()) {
            SetLinkTimer(Manager ? static_cast<unsigned int>(Manager->GetTimeSettings().FastTimeout)
                             : 4000u);
            State = MgrLink::Pinged;
            Counter = static_cast<uint16_t>(Manager ? Manager->GetTimeSettings().AckRetries : 6);
            return true;
        }
        if (Log)
            Log->Log(NRLOG_ERROR, 1199, Server->Name());
        State = MgrLink::Lost;
        return false;

    case MgrLink::Pinged: {
        if (!LinkTimedOut())
            return true;
        uint16_t old = Counter;
        Counter = static_cast<uint16_t>(old - 1);
        if (old != 0) {
            RestartLinkTimer();
            Ping();
            return true;
        }
        if (Log)
            Log->Log(NRLOG_ERROR, 1198, Server->Name());
        State = MgrLink::Lost;
        Server->UpdateServer(UPDATE_SERVER);
        Server->UpdateServer(UPDATE_SERVER_DEAD);
        return false;
    }

    case MgrLink::Tcp:
    case MgrLink::New:
        return false;

    case MgrLink::Rejected:
        return true;

    default:
        return false;
    }
}

bool ServerConnection::AcceptsFrom(const GInetAddress& from) const
{
    if (HasRegisteredAddress())
        return from == m_registered;
    // Not registered yet: the address of the pending registration.
    return Peer.From().Family() == 0 || from == Peer.From();
}

void ServerConnection::MarkRegistered()
{
    m_registered = Peer.From();
}

bool ServerConnection::UDPMessage(GInboundPacket& packet)
{
    const GPacket& data = packet.Packet();
    uint16_t link = State.load();

    if (!AcceptsFrom(packet.From())) {
        // Another address speaks for this server. Only a new registration of
        // a server whose link is down may move it (the dialogue then goes to
        // the new address and must succeed there).
        bool moveAllowed = data.command == CMD_REGISTER && !InThread() &&
                           (link == MgrLink::Lost || link == MgrLink::Rejected);
        if (!moveAllowed) {
            if (Log) {
                const char* from = packet.From().Address();
                const char* known = HasRegisteredAddress() ? m_registered.Address()
                                                           : Peer.From().Address();
                Log->Log(NRLOG_DEBUG, 1590, Server->Name(), from ? from : "",
                         known ? known : "");
            }
            if (Manager)
                Manager->CountBadPacket();
            return false;
        }
    }

    // The outcome of a dialogue that has ended is applied before the
    // server's next report is looked at.
    Server->ApplyDialogue();
    link = State.load();

    Peer = data;
    static_cast<GInetAddress&>(Peer) = packet.From();

    if (link == MgrLink::Lost) {
        if (data.command == CMD_ACKNOWLEDGE && gReadAck(data) == ACK_PING)
            return true;
        if (data.command != CMD_REGISTER) {
            if (Log)
                Log->Log(NRLOG_DEBUG, 1200, Server->Name());
            return false;
        }
    }

    switch (data.command) {
    case CMD_ACKNOWLEDGE:
        switch (gReadAck(data)) {
        case ACK_BLOCK_ACCEPTED:
            Server->HandleAckNewTask();
            break;
        case ACK_BLOCK_REFUSED:
            Server->HandleTaskError(ERR_REFUSED, nullptr);
            break;
        case ACK_APP_UP:
            if (Server->State.State.load() == SRV_SENDING_JOB && InThread())
                Server->AppUpEarly = true;   // replayed when the hand-off is applied
            else
                Server->HandleAppIsUp();
            break;
        case ACK_APP_DOWN:
            Server->HandleAppIsDown();
            break;
        case ACK_JOB_CLEARED:
            Server->HandleClearServerJob();
            break;
        default:
            break;
        }
        break;

    case CMD_REGISTER: {
        char name[kRegisterNameMax + 1];
        unsigned short port = 0;
        gReadRegister(data, name, sizeof name, &port);
        if (port == 0 && Manager)
            port = static_cast<unsigned short>(Manager->GetGeneralSettings().ServerPort);
        Server->ServerTcpPort = port;
        Server->HandleRegistration();
        return true;
    }

    case CMD_UNREGISTER:
        Server->HandleServerDown();
        return true;

    case CMD_PING:
        if (Log)
            Log->Log(NRLOG_DEBUGEX, 1201, Server->Name());
        Acknowledge(ACK_PING);
        break;

    case CMD_TASK_COMPLETE: {
        tagTASKBLOCK block;
        ReadBlock(data, block);
        Server->HandleTaskCompletion(&block);
        break;
    }

    case CMD_TASK_ERROR: {
        char text[kTaskErrorMax + 1];
        gReadTaskError(data, text, sizeof text);
        tagBLOCKOUTCOME outcome;
        const bool told = gReadBlockOutcome(data, &outcome);
        Server->HandleTaskError(ERR_TASK_ERROR, text, false, nullptr, told ? &outcome : nullptr);
        break;
    }

    case CMD_NET_STATUS: {
        tag_QvlNetStatus status;
        gReadNetStatus(data, &status);
        Server->HandleNetworkStatus(&status);
        break;
    }

    case CMD_SIMPLE_MESSAGE: {
        tag_SIMPLEMESSAGE message;
        gReadSimpleMessage(data, &message);
        Server->HandleSimpleMsg(&message);
        break;
    }

    case CMD_JOB_ERROR:
    case CMD_JOB_COMPLETE: {
        tagJobBLOCK record;
        std::memset(&record, 0, sizeof record);
        gReadJobReport(data, &record.JobHandle, &record.Block, record.Text, sizeof record.Text);
        for (uint32_t i = record.Block.Count; i < kTaskBlockMax; ++i)
            record.Block.Tasks[i] = kSrvNoTask;
        tagBLOCKOUTCOME outcome;
        const bool told = data.command == CMD_JOB_ERROR && gReadBlockOutcome(data, &outcome);
        if (data.command == CMD_JOB_ERROR)
            Server->HandleTaskError(ERR_TASK_ERROR, record.Text, true, &record, told ? &outcome : nullptr);
        else
            Server->HandleJobCompletion(&record);
        break;
    }

    default:
        if (Log)
            Log->Log(NRLOG_DEBUG, 1202, static_cast<int>(data.command), Server->Name());
        if (Manager)
            Manager->CountBadPacket();
        return false;
    }

    if (State.load() != MgrLink::Lost) {
        SetLinkTimer(Manager ? static_cast<unsigned int>(Manager->GetTimeSettings().AckTimeout)
                         : 20000u);
        State = MgrLink::Alive;
    }
    return true;
}

// ---- the connection thread ----------------------------------------------------

void ServerConnection::CloseClient()
{
    TCPClient* client;
    {
        SimpleLockGuard guard(m_clientLock);
        client = Client;
        Client = nullptr;
    }
    delete client;
}

void ServerConnection::CancelDialogue()
{
    SimpleLockGuard guard(m_clientLock);
    // A dialogue still connecting has no client yet: it sees the mark as
    // soon as it has one.
    m_cancelled = true;
    if (Client)
        Client->Cancel();
}

bool ServerConnection::WaitThreadEnd(unsigned int limitMs)
{
    unsigned int waited = 0;
    while (InThread()) {
        if (waited >= limitMs)
            return false;
        g_sleepimp(20);
        waited += 20;
    }
    return true;
}

void ServerConnection::Run()
{
    uint32_t mode = ThreadMode.load();
    if (!EndedDuringTransfer.load()) {
        try {
            const char* peer = m_dialoguePeer.Address();
            if (Log)
                Log->Log(NRLOG_DEBUGEX, "Starting TCP connection to %s:%d", peer ? peer : "",
                         static_cast<int>(m_dialoguePort));
            GInetAddress address(m_dialoguePeer);
            address.SetPort(static_cast<short>(m_dialoguePort));
            TCPClient* client = new TCPClient(address);
            {
                SimpleLockGuard guard(m_clientLock);
                Client = client;
                if (m_cancelled)
                    client->Cancel();
            }
            if (mode == SRVTHREAD_HANDOFF)
                Server->AssignNewJob(client);
            else if (mode == SRVTHREAD_REGISTER)
                Server->RegisterNewServer(client);
        } catch (int error) {
            if (!EndedDuringTransfer.load()) {
                if (Log)
                    Log->Log(NRLOG_ERROR, 1197, error, Server->Name());
                State = MgrLink::Lost;
            }
            // The dialogue did not get to report: report a failure so that
            // the main loop settles the server.
            SimpleLockGuard guard(Server->HandOffLock);
            if (mode == SRVTHREAD_HANDOFF && !Server->HandOff.Done) {
                Server->HandOff.Done = true;
                Server->HandOff.Success = false;
                Server->HandOff.SocketError = true;
                Server->HandOff.EndedDuringTransfer = EndedDuringTransfer.load();
            } else if (mode == SRVTHREAD_REGISTER && !Server->Registration.Done) {
                Server->Registration.Done = true;
                Server->Registration.Accepted = false;
            }
        }
    } else {
        SimpleLockGuard guard(Server->HandOffLock);
        if (mode == SRVTHREAD_HANDOFF && !Server->HandOff.Done) {
            Server->HandOff.Done = true;
            Server->HandOff.EndedDuringTransfer = true;
        }
    }

    CloseClient();
    // The main loop reads the link timer as soon as it sees the link alive:
    // the timer is started before the state says so, and a dialogue that set
    // the state itself has started its timer already.
    if (State.load() == MgrLink::Tcp) {
        RestartLinkTimer();
        uint16_t expected = MgrLink::Tcp;
        State.compare_exchange_strong(expected, MgrLink::Alive);
    }
    ThreadMode.store(SRVTHREAD_NONE);
    // The main loop applies the outcome on its next pass: wake it, or that
    // pass waits for the loop's idle second. A job handed over gets its first
    // block then; a server just registered gets work once the report it may
    // have kept while the manager was away has had time to come
    // (kSrvKeptReportWait).
    if ((mode == SRVTHREAD_HANDOFF || mode == SRVTHREAD_REGISTER) && Manager != nullptr)
        Manager->WakeEvent.set();
}
