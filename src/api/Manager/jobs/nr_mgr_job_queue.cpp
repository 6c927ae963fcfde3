// nr_mgr_job_queue.cpp: the job queue: handles, creating and reloading
// jobs, the active queue, dependencies, the walk for work, the job lists and
// the completion upkeep. Every operation runs with JobLock held by the
// caller (SuspendAll takes it itself).

#include "nr_mgr_job_queue.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <typeinfo>
#include <vector>
#include <cstdlib>
#include <memory>

#include "nr_api_log.h"
#include "nr_job.h"
#include "nr_job_table.h"
#include "nr_list_text.h"
#include "nr_message_text.h"
#include "nr_lists.h"
#include "nr_mgr.h"
#include "nr_mgr_changes.h"
#include "nr_mgr_job.h"
#include "nr_mgr_job_disk.h"
#include "nr_mgr_read_ahead.h"
#include "nr_mgr_road.h"
#include "nr_mgr_server.h"
#include "nr_mgr_srvcoll.h"
#include "nr_mgr_update.h"
#include "nr_plugin.h"
#include "nr_server.h"
#include "nr_srvgroup.h"
#include "nr_task.h"

namespace {

// How often the main loop looks for jobs that no server offers to run.
constexpr unsigned int kUnservedCheckMs = 2000;
// The first look waits until the servers of the last run have had time to
// register again: until then they are absent and offer nothing.
constexpr unsigned int kUnservedStartGraceMs = 15000;

}  // namespace

TheJobCollection::TheJobCollection(TheNetworkManager* owner) : manager(owner) {}

TheJobCollection::~TheJobCollection()
{
    m_queue.clear();
    m_inQueue.clear();
    for (TheJobManager* job : m_jobs) delete job;
    m_jobs.clear();
    m_inJobs.clear();
}

uint32_t TheJobCollection::NewJobHandle()
{
    uint32_t h = 0;
    for (;;) {
        const uint32_t high = static_cast<uint32_t>(rand()) << 16;
        const uint32_t low = static_cast<uint32_t>(rand());
        h = (high + h + low) & 0x7FFFFFFFu;
        if (h == 0 || HasJob(h)) continue;
        if (manager != nullptr && manager->ArchivedJobs.FindJob(h) >= 0) continue;
        return h;
    }
}

TheJobManager* TheJobCollection::CreateNewJob(nrCJob* record, bool takeDocument, bool unpublished)
{
    if (record == nullptr) return nullptr;
    std::unique_ptr<TheJobManager> job(new (std::nothrow) TheJobManager(manager));
    if (!job) return nullptr;
    const uint32_t handle = NewJobHandle();
    record->SetHandle(handle);
    errno = 0;
    if (job->Init(record, nullptr, unpublished) && job->Start(record, handle, takeDocument)) return job.release();
    // Only a job that got as far as its folder has anything to remove.
    const int cause = errno;
    if (job->jobFolder[0] != 0) job->Destroy();
    errno = cause;
    return nullptr;
}

TheJobManager* TheJobCollection::CreateNewJob(const char* path)
{
    if (path == nullptr) return nullptr;
    nrCJob record;
    if (!record.LoadJob(path)) return nullptr;
    return CreateNewJob(&record);
}

TheJobManager* TheJobCollection::ReloadJob(const char* path, bool unpublished)
{
    if (path == nullptr) return nullptr;
    // The description is read once; its text is what the job's record rests
    // as afterwards (see Add), instead of a print of the tree read from it.
    MgrReadDescription read;
    MgrDescriptionReader::Read(path, read, MgrOfferedPlugins(manager != nullptr ? manager->PluginManager() : nullptr));
    if (read.result != MgrReadDescription::Result::Read) return nullptr;
    return ReloadJob(read, unpublished);
}

TheJobManager* TheJobCollection::ReloadJob(MgrReadDescription& read, bool unpublished)
{
    if (read.record == nullptr) return nullptr;
    std::unique_ptr<TheJobManager> job(new (std::nothrow) TheJobManager(manager));
    if (!job) return nullptr;
    // The record was read only to make the job: the plain plug-in's job
    // takes it as it was loaded (resting as its text, unless it names an
    // offered plug-in), another plug-in reads it as its document.
    nrCJob* record = read.record.get();
    if (!job->Init(record, &read.folder, unpublished) ||
        !job->Start(record, NRJOB_NO_HANDLE, true, &read.record, read.plain))
        return nullptr;
    if (job->tasks != nullptr) job->tasks->ResetAssigned();
    // The reader read the log of the job's folder; a job that lives in
    // another folder (its record names another handle) has its own read.
    if (!read.logPath.empty() && read.logPath == job->logPath)
        job->ApplyJobLogState(read.log, true);
    else
        job->LoadJobState();
    return job.release();
}

