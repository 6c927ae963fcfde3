// nr_mgr_reports.cpp: a server's reports about its work (acknowledgements,
// finished blocks and jobs, task and job errors, going down, network
// figures, plug-in messages) and the error handling of the server state
// machine's time-outs.
//
// Everything runs on the main loop thread with JobLock held. Nothing here
// waits for the server's connection thread: a dialogue still running when
// the server goes down is cut off and its outcome applied later.

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "g_packet.h"
#include "g_packet_data.h"
#include "nr_api_log.h"
#include "nr_api_res.h"
#include "nr_appinfo.h"
#include "nr_job.h"
#include "nr_message_text.h"
#include "nr_mgr.h"
#include "nr_mgr_job.h"
#include "nr_mgr_job_queue.h"
#include "nr_mgr_mail.h"
#include "nr_mgr_server.h"
#include "nr_mgr_srvconn.h"
#include "nr_mgr_update.h"
#include "nr_plugin.h"
#include "nr_task.h"

namespace {

int Minutes(unsigned int ms)
{
    return static_cast<int>(ms / 60000u);
}

// The application's display name, else the job's plug-in name: the default
// display name is a placeholder that no message shows.
const char* AppName(TheJobManager* job)
{
    if (job == nullptr || job->job == nullptr) return "";
    const char* name = job->job->AppInfo() ? job->job->AppInfo()->AppDisplayName() : nullptr;
    if (name != nullptr && *name != '\0' && std::strcmp(name, kAppInfoNoName) != 0) return name;
    const char* plugin = job->job->PluginName();
    return plugin ? plugin : "";
}

}  // namespace

void MgrWriteJobErrorEntries(nrSysLog* log, const uint32_t* task, const char* server, const char* error)
{
    if (log == nullptr) return;
    if (task != nullptr)
        log->Log(NRLOG_ERROR, "TS:%08d SR:%s ER:%s", static_cast<int>(*task), server, error);
    else
        log->Log(NRLOG_ERROR, "TS:-------- SR:%s ER:%s", server, error);
    log->Log(NRLOG_ERROR, "END\n");
}

