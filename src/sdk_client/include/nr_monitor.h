// nr_monitor.h: the monitor, a client's cached copy of the manager's queue.
//
// nrCMonitor is the lookup interface a client program calls: a job table and
// a server table read from memory, by row index (0 = first row) or by handle
// (a job handle, a server's machine tag). nrCMonitorImp implements it and is
// at the same time the manager API's callback object (nrApiCallBack): the
// update listener hands it every update datagram, the monitor applies it to
// its tables and then forwards every callback, unchanged, to the client's own
// callback, so the client hears of a change only once the tables show it.
//
// Calling order: construct, make the monitor the API's callback, connect the
// API, InitMonitor, then lookups. Every LockAndGetJob that returns a job is
// followed by exactly one UnlockAccess once the client is done with it; the
// job belongs to the monitor and stays valid (also across updates, reloads
// and lookups on other threads) until that UnlockAccess.
//
// Thread contract: every lookup, InitMonitor, LockAndGetJob and update
// takes the monitor's own lock (the object is its lock, not recursive). A
// handle form finds its row and reads it under one hold, so it never answers
// with another row's data. Lookups and updates may make manager requests
// while they hold the lock. Lock order: the update listener's lock, then the
// monitor's lock, then the API's request lock; LockAndGetJob pauses the
// updates (listener lock) before it takes the monitor's lock. The other
// callbacks and UnlockAccess take no monitor lock while they call out.
#pragma once

#include <cstdint>
#include <vector>

#include "g_list.h"
#include "g_thread.h"
#include "g_time.h"
#include "nr_job.h"
#include "nr_lists.h"
#include "nr_manager_api.h"
#include "nr_server.h"
#include "qv_string.h"

class nrPluginManager;

// The lookup interface. The order of the operations is fixed (programs call
// through it).
class nrCMonitor {
public:
    virtual ~nrCMonitor();

    // ---- jobs by row index ------------------------------------------------
    virtual int JobCount() = 0;
    // Index of the first row with the handle; -1 when none.
    virtual int FindJob(unsigned int handle) = 0;
    // 0xFFFFFFFF when the index is out of range.
    virtual unsigned int JobHandle(int index) = 0;
    virtual bool JobName(int index, QVString::CStr& name) = 0;
    // The last error text of a server that failed on the job.
    virtual bool ServerError(int index, tag_GMAC server, QVString::CStr& text) = 0;
    // The full job (task table and task names included); null on failure.
    // Pauses update delivery until UnlockAccess.
    virtual nrCJob* LockAndGetJob(int index) = 0;
    virtual bool GetJobInfo(int index, nrCJobInfo& info) = 0;
    virtual bool GetJobData(int index, tag_XmlJob& data) = 0;
    // 0 complete, 1 waiting, 2 active, 3 suspended, 4 idle.
    virtual unsigned short GetJobState(int index) = 0;
    // Servers of the job that are active and failed on it.
    virtual int FailedServers(int index) = 0;
    virtual int AverageTime(int index) = 0;

    // ---- jobs by handle ---------------------------------------------------
    virtual bool JobName(unsigned int handle, QVString::CStr& name) = 0;
    virtual bool ServerError(unsigned int handle, tag_GMAC server, QVString::CStr& text) = 0;
    virtual nrCJob* LockAndGetJob(unsigned int handle) = 0;
    virtual bool GetJobInfo(unsigned int handle, nrCJobInfo& info) = 0;
    virtual bool GetJobData(unsigned int handle, tag_XmlJob& data) = 0;
    virtual unsigned short GetJobState(unsigned int handle) = 0;
    virtual int FailedServers(unsigned int handle) = 0;
    virtual int AverageTime(unsigned int handle) = 0;

