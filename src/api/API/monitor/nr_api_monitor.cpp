// nr_api_monitor.cpp: the monitor object, its job table, the job lookups,
// the hand-out of full jobs and the forwarding of callbacks. The server table
// is in nr_api_monitor_srv.cpp, the update handling in nr_api_monitor_upd.cpp.
#include "nr_monitor.h"

#include <algorithm>
#include <cstring>

#include "nr_api_log.h"
#include "nr_lists.h"
#include "nr_plugin.h"
#include "nr_task.h"

// Keeps one row for each job of the manager and lets its job object grow on demand: a line of the
// job table at first, then a summary read by LoadJob, then a full job with its tasks. InitMonitor
// or InitMonitorForJob fills the rows, and GetJob, GetSummary and HandOutLocked swap a row's
// object for a newer or fuller one. The public lookups take the monitor's lock and pass to a
// Locked counterpart, which expects that lock to be held. A successful LockAndGetJob holds updates
// back until UnlockAccess, and a job object replaced while handed out is parked in m_Retired
// instead of being deleted.
nrCMonitor::~nrCMonitor() = default;

// ---- rows -------------------------------------------------------------------

JOBDATA::JOBDATA(unsigned int handle)
    : Handle(handle), State(0), Job(nullptr), Errors(nullptr), Refresh(false),
      FullReload(true), FailedCount(-1), AvgTaskTime(0)
{
}

// A row owns its job object and its error list. Table is not deleted here because it points into
// the monitor's m_JobTable.
JOBDATA::~JOBDATA()
{
    delete Job;
    Job = nullptr;
    delete Errors;
    Errors = nullptr;
}

// ---- construction -------------------------------------------------------------

nrCMonitorImp::nrCMonitorImp(nrManagerApi22* api, nrPluginManager* plugins,
                             nrApiCallBack* callback)
    : TablesLoaded(false), Api(api), Plugins(plugins), ClientCallBack(callback)
{
    Jobs.Init(50);
    Servers.Init(50);
}

// Retired jobs belong to no row any more, so they need their own delete. This happens even with
// hand-outs still open, so a pointer from LockAndGetJob must not be used once the monitor is gone.
nrCMonitorImp::~nrCMonitorImp()
{
    Jobs.Reset();
    Servers.Reset();
    for (nrCJob* job : m_Retired)
        delete job;
    m_Retired.clear();
}

// ---- row helpers ----------------------------------------------------------------

int nrCMonitorImp::FindJobLocked(unsigned int handle)
{
    // A linear search in which the first row with the handle wins. The index it gives holds only
    // while the caller keeps the lock, since deleting a row shifts the later ones.
    for (int i = 0; i < Jobs.Count(); ++i)
        if (Jobs[i] && Jobs[i]->Handle == handle)
            return i;
    return -1;
}

JOBDATA* nrCMonitorImp::RowOf(unsigned int handle)
{
    int i = FindJobLocked(handle);
    return i < 0 ? nullptr : Jobs[i];
}

// Code that takes a job object out of a row has to come through here, not through a plain delete.
// If the object is in m_HandedOut, a caller may still be reading it, so it goes to m_Retired and
// lives until UnlockAccess closes the last hand-out.
void nrCMonitorImp::DropJobObject(nrCJob* job)
{
    if (!job)
        return;
    if (m_HandOuts > 0 &&
        std::find(m_HandedOut.begin(), m_HandedOut.end(), job) != m_HandedOut.end()) {
        m_Retired.push_back(job);
        return;
    }
    delete job;
}

void nrCMonitorImp::DropRow(JOBDATA* row)
{
    if (!row)
        return;
    DropJobObject(row->Job);
    // Cleared before the row is deleted, because ~JOBDATA would otherwise delete a job that was
    // just deleted or retired.
    row->Job = nullptr;
    delete row;
}

void nrCMonitorImp::DeleteJobRow(int index)
{
    if (index < 0 || index >= Jobs.Count())
        return;
    DropJobObject(Jobs[index]->Job);
    Jobs[index]->Job = nullptr;
    Jobs.Delete(index, 1);
}

