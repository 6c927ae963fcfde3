// A job whose folder cannot be written while it runs, on a manager core that
// is initialised but not started: the test plays the server loop, the
// servers' reports and the main loop's upkeep. A full disk is the process's
// file size limit at the size of the job's log (file_size_limit.h).
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "file_size_limit.h"
#include "mgr_work_fixture.h"
#include "nr_api_log.h"
#include "nr_job.h"
#include "nr_mgr_job_disk.h"
#include "nr_path.h"

namespace {

using qvmgr::IdleManager;
using qvmgr::JobSpec;
using namespace qvwork;

class FolderFaultTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(mgr.Ok());
        tagManagerSettings& s = mgr->Settings();
        s.UseServerLimit = false;
        s.DontBlockTasks = false;
        s.DisableContextSwitch = false;
        nrSystemPath* path = nrCreateSystemPath();
        ASSERT_NE(path, nullptr);
        ASSERT_TRUE(path->Init(NRPATH_MANAGER, 0));
        managerLog = std::string(path->NetDir()) + "quorvel.log";
        nrDestroySystemPath(path);
        job = QueueJob(mgr.Get(), JobSpec("held").Tasks(10).Flags(NRJOB_ALLSERVERS));
        ASSERT_NE(job, nullptr);
        a = AddServer(mgr.Get(), 1, "alpha");
        b = AddServer(mgr.Get(), 2, "beta");
        // The job starts: its first task done as usual.
        ASSERT_EQ(Work(mgr.Get(), job, a), 1);
        Report(a, a->Task.Block);
        ASSERT_EQ(job->tasks->CompletedCount(), 1);
    }

    // The server reports the block done (and its record is free again).
    void Report(TheServerManager* server, tagTASKBLOCK block)
    {
        SimpleLockGuard guard(mgr->JobLock);
        job->TaskComplete(server, &block);
        server->Task.ResetTasks();
    }
    // Tasks handed to the server as one block.
    tagTASKBLOCK Hand(TheServerManager* server, int count)
    {
        SimpleLockGuard guard(mgr->JobLock);
        EXPECT_EQ(job->tasks->AssignBlock(server->Handle(), &server->Task.Block, count, false), count);
        server->Task.Job = job;
        return server->Task.Block;
    }
    // The main loop's upkeep, at once.
    void Upkeep()
    {
        SimpleLockGuard guard(mgr->JobLock);
        MgrRetryJobFolder(*job, true);
    }
    uint32_t FolderError()
    {
        SimpleLockGuard guard(mgr->JobLock);
        tag_QvlJobTable row;
        job->ShortList(row, nullptr);
        return row.FolderError;
    }
    // Lines of the manager's log that hold `text` (after its writer caught
    // up with at least `atLeast` of them, or a bounded wait).
    size_t ManagerLogLines(const std::string& text, size_t atLeast = 1)
    {
        size_t n = 0;
        qvtest::WaitFor([&] {
            n = Count(qvtest::ReadFile(managerLog), text);
            return n >= atLeast;
        }, std::chrono::seconds(2));
        return n;
    }

    IdleManager mgr;
    std::string managerLog;
    TheJobManager* job = nullptr;
    TheServerManager* a = nullptr;
    TheServerManager* b = nullptr;
};

// A block that ends while the log cannot take its lines waits: nothing of
// it counts, the job gets no work, the cause is in the job table and is
// said once; with room its lines go in once each, it counts with the times
// of its report, and the job gets work again.
TEST_F(FolderFaultTest, AFinishedBlockWaitsForTheLogAndCountsOnceItsLinesAreIn)
{
    const tagTASKBLOCK block = Hand(a, 3);
    qvtest::FileSizeLimit full(job->logPath);
    ASSERT_TRUE(full.Ok());
    Report(a, block);
    EXPECT_EQ(job->tasks->CompletedCount(), 1) << "counted without its lines on disk";
    EXPECT_EQ(TaskRow(job, block.Tasks[0]).State, NR_TASK_ASSIGNED);
    EXPECT_EQ(FolderError(), static_cast<uint32_t>(EFBIG));
    EXPECT_EQ(Work(mgr.Get(), job, b), 0) << "work handed out while the log cannot take it";
    EXPECT_EQ(Work(mgr.Get(), job, a), 0);
    // The report again, and an upkeep on the full disk: nothing more.
    Report(a, block);
    Upkeep();
    EXPECT_EQ(qvtest::ReadFile(job->logPath).size(), full.Size()) << "a part of a write stayed";
    EXPECT_EQ(ManagerLogLines("cannot write " + std::string(job->logPath) + " (File too large)"), 1u);
    EXPECT_EQ(job->tasks->CompletedCount(), 1);

    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    full.Lift();
    Upkeep();
    EXPECT_EQ(job->tasks->CompletedCount(), 4);
    for (uint32_t i = 0; i < block.Count; ++i)
        EXPECT_LT(job->tasks->TaskTime(block.Tasks[i]), 250u) << "timed at the upkeep, not at the report";
    const std::multiset<uint32_t> lines = CompletedInLog(qvtest::ReadFile(job->logPath));
    for (uint32_t n = 1; n <= 4; ++n) EXPECT_EQ(lines.count(n), 1u) << "task " << n;
    EXPECT_EQ(job->job->GetServer(a->Handle())->SrvTaskTotal, 4) << "the report sent twice counted twice";
    EXPECT_EQ(FolderError(), 0u);
    EXPECT_FALSE(job->folderState);
    EXPECT_EQ(ManagerLogLines("The job held can write " + std::string(job->logPath) + " again."), 1u);
    EXPECT_EQ(ManagerLogLines("The job held gets work again: its folder takes its progress, and 3 finished tasks"),
              1u);
    EXPECT_GT(Work(mgr.Get(), job, b), 0);
}

