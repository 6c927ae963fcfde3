// The "set" requests on jobs: a job's whole description, its state,
// description text, flags and server count, its dependencies, priority,
// alerts, one task's reset, and its task state and task names. Each is a
// change carried out on the main loop's road (nr_mgr_road.h) and answered
// once it is made and on disk; the archive operations are made here, under
// JobLock.
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <new>
#include <vector>

#include "g_util.h"
#include "g_zip.h"
#include "nr_info.h"
#include "nr_job.h"
#include "nr_mgr.h"
#include "nr_mgr_changes.h"
#include "nr_mgr_job.h"
#include "nr_mgr_job_card.h"
#include "nr_mgr_job_queue.h"
#include "nr_mgr_road.h"
#include "nr_mgr_session.h"
#include "nr_mgr_set.h"
#include "nr_mgr_update.h"
#include "nr_task.h"
#include "nr_xml_file.h"

namespace {

// A signed decimal number as strtol reads it; a word without digits (or an
// empty one) reads as 0, a number out of range as the nearest limit.
long ReadNumber(const QVString::CStr& word)
{
    const char* text = word.Data();
    if (text == nullptr)
        return 0;
    errno = 0;
    return std::strtol(text, nullptr, 10);
}

// An unsigned decimal word as "%u" reads it: 0 when it is not a number; a
// negative number wraps.
uint32_t ReadUnsigned(const QVString::CStr& word)
{
    const char* text = word.Data();
    unsigned int value = 0;
    if (text == nullptr || std::sscanf(text, "%u", &value) != 1)
        return 0;
    return value;
}

// The rest of the request line after its first three words, or false when
// the line ends right after the third word (no blank follows it). Blanks
// between the third word and the text are skipped; only blanks give an
// empty text.
bool TextAfterThirdWord(const char* line, std::string& text)
{
    if (line == nullptr)
        return false;
    const char* p = line;
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    for (int word = 0; word < 3; ++word) {
        while (*p != '\0' && blank(*p))
            ++p;
        if (*p == '\0')
            return false;
        while (*p != '\0' && !blank(*p))
            ++p;
    }
    if (*p == '\0')
        return false;
    while (*p != '\0' && blank(*p))
        ++p;
    text = p;
    return true;
}

// The job of the handle with its record; nullptr after answering 404 with
// message 1293 when the queue has no such job. The caller holds JobLock.
TheJobManager* QueuedJob(ManagerTCPSession& session, uint32_t handle)
{
    TheJobManager* job = handle == NRJOB_NO_HANDLE ? nullptr : session.manager->JobCollection.GetJob(handle);
    if (job == nullptr || job->job == nullptr) {
        session.Response(MGR_NOT_FOUND, 1293);
        return nullptr;
    }
    return job;
}

// The job's task count as a replace compares it: its table's rows, or the
// count its record announces while the table has none.
int CurrentTaskCount(TheJobManager& job)
{
    if (job.tasks != nullptr && job.tasks->TaskCount() > 0)
        return job.tasks->TaskCount();
    return job.job != nullptr ? job.job->Job()->NumberTasks : 0;
}

// Sets WakeEvent when the scope ends, whatever the way out.
struct WakeOnExit {
    TheNetworkManager* manager;
    ~WakeOnExit() { manager->WakeEvent.set(); }
};

}  // namespace

// ---- "job" and "zjob" ----

