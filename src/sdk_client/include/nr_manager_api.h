// nr_manager_api.h: the manager client API.
//
// A client program creates one API object with a factory export
// (nrCreateManagerApi...), connects it to a manager (host and manager port)
// and calls operations; each operation is one request and reply of the
// manager's text protocol on the object's own connection. One object serves
// every interface version: nrManagerApi, nrManagerApi22, nrManagerApi23,
// nrManagerApi2008 and nrManagerApi2010 each only append operations to the
// version before, so a pointer to the object is valid as any of them.
// Release the object with the matching nrDestroyManagerApi... export or with
// delete.
//
// Failures show in an operation's result (false, 0 or -1). The reason is
// then either an API error (GetError: 4 bad arguments, 5 no connection, 15
// socket time-out, 20 missing or empty attachment, 21 other socket error
// with the system error in GetGError), or, with API error 0, the manager's
// reply line or a local message; GetLastErrorMsg gives that text.
//
// A client's job object may hold the API (nrCJob::SetApi, not owned) and
// then sends each change it is given to the manager at once; the first nine
// job operations below are the ones it calls.
//
// Text arguments that go into a request line must not carry CR or LF; such a
// request is refused locally (API error 4) and nothing is sent.
//
// Thread contract: the operations of one object run one at a time (a request
// lock); a second thread waits. A reply is awaited at most 120000 ms without
// a byte; the connection is then re-established, so a late reply never
// answers a later request. Not locked: SetCallBack, GetLastErrorMsg,
// Disconnect, IsConnected, IsQueueController and the pause operations.
// Callbacks (nrApiCallBack) run on the listener's thread, one at a time; a
// callback must not call Disconnect, PauseUpdates or ResumeUpdates of the
// object that called it (they are refused there).
#pragma once

#include <vector>

#include "g_list.h"
#include "g_time.h"
#include "nr_api.h"
#include "nr_info_records.h"
#include "nr_job.h"

namespace QVString {
class CStr;
}
class UDPSession2010;
class nrCMgrPlugList;
class nrCClientList;
class nrCJobList;
class nrCJobhList;
class nrCArchJobList;
class nrCServerList;
class nrCServerErrorList;
class nrCServer;
class nrCServerCollection;
class nrCServerGroupCollection;
class nrCModuleInfoList;
class nrCJobWList;
class nrCSrvWList;
struct tag_QvlJobTable;
struct LogSettings;
struct tagManagerSettings;

// The manager settings record as the client API exchanges it (840 raw bytes).
using tag_nrManagerConfigSetting = tagManagerSettings;

// Jobs fetched whole (GetJobDataBase); the list owns and deletes them.
class nrCJobCollection : public gList<nrCJob*, true> {
public:
    nrCJobCollection() = default;
    ~nrCJobCollection() override = default;
};

// The callbacks of a client. Every operation has a definition that does
// nothing (Progress answers false); a client overrides what it needs. The
// char* texts point into the received datagram and are valid only during the
// call; they are NUL-terminated within 240 bytes.
class nrApiCallBack {
public:
    // A transfer moves on: total and bytes done; true asks to end it.
    virtual bool Progress(int total, int done);
    // A progress text (connecting, manager discovery).
    virtual void ProgressMsg(char const* text);
    // The manager announced its shutdown.
    virtual void ManagerDown();
    // A client update arrived; always called just before UpdateSpecific.
    virtual void Update();
    // The update's code and its text.
    virtual void UpdateSpecific(unsigned int code, char* text);
    // Another client (host name) asks this controlling client for control.
    virtual void QueryControl(char* host);
    // Not called by the library.
    virtual void QueueControl();
    // Another client (host name) has become the queue's controller.
    virtual void QueueControl(char* host);
    // The listener ended on a socket error; no further updates arrive.
    virtual void Panic();
    // This client was granted control (by the host named).
    virtual void GrantControl(char* host);
    // This client was refused control (by the host named).
    virtual void DenyControl(char* host);

protected:
    ~nrApiCallBack() = default;
};

