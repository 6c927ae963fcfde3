// nr_mgr_assign.cpp: which server takes part in which job and how many
// tasks it gets at once; the servers' rows of a job and their speed figures.
//
// Runs on the main loop thread (server loop, change queue) or a session
// thread ("del jobserver"), always with JobLock held.

#include <climits>
#include <cstdint>

#include "g_thread.h"
#include "nr_api_log.h"
#include "nr_job.h"
#include "nr_mgr.h"
#include "nr_mgr_job.h"
#include "nr_mgr_job_disk.h"
#include "nr_mgr_job_queue.h"
#include "nr_mgr_server.h"
#include "nr_mgr_srvcoll.h"
#include "nr_mgr_update.h"
#include "nr_mgr_work.h"
#include "nr_srvgroup.h"
#include "nr_task.h"

unsigned int MgrBlockSize(unsigned int running, unsigned int jobAverageMs, unsigned int ownAverageMs)
{
    if (running == 0 || jobAverageMs == 0 || ownAverageMs == 0) return 1;
    const double ratio = static_cast<double>(running) * 1000.0 / static_cast<double>(jobAverageMs);
    if (ratio <= 1.0 && ownAverageMs >= kMgrSlowTaskMs) return 1;   // few, long tasks
    uint64_t size = static_cast<uint64_t>(running) * 1000u / ownAverageMs + 1;
    if (size > kMgrBlockMax) size = kMgrBlockMax;
    const uint64_t minute = 60000u / ownAverageMs;
    if (size < minute) size = minute;
    if (size > kMgrBlockMax) size = kMgrBlockMax;
    return static_cast<unsigned int>(size);
}

unsigned int MgrTailShare(unsigned int size, uint64_t waiting, unsigned int running)
{
    if (running == 0) running = 1;
    const uint64_t share = (waiting + running - 1) / running;
    if (share < size) size = static_cast<unsigned int>(share);
    return size == 0 ? 1 : size;
}

uint64_t MgrSkipEstimate(uint64_t left, uint64_t jobAverageMs, uint64_t running, bool tasksAssigned)
{
    if (running == 0) return 0;
    uint64_t estimate = left * jobAverageMs / running;
    if (tasksAssigned) estimate += jobAverageMs;
    return estimate;
}

namespace {

int ClampInt(uint64_t value)
{
    return value > static_cast<uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(value);
}

int FindSkipped(TheServerManager* server, unsigned int handle)
{
    for (int i = 0; i < server->SkippedJobs.Count(); ++i)
        if (server->SkippedJobs[i] == handle) return i;
    return -1;
}

// A row's average seconds per task (0 when it has done none).
float RowSecondsPerTask(const tagQvlJobServer& row)
{
    if (row.SrvTaskTotal <= 0) return 0.0f;
    return row.SrvTaskTime * 3600.0f / static_cast<float>(row.SrvTaskTotal);
}

}  // namespace

bool TheJobManager::CanAssignServer(TheServerManager* server)
{
    if (server == nullptr || job == nullptr || manager == nullptr) return false;
    const tag_GMAC handle = server->Handle();
    if (MgrJobServerState* refusal = FindServerState(handle); refusal != nullptr && refusal->Refused) {
        if (refusal->RefusedJob == SettingsStamp() && refusal->RefusedServer == server->SettingsStamp) return false;
        // The job or the server changed: it may be offered again, as a
        // server that has not failed on the job.
        refusal->Refused = false;
        if (tagQvlJobServer* row = job->GetServer(handle)) row->SrvRTFailed = false;
    }
    if (job->GetServer(handle) == nullptr) {
        if (!Admits(server)) return false;
        AddServerToJob(server, true, false);
    }
    tagQvlJobServer* row = job->GetServer(handle);
    if (row == nullptr || !row->SrvActive) return false;
    if (!row->SrvRTFailed) return true;

    // The server failed on this job: a retry when the settings allow one.
    const tagManagerSettings& settings = manager->Settings();
    MgrJobServerState& state = ServerState(handle);
    if (!RetryLeft(state)) {
        // This server has used its tries: the job may have no server left.
        CheckRetriesUsed(false);
        return false;
    }
    if (gElapsed(&state.FailedAt) <= settings.TimeBetweenRetries) return false;
    ++state.Retries;
    row->SrvRTFailed = false;
    if (managerLog) managerLog->Log(NRLOG_INFO, 1095, server->Name(), Name(), state.Retries);
    return true;
}

bool TheJobManager::Admits(TheServerManager* server)
{
    if (server == nullptr || manager == nullptr || job == nullptr) return false;
    const char* group = AssignedGroup();   // "" below version 300
    if (!(job->Flags() & NRJOB_ALLSERVERS) && group[0] == 0) return false;
    if (group[0] != 0) {
        nrCServerGroup found;
        if (!manager->GetServerGroup(group, found)) {
            if (managerLog) managerLog->Log(NRLOG_ERROR, "Error looking up server group %s.", group);
        } else if (!found.HasServer(server->Handle())) {
            if (!found.CanMigrate() || manager->JobCollection.HasGlobalJobs()) return false;
        }
    }
    return handler != nullptr && server->CanAssign(*handler);
}

