// nr_mgr_complete.cpp: the end of a job's life in the manager: marking it
// complete, releasing it on its servers and removing its folder. Archiving
// it is a change on the road (MgrChange::ArchiveJob, nr_mgr_road.h).
//
// Runs with JobLock held (main loop: reports, upkeep, change queue; session
// threads for the archive request).

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "g_fileio.h"
#include "g_thread.h"
#include "g_util.h"
#include "nr_api_log.h"
#include "nr_job.h"
#include "nr_mgr.h"
#include "nr_mgr_job.h"
#include "nr_mgr_job_queue.h"
#include "nr_mgr_server.h"
#include "nr_mgr_srvcoll.h"
#include "nr_mgr_update.h"
#include "nr_mgr_work.h"
#include "nr_path.h"
#include "nr_spath_imp.h"
#include "nr_plugin.h"
#include "nr_task.h"

namespace {

// The plain files of a folder (no folders, no dot entries), full paths.
std::vector<std::string> PlainFiles(const std::string& folder)
{
    std::vector<std::string> files;
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return files;
    while (struct dirent* entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        std::string path = folder;
        if (!path.empty() && path.back() != '/') path += '/';
        path += entry->d_name;
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0 || S_ISDIR(info.st_mode)) continue;
        files.push_back(path);
    }
    ::closedir(dir);
    return files;
}

}  // namespace

std::string MgrArchiveDir(nrSystemPath* paths)
{
    if (paths == nullptr) return std::string();
    std::string dir;
    if (auto* own = dynamic_cast<nrSPathImp*>(paths); own != nullptr && own->ArchiveDir() != nullptr)
        dir = own->ArchiveDir();
    if (dir.empty() && paths->NetDir() != nullptr && paths->NetDir()[0] != 0)
        dir = std::string(paths->NetDir()) + "Archive";
    if (!dir.empty() && dir.back() != '/') dir += '/';
    return dir;
}

bool TheJobManager::CheckJobComplete()
{
    if (job == nullptr) return false;
    if (job->Complete()) return true;
    if (!notStarted) {
        if (tasks == nullptr || !tasks->IsJobComplete()) return false;
        if (managerLog) managerLog->Log(NRLOG_INFO, 1107, Name());
        job->SetFlag(NRJOB_COMPLETE);
        if (jobData != nullptr) gGetLocalTime(&jobData->Ended);
        FlushJobState();
        if (jobLog) jobLog->Log(NRLOG_INFO, 1108);
        stateChanged = true;
        if (manager != nullptr) manager->SendNotification(this, handler, nullptr, MGR_NOTIFY_COMPLETION);
    }
    if (manager != nullptr) {
        manager->UpdateClients(UPDATE_JOB, HandleStr());
        manager->UpdateClients(UPDATE_JOB_COMPLETE, HandleStr());
    }
    if (handler != nullptr) handler->JobComplete();
    return true;
}

void TheJobManager::DeleteJob()
{
    if (manager != nullptr) {
        TheServerCollection& all = manager->ServerCollection;
        if (job != nullptr && !job->Complete() && servers != nullptr) {
            for (int i = 0; i < servers->Count(); ++i) {
                TheServerManager* server = all.FindServer((*servers)[i].SrvHandle);
                if (server != nullptr && server->DeleteJob(this)) g_sleepimp(0);
            }
        }
        // No server may keep pointing at a job that is going away, whether
        // the job was complete or the server is not in its list.
        for (int i = 0; i < all.Count(); ++i) {
            TheServerManager* server = all[i];
            if (server == nullptr || server->Task.Job != this) continue;
            server->Task.Reset();
        }
    }
    if (handler != nullptr) handler->DeleteJob();
    Destroy();
}

void TheJobManager::Destroy()
{
    if (manager != nullptr) manager->JobCollection.RemoveDependencies(job ? Handle() : NRJOB_NO_HANDLE);
    if (jobFolder[0] == 0) return;

    // The job log goes first, so that no pending line recreates its file.
    delete jobLog;
    jobLog = nullptr;

    MgrRemoveJobFolder(jobFolder, managerLog, NRLOG_DEBUG);
}

bool MgrRemoveJobFolder(const std::string& path, nrSysLog* log, unsigned int level)
{
    std::string folder = path;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0) return true;
    for (const std::string& file : PlainFiles(folder)) {
        if (::unlink(file.c_str()) != 0 && log) {
            log->SystemError();
            log->Log(level, 1089, file.c_str());
        }
    }
    if (::rmdir(folder.c_str()) != 0) {
        if (log) {
            log->SystemError();
            log->Log(level, 1090, folder.c_str());
        }
        return false;
    }
    return true;
}
