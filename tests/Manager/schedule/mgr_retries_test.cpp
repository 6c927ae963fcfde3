// How often a failing job is tried, where its retries wait, and what a job
// that has used its tries does, on a manager core that is initialised but
// not started: the test plays the server loop (the queue's walk for each
// request for work) and the servers' reports.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "mgr_work_fixture.h"
#include "nr_message_text.h"
#include "nr_mgr_srvconn.h"
#include "nr_srvgroup.h"

namespace {

using qvmgr::IdleManager;
using qvmgr::JobSpec;
using namespace qvwork;

constexpr int kRetryWaitMs = 20;

void UseRetrySettings(TheNetworkManager& manager, int retryCount)
{
    tagManagerSettings& s = manager.Settings();
    s.RetryFailedServers = 1;
    s.RetryCount = retryCount;
    s.TimeBetweenRetries = kRetryWaitMs;
    s.ServerCoolOffTime = kRetryWaitMs;
    s.UseServerLimit = false;
    s.UseTaskErrorLimit = false;
    s.DisableContextSwitch = true;
}

// A server that is up (registered, its link alive) and idle.
TheServerManager* Up(TheNetworkManager& manager, unsigned char last, const std::string& name,
                     const char* plugName = kPlugin)
{
    TheServerManager* server = AddServer(manager, last, name, plugName);
    server->Connection->State = MgrLink::Alive;
    server->State.State = SRV_IDLE;
    return server;
}

// The server asks the queue for work as an idle server does, once its wait
// after a failure has passed: the job it was given, null for none.
TheJobManager* Ask(TheNetworkManager& manager, TheServerManager* server)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(kRetryWaitMs + 10));
    SimpleLockGuard guard(manager.JobLock);
    if (!manager.JobCollection.IsThereWork(server, &server->Task)) return nullptr;
    return server->Task.Job;
}

// The server's block failed (the task's command exited 3).
void Fail(TheNetworkManager& manager, TheServerManager* server)
{
    SimpleLockGuard guard(manager.JobLock);
    server->HandleTaskError(ERR_TASK_ERROR, "exit code 3");
}

// The server's block ended well.
void Finish(TheNetworkManager& manager, TheServerManager* server)
{
    SimpleLockGuard guard(manager.JobLock);
    tagTASKBLOCK block = server->Task.Block;
    server->HandleTaskCompletion(&block);
}

int State(TheNetworkManager& manager, TheJobManager* job)
{
    SimpleLockGuard guard(manager.JobLock);
    return job->GetState();
}

// The manager's log once `expected` lines hold `what` (or after a bounded
// wait).
std::string ManagerLog(TheNetworkManager& manager, const std::string& what, size_t expected)
{
    const std::string path = std::string(manager.SystemPath()->NetDir()) + "quorvel.log";
    std::string text;
    qvtest::WaitFor([&] { return Count(text = qvtest::ReadFile(path), what) >= expected; }, std::chrono::seconds(5));
    return text;
}

std::string RetryLine(const std::string& server, const std::string& job, int retry)
{
    char line[512];
    std::snprintf(line, sizeof line, qvmgr::MessageText(1095).c_str(), server.c_str(), job.c_str(), retry);
    return line;
}

// A job of two tasks whose first task always fails and whose second ends
// well, on one server, with two retries: the failing task runs three times
// (the first run and the two retries), each retry is granted once, however
// the other task's end falls between them; then the job has failed.
TEST(Retries, AFailingTaskIsTriedOnceAndThenAsOftenAsSetWhateverTheOtherTasksDo)
{
    IdleManager mgr;
    ASSERT_TRUE(mgr.Ok());
    UseRetrySettings(mgr.Get(), 2);
    TheJobManager* job = QueueJob(mgr.Get(), JobSpec("counted").Tasks(2).Flags(NRJOB_ALLSERVERS).Priority(1));
    ASSERT_NE(job, nullptr);
    TheServerManager* a = Up(mgr.Get(), 1, "alpha");

    int runsOfFirst = 0;
    for (int request = 0; request < 12; ++request) {
        TheJobManager* given = Ask(mgr.Get(), a);
        if (given == nullptr) break;
        ASSERT_EQ(given, job);
        ASSERT_EQ(a->Task.Block.Count, 1u);
        if (a->Task.Block.Tasks[0] == 1) {
            ++runsOfFirst;
            Fail(mgr.Get(), a);
        } else {
            Finish(mgr.Get(), a);
        }
    }
    EXPECT_EQ(runsOfFirst, 3);
    EXPECT_EQ(TaskRow(job, 2).State, NR_TASK_COMPLETE);
    EXPECT_EQ(TaskRow(job, 1).State, NR_TASK_SKIPPED);
    EXPECT_EQ(State(mgr.Get(), job), MGR_JOB_FAILED);
    EXPECT_EQ(Ask(mgr.Get(), a), nullptr) << "a failed job takes no server";

    const std::string log = ManagerLog(mgr.Get(), RetryLine("alpha", "counted", 2), 1);
    EXPECT_EQ(Count(log, RetryLine("alpha", "counted", 1)), 1u) << log;
    EXPECT_EQ(Count(log, RetryLine("alpha", "counted", 2)), 1u) << log;
    EXPECT_EQ(Count(log, RetryLine("alpha", "counted", 3)), 0u) << log;
    // The job says so where its errors are read, as an error of the job.
    const std::string jobLog = JobLog(job, "TS:-------- SR: ER:", 1);
    EXPECT_EQ(Count(jobLog, "ERR TS:-------- SR: ER:" + qvmgr::MessageText(1801).substr(0, 20)), 1u) << jobLog;
    EXPECT_NE(jobLog.find("1 of 2 tasks are done"), std::string::npos) << jobLog;

    // Every list shows it failed: the rows of the job list, the job's own
    // row, and the state's name.
    nrCJobList list;
    {
        SimpleLockGuard guard(mgr->JobLock);
        mgr->JobCollection.CreateJobList(list);
    }
    ASSERT_EQ(list.Count(), 1);
    EXPECT_EQ(list[0].State, JOBSTATE_FAILED);
    EXPECT_EQ(qvmgr::MessageText(MgrJobStateText(JOBSTATE_FAILED)), "Failed");
    EXPECT_EQ(MgrJobStateText(6), 0);
}

