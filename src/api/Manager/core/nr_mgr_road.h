// nr_mgr_road.h: MgrRoad, the one road every change of the queue takes, and
// MgrChange, the description of one change.
//
// A session (or the manager itself) describes a change: what it touches (a
// job's description, a job's task table, a job that leaves the queue with
// its folder, a new job that enters it, a server's record, a server that
// goes with its files, the server groups, a file of its own) and what it
// does (its step, and what follows once it is on disk). The main loop hands
// the change to MgrRoad::Run, which in one turn
//   1. takes JobLock, then ServerLock when the change touches a server or
//      the groups;
//   2. finds every target: one that does not exist refuses the change with
//      the message that names it (404 with 1293 for a job, 1289 for a
//      server, unless the touch names another);
//   3. keeps what is there: a copy of a description's values and of what
//      the manager holds beside them, a server's record, the groups; a task
//      table is made anew beside the job's and takes its place whole, so the
//      old records are what is kept;
//   4. runs the change's step, which may refuse with its own answer;
//   5. saves every touched thing, removals last (the description file, the
//      registration file, the task-name file, the groups file, a file of its
//      own; a job's folder or a server's files taken away). A save that
//      leaves its file as it was puts back everything that was kept,
//      rewrites the files already saved from what was put back, and answers
//      the cause; a file that holds the new contents stays so (its folder
//      synced or not, gReplaceOutcome), and memory with it;
//   6. commits: what cannot be taken back (servers stopped, the job or
//      server taken out of memory, clients told) runs, and the change is
//      answered as made.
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

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "g_fileio.h"
#include "g_time.h"

class TheNetworkManager;
class TheJobManager;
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
        JobAdded,        // a new job enters the queue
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
    std::function<gReplaceOutcome()> write;
    int failedMessage = 0;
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
    MgrChange& AddJob(TheJobManager* job);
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
    // became of it.
    MgrOutcome Run(MgrChange& change);

private:
    struct Kept;
    TheNetworkManager& m_manager;
};

// What a stop or a crash left of removals that had begun: job folders set
// aside for removal are removed, and registration files of a server whose
// record is gone. Called at start, before the queue is loaded.
void MgrFinishRemovals(const std::string& jobDir, const std::string& serverDir, nrSysLog* log);
