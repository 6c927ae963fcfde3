// The registration handler: the register datagram and its timers, the
// manager's datagrams, the link time-out, the network status, every datagram
// the server sends to the manager, and the server's half of the TCP
// registration dialogue (server record and module list).
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "g_packet.h"
#include "g_packet_data.h"
#include "g_udp.h"
#include "g_udpsession.h"
#include "nr_api.h"
#include "nr_lists.h"
#include "nr_module_info.h"
#include "nr_plugmgr.h"
#include "nr_server.h"
#include "nr_srv.h"
#include "nr_srv_session.h"
#include "qv_parse.h"

namespace {

// Stands in for the destination until a real address is known, so message 1451 shows this text
// when setting the host or port throws first.
constexpr const char* kAnyManagerText = "##@@$$##@@";

// The multicast group of automatic registration, chosen once per process.
std::mutex g_groupLock;
// Empty means not chosen yet. The first automatic search picks the group by its socket's family,
// and later searches reuse that choice.
std::string g_group;

// The last texts of SendTaskError and SendJobError (one of each per process).
std::mutex g_textLock;
// Kept apart from the job text so that a null text repeats the last error of its own kind. Both
// are empty until a first text arrives.
std::string g_lastTaskError;
std::string g_lastJobError;

// A non-null text replaces the kept one; the kept one is returned.
std::string KeepText(std::string& kept, const char* text)
{
    // The returned copy is built before the guard is released, so another thread cannot change the
    // text halfway through the copy.
    std::lock_guard<std::mutex> guard(g_textLock);
    // An empty string is not null: it replaces the kept text with nothing.
    if (text)
        kept = text;
    return kept;
}

// Writes the length word that precedes a data block in the TCP dialogue, low byte first: 300
// (0x12C) becomes 2C 01 00 00. The array reference makes the compiler reject a buffer of another
// size.
void PutLength(unsigned char (&bytes)[4], uint32_t length)
{
    gPutU32LE(bytes, length);
}

// Cuts the text to size - 1 characters and terminates it; null gives an empty field. The "%s"
// keeps percent signs in the text from being read as a format.
void FillText(char* field, size_t size, const char* text)
{
    std::snprintf(field, size, "%s", text ? text : "");
}

}  // namespace

// ---- ConnectionHandler -----------------------------------------------------

ConnectionHandler::ConnectionHandler(TheNetworkServer* server)
    : m_Socket(nullptr), m_Server(server), m_Log(server ? server->SysLog() : nullptr)
{
    std::memset(&ServerHandle, 0, sizeof ServerHandle);
    if (server && server->ServerRecord())
        ServerHandle = server->ServerRecord()->Handle();
    if (server && server->m_pUdp)
        m_Socket = server->m_pUdp->Socket();
    const SrvLinkTimers& timers = server->m_Timers;
    // Two state machines live here: the handler's own State and timer follow the link, while
    // Registration follows the register datagrams. Each has its own timer and counter.
    SetTimer(timers.RegFirst);
    State = SrvLink::Down;
    Counter = 1;
    m_StatusInterval = timers.StatusInterval;
    m_StatusTimer.limit = m_StatusInterval;
    m_StatusTimer.StartTimer();
    int ack = server->GetTimeSettings().AckTimeout;
    // Three acknowledgement periods may pass before the manager counts as silent, but never less
    // than ManagerTimeoutMin. With AckTimeout 40000 and a minimum of 100000 the limit is 120000;
    // with AckTimeout 20000 it stays 100000. A zero or negative AckTimeout gives 0 here, so the
    // minimum applies.
    unsigned int three = ack > 0 ? 3u * static_cast<unsigned int>(ack) : 0u;
    m_ManagerTimeout = three >= timers.ManagerTimeoutMin ? three : timers.ManagerTimeoutMin;
    Registration.SetTimer(timers.RegFirst);
    // MaintainRegistration does not look at the timer in REG_START, so its first pass registers at
    // once.
    Registration.State = REG_START;
    Registration.Counter = 1;
}

ConnectionHandler::~ConnectionHandler() = default;

// Returns a copy made under the lock, because session threads may replace the address while the
// main loop sends.
GInetAddress ConnectionHandler::ManagerAddress()
{
    SimpleLockGuard guard(m_AddressLock);
    return m_ManagerAddress;
}

