// Work assignment and task results on a manager core that is initialised but
// not started: the test plays the server loop and the servers' reports.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "mgr_work_fixture.h"
#include "nr_mgr_work.h"
#include "nr_mgr_srvconn.h"
#include "nr_mgr_update.h"

namespace {

using qvmgr::IdleManager;
using qvmgr::JobSpec;
using namespace qvwork;

TEST(BlockSize, FollowsTheServersAndTheirTimes)
{
    struct Case {
        unsigned running, average, own, size;
    } cases[] = {
        {4, 2000, 1500, 40},     // many servers: at least a minute of work
        {1, 5000, 20000, 3},     // one slow server, still below 30 s a task
        {2, 40000, 45000, 1},    // few, long tasks: one at a time
        {1, 50000, 30000, 1},    // 30 s a task counts as long
        {1, 50000, 29999, 2},    // just below it gets a block
        {10, 100, 100, 59},      // never more than a datagram holds
        {1, 1, 1, 59},
        {0, 1000, 1000, 1},      // no figures: one task
        {1, 0, 1000, 1},
        {1, 1000, 0, 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MgrBlockSize(c.running, c.average, c.own), c.size)
            << c.running << " servers, " << c.average << " ms job, " << c.own << " ms own";
}

TEST(SkipEstimate, UsesWideArithmetic)
{
    EXPECT_EQ(MgrSkipEstimate(10, 60000, 3, true), 260000u);
    EXPECT_EQ(MgrSkipEstimate(10, 60000, 3, false), 200000u);
    // 10 000 tasks of ten minutes on one server: far beyond 32 bits.
    EXPECT_EQ(MgrSkipEstimate(10000, 600000, 1, false), 6000000000ull);
    EXPECT_EQ(MgrSkipEstimate(5, 1000, 0, true), 0u);
}

TEST(TailShare, ABlockTakesNoMoreThanItsShareOfTheWaitingTasks)
{
    struct Case {
        unsigned size;
        uint64_t waiting;
        unsigned running, expected;
    } cases[] = {
        {59, 16, 2, 8},      // the tail of a job split between two servers
        {59, 17, 2, 9},      // rounded up
        {59, 5, 4, 2},
        {3, 100, 2, 3},      // a small block stays as it is
        {59, 1, 3, 1},
        {59, 0, 2, 1},       // nothing waits: the held tasks are listed again
        {59, 10, 0, 10},     // no running figure: this server alone
        {59, 1ull << 40, 1, 59},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MgrTailShare(c.size, c.waiting, c.running), c.expected)
            << c.size << " " << c.waiting << " waiting, " << c.running << " running";
}

class AssignTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(mgr.Ok());
        tagManagerSettings& s = mgr->Settings();
        s.RetryFailedServers = 1;
        s.RetryCount = 3;
        s.TimeBetweenRetries = 100;
        s.UseServerLimit = false;
        s.DontBlockTasks = false;
        s.DisableContextSwitch = false;
        s.UseTaskErrorLimit = false;
        s.ServerCoolOffTime = 100;
    }

    // Marks the tasks complete by the server with the given time each, as
    // if reported long ago (the figures then come from these rows).
    void Done(TheJobManager* job, TheServerManager* server, uint32_t first, uint32_t last, uint32_t ms,
              bool contextSwitch = false)
    {
        SimpleLockGuard guard(job->tasks->TaskLock());
        for (uint32_t n = first; n <= last; ++n) {
            tagJOBTASKS* row = (*job->tasks)[job->tasks->FindTask(n)];
            row->State = NR_TASK_COMPLETE;
            row->Server = server->Handle();
            row->Elapsed = ms;
            row->ContextSwitch = contextSwitch;
            row->Assigned = qvmgr::Time(2026, 3, 1, 10, 0, 0, n);
        }
    }

    IdleManager mgr;
};

TEST_F(AssignTest, NewServerJoinsWithOneTaskAndStartsTheJob)
{
    TheJobManager* job = QueueJob(mgr.Get(), JobSpec("start").Tasks(10).Flags(NRJOB_ALLSERVERS).Priority(1));
    ASSERT_NE(job, nullptr);
    TheServerManager* a = AddServer(mgr.Get(), 1, "alpha");

    ASSERT_EQ(Work(mgr.Get(), job, a), 1);
    EXPECT_EQ(a->Task.Job, job);
    EXPECT_EQ(BlockTasks(a->Task.Block), std::vector<uint32_t>{1});
    tagJOBTASKS first = TaskRow(job, 1);
    EXPECT_EQ(first.State, NR_TASK_ASSIGNED);
    EXPECT_TRUE(first.ContextSwitch);
    ASSERT_NE(job->job->GetServer(a->Handle()), nullptr);
    EXPECT_TRUE(job->job->GetServer(a->Handle())->SrvActive);
    EXPECT_NE(job->jobData->Started.year, 0u);
    EXPECT_EQ(job->ServersRunning(), 1);
    const std::string log = JobLog(job, "STA END:", 1);
    EXPECT_NE(log.find("INF Job Started"), std::string::npos);

    // A server that does not offer the job's plug-in never joins.
    TheServerManager* c = AddServer(mgr.Get(), 3, "gamma", "OtherPlugin", 1);
    EXPECT_EQ(Work(mgr.Get(), job, c), 0);
    EXPECT_EQ(job->job->GetServer(c->Handle()), nullptr);
}

