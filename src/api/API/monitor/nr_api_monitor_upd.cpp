// nr_api_monitor_upd.cpp: the monitor applies the manager's client updates
// to its tables and rebuilds the queue order.
//
// An update text lies in the datagram's data area after the 4-byte code: at
// most kUpdateTextArea bytes, NUL-terminated when the manager wrote it whole.
// It is copied out with that bound (a missing NUL ends it at the area) and
// split into fields of bounded length; a text whose fields do not read is
// not applied, and is still forwarded.
#include "nr_monitor.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "nr_api_log.h"

namespace {

// The update text split into its blank-separated fields (a fourth field
// only shows that there are too many).
struct UpdateFields {
    // The extra byte keeps room for the NUL when the source fills the whole area.
    char text[nrCMonitorImp::kUpdateTextArea + 1];
    // These point into `text` of the same object, so they are valid only as long as it lives, and
    // a copy of the struct would still point into the original.
    const char* field[4] = {nullptr, nullptr, nullptr, nullptr};
    int count = 0;

    explicit UpdateFields(const char* source)
    {
        // A null source counts as an empty text and gives no fields.
        size_t n = source ? strnlen(source, nrCMonitorImp::kUpdateTextArea) : 0;
        if (n)
            std::memcpy(text, source, n);
        text[n] = '\0';
        char* p = text;
        // Each field is ended in place by overwriting the blank after it. "12  5 " gives "12" and
        // "5" with count 2: runs of blanks and trailing blanks make no empty fields. "7 1 2 3 4"
        // stops at count 4, which no update accepts. Only the space character separates.
        while (*p && count < 4) {
            while (*p == ' ')
                ++p;
            if (!*p)
                break;
            field[count++] = p;
            while (*p && *p != ' ')
                ++p;
            if (*p)
                *p++ = '\0';
        }
    }
};

// A job field: decimal, or hexadecimal after "0x"/"0X".
bool ReadJob(const char* field, unsigned int& job)
{
    if (!field || std::strlen(field) > nrCMonitorImp::kUpdateJobField)
        return false;
    job = nrStringToJob(field, false);
    // The no-handle value counts as unreadable, so a field that yields it never reaches a job
    // handler.
    return job != NRJOB_NO_HANDLE;
}

// A server field: the tag in 16 hexadecimal digits.
bool ReadServer(const char* field, tag_GMAC& server)
{
    if (!field || std::strlen(field) > nrCMonitorImp::kUpdateServerField)
        return false;
    std::memset(&server, 0, sizeof server);
    gStringCondensed2Mac(field, &server);
    return true;
}

// Accepts a whole decimal number that fits an int and leaves `value` alone otherwise: "-3" gives
// -3, while "12a" fails on the rest after the digits and "3000000000" fails on the range.
bool ReadSigned(const char* field, int& value)
{
    if (!field || !*field)
        return false;
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an older error would
    // otherwise make a good number fail.
    errno = 0;
    long v = std::strtol(field, &end, 10);
    if (*end || errno || v < INT_MIN || v > INT_MAX)
        return false;
    value = static_cast<int>(v);
    return true;
}

bool ReadUnsigned(const char* field, unsigned int& value, int base)
{
    // strtoul accepts a minus sign and wraps the value round instead of failing, so the sign is
    // refused before the call.
    if (!field || !*field || *field == '-')
        return false;
    char* end = nullptr;
    errno = 0;
    unsigned long v = std::strtoul(field, &end, base);
    if (*end || errno || v > UINT_MAX)
        return false;
    value = static_cast<unsigned int>(v);
    return true;
}

// Runs `change` with the job's API detached, so that the job object only
// changes locally and sends nothing to the manager.
template <class F>
void Detached(nrCJob* job, F&& change)
{
    // The pointer found here is the one put back, so a job that had no API before the change has
    // none after it.
    nrManagerApi* api = job->GetApi();
    job->SetApi(nullptr);
    change();
    job->SetApi(api);
}

}  // namespace

// ---- the dispatcher ------------------------------------------------------------

void nrCMonitorImp::UpdateSpecific(unsigned int code, char* text)
{
    {
        SimpleLockGuard hold(*this);
        // The listener holds updates while jobs are handed out; should one
        // still come while a pause is in force, it waits for the pause's end.
        while (Api && Api->IsPaused())
            g_sleepimp(100);
        // Until the tables are loaded there is nothing to bring up to date, so the update is only
        // forwarded. Codes outside 3 to 28 are treated the same way.
        if (TablesLoaded && code >= 3 && code <= 28)
            ApplyUpdate(code, text);
    }
    // Called after the block above has released the lock, so client code does not run under this
    // hold and finds the tables already updated.
    if (ClientCallBack)
        ClientCallBack->UpdateSpecific(code, text);
}

