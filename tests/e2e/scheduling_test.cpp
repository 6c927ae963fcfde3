// Scheduling as users meet it, with the real programs: a task that always
// fails does not starve the rest of its job (with and without the task error
// limit), the tail of a job is shared between the servers running it, every
// task is told its job's description and its server's name, a job of quick
// tasks runs in full blocks, a job that no server offers to run says so in
// its log while it waits, a failing job is tried as often as its retries
// say and then has failed, and bad jobs ahead of a good one do not hold the
// server with their retries.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "../vennic/vennic_netns.h"
#include "g_util.h"
#include "job_client.h"
#include "job_log.h"
#include "programs_fixture.h"
#include "test_support.h"

using namespace std::chrono_literals;
using qve2e::Child;
using qve2e::CountState;
using qve2e::JobClient;
using qve2e::Quote;
using qve2e::TaskStates;

namespace {

class Scheduling : public ::testing::Test {
protected:
    void SetUp() override
    {
        root = dir.path() + "/root/";
        results = dir.file("results");
        ASSERT_EQ(qvtest::RunCommand("mkdir -p " + Quote(root + "Network") + " && chmod 0755 " + Quote(dir.path())), 0);
        ASSERT_TRUE(qve2e::OpenFolder(results));
    }

    // A manager with the extra settings and `servers` server instances, all
    // running the adapter that switches to the job's user.
    void Start(int servers, const std::string& managerSettings)
    {
        mport = qvtest::TestPort(0);
        config =
            qve2e::Config(mport, qvtest::TestPort(20), "127.0.0.1", qve2e::ServerMac(0), {}, managerSettings);
        ASSERT_TRUE(qvtest::WriteFile(root + "Network/quorvel.xml", config));
        manager = std::make_unique<Child>(root, std::vector<std::string>{qve2e::kManager}, dir.file("manager.out"));
        ASSERT_TRUE(qve2e::WaitAccepting(mport)) << qvtest::ReadFile(dir.file("manager.out"));
        client = std::make_unique<JobClient>(mport);
        ASSERT_TRUE(client->Connected()) << client->LastError();
        for (int n = 0; n < servers; ++n)
            ASSERT_NO_FATAL_FAILURE(AddServer(n, config));
    }

    void AddServer(int n, const std::string& config)
    {
        ASSERT_TRUE(qve2e::LayServer(root, n, config));
        std::vector<std::string> argv{qve2e::kServer};
        if (n > 0) {
            argv.push_back("-n");
            argv.push_back(std::to_string(n));
        }
        servers.push_back(std::make_unique<Child>(root, argv, dir.file("server" + std::to_string(n) + ".out")));
        const size_t want = servers.size();
        ASSERT_TRUE(qvtest::WaitFor([&] { return client->Api()->GetServerCount() >= static_cast<int>(want); }, 60s))
            << "server " << n << " did not register";
    }

    // A task script: task `failing` exits 3, the others sleep `seconds` and
    // leave a result file.
    std::string Script(int failing, const std::string& seconds = "0")
    {
        const std::string script = dir.file("task.sh");
        EXPECT_TRUE(qvtest::WriteFile(script, "#!/bin/sh\n[ \"$1\" = " + std::to_string(failing) +
                                                  " ] && exit 3\nsleep " + seconds + "\necho \"$2\" > '" + results +
                                                  "'/task-\"$1\"\n"));
        EXPECT_EQ(qvtest::RunCommand("chmod 755 " + Quote(script)), 0);
        return script + " %tn %tp1";
    }

    void TearDown() override
    {
        client.reset();
        for (auto it = servers.rbegin(); it != servers.rend(); ++it) {
            EXPECT_EQ((*it)->Stop(), 0);
        }
        if (manager) {
            EXPECT_EQ(manager->Stop(), 0);
        }
    }

