// nr_mgr_results.cpp: what a job does with the reports of its servers:
// finished blocks (task table, job log lines, statistics, progress alerts),
// blocks handed back, servers that leave or fail, and the restart and
// suspension of the whole job.
//
// Runs with JobLock held: on the main loop thread for the server reports,
// on a session thread for restarts, in the change queue for suspensions.

#include <cstdint>
#include <cstring>
#include <string>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

#include "g_thread.h"
#include "nr_api_log.h"
#include "nr_info_records.h"
#include "nr_job.h"
#include "nr_mgr.h"
#include "nr_mgr_job.h"
#include "nr_mgr_job_disk.h"
#include "nr_mgr_job_queue.h"
#include "nr_mgr_server.h"
#include "nr_mgr_srvcoll.h"
#include "nr_mgr_update.h"
#include "nr_plugin.h"
#include "nr_task.h"

namespace {

// The tasks of a reported block that may be credited to this server: listed
// once each, known to the table, neither complete nor skipped, and not held
// by another server. A task that went back to waiting (the server was taken
// for dead, its block handed back) is taken back for this server, so that a
// late report still counts; a report sent twice or naming another server's
// tasks credits nothing.
tagTASKBLOCK CreditedTasks(nrTaskManager& tasks, const tag_GMAC& server, const tagTASKBLOCK& reported)
{
    tagTASKBLOCK credited{};
    const uint32_t count = reported.Count > kTaskBlockMax ? kTaskBlockMax : reported.Count;
    tag_GTIME now{};
    gGetLocalTime(&now);
    SimpleLockGuard guard(tasks.TaskLock());
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t number = reported.Tasks[i];
        bool listed = false;
        for (uint32_t k = 0; k < credited.Count && !listed; ++k) listed = credited.Tasks[k] == number;
        if (listed) continue;
        const int index = tasks.FindTask(number);
        if (index < 0) continue;
        // Read first: writing through the table's operator[] makes it rebuild
        // its indexes, a walk over the whole job, so only the rare task taken
        // back is written that way.
        const tagJOBTASKS& current = tasks.At(index);
        if (current.State == NR_TASK_WAITING) {
            tagJOBTASKS* task = tasks[index];
            task->State = NR_TASK_ASSIGNED;
            task->Server = server;
            if (task->Assigned.year == 0) task->Assigned = now;
        } else if (current.State != NR_TASK_ASSIGNED || !(current.Server == server)) {
            continue;
        }
        credited.Tasks[credited.Count++] = number;
    }
    return credited;
}

}  // namespace

void TheJobManager::TaskComplete(TheServerManager* server, tagTASKBLOCK* block)
{
    if (server == nullptr || block == nullptr || tasks == nullptr || job == nullptr) return;
    const tag_GMAC handle = server->Handle();
    tagTASKBLOCK credited = CreditedTasks(*tasks, handle, *block);
    if (managerLog) managerLog->Log(NRLOG_INFO, 1101, server->Name(), static_cast<int>(credited.Count));
    if (credited.Count == 0) return;   // nothing of it was still open here
    // The block counts once its progress lines are in the job log: a folder
    // that does not take them keeps it waiting (nr_mgr_job_disk.cpp).
    uint32_t ms[kTaskBlockMax] = {};
    if (!MgrLogFinishedBlock(*this, *server, credited, ms)) return;
    CountFinishedBlock(server, handle, credited, ms);
}

void TheJobManager::CountFinishedBlock(TheServerManager* server, tag_GMAC handle, tagTASKBLOCK& credited,
                                       const uint32_t* ms)
{
    if (tasks == nullptr || job == nullptr || credited.Count == 0) return;
    tasks->BlockCompleteTimed(handle, &credited, ms);
    TasksChanged();
    for (uint32_t i = 0; i < credited.Count; ++i) {
        if (server == nullptr) continue;
        if (managerLog) managerLog->Log(NRLOG_DEBUG, 1102, static_cast<int>(credited.Tasks[i]), server->Name());
        UpdateServerStat(server, ms[i]);
        tag_nrServer* record = server->Server();
        record->TotalTasks += 1;
        record->TotalTime += static_cast<float>(ms[i]) / 3600000.0f;
    }

    // The server works again: it is no longer failed on the job. The retries
    // it was given stay counted, so that a job whose other tasks end well
    // meanwhile is still tried no more often than the settings say.
    if (!(job->Flags() & NRJOB_NONSTOPPABLE)) {
        if (tagQvlJobServer* row = job->GetServer(handle)) row->SrvRTFailed = false;
    }

    const int completed = tasks->CompletedCount();
    if (jobData != nullptr && manager != nullptr) {
        const tag_NotifyData& alerts = jobData->Alerts;
        if (alerts.Enabled && (alerts.Flags & NRALERT_PROGRESS) && completed != 0 &&
            static_cast<int64_t>(completed) - static_cast<int64_t>(progressCount) >= alerts.NthTask) {
            progressCount = static_cast<uint32_t>(completed);
            manager->SendNotification(this, handler, server, MGR_NOTIFY_PROGRESS);
        }
    }

    if (handler != nullptr && server != nullptr) handler->TaskComplete(server, &credited);
    taskLinesSinceBlock += credited.Count;
    FlushJobStateWhenDue();

    if (CheckJobComplete()) return;
    stateChanged = true;
    if (manager != nullptr) {
        char text[kUpdateTextSize];
        const unsigned int average = completed > 0 ? tasks->AverageTime() : 0;
        manager->UpdateClients(UPDATE_TASK_PROGRESS,
                               MgrUpdateTaskProgress(text, HandleStr(), static_cast<unsigned int>(completed),
                                                     average));
    }
}