// Null forgets the manager, as LinkDown and HandleRegRejected need.
void ConnectionHandler::SetManagerAddress(const GInetAddress* address)
{
    SimpleLockGuard guard(m_AddressLock);
    if (address)
        m_ManagerAddress = *address;
    else
        m_ManagerAddress.Reset();
}

// A link in TcpDialogue does not count as up, so datagrams to the manager are refused while a
// session is in its dialogue.
bool ConnectionHandler::CanTalk()
{
    return State.load() == SrvLink::Up && m_Socket && m_Socket->IsOpen();
}

// Expects an open m_Socket, which Send has checked through CanTalk. A missing address, a failed
// send and an exception all come back as false.
bool ConnectionHandler::SendToManager(GPacket& packet)
{
    GInetAddress to = ManagerAddress();
    if (to.Family() == 0)
        return false;
    try {
        return m_Socket->SendTo(to, packet, 1) > 0;
    } catch (...) {
        return false;
    }
}

// The gate for the datagrams of an established link. Register goes round it, since it has to send
// while the link is still down.
bool ConnectionHandler::Send(GPacket& packet)
{
    if (!CanTalk())
        return false;
    return SendToManager(packet);
}

// Sends one register datagram, either to the configured manager or to the multicast group. The
// result tells only whether the datagram left; the manager's answer arrives later as a TCP session
// that ends in HandleRegAccepted or HandleRegRejected. The error value is set for an unknown name
// or a thrown code, and left alone on the other failures.
bool ConnectionHandler::Register(int& error)
{
    if (!m_Socket || !m_Socket->IsOpen() || !m_Server)
        return false;
    nrCServer* record = m_Server->ServerRecord();
    // Port 0 goes into the datagram when there is no listener.
    unsigned short port = m_Server->m_pListener ? m_Server->m_pListener->Port() : 0;
    GPacket packet = gMakeRegister(&ServerHandle, record ? record->Name() : "", port);
    std::string destination = kAnyManagerText;
    const tagServerSettings& settings = m_Server->Settings();
    // The port is held as a signed short, so 40000 is stored as -25536. The casts to unsigned
    // short further down bring back 40000 for the log.
    short managerPort = m_Server->GetGeneralSettings().ManagerPort;
    nrSysLog* log = m_Server->SysLog();
    try {
        GInetAddress to;
        if (settings.AutoSearch == 0) {
            // A manager on this host is reached at the address of the server's own UDP endpoint,
            // without resolving the name.
            if (IsLocalName(settings.ManagerName) && m_Server->m_pUdp) {
                to.Init(m_Server->m_pUdp->Address(), static_cast<short>(m_Server->m_pUdp->Family()));
            } else {
                // A name that no resolver knows is reported, not replaced by
                // this host (registering here would wait for nobody).
                std::string why;
                if (!nrXmlServerCfg::ManagerNameResolves(settings.ManagerName, why)) {
                    // Logged once per name, not on every retry: m_UnfoundName remembers which name
                    // has been reported.
                    if (log && m_UnfoundName != settings.ManagerName)
                        log->Log(NRLOG_ERROR,
                                 "The manager \"%s\" (ManagerName in %s) cannot be found: %s. The server tries again "
                                 "every %u s; write the manager's name or address there, or run \"server -m NAME\".",
                                 settings.ManagerName, m_Server->GetConfigFileName(), why.c_str(),
                                 m_Server->m_Timers.RegFailed / 1000);
                    m_UnfoundName = settings.ManagerName;
                    error = EADDRNOTAVAIL;
                    return false;
                }
                // Forgetting the name lets a later failure of the same name be reported again.
                m_UnfoundName.clear();
                to.SetHost(settings.ManagerName);
            }
            to.SetPort(managerPort);
            destination = to.Address() ? to.Address() : "";
            if (log)
                log->Log(NRLOG_DEBUG, 1450, destination.c_str());
        } else {
            std::string group;
            {
                // The lock covers the choice and the copy; the slower work on the address uses the
                // local copy.
                std::lock_guard<std::mutex> guard(g_groupLock);
                if (g_group.empty())
                    g_group = m_Socket->SockFamily() == AF_INET ? "224.0.0.1" : "FF02::1";
                group = g_group;
            }
            to.SetHost(group.c_str());
            to.SetPort(managerPort);
            destination = to.Address() ? to.Address() : "";
            if (log)
                log->Log(NRLOG_INFO, to.IsIPv4() ? 1449 : 1513, group.c_str(),
                         static_cast<int>(static_cast<unsigned short>(managerPort)));
        }
        int sent = m_Socket->SendTo(to, packet, 1);
        // A datagram that left only in part counts as a failure and leads to the retry state.
        return sent == static_cast<int>(kPacketSize);
    } catch (int thrown) {
        error = thrown;
        if (thrown == EADDRNOTAVAIL && log)
            log->Log(NRLOG_ERROR, 1451, destination.c_str());
        return false;
    }
}