bool MgrSetJob(ManagerTCPSession& session, const MgrJobHandles&, bool compressed)
{
    TheNetworkManager* manager = session.manager;
    WakeOnExit wake{manager};
    const bool restart = ReadNumber(session.parser.extraWord) != 0;

    MgrSetUpload upload;
    if (!MgrReadSetUpload(session, MGR_BAD_ARGUMENT, upload))
        return false;
    // Each form of a big job goes as soon as the next one is made: the
    // upload and its inflated text once the tree is read, the first tree
    // once its plain form is (nrMakePlain), the uploaded tree into the
    // queued record without a copy.
    nrCJob uploaded;
    {
        g_Comp comp;
        const char* text = upload.data.get();
        if (compressed) {
            if (!MgrInflateUpload(session, comp, upload.data.get(), upload.size))
                return false;
            upload.data.reset();
            text = static_cast<const char*>(comp.Data());
        }
        // (An inflated text is parsed where it lies: g_Comp pads it.)
        if (!(compressed ? uploaded.ParsePadded(text, true) : uploaded.ParseOutside(text)))
            return MgrRefuseUnreadDocument(session, uploaded, MGR_FAILED, 1331);
    }
    upload.data.reset();
    // Servers and adapters read the job from the file written of this
    // record: it must be in the plain form and read back as this record.
    if (!nrMakePlain(uploaded)) {
        session.Response(MGR_FAILED, 1331);
        return false;
    }
    if (!uploaded.Load()) {
        session.Response(MGR_FAILED, 1334);
        return false;
    }

    // Who may replace it, and which user it carries, are settled here
    // against the queued job; the replace itself is made on the road.
    const uint32_t handle = uploaded.Handle();
    std::string oldUser;
    bool rebuild = false;
    {
        SimpleLockGuard guard(manager->JobLock);
        TheJobManager* job = QueuedJob(session, handle);
        if (job == nullptr || !MgrMayChangeJob(session, *job))
            return false;
        oldUser = job->job->User() ? job->job->User() : "";
        const int newCount = uploaded.Job()->NumberTasks;
        rebuild = job->tasks != nullptr && newCount != CurrentTaskCount(*job);
    }
    // The job keeps the user it carries; another one is taken only as a new
    // job's would be.
    const char* uploadedUser = uploaded.User() ? uploaded.User() : "";
    const std::string user = oldUser == uploadedUser ? oldUser : MgrJobUser(session, uploadedUser);
    if (user != uploadedUser) {
        // Read once more from the bytes that will be stored.
        uploaded.SetUser(user.c_str());
        if (!uploaded.Save() || !nrMakePlain(uploaded) || !uploaded.Load()) {
            session.Response(MGR_FAILED, 1334);
            return false;
        }
    }

    // The description replaced whole, the task table beside it made anew
    // only when the count changes: the road keeps both and puts them back
    // when anything fails.
    auto document = std::make_shared<nrCJob>();
    document->TakeDocument(uploaded);
    auto folder = std::make_shared<std::string>();
    auto change = std::make_shared<MgrChange>("job " + std::to_string(handle));
    change->Document(handle);
    if (rebuild)
        change->Tasks(handle, false, false, false, false);
    change
        ->Step([document, handle, restart, rebuild](MgrTurn& turn) {
            TheNetworkManager& manager = turn.manager;
            TheJobManager* job = turn.job;
            nrCJob* record = job->job;
            // Servers working on the job refuse a replace, but for a
            // suspended job whose servers only finish the blocks they had:
            // its table is kept, and those blocks stay theirs while the work
            // stays as it was; blocks of work since changed are ended and
            // redone (its servers take the new description when it is
            // handed to them again).
            const bool finishingBlocks = job->ServersRunning() != 0;
            if (finishingBlocks && (restart || !(record->Flags() & NRJOB_SUSPENDED)))
                return turn.Refuse(MGR_FAILED, 1333);
            const std::string oldName = job->Name();
            const std::string oldGroup = job->AssignedGroup();
            const int oldCount = CurrentTaskCount(*job);
            nrTaskManager* tasks = job->tasks;
            // The document takes the record's place, its task table aside.
            record->TakeDocument(*document);
            if (!record->LoadKeepingTasks() || record->Handle() != handle)
                return turn.Refuse(MGR_FAILED, 1334);
            // The job's name names its folder and identifies it in the
            // queue: a new name must be one another job does not have.
            const char* newName = record->Name() ? record->Name() : "";
            if (strcasecmp(oldName.c_str(), newName) != 0 && manager.JobCollection.HasJob(newName))
                return turn.Refuse(MGR_FAILED, 1334);
            // The task table is the manager's: a document never sets it.
            // Its count decides only whether the table is kept or made anew.
            const int newCount = record->Job()->NumberTasks;
            if (newCount < 0 || (tasks != nullptr && tasks->TaskCount() > 0 && newCount <= 0))
                return turn.Refuse(MGR_FAILED, 1760, newCount, oldName.c_str(), oldCount);
            // (The table changed since the request looked at it: sent again,
            // the request looks once more.)
            if ((tasks != nullptr && newCount != oldCount) != rebuild)
                return turn.Refuse(MGR_FAILED, 1767, ("job " + std::to_string(handle)).c_str());
            if (rebuild) {
                if (finishingBlocks)
                    return turn.Refuse(MGR_FAILED, 1333);
                if (newCount > TheJobManager::kMaxAnnouncedTasks)
                    return turn.Refuse(MGR_FAILED, 1761, newCount, TheJobManager::kMaxAnnouncedTasks);
                for (int number = 1; number <= newCount; ++number) {
                    tagJOBTASKS row{};
                    row.State = NR_TASK_WAITING;
                    row.Task = static_cast<uint32_t>(number);
                    if (!turn.tasks->AddTask(&row))
                        return turn.Refuse(MGR_FAILED, 1762, newCount);
                }
                record->Job()->NumberTasks = newCount;
                record->Job()->TasksCompleted = 0;
                record->ResetFlag(NRJOB_COMPLETE);
            }
            if (oldGroup != job->AssignedGroup()) {
                if (finishingBlocks)
                    return turn.Refuse(MGR_FAILED, 1333);
                nrJServerList& servers = record->Servers();
                while (servers.Count() > 0)
                    record->DelServer(servers[0].SrvHandle);
            }
            return true;
        })
        .Then([restart, folder](MgrTurn& turn) {
            TheJobManager* job = turn.job;
            job->EndBlocksOfReplacedDescription();
            job->ContentChanged();
            // A new description is tried afresh: every server gets its tries
            // again, and a job that had failed waits again.
            job->GiveRetriesAgain();
            job->FlushJobState();
            turn.manager.UpdateClients(UPDATE_JOB, job->HandleStr());
            *folder = job->jobFolder;
            if (restart)
                job->RestartJob();
            job->dependencyWarned = false;
            turn.manager.UpdateClients(UPDATE_JOB_REREAD, job->HandleStr());
        });
    if (!MgrMakeChange(session, change))
        return false;
    if (user != oldUser)
        MgrRememberCreator(session, user, folder->c_str());
    session.Response(MGR_OK_VALUE, 1254);
    return false;
}