void TheServerManager::HandleTaskError(int kind, const char* text, bool jobError, const tagJobBLOCK* record,
                                       const tagBLOCKOUTCOME* outcome)
{
    std::string error;
    bool ackError = false;
    TheJobManager* job = Task.Job;

    if (jobError) {
        if (Log) Log->Log(NRLOG_WARNING, 1171, Name());
        error = text ? text : (record ? record->Text : "");
        if (error.empty()) error = nrMessageText(1020);
        ackError = true;
        TheJobManager* reported = (record != nullptr && Manager != nullptr)
                                      ? Manager->JobCollection.GetJob(record->JobHandle)
                                      : nullptr;
        // A report without its task numbers (the block was too long for it,
        // or the report says what became of each task) is of the block kept
        // at the server's registration.
        const bool keepBlock = reported != nullptr && reported == Task.Job && record->Block.Count == 0;
        tagTASKBLOCK named{};
        if (record != nullptr) {
            named = record->Block;
            if (named.Count > kTaskBlockMax) named.Count = kTaskBlockMax;
        }
        // A block this manager did not give the server, or not for the job's
        // present description (one of an older description, one whose claim
        // was turned down at the registration), fails nothing here.
        const bool known = keepBlock ? Task.Version == reported->descriptionVersion
                                     : reported != nullptr && named.Count > 0 &&
                                           ReportIsOfCurrentBlock(record->JobHandle, named);
        if (reported != nullptr && !known) {
            if (Log)
                Log->Log(NRLOG_INFO, "%s reports a failed block of job %s that is not its block of the job now; "
                                     "it is passed by", Name(), reported->Name());
            if (Connection) Connection->Acknowledge(ACK_ERROR_TAKEN);
            UpdateServer(UPDATE_SERVER);
            UpdateServer(UPDATE_SERVER_ERROR);
            return;
        }
        Task.Job = reported;
        if (record != nullptr && !keepBlock) Task.Block = named;
        job = Task.Job;
    } else {
        switch (kind) {
        case ERR_BUSY_TIMEOUT:
            if (Log) Log->Log(NRLOG_ERROR, 1164, Name());
            error = nrMessageText(1165, Minutes(Task.BusyTimeout));
            break;
        case ERR_START_TIMEOUT:
            if (Log) Log->Log(NRLOG_ERROR, 1167, Name());
            error = nrMessageText(1173, Minutes(Task.UpTimeout));
            break;
        case ERR_END_TIMEOUT:
            if (Log) Log->Log(NRLOG_ERROR, 1166, Name());
            error = nrMessageText(1172, Minutes(Task.DownTimeout));
            break;
        case ERR_NOT_ACCEPTED:
            if (Log) Log->Log(NRLOG_ERROR, 1168, Name());
            error = nrMessageText(1174);
            break;
        case ERR_TASK_ERROR:
            if (Log) Log->Log(NRLOG_WARNING, 1171, Name());
            error = (text != nullptr && text[0] != 0) ? text : nrMessageText(1020);
            ackError = true;
            break;
        case ERR_SERVER_DOWN:
            if (Log) Log->Log(NRLOG_WARNING, 1169, Name());
            error = nrMessageText(1175);
            ackError = true;
            break;
        case ERR_REFUSED:
            if (Log) Log->Log(NRLOG_WARNING, 1170, Name());
            error = nrMessageText(1176);
            break;
        default:
            break;
        }
    }

    // The text comes from the server (often an adapter's standard error):
    // one line in the job log, without the line break it ended with.
    while (!error.empty() && static_cast<unsigned char>(error.back()) <= ' ') error.pop_back();
    error = MailOneLine(error);

    if (job != nullptr && Manager != nullptr) {
        const auto& jobs = Manager->JobCollection.Jobs();
        if (std::find(jobs.begin(), jobs.end(), job) == jobs.end()) {
            // The job has left the queue: the server rests, no job log is
            // touched.
            if (Log) Log->Log(NRLOG_DEBUG, 1177, Name(), static_cast<int>(Server()->CurrentJob));
            State.SetTimer(Manager->Settings().ServerCoolOffTime);
            State.State = SRV_COOLING_OFF;
            Task.Reset();
        } else {
            if (Log) Log->Log(NRLOG_ERROR, 1178, job->Name(), AppName(job), Name());
            // The server says what became of each task of the block: the
            // ones that ended count as complete, the ones that did not run
            // wait again without an error, and only the failed ones fail.
            if (outcome != nullptr && !Task.BlockEmpty() && Task.Version == job->descriptionVersion &&
                gOutcomeMatches(*outcome, Task.CurJob(), Task.Block))
                SplitFailedBlock(*outcome);
            if (Task.BlockEmpty()) {
                if (Log) Log->Log(NRLOG_DEBUG, 1180, Name(), job->Name());
                MgrWriteJobErrorEntries(job->jobLog, nullptr, Name(), error.c_str());
            } else {
                // Each task this server holds counts one more error; one
                // that reaches the limit is skipped, the others wait again.
                // The counts live in the task table and survive the return
                // of the block.
                const tagManagerSettings& settings = Manager->Settings();
                const unsigned int limit = (settings.UseTaskErrorLimit && settings.TaskErrorLimit > 0)
                                               ? static_cast<unsigned int>(settings.TaskErrorLimit)
                                               : 0u;
                const int skipped = job->tasks != nullptr ? job->tasks->BlockFailed(Handle(), &Task.Block, limit) : 0;
                for (uint32_t i = 0; i < Task.Block.Count && i < kTaskBlockMax; ++i) {
                    if (Log) Log->Log(NRLOG_DEBUG, 1179, static_cast<int>(Task.Block.Tasks[i]), Name(), job->Name());
                    MgrWriteJobErrorEntries(job->jobLog, &Task.Block.Tasks[i], Name(), error.c_str());
                    ++job->taskLinesSinceBlock;
                }
                // Tasks that only wait again need no state block (a reload
                // sends handed-out tasks back to waiting); skipped ones do.
                if (skipped > 0) job->StateNotLogged();
            }
            StoreServerMessage(job->Handle(), error.c_str());
            if (Log) Log->Log(NRLOG_ERROR, 1181, error.c_str());
            if (ackError && Connection) Connection->Acknowledge(ACK_ERROR_TAKEN);
            FailServer(job, kind == ERR_SERVER_DOWN);
            Task.Reset();
            BlockReported();
        }
    }
    UpdateServer(UPDATE_SERVER);
    UpdateServer(kind == ERR_SERVER_DOWN ? UPDATE_SERVER_DEAD : UPDATE_SERVER_ERROR);
}

