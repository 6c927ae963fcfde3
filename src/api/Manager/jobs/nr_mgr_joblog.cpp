// nr_mgr_joblog.cpp: the job state log and the job's description file.
//
// The job log holds, besides the lines meant for people, state blocks
//   INF STA BEGIN
//   INF STA TS:<task state row>        one per task, in table order
//   INF STA END:<flag word, decimal>
// progress lines "PRG TS:<task> TM:<ms> SR:<server>" and the job-started
// line "INF Job Started..." (message 1106). Reading back restores the task
// table from the last complete block, sends assigned tasks back to waiting
// and completes the tasks whose progress lines came since the job last
// started. The reader looks at column 20 of each line (a 19-character time
// stamp and a blank come first).
//
// Job logs are never rotated (Init switches rotation off), and the reader
// walks the whole file line by line, so the last block is found however
// long the log has grown. A block is written where a reload needs it, not
// for every change (see StateNotLogged); and once kMgrCompactAtBlocks
// blocks are in the file, the log is compacted: rewritten through its log
// writer with the last complete block, every line after it and every
// earlier line that is neither a state line nor a progress line, under a
// marker line (nr_job_log_marker.h).


#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "g_heaptrim.h"
#include "nr_api_log.h"
#include "nr_job_log_marker.h"
#include "nr_mgr.h"
#include "nr_mgr_job.h"
#include "nr_mgr_job_card.h"
#include "nr_mgr_job_disk.h"
#include "nr_mgr_work.h"
#include "nr_mgr_update.h"
#include "nr_task.h"
#include "nr_xml_file.h"

namespace {

// Column of the level tag in a job log line.
constexpr size_t kTagColumn = 20;

constexpr char kBegin[] = "INF STA BEGIN";
constexpr char kEnd[] = "INF STA END:";
constexpr char kTask[] = "INF STA TS:";
constexpr char kStarted[] = "INF Job Started";
constexpr char kProgress[] = "PRG TS:";

// Tasks from which a job's record is large enough to give its freed heap
// back at once.
constexpr int kTrimTasks = 10000;

// Parked descriptions from this size have their details and task rows set
// aside (see RestRecord); a smaller one stays parked as it is: its tree,
// read back, is small anyway.
constexpr size_t kRestAsideFromBytes = 16384;

template <size_t N>
bool StartsWith(const char* text, size_t length, const char (&prefix)[N])
{
    return length >= N - 1 && std::memcmp(text, prefix, N - 1) == 0;
}

// The state machine of the reader, fed one line at a time (without its
// line feed).
class JobStateReader {
public:
    void Line(const char* line, size_t length)
    {
        if (length <= kTagColumn) return;
        const char* t = line + kTagColumn;
        const size_t n = length - kTagColumn;
        if (StartsWith(t, n, kBegin)) {
            inBlock = true;
            block.clear();
        }
        if (StartsWith(t, n, kEnd)) {
            const bool hadBegin = inBlock;
            inBlock = false;
            const size_t rest = n - (sizeof(kEnd) - 1);
            if (rest > 0) {
                std::string digits(t + sizeof(kEnd) - 1, rest);
                flagWord = static_cast<uint32_t>(std::strtol(digits.c_str(), nullptr, 10));
            }
            // Rows of a block whose beginning was not seen are not a whole
            // table: they never replace the last complete block.
            if (hadBegin) {
                lastBlock = block;
                ++blocks;
            }
        } else if (inBlock && StartsWith(t, n, kTask)) {
            const size_t rest = n - (sizeof(kTask) - 1);
            if (rest > 0) {
                block.append(t + sizeof(kTask) - 1, rest);
                block.push_back('\n');
            }
        }
        if (StartsWith(t, n, kStarted)) progress.clear();
        if (!inBlock && StartsWith(t, n, kProgress)) {
            const size_t rest = n - (sizeof(kProgress) - 1);
            if (rest > 0) {
                progress.append(t + sizeof(kProgress) - 1, rest);
                progress.push_back('\n');
            }
        }
    }

    // Splits a text at line feeds and feeds each line.
    void Text(const char* text, size_t length)
    {
        size_t start = 0;
        for (size_t i = 0; i < length; ++i) {
            if (text[i] == '\n') {
                Line(text + start, i - start);
                start = i + 1;
            }
        }
        if (start < length) Line(text + start, length - start);
    }

    // What was found, for applying to a job.
    void MoveInto(MgrJobLogState& state)
    {
        state.blocks = blocks;
        state.flagWord = flagWord;
        state.lastBlock = std::move(lastBlock);
        state.progress = std::move(progress);
    }