bool TheJobCollection::InQueue(TheJobManager* job) const
{
    return m_inQueue.count(job) != 0;
}

void TheJobCollection::Add(TheJobManager* job)
{
    if (job == nullptr) return;
    if (m_inJobs.insert(job).second) {
        m_jobs.push_back(job);
        m_cards.Join(job);
    }
    Activate(job);
    // A queued job's document rests as its text until a request or a save
    // needs it: the parsed form is many times its size.
    job->RestRecord();
}

void TheJobCollection::Activate(TheJobManager* job)
{
    if (job == nullptr || job->job == nullptr) return;
    if (job->job->Complete()) return;
    if (m_inQueue.insert(job).second) m_queue.push_back(job);
    if (!m_sortHeld) SortQueue();
    job->activated = true;
    TakeOverGroupServers(job);
}

void TheJobCollection::TakeOverGroupServers(TheJobManager* job)
{
    if (manager == nullptr) return;
    const char* groupName = job->AssignedGroup();
    if (groupName[0] == 0) return;
    nrCServerGroup group;
    if (!manager->GetServerGroup(groupName, group) || !group.CanSuspendExisting()) return;

    TheServerCollection& servers = manager->ServerCollection;
    for (int i = 0; i < servers.Count(); ++i) {
        TheServerManager* server = servers[i];
        if (server == nullptr || !server->IsAvailable()) continue;
        if (!group.HasServer(server->Name())) continue;
        const uint32_t current = server->Task.CurJob();
        if (current == NRJOB_NO_HANDLE) continue;
        TheJobManager* other = GetJob(current);
        if (other == nullptr || other == job) continue;

        bool takeOver = false;
        if (job->getActualPriority() < other->getActualPriority()) {
            takeOver = true;
        } else {
            const char* otherGroupName = other->AssignedGroup();
            if (otherGroupName[0] == 0) {
                takeOver = true;
            } else if (strcasecmp(otherGroupName, groupName) != 0) {
                nrCServerGroup otherGroup;
                takeOver = manager->GetServerGroup(otherGroupName, otherGroup) &&
                           !otherGroup.HasServer(server->Name());
            }
        }
        if (!takeOver) continue;
        nrSysLog::GlobalLog(NRLOG_DEBUG, "Suspending current job on %s for server group job.",
                            server->Name() ? server->Name() : "");
        other->FailServer(server, false);
        job->AddServerToJob(server, true, true);
        other->ClearServer(server);
    }
}

void TheJobCollection::Suspend(TheJobManager* job)
{
    if (m_inQueue.erase(job) == 0) return;
    m_queue.remove(job);
    SortQueue();
}

void TheJobCollection::SuspendAll()
{
    if (manager == nullptr) return;
    SimpleLockGuard guard(manager->JobLock);
    for (TheJobManager* job : m_jobs) {
        job->SuspendJob();
        job->SaveState(false);
        Suspend(job);
    }
}

void TheJobCollection::Delete(uint32_t handle)
{
    auto it = std::find_if(m_jobs.begin(), m_jobs.end(),
                           [handle](TheJobManager* job) { return job->Handle() == handle; });
    if (it == m_jobs.end()) return;
    TheJobManager* job = *it;
    job->DeleteJob();
    m_cards.Leave(job);
    m_jobs.erase(it);
    m_inJobs.erase(job);
    if (m_inQueue.erase(job) != 0) m_queue.remove(job);
    delete job;
}

TheJobManager* TheJobCollection::GetJob(uint32_t handle)
{
    for (TheJobManager* job : m_jobs) {
        if (job->job != nullptr && job->Handle() == handle) return job;
    }
    return nullptr;
}

bool TheJobCollection::HasJob(uint32_t handle)
{
    return GetJob(handle) != nullptr;
}

bool TheJobCollection::HasJob(const char* name)
{
    if (name == nullptr) return false;
    for (TheJobManager* job : m_jobs) {
        if (job->job != nullptr && strcasecmp(job->Name(), name) == 0) return true;
    }
    return false;
}

