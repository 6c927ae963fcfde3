// The server core object: creation and destruction, Initialize, StartServer
// with the accept loop, the main loop, CloseServer, the configuration hooks,
// the work-folder cleaner, the message cache and the last status.
#include "nr_srv.h"

#include <algorithm>

#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <vector>

#include "g_packet.h"
#include "g_packet_data.h"
#include "g_sockops.h"
#include "g_sysinfo.h"
#include "g_tcp.h"
#include "g_udp.h"
#include "g_udpsession.h"
#include "g_util.h"
#include "nr_path.h"
#include "nr_plugin.h"
#include "nr_plugmgr.h"
#include "nr_server.h"
#include "nr_srv_session.h"
#include "nr_srv_sys.h"

namespace {

// How long the final close waits for session threads to end.
constexpr unsigned int kSessionEndLimit = 60000;
// Failures in a row that end the accept loop.
constexpr int kAcceptFailuresMax = 4;

// What the start-up line of a plug-in descriptor names as its module: the
// module's path, else its name, else "unknown".
std::string PluginModuleText(nrPluginManager* manager, int index)
{
    nrPlugMgrImp* imp = dynamic_cast<nrPlugMgrImp*>(manager);
    tag_nrModuleInfo* info = imp ? imp->GetModuleInfo(index) : nullptr;
    if (info && info->ModulePath[0])
        return std::string(info->ModulePath, strnlen(info->ModulePath, sizeof info->ModulePath));
    if (info && info->Name[0])
        return std::string(info->Name, strnlen(info->Name, sizeof info->Name));
    return "unknown";
}

// The version a plug-in descriptor offers, as the start-up lines show it.
std::string PluginVersionText(uint32_t version)
{
    return version == kPlugAnyVersion ? std::string("any") : std::to_string(version);
}

// Where the server looks for adapter programs, for the warning when it
// found none.
std::string AdapterFolderText(nrPluginManager* manager)
{
    nrPlugMgrImp* imp = dynamic_cast<nrPlugMgrImp*>(manager);
    std::string folder = imp ? imp->AdapterDir() : std::string();
    return folder.empty() ? std::string("the adapter folder") : folder;
}

}  // namespace

// ---- the interface's defaults ----------------------------------------------

NetworkServer::~NetworkServer() = default;
void NetworkServer::StartServer() {}
void NetworkServer::CloseServer(bool) {}
void NetworkServer::AppReady() {}
void NetworkServer::AppLoadError(const char*) {}
void NetworkServer::AppTaskCompleted() {}
void NetworkServer::AppTaskError(const char*) {}
void NetworkServer::AppDown() {}
nrCSrvPlug* NetworkServer::SrvPlugHandler() { return nullptr; }
void NetworkServer::PlugMessage(const tag_SIMPLEMESSAGE*) {}
char* NetworkServer::JobFile() { return nullptr; }
char* NetworkServer::ArchiveFile() { return nullptr; }

NetworkServerImp::~NetworkServerImp() = default;
void NetworkServerImp::StartServer() {}
void NetworkServerImp::CloseServer(bool) {}
void NetworkServerImp::ClearServerJob() {}

// ---- exports -----------------------------------------------------------------

extern "C" NetworkServerImp* nrCreateNetworkServer()
{
    std::srand(static_cast<unsigned int>(std::time(nullptr)));
    try {
        return new TheNetworkServer();
    } catch (...) {
        return nullptr;
    }
}

extern "C" void nrDestroyNetworkServer(NetworkServerImp* server)
{
    delete server;
}

extern "C" void nrSignalNetworkServerStop(NetworkServerImp* server)
{
    if (server)
        static_cast<TheNetworkServer*>(server)->SignalStop();
}

// ---- log callback ------------------------------------------------------------

int SrvLogCB::Message(unsigned int level, char* text)
{
    if (m_Server)
        m_Server->NewMessage(level, text);
    return 0;
}

// ---- object ------------------------------------------------------------------

TheNetworkServer::TheNetworkServer()
{
    ResetTasks();
    m_AppState.State = APP_IDLE;
    m_AppState.Counter = 1;
    m_AppState.SetTimer(static_cast<unsigned int>(GetTimeSettings().AckTimeout));
    m_AppTimer.limit = 2000;
    m_AppTimer.StartTimer();
    m_pLogCB = new SrvLogCB(this);
    m_pWake = new gWakePipe();
    m_pWake->Open();   // without it closing still works, only later
}

