// nr_mgr_server.h: TheServerManager, one server as the manager sees it.
//
// A server object is the server's record (nrCServer, kept in the server's
// registration file) plus what the manager keeps to drive it: the job and
// the task block it works on (TheServerTask), the server state machine
// (State, a MachineState), the last error text per job (Messages), the
// registration file names and the link to the server (Connection, a
// ServerConnection, nr_mgr_srvconn.h). The server collection
// (nr_mgr_srvcoll.h) owns the objects.
//
// Files: nr_mgr_server.cpp (object, state machine, assignment, messages,
// list rows), nr_mgr_register.cpp (registration dialogue and files),
// nr_mgr_handoff.cpp (job hand-off dialogue), and the marked block below
// (server reports, in their own file).
//
// Server states (State.State):
//   SRV_IDLE 0, SRV_BUSY 1, SRV_STARTING_APP 2, SRV_AWAITING_ACCEPT 3,
//   SRV_ENDING_JOB 4, SRV_SENDING_JOB 5, SRV_POSTPONED 6, SRV_COOLING_OFF 7.
//
// Thread contract: everything runs on the manager's main loop thread with
// JobLock held, except the registration and hand-off dialogues, which run on
// the server's connection thread. The dialogues never touch the task, the
// server state or a job object: the main loop copies what a hand-off needs
// before the thread starts (PrepareHandOff) and applies a dialogue's outcome
// when the thread reports it (ApplyDialogue, from the server loop and before
// each datagram of the server), so the main loop never waits for a lock held
// across network I/O. The task lock (TheServerTask's SimpleLock) and
// HandOffLock are held only for short copies. A server object is destroyed
// only after its connection thread has ended (the destructor cancels a
// running dialogue and waits for it).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "g_fileio.h"
#include "g_inet.h"
#include "g_list.h"
#include "g_packet_records.h"
#include "g_thread.h"
#include "nr_handoff.h"
#include "g_timer.h"
#include "nr_lists.h"
#include "nr_server.h"
#include "qv_string.h"

class TheNetworkManager;
class TheJobManager;
class TheServerManager;
class ServerConnection;
class TCPClient;
class nrSysLog;
class nrSystemPath;
class nrPluginManager;
struct tagJobBLOCK;
struct tagBLOCKOUTCOME;

// Server states.
enum : uint16_t {
    SRV_IDLE = 0,
    SRV_BUSY = 1,
    SRV_STARTING_APP = 2,
    SRV_AWAITING_ACCEPT = 3,
    SRV_ENDING_JOB = 4,
    SRV_SENDING_JOB = 5,
    SRV_POSTPONED = 6,
    SRV_COOLING_OFF = 7,
};

// Error kinds of HandleTaskError.
enum : int {
    ERR_BUSY_TIMEOUT = 1,
    ERR_START_TIMEOUT = 2,
    ERR_END_TIMEOUT = 3,
    ERR_NOT_ACCEPTED = 4,
    ERR_TASK_ERROR = 5,
    ERR_SERVER_DOWN = 6,
    ERR_REFUSED = 7,
};

// Row states of the server lists.
enum : uint32_t {
    SRVROW_ABSENT = 0,
    SRVROW_IDLE = 1,
    SRVROW_BUSY = 2,
    SRVROW_ERROR = 3,
    SRVROW_NOT_AVAILABLE = 4,
};

// Task number of an unused block entry and of "no task".
constexpr uint32_t kSrvNoTask = 0x0FFFFFFFu;
// DownTimeout of a server that has no job.
constexpr unsigned int kSrvDefaultDownTimeout = 10000;
// Retries of SRV_AWAITING_ACCEPT and SRV_ENDING_JOB.
constexpr uint16_t kSrvStateRetries = 3;
// Postponement delay: kSrvPostponeBase + (rand() & kSrvPostponeMask) ms.
constexpr unsigned int kSrvPostponeBase = 5000;
constexpr unsigned int kSrvPostponeMask = 0x3FFF;
// Characters kept of a stored error message (a terminator follows).
constexpr size_t kSrvMessageMax = 235;
// How long a server that has just registered is given no work: the report
// it kept while the manager was away follows the end of its registration.
constexpr unsigned int kSrvKeptReportWait = 250;
// How long a restarted manager keeps the block a server had for it (ms): the
// server's own link time-out (90 s at least) and its registration schedule.
constexpr unsigned int kSrvHeldAfterStart = 150000;

