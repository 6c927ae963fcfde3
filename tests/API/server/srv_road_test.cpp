// The whole road of a job with the real manager core and a server core on
// loopback: the manager hands the job over, assigns its tasks in blocks, the
// server runs them through the test adapter and reports each block, and the
// job completes with every task in its job log. Then the same road with a
// manager that goes away while a block runs and comes back.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "manager_fixture.h"
#include "mgr_work_fixture.h"
#include "nr_mgr.h"
#include "nr_mgr_job.h"
#include "nr_mgr_job_queue.h"
#include "nr_server.h"
#include "srv_job_fixture.h"

using namespace qvjob;
using namespace std::chrono_literals;

namespace {

const bool kShortLimits = SetShortAdapterLimits();

qvmgr::ManagerOptions ManagerOn(const qvsrv::ServerHarness& h)
{
    qvmgr::ManagerOptions m;
    m.managerPort = h.Options().managerPort;
    m.serverPort = qvtest::TestPort(6);
    return m;
}

std::string ControlDir()
{
    const char* base = std::getenv("QV_TEST_SCRATCH");
    return std::string(base ? base : "/tmp") + "/srvroad-" + std::to_string(::getpid()) + "/ctl/";
}

// Queues a job of the test adapter with tasks 1..n, all waiting.
uint32_t QueueJob(TheNetworkManager& manager, const std::string& name, int tasks)
{
    nrCJob2010 job;
    job.InitPluginData();
    job.SetName(name.c_str());
    job.SetPlugin(kPlugin, 400);
    job.SetUser("nobody");
    job.Job()->Flags |= NRJOB_ALLSERVERS | NRJOB_LEAVEINQUEUE;
    for (int n = 1; n <= tasks; ++n) {
        tagJOBTASKS task{};
        task.Task = static_cast<uint32_t>(n);
        task.State = NR_TASK_WAITING;
        job.Tasks()->AddTask(&task);
    }
    EXPECT_TRUE(job.Save());
    TiXmlNode* node = job.ResetPath("/Job/JobTasks");
    EXPECT_TRUE(job.Tasks()->SaveTaskState(node, job));
    SimpleLockGuard guard(manager.JobLock);
    TheJobManager* queued = manager.JobCollection.CreateNewJob(&job);
    if (!queued)
        return NRJOB_NO_HANDLE;
    if (!manager.AddJobToQueue(queued, true)) {
        queued->Destroy();
        delete queued;
        return NRJOB_NO_HANDLE;
    }
    return queued->Handle();
}

struct JobView {
    int state = -1;
    int completed = -1;
    std::string log;
};

JobView View(TheNetworkManager& manager, uint32_t handle)
{
    JobView v;
    SimpleLockGuard guard(manager.JobLock);
    TheJobManager* job = manager.JobCollection.GetJob(handle);
    if (!job)
        return v;
    v.state = job->GetState();
    v.completed = job->tasks ? job->tasks->CompletedCount() : -1;
    v.log = job->logPath;
    return v;
}

std::set<std::string> TaskLines(const std::string& text)
{
    std::set<std::string> lines;
    size_t at = 0;
    while ((at = text.find("task ", at)) != std::string::npos) {
        size_t end = text.find('\n', at);
        lines.insert(text.substr(at, end - at));
        at = end;
    }
    return lines;
}

class SrvRoad : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The manager's own plug-in manager knows the adapter too.
        ASSERT_TRUE(adapter.Install(AdapterDir(0), ControlDir()));
        ASSERT_TRUE(adapter.Install(AdapterDir(h.Options().instance), ControlDir()));
    }

    bool Accepted()
    {
        return qvtest::WaitFor([&] {
            return h.Handler()->RegState() == REG_ACCEPTED && h.Handler()->LinkState() == SrvLink::Up;
        }, 20s);
    }

    qvsrv::ServerHarness h;
    TestAdapter adapter;
};

}  // namespace

