// The one road of every change (MgrRoad) and the description of a change
// (MgrChange). The queued change records of the sessions and of the
// completion upkeep are described in nr_mgr_change_apply.cpp.
#include "nr_mgr_road.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <utility>

#include "g_util.h"
#include "nr_api_log.h"
#include "nr_job.h"
#include "nr_message_text.h"
#include "nr_mgr.h"
#include "nr_mgr_job.h"
#include "nr_mgr_job_card.h"
#include "nr_mgr_job_queue.h"
#include "nr_mgr_server.h"
#include "nr_mgr_srvcoll.h"
#include "nr_mgr_srvconn.h"
#include "nr_mgr_update.h"
#include "nr_mgr_wire.h"
#include "nr_mgr_work.h"
#include "nr_srvgroup.h"
#include "nr_task.h"
#include "qv_parse.h"

namespace {

// A job folder taken out of the queue is first renamed to this prefix and
// the handle its name begins with (hidden: the loader never reads it; short,
// so that a job of the longest name is removed too), then removed.
constexpr char kRemovedPrefix[] = ".removed-";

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

std::string WithoutSlash(std::string path)
{
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// The folder that holds `path` (with its slash) and the last name in it.
void Split(const std::string& path, std::string& folder, std::string& leaf)
{
    const size_t slash = path.rfind('/');
    folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    leaf = slash == std::string::npos ? path : path.substr(slash + 1);
}

bool Exists(const std::string& path)
{
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

void LogError(nrSysLog* log, const std::string& text)
{
    if (log != nullptr)
        log->Log(NRLOG_ERROR, "%s", text.c_str());
}

// Where a touch's save comes in its change: the records first, then files of
// the change's own (which cannot be written back), removals and the new job
// last.
int SaveRank(MgrTouch::Kind kind)
{
    switch (kind) {
    case MgrTouch::Kind::File:
        return 1;
    case MgrTouch::Kind::JobRemoved:
    case MgrTouch::Kind::ServerRemoved:
    case MgrTouch::Kind::JobAdded:
        return 2;
    default:
        return 0;
    }
}

}  // namespace

// ---- MgrChange ----

MgrChange::MgrChange(std::string subject) : m_subject(std::move(subject)) {}

MgrChange::~MgrChange()
{
    for (MgrTouch& touch : m_touches) {
        if (touch.kind == MgrTouch::Kind::JobAdded && touch.newJob != nullptr) {
            touch.newJob->Destroy();
            delete touch.newJob;
            touch.newJob = nullptr;
        }
    }
}

MgrTouch& MgrChange::Add(MgrTouch::Kind kind)
{
    m_touches.emplace_back();
    m_touches.back().kind = kind;
    return m_touches.back();
}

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
    m_touches.back().document = true;
    return *this;
}

MgrChange& MgrChange::Tasks(uint32_t handle, bool copyRows, bool copyNames, bool writeNames, bool logState,
                            int missingMessage)
{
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
    Add(MgrTouch::Kind::JobRemoved).job = handle;
    return *this;
}

MgrChange& MgrChange::AddJob(TheJobManager* job)
{
    Add(MgrTouch::Kind::JobAdded).newJob = job;
    return *this;
}

MgrChange& MgrChange::Server(tag_GMAC server, int missingMessage)
{
    MgrTouch& t = Add(MgrTouch::Kind::ServerFound);
    t.server = server;
    t.missingMessage = missingMessage;
    return *this;
}

MgrChange& MgrChange::ServerRecord(tag_GMAC server, int missingMessage)
{
    Server(server, missingMessage);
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
    MgrTouch& t = Add(MgrTouch::Kind::File);
    t.write = std::move(write);
    t.failedMessage = failedMessage;
    return *this;
}

MgrChange& MgrChange::Step(std::function<bool(MgrTurn&)> step)
{
    m_step = std::move(step);
    return *this;
}

MgrChange& MgrChange::Then(std::function<void(MgrTurn&)> then)
{
    m_then = std::move(then);
    return *this;
}

bool MgrChange::NeedsServerLock() const
{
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
    va_list args;
    va_start(args, messageId);
    m_refusal.code = code;
    m_refusal.text = FormatV(messageId, args);
    va_end(args);
    return false;
}

bool MgrTurn::RefuseText(int code, std::string text)
{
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
    int serverIndex = -1;
    // JobDescription
    bool description = false;
    nrJobValues values;
    TheJobManager::KeptState state;
    nrXml document;
    bool documentTaken = false;
    // JobTasks: the new table until it is put in place, the old one after.
    std::unique_ptr<nrTaskManager> table;
    bool swapped = false;
    // ServerRecord
    bool record = false;
    tag_nrServer serverRecord{};
    bool needsSave = false;
    // ServerGroups
    std::unique_ptr<nrCServerGroupCollection> groups;
    // JobRemoved
    std::string folder;
    std::string removedFolder;
    bool moved = false;
    // Its save left new contents on disk.
    bool saved = false;
};

MgrOutcome MgrRoad::Run(MgrChange& change)
{
    TheNetworkManager& manager = m_manager;
    manager.AssertInLoopThread();
    nrSysLog* log = manager.SysLog();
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
        for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
            Kept& k = **it;
            if (k.swapped) {
                k.job->tasks->SwapRecords(*k.table);
                k.swapped = false;
            }
            if (k.description) {
                if (k.documentTaken) {
                    k.job->job->TakeDocument(k.document);
                    k.documentTaken = false;
                }
                k.job->job->PutBackValues(k.values);
                k.job->PutBackState(k.state);
                k.description = false;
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
                manager.ServerGroups.Swap(*k.groups);
                k.groups.reset();
            }
            if (k.moved) {
                k.moved = false;
                try {
                    const gReplaceOutcome back = gRenameSynced(k.removedFolder, k.folder);
                    if (!back.Replaced())
                        LogError(log, "The job folder " + k.removedFolder + " could not be renamed back to " +
                                          k.folder + ": " + std::strerror(back.Cause()) + ".");
                } catch (...) {
                }
            }
        }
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
            case MgrTouch::Kind::JobRemoved: {
                k.job = manager.JobCollection.GetJob(t.job);
                if (k.job == nullptr || k.job->job == nullptr) {
                    turn.Refuse(MGR_NOT_FOUND, t.missingMessage != 0 ? t.missingMessage : 1293);
                    return turn.m_refusal;
                }
                if (t.kind == MgrTouch::Kind::JobTasks && k.job->tasks == nullptr) {
                    turn.Refuse(MGR_FAILED, 1509);
                    return turn.m_refusal;
                }
                if (turn.job == nullptr)
                    turn.job = k.job;
                break;
            }
            case MgrTouch::Kind::JobAdded:
                k.job = t.newJob;
                if (k.job == nullptr) {
                    turn.Refuse(MGR_FAILED, 1379, "");
                    return turn.m_refusal;
                }
                if (turn.job == nullptr)
                    turn.job = k.job;
                break;
            case MgrTouch::Kind::ServerFound:
            case MgrTouch::Kind::ServerRecord:
            case MgrTouch::Kind::ServerRemoved: {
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
                    turn.Refuse(MGR_FAILED, 1792, k.server->Name());
                    return turn.m_refusal;
                }
                if (turn.server == nullptr)
                    turn.server = k.server;
                break;
            }
            case MgrTouch::Kind::ServerGroups:
            case MgrTouch::Kind::File:
                break;
            }
        }
        // What is there now.
        for (auto& held : kept) {
            Kept& k = *held;
            const MgrTouch& t = *k.touch;
            switch (t.kind) {
            case MgrTouch::Kind::JobDescription:
                if (!k.job->job->KeepValues(k.values))
                    throw std::bad_alloc();
                k.job->KeepState(k.state);
                k.description = true;
                if (t.document) {
                    k.document.TakeDocument(*k.job->job);
                    k.documentTaken = true;
                }
                break;
            case MgrTouch::Kind::JobTasks:
                k.table = std::make_unique<nrTaskManager>();
                if (t.copyRows && !k.table->CopyRecordsFrom(*k.job->tasks, t.copyNames))
                    throw std::bad_alloc();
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
                if (!manager.ServerGroups.Save(text) || !copy->Load(text))
                    throw std::bad_alloc();
                k.groups = std::move(copy);
                break;
            }
            case MgrTouch::Kind::JobRemoved: {
                k.folder = WithoutSlash(k.job->jobFolder);
                std::string parent, leaf;
                Split(k.folder, parent, leaf);
                k.removedFolder = parent + kRemovedPrefix + leaf.substr(0, 8);
                break;
            }
            default:
                break;
            }
        }

        // The change itself.
        if (change.m_step && !change.m_step(turn)) {
            putBack();
            if (turn.m_refusal.code == 0)
                turn.Refuse(MGR_FAILED, 1003);
            return turn.m_refusal;
        }
        for (auto& held : kept) {
            Kept& k = *held;
            if (k.table && !k.swapped && !turn.keepTable) {
                k.job->tasks->SwapRecords(*k.table);
                k.swapped = true;
            }
        }

        // On disk: the records, the change's own files, then removals.
        for (int rank = 0; rank <= 2; ++rank) {
            for (auto& held : kept) {
                Kept& k = *held;
                const MgrTouch& t = *k.touch;
                if (SaveRank(t.kind) != rank)
                    continue;
                bool refused = false;
                switch (t.kind) {
                case MgrTouch::Kind::JobDescription: {
                    int cause = 0;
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
                        k.job->tasks->SaveTaskFile(&replaced);
                        if (!replaced) {
                            refused = !turn.Refuse(MGR_FAILED, 1508);
                            break;
                        }
                    }
                    k.saved = true;
                    if (t.logState)
                        k.job->FlushJobState();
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
                    errno = 0;
                    manager.SaveServerGroups(&replaced);
                    const int cause = errno != 0 ? errno : EIO;
                    if (!replaced)
                        refused = !turn.Refuse(MGR_FAILED, 1765, std::strerror(cause));
                    else
                        k.saved = true;
                    break;
                }
                case MgrTouch::Kind::File: {
                    const gReplaceOutcome written = t.write ? t.write() : gReplaceOutcome();
                    if (!written.Replaced())
                        refused = !turn.Refuse(MGR_FAILED, t.failedMessage != 0 ? t.failedMessage : 1003);
                    break;
                }
                case MgrTouch::Kind::JobRemoved: {
                    if (Exists(k.removedFolder))
                        MgrRemoveJobFolder(k.removedFolder, log, NRLOG_ERROR);
                    if (!Exists(k.folder))
                        break;   // gone already: nothing of it loads again
                    const gReplaceOutcome moved = gRenameSynced(k.folder, k.removedFolder);
                    if (!moved.Replaced()) {
                        refused = !turn.Refuse(MGR_FAILED, 1790, k.job->Name(), k.folder.c_str(),
                                               std::strerror(moved.Cause()));
                        break;
                    }
                    k.moved = true;
                    if (!moved.Synced())
                        LogError(log, "The job folder " + k.folder + " was set aside for removal, but its folder " +
                                          "could not be synced: " + std::strerror(moved.Cause()) + ".");
                    break;
                }
                case MgrTouch::Kind::ServerRemoved: {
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
                case MgrTouch::Kind::JobAdded:
                    if (!manager.AddJobToQueue(k.job, true)) {
                        if (log != nullptr)
                            log->Log(NRLOG_ERROR, 1379, k.job->Name());
                        refused = !turn.Refuse(MGR_FAILED, 1379, k.job->Name());
                    } else {
                        // The queue owns the job from here on.
                        k.touch->newJob = nullptr;
                    }
                    break;
                default:
                    break;
                }
                if (refused) {
                    putBack();
                    return turn.m_refusal;
                }
            }
        }
    } catch (...) {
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
            case MgrTouch::Kind::JobRemoved: {
                if (log != nullptr)
                    log->Log(NRLOG_DEBUGEX, 1356, k.job->Name());
                const std::string handle = k.job->HandleStr();
                // The job's files go with the folder they were moved to.
                if (k.moved)
                    nrXml::CopyText(k.job->jobFolder, sizeof k.job->jobFolder, (k.removedFolder + "/").c_str());
                if (turn.job == k.job)
                    turn.job = nullptr;
                manager.JobCollection.Delete(t.job);
                k.job = nullptr;
                manager.UpdateClients(UPDATE_JOB_DELETED, handle.c_str());
                break;
            }
            case MgrTouch::Kind::ServerRemoved: {
                TheServerManager* server = k.server;
                manager.JobCollection.RemoveServer(server, true);
                const std::string handle = server->HandleStr();
                manager.ServerCollection.Delete(k.serverIndex, 1);
                k.server = nullptr;
                if (turn.server == server)
                    turn.server = nullptr;
                const bool inGroup = manager.ServerGroups.DeleteServer(t.server);
                if (inGroup && !manager.SaveServerGroups())
                    LogError(log, "The server groups could not be written without the server " + handle + ".");
                manager.UpdateClients(UPDATE_SERVER, handle.c_str());
                manager.UpdateClients(UPDATE_SERVER_DELETED, handle.c_str());
                if (inGroup)
                    manager.UpdateClients(UPDATE_SERVER_GROUPS, nullptr);
                break;
            }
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
        LogError(log, "The change to " + change.Subject() + " was made, but what follows it did not all run.");
    }
    MgrOutcome made;
    made.value = turn.value;
    return made;
}