bool TheJobCollection::HasGlobalJobs()
{
    for (TheJobManager* job : m_queue) {
        // A failed job takes no server: it keeps none from a group's job.
        if (job->CheckJobComplete() || job->HasFailed()) continue;
        if (job->AssignedGroup()[0] == 0) return true;
    }
    return false;
}

bool TheJobCollection::HasDependents(TheJobManager* job)
{
    if (job == nullptr || job->job == nullptr) return false;
    bool blocked = false;
    nrJobDepend& depends = job->job->Dependencies();
    for (int i = 0; i < depends.Count() && !blocked; ++i) {
        TheJobManager* other = GetJob(depends[i]);
        if (other != nullptr && other->job != nullptr && !other->job->Complete()) blocked = true;
    }
    if (job->job->Flags() & NRJOB_HASDEPENDENCIES) return blocked;
    if (!blocked) return false;
    // A dependency the job does not declare with its flag is warned about
    // once and let through that time.
    if (!job->dependencyWarned) {
        if (job->managerLog) job->managerLog->Log(NRLOG_WARNING, 1146, job->Name());
        job->dependencyWarned = true;
        return false;
    }
    return true;
}

bool TheJobCollection::IsThereWork(TheServerManager* server, TheServerTask* task)
{
    // First the jobs the server can run as it is, in queue order; only then
    // the jobs it failed on and would have to be given a retry for, so that
    // a failing job does not hold the server while others wait.
    for (const bool retries : {false, true}) {
        for (TheJobManager* job : m_queue) {
            if (job->FailedOn(server) != retries) continue;
            if (job->CheckJobComplete() || HasDependents(job)) continue;
            if (job->IsThereWork(server, task)) return true;
        }
    }
    return false;
}

bool TheJobCollection::IsThereAnyWork()
{
    for (TheJobManager* job : m_queue) {
        if (!HasDependents(job) && job->IsThereAnyWork()) return true;
    }
    return false;
}

namespace {

// Sorts the jobs into queue order (the order stays) and takes one row of
// each.
template <class Row>
void QueueRows(std::list<TheJobManager*>& jobs, MgrJobCards& cards, std::vector<Row>& rows)
{
    SortInQueueOrder(jobs);
    cards.Unordered();
    rows.resize(jobs.size());
    size_t i = 0;
    for (TheJobManager* job : jobs) job->ShortList(rows[i++]);
}

// The rows go in at once: the list's block grows once, not every 50 rows.
template <class List, class Row>
void FillList(std::list<TheJobManager*>& jobs, MgrJobCards& cards, List& list)
{
    std::vector<Row> rows;
    QueueRows(jobs, cards, rows);
    if (!rows.empty()) list.Add(rows.data(), static_cast<int>(rows.size()));
}

}  // namespace

void TheJobCollection::CreateJobList(std::vector<tag_QvlJobList>& rows)
{
    SortInQueueOrder(m_jobs, rows);
    m_cards.Unordered();
}

void TheJobCollection::CreateJobList(nrJobListRows& rows)
{
    SortInQueueOrder(m_jobs, m_cards.Order(m_jobs), manager, rows);
}

void TheJobCollection::CreateJobList(nrCJobList& list)
{
    std::vector<tag_QvlJobList> rows;
    CreateJobList(rows);
    if (!rows.empty()) list.Add(rows.data(), static_cast<int>(rows.size()));
}

void TheJobCollection::CreateJobList(nrCJobhList& list)
{
    FillList<nrCJobhList, tag_QvlJobhList>(m_jobs, m_cards, list);
}

void TheJobCollection::CreateJobList(nrCJobWList& list)
{
    FillList<nrCJobWList, tag_QvlJobWList>(m_jobs, m_cards, list);
}

void TheJobCollection::WriteJobTable(std::string& out, const tag_GMAC* server)
{
    // Into queue order from the jobs' cards, as the job list sorts: the
    // sort by the jobs themselves visits every job's records in each of
    // its many comparisons.
    {
        nrJobListRows order;
        SortInQueueOrder(m_jobs, m_cards.Order(m_jobs), manager, order);
    }
    out.reserve(out.size() + m_jobs.size() * 192);
    nrWriteJobTableHead(out);
    tag_QvlJobTable row;
    for (TheJobManager* job : m_jobs) {
        job->ShortList(row, server);
        nrWriteJobTableRow(row, out);
    }
}

