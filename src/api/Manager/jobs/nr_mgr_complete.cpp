// nr_mgr_complete.cpp: the end of a job's life in the manager: marking it
// complete, moving its files into the archive folder, releasing it on its
// servers and removing its folder.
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

ssize_t ReadSome(int fd, char* data, size_t size)
{
    for (;;) {
        const ssize_t n = ::read(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        return n;
    }
}

// Fills the buffer as far as the file goes; the count read, -1 on error.
ssize_t ReadFull(int fd, char* data, size_t size)
{
    size_t got = 0;
    while (got < size) {
        const ssize_t n = ReadSome(fd, data + got, size - got);
        if (n < 0) return -1;
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

// Copies `from` into the new file `to` (which must not exist) and flushes
// it to the disk.
bool CopyNew(const char* from, const char* to)
{
    gFd in(::open(from, O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) return false;
    struct stat info {};
    if (::fstat(in.get(), &info) != 0) return false;
    gFd out(::open(to, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, info.st_mode & 0777));
    if (out.get() < 0) return false;
    std::vector<char> buffer(65536);
    for (;;) {
        const ssize_t n = ReadSome(in.get(), buffer.data(), buffer.size());
        if (n < 0) return false;
        if (n == 0) break;
        if (!gWriteAll(out.get(), buffer.data(), static_cast<size_t>(n))) return false;
    }
    if (::fsync(out.get()) != 0) return false;
    return out.reset();
}

// True when both files hold the same bytes.
bool SameContent(const char* a, const char* b)
{
    gFd fa(::open(a, O_RDONLY | O_CLOEXEC));
    gFd fb(::open(b, O_RDONLY | O_CLOEXEC));
    if (fa.get() < 0 || fb.get() < 0) return false;
    struct stat sa {}, sb {};
    if (::fstat(fa.get(), &sa) != 0 || ::fstat(fb.get(), &sb) != 0 || sa.st_size != sb.st_size) return false;
    std::vector<char> ba(65536), bb(65536);
    for (;;) {
        const ssize_t na = ReadFull(fa.get(), ba.data(), ba.size());
        const ssize_t nb = ReadFull(fb.get(), bb.data(), bb.size());
        if (na < 0 || nb < 0 || na != nb) return false;
        if (na == 0) return true;
        if (std::memcmp(ba.data(), bb.data(), static_cast<size_t>(na)) != 0) return false;
    }
}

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

bool MgrMoveFile(const char* from, const char* to)
{
    if (from == nullptr || to == nullptr) return false;
    struct stat info {};
    if (::lstat(from, &info) != 0 || S_ISDIR(info.st_mode)) return false;
    // An existing target is never overwritten by a copy; a rename replaces
    // it as the system does.
    if (::rename(from, to) == 0) return true;
    if (::lstat(to, &info) == 0) return false;

    const std::string temp = std::string(to) + ".part";
    ::unlink(temp.c_str());
    if (!CopyNew(from, temp.c_str()) || !SameContent(from, temp.c_str()) || ::rename(temp.c_str(), to) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    if (::unlink(from) != 0) {
        // The source cannot go: the copy is taken back so that the file
        // exists once only.
        ::unlink(to);
        return false;
    }
    return true;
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

bool TheJobManager::AutoArchive()
{
    if (job == nullptr || jobFolder[0] == 0) return false;
    const std::string archiveDir = MgrArchiveDir(systemPath);
    char head[16];
    std::snprintf(head, sizeof(head), "%08X ", Handle());
    std::string folder = archiveDir + head + Name();
    if (archiveDir.empty() || (!gIsFile(folder.c_str()) && ::mkdir(folder.c_str(), 0775) != 0)) {
        if (managerLog) managerLog->Log(NRLOG_ERROR, 1475, Name());
        archiveFailed = true;
        return false;
    }
    folder += '/';
    if (managerLog) managerLog->Log(NRLOG_INFO, 1476, Name());

    // The job log is closed first: destroying it writes every pending line,
    // so nothing is appended to the file while it moves.
    const std::string logFile = logPath;
    delete jobLog;
    jobLog = nullptr;

    std::vector<std::pair<std::string, std::string>> moved;
    bool ok = true;
    for (const std::string& file : PlainFiles(jobFolder)) {
        char base[256];
        char ext[256];
        gSplitPath(file.c_str(), nullptr, base, ext);
        const std::string target = folder + base + ext;
        if (!MgrMoveFile(file.c_str(), target.c_str())) {
            if (managerLog) {
                managerLog->SystemError();
                managerLog->Log(NRLOG_ERROR, 1640, file.c_str(), target.c_str());
            }
            ok = false;
            break;
        }
        moved.emplace_back(file, target);
    }

    std::string reopen = logFile;
    if (!ok) {
        // The job stays whole in its folder: what was moved goes back, and
        // the upkeep leaves the job alone from now on.
        for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
            if (!MgrMoveFile(it->second.c_str(), it->first.c_str()) && managerLog)
                managerLog->Log(NRLOG_ERROR, 1640, it->second.c_str(), it->first.c_str());
        }
        archiveFailed = true;
    } else if (!logFile.empty()) {
        // Lines written until the job is removed go to the archived log.
        char base[256];
        char ext[256];
        gSplitPath(logFile.c_str(), nullptr, base, ext);
        reopen = folder + base + ext;
    }
    if (!reopen.empty()) {
        jobLog = new (std::nothrow) nrSysLog();
        if (jobLog != nullptr) {
            jobLog->Init(reopen.c_str(), nullptr);
            jobLog->SetFlags(nullptr);
            jobLog->SetMaxLogSize(0);
            jobLog->SetHoldOnFailure(true);
        }
    }
    // The archive's listing takes the job's row from the record, not from
    // a parse of its description (which holds the job's details).
    if (ok && manager != nullptr) manager->RememberArchivedRow(folder + Name() + ".xml", *job);
    return ok;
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
