// nr_mgr_job_disk.cpp: a job whose folder cannot be written while it runs
// (see nr_mgr_job_disk.h): the log lines once per file, the finished blocks
// that wait for the job log, and the upkeep that writes and counts them.

#include "nr_mgr_job_disk.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "nr_api_log.h"
#include "nr_lists.h"
#include "nr_mgr.h"
#include "nr_mgr_job.h"
#include "nr_mgr_job_queue.h"
#include "nr_mgr_server.h"
#include "nr_mgr_srvcoll.h"
#include "nr_task.h"

void MgrJobFolderStateDelete::operator()(MgrJobFolderState* state) const
{
    delete state;
}

namespace {

MgrJobFolderState* State(TheJobManager& job)
{
    if (!job.folderState) {
        job.folderState.reset(new (std::nothrow) MgrJobFolderState());
        if (job.folderState) {
            job.folderState->retry.limit = kMgrFolderRetryMs;
            job.folderState->retry.StartTimer();
        }
    }
    return job.folderState.get();
}

MgrJobFolderState::File* Failing(MgrJobFolderState* state, const char* path)
{
    if (state == nullptr || path == nullptr) return nullptr;
    for (MgrJobFolderState::File& file : state->failing)
        if (file.path == path) return &file;
    return nullptr;
}

bool Settled(const MgrJobFolderState& state)
{
    return state.failing.empty() && state.pending.empty() && !state.blockFailed;
}

// The job log's lines that were given up while it could not be written
// (lines for people beyond what is held), said once per loss.
void ReportDroppedLines(TheJobManager& job)
{
    if (job.jobLog == nullptr || !job.folderState) return;
    const uint64_t dropped = job.jobLog->DroppedLines();
    if (dropped <= job.folderState->droppedReported) return;
    if (job.managerLog != nullptr)
        job.managerLog->Log(NRLOG_WARNING, 1815, job.Name(),
                            static_cast<int>(std::min<uint64_t>(dropped - job.folderState->droppedReported, 0x7FFFFFFF)),
                            job.logPath);
    job.folderState->droppedReported = dropped;
}

}  // namespace

int MgrFolderFaultMessage(int cause)
{
    const int kind = nrFolderErrorKind(static_cast<uint32_t>(cause));
    return kind == 1 ? 1810 : kind == 2 ? 1811 : 1812;
}

void MgrFolderWriteFailed(TheJobManager& job, const char* path, int cause)
{
    if (path == nullptr || path[0] == 0) return;
    if (cause == 0) cause = EIO;
    MgrJobFolderState* state = State(job);
    if (state == nullptr) return;
    if (Failing(state, path) != nullptr) return;   // said already
    try {
        state->failing.push_back({path, cause});
    } catch (const std::bad_alloc&) {
        return;
    }
    if (job.managerLog != nullptr)
        job.managerLog->Log(NRLOG_ERROR, MgrFolderFaultMessage(cause), job.Name(), path, std::strerror(cause));
}

void MgrFolderWriteWorked(TheJobManager& job, const char* path)
{
    MgrJobFolderState* state = job.folderState.get();
    if (state == nullptr || path == nullptr) return;
    auto& failing = state->failing;
    const auto it = std::find_if(failing.begin(), failing.end(),
                                 [&](const MgrJobFolderState::File& file) { return file.path == path; });
    if (it == failing.end()) return;
    failing.erase(it);
    if (job.managerLog != nullptr) job.managerLog->Log(NRLOG_INFO, 1813, job.Name(), path);
}

bool MgrFolderFileFails(TheJobManager& job, const char* path)
{
    return Failing(job.folderState.get(), path) != nullptr;
}

bool MgrJobTakesWork(TheJobManager& job)
{
    if (job.folderState && !Settled(*job.folderState)) return false;
    if (job.jobLog != nullptr) {
        const int cause = job.jobLog->WriteError();
        if (cause != 0) {
            MgrFolderWriteFailed(job, job.logPath, cause);
            return false;
        }
    }
    return true;
}

uint32_t MgrJobFolderError(const TheJobManager& job)
{
    if (job.folderState && !job.folderState->failing.empty())
        return static_cast<uint32_t>(job.folderState->failing.front().cause);
    return 0;
}

