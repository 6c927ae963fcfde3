// The job state log: state blocks written into a job's log, read back from
// log texts, and a job restored by a new manager core after a restart, also
// when its log has grown past the size the reader used to look at.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "job_log_text.h"
#include "mgr_queue_fixture.h"
#include "nr_job_log_marker.h"
#include "nr_mgr_server.h"
#include "nr_api_log.h"
#include "nr_mgr_work.h"
#include "qv_parse.h"
#include "test_support.h"

using qvmgr::AddJob;
using qvmgr::IdleManager;
using qvmgr::JobSpec;

namespace {

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

bool LogHas(const std::string& path, const std::string& text)
{
    return qvtest::WaitFor([&] { return qvtest::ReadFile(path).find(text) != std::string::npos; },
                           std::chrono::seconds(10));
}

// A task state row as the state block and the task table write it.
std::string Row(uint32_t task, uint32_t state, uint32_t elapsed, const char* server = "0011223344556677")
{
    char text[160];
    std::snprintf(text, sizeof(text), "%08X %08X %08X 0 00000000 2026/03/01-12:00:00:0000-00 %s", task, state,
                  elapsed, server);
    return text;
}

// One log line: a 19-character time stamp, a blank, then tag and text.
std::string L(const std::string& tagAndText)
{
    return "2026/03/01 12:00:00 " + tagAndText + "\n";
}

std::string Block(const std::vector<std::string>& rows, int flags, bool withEnd = true)
{
    std::string text = L("INF STA BEGIN");
    for (const std::string& row : rows) text += L("INF STA TS:" + row);
    if (withEnd) text += L("INF STA END:" + std::to_string(flags));
    return text;
}

std::string Progress(uint32_t task, uint32_t ms)
{
    char text[80];
    std::snprintf(text, sizeof(text), "PRG TS:%08u TM:%08u SR:node1", task, ms);
    return L(text);
}

struct TaskView {
    uint32_t state;
    uint32_t elapsed;
};

std::vector<TaskView> View(TheJobManager* job)
{
    std::vector<TaskView> view;
    for (int i = 0; i < job->tasks->TaskCount(); ++i) {
        tagJOBTASKS t{};
        job->tasks->CopyTask(i, &t);
        view.push_back({t.State, t.Elapsed});
    }
    return view;
}

TEST(JobStateLog, FlushWritesOneBlockInTableOrder)
{
    IdleManager mgr;
    ASSERT_TRUE(mgr.Ok());
    TheJobManager* job = AddJob(mgr.Get(), JobSpec("three").Tasks(3).CompleteTasks(1));
    ASSERT_NE(job, nullptr);
    EXPECT_EQ(job->jobLog->GetMaxLogSize(), 0u);   // never rotated
    {
        SimpleLockGuard guard(mgr->JobLock);
        job->FlushJobState();
    }
    char end[32];
    std::snprintf(end, sizeof(end), "INF STA END:%d", static_cast<int>(job->job->Flags()));
    ASSERT_TRUE(LogHas(job->logPath, end));

    std::vector<std::string> state;
    for (const std::string& line : Lines(qvtest::ReadFile(job->logPath))) {
        if (line.find(" STA ") == std::string::npos) continue;
        state.push_back(line);
    }
    ASSERT_EQ(state.size(), 5u);
    const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} INF STA .*)");
    for (const std::string& line : state) EXPECT_TRUE(std::regex_match(line, stamp)) << line;
    EXPECT_EQ(state[0].substr(20), "INF STA BEGIN");
    const std::regex row(R"(INF STA TS:0000000([123]) 0000000([02]) ([0-9A-F]{8}) 0 00000000 (\d{4}/\d{2}/\d{2}-\d{2}:\d{2}:\d{2}:\d{4}-\d{2}) 0000000000000000)");
    for (int i = 1; i <= 3; ++i) {
        std::smatch m;
        const std::string tail = state[i].substr(20);
        ASSERT_TRUE(std::regex_match(tail, m, row)) << state[i];
        EXPECT_EQ(m[1].str(), std::to_string(i));
        EXPECT_EQ(m[2].str(), i == 1 ? "2" : "0");
        EXPECT_EQ(m[3].str(), i == 1 ? "000003E8" : "00000000");
    }
    EXPECT_EQ(state[4].substr(20), end);
}

