// nr_mgr_clone.cpp: cloning a queued job into a new job, and the list of
// software modules the manager reports about itself.
//
// CloneJob runs in the requesting session's thread with JobLock held by its
// caller; GetModuleInfo takes JobLock itself (its caller must not hold it).

#include <cstdio>
#include <cstring>
#include <string>

#include "g_util.h"
#include "nr_api.h"
#include "nr_api_log.h"
#include "nr_api_res.h"
#include "nr_job.h"
#include "nr_lists.h"
#include "nr_mgr.h"
#include "nr_mgr_job.h"
#include "nr_mgr_job_queue.h"
#include "nr_mgr_update.h"
#include "nr_module_info.h"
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

uint32_t TheNetworkManager::CloneJob(TheJobManager* source, const char* user)
{
    if (source == nullptr || source->job == nullptr || source->xmlPath[0] == 0) return QV_NO_JOB;
    nrSysLog* log = SysLog();

    // The description file is made current first: the clone is made from it.
    source->SaveState(false);
    TheJobManager* clone = JobCollection.CreateNewJob(source->xmlPath);
    if (clone == nullptr || clone->job == nullptr) {
        if (clone != nullptr) DiscardNewJob(clone);
        return QV_NO_JOB;
    }

    const std::string description = std::string(Text(1234)) + " " + source->Name();
    clone->job->SetDescription(description.c_str());
    if (user != nullptr)
        clone->job->SetUser(user);
    if (!CopyTasks(*source, *clone)) {
        if (log) log->Log(NRLOG_ERROR, 1371);
        DiscardNewJob(clone);
        return QV_NO_JOB;
    }
    // No server works on the clone: tasks the source had out on servers
    // wait in the clone, or they would never run there.
    if (clone->tasks != nullptr) {
        clone->tasks->ResetAssigned();
        // Its state log holds its tasks from the start, as a new job's does.
        clone->FlushJobState();
    }

    if (source->archivePath[0] != 0 && gIsFile(source->archivePath) &&
        !g_copy(source->archivePath, clone->archivePath)) {
        if (log) log->Log(NRLOG_ERROR, 1071, source->archivePath);
        // Nothing of a clone that was not made stays behind, so no half-made
        // job turns up at the next start.
        DiscardNewJob(clone);
        return QV_NO_JOB;
    }

    if (!AddJobToQueue(clone, true)) {
        DiscardNewJob(clone);
        return QV_NO_JOB;
    }
    const uint32_t handle = clone->Handle();
    const std::string handleText = clone->HandleStr();
    UpdateClients(UPDATE_JOB, handleText.c_str());
    UpdateClients(UPDATE_JOB_NEW, handleText.c_str());
    return handle;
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
