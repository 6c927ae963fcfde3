// nr_mgr_load.cpp: rebuilding the job queue from the job folders and the
// servers from their registration files, and the common entry of every job
// into the queue.
//
// At start-up everything runs in the caller's thread before any other
// manager thread exists. Later scans hold JobLock (taken here or by the
// caller, as the lock argument says).

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <new>
#include <string>
#include <unordered_set>
#include <vector>

#include "g_heaptrim.h"
#include "g_util.h"
#include "nr_api.h"
#include "nr_api_log.h"
#include "nr_job.h"
#include "nr_lists.h"
#include "nr_mgr.h"
#include "nr_mgr_job.h"
#include "nr_mgr_job_queue.h"
#include "nr_mgr_server.h"
#include "nr_mgr_srvcoll.h"
#include "nr_mgr_read_ahead.h"
#include "nr_mgr_work.h"
#include "nr_path.h"
#include "nr_task.h"
#include "nr_utf8_text.h"

namespace {

// Descriptions read ahead of the queue's load at most (see ScanJobs).
constexpr size_t kReadAheadWindow = 512;

// Column of the level tag in a job log line (time stamp and a blank first).
constexpr size_t kTagColumn = 20;

bool At(const std::string& line, const char* text)
{
    const size_t n = std::strlen(text);
    return line.size() >= kTagColumn + n && line.compare(kTagColumn, n, text) == 0;
}

// The names of the sub-folders of `folder` (which ends with its slash) in
// the order the system lists them, hidden names and "." and ".." left out,
// as a listing that asks for every entry whether it is a folder gives them;
// the entry's own type answers where the file system gives it (a scan of a
// queue of thousands of jobs spares as many file checks).
std::vector<std::string> SubFolders(const std::string& folder)
{
    std::vector<std::string> names;
    const std::string dir = folder.size() > 1 ? folder.substr(0, folder.size() - 1) : folder;
    if (folder.size() + 1 > 255) return names;
    DIR* stream = ::opendir(dir.c_str());
    if (stream == nullptr) return names;
    const char* slash = dir == "/" ? "" : "/";
    while (dirent* entry = ::readdir(stream)) {
        const char* name = entry->d_name;
        if (name[0] == '.') continue;   // ".", ".." and hidden names
        const std::string full = dir + slash + name;
        if (full.size() > 255) continue;
        bool isDir = entry->d_type == DT_DIR;
        if (entry->d_type == DT_UNKNOWN || entry->d_type == DT_LNK) {
            struct stat st;
            isDir = ::stat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        }
        if (isDir) names.emplace_back(name);
    }
    ::closedir(stream);
    return names;
}

// The completion lines of a job log written after its last complete state
// block, in file order.
std::vector<MgrLogCompletion> CompletionsAfterLastBlock(const char* path)
{
    MgrCompletionScanner scanner;
    FILE* file = std::fopen(path, "rb");
    if (file == nullptr) return {};
    // Read in pieces, without a buffer of the stream's own: a log of a large
    // job runs to many MiB.
    std::setvbuf(file, nullptr, _IONBF, 0);
    char chunk[65536];
    std::string line;
    size_t got = 0;
    while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
        size_t start = 0;
        for (size_t i = 0; i < got; ++i) {
            if (chunk[i] != '\n') continue;
            line.append(chunk + start, i - start);
            scanner.Line(line.data(), line.size());
            line.clear();
            start = i + 1;
        }
        line.append(chunk + start, got - start);
        // A short piece is the end (or an error): no read for nothing.
        if (got < sizeof chunk) break;
    }
    if (!line.empty()) scanner.Line(line.data(), line.size());
    std::fclose(file);
    return scanner.Take();
}

bool StartsWithHexDigit(const char* name)
{
    return name != nullptr && std::isxdigit(static_cast<unsigned char>(name[0])) != 0;
}

std::string WithSlash(const char* folder)
{
    std::string text = folder ? folder : "";
    if (text.empty() || text.back() != '/') text += '/';
    return text;
}

}  // namespace

