// nr_mgr_road.h: MgrRoad, the one road every change of the queue takes, and
// MgrChange, the description of one change.
//
// A session (or the manager itself) describes a change: what it touches (a
// job's description, a job's task table, a job that leaves the queue with
// its folder or for the archive, a new job that enters it, a folder of the
// archive that goes, a server's record, a server that goes with its files,
// the server groups, the manager's settings, a file of its own) and what it
// does (its step, and what follows once it is on disk). The main loop hands
// the change to MgrRoad::Run, which in one turn
//   1. takes JobLock, then ServerLock when the change touches a server or
//      the groups;
//   2. finds every target: one that does not exist refuses the change with
//      the message that names it (404 with 1293 for a job, 1289 for a
//      server, unless the touch names another);
//   3. keeps what is there: a copy of a description's values and of what
//      the manager holds beside them, a server's record, the groups, the
//      settings; a task table is made anew beside the job's and takes its
//      place whole, so the old records are what is kept;
//   4. runs the change's step, which may refuse with its own answer;
//   5. saves every touched thing: the records (the description file, the
//      registration file, the task-name file, the groups file, the settings
//      file), then the files of its own, then the folders in the change's
//      order (a job's folder or an archived job's folder set aside under a
//      hidden name, a server's files taken away, an archived copy of a job
//      given its name in the archive, a new job's folder given its name in
//      the jobs folder), and last the new job into the queue. A save that
//      leaves its file or folder as it was puts back everything that was
//      kept (a folder set aside gets its name back, one given its name goes
//      back to its hidden one), rewrites the files already saved from what
//      was put back, and answers the cause; a file that holds the new
//      contents stays so (its folder synced or not, gReplaceOutcome), and
//      memory with it;
//   6. commits: what cannot be taken back (servers stopped, the job or
//      server taken out of memory, a folder set aside removed, clients
//      told) runs, and the change is answered as made.
// A folder gets its name (in the queue or in the archive) before the one it
// stands for is set aside: a stop between the two leaves the job twice
// (loaded from the queue, listed in the archive), never lost. Hidden folders
// that a stop left (".new-" being made, ".removed-" set aside) are removed
// at the next start (MgrFinishRemovals).
// An exception before the commit (std::bad_alloc above all) puts back what
// was kept and answers that memory ran out: nothing that was kept needs
// memory to be put back. A new kind of change adds a description of itself
// (what it touches, its step, its follow-up), never a save or an undo.
//
// Thread contract: MgrRoad::Run runs on the main loop thread (or on the
// thread of the full close once the loop has ended) and is called holding
// no manager lock; it takes JobLock, then ServerLock, for the whole turn
// (the client lock is taken inside, last, by the updates). An MgrChange is
// built on its producer's thread and from then on belongs to the road; its
// step and follow-up run inside the turn, under those locks.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "g_fileio.h"
#include "g_time.h"

class TheNetworkManager;
class TheJobManager;
struct GChanges;
class TheServerManager;
class nrTaskManager;
class nrSysLog;

// What became of a change: made (code 0, with `value` for an answer that
// carries one), or refused with its answer (code and text).
struct MgrOutcome {
    int code = 0;
    std::string text;
    std::string value;
    bool Made() const { return code == 0; }
};

// One thing a change touches.
struct MgrTouch {
    enum class Kind {
        JobDescription,  // the job's description; with `document` its document too
        JobTasks,        // the job's task table, made anew and put in place whole
        JobRemoved,      // the job leaves the queue, its folder with it
        JobArchived,     // the job leaves the queue, its files into the archive
        JobAdded,        // a new job enters the queue, its folder named now
        FolderRemoved,   // an archived job's folder goes
        ManagerSettings, // the manager's settings, its log settings and the settings file
        ServerFound,     // a server the change names, looked up only
        ServerRecord,    // the server's record and registration file
        ServerRemoved,   // the server goes, its registration files with it
        ServerGroups,    // the server groups and their file
        File,            // a file of the change's own, replaced whole by `write`
    };
    Kind kind;
    uint32_t job = 0xFFFFFFFFu;
    tag_GMAC server{};
    // The message of the 404 when the target does not exist (0: 1293 for a
    // job, 1289 for a server).
    int missingMessage = 0;
    // JobDescription: the document is replaced as well.
    bool document = false;
    // JobTasks: the new table starts as a copy of the job's (its rows, and
    // its names with `copyNames`); it is saved to the task-name file
    // (`writeNames`) and logged as a state block (`logState`).
    bool copyRows = false;
    bool copyNames = false;
    bool writeNames = false;
    bool logState = false;
    // JobAdded: the job, owned by the change until it is in the queue.
    TheJobManager* newJob = nullptr;
    // File: writes it; the answer when it is left as it was (500 with
    // `failedMessage`, which takes no arguments).
    // FolderRemoved: the answer when the folder cannot be set aside (500
    // with `failedMessage`: the job's name, the folder, the cause).
    std::function<gReplaceOutcome()> write;
    int failedMessage = 0;
    // FolderRemoved: the folder (without its slash) and the job's name.
    std::string folder;
    std::string name;
};

