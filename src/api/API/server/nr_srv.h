// nr_srv.h: TheNetworkServer, the server core, and ConnectionHandler, its
// registration handler and datagram link to the manager.
//
// Files: nr_srv.cpp (object, Initialize, StartServer and the accept loop, the
// main loop, CloseServer, configuration hooks, message cache, last status),
// nr_srv_register.cpp (ConnectionHandler, the registration dialogue and the
// module list), nr_srv_session.cpp (manager connections, ValidateClient,
// remote console), nr_srv_sys.cpp (system calls), and the marked block
// below (job reception and task blocks, in their own files).
//
// Threads: the program's main thread runs Initialize, StartServer (accept
// loop) and CloseServer(true); the main loop thread runs Run with the
// registration step, the manager's datagrams and the upkeep; one session
// thread per TCP connection; the datagram receive thread; the job server's
// thread calls the application callbacks; the log writer thread calls
// NewMessage and the consoles' Message.
// Locks: the session list's lock, the message cache's lock, the manager
// lock (m_ManagerLock: the accepted manager's address) and the application
// lock; none is held while another of them is taken, except that the
// application lock may be held while the manager lock is taken briefly, and
// the status lock (m_StatusLock) while the application state (m_AppState)
// is taken briefly.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "g_inet.h"
#include "g_list.h"
#include "g_loop_thread.h"
#include "g_packet_data.h"
#include "g_packet_records.h"
#include "g_thread.h"
#include "g_timer.h"
#include "g_dynalib.h"
#include "nr_handoff.h"
#include "nr_netserver.h"
#include "qv_string.h"

class GPacket;
class GInboundPacket;
class UDPSession3;
class UDPSocket;
class TCPServer;
struct SrvJobDetailsSpan;
class ServerTCPSession;
class gWakePipe;
class nrSysLog;
class nrPlugin;
class nrCJob;
class nrCJobServer;
struct tag_NEWJOBRESPONSE;
class nrCModuleInfoList;

class TheNetworkServer;

// True when a configured host name (ServerName, ManagerName) stands for this
// host: none, empty or "localhost".
inline bool IsLocalName(const char* name)
{
    return !name || !*name || std::strcmp(name, "localhost") == 0;
}

// Link states of the server's way to its manager (ConnectionHandler's
// State). The manager keeps link states of its own, with other meanings, in
// MgrLink.
namespace SrvLink {
enum State : uint16_t {
    Up = 0,
    Down = 1,
    TcpDialogue = 2,
};
}  // namespace SrvLink

// Registration states (ConnectionHandler::Registration.State).
enum : uint16_t {
    REG_START = 0,
    REG_SENT = 1,
    REG_SENT_SLOW = 2,
    REG_ACCEPTED = 3,
    REG_RETRY = 4,
    REG_UNREGISTERED = 5,
};

// Application states (TheNetworkServer::m_AppState.State).
enum : uint16_t {
    APP_IDLE = 0,
    APP_LAUNCHING = 1,
    APP_READY = 2,
    APP_BUSY = 3,
    APP_COMPLETE_SENT = 4,
    APP_ERROR_SENT = 5,
    APP_STOPPING = 7,
    APP_DOWN = 8,
    APP_LOAD_FAILED = 9,
};

// Kinds of the last status kept while the manager is away.
enum : uint32_t {
    LAST_STATUS_NONE = 0,
    LAST_STATUS_JOB_COMPLETE = 1,
    LAST_STATUS_TASK_ERROR = 2,
    LAST_STATUS_LOAD_ERROR = 3,
};