// Runs under the lock taken by UpdateSpecific. A handler is called only when the number of fields
// is exact and each one reads: for code 22, "12 5 30" becomes TaskUpdate(12, 5, 30), while "12 5"
// and "12 5 30 1" change nothing. The handlers' results are not used here.
void nrCMonitorImp::ApplyUpdate(unsigned int code, const char* text)
{
    UpdateFields f(text);
    unsigned int job = 0;
    tag_GMAC server;
    std::memset(&server, 0, sizeof server);
    int number = 0;
    unsigned int first = 0;
    unsigned int second = 0;

    switch (code) {
    case 3:
        LoadJobs();
        break;
    case 6:
        NewOrder();
        break;
    case 8:
        if (f.count == 1 && ReadJob(f.field[0], job))
            DeleteJob(job);
        break;
    case 9:
        if (f.count == 1 && ReadJob(f.field[0], job))
            LoadNewJob(job);
        break;
    case 10:
    // These three codes only mark the row for a refresh; no job data is changed or fetched here.
    case 16:
    case 17:
        if (f.count == 1 && ReadJob(f.field[0], job))
            FlagJob(job);
        break;
    case 11:
        if (f.count == 1 && ReadJob(f.field[0], job))
            CompleteJob(job);
        break;
    // Grouped because their texts have the same form, a job followed by a server; the code then
    // picks the handler.
    case 12:
    case 13:
    case 19:
    case 20:
    case 21:
        if (f.count == 2 && ReadJob(f.field[0], job) && ReadServer(f.field[1], server)) {
            if (code == 12)
                JobServerIdle(job, server);
            else if (code == 13)
                JobServerBusy(job, server);
            else if (code == 19)
                RemoveJobServer(job, server);
            else if (code == 20)
                AddJobServer(job, server);
            else
                FailJobServer(job, server);
        }
        break;
    case 14:
    case 15:
        if (f.count == 2 && ReadJob(f.field[0], job) && ReadSigned(f.field[1], number)) {
            if (code == 14)
                SetJobState(job, number);
            else
                NewJobPriority(job, number);
        }
        break;
    case 18:
        // The flags are read as hexadecimal, unlike the other numbers: "10" means 16 here.
        if (f.count == 2 && ReadJob(f.field[0], job) && ReadUnsigned(f.field[1], first, 16))
            NewJobFlags(job, first);
        break;
    case 22:
        if (f.count == 3 && ReadJob(f.field[0], job) && ReadUnsigned(f.field[1], first, 10) &&
            ReadUnsigned(f.field[2], second, 10))
            TaskUpdate(job, first, second);
        break;
    case 23:
        if (f.count == 1 && ReadJob(f.field[0], job))
            StartJob(job);
        break;
    case 24:
    case 25:
    case 26:
    case 27:
    case 28:
        if (f.count == 1 && ReadServer(f.field[0], server)) {
            if (code == 24)
                ServerDead(server);
            else if (code == 25)
                LoadNewServer(server);
            else if (code == 26)
                ServerIdle(server);
            else if (code == 27)
                ServerError(server);
            else
                DeleteServer(server);
        }
        break;
    default:   // 4, 5, 7: nothing to apply
        break;
    }
}

// ---- job handlers -------------------------------------------------------------------

bool nrCMonitorImp::FlagJob(unsigned int job)
{
    JOBDATA* row = RowOf(job);
    if (!row)
        return false;
    row->Refresh = true;
    return true;
}

// The row turns complete even when the job object cannot be had; the result is then false. With
// the object, the completed count is raised to the number of tasks, because this update carries no
// count of its own.
bool nrCMonitorImp::CompleteJob(unsigned int job)
{
    JOBDATA* row = RowOf(job);
    if (!row)
        return false;
    nrCJob* object = GetJob(job);
    if (object) {
        object->Job()->Flags |= NRJOB_COMPLETE;
        object->Job()->TasksCompleted = object->Job()->NumberTasks;
    }
    row->State = JOBSTATE_COMPLETE;
    row->Refresh = true;
    return object != nullptr;
}

bool nrCMonitorImp::JobServerIdle(unsigned int job, tag_GMAC server)
{
    // The server's record is brought up to date first and on its own, so this happens even when
    // the job has no row. The result speaks only for the job part.
    if (nrCServer* record = ServerRecord(server)) {
        record->Server()->CurrentJob = kServerNoJob;
        record->Server()->CurStatus = 1;
    }
    JOBDATA* row = RowOf(job);
    if (!row || !Api)
        return false;
    unsigned short state = 0;
    // One idle server does not tell whether the job is still running on others, so the manager is
    // asked for the job's state. If that fails, the row keeps its old state.
    if (!Api->GetJobState(job, &state))
        return false;
    row->State = state;
    return true;
}

