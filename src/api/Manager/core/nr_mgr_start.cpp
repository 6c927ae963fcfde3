// Manager start-up and shut-down, and the session list.
#include "nr_mgr.h"

#include <pthread.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "g_packet.h"
#include "g_tcp.h"
#include "g_udp.h"
#include "g_udpsession.h"
#include "nr_api_xml.h"
#include "nr_mgr_access.h"
#include "nr_mgr_admit.h"
#include "nr_mgr_dirclean.h"
#include "nr_mgr_job.h"
#include "nr_mgr_job_queue.h"
#include "nr_mgr_road.h"
#include "nr_mgr_work.h"
#include "nr_mgr_session.h"
#include "nr_mgr_srvcoll.h"
#include "nr_msg_ids.h"
#include "nr_path.h"
#include "nr_module_info.h"
#include "nr_plugin.h"
#include "nr_plugmgr.h"

#define MGR_LOG(...)                          \
    do {                                      \
        if (nrSysLog* log_ = m_pLog)          \
            log_->Log(__VA_ARGS__);           \
    } while (0)

namespace {

// The running manager of the process, for the signal-safe stop.
std::atomic<TheNetworkManager*> g_signalTarget{nullptr};
std::atomic<int> g_signalWakeFd{-1};

// The module that provides plug-in object `index`: its path, else its
// description, else "unknown".
std::string ModuleText(nrPluginManager* plugins, int index)
{
    auto* imp = dynamic_cast<nrPlugMgrImp*>(plugins);
    const tag_nrModuleInfo* info = imp != nullptr ? imp->GetModuleInfo(index) : nullptr;
    if (info != nullptr && info->ModulePath[0] != '\0')
        return std::string(info->ModulePath, strnlen(info->ModulePath, sizeof info->ModulePath));
    if (info != nullptr && info->Description[0] != '\0')
        return std::string(info->Description, strnlen(info->Description, sizeof info->Description));
    return "unknown";
}
constexpr unsigned int kSessionEndWaitMs = 5000;
// How long (1 ms steps) the datagram receiver may take to bind its port: it
// binds within a millisecond or two, and the start waits on it.
constexpr int kDatagramSetUpSteps = 10000;

}  // namespace

void TheNetworkManager::SignalStop()
{
    // Only lock-free atomics and write(): safe inside a signal handler.
    TheNetworkManager* target = g_signalTarget.load();
    if (target != nullptr)
        target->StopRequested.store(true);
    gWakePipe::WakeFd(g_signalWakeFd.load());
}

bool TheNetworkManager::OnMainLoopThread()
{
    pthread_t id = ThreadId();
    return id != 0 && pthread_equal(id, pthread_self());
}