// Registration timers and intervals (ms).
constexpr unsigned int kRegFirstTimer = 2000;
constexpr unsigned int kRegFastInterval = 3000;
constexpr unsigned int kRegFastCount = 10;
constexpr unsigned int kRegSlowInterval = 30000;
constexpr unsigned int kRegFailedWait = 180000;
constexpr unsigned int kNetStatusInterval = 600000;
constexpr unsigned int kManagerTimeoutMin = 90000;
// A manager's start brings a registration forward no sooner than this after
// the last one went out.
constexpr unsigned int kRegAgainAfter = 1000;
// Main loop: first sleep and longest wait for the wake-up event (ms).
constexpr unsigned int kSrvFirstSleep = 5000;
constexpr unsigned int kSrvEventWait = 10000;
// Dialogue time limit of the TCP sessions (ms).
constexpr unsigned int kSrvDialogueLimit = 30000;
// Message cache: entries kept beyond this count are dropped, oldest first
// (so at most kLogCacheLimit + 1 entries).
constexpr int kLogCacheLimit = 256;
constexpr size_t kLogCacheText = 256;

// The link's timers. The defaults are the system's; tests shorten them
// before StartServer.
struct SrvLinkTimers {
    unsigned int StartDelay = kSrvFirstSleep;
    unsigned int RegFirst = kRegFirstTimer;
    unsigned int RegFast = kRegFastInterval;
    unsigned int RegSlow = kRegSlowInterval;
    unsigned int RegFailed = kRegFailedWait;
    unsigned int StatusInterval = kNetStatusInterval;
    unsigned int ManagerTimeoutMin = kManagerTimeoutMin;
    unsigned int EventWait = kSrvEventWait;
};

// One cached log line: its level bit and at most 255 characters.
struct tag_LogCache {
    uint32_t Level;
    char Text[kLogCacheText];
};

// Feeds the message cache from the server's log.
class SrvLogCB : public nrSysLogCB {
public:
    explicit SrvLogCB(TheNetworkServer* server) : m_Server(server) {}
    int Message(unsigned int level, char* text) override;
    void ShutDown() override {}

private:
    TheNetworkServer* m_Server;
};

// The server's side of the link to the manager: registration, datagrams,
// link time-out and network status.
//
// Thread contract: the main loop thread runs MaintainRegistration,
// UDPMessage and MaintainConnection; session threads call ResetTimer,
// HandleRegAccepted, HandleRegRejected and set the link state; the
// application code sends from its own threads. The states are atomic
// words; the manager address is guarded by the server's manager lock (taken
// through the server); the send texts by their own lock.
class ConnectionHandler : public MachineState {
public:
    explicit ConnectionHandler(TheNetworkServer* server);
    virtual ~ConnectionHandler();
    ConnectionHandler(const ConnectionHandler&) = delete;
    ConnectionHandler& operator=(const ConnectionHandler&) = delete;

    // One registration step; always true.
    bool MaintainRegistration();
    // Link time-out and network status.
    void MaintainConnection();
    // A manager that has not answered: the link goes down and registration
    // starts over on the fast schedule (the manager-down flag is set, so the
    // results are kept until the manager is back).
    void AssumeManagerDown();
    // One datagram from the manager.
    void UDPMessage(GInboundPacket* packet);
    // The shutdown datagram while the link is down: a manager that has just
    // started tells the servers it knows so. A registration under way is
    // sent again at once (at most one a second).
    void ManagerStarted();
    // Sends one register datagram; a thrown error number goes to `error`.
    bool Register(int& error);
    void UnRegister();
    void HandleRegAccepted(GInetAddress* peer);
    void HandleRegRejected();
    // Link timer limit = manager time-out, restarted.
    void ResetTimer();

    bool CanTalk();
    bool Send(GPacket& packet);
    bool Acknowledge(char code);
    bool Ping();
    bool SendNetStat();
    bool SendSimpleMsg(const tag_SIMPLEMESSAGE* message);
    bool SendTaskComplete(tagTASKBLOCK* block);
    // With the outcome of each task of the block when it is known (the
    // manager then counts the tasks that ended and fails only the others).
    bool SendTaskError(const char* text, const tagBLOCKOUTCOME* outcome = nullptr);
    bool SendJobComplete(tagTASKBLOCK* block, unsigned int jobHandle);
    bool SendJobError(const char* text, tagTASKBLOCK* block, unsigned int jobHandle,
                      const tagBLOCKOUTCOME* outcome = nullptr);