// Version 1. The nine job-change operations the job object calls are pure;
// the others fail (result false, 0 or -1, API error 5) unless an
// implementation replaces them, which nrManagerApiImp does for all.
class nrManagerApi : public nrApi {
public:
    ~nrManagerApi() override;

    virtual void SetCallBack(nrApiCallBack* callback);
    // Searches for managers listening for datagrams on `port` (the manager
    // port) through a receiver the caller made and started (g_udpsession2010.h):
    // empties the receiver's list of senders, sends the search from its
    // socket to the all-hosts group of its family and returns at once. The
    // receiver's thread then adds the address of every manager that answers;
    // the caller reads Senders() (under its lock) when it has waited long
    // enough. A null receiver sets API error 4; a failed send sets the socket
    // error.
    virtual void ListManagers(short port, UDPSession2010* receiver);
    // Searches for a manager on `port` from the fixed local port 3235 and
    // waits up to 5000 ms: the address text of the first manager that
    // answers (buffer of at least 64 bytes); true when one did.
    virtual bool FindManager(short port, char* address);
    // Port, two unused texts, host, and whether to run the update listener.
    virtual bool Connect(short port, char* unused1, char* unused2, char* host, bool listen);
    // The text of the last failure, or null (see the class comment).
    virtual char const* GetLastErrorMsg();
    // true skips the "exit" request.
    virtual void Disconnect(bool quiet);
    virtual bool IsConnected();
    virtual bool GetManagerInfo(tag_QvlManagerInfo* info);
    virtual bool GetManagerInfo(char const* host, short port, tag_QvlManagerInfo* info);
    virtual bool KillManager();
    virtual bool EnableUpdate(bool on);
    virtual bool GetPluginList(nrCMgrPlugList& list);
    virtual int GetClientCount();
    virtual bool GetClientList(nrCClientList& list);
    virtual bool GetController(tag_QvlClientInfo* info);
    virtual bool RequestControl(bool request);
    virtual bool GrantControl(bool grant);
    virtual bool IsQueueController();
    virtual bool LockControl(bool lock);
    // The new job's handle, 0xFFFFFFFF on failure.
    virtual unsigned int SubmitJob(nrCJob& job, char* attachment);
    // The clone's handle, 0xFFFFFFFF on failure.
    virtual unsigned int CloneJob(unsigned int job);
    virtual int GetJobCount();
    virtual bool GetJobList(nrCJobList& list);
    virtual bool GetJobState(unsigned int job, unsigned short* state);
    virtual bool GetJob(unsigned int job, nrCJob& record);
    virtual bool GetJobDataBase(nrCJobCollection& jobs, nrCJobList* list);
    virtual bool DeleteJob(unsigned int job);
    virtual bool GetJobLog(QVString::CStr& text, unsigned int job);
    virtual bool GetJobSummary(QVString::CStr& text, unsigned int job);
    virtual bool UpdateJobLog(QVString::CStr& text, unsigned int job);
    virtual bool SetJobPriority(unsigned int job, int priority) = 0;
    virtual bool SuspendJob(unsigned int job, bool suspend);
    virtual bool SetJob(nrCJob& job, bool restart);
    virtual bool RestartJob(unsigned int job);
    // The job `job` waits for the job `dependsOn`.
    virtual bool AddDependency(unsigned int job, unsigned int dependsOn) = 0;
    virtual bool DelDependency(unsigned int job, unsigned int dependsOn) = 0;
    virtual bool AddJobServer(unsigned int job, tag_GMAC server) = 0;
    virtual bool DelJobServer(unsigned int job, tag_GMAC server) = 0;
    // The whole flags word.
    virtual bool SetJobFlags(unsigned int job, unsigned int flags) = 0;
    virtual bool SetJobDescription(unsigned int job, char* description) = 0;
    virtual bool SetJobNotifications(unsigned int job, tag_NotifyData& alerts) = 0;
    virtual bool GetJobServerError(QVString::CStr& text, unsigned int job, tag_GMAC server);
    virtual int GetServerCount();
    virtual bool GetServerList(nrCServerList& list);
    virtual bool GetServer(tag_GMAC server, nrCServer& record);
    virtual bool GetServerDataBase(nrCServerCollection& servers);
    virtual bool DeleteServer(tag_GMAC server);
    virtual bool GetServerSchedule(tag_GMAC server, tag_QvlSrvSchedule& schedule);
    virtual bool SetServerSchedule(tag_GMAC server, tag_QvlSrvSchedule& schedule);
    virtual bool ResetServerIndex(tag_GMAC server);
    virtual bool GetServerGroups(nrCServerGroupCollection& groups);
    virtual bool SetServerGroups(nrCServerGroupCollection& groups);

protected:
    nrManagerApi() = default;
};