class MgrTurn;

// One change, as its producer describes it. Built on the producer's thread;
// once queued it belongs to the road, whose turn alone runs its step and its
// follow-up (holding the locks the road takes).
class MgrChange {
public:
    // `subject` names what the change is about in the answers of the
    // session's wait ("job 5", "server 0A0B0C0D0E0F0102").
    explicit MgrChange(std::string subject);
    // A new job the change still owns (it never entered the queue) is let
    // go: its folder and files are removed.
    ~MgrChange();
    MgrChange(const MgrChange&) = delete;
    MgrChange& operator=(const MgrChange&) = delete;

    // What it touches, in the order the targets are looked up (the first
    // missing one refuses the change).
    MgrChange& Description(uint32_t handle, int missingMessage = 0);
    MgrChange& Document(uint32_t handle, int missingMessage = 0);
    MgrChange& Tasks(uint32_t handle, bool copyRows, bool copyNames, bool writeNames, bool logState,
                     int missingMessage = 0);
    MgrChange& RemoveJob(uint32_t handle);
    // The job's plain files (dot files too) into its folder of the archive,
    // "<archive>%08X <name>" (a folder of the archive's own beside the
    // queue's: its files linked where one file system holds both, else
    // copied and synced), which gets its name before the job's folder is
    // set aside; then the job leaves the queue as with RemoveJob (updates
    // 2 and 8), its log going to the archived copy.
    MgrChange& ArchiveJob(uint32_t handle);
    // A job made in a hidden folder (TheJobManager::Init, `unpublished`)
    // gives it its name "<jobs>%08X <name>" and enters the queue
    // (AddJobToQueue, saving; updates 2, 9, 6). Refused with message 1856
    // when the queue holds a job of its handle. A job that never entered
    // the queue goes with the change (its folder removed, its dependants'
    // lists left alone).
    MgrChange& AddJob(TheJobManager* job);
    // A folder of the archive that goes: set aside under a hidden name,
    // removed once the change is made. A folder that is not there refuses
    // the change (404 with `missingMessage`, 1293 when 0).
    MgrChange& RemoveFolder(std::string folder, std::string name, int failedMessage, int missingMessage = 0);
    // The manager's settings record, its default mail server and its log
    // settings, written to the settings file (only the elements that
    // changed); a file left as it was puts all three back (and the log's
    // switches) and answers 500 with message 1855 naming the cause.
    MgrChange& Settings();
    MgrChange& Server(tag_GMAC server, int missingMessage = 0);
    MgrChange& ServerRecord(tag_GMAC server, int missingMessage = 0);
    MgrChange& RemoveServer(tag_GMAC server);
    MgrChange& Groups();
    MgrChange& File(std::function<gReplaceOutcome()> write, int failedMessage);

    // What it does, once every target is found and kept: false refuses the
    // change (the step answers with MgrTurn::Refuse first); what it changed
    // is put back. May throw std::bad_alloc.
    MgrChange& Step(std::function<bool(MgrTurn&)> step);
    // What follows once everything is on disk: what cannot be taken back
    // and the clients' updates. It cannot refuse the change any more.
    MgrChange& Then(std::function<void(MgrTurn&)> then);