TEST_F(AssignTest, JobThatNoRegisteredServerOffersSaysSoOnceAsAJobError)
{
    TheServerManager* alpha = AddServer(mgr.Get(), 1, "alpha");   // offers QueueTestPlugin version 1
    alpha->Connection->State = MgrLink::Alive;
    // A server that offered version 2 and OtherPlugin but has gone down
    // offers nothing.
    TheServerManager* gone = AddServer(mgr.Get(), 5, "gone", "QueueTestPlugin", 2);
    gone->Connection->State = MgrLink::Lost;
    TheJobManager* served = QueueJob(mgr.Get(), JobSpec("served").Tasks(2).Flags(NRJOB_ALLSERVERS));
    TheJobManager* version = QueueJob(mgr.Get(), JobSpec("version").Tasks(2).Plugin("QueueTestPlugin", 2));
    TheJobManager* name = QueueJob(mgr.Get(), JobSpec("name").Tasks(2).Plugin("OtherPlugin", 1).Flags(NRJOB_ALLSERVERS));
    TheJobManager* done = QueueJob(mgr.Get(), JobSpec("done").Tasks(1).CompleteTasks(1).Plugin("OtherPlugin", 1));
    ASSERT_TRUE(served && version && name && done);
    // The error entry every client reads: no task, no server.
    auto line = [](const char* plugin, unsigned version) {
        char text[512];
        std::snprintf(text, sizeof text, qvmgr::MessageText(1722).c_str(), plugin, version);
        return "ERR TS:-------- SR: ER:" + std::string(text);
    };
    {
        SimpleLockGuard guard(mgr->JobLock);
        EXPECT_EQ(mgr->JobCollection.LogUnservedJobs(), 2);
        // Once only, however long the job waits.
        EXPECT_EQ(mgr->JobCollection.LogUnservedJobs(), 0);
    }
    EXPECT_EQ(Count(JobLog(version, line("QueueTestPlugin", 2), 1), line("QueueTestPlugin", 2)), 1u);
    EXPECT_EQ(Count(JobLog(name, line("OtherPlugin", 1), 1), line("OtherPlugin", 1)), 1u);
    const std::string quiet = "No registered server offers";
    EXPECT_EQ(JobLog(served).find(quiet), std::string::npos);
    EXPECT_EQ(JobLog(done).find(quiet), std::string::npos);
    // The job still waits: a server that offers it takes it.
    TheServerManager* other = AddServer(mgr.Get(), 4, "delta", "OtherPlugin", kPlugAnyVersion);
    other->Connection->State = MgrLink::Alive;
    EXPECT_EQ(Work(mgr.Get(), name, other), 1);
    // A job that comes later while such a server is registered says nothing.
    TheJobManager* later = QueueJob(mgr.Get(), JobSpec("later").Tasks(2).Plugin("OtherPlugin", 7));
    ASSERT_NE(later, nullptr);
    SimpleLockGuard guard(mgr->JobLock);
    EXPECT_EQ(mgr->JobCollection.LogUnservedJobs(), 0);
}

// A job whose only servers may not work now (outside their weekly schedule)
// waits: the reason is a job error entry every client shows and a line of
// the manager's log, once; a server that may work says nothing.
TEST_F(AssignTest, JobWhoseServersAreOutsideTheirScheduleSaysWhyItWaits)
{
    TheServerManager* night = AddServer(mgr.Get(), 1, "night");   // offers QueueTestPlugin version 1
    night->Connection->State = MgrLink::Alive;
    night->SetSchedule(tag_QvlSrvSchedule{});   // never
    TheJobManager* job = QueueJob(mgr.Get(), JobSpec("waits").Tasks(2).Flags(NRJOB_ALLSERVERS));
    ASSERT_NE(job, nullptr);
    char text[512];
    std::snprintf(text, sizeof text, qvmgr::MessageText(1730).c_str(), "waits", "QueueTestPlugin", 1u, "night");
    {
        SimpleLockGuard guard(mgr->JobLock);
        EXPECT_EQ(mgr->JobCollection.LogUnservedJobs(), 1);
        EXPECT_EQ(mgr->JobCollection.LogUnservedJobs(), 0);
    }
    const std::string line = "ERR TS:-------- SR: ER:" + std::string(text);
    EXPECT_EQ(Count(JobLog(job, line, 1), line), 1u);
    EXPECT_TRUE(mgr.LogContains(text)) << text;
    EXPECT_EQ(JobLog(job).find("No registered server offers"), std::string::npos);

    // A job whose server may work now waits for nothing of the kind.
    TheServerManager* day = AddServer(mgr.Get(), 2, "day", "OtherPlugin", 1);
    day->Connection->State = MgrLink::Alive;
    TheJobManager* other = QueueJob(mgr.Get(), JobSpec("runs").Tasks(1).Plugin("OtherPlugin", 1));
    ASSERT_NE(other, nullptr);
    {
        SimpleLockGuard guard(mgr->JobLock);
        EXPECT_EQ(mgr->JobCollection.LogUnservedJobs(), 0);
    }
    EXPECT_EQ(JobLog(other).find("weekly schedule"), std::string::npos) << JobLog(other);
}

TEST_F(AssignTest, AJobStillBeingMadeIsNotCalledUnserved)
{
    TheServerManager* alpha = AddServer(mgr.Get(), 1, "alpha");   // offers QueueTestPlugin version 1
    alpha->Connection->State = MgrLink::Alive;
    // A job made through the node tree is created suspended, with the
    // placeholder plug-in "empty" 0, before its documents arrive.
    TheJobManager* making =
        QueueJob(mgr.Get(), JobSpec("making").Plugin("empty", 0).Flags(NRJOB_SUSPENDED | NRJOB_ALLSERVERS));
    ASSERT_NE(making, nullptr);
    const std::string quiet = "No registered server offers";
    {
        SimpleLockGuard guard(mgr->JobLock);
        EXPECT_EQ(mgr->JobCollection.LogUnservedJobs(), 0);
    }
    EXPECT_EQ(JobLog(making).find(quiet), std::string::npos) << JobLog(making);

    // Made: its plug-in is known and it is set waiting. No registered server
    // offers that version, which is said now, naming the job's own plug-in.
    {
        SimpleLockGuard guard(mgr->JobLock);
        making->job->SetPlugin("QueueTestPlugin", 300);
        making->job->ResetFlag(NRJOB_SUSPENDED);
        EXPECT_EQ(mgr->JobCollection.LogUnservedJobs(), 1);
    }
    char text[512];
    std::snprintf(text, sizeof text, qvmgr::MessageText(1722).c_str(), "QueueTestPlugin", 300u);
    const std::string log = JobLog(making, text, 1);
    EXPECT_EQ(Count(log, text), 1u) << log;
    EXPECT_EQ(log.find("plug-in empty"), std::string::npos) << log;
}