// Handed-out jobs survive this through DropJobObject, so a reload can run while a caller still
// holds one.
void nrCMonitorImp::EmptyJobs()
{
    for (int i = 0; i < Jobs.Count(); ++i) {
        if (Jobs[i]) {
            DropJobObject(Jobs[i]->Job);
            Jobs[i]->Job = nullptr;
        }
    }
    Jobs.Reset();
    // The lines go after the rows, whose Table pointers refer to them. Swapping with an empty
    // vector also releases the memory, which clear() would keep.
    std::vector<tag_QvlJobTable>().swap(m_JobTable);
}

void nrCMonitorImp::AppendJobRow(JOBDATA* row)
{
    // A table that cannot grow loses the row; nothing is reported.
    if (Jobs.Add(&row, 1) < 0)
        DropRow(row);
}

// ---- loading ----------------------------------------------------------------------

bool nrCMonitorImp::InitMonitor()
{
    // One hold of the lock covers both tables, so other users of the lock do not see new jobs
    // beside old servers. The servers are not loaded when the jobs fail.
    SimpleLockGuard hold(*this);
    if (!LoadJobs())
        return false;
    return LoadServers();
}

// Fills the job table with at most one row. A job whose state or summary cannot be read leaves the
// table empty, and that alone is no failure: the result depends on the connection and on
// LoadServers.
bool nrCMonitorImp::InitMonitorForJob(unsigned int handle)
{
    SimpleLockGuard hold(*this);
    TablesLoaded = true;
    EmptyJobs();
    if (!Api)
        return false;
    unsigned short state = 0;
    if (Api->GetJobState(handle, &state)) {
        JOBDATA* row = new JOBDATA(handle);
        row->State = state;
        row->Job = LoadJob(handle);
        if (!row->Job) {
            delete row;
        } else {
            row->Name = row->Job->Name();
            AppendJobRow(row);
        }
    }
    if (!Api->IsConnected())
        return false;
    return LoadServers();
}

bool nrCMonitorImp::LoadJobList(nrCJobhList& list)
{
    return Api && Api->GetJobhList(list);
}

// The fields of a job table line in a job record; the rest of the record
// stays as it was.
static void FillFromTable(const tag_QvlJobTable& entry, tag_XmlJob& data)
{
    data.Version = entry.Version;
    data.Flags = entry.Flags;
    data.JobHandle = entry.Handle;
    // Each copy takes the size of the destination field, so the field in the table line must be at
    // least that long.
    std::memcpy(data.Name, entry.Name, sizeof data.Name);
    std::memcpy(data.UnicodeName, entry.Name, sizeof data.UnicodeName);
    std::memcpy(data.Description, entry.Description, sizeof data.Description);
    std::memcpy(data.User, entry.User, sizeof data.User);
    std::memcpy(data.Computer, entry.Computer, sizeof data.Computer);
    std::memcpy(data.PlugName, entry.PlugName, sizeof data.PlugName);
    data.PlugVersion = entry.PlugVersion;
    data.JobPriority = entry.Priority;
    data.NumberTasks = entry.NumberTasks;
    data.TasksCompleted = entry.TasksCompleted;
    data.ServerCount = entry.ServerCount;
    data.DependCount = entry.DependCount;
    data.LastUpdated = entry.LastUpdated;
    data.Submitted = entry.Submitted;
    data.Started = entry.Started;
    data.Ended = entry.Ended;
}

// The row's job object, made from its job table line when it has none.
static nrCJob* JobFromTable(JOBDATA& row, nrManagerApi22* api)
{
    // Table is cleared below in either case, so a row that has a job object no longer answers from
    // its line. The line's values are copied into the job's record, and the object does not depend
    // on m_JobTable afterwards.
    if (row.Job == nullptr && row.Table != nullptr) {
        nrCJobInfo* job = new nrCJobInfo();
        job->InitPluginData();
        FillFromTable(*row.Table, *job->Job());
        job->SetApi(api);
        row.Job = job;
    }
    row.Table = nullptr;
    return row.Job;
}