// ---- changes queued for the main loop ----

bool MgrSetJobState(ManagerTCPSession& session, const MgrJobHandles& jobs)
{
    const uint32_t handle = jobs.job;
    const bool suspend = ReadNumber(session.parser.extraWord) != 0;
    GChanges* change = new GChanges(GChanges::CHANGE_JOB_STATE);
    change->JobHandle = handle;
    change->SetFlag(suspend);
    if (session.sysLog)
        session.sysLog->Log(NRLOG_INFO, "%s Job command received from %s.", suspend ? "Suspend" : "Resume",
                            session.ClientName());
    return MgrQueueChange(session, change);
}

bool MgrSetJobDescription(ManagerTCPSession& session, const MgrJobHandles&)
{
    std::string text;
    if (!TextAfterThirdWord(session.parser.Data(), text)) {
        session.Response(MGR_BAD_ARGUMENT, 1346);
        return false;
    }
    uint32_t handle;
    if (!MgrReadJobHandle(session, session.parser.valueWord, handle) || !MgrMayChangeJob(session, handle))
        return false;
    // The record keeps 255 characters of a description.
    if (text.size() > GChanges::DATA_SIZE - 1)
        text.resize(GChanges::DATA_SIZE - 1);
    GChanges* change = new GChanges(GChanges::CHANGE_JOB_DESCRIPTION);
    change->JobHandle = handle;
    if (!change->SetText(text.c_str())) {
        delete change;
        session.Response(MGR_BAD_ARGUMENT, 1346);
        return false;
    }
    return MgrQueueChange(session, change);
}

