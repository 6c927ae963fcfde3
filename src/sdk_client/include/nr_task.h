// nr_task.h: a job's task table. One record per task (state, holder, times),
// the blocks of task numbers handed to servers and taken back, the figures
// the scheduler asks for, the task state text kept in job files and job logs,
// and the task names with their ".tsk" file and raw 136-byte records.
//
// Thread contract of nrTaskManager: two non-recursive locks, never held
// together. The task lock (TaskLock()) guards the task records, the cached
// counts and the per-task error counts; every operation that is not marked
// "no lock" takes it for its whole run. The name lock guards the name list
// for AddTaskName and GetTaskName only. Operations marked "no lock" rely on
// the caller: run them where no other thread changes the same table, or hold
// TaskLock() around them yourself (never around a locking operation).
// operator[] hands out a writable record; write through it before the next
// operation of the table, and read with CopyTask where no write is meant.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "g_packet_records.h"
#include "g_thread.h"
#include "g_time.h"

class TiXmlNode;
class nrXml;
class CSimpleStream;
namespace QVString {
class CStr;
}

// Task states (tagJOBTASKS::State).
constexpr uint32_t NR_TASK_WAITING = 0;   // not assigned to any server
constexpr uint32_t NR_TASK_ASSIGNED = 1;  // handed to the server in Server
constexpr uint32_t NR_TASK_COMPLETE = 2;  // reported complete; Elapsed holds its time
constexpr uint32_t NR_TASK_SKIPPED = 3;   // taken out of the job; never assigned again

// One task record, copied by value.
struct tagJOBTASKS {
    uint32_t State;        // NR_TASK_*
    uint32_t Task;         // task number, from 1; task n normally sits at index n - 1
    tag_GMAC Server;       // holder, or the server that completed it; zero when none
    uint32_t Elapsed;      // ms: the task's share of its block's running time
    tag_GTIME Assigned;    // local time at which it was last handed out
    bool ContextSwitch;    // the block it was handed out in was flagged
    uint32_t AppSpecific;  // the job plug-in's word, kept and saved only
};

// Scratch entry of AverageTime(tag_GMAC).
struct tagTASKSAVERAGE {
    uint32_t Elapsed;
    tag_GTIME Assigned;
};

// Sort order of average entries: later Assigned first (year, month, day,
// hour, minute, second, millisecond; the day of week is not compared).
int CompareTasks(void const* a, void const* b);

// A task name: 136 bytes, also the raw record exchanged with clients (host
// byte order, no padding): u32 Index at 0, Name at 4 (132 bytes, terminated
// inside the field).
constexpr size_t kTaskNameField = 132;
constexpr size_t kTaskNameMax = 128;       // characters LoadTaskNames keeps of a name
constexpr size_t kTaskNameRecordSize = 136;
struct tag_nrTaskName {
    uint32_t Index;               // position of the task in the job, from 1
    char Name[kTaskNameField];
};
static_assert(sizeof(tag_nrTaskName) == kTaskNameRecordSize, "tag_nrTaskName is 136 bytes");

// Comment that precedes the state text in a job file.
constexpr const char* kTaskStateComment = "hTask State Elapsed ContextSwitch AppSpecific Assigned Server";

class nrTaskManager {
public:
    nrTaskManager();
    virtual ~nrTaskManager();
    nrTaskManager(const nrTaskManager&) = delete;
    nrTaskManager& operator=(const nrTaskManager&) = delete;

    // ---- records -------------------------------------------------------
    // Appends a copy (no duplicate check). False, table unchanged, when the
    // record is null or memory runs out.
    virtual bool AddTask(tagJOBTASKS* task);
    // Removes the record with that number, keeping the others' order.
    virtual void Delete(unsigned int number);
    // Empties the task list, then the name list; the error counts go too.
    virtual void DeleteAll();
    // The table as one record: its task records with their counts, error
    // counts and indexes, and its names (not the path of its name file).
    // CopyRecordsFrom replaces this table's by a copy of `other`'s, with its
    // names unless `withNames` is false (each table's locks taken in turn,
    // never together); false, this table unchanged, when memory runs out.
    // SwapRecords exchanges the two tables' records without copying or
    // asking for memory; it takes this table's lock, then the other's, so
    // only one thread may swap tables.
    bool CopyRecordsFrom(nrTaskManager& other, bool withNames = true);
    void SwapRecords(nrTaskManager& other) noexcept;
    // Index of the first record with that number, -1 when none. No lock.
    virtual int FindTask(unsigned int number);
    // No lock.
    virtual int TaskCount() const;
    // The record at an index, writable; the index is not checked. No lock.
    // The cached counts are recounted and the table's indexes rebuilt at the
    // next locked operation.
    virtual tagJOBTASKS* operator[](int index);
    // The record at an index, read-only: the counts and indexes stay as
    // they are. The index is not checked. No lock.
    const tagJOBTASKS& At(int index) const { return m_tasks[static_cast<size_t>(index)]; }
    // Copies the record at an index; false when the index is outside.
    virtual bool CopyTask(int index, tagJOBTASKS* out);
    // Elapsed / AppSpecific of a task by number, 0 when unknown. No lock.
    virtual unsigned int TaskTime(unsigned int number);
    virtual unsigned int AppData(unsigned int number);
    // AppSpecific by index, 0 when the index is outside. No lock.
    virtual unsigned int AppData(int index);
    // The task lock, for callers that write through operator[].
    SimpleLock& TaskLock() { return m_taskLock; }