    qvtest::ScratchDir dir{"sched"};
    std::string root, results, config;
    int mport = 0;
    std::unique_ptr<Child> manager;
    std::vector<std::unique_ptr<Child>> servers;
    std::unique_ptr<JobClient> client;
};

// The error line of a task in the job log, from "ER:" to the end of its line;
// "" when there is none.
std::string ErrorText(const std::string& log, int task)
{
    char tag[32];
    std::snprintf(tag, sizeof tag, "TS:%08d SR:", task);
    size_t at = log.find(tag);
    if (at == std::string::npos)
        return "";
    at = log.find("ER:", at);
    if (at == std::string::npos)
        return "";
    return log.substr(at + 3, log.find('\n', at) - at - 3);
}

// How often `what` stands in `text`.
size_t Occurrences(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

class SchedulingNetns : public Scheduling {
protected:
    // A task script that appends a line to "<name>-N" in the results folder
    // each time task N runs; the tasks listed in `failing` then exit 3.
    std::string CountingScript(const std::string& name, const std::string& failing)
    {
        const std::string script = dir.file(name + ".sh");
        EXPECT_TRUE(qvtest::WriteFile(script, "#!/bin/sh\necho run >> '" + results + "'/" + name +
                                                  "-\"$1\"\ncase \" " + failing + " \" in *\" $1 \"*) exit 3;; esac\n"));
        EXPECT_EQ(qvtest::RunCommand("chmod 755 " + Quote(script)), 0);
        return script + " %tn";
    }
    size_t RunsOf(const std::string& name, int task)
    {
        return qve2e::Lines(results + "/" + name + "-" + std::to_string(task)).size();
    }
    std::string ManagerLog() { return qvtest::ReadFile(root + "Network/quorvel.log"); }
};

// Short retry timers: a failing job uses its tries within seconds.
const std::string kQuickRetries =
    "<RetryCount>2</RetryCount><TimeBetweenRetries>300</TimeBetweenRetries><ServerCoolOffTime>300</ServerCoolOffTime>";

}  // namespace

TEST(SchedulingInNamespaces, Run)
{
    vnetns::ExpectPassesInNamespace("SchedulingNetns.*", vnetns::loopbackSetup());
}

// A job that names root, which every server here refuses, holds up no other
// job: the refusal is a fact about the job, not a fault of the server, so no
// server rests after it. Each server says why once, in the job's log and in
// the last error a client reads, and is not offered the job again.
TEST_F(SchedulingNetns, AJobEveryServerRefusesHoldsUpNoOtherJob)
{
    VENNIC_NAMESPACE_ONLY();
    // A cool-off far longer than the waits below: a server sent into one by
    // the refusal would not take the other user's job before they run out.
    ASSERT_NO_FATAL_FAILURE(Start(2, "<ServerCoolOffTime>3600000</ServerCoolOffTime>"));
    nrCJob2010 claimsRoot;
    qvexample::BuildCommandJob(claimsRoot, "claimsroot", "root", Script(0), 2, qvexample::ItemParameter, 400);
    const unsigned int refused = client->Api()->SubmitJob(claimsRoot, nullptr);
    ASSERT_NE(refused, 0xFFFFFFFFu) << client->LastError();

    // Both servers have refused it before the other job comes.
    const std::string why = "names the superuser as its user";
    const std::string logs[] = {root + "Network/quorvelServer.log", root + "Network-1/quorvelServer.log"};
    for (const std::string& log : logs)
        EXPECT_TRUE(qvtest::WaitFor([&] { return qvtest::ReadFile(log).find(why) != std::string::npos; }, 60s))
            << log << ":\n" << qvtest::ReadFile(log);

    const unsigned int other = client->Submit("other", Script(0), 2);
    ASSERT_NE(other, 0xFFFFFFFFu) << client->LastError();
    EXPECT_TRUE(client->WaitStates(other, [](const TaskStates& s) { return CountState(s, NR_TASK_COMPLETE) == 2; },
                                   120s))
        << client->JobLog(other);
    // One more job through both servers: the refused job has had its chances
    // to be offered again meanwhile.
    const unsigned int third = client->Submit("third", Script(0), 4);
    ASSERT_NE(third, 0xFFFFFFFFu) << client->LastError();
    EXPECT_TRUE(client->WaitStates(third, [](const TaskStates& s) { return CountState(s, NR_TASK_COMPLETE) == 4; },
                                   120s))
        << client->JobLog(third);

    for (const std::string& log : logs)
        EXPECT_EQ(Occurrences(qvtest::ReadFile(log), why), 1u) << "offered again:\n" << qvtest::ReadFile(log);
    const std::string jobLog = client->JobLog(refused);
    EXPECT_EQ(Occurrences(jobLog, why), 2u) << "once per server:\n" << jobLog;
    TaskStates states;
    ASSERT_TRUE(client->States(refused, states));
    EXPECT_EQ(CountState(states, NR_TASK_WAITING), 2);

    // The last error each server gave for the job, as a client reads it.
    nrCServerErrorList errors;
    ASSERT_NE(client->Api22(), nullptr);
    ASSERT_TRUE(client->Api22()->GetJobServerErrorList(errors, refused)) << client->LastError();
    ASSERT_EQ(errors.ListCount(), 2);
    for (int i = 0; i < errors.ListCount(); ++i)
        EXPECT_NE(std::string(errors[i].Msg).find(why), std::string::npos) << errors[i].Msg;
}

TEST_F(Scheduling, AFailingTaskDoesNotStarveItsJob)
{
    // No task error limit (the default): the failing task is retried as the
    // retry settings say, the others are handed out before it.
    ASSERT_NO_FATAL_FAILURE(Start(2, "<TimeBetweenRetries>1000</TimeBetweenRetries>"));
    const unsigned int handle = client->Submit("starving", Script(5), 30);
    ASSERT_NE(handle, 0xFFFFFFFFu) << client->LastError();

    TaskStates states;
    EXPECT_TRUE(client->WaitStates(handle, [](const TaskStates& s) { return CountState(s, NR_TASK_COMPLETE) == 29; },
                                   120s, &states))
        << CountState(states, NR_TASK_COMPLETE) << " complete\n" << client->JobLog(handle);
    EXPECT_NE(states[5], NR_TASK_COMPLETE);
    EXPECT_NE(states[5], NR_TASK_SKIPPED) << "without the limit the task is never skipped";
    for (int n = 1; n <= 30; ++n) {
        if (n != 5) {
            EXPECT_EQ(qvtest::ReadFile(results + "/task-" + std::to_string(n)), "item-" + std::to_string(n) + "\n") << n;
        }
    }

    // The adapter's reason is in the job log, as a shell says it, one line
    // without the line break the adapter ended it with.
    const std::string log = client->JobLog(handle);
    const std::string error = ErrorText(log, 5);
    EXPECT_EQ(error, "Task 5: exit status 3") << log;
    EXPECT_EQ(log.find("exit status 3\n\n"), std::string::npos) << log;
}

TEST_F(Scheduling, WithTheErrorLimitTheFailingTaskIsSkippedAndTheJobEnds)
{
    ASSERT_NO_FATAL_FAILURE(Start(2, "<TimeBetweenRetries>1000</TimeBetweenRetries><UseTaskErrorLimit>1</UseTaskErrorLimit>"
                                     "<TaskErrorLimit>2</TaskErrorLimit>"));
    const unsigned int handle = client->Submit("limited", Script(5), 30);
    ASSERT_NE(handle, 0xFFFFFFFFu) << client->LastError();

    TaskStates states;
    EXPECT_TRUE(client->WaitStates(handle, [](const TaskStates& s) {
        return CountState(s, NR_TASK_COMPLETE) + CountState(s, NR_TASK_SKIPPED) == 30;
    }, 120s, &states)) << client->JobLog(handle);
    EXPECT_EQ(states[5], NR_TASK_SKIPPED);
    EXPECT_EQ(CountState(states, NR_TASK_COMPLETE), 29);

    // The job has ended: no server takes the skipped task again (retries
    // come after a second), so its two errors stay the only ones.
    std::this_thread::sleep_for(4s);
    ASSERT_TRUE(client->States(handle, states));
    EXPECT_EQ(states[5], NR_TASK_SKIPPED);
    const std::string log = client->JobLog(handle);
    size_t errors = 0;
    for (size_t at = log.find("ERR TS:00000005 SR:"); at != std::string::npos; at = log.find("ERR TS:00000005 SR:", at + 1))
        ++errors;
    EXPECT_EQ(errors, 2u) << log;
}

TEST_F(Scheduling, TheTailOfAJobIsShared)
{
    // 20 tasks of a second each, first on one server, then on two: since no
    // block takes more than its share of the tasks still waiting, each of
    // the two servers completes a fair part of the job (before, one server
    // could take the whole tail in one block while the other idled). The
    // ratio of the two runs' times is printed; it is a figure, not a check,
    // since a loaded machine moves it.
    const std::string settings = "<TimeBetweenRetries>1000</TimeBetweenRetries>";
    ASSERT_NO_FATAL_FAILURE(Start(1, settings));
    const std::string command = Script(0, "1");
    unsigned int handle = 0xFFFFFFFFu;
    auto run = [&](const std::string& name) {
        const auto start = std::chrono::steady_clock::now();
        handle = client->Submit(name, command, 20);
        EXPECT_NE(handle, 0xFFFFFFFFu) << client->LastError();
        EXPECT_TRUE(client->WaitStates(handle, [](const TaskStates& s) { return CountState(s, NR_TASK_COMPLETE) == 20; },
                                       180s))
            << client->JobLog(handle);
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    const double one = run("one-server");
    ASSERT_NO_FATAL_FAILURE(AddServer(1, config));
    const double two = run("two-servers");
    std::printf("20 tasks of 1 s: one server %.1f s, two servers %.1f s, ratio %.2f\n", one, two, two / one);

    // Who completed what: the job log's progress lines name the server.
    const std::string log = client->JobLog(handle);
    std::map<std::string, int> byServer;
    for (size_t at = log.find(" PRG TS:"); at != std::string::npos; at = log.find(" PRG TS:", at + 1)) {
        const size_t end = log.find('\n', at);
        const std::string line = log.substr(at, end == std::string::npos ? std::string::npos : end - at);
        const size_t sr = line.find(" SR:");
        if (sr != std::string::npos)
            ++byServer[line.substr(sr + 4)];
    }
    ASSERT_EQ(byServer.size(), 2u) << log;
    for (const auto& [server, tasks] : byServer)
        EXPECT_GE(tasks, 5) << server << " completed " << tasks << " of 20 tasks\n" << log;
}

TEST_F(Scheduling, QuickTasksRunInFullBlocks)
{
    // Tasks of under a millisecond each are reported as taking 0 ms. After
    // its first three tasks (joining, the second, the context-switch
    // figure) the server gets full blocks to the end: it got one task at a
    // time, a plug-in start each, whenever the job's mean time fell to 0.
    ASSERT_NO_FATAL_FAILURE(Start(1, ""));
    const int tasks = 600;
    const unsigned int handle = client->Submit("quick", "true", tasks);
    ASSERT_NE(handle, 0xFFFFFFFFu) << client->LastError();
    EXPECT_TRUE(client->WaitStates(
        handle, [&](const TaskStates& s) { return CountState(s, NR_TASK_COMPLETE) == tasks; }, 180s))
        << client->JobLog(handle);
    const std::string log = qvtest::ReadFile(root + "Network/quorvelServer.log");
    size_t single = 0, blocks = 0;
    for (size_t at = log.find(" INF "); at != std::string::npos; at = log.find(" INF ", at + 1)) {
        const std::string line = log.substr(at + 5, log.find('\n', at) - at - 5);
        if (line.rfind("Task ", 0) == 0 && line.size() > 10 && line.compare(line.size() - 10, 10, " assigned.") == 0)
            ++single;
        else if (line == "A block of 59 tasks assigned.")
            ++blocks;
    }
    EXPECT_EQ(single, 3u) << log;
    EXPECT_EQ(blocks, static_cast<size_t>((tasks - 3) / 59)) << log;
}

TEST_F(Scheduling, TasksAreToldTheirJobsDescriptionAndTheirServersName)
{
    ASSERT_NO_FATAL_FAILURE(Start(2, "<TimeBetweenRetries>1000</TimeBetweenRetries>"));
    const std::string script = dir.file("told.sh");
    ASSERT_TRUE(qvtest::WriteFile(script, "#!/bin/sh\necho \"$2|$3\" > '" + results + "'/task-\"$1\"\n"));
    ASSERT_EQ(qvtest::RunCommand("chmod 755 " + Quote(script)), 0);
    const unsigned int handle =
        client->Submit("told", script + " %tn \"%dsc\" %srv", 8, "frames for the night");
    ASSERT_NE(handle, 0xFFFFFFFFu) << client->LastError();
    EXPECT_TRUE(client->WaitStates(handle, [](const TaskStates& s) { return CountState(s, NR_TASK_COMPLETE) == 8; },
                                   120s))
        << client->JobLog(handle);
    // The servers are named after the host; the second instance adds "-1".
    char host[256] = {};
    ASSERT_TRUE(gGetMachineName(host));
    const std::string first = "frames for the night|" + std::string(host) + "\n";
    const std::string second = "frames for the night|" + std::string(host) + "-1\n";
    for (int n = 1; n <= 8; ++n) {
        const std::string told = qvtest::ReadFile(results + "/task-" + std::to_string(n));
        EXPECT_TRUE(told == first || told == second) << n << ": " << told;
    }
}

TEST_F(Scheduling, AJobNoServerOffersWaitsAndSaysSoOnceInItsLog)
{
    ASSERT_NO_FATAL_FAILURE(Start(1, ""));
    // The server says at start what it offers: the adapter that switches
    // users, version 400.
    const std::string serverLog = root + "Network/quorvelServer.log";
    EXPECT_TRUE(qvtest::WaitFor([&] {
        return qvtest::ReadFile(serverLog).find("offers plug-in Command Line Tool version 400") != std::string::npos;
    }, 20s)) << qvtest::ReadFile(serverLog);
    // Version 300 is offered by no registered server: the job waits.
    const unsigned int handle = client->Submit("unserved", Script(0), 3, "", 300);
    ASSERT_NE(handle, 0xFFFFFFFFu) << client->LastError();
    const std::string line = "No registered server offers plug-in Command Line Tool version 300";
    EXPECT_TRUE(qvtest::WaitFor([&] { return client->JobLog(handle).find(line) != std::string::npos; }, 30s))
        << client->JobLog(handle);
    std::this_thread::sleep_for(5s);
    const std::string log = client->JobLog(handle);
    EXPECT_EQ(log.find(line), log.rfind(line)) << "written once only:\n" << log;
    TaskStates states;
    ASSERT_TRUE(client->States(handle, states));
    EXPECT_EQ(CountState(states, NR_TASK_WAITING), 3);
}

// A job whose first task always fails and whose second ends well, on one
// server with two retries: the failing task runs three times (its first run
// and the two retries, each granted once, although the other task ended
// well in between); then the job has failed, says so in its log and in the
// job list, and nothing runs it again.
TEST_F(SchedulingNetns, AFailingJobIsTriedAsOftenAsSetAndThenHasFailed)
{
    VENNIC_NAMESPACE_ONLY();
    ASSERT_NO_FATAL_FAILURE(Start(1, kQuickRetries));
    const unsigned int handle = client->Submit("counted", CountingScript("counted", "1"), 2);
    ASSERT_NE(handle, 0xFFFFFFFFu) << client->LastError();
    EXPECT_TRUE(qvtest::WaitFor([&] { return client->State(handle) == JOBSTATE_FAILED; }, 60s))
        << "state " << client->State(handle).value_or(99) << "\n" << client->JobLog(handle) << ManagerLog();
    // Well past the retry wait: no run more.
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(RunsOf("counted", 1), 3u) << client->JobLog(handle);
    EXPECT_EQ(RunsOf("counted", 2), 1u);
    const std::string log = ManagerLog();
    for (int retry : {1, 2, 3})
        EXPECT_EQ(Occurrences(log, "on job counted (retry " + std::to_string(retry) + ")."), retry < 3 ? 1u : 0u)
            << "retry " << retry << "\n" << log;
    TaskStates states;
    ASSERT_TRUE(client->States(handle, states));
    EXPECT_EQ(states[1], NR_TASK_SKIPPED);
    EXPECT_EQ(states[2], NR_TASK_COMPLETE);
    const std::string jobLog = client->JobLog(handle);
    EXPECT_EQ(Occurrences(jobLog, "SR: ER:The job has failed: its servers have used their retries"), 1u) << jobLog;
    nrCJobList list;
    ASSERT_TRUE(client->Api()->GetJobList(list)) << client->LastError();
    ASSERT_EQ(list.Count(), 1);
    EXPECT_EQ(list[0].State, JOBSTATE_FAILED);
}

// One server, default order: a job whose task exits 3 and a job whose
// command does not exist, both ahead of a good job. Each bad job runs once
// and the good job runs next: their retries wait until it is done (before,
// they took the server for every retry first). Then they use their tries
// and have failed.
TEST_F(SchedulingNetns, BadJobsAheadOfAGoodOneRunOnceBeforeIt)
{
    VENNIC_NAMESPACE_ONLY();
    ASSERT_NO_FATAL_FAILURE(Start(1, kQuickRetries));
    const auto start = std::chrono::steady_clock::now();
    const unsigned int failing = client->Submit("failing", CountingScript("failing", "1"), 1);
    const unsigned int missing = client->Submit("missing", "qv-no-such-command %tn", 1);
    const unsigned int good = client->Submit("good", Script(0), 2);
    ASSERT_NE(failing, 0xFFFFFFFFu) << client->LastError();
    ASSERT_NE(missing, 0xFFFFFFFFu) << client->LastError();
    ASSERT_NE(good, 0xFFFFFFFFu) << client->LastError();
    EXPECT_TRUE(client->WaitStates(good, [](const TaskStates& s) { return CountState(s, NR_TASK_COMPLETE) == 2; },
                                   60s))
        << client->JobLog(good) << ManagerLog();
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("the good job behind two bad ones ended after %.1f s (cool-off 0.3 s)\n", waited);
    // What the manager did before the good job was complete, in the order
    // of its log.
    std::string before;
    EXPECT_TRUE(qvtest::WaitFor([&] {
        const std::string log = ManagerLog();
        const size_t end = log.find("Job good is complete.");
        before = log.substr(0, end);
        return end != std::string::npos;
    }, 10s)) << ManagerLog();
    EXPECT_EQ(Occurrences(before, "Sending the job failing to server"), 1u) << before;
    EXPECT_EQ(Occurrences(before, "Sending the job missing to server"), 1u) << before;
    EXPECT_EQ(Occurrences(before, "gets another try"), 0u) << before;

    for (const unsigned int bad : {failing, missing})
        EXPECT_TRUE(qvtest::WaitFor([&] { return client->State(bad) == JOBSTATE_FAILED; }, 60s))
            << client->JobLog(bad);
    EXPECT_EQ(RunsOf("failing", 1), 3u);
    // (The job log is written a moment after the state changes.)
    EXPECT_TRUE(qvtest::WaitFor(
        [&] { return Occurrences(client->JobLog(missing), "ERR TS:00000001 SR:") >= 3; }, 10s));
    EXPECT_EQ(Occurrences(client->JobLog(missing), "ERR TS:00000001 SR:"), 3u) << client->JobLog(missing);
    EXPECT_EQ(client->State(good), std::optional<unsigned short>(JOBSTATE_COMPLETE));
}