TheNetworkServer::~TheNetworkServer()
{
    CloseServer(true);
    // The main loop may run without a started server only when StartServer
    // failed after starting it; it ends at its next pass.
    m_Stop = true;
    m_Event.set();
    while (ThreadActive())
        g_sleepimp(10);

    delete m_pListener;
    m_pListener = nullptr;
    delete m_pUdp;
    m_pUdp = nullptr;
    EndSessions(kSessionEndLimit);
    SessionCleaner();
    delete m_pHandler;
    m_pHandler = nullptr;
    if (m_pLogCB) {
        if (m_pLog)
            m_pLog->RemoveCallBack(m_pLogCB);
        delete m_pLogCB;
        m_pLogCB = nullptr;
    }
    delete m_pWake;
    m_pWake = nullptr;
}

// ---- configuration -----------------------------------------------------------

bool TheNetworkServer::Load()
{
    if (!nrXmlServerCfg::Load())
        return false;
    return m_pCfgCallback ? m_pCfgCallback->AfterLoad(this) : true;
}

bool TheNetworkServer::Save()
{
    if (!nrXmlServerCfg::Save())
        return false;
    return m_pCfgCallback ? m_pCfgCallback->AfterSave(this) : true;
}

bool TheNetworkServer::Initialize(const char* path, nrXmlSrvCfgCB* callback, nrSysLogCB* logCallback)
{
    m_pCfgCallback = callback;
    if (!nrXmlServerCfg::Initialize(path, logCallback))
        return false;
    if (!m_pLog || !m_pServer || !m_pPlugMgr)
        return false;
    m_pLog->AddCallBack(m_pLogCB);

    tag_nrServer* record = m_pServer->Server();
    gSysInfo(&record->SysInfo, GetConfigFileName());
    m_pServer->SetHandle(m_Settings.ServerMAC);
    if (m_ServerType > 0) {
        std::string name = m_pServer->Name();
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, "-%d", m_ServerType);
        name += suffix;
        m_pServer->SetName(name.c_str());
    }
    tag_GMAC handle = m_pServer->Handle();
    if (gIsMacNull(&handle)) {
        m_pLog->Log(NRLOG_ERROR, "The server has no machine tag (ServerMAC is zero).");
        // A host without a hardware address (a network namespace with
        // loopback alone) gives none: say where to write one.
        m_pLog->Log(NRLOG_ERROR,
                    "Write a machine tag of 12 or 16 hexadecimal digits, the first 12 not all zero, such as "
                    "0A0B0C0D0E0F0102, into the element ServerMAC of ServerSettings in %s, and start the server "
                    "again.",
                    GetConfigFileName());
        return false;
    }

    m_pLog->Log(NRLOG_INFO, 1438);
    m_pLog->Log(NRLOG_DEBUG, "Server log started (debug level).");
    m_pLog->Log(NRLOG_DEBUGEX, "Server log started (extended debug level).");
    char mac[32];
    m_pLog->Log(NRLOG_DEBUGEX, "MAC: %s", gMac2String(&handle, mac));
    m_pLog->Log(NRLOG_DEBUG, "Server address override: %s", m_Settings.ServerName);

    // The plug-in descriptors into the server record. The walk is bounded
    // so that a plug-in manager that does not advance cannot hang it.
    NRAPI_DESCRIPTOR descriptor;
    int index = 0;
    for (int guard = 0; guard < 100000; ++guard) {
        int next = m_pPlugMgr->Enum(index, &descriptor);
        if (next < 0 || next <= index)
            break;
        index = next;
        record->PlugCount++;
        m_pServer->AddPlugin(descriptor);
        // What the server offers: the manager gives it only jobs of these
        // plug-ins and versions.
        m_pLog->Log(NRLOG_INFO, 1720, descriptor.Name, PluginVersionText(descriptor.Version).c_str(),
                    descriptor.Description, PluginModuleText(m_pPlugMgr, index - 1).c_str());
    }
    if (record->PlugCount == 0)
        m_pLog->Log(NRLOG_WARNING, 1721, AdapterFolderText(m_pPlugMgr).c_str());

    gGetLocalTime(&record->NetworkStatus.BootTime);
    record->SysInfo.Mac = handle;
    m_Initialised = true;
    return true;
}

