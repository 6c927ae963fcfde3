// The queued change records, each described for the one road of every
// change (nr_mgr_road.h), and TheNetworkManager::ProcessChanges, which
// carries them out in arrival order.
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "g_util.h"
#include "nr_job.h"
#include "nr_mgr.h"
#include "nr_mgr_job.h"
#include "nr_mgr_job_queue.h"
#include "nr_mgr_road.h"
#include "nr_mgr_server.h"
#include "nr_mgr_update.h"

#define MGR_LOG(...)                          \
    do {                                      \
        if (nrSysLog* log_ = m_pLog)          \
            log_->Log(__VA_ARGS__);           \
    } while (0)

namespace {

constexpr unsigned int kJobSuspendedFlag = 8;

std::string JobSubject(uint32_t handle)
{
    return "job " + std::to_string(handle);
}

std::string ServerSubject(const tag_GMAC& mac)
{
    char tag[kMacCondensedSize];
    gMac2StringCondensed(&mac, tag);
    return std::string("server ") + tag;
}

// The change a record of one of GChanges' types stands for.
std::shared_ptr<MgrChange> MgrDescribeChange(GChanges& c)
{
    const uint32_t handle = c.JobHandle;
    switch (c.Type) {
    case GChanges::CHANGE_NEW_JOB: {
        // The change owns the job from here on: one that never enters the
        // queue is let go with it.
        auto change = std::make_shared<MgrChange>(JobSubject(handle));
        change->AddJob(c.NewJob);
        c.NewJob = nullptr;
        return change;
    }
    case GChanges::CHANGE_DELETE_JOB: {
        auto change = std::make_shared<MgrChange>(JobSubject(handle));
        change->RemoveJob(handle);
        return change;
    }
    case GChanges::CHANGE_DELETE_SERVER: {
        auto change = std::make_shared<MgrChange>(ServerSubject(c.ServerMac));
        change->RemoveServer(c.ServerMac);
        return change;
    }
    case GChanges::CHANGE_JOB_DESCRIPTION: {
        auto change = std::make_shared<MgrChange>(JobSubject(handle));
        const std::string text = c.Text();
        change->Description(handle)
            .Step([text](MgrTurn& turn) {
                turn.job->job->SetDescription(text.c_str());
                return true;
            })
            .Then([](MgrTurn& turn) { turn.manager.UpdateClients(UPDATE_JOB, turn.job->HandleStr()); });
        return change;
    }
    case GChanges::CHANGE_JOB_FLAGS: {
        auto change = std::make_shared<MgrChange>(JobSubject(handle));
        const uint32_t flags = c.Value();
        // A job that the flags suspend stops its servers only once the flags
        // are on disk (that cannot be taken back).
        auto suspend = std::make_shared<bool>(false);
        change->Description(handle)
            .Step([flags, suspend](MgrTurn& turn) {
                nrCJob* record = turn.job->job;
                *suspend = !record->Suspended() && (flags & kJobSuspendedFlag) != 0;
                record->ResetFlag(0xFFFFFFFFu);
                record->SetFlag(flags);
                return true;
            })
            .Then([flags, suspend](MgrTurn& turn) {
                TheJobManager* job = turn.job;
                if (*suspend)
                    job->SuspendJob();
                job->dependencyWarned = false;
                turn.manager.UpdateClients(UPDATE_JOB, job->HandleStr());
                char text[kUpdateTextSize];
                MgrUpdateJobFlags(text, job->HandleStr(), flags);
                turn.manager.UpdateClients(UPDATE_JOB_FLAGS, text);
            });
        return change;
    }
    case GChanges::CHANGE_JOB_STATE: {
        auto change = std::make_shared<MgrChange>(JobSubject(handle));
        const bool suspend = c.Flag();
        // The state is written first; a job whose state could not be kept
        // neither stops its servers nor goes back to work.
        change->Description(handle)
            .Step([suspend](MgrTurn& turn) {
                if (suspend)
                    turn.job->job->SetFlag(kJobSuspendedFlag);
                else
                    turn.job->job->ResetFlag(kJobSuspendedFlag);
                return true;
            })
            .Then([suspend](MgrTurn& turn) {
                TheJobManager* job = turn.job;
                if (suspend) {
                    job->SuspendJob();
                } else {
                    job->dependencyWarned = false;
                    // Set waiting: tried afresh, a failed job too.
                    job->GiveRetriesAgain();
                }
                turn.manager.UpdateClients(UPDATE_JOB, job->HandleStr());
                job->FlushJobState();
                if (suspend)
                    turn.manager.JobCollection.Suspend(job);
                else
                    turn.manager.JobCollection.Activate(job);
                tag_QvlJobList row;
                std::memset(&row, 0, sizeof row);
                job->ShortList(row);
                char text[kUpdateTextSize];
                MgrUpdateJobNumber(text, job->HandleStr(), row.State);
                turn.manager.UpdateClients(UPDATE_JOB_STATE, text);
            });
        return change;
    }
    case GChanges::CHANGE_RESET_SERVER_INDEX: {
        // Kept in the server's file, so that a restart does not bring the
        // old index back.
        auto change = std::make_shared<MgrChange>(ServerSubject(c.ServerMac));
        change->ServerRecord(c.ServerMac).Step([](MgrTurn& turn) {
            turn.server->Server()->PerfIndex = 0.0f;
            return true;
        });
        return change;
    }
    case GChanges::CHANGE_JOB_SERVER_COUNT: {
        // The job's server count, not its server limit: the record's own
        // setter would change the limit that assignment obeys. The count
        // lives beside the description (which has no element for it); the
        // description is written all the same, as for every change of the
        // job, and the count is put back with it when that fails. Jobs of
        // version 2009 and older are left as they are.
        auto change = std::make_shared<MgrChange>(JobSubject(handle));
        const int count = static_cast<int>(c.Value());
        change->Description(handle).Step([count](MgrTurn& turn) {
            if (turn.job->RecordVersion() > 2009)
                turn.job->SetServerCount(count);
            return true;
        });
        return change;
    }
    default:
        return nullptr;
    }
}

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
    MgrDiscardJob(job);
}

bool TheNetworkManager::ProcessChanges()
{
    AssertInLoopThread();
    bool took = false;
    MgrRoad road(*this);
    for (;;) {
        std::unique_ptr<GChanges> record(Changes.GetChange());
        if (!record)
            return took;
        took = true;
        GChanges& c = *record;
        std::shared_ptr<MgrChange> change;
        try {
            change = c.Change ? c.Change : MgrDescribeChange(c);
        } catch (const std::bad_alloc&) {
            change.reset();
        }
        // A change its producer withdrew (it stopped waiting) is not made;
        // the job of a withdrawn submission goes with its description.
        if (c.Outcome && !c.Outcome->Begin()) {
            DiscardNewJob(c.NewJob);
            c.NewJob = nullptr;
            continue;
        }
        MgrOutcome outcome;
        if (!change) {
            DiscardNewJob(c.NewJob);
            c.NewJob = nullptr;
            MGR_LOG(NRLOG_ERROR, "Unsupported change request: %d", static_cast<int>(c.Type));
            outcome.code = 500;
            outcome.text = "Unsupported change request: " + std::to_string(static_cast<int>(c.Type));
        } else {
            outcome = road.Run(*change);
            // A change no one waits for (the upkeep's removal of a finished
            // job) says in the log why it was not made.
            if (!outcome.Made() && !c.Outcome)
                MGR_LOG(NRLOG_ERROR, "%s", outcome.text.c_str());
        }
        if (c.Outcome)
            c.Outcome->Finish(outcome);
    }
}