void MgrCompletionScanner::Line(const char* text, size_t length)
{
    m_line.clear();
    for (size_t i = 0; i < length; ++i)
        if (text[i] != '\r') m_line.push_back(text[i]);
    if (At(m_line, "INF STA BEGIN")) {
        m_inBlock = true;
    } else if (At(m_line, "INF STA END:")) {
        // Only a block whose beginning was seen holds a whole table.
        if (m_inBlock) m_pending.clear();
        m_inBlock = false;
    } else if (!m_inBlock && At(m_line, "PRG TS:")) {
        unsigned int task = 0;
        unsigned int ms = 0;
        if (std::sscanf(m_line.c_str() + kTagColumn + 7, "%u TM:%u", &task, &ms) == 2)
            m_pending.push_back(MgrLogCompletion{task, ms});
    }
}

std::vector<MgrLogCompletion> MgrCompletionScanner::Take()
{
    std::vector<MgrLogCompletion> found;
    found.swap(m_pending);
    m_inBlock = false;
    return found;
}

int MgrReplayCompletions(TheJobManager& job)
{
    if (job.tasks == nullptr || job.logPath[0] == 0) return 0;
    std::vector<MgrLogCompletion> lines;
    if (job.logCompletionsRead) {
        lines.swap(job.logCompletions);
        job.logCompletionsRead = false;
    } else {
        lines = CompletionsAfterLastBlock(job.logPath);
    }
    if (lines.empty()) return 0;
    int changed = 0;
    {
        SimpleLockGuard guard(job.tasks->TaskLock());
        for (const MgrLogCompletion& done : lines) {
            const int index = job.tasks->FindTask(done.task);
            if (index < 0) continue;
            tagJOBTASKS* task = (*job.tasks)[index];
            if (task == nullptr || task->State == NR_TASK_COMPLETE) continue;
            task->State = NR_TASK_COMPLETE;
            task->Elapsed = done.ms;
            ++changed;
        }
    }
    if (changed > 0 && job.jobData != nullptr) {
        job.jobData->NumberTasks = job.tasks->TaskCount();
        job.jobData->TasksCompleted = job.tasks->CompletedCount();
        job.stateChanged = true;
    }
    return changed;
}

namespace {

// The name a job folder written before job names were made UTF-8 is known
// by now: its description reads its name with every byte that is not UTF-8
// taken as a Latin-1 character, cut to the record's name field, and the job
// keeps its folder under that name ("<8 hex digits> <name>/<name>.xxx").
// The files go first, then the folder; each step that already happened is
// skipped, so a start that stopped half way finishes the move the next
// time. True when the folder is under the new name; `dir` and `jobName`
// then name it.
bool MoveFolderToUtf8Name(const std::string& folder, const std::string& prefix, std::string& dir,
                          std::string& jobName, nrSysLog* log)
{
    char field[sizeof(tag_XmlJob::Name)];
    nrXml::CopyText(field, sizeof field, nrXmlSafeText(jobName).c_str());
    const std::string newName = field;
    if (newName.empty() || newName == jobName) return false;
    const std::string newDir = folder + prefix + newName;
    struct stat st;
    if (::lstat(newDir.c_str(), &st) == 0) {
        if (log) log->Log(NRLOG_ERROR, "Job folder %s is in the way of an older one of the same job.", newDir.c_str());
        return false;
    }
    std::vector<std::string> entries;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            const std::string entry = e->d_name;
            if (entry.size() > jobName.size() && entry.compare(0, jobName.size(), jobName) == 0 &&
                entry[jobName.size()] == '.')
                entries.push_back(entry);
        }
        ::closedir(d);
    }
    for (const std::string& entry : entries) {
        const std::string to = dir + "/" + newName + entry.substr(jobName.size());
        if (::rename((dir + "/" + entry).c_str(), to.c_str()) != 0) {
            if (log) {
                log->SystemError();
                log->Log(NRLOG_ERROR, "Job folder %s: a file could not take the job's UTF-8 name.", newDir.c_str());
            }
            return false;
        }
    }
    if (::rename(dir.c_str(), newDir.c_str()) != 0) {
        if (log) {
            log->SystemError();
            log->Log(NRLOG_ERROR, "Job folder %s could not take the job's UTF-8 name.", newDir.c_str());
        }
        return false;
    }
    if (log) log->Log(NRLOG_INFO, "Job folder renamed to %s: the job's name is now written in UTF-8.", newDir.c_str());
    dir = newDir;
    jobName = newName;
    return true;
}

}  // namespace