// ---- what a stop left of removals ----

void MgrFinishRemovals(const std::string& jobDir, const std::string& serverDir, nrSysLog* log)
{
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
            if (name.compare(0, sizeof kRemovedPrefix - 1, kRemovedPrefix) != 0)
                continue;
            const std::string folder = dir + name;
            struct stat info {};
            if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
                continue;
            if (MgrRemoveJobFolder(folder, log, NRLOG_ERROR) && log != nullptr)
                log->Log(NRLOG_INFO, "Removed %s, the folder of a job deleted before the last stop.", folder.c_str());
        }
    }
    if (!serverDir.empty()) {
        const std::string dir = slashed(serverDir);
        constexpr char kInfo[] = ".minfo";
        for (const std::string& name : list(dir)) {
            if (name.size() <= sizeof kInfo - 1 || name.compare(name.size() - (sizeof kInfo - 1), sizeof kInfo - 1,
                                                                kInfo) != 0)
                continue;
            const std::string base = name.substr(0, name.size() - (sizeof kInfo - 1));
            if (Exists(dir + base + ".xml"))
                continue;
            if (gRemoveFile(dir + name).Replaced() && log != nullptr)
                log->Log(NRLOG_INFO, "Removed %s, the module information of a server deleted before the last stop.",
                         (dir + name).c_str());
        }
    }
}