bool nrCMonitorImp::LoadJobTable()
{
    // The rows refer to the table's lines; a job object is made from a line
    // only when something asks for one, so that a table of many thousand
    // jobs costs its lines and no more.
    nrManagerApi2010* api = dynamic_cast<nrManagerApi2010*>(Api);
    // The cast also gives null when Api is null, so both a missing and an older manager interface
    // end here. A failed call may have left lines behind, and these are thrown away before
    // LoadJobs falls back to single summaries.
    if (!api || !api->GetJobTable(m_JobTable)) {
        std::vector<tag_QvlJobTable>().swap(m_JobTable);
        return false;
    }
    {
        // The record of an empty job after InitPluginData serves as the template for
        // GetJobDataLocked. Laying a line over it gives the same record as JobFromTable would,
        // without creating an object for each row.
        nrCJobInfo blank;
        blank.InitPluginData();
        m_TableRecord = *blank.Job();
    }
    // The entry has to be a reference, because the row stores its address. For the same reason
    // m_JobTable must not grow or be reassigned while rows still point into it.
    for (const tag_QvlJobTable& entry : m_JobTable) {
        JOBDATA* row = new JOBDATA(entry.Handle);
        row->State = entry.State;
        row->Table = &entry;
        row->TableOnly = true;
        row->FailedCount = static_cast<int>(entry.FailedServers);
        row->AvgTaskTime = static_cast<int>(entry.AverageTime);
        row->FolderError = entry.FolderError;
        row->Name = entry.Name;
        AppendJobRow(row);
    }
    return true;
}

// Gives a job object with more than the table line holds. A TableOnly row costs one request to the
// manager here, and after that the summary stays in the row and is returned directly.
nrCJob* nrCMonitorImp::GetSummary(int index)
{
    nrCJob* job = GetJob(index);
    if (!job)
        return nullptr;
    JOBDATA* row = Jobs[index];
    if (!row->TableOnly)
        return job;
    nrCJob* summary = LoadJob(row->Handle);
    // The old object is dropped only once the new one has arrived, so a failed request leaves the
    // row as it was.
    if (!summary)
        return nullptr;
    DropJobObject(row->Job);
    row->Job = summary;
    row->TableOnly = false;
    // A summary does not count as a full job, so the next HandOutLocked still has to fetch the
    // whole one.
    row->FullReload = true;
    return summary;
}

bool nrCMonitorImp::LoadJobs()
{
    TablesLoaded = true;
    EmptyJobs();
    if (LoadJobTable())
        return true;
    // A manager without the job table (or a reply that was no table): the
    // summaries one job at a time, while the connection stands.
    EmptyJobs();
    if (!Api || !Api->IsConnected())
        return false;
    nrCJobhList list;
    if (!LoadJobList(list))
        return false;
    for (int i = 0; i < list.Count(); ++i) {
        JOBDATA* row = new JOBDATA(list[i].Handle);
        row->State = list[i].State;
        row->Job = LoadJob(row->Handle);
        // A job that cannot be read is left out, and the remaining jobs are still loaded.
        if (!row->Job) {
            delete row;
            continue;
        }
        row->Name = row->Job->Name();
        AppendJobRow(row);
    }
    ReconcileJobs();
    return true;
}

// The caller owns the result. Null means that there is no interface, that the manager did not
// deliver the job, or that the received data could not be loaded.
nrCJob* nrCMonitorImp::LoadJob(unsigned int handle)
{
    if (!Api)
        return nullptr;
    nrCJobInfo received;
    if (!Api->GetJobInfo(handle, received))
        return nullptr;
    nrCJobInfo* job = new nrCJobInfo();
    job->InitPluginData();
    job->Copy(received);
    if (!job->Load()) {
        delete job;
        return nullptr;
    }
    job->SetApi(Api);
    return job;
}

// Removes at most one row, the first with neither a job object nor a table line, and returns false
// to say that the table changed. True means a whole pass found nothing to remove.
bool nrCMonitorImp::ClearJobs()
{
    for (int i = 0; i < Jobs.Count(); ++i) {
        if (!Jobs[i] || (!Jobs[i]->Job && !Jobs[i]->Table)) {
            DeleteJobRow(i);
            return false;
        }
    }
    return true;
}

bool nrCMonitorImp::ReconcileJobs()
{
    // Each false means one row fewer, so the loop ends. With two empty rows among five, ClearJobs
    // returns false twice and true on the third pass, leaving three rows.
    while (!ClearJobs()) {
    }
    return true;
}