// A block that waits counts when its job was suspended meanwhile (its
// tasks ran), and is dropped when the job was restarted (it runs anew).
TEST_F(FolderFaultTest, ASuspensionKeepsAWaitingBlockAndARestartDropsIt)
{
    for (const bool restart : {false, true}) {
        SCOPED_TRACE(restart ? "restarted" : "suspended");
        const int before = job->tasks->CompletedCount();
        const tagTASKBLOCK block = Hand(a, 2);
        {
            qvtest::FileSizeLimit full(job->logPath);
            ASSERT_TRUE(full.Ok());
            Report(a, block);
            SimpleLockGuard guard(mgr->JobLock);
            if (restart)
                job->RestartJob();
            else
                job->SuspendJob();
        }
        Upkeep();
        EXPECT_FALSE(job->folderState);
        const std::multiset<uint32_t> lines = CompletedInLog(qvtest::ReadFile(job->logPath));
        if (restart) {
            EXPECT_EQ(job->tasks->CompletedCount(), 0);
            EXPECT_TRUE(lines.empty());
        } else {
            EXPECT_EQ(job->tasks->CompletedCount(), before + 2);
            for (uint32_t i = 0; i < block.Count; ++i) {
                EXPECT_EQ(TaskRow(job, block.Tasks[i]).State, NR_TASK_COMPLETE);
                EXPECT_EQ(lines.count(block.Tasks[i]), 1u);
            }
        }
    }
}

// A state block that does not fit leaves nothing of itself (a block cut
// short would hide the progress lines after it from a reload) and is
// written once there is room.
TEST_F(FolderFaultTest, AStateBlockThatFailsLeavesNothingAndIsWrittenOnceThereIsRoom)
{
    const size_t blocks = Count(qvtest::ReadFile(job->logPath), "INF STA END:");
    qvtest::FileSizeLimit full(job->logPath, 65536, 200);   // room for part of it
    ASSERT_TRUE(full.Ok());
    {
        SimpleLockGuard guard(mgr->JobLock);
        job->FlushJobState();
        EXPECT_FALSE(job->stateLogged);
        EXPECT_FALSE(MgrJobTakesWork(*job));
    }
    const std::string text = qvtest::ReadFile(job->logPath);
    EXPECT_EQ(text.size(), full.Size());
    EXPECT_EQ(Count(text, "INF STA BEGIN"), blocks);
    full.Lift();
    Upkeep();
    EXPECT_EQ(Count(qvtest::ReadFile(job->logPath), "INF STA END:"), blocks + 1);
    EXPECT_TRUE(job->stateLogged);
    EXPECT_GT(Work(mgr.Get(), job, a), 0);
}

// A description that cannot be written (here a folder stands where it is
// replaced) is said once, with the description's own message and the one
// with the cause, holds the job back, and is written again by the upkeep
// once it can be.
TEST_F(FolderFaultTest, ADescriptionThatCannotBeWrittenIsSaidOnceAndWrittenAgain)
{
    const std::string xml = job->xmlPath;
    ASSERT_EQ(qvtest::RunCommand("rm -f '" + xml + "' && mkdir -p '" + xml + "/in the way'"), 0);
    for (int i = 0; i < 3; ++i) {
        int cause = 0;
        SimpleLockGuard guard(mgr->JobLock);
        EXPECT_FALSE(job->SaveState(false, &cause));
        EXPECT_NE(cause, 0);
    }
    EXPECT_NE(FolderError(), 0u);
    EXPECT_EQ(Work(mgr.Get(), job, a), 0);
    EXPECT_EQ(ManagerLogLines("The job held cannot write " + xml + " ("), 1u);
    EXPECT_EQ(ManagerLogLines("job description " + xml + " of the job held"), 1u);
    ASSERT_EQ(qvtest::RunCommand("rm -rf '" + xml + "'"), 0);
    Upkeep();
    EXPECT_EQ(FolderError(), 0u);
    EXPECT_NE(qvtest::ReadFile(xml).find("<Name>held</Name>"), std::string::npos);
    EXPECT_EQ(ManagerLogLines("The job held can write " + xml + " again."), 1u);
    EXPECT_GT(Work(mgr.Get(), job, a), 0);
}

// A line for people that the log's writer thread cannot write holds the
// job back too, and goes in with the upkeep.
TEST_F(FolderFaultTest, ALineTheWriterCannotWriteHoldsTheJobBackUntilItIsIn)
{
    qvtest::FileSizeLimit full(job->logPath);
    ASSERT_TRUE(full.Ok());
    job->jobLog->Log(NRLOG_WARNING, "%s", "for the job's readers");
    ASSERT_TRUE(qvtest::WaitFor([&] { return job->jobLog->WriteError() == EFBIG; }));
    EXPECT_EQ(Work(mgr.Get(), job, a), 0);
    EXPECT_EQ(FolderError(), static_cast<uint32_t>(EFBIG));
    full.Lift();
    Upkeep();
    EXPECT_EQ(Count(qvtest::ReadFile(job->logPath), "WRN for the job's readers"), 1u);
    EXPECT_GT(Work(mgr.Get(), job, a), 0);
}

}  // namespace
