// Blocks of tasks at their edges, with the real manager, server and command
// adapter in a network namespace of their own: a task that fails in the
// middle of a block costs that task alone (the tasks of the block that ended
// count and run once, the failure is logged once), also when the manager is
// killed while the block runs and its report waits for the manager that
// comes back; and a block that a manager started again holds for its server
// never counts for a description put in since (the replace is refused while
// the block runs, and the block of a suspended job replaced meanwhile is
// ended and redone).
//
// Each task's command appends a line to a file of its own for every run, so
// the test sees every run, also the ones the queue does not know of.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../vennic/vennic_netns.h"
#include "job_client.h"
#include "job_log.h"
#include "programs_fixture.h"
#include "test_support.h"

using namespace std::chrono_literals;
using qve2e::Child;
using qve2e::CountOf;
using qve2e::CountState;
using qve2e::JobClient;
using qve2e::Lines;
using qve2e::Quote;
using qve2e::TaskStates;

namespace {

class BlockEdges : public ::testing::Test {
protected:
    void SetUp() override
    {
        root = dir.path() + "/root/";
        results = dir.file("results") + "/";
        ASSERT_EQ(qvtest::RunCommand("mkdir -p " + Quote(root + "Network") + " && chmod 0755 " + Quote(dir.path())), 0);
        ASSERT_TRUE(qve2e::OpenFolder(results));
        mport = qvtest::TestPort(0);
        // A failed server rests half a second and tries the job again after
        // one more: a failure does not hold the job up here.
        config = qve2e::Config(mport, qvtest::TestPort(8), "127.0.0.1", qve2e::ServerMac(0), {2000, 1, 1000},
                               "<ServerCoolOffTime>500</ServerCoolOffTime><TimeBetweenRetries>500</TimeBetweenRetries>"
                               "<RetryCount>20</RetryCount>");
        ASSERT_TRUE(qvtest::WriteFile(root + "Network/quorvel.xml", config));
        ASSERT_TRUE(qve2e::LayServer(root, 0, config));
    }

    void StartManager()
    {
        manager = std::make_unique<Child>(root, std::vector<std::string>{qve2e::kManager}, dir.file("manager.out"));
        ASSERT_TRUE(qve2e::WaitAccepting(mport, 30s)) << qvtest::ReadFile(dir.file("manager.out"));
        client = std::make_unique<JobClient>(mport);
        ASSERT_TRUE(client->Connected()) << client->LastError();
    }

    void StartServer()
    {
        server = std::make_unique<Child>(root, std::vector<std::string>{qve2e::kServer}, dir.file("server.out"));
        ASSERT_TRUE(qvtest::WaitFor([&] { return client->Api()->GetServerCount() >= 1; }, 60s))
            << "the server did not register";
    }

    void TearDown() override
    {
        client.reset();
        if (server) EXPECT_EQ(server->Stop(), 0);
        if (manager) EXPECT_EQ(manager->Stop(), 0);
    }

    // A task command named `name`: task N appends "<name> <adapter pid>" to
    // results/task-N, then "<name> done" after `seconds`. The tasks in
    // `failing` fail their first run (exit 1), after waiting for the file
    // `go` when one is named.
    std::string Script(const std::string& name, const std::string& seconds, const std::set<int>& failing = {},
                       const std::string& go = "")
    {
        std::string list;
        for (int t : failing) list += " " + std::to_string(t);
        const std::string script = dir.file(name + ".sh");
        std::string body = "#!/bin/sh\nf='" + results + "task-'$1\necho \"" + name + " $PPID\" >> \"$f\"\n";
        if (!failing.empty()) {
            body += "case ' " + list + " ' in *\" $1 \"*)\n  if [ ! -e \"$f.failed\" ]; then\n    : > \"$f.failed\"\n";
            if (!go.empty()) body += "    while [ ! -e '" + go + "' ]; do sleep 0.05; done\n";
            body += "    exit 1\n  fi;;\nesac\n";
        }
        if (seconds != "0") body += "sleep " + seconds + "\n";
        body += "echo \"" + name + " done\" >> \"$f\"\n";
        EXPECT_TRUE(qvtest::WriteFile(script, body));
        EXPECT_EQ(qvtest::RunCommand("chmod 755 " + Quote(script)), 0);
        return script + " %tn %tp1";
    }

    // The runs of task `task` that started with the command named `name`.
    int Starts(int task, const std::string& name)
    {
        int n = 0;
        for (const std::string& line : Lines(results + "task-" + std::to_string(task)))
            if (line.rfind(name + " ", 0) == 0 && line != name + " done") ++n;
        return n;
    }
    // The adapter runs that started tasks (the process groups they lead).
    std::set<pid_t> AdapterGroups(int tasks)
    {
        std::set<pid_t> groups;
        for (int t = 1; t <= tasks; ++t)
            for (const std::string& line : Lines(results + "task-" + std::to_string(t))) {
                const size_t blank = line.rfind(' ');
                if (blank != std::string::npos && line.compare(blank + 1, 4, "done") != 0)
                    groups.insert(static_cast<pid_t>(std::stol(line.substr(blank + 1))));
            }
        return groups;
    }
    // Tasks whose last line is a start: running now.
    std::set<int> Running(int tasks)
    {
        std::set<int> running;
        for (int t = 1; t <= tasks; ++t) {
            const std::vector<std::string> lines = Lines(results + "task-" + std::to_string(t));
            if (!lines.empty() && lines.back().find(" done") == std::string::npos) running.insert(t);
        }
        return running;
    }