nrCJob* nrCMonitorImp::GetJob(int index)
{
    if (index < 0 || index >= Jobs.Count() || !Jobs[index])
        return nullptr;
    JOBDATA* row = Jobs[index];
    JobFromTable(*row, Api);
    // A marked row is read again here, at its next use. The new object is a summary, so FullReload
    // is set, and the state is asked for separately because LoadJob does not update the row's
    // State.
    if (row->Refresh) {
        DropJobObject(row->Job);
        row->Job = LoadJob(row->Handle);
        row->TableOnly = false;
        if (row->Name.Length() == 0 && row->Job)
            row->Name = row->Job->Name();
        row->Refresh = false;
        row->FullReload = true;
        unsigned short state = 0;
        if (Api && Api->GetJobState(row->Handle, &state))
            row->State = state;
    }
    return row->Job;
}

nrCJob* nrCMonitorImp::GetJob(unsigned int handle)
{
    int index = FindJobLocked(handle);
    return index < 0 ? nullptr : GetJob(index);
}

// ---- full jobs ------------------------------------------------------------------------

nrCJob* nrCMonitorImp::PrepareNewJob(nrCJob& received)
{
    nrCJob* job = nullptr;
    // A plugin that matches the job's name and version gets the first chance to supply the job
    // object. The plugin instance is returned at once and only the job is kept.
    if (Plugins) {
        nrPlugin* plugin = Plugins->CreateInstance(received.PluginName(), received.PluginVersion());
        if (plugin) {
            job = plugin->GeneralJob();
            Plugins->DestroyInstance(plugin);
        }
    }
    if (!job) {
        // The class follows from the version: 2010 gives nrCJob2010, 2009 and 300 give nrCJob3,
        // 299 and 230 give nrCJob2, and 229 or less gives nrCJob. The comparison is signed, so a
        // value with the top bit set also ends at nrCJob.
        int32_t version = static_cast<int32_t>(received.Job()->Version);
        if (version > 2009)
            job = new nrCJob2010();
        else if (version > 299)
            job = new nrCJob3();
        else if (version > 229)
            job = new nrCJob2();
        else
            job = new nrCJob();
        job->InitPluginData();
    }
    job->Copy(received);
    if (!job->Load()) {
        delete job;
        return nullptr;
    }
    job->SetApi(Api);
    return job;
}

// Returns the full job of a row and records the hand-out. The caller must hold the lock, must have
// paused updates and must have checked Api, which is used here without a test.
nrCJob* nrCMonitorImp::HandOutLocked(int index)
{
    if (index < 0 || index >= Jobs.Count() || !Jobs[index])
        return nullptr;
    JOBDATA* row = Jobs[index];
    // A row marked for refresh holds an outdated job: read it again first.
    if (row->Refresh)
        GetJob(index);
    nrCJob* result = nullptr;
    // A full job that is still current is given out again, so several callers can hold the same
    // object at once.
    if (!row->FullReload && row->Job) {
        result = row->Job;
    } else {
        // The old object goes first, and if another caller holds it, it is retired. Table is
        // cleared too, so that GetJobDataLocked does not answer from the old line.
        DropJobObject(row->Job);
        row->Job = nullptr;
        row->Table = nullptr;
        nrManagerApi2010* api = dynamic_cast<nrManagerApi2010*>(Api);
        nrCJob received;
        nrCJob* job = nullptr;
        if (Api->GetJob(row->Handle, received))
            job = PrepareNewJob(received);
        // A job whose task state cannot be read is not handed out: the caller
        // would get an object the row does not own.
        if (job && (!api || !api->GetTaskMetaData(*job))) {
            delete job;
            job = nullptr;
        }
        if (!job) {
            // The row has lost its old object by now. The mark makes the next GetJob read a
            // summary, so the row can recover from a failed full load.
            row->Refresh = true;
            return nullptr;
        }
        row->FullReload = false;
        row->Job = job;
        row->TableOnly = false;
        if (nrTaskManager* tasks = job->Tasks()) {
            row->AvgTaskTime = static_cast<int>(tasks->AverageTime());
            // Missing task names are only logged and the job is still handed out. Using api
            // without a test is sound here, because a job without that interface was deleted
            // above.
            if (!tasks->AllocTaskNames(tasks->TaskCount()) || !api->GetTaskNames(*job))
                nrSysLog::GlobalLog(1, "Unable to get task names.");
        }
        result = job;
    }
    // The count and the list change together. The list may hold the same pointer twice, which does
    // no harm because it is searched and then cleared as a whole.
    ++m_HandOuts;
    m_HandedOut.push_back(result);
    return result;
}

