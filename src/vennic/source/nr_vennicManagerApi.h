// nrVennic::ManagerApi: the manager operations the queue's node server
// uses, as one interface. In `manager` the adapter ManagerApiAdapter
// forwards every call to the node server's own nrManagerApi2010 connection;
// tests put an in-memory queue behind the same interface.
//
// Every call answers as the client API does: false (or NRJOB_NO_HANDLE) on
// failure, the reason in GetLastErrorMsg (null when there is none). Lists
// handed over by GetJobWList and GetSrvWList belong to the caller.
//
// Thread contract: the node server calls it from its request thread and from
// the frame server's thread; an implementation serialises its own calls (the
// client API holds a request lock).
#pragma once

#include <vector>

#include "nr_api_log.h"
#include "nr_info_records.h"
#include "nr_job.h"
#include "nr_lists.h"
#include "nr_manager_api.h"
#include "nr_mgrcfg.h"
#include "nr_server.h"
#include "nr_srvgroup.h"
#include "qv_string.h"

namespace nrVennic {

class ManagerApi {
public:
    virtual ~ManagerApi() = default;

    virtual const char* GetLastErrorMsg() = 0;

    // Queue control.
    virtual bool RequestControl(bool insist) = 0;
    virtual bool GrantControl(bool grant) = 0;

    // Jobs.
    virtual unsigned int SubmitJob(nrCJob& job, const char* attachment) = 0;
    virtual bool GetJob(unsigned int handle, nrCJob& job) = 0;
    // The job's record without its task rows (and without its details
    // unless withDetails): one reply bounded by the record.
    virtual bool GetJobRecord(unsigned int handle, nrCJob& job, bool withDetails) = 0;
    // A slice of the job's details as the manager's file of the job holds
    // them (the client API's GetVersionedDetailsSlice): `total` is the
    // whole text's length, `version` the job's version (it changes with
    // every write of the job's content).
    virtual bool GetJobDetailsSlice(unsigned int handle, unsigned long long offset, unsigned int count,
                                    std::vector<char>& bytes, unsigned long long& total,
                                    unsigned long long& version) = 0;
    virtual bool SetJob(nrCJob& job, bool restart) = 0;
    virtual bool SuspendJob(unsigned int handle, bool suspend) = 0;
    virtual bool RestartJob(unsigned int handle) = 0;
    virtual bool DeleteJob(unsigned int handle) = 0;
    virtual bool GetJobState(unsigned int handle, unsigned short* state) = 0;
    virtual bool GetJobList(nrCJobList& list) = 0;
    virtual bool GetJobWList(nrCJobWList*& list) = 0;
    virtual bool GetJobLog(QVString::CStr& text, unsigned int handle) = 0;
    virtual bool GetTaskMetaData(nrCJob& job) = 0;
    virtual bool GetTaskNames(nrCJob& job) = 0;
    virtual bool SetTaskNames(const nrCJob& job) = 0;
    // A slice of the task table from one look at it (the client API's
    // GetNamedTaskSlice): the rows and the names of positions first ..
    // first+count-1 into `tasks`; `total` is the whole table's length,
    // `version` the job's version.
    virtual bool GetNamedTaskSlice(unsigned int handle, int first, int count, nrTaskManager& tasks, int& total,
                                   unsigned long long& version) = 0;

    // The archive.
    virtual bool GetArchiveJob(unsigned int handle, bool& archived) = 0;
    virtual bool GetJobArchiveList(nrCArchJobList& list) = 0;
    virtual bool ArchiveJob(unsigned int handle) = 0;
    virtual bool DesarchiveJob(unsigned int handle) = 0;
    virtual bool DeleteArchJob(unsigned int handle) = 0;

    // Servers and server groups.
    virtual bool GetServerList(nrCServerList& list) = 0;
    virtual bool GetSrvWList(nrCSrvWList*& list) = 0;
    virtual bool GetServer(tag_GMAC server, nrCServer& record) = 0;
    virtual bool DeleteServer(tag_GMAC server) = 0;
    virtual bool GetServerModInfo(tag_GMAC server, nrCModuleInfoList& list) = 0;
    virtual bool SetServerDescription(tag_GMAC server, const char* description) = 0;
    virtual bool GetServerSchedule(tag_GMAC server, tag_QvlSrvSchedule& schedule) = 0;
    virtual bool SetServerSchedule(tag_GMAC server, tag_QvlSrvSchedule& schedule) = 0;
    virtual bool GetServerGroups(nrCServerGroupCollection& groups) = 0;
    virtual bool SetServerGroups(nrCServerGroupCollection& groups) = 0;

    // The manager's settings.
    virtual bool GetManagerConfig(tag_nrManagerConfigSetting& settings) = 0;
    virtual bool SetManagerConfig(const tag_nrManagerConfigSetting& settings) = 0;
    virtual bool GetManagerLogConfig(LogSettings& settings) = 0;
    virtual bool SetManagerLogConfig(const LogSettings& settings) = 0;
};

// Forwards to client API objects, which it does not own: the connection
// of the node calls' first lane, and one for each worker of their second
// lane (the large writes that run beside the other calls), each used by
// its worker alone (VennicCallQueue::worker).
class ManagerApiAdapter : public ManagerApi {
public:
    explicit ManagerApiAdapter(nrManagerApi2010& api) : first_(&api) {}
    void setSecondLane(const std::vector<nrManagerApi2010*>& workers) { second_ = workers; }

