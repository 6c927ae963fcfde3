// nr_mgr_clone.cpp: cloning a queued job into a new job, and the list of
// software modules the manager reports about itself.
//
// CloneJob runs in the requesting session's thread with JobLock held by its
// caller and makes the clone in the hidden folder of a job being made; the
// session copies the attachment and the road gives the clone its name in
// the queue (nr_mgr_new.cpp). GetModuleInfo takes JobLock itself (its caller
// must not hold it).

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "g_util.h"
#include "nr_api.h"
#include "nr_api_log.h"
#include "nr_api_res.h"
#include "nr_job.h"
#include "nr_lists.h"
#include "nr_message_text.h"
#include "nr_mgr.h"
#include "nr_mgr_job.h"
#include "nr_mgr_job_queue.h"
#include "nr_mgr_road.h"
#include "nr_mgr_wire.h"
#include "nr_module_info.h"
#include "nr_path.h"
#include "nr_plugmgr.h"
#include "nr_task.h"

namespace {

const char* Text(int id)
{
    nrResourceMgr* resources = nrResManager();
    const char* text = resources != nullptr ? resources->GetString(id) : nullptr;
    return text != nullptr ? text : "";
}

// The clone takes the source's tasks: the records in their states (CopyTask
// takes the task lock) and the task names. The description file it was made
// from does not hold them: they live in the job's state log and its task-name
// file. False when the clone cannot hold them.
bool CopyTasks(TheJobManager& source, TheJobManager& clone)
{
    if (source.tasks == nullptr || source.tasks->TaskCount() == 0)
        return true;
    if (clone.tasks == nullptr)
        return false;
    clone.tasks->DeleteAll();
    for (int i = 0; i < source.tasks->TaskCount(); ++i) {
        tagJOBTASKS row{};
        if (source.tasks->CopyTask(i, &row) && !clone.tasks->AddTask(&row))
            return false;
    }
    const int names = source.tasks->TaskNamesCount();
    if (names > 0 && source.tasks->GetTaskNames() != nullptr) {
        if (!clone.tasks->SetRawTaskNames(source.tasks->GetTaskNames(),
                                          static_cast<size_t>(names) * sizeof(tag_nrTaskName)) ||
            !clone.tasks->SaveTaskFile())
            return false;
    }
    return true;
}

// Version of the manager's and the library's module records.
constexpr uint32_t kModuleVersionMajor = 2016;
constexpr uint32_t kModuleVersionBuild = 1727;
constexpr uint32_t kManagerModuleType = 3;

}  // namespace

TheJobManager* TheNetworkManager::CloneJob(TheJobManager* source, const char* user, MgrOutcome& refusal)
{
    refusal = MgrOutcome();
    if (source == nullptr || source->job == nullptr) {
        refusal.code = MGR_NOT_FOUND;
        refusal.text = nrMessageText(1293);
        return nullptr;
    }
    nrSysLog* log = SysLog();
    refusal.code = MGR_FAILED;
    refusal.text = nrMessageText(1371);

    // The clone is made from the source's record as it is in memory (its
    // tree brought up to date with its values), not from its file: the
    // source is not written for it.
    nrCJob record;
    bool copied = false;
    try {
        copied = source->job->Save();
        if (copied) {
            record.Copy(*source->job);
            copied = record.Load();
        }
    } catch (const std::bad_alloc&) {
        copied = false;
    } catch (const nrApiError&) {
        copied = false;
    }
    source->RestRecord();
    if (!copied)
        return nullptr;
    errno = 0;
    TheJobManager* clone = JobCollection.CreateNewJob(&record, true, true);
    if (clone == nullptr || clone->job == nullptr) {
        const int cause = errno != 0 ? errno : EIO;
        if (clone != nullptr)
            MgrDiscardJob(clone);
        const std::string jobs = SystemPath() != nullptr && SystemPath()->JobDir() ? SystemPath()->JobDir() : "";
        refusal.text = nrMessageText(1858, source->Name(), jobs.c_str(), std::strerror(cause));
        return nullptr;
    }

    const std::string description = std::string(Text(1234)) + " " + source->Name();
    clone->job->SetDescription(description.c_str());
    if (user != nullptr)
        clone->job->SetUser(user);
    if (!CopyTasks(*source, *clone)) {
        if (log) log->Log(NRLOG_ERROR, 1371);
        MgrDiscardJob(clone);
        return nullptr;
    }
    // No server works on the clone: tasks the source had out on servers
    // wait in the clone, or they would never run there.
    if (clone->tasks != nullptr) {
        clone->tasks->ResetAssigned();
        // Its state log holds its tasks from the start, as a new job's does.
        clone->FlushJobState();
    }
    // Its description is in its folder before the road names the folder.
    int cause = 0;
    if (!clone->SaveState(false, &cause)) {
        refusal.text = nrMessageText(1858, clone->Name(), clone->xmlPath, std::strerror(cause != 0 ? cause : EIO));
        MgrDiscardJob(clone);
        return nullptr;
    }
    refusal = MgrOutcome();
    return clone;
}

void TheNetworkManager::GetModuleInfo(nrCModuleInfoList& list)
{
    SimpleLockGuard guard(JobLock);

    tag_nrModuleInfo own;
    std::memset(&own, 0, sizeof(own));
    own.Type = kManagerModuleType;
    own.VersionMajor = kModuleVersionMajor;
    own.VersionBuild = kModuleVersionBuild;
    const tag_GSYSINFO& host = ManagerInfo().SystemInfo;
    std::snprintf(own.Name, sizeof(own.Name), "%.*s", static_cast<int>(strnlen(host.ComputerName, sizeof(host.ComputerName))),
                  host.ComputerName);
    std::snprintf(own.Platform, sizeof(own.Platform), "%s", "Linux");
    list.Add(&own, 1);

    tag_nrModuleInfo library;
    nrGetModuleInfo(library);
    list.Add(&library, 1);

    if (auto* plugins = dynamic_cast<nrPlugMgrImp*>(PluginManager())) plugins->GetModules(list);
}