nrCJob* nrCMonitorImp::LockAndGetJob(int index)
{
    if (!Api || !Api->IsConnected())
        return nullptr;
    // Updates are paused before the lock is taken and stay paused after a successful return, so
    // the caller can read the job undisturbed. Each non-null result therefore needs one
    // UnlockAccess, while a null result needs none because updates are resumed below.
    Api->PauseUpdates();
    nrCJob* job;
    {
        SimpleLockGuard hold(*this);
        job = HandOutLocked(index);
    }
    if (!job)
        Api->ResumeUpdates();
    return job;
}

nrCJob* nrCMonitorImp::LockAndGetJob(unsigned int handle)
{
    if (!Api || !Api->IsConnected())
        return nullptr;
    Api->PauseUpdates();
    nrCJob* job;
    {
        SimpleLockGuard hold(*this);
        // An unknown handle gives index -1, which HandOutLocked turns into null, so updates resume
        // as for any other failure.
        job = HandOutLocked(FindJobLocked(handle));
    }
    if (!job)
        Api->ResumeUpdates();
    return job;
}

void nrCMonitorImp::UnlockAccess()
{
    if (!Api)
        return;
    {
        SimpleLockGuard hold(*this);
        // Retired jobs wait for the last hand-out, whoever held them. With two open hand-outs and
        // one job replaced meanwhile, the first call lowers the count to 1 and frees nothing, and
        // the second reaches 0 and deletes it. The test before the decrement keeps the count from
        // going below zero.
        if (m_HandOuts > 0 && --m_HandOuts == 0) {
            for (nrCJob* job : m_Retired)
                delete job;
            m_Retired.clear();
            m_HandedOut.clear();
        }
    }
    // Held updates are applied on this thread, in arrival order.
    Api->ResumeUpdates();
}

// ---- lookups ----------------------------------------------------------------------------

int nrCMonitorImp::JobCount()
{
    SimpleLockGuard hold(*this);
    return Jobs.Count();
}

int nrCMonitorImp::FindJob(unsigned int handle)
{
    SimpleLockGuard hold(*this);
    return FindJobLocked(handle);
}

unsigned int nrCMonitorImp::JobHandle(int index)
{
    SimpleLockGuard hold(*this);
    // An index without a row gives the all-ones value instead of a handle.
    if (index < 0 || index >= Jobs.Count() || !Jobs[index])
        return 0xFFFFFFFFu;
    return Jobs[index]->Handle;
}

bool nrCMonitorImp::JobNameLocked(int index, QVString::CStr& name)
{
    if (index < 0 || index >= Jobs.Count() || !Jobs[index])
        return false;
    name = Jobs[index]->Name;
    return true;
}

unsigned short nrCMonitorImp::GetJobStateLocked(int index)
{
    if (index < 0 || index >= Jobs.Count() || !Jobs[index]) {
        nrSysLog::GlobalLog(1, "Unable to load the job %d, because it is out of range (%d)\n", index,
                            Jobs.Count());
        return 0;
    }
    return Jobs[index]->State;
}

// The value comes from the job table line and is replaced by the task manager's average when the
// full job is handed out. A row that had neither still holds 0, the same answer as for a bad
// index.
int nrCMonitorImp::AverageTimeLocked(int index)
{
    if (index < 0 || index >= Jobs.Count() || !Jobs[index])
        return 0;
    return Jobs[index]->AvgTaskTime;
}

int nrCMonitorImp::FailedServersLocked(int index)
{
    nrCJob* job = GetJob(index);
    if (!job)
        return 0;
    JOBDATA* row = Jobs[index];
    // A negative count means not yet determined, as in rows loaded one by one. Rows from the job
    // table bring their count along and skip the server list.
    if (row->FailedCount < 0) {
        // GetSummary may replace the row's job object, so the pointer from GetJob must not be used
        // after this. The row itself stays the same.
        job = GetSummary(index);
        if (!job)
            return 0;
        row->FailedCount = 0;
        nrJServerList& servers = job->Servers();
        // Only servers that are both active and failed count: with three servers, two of them
        // active and one of those failed, the result is 1. It is kept in the row, so later calls
        // do not count again.
        for (int i = 0; i < servers.Count(); ++i)
            if (servers[i].SrvActive && servers[i].SrvRTFailed)
                ++row->FailedCount;
    }
    return row->FailedCount;
}