// A job whose server has used its tries has failed only when no server
// that is up may try it: one that has not tried it yet, or that has a retry
// left, keeps it waiting; one that is down, refused it, or does not offer
// its plug-in does not.
TEST(Retries, AJobFailsOnlyWhenNoServerThatIsUpMayStillTryIt)
{
    IdleManager mgr;
    ASSERT_TRUE(mgr.Ok());
    UseRetrySettings(mgr.Get(), 1);
    enum class Other { None, Untried, RetryLeft, Down, Refused, OtherPlugin };
    const struct {
        const char* what;
        Other other;
        bool failed;
    } cases[] = {
        {"no other server", Other::None, true},
        {"another server has not tried it", Other::Untried, false},
        {"another server failed once and has a retry left", Other::RetryLeft, false},
        {"the other server is down", Other::Down, true},
        {"the other server refused it", Other::Refused, true},
        {"the other server does not offer its plug-in", Other::OtherPlugin, true},
    };
    unsigned char tag = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TheJobManager* job = QueueJob(mgr.Get(), JobSpec(std::string("case") + std::to_string(tag))
                                                     .Tasks(3)
                                                     .Flags(NRJOB_ALLSERVERS)
                                                     .Priority(1));
        ASSERT_NE(job, nullptr);
        TheServerManager* a = Up(mgr.Get(), tag++, "a");
        TheServerManager* b = nullptr;
        if (c.other != Other::None)
            b = Up(mgr.Get(), tag++, "b", c.other == Other::OtherPlugin ? "OtherPlugin" : kPlugin);
        if (c.other == Other::RetryLeft) {
            ASSERT_EQ(Work(mgr.Get(), job, b), 1);
            Fail(mgr.Get(), b);
        }
        if (c.other == Other::Refused) {
            SimpleLockGuard guard(mgr->JobLock);
            job->RefuseServer(b, "names the superuser");
        }
        if (c.other == Other::Down) b->Connection->State = MgrLink::Lost;
        // The first run and the one retry of server a.
        for (int run = 0; run < 2; ++run) {
            std::this_thread::sleep_for(std::chrono::milliseconds(kRetryWaitMs + 10));
            ASSERT_EQ(Work(mgr.Get(), job, a), 1) << "run " << run;
            Fail(mgr.Get(), a);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kRetryWaitMs + 10));
        EXPECT_EQ(Work(mgr.Get(), job, a), 0) << "a has used its tries";
        {
            SimpleLockGuard guard(mgr->JobLock);
            EXPECT_EQ(job->HasFailed(), c.failed);
            EXPECT_EQ(job->GetState() == MGR_JOB_FAILED, c.failed);
            EXPECT_EQ(job->tasks->SkippedCount(), c.failed ? 3 : 0);
        }
        // This case's servers go down: the next cases count their own.
        a->Connection->State = MgrLink::Lost;
        if (b != nullptr) b->Connection->State = MgrLink::Lost;
    }
}

