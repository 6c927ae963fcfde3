// nr_mgr_job_disk.h: a job whose folder cannot be written while it runs.
//
// While a job runs, the manager writes into its folder the job log (a
// progress line per finished task, state blocks, lines for people) and the
// description file. When such a write fails (disk full, read-only, I/O
// error):
// - the manager's log says so once per file, with the cause and what to do
//   about it (messages 1810-1812), and again once the file can be written
//   (1813);
// - the job gets no new work while any of its files fails, while its log
//   holds lines back or while finished blocks wait (MgrJobTakesWork); what
//   its servers run finishes;
// - a finished block counts (task table, statistics, what clients are
//   told) only once its progress lines are in the job log: until then it
//   waits here, its tasks still assigned to the server that ran them, and
//   the main loop's upkeep writes and counts it as soon as the folder takes
//   it (TheJobCollection::WatchJobFolders, every kMgrFolderRetryMs);
// - the job table's FolderError field carries the cause (MgrJobFolderError)
//   for the monitors.
// A stop while a block waits loses only that block: its tasks run again
// after the next start, and no other task does.
//
// Thread contract: every function here runs with the manager's JobLock held
// (the main loop, a session that saves a job, the shut-down).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "g_packet_records.h"
#include "g_time.h"
#include "g_timer.h"

class TheJobManager;
class TheServerManager;

// How often a job whose folder failed tries again (ms), and how often the
// main loop looks at the jobs' logs for failures of their writer.
constexpr unsigned int kMgrFolderRetryMs = 1000;
constexpr unsigned int kMgrFolderCheckMs = 250;

// A finished block whose progress lines are not in the job log yet.
struct MgrPendingBlock {
    tag_GMAC server{};
    tagTASKBLOCK block{};
    uint32_t ms[kTaskBlockMax] = {};   // each task's time, in block order
    uint64_t seq = 0;                  // number of its last line in the job log
};

struct MgrJobFolderState {
    struct File {
        std::string path;
        int cause = 0;   // errno of the failure that was logged
    };
    std::vector<File> failing;               // each logged once
    std::vector<MgrPendingBlock> pending;    // in report order
    bool blockFailed = false;                // a state block did not land
    int counted = 0;                         // tasks of waiting blocks counted since
    uint64_t droppedReported = 0;            // job log lines given up, logged
    Timer retry;
};

// A failed write of one of the job's files: logged once per file (the
// message that names the cause's remedy), and the job holds back its work.
void MgrFolderWriteFailed(TheJobManager& job, const char* path, int cause);
// A write of the file worked: when it was failing, that is logged and the
// file no longer holds the job back.
void MgrFolderWriteWorked(TheJobManager& job, const char* path);

// The file's last write failed (and was logged).
bool MgrFolderFileFails(TheJobManager& job, const char* path);

// Whether the job may be given work: no file of its folder fails, its log
// holds nothing back and no finished block waits. A failure of the log's
// own writer that shows here for the first time is logged (as above).
bool MgrJobTakesWork(TheJobManager& job);

// The cause (errno) of the first failing file of the job; 0 when none.
uint32_t MgrJobFolderError(const TheJobManager& job);

// A server finished `credited` (tasks it holds): writes their progress
// lines into the job log now, with each task's time as the task table
// gives it (into ms, in block order). True when they are in the log and
// the block is to be counted now. False when the block waits (the folder
// does not take its lines; it is counted once they are written) or when
// none of its tasks is left to count (all of them wait already). Tasks
// that wait already are taken out of `credited`.
bool MgrLogFinishedBlock(TheJobManager& job, TheServerManager& server, tagTASKBLOCK& credited, uint32_t* ms);

// A state block was or was not written (FlushJobState).
void MgrStateBlockWritten(TheJobManager& job, bool written, int cause);

// One try of a job whose folder failed: the log writes what it holds, the
// blocks whose lines are in it are counted, a state block that failed and a
// description that failed are written again. Without `now` at most every
// kMgrFolderRetryMs. Ends the job's folder state once nothing fails or
// waits (and logs message 1814 when blocks waited).
void MgrRetryJobFolder(TheJobManager& job, bool now);

// The job starts again from its first task: blocks that wait are dropped
// (their lines, held back with the log that is cleared, are given up).
void MgrForgetFinishedBlocks(TheJobManager& job);

// The message that names a cause's remedy: 1810 (disk full), 1811
// (read-only or no permission) or 1812 (any other error).
int MgrFolderFaultMessage(int cause);