bool MgrFileIdOf(const std::string& path, MgrFileId& id)
{
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    id.device = static_cast<uint64_t>(info.st_dev);
    id.inode = static_cast<uint64_t>(info.st_ino);
    id.size = static_cast<uint64_t>(info.st_size);
    id.modified = static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
    id.changed = static_cast<int64_t>(info.st_ctim.tv_sec) * 1000000000 + info.st_ctim.tv_nsec;
    return true;
}

namespace {

// A job folder without its description: removed when nothing is left in
// it (its hidden creator facts go with it), else named in the log with
// `message`.
void DropFolderWithoutDescription(const std::string& dir, const std::string& name, int message, nrSysLog* log)
{
    if (gFileCount(dir.c_str(), "*") == 0) {
        if (!MgrRemoveJobFolder(dir, nullptr, 0) && log) {
            log->SystemError();
            log->Log(NRLOG_ERROR, 1471, dir.c_str());
        }
    } else if (log) {
        log->Log(NRLOG_WARNING, message, name.c_str());
    }
}

// An archive row of a loaded record.
tag_QvlArchJobList ArchiveRowOf(nrCJob& record)
{
    tag_QvlArchJobList row;
    std::memset(&row, 0, sizeof(row));
    row.Handle = record.Handle();
    const tag_XmlJob* data = record.Job();
    nrXml::CopyText(row.Name, sizeof(row.Name), record.Name() ? record.Name() : "");
    nrXml::CopyText(row.NameCopy, sizeof(row.NameCopy), row.Name);
    nrXml::CopyText(row.User, sizeof(row.User), record.User() ? record.User() : "");
    nrXml::CopyText(row.Description, sizeof(row.Description), record.Description() ? record.Description() : "");
    if (data != nullptr) {
        row.Submission = data->Submitted;
        row.EndJob = data->Ended;
    }
    nrXml::CopyText(row.PlugName, sizeof(row.PlugName), record.PluginName() ? record.PluginName() : "");
    row.PlugVersion = record.PluginVersion();
    return row;
}

}  // namespace

void TheNetworkManager::RememberArchivedRow(const std::string& description, nrCJob& record)
{
    MgrFileId file;
    if (!MgrFileIdOf(description, file)) return;
    ArchiveRows[description] = ArchivedRow{file, ArchiveRowOf(record)};
}

bool TheNetworkManager::ScanArchive(nrCArchJobList& list, bool lock)
{
    std::unique_ptr<SimpleLockGuard> guard;
    if (lock) guard = std::make_unique<SimpleLockGuard>(JobLock);
    nrSysLog* log = SysLog();
    nrSystemPath* paths = SystemPath();
    if (paths == nullptr) return true;
    const std::string folder = MgrArchiveDir(paths);
    if (folder.size() <= 1) return true;

    // The folders, each with its description's path and what the file is
    // now; the rows of the descriptions read before and unchanged since.
    struct Folder {
        unsigned int handle;
        std::string name, dir, description;
        bool present;   // a regular file at the description's path
        MgrFileId file;
        bool known;     // its row is in `row`
        bool loaded;    // ... read now (or before), so it counts
        tag_QvlArchJobList row;
    };
    std::vector<Folder> folders;
    for (const std::string& name : SubFolders(folder)) {
        if (!StartsWithHexDigit(name.c_str())) continue;
        const unsigned int handle = nrStringToJob(name.c_str(), true);
        if (handle == NRJOB_NO_HANDLE || name.size() <= 9) continue;
        Folder entry{handle, name, folder + name, {}, false, {}, false, false, {}};
        entry.description = entry.dir + "/" + name.substr(9) + ".xml";
        entry.present = MgrFileIdOf(entry.description, entry.file);
        if (entry.present) {
            auto kept = ArchiveRows.find(entry.description);
            if (kept != ArchiveRows.end() && kept->second.file == entry.file) {
                entry.row = kept->second.row;
                entry.known = entry.loaded = true;
            }
        }
        folders.push_back(std::move(entry));
    }

    // The others are read whole (a description holds the job's details),
    // without JobLock when this scan took it: an archive of many big jobs
    // costs some milliseconds a job the first time it is listed.
    guard.reset();
    for (Folder& entry : folders) {
        if (!entry.present || entry.known) continue;
        if (log) log->Log(NRLOG_DEBUGEX, 1472, entry.name.c_str() + 9);
        nrCJobInfo record;
        try {
            entry.loaded = record.LoadJob(entry.description.c_str());
        } catch (const nrApiError&) {
            entry.loaded = false;
        }
        if (entry.loaded) entry.row = ArchiveRowOf(record);
    }
    if (lock) guard = std::make_unique<SimpleLockGuard>(JobLock);

    std::unordered_set<std::string> seen;
    // The handles listed (a search of the list per folder made a scan of a
    // big archive quadratic).
    std::unordered_set<uint32_t> listed;
    for (int i = 0; i < list.Count(); ++i) listed.insert(list[i].Handle);
    for (Folder& entry : folders) {
        // Two folders of one handle: the first that loads is the job.
        if (listed.count(entry.handle) != 0) continue;
        if (!entry.present) {
            DropFolderWithoutDescription(entry.dir, entry.name, 1469, log);
            continue;
        }
        seen.insert(entry.description);
        if (!entry.loaded) continue;
        if (!entry.known) ArchiveRows[entry.description] = ArchivedRow{entry.file, entry.row};
        list.Add(&entry.row, 1);
        listed.insert(entry.row.Handle);
    }
    // The rows of descriptions that went (a job restored, deleted, moved).
    for (auto it = ArchiveRows.begin(); it != ArchiveRows.end();)
        it = seen.count(it->first) != 0 ? std::next(it) : ArchiveRows.erase(it);
    return true;
}

