// nr_mgr_work.h: helpers shared by the work side of the manager core: the
// block size and skip estimate of work assignment (nr_mgr_assign.cpp), the
// archive folder and the removal of a job folder (nr_mgr_complete.cpp), and
// the replay of completion lines at load time (nr_mgr_load.cpp).
//
// Thread contract: the figures are pure functions. MgrReplayCompletions
// runs where the job's task table is not shared yet (loading, before the
// job enters the queue) or with JobLock held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

class nrSysLog;

class TheJobManager;
class nrSystemPath;

// Most task numbers one block carries.
constexpr unsigned int kMgrBlockMax = 59;
// A server whose own average is at or above this many ms counts as slow.
constexpr unsigned int kMgrSlowTaskMs = 30000;

// Tasks a continuing server gets at once, from the servers running on the
// job, the job's average task time and the server's own (ms). 1 when any of
// them is 0 or when the tasks are few and long; never above kMgrBlockMax.
unsigned int MgrBlockSize(unsigned int running, unsigned int jobAverageMs, unsigned int ownAverageMs);

// The block size capped so the tail of a job is shared: never more than
// the waiting tasks divided by the servers running the job, rounded up; at
// least 1.
unsigned int MgrTailShare(unsigned int size, uint64_t waiting, unsigned int running);

// Time (ms) the running servers need for the tasks left: left x average /
// running, plus one average while tasks are out; 64-bit, so big jobs of long
// tasks do not wrap. 0 when running is 0.
uint64_t MgrSkipEstimate(uint64_t left, uint64_t jobAverageMs, uint64_t running, bool tasksAssigned);

// The archive folder of the system paths, ending with '/': the configured
// archive folder, else "Archive/" under the network folder. "" without
// paths.
std::string MgrArchiveDir(nrSystemPath* paths);

// Removes a job folder: every file directly in it (its hidden ones, such as
// the creator facts, too), then the folder. A file that cannot be deleted
// is logged with message 1089 and the folder with 1090, at `level`, each
// after the system error. True when the folder is gone (or was not there).
// Sub-folders are not entered: a folder holding one stays.
bool MgrRemoveJobFolder(const std::string& folder, nrSysLog* log, unsigned int level);

// A completion line of a job log: the task and its time (ms).
struct MgrLogCompletion {
    uint32_t task;
    uint32_t ms;
};

// Finds the completion lines ("PRG TS:<task> TM:<ms>") written after a job
// log's last complete state block. Fed the log's lines in file order,
// without their line feeds; CR bytes in a line are ignored.
class MgrCompletionScanner {
public:
    void Line(const char* text, size_t length);
    // The completions found so far; the scanner starts afresh.
    std::vector<MgrLogCompletion> Take();

private:
    std::vector<MgrLogCompletion> m_pending;
    std::string m_line;
    bool m_inBlock = false;
};

// What a job log tells a reload of its job, read without the job (on any
// thread) and applied to it afterwards (TheJobManager::ApplyJobLogState).
struct MgrJobLogState {
    bool opened = false;   // the file was opened
    bool any = false;      // ... and held at least one byte
    bool whole = false;    // ... and was read to its end
    int blocks = 0;        // complete state blocks
    uint32_t flagWord = 0;  // of the last one
    std::string lastBlock;  // the task rows of the last complete block
    std::string progress;   // progress lines after it, since the job last started
    std::vector<MgrLogCompletion> completions;   // after the last complete block
};

// Reads the job log at `path` into `state`. False (and an empty state) when
// it cannot be opened. May throw std::bad_alloc.
bool MgrReadJobLogState(const char* path, MgrJobLogState& state);

// A job log is compacted once it holds this many complete state blocks.
constexpr int kMgrCompactAtBlocks = 3;
// A block that records only what a reload could do without (skipped tasks)
// waits until the task lines logged since the last block reach
// 1/kMgrBlockRowsPerTaskLine of the block's rows: block rows written stay
// within this many times the task lines.
constexpr uint64_t kMgrBlockRowsPerTaskLine = 8;

// Writes the compacted form of the job log read from `in` to `out`: a
// marker line (nr_job_log_marker.h) counting the lines of `in` on from its
// own marker, the lines before the last complete state block that are
// neither state nor progress lines nor a marker, then that block and every
// line after it unchanged. False when `in` has no complete block or reading
// or writing failed.
bool MgrCompactJobLog(std::FILE* in, std::FILE* out);

// Marks complete every task whose completion line ("PRG TS:...") was written
// to the job log after the last complete state block and that the task
// table does not hold as complete (whatever its recorded time). Returns how
// many tasks changed. The lines LoadJobState found in the same log are used
// (once) instead of reading it again.
int MgrReplayCompletions(TheJobManager& job);
