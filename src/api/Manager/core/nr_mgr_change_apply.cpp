// Applying queued changes in the main loop (TheNetworkManager::ProcessChanges).
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <string>

#include "nr_job.h"
#include "nr_mgr.h"
#include "nr_mgr_job.h"
#include "nr_mgr_job_card.h"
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

// Tells a waiting producer what became of its change when the change's turn
// ends; a change left by an exception tells nothing (the producer's wait
// runs out and it answers that the outcome is not known).
struct OutcomeReport {
    GChangeOutcome* outcome;
    GChangeOutcome::Result result;
    int exceptions = std::uncaught_exceptions();
    ~OutcomeReport()
    {
        if (outcome != nullptr && std::uncaught_exceptions() == exceptions)
            outcome->Finish(result);
    }
    // The job's description could not be written: the change was undone.
    void JobNotWritten(TheJobManager& job, int cause)
    {
        result.message = 1763;
        result.subject = job.Name() ? job.Name() : "";
        result.file = job.xmlPath;
        result.cause = cause;
    }
};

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
        // A change its producer withdrew (it stopped waiting) is not made;
        // the job of a withdrawn submission is let go.
        if (c.Outcome && !c.Outcome->Begin()) {
            DiscardNewJob(c.NewJob);
            c.NewJob = nullptr;
            continue;
        }
        OutcomeReport report{c.Outcome.get(), {}};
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
                    report.result.message = 1379;
                    report.result.subject = job->Name() ? job->Name() : "";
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
            // Answered once it is on disk; one that cannot be written is
            // put back.
            const std::string before = job->job->Description() ? job->job->Description() : "";
            job->job->SetDescription(c.Text());
            int cause = 0;
            if (!job->SaveState(true, &cause)) {
                job->job->SetDescription(before.c_str());
                MgrFillJobCard(*job);
                report.JobNotWritten(*job, cause);
            }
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
                // The flags are written first; only flags on disk suspend
                // the job (its servers stop, which cannot be taken back).
                const bool suspend = !job->job->Suspended() && (flags & kJobSuspendedFlag) != 0;
                const uint32_t before = job->job->Job()->Flags;
                job->job->ResetFlag(0xFFFFFFFFu);
                job->job->SetFlag(flags);
                int cause = 0;
                if (!job->SaveState(true, &cause)) {
                    job->job->ResetFlag(0xFFFFFFFFu);
                    job->job->SetFlag(before);
                    MgrFillJobCard(*job);
                    report.JobNotWritten(*job, cause);
                    break;
                }
                if (suspend)
                    job->SuspendJob();
                job->dependencyWarned = false;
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
                // The state is written first; a job whose state could not be
                // kept neither stops its servers nor goes back to work.
                const bool wasSuspended = job->job->Suspended();
                if (suspend)
                    job->job->SetFlag(kJobSuspendedFlag);
                else
                    job->job->ResetFlag(kJobSuspendedFlag);
                int cause = 0;
                if (!job->SaveState(true, &cause)) {
                    if (wasSuspended)
                        job->job->SetFlag(kJobSuspendedFlag);
                    else
                        job->job->ResetFlag(kJobSuspendedFlag);
                    MgrFillJobCard(*job);
                    report.JobNotWritten(*job, cause);
                    break;
                }
                if (suspend) {
                    job->SuspendJob();
                } else {
                    job->dependencyWarned = false;
                    // Set waiting: tried afresh, a failed job too.
                    job->GiveRetriesAgain();
                }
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
            if (server == nullptr || server->Server() == nullptr)
                break;
            // Kept in the server's file, so that a restart does not bring
            // the old index back; an index that cannot be written stays.
            const float before = server->Server()->PerfIndex;
            server->Server()->PerfIndex = 0.0f;
            errno = 0;
            if (!server->WriteRegFile()) {
                const int cause = errno != 0 ? errno : EIO;
                server->Server()->PerfIndex = before;
                report.result.message = 1764;
                report.result.subject = server->Name();
                report.result.file = server->RegFile() ? server->RegFile() : "";
                report.result.cause = cause;
            }
            break;
        }
        case GChanges::CHANGE_JOB_SERVER_COUNT: {
            SimpleLockGuard guard(JobLock);
            TheJobManager* job = JobCollection.GetJob(c.JobHandle);
            if (job == nullptr || job->job == nullptr || job->RecordVersion() <= 2009)
                break;
            // The job's server count, not its server limit: the record's
            // own setter would change the limit that assignment obeys. The
            // description holds no count, so it is written first and the
            // count taken only when the write landed.
            int cause = 0;
            if (!job->SaveState(true, &cause)) {
                report.JobNotWritten(*job, cause);
                break;
            }
            job->SetServerCount(static_cast<int>(c.Value()));
            break;
        }
        default:
            MGR_LOG(NRLOG_ERROR, "Unsupported change request: %d", static_cast<int>(c.Type));
            break;
        }
    }
}