    uint16_t LinkState() const { return State.load(); }
    void SetLinkState(uint16_t state) { State.store(state); }
    uint16_t RegState() const { return Registration.State.load(); }
    // Milliseconds until the registration timer runs out (0 when it has).
    unsigned int RegistrationDueIn() const
    {
        const unsigned int spent = Registration.StateTimer.Elapsed();
        return spent >= Registration.StateTimer.limit ? 0 : Registration.StateTimer.limit - spent;
    }
    // The manager address (empty when none); copied under the lock.
    GInetAddress ManagerAddress();
    unsigned int ManagerTimeout() const { return m_ManagerTimeout; }

    tag_GMAC ServerHandle;
    MachineState Registration;

private:
    void LinkDown();
    // After the manager shut down or went silent: register again at once,
    // then on the first, fast schedule, so a restarted manager has the
    // server back within seconds.
    void RegisterAgainSoon();
    void SetManagerAddress(const GInetAddress* address);
    bool SendToManager(GPacket& packet);

    UDPSocket* m_Socket;
    TheNetworkServer* m_Server;
    nrSysLog* m_Log;
    SimpleLock m_AddressLock;
    GInetAddress m_ManagerAddress GUARDED_BY(m_AddressLock);
    // Held through an acceptance: its log line and the manager it sets.
    SimpleLock m_AcceptLock;
    Timer m_StatusTimer;
    unsigned int m_ManagerTimeout;
    unsigned int m_StatusInterval;
    // The manager name last reported as not found (loop thread only), so
    // that each retry does not report it again.
    std::string m_UnfoundName;
};

class TheNetworkServer : public NetworkServerImp, public SimpleThread {
public:
    TheNetworkServer();
    ~TheNetworkServer() override;
    TheNetworkServer(const TheNetworkServer&) = delete;
    TheNetworkServer& operator=(const TheNetworkServer&) = delete;

    // ---- configuration and lifecycle (nr_srv.cpp) ----
    bool Load() override;
    bool Save() override;
    using NetworkServerImp::Initialize;
    bool Initialize(const char* path, nrXmlSrvCfgCB* callback, nrSysLogCB* logCallback) override;
    void* InitResource(bool flag) override;
    void StartServer() override;
    // Any thread. Not final: stops the application, unregisters and ends
    // the accept loop. Final (main thread): also ends the main loop, ends
    // and reaps every session and deletes the log.
    void CloseServer(bool final) override;
    // Async-signal-safe request to close (see nrSignalNetworkServerStop).
    void SignalStop();
    void Run() override;
    // Debug builds abort when the main loop runs and the caller is another
    // thread; for the functions that only the main loop may call.
    void AssertInLoopThread() const { m_loopThread.AssertInLoopThread(); }

    void ClearSrvWorkDir();
    void NewMessage(unsigned int level, const char* text);
    bool GetMessage(int index, tag_LogCache& entry);
    // Takes m_StatusLock, then m_AppState briefly.
    void SendLastStatus() EXCLUDES(m_StatusLock, m_AppState);

    // ---- registration and module list (nr_srv_register.cpp) ----
    void HandleManagerDown(bool announced);
    void HandleRegistration(ServerTCPSession* session, GInetAddress* peer);
    void HandleModIDInfo(ServerTCPSession* session, GInetAddress* peer);
    // Appends the plug-in manager's modules to a module list.
    void AddPluginModules(nrCModuleInfoList& list);