// Runs one step of the registration on the main loop and never waits: it looks at the state, sends
// at most one datagram and returns. The session threads change the same state when the manager
// accepts or rejects.
bool ConnectionHandler::MaintainRegistration()
{
    if (m_Server) m_Server->AssertInLoopThread();
    const SrvLinkTimers& timers = m_Server->m_Timers;
    nrSysLog* log = m_Server->SysLog();
    // With fresh set, a successful send starts the fast phase with a full counter. Without it,
    // only the timer restarts, and the state and counter stay as they are. A failure in either
    // case goes to REG_RETRY, whose time-out starts a fresh phase.
    auto registerOnce = [&](bool fresh) {
        int error = 0;
        if (Register(error)) {
            if (fresh) {
                Registration.State = REG_SENT;
                Registration.Counter = kRegFastCount;
                Registration.SetTimer(timers.RegFast);
            } else {
                Registration.StateTimer.StartTimer();
            }
            return;
        }
        if (log)
            log->Log(NRLOG_DEBUG, 1453);
        Registration.State = REG_RETRY;
        Registration.SetTimer(timers.RegFailed);
    };

    switch (Registration.State.load()) {
    case REG_START:
        registerOnce(true);
        break;
    // The counter starts at kRegFastCount after the first datagram and drops by one with each
    // repeat. After the second it is kRegFastCount - 1, after the third kRegFastCount - 2, so the
    // time-out that finds this value follows three unanswered datagrams. The value occurs once in
    // a fast phase, and so does the message.
    case REG_SENT:
        if (State.load() == SrvLink::TcpDialogue) {
            // A manager is already talking over TCP, so the next datagram is pushed back on every
            // pass. If the dialogue ends without an acceptance, registering resumes after RegSlow.
            Registration.SetTimer(timers.RegSlow);
        } else if (Registration.StateTimer.IsTimeout()) {
            // A manager silent for three registrations is reported at once
            // (the slow phase begins only after ten).
            if (Registration.Counter == kRegFastCount - 2 && log) {
                const tagServerSettings& settings = m_Server->Settings();
                const int port = static_cast<unsigned short>(m_Server->GetGeneralSettings().ManagerPort);
                if (settings.AutoSearch == 0)
                    log->Log(NRLOG_ERROR,
                             "The manager \"%s\" (ManagerName in %s) does not answer on port %d; the server keeps "
                             "registering. Check that the manager runs there and that ManagerPort matches.",
                             settings.ManagerName, m_Server->GetConfigFileName(), port);
                else
                    log->Log(NRLOG_ERROR,
                             "No manager answers the automatic search on port %d; the server keeps registering. "
                             "Check the multicast route, or set ManagerName and AutoSearch 0 in %s.",
                             port, m_Server->GetConfigFileName());
            }
            if (Registration.Counter == 0) {
                if (log)
                    log->Log(NRLOG_WARNING, 1454);
                // No datagram goes out on this pass; the next one follows when RegSlow has run
                // out. The slow phase has no counter and repeats until another event changes the
                // state.
                Registration.State = REG_SENT_SLOW;
                Registration.SetTimer(timers.RegSlow);
            } else {
                Registration.Counter--;
                registerOnce(false);
            }
        }
        break;
    case REG_SENT_SLOW:
        if (Registration.StateTimer.IsTimeout())
            registerOnce(false);
        break;
    case REG_RETRY:
        if (Registration.StateTimer.IsTimeout())
            registerOnce(true);
        break;
    // An accepted or unregistered server has nothing to send.
    default:
        break;
    }
    return true;
}