void* TheNetworkServer::InitResource(bool flag)
{
    if (!m_pPath)
        return nullptr;
    const char* alias = m_pPath->LanAlias();
    if (!alias)
        alias = "";
    char path[257];
    int n = std::snprintf(path, sizeof path, flag ? "%slan/%s/server_%s.dll" : "%slan/%s/serverSvc_%s.dll",
                          m_pPath->RootDir(), alias, alias);
    if (n < 0 || n > 256 || !gIsFile(path))
        return nullptr;
    if (!m_Resource.Open(path))
        return nullptr;
    return m_Resource.Handle();
}

void TheNetworkServer::ClearSrvWorkDir()
{
    if (!m_pPath || !m_pPath->ServerWork())
        return;
    // Names that begin with a dot are files of the job as well.
    std::vector<std::string> files;
    for (const char* pattern : {"*", ".*"}) {
        std::string path = std::string(m_pPath->ServerWork()) + pattern;
        g_FindFile find;
        if (find.FindFirst(path.c_str())) {
            do {
                if (!find.IsDir())
                    files.push_back(find.FullFileName());
            } while (find.FindNext());
        }
    }
    for (const std::string& file : files) {
        if (std::remove(file.c_str()) != 0 && m_pLog)
            m_pLog->Log(NRLOG_ERROR, 1447, file.c_str());
    }
}

// ---- start -------------------------------------------------------------------

void TheNetworkServer::PutRouteSourceFirst(std::vector<std::string>& candidates)
{
    // The address the routing table sends from to the manager is the one
    // that reaches it (the host's first address is often loopback, which
    // reaches no other host); the others stay behind it.
    if (IsLocalName(m_Settings.ManagerName))
        return;
    try {
        GInetAddress manager;
        manager.SetHost(m_Settings.ManagerName);
        manager.SetPort(GetGeneralSettings().ManagerPort);
        std::string source;
        if (!gRouteSource(manager, source))
            return;
        candidates.erase(std::remove(candidates.begin(), candidates.end(), source), candidates.end());
        candidates.insert(candidates.begin(), source);
    } catch (...) {
        // Not resolved now: the probes below say so.
    }
}

bool TheNetworkServer::ChooseAddressAndSession(GInetAddress& local)
{
    const GeneralSettings& general = GetGeneralSettings();
    if (m_Settings.AutoSearch == 0) {
        std::vector<std::string> candidates;
        if (!IsLocalName(m_Settings.ServerName))
            candidates.push_back(m_Settings.ServerName);
        else {
            try {
                gGetAdapterIPs(candidates);
            } catch (...) {
                candidates.clear();
            }
        }
        PutRouteSourceFirst(candidates);
        if (candidates.empty()) {
            m_pLog->Log(NRLOG_ERROR, "No address of this host can reach the manager.");
            return false;
        }
        for (const std::string& candidate : candidates) {
            UDPSession3* session = nullptr;
            bool chosen = false;
            try {
                local.SetHost(candidate.c_str());
                session = new UDPSession3(local, &m_Event);
                GInetAddress manager;
                if (!IsLocalName(m_Settings.ManagerName))
                    manager.SetHost(m_Settings.ManagerName);
                else
                    manager = local;
                manager.SetPort(general.ManagerPort);
                GPacket probe = gMakeAck(&m_Settings.ServerMAC, ACK_PING);
                m_pLog->Log(NRLOG_DEBUG, "Trying connection from %s to %s", candidate.c_str(),
                            manager.Address() ? manager.Address() : "?");
                UDPServer* socket = session->Socket();
                int sent = 0;
                try {
                    // A candidate that cannot reach the manager is no fault
                    // while another one can: the probe's failure is a debug
                    // line, and only no address at all is an error.
                    sent = socket ? socket->SendTo(manager, probe, NRLOG_DEBUG) : 0;
                } catch (int error) {
                    m_pLog->Log(NRLOG_DEBUG, "Probe from %s failed with error %d", candidate.c_str(),
                                error);
                }
                chosen = sent == static_cast<int>(kPacketSize);
            } catch (...) {
                chosen = false;
            }
            if (chosen) {
                m_pUdp = session;
                return true;
            }
            m_pLog->Log(NRLOG_DEBUG, "Failed starting UDP connection on %s", candidate.c_str());
            delete session;
        }
        m_pLog->Log(NRLOG_ERROR, "No address of this host can reach the manager.");
        return false;
    }
    try {
        local.SetHost(m_Settings.ServerName);
        m_pUdp = new UDPSession3(local, &m_Event);
        return true;
    } catch (...) {
        m_pLog->Log(NRLOG_ERROR, "No address of this host can reach the manager.");
        return false;
    }
}