    bool inBlock = false;
    int blocks = 0;   // complete blocks seen
    uint32_t flagWord = 0;
    std::string block;
    std::string lastBlock;
    std::string progress;
};

// A line that only state blocks and progress use (or an earlier marker):
// before the last complete block, compaction drops it.
bool StateOrProgressLine(const char* line, size_t length)
{
    if (length <= kTagColumn) return false;
    const char* t = line + kTagColumn;
    const size_t n = length - kTagColumn;
    return StartsWith(t, n, kBegin) || StartsWith(t, n, kEnd) || StartsWith(t, n, kTask) ||
           StartsWith(t, n, kProgress) || nrJobLogMarkerBase(line, length) >= 0;
}

size_t WithoutLineEnd(const char* line, ssize_t length)
{
    size_t n = static_cast<size_t>(length);
    while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) --n;
    return n;
}

}  // namespace

bool MgrCompactJobLog(std::FILE* in, std::FILE* out)
{
    char* line = nullptr;
    size_t capacity = 0;
    // First pass: where the last complete block begins, how many lines the
    // file has and the count an earlier marker carries.
    long long base = 0;
    long long lines = 0;
    off_t offset = 0;
    off_t blockBegin = -1;
    off_t lastBlock = -1;
    ssize_t got;
    while ((got = ::getline(&line, &capacity, in)) > 0) {
        const size_t n = WithoutLineEnd(line, got);
        if (lines == 0) base = std::max(0LL, nrJobLogMarkerBase(line, n));
        if (line[got - 1] == '\n') ++lines;
        if (n > kTagColumn) {
            const char* t = line + kTagColumn;
            if (StartsWith(t, n - kTagColumn, kBegin)) {
                blockBegin = offset;
            } else if (StartsWith(t, n - kTagColumn, kEnd)) {
                if (blockBegin >= 0) lastBlock = blockBegin;
                blockBegin = -1;
            }
        }
        offset += got;
    }
    bool ok = !std::ferror(in) && lastBlock >= 0;
    // Second pass: the marker, the earlier lines meant for people, then the
    // last block and everything after it as it is.
    if (ok) {
        ok = ::fseeko(in, 0, SEEK_SET) == 0;
        const std::string marker =
            nrLogMessage(NRLOG_INFO, (kJobLogCompactedText + std::to_string(base + lines)).c_str()).toFileEntry() +
            "\n";
        ok = ok && std::fwrite(marker.data(), 1, marker.size(), out) == marker.size();
        offset = 0;
        while (ok && offset < lastBlock && (got = ::getline(&line, &capacity, in)) > 0) {
            offset += got;
            if (StateOrProgressLine(line, WithoutLineEnd(line, got))) continue;
            ok = std::fwrite(line, 1, static_cast<size_t>(got), out) == static_cast<size_t>(got);
        }
        char chunk[65536];
        size_t piece;
        while (ok && (piece = std::fread(chunk, 1, sizeof chunk, in)) > 0)
            ok = std::fwrite(chunk, 1, piece, out) == piece;
        ok = ok && !std::ferror(in);
    }
    std::free(line);
    return ok;
}

void TheJobManager::CompactJobLog()
{
    if (jobLog == nullptr) return;
    if (jobLog->Rewrite([](std::FILE* from, std::FILE* to) { return MgrCompactJobLog(from, to); })) {
        logBlocks = 1;
        compactFailed = false;
        return;
    }
    // The live file stays as it was and still takes lines: said once, and
    // tried again after as many blocks more (a copy of the log on a disk
    // short of room would take what room is left at every block).
    if (managerLog != nullptr && !compactFailed)
        managerLog->Log(NRLOG_ERROR, "Unable to compact the job log %s.", jobLog->LogFilename());
    compactFailed = true;
    logBlocks = 1;
}

bool TheJobManager::FlushJobState()
{
    if (jobLog == nullptr) return false;
    // The block is written at once and whole, or not at all: a block cut
    // short by a full disk would hide the progress lines after it from the
    // reader. One that fails is written again once the folder takes it
    // (nr_mgr_job_disk.cpp).
    const uint32_t flags = job ? job->Flags() : 0;
    const size_t count = tasks ? static_cast<size_t>(tasks->TaskCount()) : 0;
    bool rowsEnd = false;   // a row that cannot be read ends the rows
    int cause = 0;
    try {
        cause = jobLog->WriteNow(NRLOG_INFO, count + 2, [&](size_t i, std::string& out) {
            if (i == 0) {
                out = "STA BEGIN";
                return true;
            }
            if (i == count + 1) {
                out = "STA END:" + std::to_string(static_cast<int>(flags));
                return true;
            }
            tagJOBTASKS task{};
            if (rowsEnd || !tasks->CopyTask(static_cast<int>(i - 1), &task)) {
                rowsEnd = true;
                return false;
            }
            char assigned[kGTimeStringSize];
            char server[kMacCondensedSize];
            gGTime2String(&task.Assigned, assigned, sizeof(assigned));
            gMac2StringCondensed(&task.Server, server);
            char line[160];
            std::snprintf(line, sizeof line, "STA TS:%08X %08X %08X %d %08X %s %s", task.Task, task.State,
                          task.Elapsed, task.ContextSwitch ? 1 : 0, task.AppSpecific, assigned, server);
            out = line;
            return true;
        }, false);
    } catch (const std::bad_alloc&) {
        // Not the folder's fault: the block is due still.
        if (managerLog) managerLog->Log(NRLOG_ERROR, "Memory allocation error.");
        stateLogged = false;
        return false;
    }
    MgrStateBlockWritten(*this, cause == 0, cause);
    if (cause != 0) {
        stateLogged = false;
        return false;
    }
    loggedFlags = flags;
    stateLogged = true;
    taskLinesSinceBlock = 0;
    if (++logBlocks >= kMgrCompactAtBlocks) CompactJobLog();
    return true;
}