TEST_F(SrvRoad, AJobOfFiftyTasksRunsToItsEnd)
{
    qvmgr::ManagerFixture mgr(ManagerOn(h));
    ASSERT_TRUE(mgr.Start());
    ASSERT_TRUE(h.Init());
    ASSERT_TRUE(h.Start());
    ASSERT_TRUE(Accepted());

    const uint32_t handle = QueueJob(*mgr.Manager(), "fifty", 50);
    ASSERT_NE(handle, NRJOB_NO_HANDLE);
    ASSERT_TRUE(qvtest::WaitFor([&] { return View(*mgr.Manager(), handle).state == MGR_JOB_COMPLETE; }, 120s))
        << "completed tasks: " << View(*mgr.Manager(), handle).completed;

    JobView v = View(*mgr.Manager(), handle);
    EXPECT_EQ(v.completed, 50);
    // Every task ran exactly once on the server.
    std::set<std::string> expected;
    for (int n = 1; n <= 50; ++n)
        expected.insert("task " + std::to_string(n));
    EXPECT_EQ(TaskLines(adapter.TaskLog()), expected);
    EXPECT_EQ(qvwork::Count(adapter.TaskLog(), "task "), 50u);
    // The job log shows every task's completion.
    std::string log;
    ASSERT_TRUE(qvtest::WaitFor([&] {
        log = qvtest::ReadFile(v.log);
        return qvwork::CompletedInLog(log).size() >= 50;
    }, 10s));
    std::multiset<uint32_t> logged = qvwork::CompletedInLog(log);
    for (uint32_t n = 1; n <= 50; ++n)
        EXPECT_EQ(logged.count(n), 1u) << "task " << n;
    // Every block was acknowledged and reported: the server stands ready.
    EXPECT_TRUE(qvtest::WaitFor([&] { return h.Server()->m_AppState.State.load() != APP_BUSY; }));
    EXPECT_GE(h.Stop(), 0);
    EXPECT_GE(mgr.Stop(), 0);
}

TEST_F(SrvRoad, ResultsOfAManagerThatWentAwayAreCreditedWhenItIsBack)
{
    adapter.TaskSleep(2);
    uint32_t handle = NRJOB_NO_HANDLE;
    std::set<std::string> ranBefore;
    {
        qvmgr::ManagerFixture mgr(ManagerOn(h));
        ASSERT_TRUE(mgr.Start());
        ASSERT_TRUE(h.Init());
        ASSERT_TRUE(h.Start());
        ASSERT_TRUE(Accepted());
        handle = QueueJob(*mgr.Manager(), "away", 12);
        ASSERT_NE(handle, NRJOB_NO_HANDLE);
        // A block runs; the manager goes away meanwhile.
        ASSERT_TRUE(qvtest::WaitFor([&] { return h.Server()->m_AppState.State.load() == APP_BUSY; }, 30s));
        ASSERT_GE(mgr.Stop(), 0);
    }
    ASSERT_TRUE(qvtest::WaitFor([&] { return h.Server()->m_ManagerDown.load(); }));
    // The block finishes while nobody listens: its result is kept.
    ASSERT_TRUE(qvtest::WaitFor([&] { return qvjob::LastStatus(h.Server()) != LAST_STATUS_NONE; }, 30s));
    EXPECT_EQ(qvjob::LastStatus(h.Server()), static_cast<uint32_t>(LAST_STATUS_JOB_COMPLETE));
    ranBefore = TaskLines(adapter.TaskLog());
    ASSERT_FALSE(ranBefore.empty());
    adapter.TaskSleep(0);

    qvmgr::ManagerOptions again = ManagerOn(h);
    again.removeJobs = false;
    qvmgr::ManagerFixture mgr(again);
    ASSERT_TRUE(mgr.Start());
    ASSERT_TRUE(Accepted());
    // The kept report reaches the manager, which credits those tasks; the
    // rest of the job runs and the job completes with no task run twice
    // after its completion was logged.
    ASSERT_TRUE(qvtest::WaitFor([&] { return View(*mgr.Manager(), handle).state == MGR_JOB_COMPLETE; }, 120s))
        << "completed tasks: " << View(*mgr.Manager(), handle).completed;
    EXPECT_EQ(View(*mgr.Manager(), handle).completed, 12);
    const std::string taskLog = adapter.TaskLog();
    EXPECT_EQ(qvwork::Count(taskLog, "task "), 12u) << taskLog;
    // No task's completion is logged twice. (The log may have been
    // compacted when the job completed: the completion block then holds the
    // tasks, and the progress lines before it are gone.)
    const std::multiset<uint32_t> logged = qvwork::CompletedInLog(qvtest::ReadFile(View(*mgr.Manager(), handle).log));
    for (uint32_t n = 1; n <= 12; ++n)
        EXPECT_LE(logged.count(n), 1u) << "task " << n;
    EXPECT_TRUE(h.LogContains("tasks complete."));
    EXPECT_GE(h.Stop(), 0);
    EXPECT_GE(mgr.Stop(), 0);
}