void ConnectionHandler::ResetTimer()
{
    // Session threads restart the link timer that the main loop reads.
    SimpleLockGuard guard(*this);
    // Sets the limit as well as the start, replacing the short RegFirst limit from the
    // constructor.
    SetTimer(m_ManagerTimeout);
}

// Called on the session thread. The link is not set to Up here: ServerTCPSession::Run does that
// when the session ends and the state is still TcpDialogue. The lock keeps the handler's address
// and the server's accepted manager the same when two acceptances overlap.
void ConnectionHandler::HandleRegAccepted(GInetAddress* peer)
{
    if (!peer)
        return;
    // Two managers may accept a searching server at once, each in a
    // dialogue of its own: the acceptance logged last is the one the server
    // keeps.
    SimpleLockGuard accepting(m_AcceptLock);
    nrSysLog* log = m_Server->SysLog();
    if (log)
        log->Log(NRLOG_INFO, 1452, peer->Address() ? peer->Address() : "");
    GInetAddress manager;
    manager.Init(peer->Storage(), static_cast<short>(peer->Family()));
    // The peer's port belongs to its TCP connection, so the configured manager port replaces it
    // for the datagrams.
    manager.SetPort(m_Server->GetGeneralSettings().ManagerPort);
    SetManagerAddress(&manager);
    m_Server->SetAcceptedManager(&manager);
    uint16_t state = Registration.State.load();
    // Other states are left alone, so a late acceptance does not undo REG_UNREGISTERED.
    if (state == REG_SENT || state == REG_SENT_SLOW)
        Registration.State = REG_ACCEPTED;
}

void ConnectionHandler::HandleRegRejected()
{
    // The timer is set before the state, so the main loop cannot meet REG_RETRY with an old,
    // expired timer and register again at once.
    Registration.SetTimer(m_Server->m_Timers.RegSlow);
    Registration.State = REG_RETRY;
    SetManagerAddress(nullptr);
}

// Clears the handler's copy of the address only; the server's accepted manager is cleared in
// HandleManagerDown.
void ConnectionHandler::LinkDown()
{
    State = SrvLink::Down;
    SetManagerAddress(nullptr);
}

void ConnectionHandler::RegisterAgainSoon()
{
    // At the main loop's next pass, then on the fast schedule.
    Registration.Counter = kRegFastCount;
    Registration.SetTimer(m_Server->m_Timers.RegFast);
    // The state comes last: once the main loop sees REG_START it sends without looking at the
    // timer, and the counter and timer must be in place by then.
    Registration.State = REG_START;
}

void ConnectionHandler::ManagerStarted()
{
    if (m_Server) m_Server->AssertInLoopThread();
    const uint16_t state = Registration.State.load();
    // In REG_START a datagram is due anyway, and an accepted or unregistered server must not be
    // pulled back into registering.
    if (state != REG_SENT && state != REG_SENT_SLOW && state != REG_RETRY)
        return;
    // A register datagram that went out just now is not sent again: the
    // word only brings the next one forward (at most one a second).
    if ((state == REG_SENT || state == REG_SENT_SLOW) && Registration.StateTimer.Elapsed() < kRegAgainAfter)
        return;
    nrSysLog* log = m_Server->SysLog();
    if (log)
        log->Log(NRLOG_INFO, "The manager has started; the server registers again now.");
    RegisterAgainSoon();
}