bool MgrSetJobFlags(ManagerTCPSession& session, const MgrJobHandles& jobs)
{
    GChanges* change = new GChanges(GChanges::CHANGE_JOB_FLAGS);
    change->JobHandle = jobs.job;
    change->SetValue(ReadUnsigned(session.parser.extraWord));
    return MgrQueueChange(session, change);
}

bool MgrSetJobServerCount(ManagerTCPSession& session, const MgrJobHandles& jobs)
{
    GChanges* change = new GChanges(GChanges::CHANGE_JOB_SERVER_COUNT);
    change->JobHandle = jobs.job;
    change->SetValue(ReadUnsigned(session.parser.extraWord));
    return MgrQueueChange(session, change);
}

// ---- direct changes under JobLock ----

bool MgrSetJobDependencies(ManagerTCPSession& session, const MgrJobHandles& jobs)
{
    TheNetworkManager* manager = session.manager;
    const uint32_t handle = jobs.job;
    nrCJobDependency list;
    if (!MgrReadSetDocument(session, list, MGR_FAILED, 1487))
        return false;
    if (!list.Load()) {
        session.Response(MGR_FAILED, 1486);
        return false;
    }
    std::vector<unsigned int> handles;
    for (int i = 0; i < list.Count(); ++i)
        handles.push_back(list[i]);

    // Kept on disk, so a restart does not let the job run before the jobs it
    // waits for.
    WakeOnExit wake{manager};
    auto change = std::make_shared<MgrChange>("job " + std::to_string(handle));
    change->Description(handle)
        .Step([handles](MgrTurn& turn) {
            nrCJob* record = turn.job->job;
            while (record->Dependencies().Count() > 0)
                record->DelDependency(record->Dependencies()[0]);
            for (unsigned int other : handles)
                if (record->AddDependency(other) < 0)
                    throw std::bad_alloc();
            return true;
        })
        .Then([](MgrTurn& turn) {
            turn.job->dependencyWarned = false;
            turn.manager.UpdateClients(UPDATE_JOB, turn.job->HandleStr());
            turn.manager.UpdateClients(UPDATE_JOB_DEPENDENCIES, turn.job->HandleStr());
        });
    if (MgrMakeChange(session, change))
        session.Response(MGR_OK_VALUE, 1254);
    return false;
}

bool MgrChangeDependency(ManagerTCPSession& session, const MgrJobHandles& jobs, bool add)
{
    const uint32_t other = jobs.other;
    auto change = std::make_shared<MgrChange>("job " + std::to_string(jobs.job));
    change->Description(jobs.job)
        .Step([other, add](MgrTurn& turn) {
            if (!turn.manager.JobCollection.HasJob(other))
                return turn.Refuse(MGR_NOT_FOUND, add ? 1384 : 1293);
            if (add && turn.job->job->AddDependency(other) < 0)
                throw std::bad_alloc();
            if (!add)
                turn.job->job->DelDependency(other);
            return true;
        })
        .Then([](MgrTurn& turn) {
            turn.manager.UpdateClients(UPDATE_JOB, turn.job->HandleStr());
            turn.manager.UpdateClients(UPDATE_JOB_DEPENDENCIES, turn.job->HandleStr());
        });
    if (MgrMakeChange(session, change))
        session.Response(MGR_OK, 1254);
    return false;
}