void TheServerManager::HandleAckNewTask()
{
    if (State.State.load() != SRV_AWAITING_ACCEPT) return;
    if (Task.Job == nullptr) {
        if (Log) Log->Log(NRLOG_WARNING, 1187, Name());
        State.State = SRV_IDLE;
        return;
    }
    if (Task.BlockEmpty()) {
        if (Log) Log->Log(NRLOG_WARNING, 1186, Name());
        State.State = SRV_IDLE;
        return;
    }
    nrAppInfo* app = Task.Job->job ? Task.Job->job->AppInfo() : nullptr;
    Task.BusyTimeout = app ? app->AppBusyTimeout() : nrAppInfo().AppBusyTimeout();
    State.SetTimer(Task.BusyTimeout);
    if (Log) Log->Log(NRLOG_DEBUGEX, "%s busy (Timeout in %d minutes)", Name(), Minutes(Task.BusyTimeout));
    State.State = SRV_BUSY;
}

void TheServerManager::HandleAppIsUp()
{
    if (Task.Job == nullptr) {
        if (Log) Log->Log(NRLOG_WARNING, 1189, Name());
        if (Connection) Connection->EndJob();
        AppDown();
        return;
    }
    if (Log) Log->Log(NRLOG_DEBUG, 1188, Name());
    if (State.State.load() == SRV_STARTING_APP) AssignTasks();
}

void TheServerManager::HandleAppIsDown()
{
    if (Log) Log->Log(NRLOG_DEBUG, 1190, Name());
    switch (State.State.load()) {
    case SRV_ENDING_JOB:
        if (Task.Job == nullptr) {
            State.State = SRV_IDLE;
            UpdateServer(UPDATE_SERVER);
            UpdateServer(UPDATE_SERVER_IDLE);
        } else {
            AssignJob();
        }
        break;
    case SRV_BUSY:
    case SRV_STARTING_APP:
    case SRV_AWAITING_ACCEPT:
        if (Task.Job != nullptr) {
            FailServer(Task.Job, false);
            // Its application is gone: the job is handed over anew when the
            // server gets it again, not sent a block it cannot take.
            Task.Reset();
        } else {
            State.State = SRV_IDLE;
        }
        break;
    default:
        break;
    }
}

void TheServerManager::HandleClearServerJob()
{
    Hold = true;
    TheJobManager* job = Task.Job;
    if (job == nullptr) return;
    const std::string handle = job->HandleStr();
    job->ReturnTask(this, &Task.Block);
    DeleteJob(job);
    Update(UPDATE_JOB, handle.c_str());
    Update(UPDATE_JOB_REREAD, handle.c_str());
}

void TheServerManager::SplitFailedBlock(const tagBLOCKOUTCOME& outcome)
{
    TheJobManager* job = Task.Job;
    tagTASKBLOCK ended{}, failed{}, notRun{};
    for (uint32_t i = 0; i < Task.Block.Count && i < kTaskBlockMax; ++i) {
        tagTASKBLOCK& into = outcome.Result[i] == kTaskEnded    ? ended
                             : outcome.Result[i] == kTaskFailed ? failed
                                                                : notRun;
        into.Tasks[into.Count++] = Task.Block.Tasks[i];
    }
    if (Log)
        Log->Log(NRLOG_INFO, "%s: of its block of %d tasks of job %s, %d ended, %d failed and %d did not run",
                 Name(), static_cast<int>(Task.Block.Count), job->Name(), static_cast<int>(ended.Count),
                 static_cast<int>(failed.Count), static_cast<int>(notRun.Count));
    if (ended.Count > 0) job->TaskComplete(this, &ended);
    if (notRun.Count > 0 && job->tasks != nullptr) job->tasks->ReturnBlock(Handle(), &notRun);
    // What fails from here on.
    SimpleLockGuard guard(Task);
    Task.Block = failed;
}