bool nrCMonitorImp::GetJobDataLocked(int index, tag_XmlJob& data)
{
    // A row marked for refresh does not take this shortcut, because its line is outdated. It goes
    // through GetJob, which reads the job again.
    if (index >= 0 && index < Jobs.Count() && Jobs[index] && Jobs[index]->Table && !Jobs[index]->Refresh) {
        // A line no job object was made from: the record a job object made
        // from it would hold.
        data = m_TableRecord;
        FillFromTable(*Jobs[index]->Table, data);
        return true;
    }
    nrCJob* job = GetJob(index);
    if (!job)
        return false;
    data = *job->Job();
    return true;
}

bool nrCMonitorImp::GetJobInfoLocked(int index, nrCJobInfo& info)
{
    // Any step that fails gives false. If it is the final Load, info has already been overwritten,
    // so the caller should not rely on its old contents.
    nrCJob* job = GetSummary(index);
    if (!job || !job->Save())
        return false;
    info.Copy(*job);
    return info.Load();
}

bool nrCMonitorImp::JobName(int index, QVString::CStr& name)
{
    SimpleLockGuard hold(*this);
    return JobNameLocked(index, name);
}

bool nrCMonitorImp::GetJobInfo(int index, nrCJobInfo& info)
{
    SimpleLockGuard hold(*this);
    return GetJobInfoLocked(index, info);
}

bool nrCMonitorImp::GetJobData(int index, tag_XmlJob& data)
{
    SimpleLockGuard hold(*this);
    return GetJobDataLocked(index, data);
}

unsigned short nrCMonitorImp::GetJobState(int index)
{
    SimpleLockGuard hold(*this);
    return GetJobStateLocked(index);
}

int nrCMonitorImp::FailedServers(int index)
{
    SimpleLockGuard hold(*this);
    return FailedServersLocked(index);
}

int nrCMonitorImp::AverageTime(int index)
{
    SimpleLockGuard hold(*this);
    return AverageTimeLocked(index);
}

// The handle forms find the row and read it under one hold of the lock, so
// an update between the two can never make them answer for another job.

bool nrCMonitorImp::JobName(unsigned int handle, QVString::CStr& name)
{
    SimpleLockGuard hold(*this);
    return JobNameLocked(FindJobLocked(handle), name);
}

bool nrCMonitorImp::GetJobInfo(unsigned int handle, nrCJobInfo& info)
{
    SimpleLockGuard hold(*this);
    int index = FindJobLocked(handle);
    return index >= 0 && GetJobInfoLocked(index, info);
}

bool nrCMonitorImp::GetJobData(unsigned int handle, tag_XmlJob& data)
{
    SimpleLockGuard hold(*this);
    int index = FindJobLocked(handle);
    return index >= 0 && GetJobDataLocked(index, data);
}

unsigned short nrCMonitorImp::GetJobState(unsigned int handle)
{
    SimpleLockGuard hold(*this);
    int index = FindJobLocked(handle);
    // An unknown handle gives 0 without a log entry, while the index form logs a bad index.
    return index < 0 ? 0 : GetJobStateLocked(index);
}

int nrCMonitorImp::FailedServers(unsigned int handle)
{
    SimpleLockGuard hold(*this);
    int index = FindJobLocked(handle);
    return index < 0 ? 0 : FailedServersLocked(index);
}

int nrCMonitorImp::AverageTime(unsigned int handle)
{
    SimpleLockGuard hold(*this);
    int index = FindJobLocked(handle);
    return index < 0 ? 0 : AverageTimeLocked(index);
}

uint32_t nrCMonitorImp::FolderError(unsigned int handle)
{
    SimpleLockGuard hold(*this);
    const int index = FindJobLocked(handle);
    return index < 0 || Jobs[index] == nullptr ? 0 : Jobs[index]->FolderError;
}

// ---- server error texts ---------------------------------------------------------------------