TEST_F(AssignTest, AdmissionRules)
{
    // Without "any server" and without a group no server is admitted.
    TheJobManager* closed = QueueJob(mgr.Get(), JobSpec("closed").Tasks(5));
    ASSERT_NE(closed, nullptr);
    TheServerManager* a = AddServer(mgr.Get(), 1, "alpha");
    TheServerManager* b = AddServer(mgr.Get(), 2, "beta");
    TheServerManager* c = AddServer(mgr.Get(), 3, "gamma");
    EXPECT_EQ(Work(mgr.Get(), closed, a), 0);
    {
        SimpleLockGuard guard(mgr->JobLock);
        mgr->JobCollection.Delete(closed->Handle());
    }

    // A non-concurrent job turns away every server but the one running it.
    TheJobManager* single = QueueJob(mgr.Get(), JobSpec("single").Tasks(5).Flags(NRJOB_ALLSERVERS | NRJOB_NONCONCURRENT));
    ASSERT_NE(single, nullptr);
    EXPECT_EQ(Work(mgr.Get(), single, a), 1);
    EXPECT_EQ(Work(mgr.Get(), single, b), 0);
    {
        SimpleLockGuard guard(mgr->JobLock);
        mgr->JobCollection.Delete(single->Handle());
    }
    EXPECT_EQ(a->Task.Job, nullptr) << "a deleted job leaves no server pointing at it";

    // The job's own server limit; the manager's limit only when switched on.
    TheJobManager* limited = QueueJob(mgr.Get(), JobSpec("limited").Tasks(20).Flags(NRJOB_ALLSERVERS));
    ASSERT_NE(limited, nullptr);
    dynamic_cast<nrCJob2*>(limited->job)->SrvLimitCount = 2;
    EXPECT_EQ(Work(mgr.Get(), limited, a), 1);
    EXPECT_EQ(Work(mgr.Get(), limited, b), 1);
    EXPECT_EQ(Work(mgr.Get(), limited, c), 0);
    dynamic_cast<nrCJob2*>(limited->job)->SrvLimitCount = 0;
    mgr->Settings().ServerLimit = 2;
    mgr->Settings().UseServerLimit = true;
    EXPECT_EQ(Work(mgr.Get(), limited, c), 0);
    mgr->Settings().UseServerLimit = false;
    EXPECT_EQ(Work(mgr.Get(), limited, c), 1);
    EXPECT_EQ(limited->ServersRunning(), 3);
}

TEST_F(AssignTest, SkipRuleLeavesAServerOutWhenTheJobEndsSoonerWithoutIt)
{
    // 3 servers hold a task each, 31 tasks are done (30 of 60 s, one of
    // 250 s by the late server), 10 wait: the running servers finish them in
    // 10 x 66129 / 3 + 66129 ms, below twice the late server's 250 s.
    TheJobManager* job = QueueJob(mgr.Get(), JobSpec("skip").Tasks(44).Flags(NRJOB_ALLSERVERS).Priority(2));
    ASSERT_NE(job, nullptr);
    TheServerManager* s[3] = {AddServer(mgr.Get(), 1, "s1"), AddServer(mgr.Get(), 2, "s2"), AddServer(mgr.Get(), 3, "s3")};
    TheServerManager* late = AddServer(mgr.Get(), 4, "late");
    for (TheServerManager* server : s) ASSERT_EQ(Work(mgr.Get(), job, server), 1);
    Done(job, s[0], 4, 33, 60000);
    Done(job, late, 34, 34, 250000);
    ASSERT_EQ(job->tasks->CompletedCount(), 31);
    const uint64_t estimate = MgrSkipEstimate(10, job->tasks->AverageTime(), 3, true);
    ASSERT_LT(estimate, 500000u);

    EXPECT_EQ(Work(mgr.Get(), job, late), 0);
    EXPECT_EQ(Work(mgr.Get(), job, late), 0);
    const std::string line = "Skip assignment to server late.";
    ASSERT_TRUE(mgr.LogContains(line));
    EXPECT_TRUE(mgr.LogContains("10 tasks left, 3 servers already working on it. Job should complete in " +
                                std::to_string(estimate / 1000) + " seconds."));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(Count(qvtest::ReadFile(mgr->SystemPath()->NetDir() + std::string("quorvel.log")), line), 1u)
        << "the skip is logged once";

    mgr->Settings().DisableContextSwitch = true;
    EXPECT_EQ(Work(mgr.Get(), job, late), 1) << "no skipping with DisableContextSwitch";
}

TEST_F(AssignTest, PriorityZeroNeverSkips)
{
    TheJobManager* job = QueueJob(mgr.Get(), JobSpec("zero").Tasks(44).Flags(NRJOB_ALLSERVERS).Priority(0));
    ASSERT_NE(job, nullptr);
    TheServerManager* s[3] = {AddServer(mgr.Get(), 1, "s1"), AddServer(mgr.Get(), 2, "s2"), AddServer(mgr.Get(), 3, "s3")};
    TheServerManager* late = AddServer(mgr.Get(), 4, "late");
    for (TheServerManager* server : s) ASSERT_EQ(Work(mgr.Get(), job, server), 1);
    Done(job, s[0], 4, 33, 60000);
    Done(job, late, 34, 34, 250000);
    EXPECT_EQ(Work(mgr.Get(), job, late), 1);
}

