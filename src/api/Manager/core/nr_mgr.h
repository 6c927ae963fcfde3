// nr_mgr.h: TheNetworkManager, the manager core.
//
// One object is at once the manager's configuration (it derives from the
// manager configuration through NetworkManagerImp) and the owner of all the
// manager runs: the job queue, the servers, the server groups, the archived
// jobs, the client sessions and the client list, the change queue, the
// drop-box thread, the datagram sockets, the listening socket and the main
// loop thread (its own SimpleThread base).
//
// Threads: the caller's thread runs Initialize, the accept loop of
// StartManager and CloseManager(true); the object's own thread runs the main
// loop (Run); one thread per client session; the drop-box thread; the
// datagram receive thread; one connection thread per server dialogue.
// CloseManager(false) may be called from any thread and only sets a flag and
// writes to the wake pipe; SignalStop() is the async-signal-safe form for a
// signal handler.
//
// Lock order, where several are held: JobLock, then ServerLock, then a job's
// lock or a server's task lock, then the client-list lock (Clients) last. The
// Sessions and Changes lists have their own locks, taken alone. The main loop
// takes JobLock for the server loop only with TryLock.
//
// The members of the manager come first, public, in the order they are built;
// what serves them behind the scenes (the accept loop, the access list, the
// run state, the mail queue, the drop box's memory) is held through
// std::unique_ptr in the one private block at the end.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

#include "g_inet.h"
#include "g_list.h"
#include "g_loop_thread.h"
#include "g_thread.h"
#include "g_time.h"
#include "g_dynalib.h"
#include "g_timer.h"
#include "nr_api_log.h"
#include "nr_info_records.h"
#include "nr_job_rights.h"
#include "nr_lists.h"
#include "nr_mgrcfg.h"
#include "nr_srvgroup.h"
#include "nr_mgr_accept.h"
#include "nr_mgr_access.h"
#include "nr_mgr_changes.h"
#include "nr_mgr_clients.h"
#include "nr_mgr_dropbox.h"
#include "nr_mgr_job_queue.h"
#include "nr_mgr_mail.h"
#include "nr_mgr_runstate.h"
#include "nr_mgr_srvcoll.h"

class GSocket;
class TCPServer;
class UDPClient;
class UDPSession;
class ManagerTCPSession;
class TheJobManager;
class TheServerManager;
class nrCJobManager;
class nrCServer;
class nrCServerGroup;
class nrCModuleInfoList;

// Protocol version the manager announces (reply to "new login").
constexpr double QV_MGR_PROTOCOL_VERSION = 3.0;
// Version written into the manager info record.
constexpr uint32_t QV_MGR_INFO_VERSION = 300;

// The invalid job handle.
constexpr uint32_t QV_NO_JOB = 0xFFFFFFFFu;

// Alert events of SendNotification.
enum MgrNotifyEvent : int {
    MGR_NOTIFY_FAILURE = 1,
    MGR_NOTIFY_PROGRESS = 2,
    MGR_NOTIFY_COMPLETION = 4,
};

// Text of an alert event ("Failure", "Progress", "Completion", "Unknown").
const char* MgrNotifyEventName(int event);

// Optional configuration callback given to Initialize: called after a
// successful load and after a successful save; false makes Load/Save fail.
class nrXmlCfgCB {
public:
    virtual ~nrXmlCfgCB() = default;
    virtual bool Loaded(NetworkManager* manager) = 0;
    virtual bool Saved(NetworkManager* manager) = 0;
};

// What a file is, as far as telling a changed one goes: its device, inode,
// size and modification and change times (to the nanosecond).
struct MgrFileId {
    uint64_t device = 0, inode = 0, size = 0;
    int64_t modified = 0, changed = 0;  // nanoseconds
    bool operator==(const MgrFileId& other) const
    {
        return device == other.device && inode == other.inode && size == other.size &&
               modified == other.modified && changed == other.changed;
    }
};
// False, `id` as it was, when `path` names no regular file.
bool MgrFileIdOf(const std::string& path, MgrFileId& id);

class TheNetworkManager : public NetworkManagerImp, public SimpleThread {
public:
    TheNetworkManager();
    ~TheNetworkManager() override;

    TheNetworkManager(const TheNetworkManager&) = delete;
    TheNetworkManager& operator=(const TheNetworkManager&) = delete;

    // ---- configuration (nr_mgr.cpp) ----
    // The base's load / save, then the configuration callback's operation.
    bool Load() override;
    bool Save() override;