    // ---- servers by row index ---------------------------------------------
    virtual int ServerCount() = 0;
    virtual int FindServer(tag_GMAC handle) = 0;
    // The all-zero tag when the index is out of range.
    virtual tag_GMAC ServerHandle(int index) = 0;
    virtual bool ServerName(int index, QVString::CStr& name) = 0;
    virtual bool GetServer(int index, nrCServer& server) = 0;
    // 0 absent, 1 idle, 2 active, 3 error, 4 suspended (schedule).
    virtual int GetServerStatus(int index) = 0;
    virtual bool GetServerData(int index, tag_nrServer& data) = 0;
    virtual bool GetServerModInfo(int index, nrCModuleInfoList& list) = 0;

    // ---- servers by handle ------------------------------------------------
    virtual bool ServerName(tag_GMAC handle, QVString::CStr& name) = 0;
    // Fetches (and keeps) a server the table does not hold yet.
    virtual bool GetServer(tag_GMAC handle, nrCServer& server) = 0;
    virtual int GetServerStatus(tag_GMAC handle) = 0;
    virtual bool GetServerData(tag_GMAC handle, tag_nrServer& data) = 0;
    virtual bool GetServerModInfo(tag_GMAC handle, nrCModuleInfoList& list) = 0;

    // ---- life -------------------------------------------------------------
    // Loads the job table, then the server table.
    virtual bool InitMonitor() = 0;
    // Ends the hand-out of the last LockAndGetJob; held updates then apply.
    virtual void UnlockAccess() = 0;
    virtual bool GetManagerModInfo(nrCModuleInfoList& list) = 0;
};

// One row of the job table.
struct JOBDATA {
    explicit JOBDATA(unsigned int handle = 0);
    ~JOBDATA();   // deletes Job, then Errors
    JOBDATA(const JOBDATA&) = delete;
    JOBDATA& operator=(const JOBDATA&) = delete;

    uint32_t Handle;
    uint16_t State;               // as the manager reports it
    nrCJob* Job;                  // owned: a summary, or the full job
    nrCServerErrorList* Errors;   // owned, may be null
    bool Refresh;                 // summary and state must be read again
    bool FullReload;              // the next LockAndGetJob fetches the job
    int FailedCount;              // -1: count again
    int AvgTaskTime;
    QVString::CStr Name;
    // The job object holds only the job table's fields (no server or
    // dependency list): whatever needs more reads the summary first.
    bool TableOnly = false;
    // The row's line of the monitor's job table (not owned), while no job
    // object has been made from it: Job stays null until one is needed.
    const tag_QvlJobTable* Table = nullptr;
    // The table's FolderError: why the job's folder cannot be written (an
    // errno value), 0 when it can.
    uint32_t FolderError = 0;
};

class CJobInfoCollection : public gList<JOBDATA*, true> {};

// One row of the server table.
struct SERVERDATA {
    SERVERDATA(tag_GMAC handle, nrCServer* record);
    ~SERVERDATA();   // deletes Record, then the module list
    SERVERDATA(const SERVERDATA&) = delete;
    SERVERDATA& operator=(const SERVERDATA&) = delete;

    tag_GMAC Handle;
    nrCServer* Record;            // owned, never null in the table
    nrCModuleInfoList Modules;    // empty until first asked for
};

class CServerInfoCollection : public gList<SERVERDATA*, true> {};

class nrCMonitorImp : public nrCMonitor, public nrApiCallBack, public SimpleLock {
public:
    // The API (one object of every version; not owned), the plug-in manager
    // (not owned, may be null) and the client's callback (may be null).
    nrCMonitorImp(nrManagerApi22* api, nrPluginManager* plugins, nrApiCallBack* callback);
    ~nrCMonitorImp() override;
    nrCMonitorImp(const nrCMonitorImp&) = delete;
    nrCMonitorImp& operator=(const nrCMonitorImp&) = delete;