void TheJobManager::AddServerToJob(TheServerManager* server, bool notify, bool activate)
{
    if (server == nullptr || job == nullptr) return;
    const tag_GMAC handle = server->Handle();
    tagQvlJobServer* row = job->GetServer(handle);
    if (row == nullptr) {
        // AddServer appends an active, zeroed row (no manager connection to
        // tell from inside the manager).
        job->AddServer(handle);
    } else {
        row->SrvRTFailed = false;
        if (activate) row->SrvActive = true;
        row->SrvContextSwitch = 0;
    }
    MgrJobServerState& state = ServerState(handle);
    state.Retries = 0;
    if (notify && manager != nullptr) {
        char text[kUpdateTextSize];
        manager->UpdateClients(UPDATE_JOB_SERVER_ADDED, MgrUpdateJobServer(text, HandleStr(), handle));
    }
    stateChanged = true;
}

void TheJobManager::ClearServer(TheServerManager* server)
{
    if (server == nullptr || job == nullptr) return;
    tagQvlJobServer* row = job->GetServer(server->Handle());
    if (row == nullptr) return;
    row->SrvRTFailed = false;
    ServerState(server->Handle()).Retries = 0;
    if (managerLog) managerLog->Log(NRLOG_INFO, 1094, server->Name(), Name());
    // The server may try the job again: a job that had failed waits again.
    if (WaitAgain()) FlushJobState();
}

void TheJobManager::RemoveServer(TheServerManager* server, bool remove)
{
    if (server == nullptr || job == nullptr) return;
    const tag_GMAC handle = server->Handle();
    if (job->GetServer(handle) == nullptr) return;
    if (server->Task.CurJob() == Handle() && !server->Task.BlockEmpty()) ReturnTask(server, &server->Task.Block);
    server->DeleteJob(this);
    if (tagQvlJobServer* row = job->GetServer(handle)) row->SrvActive = false;
    if (jobLog) jobLog->Log(NRLOG_INFO, 1103, server->Name(), Name());
    if (remove) {
        job->DelServer(handle);
        stateChanged = true;
    }
}

int TheJobManager::ServersRunning()
{
    if (servers == nullptr || manager == nullptr) return 0;
    const uint32_t handle = Handle();
    int running = 0;
    for (int i = 0; i < servers->Count(); ++i) {
        const tagQvlJobServer& row = (*servers)[i];
        if (!row.SrvActive) continue;
        TheServerManager* server = manager->ServerCollection.FindServer(row.SrvHandle);
        if (server != nullptr && server->Task.CurJob() == handle && !server->HeldAfterStart) ++running;
    }
    // A block held for its server since the manager started again is at
    // work as much as one the server reported on lately, with or without an
    // active row of the job.
    TheServerCollection& collection = manager->ServerCollection;
    for (int i = 0; i < collection.Count(); ++i) {
        TheServerManager* server = collection[i];
        if (server != nullptr && server->HeldAfterStart && server->Task.Job == this) ++running;
    }
    return running;
}

void TheJobManager::UpdateServerStat(TheServerManager* server, unsigned int ms)
{
    if (server == nullptr || job == nullptr) return;
    tagQvlJobServer* row = job->GetServer(server->Handle());
    if (row == nullptr) return;
    row->SrvTaskTotal += 1;
    row->SrvTaskTime += static_cast<float>(ms) / 3600000.0f;
    ServerState(server->Handle()).SecondsPerTask = RowSecondsPerTask(*row);
    UpdateServersPerfomance();
}

void TheJobManager::UpdateServersPerfomance()
{
    if (servers == nullptr || manager == nullptr) return;
    float best = 1e9f;
    for (int i = 0; i < servers->Count(); ++i) {
        const float average = RowSecondsPerTask((*servers)[i]);
        if (average > 0.0f && average < best) best = average;
    }
    if (best >= 1e9f) return;
    for (int i = 0; i < servers->Count(); ++i) {
        const tagQvlJobServer& row = (*servers)[i];
        const float average = RowSecondsPerTask(row);
        if (average <= 0.0f) continue;
        TheServerManager* server = manager->ServerCollection.FindServer(row.SrvHandle);
        if (server == nullptr) continue;
        const float ratio = best / average;
        float& index = server->Server()->PerfIndex;
        if (!notStarted)
            index = index <= 0.0f ? ratio : (ratio + index) * 0.5f;
        else
            index = ratio * index;
    }
}