void TheServerManager::HandleTaskCompletion(tagTASKBLOCK* block)
{
    if (Connection) Connection->Acknowledge(ACK_COMPLETE_TAKEN);
    // Counted only as the server's block of the job's present description:
    // tasks it was not given (or given for a description since replaced)
    // do not count.
    if (Task.Job != nullptr && block != nullptr && Task.Version == Task.Job->descriptionVersion) {
        tagTASKBLOCK given{};
        const uint32_t count = block->Count > kTaskBlockMax ? kTaskBlockMax : block->Count;
        for (uint32_t i = 0; i < count; ++i)
            for (uint32_t k = 0; k < Task.Block.Count && k < kTaskBlockMax; ++k)
                if (Task.Block.Tasks[k] == block->Tasks[i]) {
                    given.Tasks[given.Count++] = block->Tasks[i];
                    break;
                }
        if (given.Count > 0) {
            Task.Job->TaskComplete(this, &given);
            NeedsSave = true;
            BlockReported();
        }
    }
    Task.ResetTasks();
    State.State = SRV_IDLE;
}

void TheServerManager::BlockReported()
{
    // The report of the block is taken: a claim of it that comes later (its
    // registration applied after the report) is not taken again, and a
    // block held for the server since the manager started is its no more.
    LastBlock.Valid = false;
    HeldAfterStart = false;
}

tagTASKBLOCK TheServerManager::GivenPart(uint32_t jobHandle, const tagTASKBLOCK& reported) const
{
    tagTASKBLOCK given{};
    TheJobManager* job = Manager ? Manager->JobCollection.GetJob(jobHandle) : nullptr;
    if (job == nullptr || !LastBlock.Valid || LastBlock.Job != jobHandle || LastBlock.Version != job->descriptionVersion)
        return given;
    const uint32_t count = reported.Count > kTaskBlockMax ? kTaskBlockMax : reported.Count;
    for (uint32_t i = 0; i < count; ++i) {
        tagTASKBLOCK one{};
        one.Count = 1;
        one.Tasks[0] = reported.Tasks[i];
        if (LastBlock.Covers(jobHandle, job->descriptionVersion, one)) given.Tasks[given.Count++] = reported.Tasks[i];
    }
    return given;
}

void TheServerManager::HandleJobCompletion(const tagJobBLOCK* record)
{
    if (record == nullptr) return;
    TheJobManager* job = Manager ? Manager->JobCollection.GetJob(record->JobHandle) : nullptr;
    if (Connection) Connection->Acknowledge(ACK_COMPLETE_TAKEN);
    if (job != nullptr) {
        // Only what the server was given for the job's present description.
        tagTASKBLOCK block = GivenPart(record->JobHandle, record->Block);
        if (block.Count > 0) {
            job->TaskComplete(this, &block);
            NeedsSave = true;
            BlockReported();
        } else if (record->Block.Count > 0 && Log) {
            Log->Log(NRLOG_INFO, "%s reports a finished block of job %s that is not its block of the job now; "
                                 "it is passed by", Name(), job->Name());
        }
    }
    // The report is one the server kept while the manager was away. By the
    // time it comes the server may be taking a job again (the hand-off runs,
    // or its application starts): that work is not what the report ends.
    const uint16_t state = State.State.load();
    if (state != SRV_SENDING_JOB && state != SRV_STARTING_APP) {
        // The block it ends may be the one kept at its registration.
        if (job != nullptr && Task.Job == job) Task.ResetTasks();
        State.State = SRV_IDLE;
    }
}

void TheServerManager::HandleNetworkStatus(const tag_QvlNetStatus* status)
{
    if (Log) Log->Log(NRLOG_DEBUGEX, 1191, Name());
    if (status == nullptr) return;
    {
        // Client sessions read the record under ServerLock.
        SimpleLockGuard guard(Manager->ServerLock);
        Server()->NetworkStatus = *status;
    }
    NeedsSave = true;
}

void TheServerManager::HandleSimpleMsg(const tag_SIMPLEMESSAGE* message)
{
    // Without a job or a handler the message has no receiver and is dropped.
    if (message != nullptr && Task.Job != nullptr && Task.Job->handler != nullptr)
        Task.Job->handler->PlugMessage(message);
}

void TheServerManager::HandleServerDown()
{
    if (Connection != nullptr && Connection->InThread()) {
        // The main loop does not wait on a dialogue that talks to the
        // network: the dialogue is cut off, and its thread ends at its next
        // wait; its outcome is applied when it has ended.
        if (Log) Log->Log(NRLOG_DEBUG, 1184, Name());
        Connection->CancelDialogue();
    }
    HandleTaskError(ERR_SERVER_DOWN, nullptr);
    if (Connection != nullptr) Connection->State = MgrLink::Lost;
}
