// The "set" requests on jobs: a job's whole description, its state,
// description text, flags and server count (queued for the main loop), its
// dependencies, priority, alerts, archive operation, one task's reset, and
// its task state and task names (changed at once under JobLock).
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

// The job of the handle with its task table; nullptr after answering 404
// with message 1293 when the queue has no such job, or 500 with message 1509
// when the job has no task table. The caller holds JobLock.
TheJobManager* JobWithTasks(ManagerTCPSession& session, uint32_t handle)
{
    TheJobManager* job = session.manager->JobCollection.GetJob(handle);
    if (job == nullptr) {
        session.Response(MGR_NOT_FOUND, 1293);
        return nullptr;
    }
    if (job->tasks == nullptr) {
        session.Response(MGR_FAILED, 1509);
        return nullptr;
    }
    return job;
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

    SimpleLockGuard guard(manager->JobLock);
    const uint32_t handle = uploaded.Handle();
    TheJobManager* job = QueuedJob(session, handle);
    if (job == nullptr || !MgrMayChangeJob(session, *job))
        return false;
    // The job keeps the user it carries; another one is taken only as a new
    // job's would be.
    const std::string oldUser = job->job->User() ? job->job->User() : "";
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
    // Servers working on the job refuse a replace, but for a suspended job
    // whose servers only finish the blocks they had: its table is kept and
    // their blocks stay theirs (its servers take the new description when
    // it is handed to them again).
    const bool finishingBlocks = job->ServersRunning() != 0;
    if (finishingBlocks && (restart || !(job->job->Flags() & NRJOB_SUSPENDED))) {
        session.Response(MGR_FAILED, 1333);
        return false;
    }
    // The job's name names its folder and identifies it in the queue: a
    // new name must be one another job does not have.
    const std::string oldName = job->Name();
    const char* newName = uploaded.Name() ? uploaded.Name() : "";
    if (strcasecmp(oldName.c_str(), newName) != 0 && manager->JobCollection.HasJob(newName)) {
        session.Response(MGR_FAILED, 1334);
        return false;
    }

    nrCJob* record = job->job;
    nrTaskManager* tasks = job->tasks;
    // The task table is the manager's: a document never sets it. Its count
    // decides only whether the table is kept or made anew.
    const int oldCount = tasks != nullptr && tasks->TaskCount() > 0 ? tasks->TaskCount() : record->Job()->NumberTasks;
    const int newCount = uploaded.Job()->NumberTasks;
    if (newCount < 0 || (tasks != nullptr && tasks->TaskCount() > 0 && newCount <= 0)) {
        session.Response(MGR_FAILED, 1760, newCount, job->Name(), oldCount);
        return false;
    }
    const bool rebuild = tasks != nullptr && newCount != oldCount;
    if (finishingBlocks && rebuild) {
        session.Response(MGR_FAILED, 1333);
        return false;
    }
    if (rebuild && newCount > TheJobManager::kMaxAnnouncedTasks) {
        session.Response(MGR_FAILED, 1761, newCount, TheJobManager::kMaxAnnouncedTasks);
        return false;
    }
    const std::string oldGroup = job->AssignedGroup();

    // What the record and the table held, for a change that cannot be
    // completed: memory, job log and description stay as they were.
    // (The record's tree itself, which the new document replaces, is taken
    // over below, not copied.)
    nrXml previous;
    const tag_XmlJob previousData = *record->Job();
    std::vector<tagQvlJobServer> previousServers;
    for (int i = 0; i < record->Servers().Count(); ++i)
        previousServers.push_back(record->Servers()[i]);
    std::vector<tagJOBTASKS> previousRows;
    std::vector<tag_nrTaskName> previousNames;
    const auto restore = [&] {
        record->TakeDocument(previous);
        record->LoadKeepingTasks();
        *record->Job() = previousData;
        nrJServerList& servers = record->Servers();
        servers.Reset();
        if (!previousServers.empty())
            servers.Add(previousServers.data(), static_cast<int>(previousServers.size()));
        if (rebuild && tasks != nullptr) {
            tasks->DeleteAll();
            for (tagJOBTASKS& row : previousRows)
                tasks->AddTask(&row);
            if (!previousNames.empty() && tasks->AllocTaskNames(static_cast<int>(previousNames.size()))) {
                std::memcpy(static_cast<void*>(tasks->GetTaskNames()), previousNames.data(),
                            previousNames.size() * sizeof(tag_nrTaskName));
                tasks->TerminateTaskNames();
            }
        }
        // The job list shows the record as it is again.
        MgrFillJobCard(*job);
    };

    // The queued record takes the new document, its task table aside.
    previous.TakeDocument(*record);
    record->TakeDocument(uploaded);
    if (!record->LoadKeepingTasks() || record->Handle() != handle) {
        restore();
        session.Response(MGR_FAILED, 1334);
        return false;
    }
    if (rebuild) {
        bool made = true;
        try {
            previousRows.reserve(static_cast<size_t>(tasks->TaskCount()));
            for (int i = 0; i < tasks->TaskCount(); ++i)
                previousRows.push_back(tasks->At(i));
            if (tasks->TaskNamesCount() > 0 && tasks->GetTaskNames() != nullptr) {
                const tag_nrTaskName* first = tasks->GetTaskNames();
                previousNames.assign(first, first + tasks->TaskNamesCount());
            }
        } catch (const std::bad_alloc&) {
            made = false;
        }
        if (made) {
            tasks->DeleteAll();
            for (int number = 1; made && number <= newCount; ++number) {
                tagJOBTASKS row{};
                row.State = NR_TASK_WAITING;
                row.Task = static_cast<uint32_t>(number);
                made = tasks->AddTask(&row);
            }
        }
        if (!made) {
            restore();
            session.Response(MGR_FAILED, 1762, newCount);
            return false;
        }
        record->Job()->NumberTasks = newCount;
        record->Job()->TasksCompleted = 0;
        record->ResetFlag(NRJOB_COMPLETE);
    }
    if (finishingBlocks && oldGroup != job->AssignedGroup()) {
        restore();
        session.Response(MGR_FAILED, 1333);
        return false;
    }
    if (oldGroup != job->AssignedGroup()) {
        nrJServerList& servers = record->Servers();
        while (servers.Count() > 0)
            record->DelServer(servers[0].SrvHandle);
    }

    // On disk first: the description, then the state block that a reload
    // reads the table from. Only then is the change made and answered.
    int cause = 0;
    if (!job->SaveState(false, &cause)) {
        restore();
        session.Response(MGR_FAILED, 1763, job->Name(), job->xmlPath, std::strerror(cause));
        return false;
    }
    job->ResetAssignedKeepingBlocksInWork();
    job->ContentChanged();
    // A new description is tried afresh: every server gets its tries again,
    // and a job that had failed waits again.
    job->GiveRetriesAgain();
    job->FlushJobState();
    manager->UpdateClients(UPDATE_JOB, job->HandleStr());
    if (user != oldUser)
        MgrRememberCreator(session, user, job->jobFolder);
    if (restart)
        job->RestartJob();
    job->dependencyWarned = false;
    session.Response(MGR_OK_VALUE, 1254);
    manager->UpdateClients(UPDATE_JOB_REREAD, job->HandleStr());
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

    WakeOnExit wake{manager};
    SimpleLockGuard guard(manager->JobLock);
    TheJobManager* job = QueuedJob(session, handle);
    if (job == nullptr)
        return false;
    nrCJob* record = job->job;
    std::vector<unsigned int> before;
    for (int i = 0; i < record->Dependencies().Count(); ++i)
        before.push_back(record->Dependencies()[i]);
    const auto replaceWith = [record](auto& handles, int count) {
        while (record->Dependencies().Count() > 0)
            record->DelDependency(record->Dependencies()[0]);
        for (int i = 0; i < count; ++i)
            record->AddDependency(handles[i]);
    };
    replaceWith(list, list.Count());
    // Kept on disk, so a restart does not let the job run before the jobs it
    // waits for; a list that cannot be kept is not taken.
    int cause = 0;
    if (!job->SaveState(false, &cause)) {
        replaceWith(before, static_cast<int>(before.size()));
        session.Response(MGR_FAILED, 1763, job->Name(), job->xmlPath, std::strerror(cause));
        return false;
    }
    job->dependencyWarned = false;
    session.Response(MGR_OK_VALUE, 1254);
    manager->UpdateClients(UPDATE_JOB, job->HandleStr());
    manager->UpdateClients(UPDATE_JOB_DEPENDENCIES, job->HandleStr());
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

    WakeOnExit wake{manager};
    SimpleLockGuard guard(manager->JobLock);
    TheJobManager* job = QueuedJob(session, handle);
    if (job == nullptr)
        return false;
    const int before = job->job->Priority();
    if (!manager->JobCollection.SetPriority(handle, static_cast<int>(priority))) {
        session.Response(MGR_NOT_FOUND, 1293);
        return false;
    }
    // Answered once the priority is on disk; one that cannot be kept is put
    // back.
    int cause = 0;
    if (!job->SaveState(false, &cause)) {
        manager->JobCollection.SetPriority(handle, before);
        session.Response(MGR_FAILED, 1763, job->Name(), job->xmlPath, std::strerror(cause));
        return false;
    }
    session.Response(MGR_OK, 1254);
    // Queue order, job changed, then the new priority: the job's own update
    // is sent here, so saving its state sent no second one.
    manager->UpdateClients(UPDATE_QUEUE_ORDER, nullptr);
    manager->UpdateClients(UPDATE_JOB, job->HandleStr());
    char text[64];
    std::snprintf(text, sizeof text, "%s %d", job->HandleStr(), job->job->Priority());
    manager->UpdateClients(UPDATE_JOB_PRIORITY, text);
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

    WakeOnExit wake{manager};
    SimpleLockGuard guard(manager->JobLock);
    TheJobManager* job = QueuedJob(session, handle);
    if (job == nullptr)
        return false;
    tag_NotifyData before = job->job->Job()->Alerts;
    job->job->SetNotifications(alerts);
    // Kept on disk, so the alerts survive a restart of the manager; alerts
    // that cannot be kept are not taken.
    int cause = 0;
    if (!job->SaveState(false, &cause)) {
        job->job->SetNotifications(before);
        session.Response(MGR_FAILED, 1763, job->Name(), job->xmlPath, std::strerror(cause));
        return false;
    }
    session.Response(MGR_OK_VALUE, 1254);
    manager->UpdateClients(UPDATE_JOB, job->HandleStr());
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

    WakeOnExit wake{manager};
    SimpleLockGuard guard(manager->JobLock);
    // Restoring and deleting change a job of the archive: its owner's or an
    // administrator's request only (archiving a queued job was checked).
    if (operation != 1 && !MgrMayChangeArchivedJob(session, handle))
        return false;
    bool done = false;
    switch (operation) {
    case 0:
        done = manager->LoadJobArchive(handle);
        break;
    case 1:
        done = manager->ArchiveJob(handle);
        break;
    default:
        done = manager->DelArchivedJob(handle);
        break;
    }
    if (done)
        session.Response(MGR_OK, 1254);
    else
        session.Response(MGR_NOT_FOUND, 1293);
    return false;
}