    static bool Lists(const std::vector<std::string>& lines, const std::string& line)
    {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

    static size_t Occurrences(const std::string& text, const std::string& what)
    {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }

    bool AllComplete(unsigned int handle, int tasks, std::chrono::seconds limit)
    {
        return client->WaitStates(
            handle, [tasks](const TaskStates& s) { return CountState(s, NR_TASK_COMPLETE) == tasks; }, limit);
    }

    // Every task but the failing ones started once; the failing ones twice
    // (their failed run and the one that ended); one error entry for each
    // failure in the job log.
    void ExpectOneRunEachAndOneErrorPerFailure(unsigned int handle, int tasks, const std::set<int>& failing)
    {
        int again = 0;
        for (int t = 1; t <= tasks; ++t) {
            const int runs = Starts(t, "task");
            const int expected = failing.count(t) ? 2 : 1;
            if (runs != expected && ++again <= 10)
                ADD_FAILURE() << "task " << t << " started " << runs << " times, not " << expected;
        }
        EXPECT_EQ(again, 0) << "tasks that ran more often than they should";
        // Task error entries only ("ERR TS:" and the task's eight digits).
        const std::string log = client->JobLog(handle);
        size_t entries = 0;
        for (size_t at = log.find("ERR TS:"); at != std::string::npos; at = log.find("ERR TS:", at + 1))
            entries += at + 7 < log.size() && log[at + 7] >= '0' && log[at + 7] <= '9';
        EXPECT_EQ(entries, failing.size()) << log;
        for (int t : failing) {
            char tag[32];
            std::snprintf(tag, sizeof tag, "ERR TS:%08d SR:", t);
            EXPECT_EQ(Occurrences(log, tag), 1u) << "task " << t << "\n" << log;
        }
    }

    qvtest::ScratchDir dir{"edges"};
    std::string root, results, config;
    int mport = 0;
    std::unique_ptr<Child> manager, server;
    std::unique_ptr<JobClient> client;
};

class BlockEdgesNetns : public BlockEdges {};

}  // namespace

TEST(BlockEdgesInNamespaces, Run)
{
    vnetns::ExpectPassesInNamespace("BlockEdgesNetns.*", vnetns::loopbackSetup());
}

// 120 quick tasks on one server, in blocks of up to 59 once the server has
// its first figures; tasks 30 and 90, each in the middle of a block, fail
// their first run. Their blocks' other tasks count as complete when the
// block's report comes and run once; each failure is logged once.
TEST_F(BlockEdgesNetns, AFailingTaskInTheMiddleOfABlockCostsThatTaskAlone)
{
    VENNIC_NAMESPACE_ONLY();
    constexpr int kTasks = 120;
    const std::set<int> failing{30, 90};
    ASSERT_NO_FATAL_FAILURE(StartManager());
    ASSERT_NO_FATAL_FAILURE(StartServer());
    const unsigned int handle = client->Submit("edges", Script("task", "0", failing), kTasks);
    ASSERT_NE(handle, 0xFFFFFFFFu) << client->LastError();
    ASSERT_TRUE(AllComplete(handle, kTasks, 120s)) << client->JobLog(handle);
    ExpectOneRunEachAndOneErrorPerFailure(handle, kTasks, failing);
    // The failures came in blocks: other tasks ran in the same adapter run.
    for (int t : failing) {
        const std::vector<std::string> lines = Lines(results + "task-" + std::to_string(t));
        ASSERT_FALSE(lines.empty());
        const std::string run = lines.front().substr(lines.front().rfind(' ') + 1);
        int shared = 0;
        for (int o = 1; o <= kTasks; ++o)
            if (o != t && Lists(Lines(results + "task-" + std::to_string(o)), "task " + run)) ++shared;
        EXPECT_GT(shared, 10) << "task " << t << " did not fail in the middle of a block";
    }
}

// The same with the manager killed while the block with the failing task
// runs: the task fails while no manager is there, the server keeps the
// report, registers with the manager that came back (which holds the block
// for it from its blocks in work) and hands the report over. The tasks that
// ended still count and do not run again.
TEST_F(BlockEdgesNetns, AFailureWhileTheManagerIsAwayCostsThatTaskAlone)
{
    VENNIC_NAMESPACE_ONLY();
    constexpr int kTasks = 60;
    const std::set<int> failing{30};
    const std::string go = dir.file("go");
    ASSERT_NO_FATAL_FAILURE(StartManager());
    ASSERT_NO_FATAL_FAILURE(StartServer());
    const unsigned int handle = client->Submit("away", Script("task", "0.02", failing, go), kTasks);
    ASSERT_NE(handle, 0xFFFFFFFFu) << client->LastError();

    // Task 30 waits for the word to fail.
    ASSERT_TRUE(qvtest::WaitFor([&] { return Starts(30, "task") == 1; }, 60s)) << client->JobLog(handle);
    // Its block is on disk by now (the journal's writer follows each hand-out
    // within milliseconds).
    std::this_thread::sleep_for(300ms);
    client.reset();
    manager->Kill();
    ASSERT_TRUE(qvtest::WriteFile(go, "go\n"));
    // The block ends while no manager listens; the server's report goes
    // unanswered, and it registers again with the manager that came back.
    std::this_thread::sleep_for(1s);
    ASSERT_NO_FATAL_FAILURE(StartManager());
    ASSERT_TRUE(AllComplete(handle, kTasks, 120s)) << client->JobLog(handle) << qvtest::ReadFile(root + "Network/quorvel.log");
    ExpectOneRunEachAndOneErrorPerFailure(handle, kTasks, failing);
}

// A manager killed while its server runs a block comes back and holds the
// block for the server (which, frozen here, has not come back yet). While
// the block is held the job is at work: a replace of its description is
// refused as for any running server. Suspended, the job takes a new
// description; the held block, of the description before, is let go, and
// when the server comes back and says it ran it, the block is ended and not
// counted. Every task completes under the new description.
TEST_F(BlockEdgesNetns, ABlockHeldAfterARestartNeverCountsForADescriptionPutInSince)
{
    VENNIC_NAMESPACE_ONLY();
    constexpr int kTasks = 30;
    ASSERT_NO_FATAL_FAILURE(StartManager());
    ASSERT_NO_FATAL_FAILURE(StartServer());
    const unsigned int handle = client->Submit("held", Script("old", "0.3"), kTasks);
    ASSERT_NE(handle, 0xFFFFFFFFu) << client->LastError();

    // In a block: the first single tasks are done, and one runs.
    ASSERT_TRUE(qvtest::WaitFor([&] {
        int started = 0;
        for (int t = 1; t <= kTasks; ++t) started += Starts(t, "old") > 0;
        return started >= 5 && !Running(kTasks).empty();
    }, 60s)) << client->JobLog(handle);
    // Frozen with its adapter: it neither ends the block nor notices the
    // manager going.
    const std::set<pid_t> groups = AdapterGroups(kTasks);
    ::kill(server->Pid(), SIGSTOP);
    for (pid_t group : groups) ::kill(-group, SIGSTOP);
    std::this_thread::sleep_for(300ms);
    const std::set<int> held = Running(kTasks);
    ASSERT_FALSE(held.empty());

    client.reset();
    manager->Kill();
    ASSERT_NO_FATAL_FAILURE(StartManager());
    ASSERT_TRUE(qvtest::WaitFor([&] {
        return qvtest::ReadFile(root + "Network/quorvel.log").find("ran are kept for it") != std::string::npos;
    }, 20s)) << "the restarted manager holds no block";

    // The new description: the same tasks, another command.
    nrCJob2010 job;
    job.InitPluginData();
    ASSERT_TRUE(client->Api()->GetJob(handle, job)) << client->LastError();
    TiXmlNode* arguments = job.FindPath("/Job/JobDetails/cmdData/Arguments");
    ASSERT_NE(arguments, nullptr);
    ASSERT_NE(arguments->FirstChild(), nullptr);
    arguments->FirstChild()->SetValue(("{" + Script("new", "0") + "}").c_str());
    ASSERT_TRUE(job.Save());
    EXPECT_FALSE(client->Api()->SetJob(job, false)) << "a job whose block is held was replaced";

    ASSERT_TRUE(client->Api()->SuspendJob(handle, true)) << client->LastError();
    // What was complete before stays so (a replace keeps the finished
    // tasks); the rest must run under the new description.
    TaskStates before;
    ASSERT_TRUE(client->States(handle, before));
    ASSERT_TRUE(client->Api()->SetJob(job, false)) << client->LastError();
    ASSERT_TRUE(client->Api()->SuspendJob(handle, false)) << client->LastError();

    // The server comes back: it ends its block, reports it, registers again.
    for (pid_t group : groups) ::kill(-group, SIGCONT);
    ::kill(server->Pid(), SIGCONT);
    ASSERT_TRUE(AllComplete(handle, kTasks, 180s)) << client->JobLog(handle) << qvtest::ReadFile(root + "Network/quorvel.log");
    // Every task open at the replace was counted for a run of the new
    // description, the held block's too.
    int open = 0;
    for (int t = 1; t <= kTasks; ++t) {
        if (before[static_cast<uint32_t>(t)] == NR_TASK_COMPLETE) continue;
        ++open;
        EXPECT_GE(CountOf(Lines(results + "task-" + std::to_string(t)), "new done"), 1)
            << "task " << t << " counts a run of the description before";
    }
    for (int t : held) EXPECT_NE(before[static_cast<uint32_t>(t)], NR_TASK_COMPLETE) << "held task " << t;
    EXPECT_GT(open, 10);
    const std::string log = qvtest::ReadFile(root + "Network/quorvel.log");
    EXPECT_NE(log.find("not one it was given for the job's present description"), std::string::npos) << log;
}