    // ---- the manager program's interface (nr_mgr_start.cpp) ----
    bool Initialize(char const* name, nrXmlCfgCB* callback, nrSysLogCB* logCallback) override;
    // Always 0: no resource library is installed on this platform.
    void* InitResource(bool service) override;
    // Runs the accept loop in the calling thread until the manager stops.
    // The loop waits in poll on the listener and the wake pipe (also while
    // every session unit is taken), so a stop ends it at once.
    bool StartManager() override;
    // false: sets StopRequested and writes to the wake pipe (any thread);
    // the accept loop then closes the listener and returns. true: full close
    // (caller's thread or the main loop; it never waits for the thread it
    // runs in, and a second full close waits for the first to finish).
    // Returns true when it acted (the manager was started).
    bool CloseManager(bool full) override;
    // Take JobLock / ServerLock (any thread that holds neither).
    int GetJobCount() EXCLUDES(JobLock) override;
    int GetServerCount() EXCLUDES(ServerLock) override;
    // The server at that position of ServerCollection, or null.
    nrCServer* GetServer(int index) override;

    // Async-signal-safe: asks the running manager of this process to stop,
    // as CloseManager(false) does, using only an atomic store and write().
    static void SignalStop();

    // ---- sessions (nr_mgr_start.cpp) ----
    // The accept loop lists each session before its thread starts.
    // Deletes and unlists the sessions whose threads have ended.
    void SessionCleaner();

    // ---- main loop (nr_mgr_loop.cpp) ----
    void Run() override;
    // Debug builds abort when the main loop runs and the caller is another
    // thread; for the functions that only the main loop may call.
    void AssertInLoopThread() const { m_loopThread.AssertInLoopThread(); }

    // ---- change queue (nr_mgr_change_apply.cpp) ----
    // Applies every queued change; true when at least one was taken. Main
    // loop thread only.
    bool ProcessChanges();
    // Queues one change (taking ownership) and sets WakeEvent; false (record
    // deleted, a new job in it too) when it could not be queued.
    bool QueueChange(GChanges* change);

    // ---- manager state (nr_mgr.cpp) ----
    void UpdateManagerInfo(bool unused);
    // True while fewer servers than MaxConcurrentAssignments have a TCP
    // dialogue requested or running.
    bool CanHandleSrvConnect();
    // Whether a peer may use the manager port and send datagrams: an
    // address in AllowedClients; with that setting empty, loopback and the
    // networks of this host's own interfaces.
    bool ValidateClient(GInetAddress* address);
    bool DoUpdate() { return true; }
    // The manager info record is ManagerInfo() and the system log SysLog()
    // of the configuration base (the log is null after the full close).
    // Takes a new allowed-clients list (the setting AllowedClients); false,
    // with the old list kept, when an entry is not an address or a network.
    bool SetAllowedPeers(const char* text);
    // Who is believed on the manager port and who is an administrator
    // ("vennic.cfg" [Security], read by the manager program); set before
    // the port opens, read by the sessions afterwards. Until set: no
    // trusted proxy or host, "nobody" for jobs no name counts for, "root"
    // the administrator.
    void SetTrust(qvRights::TrustSettings trust) { m_trust = std::move(trust); }
    const qvRights::TrustSettings& Trust() const { return m_trust; }
    // Session limit of managers created after the call (0: half the
    // open-file limit, the normal rule).
    static void SetSessionLimit(int units);
    // Raises the process's soft open-file limit to its hard limit (the
    // manager program calls it before it makes the manager); the soft limit
    // afterwards.
    static long RaiseOpenFileLimit();
    // The client sessions this manager holds at once (its SessionThrottle
    // units, fixed when it was made).
    int SessionSlots() const { return m_accept->SessionSlots(); }
    // The sessions each peer address holds (the setting
    // MaxSessionsPerAddress, taken at Initialize).
    MgrPeerShare& PeerShare() { return m_accept->PeerShare(); }
    // The listening port actually in use (0 before StartManager bound it).
    unsigned short ListenPort() const { return m_accept->ListenPort(); }
    // True once the main loop runs passes; StartManager opens the manager
    // port only then.
    bool MainLoopRunning() const { return m_run->LoopRunning(); }

    // Counters of the manager info's network status that many threads bump.
    void CountTcpRequest();
    void CountBadPacket();
    void CountUdpRequest();