    // ---- nrCMonitor -------------------------------------------------------
    int JobCount() override;
    int FindJob(unsigned int handle) override;
    unsigned int JobHandle(int index) override;
    bool JobName(int index, QVString::CStr& name) override;
    bool ServerError(int index, tag_GMAC server, QVString::CStr& text) override;
    nrCJob* LockAndGetJob(int index) override;
    bool GetJobInfo(int index, nrCJobInfo& info) override;
    bool GetJobData(int index, tag_XmlJob& data) override;
    unsigned short GetJobState(int index) override;
    int FailedServers(int index) override;
    int AverageTime(int index) override;
    bool JobName(unsigned int handle, QVString::CStr& name) override;
    bool ServerError(unsigned int handle, tag_GMAC server, QVString::CStr& text) override;
    nrCJob* LockAndGetJob(unsigned int handle) override;
    bool GetJobInfo(unsigned int handle, nrCJobInfo& info) override;
    bool GetJobData(unsigned int handle, tag_XmlJob& data) override;
    unsigned short GetJobState(unsigned int handle) override;
    int FailedServers(unsigned int handle) override;
    int AverageTime(unsigned int handle) override;
    // The job's FolderError as the job table gave it (0 when the table was
    // not read).
    uint32_t FolderError(unsigned int handle);
    int ServerCount() override;
    int FindServer(tag_GMAC handle) override;
    tag_GMAC ServerHandle(int index) override;
    bool ServerName(int index, QVString::CStr& name) override;
    bool GetServer(int index, nrCServer& server) override;
    int GetServerStatus(int index) override;
    bool GetServerData(int index, tag_nrServer& data) override;
    bool GetServerModInfo(int index, nrCModuleInfoList& list) override;
    bool ServerName(tag_GMAC handle, QVString::CStr& name) override;
    bool GetServer(tag_GMAC handle, nrCServer& server) override;
    int GetServerStatus(tag_GMAC handle) override;
    bool GetServerData(tag_GMAC handle, tag_nrServer& data) override;
    bool GetServerModInfo(tag_GMAC handle, nrCModuleInfoList& list) override;
    bool InitMonitor() override;
    void UnlockAccess() override;
    bool GetManagerModInfo(nrCModuleInfoList& list) override;
    // Loads a job table that holds only the job of the handle (none when
    // the manager has no such job), then the server table: for a client
    // that shows one job. False when the manager cannot be read.
    bool InitMonitorForJob(unsigned int handle);

    // ---- nrApiCallBack: forwarded unchanged (UpdateSpecific applies the
    // update to the tables first) -------------------------------------------
    void ManagerDown() override;
    void Update() override;
    void QueryControl(char* host) override;
    using nrApiCallBack::QueueControl;
    void QueueControl(char* host) override;
    void Panic() override;
    void GrantControl(char* host) override;
    void DenyControl(char* host) override;
    // `text` is the update's text inside the datagram's data area: it is
    // read no further than kUpdateTextArea bytes, a missing NUL ending it
    // there.
    void UpdateSpecific(unsigned int code, char* text) override;

    // Bytes of update text a datagram can carry (data area less the code).
    static constexpr size_t kUpdateTextArea = 236;
    // Longest job and server fields of an update text.
    static constexpr size_t kUpdateJobField = 139;
    static constexpr size_t kUpdateServerField = 127;

protected:
    // ---- job table (caller holds the lock) --------------------------------
    bool LoadJobs();
    bool ReconcileJobs();
    bool ClearJobs();
    bool LoadJobList(nrCJobhList& list);
    // The rows from the manager's job table in one request; false (the table
    // left empty) when the manager has no such request.
    bool LoadJobTable();
    // The row's job object with everything its summary holds: a row filled
    // from the job table reads its summary first. Null when it cannot.
    nrCJob* GetSummary(int index);
    // A new summary record of the job, attached to the API; null on failure.
    nrCJob* LoadJob(unsigned int handle);
    // The row's job object, serving a pending Refresh first; null when the
    // row is missing or has none.
    nrCJob* GetJob(int index);
    nrCJob* GetJob(unsigned int handle);
    // The job object of the received job's class; null on failure.
    nrCJob* PrepareNewJob(nrCJob& received);
    nrCServerErrorList* GetErrorList(unsigned int handle);

