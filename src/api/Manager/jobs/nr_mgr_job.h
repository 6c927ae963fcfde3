// nr_mgr_job.h: TheJobManager, one job as the manager holds it.
//
// A job object holds the job record (nrCJob, owned by the job's plug-in
// handler), its task table and server rows (inside the record), the plug-in
// and its manager-side handler, the job folder with its five paths, and the
// job's own log. The queue (TheJobCollection, nr_mgr_job_queue.h) owns every
// job object.
//
// What a client may send (the description: the record's values, server rows
// and dependencies, nrJobValues) and what only the manager knows (the task
// table, and the state beside the description, KeptState) are two records
// that a change keeps and puts back apart (the road, nr_mgr_road.h): a
// change of the description never touches the table, and a table that
// changes is made anew and put in place whole.
//
// A job is made ready by constructing it, Init (name check, folder, paths,
// job log), then Start (plug-in, handler, record); only a job for which both
// succeeded enters the queue. Files:
//   nr_mgr_job.cpp      construction, Init, Start, state, list rows, server
//                       rows, actual priority
//   nr_mgr_joblog.cpp   the job state log (FlushJobState, LoadJobState,
//                       ParseJobState) and the description file (SaveState)
//   the marked block below: work assignment, results, reports and
//                       completion (their own files)
//
// Job states (GetState): 0 complete, 1 waiting, 2 active, 3 suspended, 4 idle,
// 5 failed (JOBSTATE_* of nr_lists.h).
//
// Thread contract: TheJobManager is itself the job lock (its SimpleLock
// base); stateLock guards the writing of the description file. The
// operations of this header take neither, except SaveState (stateLock); they
// run on the thread that owns the queue at that moment, holding the
// manager's JobLock (the main loop, or a session that creates a job). Lock
// order: JobLock, ServerLock, then a job's lock or a server's task lock, the
// client lock last.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "g_thread.h"
#include "g_time.h"
#include "g_timer.h"
#include "nr_job.h"
#include "nr_lists.h"
#include "nr_mgr_work.h"

class TheNetworkManager;
class TheServerManager;
class TheServerTask;
class nrSysLog;
class nrSystemPath;
class nrTaskManager;
class nrPlugin;
class nrCJobManager;
class nrCServer;
struct tagTASKBLOCK;
struct nrJobListRows;
struct MgrJobCard;
struct MgrJobFolderState;   // nr_mgr_job_disk.h
struct MgrJobFolderStateDelete {
    void operator()(MgrJobFolderState* state) const;
};

// Job states as GetState gives them.
constexpr int MGR_JOB_COMPLETE = 0;
constexpr int MGR_JOB_WAITING = 1;
constexpr int MGR_JOB_ACTIVE = 2;
constexpr int MGR_JOB_SUSPENDED = 3;
constexpr int MGR_JOB_IDLE = 4;
// Not complete, and nothing will try the tasks that are left: every task is
// complete or skipped, some skipped (its servers used their retries, or its
// tasks their error limit). It takes no server until it is tried again.
constexpr int MGR_JOB_FAILED = 5;

// The message id of a job state's name (1459 "Complete" ...); 0 for a
// number that is no state.
int MgrJobStateText(unsigned int state);
// Every task of the table is complete or skipped, and some are skipped.
bool MgrTasksFailed(nrTaskManager* tasks);
// The state of a job of these flags and tasks (GetState): complete and
// suspended by the flags; then failed, waiting (no task handed out or
// done), active (servers run it) or idle.
int MgrJobState(uint32_t flags, nrTaskManager* tasks, TheJobManager& job);

// Room of a path field: 255 characters and the terminating zero.
constexpr size_t kMgrJobPathSize = 256;

// What the manager keeps per server row of a job beside the stored
// tagQvlJobServer row (which has no room for it): the time of the server's
// last failure on the job, the retries granted since, and its average
// seconds per task on the job. Kept in memory only.
struct MgrJobServerState {
    tag_GMAC Server{};
    tag_GTIME FailedAt{};
    // The server refused the job (a fact about the job, not a fault of the
    // server): it is not offered the job again while the job's settings and
    // the server's are those it refused. Its reason is logged once.
    bool Refused = false;
    bool RefusalLogged = false;
    size_t RefusedJob = 0;       // SettingsStamp() of the job then
    size_t RefusedServer = 0;    // the server's SettingsStamp then
    int Retries = 0;
    float SecondsPerTask = 0.0f;
};

class TheJobManager : public SimpleLock {
public:
    explicit TheJobManager(TheNetworkManager* manager);
    ~TheJobManager() override;