void TheJobManager::StateNotLogged()
{
    stateLogged = false;
    stateChanged = true;
    FlushJobStateWhenDue();
}

void TheJobManager::FlushJobStateWhenDue()
{
    if (stateLogged || tasks == nullptr) return;
    if (taskLinesSinceBlock * kMgrBlockRowsPerTaskLine >= static_cast<uint64_t>(tasks->TaskCount())) FlushJobState();
}

namespace {

// Applies what the reader found to the job.
void ApplyJobState(TheJobManager& self, const MgrJobLogState& state)
{
    if (!state.lastBlock.empty() && self.tasks != nullptr) {
        self.tasks->UpdateState(state.lastBlock.c_str());
        self.tasks->ResetAssigned();
        if (!state.progress.empty()) self.tasks->RecoverState(state.progress.c_str());
        if (self.jobData != nullptr) {
            self.jobData->NumberTasks = self.tasks->TaskCount();
            self.jobData->TasksCompleted = self.tasks->CompletedCount();
        }
    }
    if (state.flagWord != 0 && self.job != nullptr) {
        self.job->ResetFlag(0xFFFFFFFFu);
        self.job->SetFlag(state.flagWord);
    }
}

}  // namespace

void TheJobManager::ParseJobState(char* text, int length)
{
    if (text == nullptr || length <= 0) return;
    try {
        JobStateReader reader;
        reader.Text(text, static_cast<size_t>(length));
        MgrJobLogState state;
        reader.MoveInto(state);
        ApplyJobState(*this, state);
    } catch (const std::bad_alloc&) {
        if (managerLog) managerLog->Log(NRLOG_ERROR, "Memory allocation error.");
    }
}

bool MgrReadJobLogState(const char* path, MgrJobLogState& state)
{
    state = MgrJobLogState();
    if (path == nullptr || path[0] == 0) return false;
    // A plain descriptor, read in 64 KiB pieces below: no stream (whose
    // opening and closing take a lock all threads share, and a queue's
    // readers open a log each), and no wait for a pipe in the log's place.
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    state.opened = true;
    JobStateReader reader;
    // The completion lines after the last block, found in the same reading
    // for MgrReplayCompletions.
    MgrCompletionScanner completions;
    const auto feed = [&](const char* text, size_t length) {
        reader.Line(text, length);
        completions.Line(text, length);
    };
    std::string line;
    char chunk[65536];
    size_t got = 0;
    bool failed = false;
    for (;;) {
        ssize_t n;
        do {
            n = ::read(fd, chunk, sizeof chunk);
        } while (n < 0 && errno == EINTR);
        failed = n < 0;
        if (n <= 0) break;
        got = static_cast<size_t>(n);
        state.any = true;
        size_t start = 0;
        for (size_t i = 0; i < got; ++i) {
            if (chunk[i] != '\n') continue;
            if (line.empty()) {
                feed(chunk + start, i - start);
            } else {
                line.append(chunk + start, i - start);
                feed(line.data(), line.size());
                line.clear();
            }
            start = i + 1;
        }
        line.append(chunk + start, got - start);
        // A short piece is the end (or an error): no read for nothing.
        if (got < sizeof chunk) break;
    }
    if (!line.empty()) feed(line.data(), line.size());
    state.whole = !failed;
    reader.MoveInto(state);
    state.completions = completions.Take();
    return true;
}

void TheJobManager::LoadJobState()
{
    if (jobLog == nullptr) return;
    const char* path = jobLog->LogFilename();
    MgrJobLogState state;
    try {
        if (!MgrReadJobLogState(path, state)) return;
    } catch (const std::bad_alloc&) {
        if (managerLog) managerLog->Log(NRLOG_ERROR, "Memory allocation error.");
        return;
    }
    ApplyJobLogState(state, std::strcmp(path, logPath) == 0);
}

