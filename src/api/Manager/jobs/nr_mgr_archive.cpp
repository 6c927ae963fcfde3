// nr_mgr_archive.cpp: the job archive as the "set jobarchive" request and
// the completion upkeep use it: a queued job into the archive folder, an
// archived job back into the queue, an archived job's folder deleted. Each
// is a change on the one road (nr_mgr_road.h), which saves it, or puts back
// what it had done and answers the cause.
//
// LoadJobArchive and DelArchivedJob run in the requesting session's
// thread with JobLock held by the caller; the archive scans inside them do
// not take it again. An archived job's description comes from a file: its
// name is checked before it becomes part of a path, and a restore never
// puts a second job with a handle already in the queue. A restore is made
// from a copy of the archived folder (its files linked where one file
// system holds both), in a hidden folder of the jobs folder: the archive
// is left as it is until the road has the job in the queue.

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "nr_api_log.h"
#include "nr_job.h"
#include "nr_lists.h"
#include "nr_message_text.h"
#include "nr_mgr.h"
#include "nr_mgr_archive.h"
#include "nr_mgr_job.h"
#include "nr_mgr_job_queue.h"
#include "nr_mgr_road.h"
#include "nr_mgr_wire.h"
#include "nr_mgr_work.h"
#include "nr_path.h"

namespace {

// Characters a job name never holds (the rule of new jobs).
constexpr const char* kBadNameChars = "\\/:*?\"<>|";

// A name that can be the tail of a job folder's name: not empty, none of the
// characters new job names may not hold (so no path separator), not "." or
// "..".
bool UsableName(const std::string& name)
{
    return !name.empty() && name.find_first_of(kBadNameChars) == std::string::npos && name != "." &&
           name != "..";
}

std::string Subject(uint32_t handle)
{
    return "job " + std::to_string(handle);
}

// A refusal with the text of a message, also written to the manager's log.
template <typename... Args>
std::shared_ptr<MgrChange> Refuse(MgrOutcome& refusal, nrSysLog* log, int code, int id, Args... args)
{
    refusal.code = code;
    refusal.text = nrMessageText(id, args...);
    if (log != nullptr)
        log->Log(NRLOG_ERROR, "%s", refusal.text.c_str());
    return nullptr;
}

}  // namespace

std::shared_ptr<MgrChange> TheNetworkManager::ArchiveJob(uint32_t handle)
{
    auto change = std::make_shared<MgrChange>(Subject(handle));
    change->ArchiveJob(handle);
    return change;
}

std::shared_ptr<MgrChange> TheNetworkManager::LoadJobArchive(uint32_t handle, MgrOutcome& refusal)
{
    nrSysLog* log = SysLog();
    ArchivedJobs.Reset();
    if (!ScanJobs(&ArchivedJobs, false))
        return Refuse(refusal, nullptr, MGR_NOT_FOUND, 1293);
    const int index = ArchivedJobs.FindJob(handle);
    if (index < 0) {
        if (log) log->Log(NRLOG_ERROR, 1468, handle);
        return Refuse(refusal, nullptr, MGR_NOT_FOUND, 1293);
    }
    const tag_QvlArchJobList& row = ArchivedJobs[index];
    const std::string name(row.Name, strnlen(row.Name, sizeof(row.Name)));
    if (!UsableName(name))
        return Refuse(refusal, log, MGR_FAILED, 1657, handle, name.c_str());
    if (JobCollection.HasJob(handle))
        return Refuse(refusal, log, MGR_FAILED, 1655, handle);
    nrSystemPath* paths = SystemPath();
    const std::string archive = MgrArchiveDir(paths);
    const std::string jobs = paths != nullptr && paths->JobDir() != nullptr ? paths->JobDir() : "";
    if (archive.empty() || jobs.empty())
        return Refuse(refusal, nullptr, MGR_NOT_FOUND, 1293);
    const std::string from = MgrJobFolderName(archive, handle, name);
    const std::string copy = MgrUnpublishedFolder(jobs, handle);

    // A copy of the archived folder, in the hidden folder of a job being
    // made (what a stop left there before goes first).
    MgrRemoveJobFolder(copy, log, NRLOG_ERROR);
    const int cause = MgrCopyJobFiles(from, copy);
    if (cause != 0)
        return Refuse(refusal, log, MGR_FAILED, 1853, name.c_str(), from.c_str(), std::strerror(cause));
    if (log) log->Log(NRLOG_DEBUG, 1073, name.c_str());
    const std::string description = copy + "/" + name + ".xml";
    TheJobManager* job = JobCollection.ReloadJob(description.c_str(), true);
    if (job == nullptr || job->job == nullptr || job->Handle() != handle) {
        if (job != nullptr)
            MgrDiscardJob(job);
        else
            MgrRemoveJobFolder(copy, log, NRLOG_ERROR);
        return Refuse(refusal, log, MGR_FAILED, 1074, (from + "/" + name + ".xml").c_str());
    }
    // The restored job is complete as a rule; it stays in the queue until
    // someone removes it. Its description says so before it has its name.
    job->job->SetFlag(NRJOB_LEAVEINQUEUE);
    int written = 0;
    if (!job->SaveState(false, &written)) {
        const std::string path = job->xmlPath;
        MgrDiscardJob(job);
        return Refuse(refusal, nullptr, MGR_FAILED, 1853, name.c_str(), path.c_str(), std::strerror(written));
    }
    auto change = std::make_shared<MgrChange>(Subject(handle));
    // The job is in the queue, its folder named, before the archived one is
    // set aside.
    change->AddJob(job).RemoveFolder(from, name, 1854);
    return change;
}

bool TheNetworkManager::ArchivedJob(uint32_t handle, std::string& folder, std::string& user)
{
    ArchivedJobs.Reset();
    if (!ScanJobs(&ArchivedJobs, false)) return false;
    const int index = ArchivedJobs.FindJob(handle);
    if (index < 0) return false;
    const tag_QvlArchJobList& row = ArchivedJobs[index];
    const std::string name(row.Name, strnlen(row.Name, sizeof(row.Name)));
    if (!UsableName(name)) {
        if (nrSysLog* log = SysLog()) log->Log(NRLOG_ERROR, 1657, handle, name.c_str());
        return false;
    }
    folder = MgrJobFolderName(MgrArchiveDir(SystemPath()), handle, name);
    user.assign(row.User, strnlen(row.User, sizeof(row.User)));
    return true;
}

std::shared_ptr<MgrChange> TheNetworkManager::DelArchivedJob(uint32_t handle, MgrOutcome& refusal)
{
    std::string folder, user;
    // A description whose handle or name does not match its folder's name
    // names a folder that is not there: the road finds nothing to delete.
    if (!ArchivedJob(handle, folder, user))
        return Refuse(refusal, nullptr, MGR_NOT_FOUND, 1293);
    // The whole folder goes, its hidden files (the creator facts) too: a
    // folder left with only those would never be empty for the next scan.
    auto change = std::make_shared<MgrChange>(Subject(handle));
    change->RemoveFolder(folder, folder.substr(folder.rfind('/') + 10), 1857);
    return change;
}