struct ParseCase {
    const char* what;
    std::string log;
    std::vector<TaskView> expected;     // empty: the table as loaded
    uint32_t flags;                     // the flag word afterwards
};

TEST(JobStateLog, ParseRestoresTheLastCompleteBlock)
{
    const int active = 0;   // flag word of a plain active job
    const int withLeave = static_cast<int>(NRJOB_LEAVEINQUEUE | NRJOB_ALLSERVERS);
    const std::vector<ParseCase> cases = {
        {"last block wins",
         Block({Row(1, 2, 5), Row(2, 0, 0), Row(3, 0, 0)}, active) +
             Block({Row(1, 2, 5), Row(2, 2, 7), Row(3, 0, 0)}, withLeave),
         {{2, 5}, {2, 7}, {0, 0}}, static_cast<uint32_t>(withLeave)},
        {"a block without its end is ignored",
         Block({Row(1, 2, 5), Row(2, 0, 0), Row(3, 0, 0)}, withLeave) +
             Block({Row(1, 2, 5), Row(2, 2, 7), Row(3, 2, 9)}, active, false),
         {{2, 5}, {0, 0}, {0, 0}}, static_cast<uint32_t>(withLeave)},
        {"assigned tasks go back to waiting",
         Block({Row(1, 1, 0), Row(2, 2, 4), Row(3, 1, 0)}, withLeave),
         {{0, 0}, {2, 4}, {0, 0}}, static_cast<uint32_t>(withLeave)},
        {"progress after the block completes tasks",
         Block({Row(1, 2, 5), Row(2, 1, 0), Row(3, 0, 0)}, withLeave) + Progress(2, 40) + Progress(3, 0),
         {{2, 5}, {2, 40}, {0, 0}}, static_cast<uint32_t>(withLeave)},
        {"progress before a new start does not count",
         Progress(3, 30) + L("INF Job Started") + Block({Row(1, 0, 0), Row(2, 0, 0), Row(3, 0, 0)}, withLeave) +
             Progress(1, 11),
         {{2, 11}, {0, 0}, {0, 0}}, static_cast<uint32_t>(withLeave)},
        {"progress inside a block is ignored",
         L("INF STA BEGIN") + L("INF STA TS:" + Row(1, 0, 0)) + Progress(1, 50) + L("INF STA TS:" + Row(2, 0, 0)) +
             L("INF STA END:" + std::to_string(withLeave)),
         {{0, 0}, {0, 0}}, static_cast<uint32_t>(withLeave)},
        {"a flag word of 0 keeps the flags", Block({Row(1, 2, 5)}, 0), {{2, 5}}, 0xFFFFFFFFu},
        {"short lines and rows outside a block are skipped",
         std::string("2026/03/01 12:00:0 INF STA BEGIN\n") + L("INF STA TS:" + Row(9, 2, 9)) +
             Block({Row(1, 2, 5), Row(2, 0, 0)}, withLeave),
         {{2, 5}, {0, 0}}, static_cast<uint32_t>(withLeave)},
        // A tail that starts inside a block: its rows are not the whole table.
        {"an end without its beginning keeps the table",
         L("INF STA TS:" + Row(2, 2, 8)) + L("INF STA END:" + std::to_string(withLeave)),
         {}, static_cast<uint32_t>(withLeave)},
        {"no block at all", L("INF something else") + Progress(1, 10), {}, 0xFFFFFFFFu},
    };
    IdleManager mgr;
    ASSERT_TRUE(mgr.Ok());
    int n = 0;
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.what);
        TheJobManager* job = AddJob(mgr.Get(), JobSpec("parse" + std::to_string(n++)).Tasks(3).CompleteTasks(1));
        ASSERT_NE(job, nullptr);
        SimpleLockGuard guard(mgr->JobLock);
        const uint32_t flagsBefore = job->job->Flags();
        const std::vector<TaskView> before = View(job);
        std::string text = c.log;
        job->ParseJobState(text.data(), static_cast<int>(text.size()));
        EXPECT_EQ(text, c.log);   // scanned in place, left as it was
        const std::vector<TaskView> after = View(job);
        const std::vector<TaskView>& expected = c.expected.empty() ? before : c.expected;
        ASSERT_EQ(after.size(), expected.size());
        for (size_t i = 0; i < after.size(); ++i) {
            EXPECT_EQ(after[i].state, expected[i].state) << "task index " << i;
            EXPECT_EQ(after[i].elapsed, expected[i].elapsed) << "task index " << i;
        }
        EXPECT_EQ(job->job->Flags(), c.flags == 0xFFFFFFFFu ? flagsBefore : c.flags);
        if (!c.expected.empty()) {
            EXPECT_EQ(job->jobData->NumberTasks, static_cast<int>(expected.size()));
        }
    }
}