bool TheNetworkManager::Initialize(char const* name, nrXmlCfgCB* callback, nrSysLogCB* logCallback)
{
    ConfigCallback = callback;
    if (!nrXmlManagerCfg::Initialize(name, logCallback))
        return false;

    // The plug-in objects the manager knows, each with the module that
    // provides it.
    if (nrPluginManager* plugins = PluginManager()) {
        NRAPI_DESCRIPTOR descriptor;
        int index = 0;
        while ((index = plugins->Enum(index, &descriptor)) > 0) {
            std::string module = ModuleText(plugins, index - 1);
            MGR_LOG(NRLOG_INFO, 1050, descriptor.Description, module.c_str());
        }
    }

    // The peers allowed on the manager port, and the sessions each may hold.
    if (!SetAllowedPeers(AllowedClients() ? AllowedClients() : "")) {
        MGR_LOG(NRLOG_ERROR, 1630, AllowedClients());
        return false;
    }
    m_accept->PeerShare().SetLimits(MaxSessionsPerAddress(), m_accept->SessionSlots());

    // What a document from a client may become, on every road that reads
    // one (the manager port's uploads, the node port's streams): its text
    // once inflated and the tree it would make, measured before either is
    // built.
    nrXmlTextLimits documentLimits;
    documentLimits.bytes = static_cast<size_t>(MaxJobDocumentMiB()) << 20;
    documentLimits.nodes = static_cast<size_t>(MaxJobDocumentNodes());
    nrXmlSetTextLimits(documentLimits);
    MGR_LOG(NRLOG_INFO, 1772, MaxJobDocumentMiB(), MaxJobDocumentNodes());
    // What peers' requests may make the process spend at once, on the
    // manager port and the node port (nr_mgr_admit.h).
    MgrSetPeerMemory(PeerMemoryMiB(), PeerMemoryAccountMiB());
    MGR_LOG(NRLOG_INFO, 1831, static_cast<int>(gMemoryBudget::Process().Total() >> 20),
            static_cast<int>(gMemoryBudget::Process().Share() >> 20));

    try {
        DatagramClient = new UDPClient(static_cast<short>(LocalAddress.Family()));
    } catch (...) {
        DatagramClient = nullptr;
    }
    if (DatagramClient == nullptr) {
        MGR_LOG(NRLOG_ERROR, 1051);
        return false;
    }
    try {
        DatagramSession = new UDPSession(static_cast<short>(LocalAddress.Family()),
                                         m_General.ManagerPort, &WakeEvent);
    } catch (...) {
        DatagramSession = nullptr;
    }
    if (DatagramSession == nullptr) {
        MGR_LOG(NRLOG_ERROR, 1052);
        return false;
    }

    UpdateManagerInfo(false);
    m_ManagerInfo.SystemInfo.Mac = m_Settings.ManagerMAC;
    static const unsigned char kZero[6] = {};
    if (std::memcmp(&m_Settings.ManagerMAC, kZero, sizeof kZero) == 0) {
        MGR_LOG(NRLOG_ERROR, 1053);
        // What to write: this host's own tag where it has one.
        tag_GMAC host{};
        gGetMacAddress(&host);
        char tag[17] = "0A0B0C0D0E0F0101";
        if (!gIsMacNull(&host))
            for (int i = 0; i < 8; ++i)
                std::snprintf(tag + 2 * i, 3, "%02X", host.mac[i]);
        MGR_LOG(NRLOG_ERROR,
                "Write a machine tag of 12 or 16 hexadecimal digits, such as %s, into the element ManagerMAC of "
                "ManagerSettings in %s, and start the manager again.",
                tag, GetConfigFileName());
        return false;
    }

    if (nrSystemPath* paths = SystemPath()) {
        const char* temp = paths->TempDir();
        MGR_LOG(NRLOG_DEBUG, 1467, temp ? temp : "");
        if (temp != nullptr && *temp != '\0' && !MgrRemoveMatching(temp, "$$$_", ".tmp")) {
            if (nrSysLog* log = m_pLog)
                log->SystemError();
        }
    }

    // Removals a stop or a crash cut short are finished first: a job or a
    // server whose deletion was answered never comes back, and nothing of a
    // job that was still being made (its answer not given) is loaded.
    if (nrSystemPath* paths = SystemPath()) {
        MgrFinishRemovals(paths->JobDir() ? paths->JobDir() : "", paths->Regdir() ? paths->Regdir() : "", m_pLog);
        MgrFinishRemovals(MgrArchiveDir(paths), "", m_pLog);
    }
    LoadJobQueue();
    ReloadServerList();
    ReloadServerGroups();

    gGetLocalTime(&m_ManagerInfo.NetworkStatus.BootTime);
    if (m_Settings.DropBoxInterval < 500)
        m_Settings.DropBoxInterval = 500;

    if (!m_accept->Wake().Open()) {
        MGR_LOG(NRLOG_ERROR, 1631, errno);
        return false;
    }
    Initialized = true;
    return true;
}