class nrManagerApi22 : public nrManagerApi {
public:
    ~nrManagerApi22() override;

    virtual bool GetManagerModInfo(nrCModuleInfoList& list) = 0;
    virtual bool GetServerModInfo(tag_GMAC server, nrCModuleInfoList& list) = 0;
    virtual bool GetJobArchiveList(nrCArchJobList& list) = 0;
    virtual bool ArchiveJob(unsigned int job) = 0;
    virtual bool DesarchiveJob(unsigned int job) = 0;
    virtual bool DeleteArchJob(unsigned int job) = 0;
    virtual bool GetJobInfo(unsigned int job, nrCJobInfo& info) = 0;
    virtual bool GetJobhList(nrCJobhList& list) = 0;
    virtual bool GetJobServerErrorList(nrCServerErrorList& list, unsigned int job) = 0;
    virtual bool AddDependency(unsigned int job, nrCJobDependency& depends) = 0;
    using nrManagerApi::AddDependency;
    // Holds update delivery (nests); ResumeUpdates delivers what was held, in
    // arrival order, on the calling thread.
    virtual void PauseUpdates() = 0;
    virtual void ResumeUpdates() = 0;
    virtual bool IsPaused() = 0;

protected:
    nrManagerApi22() = default;
};

class nrManagerApi23 : public nrManagerApi22 {
public:
    ~nrManagerApi23() override;

    virtual bool ResetTask(unsigned int job, int task) = 0;

protected:
    nrManagerApi23() = default;
};

class nrManagerApi2008 : public nrManagerApi23 {
public:
    ~nrManagerApi2008() override;

    // Only inside the manager's own process; elsewhere the manager refuses.
    virtual bool GetJobWList(nrCJobWList*& list) = 0;

protected:
    nrManagerApi2008() = default;
};

class nrManagerApi2010 : public nrManagerApi2008 {
public:
    ~nrManagerApi2010() override;