bool MgrSetJobPriority(ManagerTCPSession& session, const MgrJobHandles& jobs)
{
    TheNetworkManager* manager = session.manager;
    const uint32_t handle = jobs.job;
    // Clients write the priority as an unsigned 32-bit number ("%u"), so a
    // negative priority arrives as its 32-bit two's complement.
    long priority = ReadNumber(session.parser.extraWord);
    if (priority > INT_MAX && priority <= static_cast<long>(UINT32_MAX))
        priority = static_cast<int32_t>(static_cast<uint32_t>(priority));
    if (priority > INT_MAX)
        priority = INT_MAX;
    if (priority < INT_MIN)
        priority = INT_MIN;
    const int value = static_cast<int>(priority);

    WakeOnExit wake{manager};
    auto change = std::make_shared<MgrChange>("job " + std::to_string(handle));
    change->Description(handle)
        .Step([handle, value](MgrTurn& turn) {
            if (!turn.manager.JobCollection.SetPriority(handle, value))
                return turn.Refuse(MGR_NOT_FOUND, 1293);
            return true;
        })
        .Then([](MgrTurn& turn) {
            // Queue order, job changed, then the new priority.
            turn.manager.UpdateClients(UPDATE_QUEUE_ORDER, nullptr);
            turn.manager.UpdateClients(UPDATE_JOB, turn.job->HandleStr());
            char text[64];
            std::snprintf(text, sizeof text, "%s %d", turn.job->HandleStr(), turn.job->job->Priority());
            turn.manager.UpdateClients(UPDATE_JOB_PRIORITY, text);
        });
    if (MgrMakeChange(session, change))
        session.Response(MGR_OK, 1254);
    return false;
}

bool MgrSetJobAlerts(ManagerTCPSession& session, const MgrJobHandles& jobs)
{
    TheNetworkManager* manager = session.manager;
    const uint32_t handle = jobs.job;
    nrCNotifyData document;
    if (!MgrReadSetDocument(session, document, MGR_FAILED, 1343))
        return false;
    tag_NotifyData alerts{};
    if (!document.Load(alerts)) {
        session.Response(MGR_FAILED, 1342);
        return false;
    }

    // Kept on disk, so the alerts survive a restart of the manager.
    WakeOnExit wake{manager};
    auto change = std::make_shared<MgrChange>("job " + std::to_string(handle));
    change->Description(handle)
        .Step([alerts](MgrTurn& turn) {
            tag_NotifyData copy = alerts;
            turn.job->job->SetNotifications(copy);
            return true;
        })
        .Then([](MgrTurn& turn) { turn.manager.UpdateClients(UPDATE_JOB, turn.job->HandleStr()); });
    if (MgrMakeChange(session, change))
        session.Response(MGR_OK_VALUE, 1254);
    return false;
}

bool MgrSetJobArchive(ManagerTCPSession& session, const MgrJobHandles& jobs)
{
    TheNetworkManager* manager = session.manager;
    const uint32_t handle = jobs.job;
    const uint32_t operation = ReadUnsigned(session.parser.extraWord);
    if (operation > 2) {
        session.Response(MGR_BAD_ARGUMENT, 1006);
        return false;
    }

    // Each is a change on the road: answered once it is on disk, or
    // refused with its cause, the queue and the archive as they were.
    WakeOnExit wake{manager};
    std::shared_ptr<MgrChange> change;
    MgrOutcome refusal;
    {
        SimpleLockGuard guard(manager->JobLock);
        // Restoring and deleting change a job of the archive: its owner's
        // or an administrator's request only (archiving a queued job was
        // checked).
        if (operation != 1 && !MgrMayChangeArchivedJob(session, handle))
            return false;
        switch (operation) {
        case 0:
            change = manager->LoadJobArchive(handle, refusal);
            break;
        case 1:
            change = manager->ArchiveJob(handle);
            break;
        default:
            change = manager->DelArchivedJob(handle, refusal);
            break;
        }
    }
    if (!change) {
        session.ResponseText(refusal.code, "%s", refusal.text.c_str());
        return false;
    }
    if (MgrMakeChange(session, change))
        session.Response(MGR_OK, 1254);
    return false;
}