    // ---- manager connections (nr_srv_session.cpp) ----
    void TcpThread(ServerTCPSession* session, GInetAddress* peer);
    bool ValidateClient(GInetAddress* peer);
    bool ValidateClient(GInboundPacket* packet);
    void SessionCleaner();
    // The manager whose registration dialogue was accepted (manager search);
    // null clears it (the manager was declared down).
    void SetAcceptedManager(const GInetAddress* address);
    // With manager search and no accepted manager, a session may only run
    // the registration dialogue.
    bool AwaitingManager();

    // ---- job reception and task blocks (SD) ----
    // nr_srv_job.cpp (job reception) and nr_srv_tasks.cpp (the application
    // state machine). Locks: m_AppLock (the job's objects and every call
    // into the job server) before m_AppState (state word, timers, limits,
    // current task block, report text); m_AppState is never held while the
    // job server is called. The job server's callbacks take only
    // m_AppState, so releasing a job server (which waits for its driver
    // thread) under m_AppLock cannot deadlock. The main loop only tries
    // m_AppLock (a job reception may hold it while an adapter evaluates).
    void AppReady() override;
    void AppLoadError(const char* text) override;
    void AppTaskCompleted() override;
    void AppTaskError(const char* text) override;
    void AppTaskFailed(const char* text, const tagTASKBLOCK* ended, const tagTASKBLOCK* failed) override;
    void AppDown() override;
    nrCSrvPlug* SrvPlugHandler() override;
    void PlugMessage(const tag_SIMPLEMESSAGE* message) override;
    char* JobFile() override;
    char* ArchiveFile() override;
    void ClearServerJob() override;

    void HandleNewJob(ServerTCPSession* session, GInetAddress* peer);
    // `details` is where the job's details lie in the received file when the
    // job was read without them (see SrvReadJobWithoutSections), else null.
    bool InitTheJob(nrCJob& job, tag_NEWJOBRESPONSE& response, char* tempName,
                    const SrvJobDetailsSpan* details);
    bool ExtractArchive();
    bool ExtractArchiveEx(int* cancel);
    // The archive unpacked within this server's bounds (MaxUnpackedMiB,
    // MaxUnpackedEntries, the work folder's room); a refused archive leaves
    // nothing behind, not even itself, and its reason becomes the load error.
    bool UnpackWithinBounds(int* cancel);
    // The text the manager gets when the job could not be brought in place:
    // why the archive was refused, else message 1431.
    std::string LoadFailureText();
    // Hands the files just unpacked to the account that runs the job's tasks.
    bool GiveUnpackedFiles();
    void HandleNewTask(tagTASKBLOCK* block);
    void HandleEndJob();
    void HandleAckTaskComplete();
    void HandleAckTaskError();
    void AppHandler();
    // Waits for the application lock (not for the main loop).
    void ExitApp();
    // The main loop's form: false (and retried by AppHandler) while the
    // lock is held elsewhere.
    bool TryExitApp();
    void ForceAppDown();
    // Tries the lock only; gives up when it is held.
    void ResetApp(bool shutDownFirst);
    // The same, waiting for the lock.
    void ResetAppWait(bool shutDownFirst);
    // Empties the current task block.
    void ResetTasks() REQUIRES(m_AppState);