    // The job's server count (not its server limit).
    virtual bool SetJobSrvCount(unsigned int job, int count) = 0;
    virtual bool GetJobSrvCount(unsigned int job, int& count) = 0;
    virtual bool GetManagerConfig(tag_nrManagerConfigSetting& settings) = 0;
    virtual bool SetManagerConfig(tag_nrManagerConfigSetting const& settings) = 0;
    virtual bool GetManagerLogConfig(LogSettings& settings) = 0;
    virtual bool SetManagerLogConfig(LogSettings const& settings) = 0;
    virtual bool SetTaskMetaData(nrCJob& job) = 0;
    virtual bool GetTaskMetaData(nrCJob& job) = 0;
    virtual bool GetTaskNames(nrCJob& job) = 0;
    virtual bool SetTaskNames(nrCJob const& job) = 0;
    virtual bool SetServerDescription(tag_GMAC server, char const* description) = 0;
    virtual bool GetArchiveJob(unsigned int job, bool& archived) = 0;
    // Only inside the manager's own process; elsewhere the manager refuses.
    virtual bool GetSrvWList(nrCSrvWList*& list) = 0;
    // Every job's row of the monitor's job table, in queue order, in one
    // request; with a server, each row says how the job lists it. Fails
    // (API error 5) unless an implementation replaces it.
    virtual bool GetJobTable(std::vector<tag_QvlJobTable>& rows, const tag_GMAC* server = nullptr);
    // How long a reply (its line, or a data reply's first byte) is awaited
    // before the connection is given up and made again; does nothing unless
    // an implementation replaces it.
    virtual void SetReplyLimit(unsigned int ms);
    // The user this client's record names to the manager (its claim), from
    // the next connection on; by default (or with an empty name) the
    // account the program runs as. The manager believes a claim only from
    // an account in [Security] TrustedProxyUsers or a host in
    // TrustedClientHosts of its "vennic.cfg"; does nothing unless an
    // implementation replaces it.
    virtual void SetClaimedUser(char const* user);
    // New operations go after the last one: a program built against an
    // earlier header finds every operation it knows in its place.
    // A slice of a job's task table, one bounded reply whatever the job's
    // size: the state rows of positions first .. first+count-1 (those that
    // exist; count at most 65536) replace the rows of `tasks`, and `total`
    // receives the whole table's length. Fails (API error 5) unless an
    // implementation replaces it.
    virtual bool GetTaskSlice(unsigned int job, int first, int count, nrTaskManager& tasks, int& total);
    // The names of the same positions replace the names of `tasks` (one
    // entry per position that exists).
    virtual bool GetTaskNameSlice(unsigned int job, int first, int count, nrTaskManager& tasks);
    // A job's record, one reply bounded by the record whatever the job's
    // number of tasks: its document as the manager stores it, without the
    // task rows, and without the details unless `withDetails`. `record`
    // reads it as it reads any job document (a record with a task table
    // finds no rows in it). The record does not send its changes to the
    // manager. Fails (API error 5) unless an implementation replaces it.
    virtual bool GetJobRecord(unsigned int job, nrCJob& record, bool withDetails);
    // A slice of a job's details, one bounded reply whatever their size:
    // the bytes offset .. offset+count-1 (count from 4 to 4 MiB) of the
    // job's "JobDetails" element as the manager's file of the job holds it,
    // fewer at the text's end or where a character would be cut. `total`
    // receives the whole text's length (0 for a job without details). A
    // reader starts at 0 and goes on from its offset plus the bytes
    // received, until `total`. Fails (API error 5) unless an implementation
    // replaces it.
    virtual bool GetJobDetailsSlice(unsigned int job, unsigned int offset, unsigned int count,
                                    std::vector<char>& bytes, unsigned int& total);
    // The job's version with what is read: a number that changes with every
    // write of the job's content (the job replaced, its task names, task
    // states a client writes, a restart), so that a reader of several
    // slices knows they come from one job. These two give it.
    // The slice of the details as GetJobDetailsSlice, with a 64-bit offset
    // and length.
    virtual bool GetVersionedDetailsSlice(unsigned int job, unsigned long long offset, unsigned int count,
                                          std::vector<char>& bytes, unsigned long long& total,
                                          unsigned long long& version);
    // The state rows and the names of positions first .. first+count-1
    // (count at most 16384) from one look at the table: they replace the
    // rows and the names of `tasks`; `total` receives the table's length.
    virtual bool GetNamedTaskSlice(unsigned int job, int first, int count, nrTaskManager& tasks, int& total,
                                   unsigned long long& version);
    // One job's row of the monitor's job table (GetJobTable), in one small
    // request: false when the manager has no such job. Fails (API error 5)
    // unless an implementation replaces it.
    virtual bool GetJobTableRow(unsigned int job, tag_QvlJobTable& row);

protected:
    nrManagerApi2010() = default;
};

// Factory and destroy exports. A destroy export ignores null and deletes the
// object through its virtual destructor, whichever export made it.
extern "C" {
nrManagerApi* nrCreateManagerApi();
nrManagerApi22* nrCreateManagerApi22();
nrManagerApi23* nrCreateManagerApi23();
nrManagerApi2008* nrCreateManagerApi2008();
nrManagerApi2010* nrCreateManagerApi2010();
void nrDestroyManagerApi(nrManagerApi* api);
void nrDestroyManagerApi22(nrManagerApi22* api);
void nrDestroyManagerApi23(nrManagerApi23* api);
void nrDestroyManagerApi2008(nrManagerApi2008* api);
void nrDestroyManagerApi2010(nrManagerApi2010* api);
}