// Handles one datagram on the main loop. With the link down, only CMD_SHUTDOWN has an effect.
// Otherwise the command is carried out, and then the silence timer restarts, even for an unknown
// command, since any datagram shows that the manager is alive.
void ConnectionHandler::UDPMessage(GInboundPacket* packet)
{
    if (m_Server) m_Server->AssertInLoopThread();
    if (!packet)
        return;
    nrSysLog* log = m_Server->SysLog();
    const char* sender = packet->From().Address() ? packet->From().Address() : "";
    if (State.load() == SrvLink::Down) {
        // A manager that has started says so to the servers it knows; one
        // registering with it already registers again at once.
        if (packet->command == CMD_SHUTDOWN)
            ManagerStarted();
        return;
    }
    switch (packet->command) {
    case CMD_ACKNOWLEDGE: {
        char code = gReadAck(*packet);
        // Other codes need no action beyond the restart of the silence timer below.
        if (code == ACK_COMPLETE_TAKEN)
            m_Server->HandleAckTaskComplete();
        else if (code == ACK_ERROR_TAKEN)
            m_Server->HandleAckTaskError();
        break;
    }
    case CMD_PING:
        if (log)
            log->Log(NRLOG_DEBUGEX, "Ping from the manager at %s.", sender);
        Acknowledge(ACK_PING);
        break;
    case CMD_ASSIGN_TASK: {
        // The block lives on this stack frame, so the pointer given to HandleNewTask is valid only
        // during the call.
        tagTASKBLOCK block;
        gReadTaskBlock(*packet, &block);
        m_Server->HandleNewTask(&block);
        break;
    }
    case CMD_END_JOB:
        m_Server->HandleEndJob();
        break;
    case CMD_SHUTDOWN:
        LinkDown();
        RegisterAgainSoon();
        m_Server->HandleManagerDown(true);
        // Leaves before the code below, which would set the link to Up again and undo LinkDown.
        return;
    default:
        if (log)
            log->Log(NRLOG_DEBUG, "Unknown datagram 0x%08X from the manager at %s.",
                     static_cast<unsigned int>(packet->command), sender);
        break;
    }
    {
        SimpleLockGuard guard(*this);
        SetTimer(m_ManagerTimeout);
    }
    State = SrvLink::Up;
}

// Watches an established link from the main loop. A link in TcpDialogue is left out, so a long
// dialogue is not taken for silence.
void ConnectionHandler::MaintainConnection()
{
    if (m_Server) m_Server->AssertInLoopThread();
    if (State.load() != SrvLink::Up)
        return;
    bool silent;
    {
        // Only the timer is read under the lock; the log and AssumeManagerDown run after it is
        // released.
        SimpleLockGuard guard(*this);
        silent = StateTimer.IsTimeout();
    }
    if (silent) {
        nrSysLog* log = m_Server->SysLog();
        if (log)
            log->Log(NRLOG_WARNING,
                     "Server has not received an update from the Manager and has timed out; "
                     "assuming the manager is down.");
        AssumeManagerDown();
    }
    if (m_StatusTimer.IsTimeout()) {
        m_StatusTimer.StartTimer();
        // After a time-out in the same pass the counters are still refreshed, but Send refuses the
        // datagram because the link is down.
        SendNetStat();
    }
}

// Takes the same steps as an announced shutdown; the false only marks it as unannounced, which
// selects another log message.
void ConnectionHandler::AssumeManagerDown()
{
    LinkDown();
    RegisterAgainSoon();
    m_Server->HandleManagerDown(false);
}

void ConnectionHandler::UnRegister()
{
    if (State.load() != SrvLink::Down) {
        GPacket packet(CMD_UNREGISTER, &ServerHandle, nullptr, 0);
        // Must come before the state changes, because Send refuses once the link is down. During a
        // TCP dialogue Send refuses too, and the server unregisters without telling the manager.
        Send(packet);
        State = SrvLink::Down;
    }
    // MaintainRegistration does nothing in this state, so no further register datagram goes out.
    Registration.State = REG_UNREGISTERED;
}

bool ConnectionHandler::Acknowledge(char code)
{
    GPacket packet = gMakeAck(&ServerHandle, code);
    return Send(packet);
}

bool ConnectionHandler::Ping()
{
    GPacket packet(CMD_PING, &ServerHandle, nullptr, 0);
    return Send(packet);
}

bool ConnectionHandler::SendNetStat()
{
    nrCServer* record = m_Server->ServerRecord();
    if (!record)
        return false;
    tag_QvlNetStatus status;
    {
        // The record is shared with session threads: TcpThread counts TcpRequests in this same
        // structure under this lock. The counters are refreshed and copied here, and the sending
        // happens after the lock is released.
        SimpleLockGuard guard(m_Server->m_RecordLock);
        tag_QvlNetStatus& kept = record->Server()->NetworkStatus;
        // Without a UDP endpoint the counters kept from before are sent.
        if (m_Server->m_pUdp) {
            kept.DroppedPackets = m_Server->m_pUdp->Dropped();
            kept.BadPackets = m_Server->m_pUdp->Invalid();
            kept.UdpRequests = m_Server->m_pUdp->Received();
        }
        status = kept;
    }
    GPacket packet = gMakeNetStatus(&ServerHandle, status);
    return Send(packet);
}