bool nrCMonitorImp::JobServerBusy(unsigned int job, tag_GMAC server)
{
    nrCServer* record = ServerRecord(server);
    if (!record)
        return false;
    record->Server()->CurrentJob = job;
    record->Server()->CurStatus = 2;
    // Goes through SetJobState so that a suspended mark in the job's flags is cleared along with
    // the state change.
    SetJobState(job, JOBSTATE_ACTIVE);
    JOBDATA* row = RowOf(job);
    if (!row)
        return false;
    // A FailedCount of -1 means the failed servers have to be counted again; it is needed because
    // the loop below may clear a failed mark.
    row->FailedCount = -1;
    row->FullReload = true;
    // Uses only a job object the row already has and loads none for this. The server is working on
    // the job again, so its failed mark from FailJobServer is taken back.
    if (nrCJob* object = row->Job) {
        nrJServerList& servers = object->Servers();
        for (int i = 0; i < servers.Count(); ++i)
            if (servers[i].SrvActive && nrMatchServers(servers[i].SrvHandle, server))
                servers[i].SrvRTFailed = false;
    }
    return true;
}

// Keeps the row's state and the suspended flag in step: each state other than suspended clears the
// flag. Nothing changes when the job object cannot be had.
bool nrCMonitorImp::SetJobState(unsigned int job, int state)
{
    JOBDATA* row = RowOf(job);
    nrCJob* object = row ? GetJob(job) : nullptr;
    if (!object)
        return false;
    // The row holds 16 bits, so only the low half is kept: 65538 would be stored as 2. The
    // comparison below uses the full value.
    row->State = static_cast<uint16_t>(state & 0xFFFF);
    if (state == JOBSTATE_SUSPENDED)
        object->Job()->Flags |= NRJOB_SUSPENDED;
    else
        object->Job()->Flags &= ~NRJOB_SUSPENDED;
    return true;
}

bool nrCMonitorImp::NewJobPriority(unsigned int job, int priority)
{
    nrCJob* object = GetJob(job);
    if (!object)
        return false;
    // The update came from the manager, so the setter must not send the same change back to it.
    Detached(object, [&] { object->SetPriority(priority); });
    return true;
}

bool nrCMonitorImp::NewJobFlags(unsigned int job, unsigned int flags)
{
    nrCJob* object = GetJob(job);
    if (!object)
        return false;
    // Replaces the whole set, including the complete and suspended bits, and leaves the row's
    // State as it is. A plain field write involves no API, so there is no need to detach it.
    object->Job()->Flags = flags;
    return true;
}

bool nrCMonitorImp::RemoveJobServer(unsigned int job, tag_GMAC server)
{
    JOBDATA* row = RowOf(job);
    if (!row)
        return false;
    // Reset before the job object is looked for, so the failed servers are counted again even if
    // the summary is not available and the removal is not made.
    row->FailedCount = -1;
    nrCJob* object = GetSummary(FindJobLocked(job));
    if (!object)
        return false;
    Detached(object, [&] { object->DelServer(server); });
    return true;
}

bool nrCMonitorImp::AddJobServer(unsigned int job, tag_GMAC server)
{
    JOBDATA* row = RowOf(job);
    nrCJob* object = row ? GetSummary(FindJobLocked(job)) : nullptr;
    if (!object)
        return false;
    Detached(object, [&] { object->AddServer(server); });
    // A server without a record is still added to the job; only the note of its current job is
    // left out.
    if (nrCServer* record = ServerRecord(server))
        record->Server()->CurrentJob = job;
    return true;
}

bool nrCMonitorImp::FailJobServer(unsigned int job, tag_GMAC server)
{
    JOBDATA* row = RowOf(job);
    if (!row)
        return false;
    row->FailedCount = -1;
    row->FullReload = true;
    // The errors kept for this server date from before the new failure, so its entry is dropped
    // and the others stay.
    if (row->Errors) {
        int entry = row->Errors->FindServer(server);
        if (entry >= 0)
            row->Errors->Delete(entry, 1);
    }
    nrCJob* object = GetSummary(FindJobLocked(job));
    if (!object)
        return false;
    row->State = JOBSTATE_IDLE;
    // The job may not list the server; then there is no entry to mark, but the row changes stand
    // and the result is still true.
    if (tagQvlJobServer* entry = object->GetServer(server))
        entry->SrvRTFailed = true;
    return true;
}

