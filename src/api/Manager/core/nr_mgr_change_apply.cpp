// Applying queued changes in the main loop (TheNetworkManager::ProcessChanges).
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "nr_job.h"
#include "nr_mgr.h"
#include "nr_mgr_job.h"
#include "nr_mgr_job_queue.h"
#include "nr_mgr_server.h"
#include "nr_mgr_srvcoll.h"
#include "nr_mgr_srvconn.h"
#include "nr_mgr_update.h"

#define MGR_LOG(...)                          \
    do {                                      \
        if (nrSysLog* log_ = m_pLog)          \
            log_->Log(__VA_ARGS__);           \
    } while (0)

namespace {

constexpr unsigned int kJobSuspendedFlag = 8;

}  // namespace

bool TheNetworkManager::QueueChange(GChanges* change)
{
    if (change == nullptr)
        return false;
    if (Changes.Add(&change, 1) < 0) {
        if (change->NewJob != nullptr)
            DiscardNewJob(change->NewJob);
        delete change;
        return false;
    }
    WakeEvent.set();
    return true;
}

void TheNetworkManager::DiscardNewJob(TheJobManager* job)
{
    if (job == nullptr)
        return;
    job->Destroy();
    delete job;
}

bool TheNetworkManager::ProcessChanges()
{
    AssertInLoopThread();
    bool took = false;
    for (;;) {
        std::unique_ptr<GChanges> change(Changes.GetChange());
        if (!change)
            return took;
        took = true;
        GChanges& c = *change;
        switch (c.Type) {
        case GChanges::CHANGE_NEW_JOB: {
            TheJobManager* job = c.NewJob;
            c.NewJob = nullptr;
            if (job == nullptr)
                break;
            std::string handle;
            {
                SimpleLockGuard guard(JobLock);
                handle = job->HandleStr();
                if (!AddJobToQueue(job, true)) {
                    MGR_LOG(NRLOG_ERROR, 1379, job->Name());
                    DiscardNewJob(job);
                    break;
                }
            }
            UpdateClients(UPDATE_JOB, handle.c_str());
            UpdateClients(UPDATE_JOB_NEW, handle.c_str());
            UpdateClients(UPDATE_QUEUE_ORDER, nullptr);
            break;
        }
        case GChanges::CHANGE_DELETE_JOB: {
            std::string handle;
            {
                SimpleLockGuard guard(JobLock);
                TheJobManager* job = JobCollection.GetJob(c.JobHandle);
                if (job == nullptr)
                    break;
                MGR_LOG(NRLOG_DEBUGEX, 1356, job->Name());
                handle = job->HandleStr();
                JobCollection.Delete(c.JobHandle);
            }
            UpdateClients(UPDATE_JOB_DELETED, handle.c_str());
            break;
        }
        case GChanges::CHANGE_DELETE_SERVER: {
            // The change walks every job, so JobLock is taken first, then
            // ServerLock, in the manager's lock order.
            std::string handle;
            bool inGroup = false;
            {
                SimpleLockGuard jobs(JobLock);
                SimpleLockGuard servers(ServerLock);
                int index = ServerCollection.FindServerIdx(c.ServerMac);
                if (index < 0)
                    break;
                TheServerManager* server = ServerCollection[index];
                if (server == nullptr || server->Connection == nullptr ||
                    server->Connection->State.load() != MgrLink::Lost)
                    break;
                JobCollection.RemoveServer(server, true);
                handle = server->HandleStr();
                server->DeleteSelf();
                ServerCollection.Delete(index, 1);
                inGroup = ServerGroups.DeleteServer(c.ServerMac);
            }
            UpdateClients(UPDATE_SERVER, handle.c_str());
            UpdateClients(UPDATE_SERVER_DELETED, handle.c_str());
            if (inGroup)
                UpdateClients(UPDATE_SERVER_GROUPS, nullptr);
            break;
        }
        case GChanges::CHANGE_JOB_DESCRIPTION: {
            SimpleLockGuard guard(JobLock);
            TheJobManager* job = JobCollection.GetJob(c.JobHandle);
            if (job == nullptr || job->job == nullptr)
                break;
            job->job->SetDescription(c.Text());
            job->SaveState(true);
            break;
        }
        case GChanges::CHANGE_JOB_FLAGS: {
            char text[kUpdateTextSize];
            {
                SimpleLockGuard guard(JobLock);
                TheJobManager* job = JobCollection.GetJob(c.JobHandle);
                if (job == nullptr || job->job == nullptr)
                    break;
                uint32_t flags = c.Value();
                if (!job->job->Suspended() && (flags & kJobSuspendedFlag) != 0)
                    job->SuspendJob();
                job->job->ResetFlag(0xFFFFFFFFu);
                job->job->SetFlag(flags);
                job->dependencyWarned = false;
                job->SaveState(true);
                MgrUpdateJobFlags(text, job->HandleStr(), flags);
            }
            UpdateClients(UPDATE_JOB_FLAGS, text);
            break;
        }
        case GChanges::CHANGE_JOB_STATE: {
            char text[kUpdateTextSize];
            {
                SimpleLockGuard guard(JobLock);
                TheJobManager* job = JobCollection.GetJob(c.JobHandle);
                if (job == nullptr || job->job == nullptr)
                    break;
                bool suspend = c.Flag();
                if (suspend) {
                    job->job->SetFlag(kJobSuspendedFlag);
                    job->SuspendJob();
                } else {
                    job->dependencyWarned = false;
                    job->job->ResetFlag(kJobSuspendedFlag);
                }
                job->SaveState(true);
                job->FlushJobState();
                if (suspend)
                    JobCollection.Suspend(job);
                else
                    JobCollection.Activate(job);
                tag_QvlJobList row;
                std::memset(&row, 0, sizeof row);
                job->ShortList(row);
                MgrUpdateJobNumber(text, job->HandleStr(), row.State);
            }
            UpdateClients(UPDATE_JOB_STATE, text);
            break;
        }
        case GChanges::CHANGE_RESET_SERVER_INDEX: {
            SimpleLockGuard guard(ServerLock);
            TheServerManager* server = ServerCollection.FindServer(c.ServerMac);
            if (server != nullptr && server->Server() != nullptr)
                server->Server()->PerfIndex = 0.0f;
            break;
        }
        case GChanges::CHANGE_JOB_SERVER_COUNT: {
            SimpleLockGuard guard(JobLock);
            TheJobManager* job = JobCollection.GetJob(c.JobHandle);
            if (job == nullptr || job->job == nullptr || job->RecordVersion() <= 2009)
                break;
            // The job's server count, not its server limit: the record's
            // own setter would change the limit that assignment obeys.
            job->SetServerCount(static_cast<int>(c.Value()));
            job->SaveState(true);
            break;
        }
        default:
            MGR_LOG(NRLOG_ERROR, "Unsupported change request: %d", static_cast<int>(c.Type));
            break;
        }
    }
}