    const char* GetLastErrorMsg() override { return api().GetLastErrorMsg(); }
    bool RequestControl(bool insist) override { return api().RequestControl(insist); }
    bool GrantControl(bool grant) override { return api().GrantControl(grant); }
    unsigned int SubmitJob(nrCJob& job, const char* attachment) override;
    bool GetJob(unsigned int handle, nrCJob& job) override { return api().GetJob(handle, job); }
    bool GetJobRecord(unsigned int handle, nrCJob& job, bool withDetails) override
    {
        return api().GetJobRecord(handle, job, withDetails);
    }
    bool GetJobDetailsSlice(unsigned int handle, unsigned long long offset, unsigned int count,
                            std::vector<char>& bytes, unsigned long long& total, unsigned long long& version) override
    {
        return api().GetVersionedDetailsSlice(handle, offset, count, bytes, total, version);
    }
    bool SetJob(nrCJob& job, bool restart) override { return api().SetJob(job, restart); }
    bool SuspendJob(unsigned int handle, bool suspend) override { return api().SuspendJob(handle, suspend); }
    bool RestartJob(unsigned int handle) override { return api().RestartJob(handle); }
    bool DeleteJob(unsigned int handle) override { return api().DeleteJob(handle); }
    bool GetJobState(unsigned int handle, unsigned short* state) override { return api().GetJobState(handle, state); }
    bool GetJobList(nrCJobList& list) override { return api().GetJobList(list); }
    bool GetJobWList(nrCJobWList*& list) override { return api().GetJobWList(list); }
    bool GetJobLog(QVString::CStr& text, unsigned int handle) override { return api().GetJobLog(text, handle); }
    bool GetTaskMetaData(nrCJob& job) override { return api().GetTaskMetaData(job); }
    bool GetTaskNames(nrCJob& job) override { return api().GetTaskNames(job); }
    bool SetTaskNames(const nrCJob& job) override { return api().SetTaskNames(job); }
    bool GetNamedTaskSlice(unsigned int handle, int first, int count, nrTaskManager& tasks, int& total,
                           unsigned long long& version) override
    {
        return api().GetNamedTaskSlice(handle, first, count, tasks, total, version);
    }
    bool GetArchiveJob(unsigned int handle, bool& archived) override { return api().GetArchiveJob(handle, archived); }
    bool GetJobArchiveList(nrCArchJobList& list) override { return api().GetJobArchiveList(list); }
    bool ArchiveJob(unsigned int handle) override { return api().ArchiveJob(handle); }
    bool DesarchiveJob(unsigned int handle) override { return api().DesarchiveJob(handle); }
    bool DeleteArchJob(unsigned int handle) override { return api().DeleteArchJob(handle); }
    bool GetServerList(nrCServerList& list) override { return api().GetServerList(list); }
    bool GetSrvWList(nrCSrvWList*& list) override { return api().GetSrvWList(list); }
    bool GetServer(tag_GMAC server, nrCServer& record) override { return api().GetServer(server, record); }
    bool DeleteServer(tag_GMAC server) override { return api().DeleteServer(server); }
    bool GetServerModInfo(tag_GMAC server, nrCModuleInfoList& list) override
    {
        return api().GetServerModInfo(server, list);
    }
    bool SetServerDescription(tag_GMAC server, const char* description) override
    {
        return api().SetServerDescription(server, description);
    }
    bool GetServerSchedule(tag_GMAC server, tag_QvlSrvSchedule& schedule) override
    {
        return api().GetServerSchedule(server, schedule);
    }
    bool SetServerSchedule(tag_GMAC server, tag_QvlSrvSchedule& schedule) override
    {
        return api().SetServerSchedule(server, schedule);
    }
    bool GetServerGroups(nrCServerGroupCollection& groups) override { return api().GetServerGroups(groups); }
    bool SetServerGroups(nrCServerGroupCollection& groups) override { return api().SetServerGroups(groups); }
    bool GetManagerConfig(tag_nrManagerConfigSetting& settings) override { return api().GetManagerConfig(settings); }
    bool SetManagerConfig(const tag_nrManagerConfigSetting& settings) override
    {
        return api().SetManagerConfig(settings);
    }
    bool GetManagerLogConfig(LogSettings& settings) override { return api().GetManagerLogConfig(settings); }
    bool SetManagerLogConfig(const LogSettings& settings) override { return api().SetManagerLogConfig(settings); }

private:
    // The connection of the worker this runs on.
    nrManagerApi2010& api();

    nrManagerApi2010* first_;
    std::vector<nrManagerApi2010*> second_;
};

}  // namespace nrVennic