nrCServerErrorList* nrCMonitorImp::GetErrorList(unsigned int handle)
{
    if (!Api || !Api->IsConnected())
        return nullptr;
    // No lock is taken here. ServerErrorLocked calls this with the lock held, which keeps the row
    // in place while the manager is asked.
    JOBDATA* row = RowOf(handle);
    if (!row)
        return nullptr;
    nrCServerErrorList received;
    if (!Api->GetJobServerErrorList(received, handle) || received.Count() == 0) {
        // A failed or empty reply also discards the list kept so far, which makes
        // ServerErrorLocked ask for a whole list next time.
        delete row->Errors;
        row->Errors = nullptr;
        return nullptr;
    }
    if (!row->Errors)
        row->Errors = new nrCServerErrorList();
    for (int i = 0; i < received.Count(); ++i)
        row->Errors->Add(&received[i], 1);
    // The list still belongs to the row, which deletes it, so the caller must not.
    return row->Errors;
}

// An error list entry's message, which need not be terminated in its field.
static void TakeMessage(const tag_nrSrvMsgList& entry, QVString::CStr& text)
{
    // One byte longer than the field: a message that fills the field completely has no terminator
    // of its own, and the added one then lands in that extra byte.
    char message[sizeof entry.Msg + 1];
    size_t n = strnlen(entry.Msg, sizeof entry.Msg);
    std::memcpy(message, entry.Msg, n);
    message[n] = '\0';
    text = message;
}

bool nrCMonitorImp::ServerErrorLocked(int index, tag_GMAC server, QVString::CStr& text)
{
    nrCJob* job = GetJob(index);
    if (!job)
        return false;
    tagQvlJobServer* entry = job->GetServer(server);
    if (!entry || !entry->SrvRTFailed)
        return false;
    JOBDATA* row = Jobs[index];
    bool fresh = false;
    // The first question about a job fetches the messages of all its servers in one request. The
    // result is read from the row, where GetErrorList stores it.
    if (!row->Errors) {
        GetErrorList(row->Handle);
        fresh = true;
    }
    if (!row->Errors)
        return false;
    int found = row->Errors->FindServer(server);
    if (found >= 0) {
        TakeMessage((*row->Errors)[found], text);
    } else if (!fresh) {
        QVString::CStr message;
        if (Api->GetJobServerError(message, row->Handle, server)) {
            tag_nrSrvMsgList added;
            // Zeroed first, because only the server and the message are filled in and the whole
            // entry goes into the list.
            std::memset(&added, 0, sizeof added);
            added.Handle = server;
            // Longer texts are cut to the entry's field.
            nrXml::CopyText(added.Msg, sizeof added.Msg, message.Data());
            row->Errors->Add(&added, 1);
            TakeMessage(added, text);
        }
    }
    // Both callers empty the text beforehand, so a length above zero means that a message was
    // found.
    return text.Length() > 0;
}

bool nrCMonitorImp::ServerError(int index, tag_GMAC server, QVString::CStr& text)
{
    text = "";
    // Without a connection the call fails before the lock is taken, even if the message is already
    // in the row's list.
    if (!Api || !Api->IsConnected())
        return false;
    SimpleLockGuard hold(*this);
    return ServerErrorLocked(index, server, text);
}

bool nrCMonitorImp::ServerError(unsigned int handle, tag_GMAC server, QVString::CStr& text)
{
    text = "";
    if (!Api || !Api->IsConnected())
        return false;
    SimpleLockGuard hold(*this);
    int index = FindJobLocked(handle);
    return index >= 0 && ServerErrorLocked(index, server, text);
}

// ---- callbacks that only pass through ---------------------------------------------------------

void nrCMonitorImp::ManagerDown()
{
    // The client callback is optional, and without one the event is dropped. These forwarders do
    // not take the monitor's lock themselves, so they add no hold of it around the client's code.
    if (ClientCallBack)
        ClientCallBack->ManagerDown();
}

void nrCMonitorImp::Update()
{
    if (ClientCallBack)
        ClientCallBack->Update();
}

void nrCMonitorImp::QueryControl(char* host)
{
    if (ClientCallBack)
        ClientCallBack->QueryControl(host);
}

void nrCMonitorImp::QueueControl(char* host)
{
    if (ClientCallBack)
        ClientCallBack->QueueControl(host);
}

void nrCMonitorImp::Panic()
{
    if (ClientCallBack)
        ClientCallBack->Panic();
}

void nrCMonitorImp::GrantControl(char* host)
{
    if (ClientCallBack)
        ClientCallBack->GrantControl(host);
}

void nrCMonitorImp::DenyControl(char* host)
{
    if (ClientCallBack)
        ClientCallBack->DenyControl(host);
}