bool nrCMonitorImp::TaskUpdate(unsigned int job, unsigned int completed, unsigned int average)
{
    JOBDATA* row = RowOf(job);
    if (!row)
        return false;
    // The average is stored in the row, so it is kept even when the job object cannot be had and
    // the completed count is not updated.
    row->AvgTaskTime = static_cast<int>(average);
    nrCJob* object = GetJob(job);
    if (!object)
        return false;
    object->Job()->TasksCompleted = static_cast<int32_t>(completed);
    row->FullReload = true;
    return true;
}

// Sets the job back to the beginning of a run, undoing what CompleteJob set: no complete flag, no
// completed tasks, no end time. All of it is skipped when the job object cannot be had.
bool nrCMonitorImp::StartJob(unsigned int job)
{
    JOBDATA* row = RowOf(job);
    nrCJob* object = row ? GetJob(job) : nullptr;
    if (!object)
        return false;
    row->AvgTaskTime = 0;
    tag_XmlJob* data = object->Job();
    data->Flags &= ~NRJOB_COMPLETE;
    data->TasksCompleted = 0;
    row->State = JOBSTATE_ACTIVE;
    // The update names only the job, so the start time is taken from the clock here.
    gGetLocalTime(&data->Started);
    std::memset(&data->Ended, 0, sizeof data->Ended);
    row->FailedCount = -1;
    row->FullReload = true;
    return true;
}

// ---- server state handlers --------------------------------------------------------

namespace {

// A known server's status as the update datagram gives it.
bool SetServerStatus(nrCServer* record, uint32_t status)
{
    // Null means the server has no row; the update is then ignored and the server is not fetched.
    if (!record)
        return false;
    record->Server()->CurStatus = status;
    return true;
}

}  // namespace

bool nrCMonitorImp::ServerDead(tag_GMAC server)
{
    return SetServerStatus(ServerRecord(server), 0);
}

// Changes the status alone. JobServerIdle sets the same status but also clears the server's
// current job.
bool nrCMonitorImp::ServerIdle(tag_GMAC server)
{
    return SetServerStatus(ServerRecord(server), 1);
}

bool nrCMonitorImp::ServerError(tag_GMAC server)
{
    return SetServerStatus(ServerRecord(server), 3);
}

// ---- queue order, new and deleted jobs ------------------------------------------------

bool nrCMonitorImp::NewOrder()
{
    // The new list is fetched before any row is touched, so a failure leaves the table and its
    // order as they were.
    nrCJobhList list;
    if (!LoadJobList(list))
        return false;
    // Rows are moved, not copied, in the order of the manager's list. With rows A, B, C and a list
    // of C, A the result is C, A, and B is dropped. A listed job without a row is passed over, not
    // loaded.
    std::vector<JOBDATA*> ordered;
    ordered.reserve(static_cast<size_t>(list.Count()));
    for (int l = 0; l < list.Count(); ++l) {
        for (int i = 0; i < Jobs.Count(); ++i) {
            if (Jobs[i] && Jobs[i]->Handle == list[l].Handle) {
                Jobs[i]->State = list[l].State;
                ordered.push_back(Jobs[i]);
                // The empty slot shows that the row has moved: the clean-up below then drops only
                // unlisted rows, and a handle listed twice cannot add the same row twice.
                Jobs[i] = nullptr;
                break;
            }
        }
    }
    // Rows of jobs the manager no longer lists go.
    for (int i = 0; i < Jobs.Count(); ++i) {
        if (Jobs[i]) {
            DropRow(Jobs[i]);
            Jobs[i] = nullptr;
        }
    }
    // Every slot is null by now, so emptying the table cannot affect the rows held in `ordered`.
    Jobs.Reset();
    for (JOBDATA* row : ordered)
        AppendJobRow(row);
    return true;
}

bool nrCMonitorImp::LoadNewJob(unsigned int handle)
{
    // An old row for this handle would otherwise stay beside the new one. It goes before the load,
    // so if the load fails the job has no row at all.
    DeleteJob(handle);
    JOBDATA* row = new JOBDATA(handle);
    row->Job = LoadJob(handle);
    if (!row->Job) {
        // The row is not in the table yet, so it is deleted directly and not through DeleteJobRow.
        delete row;
        return false;
    }
    row->Name = row->Job->Name();
    AppendJobRow(row);
    // The row was added at the end; this moves it to its place in the manager's queue and fills in
    // its State. If the list cannot be had, the row stays last and the result is false.
    return NewOrder();
}

bool nrCMonitorImp::DeleteJob(unsigned int handle)
{
    int index = FindJobLocked(handle);
    if (index < 0)
        return false;
    DeleteJobRow(index);
    return true;
}