bool TheNetworkManager::StartManager()
{
    if (!Initialized)
        return false;
    Started = true;
    g_signalWakeFd.store(m_accept->Wake().WriteFd());
    g_signalTarget.store(this);

    MGR_LOG(NRLOG_DEBUGEX, 1054);
    DatagramSession->Start();
    // The datagram port is bound on the receiver's own thread: a port that
    // another program holds stops the start here, as a taken TCP port does,
    // before anything says the manager serves.
    for (int i = 0; i < kDatagramSetUpSteps && DatagramSession->Socket() == nullptr && !DatagramSession->Stopped();
         ++i)
        g_sleepimp(1);
    if (DatagramSession->Socket() == nullptr && DatagramSession->Stopped()) {
        const int error = DatagramSession->Error();
        ListenerError = error;
        if (error == EADDRINUSE)
            MGR_LOG(NRLOG_ERROR, 1059, static_cast<unsigned short>(m_General.ManagerPort));
        else
            MGR_LOG(NRLOG_ERROR, 1052);
        SocketError = true;
        StopRequested = true;
        return false;
    }
    MGR_LOG(NRLOG_DEBUGEX, 1055);

    Start();   // the main loop
    // The port opens once the loop applies changes: nothing a client or a
    // server sends waits for the loop's first pass.
    for (int i = 0; i < 50; ++i) {
        if (MainLoopRunning())
            break;
        if (StopRequested) {
            // The datagram port (the manager port's number) taken by another
            // program stops the loop before it runs: say so by the port. A
            // stop that was asked for (SIGTERM while the queue loads) is no
            // failure.
            if (DatagramSession->Stopped() && DatagramSession->Error() == EADDRINUSE)
                MGR_LOG(NRLOG_ERROR, 1059, static_cast<unsigned short>(m_General.ManagerPort));
            else
                MGR_LOG(SocketError.load() || DatagramSession->Stopped() ? NRLOG_ERROR : NRLOG_INFO, 1056);
            return false;
        }
        m_accept->Wake().Wait(-1, 100);
    }

    DropBox.SetManager(this);
    DropBox.SetStop(false);
    DropBox.Start();
    MGR_LOG(NRLOG_DEBUGEX, 1057);

    MGR_LOG(NRLOG_DEBUGEX, "Manager listening on port %d", static_cast<unsigned short>(m_General.ManagerPort));
    MGR_LOG(NRLOG_INFO, 1704, m_accept->SessionSlots(), m_accept->PeerShare().Limit(),
            m_accept->PeerShare().Reserved());
    m_accept->SetRunning(true);
    bool result;
    try {
        TCPServer* listener = new TCPServer(DatagramSession->Family(), m_General.ManagerPort);
        Listener.store(listener);
        listener->SetWait(false);
        m_accept->SetListenPort(listener->Port());
        MGR_LOG(NRLOG_INFO, "Serving on port %u (TCP and UDP).", static_cast<unsigned int>(m_accept->ListenPort()));
        result = AcceptLoop();
    } catch (int error) {
        ListenerError = error;
        if (error == EADDRINUSE)
            MGR_LOG(NRLOG_ERROR, 1059, static_cast<unsigned short>(m_General.ManagerPort));
        else
            MGR_LOG(NRLOG_ERROR, 1060, error);
        SocketError = true;
        result = true;
    }
    // No new connections once the loop has ended.
    if (TCPServer* listener = Listener.load())
        listener->EndSocket();
    m_accept->SetRunning(false);
    return result;
}

bool TheNetworkManager::AcceptLoop()
{
    return m_accept->Run();
}

bool TheNetworkManager::StartSession(int fd, const sockaddr_storage& peer)
{
    return m_accept->StartSession(fd, peer);
}

void TheNetworkManager::RefuseConnection(int fd, int messageId)
{
    m_accept->Refuse(fd, messageId);
}

bool TheNetworkManager::CloseManager(bool full)
{
    if (!full) {
        if (!Started)
            return false;
        // Any thread, also a signal handler: a flag and one byte in the pipe.
        StopRequested = true;
        m_accept->Wake().Wake();
        return true;
    }
    if (!m_run->Closing() && !Started)
        return false;
    if (!m_run->BeginClose()) {
        // A close already runs (perhaps on the main loop): wait for its end,
        // unless this is that loop itself.
        if (!OnMainLoopThread()) {
            while (!m_run->CloseDone())
                g_sleepimp(10);
        }
        return false;
    }
    FullClose();
    m_run->SetCloseDone();
    return true;
}

