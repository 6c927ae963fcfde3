// The one road of every change (MgrRoad) and the description of a change
// (MgrChange). The queued change records of the sessions and of the
// completion upkeep are described in nr_mgr_change_apply.cpp.
#include "nr_mgr_road.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <utility>

#include "g_util.h"
#include "nr_api_log.h"
#include "nr_log_writer.h"
#include "nr_job.h"
#include "nr_message_text.h"
#include "nr_mgr.h"
#include "nr_mgr_job.h"
#include "nr_mgr_changes.h"
#include "nr_mgr_job_card.h"
#include "nr_mgr_job_queue.h"
#include "nr_mgr_server.h"
#include "nr_mgr_srvcoll.h"
#include "nr_mgr_srvconn.h"
#include "nr_mgr_update.h"
#include "nr_mgr_wire.h"
#include "nr_mgr_work.h"
#include "nr_path.h"
#include "nr_srvgroup.h"
#include "nr_task.h"
#include "qv_parse.h"

namespace {

// A job folder taken out of the queue is first renamed to this prefix and
// the handle its name begins with (hidden: the loader never reads it; short,
// so that a job of the longest name is removed too), then removed.
constexpr char kRemovedPrefix[] = ".removed-";
// The folder of a job that is being made: this prefix and its handle, until
// the road gives it its name.
constexpr char kNewPrefix[] = ".new-";

// A text that cannot be formatted becomes, for example, "message 1293", so a refusal still says
// which message was meant.
std::string FormatV(int id, va_list args)
{
    std::string text;
    if (!nrFormatMessageV(id, args, text))
        text = "message " + std::to_string(id);
    return text;
}

std::string Format(int id, ...)
{
    va_list args;
    va_start(args, id);
    std::string text = FormatV(id, args);
    va_end(args);
    return text;
}

// Takes off every slash at the end but leaves "/" itself. Split, lstat and rename need the name in
// this form, and callers add their own slash when they build a path below it.
std::string WithoutSlash(std::string path)
{
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// The folder that holds `path` (with its slash) and the last name in it.
void Split(const std::string& path, std::string& folder, std::string& leaf)
{
    // "/a/b/c" gives the folder "/a/b/" and the name "c"; a path without a slash gives an empty
    // folder. A path that ends in a slash would give an empty name, so folders go through
    // WithoutSlash first.
    const size_t slash = path.rfind('/');
    folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    leaf = slash == std::string::npos ? path : path.substr(slash + 1);
}

bool Exists(const std::string& path)
{
    // lstat looks at the name itself, so a symbolic link that points nowhere counts as there. A
    // path that cannot be looked at for another reason counts as absent.
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

void LogError(nrSysLog* log, const std::string& text)
{
    if (log != nullptr)
        log->Log(NRLOG_ERROR, "%s", text.c_str());
}

std::string Cause(int cause)
{
    // A failure that left no errno is told as an input/output error, since strerror(0) would read
    // like success.
    return std::strerror(cause != 0 ? cause : EIO);
}

// The hidden name a folder is set aside under before it is removed.
std::string AsideName(const std::string& folder)
{
    // "/jobs/0000002A Render" becomes "/jobs/.removed-0000002A": the first 8 characters are the
    // handle that MgrJobFolderName puts there. The new name stays in the same parent folder, so
    // setting aside is a plain rename.
    std::string parent, leaf;
    Split(folder, parent, leaf);
    return parent + kRemovedPrefix + leaf.substr(0, 8);
}

// Sets `folder` aside under `aside` (a folder left there before is removed
// first), its folder synced. 0 when done, `moved` set, or when the folder
// is not there; else the cause, nothing moved.
int SetAside(const std::string& folder, const std::string& aside, bool& moved, nrSysLog* log)
{
    // Callers read `moved`, not only the result: 0 with `moved` false means there was no folder,
    // so there is nothing to name back and nothing to remove later.
    moved = false;
    if (Exists(aside))
        MgrRemoveJobFolder(aside, log, NRLOG_ERROR);
    if (!Exists(folder))
        return 0;
    const gReplaceOutcome renamed = gRenameSynced(folder, aside);
    if (!renamed.Replaced())
        return renamed.Cause() != 0 ? renamed.Cause() : EIO;
    // Set before the sync is looked at: the folder has its new name even when the sync failed, and
    // an undo must know that. A failed sync is logged and does not refuse the change.
    moved = true;
    if (!renamed.Synced())
        LogError(log, "The folder " + folder + " was set aside for removal, but its folder could not be synced: " +
                          Cause(renamed.Cause()) + ".");
    return 0;
}

// A folder set aside gets its name back.
void NameBack(const std::string& aside, const std::string& folder, nrSysLog* log)
{
    // Part of an undo, so a failure is only logged: there is no caller left that could do more
    // about it.
    const gReplaceOutcome back = gRenameSynced(aside, folder);
    if (!back.Replaced())
        LogError(log, "The folder " + aside + " could not be renamed back to " + folder + ": " +
                          Cause(back.Cause()) + ".");
}

// A folder that got its name in the change goes again: set aside, then
// removed.
void TakeAway(const std::string& folder, nrSysLog* log)
{
    // The rename comes before the removal, so that a removal cut short leaves a hidden folder and
    // not half a folder under the name it is known by.
    const std::string aside = AsideName(folder);
    bool moved = false;
    const int cause = SetAside(folder, aside, moved, log);
    if (cause != 0)
        LogError(log, "The folder " + folder + " could not be taken away again (" + Cause(cause) +
                          "): remove it by hand.");
    else if (moved)
        MgrRemoveJobFolder(aside, log, NRLOG_ERROR);
}

// The job's paths (its folder, its files, its log's and its names file's)
// from the folder `from` to the folder `to` (both ending in '/'). Runs with
// no pass of the log writer going on.
void Relocate(TheJobManager& job, const std::string& from, const std::string& to)
{
    // Taken before the loop, which overwrites taskNamePath; the comparison with the table's path
    // further down needs the old value.
    const std::string oldNames = job.taskNamePath;
    for (char* path : {job.jobFolder, job.xmlPath, job.logPath, job.archivePath, job.taskNamePath}) {
        // A copy, because CopyText writes into the same array. With `from` "/jobs/.new-0000002A/"
        // and `to` "/jobs/0000002A Render/", a path "/jobs/.new-0000002A/x.xml" becomes
        // "/jobs/0000002A Render/x.xml"; a path outside `from` stays as it is.
        const std::string text = path;
        if (text.compare(0, from.size(), from) == 0)
            nrXml::CopyText(path, kMgrJobPathSize, (to + text.substr(from.size())).c_str());
    }
    if (job.jobLog != nullptr)
        job.jobLog->Init(job.logPath, nullptr);
    // The table follows only when it was using the job's own names file; a table that reads its
    // names from elsewhere keeps its path.
    if (job.tasks != nullptr && oldNames == job.tasks->TaskFilePath())
        job.tasks->SetTaskFilePath(job.taskNamePath);
}

// Renames the job's folder to `to` (no slash) and points its paths, its log
// and its names file there, with no pass of the log writer in between (no
// line goes to a path that is no longer there); then the folder that holds
// both is synced.
gReplaceOutcome MoveJobFolder(TheJobManager& job, const std::string& to)
{
    // Copied out now, because Relocate rewrites job.jobFolder while the old name is still needed.
    const std::string from = WithoutSlash(job.jobFolder);
    int cause = 0;
    bool renamed = false;
    // The rename and the new paths happen under one hold of the log writer's lock. Between them
    // the log would still point at the old folder name, and a line written then would fail or go
    // astray.
    nrLogThread::Get().WithProcessingLock([&] {
        if (::rename(from.c_str(), to.c_str()) != 0) {
            cause = errno;
            return;
        }
        renamed = true;
        Relocate(job, from + "/", to + "/");
    });
    // Nothing has changed in this case: Relocate ran only after a rename that worked, so the job's
    // paths still fit its folder.
    if (!renamed)
        return gReplaceOutcome(gReplaceOutcome::Kind::NotReplaced, cause != 0 ? cause : EIO);
    // Cleared so that a sync that fails without setting errno is told as EIO and not with the
    // cause of some earlier call.
    errno = 0;
    if (!gfileio_detail::SyncFolderOf(to)) {
        cause = errno != 0 ? errno : EIO;
        // Still counts as replaced: the folder has its new name and the job's paths point there.
        // Callers must treat it as moved and may only log the cause.
        return gReplaceOutcome(gReplaceOutcome::Kind::ReplacedNotSynced, cause);
    }
    return gReplaceOutcome(gReplaceOutcome::Kind::Replaced, 0);
}

// The lines the job log holds in memory go into its file now.
void FlushJobLog(TheJobManager& job)
{
    if (job.jobLog == nullptr)
        return;
    nrSysLog* jobLog = job.jobLog;
    // Run under the writer's lock, so that this pass and one of the log thread do not handle the
    // same pending lines together.
    nrLogThread::Get().WithProcessingLock([jobLog] { jobLog->processPending(); });
}

// The job log's lines from now on go to `path` (the archived copy of it).
void MoveJobLog(TheJobManager& job, const std::string& path)
{
    // The path and the log change together with no writer pass between them, so a pass writes its
    // lines wholly to the old file or wholly to the new one.
    nrLogThread::Get().WithProcessingLock([&] {
        nrXml::CopyText(job.logPath, sizeof job.logPath, path.c_str());
        if (job.jobLog != nullptr)
            job.jobLog->Init(job.logPath, nullptr);
    });
}

// Where a touch's save comes in its change: the records first, then files of
// the change's own (which cannot be written back), then the folders (set
// aside, taken away, given their names) in the change's order, and last a
// new job into the queue (which puts nothing back).
constexpr int kLastRank = 3;

// Gives the pass of Turn's save loop in which a touch is written. What can be written again from
// memory goes first, so a later refusal can still undo it; what is harder to take back comes
// later. JobAdded has rank 2 for its folder's name and is handled a second time at kLastRank.
int SaveRank(MgrTouch::Kind kind)
{
    switch (kind) {
    case MgrTouch::Kind::File:
        return 1;
    case MgrTouch::Kind::JobRemoved:
    case MgrTouch::Kind::JobArchived:
    case MgrTouch::Kind::FolderRemoved:
    case MgrTouch::Kind::ServerRemoved:
    case MgrTouch::Kind::JobAdded:   // its folder's name (the queue: kLastRank)
        return 2;
    default:
        return 0;
    }
}

}  // namespace

// ---- MgrChange ----

MgrChange::MgrChange(std::string subject) : m_subject(std::move(subject)) {}

// A new job still held here was neither queued nor discarded by the road, as when its record was
// withdrawn or could not be queued. Whoever takes the job over sets newJob to null, which keeps it
// from being deleted twice.
MgrChange::~MgrChange()
{
    for (MgrTouch& touch : m_touches) {
        if (touch.kind == MgrTouch::Kind::JobAdded && touch.newJob != nullptr) {
            MgrDiscardJob(touch.newJob);
            touch.newJob = nullptr;
        }
    }
}

MgrTouch& MgrChange::Add(MgrTouch::Kind kind)
{
    // The builders below fill the new touch through this reference, or through m_touches.back(),
    // before another is added. The order of the calls is the order in which Turn looks up, keeps
    // and, within one rank, saves the touches.
    m_touches.emplace_back();
    m_touches.back().kind = kind;
    return m_touches.back();
}

// For a step that alters the job's values in place: Turn keeps the values and the state first and
// writes the description afterwards. A missingMessage of 0 makes Turn answer 1293 when the job is
// not found.
MgrChange& MgrChange::Description(uint32_t handle, int missingMessage)
{
    MgrTouch& t = Add(MgrTouch::Kind::JobDescription);
    t.job = handle;
    t.missingMessage = missingMessage;
    return *this;
}

MgrChange& MgrChange::Document(uint32_t handle, int missingMessage)
{
    Description(handle, missingMessage);
    // Marks the touch that Description has just added, so Description must go on adding exactly
    // one. The flag makes Turn take the job's whole document aside before the step, beside its
    // values.
    m_touches.back().document = true;
    return *this;
}

MgrChange& MgrChange::Tasks(uint32_t handle, bool copyRows, bool copyNames, bool writeNames, bool logState,
                            int missingMessage)
{
    // The step works on a table of its own, turn.tasks, which takes the place of the job's table
    // only after the step agreed. Without copyRows that table starts empty. writeNames and
    // logState choose what reaches the disk: the names file, the state block in the job log, or
    // both.
    MgrTouch& t = Add(MgrTouch::Kind::JobTasks);
    t.job = handle;
    t.copyRows = copyRows;
    t.copyNames = copyNames;
    t.writeNames = writeNames;
    t.logState = logState;
    t.missingMessage = missingMessage;
    return *this;
}

MgrChange& MgrChange::RemoveJob(uint32_t handle)
{
    // Here, as for ArchiveJob, the folder is only set aside during the save; the job leaves the
    // queue once nothing can refuse the change any more.
    Add(MgrTouch::Kind::JobRemoved).job = handle;
    return *this;
}

MgrChange& MgrChange::ArchiveJob(uint32_t handle)
{
    Add(MgrTouch::Kind::JobArchived).job = handle;
    return *this;
}

MgrChange& MgrChange::AddJob(TheJobManager* job)
{
    // The change owns the job until the queue has taken it. A change that fails, or is let go
    // without being run, deletes the job together with its folder.
    Add(MgrTouch::Kind::JobAdded).newJob = job;
    return *this;
}

MgrChange& MgrChange::RemoveFolder(std::string folder, std::string name, int failedMessage, int missingMessage)
{
    MgrTouch& t = Add(MgrTouch::Kind::FolderRemoved);
    // Without its slash, for two reasons: AsideName needs the last name of the path, and lstat on
    // a path ending in a slash would follow a symbolic link instead of seeing it.
    t.folder = WithoutSlash(std::move(folder));
    t.name = std::move(name);
    t.failedMessage = failedMessage;
    t.missingMessage = missingMessage;
    return *this;
}

MgrChange& MgrChange::Settings()
{
    // Keeps the settings, the log settings and the default mail server together, because they are
    // saved by one call and must be put back together.
    Add(MgrTouch::Kind::ManagerSettings);
    return *this;
}

MgrChange& MgrChange::Server(tag_GMAC server, int missingMessage)
{
    // Only looks the server up for turn.server and makes the turn take ServerLock. Nothing of the
    // server is kept or written, so a step that alters its record needs ServerRecord instead.
    MgrTouch& t = Add(MgrTouch::Kind::ServerFound);
    t.server = server;
    t.missingMessage = missingMessage;
    return *this;
}

MgrChange& MgrChange::ServerRecord(tag_GMAC server, int missingMessage)
{
    Server(server, missingMessage);
    // Server has just added the touch as ServerFound; the changed kind makes Turn keep the record
    // before the step and write it afterwards.
    m_touches.back().kind = MgrTouch::Kind::ServerRecord;
    return *this;
}

MgrChange& MgrChange::RemoveServer(tag_GMAC server)
{
    Add(MgrTouch::Kind::ServerRemoved).server = server;
    return *this;
}

MgrChange& MgrChange::Groups()
{
    Add(MgrTouch::Kind::ServerGroups);
    return *this;
}

MgrChange& MgrChange::File(std::function<gReplaceOutcome()> write, int failedMessage)
{
    // `write` runs after the records of the change are on disk and before its folders are moved.
    // The road keeps no copy of what the file held, so a later refusal does not bring the old
    // contents back.
    MgrTouch& t = Add(MgrTouch::Kind::File);
    t.write = std::move(write);
    t.failedMessage = failedMessage;
    return *this;
}

MgrChange& MgrChange::Step(std::function<bool(MgrTurn&)> step)
{
    // A change has one step; a second call replaces the first. The step runs with everything
    // looked up and kept, and returning false refuses the change and puts the kept things back.
    m_step = std::move(step);
    return *this;
}

MgrChange& MgrChange::Then(std::function<void(MgrTurn&)> then)
{
    // Runs only once the change is on disk, with the turn's locks still held. It can no longer
    // refuse: an exception from it is logged and the change still counts as made.
    m_then = std::move(then);
    return *this;
}

bool MgrChange::NeedsServerLock() const
{
    // One touch of a server or of the groups is enough. Other changes leave ServerLock alone, so
    // they do not wait for those who hold it.
    for (const MgrTouch& t : m_touches) {
        switch (t.kind) {
        case MgrTouch::Kind::ServerFound:
        case MgrTouch::Kind::ServerRecord:
        case MgrTouch::Kind::ServerRemoved:
        case MgrTouch::Kind::ServerGroups:
            return true;
        default:
            break;
        }
    }
    return false;
}

// ---- MgrTurn ----

bool MgrTurn::Refuse(int code, int messageId, ...)
{
    // Returns false so that a step can write `return turn.Refuse(...)`, and the save loop can
    // write `refused = !turn.Refuse(...)`. A later refusal replaces an earlier one.
    va_list args;
    va_start(args, messageId);
    m_refusal.code = code;
    m_refusal.text = FormatV(messageId, args);
    va_end(args);
    return false;
}

bool MgrTurn::RefuseText(int code, std::string text)
{
    // For a text that is ready as it is; the message table is not asked.
    m_refusal.code = code;
    m_refusal.text = std::move(text);
    return false;
}

// ---- MgrRoad ----

// What the road holds of one touched thing during a turn.
struct MgrRoad::Kept {
    MgrTouch* touch = nullptr;
    TheJobManager* job = nullptr;
    TheServerManager* server = nullptr;
    // Found while the turn's locks are held and used again for the deletion at the end; it means
    // nothing outside the turn.
    int serverIndex = -1;
    // JobDescription
    bool description = false;
    nrJobValues values;
    TheJobManager::KeptState state;
    nrXml document;
    bool documentTaken = false;
    // JobTasks: the new table until it is put in place, the old one after.
    std::unique_ptr<nrTaskManager> table;
    // Says which table `table` holds: the step's new one while false, the job's former one while
    // true. SwapRecords and this flag must change together, or an undo would put the wrong table
    // in place.
    bool swapped = false;
    // ServerRecord
    bool record = false;
    tag_nrServer serverRecord{};
    // The server's own mark that its record is yet to be written; put back with the record, so
    // that an undone change does not lose it.
    bool needsSave = false;
    // ServerGroups
    std::unique_ptr<nrCServerGroupCollection> groups;
    // JobRemoved, JobArchived, FolderRemoved: the folder set aside.
    std::string folder;
    std::string removedFolder;
    // True while the folder carries its hidden name: an undo then gives the name back, and a
    // finished change removes the folder.
    bool moved = false;
    // JobArchived: the copy in the archive, hidden until it has its name.
    std::string archiveFolder;
    std::string archiveHidden;
    // This flag and archiveNamed follow one copy through its two names, so at most one is set. The
    // undo removes the hidden copy for the first and takes the named folder away for the second.
    bool archiveCopied = false;
    bool archiveNamed = false;
    // JobAdded: its hidden folder, and whether it has its name now.
    std::string hiddenFolder;
    bool named = false;
    // ManagerSettings: the settings as they were (as they are to be once
    // put back).
    bool settingsKept = false;
    tagManagerSettings settings{};
    std::string mailServer;
    LogSettings logSettings{};
    // Its save left new contents on disk.
    bool saved = false;
};

// Turn puts back what the change touched; what is left to do here is to let go of a new job that
// the queue did not take. After success newJob is null already.
MgrOutcome MgrRoad::Run(MgrChange& change)
{
    const MgrOutcome outcome = Turn(change);
    if (!outcome.Made()) {
        // Not when its producer lets the change go, which may be after the
        // answer: what the refusal says is on disk already.
        for (MgrTouch& touch : change.m_touches) {
            // Set to null at once, because the change's destructor looks at the same field.
            if (touch.kind == MgrTouch::Kind::JobAdded && touch.newJob != nullptr) {
                MgrDiscardJob(touch.newJob);
                touch.newJob = nullptr;
            }
        }
    }
    return outcome;
}

// Works in stages: find every target, keep what is there, run the step on the live objects, write
// to disk by rank, and only then do what cannot be taken back. A refusal while the targets are
// being found returns directly, since nothing has changed yet; from the step on, it goes through
// putBack first.
MgrOutcome MgrRoad::Turn(MgrChange& change)
{
    TheNetworkManager& manager = m_manager;
    manager.AssertInLoopThread();
    nrSysLog* log = manager.SysLog();
    // JobLock is taken before ServerLock, and both are held to the end of the turn, disk writes
    // and follow-up included. Other code that needs both must take them in this order, or the two
    // could wait for each other.
    SimpleLockGuard jobs(manager.JobLock);
    std::unique_ptr<SimpleLockGuard> servers;
    if (change.NeedsServerLock())
        servers = std::make_unique<SimpleLockGuard>(manager.ServerLock);

    MgrTurn turn(manager);
    // One per touch (a kept description is neither copied nor moved).
    std::vector<std::unique_ptr<Kept>> kept;
    // Puts back everything kept, newest first, and writes the files already
    // saved again from what was put back. Asks for no memory but what the
    // writes themselves take; a write back that fails is logged.
    const auto putBack = [&] {
        // Backwards, because two touches may concern the same thing: the one kept first holds the
        // oldest state and must be put back last.
        for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
            Kept& k = **it;
            if (k.swapped) {
                // The swap brings the former table back into the job and leaves the step's table
                // in `table`, to go with the turn.
                k.job->tasks->SwapRecords(*k.table);
                k.swapped = false;
            }
            if (k.description) {
                // The document goes back before the values, so that the values are put into the
                // document they were kept from.
                if (k.documentTaken) {
                    k.job->job->TakeDocument(k.document);
                    k.documentTaken = false;
                }
                k.job->job->PutBackValues(k.values);
                k.job->PutBackState(k.state);
                // The flags are cleared as each part is undone, so nothing is put back twice.
                k.description = false;
                // The card and the queue's order depend on the values just put back. They may need
                // memory, so a failure here is swallowed and the rest of the undo goes on.
                try {
                    MgrFillJobCard(*k.job);
                    manager.JobCollection.SortQueue();
                } catch (...) {
                }
            }
            if (k.record) {
                *k.server->Server() = k.serverRecord;
                k.server->NeedsSave = k.needsSave;
                k.record = false;
            }
            if (k.groups) {
                // ServerGroups now holds the former groups; the second loop writes the file from
                // there, so the step's groups can go at once.
                manager.ServerGroups.Swap(*k.groups);
                k.groups.reset();
            }
            if (k.settingsKept) {
                // The kept values change places with those in use, so that
                // a file already written can be written back from them.
                std::swap(manager.Settings(), k.settings);
                std::swap(manager.GetLogSettings(), k.logSettings);
                try {
                    // The name in use is copied out before it is replaced: after the exchange
                    // k.mailServer holds the value of the change, which the write back compares
                    // with the one restored.
                    const std::string inUse = nrXmlManagerCfg::GetDefaultMailServer();
                    nrXmlManagerCfg::SetDefaultMailServer(k.mailServer.c_str());
                    k.mailServer = inUse;
                } catch (...) {
                }
                if (log != nullptr)
                    log->SetFlags(&manager.GetLogSettings());
                k.settingsKept = false;
            }
            try {
                // For an archived job its own folder gets its name back first and the archived
                // copy goes only after that, so the job keeps at least one whole copy throughout.
                if (k.moved) {
                    k.moved = false;
                    NameBack(k.removedFolder, k.folder, log);
                }
                if (k.archiveNamed) {
                    k.archiveNamed = false;
                    TakeAway(k.archiveFolder, log);
                }
                if (k.archiveCopied) {
                    k.archiveCopied = false;
                    MgrRemoveJobFolder(k.archiveHidden, log, NRLOG_ERROR);
                }
                // Back to the hidden name: the job did not get into the queue, and under its real
                // name the folder would load at the next start. Run then discards the job with its
                // folder.
                if (k.named) {
                    k.named = false;
                    const gReplaceOutcome back = MoveJobFolder(*k.job, k.hiddenFolder);
                    if (!back.Replaced())
                        LogError(log, "The job folder " + WithoutSlash(k.job->jobFolder) +
                                          " could not be renamed back to " + k.hiddenFolder + ": " +
                                          Cause(back.Cause()) + "; the job loads at the next start.");
                }
            } catch (...) {
            }
        }
        // A second loop, because the files are written from the objects in memory: all of those
        // must be back in their former state before the first is written. Touches whose save had
        // not succeeded are passed over, since their files still hold the old contents.
        for (auto& held : kept) {
            Kept& k = *held;
            if (!k.saved)
                continue;
            k.saved = false;
            bool written = true;
            try {
                switch (k.touch->kind) {
                case MgrTouch::Kind::JobDescription:
                    written = k.job->SaveState(false);
                    break;
                case MgrTouch::Kind::JobTasks:
                    // The same choice as in the save: only what the change wrote is written again,
                    // now from the former table that the first loop swapped back.
                    if (k.touch->writeNames)
                        written = k.job->tasks->SaveTaskFile();
                    if (k.touch->logState)
                        k.job->FlushJobState();
                    break;
                case MgrTouch::Kind::ServerRecord:
                    written = k.server->WriteRegFile().Replaced();
                    break;
                case MgrTouch::Kind::ServerGroups:
                    written = manager.SaveServerGroups();
                    break;
                case MgrTouch::Kind::ManagerSettings:
                    // From the values of the change (kept now) to those put
                    // back.
                    written = manager.SaveChangedSettings(k.settings, k.mailServer, k.logSettings);
                    break;
                default:
                    break;
                }
            } catch (...) {
                written = false;
            }
            try {
                if (!written)
                    LogError(log, "The change to " + change.Subject() +
                                      " was undone, but a file it had written could not be written back.");
            } catch (...) {
            }
        }
    };

    try {
        // All entries are made before anything is touched. If memory runs out here, putBack finds
        // only entries with no flag set and does nothing.
        kept.reserve(change.m_touches.size());
        for (size_t i = 0; i < change.m_touches.size(); ++i)
            kept.push_back(std::make_unique<Kept>());
        // Every target, in the change's order.
        for (size_t i = 0; i < kept.size(); ++i) {
            Kept& k = *kept[i];
            MgrTouch& t = change.m_touches[i];
            k.touch = &t;
            switch (t.kind) {
            case MgrTouch::Kind::JobDescription:
            case MgrTouch::Kind::JobTasks:
            case MgrTouch::Kind::JobRemoved:
            case MgrTouch::Kind::JobArchived: {
                k.job = manager.JobCollection.GetJob(t.job);
                // Reached before anything is kept or altered, so the refusal can return without
                // putBack. The same holds for the other refusals in this loop.
                if (k.job == nullptr || k.job->job == nullptr) {
                    turn.Refuse(MGR_NOT_FOUND, t.missingMessage != 0 ? t.missingMessage : 1293);
                    return turn.m_refusal;
                }
                if (t.kind == MgrTouch::Kind::JobTasks && k.job->tasks == nullptr) {
                    turn.Refuse(MGR_FAILED, 1509);
                    return turn.m_refusal;
                }
                // The first job named by the change becomes turn.job, and the first server
                // turn.server. A step for several jobs has to find the others itself.
                if (turn.job == nullptr)
                    turn.job = k.job;
                break;
            }
            case MgrTouch::Kind::JobAdded:
                k.job = t.newJob;
                if (k.job == nullptr || k.job->job == nullptr) {
                    turn.Refuse(MGR_FAILED, 1379, "");
                    return turn.m_refusal;
                }
                // A handle names one job: with a second job of the same handle, GetJob and the
                // folder names could no longer tell the two apart.
                if (manager.JobCollection.HasJob(k.job->Handle())) {
                    turn.Refuse(MGR_FAILED, 1856, static_cast<unsigned int>(k.job->Handle()));
                    return turn.m_refusal;
                }
                if (turn.job == nullptr)
                    turn.job = k.job;
                break;
            case MgrTouch::Kind::FolderRemoved: {
                struct stat info {};
                // lstat, so a symbolic link to a folder is refused as not found: the change
                // removes folders, not what a link leads to.
                if (::lstat(t.folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
                    turn.Refuse(MGR_NOT_FOUND, t.missingMessage != 0 ? t.missingMessage : 1293);
                    return turn.m_refusal;
                }
                break;
            }
            case MgrTouch::Kind::ServerFound:
            case MgrTouch::Kind::ServerRecord:
            case MgrTouch::Kind::ServerRemoved: {
                // FindServerIdx gives a negative number for an unknown server. The index is kept
                // because the deletion at the end goes by index.
                k.serverIndex = manager.ServerCollection.FindServerIdx(t.server);
                k.server = k.serverIndex >= 0 ? manager.ServerCollection[k.serverIndex] : nullptr;
                if (k.server == nullptr) {
                    turn.Refuse(MGR_NOT_FOUND, t.missingMessage != 0 ? t.missingMessage : 1289);
                    return turn.m_refusal;
                }
                // Only a server without contact is deleted: one that is alive
                // would register again at once.
                if (t.kind == MgrTouch::Kind::ServerRemoved &&
                    (k.server->Connection == nullptr || k.server->Connection->State.load() != MgrLink::Lost)) {
                    // A server without a connection object is refused as well; the state must be
                    // known to be Lost.
                    turn.Refuse(MGR_FAILED, 1792, k.server->Name());
                    return turn.m_refusal;
                }
                if (turn.server == nullptr)
                    turn.server = k.server;
                break;
            }
            case MgrTouch::Kind::ServerGroups:
            case MgrTouch::Kind::File:
            case MgrTouch::Kind::ManagerSettings:
                break;
            }
        }
        // What is there now.
        for (auto& held : kept) {
            Kept& k = *held;
            const MgrTouch& t = *k.touch;
            switch (t.kind) {
            case MgrTouch::Kind::JobDescription:
                // A copy that could not be made ends in the common catch below, where the undo
                // passes over this touch because its flag is not set yet.
                if (!k.job->job->KeepValues(k.values))
                    throw std::bad_alloc();
                k.job->KeepState(k.state);
                // Set only once both values and state are kept, so that an undo does not put back
                // half of them.
                k.description = true;
                if (t.document) {
                    // Taken last, after the values were read from it. putBack hands it back with
                    // the same call in the other direction.
                    k.document.TakeDocument(*k.job->job);
                    k.documentTaken = true;
                }
                break;
            case MgrTouch::Kind::JobTasks:
                k.table = std::make_unique<nrTaskManager>();
                // With copyRows false the table stays empty, and the step has to fill it or set
                // keepTable.
                if (t.copyRows && !k.table->CopyRecordsFrom(*k.job->tasks, t.copyNames))
                    throw std::bad_alloc();
                // The first table becomes turn.tasks; while the step runs, the job itself still
                // shows its old table.
                if (turn.tasks == nullptr)
                    turn.tasks = k.table.get();
                break;
            case MgrTouch::Kind::ServerRecord:
                k.serverRecord = *k.server->Server();
                k.needsSave = k.server->NeedsSave;
                k.record = true;
                break;
            case MgrTouch::Kind::ServerGroups: {
                auto copy = std::make_unique<nrCServerGroupCollection>();
                CSimpleStream text;
                text.Init(4096);
                // The copy is made by writing the groups as text and reading that text into a new
                // collection. It is stored in `k` only when both worked, so putBack swaps in a
                // complete copy or none.
                if (!manager.ServerGroups.Save(text) || !copy->Load(text))
                    throw std::bad_alloc();
                k.groups = std::move(copy);
                break;
            }
            case MgrTouch::Kind::JobRemoved:
            case MgrTouch::Kind::JobArchived:
                k.folder = WithoutSlash(k.job->jobFolder);
                // Both names are worked out before the step runs, from the path the job has now.
                k.removedFolder = AsideName(k.folder);
                break;
            case MgrTouch::Kind::FolderRemoved:
                k.folder = t.folder;
                k.removedFolder = AsideName(k.folder);
                break;
            case MgrTouch::Kind::ManagerSettings:
                // The flag comes after all three copies: an exception in one of them must not lead
                // putBack to swap in settings that were only partly kept.
                k.mailServer = nrXmlManagerCfg::GetDefaultMailServer();
                k.settings = manager.Settings();
                k.logSettings = manager.GetLogSettings();
                k.settingsKept = true;
                break;
            default:
                break;
            }
        }

        // The change itself.
        if (change.m_step && !change.m_step(turn)) {
            // A step may have altered live objects before it said no, so its refusal is undone
            // like a failed save.
            putBack();
            // A step that returned false without giving a reason is answered with the general
            // message 1003, so that the refusal carries a code and is not taken for success.
            if (turn.m_refusal.code == 0)
                turn.Refuse(MGR_FAILED, 1003);
            return turn.m_refusal;
        }
        for (auto& held : kept) {
            Kept& k = *held;
            // Only JobTasks touches have a table. With keepTable the step has decided that the old
            // one stays: the job is not swapped and the save below passes it over.
            if (k.table && !k.swapped && !turn.keepTable) {
                k.job->tasks->SwapRecords(*k.table);
                k.swapped = true;
            }
        }

        // On disk: the records, the change's own files, then the folders,
        // then a new job into the queue.
        for (int rank = 0; rank <= kLastRank; ++rank) {
            // Every rank goes through all touches again, so the change's own order counts only
            // within a rank. A change that lists a new job before a settings touch still writes
            // the settings first.
            for (auto& held : kept) {
                Kept& k = *held;
                const MgrTouch& t = *k.touch;
                // The second half lets JobAdded through once more at rank 3, where its branch
                // queues the job instead of naming its folder.
                if (SaveRank(t.kind) != rank && !(rank == kLastRank && t.kind == MgrTouch::Kind::JobAdded))
                    continue;
                bool refused = false;
                switch (t.kind) {
                case MgrTouch::Kind::JobDescription: {
                    int cause = 0;
                    // The error number comes back through `cause`, because errno may have changed
                    // by the time the message is built.
                    if (!k.job->SaveState(false, &cause))
                        refused = !turn.Refuse(MGR_FAILED, 1763, k.job->Name(), k.job->xmlPath,
                                               std::strerror(cause));
                    else
                        k.saved = true;
                    break;
                }
                case MgrTouch::Kind::JobTasks:
                    if (!k.swapped)
                        break;   // the job keeps its table
                    if (t.writeNames) {
                        bool replaced = false;
                        // `replaced` decides, not the return value: only a names file that still
                        // has its old contents refuses the change.
                        k.job->tasks->SaveTaskFile(&replaced);
                        if (!replaced) {
                            refused = !turn.Refuse(MGR_FAILED, 1508);
                            break;
                        }
                    }
                    // Set before the state block is tried: if the block fails, the names file is
                    // on disk already and the undo has to write it again from the old table.
                    k.saved = true;
                    // The table reaches the disk as a state block of the job
                    // log, written at once: a change whose block did not land
                    // is not made.
                    if (t.logState && !k.job->FlushJobState()) {
                        // The log keeps the cause of its last failed write; without a log, or
                        // without a cause, the answer says EIO.
                        const int cause = k.job->jobLog ? k.job->jobLog->WriteError() : 0;
                        refused = !turn.Refuse(MGR_FAILED, 1763, k.job->Name(), k.job->logPath,
                                               std::strerror(cause != 0 ? cause : EIO));
                    }
                    break;
                case MgrTouch::Kind::ServerRecord: {
                    const gReplaceOutcome written = k.server->WriteRegFile();
                    if (!written.Replaced())
                        refused = !turn.Refuse(MGR_FAILED, 1764, k.server->Name(), k.server->RegFile(),
                                               std::strerror(written.Cause() != 0 ? written.Cause() : EIO));
                    else
                        k.saved = true;
                    break;
                }
                case MgrTouch::Kind::ServerGroups: {
                    bool replaced = false;
                    // The save gives no cause of its own, so errno is cleared before it and read
                    // straight after, before another call can change it.
                    errno = 0;
                    manager.SaveServerGroups(&replaced);
                    const int cause = errno != 0 ? errno : EIO;
                    if (!replaced)
                        refused = !turn.Refuse(MGR_FAILED, 1765, std::strerror(cause));
                    else
                        k.saved = true;
                    break;
                }
                case MgrTouch::Kind::ManagerSettings: {
                    bool replaced = false;
                    std::string why;
                    // Given the settings as they were, so that the difference to those now in use
                    // is what gets saved. After an undo the same call runs with the two sides
                    // exchanged.
                    manager.SaveChangedSettings(k.settings, k.mailServer, k.logSettings, &replaced, &why);
                    if (!replaced)
                        refused = !turn.Refuse(MGR_FAILED, 1855, manager.GetConfigFileName(), why.c_str());
                    else
                        k.saved = true;
                    break;
                }
                case MgrTouch::Kind::File: {
                    const gReplaceOutcome written = t.write ? t.write() : gReplaceOutcome();
                    // The file's own failedMessage goes out without arguments, so it must be a
                    // message that needs none; 0 stands for the general 1003.
                    if (!written.Replaced())
                        refused = !turn.Refuse(MGR_FAILED, t.failedMessage != 0 ? t.failedMessage : 1003);
                    break;
                }
                // The order is: write out the log, copy to a hidden folder, give the copy its
                // name, set the job's folder aside. Until the last step the original is untouched,
                // so a failure before it costs only the copy.
                case MgrTouch::Kind::JobArchived: {
                    // A copy in the archive, named there before the job's
                    // folder is set aside.
                    FlushJobLog(*k.job);
                    if (log != nullptr)
                        log->Log(NRLOG_INFO, 1476, k.job->Name());
                    const std::string archive = MgrArchiveDir(manager.SystemPath());
                    k.archiveFolder = MgrJobFolderName(archive, k.job->Handle(), k.job->Name());
                    k.archiveHidden = MgrUnpublishedFolder(archive, k.job->Handle());
                    // An empty archive path would lead to a folder name relative to the current
                    // directory, so it is told as ENOENT and nothing is copied.
                    int cause = archive.empty() ? ENOENT : 0;
                    if (cause == 0) {
                        // A hidden folder of this handle can be left from an earlier attempt that
                        // was cut short; MgrCopyJobFiles makes the folder itself and fails when it
                        // exists.
                        if (Exists(k.archiveHidden))
                            MgrRemoveJobFolder(k.archiveHidden, log, NRLOG_ERROR);
                        cause = MgrCopyJobFiles(k.folder, k.archiveHidden);
                    }
                    if (cause == 0) {
                        // From here the hidden copy exists and is the undo's to remove. When the
                        // copying itself fails, MgrCopyJobFiles has already removed what it made.
                        k.archiveCopied = true;
                        const gReplaceOutcome named = gRenameSynced(k.archiveHidden, k.archiveFolder);
                        if (!named.Replaced()) {
                            cause = named.Cause() != 0 ? named.Cause() : EIO;
                        } else {
                            k.archiveCopied = false;
                            k.archiveNamed = true;
                        }
                    }
                    if (cause != 0) {
                        refused = !turn.Refuse(MGR_FAILED, 1850, k.job->Name(), k.archiveFolder.c_str(),
                                               Cause(cause).c_str());
                        break;
                    }
                    // If this fails, putBack takes the named copy out of the archive again, so the
                    // job does not stay in both places.
                    cause = SetAside(k.folder, k.removedFolder, k.moved, log);
                    if (cause != 0)
                        refused = !turn.Refuse(MGR_FAILED, 1851, k.job->Name(), k.folder.c_str(),
                                               Cause(cause).c_str());
                    break;
                }
                case MgrTouch::Kind::JobRemoved: {
                    // A folder already gone: nothing of it loads again.
                    const int cause = SetAside(k.folder, k.removedFolder, k.moved, log);
                    if (cause != 0)
                        refused = !turn.Refuse(MGR_FAILED, 1790, k.job->Name(), k.folder.c_str(),
                                               Cause(cause).c_str());
                    break;
                }
                case MgrTouch::Kind::FolderRemoved: {
                    const int cause = SetAside(k.folder, k.removedFolder, k.moved, log);
                    if (cause != 0)
                        refused = !turn.Refuse(MGR_FAILED, t.failedMessage != 0 ? t.failedMessage : 1003,
                                               t.name.c_str(), k.folder.c_str(), Cause(cause).c_str());
                    break;
                }
                case MgrTouch::Kind::ServerRemoved: {
                    // Copied, because the server object is deleted further on. The record goes
                    // first and the module information second: information without a record is
                    // what MgrFinishRemovals looks for, while a record left alone would bring the
                    // server back.
                    const std::string reg = k.server->RegFile() ? k.server->RegFile() : "";
                    const std::string info = k.server->InfoFile() ? k.server->InfoFile() : "";
                    if (!reg.empty()) {
                        const gReplaceOutcome removed = gRemoveFile(reg);
                        if (!removed.Replaced()) {
                            refused = !turn.Refuse(MGR_FAILED, 1791, k.server->Name(), reg.c_str(),
                                                   std::strerror(removed.Cause()));
                            break;
                        }
                    }
                    // The record is gone from disk: a module information left
                    // behind is removed at the next start.
                    if (!info.empty()) {
                        const gReplaceOutcome removed = gRemoveFile(info);
                        if (!removed.Replaced())
                            LogError(log, "Unable to remove " + info + ": " + std::strerror(removed.Cause()) +
                                              "; it is removed at the next start.");
                    }
                    break;
                }
                case MgrTouch::Kind::JobAdded: {
                    // At rank 2 only the folder is named; a job whose folder has its name already
                    // skips this and waits for the queue. Naming can fail on disk, so it is done
                    // before the queue knows the job.
                    if (rank != kLastRank) {
                        // Its folder gets its name.
                        if (!MgrUnpublished(*k.job))
                            break;
                        k.hiddenFolder = WithoutSlash(k.job->jobFolder);
                        const std::string jobs = k.job->systemPath != nullptr && k.job->systemPath->JobDir()
                                                     ? k.job->systemPath->JobDir()
                                                     : "";
                        const std::string named = MgrJobFolderName(jobs, k.job->Handle(), k.job->Name());
                        // Asked first, because rename puts a folder in the place of an empty one
                        // without an error; a name already in use has to refuse the change.
                        const gReplaceOutcome moved =
                            Exists(named) ? gReplaceOutcome(gReplaceOutcome::Kind::NotReplaced, EEXIST)
                                          : MoveJobFolder(*k.job, named);
                        if (!moved.Replaced()) {
                            refused = !turn.Refuse(MGR_FAILED, 1852, k.job->Name(), named.c_str(),
                                                   Cause(moved.Cause()).c_str());
                            break;
                        }
                        // Set even when the sync failed, because the job's paths already point to
                        // the new name and an undo has to move them back.
                        k.named = true;
                        if (!moved.Synced())
                            LogError(log, "The job folder " + named + " has its name, but its folder could not " +
                                              "be synced: " + Cause(moved.Cause()) + ".");
                        break;
                    }
                    int cause = 0;
                    if (!manager.AddJobToQueue(k.job, true, &cause)) {
                        if (log != nullptr)
                            log->Log(NRLOG_ERROR, 1379, k.job->Name());
                        refused = !turn.Refuse(MGR_FAILED, 1763, k.job->Name(), k.job->xmlPath,
                                               Cause(cause).c_str());
                    } else {
                        // The queue owns the job from here on.
                        k.touch->newJob = nullptr;
                        k.named = false;
                    }
                    break;
                }
                default:
                    break;
                }
                if (refused) {
                    // The refusal is already stored in the turn, so putBack cannot change the
                    // answer. The remaining touches and ranks are not tried.
                    putBack();
                    return turn.m_refusal;
                }
            }
        }
    } catch (...) {
        // The undo comes before the answer is built, because building it takes memory, which may
        // be just what ran out.
        putBack();
        MgrOutcome outcome;
        outcome.code = MGR_FAILED;
        outcome.text = Format(1793, change.Subject().c_str());
        LogError(log, outcome.text);
        return outcome;
    }

    // Made and on disk: what cannot be taken back, then the follow-up.
    try {
        for (auto& held : kept) {
            Kept& k = *held;
            const MgrTouch& t = *k.touch;
            switch (t.kind) {
            case MgrTouch::Kind::JobRemoved:
            case MgrTouch::Kind::JobArchived: {
                if (log != nullptr)
                    log->Log(NRLOG_DEBUGEX, 1356, k.job->Name());
                // Copied out because the job is gone after Delete, while the clients are still to
                // be told its handle.
                const std::string handle = k.job->HandleStr();
                if (t.kind == MgrTouch::Kind::JobArchived) {
                    // What it logs until it is gone goes to its archived log.
                    std::string folder, leaf;
                    Split(k.job->logPath, folder, leaf);
                    MoveJobLog(*k.job, k.archiveFolder + "/" + leaf);
                    // Needs the job's record, so it comes before Delete; the row is kept under the
                    // path of the description in the archive folder.
                    manager.RememberArchivedRow(k.archiveFolder + "/" + k.job->Name() + ".xml", *k.job->job);
                    manager.UpdateClients(UPDATE_JOB, handle.c_str());
                }
                // The job's files go with the folder they were moved to.
                if (k.moved)
                    nrXml::CopyText(k.job->jobFolder, sizeof k.job->jobFolder, (k.removedFolder + "/").c_str());
                // `turn` goes to the follow-up next, which must not find a pointer to a deleted
                // job. The server's branch does the same with turn.server.
                if (turn.job == k.job)
                    turn.job = nullptr;
                manager.JobCollection.Delete(t.job);
                k.job = nullptr;
                manager.UpdateClients(UPDATE_JOB_DELETED, handle.c_str());
                break;
            }
            case MgrTouch::Kind::ServerRemoved: {
                TheServerManager* server = k.server;
                // The jobs let go of the server before the collection deletes it, or they would
                // keep a pointer to freed memory.
                manager.JobCollection.RemoveServer(server, true);
                const std::string handle = server->HandleStr();
                manager.ServerCollection.Delete(k.serverIndex, 1);
                k.server = nullptr;
                if (turn.server == server)
                    turn.server = nullptr;
                // The groups are a by-product of this removal: a failed write of them is logged,
                // and the server stays deleted.
                const bool inGroup = manager.ServerGroups.DeleteServer(t.server);
                if (inGroup && !manager.SaveServerGroups())
                    LogError(log, "The server groups could not be written without the server " + handle + ".");
                manager.UpdateClients(UPDATE_SERVER, handle.c_str());
                manager.UpdateClients(UPDATE_SERVER_DELETED, handle.c_str());
                if (inGroup)
                    manager.UpdateClients(UPDATE_SERVER_GROUPS, nullptr);
                break;
            }
            case MgrTouch::Kind::FolderRemoved:
                // Only now are files really destroyed; until here the folder had merely been
                // renamed and could have had its name back.
                if (k.moved)
                    MgrRemoveJobFolder(k.removedFolder, log, NRLOG_ERROR);
                break;
            case MgrTouch::Kind::JobAdded: {
                const std::string handle = k.job->HandleStr();
                manager.UpdateClients(UPDATE_JOB, handle.c_str());
                manager.UpdateClients(UPDATE_JOB_NEW, handle.c_str());
                manager.UpdateClients(UPDATE_QUEUE_ORDER, nullptr);
                break;
            }
            default:
                break;
            }
        }
        if (change.m_then)
            change.m_then(turn);
    } catch (...) {
        // The change is on disk, so the answer is still that it was made; reporting a failure
        // would lead the producer to try it again.
        LogError(log, "The change to " + change.Subject() + " was made, but what follows it did not all run.");
    }
    // A new outcome stands for a change that was made; only the value the step left for its
    // producer is added.
    MgrOutcome made;
    made.value = turn.value;
    return made;
}

// ---- what a stop left of removals ----

void MgrFinishRemovals(const std::string& jobDir, const std::string& serverDir, nrSysLog* log)
{
    // The names are gathered and the folder closed before anything is removed, since readdir does
    // not promise what it returns while entries vanish. A folder that cannot be opened gives an
    // empty list.
    const auto list = [](const std::string& folder) {
        std::vector<std::string> names;
        if (DIR* dir = ::opendir(WithoutSlash(folder).c_str())) {
            while (dirent* entry = ::readdir(dir))
                names.emplace_back(entry->d_name);
            ::closedir(dir);
        }
        return names;
    };
    const auto slashed = [](const std::string& folder) {
        return folder.empty() || folder.back() == '/' ? folder : folder + "/";
    };
    if (!jobDir.empty()) {
        const std::string dir = slashed(jobDir);
        for (const std::string& name : list(dir)) {
            // sizeof counts the terminating zero, hence the - 1: 9 characters are compared for
            // ".removed-" and 5 for ".new-". Names with neither prefix belong to real jobs and are
            // left alone.
            const bool removed = name.compare(0, sizeof kRemovedPrefix - 1, kRemovedPrefix) == 0;
            if (!removed && name.compare(0, sizeof kNewPrefix - 1, kNewPrefix) != 0)
                continue;
            const std::string folder = dir + name;
            struct stat info {};
            // Only real folders go: a file or a symbolic link that happens to have such a name
            // stays.
            if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
                continue;
            if (MgrRemoveJobFolder(folder, log, NRLOG_ERROR) && log != nullptr)
                log->Log(NRLOG_INFO,
                         removed ? "Removed %s, the folder of a job deleted before the last stop."
                                 : "Removed %s, the folder of a job that was still being made at the last stop.",
                         folder.c_str());
        }
    }
    if (!serverDir.empty()) {
        const std::string dir = slashed(serverDir);
        constexpr char kInfo[] = ".minfo";
        for (const std::string& name : list(dir)) {
            // The name must be longer than the ending, so a file called just ".minfo" is passed
            // over, and the subtraction in compare cannot go below zero.
            if (name.size() <= sizeof kInfo - 1 || name.compare(name.size() - (sizeof kInfo - 1), sizeof kInfo - 1,
                                                                kInfo) != 0)
                continue;
            const std::string base = name.substr(0, name.size() - (sizeof kInfo - 1));
            // "a.minfo" stays as long as "a.xml" is beside it: the record shows that the server
            // still exists.
            if (Exists(dir + base + ".xml"))
                continue;
            if (gRemoveFile(dir + name).Replaced() && log != nullptr)
                log->Log(NRLOG_INFO, "Removed %s, the module information of a server deleted before the last stop.",
                         (dir + name).c_str());
        }
    }
}

// ---- the folders of jobs being made ----

std::string MgrUnpublishedFolder(const std::string& folder, uint32_t handle)
{
    // Handle 42 gives ".new-0000002A", 13 characters and the zero, which fits. The handle alone
    // makes the name, so a second attempt at the same job meets the same folder.
    char tail[24];
    std::snprintf(tail, sizeof tail, "%s%08X", kNewPrefix, handle);
    return folder.empty() || folder.back() == '/' ? folder + tail : folder + "/" + tail;
}

std::string MgrJobFolderName(const std::string& folder, uint32_t handle, const std::string& name)
{
    // Handle 42 and the name "Render" give "0000002A Render". AsideName relies on the handle
    // filling exactly the first 8 characters.
    char head[16];
    std::snprintf(head, sizeof head, "%08X ", handle);
    return (folder.empty() || folder.back() == '/' ? folder : folder + "/") + head + name;
}

bool MgrUnpublished(const TheJobManager& job)
{
    // Judged by the folder's name alone, so the answer changes as soon as MoveJobFolder has
    // rewritten job.jobFolder.
    std::string parent, leaf;
    Split(WithoutSlash(job.jobFolder), parent, leaf);
    return leaf.compare(0, sizeof kNewPrefix - 1, kNewPrefix) == 0;
}

void MgrDiscardJob(TheJobManager* job)
{
    // Null is allowed, so callers can pass a record's NewJob without asking whether there is one.
    if (job == nullptr)
        return;
    // The log first, so that no pending line makes its file again.
    delete job->jobLog;
    job->jobLog = nullptr;
    // A job that was not given a folder yet has an empty path, and then there is nothing on disk
    // to remove.
    if (job->jobFolder[0] != '\0')
        MgrRemoveJobFolder(job->jobFolder, job->managerLog, NRLOG_DEBUG);
    delete job;
}

int MgrCopyFile(int from, const std::string& to, const std::atomic<bool>* stop, mode_t mode)
{
    // O_EXCL makes the copy fail when the name exists. The return that follows does not unlink, so
    // a file that was there before is not lost. `from` is read from where it stands and stays the
    // caller's to close.
    gFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!out.valid())
        return errno != 0 ? errno : EIO;
    int cause = 0;
    std::unique_ptr<char[]> block(new (std::nothrow) char[65536]);
    if (!block)
        cause = ENOMEM;
    while (cause == 0) {
        // Asked before every block of 64 KiB, so a stop waits for one block at most; the partial
        // copy is then removed like after an error.
        if (stop != nullptr && stop->load()) {
            cause = ECANCELED;
            break;
        }
        const ssize_t n = ::read(from, block.get(), 65536);
        // A signal interrupted the read before any data came, so the same block is read again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            cause = errno;
            break;
        }
        if (n == 0)
            break;
        if (!gWriteAll(out.get(), block.get(), static_cast<size_t>(n)))
            cause = errno != 0 ? errno : EIO;
    }
    // The copy must be on disk before the caller relies on it, for instance by setting the
    // original aside.
    if (cause == 0 && ::fsync(out.get()) != 0)
        cause = errno;
    // Some file systems report a failed write only at close, so its result counts too. Closing
    // comes before the unlink, and an earlier cause is not overwritten.
    if (!out.reset() && cause == 0)
        cause = errno != 0 ? errno : EIO;
    if (cause != 0)
        ::unlink(to.c_str());
    return cause;
}