TEST_F(AssignTest, ContinuingServerGetsBlocksByTheRules)
{
    TheJobManager* job = QueueJob(mgr.Get(), JobSpec("blocks").Tasks(300).Flags(NRJOB_ALLSERVERS).Priority(1));
    ASSERT_NE(job, nullptr);
    TheServerManager* a = AddServer(mgr.Get(), 1, "alpha");
    ASSERT_EQ(Work(mgr.Get(), job, a), 1);
    {
        SimpleLockGuard guard(mgr->JobLock);
        job->TaskComplete(a, &a->Task.Block);
    }
    // Second request: at most one task done, so one more.
    ASSERT_EQ(Work(mgr.Get(), job, a), 1);
    {
        SimpleLockGuard guard(mgr->JobLock);
        job->TaskComplete(a, &a->Task.Block);
    }
    // Give the server a known history: first task (context switch) 9 s,
    // then 1.5 s a task.
    Done(job, a, 1, 1, 9000, true);
    Done(job, a, 2, 2, 1500);
    Done(job, a, 3, 20, 1500);
    // Third request: the context-switch figure is taken, one task.
    ASSERT_EQ(Work(mgr.Get(), job, a), 1);
    EXPECT_NE(job->job->GetServer(a->Handle())->SrvContextSwitch, 0u);
    const unsigned expected = MgrBlockSize(1, job->tasks->AverageTime(), job->tasks->AverageTime(a->Handle()));
    ASSERT_GT(expected, 1u);
    EXPECT_EQ(Work(mgr.Get(), job, a), static_cast<int>(expected)) << "re-lists the task it holds, adds more";

    struct Case {
        bool dontBlock;
        uint32_t flags;
        bool blocks;
    } cases[] = {
        {true, 0, false},
        {false, NRJOB_OVERRIDEBLOCKING, false},
        {true, NRJOB_OVERRIDEBLOCKING | NRJOB_ENABLEBLOCKING, true},
        {false, 0, true},
    };
    for (const Case& c : cases) {
        // Hand the block back so each case starts from the same table.
        {
            SimpleLockGuard guard(mgr->JobLock);
            job->ReturnTask(a, &a->Task.Block);
            a->Task.ResetTasks();
        }
        mgr->Settings().DontBlockTasks = c.dontBlock;
        job->job->ResetFlag(NRJOB_OVERRIDEBLOCKING | NRJOB_ENABLEBLOCKING);
        job->job->SetFlag(c.flags);
        EXPECT_EQ(Work(mgr.Get(), job, a), c.blocks ? static_cast<int>(expected) : 1)
            << "DontBlockTasks " << c.dontBlock << " flags " << c.flags;
    }
}

TEST_F(AssignTest, TasksOfUnderAMillisecondGetFullBlocks)
{
    // A new job and server, the server through its first two single tasks.
    auto joined = [&](const char* name, unsigned char id) {
        TheJobManager* job = QueueJob(mgr.Get(), JobSpec(name).Tasks(300).Flags(NRJOB_ALLSERVERS).Priority(1));
        TheServerManager* server = AddServer(mgr.Get(), id, name);
        for (int i = 0; i < 2 && job != nullptr; ++i) {
            EXPECT_EQ(Work(mgr.Get(), job, server), 1);
            SimpleLockGuard guard(mgr->JobLock);
            job->TaskComplete(server, &server->Task.Block);
        }
        return std::make_pair(job, server);
    };

    // A block's time is shared out among its tasks in whole milliseconds,
    // so tasks that take under one each are reported as taking 0. That is
    // a time, not a missing one: the server gets full blocks (it got one
    // task at a time, each costing it a plug-in start, until enough slow
    // single tasks lifted the job's mean to 1 ms).
    auto [job, a] = joined("quick", 1);
    ASSERT_NE(job, nullptr);
    Done(job, a, 1, 1, 6, true);
    Done(job, a, 2, 62, 0);
    ASSERT_EQ(job->tasks->AverageTime(), 0u);
    ASSERT_EQ(job->tasks->AverageTime(a->Handle()), 0u);
    ASSERT_EQ(Work(mgr.Get(), job, a), 1) << "the context-switch figure is taken first";
    EXPECT_EQ(Work(mgr.Get(), job, a), 59);

    // With only first tasks reported (each flagged as a context switch)
    // nothing is known of the server's time per task yet: one task.
    auto [other, b] = joined("unknown", 2);
    ASSERT_NE(other, nullptr);
    Done(other, b, 1, 2, 0, true);
    ASSERT_FALSE(other->tasks->HasAverageTime());
    ASSERT_FALSE(other->tasks->HasAverageTime(b->Handle()));
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(Work(mgr.Get(), other, b), 1) << "request " << i;
}