    TheJobManager(const TheJobManager&) = delete;
    TheJobManager& operator=(const TheJobManager&) = delete;

    // ---- making the job ready (nr_mgr_job.cpp) ----
    // Checks the name, makes the folder "<jobs dir><handle %08X> <name>",
    // fills the paths and opens the job log (rotation off: the log carries
    // the job's state). Each failure is logged (1080-1084, 1086) and gives
    // false, leaving what was made in place; a folder that could not be
    // made leaves its cause in errno. `existingFolder`: a folder known to
    // be there (the one a reload read the job from, without its slash);
    // when it is the job's, it is not looked for again. An `unpublished`
    // job (one that is being made) gets the hidden folder
    // "<jobs dir>.new-<handle %08X>" instead, which the loader never reads
    // and a start removes: the road gives it its name when the job enters
    // the queue (nr_mgr_road.h).
    bool Init(nrCJob* record, const std::string* existingFolder = nullptr, bool unpublished = false);
    // Binds the job to its plug-in (a plain plug-in when the plug-in manager
    // has none of that name and version) and handler, whose job record is
    // used from then on. The handle is set on that record unless it is
    // NRJOB_NO_HANDLE. Failures: 1087 (no handler), 1086 (handler Init).
    // With `takeRecordDocument` the plain plug-in's record (and an
    // adapter's) takes the given record's tree instead of a copy (the given
    // record's document is left empty): for a record read only to make the
    // job. `loaded`, when it
    // holds `record` itself, made by nrPlugin::LoadJobRecord: the plain
    // plug-in's handler takes that record over as it is (it is not loaded
    // again); other plug-ins read it as their document. Task names are read
    // from the job's task file unless the record's were read from it
    // already. `noneOffered`: the caller found that no plug-in of the plug-in
    // manager answers the record's name and version, so the plain plug-in
    // serves it without the plug-in manager being asked (the job may then
    // be made on any thread).
    bool Start(nrCJob* record, uint32_t handle, bool takeRecordDocument = false,
               std::unique_ptr<nrCJob>* loaded = nullptr, bool noneOffered = false);

    // ---- state and list rows (nr_mgr_job.cpp) ----
    int GetState();
    void ShortList(tag_QvlJobList& row);
    // The same row appended to a list's block.
    void ShortList(nrJobListRows& rows);
    void ShortList(tag_QvlJobhList& row);
    void ShortList(tag_QvlJobWList& row);
    // The monitor's row; with a server tag, how the job lists that server.
    void ShortList(tag_QvlJobTable& row, const tag_GMAC* server);
    // Clears SrvRTFailed and the retry count of every server row.
    void ClearAllServers();
    // Priority weighted by the job's server group (-1 without a record).
    int getActualPriority();

    // ---- record helpers (nr_mgr_job.cpp) ----
    uint32_t Handle();                // NRJOB_NO_HANDLE without a record
    const char* HandleStr();          // "" without a record
    const char* Name();               // "" without a record
    uint32_t RecordVersion();         // 0 without a record
    // The assigned server group of a record of version 300 or more; "" for
    // older records and when none is assigned.
    const char* AssignedGroup();
    // The server limit and own archive/delete days of a record of version
    // 230 or more (0 for older records).
    int ServerLimit();
    uint32_t ArchiveDays();
    uint32_t DeleteDays();
    // The job's server count as "jobsrvcount" reads and sets it on a record
    // of version 2010 or more: the count a client set last, or the record's
    // own count of its servers while none was set. It is not the server
    // limit, and the description has no element for it, so a set count
    // lasts as long as the job object.
    int ServerCount();
    void SetServerCount(int count);
    // The in-memory state of the job's row for that server; created with the
    // server's tag when there is none yet. The reference stays valid until
    // the next call that creates a state.
    MgrJobServerState& ServerState(tag_GMAC server);
    // The same, or null when none was created.
    MgrJobServerState* FindServerState(tag_GMAC server);

    // What the manager holds of the job beside its description and its task
    // table: the server rows' states, the server count a client set, the
    // pending and written marks of the description and the dependency
    // warning. A change of the job keeps it (KeepState; may throw
    // std::bad_alloc, changing nothing) and puts it back whole (PutBackState:
    // the job's values and `kept` change places, nothing is asked for).
    struct KeptState {
        std::vector<MgrJobServerState> serverStates;
        bool serverCountSet = false;
        int serverCount = 0;
        bool stateChanged = false;
        size_t recordDigest = 0;
        bool recordDigestKept = false;
        bool dependencyWarned = false;
    };
    void KeepState(KeptState& kept) const;
    void PutBackState(KeptState& kept) noexcept;