void TheJobManager::ReturnTask(TheServerManager* server, tagTASKBLOCK* block)
{
    if (server == nullptr) return;
    if (block == nullptr || block->Count == 0) {
        if (managerLog) managerLog->Log(NRLOG_DEBUG, 1097, server->Name());
        return;
    }
    if (managerLog) managerLog->Log(NRLOG_DEBUG, 1098, server->Name(), static_cast<int>(block->Count));
    if (tasks == nullptr) return;
    tasks->ReturnBlock(server->Handle(), block);
    TasksChanged();
    // A job whose only tasks came back unrun (refused, or the server gone
    // before it ran them) is waiting again: it shows no start time until a
    // task is handed out anew.
    if (jobData != nullptr && jobData->Started.year != 0 && !tasks->IsStarted()) {
        jobData->Started = tag_GTIME{};
        stateChanged = true;
    }
}

void TheJobManager::FailServer(TheServerManager* server, bool idle)
{
    if (server == nullptr || job == nullptr) return;
    const tag_GMAC handle = server->Handle();
    if (server->Task.CurJob() == Handle() && !server->Task.BlockEmpty()) ReturnTask(server, &server->Task.Block);
    if (manager != nullptr) {
        char text[kUpdateTextSize];
        manager->UpdateClients(idle ? UPDATE_JOB_SERVER_IDLE : UPDATE_JOB_SERVER_FAILED,
                               MgrUpdateJobServer(text, HandleStr(), handle));
    }
    if (tagQvlJobServer* row = job->GetServer(handle)) {
        if (managerLog) managerLog->Log(NRLOG_WARNING, 1096, server->Name(), Name());
        if (!idle) {
            row->SrvRTFailed = true;
            gGetLocalTime(&ServerState(handle).FailedAt);
        } else {
            row->SrvRTFailed = false;
        }
    }
    if (!idle && manager != nullptr) manager->SendNotification(this, handler, server, MGR_NOTIFY_FAILURE);
    stateChanged = true;
    // This failure may have used the last try any server had on the job.
    if (!idle) CheckRetriesUsed(true);
}

bool TheJobManager::RefuseServer(TheServerManager* server, const char* reason)
{
    if (server == nullptr || job == nullptr) return false;
    const tag_GMAC handle = server->Handle();
    if (server->Task.CurJob() == Handle() && !server->Task.BlockEmpty()) ReturnTask(server, &server->Task.Block);
    MgrJobServerState& state = ServerState(handle);
    state.Refused = true;
    state.RefusedJob = SettingsStamp();
    state.RefusedServer = server->SettingsStamp;
    // Clients show the refusing server as failed on the job, as after any
    // other error of the job; the scheduler goes by the refusal alone, and
    // lifts the mark with it.
    if (tagQvlJobServer* row = job->GetServer(handle)) row->SrvRTFailed = true;
    stateChanged = true;
    if (manager != nullptr) {
        char text[kUpdateTextSize];
        manager->UpdateClients(UPDATE_JOB_SERVER_FAILED, MgrUpdateJobServer(text, HandleStr(), handle));
    }
    const bool first = !state.RefusalLogged;
    if (first) {
        state.RefusalLogged = true;
        MgrWriteJobErrorEntries(jobLog, nullptr, server->Name(), reason ? reason : "");
    }
    // The refusing server may have been the last that could try the job.
    CheckRetriesUsed(true);
    return first;
}

