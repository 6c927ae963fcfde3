// A manager core closed hard and started again in the same folder: the same
// queue (handles, order, states) and the same servers come back; no task
// whose completion reached the job log runs again, and of the rest only the
// tasks that were out on servers wait again.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "mgr_work_fixture.h"
#include "nr_mgr_srvconn.h"
#include "nr_plugmgr.h"

namespace {

using qvmgr::IdleManager;
using namespace qvwork;

std::set<uint32_t> TasksIn(TheJobManager* job, uint32_t state)
{
    std::set<uint32_t> tasks;
    for (int i = 0; i < job->tasks->TaskCount(); ++i) {
        tagJOBTASKS row{};
        if (job->tasks->CopyTask(i, &row) && row.State == state) tasks.insert(row.Task);
    }
    return tasks;
}

// Checks the reloaded manager against the scenario; returns the main job.
TheJobManager* CheckQueueAndServers(TheNetworkManager& manager, const ReloadScenario& before)
{
    EXPECT_EQ(JobRows(manager), before.rows);
    SimpleLockGuard guard(manager.JobLock);
    EXPECT_EQ(manager.ServerCollection.Count(), static_cast<int>(before.servers.size()));
    for (int i = 0; i < manager.ServerCollection.Count(); ++i) {
        TheServerManager* server = manager.ServerCollection[i];
        EXPECT_NE(std::find(before.servers.begin(), before.servers.end(), std::string(server->HandleStr())),
                  before.servers.end());
        EXPECT_EQ(server->Connection->State.load(), MgrLink::Lost);
    }
    return manager.JobCollection.GetJob(before.mainJob);
}

TEST(Reload, DestroyedWithoutSavingComesBackTheSame)
{
    ReloadScenario before;
    {
        IdleManager first;
        ASSERT_TRUE(first.Ok());
        BuildReloadScenario(first.Get(), before);
        ASSERT_NE(before.mainJob, 0u);
        ASSERT_EQ(before.rows.size(), 4u);
        ASSERT_EQ(before.inFlight.size(), 2u);
        ASSERT_EQ(before.reported.size(), 30u);
    }   // destroyed: no state saved, only the logs' pending lines written

    IdleManager again(false);
    ASSERT_TRUE(again.Ok());
    TheJobManager* main = CheckQueueAndServers(again.Get(), before);
    ASSERT_NE(main, nullptr);
    EXPECT_EQ(TasksIn(main, NR_TASK_COMPLETE), before.reported)
        << "every completion in the job log counts, also those after the last state block";
    EXPECT_TRUE(TasksIn(main, NR_TASK_ASSIGNED).empty());
    for (uint32_t t : before.inFlight) EXPECT_EQ(TaskRow(main, t).State, NR_TASK_WAITING) << t;
    EXPECT_EQ(TasksIn(main, NR_TASK_WAITING).size(), 40u - before.reported.size());
}

TEST(Reload, KilledProcessLosesNoLoggedCompletion)
{
    {
        IdleManager setup;   // configuration written, jobs folder emptied
        ASSERT_TRUE(setup.Ok());
    }
    qvtest::ScratchDir dir("reload");
    const std::string out = dir.file("scenario.txt");
    qvtest::RunCommand(qvtest::ToolPath("mgr_reload_tool") + " '" + out + "'");
    std::istringstream in(qvtest::ReadFile(out));
    ReloadScenario before;
    std::string word;
    while (in >> word) {
        if (word == "row") {
            ReloadScenario::Row row{};
            in >> row.handle >> row.state >> row.name;
            before.rows.push_back(row);
        } else if (word == "server") {
            std::string text;
            in >> text;
            before.servers.push_back(text);
        } else if (word == "main") {
            in >> before.mainJob;
        } else {
            uint32_t t = 0;
            in >> t;
            (word == "reported" ? before.reported : before.inFlight).insert(t);
        }
    }
    ASSERT_NE(before.mainJob, 0u) << "the tool did not get to its end";
    ASSERT_EQ(before.rows.size(), 4u);

    IdleManager again(false);
    ASSERT_TRUE(again.Ok());
    TheJobManager* main = CheckQueueAndServers(again.Get(), before);
    ASSERT_NE(main, nullptr);
    const std::multiset<uint32_t> logged = CompletedInLog(qvtest::ReadFile(main->logPath));
    EXPECT_GE(logged.size(), 20u) << "the tool is killed once the completions before the state block are logged";
    const std::set<uint32_t> complete = TasksIn(main, NR_TASK_COMPLETE);
    for (uint32_t t : logged) EXPECT_TRUE(complete.count(t)) << "task " << t << " completed in the log";
    for (uint32_t t : complete) EXPECT_TRUE(before.reported.count(t)) << "task " << t << " was never reported";
    for (uint32_t t : before.inFlight) EXPECT_EQ(TaskRow(main, t).State, NR_TASK_WAITING) << t;
    EXPECT_TRUE(TasksIn(main, NR_TASK_ASSIGNED).empty());
}

TEST(Reload, JobWhoseHandlerRefusesToStartIsLeftOutAndLogged)
{
    // A job of the refusing plug-in, accepted while its handler agrees.
    std::string folder, description;
    qvtest::ScratchDir dir("refused");
    const std::string parked = dir.file("parked");
    ASSERT_EQ(::setenv("QV_TEST_REFUSE_INIT", "0", 1), 0);
    {
        IdleManager first;
        ASSERT_TRUE(first.Ok());
        auto* plugins = dynamic_cast<nrPlugMgrImp*>(first->PluginManager());
        ASSERT_NE(plugins, nullptr);
        ASSERT_TRUE(plugins->LoadModule(QV_REFUSE_PLUGMOD));
        TheJobManager* job = QueueJob(first.Get(), qvmgr::JobSpec("picky").Tasks(2).Plugin("RefusingPlugin", 400));
        ASSERT_NE(job, nullptr);
        folder = job->jobFolder;
        description = job->xmlPath;
    }
    // The next manager starts without the job (its folder set aside), takes
    // the plug-in in, then finds the job's folder while the handler refuses.
    while (!folder.empty() && folder.back() == '/') folder.pop_back();
    ASSERT_EQ(::rename(folder.c_str(), parked.c_str()), 0);
    IdleManager again(false);
    ASSERT_TRUE(again.Ok());
    auto* plugins = dynamic_cast<nrPlugMgrImp*>(again->PluginManager());
    ASSERT_NE(plugins, nullptr);
    ASSERT_TRUE(plugins->LoadModule(QV_REFUSE_PLUGMOD));
    ASSERT_EQ(::rename(parked.c_str(), folder.c_str()), 0);
    ASSERT_EQ(::setenv("QV_TEST_REFUSE_INIT", "1", 1), 0);
    EXPECT_FALSE(again->ScanJobs(nullptr, true));
    EXPECT_EQ(again->GetJobCount(), 0);
    EXPECT_TRUE(again.LogContains(qvmgr::Message(1074, description.c_str())));
    // The folder stays for a later start with a willing handler.
    EXPECT_TRUE(qvtest::ReadFile(description).size() > 0);
    ASSERT_EQ(::setenv("QV_TEST_REFUSE_INIT", "0", 1), 0);
    EXPECT_TRUE(again->ScanJobs(nullptr, true));
    EXPECT_EQ(again->GetJobCount(), 1);
    ::unsetenv("QV_TEST_REFUSE_INIT");
}

}  // namespace