bool TheJobManager::IsThereWork(TheServerManager* server, TheServerTask* task)
{
    if (server == nullptr || task == nullptr || job == nullptr || tasks == nullptr || manager == nullptr)
        return false;
    // A folder that does not take the job's progress gets it no new work.
    if (!IsThereAnyWork() || !MgrJobTakesWork(*this) || !CanAssignServer(server)) return false;
    const tag_GMAC handle = server->Handle();
    const tagManagerSettings& settings = manager->Settings();
    const uint32_t flags = job->Flags();

    if (task->CurJob() != Handle()) {
        // A server that is new to the job.
        const int running = ServersRunning();
        int limit = ServerLimit();
        if (limit == 0 && settings.UseServerLimit && settings.ServerLimit > 0) limit = settings.ServerLimit;
        if (limit > 0 && limit <= running) return false;
        if ((flags & NRJOB_NONCONCURRENT) && running > 0) return false;

        const int completed = tasks->CompletedCount();
        const int assigned = tasks->AssignedCount();
        const int64_t leftSigned = static_cast<int64_t>(tasks->TaskCount()) - completed - assigned -
                                   static_cast<int64_t>(skippedCount);
        const uint64_t left = leftSigned > 0 ? static_cast<uint64_t>(leftSigned) : 0;
        const unsigned int average = tasks->AverageTime();
        if (left == 0) return false;

        if (average > 0 && running > 0) {
            unsigned int own = tasks->AverageTime(handle);
            if (own == 0) own = average;
            const uint64_t estimate = MgrSkipEstimate(left, average, static_cast<uint64_t>(running), assigned > 0);
            uint64_t threshold = 2ull * own;
            if (settings.DisableContextSwitch || job->Priority() == 0) threshold = 0;
            if (estimate < threshold) {
                unsigned int me = Handle();
                if (FindSkipped(server, me) >= 0) return false;
                server->SkippedJobs.Add(&me, 1);
                if (managerLog) {
                    managerLog->Log(NRLOG_INFO, "Skip assignment to server %s.", server->Name());
                    managerLog->Log(NRLOG_DEBUG,
                                    "%d tasks left, %d servers already working on it. Job should complete "
                                    "in %d seconds.",
                                    ClampInt(left), running, ClampInt(estimate / 1000));
                }
                return false;
            }
        }

        bool starting = completed == 0 && assigned == 0;
        if ((flags & NRJOB_NONSTOPPABLE) && static_cast<uint64_t>(tasks->TaskCount()) != left) {
            // A job that must run in one go starts over when a server joins
            // after part of it was done.
            if (managerLog) managerLog->Log(NRLOG_DEBUG, 1099, Name());
            completionNotified = false;
            tasks->RestartJob(true);
            stateLogged = false;
            manager->JobCollection.Activate(this);
            job->ResetFlag(NRJOB_COMPLETE);
            starting = true;
        }
        if (starting) {
            if (jobData != nullptr) gGetLocalTime(&jobData->Started);
            if (jobLog) jobLog->Log(NRLOG_INFO, 1106);
            // A job that starts again (its tasks went back to waiting) has
            // its table in the last block already, unless it changed since.
            if (!stateLogged || loggedFlags != job->Flags()) FlushJobState();
            stateChanged = true;
            manager->UpdateClients(UPDATE_JOB_STARTED, HandleStr());
        }
        if (tasks->AssignBlock(handle, &task->Block, 1, true) <= 0) return false;
        TasksChanged();
        if (tagQvlJobServer* row = job->GetServer(handle)) row->SrvContextSwitch = 0;
        task->Job = this;
        // The server takes the description as it is now: its blocks are of
        // this version.
        task->Version = descriptionVersion;
        StampWork();
        return true;
    }

    // A server that already works on this job.
    const int skipped = FindSkipped(server, Handle());
    if (skipped >= 0) server->SkippedJobs.Delete(skipped, 1);

    const bool blocksAllowed = (flags & NRJOB_OVERRIDEBLOCKING) ? (flags & NRJOB_ENABLEBLOCKING) != 0
                                                                 : !settings.DontBlockTasks;
    unsigned int size = 1;
    if (blocksAllowed && tasks->CompletedCount(handle) > 1) {
        tagQvlJobServer* row = job->GetServer(handle);
        if (row != nullptr && row->SrvContextSwitch == 0) {
            row->SrvContextSwitch = tasks->ContextSwitch(handle);
        } else {
            const int running = ServersRunning();
            const unsigned int servers = running > 0 ? static_cast<unsigned int>(running) : 0u;
            // A time of 0 from reported tasks means under a millisecond a
            // task (a block's time is shared out in whole milliseconds):
            // such tasks need blocks the most, so it counts as 1 ms, and
            // only a time not known yet gives a single task.
            unsigned int jobMs = tasks->AverageTime();
            if (jobMs == 0 && tasks->HasAverageTime()) jobMs = 1;
            unsigned int ownMs = tasks->AverageTime(handle);
            if (ownMs == 0 && tasks->HasAverageTime(handle)) ownMs = 1;
            size = MgrBlockSize(servers, jobMs, ownMs);
            const int64_t waiting = static_cast<int64_t>(tasks->TaskCount()) - tasks->CompletedCount() -
                                    tasks->AssignedCount() - static_cast<int64_t>(skippedCount);
            size = MgrTailShare(size, waiting > 0 ? static_cast<uint64_t>(waiting) : 0u, servers);
        }
    }
    if (tasks->AssignBlock(handle, &task->Block, static_cast<int>(size), false) <= 0) return false;
    TasksChanged();
    return true;
}