// The job folder's log path and description, and the expected table after a
// restart: task 1 done before the block, 2 and 3 done after it (progress),
// 4 assigned when the block was written, 5 and 6 waiting.
struct RestartJob {
    std::string xml;
    std::string log;
    uint32_t handle;
};

RestartJob WriteHalfDoneJob(TheNetworkManager& manager)
{
    RestartJob out;
    TheJobManager* job = AddJob(manager, JobSpec("halfdone").Tasks(6).CompleteTasks(1));
    EXPECT_NE(job, nullptr);
    if (job == nullptr) return out;
    {
        SimpleLockGuard guard(manager.JobLock);
        SimpleLockGuard tasksGuard(job->tasks->TaskLock());
        (*job->tasks)[1]->State = NR_TASK_ASSIGNED;
        (*job->tasks)[2]->State = NR_TASK_ASSIGNED;
        (*job->tasks)[3]->State = NR_TASK_ASSIGNED;
    }
    {
        SimpleLockGuard guard(manager.JobLock);
        job->job->SetFlag(NRJOB_LEAVEINQUEUE);
        job->jobLog->Log(NRLOG_INFO, "Job Started: halfdone");
        job->FlushJobState();
        job->jobLog->Log(NRLOG_PROGRESS, "%s%08d %s%08d %s%s", "TS:", 2, "TM:", 2500, "SR:", "node1");
        job->jobLog->Log(NRLOG_PROGRESS, "%s%08d %s%08d %s%s", "TS:", 3, "TM:", 3500, "SR:", "node1");
        EXPECT_TRUE(job->SaveState(false));
    }
    out.xml = job->xmlPath;
    out.log = job->logPath;
    out.handle = job->Handle();
    EXPECT_TRUE(LogHas(out.log, "PRG TS:00000003 TM:00003500 SR:node1"));
    return out;
}

// The half-done job written by a first manager, which then does `then`
// with the job under the job lock before it stops.
RestartJob WriteHalfDoneJobThen(const std::function<void(TheJobManager&)>& then)
{
    IdleManager first;
    EXPECT_TRUE(first.Ok());
    if (!first.Ok()) return {};
    RestartJob written = WriteHalfDoneJob(first.Get());
    if (written.xml.empty()) return written;
    SimpleLockGuard guard(first->JobLock);
    TheJobManager* job = first->JobCollection.GetJob(written.handle);
    EXPECT_NE(job, nullptr);
    if (job != nullptr) then(*job);
    return written;
}

// The reloaded half-done job: its table as expected (state and time of each
// task) and its flags.
void ExpectReloaded(TheJobManager* job, const std::vector<TaskView>& expected)
{
    ASSERT_NE(job, nullptr);
    ASSERT_NE(job->tasks, nullptr);
    const std::vector<TaskView> view = View(job);
    ASSERT_EQ(view.size(), expected.size());
    for (size_t i = 0; i < view.size(); ++i) {
        EXPECT_EQ(view[i].state, expected[i].state) << "task " << i + 1;
        EXPECT_EQ(view[i].elapsed, expected[i].elapsed) << "task " << i + 1;
    }
    EXPECT_TRUE(job->job->Flags() & NRJOB_LEAVEINQUEUE);
}

void ExpectRestored(TheJobManager* job)
{
    ASSERT_NE(job, nullptr);
    ExpectReloaded(job, {{2, 1000}, {2, 2500}, {2, 3500}, {0, 0}, {0, 0}, {0, 0}});
    EXPECT_EQ(job->jobData->TasksCompleted, 3);
}