void TheNetworkServer::StartServer()
{
    if (!m_Initialised || !m_pLog)
        return;
    m_Started = true;
    m_Stop = false;
    GInetAddress local;
    int step = 0;
    try {
        if (!ChooseAddressAndSession(local))
            return;
        step = 1;
        m_pUdp->Start();
        while (!m_pUdp->Socket()) {
            if (m_pUdp->Stopped()) {
                m_pLog->Log(NRLOG_ERROR, 1439);
                return;
            }
            g_sleepimp(33);
        }
        step = 2;
        try {
            m_pListener = new TCPServer(static_cast<short>(local.Family()), local.Storage(),
                                        GetGeneralSettings().ServerPort);
            m_pListener->SetWait(false);
        } catch (...) {
            m_pLog->Log(NRLOG_ERROR, 1440);
            return;
        }
        step = 3;
        m_pLog->Log(NRLOG_DEBUGEX, "TCP server started listening on port: %d",
                    static_cast<int>(m_pListener->Port()));
        {
            SimpleLockGuard guard(m_ManagerLock);
            ResolveManager();
        }
        m_pHandler = new ConnectionHandler(this);
    } catch (int error) {
        m_pLog->Log(NRLOG_ERROR, 1442, error);
        return;
    } catch (...) {
        m_pLog->Log(NRLOG_ERROR, 1442, step);
        return;
    }

    Start();
    for (int i = 0; i < 50; ++i) {
        if (ThreadActive())
            break;
        if (m_Stop) {
            m_pLog->Log(NRLOG_ERROR, "The server was stopped while its main loop was starting.");
            return;
        }
        g_sleepimp(100);
    }
    if (m_Stop || !m_pListener)
        return;
    AcceptLoop();
}

void TheNetworkServer::AcceptLoop()
{
    m_InAcceptLoop = true;
    int failures = 0;
    try {
        while (!m_Stop && !m_CloseAsked) {
            int listener = m_pListener->Descriptor();
            if (listener < 0)
                break;
            gWakePipe::WaitResult wait =
                m_pWake->IsOpen() ? m_pWake->Wait(listener, -1) : gWakePipe::Ready;
            if (wait == gWakePipe::Woken) {
                m_pWake->Drain();
                continue;
            }
            int error = 0;
            int fd = -1;
            sockaddr_storage peer{};
            if (wait == gWakePipe::Ready) {
                socklen_t length = sizeof peer;
                fd = gsock::Accept(listener, &peer, &length);
                if (fd < 0)
                    error = errno;
            } else {
                error = errno;
            }
            if (fd >= 0) {
                failures = 0;
                GInetAddress* address = new GInetAddress(peer);
                ServerTCPSession* session = nullptr;
                try {
                    session = new ServerTCPSession(fd, this, address);
                } catch (...) {
                    delete address;
                    throw;
                }
                m_pLog->Log(NRLOG_DEBUG, 1443);
                m_LinkAtAccept = m_pHandler ? m_pHandler->LinkState() : static_cast<uint16_t>(SrvLink::Down);
                session->SetLinkAtAccept(m_LinkAtAccept);
                // The list holds the session from the start, so that a close
                // always finds it. It starts under the list's lock: the
                // cleaner must not take a session whose thread is not yet
                // marked active for a finished one.
                {
                    SimpleLockGuard guard(m_Sessions);
                    m_Sessions.Add(&session, 1);
                    if (!session->Start())
                        session->Abort();
                }
            } else if (error == EINTR || error == EAGAIN || error == EWOULDBLOCK ||
                       error == ECONNABORTED) {
                // not counted
            } else if (++failures >= kAcceptFailuresMax) {
                m_pLog->Log(NRLOG_WARNING, 1058, error);
                break;
            }
        }
    } catch (int error) {
        if (error == EADDRINUSE)
            m_pLog->Log(NRLOG_ERROR, 1444, static_cast<int>(GetGeneralSettings().ServerPort));
        else
            m_pLog->Log(NRLOG_WARNING, "The server's listening socket failed with error %d.", error);
    }
    if (m_CloseAsked)
        CloseRequested();
    // The loop's own thread closes the listener, so no other thread closes
    // a descriptor that poll may still be using.
    m_pListener->Cancel();
    m_InAcceptLoop = false;
}