// MachineState, the timer-driven state of a link, is shared with the server
// core (nr_handoff.h).

// What a server does for a job.
class TheServerTaskBase {
public:
    TheServerTaskBase();
    TheServerTaskBase(const TheServerTaskBase&) = default;
    TheServerTaskBase& operator=(const TheServerTaskBase&) = default;

    // Count 0, every entry kSrvNoTask.
    void ResetTasks();
    // The handle of Job's record; 0xFFFFFFFF without a job or record.
    uint32_t CurJob() const;
    bool BlockEmpty() const { return Block.Count == 0; }

    unsigned int UpTimeout;
    unsigned int BusyTimeout;
    unsigned int DownTimeout;
    tagTASKBLOCK Block;
    TheJobManager* Job;        // not owned
    TheServerManager* Server;  // the owner
    // The version of Job's description (TheJobManager::descriptionVersion)
    // that the server holds: the one handed to it, or the one its adopted
    // or held block was taken for. Its blocks are of that version.
    uint64_t Version = 0;
};

// The last block a server was given, adopted or held, kept after the block
// went back (the server taken for dead, its job ended), so that what the
// server later says of it (a claim at its registration, a late report) is
// taken only for the description it was of and only for tasks it was given.
struct MgrBlockRecord {
    bool Valid = false;
    uint32_t Job = 0xFFFFFFFFu;     // the job's handle
    uint64_t Version = 0;           // the job's description version
    tagTASKBLOCK Block{};
    // True when the record is of that job and version and every task of
    // `block` is one of its tasks.
    bool Covers(uint32_t job, uint64_t version, const tagTASKBLOCK& block) const;
};

class TheServerTask : public SimpleLock, public TheServerTaskBase {
public:
    TheServerTask() = default;
    ~TheServerTask() override = default;

    // Copies the base part (not the lock).
    TheServerTask& operator=(const TheServerTaskBase& other)
    {
        TheServerTaskBase::operator=(other);
        return *this;
    }

    // Forgets the job and the block (under the task lock, never held across
    // network I/O); the record's CurrentJob becomes 0 and CurrentTask
    // kSrvNoTask.
    void Reset();
};

// One stored error text of a server for a job.
struct tagErrorMessage {
    char Text[kSrvMessageMax + 1];
    uint32_t JobHandle;
};

class SrvErrorMessages : public gList<tagErrorMessage, false> {};

// What the hand-off dialogue takes of its job, copied on the main loop
// before the connection thread starts.
struct MgrHandOffJob {
    uint32_t JobHandle = 0xFFFFFFFFu;
    std::string HandleText;     // decimal
    std::string Name;
    std::string XmlPath;        // the description file as the job has it
    std::string XmlCopy;        // a copy taken under the job's stateLock
    std::string ArchivePath;
    unsigned int UpTimeout = 0;
    int BlockSize = 128000;
};

// What a finished registration dialogue reports to the main loop.
struct MgrRegistrationResult {
    bool Done = false;          // a dialogue ended and was not applied yet
    bool Accepted = false;
    std::string Xml;            // the accepted server document
};

// What a finished hand-off dialogue reports to the main loop.
struct MgrHandOffResult {
    bool Done = false;            // a dialogue ended and was not applied yet
    bool Success = false;
    bool EndedDuringTransfer = false;
    bool Rejected = false;        // NJR_REJECTED with a reason: the server refuses the job
    bool SocketError = false;
    uint32_t JobHandle = 0xFFFFFFFFu;
    unsigned int UpTimeout = 0;
    std::string ErrorText;
};

class TheServerManager : public nrCServer {
public:
    TheServerManager(TheNetworkManager* manager, nrPluginManager* plugins);
    // Writes the registration file when NeedsSave is set; cancels a running
    // dialogue and waits for the connection thread before the connection is
    // deleted.
    ~TheServerManager() override;

    TheServerManager(const TheServerManager&) = delete;
    TheServerManager& operator=(const TheServerManager&) = delete;

    void ResetAll(TheNetworkManager* manager);
    // False while Hold is set, else the weekly schedule.
    bool IsAvailable() override;