// The completion lines after the last complete state block, as the load
// replays them: a block without its beginning or its end does not count,
// CR bytes are ignored, a last line without its line feed counts.
TEST(JobStateLog, CompletionScannerFindsTheLinesAfterTheLastWholeBlock)
{
    using Found = std::vector<std::pair<uint32_t, uint32_t>>;
    struct Case {
        const char* what;
        std::string log;
        Found expected;
    } cases[] = {
        {"no block", Progress(1, 10) + Progress(2, 20), {{1, 10}, {2, 20}}},
        {"before and after a block", Progress(1, 10) + Block({Row(1, 2, 10)}, 0) + Progress(2, 20), {{2, 20}}},
        {"a block without its end", Progress(1, 10) + Block({Row(1, 2, 10)}, 0, false) + Progress(2, 20), {{1, 10}}},
        {"an end without its beginning", Progress(1, 10) + L("INF STA END:0") + Progress(2, 20), {{1, 10}, {2, 20}}},
        {"CR LF line ends", "2026/03/01 12:00:00 PRG TS:00000003 TM:00000030 SR:x\r\n", {{3, 30}}},
        {"no line feed at the end", "2026/03/01 12:00:00 PRG TS:00000004 TM:00000040", {{4, 40}}},
        {"a line too short or unreadable", L("PRG") + L("PRG TS:x TM:1") + Progress(5, 50), {{5, 50}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MgrCompletionScanner scanner;
        size_t start = 0;
        for (size_t i = 0; i <= c.log.size(); ++i) {
            if (i < c.log.size() && c.log[i] != '\n') continue;
            if (i > start || i < c.log.size()) scanner.Line(c.log.data() + start, i - start);
            start = i + 1;
        }
        Found found;
        for (const MgrLogCompletion& done : scanner.Take()) found.emplace_back(done.task, done.ms);
        EXPECT_EQ(found, c.expected);
        EXPECT_TRUE(scanner.Take().empty()) << "taken once";
    }
}

TEST(JobStateLog, ReloadAfterRestartRestoresTheTable)
{
    RestartJob written;
    {
        IdleManager first;
        ASSERT_TRUE(first.Ok());
        written = WriteHalfDoneJob(first.Get());
        ASSERT_FALSE(written.xml.empty());
    }
    IdleManager second(false);
    ASSERT_TRUE(second.Ok());
    SimpleLockGuard guard(second->JobLock);
    std::unique_ptr<TheJobManager> job(second->JobCollection.ReloadJob(written.xml.c_str()));
    ASSERT_NE(job, nullptr);
    EXPECT_EQ(job->Handle(), written.handle);
    ExpectRestored(job.get());
    // The record rests as the description's text, and its document reads
    // back as a load of that file.
    EXPECT_TRUE(job->job->IsParked());
    nrXml file;
    ASSERT_TRUE(file.OpenRead(written.xml.c_str()));
    ASSERT_TRUE(file.Close());
    CSimpleStream fromFile;
    CSimpleStream fromRecord;
    file.WriteBuffer(fromFile);
    job->job->WriteBuffer(fromRecord);
    EXPECT_STREQ(fromRecord.Data(), fromFile.Data());
}

// A restart clears the job log; the restarted table is written again, so
// the job reloads with all its tasks waiting instead of without tasks.
TEST(JobStateLog, ARestartedJobReloadsWithItsTasks)
{
    const RestartJob written = WriteHalfDoneJobThen([](TheJobManager& job) { job.RestartJob(); });
    ASSERT_FALSE(written.xml.empty());
    EXPECT_FALSE(LogHas(written.log, "PRG TS:")) << "the earlier run's progress is gone";
    IdleManager second(false);
    ASSERT_TRUE(second.Ok());
    SimpleLockGuard guard(second->JobLock);
    std::unique_ptr<TheJobManager> job(second->JobCollection.ReloadJob(written.xml.c_str()));
    ASSERT_NE(job, nullptr);
    const std::vector<TaskView> view = View(job.get());
    ASSERT_EQ(view.size(), 6u);
    for (size_t i = 0; i < view.size(); ++i) {
        EXPECT_EQ(view[i].state, NR_TASK_WAITING) << "task " << i + 1;
        EXPECT_EQ(view[i].elapsed, 0u) << "task " << i + 1;
    }
    EXPECT_EQ(job->jobData->TasksCompleted, 0);
}

TEST(JobStateLog, ReloadFindsTheBlockInALogThatGrewBig)
{
    RestartJob written;
    {
        IdleManager first;
        ASSERT_TRUE(first.Ok());
        written = WriteHalfDoneJob(first.Get());
        ASSERT_FALSE(written.xml.empty());
    }
    // 12 MB of other lines after the block: the block now lies further back
    // than the last 10 MB of the file.
    {
        std::ofstream log(written.log, std::ios::app | std::ios::binary);
        const std::string filler = L("INF " + std::string(200, 'x'));
        for (size_t written_bytes = 0; written_bytes < 12u * 1024 * 1024; written_bytes += filler.size())
            log << filler;
        // A progress line at the very end still counts.
        log << Progress(5, 4500);
    }
    IdleManager second(false);
    ASSERT_TRUE(second.Ok());
    SimpleLockGuard guard(second->JobLock);
    std::unique_ptr<TheJobManager> job(second->JobCollection.ReloadJob(written.xml.c_str()));
    ASSERT_NE(job, nullptr);
    const std::vector<TaskView> view = View(job.get());
    ASSERT_EQ(view.size(), 6u);
    EXPECT_EQ(view[1].state, 2u);
    EXPECT_EQ(view[2].elapsed, 3500u);
    EXPECT_EQ(view[3].state, 0u);
    EXPECT_EQ(view[4].state, 2u);
    EXPECT_EQ(view[4].elapsed, 4500u);
    EXPECT_TRUE(job->job->Flags() & NRJOB_LEAVEINQUEUE);
    // Nothing was rotated away.
    EXPECT_FALSE(gIsFile((written.log + ".1").c_str()));
}

TEST(JobStateLog, SaveStateWritesTheDescription)
{
    IdleManager mgr;
    ASSERT_TRUE(mgr.Ok());
    TheJobManager* job = AddJob(mgr.Get(), JobSpec("described").Priority(3).Tasks(2));
    ASSERT_NE(job, nullptr);
    SimpleLockGuard guard(mgr->JobLock);
    job->job->SetPriority(42);
    job->stateChanged = true;
    EXPECT_TRUE(job->SaveState(false));
    EXPECT_FALSE(job->stateChanged);
    // No temporary ("described.xml.XXXXXX") is left beside the description.
    EXPECT_EQ(gFileCount(job->jobFolder, "described.xml.*"), 0);

    nrCJob2010 reread;
    ASSERT_TRUE(reread.LoadJob(job->xmlPath));
    EXPECT_EQ(reread.Priority(), 42);
    EXPECT_EQ(reread.Handle(), job->Handle());
    EXPECT_STREQ(reread.Name(), "described");

    // A folder that is gone: the save fails and says so.
    const std::string folder = job->jobFolder;
    ASSERT_EQ(qvtest::RunCommand("rm -rf '" + folder + "'"), 0);
    EXPECT_FALSE(job->SaveState(false));
}

size_t CountOf(const std::string& text, const std::string& what)
{
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++count;
    return count;
}

// The completion lines the load replays from a log text.
std::vector<std::pair<uint32_t, uint32_t>> Completions(const std::string& log)
{
    MgrCompletionScanner scanner;
    for (const std::string& line : Lines(log)) scanner.Line(line.data(), line.size());
    std::vector<std::pair<uint32_t, uint32_t>> found;
    for (const MgrLogCompletion& done : scanner.Take()) found.emplace_back(done.task, done.ms);
    return found;
}

// Compaction keeps the last complete block, every line after it (a block
// that is still being written, progress lines inside the block) and every
// earlier line meant for people; older blocks and progress lines go. The
// marker counts the lines the log had, on from an earlier marker.
TEST(JobLogCompaction, KeepsTheLastBlockWhatFollowsAndTheMessagesForPeople)
{
    const int flags = static_cast<int>(NRJOB_LEAVEINQUEUE | NRJOB_ALLSERVERS);
    const std::string people = L("INF Job submitted by alice") + L("INF Job Started") +
                               L("ERR TS:00000002 SR:node1 ER:exit code 1") + L("ERR END") + L("WRN disk low") +
                               L("DBG refused by node2");
    const std::string last = L("INF STA BEGIN") + L("INF STA TS:" + Row(1, 2, 10)) + Progress(2, 20) +
                             L("INF STA TS:" + Row(2, 0, 0)) + L("INF STA TS:" + Row(3, 2, 30)) +
                             L("INF STA END:" + std::to_string(flags)) + Progress(2, 25) +
                             L("ERR TS:00000003 SR:node1 ER:again") + L("ERR END") + L("INF STA BEGIN") +
                             L("INF STA TS:" + Row(1, 2, 10));
    const std::string log = L("INF Job submitted by alice") + L("INF Job Started") +
                            Block({Row(1, 0, 0), Row(2, 0, 0), Row(3, 0, 0)}, flags) + Progress(1, 10) +
                            L("ERR TS:00000002 SR:node1 ER:exit code 1") + L("ERR END") + L("WRN disk low") +
                            Block({Row(1, 2, 10), Row(2, 0, 0), Row(3, 1, 0)}, flags) + Progress(3, 30) +
                            L("DBG refused by node2") + last;
    const long long lines = static_cast<long long>(CountOf(log, "\n"));

    const std::string compacted = qvmgr::CompactedJobLog(log);
    ASSERT_FALSE(compacted.empty());
    const std::string marker = compacted.substr(0, compacted.find('\n'));
    EXPECT_TRUE(std::regex_match(marker, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} INF Job log compacted; earlier lines: \d+)")))
        << marker;
    EXPECT_EQ(nrJobLogMarkerBase(marker.data(), marker.size()), lines);
    EXPECT_EQ(compacted.substr(marker.size() + 1), people + last);

    // A reload reads the same table and flags from both, and the load
    // replays the same completions.
    IdleManager mgr;
    ASSERT_TRUE(mgr.Ok());
    std::vector<std::vector<TaskView>> views;
    std::vector<uint32_t> flagWords;
    for (const std::string* text : {&log, &compacted}) {
        TheJobManager* job = AddJob(mgr.Get(), JobSpec("compact" + std::to_string(views.size())).Tasks(3));
        ASSERT_NE(job, nullptr);
        SimpleLockGuard guard(mgr->JobLock);
        std::string copy = *text;
        job->ParseJobState(copy.data(), static_cast<int>(copy.size()));
        views.push_back(View(job));
        flagWords.push_back(job->job->Flags());
    }
    ASSERT_EQ(views[0].size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(views[1][i].state, views[0][i].state) << "task " << i + 1;
        EXPECT_EQ(views[1][i].elapsed, views[0][i].elapsed) << "task " << i + 1;
    }
    EXPECT_EQ(views[0][1].state, 2u);    // by the progress line after the last block
    EXPECT_EQ(views[0][1].elapsed, 25u);
    EXPECT_EQ(flagWords[1], flagWords[0]);
    EXPECT_EQ(Completions(compacted), Completions(log));

    // Compacted again: the same lines under a marker that counts on.
    const std::string again = qvmgr::CompactedJobLog(compacted);
    const std::string marker2 = again.substr(0, again.find('\n'));
    EXPECT_EQ(nrJobLogMarkerBase(marker2.data(), marker2.size()), lines + static_cast<long long>(CountOf(compacted, "\n")));
    EXPECT_EQ(again.substr(marker2.size() + 1), people + last);

    // Without a complete block there is nothing to keep it by.
    EXPECT_EQ(qvmgr::CompactedJobLog(L("INF Job Started") + Block({Row(1, 0, 0)}, flags, false)), "");
    EXPECT_EQ(qvmgr::CompactedJobLog(""), "");
}

// Through the job: the third block in the file compacts its log (lines
// logged before and after stay, in order), and a new manager restores the
// job from the compacted log as it would from the whole one.
TEST(JobLogCompaction, TheThirdBlockCompactsTheLogAndAReloadRestoresTheJob)
{
    std::string afterCompaction;
    const RestartJob written = WriteHalfDoneJobThen([&](TheJobManager& held) {
        TheJobManager* job = &held;
        ASSERT_EQ(job->logBlocks, 1);
        // Tasks 2 and 3 completed as their progress lines say; task 5 errs
        // once on node2 and then completes.
        const auto complete = [&](int index, uint32_t ms) {
            SimpleLockGuard tasksGuard(job->tasks->TaskLock());
            (*job->tasks)[index]->State = NR_TASK_COMPLETE;
            (*job->tasks)[index]->Elapsed = ms;
        };
        complete(1, 2500);
        complete(2, 3500);
        const uint32_t five = 5;
        MgrWriteJobErrorEntries(job->jobLog, &five, "node2", "exit code 3");
        job->FlushJobState();
        EXPECT_EQ(job->logBlocks, 2);
        complete(4, 5500);
        job->jobLog->Log(NRLOG_PROGRESS, "%s%08d %s%08d %s%s", "TS:", 5, "TM:", 5500, "SR:", "node1");
        job->jobLog->Log(NRLOG_WARNING, "%s", "logged just before the block");
        job->FlushJobState();
        EXPECT_EQ(job->logBlocks, 1) << "compacted";
        afterCompaction = qvtest::ReadFile(job->logPath);
        job->jobLog->Log(NRLOG_PROGRESS, "%s%08d %s%08d %s%s", "TS:", 6, "TM:", 6500, "SR:", "node1");
        EXPECT_TRUE(job->SaveState(false));
    });
    ASSERT_FALSE(written.xml.empty());
    EXPECT_GT(nrJobLogMarkerBase(afterCompaction.data(), afterCompaction.find('\n')), 0) << afterCompaction;
    EXPECT_EQ(CountOf(afterCompaction, "INF STA BEGIN"), 1u);
    EXPECT_EQ(CountOf(afterCompaction, "PRG TS:"), 0u) << "the progress lines before the block went";
    EXPECT_EQ(CountOf(afterCompaction, "Job Started: halfdone"), 1u);
    EXPECT_EQ(CountOf(afterCompaction, "ERR TS:00000005 SR:node2 ER:exit code 3"), 1u);
    EXPECT_LT(afterCompaction.find("logged just before the block"), afterCompaction.find("INF STA BEGIN"));
    EXPECT_FALSE(gIsFile((written.log + ".new").c_str()));
    const std::string final = qvtest::ReadFile(written.log);
    EXPECT_EQ(final.rfind(afterCompaction, 0), 0u) << "later lines go on in the new file";
    EXPECT_NE(final.find("PRG TS:00000006 TM:00006500"), std::string::npos);

    IdleManager second(false);
    ASSERT_TRUE(second.Ok());
    SimpleLockGuard guard(second->JobLock);
    std::unique_ptr<TheJobManager> job(second->JobCollection.ReloadJob(written.xml.c_str()));
    ExpectReloaded(job.get(), {{2, 1000}, {2, 2500}, {2, 3500}, {0, 0}, {2, 5500}, {2, 6500}});
    EXPECT_EQ(job->logBlocks, 1);
}

// A change that only a block records (skipped tasks) waits until the task
// lines since the last block reach an eighth of the block's rows.
TEST(JobLogCompaction, ABlockForSkippedTasksWaitsForItsShareOfTaskLines)
{
    IdleManager mgr;
    ASSERT_TRUE(mgr.Ok());
    TheJobManager* job = AddJob(mgr.Get(), JobSpec("due").Tasks(16));
    ASSERT_NE(job, nullptr);
    SimpleLockGuard guard(mgr->JobLock);
    job->FlushJobState();
    ASSERT_TRUE(job->stateLogged);
    job->taskLinesSinceBlock = 1;
    job->StateNotLogged();
    EXPECT_FALSE(job->stateLogged) << "1 task line is below 16 / 8";
    EXPECT_TRUE(job->stateChanged);
    job->taskLinesSinceBlock = 2;
    job->FlushJobStateWhenDue();
    EXPECT_TRUE(job->stateLogged);
    EXPECT_EQ(job->taskLinesSinceBlock, 0u);
    EXPECT_TRUE(LogHas(job->logPath, "INF STA END:"));
    EXPECT_TRUE(qvtest::WaitFor([&] { return CountOf(qvtest::ReadFile(job->logPath), "INF STA BEGIN") == 2; },
                                std::chrono::seconds(10)));
    job->taskLinesSinceBlock = 100;
    job->FlushJobStateWhenDue();
    EXPECT_EQ(job->taskLinesSinceBlock, 100u) << "no block while the last one holds the table";
}

}  // namespace