    // ---- clients and queue control (nr_mgr_clients.cpp, nr_mgr_update.cpp) ----
    void NewClient(tagClients* client);
    void DeleteClient(tagClients* client);
    int FindClient(tag_QvlClientInfo* info);
    int FindController();
    bool IsController(tag_QvlClientInfo* info);
    bool GetControl(tag_QvlClientInfo* requester, bool ask);
    // The controller's answer to a pending request (with none pending, a
    // grant gives control up); a null client is the time-out's grant. False,
    // changing nothing, when the answering client does not hold control.
    bool GrantControl(tag_QvlClientInfo* answering, bool grant);
    bool LockControl(tag_QvlClientInfo* info, bool lock);
    void AssignNewController(int index) REQUIRES(Clients);
    void UpdateClients(unsigned int code, const char* text);
    void NotifyClients(unsigned int command);

    // ---- server groups (nr_mgr_groups.cpp) ----
    void ReloadServerGroups();
    // True once the groups file is on disk; `replaced`, when given, says
    // whether it holds the groups (also when only its folder's sync failed).
    bool SaveServerGroups(bool* replaced = nullptr);
    bool GetServerGroup(const char* name, nrCServerGroup& group);
    bool IsServerInGroup(tag_GMAC server, const char* name);

    // ---- loading jobs and servers at start (nr_mgr_load.cpp) ----
    // With a list, the archive's rows (ScanArchive); without, the job
    // folders not yet in the queue join it.
    bool ScanJobs(nrCArchJobList* list, bool lock);
    // The rows of the archived jobs, in the folders' order. A description
    // is read (parsed whole, its details too) only when it is new or
    // changed since the scan that last read it (ArchiveRows); a scan that
    // takes JobLock itself (`lock`) reads those without it.
    bool ScanArchive(nrCArchJobList& list, bool lock);
    // A job just moved into the archive: its row from the record in
    // memory, for the description at `description` (under JobLock).
    void RememberArchivedRow(const std::string& description, nrCJob& record);
    bool LoadJobQueue();
    bool AddJobToQueue(TheJobManager* job, bool save);
    void ReloadServerList();

    // ---- job alerts (nr_mgr_notify.cpp) ----
    // The plug-in's operation for the event and, when the job asks for it,
    // an alert mail handed to MailQueue().
    void SendNotification(TheJobManager* job, nrCJobManager* plugin, nrCServer* server, int event);
    // The queue whose thread sends the alert mails (nr_mgr_mail.h), made on
    // first use; any thread.
    MgrMailQueue& MailQueue();
    // Deletes a mail queue; kept for the library's exports.
    struct MailQueueDeleter {
        void operator()(MgrMailQueue* queue) const;
    };

    // ---- cloning and module information (nr_mgr_clone.cpp) ----
    // A new job from the source's description: new handle and folder, same
    // name, description "<text 1234> <name>", its own copy of the
    // attachment, tasks the source had out on servers waiting; updates 2, 9.
    // `user`, when given, is the user the clone carries instead of the
    // source's. The new handle, or QV_NO_JOB (nothing of the clone left
    // behind). The caller holds JobLock.
    uint32_t CloneJob(TheJobManager* source, const char* user = nullptr) REQUIRES(JobLock);
    // Appends the manager's module record (type 3), the library's (type 1)
    // and one per plug-in module. Takes JobLock itself: the caller must not
    // hold it.
    void GetModuleInfo(nrCModuleInfoList& list) EXCLUDES(JobLock);

    // ---- the job archive (nr_mgr_archive.cpp; the caller holds JobLock) ----
    // ArchiveJob: a queued job's files into the archive, the job out of the
    // queue (updates 2, 8). LoadJobArchive: an archived job back into the
    // queue with LeaveInQueue set (updates 2, 9); refused for a handle that
    // is in the queue, and a job that cannot enter the queue goes back into
    // the archive. DelArchivedJob: the files directly inside the archived
    // job's folder are deleted. The last two rescan ArchivedJobs first.
    // The job summary and the job log transfer take the job: MgrGetJobSummary
    // and MgrSendJobLog in nr_mgr_archive.h.
    bool ArchiveJob(uint32_t handle) REQUIRES(JobLock);
    bool LoadJobArchive(uint32_t handle) REQUIRES(JobLock);
    bool DelArchivedJob(uint32_t handle) REQUIRES(JobLock);
    // The folder and the user of an archived job (rescans ArchivedJobs);
    // false when the archive holds no such job or its name names no folder
    // (logged).
    bool ArchivedJob(uint32_t handle, std::string& folder, std::string& user) REQUIRES(JobLock);