bool MgrSetResetTask(ManagerTCPSession& session, const MgrJobHandles& jobs)
{
    TheNetworkManager* manager = session.manager;
    const uint32_t handle = jobs.job;
    const long number = ReadNumber(session.parser.extraWord);

    WakeOnExit wake{manager};
    SimpleLockGuard guard(manager->JobLock);
    TheJobManager* job = manager->JobCollection.GetJob(handle);
    nrTaskManager* tasks = job != nullptr ? job->tasks : nullptr;
    const int index = (tasks != nullptr && number > 0 && number <= UINT32_MAX)
                          ? tasks->FindTask(static_cast<unsigned int>(number))
                          : -1;
    if (index < 0 || index >= tasks->TaskCount() || !tasks->ResetTask(static_cast<unsigned int>(number))) {
        session.Response(MGR_NOT_FOUND, 1293);
        return false;
    }
    job->ContentChanged();
    session.Response(MGR_OK, 1254);
    manager->UpdateClients(UPDATE_JOB, job->HandleStr());
    manager->UpdateClients(UPDATE_JOB_REREAD, job->HandleStr());
    return false;
}

bool MgrSetTaskMetadata(ManagerTCPSession& session, const MgrJobHandles& jobs)
{
    TheNetworkManager* manager = session.manager;
    const uint32_t handle = jobs.job;
    MgrSetUpload upload;
    if (!MgrReadSetUpload(session, MGR_FAILED, upload))
        return false;
    g_Comp comp;
    if (!comp.Decompress(upload.data.get(), upload.size)) {
        session.Response(MGR_FAILED, 1332);
        return false;
    }
    upload.data.reset();

    SimpleLockGuard guard(manager->JobLock);
    TheJobManager* job = JobWithTasks(session, handle);
    if (job == nullptr)
        return false;
    job->tasks->UpdateState(static_cast<const char*>(comp.Data()));
    job->ContentChanged();
    job->FlushJobState();
    session.Response(MGR_OK_VALUE, 1254);
    return false;
}

bool MgrSetTaskNames(ManagerTCPSession& session, const MgrJobHandles& jobs)
{
    TheNetworkManager* manager = session.manager;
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

    SimpleLockGuard guard(manager->JobLock);
    TheJobManager* job = JobWithTasks(session, handle);
    if (job == nullptr)
        return false;
    nrTaskManager* tasks = job->tasks;
    const size_t entries = upload.size / kTaskNameRecordSize;
    if (entries > static_cast<size_t>(tasks->TaskCount())) {
        session.Response(MGR_FAILED, 1326);
        return false;
    }
    const bool named = tasks->SetRawTaskNames(upload.data.get(), upload.size);
    // Names that did not all arrive are a change all the same.
    job->ContentChanged();
    if (!named) {
        session.Response(MGR_FAILED, 1508);
        return false;
    }
    if (!tasks->SaveTaskFile()) {
        session.Response(MGR_FAILED, 1508);
        return false;
    }
    session.Response(MGR_OK_VALUE, 1254);
    return false;
}