    // Job reception's steps (nr_srv_job.cpp).
    const char* WorkFolder();
    bool CheckJobPolicy(nrCJob& job, tag_NEWJOBRESPONSE& response);
    void EvaluateNewJob(tag_NEWJOBRESPONSE& response, QVString::CStr& sharePath);
    bool LaunchNewJob();
    // The state machine's reports (nr_srv_tasks.cpp).
    void ReleaseJobObjects(bool shutDownFirst) REQUIRES(m_AppLock);
    void ExitAppLocked() REQUIRES(m_AppLock);
    void ReportTaskComplete(bool fresh);
    // A task error; its outcome is the one kept with the report text (set
    // by AppTaskFailed, cleared by every other failure).
    void ReportTaskError(uint32_t kind, const char* text, bool fresh);
    // While the manager is away: keeps the result as the last status and
    // returns true.
    bool KeepIfManagerDown(uint32_t kind, const char* text) EXCLUDES(m_StatusLock, m_AppState);
    void AddBlockInWork(nrCServer& record) REQUIRES(m_RecordLock);
    // With the manager gone: a report waiting for its acknowledgement
    // becomes the last status.
    void KeepReportInFlight() EXCLUDES(m_StatusLock, m_AppState);
    // The block the application holds (running, or finished with its report
    // not yet taken) and its job's handle; false when there is none. The
    // registration document carries it, so that a manager that has come back
    // counts the block instead of handing the job over again.
    bool BlockInWork(tagTASKBLOCK& block, uint32_t& jobHandle) EXCLUDES(m_AppState);
    // The acknowledgement wait for a report (the configured AckTimeout).
    unsigned int AckWait();

    static constexpr unsigned int kLoadFailureDelay = 5000;
    static constexpr unsigned int kInitPause = 500;
    static constexpr unsigned int kBusyLimitMin = 120000;
    static constexpr unsigned int kNoJobDownLimit = 10000;
    static constexpr uint16_t kReportRetries = 1;

    std::atomic<uint32_t> m_EndJobRequest{0};
    // The unpacker's and the share copy's cancel flag (set with the end-job
    // request; read as an int by the unpacker).
    std::atomic<int> m_CancelUnpack{0};
    std::atomic<bool> m_ReadyPending{false};
    std::atomic<bool> m_HasJobServer{false};
    std::atomic<bool> m_ExitPending{false};
    tagTASKBLOCK m_TaskBlock GUARDED_BY(m_AppState){};
    SimpleLock m_AppLock;
    nrPlugin* m_pPlugin GUARDED_BY(m_AppLock) = nullptr;
    nrCJob* m_pJob GUARDED_BY(m_AppLock) = nullptr;
    nrCJobServer* m_pJobServer GUARDED_BY(m_AppLock) = nullptr;
    QVString::CStr m_JobFile;
    QVString::CStr m_ArchiveFile;
    MachineState m_AppState;
    Timer m_AppTimer GUARDED_BY(m_AppState);
    unsigned int m_AppLimit GUARDED_BY(m_AppState) = 0;
    // Taken from the job when its objects are made (guarded by m_AppState).
    unsigned int m_UpLimit GUARDED_BY(m_AppState) = 1200000;
    unsigned int m_BusyLimit GUARDED_BY(m_AppState) = 3600000000u;
    unsigned int m_DownLimit GUARDED_BY(m_AppState) = 30000;
    uint32_t m_JobHandle = 0;
    uint32_t m_ArchiveSizeKiB = 0;
    uint32_t m_PlugVersion = 0;
    QVString::CStr m_PlugName;
    QVString::CStr m_AppName;
    QVString::CStr m_JobName;
    QVString::CStr m_JobUser;
    QVString::CStr m_ReportText GUARDED_BY(m_AppState);   // the last task error sent
    // Why the current job's archive was refused (empty: it was not).
    std::string m_LoadFailure GUARDED_BY(m_AppState);
    // What identifies the current job and its archive (SrvJobStamp).
    size_t m_JobStamp GUARDED_BY(m_AppState) = 0;
    // Jobs whose archive went past this server's bounds, with the reason: a
    // hand-off of one of them again is refused in the answer, before its
    // archive comes (the manager then offers the job to this server no
    // more). The most recent kSrvRefusedArchivesKept are kept.
    SimpleLock m_RefusedLock;
    std::deque<std::pair<size_t, std::string>> m_RefusedArchives GUARDED_BY(m_RefusedLock);
    // What became of each task of the block that failed, sent with it.
    tagBLOCKOUTCOME m_ReportOutcome GUARDED_BY(m_AppState);
    bool m_HasReportOutcome GUARDED_BY(m_AppState) = false;
    // ---- end ----