bool ConnectionHandler::SendSimpleMsg(const tag_SIMPLEMESSAGE* message)
{
    if (!message)
        return false;
    GPacket packet = gMakeSimpleMessage(&ServerHandle, *message);
    return Send(packet);
}

bool ConnectionHandler::SendTaskComplete(tagTASKBLOCK* block)
{
    if (!block)
        return false;
    GPacket packet = gMakeTaskBlock(CMD_TASK_COMPLETE, &ServerHandle, *block);
    return Send(packet);
}

bool ConnectionHandler::SendTaskError(const char* text, const tagBLOCKOUTCOME* outcome)
{
    // Null repeats the last task error. The text is kept and logged even when the link is down and
    // the datagram is refused.
    std::string kept = KeepText(g_lastTaskError, text);
    nrSysLog* log = m_Server->SysLog();
    if (log)
        log->Log(NRLOG_ERROR, "%s", kept.c_str());
    GPacket packet = gMakeTaskError(&ServerHandle, kept.c_str(), outcome);
    return Send(packet);
}

bool ConnectionHandler::SendJobComplete(tagTASKBLOCK* block, unsigned int jobHandle)
{
    tagTASKBLOCK empty{};
    // A null block is reported as a block of zeros.
    const tagTASKBLOCK& b = block ? *block : empty;
    bool fits = true;
    GPacket packet = gMakeJobReport(CMD_JOB_COMPLETE, &ServerHandle, jobHandle, b, nullptr, &fits);
    // A block that does not fit into the job report goes ahead in a datagram of its own, so the
    // manager has it before it learns that the job is complete. The result returned is that of the
    // job report alone.
    if (!fits) {
        GPacket blockReport = gMakeTaskBlock(CMD_TASK_COMPLETE, &ServerHandle, b);
        Send(blockReport);
    }
    return Send(packet);
}

bool ConnectionHandler::SendJobError(const char* text, tagTASKBLOCK* block, unsigned int jobHandle,
                                     const tagBLOCKOUTCOME* outcome)
{
    std::string kept = KeepText(g_lastJobError, text);
    nrSysLog* log = m_Server->SysLog();
    if (log)
        log->Log(NRLOG_ERROR, "%s", kept.c_str());
    tagTASKBLOCK empty{};
    const tagTASKBLOCK& b = block ? *block : empty;
    bool fits = true;
    GPacket packet = gMakeJobReport(CMD_JOB_ERROR, &ServerHandle, jobHandle, b, kept.c_str(), &fits, outcome);
    // As in SendJobComplete, what does not fit goes first, here as a task error carrying the text.
    if (!fits) {
        GPacket blockReport = gMakeTaskError(&ServerHandle, kept.c_str());
        Send(blockReport);
    }
    return Send(packet);
}

// ---- TheNetworkServer: manager down and the registration dialogue -----------

void TheNetworkServer::HandleManagerDown(bool announced)
{
    if (m_pLog)
        m_pLog->Log(NRLOG_WARNING, announced ? 1395 : 1396);
    m_ManagerDown = true;
    // With automatic search this opens the server to a new manager: ValidateClient accepts a peer
    // again, and TcpThread limits it to the registration commands.
    SetAcceptedManager(nullptr);
    KeepReportInFlight();
}

// The block in work goes with the record: a manager that has come back
// counts it instead of handing the job over again. A manager that does not
// know the element passes it by.
void TheNetworkServer::AddBlockInWork(nrCServer& record)
{
    tagTASKBLOCK block;
    uint32_t job = 0;
    // Without a block in work the record stays as it is.
    if (BlockInWork(block, job))
        record.AddBlockInWork(job, block);
}

