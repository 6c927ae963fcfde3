// nr_mgr_archive.cpp: the job archive as the "set jobarchive" request uses
// it: a queued job into the archive folder, an archived job back into the
// queue, an archived job's files deleted.
//
// All three run in the requesting session's thread with JobLock held by the
// caller; the archive scans inside them do not take it again. An archived
// job's description comes from a file: its name is checked before it becomes
// part of a path, a restore never puts a second job with a handle already in
// the queue, and a restore that cannot be completed puts the folder back
// into the archive, so the queue and the archive stay as they were.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "g_util.h"
#include "nr_api_log.h"
#include "nr_job.h"
#include "nr_lists.h"
#include "nr_mgr.h"
#include "nr_mgr_archive.h"
#include "nr_mgr_job.h"
#include "nr_mgr_job_queue.h"
#include "nr_mgr_update.h"
#include "nr_mgr_work.h"
#include "nr_path.h"

namespace {

// Characters a job name never holds (the rule of new jobs).
constexpr const char* kBadNameChars = "\\/:*?\"<>|";

bool Exists(const std::string& path)
{
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

// A name that can be the tail of a job folder's name: not empty, none of the
// characters new job names may not hold (so no path separator), not "." or
// "..".
bool UsableName(const std::string& name)
{
    return !name.empty() && name.find_first_of(kBadNameChars) == std::string::npos && name != "." &&
           name != "..";
}

std::string FolderName(uint32_t handle, const std::string& name)
{
    char head[16];
    std::snprintf(head, sizeof(head), "%08X ", handle);
    return head + name;
}

std::string WithSlash(const char* folder)
{
    std::string text = folder != nullptr ? folder : "";
    if (!text.empty() && text.back() != '/') text += '/';
    return text;
}

// The plain files (no folders) directly inside a folder, by name.
std::vector<std::string> PlainFileNames(const std::string& folder)
{
    std::vector<std::string> names;
    g_FindFile find;
    if (find.FindFirst((folder + "/*").c_str())) {
        do {
            if (!find.IsDir() && find.FileName() != nullptr) names.emplace_back(find.FileName());
        } while (find.FindNext());
    }
    // Names that start with a dot are files of the folder too.
    g_FindFile dotted;
    if (dotted.FindFirst((folder + "/.*").c_str())) {
        do {
            if (!dotted.IsDir() && dotted.FileName() != nullptr) names.emplace_back(dotted.FileName());
        } while (dotted.FindNext());
    }
    return names;
}

// Moves a job folder to a place where none exists (an empty folder there is
// taken away first). A rename when the two are on one file system; else the
// target folder is made and the plain files are moved one by one, and moved
// back when one of them cannot be. False, with everything where it was, on
// failure.
bool MoveJobFolder(const std::string& from, const std::string& to)
{
    struct stat info {};
    if (::lstat(from.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
    ::rmdir(to.c_str());
    if (Exists(to)) return false;
    if (::rename(from.c_str(), to.c_str()) == 0) return true;
    if (errno != EXDEV) return false;

    if (::mkdir(to.c_str(), 0775) != 0) return false;
    std::vector<std::pair<std::string, std::string>> moved;
    for (const std::string& name : PlainFileNames(from)) {
        const std::string source = from + "/" + name;
        const std::string target = to + "/" + name;
        if (!MgrMoveFile(source.c_str(), target.c_str())) {
            for (auto it = moved.rbegin(); it != moved.rend(); ++it) MgrMoveFile(it->second.c_str(), it->first.c_str());
            ::rmdir(to.c_str());
            return false;
        }
        moved.emplace_back(source, target);
    }
    // Sub-folders stay behind (as the archive's own move leaves them).
    ::rmdir(from.c_str());
    return true;
}

}  // namespace

bool TheNetworkManager::ArchiveJob(uint32_t handle)
{
    TheJobManager* job = JobCollection.GetJob(handle);
    if (job == nullptr) return false;
    const std::string handleText = job->HandleStr();
    if (!job->AutoArchive()) return false;
    JobCollection.Delete(handle);
    UpdateClients(UPDATE_JOB, handleText.c_str());
    UpdateClients(UPDATE_JOB_DELETED, handleText.c_str());
    return true;
}

bool TheNetworkManager::LoadJobArchive(uint32_t handle)
{
    nrSysLog* log = SysLog();
    ArchivedJobs.Reset();
    if (!ScanJobs(&ArchivedJobs, false)) return false;
    const int index = ArchivedJobs.FindJob(handle);
    if (index < 0) {
        if (log) log->Log(NRLOG_ERROR, 1468, handle);
        return false;
    }
    const tag_QvlArchJobList& row = ArchivedJobs[index];
    const std::string name(row.Name, strnlen(row.Name, sizeof(row.Name)));
    if (!UsableName(name)) {
        if (log) log->Log(NRLOG_ERROR, 1657, handle, name.c_str());
        return false;
    }
    if (JobCollection.HasJob(handle)) {
        if (log) log->Log(NRLOG_ERROR, 1655, handle);
        return false;
    }
    nrSystemPath* paths = SystemPath();
    const std::string archive = MgrArchiveDir(paths);
    const std::string jobs = WithSlash(paths != nullptr ? paths->JobDir() : nullptr);
    if (archive.empty() || jobs.empty()) return false;
    const std::string from = archive + FolderName(handle, name);
    const std::string to = jobs + FolderName(handle, name);
    if (!MoveJobFolder(from, to)) {
        if (log) {
            log->SystemError();
            log->Log(NRLOG_ERROR, 1656, from.c_str(), to.c_str());
        }
        return false;
    }
    if (log) log->Log(NRLOG_DEBUG, 1073, name.c_str());

    // What cannot enter the queue goes back where it came from.
    auto putBack = [&]() {
        if (!MoveJobFolder(to, from) && log) log->Log(NRLOG_ERROR, 1656, to.c_str(), from.c_str());
    };
    const std::string description = to + "/" + name + ".xml";
    TheJobManager* job = JobCollection.ReloadJob(description.c_str());
    if (job == nullptr || job->job == nullptr || job->Handle() != handle) {
        if (log) log->Log(NRLOG_ERROR, 1074, description.c_str());
        delete job;
        putBack();
        return false;
    }
    // The restored job is complete as a rule; it stays in the queue until
    // someone removes it.
    job->job->SetFlag(NRJOB_LEAVEINQUEUE);
    if (!AddJobToQueue(job, true)) {
        delete job;
        putBack();
        return false;
    }
    const std::string handleText = job->HandleStr();
    UpdateClients(UPDATE_JOB, handleText.c_str());
    UpdateClients(UPDATE_JOB_NEW, handleText.c_str());
    return true;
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
    folder = MgrArchiveDir(SystemPath()) + FolderName(handle, name);
    user.assign(row.User, strnlen(row.User, sizeof(row.User)));
    return true;
}

bool TheNetworkManager::DelArchivedJob(uint32_t handle)
{
    std::string folder, user;
    if (!ArchivedJob(handle, folder, user)) return false;
    // A description whose handle or name does not match its folder's name
    // names a folder that is not there: nothing was deleted.
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
    // The whole folder goes, its hidden files (the creator facts) too: a
    // folder left with only those would never be empty for the next scan.
    return MgrRemoveJobFolder(folder, SysLog(), NRLOG_ERROR);
}
