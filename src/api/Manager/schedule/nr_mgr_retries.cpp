// nr_mgr_retries.cpp: how often a job is tried, and when it has used its
// tries. A server that fails on a job gets `RetryCount` more tries at it
// (`RetryFailedServers`, `TimeBetweenRetries`); those retries wait behind
// the jobs that the server can run without one. Once no server that is up
// may try the job again, the job has failed: its tasks that are not done are
// skipped (task state 3, kept in the job's state block like any task state,
// so the failure outlives a restart of the manager), and it takes no server
// until it is given its retries again (a restart, a replace of its
// description, or its state set to waiting).
//
// Runs with JobLock held: on the main loop thread for the failures and the
// scheduler's checks, on a session thread for a replace.

#include <cstdint>

#include "nr_api_log.h"
#include "nr_job.h"
#include "nr_message_text.h"
#include "nr_mgr.h"
#include "nr_mgr_job.h"
#include "nr_mgr_job_queue.h"
#include "nr_mgr_server.h"
#include "nr_mgr_srvcoll.h"
#include "nr_mgr_update.h"
#include "nr_task.h"

namespace {

// Message ids of the job states, by state; 0 for a state without a text.
constexpr int kJobStateText[] = {1459, 1460, 1461, 1462, 1463, 1800};

// How long a job that a server may no longer try waits before it is asked
// again whether any server may (the scheduler asks on every request for
// work).
constexpr unsigned int kRetriesRecheckMs = 1000;

}  // namespace

int MgrJobStateText(unsigned int state)
{
    return state < sizeof kJobStateText / sizeof kJobStateText[0] ? kJobStateText[state] : 0;
}

bool MgrTasksFailed(nrTaskManager* tasks)
{
    // The skipped count first: it is 0 for nearly every job, and the job
    // list asks this of every job.
    if (tasks == nullptr) return false;
    const int skipped = tasks->SkippedCount();
    if (skipped <= 0) return false;
    return tasks->CompletedCount() + skipped == tasks->TaskCount();
}

int MgrJobState(uint32_t flags, nrTaskManager* tasks, TheJobManager& job)
{
    if (flags & NRJOB_COMPLETE) return MGR_JOB_COMPLETE;
    if (flags & NRJOB_SUSPENDED) return MGR_JOB_SUSPENDED;
    if (tasks == nullptr || !tasks->IsStarted()) return MgrTasksFailed(tasks) ? MGR_JOB_FAILED : MGR_JOB_WAITING;
    if (job.ServersRunning() != 0) return MGR_JOB_ACTIVE;
    return MgrTasksFailed(tasks) ? MGR_JOB_FAILED : MGR_JOB_IDLE;
}

bool TheJobManager::HasFailed()
{
    return job != nullptr && !job->Complete() && MgrTasksFailed(tasks);
}

bool TheJobManager::FailedOn(TheServerManager* server)
{
    if (server == nullptr || job == nullptr) return false;
    const tagQvlJobServer* row = job->GetServer(server->Handle());
    return row != nullptr && row->SrvRTFailed;
}

bool TheJobManager::RetryLeft(const MgrJobServerState& state) const
{
    if (manager == nullptr || noServerRetry) return false;
    const tagManagerSettings& settings = manager->Settings();
    return settings.RetryFailedServers != 0 && state.Retries < settings.RetryCount;
}

bool TheJobManager::MayStillRunOn(TheServerManager* server)
{
    if (server == nullptr || job == nullptr || server->RowState() == SRVROW_ABSENT) return false;
    const tag_GMAC handle = server->Handle();
    if (const MgrJobServerState* state = FindServerState(handle);
        state != nullptr && state->Refused && state->RefusedJob == SettingsStamp() &&
        state->RefusedServer == server->SettingsStamp)
        return false;
    const tagQvlJobServer* row = job->GetServer(handle);
    if (row == nullptr) return Admits(server);
    if (!row->SrvActive) return false;
    if (!row->SrvRTFailed) return true;
    // A failed row without a state has had no retry since the manager
    // started; a refusal whose settings changed is lifted when asked.
    const MgrJobServerState* state = FindServerState(handle);
    return state == nullptr || state->Refused || RetryLeft(*state);
}

bool TheJobManager::CheckRetriesUsed(bool now)
{
    if (job == nullptr || tasks == nullptr || manager == nullptr || servers == nullptr) return false;
    if (!now) {
        if (retriesChecked && !retriesCheck.IsTimeout()) return false;
    }
    retriesChecked = true;
    retriesCheck.limit = kRetriesRecheckMs;
    retriesCheck.StartTimer();
    if (job->Complete() || (job->Flags() & NRJOB_SUSPENDED) || CheckJobFailure(nullptr)) return false;

    // Some server must have used its retries on the job: a job that no
    // server has tried (none offers its plug-in, say) waits for one.
    bool used = false;
    for (int i = 0; i < servers->Count() && !used; ++i) {
        const tagQvlJobServer& row = (*servers)[i];
        if (!row.SrvActive || !row.SrvRTFailed) continue;
        const MgrJobServerState* state = FindServerState(row.SrvHandle);
        used = state != nullptr ? !state->Refused && !RetryLeft(*state) : !RetryLeft(MgrJobServerState{});
    }
    if (!used) return false;
    TheServerCollection& collection = manager->ServerCollection;
    for (int i = 0; i < collection.Count(); ++i)
        if (MayStillRunOn(collection[i])) return false;

    // Nothing will try the tasks that are left: they are skipped, and the
    // job says so where its errors are read.
    int skipped = 0;
    for (int i = 0; i < tasks->TaskCount(); ++i) {
        const tagJOBTASKS& row = tasks->At(i);
        if (row.State == NR_TASK_WAITING && tasks->SkipTask(row.Task)) ++skipped;
    }
    if (skipped == 0) return false;
    const int done = tasks->CompletedCount();
    const int count = tasks->TaskCount();
    MgrWriteJobErrorEntries(jobLog, nullptr, "", nrMessageText(1801, done, count).c_str());
    if (managerLog) managerLog->Log(NRLOG_WARNING, 1803, Name(), done, count);
    FlushJobState();
    stateChanged = true;
    TellState();
    return true;
}

bool TheJobManager::GiveRetriesAgain()
{
    if (job == nullptr) return false;
    ClearAllServers();
    return WaitAgain();
}

bool TheJobManager::WaitAgain()
{
    if (!HasFailed()) return false;
    // Every skipped task waits again with a clean error count, also one
    // that the task error limit skipped: the job is tried as new.
    int again = 0;
    for (int i = 0; i < tasks->TaskCount(); ++i) {
        const tagJOBTASKS& row = tasks->At(i);
        if (row.State == NR_TASK_SKIPPED && tasks->ResetTask(row.Task)) ++again;
    }
    skippedCount = 0;
    if (jobLog) jobLog->Log(NRLOG_INFO, 1802, again);
    if (managerLog) managerLog->Log(NRLOG_INFO, 1804, Name(), again);
    stateChanged = true;
    return true;
}

void TheJobManager::TellState()
{
    if (manager == nullptr) return;
    char text[kUpdateTextSize];
    tag_QvlJobList row;
    ShortList(row);
    manager->UpdateClients(UPDATE_JOB_STATE, MgrUpdateJobNumber(text, HandleStr(), row.State));
}