// Sends the server record in steps: acknowledgement, length word, wait for the manager's
// acknowledgement, data, wait again. A failure is logged and ends this exchange only; TcpThread
// then goes on to read the next command.
void TheNetworkServer::HandleRegistration(ServerTCPSession* session, GInetAddress* peer)
{
    if (!session)
        return;
    if (m_pLog)
        m_pLog->Log(NRLOG_DEBUG, 1414, peer && peer->Address() ? peer->Address() : "");
    unsigned char zero[4] = {0, 0, 0, 0};
    bool prepared = false;
    CSimpleStream stream;
    try {
        // The record is written to the stream under the lock and sent after its release, so a slow
        // manager does not hold up other users of the record.
        SimpleLockGuard guard(m_RecordLock);
        if (m_pServer && m_pServer->Save()) {
            // Must come before WriteBuffer, or the block would be missing from the stream.
            AddBlockInWork(*m_pServer);
            stream.Init(131072);
            stream.m_nStep = 131072;
            prepared = m_pServer->WriteBuffer(stream) > 0;
        }
    } catch (...) {
        // An exception halfway may leave part of a record in the stream; this keeps it from being
        // sent.
        prepared = false;
    }
    try {
        if (!prepared) {
            if (m_pLog)
                m_pLog->Log(NRLOG_ERROR, 1490);
            // A length of zero tells the manager that no record follows.
            session->Write(zero, sizeof zero, kSrvDialogueLimit);
            return;
        }
        uint32_t length = static_cast<uint32_t>(stream.Length());
        unsigned char word[4];
        PutLength(word, length);
        session->SendAck();
        session->Write(word, sizeof word, kSrvDialogueLimit);
        if (!session->WaitAck(kSrvDialogueLimit)) {
            if (m_pLog)
                m_pLog->Log(NRLOG_ERROR, 1490);
            return;
        }
        session->Write(stream.Data(), length, kSrvDialogueLimit);
        if (!session->WaitAck(kSrvDialogueLimit) && m_pLog)
            m_pLog->Log(NRLOG_ERROR, 1490);
    } catch (int error) {
        if (m_pLog)
            m_pLog->Log(NRLOG_ERROR, 1417, error);
    }
}

// Sends the module list: the server itself, the library, then the plugins. Unlike
// HandleRegistration, it sends the data straight after the length word without waiting for an
// acknowledgement.
void TheNetworkServer::HandleModIDInfo(ServerTCPSession* session, GInetAddress*)
{
    if (!session)
        return;
    if (m_pLog)
        m_pLog->Log(NRLOG_DEBUG, 1492);
    session->SendAck();

    nrCModuleInfoList list;
    tag_nrModuleInfo own;
    std::memset(&own, 0, sizeof own);
    own.Type = 2;
    own.VersionMajor = 2016;
    own.VersionMinor = 0;
    own.VersionPoint = 0;
    own.VersionBuild = 1727;
    {
        // The lock covers just the fields taken from the record; the settings and the list are
        // handled outside it.
        SimpleLockGuard guard(m_RecordLock);
        if (m_pServer) {
            own.ServerHandle = m_pServer->Server()->SysInfo.Mac;
            FillText(own.Name, sizeof own.Name, m_pServer->Name());
        }
    }
    // An empty description leaves the field zeroed by the memset above.
    if (m_Settings.Description[0])
        FillText(own.Description, sizeof own.Description, m_Settings.Description);
    FillText(own.Platform, sizeof own.Platform, "Linux");
    list.Add(&own, 1);
    tag_nrModuleInfo library;
    std::memset(&library, 0, sizeof library);
    nrGetModuleInfo(library);
    list.Add(&library, 1);
    AddPluginModules(list);

    CSimpleStream stream;
    stream.Init(131072);
    // Stays 0 when the list cannot be saved or written. The length word is still sent, so the
    // manager is not left waiting for it, and no data follows.
    uint32_t length = 0;
    if (list.Save() && list.WriteBuffer(stream) > 0)
        length = static_cast<uint32_t>(stream.Length());
    unsigned char word[4];
    PutLength(word, length);
    session->Write(word, sizeof word, kSrvDialogueLimit);
    if (length != 0)
        session->Write(stream.Data(), length, kSrvDialogueLimit);
}

void TheNetworkServer::AddPluginModules(nrCModuleInfoList& list)
{
    // The cast gives null for a missing plugin manager or another implementation, and the list
    // then goes out without plugin entries.
    if (nrPlugMgrImp* imp = dynamic_cast<nrPlugMgrImp*>(m_pPlugMgr))
        imp->GetModules(list);
}