void TheNetworkManager::FullClose()
{
    Started = false;
    MGR_LOG(NRLOG_DEBUG, 1061);

    {
        // The main loop may still be in a pass over the servers.
        SimpleLockGuard guard(JobLock);
        ServerCollection.ShutDown();
    }
    NotifyClients(CMD_SHUTDOWN);

    StopRequested = true;
    DropBox.SetStop(true);
    m_accept->Wake().Wake();
    WakeEvent.set();
    // The accept loop closes the listener itself when it ends; a listener
    // left from a loop that has already returned is closed here.
    if (!m_accept->Running()) {
        if (TCPServer* listener = Listener.load())
            listener->EndSocket();
    }

    {
        SimpleLockGuard guard(JobLock);
        // Finished blocks that waited for a job folder are counted when their
        // lines got in; those that did not are left to run again.
        JobCollection.WatchJobFolders(true);
        JobCollection.SaveAllStates(false);
    }
    // The settings file is not written at a stop: what clients changed was
    // written when they changed it, and the rest is the operator's.

    // At most about 10 s, looked at often so that a stop is not held up.
    for (int i = 0; i < 1000 && DropBox.ThreadActive(); ++i)
        g_sleepimp(10);

    if (!OnMainLoopThread()) {
        while (ThreadActive())
            g_sleepimp(10);
    }

    bool sessionsEnded = EndSessions(kSessionEndWaitMs);
    // No session was answered for a change the main loop did not make: a
    // session answers only once its change is made and on disk, and one
    // whose change the stop overtook withdrew it and answered that it was
    // not made. What is left in the queue is taken now: the withdrawn
    // changes are dropped (a withdrawn submission's folder goes with it),
    // and a removal the completion upkeep queued for a finished job, which
    // no one waits for, is made. The main loop has ended (or is the
    // caller).
    ProcessChanges();
    MGR_LOG(NRLOG_DEBUG, 1062);

    // The log goes only when nothing can still write to it; otherwise the
    // destructor deletes it.
    bool acceptEnded = !m_accept->Running();
    if (!acceptEnded && !OnMainLoopThread()) {
        for (int i = 0; i < 500 && m_accept->Running(); ++i)
            g_sleepimp(10);
        acceptEnded = !m_accept->Running();
    }
    // Registration and hand-off dialogues log too: they are cut off and
    // waited for (the main loop, which adds and deletes server records,
    // has ended).
    bool dialoguesEnded = false;
    if (!OnMainLoopThread()) {
        SimpleLockGuard guard(JobLock);
        dialoguesEnded = ServerCollection.EndDialogues(kSessionEndWaitMs);
    }
    if (sessionsEnded && acceptEnded && dialoguesEnded && !OnMainLoopThread()) {
        // The blocks in work's writer logs and writes into the folder.
        ServerCollection.Blocks.Close();
        nrSysLog* log = m_pLog;
        m_pLog = nullptr;
        delete log;
        // Nothing of this manager writes into its folder any more.
        ReleaseRunLock();
    }
    if (g_signalTarget.load() == this) {
        g_signalTarget.store(nullptr);
        g_signalWakeFd.store(-1);
    }
}

bool TheNetworkManager::EndSessions(unsigned int ms)
{
    {
        SimpleLockGuard guard(Sessions);
        for (int i = 0; i < Sessions.Count(); ++i) {
            ManagerTCPSession* s = Sessions[i];
            if (s != nullptr && s->ThreadActive())
                gShutdownSocket(s->Descriptor());
        }
    }
    for (unsigned int waited = 0;; waited += 20) {
        bool running = false;
        {
            SimpleLockGuard guard(Sessions);
            for (int i = 0; i < Sessions.Count() && !running; ++i) {
                ManagerTCPSession* s = Sessions[i];
                running = s != nullptr && s->ThreadActive();
            }
        }
        if (!running)
            return true;
        if (waited >= ms)
            return false;
        g_sleepimp(20);
    }
}

void TheNetworkManager::SessionCleaner()
{
    SimpleLockGuard guard(Sessions);
    for (int i = 0; i < Sessions.Count();) {
        ManagerTCPSession* s = Sessions[i];
        if (s != nullptr && !s->ThreadActive()) {
            delete s;
            Sessions.Delete(i, 1);
            continue;
        }
        ++i;
    }
}