size_t TheJobManager::SettingsStamp() const
{
    if (job == nullptr) return 0;
    const tag_XmlJob* record = job->Job();
    if (record == nullptr) return 0;
    size_t stamp = 0;
    auto mix = [&stamp](std::string_view part) {
        stamp ^= std::hash<std::string_view>{}(part) + 0x9e3779b97f4a7c15ull + (stamp << 6) + (stamp >> 2);
    };
    for (const char* text : {record->User, record->Computer, record->JobShare, record->Encoding, record->PlugName})
        mix(text);
    const uint32_t numbers[] = {record->PlugVersion, record->ArchiveSize, record->ExtractedSize};
    mix(std::string_view(reinterpret_cast<const char*>(numbers), sizeof numbers));
    return stamp;
}

bool TheJobManager::CheckJobFailure(int* skipped)
{
    if (tasks == nullptr) {
        if (skipped) *skipped = 0;
        return false;
    }
    // The table's own counts: the server loop asks this of every job on
    // every pass, so it must not walk the tasks.
    const int n = tasks->TaskCount();
    const int complete = tasks->CompletedCount();
    const int skip = tasks->SkippedCount();
    if (skipped) *skipped = skip;
    return complete + skip == n;
}

bool TheJobManager::IsThereAnyWork()
{
    if (job == nullptr || tasks == nullptr) return false;
    if (CheckJobComplete()) return false;
    if (job->Flags() & NRJOB_SUSPENDED) return false;
    int skipped = 0;
    const bool done = CheckJobFailure(&skipped);
    skippedCount = static_cast<uint32_t>(skipped);
    return !done;
}

void TheJobManager::RestartJob()
{
    if (job == nullptr) return;
    // Nothing done before the restart counts after it: a late report of a
    // block handed out before is of the version before.
    ++descriptionVersion;
    workDigestKnown = false;
    ReleaseHeldBlocks();
    if (!job->Complete() && servers != nullptr && manager != nullptr) {
        for (int i = 0; i < servers->Count(); ++i) {
            tagQvlJobServer& row = (*servers)[i];
            TheServerManager* server = manager->ServerCollection.FindServer(row.SrvHandle);
            if (server == nullptr) continue;
            if (server->DeleteJob(this)) g_sleepimp(0);
            row.SrvRTFailed = false;
            ServerState(row.SrvHandle).Retries = 0;
        }
    }
    if (jobData != nullptr) {
        jobData->Ended = tag_GTIME{};
        jobData->Started = tag_GTIME{};
    }
    completionNotified = false;
    if (tasks != nullptr) tasks->RestartJob(false);
    TasksChanged();
    ContentChanged();
    // Blocks that waited for the log are dropped with it: the job starts
    // again from its first task.
    MgrForgetFinishedBlocks(*this);
    if (jobLog) jobLog->ClearLog();
    logBlocks = 0;
    job->ResetFlag(NRJOB_COMPLETE | NRJOB_SUSPENDED);
    // The cleared log held the job's state block; without a new one a reload
    // (a restart of the manager, a restore from the archive) would not find
    // the restarted task table and the job would come back without its tasks.
    FlushJobState();
    if (manager != nullptr) manager->JobCollection.Activate(this);
    progressCount = 0;
}

void TheJobManager::SuspendJob()
{
    if (managerLog) managerLog->Log(NRLOG_DEBUG, 1100, Name());
    // A server that runs a block of the job finishes it: the block's tasks
    // are reported as one, so ending it now would throw away the ones that
    // have ended. Its report counts them, and the job is ended on the server
    // once it is idle. The other servers end the job at once.
    if (servers != nullptr && manager != nullptr) {
        for (int i = 0; i < servers->Count(); ++i) {
            TheServerManager* server = manager->ServerCollection.FindServer((*servers)[i].SrvHandle);
            if (server == nullptr || server->RunsBlockOf(this)) continue;
            if (server->DeleteJob(this)) g_sleepimp(0);
        }
    }
    ResetAssignedKeepingBlocksInWork();
    if (handler != nullptr) handler->JobSuspended();
}