    // ---- job state log (nr_mgr_joblog.cpp) ----
    // One state block into the job log: "STA BEGIN", one "STA TS:" line per
    // task, "STA END:<flags>". With kMgrCompactAtBlocks blocks in the file
    // the log is compacted after it (CompactJobLog).
    // True when the block is in the file; a block that cannot be written
    // leaves nothing of itself there and is written again once the folder
    // takes it (nr_mgr_job_disk.h).
    bool FlushJobState();
    // Rewrites the job log through its writer (MgrCompactJobLog); a failure
    // is reported in the manager's log and the file stays as it was.
    void CompactJobLog();
    // The table changed in a way that neither the last block nor the
    // progress lines after it record (tasks skipped): a block is due. It is
    // written now when the task lines logged since the last block reach the
    // share of kMgrBlockRowsPerTaskLine, else with the next due check, start,
    // completion or shut-down. Until then a reload finds the table of the
    // last block: the skipped tasks wait again, as tasks whose errors did
    // not reach the limit do (error counts are not logged).
    void StateNotLogged();
    void FlushJobStateWhenDue();
    // A job description carries its task count, but the task rows only when
    // the client put them there itself: a job that arrives without rows gets
    // one waiting task per announced task, numbered from 1, and its state
    // block goes into the job log at once, so a restart before any work finds
    // the same tasks. False when the count is above kMaxAnnouncedTasks or the
    // rows cannot be made.
    bool MakeAnnouncedTasks();
    static constexpr int kMaxAnnouncedTasks = 1000000;
    // Reads the job log (its last 10485759 bytes at most) and restores the
    // task table and the flag word from the last complete state block.
    void LoadJobState();
    // What LoadJobState does with a log it has read (MgrReadJobLogState):
    // the table and flag word, the block count, and, when `ofJobLog` (the
    // state is of this job's log) and the log was read to its end, the
    // completions for MgrReplayCompletions. Nothing for a log not opened.
    void ApplyJobLogState(MgrJobLogState& state, bool ofJobLog);
    // Restores from the text of a job log (zero-terminated; length bytes).
    void ParseJobState(char* text, int length);
    // Writes the description file (stateLock held while writing). True
    // when the file holds the record (also when only the sync of its folder
    // failed after the rename, which nrReplaceXmlFile logs: the disk then
    // holds the new record, and memory must stay with it) and when the job
    // never started; false when the file was left as it was,
    // with the cause (an errno value) in *error when given, and the job's
    // time of last change, write digest and pending flag as they were (the
    // clients are told only of a write that landed; the job list's card
    // shows the record in memory either way). The record's details and task
    // rows are set aside again afterwards.
    bool SaveState(bool notifyClients, int* error = nullptr);
    // The record as the last write left it: its fields (all but the time of
    // the last update), the later versions' fields, the server rows and the
    // dependencies. "Last updated" moves only when this changes or a task
    // changed state since the last write. Only the digest below is kept;
    // the print itself is what the tests hold the digest to.
    std::string RecordPrint() const;
    // A digest of RecordPrint's bytes, taken without making the print: the
    // same for two records exactly when their prints are the same (barring
    // a collision of a 64-bit digest). False without a record.
    bool RecordDigest(size_t& digest) const;
    // Takes the record as it stands as written (a job read from its folder).
    // Only a digest of the print is kept (RecordDigest): the print is a few
    // KiB, for every job of the queue.
    void KeepRecordPrint();
    // Stamps "Last updated" when the record changed or `tasksChanged`.
    void StampWhenChanged(bool tasksChanged);
    // Stamps "Last updated" now: a task changed state (handed out, done,
    // failed or waiting again). A running job's record is not written for
    // each of these, so the time is taken when the task changes.
    void TasksChanged()
    {
        if (jobData != nullptr) gGetLocalTime(&jobData->LastUpdated);
    }
    // Lets the record rest: its details and the task rows it was submitted
    // with (which grow with the job and which the manager only hands on)
    // are kept as text beside a small tree (nrXml::SetAside), and the rest
    // of the document is parked. For a job that joins or rejoins the queue.
    void RestRecord();
    // The record's details and task rows set aside (see RestRecord).
    void SetBulkAside();