bool MgrLogFinishedBlock(TheJobManager& job, TheServerManager& server, tagTASKBLOCK& credited, uint32_t* ms)
{
    if (job.tasks == nullptr) return false;
    // A task whose block waits already is counted with that block, not twice
    // (a report the server sent again).
    if (job.folderState && !job.folderState->pending.empty()) {
        const tag_GMAC handle = server.Handle();
        uint32_t kept = 0;
        for (uint32_t i = 0; i < credited.Count; ++i) {
            bool waiting = false;
            for (const MgrPendingBlock& block : job.folderState->pending) {
                if (!(block.server == handle)) continue;
                for (uint32_t k = 0; k < block.block.Count && !waiting; ++k) waiting = block.block.Tasks[k] == credited.Tasks[i];
                if (waiting) break;
            }
            if (!waiting) credited.Tasks[kept++] = credited.Tasks[i];
        }
        for (uint32_t i = kept; i < credited.Count; ++i) credited.Tasks[i] = 0;
        credited.Count = kept;
        if (kept == 0) return false;
    }
    // Each task's time as the table gives a finished block: the time since
    // the block was handed out, shared among its tasks.
    {
        nrTaskManager& tasks = *job.tasks;
        SimpleLockGuard guard(tasks.TaskLock());
        for (uint32_t i = 0; i < credited.Count; ++i) {
            const int index = tasks.FindTask(credited.Tasks[i]);
            tag_GTIME assigned = index >= 0 ? tasks.At(index).Assigned : tag_GTIME{};
            ms[i] = index >= 0 ? gElapsed(&assigned) / credited.Count : 0;
        }
    }
    if (job.jobLog == nullptr) return true;

    // The lines are how a restart learns that the tasks are complete, and a
    // time of 0 would read as not finished: a task shorter than a
    // millisecond is written with 1.
    std::vector<std::string> lines;
    uint64_t seq = 0;
    int cause = 0;
    try {
        lines.reserve(credited.Count);
        for (uint32_t i = 0; i < credited.Count; ++i) {
            char line[384];
            std::snprintf(line, sizeof line, "%s%08d %s%08d %s%s", "TS:", static_cast<int>(credited.Tasks[i]), "TM:",
                          static_cast<int>(ms[i] == 0 ? 1 : ms[i]), "SR:", server.Name() ? server.Name() : "");
            lines.emplace_back(line);
        }
        cause = job.jobLog->WriteNow(NRLOG_PROGRESS, lines, true, &seq);
    } catch (const std::bad_alloc&) {
        return false;   // not written and not kept: the tasks stay with the server
    }
    if (cause == 0) {
        MgrFolderWriteWorked(job, job.logPath);
        return true;
    }
    // The lines wait with the log; the block waits here until they are in.
    MgrFolderWriteFailed(job, job.logPath, cause);
    MgrJobFolderState* state = State(job);
    if (state == nullptr) return false;
    MgrPendingBlock waiting;
    waiting.server = server.Handle();
    waiting.block = credited;
    std::copy(ms, ms + credited.Count, waiting.ms);
    waiting.seq = seq;
    try {
        state->pending.push_back(waiting);
    } catch (const std::bad_alloc&) {
    }
    return false;
}

void MgrStateBlockWritten(TheJobManager& job, bool written, int cause)
{
    if (written) {
        if (job.folderState) {
            job.folderState->blockFailed = false;
            MgrFolderWriteWorked(job, job.logPath);
        }
        return;
    }
    MgrFolderWriteFailed(job, job.logPath, cause);
    if (MgrJobFolderState* state = State(job)) state->blockFailed = true;
}

void MgrForgetFinishedBlocks(TheJobManager& job)
{
    if (job.folderState) job.folderState->pending.clear();
}

void MgrRetryJobFolder(TheJobManager& job, bool now)
{
    if (!job.folderState) {
        // A line for people that the log's writer could not write.
        if (job.jobLog == nullptr || job.jobLog->WriteError() == 0) return;
        MgrFolderWriteFailed(job, job.logPath, job.jobLog->WriteError());
        if (!job.folderState) return;
    }
    MgrJobFolderState& state = *job.folderState;
    if (!now && !state.retry.IsTimeout()) return;
    state.retry.StartTimer();

    bool logWrites = true;
    if (job.jobLog != nullptr) {
        const int cause = job.jobLog->WriteNow(NRLOG_PROGRESS, {}, true);
        ReportDroppedLines(job);
        if (cause != 0) {
            MgrFolderWriteFailed(job, job.logPath, cause);
            logWrites = false;
        }
    }
    // The blocks whose lines are in the log are counted, in report order.
    if (!state.pending.empty()) {
        const uint64_t written = job.jobLog != nullptr ? job.jobLog->WrittenSeq() : UINT64_MAX;
        std::vector<MgrPendingBlock> landed;
        auto& pending = state.pending;
        auto split = std::stable_partition(pending.begin(), pending.end(),
                                           [&](const MgrPendingBlock& block) { return block.seq > written; });
        landed.assign(split, pending.end());
        pending.erase(split, pending.end());
        for (MgrPendingBlock& block : landed) {
            if (job.tasks == nullptr) break;
            // Tasks sent back to waiting meanwhile (a suspension) are taken
            // back for the server that ran them; the times follow the tasks
            // that are left.
            tagTASKBLOCK kept = block.block;
            job.tasks->AssignGiven(block.server, &kept);
            uint32_t ms[kTaskBlockMax] = {};
            for (uint32_t i = 0; i < kept.Count; ++i)
                for (uint32_t k = 0; k < block.block.Count; ++k)
                    if (block.block.Tasks[k] == kept.Tasks[i]) {
                        ms[i] = block.ms[k];
                        break;
                    }
            TheServerManager* server =
                job.manager != nullptr ? job.manager->ServerCollection.FindServer(block.server) : nullptr;
            state.counted += static_cast<int>(kept.Count);
            job.CountFinishedBlock(server, block.server, kept, ms);
        }
    }
    if (logWrites) {
        if (state.blockFailed) job.FlushJobState();
        if (!state.blockFailed) MgrFolderWriteWorked(job, job.logPath);
    }
    if (Failing(&state, job.xmlPath) != nullptr) job.SaveState(false);
    if (!Settled(state)) return;
    if (job.managerLog != nullptr) job.managerLog->Log(NRLOG_INFO, 1814, job.Name(), state.counted);
    job.folderState.reset();
}

void TheJobCollection::WatchJobFolders(bool now)
{
    if (!now) {
        // A timer that was never started reads as set back: started at the
        // first call.
        if (m_folderCheck.limit == 0) {
            m_folderCheck.limit = kMgrFolderCheckMs;
            m_folderCheck.StartTimer();
        }
        if (!m_folderCheck.IsTimeout()) return;
        m_folderCheck.StartTimer();
    }
    for (TheJobManager* job : m_jobs) MgrRetryJobFolder(*job, now);
}