TEST_F(AssignTest, FailedServerIsRetriedAsTheSettingsSay)
{
    TheJobManager* job = QueueJob(mgr.Get(), JobSpec("retry").Tasks(50).Flags(NRJOB_ALLSERVERS).Priority(1));
    ASSERT_NE(job, nullptr);
    TheServerManager* a = AddServer(mgr.Get(), 1, "alpha");
    for (int retry = 1; retry <= 3; ++retry) {
        ASSERT_EQ(Work(mgr.Get(), job, a), 1);
        {
            SimpleLockGuard guard(mgr->JobLock);
            job->FailServer(a, false);
            a->Task.Reset();
        }
        ASSERT_TRUE(job->job->GetServer(a->Handle())->SrvRTFailed);
        EXPECT_EQ(job->tasks->AssignedCount(), 0) << "the failed block is back";
        EXPECT_EQ(Work(mgr.Get(), job, a), 0) << "no retry before the wait";
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
    // The three retries are used up.
    ASSERT_EQ(Work(mgr.Get(), job, a), 1);
    {
        SimpleLockGuard guard(mgr->JobLock);
        job->FailServer(a, false);
        a->Task.Reset();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(Work(mgr.Get(), job, a), 0);
    EXPECT_EQ(job->job->Servers().Count(), 1) << "one row however often it failed";
    char granted[512];
    std::snprintf(granted, sizeof(granted), qvmgr::MessageText(1095).c_str(), "alpha", "retry", 3);
    EXPECT_TRUE(mgr.LogContains(granted));

    // Clearing the failure admits it again at once; a job that was rejected
    // in a hand-off never retries.
    {
        SimpleLockGuard guard(mgr->JobLock);
        job->ClearServer(a);
    }
    EXPECT_EQ(Work(mgr.Get(), job, a), 1);
    {
        SimpleLockGuard guard(mgr->JobLock);
        job->FailServer(a, false);
        a->Task.Reset();
        job->ClearServer(a);
        job->FailServer(a, false);
    }
    job->noServerRetry = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(Work(mgr.Get(), job, a), 0);
}

// A server's refusal of a job is no failure to the scheduler: the server is
// not offered that job again (however long it waits, whatever the retry
// settings), other servers are, and a change of the job's settings or of
// the server's (a new registration) lifts it. Clients see the server as
// failed on the job until then. The reason is written once per server.
TEST_F(AssignTest, ARefusedJobIsNotOfferedToThatServerAgainUntilEitherChanges)
{
    TheJobManager* job = QueueJob(mgr.Get(), JobSpec("refused").Tasks(20).Flags(NRJOB_ALLSERVERS));
    ASSERT_NE(job, nullptr);
    TheServerManager* a = AddServer(mgr.Get(), 1, "alpha");
    TheServerManager* b = AddServer(mgr.Get(), 2, "beta");
    a->SettingsStamp = 7;
    auto refuse = [&] {
        SimpleLockGuard guard(mgr->JobLock);
        const bool first = job->RefuseServer(a, "names the superuser");
        a->Task.Reset();
        return first;
    };
    ASSERT_GT(Work(mgr.Get(), job, a), 0);
    EXPECT_TRUE(refuse());
    EXPECT_EQ(job->tasks->AssignedCount(), 0) << "the block is back";
    const tagQvlJobServer* row = job->job->GetServer(a->Handle());
    ASSERT_NE(row, nullptr);
    EXPECT_TRUE(row->SrvRTFailed) << "shown as failed on the job";
    EXPECT_EQ(job->job->GetFailedServers(), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(Work(mgr.Get(), job, a), 0);
    EXPECT_GT(Work(mgr.Get(), job, b), 0) << "another server still gets the job";

    // The server registers again with other settings: offered again, no
    // longer failed on the job.
    a->SettingsStamp = 8;
    ASSERT_GT(Work(mgr.Get(), job, a), 0);
    EXPECT_FALSE(job->job->GetServer(a->Handle())->SrvRTFailed);
    EXPECT_FALSE(refuse()) << "the reason was written already";
    EXPECT_EQ(Work(mgr.Get(), job, a), 0);

    // The job's user changes: offered again.
    std::snprintf(job->job->Job()->User, sizeof job->job->Job()->User, "%s", "alice");
    EXPECT_GT(Work(mgr.Get(), job, a), 0);
}

TEST_F(AssignTest, LeavingWithoutFailureKeepsTheRowClear)
{
    TheJobManager* job = QueueJob(mgr.Get(), JobSpec("idle").Tasks(5).Flags(NRJOB_ALLSERVERS));
    ASSERT_NE(job, nullptr);
    TheServerManager* a = AddServer(mgr.Get(), 1, "alpha");
    ASSERT_EQ(Work(mgr.Get(), job, a), 1);
    {
        SimpleLockGuard guard(mgr->JobLock);
        job->FailServer(a, true);
    }
    const tagQvlJobServer* row = job->job->GetServer(a->Handle());
    ASSERT_NE(row, nullptr);
    EXPECT_FALSE(row->SrvRTFailed);
    EXPECT_TRUE(row->SrvActive);
    EXPECT_EQ(job->tasks->AssignedCount(), 0);

    // RemoveServer takes the server off the job and, asked to, its row.
    ASSERT_EQ(Work(mgr.Get(), job, a), 1);
    {
        SimpleLockGuard guard(mgr->JobLock);
        job->RemoveServer(a, false);
    }
    ASSERT_NE(job->job->GetServer(a->Handle()), nullptr);
    EXPECT_FALSE(job->job->GetServer(a->Handle())->SrvActive);
    EXPECT_EQ(job->tasks->AssignedCount(), 0);
    EXPECT_EQ(Work(mgr.Get(), job, a), 0) << "an inactive member gets nothing";
    {
        SimpleLockGuard guard(mgr->JobLock);
        job->RemoveServer(a, true);
    }
    EXPECT_EQ(job->job->GetServer(a->Handle()), nullptr);
}

// ---- finished blocks ---------------------------------------------------------

class ResultsTest : public AssignTest {};

TEST_F(ResultsTest, FinishedBlockWritesOneLinePerTaskWithItsShareOfTheTime)
{
    TheJobManager* job = QueueJob(mgr.Get(), JobSpec("lines").Tasks(10).Flags(NRJOB_ALLSERVERS));
    ASSERT_NE(job, nullptr);
    TheServerManager* a = AddServer(mgr.Get(), 1, "alpha");
    ASSERT_EQ(Work(mgr.Get(), job, a), 1);
    {
        SimpleLockGuard guard(mgr->JobLock);
        job->TaskComplete(a, &a->Task.Block);
        a->Task.ResetTasks();
    }
    // Three tasks handed out together 9 s ago, on the same day: close to
    // midnight the test first waits until the new day is 10 s old.
    const auto secondOfDay = [] {
        tag_GTIME now{};
        gGetLocalTime(&now);
        return now.hour * 3600u + now.minute * 60u + now.second;
    };
    ASSERT_TRUE(qvtest::WaitFor([&] {
        const uint32_t second = secondOfDay();
        return second >= 10 && second < 86400 - 10;
    }, std::chrono::seconds(30)));
    tagTASKBLOCK block = Block({2, 3, 4});
    {
        SimpleLockGuard guard(mgr->JobLock);
        ASSERT_EQ(job->tasks->AssignBlock(a->Handle(), &a->Task.Block, 3, false), 3);
        SimpleLockGuard tasks(job->tasks->TaskLock());
        for (uint32_t n : {2u, 3u, 4u}) {
            tagJOBTASKS* row = (*job->tasks)[job->tasks->FindTask(n)];
            uint32_t total = row->Assigned.hour * 3600 + row->Assigned.minute * 60 + row->Assigned.second;
            ASSERT_GE(total, 9u);
            total -= 9;
            row->Assigned.hour = total / 3600;
            row->Assigned.minute = total / 60 % 60;
            row->Assigned.second = total % 60;
        }
    }
    {
        SimpleLockGuard guard(mgr->JobLock);
        job->TaskComplete(a, &block);
    }
    const std::string log = JobLog(job, "PRG TS:", 4);
    for (uint32_t n : {2u, 3u, 4u}) {
        const unsigned ms = job->tasks->TaskTime(n);
        EXPECT_GE(ms, 3000u);
        EXPECT_LT(ms, 3200u);
        char line[64];
        std::snprintf(line, sizeof(line), "PRG TS:%08u TM:%08u SR:alpha", n, ms);
        EXPECT_NE(log.find(line), std::string::npos) << line;
    }
    const tagQvlJobServer* row = job->job->GetServer(a->Handle());
    EXPECT_EQ(row->SrvTaskTotal, 4);
    EXPECT_EQ(a->Server()->TotalTasks, 4u);
    EXPECT_GT(a->Server()->PerfIndex, 0.0f);
}

TEST_F(ResultsTest, ReportsThatDoNotMatchTheTableCreditNothing)
{
    TheJobManager* job = QueueJob(mgr.Get(), JobSpec("faults").Tasks(10).Flags(NRJOB_ALLSERVERS));
    TheJobManager* other = QueueJob(mgr.Get(), JobSpec("other").Tasks(10).Flags(NRJOB_ALLSERVERS));
    ASSERT_NE(job, nullptr);
    ASSERT_NE(other, nullptr);
    TheServerManager* a = AddServer(mgr.Get(), 1, "alpha");
    TheServerManager* b = AddServer(mgr.Get(), 2, "beta");
    ASSERT_EQ(Work(mgr.Get(), job, a), 1);    // task 1 to alpha
    ASSERT_EQ(Work(mgr.Get(), job, b), 1);    // task 2 to beta
    ASSERT_EQ(Work(mgr.Get(), other, b), 1);  // beta's place in the other job

    struct Case {
        const char* what;
        TheJobManager* job;
        TheServerManager* server;
        std::vector<uint32_t> tasks;
        int completed;   // tasks of `job` complete afterwards
    } cases[] = {
        {"another server's task", job, b, {1}, 0},
        {"a number the job lacks", job, a, {77, 0x0FFFFFFF}, 0},
        {"the real block, with a repeat inside", job, a, {1, 1}, 1},
        {"the same block again", job, a, {1}, 1},
        {"another server's task in the other job", other, a, {1}, 1},
        // Delivery is at least once: a task that is waiting again (its
        // block was handed back) still counts when a report names it.
        {"a waiting task", job, a, {5}, 2},
        {"the waiting task again", job, a, {5}, 2},
    };
    for (const Case& c : cases) {
        tagTASKBLOCK block = Block(c.tasks);
        {
            SimpleLockGuard guard(mgr->JobLock);
            c.job->TaskComplete(c.server, &block);
        }
        EXPECT_EQ(job->tasks->CompletedCount(), c.completed) << c.what;
    }
    EXPECT_EQ(other->tasks->CompletedCount(), 0);
    EXPECT_EQ(TaskRow(job, 2).State, NR_TASK_ASSIGNED) << "beta still holds task 2";
    EXPECT_EQ(TaskRow(job, 5).Server, a->Handle());
    const std::string log = JobLog(job);
    EXPECT_EQ(Count(log, "PRG TS:"), 2u);
    EXPECT_EQ(Count(log, "PRG TS:00000001 "), 1u);
    EXPECT_EQ(Count(log, "PRG TS:00000005 "), 1u);
    EXPECT_EQ(job->job->GetServer(a->Handle())->SrvTaskTotal, 2);
    EXPECT_EQ(job->job->GetServer(b->Handle())->SrvTaskTotal, 0);
}

TEST_F(ResultsTest, ProgressAlertEveryNthTask)
{
    TheJobManager* job = QueueJob(mgr.Get(), JobSpec("progress").Tasks(40).Flags(NRJOB_ALLSERVERS));
    ASSERT_NE(job, nullptr);
    job->jobData->Alerts.Enabled = 1;
    job->jobData->Alerts.Flags = NRALERT_PROGRESS;
    job->jobData->Alerts.NthTask = 10;
    TheServerManager* a = AddServer(mgr.Get(), 1, "alpha");
    std::vector<uint32_t> seen;
    for (uint32_t first = 1; first <= 36; first += 4) {
        std::vector<uint32_t> numbers = {first, first + 1, first + 2, first + 3};
        tagTASKBLOCK block = Block(numbers);
        SimpleLockGuard guard(mgr->JobLock);
        tagTASKBLOCK assigned{};
        ASSERT_EQ(job->tasks->AssignBlock(a->Handle(), &assigned, 4, false), 4);
        if (job->job->GetServer(a->Handle()) == nullptr) job->AddServerToJob(a, false, true);
        job->TaskComplete(a, &block);
        seen.push_back(job->progressCount);
    }
    EXPECT_EQ(seen, (std::vector<uint32_t>{0, 0, 12, 12, 12, 24, 24, 24, 36}));
}

TEST_F(ResultsTest, JobWithEveryTaskDoneOrSkippedHasNoWork)
{
    TheJobManager* job = QueueJob(mgr.Get(), JobSpec("nowork").Tasks(3).Flags(NRJOB_ALLSERVERS));
    ASSERT_NE(job, nullptr);
    {
        SimpleLockGuard guard(job->tasks->TaskLock());
        (*job->tasks)[0]->State = NR_TASK_SKIPPED;
        (*job->tasks)[1]->State = NR_TASK_COMPLETE;
        (*job->tasks)[1]->Elapsed = 5;
    }
    EXPECT_TRUE(job->IsThereAnyWork());
    int skipped = -1;
    EXPECT_FALSE(job->CheckJobFailure(&skipped));
    EXPECT_EQ(skipped, 1);
    {
        SimpleLockGuard guard(job->tasks->TaskLock());
        (*job->tasks)[2]->State = NR_TASK_SKIPPED;
    }
    EXPECT_TRUE(job->CheckJobFailure(nullptr));
    EXPECT_FALSE(job->IsThereAnyWork());
    EXPECT_EQ(job->skippedCount, 2u);
    EXPECT_FALSE(job->job->Complete()) << "skipped tasks never make a job complete";
}

TEST_F(ResultsTest, RestartAndSuspend)
{
    TheJobManager* job = QueueJob(mgr.Get(), JobSpec("again").Tasks(4).Flags(NRJOB_ALLSERVERS));
    ASSERT_NE(job, nullptr);
    TheServerManager* a = AddServer(mgr.Get(), 1, "alpha");
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(Work(mgr.Get(), job, a), 1);
        SimpleLockGuard guard(mgr->JobLock);
        job->TaskComplete(a, &a->Task.Block);
    }
    ASSERT_TRUE(job->job->Complete());
    ASSERT_NE(job->jobData->Ended.year, 0u);
    {
        SimpleLockGuard guard(mgr->JobLock);
        job->RestartJob();
    }
    EXPECT_FALSE(job->job->Complete());
    EXPECT_EQ(job->tasks->CompletedCount(), 0);
    EXPECT_EQ(job->jobData->Ended.year, 0u);
    EXPECT_EQ(job->progressCount, 0u);
    EXPECT_EQ(Work(mgr.Get(), job, a), 1) << "the job runs again from its first task";
    EXPECT_EQ(BlockTasks(a->Task.Block), std::vector<uint32_t>{1});

    {
        SimpleLockGuard guard(mgr->JobLock);
        job->SuspendJob();
    }
    EXPECT_EQ(job->tasks->AssignedCount(), 0);
}

// "Last updated" is the time of the job's last change, and a task that
// changes state is one: a hand-out (never before the job's start), a task
// done, a block given back, a suspension that sends tasks back to waiting.
// A suspension that changes no task keeps it; a block a server still runs
// keeps its tasks and the time they were handed out at.
TEST_F(ResultsTest, LastUpdatedMovesWhenATaskChangesState)
{
    TheJobManager* job = QueueJob(mgr.Get(), JobSpec("stamped").Tasks(4).Flags(NRJOB_ALLSERVERS));
    ASSERT_NE(job, nullptr);
    TheServerManager* a = AddServer(mgr.Get(), 1, "alpha");
    const tag_GTIME before{2001, 1, 1, 1, 0, 0, 0, 0};
    const auto moved = [&] { return job->jobData->LastUpdated.year != before.year; };
    const auto change = [&](const char* what, const std::function<void()>& step, bool moves) {
        SCOPED_TRACE(what);
        job->jobData->LastUpdated = before;
        step();
        EXPECT_EQ(moved(), moves);
    };
    change("the first hand-out", [&] { ASSERT_EQ(Work(mgr.Get(), job, a), 1); }, true);
    EXPECT_GE(gGTIME2Seconds(&job->jobData->LastUpdated), gGTIME2Seconds(&job->jobData->Started));
    change("a task done", [&] {
        SimpleLockGuard guard(mgr->JobLock);
        job->TaskComplete(a, &a->Task.Block);
    }, true);
    change("the next hand-out", [&] { ASSERT_EQ(Work(mgr.Get(), job, a), 1); }, true);
    change("the block given back", [&] {
        SimpleLockGuard guard(mgr->JobLock);
        job->ReturnTask(a, &a->Task.Block);
    }, true);
    a->Task.Reset();
    change("a suspension with no task out", [&] {
        SimpleLockGuard guard(mgr->JobLock);
        job->SuspendJob();
    }, false);
    change("a hand-out", [&] { ASSERT_EQ(Work(mgr.Get(), job, a), 1); }, true);
    change("a suspension that sends it back", [&] {
        SimpleLockGuard guard(mgr->JobLock);
        job->SuspendJob();
    }, true);
    EXPECT_EQ(job->tasks->AssignedCount(), 0);

    // A block the server still runs (held for it since a start of the
    // manager counts so): its task stays assigned, with its hand-out time.
    ASSERT_EQ(Work(mgr.Get(), job, a), 1);
    const uint32_t running = a->Task.Block.Tasks[0];
    tag_GTIME handedOut{};
    {
        SimpleLockGuard guard(job->tasks->TaskLock());
        tagJOBTASKS* row = (*job->tasks)[job->tasks->FindTask(running)];
        row->Assigned.year -= 1;
        handedOut = row->Assigned;
    }
    a->HeldAfterStart = true;
    change("a suspension while the block runs", [&] {
        SimpleLockGuard guard(mgr->JobLock);
        job->SuspendJob();
    }, false);
    a->HeldAfterStart = false;
    const tagJOBTASKS row = TaskRow(job, running);
    EXPECT_EQ(row.State, NR_TASK_ASSIGNED);
    EXPECT_EQ(std::memcmp(&row.Assigned, &handedOut, sizeof handedOut), 0) << "the running task's start was lost";
}

// ---- server reports -------------------------------------------------------------

// A job whose tasks keep failing: every error is in its log, but the log
// holds at most three state blocks (one per error and per new start
// before), whether the errors skip tasks or not.
TEST_F(ResultsTest, AJobWhoseTasksKeepFailingHoldsAtMostThreeBlocks)
{
    const struct {
        const char* what;
        unsigned int limit;   // task error limit, 0: none
        int errors;
    } cases[] = {
        {"no limit: the tasks wait again", 0, 60},
        {"limit 2: every task is skipped", 2, 60},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        mgr->Settings().UseTaskErrorLimit = c.limit > 0;
        mgr->Settings().TaskErrorLimit = static_cast<int>(c.limit);
        mgr->Settings().TimeBetweenRetries = 0;
        TheJobManager* job =
            QueueJob(mgr.Get(), JobSpec(std::string("failing") + std::to_string(c.limit)).Tasks(20).Flags(NRJOB_ALLSERVERS).Priority(1));
        ASSERT_NE(job, nullptr);
        TheServerManager* a = AddServer(mgr.Get(), static_cast<unsigned char>(10 + c.limit), "alpha");
        int made = 0;
        for (int round = 0; round < c.errors; ++round) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            if (Work(mgr.Get(), job, a) == 0) break;
            SimpleLockGuard guard(mgr->JobLock);
            made += static_cast<int>(a->Task.Block.Count);
            a->HandleTaskError(ERR_TASK_ERROR, "exit code 1");
            job->ClearAllServers();   // the server may take the job again at once
        }
        ASSERT_GE(made, 20);
        if (c.limit > 0) {
            int skipped = 0;
            for (uint32_t n = 1; n <= 20; ++n) skipped += TaskRow(job, n).State == NR_TASK_SKIPPED ? 1 : 0;
            EXPECT_EQ(skipped, 20);
        }
        const std::string log = JobLog(job, "ER:exit code 1", static_cast<size_t>(made));
        EXPECT_EQ(Count(log, "ER:exit code 1"), static_cast<size_t>(made));
        EXPECT_LE(Count(log, "INF STA BEGIN"), 3u) << log;
        EXPECT_GE(Count(log, "INF STA END:"), 1u);
    }
}

TEST_F(ResultsTest, TaskErrorsCountInTheTableAndSkipAtTheLimit)
{
    mgr->Settings().UseTaskErrorLimit = true;
    mgr->Settings().TaskErrorLimit = 2;
    mgr->Settings().TimeBetweenRetries = 0;
    TheJobManager* job = QueueJob(mgr.Get(), JobSpec("errors").Tasks(3).Flags(NRJOB_ALLSERVERS).Priority(1));
    ASSERT_NE(job, nullptr);
    TheServerManager* a = AddServer(mgr.Get(), 1, "alpha");

    for (int round = 1; round <= 2; ++round) {
        ASSERT_EQ(Work(mgr.Get(), job, a), 1) << "round " << round;
        ASSERT_EQ(BlockTasks(a->Task.Block), std::vector<uint32_t>{1});
        {
            SimpleLockGuard guard(mgr->JobLock);
            a->HandleTaskError(ERR_TASK_ERROR, "disk full");
        }
        EXPECT_EQ(job->tasks->TaskErrors(1), static_cast<unsigned>(round));
        EXPECT_EQ(a->State.State.load(), SRV_COOLING_OFF);
        EXPECT_EQ(a->Task.Job, nullptr);
        EXPECT_TRUE(job->job->GetServer(a->Handle())->SrvRTFailed);
        ASSERT_NE(a->GetServerMessage(job->Handle()), nullptr);
        EXPECT_STREQ(a->GetServerMessage(job->Handle())->Text, "disk full");
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (round == 1) {
            // The failed task waits until the tasks that have not failed
            // are handed out.
            for (uint32_t next : {2u, 3u}) {
                ASSERT_EQ(Work(mgr.Get(), job, a), 1);
                ASSERT_EQ(BlockTasks(a->Task.Block), std::vector<uint32_t>{next});
                SimpleLockGuard guard(mgr->JobLock);
                job->TaskComplete(a, &a->Task.Block);
            }
        }
    }
    EXPECT_EQ(TaskRow(job, 1).State, NR_TASK_SKIPPED) << "the second error reaches the limit of 2";
    const std::string log = JobLog(job, "ERR END", 2);
    EXPECT_EQ(Count(log, "ERR TS:00000001 SR:alpha ER:disk full"), 2u);
    EXPECT_EQ(Count(log, "ERR END"), 2u);

    // An error without a block is written with dashes.
    TheJobManager* refused = QueueJob(mgr.Get(), JobSpec("refused").Tasks(1).Flags(NRJOB_ALLSERVERS).Priority(1));
    ASSERT_NE(refused, nullptr);
    ASSERT_EQ(Work(mgr.Get(), refused, a), 1);
    a->Task.ResetTasks();
    {
        SimpleLockGuard guard(mgr->JobLock);
        a->HandleTaskError(ERR_REFUSED, nullptr);
    }
    EXPECT_NE(JobLog(refused, "TS:--------", 1).find("ERR TS:-------- SR:alpha ER:" + qvmgr::MessageText(1176)),
              std::string::npos);

    // Without a job nothing changes but the server's updates.
    a->State.State = SRV_BUSY;
    {
        SimpleLockGuard guard(mgr->JobLock);
        a->HandleTaskError(ERR_TASK_ERROR, "late");
    }
    EXPECT_EQ(a->State.State.load(), SRV_BUSY);
}

TEST_F(ResultsTest, AcknowledgementsMoveTheStateOnlyWhereTheyFit)
{
    TheJobManager* job = QueueJob(mgr.Get(), JobSpec("acks").Tasks(3).Flags(NRJOB_ALLSERVERS));
    ASSERT_NE(job, nullptr);
    TheServerManager* a = AddServer(mgr.Get(), 1, "alpha");
    a->State.State = SRV_IDLE;
    a->HandleAckNewTask();
    EXPECT_EQ(a->State.State.load(), SRV_IDLE);
    ASSERT_EQ(Work(mgr.Get(), job, a), 1);
    a->State.State = SRV_AWAITING_ACCEPT;
    a->HandleAckNewTask();
    EXPECT_EQ(a->State.State.load(), SRV_BUSY);
    a->HandleAckNewTask();
    EXPECT_EQ(a->State.State.load(), SRV_BUSY);

    // A finished block reported while busy: recorded, the server idles and
    // keeps its job.
    tagTASKBLOCK block = a->Task.Block;
    {
        SimpleLockGuard guard(mgr->JobLock);
        a->HandleTaskCompletion(&block);
    }
    EXPECT_EQ(job->tasks->CompletedCount(), 1);
    EXPECT_EQ(a->State.State.load(), SRV_IDLE);
    EXPECT_EQ(a->Task.Job, job);
    EXPECT_TRUE(a->Task.BlockEmpty());

    // Clearing its job makes the server unavailable until it registers.
    ASSERT_EQ(Work(mgr.Get(), job, a), 1);
    {
        SimpleLockGuard guard(mgr->JobLock);
        a->HandleClearServerJob();
    }
    EXPECT_TRUE(a->Hold);
    EXPECT_FALSE(a->IsAvailable());
    EXPECT_EQ(job->tasks->AssignedCount(), 0);
}

}  // namespace