    // ---- assignment ----------------------------------------------------
    // Fills the block with at most `size` numbers (at most 59; a size below
    // 1 gives 0): first the tasks this server already holds, then waiting
    // tasks in table order, which become assigned to it. A waiting task that
    // has failed before (it has an error count) is handed out only when no
    // other task waits, alone in its block, fewest errors first. Returns the
    // count, which is also stored in the block.
    virtual int AssignBlock(tag_GMAC server, tagTASKBLOCK* block, int size, bool contextSwitch);
    // The waiting tasks of `block` become assigned to the server (the ones
    // it holds already stay so); the block keeps only those. Their count.
    int AssignGiven(tag_GMAC server, tagTASKBLOCK* block);
    // The tasks of `block` (at most 59) that stand against the server's
    // claim to run it: numbers the table does not hold and tasks assigned to
    // another server. Complete, skipped and waiting tasks, and the server's
    // own, are none. Nothing changes.
    int ClaimConflicts(tag_GMAC server, const tagTASKBLOCK* block);
    // The server reports the block done: every listed task that this server
    // holds (state assigned) becomes complete with the block's time divided
    // by the block's count (at most 59). Other numbers are ignored. Returns
    // the number of tasks completed.
    virtual int BlockComplete(tag_GMAC server, tagTASKBLOCK* block);
    // The same with each task's time given (ms[i] for block->Tasks[i]):
    // for a block whose completion is counted some time after its report.
    int BlockCompleteTimed(tag_GMAC server, tagTASKBLOCK* block, const uint32_t* ms);
    // The server gives the block back: every listed task it holds becomes
    // waiting. Returns the number of tasks returned.
    virtual int ReturnBlock(tag_GMAC server, tagTASKBLOCK* block);
    // The server failed the block: every listed task it holds gets one more
    // error; a task whose count reaches errorLimit (when above 0) is skipped,
    // the others become waiting. Returns the number of tasks skipped.
    virtual int BlockFailed(tag_GMAC server, tagTASKBLOCK* block, unsigned int errorLimit);
    // Every task the server holds becomes waiting. Returns how many.
    virtual int DeadServer(tag_GMAC server);
    // Every assigned task becomes waiting (Elapsed 0, flag off, no server).
    virtual void ResetAssigned();
    // Every task becomes waiting, complete and skipped ones too; Elapsed
    // becomes 0 unless keepTimes. Every error count is cleared.
    virtual void RestartJob(bool keepTimes);

    // ---- error counts and skipping --------------------------------------
    // Error counts live beside the records, by task number, and survive a
    // returned block; RestartJob and ResetTask clear them.
    virtual unsigned int TaskErrors(unsigned int number);
    // One more error for a task in the table; returns the new count (0 when
    // the number is unknown).
    virtual unsigned int AddTaskError(unsigned int number);
    // A task that is neither complete nor skipped becomes skipped. True when
    // it changed.
    virtual bool SkipTask(unsigned int number);
    // A user's reset of one task: skipped becomes waiting, Elapsed becomes 0
    // unless the task is complete, the error count is cleared. False when
    // the number is unknown.
    virtual bool ResetTask(unsigned int number);

    // ---- figures -------------------------------------------------------
    virtual int AssignedCount();
    virtual int CompletedCount();
    // Skipped tasks.
    int SkippedCount();
    // Complete tasks the server completed.
    virtual int CompletedCount(tag_GMAC server);
    // The completed count is above 0 and equals TaskCount().
    virtual bool IsJobComplete();
    // Any task has left the waiting state.
    virtual bool IsStarted();
    // Mean Elapsed of the complete tasks that are not context switches.
    virtual unsigned int AverageTime();
    // The server's recent time per task: mean over its (at most) 4 most
    // recently assigned reported blocks.
    virtual unsigned int AverageTime(tag_GMAC server);
    // Whether AverageTime() / AverageTime(server) rest on any reported
    // task: a 0 from them then means under a millisecond a task, not that
    // nothing is known yet.
    bool HasAverageTime();
    bool HasAverageTime(tag_GMAC server);
    // Extra time of context-switch tasks (flagged mean minus the others'
    // mean; the flagged mean itself when it is not larger; 0 when a group
    // is empty), on one server or on all.
    virtual unsigned int ContextSwitch(tag_GMAC server);
    virtual unsigned int ContextSwitch();