    // ---- work assignment, results, reports, completion: nr_mgr_assign.cpp,
    // nr_mgr_results.cpp, nr_mgr_reports.cpp, nr_mgr_complete.cpp ----
    bool IsThereWork(TheServerManager* server, TheServerTask* task);
    bool CanAssignServer(TheServerManager* server);
    void AddServerToJob(TheServerManager* server, bool notify, bool activate);
    void ClearServer(TheServerManager* server);
    void RemoveServer(TheServerManager* server, bool remove);
    int ServersRunning();
    void UpdateServerStat(TheServerManager* server, unsigned int ms);
    void UpdateServersPerfomance();
    void TaskComplete(TheServerManager* server, tagTASKBLOCK* block);
    // Counts a finished block whose progress lines are in the job log (ms:
    // each task's time, in block order): the task table, the statistics of
    // the server (null when its record is gone), alerts, the job's
    // completion and the clients' update.
    void CountFinishedBlock(TheServerManager* server, tag_GMAC handle, tagTASKBLOCK& credited, const uint32_t* ms);
    void ReturnTask(TheServerManager* server, tagTASKBLOCK* block);
    void FailServer(TheServerManager* server, bool idle);
    // The server refused the job: no fault of the server, which stays free
    // for other work; the job is not offered to it again until the job's or
    // the server's settings change. The reason goes to the job's log once
    // per server; true when it was written now (the first refusal).
    bool RefuseServer(TheServerManager* server, const char* reason);
    // A digest of what a server judges a job by (its user, plug-in, files
    // and share); it changes when the job's settings change.
    size_t SettingsStamp() const;
    bool CheckJobFailure(int* skipped);
    bool IsThereAnyWork();
    // ---- tries and retries (nr_mgr_retries.cpp) ----
    // The job is in state MGR_JOB_FAILED (whether suspended or not).
    bool HasFailed();
    // The server has failed on the job (a refusal shows as one too): the
    // job asks it only after the jobs it can run without a retry.
    bool FailedOn(TheServerManager* server);
    // A server whose failure on the job left it `state` may try it again.
    bool RetryLeft(const MgrJobServerState& state) const;
    // The server is up and may try the job, now or after its wait: it has
    // not failed on it, or has a retry left, and has not refused it; a
    // server that is not in the job yet, when the job would take it.
    bool MayStillRunOn(TheServerManager* server);
    // Whether the job takes a server it has no row for yet: its server
    // list or group allows it and the server can run its plug-in
    // (nr_mgr_assign.cpp).
    bool Admits(TheServerManager* server);
    // When some server has used its retries on the job and no server may
    // still try it, the job has failed: its waiting tasks are skipped, the
    // job log says so as a job error, the state is logged and the clients
    // told; true then. Without `now`, at most once a second (the scheduler
    // asks on every refused request).
    bool CheckRetriesUsed(bool now);
    // Every server row's failure and retries are cleared; a failed job's
    // skipped tasks wait again (WaitAgain). True when tasks wait again. The
    // caller writes the state block.
    bool GiveRetriesAgain();
    // A failed job's skipped tasks wait again with clean error counts (and
    // the job log says so); true when the job had failed.
    bool WaitAgain();
    // Tells the clients the job's state (UpdateCode of a state change).
    void TellState();
    void RestartJob();
    void SuspendJob();
    // Assigned tasks back to waiting, but for the blocks that servers still
    // run for this job: those stay assigned to them, so their reports count.
    void ResetAssignedKeepingBlocksInWork();
    // The job's description was replaced: every block of the one before is
    // ended on its server (a block held since the manager started is let
    // go), every assigned task waits again, and the description version
    // changes, so that no report or claim of those blocks counts for the new
    // description. The blocks in work are on disk before this returns.
    // A replace that leaves the work as it was (the same details, task rows,
    // user, plug-in, files and description text; another priority, say)
    // changes nothing of the blocks out.
    void EndBlocksOfReplacedDescription();
    // A digest of what the job's tasks are made of: its details with the
    // task rows (read as the job's file holds them, content set aside
    // included), the fields a server judges it by (SettingsStamp), its
    // description text and task count. Reads the whole details: computed
    // when a block is first stamped with the version (StampWork) and at a
    // replace, not per block.
    uint64_t WorkDigest();
    // Keeps WorkDigest() of the description the servers' blocks are of,
    // the first time one is stamped.
    void StampWork();
    // Lets go the blocks held for their servers since the manager started
    // again (their tasks wait again).
    void ReleaseHeldBlocks();
    void AboutToStartJob();
    bool CheckJobComplete();
    void DeleteJob();
    void Destroy();
    // ---- the job's version (nr_mgr_job.cpp) ----
    // A number that changes with every write of what the job's readers are
    // shown as a whole: the record replaced, its task names, task states a
    // client writes, a restart that resets the table. It is taken from one
    // sequence of the process that starts at the clock's microseconds, so
    // no two versions of any job, nor of a job made again after a restart
    // of the manager, are alike. The work itself (a task handed out or
    // done) does not change it: a reader of a running job sees each task as
    // the slice it came with found it. Read and changed under JobLock.
    uint64_t ContentVersion() const { return m_contentVersion; }
    void ContentChanged();
    // The version of the description the servers' blocks are of: it changes
    // when the description is replaced or the job restarted, never with the
    // work itself (nor with task names or task states a client writes).
    // Within one run of the manager; a manager started again begins anew.
    uint64_t descriptionVersion = 1;
    uint64_t workDigest = 0;          // StampWork; valid with workDigestKnown
    bool workDigestKnown = false;