    // ---- state machine and assignment (nr_mgr_server.cpp) ----
    bool MaintainServerState(bool anyWork);
    bool IsThereWork();
    bool AssignJob();
    bool AssignTasks();
    // The server is handed nothing for a while (SRV_POSTPONED).
    void Postpone();
    bool CheckForEnd();
    void AppDown();
    void FailServer(TheJobManager* job, bool flag);
    void DeadServer();
    bool DeleteJob(TheJobManager* job);
    // Applies the outcome of a finished dialogue (main loop, with JobLock
    // held): ApplyRegistration, then ApplyHandOff. Called by the server loop
    // before each visit and before each datagram of the server is handled.
    void ApplyDialogue();
    // Registration: the record from the accepted document (handle, kept
    // statistics and schedule), the registration file, the idle state, the
    // client updates.
    void ApplyRegistration();
    // Hand-off: the state, the job's failure, the stored message, the
    // client updates.
    void ApplyHandOff();

    // ---- per-job error messages (nr_mgr_server.cpp) ----
    tagErrorMessage* GetServerMessage(uint32_t jobHandle);
    tagErrorMessage* NewServerMessage(uint32_t jobHandle);
    void DelServerMessage(uint32_t jobHandle);
    // Stores the text (cut to kSrvMessageMax) as the message for the job.
    void StoreServerMessage(uint32_t jobHandle, const char* text);

    // ---- list rows (nr_mgr_server.cpp) ----
    uint32_t RowState();
    void ShortList(tag_QvlSrvList& row);
    void ShortList(tag_QvlSrvWList& row);
    // Removes the registration file and then the module-information file;
    // true when the registration file existed.
    bool DeleteSelf();

    // ---- registration (nr_mgr_register.cpp) ----
    void HandleRegistration();
    void RegisterNewServer(TCPClient* client);
    const char* RegFile();
    const char* InfoFile();
    // The registration file written from the record (replaced whole). As a
    // bool true once it is on disk; Replaced() also when only the sync of
    // its folder failed (the file then holds the record, and NeedsSave stays
    // set so that it is written again).
    gReplaceOutcome WriteRegFile();

    // ---- job hand-off (nr_mgr_handoff.cpp) ----
    // Copies what the dialogue needs of the job into HandOffJob (main loop).
    void PrepareHandOff(TheJobManager* job);
    void AssignNewJob(TCPClient* client);

    // Notifies the clients (generic code first where the caller says so).
    void Update(unsigned int code, const char* text);
    void UpdateServer(unsigned int code);   // text: this server's handle
    // Logging helpers: message ids with arguments; null log ignored.
    nrSysLog* SysLog() const { return Log; }

    // ---- server reports (nr_mgr_reports.cpp) ----
    // `outcome`, when not null, is what the server says became of each task
    // of the failed block: the tasks that ended are counted complete, the
    // failed ones fail, the ones not run wait again (it is used only when it
    // is of the block this manager gave).
    void HandleTaskError(int kind, const char* text, bool jobError = false,
                         const tagJobBLOCK* record = nullptr, const tagBLOCKOUTCOME* outcome = nullptr);
    void HandleAckNewTask();
    void HandleAppIsUp();
    void HandleAppIsDown();
    void HandleClearServerJob();
    void HandleTaskCompletion(tagTASKBLOCK* block);
    // The tasks of a reported block that this server was given for the
    // job's present description (its block record); empty for another job
    // or version.
    tagTASKBLOCK GivenPart(uint32_t jobHandle, const tagTASKBLOCK& reported) const;
    // A failed block with the server's word on each task: the ended ones
    // are counted complete, the ones not run wait again, and Task.Block keeps
    // the failed ones.
    void SplitFailedBlock(const tagBLOCKOUTCOME& outcome);
    // The block's report was taken: nothing claims it again.
    void BlockReported();
    void HandleJobCompletion(const tagJobBLOCK* record);
    void HandleNetworkStatus(const tag_QvlNetStatus* status);
    void HandleSimpleMsg(const tag_SIMPLEMESSAGE* message);
    void HandleServerDown();
    // ---- fields ----
    uint16_t ServerTcpPort = 0;
    bool NeedsSave = false;
    QVString::CStr RegFilePath;
    QVString::CStr InfoFilePath;
    TheNetworkManager* Manager = nullptr;
    nrSysLog* Log = nullptr;
    nrSystemPath* Paths = nullptr;
    TheServerTask Task;
    SrvErrorMessages Messages;
    bool Hold = false;
    gList<unsigned int, false> SkippedJobs;
    // A digest of the server's document from its last registration: a server
    // whose settings change registers again with a new one.
    size_t SettingsStamp = 0;
    MachineState State;
    ServerConnection* Connection = nullptr;