int MgrCopyJobFiles(const std::string& from, const std::string& to)
{
    const std::string source = WithoutSlash(from);
    const std::string target = WithoutSlash(to);
    // Returns without cleaning up: when the folder already exists, it and its contents are not
    // this call's to remove.
    if (::mkdir(target.c_str(), 0775) != 0)
        return errno != 0 ? errno : EIO;
    int cause = 0;
    DIR* dir = ::opendir(source.c_str());
    if (dir == nullptr)
        cause = errno != 0 ? errno : EIO;
    std::vector<std::string> names;
    while (dir != nullptr && cause == 0) {
        // readdir returns null both at the end and on an error, and only errno tells them apart.
        // Cleared before each call, it leaves `cause` at 0 at the normal end.
        errno = 0;
        dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            cause = errno;
            break;
        }
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.emplace_back(entry->d_name);
    }
    if (dir != nullptr)
        ::closedir(dir);
    for (size_t i = 0; i < names.size() && cause == 0; ++i) {
        const std::string file = source + "/" + names[i];
        const std::string copy = target + "/" + names[i];
        struct stat info {};
        if (::lstat(file.c_str(), &info) != 0) {
            cause = errno;
            break;
        }
        // Sub-folders stay where they are, as the job's removal leaves them.
        if (S_ISDIR(info.st_mode))
            continue;
        // A hard link costs no copying, and the file lives on in the archive when the job's own
        // name for it is removed. Until then both names lead to the same contents.
        if (::link(file.c_str(), copy.c_str()) == 0)
            continue;
        // These causes mean that a link cannot be made here, as across file systems, so the file
        // is copied instead. Others, such as a full disk, would stop a copy too and end the work.
        if (errno != EXDEV && errno != EPERM && errno != EMLINK && errno != ENOTSUP && errno != EOPNOTSUPP) {
            cause = errno;
            break;
        }
        if (S_ISLNK(info.st_mode)) {
            // One byte more than the link's length shows whether it has grown: for a length of 10
            // the buffer holds 11, and a result of 11 means the target may be cut off.
            std::vector<char> text(static_cast<size_t>(info.st_size) + 1);
            const ssize_t n = ::readlink(file.c_str(), text.data(), text.size());
            if (n < 0)
                cause = errno;
            else if (static_cast<size_t>(n) >= text.size())
                cause = EIO;   // changed while it was read
            else if (::symlink(std::string(text.data(), static_cast<size_t>(n)).c_str(), copy.c_str()) != 0)
                cause = errno;
            continue;
        }
        if (!S_ISREG(info.st_mode))
            continue;   // nothing of a job: a pipe or a socket stays behind
        // O_NOFOLLOW fails if the name has become a symbolic link since lstat looked at it.
        gFd in(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!in.valid()) {
            cause = errno;
            break;
        }
        // Passes on the permission bits only. With a null `stop` the copy runs to its end.
        cause = MgrCopyFile(in.get(), copy, nullptr, info.st_mode & 0777);
    }
    if (cause == 0) {
        // The names in the new folder are on disk before it gets its own.
        gFd folder(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!folder.valid() || ::fsync(folder.get()) != 0)
            cause = errno != 0 ? errno : EIO;
    }
    // This call made the folder, so it may remove all of it; the caller finds a complete copy or
    // none.
    if (cause != 0)
        MgrRemoveJobFolder(target, nullptr, 0);
    return cause;
}