void TheJobManager::ResetAssignedKeepingBlocksInWork()
{
    if (tasks == nullptr) return;
    std::vector<TheServerManager*> finishing;
    if (servers != nullptr && manager != nullptr) {
        for (int i = 0; i < servers->Count(); ++i) {
            TheServerManager* server = manager->ServerCollection.FindServer((*servers)[i].SrvHandle);
            if (server != nullptr && server->RunsBlockOf(this)) finishing.push_back(server);
        }
    }
    // The tasks of those blocks keep the time they were handed out at: they
    // run on, and a reader is shown how long they have run.
    std::vector<std::pair<int, tag_GTIME>> running;
    for (TheServerManager* server : finishing) {
        const tagTASKBLOCK& block = server->Task.Block;
        for (uint32_t i = 0; i < block.Count && i < kTaskBlockMax; ++i) {
            const int index = tasks->FindTask(block.Tasks[i]);
            if (index >= 0 && tasks->At(index).State == NR_TASK_ASSIGNED)
                running.emplace_back(index, tasks->At(index).Assigned);
        }
    }
    const int assigned = tasks->AssignedCount();
    tasks->ResetAssigned();
    // A copy: the server's block stays as the server has it.
    for (TheServerManager* server : finishing) {
        tagTASKBLOCK block = server->Task.Block;
        tasks->AssignGiven(server->Handle(), &block);
    }
    for (const auto& [index, at] : running)
        if (tasks->At(index).State == NR_TASK_ASSIGNED) (*tasks)[index]->Assigned = at;
    if (tasks->AssignedCount() != assigned) TasksChanged();
}

void TheJobManager::ReleaseHeldBlocks()
{
    if (manager == nullptr) return;
    TheServerCollection& collection = manager->ServerCollection;
    for (int i = 0; i < collection.Count(); ++i) {
        TheServerManager* server = collection[i];
        if (server != nullptr && server->HeldAfterStart && server->Task.Job == this) server->ReleaseHeldBlock(false);
    }
}

uint64_t TheJobManager::WorkDigest()
{
    if (job == nullptr) return 0;
    uint64_t digest = 1469598103934665603ull;
    auto mix = [&digest](std::string_view bytes) {
        for (unsigned char c : bytes) {
            digest ^= c;
            digest *= 1099511628211ull;
        }
        // The length too, so that parts cannot slide into each other.
        const uint64_t length = bytes.size();
        for (int shift = 0; shift < 64; shift += 8) {
            digest ^= (length >> shift) & 0xFFu;
            digest *= 1099511628211ull;
        }
    };
    const size_t settings = SettingsStamp();
    mix(std::string_view(reinterpret_cast<const char*>(&settings), sizeof settings));
    if (const tag_XmlJob* record = job->Job()) {
        mix(std::string_view(record->Description, strnlen(record->Description, sizeof record->Description)));
        const int32_t count = record->NumberTasks;
        mix(std::string_view(reinterpret_cast<const char*>(&count), sizeof count));
    }
    // The details as the job's file holds them, read a piece at a time
    // (the pieces' bounds left out: the same text digests the same however
    // it was printed), then their length.
    uint64_t length = 0;
    job->ElementTextPieces("/Job/JobDetails", [&digest, &length](const char* data, size_t size) {
        for (size_t i = 0; i < size; ++i) {
            digest ^= static_cast<unsigned char>(data[i]);
            digest *= 1099511628211ull;
        }
        length += size;
        return true;
    });
    mix(std::string_view(reinterpret_cast<const char*>(&length), sizeof length));
    return digest;
}

void TheJobManager::StampWork()
{
    if (workDigestKnown) return;
    workDigest = WorkDigest();
    workDigestKnown = true;
}

void TheJobManager::EndBlocksOfReplacedDescription()
{
    const uint64_t now = WorkDigest();
    if (workDigestKnown && now == workDigest) {
        // The tasks are what they were: the blocks out stay their servers'.
        ResetAssignedKeepingBlocksInWork();
        return;
    }
    workDigest = now;
    workDigestKnown = true;
    ++descriptionVersion;
    if (manager != nullptr) {
        // Every server at work on the job ends it, whatever it runs: its
        // blocks are of the description before. A block held since the
        // manager started again goes back; its server's claim is turned
        // down when it comes.
        ReleaseHeldBlocks();
        TheServerCollection& collection = manager->ServerCollection;
        for (int i = 0; i < collection.Count(); ++i) {
            TheServerManager* server = collection[i];
            if (server == nullptr || server->Task.Job != this) continue;
            if (server->DeleteJob(this)) g_sleepimp(0);
            // A server whose link is lost keeps the job in its task until
            // it is taken for dead; its block is of no use any more.
            if (server->Task.Job == this) server->Task.Reset();
            server->SyncBlockRecord();
        }
        // On disk before the change is answered: a manager started again
        // must not hold those blocks for their servers.
        if (!collection.Blocks.Flush() && managerLog)
            managerLog->Log(NRLOG_WARNING, "The blocks in work of job %s could not be written", Name());
    }
    if (tasks != nullptr) {
        const int assigned = tasks->AssignedCount();
        tasks->ResetAssigned();
        if (assigned != 0) TasksChanged();
    }
}

void TheJobManager::AboutToStartJob()
{
    if (handler != nullptr) handler->AboutToStartJob();
    startAnnounced = true;
}