// ---- main loop ---------------------------------------------------------------

void TheNetworkServer::Run()
{
    LoopThreadScope loopThread(m_loopThread);
    // The first sleep, cut short by a close.
    for (unsigned int waited = 0; waited < m_Timers.StartDelay && !m_Stop; waited += 50)
        g_sleepimp(50);

    GInboundPacket* packet = nullptr;
    try {
        while (!m_Stop) {
            // Reset first: a wake-up during the pass then ends the wait.
            m_Event.reset();
            if (m_pHandler && m_pHandler->RegState() != REG_ACCEPTED)
                m_pHandler->MaintainRegistration();
            delete packet;
            packet = m_pUdp ? m_pUdp->ReadUDPQueue() : nullptr;
            if (packet && m_pHandler && ValidateClient(packet))
                m_pHandler->UDPMessage(packet);
            if (m_pHandler)
                m_pHandler->MaintainConnection();
            AppHandler();
            if (packet) {
                g_sleepimp(0);
                continue;
            }
            SessionCleaner();
            if (m_Stop)
                break;
            if (m_pUdp && m_pUdp->Queued() > 0)
                continue;
            // A registration that is due is sent on time: the wait ends with
            // the registration timer (a millisecond past it, when it times out).
            unsigned int wait = m_Timers.EventWait;
            const uint16_t reg = m_pHandler ? m_pHandler->RegState() : REG_ACCEPTED;
            if (reg != REG_ACCEPTED && reg != REG_UNREGISTERED) {
                const unsigned int due = m_pHandler->RegistrationDueIn() + 1;
                if (due < wait)
                    wait = due;
            }
            m_Event.timedWait(wait);
        }
    } catch (int error) {
        if (m_pLog)
            m_pLog->Log(NRLOG_DEBUG, "The server's main loop ended on socket error %d.", error);
    }
    delete packet;
    m_Stop = true;
}

// ---- close -------------------------------------------------------------------

void TheNetworkServer::SignalStop()
{
    m_CloseAsked.store(true);
    if (m_pWake)
        gWakePipe::WakeFd(m_pWake->WriteFd());
}

void TheNetworkServer::CloseRequested()
{
    ExitApp();
    if (m_pLog)
        m_pLog->Log(NRLOG_DEBUG, 1445);
    if (m_pHandler)
        m_pHandler->UnRegister();
}

void TheNetworkServer::CloseServer(bool final)
{
    if (!m_Started)
        return;
    if (!final) {
        // The accept loop does the work in its own thread; without one
        // running, it is done here.
        m_CloseAsked = true;
        if (m_InAcceptLoop) {
            m_pWake->Wake();
            return;
        }
        CloseRequested();
        if (m_pListener)
            m_pListener->Cancel();
        return;
    }

    CloseRequested();
    m_Started = false;
    ResetApp(true);
    m_Stop = true;
    m_Event.set();
    if (m_pWake)
        m_pWake->Wake();
    // A close from another thread while the accept loop runs: the loop
    // closes the listener when it ends.
    for (int i = 0; m_InAcceptLoop && i < 3000; ++i)
        g_sleepimp(10);
    if (m_pListener && !m_InAcceptLoop)
        m_pListener->Cancel();
    while (ThreadActive())
        g_sleepimp(10);
    bool ended = EndSessions(kSessionEndLimit);
    SessionCleaner();
    // The receive thread ends too, so that no thread of the server logs
    // while the log goes away; its socket stays for the handler.
    if (m_pUdp) {
        m_pUdp->Stop();
        for (int i = 0; m_pUdp->ThreadActive() && i < 500; ++i)
            g_sleepimp(10);
        ended = ended && !m_pUdp->ThreadActive();
    }
    if (m_pLog) {
        m_pLog->Log(NRLOG_DEBUG, 1446);
        if (ended) {
            if (m_pLogCB)
                m_pLog->RemoveCallBack(m_pLogCB);
            delete m_pLog;
            m_pLog = nullptr;
        }
    }
}