// On one server, a job that failed there waits for its retry behind the
// jobs the server can run without one, whatever their order in the queue;
// once none is left, the retry comes.
TEST(Retries, RetriesWaitBehindTheJobsTheServerCanRun)
{
    IdleManager mgr;
    ASSERT_TRUE(mgr.Ok());
    UseRetrySettings(mgr.Get(), 3);
    TheJobManager* failing = QueueJob(mgr.Get(), JobSpec("failing").Tasks(1).Flags(NRJOB_ALLSERVERS).Priority(1));
    TheJobManager* good = QueueJob(mgr.Get(), JobSpec("good").Tasks(1).Flags(NRJOB_ALLSERVERS).Priority(2));
    ASSERT_NE(failing, nullptr);
    ASSERT_NE(good, nullptr);
    TheServerManager* a = Up(mgr.Get(), 1, "alpha");

    ASSERT_EQ(Ask(mgr.Get(), a), failing) << "queue order first";
    Fail(mgr.Get(), a);
    ASSERT_EQ(Ask(mgr.Get(), a), good) << "the job that can run before the retry of the one ahead of it";
    Finish(mgr.Get(), a);
    EXPECT_EQ(State(mgr.Get(), good), MGR_JOB_COMPLETE);
    EXPECT_EQ(Ask(mgr.Get(), a), failing) << "then the retry";
    EXPECT_TRUE(mgr.LogContains(RetryLine("alpha", "failing", 1)));
}

// A failed job is kept as such in its state block: a manager started again
// finds it failed and gives it no server; given its retries again, its
// skipped tasks wait and it runs.
TEST(Retries, AFailedJobOutlivesARestartOfTheManagerUntilGivenItsRetriesAgain)
{
    uint32_t handle = 0;
    {
        IdleManager first;
        ASSERT_TRUE(first.Ok());
        UseRetrySettings(first.Get(), 0);
        TheJobManager* job = QueueJob(first.Get(), JobSpec("kept").Tasks(3).Flags(NRJOB_ALLSERVERS).Priority(1));
        ASSERT_NE(job, nullptr);
        handle = job->Handle();
        TheServerManager* a = Up(first.Get(), 1, "alpha");
        ASSERT_EQ(Work(first.Get(), job, a), 1);
        Fail(first.Get(), a);   // no retries: failed at once
        ASSERT_EQ(State(first.Get(), job), MGR_JOB_FAILED);
    }   // destroyed: nothing saved but what the job log holds

    IdleManager again(false);
    ASSERT_TRUE(again.Ok());
    UseRetrySettings(again.Get(), 0);
    TheJobManager* job = nullptr;
    {
        SimpleLockGuard guard(again->JobLock);
        job = again->JobCollection.GetJob(handle);
    }
    ASSERT_NE(job, nullptr);
    EXPECT_EQ(State(again.Get(), job), MGR_JOB_FAILED);
    EXPECT_EQ(job->tasks->SkippedCount(), 3);
    TheServerManager* a = Up(again.Get(), 1, "alpha");
    EXPECT_EQ(Ask(again.Get(), a), nullptr);

    {
        SimpleLockGuard guard(again->JobLock);
        EXPECT_TRUE(job->GiveRetriesAgain());
        EXPECT_FALSE(job->GiveRetriesAgain()) << "once";
    }
    EXPECT_EQ(State(again.Get(), job), MGR_JOB_WAITING);
    EXPECT_EQ(job->tasks->SkippedCount(), 0);
    EXPECT_EQ(Ask(again.Get(), a), job);
}

}  // namespace

// A failed job takes no server, so it does not count as a job of no group
// that keeps servers out of a group that lets others migrate in.
TEST(Retries, AFailedJobKeepsNoServerFromAGroupJob)
{
    IdleManager mgr;
    ASSERT_TRUE(mgr.Ok());
    UseRetrySettings(mgr.Get(), 0);
    {
        nrCServerGroup render;
        ASSERT_TRUE(mgr->ServerGroups.AddServerGroup("render", render));
        render.SetMigrate(true);
        ASSERT_TRUE(render.AddServer(Tag(9), "member"));
    }
    TheJobManager* global = QueueJob(mgr.Get(), JobSpec("global").Tasks(2).Flags(NRJOB_ALLSERVERS).Priority(1));
    TheJobManager* grouped = QueueJob(mgr.Get(), JobSpec("grouped").Tasks(2).Group("render").Priority(2));
    ASSERT_NE(global, nullptr);
    ASSERT_NE(grouped, nullptr);
    TheServerManager* outsider = Up(mgr.Get(), 1, "outsider");
    EXPECT_EQ(Work(mgr.Get(), grouped, outsider), 0) << "a job of no group waits";
    ASSERT_EQ(Work(mgr.Get(), global, outsider), 1);
    Fail(mgr.Get(), outsider);   // no retries: the job has failed
    ASSERT_EQ(State(mgr.Get(), global), MGR_JOB_FAILED);
    EXPECT_EQ(Work(mgr.Get(), grouped, outsider), 1) << "the failed one keeps no server from the group's job";
}