    // ---- task state text -----------------------------------------------
    // Adds the column comment and an element "Tasks" holding the state text
    // under the element. True, writing nothing, for an empty table. Takes
    // the task lock while it builds the text.
    virtual bool SaveTaskState(TiXmlNode* element, nrXml& xml);
    // Appends the state text (a line feed, then one line per record). False
    // only when the buffer cannot grow. Takes the task lock as above.
    virtual bool SaveTaskState(CSimpleStream& stream);
    // The same as a reader is shown it at `now` (the table's own clock): an
    // assigned task's Elapsed is the time since it was handed out, the time
    // it has run so far.
    bool SaveTaskState(CSimpleStream& stream, const tag_GTIME& now);
    // Appends the state text of the records at positions first ..
    // first+count-1 that exist (a line feed, then one line per record; only
    // the line feed when none does), as a reader is shown it at `now` when
    // given. Returns the table's length, or -1 when the text cannot grow.
    // Takes the task lock as above.
    int SaveTaskStateSlice(int first, int count, std::string& out, const tag_GTIME* now = nullptr);
    // Replaces the table by the state under the element's "Tasks" child (an
    // empty table when there is none). False for a null element.
    virtual bool LoadTaskState(TiXmlNode* element, nrXml& xml);
    // Replaces the table by the records of a state text. Malformed records
    // are refused (left out) and logged; returns how many were refused.
    virtual int UpdateState(char const* text);
    // Completes tasks from progress lines "NNNNNNNN TM:TTTTTTTT SR:name":
    // the first record with that number whose Elapsed is 0 gets the time and
    // state complete, when the time is not 0. Returns how many changed.
    virtual int RecoverState(char const* text);

    // ---- task names ----------------------------------------------------
    // Appends a copy (its name is terminated inside the field); false when
    // memory runs out.
    virtual bool AddTaskName(tag_nrTaskName& name);
    // Copies the record at a 0-based position; false when outside.
    virtual bool GetTaskName(int position, tag_nrTaskName& name) const;
    // The name records, for direct reading and writing; null when none. No
    // lock. After writing names into it, call TerminateTaskNames.
    virtual tag_nrTaskName* GetTaskNames() const;
    virtual int TaskNamesCount() const;
    // Replaces the names by `count` zeroed records. False (no names) when
    // count is negative or memory runs out. No lock.
    virtual bool AllocTaskNames(int count);
    // Terminates every name inside its field. No lock.
    virtual void TerminateTaskNames();
    // Replaces the names by one zeroed entry per task and fills the first
    // ones from raw 136-byte records received from a client, read field by
    // field, each name terminated inside its field. Refused (false, names
    // unchanged) when the byte count is not a multiple of 136 or holds more
    // records than the table has tasks. No lock.
    virtual bool SetRawTaskNames(void const* data, size_t bytes);
    virtual void ResetTaskNames();
    // Appends the names of a comma-separated text (indexes counting on from
    // 1, at most 128 characters each). A null text adds nothing.
    virtual void LoadTaskNames(char const* text);
    // Appends the names separated by commas; nothing when the task table is
    // empty. False only when the buffer cannot grow. No lock.
    virtual bool SaveTaskNames(CSimpleStream& stream) const;
    // Remembers the path (at most 255 characters) and loads the names in
    // that file; a missing or empty file leaves the names as they are.
    virtual void LoadTaskFile(char const* path);
    // Writes the names to the remembered path. False, logged, when the file
    // cannot be written. `replaced`, when given, says whether the file
    // holds the names written (also when the result is false because only
    // the sync of its folder failed, after the rename).
    virtual bool SaveTaskFile() const;
    bool SaveTaskFile(bool* replaced) const;
    char const* TaskFilePath() const { return m_taskFile; }
    // Names another path for the names file (at most 255 characters: a
    // longer one is cut), without reading or writing anything: the file was
    // moved there with its folder.
    void SetTaskFilePath(char const* path)
    {
        size_t n = 0;
        for (; path != nullptr && path[n] != '\0' && n + 1 < sizeof m_taskFile; ++n) m_taskFile[n] = path[n];
        m_taskFile[n] = '\0';
    }
    // A name for the task at a 0-based position: its name when it has one,
    // else "Task <position+1> of <count>" (message 1040); message 1039 for a
    // negative position.
    virtual void ShortTaskDescription(int position, QVString::CStr& text);

private:
    struct Index;

    // All below with the task lock held.
    void RecountLocked();
    void MarkChanged();                 // records changed outside the indexes
    void EnsureIndexesLocked();
    int FindLocked(unsigned int number);
    void ReleaseLocked(int index, bool clearElapsed, bool clearFlag);
    int ReplaceLocked(char const* text);

    mutable SimpleLock m_taskLock;
    std::vector<tagJOBTASKS> m_tasks;
    int m_assigned;
    int m_completed;
    int m_skipped = 0;
    bool m_recount;
    std::unique_ptr<Index> m_index;

    mutable SimpleLock m_nameLock;
    std::vector<tag_nrTaskName> m_names;
    char m_taskFile[256];
};