bool MgrSetResetTask(ManagerTCPSession& session, const MgrJobHandles& jobs)
{
    TheNetworkManager* manager = session.manager;
    const uint32_t handle = jobs.job;
    const long number = ReadNumber(session.parser.extraWord);

    // The task table with the task reset takes the job's place; its state
    // block goes into the job log, so that a restart keeps the reset.
    WakeOnExit wake{manager};
    auto change = std::make_shared<MgrChange>("job " + std::to_string(handle));
    change->Tasks(handle, true, true, false, true, 1293)
        .Step([number](MgrTurn& turn) {
            nrTaskManager* tasks = turn.tasks;
            const int index =
                number > 0 && number <= UINT32_MAX ? tasks->FindTask(static_cast<unsigned int>(number)) : -1;
            if (index < 0 || index >= tasks->TaskCount() || !tasks->ResetTask(static_cast<unsigned int>(number)))
                return turn.Refuse(MGR_NOT_FOUND, 1293);
            return true;
        })
        .Then([](MgrTurn& turn) {
            turn.job->ContentChanged();
            turn.manager.UpdateClients(UPDATE_JOB, turn.job->HandleStr());
            turn.manager.UpdateClients(UPDATE_JOB_REREAD, turn.job->HandleStr());
        });
    if (MgrMakeChange(session, change))
        session.Response(MGR_OK, 1254);
    return false;
}

bool MgrSetTaskMetadata(ManagerTCPSession& session, const MgrJobHandles& jobs)
{
    const uint32_t handle = jobs.job;
    MgrSetUpload upload;
    if (!MgrReadSetUpload(session, MGR_FAILED, upload))
        return false;
    auto comp = std::make_shared<g_Comp>();
    if (!comp->Decompress(upload.data.get(), upload.size)) {
        session.Response(MGR_FAILED, 1332);
        return false;
    }
    upload.data.reset();

    // The table the text gives takes the job's place whole; its state block
    // goes into the job log.
    auto change = std::make_shared<MgrChange>("job " + std::to_string(handle));
    change->Tasks(handle, true, true, false, true)
        .Step([comp](MgrTurn& turn) {
            turn.tasks->UpdateState(static_cast<const char*>(comp->Data()));
            return true;
        })
        .Then([](MgrTurn& turn) { turn.job->ContentChanged(); });
    if (MgrMakeChange(session, change))
        session.Response(MGR_OK_VALUE, 1254);
    return false;
}

bool MgrSetTaskNames(ManagerTCPSession& session, const MgrJobHandles& jobs)
{
    const uint32_t handle = jobs.job;
    // Whole entries only; the count against the job's tasks is checked once
    // the job is found.
    const int count = session.parser.DataSize();
    if (count > 0 && count % static_cast<int>(kTaskNameRecordSize) != 0) {
        session.Response(MGR_FAILED, 1326);
        return false;
    }
    MgrSetUpload upload;
    if (!MgrReadSetUpload(session, MGR_FAILED, upload))
        return false;
    auto names = std::make_shared<MgrSetUpload>(std::move(upload));

    // The table with the new names takes the job's place once their file is
    // written; names that cannot be stored leave the job's as they were.
    auto change = std::make_shared<MgrChange>("job " + std::to_string(handle));
    change->Tasks(handle, true, false, true, false)
        .Step([names](MgrTurn& turn) {
            nrTaskManager* tasks = turn.tasks;
            const size_t entries = names->size / kTaskNameRecordSize;
            if (entries > static_cast<size_t>(tasks->TaskCount()))
                return turn.Refuse(MGR_FAILED, 1326);
            if (!tasks->SetRawTaskNames(names->data.get(), names->size))
                return turn.Refuse(MGR_FAILED, 1508);
            return true;
        })
        .Then([](MgrTurn& turn) { turn.job->ContentChanged(); });
    if (MgrMakeChange(session, change))
        session.Response(MGR_OK_VALUE, 1254);
    return false;
}