    const std::string& Subject() const { return m_subject; }
    const std::vector<MgrTouch>& Touches() const { return m_touches; }
    bool NeedsServerLock() const;

private:
    friend class MgrRoad;
    MgrTouch& Add(MgrTouch::Kind kind);

    std::string m_subject;
    std::vector<MgrTouch> m_touches;
    std::function<bool(MgrTurn&)> m_step;
    std::function<void(MgrTurn&)> m_then;
};

// What the step and the follow-up of a change see during its turn (the
// road's thread, JobLock held, ServerLock too when the change touches a
// server or the groups).
class MgrTurn {
public:
    explicit MgrTurn(TheNetworkManager& owner) : manager(owner) {}

    TheNetworkManager& manager;
    // The targets: the first job and the first server the change names.
    TheJobManager* job = nullptr;
    TheServerManager* server = nullptr;
    // JobTasks: the table the job is to have; the step fills it, or sets
    // `keepTable` to leave the job's own table as it is.
    nrTaskManager* tasks = nullptr;
    bool keepTable = false;
    // The value a made change's answer carries (a clone's handle, say).
    std::string value;

    // Refuses the change with `code` and the text of message `messageId`;
    // returns false, for `return turn.Refuse(...)` in a step.
    bool Refuse(int code, int messageId, ...);
    bool RefuseText(int code, std::string text);

private:
    friend class MgrRoad;
    MgrOutcome m_refusal;
};

// The road. Main loop thread only (debug builds check it while the loop
// runs); it takes JobLock, then ServerLock, itself.
class MgrRoad {
public:
    explicit MgrRoad(TheNetworkManager& manager) : m_manager(manager) {}

    // Carries the change out (see the top of this file) and says what
    // became of it. A new job of a change that is refused is gone (its
    // folder removed) when the refusal is given.
    MgrOutcome Run(MgrChange& change);

private:
    struct Kept;
    MgrOutcome Turn(MgrChange& change);
    TheNetworkManager& m_manager;
};

// What a stop or a crash left of changes that had begun: job folders set
// aside for removal (".removed-") and folders of jobs that were being made
// (".new-") are removed, and registration files of a server whose record is
// gone. Called at start, before the queue is loaded, for the jobs folder
// and the servers folder and again for the archive folder.
void MgrFinishRemovals(const std::string& jobDir, const std::string& serverDir, nrSysLog* log);

// The hidden folder of a job that is being made: "<folder>.new-%08X" (no
// slash at the end; `folder` ends in one or is given one).
std::string MgrUnpublishedFolder(const std::string& folder, uint32_t handle);
// The folder of a job in the queue or the archive: "<folder>%08X <name>".
std::string MgrJobFolderName(const std::string& folder, uint32_t handle, const std::string& name);
// Whether the job's folder is the hidden one of a job being made.
bool MgrUnpublished(const TheJobManager& job);
// A job that never entered the queue goes: its log closed, its folder
// removed (what was made of it), the object deleted. Dependencies of other
// jobs on its handle stay.
void MgrDiscardJob(TheJobManager* job);

// Copies the plain files (dot files too) of the folder `from` into the new
// folder `to` (mode 0775; none may be there): each linked where one file
// system holds both, else copied and synced; then `to` is synced. 0 when
// done; else the cause (an errno value), with nothing left at `to`.
int MgrCopyJobFiles(const std::string& from, const std::string& to);
// Copies the open file `from` into the new file `to` (never an existing
// one, never through a link) and syncs it; stops when `stop` is raised. 0,
// or the cause with nothing left at `to`.
int MgrCopyFile(int from, const std::string& to, const std::atomic<bool>* stop = nullptr, mode_t mode = 0664);

// Hands the change to the main loop and waits until the road has carried
// it out (any thread but the main loop's, holding no manager lock); a
// manager that was never started (a test's) carries it out on the calling
// thread. Not made: withdrawn when the loop did not begin it in 20 s or
// the manager stops (1767, 1766), not known when it began and did not end
// 10 s later (1768), or the road's own refusal. The record version takes
// any change record (nr_mgr_changes.h) and owns it.
MgrOutcome MgrAwaitChange(TheNetworkManager& manager, std::shared_ptr<MgrChange> change);
MgrOutcome MgrAwaitChange(TheNetworkManager& manager, GChanges* record);