namespace {

// What AddJobToQueue does to a job before it joins the queue: the job share
// path of the settings, and, for a job read from its folder (not saved),
// the record taken as it stands as written, so that it keeps the time of
// its last update until it changes.
void ReadyForQueue(const tagManagerSettings& settings, TheJobManager& job, bool save)
{
    char* share = job.jobData->JobShare;
    if (!settings.EnableJobPath) {
        share[0] = 0;
    } else if (settings.UnixPath[0] != 0) {
        std::string path(settings.UnixPath, strnlen(settings.UnixPath, sizeof(settings.UnixPath)));
        if (path.back() != '/') path += '/';
        nrXml::CopyText(share, kJobShareSize, path.c_str());
    }
    if (!save) job.KeepRecordPrint();
}

// ... and its last step, once it is in the collection.
void LogJoined(TheNetworkManager& manager, TheJobManager& job)
{
    if (nrSysLog* log = manager.SysLog()) log->Log(NRLOG_INFO, 1072, job.Name());
}

// A job that the queue's upkeep names as not started yet once it joins the
// queue (message 1512, TheJobCollection::JobCompleteMaintenance): it is
// not complete, not suspended and was not started since it came.
bool WaitsForItsStart(TheJobManager& job)
{
    return job.job != nullptr && !job.job->Complete() && (job.job->Flags() & NRJOB_SUSPENDED) == 0 &&
           !job.startAnnounced;
}

// A job of the queue rebuilt from its description as the reader read it:
// its state from the job log, every completion the log holds, the record
// at rest and ready for the queue. Null when it cannot be rebuilt (the
// caller logs that). For a record of the plain plug-in this runs on the
// reader's threads.
// On a reader's thread (`onReader`) nothing is logged: the loop that takes
// the jobs in turn logs it (LogRebuilt), so that the readers never wait for
// the log, nor each other there.
void LogRebuilt(TheNetworkManager& manager, const std::string& jobName, TheJobManager* job, int replayed)
{
    nrSysLog* log = manager.SysLog();
    if (log == nullptr) return;
    log->Log(NRLOG_DEBUG, 1073, jobName.c_str());
    if (job != nullptr && replayed > 0) log->Log(NRLOG_INFO, 1641, job->Name(), replayed);
}

TheJobManager* RebuildJob(TheNetworkManager& manager, MgrReadDescription& read, const std::string& jobName,
                          bool onReader)
{
    if (!onReader) LogRebuilt(manager, jobName, nullptr, 0);
    TheJobManager* job = manager.JobCollection.ReloadJob(read);
    if (job == nullptr) return nullptr;
    if (job->jobData == nullptr) {
        delete job;
        return nullptr;
    }
    // Every completion that reached the job log stays done, also one
    // written after the last state block.
    const int replayed = MgrReplayCompletions(*job);
    if (onReader)
        read.replayed = replayed;
    else if (replayed > 0 && manager.SysLog())
        manager.SysLog()->Log(NRLOG_INFO, 1641, job->Name(), replayed);
    // It rests as text from here on (see TheJobCollection::Add): the reader
    // parked it; a large one has its bulk set aside now.
    job->RestRecord();
    // AddJobToQueue (a job that is not saved always enters) but for the
    // entry into the collection, which waits until the queue's order is
    // known.
    ReadyForQueue(manager.Settings(), *job, false);
    return job;
}

}  // namespace