    // ---- the drop folder (nr_mgr_dropbox.cpp) ----
    // Drop-box thread, or one thread of a manager that is not started.
    // CheckDropBox: one pass, which queues at most one submission
    // (attachments first, then descriptions); always true.
    // CheckDropArchive: the job of that attachment when its description is
    // there; true when it was queued. NewDropJob: a job from that
    // description and its attachment; true when a job was made (also when
    // it could then not enter the queue). Each takes JobLock itself.
    bool CheckDropBox() EXCLUDES(JobLock);
    bool CheckDropArchive(const char* path) EXCLUDES(JobLock);
    bool NewDropJob(const char* path) EXCLUDES(JobLock);
    // The direct job hand-in, which nothing uses: refuses (logs 1079 and
    // sends the refusal byte).
    void NewJob(GSocket* connection, tagClients* client);

    // ---- members, in the order they are built ----
    std::atomic<bool> Started{false};
    std::atomic<bool> Initialized{false};
    std::atomic<bool> StopRequested{false};
    std::atomic<bool> SocketError{false};
    nrXmlCfgCB* ConfigCallback = nullptr;
    GInetAddress LocalAddress;
    g_DynaLib ResourceLibrary;
    Timer SessionTimer;
    SimpleLock JobLock;
    TheJobCollection JobCollection;
    SimpleLock ServerLock;
    TheServerCollection ServerCollection;
    nrCServerGroupCollection ServerGroups;
    gEvent WakeEvent;
    nrCArchJobList ArchivedJobs;
    // The archive's rows by description path, each with what the file was
    // when it was read (MgrFileId), so that a scan of an archive of big
    // jobs reads no description twice. Under JobLock.
    struct ArchivedRow {
        MgrFileId file;
        tag_QvlArchJobList row;
    };
    std::unordered_map<std::string, ArchivedRow> ArchiveRows;
    UDPClient* DatagramClient = nullptr;
    UDPSession* DatagramSession = nullptr;
    LockedList<ManagerTCPSession*, false> Sessions;
    // Made by the thread that runs StartManager; a close on the main loop
    // may look at it meanwhile.
    std::atomic<TCPServer*> Listener{nullptr};
    int ListenerError = 0;
    std::atomic<bool> UpdatesEnabled{true};
    bool ControlLocked GUARDED_BY(Clients) = false;
    bool ControlRequestPending GUARDED_BY(Clients) = false;
    Timer ControlRequestTimer GUARDED_BY(Clients);
    LockedList<tagClients, false> Clients;
    PeekDropBox DropBox;
    GCChangeQueue Changes;
    CountingLock SessionThrottle;

    // Half the open-file limit now (or the limit SetSessionLimit set), and
    // the session reaping period in ms from QV_SAVE_JOB_STATE_TIMEOUT
    // (computed once).
    static int ThrottleCount();
    static unsigned int ReapPeriodMs();

private:
    // The accept loop (nr_mgr_accept.cpp); these forward to it.
    bool AcceptLoop();
    bool StartSession(int fd, const sockaddr_storage& peer);
    void RefuseConnection(int fd, int messageId);
    void FullClose();
    // Ends the client sessions (shuts their sockets down) and waits for
    // their threads at most `ms`; true when none runs any more.
    bool EndSessions(unsigned int ms);
    // A new job that never entered the queue: its folder and files are
    // removed and the object deleted (nr_mgr_change_apply.cpp).
    void DiscardNewJob(TheJobManager* job);
    bool OnMainLoopThread();
    // What the drop box keeps between passes (drop-box thread only).
    MgrDropBoxMemory& DropMemory();

    // The accept loop: its wake pipe, the peers' shares of the sessions,
    // the session slots and the listening port.
    std::unique_ptr<MgrAcceptLoop> m_accept;
    // The peers admitted on the manager port (AllowedClients).
    std::unique_ptr<MgrPeerAccess> m_access;
    // How far the main loop and the full close have come.
    std::unique_ptr<MgrRunState> m_run;
    // The alert mail queue, made on first use.
    std::unique_ptr<MgrMailSlot> m_mail;
    std::unique_ptr<MgrDropBoxMemory> m_dropMemory;
    // The main loop's thread while it runs (AssertInLoopThread).
    LoopThreadMark m_loopThread;
    qvRights::TrustSettings m_trust;
};

// Exports used by the manager program.
extern "C" NetworkManagerImp* nrCreateNetworkManager();
extern "C" void nrDestroyNetworkManager(NetworkManagerImp* manager);
// Async-signal-safe stop of the running manager (TheNetworkManager::SignalStop).
extern "C" void nrSignalStopNetworkManager();