void TheJobCollection::RemoveDependencies(uint32_t handle)
{
    for (TheJobManager* job : m_jobs) {
        if (job->job == nullptr || job->job->FindDependency(handle) < 0) continue;
        job->job->DelDependency(handle);
        if (manager != nullptr) {
            manager->UpdateClients(UPDATE_JOB, job->HandleStr());
            manager->UpdateClients(UPDATE_JOB_DEPENDENCIES, job->HandleStr());
        }
    }
}

void TheJobCollection::SaveAllStates(bool notifyClients)
{
    for (TheJobManager* job : m_jobs) {
        if (!job->stateChanged) continue;
        job->SaveState(notifyClients);
        // Nothing but hand-outs since the last block: it holds the table.
        const bool held = job->stateLogged && job->taskLinesSinceBlock == 0 && job->job != nullptr &&
                          job->loggedFlags == job->job->Flags();
        if (!held) job->FlushJobState();
    }
}

void TheJobCollection::RemoveServer(TheServerManager* server, bool remove)
{
    for (TheJobManager* job : m_jobs) job->RemoveServer(server, remove);
}

void TheJobCollection::ClearServer(TheServerManager* server)
{
    for (TheJobManager* job : m_jobs) job->ClearServer(server);
}

int TheJobCollection::LogUnservedJobs()
{
    if (manager == nullptr) return 0;
    // A suspended or failed job waits for no server. A job made through the
    // node tree is suspended while it is being made: created with a
    // placeholder plug-in, its documents pushed after, set waiting last.
    std::vector<TheJobManager*> waiting;
    for (TheJobManager* job : m_queue)
        if ((!job->unservedLogged || !job->scheduleLogged) && job->job != nullptr && job->jobLog != nullptr &&
            !job->job->Complete() && !(job->job->Flags() & NRJOB_SUSPENDED) &&
            (job->tasks == nullptr || !job->tasks->IsJobComplete()) && !job->HasFailed())
            waiting.push_back(job);
    if (waiting.empty()) return 0;

    // What the registered servers offer, read once for all the jobs, and
    // whether each may work now (its weekly schedule, its hold); a server
    // that is absent (gone down, or not back since the manager's start)
    // offers nothing.
    struct Offer {
        NRAPI_DESCRIPTOR descriptor;
        bool available;
        std::string server;
    };
    std::vector<Offer> offered;
    {
        SimpleLockGuard guard(manager->ServerLock);
        TheServerCollection& servers = manager->ServerCollection;
        for (int i = 0; i < servers.Count(); ++i) {
            TheServerManager* server = servers[i];
            if (server == nullptr || server->RowState() == SRVROW_ABSENT) continue;
            const bool available = server->IsAvailable();
            const char* name = server->Name();
            for (int p = 0; p < server->PluginCount(); ++p) {
                NRAPI_DESCRIPTOR descriptor;
                if (server->GetPlugin(p, descriptor))
                    offered.push_back({descriptor, available, name != nullptr ? name : ""});
            }
        }
    }
    int written = 0;
    for (TheJobManager* job : waiting) {
        const char* name = job->job->PluginName() ? job->job->PluginName() : "";
        const uint32_t version = job->job->PluginVersion();
        std::string outside;   // the servers that offer it, none of them free now
        bool served = false;
        bool availableNow = false;
        for (const Offer& offer : offered) {
            if (!nrDescriptorMatches(offer.descriptor, name, version)) continue;
            served = true;
            availableNow = availableNow || offer.available;
            if (!offer.available && (", " + outside + ", ").find(", " + offer.server + ", ") == std::string::npos)
                outside += (outside.empty() ? "" : ", ") + offer.server;
        }
        // A job error without a task or server: every client that shows the
        // job's last error or its error entries sees it.
        if (!served && !job->unservedLogged) {
            MgrWriteJobErrorEntries(job->jobLog, nullptr, "", nrMessageText(1722, name, version).c_str());
            job->unservedLogged = true;
            ++written;
        } else if (served && !availableNow && !job->scheduleLogged) {
            // Why the job waits: its servers may not work now. The manager's
            // log says it beside "not started yet".
            const std::string text = nrMessageText(1730, job->Name(), name, version, outside.c_str());
            MgrWriteJobErrorEntries(job->jobLog, nullptr, "", text.c_str());
            if (job->managerLog) job->managerLog->Log(NRLOG_INFO, 1730, job->Name(), name, version, outside.c_str());
            job->scheduleLogged = true;
            ++written;
        }
    }
    return written;
}