bool TheNetworkServer::EndSessions(unsigned int limitMs)
{
    {
        SimpleLockGuard guard(m_Sessions);
        for (int i = 0; i < m_Sessions.Count(); ++i)
            if (m_Sessions[i])
                m_Sessions[i]->Abort();
    }
    for (unsigned int waited = 0;; waited += 10) {
        bool active = false;
        {
            SimpleLockGuard guard(m_Sessions);
            for (int i = 0; i < m_Sessions.Count() && !active; ++i)
                active = m_Sessions[i] && m_Sessions[i]->ThreadActive();
        }
        if (!active)
            return true;
        if (waited >= limitMs)
            return false;
        g_sleepimp(10);
    }
}

// ---- message cache -----------------------------------------------------------

void TheNetworkServer::NewMessage(unsigned int level, const char* text)
{
    tag_LogCache* entry = new (std::nothrow) tag_LogCache;
    if (!entry)
        return;
    entry->Level = level;
    std::snprintf(entry->Text, sizeof entry->Text, "%s", text ? text : "");
    SimpleLockGuard guard(m_MessageCache);
    while (m_MessageCache.Count() > kLogCacheLimit)
        m_MessageCache.Delete(0, 1);
    if (m_MessageCache.Add(&entry, 1) < 0)
        delete entry;
}

bool TheNetworkServer::GetMessage(int index, tag_LogCache& entry)
{
    SimpleLockGuard guard(m_MessageCache);
    if (index < 0 || index >= m_MessageCache.Count() || !m_MessageCache[index])
        return false;
    entry = *m_MessageCache[index];
    return true;
}

// ---- last status -------------------------------------------------------------

void TheNetworkServer::StoreLastStatus(uint32_t kind, const char* text, const tagTASKBLOCK* block,
                                       uint32_t jobHandle, const tagBLOCKOUTCOME* outcome)
{
    SimpleLockGuard guard(m_StatusLock);
    m_LastStatus = kind;
    m_LastError = text ? text : "";
    if (block)
        m_LastBlock = *block;
    else
        m_LastBlock = tagTASKBLOCK{};
    m_LastJobHandle = jobHandle;
    m_HasLastOutcome = outcome != nullptr;
    m_LastOutcome = outcome ? *outcome : tagBLOCKOUTCOME();
}

void TheNetworkServer::SendLastStatus()
{
    if (!m_ManagerDown)
        return;
    SimpleLockGuard guard(m_StatusLock);
    switch (m_LastStatus) {
    case LAST_STATUS_JOB_COMPLETE: {
        // The application state's timer is the main loop's too.
        SimpleLockGuard state(m_AppState);
        m_AppState.State = APP_COMPLETE_SENT;
        m_AppState.StateTimer.StartTimer();
    }
        if (m_pHandler)
            m_pHandler->SendJobComplete(&m_LastBlock, m_LastJobHandle);
        m_Event.set();
        break;
    case LAST_STATUS_TASK_ERROR:
    case LAST_STATUS_LOAD_ERROR: {
        SimpleLockGuard state(m_AppState);
        m_AppState.State = APP_ERROR_SENT;
        m_AppState.StateTimer.StartTimer();
    }
        if (m_pHandler)
            m_pHandler->SendJobError(m_LastError.Data() ? m_LastError.Data() : "", &m_LastBlock,
                                     m_LastJobHandle, m_HasLastOutcome ? &m_LastOutcome : nullptr);
        m_Event.set();
        break;
    default:
        break;
    }
    m_ManagerDown = false;
    m_LastStatus = LAST_STATUS_NONE;
}