bool TheNetworkManager::ScanJobs(nrCArchJobList* list, bool lock)
{
    if (list != nullptr) return ScanArchive(*list, lock);
    std::unique_ptr<SimpleLockGuard> guard;
    if (lock) guard = std::make_unique<SimpleLockGuard>(JobLock);
    nrSysLog* log = SysLog();
    nrSystemPath* paths = SystemPath();
    if (paths == nullptr) return true;
    const std::string folder = WithSlash(paths->JobDir());
    if (folder.size() <= 1) return true;

    // The names first, then the work: folders may go away while we look.
    const std::vector<std::string> names = SubFolders(folder);

    bool result = true;
    std::vector<TheJobManager*> loaded;
    // The handles known already, looked up once per folder (a walk of the
    // queue per folder made a scan of many jobs quadratic).
    std::unordered_set<uint32_t> known;
    known.reserve(names.size() + static_cast<size_t>(JobCollection.JobCount()));
    for (TheJobManager* job : JobCollection.Jobs()) known.insert(job->Handle());
    // The job folders to look at, each with its description's path. A
    // folder of an older job name takes its UTF-8 name first.
    struct Folder {
        unsigned int handle;
        std::string name, dir, jobName, description;
    };
    std::vector<Folder> folders;
    folders.reserve(names.size());
    for (const std::string& name : names) {
        if (!StartsWithHexDigit(name.c_str())) continue;
        const unsigned int handle = nrStringToJob(name.c_str(), true);
        if (handle == NRJOB_NO_HANDLE) continue;
        if (known.count(handle) != 0) continue;
        if (name.size() <= 9) continue;
        Folder entry{handle, name, folder + name, name.substr(9), {}};
        if (!nrIsUtf8(entry.jobName))
            MoveFolderToUtf8Name(folder, name.substr(0, 9), entry.dir, entry.jobName, log);
        entry.description = entry.dir + "/" + entry.jobName + ".xml";
        folders.push_back(std::move(entry));
    }

    // The queue's descriptions are read and parsed ahead on other threads,
    // where the jobs of the plain plug-in are rebuilt as well; the others
    // are rebuilt here, and every job enters the queue from here, in the
    // folders' order.
    std::unique_ptr<MgrDescriptionReader> reader;
    {
        std::vector<std::string> paths;
        paths.reserve(folders.size());
        for (const Folder& entry : folders) paths.push_back(entry.description);
        const auto rebuild = [this, &folders](size_t index, MgrReadDescription& read) {
            if (read.result != MgrReadDescription::Result::Read || !read.plain) return;
            read.job.reset(RebuildJob(*this, read, folders[index].jobName, true));
            read.made = true;
        };
        // The readers run up to 512 descriptions ahead of the loop below,
        // which takes them in turn: with a window of 64 one reader put off
        // the processor held the others at the window's end (its result
        // next in turn) for much of the start-up. A job of the plain plug-in
        // is made by its reader and costs the same memory taken or not; the
        // window bounds the trees the others keep until they are made here.
        reader = std::make_unique<MgrDescriptionReader>(std::move(paths), 0, kReadAheadWindow,
                                                        MgrOfferedPlugins(PluginManager()), rebuild);
    }

    for (size_t i = 0; i < folders.size(); ++i) {
        const Folder& entry = folders[i];
        std::unique_ptr<MgrReadDescription> read = reader->Take(i);
        // Two folders of one handle: the first that loads is the job.
        if (known.count(entry.handle) != 0) continue;
        const bool present = read != nullptr && read->result != MgrReadDescription::Result::Missing;
        if (!present) {
            DropFolderWithoutDescription(entry.dir, entry.name, 1470, log);
            continue;
        }
        TheJobManager* job = nullptr;
        if (read->made) {
            job = read->job.release();
            LogRebuilt(*this, entry.jobName, job, read->replayed);
        } else if (read->result == MgrReadDescription::Result::Read) {
            job = RebuildJob(*this, *read, entry.jobName, false);
        } else if (log) {
            log->Log(NRLOG_DEBUG, 1073, entry.jobName.c_str());
        }
        read.reset();
        if (job == nullptr) {
            if (log) log->Log(NRLOG_ERROR, 1074, entry.description.c_str());
            result = false;
            continue;
        }
        LogJoined(*this, *job);
        // What the upkeep's first pass would say of the job (under JobLock,
        // with the manager port open), said here while the readers read on.
        if (WaitsForItsStart(*job) && log) log->Log(NRLOG_INFO, 1512, job->Name());
        known.insert(job->Handle());
        loaded.push_back(job);
    }

    // Into the queue in queue order, so the rebuilt queue does not depend on
    // the order in which the system lists the folders.
    // (Each job's place read once, not at every comparison.)
    std::list<TheJobManager*> ordered(loaded.begin(), loaded.end());
    SortInQueueOrder(ordered);
    for (TheJobManager* job : ordered) {
        JobCollection.Add(job);
        if (WaitsForItsStart(*job)) job->activated = false;   // said above
    }
    // As a job entering the queue after each failed one says.
    if (!loaded.empty()) result = true;
    return result;
}