void TheJobCollection::WatchUnservedJobs()
{
    if (!m_unservedChecked) {
        m_unservedChecked = true;
        m_unservedCheck.limit = kUnservedStartGraceMs;
        m_unservedCheck.StartTimer();
        return;
    }
    if (!m_unservedCheck.IsTimeout()) return;
    m_unservedCheck.limit = kUnservedCheckMs;
    m_unservedCheck.StartTimer();
    LogUnservedJobs();
}

bool TheJobCollection::JobCompleteMaintenance()
{
    tag_GTIME now{};
    gGetLocalTime(&now);
    return JobCompleteMaintenance(now);
}

bool TheJobCollection::JobCompleteMaintenance(const tag_GTIME& now)
{
    if (manager == nullptr) return false;
    const tagManagerSettings& settings = manager->Settings();
    for (TheJobManager* job : m_jobs) {
        if (job->job == nullptr || job->jobData == nullptr) continue;
        const uint32_t flags = job->job->Flags();
        if (!job->job->Complete()) {
            if (!(flags & NRJOB_SUSPENDED) && job->activated && !job->startAnnounced) {
                if (job->managerLog) job->managerLog->Log(NRLOG_INFO, 1512, job->Name());
                job->activated = false;
            }
            continue;
        }
        if (job->archiveFailed || (flags & NRJOB_LEAVEINQUEUE)) continue;

        // Whole days since the job ended, across months and years.
        const unsigned int days = MgrWholeDaysBetween(job->jobData->Ended, now);
        const uint32_t handling = settings.DefJobHandling > 4 ? 3 : settings.DefJobHandling;
        const bool archiveBySetting = handling == NRJOBHANDLING_ARCHIVE ||
                                      (handling == NRJOBHANDLING_ARCHIVE_AFTER_DAYS && settings.ArchiveDays <= days);
        const bool deleteBySetting = handling == NRJOBHANDLING_DELETE ||
                                     (handling == NRJOBHANDLING_DELETE_AFTER_DAYS && settings.DeleteDays <= days);
        bool deleteByJob = false;
        bool archiveByJob = false;
        bool ownTimer = false;
        if (job->RecordVersion() > 229) {
            deleteByJob = (flags & NRJOB_DELETEWHENDONE) ||
                          ((flags & NRJOB_DELETEAFTERDAYS) && job->DeleteDays() <= days);
            archiveByJob = (flags & NRJOB_ARCHIVEWHENDONE) ||
                           ((flags & NRJOB_ARCHIVEAFTERDAYS) && job->ArchiveDays() <= days);
            ownTimer = (flags & (NRJOB_DELETEAFTERDAYS | NRJOB_ARCHIVEAFTERDAYS)) != 0;
        }
        // A description that failed is written again by the folder's upkeep
        // (nr_mgr_job_disk.h), not at every pass.
        if (job->stateChanged && !MgrFolderFileFails(*job, job->xmlPath)) job->SaveState(false);

        bool handOver = false;
        bool archive = false;
        if (deleteByJob) {
            if (job->managerLog) job->managerLog->Log(NRLOG_INFO, 1477, job->Name());
            handOver = true;
        } else if (archiveByJob) {
            handOver = archive = true;
        } else if (ownTimer) {
            handOver = false;
        } else if (deleteBySetting) {
            if (job->managerLog) job->managerLog->Log(NRLOG_INFO, 1477, job->Name());
            handOver = true;
        } else if (archiveBySetting) {
            handOver = archive = true;
        }
        if (!handOver) continue;

        // The main loop removes the job, or archives it, on the road.
        GChanges* change = new (std::nothrow) GChanges(archive ? GChanges::CHANGE_NONE : GChanges::CHANGE_DELETE_JOB);
        if (change == nullptr) return false;
        change->JobHandle = job->Handle();
        if (archive) {
            try {
                change->Change = manager->ArchiveJob(job->Handle());
            } catch (const std::bad_alloc&) {
                delete change;
                return false;
            }
            // Handed over once: a job whose archive is refused (the road
            // logs why) stays in the queue, and the upkeep leaves it alone.
            job->archiveFailed = true;
        }
        manager->QueueChange(change);
        return true;
    }
    return false;
}