    // ---- state shared by the parts ----
    // Copy of the link state taken at each accept.
    std::atomic<uint16_t> m_LinkAtAccept{SrvLink::Down};
    std::atomic<bool> m_Stop{false};
    std::atomic<bool> m_Initialised{false};
    std::atomic<bool> m_Started{false};
    nrXmlSrvCfgCB* m_pCfgCallback = nullptr;
    SrvLogCB* m_pLogCB = nullptr;
    // Set when the manager went down; job results are then kept as the
    // last status. Guarded, with the last status, by m_StatusLock.
    std::atomic<bool> m_ManagerDown{false};
    SimpleLock m_StatusLock;
    QVString::CStr m_LastError GUARDED_BY(m_StatusLock);
    uint32_t m_LastStatus GUARDED_BY(m_StatusLock) = LAST_STATUS_NONE;
    tagTASKBLOCK m_LastBlock GUARDED_BY(m_StatusLock){};
    uint32_t m_LastJobHandle GUARDED_BY(m_StatusLock) = 0;
    tagBLOCKOUTCOME m_LastOutcome GUARDED_BY(m_StatusLock);
    bool m_HasLastOutcome GUARDED_BY(m_StatusLock) = false;
    g_DynaLib m_Resource;
    ConnectionHandler* m_pHandler = nullptr;
    gEvent m_Event{false};
    UDPSession3* m_pUdp = nullptr;
    LockedList<ServerTCPSession*, false> m_Sessions;
    TCPServer* m_pListener = nullptr;
    LockedList<tag_LogCache*, true> m_MessageCache;

    // Guards the server record while the sessions write it out and the
    // main loop updates its network status.
    SimpleLock m_RecordLock;
    // Timers of the link (set before StartServer).
    SrvLinkTimers m_Timers;

    // Stores a job result while the manager is away (the application code
    // calls it when m_ManagerDown is set).
    void StoreLastStatus(uint32_t kind, const char* text, const tagTASKBLOCK* block, uint32_t jobHandle,
                         const tagBLOCKOUTCOME* outcome = nullptr);

private:
    // The accept loop; returns when the server closes.
    void AcceptLoop();
    // The work of a non-final close, done once per start.
    void CloseRequested();
    bool ChooseAddressAndSession(GInetAddress& local);
    // Puts the address the routing table sends from to the configured
    // manager at the front of `candidates` (nothing for a local manager or
    // one that cannot be resolved or routed now).
    void PutRouteSourceFirst(std::vector<std::string>& candidates);

    // Whether the peer is the configured or accepted manager.
    bool IsManagerAddress(const GInetAddress& peer) REQUIRES(m_ManagerLock);
    // Fills the configured manager's addresses.
    void ResolveManager() REQUIRES(m_ManagerLock);
    // Whether the address is among the configured manager's addresses.
    bool IsResolvedManager(const GInetAddress& address) REQUIRES(m_ManagerLock);
    // Ends every session and waits (bounded) until their threads ended.
    bool EndSessions(unsigned int limitMs);

    gWakePipe* m_pWake = nullptr;
    LoopThreadMark m_loopThread;
    std::atomic<bool> m_CloseAsked{false};
    std::atomic<bool> m_InAcceptLoop{false};
    SimpleLock m_ManagerLock;
    GInetAddress m_AcceptedManager GUARDED_BY(m_ManagerLock);
    bool m_HaveAcceptedManager GUARDED_BY(m_ManagerLock) = false;
    std::vector<GInetAddress> m_ManagerAddrs GUARDED_BY(m_ManagerLock);
    bool m_ManagerIsLocal GUARDED_BY(m_ManagerLock) = false;
    unsigned int m_ResolvedAt GUARDED_BY(m_ManagerLock) = 0;
    bool m_Resolved GUARDED_BY(m_ManagerLock) = false;
};