void TheJobManager::ApplyJobLogState(MgrJobLogState& state, bool ofJobLog)
{
    if (!state.opened) return;
    if (state.any) ApplyJobState(*this, state);
    logBlocks = state.blocks;
    // The completions are those of this very log, read to its end.
    if (ofJobLog && state.whole) {
        logCompletions = std::move(state.completions);
        logCompletionsRead = true;
    }
}

bool TheJobManager::SaveState(bool notifyClients, int* error)
{
    if (error != nullptr) *error = 0;
    // A failed write leaves the job as it was before the call: the time of
    // the last change, the digest of the last write and the pending flag.
    const bool wasChanged = stateChanged;
    const size_t keptDigest = recordDigest;
    const bool keptDigestKept = recordDigestKept;
    tag_GTIME keptUpdated{};
    if (jobData != nullptr) keptUpdated = jobData->LastUpdated;
    const auto failed = [&](int cause) {
        stateChanged = wasChanged;
        recordDigest = keptDigest;
        recordDigestKept = keptDigestKept;
        if (jobData != nullptr) jobData->LastUpdated = keptUpdated;
        if (error != nullptr) *error = cause != 0 ? cause : EIO;
        return false;
    };
    // The description is written because it changed: the job list's card
    // takes the values in memory (a caller that puts a refused change back
    // fills it again).
    StampWhenChanged(stateChanged);
    MgrFillJobCard(*this);
    if (notStarted) {
        stateChanged = false;
        if (managerLog) managerLog->Log(NRLOG_ERROR, 1249, job ? job->PluginName() : "");
        return true;
    }

    {
        SimpleLockGuard guard(stateLock);
        if (job == nullptr || !job->Save()) {
            if (managerLog) managerLog->Log(NRLOG_ERROR, 1093, job ? Name() : "");
            return failed(EINVAL);
        }
        // The description is written beside the file, synced and renamed
        // over it, so neither a failed write nor a power cut leaves the job
        // without its description.
        // Only a file left as it was is a failure: one that holds the new
        // record while its folder could not be synced (logged) is the
        // record on disk, and memory stays with it.
        bool opened = false;
        errno = 0;
        const gReplaceOutcome written = nrReplaceXmlFile(*job, xmlPath, &opened);
        if (!written.Replaced()) {
            const int cause = written.Cause() != 0 ? written.Cause() : EIO;
            // Said once while the file keeps failing; the job holds back its
            // work until it can be written (nr_mgr_job_disk.h).
            if (!MgrFolderFileFails(*this, xmlPath) && managerLog)
                managerLog->Log(NRLOG_ERROR, opened ? 1091 : 1092, xmlPath, Name());
            MgrFolderWriteFailed(*this, xmlPath, cause);
            return failed(cause);
        }
        MgrFolderWriteWorked(*this, xmlPath);
        // A record read again (a client's new document) has its details in
        // the tree once more. (Only room is saved by it: without memory for
        // it the record stays as it is.)
        try {
            SetBulkAside();
        } catch (const std::bad_alloc&) {
        }
    }
    stateChanged = false;
    if (notifyClients && manager != nullptr) manager->UpdateClients(UPDATE_JOB, HandleStr());
    return true;
}

void TheJobManager::SetBulkAside()
{
    if (job == nullptr) return;
    job->SetAside("/Job/JobDetails");
    job->SetAside("/Job/JobTasks");
}

void TheJobManager::RestRecord()
{
    if (job == nullptr) return;
    // Resting already: with its bulk set aside, or as a text too small for
    // setting anything aside to pay (reading it back to do so would cost a
    // parse and a print of every job the manager loads at its start).
    if (job->IsParked() && (job->HasSetAside() || job->ParkedSize() < kRestAsideFromBytes)) return;
    const bool large = tasks != nullptr && tasks->TaskCount() >= kTrimTasks;
    SetBulkAside();
    job->Park();
    // The tree of a large job took its room in pieces all over the heap:
    // the free pages go back to the system.
    if (large) gHeapTrimmer::Process().Look();
}

bool TheJobManager::MakeAnnouncedTasks()
{
    if (tasks == nullptr || jobData == nullptr || tasks->TaskCount() != 0)
        return true;
    const int count = jobData->NumberTasks;
    if (count <= 0)
        return true;
    if (count > kMaxAnnouncedTasks)
        return false;
    for (int number = 1; number <= count; ++number) {
        tagJOBTASKS row{};
        row.State = NR_TASK_WAITING;
        row.Task = static_cast<uint32_t>(number);
        if (!tasks->AddTask(&row))
            return false;
    }
    FlushJobState();
    return true;
}