    // Set for a record made for an unknown sender's register datagram until
    // its registration dialogue accepts the server. A pending record whose
    // dialogue fails is dropped by the server collection (records loaded
    // from registration files are never pending).
    bool Pending = false;

    // Outcome of the last dialogue, written by the connection thread before
    // it ends and applied by the main loop (ApplyDialogue). Guarded by
    // HandOffLock, which is never held across network I/O. HandOffJob is
    // written by the main loop before the thread starts and only read by it.
    SimpleLock HandOffLock;
    MgrHandOffJob HandOffJob;
    MgrHandOffResult HandOff GUARDED_BY(HandOffLock);
    MgrRegistrationResult Registration GUARDED_BY(HandOffLock);
    // An application-up report that came before the hand-off's outcome was
    // applied; replayed by ApplyHandOff on success.
    bool AppUpEarly = false;
    // Started by ApplyRegistration (kSrvKeptReportWait): until it runs out
    // the server is handed no work. A server never registered has none to
    // wait for (a zero limit has run out from the start).
    Timer KeptReportWait;
    // Milliseconds until KeptReportWait runs out (0 once it has).
    // Busy on a block of the job (its report not yet taken), or holding one
    // since the manager started again.
    bool RunsBlockOf(const TheJobManager* job) const;
    // The server put back to work on the block it says it runs when it
    // registers ("/Server/BlockInWork"): only when the block is one this
    // manager gave, adopted or held for it (`prior`), of the job's present
    // description, and no other server holds a task of it. Any other claim
    // (a block of an older description, one nobody here knows of, a second
    // claim of tasks another server holds) is ended on the server and its
    // tasks are redone.
    void AdoptBlockInWork(uint32_t handle, const tagTASKBLOCK& block, const MgrBlockRecord& prior);
    // At start-up: the block the blocks in work name for the server (or,
    // without that file, its registration file of an older manager) stays
    // the server's (kSrvHeldAfterStart) until it registers again.
    void HoldBlockAfterStart();
    // Notes the block in work in the journal of blocks in work when it
    // changed since the last note (main loop; cheap when nothing changed).
    void SyncBlockRecord();
    // Notes that the server has this block of the job out (an empty block:
    // none); false when the journal could not take it (nothing noted).
    bool NoteBlock(uint32_t job, const tagTASKBLOCK& block);
    // Whether a report of the job's block `block` may be counted: the
    // server's block record is of that job and its present description and
    // holds every task of it.
    bool ReportIsOfCurrentBlock(uint32_t jobHandle, const tagTASKBLOCK& block) const;
    // The held block goes back to waiting: at the server's registration, or
    // (onlyWhenDue) once its hold has run out.
    void ReleaseHeldBlock(bool onlyWhenDue);
    bool HeldAfterStart = false;
    Timer HeldAfterStartWait;
    unsigned int KeptReportWaitLeft() const;
    // The last block given, adopted or held (see MgrBlockRecord).
    MgrBlockRecord LastBlock;
    // What the journal of blocks in work was last told for this server
    // (nothing yet until the first SyncBlockRecord, which always tells it:
    // an entry the file had at start that the server no longer has goes).
    bool Journaled = false;
    uint32_t JournaledJob = 0xFFFFFFFFu;
    tagTASKBLOCK JournaledBlock{};

    // ---- the datagram address kept for a start of the manager (nr_mgr_server.cpp) ----
    // "/Server/DatagramPeer": the address and port the server's datagrams
    // come from ("ADDRESS PORT"), added to the document Save built (an
    // element the server's own document brought is dropped first).
    void AddDatagramPeer();
    // Read back when the record is loaded from its registration file; a
    // record without one (or with one that does not read) has none.
    void ReadDatagramPeer();
    // Tells a server known from its registration file that this manager has
    // started: it registers again at once, whatever killed the manager it
    // knew (the shutdown datagram a manager that stops sends). False when
    // the record has no address or the datagram did not go out.
    bool AnnounceStart();
    GInetAddress AnnounceTo;   // empty unless read from the registration file
};

// A job's two error entries in its log (`log` may be null) for one task, or
// for none when `task` is null.
void MgrWriteJobErrorEntries(nrSysLog* log, const uint32_t* task, const char* server, const char* error);