// ---- waiting for a change ----

MgrOutcome MgrAwaitChange(TheNetworkManager& manager, GChanges* record)
{
    // The two waits add up to 30 seconds: 20 in which a change not yet begun can be withdrawn,
    // then 10 more for one that is being carried out. The caller must not hold JobLock, because
    // the main loop needs it for the turn.
    constexpr unsigned int kWaitMs = 20000;
    constexpr unsigned int kApplyingWaitMs = 10000;
    MgrOutcome outcome;
    outcome.code = MGR_FAILED;
    if (record == nullptr) {
        outcome.text = Format(1767, "");
        return outcome;
    }
    // Worked out before the record is queued: from then on the main loop may take and delete the
    // record at any moment.
    std::string subject;
    if (record->Change) {
        subject = record->Change->Subject();
    } else if (record->JobHandle != 0xFFFFFFFFu) {
        subject = "job " + std::to_string(record->JobHandle);
    } else {
        char tag[32];
        gMac2StringCondensed(&record->ServerMac, tag);
        subject = std::string("server ") + tag;
    }
    // Shared with the record, so that the main loop can still report to it after this function has
    // given up waiting and returned.
    auto waited = std::make_shared<GChangeOutcome>();
    record->Outcome = waited;
    // The record is QueueChange's in either case: it deletes the record when the queue cannot take
    // it.
    if (!manager.QueueChange(record)) {
        outcome.text = Format(1767, subject.c_str());
        return outcome;
    }
    // A manager that never started has no loop to carry it out.
    if (!manager.Started.load())
        manager.ProcessChanges();
    GChangeOutcome::Result result;
    // A stop of the manager withdraws the change only while it is still queued; once begun, it is
    // waited for until the time runs out.
    GChangeOutcome::Wait wait = waited->Await(kWaitMs, [&manager] { return manager.StopRequested.load(); }, &result);
    // The main loop has begun and can no longer be stopped, so this wait ends with the outcome or
    // with Applying again.
    if (wait == GChangeOutcome::Wait::Applying)
        wait = waited->Await(kApplyingWaitMs, [] { return false; }, &result);
    // Withdrawn means the change was surely not made. Applying means its end is not known, so
    // message 1768 names the 30 seconds waited. In both cases the code stays MGR_FAILED, set at
    // the top.
    if (wait == GChangeOutcome::Wait::Withdrawn)
        outcome.text = Format(manager.StopRequested.load() ? 1766 : 1767, subject.c_str());
    else if (wait == GChangeOutcome::Wait::Applying)
        outcome.text = Format(1768, subject.c_str(), static_cast<int>((kWaitMs + kApplyingWaitMs) / 1000));
    else
        outcome = result;
    return outcome;
}

MgrOutcome MgrAwaitChange(TheNetworkManager& manager, std::shared_ptr<MgrChange> change)
{
    auto* record = new (std::nothrow) GChanges(GChanges::CHANGE_NONE);
    // The record was not made, so `change` still belongs to this call and goes, with a new job it
    // may hold, when the last pointer to it does.
    if (record == nullptr) {
        MgrOutcome outcome;
        outcome.code = MGR_FAILED;
        outcome.text = Format(1767, change ? change->Subject().c_str() : "");
        return outcome;
    }
    record->Change = std::move(change);
    return MgrAwaitChange(manager, record);
}