    // ---- update handlers (caller holds the lock) ---------------------------
    bool FlagJob(unsigned int job);
    bool CompleteJob(unsigned int job);
    bool JobServerIdle(unsigned int job, tag_GMAC server);
    bool JobServerBusy(unsigned int job, tag_GMAC server);
    bool SetJobState(unsigned int job, int state);
    bool NewJobPriority(unsigned int job, int priority);
    bool NewJobFlags(unsigned int job, unsigned int flags);
    bool RemoveJobServer(unsigned int job, tag_GMAC server);
    bool AddJobServer(unsigned int job, tag_GMAC server);
    bool FailJobServer(unsigned int job, tag_GMAC server);
    bool TaskUpdate(unsigned int job, unsigned int completed, unsigned int average);
    bool StartJob(unsigned int job);
    bool ServerDead(tag_GMAC server);
    bool ServerIdle(tag_GMAC server);
    bool ServerError(tag_GMAC server);
    bool NewOrder();
    bool LoadNewJob(unsigned int handle);
    bool DeleteJob(unsigned int handle);

    // ---- server table (caller holds the lock) ------------------------------
    bool LoadServers();
    bool LoadNewServer(tag_GMAC handle);
    bool DeleteServer(tag_GMAC handle);
    nrCServer* LoadServer(tag_GMAC handle);

    bool TablesLoaded;
    nrManagerApi22* Api;
    nrPluginManager* Plugins;
    nrApiCallBack* ClientCallBack;
    CJobInfoCollection Jobs;
    CServerInfoCollection Servers;
    nrCModuleInfoList ManagerModules;

private:
    // Row helpers; the lock is held.
    int FindJobLocked(unsigned int handle);
    int FindServerLocked(tag_GMAC handle);
    JOBDATA* RowOf(unsigned int handle);
    // The record of the first server row with the tag that has one.
    nrCServer* ServerRecord(tag_GMAC handle);
    // Index forms without taking the lock.
    bool JobNameLocked(int index, QVString::CStr& name);
    bool ServerErrorLocked(int index, tag_GMAC server, QVString::CStr& text);
    nrCJob* HandOutLocked(int index);
    bool GetJobInfoLocked(int index, nrCJobInfo& info);
    bool GetJobDataLocked(int index, tag_XmlJob& data);
    unsigned short GetJobStateLocked(int index);
    int FailedServersLocked(int index);
    int AverageTimeLocked(int index);
    bool ServerNameLocked(int index, QVString::CStr& name);
    int GetServerStatusLocked(int index);
    bool GetServerDataLocked(int index, tag_nrServer& data);
    bool GetServerModInfoLocked(int index, nrCModuleInfoList& list);
    // Copies a record into the caller's; `plugins` also appends its plug-in
    // descriptors when the caller's layout is the current one.
    static bool CopyServer(nrCServer& from, nrCServer& to, bool plugins);

    // Job objects leave the table only through these: while jobs are handed
    // out, a job object is kept until the last UnlockAccess.
    void DropJobObject(nrCJob* job);
    void DropRow(JOBDATA* row);
    void DeleteJobRow(int index);
    void EmptyJobs();
    void AppendJobRow(JOBDATA* row);

    // Parses the text and runs the handler of the code.
    void ApplyUpdate(unsigned int code, const char* text);

    // The job table's lines the rows refer to, and the record a job object
    // made from a line starts from.
    std::vector<tag_QvlJobTable> m_JobTable;
    tag_XmlJob m_TableRecord{};

    int m_HandOuts = 0;                   // LockAndGetJob results not yet released
    std::vector<nrCJob*> m_HandedOut;     // what was handed out since m_HandOuts was 0
    std::vector<nrCJob*> m_Retired;       // job objects waiting for the last release
};