    // ---- fields ----
    bool stateChanged = false;
    size_t recordDigest = 0;         // digest of RecordPrint at the last write
    bool recordDigestKept = false;   // false before the first write (or without a record)
    bool dependencyWarned = false;
    bool notStarted = true;
    // The completion upkeep handed the job over to be archived: one whose
    // archive was refused stays in the queue, left alone by the upkeep.
    bool archiveFailed = false;
    bool completionNotified = false;
    uint32_t progressCount = 0;
    bool activated = false;
    bool startAnnounced = false;
    bool noServerRetry = false;
    // Paces CheckRetriesUsed when the scheduler asks.
    Timer retriesCheck;
    bool retriesChecked = false;
    bool unservedLogged = false;   // the job log says no server offers its plug-in
    bool scheduleLogged = false;   // ... or that none of those may work now
    char logPath[kMgrJobPathSize] = {};
    char xmlPath[kMgrJobPathSize] = {};
    char jobFolder[kMgrJobPathSize] = {};
    char archivePath[kMgrJobPathSize] = {};
    char taskNamePath[kMgrJobPathSize] = {};
    nrSysLog* managerLog = nullptr;       // not owned
    nrSystemPath* systemPath = nullptr;   // not owned
    TheNetworkManager* manager = nullptr; // not owned
    nrTaskManager* tasks = nullptr;       // inside the job record
    nrJServerList* servers = nullptr;     // inside the job record
    nrPlugin* plugin = nullptr;           // released through the plug-in manager
    tag_XmlJob* jobData = nullptr;        // inside the job record
    nrCJob* job = nullptr;                // owned by the handler
    nrCJob3* jobThird = nullptr;          // job as a record of version 3 or later (its server group); null otherwise
    nrCJobManager* handler = nullptr;     // destroyed through the plug-in
    nrSysLog* jobLog = nullptr;           // owned
    // The job's card in its collection's job list (nr_mgr_job_card.h); null
    // outside a collection. SaveState fills it again.
    MgrJobCard* listCard = nullptr;
    SimpleLock stateLock;
    uint32_t skippedCount = 0;
    // The job log's state blocks: complete blocks in the file; whether the
    // last one holds the table but for hand-outs (a reload sends them back)
    // and completions with their progress lines; the flag word it holds;
    // task lines (progress and error entries) logged since.
    int logBlocks = 0;
    bool compactFailed = false;   // the last compaction failed (said once)
    bool stateLogged = false;
    uint32_t loggedFlags = 0;
    uint64_t taskLinesSinceBlock = 0;
    // The completion lines after the job log's last state block as
    // LoadJobState found them (logCompletionsRead), for MgrReplayCompletions.
    std::vector<MgrLogCompletion> logCompletions;
    bool logCompletionsRead = false;
    // Set while a file of the job's folder cannot be written or finished
    // blocks wait for the job log (nr_mgr_job_disk.h); null otherwise.
    std::unique_ptr<MgrJobFolderState, MgrJobFolderStateDelete> folderState;

private:
    std::vector<MgrJobServerState> m_serverStates;
    bool m_serverCountSet = false;   // a client set the server count
    int m_serverCount = 0;
    bool m_ownPlugin = false;   // the plain plug-in made here, deleted here
    uint64_t m_contentVersion = 0;
};

// Whole days elapsed from `from` to `now` (full 24-hour periods counted over
// the calendar, months and years included); 0 when `from` is unset (year 0)
// or lies after `now`.
unsigned int MgrWholeDaysBetween(const tag_GTIME& from, const tag_GTIME& now);