bool TheNetworkManager::LoadJobQueue()
{
    JobCollection.HoldSort(true);
    bool result = ScanJobs(nullptr, false);
    JobCollection.HoldSort(false);
    // The documents parsed to load the jobs (some on the reader's threads,
    // in heaps of their own) are freed: their pages go back to the system
    // (on the heap trimmer's thread) rather than staying with the manager.
    gHeapTrimmer::Process().Look();
    return result;
}

bool TheNetworkManager::AddJobToQueue(TheJobManager* job, bool save, int* error)
{
    if (job == nullptr || job->jobData == nullptr) return false;
    ReadyForQueue(Settings(), *job, save);
    if (save && !job->SaveState(false, error)) return false;
    JobCollection.Add(job);
    LogJoined(*this, *job);
    return true;
}

void TheNetworkManager::ReloadServerList()
{
    nrSystemPath* paths = SystemPath();
    if (paths == nullptr || paths->Regdir() == nullptr || paths->Regdir()[0] == 0) return;
    nrSysLog* log = SysLog();
    const std::string pattern = WithSlash(paths->Regdir()) + "*.xml";
    // The blocks the servers had out when the manager before this one went
    // (HoldBlockAfterStart reads them).
    ServerCollection.Blocks.Open(WithSlash(paths->Regdir()), log);

    std::vector<std::string> files;
    {
        g_FindFile find;
        if (find.FindFirst(pattern.c_str())) {
            do {
                if (!find.IsDir()) files.emplace_back(find.FullFileName());
            } while (find.FindNext());
        }
    }
    for (const std::string& file : files) {
        std::unique_ptr<TheServerManager> server;
        bool loaded = false;
        try {
            server.reset(new TheServerManager(this, PluginManager()));
            loaded = server->OpenRead(file.c_str());
            server->Close();
            loaded = loaded && server->Load();
        } catch (const nrApiError&) {
            loaded = false;
        } catch (const std::bad_alloc&) {
            loaded = false;
        }
        if (!loaded || !server) {
            if (log) log->Log(NRLOG_ERROR, 1078, file.c_str());
            continue;
        }
        if (log) log->Log(NRLOG_DEBUG, 1077, server->Name());
        server->HoldBlockAfterStart();
        server->ReadDatagramPeer();
        SimpleLockGuard guard(ServerLock);
        ServerCollection.Add(server.release());
    }
}
