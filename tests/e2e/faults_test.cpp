// The queue under faults, with the real programs in a scratch root on test
// ports: the manager killed in the middle of a job and started again; a
// server killed, and a server stopped with SIGTERM, in the middle of a block
// while another one runs on; the job folder on a full file system.
//
// What a job has done is read from its job log, the file that the manager
// restores a job from: the state blocks ("INF STA ...") and the progress
// lines ("PRG TS:") after the last one. Each task's command appends a line to
// a file of its own, so the test sees every run, also the ones the queue
// does not know of.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sched.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "job_log.h"
#include "programs_fixture.h"
#include "test_support.h"

using namespace std::chrono_literals;
using qve2e::Child;
using qve2e::Config;
using qve2e::CountOf;
using qve2e::Entries;
using qve2e::JobFolder;
using qve2e::JobLogState;
using qve2e::Lines;
using qve2e::Message;
using qve2e::ParseJobLog;
using qve2e::LinkTimers;
using qve2e::Quote;

namespace {

const std::string kSubmitTool = qvtest::ToolPath("job_submit_tool");
const std::string kPortTool = qvtest::ToolPath("manager_port_tool");

// ---- the fixture ---------------------------------------------------------------

class QueueFaults : public ::testing::Test {
protected:
    void SetUp() override
    {
        root = dir.path() + "/root/";
        jobs = root + "Network/Jobs/";
        results = dir.file("results") + "/";
        ASSERT_EQ(qvtest::RunCommand("mkdir -p " + Quote(root + "Network") + " " + Quote(jobs) + " " + Quote(results)), 0);
        // The jobs run as an unprivileged account.
        ASSERT_TRUE(qve2e::OpenFolder(results));
    }

    // Writes the configuration of the manager and of `servers` server
    // instances.
    void Configure(int servers, const LinkTimers& timers, const std::string& managerSettings = "")
    {
        mport = qvtest::TestPort(0);
        sport = qvtest::TestPort(8);
        const std::string config = Config(mport, sport, "127.0.0.1", qve2e::ServerMac(0), timers, managerSettings);
        ASSERT_TRUE(qvtest::WriteFile(root + "Network/quorvel.xml", config));
        for (int n = 0; n < servers; ++n)
            ASSERT_TRUE(qve2e::LayServer(root, n, config));
    }

    // A task command: a script that appends "start" with the process ids from
    // itself up to the first process, sleeps `seconds` (when not "0") and
    // appends "done", each to the task's own file.
    std::string TaskScript(const std::string& seconds, bool chain)
    {
        const std::string script = dir.file("task.sh");
        std::string body = "#!/bin/sh\nf='" + results + "task-'$1\n";
        if (chain)
            body += "c=''; p=$$\n"
                    "while [ \"$p\" -gt 1 ] 2>/dev/null; do c=\"$c $p\"; "
                    "p=$(sed 's/.*) //' /proc/$p/stat | cut -d' ' -f2); done\n"
                    "echo \"start$c\" >> \"$f\"\n";
        else
            body += "echo start >> \"$f\"\n";
        if (seconds != "0")
            body += "sleep " + seconds + "\n";
        body += "echo done >> \"$f\"\n";
        EXPECT_TRUE(qvtest::WriteFile(script, body));
        EXPECT_EQ(qvtest::RunCommand("chmod 755 " + Quote(script)), 0);
        return script + " %tn %tp1";
    }

    bool LogHas(const std::string& file, const std::string& text)
    {
        return qvtest::ReadFile(root + "Network/" + file).find(text) != std::string::npos;
    }

    std::unique_ptr<Child> StartManager()
    {
        auto manager = std::make_unique<Child>(root, std::vector<std::string>{qve2e::kManager}, dir.file("manager.out"));
        EXPECT_TRUE(qvtest::WaitFor([&] { return LogHas("quorvel.log", "INF"); }, 30s));
        // Its first log lines come before it listens (and a restarted
        // manager finds the lines of the one before): clients wait for the
        // port.
        EXPECT_TRUE(qve2e::WaitAccepting(mport, 30s)) << qvtest::ReadFile(dir.file("manager.out"));
        return manager;
    }

    std::unique_ptr<Child> StartServer(int instance)
    {
        std::vector<std::string> argv{qve2e::kServer};
        if (instance > 0) {
            argv.push_back("-n");
            argv.push_back(std::to_string(instance));
        }
        return std::make_unique<Child>(root, argv, dir.file("server" + std::to_string(instance) + ".out"));
    }

    // Both servers registered: their registration files are written.
    bool WaitForServers(size_t n, std::chrono::milliseconds limit)
    {
        return qvtest::WaitFor([&] {
            size_t files = 0;
            for (const std::string& e : Entries(root + "Network/Servers"))
                if (e.size() > 4 && e.compare(e.size() - 4, 4, ".xml") == 0)
                    ++files;
            return files >= n;
        }, limit);
    }

    // Submits a job; the handle, or 0xFFFFFFFF with the tool's output in
    // *out when the manager refused it.
    unsigned int Submit(const std::string& name, const std::string& command, int tasks, std::string* out,
                        const std::string& attachment = "")
    {
        out->clear();
        int rc = qvtest::RunCommand(Quote(kSubmitTool) + " 127.0.0.1 " + std::to_string(mport) + " " + Quote(name) +
                                        " " + Quote(command) + " " + std::to_string(tasks) +
                                        (attachment.empty() ? "" : " " + Quote(attachment)) + " 2>&1",
                                    out);
        unsigned int handle = 0;
        if (rc == 0 && std::sscanf(out->c_str(), "handle %u", &handle) == 1)
            return handle;
        return 0xFFFFFFFFu;
    }

    std::string JobLog(unsigned int handle, const std::string& name)
    {
        std::string folder = JobFolder(jobs, handle);
        return folder.empty() ? std::string() : qvtest::ReadFile(folder + "/" + name + ".log");
    }

    // ---- which server ran what (task scripts made with chain = true) ----

    std::vector<std::string> TaskLines(int task) { return Lines(results + "task-" + std::to_string(task)); }

    // The process ids of a start line: the task's shell, then each process
    // above it up to the first.
    static std::vector<pid_t> Chain(const std::string& line)
    {
        std::vector<pid_t> chain;
        if (line.rfind("start", 0) != 0)
            return chain;
        std::istringstream words(line.substr(5));
        for (pid_t p; words >> p;)
            chain.push_back(p);
        return chain;
    }

    // A start line from `from` on names `server` among the processes above
    // the task.
    static bool RanOn(const std::vector<std::string>& lines, pid_t server, size_t from = 0)
    {
        for (size_t i = from; i < lines.size(); ++i) {
            std::vector<pid_t> chain = Chain(lines[i]);
            if (std::find(chain.begin(), chain.end(), server) != chain.end())
                return true;
        }
        return false;
    }

    // How many of tasks 1..tasks have started under `server`.
    int StartsOn(pid_t server, int tasks)
    {
        int n = 0;
        for (int t = 1; t <= tasks; ++t)
            if (RanOn(TaskLines(t), server))
                ++n;
        return n;
    }

    // The tasks running under `server` now: started there, not done since.
    std::set<uint32_t> RunningOn(pid_t server, int tasks)
    {
        std::set<uint32_t> held;
        for (int t = 1; t <= tasks; ++t) {
            std::vector<std::string> lines = TaskLines(t);
            if (!lines.empty() && lines.back() != "done" && RanOn(lines, server))
                held.insert(static_cast<uint32_t>(t));
        }
        return held;
    }

    // The process groups of the adapter runs under `server`: in each start
    // line the process just below the server is the adapter, the leader of
    // its run's group.
    std::set<pid_t> AdapterGroups(pid_t server, int tasks)
    {
        std::set<pid_t> groups;
        for (int t = 1; t <= tasks; ++t)
            for (const std::string& l : TaskLines(t)) {
                std::vector<pid_t> chain = Chain(l);
                for (size_t i = 1; i < chain.size(); ++i)
                    if (chain[i] == server)
                        groups.insert(chain[i - 1]);
            }
        return groups;
    }

    // The manager and two registered servers, and a job of `tasks` runs of
    // `command` submitted to them: its handle, 0xFFFFFFFF (with a failure
    // added) when that did not come about.
    unsigned int StartJobOnTwoServers(const std::string& name, const std::string& command, int tasks,
                                      std::unique_ptr<Child>& manager, std::unique_ptr<Child> (&servers)[2])
    {
        manager = StartManager();
        servers[0] = StartServer(0);
        servers[1] = StartServer(1);
        if (!WaitForServers(2, 60s)) {
            ADD_FAILURE() << "the servers did not register\n" << qvtest::ReadFile(root + "Network/quorvel.log");
            return 0xFFFFFFFFu;
        }
        std::string out;
        const unsigned int handle = Submit(name, command, tasks, &out);
        if (handle == 0xFFFFFFFFu)
            ADD_FAILURE() << "submission refused: " << out;
        return handle;
    }

    // What the task files held when a server left in the middle of a job.
    struct Departure {
        std::set<uint32_t> complete;        // complete in the job's log
        std::map<uint32_t, size_t> lines;   // lines of each task's file
    };
    Departure Snapshot(unsigned int handle, const std::string& name, int tasks)
    {
        Departure d;
        d.complete = ParseJobLog(JobLog(handle, name)).Complete();
        for (int t = 1; t <= tasks; ++t)
            d.lines[static_cast<uint32_t>(t)] = TaskLines(t).size();
        return d;
    }

    // One of the tasks `held` has started on `server` since the departure.
    bool HeldTaskRestartedOn(const std::set<uint32_t>& held, pid_t server, Departure& d)
    {
        for (uint32_t t : held)
            if (RanOn(TaskLines(static_cast<int>(t)), server, d.lines[t]))
                return true;
        return false;
    }

    // With the job complete: no task that was complete at the departure ran
    // again, every other one ran on `survivor` (again, or as its own task at
    // the departure) and its last run ended.
    void ExpectTheRestRanOn(pid_t survivor, int tasks, Departure& d)
    {
        for (int t = 1; t <= tasks; ++t) {
            std::vector<std::string> lines = TaskLines(t);
            const uint32_t task = static_cast<uint32_t>(t);
            if (d.complete.count(task)) {
                EXPECT_EQ(lines.size(), d.lines[task]) << "task " << t << " was complete and ran again";
            } else {
                EXPECT_TRUE(RanOn(lines, survivor)) << "task " << t << " did not run on the other server";
                EXPECT_TRUE(!lines.empty() && lines.back() == "done") << "task " << t;
            }
        }
    }

    // Waits until one of the two servers has started `atLeast` tasks and
    // runs one now; that server's index and the tasks it runs.
    bool WaitForABusyServer(std::unique_ptr<Child> (&servers)[2], int tasks, int atLeast, int* which,
                            std::set<uint32_t>* held)
    {
        return qvtest::WaitFor([&] {
            for (int s = 0; s < 2; ++s) {
                if (StartsOn(servers[s]->Pid(), tasks) < atLeast)
                    continue;
                *held = RunningOn(servers[s]->Pid(), tasks);
                if (!held->empty()) {
                    *which = s;
                    return true;
                }
            }
            return false;
        }, 120s);
    }

    qvtest::ScratchDir dir{"faults"};
    std::string root, jobs, results;
    int mport = 0, sport = 0;
};

}  // namespace

// The manager dies without warning in the middle of a job of 1 000 tasks on
// two servers. Started again, it rebuilds the queue and the job's task table
// from the job's folder; the servers come back on their own timers; the job
// completes. Every task has run, and no task that the log recorded as
// complete when the manager died runs again.
TEST_F(QueueFaults, ManagerKilledMidJobRestartsAndFinishesWithoutRerunningCompleteTasks)
{
    constexpr int kTasks = 1000;
    Configure(2, LinkTimers{2000, 2, 1000});
    const std::string command = TaskScript("0", false);

    std::unique_ptr<Child> manager;
    std::unique_ptr<Child> servers[2];
    const unsigned int handle = StartJobOnTwoServers("long job", command, kTasks, manager, servers);
    ASSERT_NE(handle, 0xFFFFFFFFu);

    // Some of the work is done, far from all of it.
    ASSERT_TRUE(qvtest::WaitFor([&] { return ParseJobLog(JobLog(handle, "long job")).Complete().size() >= 100; }, 120s))
        << JobLog(handle, "long job");
    manager->Kill();

    const JobLogState atKill = ParseJobLog(JobLog(handle, "long job"));
    const std::set<uint32_t> completeAtKill = atKill.Complete();
    ASSERT_GE(completeAtKill.size(), 100u);
    ASSERT_LT(completeAtKill.size(), static_cast<size_t>(kTasks)) << "the job ended before the manager was killed";
    std::map<uint32_t, int> runsAtKill;
    for (uint32_t task : completeAtKill)
        runsAtKill[task] = CountOf(Lines(results + "task-" + std::to_string(task)), "start");

    // The servers keep running; the manager comes back on the same folders.
    manager = StartManager();
    // A server notices the silent manager when a report of its goes
    // unanswered, or after its own time-out (90 s), and then registers
    // again; the job goes on from the restored table. On a loaded machine
    // the rest of the job alone takes minutes.
    const bool finished = qvtest::WaitFor([&] { return ParseJobLog(JobLog(handle, "long job")).AllComplete(kTasks); }, 420s);
    const std::string log = JobLog(handle, "long job");
    ASSERT_TRUE(finished) << "complete at kill: " << completeAtKill.size() << "\n" << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);

    for (int n = 1; n <= kTasks; ++n)
        EXPECT_GE(CountOf(Lines(results + "task-" + std::to_string(n)), "done"), 1) << "task " << n << " never ran";
    int rerun = 0;
    for (const auto& [task, runs] : runsAtKill) {
        int now = CountOf(Lines(results + "task-" + std::to_string(task)), "start");
        if (now != runs && ++rerun <= 10)
            ADD_FAILURE() << "task " << task << " was complete in the log and ran again (" << runs << " -> " << now << ")";
    }
    EXPECT_EQ(rerun, 0);

    EXPECT_EQ(servers[1]->Stop(), 0);
    EXPECT_EQ(servers[0]->Stop(), 0);
    EXPECT_EQ(manager->Stop(), 0);
}

// A server dies without warning in the middle of a block of tasks. The
// manager stops hearing it, declares it lost after its link timers (here
// 1.5 s + 2 x 1 s), takes the block back, and the other server runs every
// task that was not complete.
TEST_F(QueueFaults, ServerKilledMidBlockIsLostAndTheOtherServerFinishes)
{
    constexpr int kTasks = 40;
    const LinkTimers timers{1500, 1, 1000};
    const auto lostAfter = std::chrono::milliseconds(timers.ackTimeout + (timers.ackRetries + 1) * timers.fastTimeout);
    Configure(2, timers);
    const std::string command = TaskScript("0.4", true);

    std::unique_ptr<Child> manager;
    std::unique_ptr<Child> servers[2];
    const unsigned int handle = StartJobOnTwoServers("blocks", command, kTasks, manager, servers);
    ASSERT_NE(handle, 0xFFFFFFFFu);

    // A server past its first single tasks works on a block: wait until one
    // has started five tasks and runs one, then freeze it and its adapter
    // runs, so that the task cannot end (and be reported) before the kill.
    int victim = -1;
    std::set<uint32_t> held;
    for (int attempt = 0; attempt < 20 && held.empty(); ++attempt) {
        ASSERT_TRUE(WaitForABusyServer(servers, kTasks, 5, &victim, &held)) << JobLog(handle, "blocks");
        const pid_t pid = servers[victim]->Pid();
        const std::set<pid_t> groups = AdapterGroups(pid, kTasks);
        ::kill(pid, SIGSTOP);
        for (pid_t group : groups)
            ::kill(-group, SIGSTOP);
        std::this_thread::sleep_for(100ms);  // the stops take effect
        held = RunningOn(pid, kTasks);
        if (held.empty()) {  // it was between two tasks
            for (pid_t group : groups)
                ::kill(-group, SIGCONT);
            ::kill(pid, SIGCONT);
        }
    }
    ASSERT_FALSE(held.empty()) << "no server was caught running a task";
    const pid_t victimPid = servers[victim]->Pid();
    const pid_t survivorPid = servers[1 - victim]->Pid();
    servers[victim]->Kill();
    const auto killedAt = std::chrono::steady_clock::now();

    Departure atKill = Snapshot(handle, "blocks", kTasks);
    ASSERT_LT(atKill.complete.size(), static_cast<size_t>(kTasks)) << "the job ended before the server was killed";
    // What the killed server left running goes too.
    for (pid_t group : AdapterGroups(victimPid, kTasks))
        ::kill(-group, SIGKILL);

    // The task the dead server was running goes to the survivor once the
    // manager has declared the dead server lost and taken its block back.
    EXPECT_TRUE(qvtest::WaitFor([&] { return HeldTaskRestartedOn(held, survivorPid, atKill); }, lostAfter + 30s))
        << "no task of the dead server's went to the other one";
    EXPECT_GE(std::chrono::steady_clock::now() - killedAt, std::chrono::milliseconds(timers.ackTimeout) / 2);

    ASSERT_TRUE(qvtest::WaitFor([&] { return ParseJobLog(JobLog(handle, "blocks")).AllComplete(kTasks); }, 120s))
        << JobLog(handle, "blocks");
    ExpectTheRestRanOn(survivorPid, kTasks, atKill);

    EXPECT_EQ(servers[1 - victim]->Stop(), 0);
    EXPECT_EQ(manager->Stop(), 0);
}

// A server is stopped with SIGTERM in the middle of a block of tasks. It
// ends cleanly (exit status 0) and takes the runs of its adapter with it; it
// tells the manager it goes, so the manager takes its block back at once,
// long before its link timers would declare the server lost (here 60 s +
// 3 x 30 s), and the other server runs every task that was not complete.
TEST_F(QueueFaults, ServerStoppedWithSigtermMidBlockHandsItsBlockBackAndTheOtherServerFinishes)
{
    constexpr int kTasks = 24;
    Configure(2, LinkTimers{60000, 2, 30000});
    const std::string command = TaskScript("0.7", true);

    std::unique_ptr<Child> manager;
    std::unique_ptr<Child> servers[2];
    const unsigned int handle = StartJobOnTwoServers("stopped", command, kTasks, manager, servers);
    ASSERT_NE(handle, 0xFFFFFFFFu);

    int victim = -1;
    std::set<uint32_t> held;
    ASSERT_TRUE(WaitForABusyServer(servers, kTasks, 3, &victim, &held)) << JobLog(handle, "stopped");
    const pid_t victimPid = servers[victim]->Pid();
    const pid_t survivorPid = servers[1 - victim]->Pid();
    const auto stoppedAt = std::chrono::steady_clock::now();
    EXPECT_EQ(servers[victim]->Stop(20s), 0) << qvtest::ReadFile(dir.file("server" + std::to_string(victim) + ".out"));

    Departure atStop = Snapshot(handle, "stopped", kTasks);
    ASSERT_LT(atStop.complete.size(), static_cast<size_t>(kTasks)) << "the job ended before the server was stopped";

    // Nothing of the stopped server's adapter runs is left.
    const std::set<pid_t> groups = AdapterGroups(victimPid, kTasks);
    ASSERT_FALSE(groups.empty());
    for (pid_t group : groups)
        EXPECT_TRUE(qvtest::WaitFor([&] { return ::kill(-group, 0) != 0 && errno == ESRCH; }, 10s))
            << "process group " << group << " of the stopped server still runs";

    // The block comes back at once: a task the server was running starts on
    // the other server well before the link timers could have run out.
    EXPECT_TRUE(qvtest::WaitFor([&] { return HeldTaskRestartedOn(held, survivorPid, atStop); }, 45s))
        << "no task of the stopped server's went to the other one";
    EXPECT_LT(std::chrono::steady_clock::now() - stoppedAt, 60s);

    ASSERT_TRUE(qvtest::WaitFor([&] { return ParseJobLog(JobLog(handle, "stopped")).AllComplete(kTasks); }, 180s))
        << JobLog(handle, "stopped");
    ExpectTheRestRanOn(survivorPid, kTasks, atStop);

    EXPECT_EQ(servers[1 - victim]->Stop(), 0);
    EXPECT_EQ(manager->Stop(), 0);
}

// The jobs folder on a small file system (a tmpfs mounted by the test; root
// only) that fills up. A job submitted then is refused with a clear error
// and leaves no folder behind; the job stored before keeps its files, also
// across a stop of the manager on the full disk; once there is room again,
// the manager takes jobs as before and still knows the stored one.
TEST_F(QueueFaults, FullJobFolderRefusesSubmissionWithoutDamage)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "mounting a small file system needs root";
    if (qvtest::RunCommand("mount -t tmpfs -o size=512k,mode=0755 tmpfs " + Quote(jobs) + " 2>&1") != 0)
        GTEST_SKIP() << "no tmpfs could be mounted on " << jobs;
    struct Unmount {
        std::string at;
        ~Unmount() { qvtest::RunCommand("umount -l " + Quote(at) + " 2>&1"); }
    } unmount{jobs};

    Configure(0, LinkTimers{});
    const std::string command = TaskScript("0", false);
    auto manager = StartManager();

    std::string out;
    const unsigned int kept = Submit("kept", command, 20, &out);
    ASSERT_NE(kept, 0xFFFFFFFFu) << out;
    const std::string folder = JobFolder(jobs, kept);
    ASSERT_FALSE(folder.empty());
    ASSERT_TRUE(qvtest::WaitFor([&] { return !qvtest::ReadFile(folder + "/kept.xml").empty(); }, 10s));
    // The main loop has put the job into the queue.
    ASSERT_TRUE(qvtest::WaitFor([&] { return LogHas("quorvel.log", Message(1072, "kept")); }, 30s));
    std::map<std::string, std::string> stored;
    for (const std::string& name : Entries(folder))
        stored[name] = qvtest::ReadFile(folder + "/" + name);
    ASSERT_FALSE(stored["kept.xml"].empty());

    // Fill the file system to the last block.
    qvtest::RunCommand("dd if=/dev/zero of=" + Quote(jobs + "filler") + " bs=4k 2>/dev/null");
    qvtest::RunCommand("dd if=/dev/zero of=" + Quote(jobs + "filler2") + " bs=64 2>/dev/null");

    // A job without and one with an attachment: both refused, with a text,
    // and once the refusal is answered no folder of the refused job is
    // left. (Looked at right after each answer, in a few rounds: a folder
    // removed only after the answer shows now and then.)
    const std::string attachment = dir.file("attachment.zip");
    ASSERT_TRUE(qvtest::WriteFile(attachment, std::string(200 * 1024, 'z')));
    struct Case {
        const char* name;
        std::string attachment;
    } cases[] = {{"plain", ""}, {"with attachment", attachment}};
    for (int round = 0; round < 6; ++round) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << c.name << ", round " << round + 1);
            EXPECT_EQ(Submit(c.name, command, 5, &out, c.attachment), 0xFFFFFFFFu) << out;
            EXPECT_NE(out.find("refused: "), std::string::npos) << out;
            EXPECT_GT(out.size(), std::string("refused:  (API error 0)\n").size()) << "no reason given: " << out;
            for (const std::string& name : Entries(jobs))
                EXPECT_TRUE(name == "filler" || name == "filler2" || jobs + name == folder) << "left behind: " << name;
        }
    }

    // The manager stops on the full disk (saving what it holds) and the
    // stored job keeps its description and task names; its log keeps what it
    // had.
    EXPECT_EQ(manager->Stop(), 0);
    for (const auto& [name, content] : stored) {
        const std::string now = qvtest::ReadFile(folder + "/" + name);
        if (name == "kept.log")
            EXPECT_EQ(now.compare(0, content.size(), content), 0) << name << " lost lines";
        else
            EXPECT_EQ(now, content) << name << " changed";
    }

    // Room again: the manager starts, still has the stored job, takes new
    // ones.
    ::unlink((jobs + "filler").c_str());
    ::unlink((jobs + "filler2").c_str());
    manager = StartManager();
    EXPECT_TRUE(qvtest::WaitFor([&] {
        std::string again;
        return Submit("after", command, 3, &again) != 0xFFFFFFFFu;
    }, 30s));
    EXPECT_EQ(Submit("kept", command, 1, &out), 0xFFFFFFFFu) << "the stored job is gone: " << out;
    EXPECT_EQ(out.rfind("refused: ", 0), 0u) << out;
    EXPECT_EQ(manager->Stop(), 0);
}

// A job that the manager has taken (its client has the handle) but that its
// main loop has not yet put into the queue — the loop starts a few seconds
// after the manager — is still there after the manager stops and starts
// again.
TEST_F(QueueFaults, JobTakenBeforeTheQueueHadItSurvivesAStop)
{
    Configure(0, LinkTimers{});
    const std::string command = TaskScript("0", false);
    auto manager = StartManager();
    std::string out;
    const unsigned int handle = Submit("early", command, 4, &out);
    ASSERT_NE(handle, 0xFFFFFFFFu) << out;
    EXPECT_EQ(manager->Stop(), 0);
    const std::string folder = JobFolder(jobs, handle);
    ASSERT_FALSE(folder.empty()) << "the job's folder is gone";
    EXPECT_NE(qvtest::ReadFile(folder + "/early.xml").find("early"), std::string::npos);

    manager = StartManager();
    EXPECT_TRUE(qvtest::WaitFor([&] { return LogHas("quorvel.log", Message(1072, "early")); }, 30s));
    EXPECT_EQ(Submit("early", command, 1, &out), 0xFFFFFFFFu) << "a second job of the name was taken: " << out;
    EXPECT_EQ(out.rfind("refused: ", 0), 0u) << out;
    EXPECT_EQ(manager->Stop(), 0);
}

// The manager goes away while both servers run a block of the job, and is
// started again on its folders: stopped with SIGTERM (it tells the
// servers), or killed with SIGKILL (they find out when their reports go
// unanswered); back 5 s later, or after the servers' own link time-out
// (90 s). Each server finishes its block and hands it to the manager that
// came back, which counts it instead of handing the job over again: every
// task runs exactly once and the job completes with all its tasks.
struct RestartCase {
    const char* name;
    bool kill;
    std::chrono::seconds away;
};

class QueueManagerRestart : public QueueFaults, public ::testing::WithParamInterface<RestartCase> {};

TEST_P(QueueManagerRestart, BlocksInFlightAreFinishedAndCountedOnce)
{
    constexpr int kTasks = 90;
    Configure(2, LinkTimers{2000, 1, 1000});
    const std::string command = TaskScript("0.25", true);

    std::unique_ptr<Child> manager;
    std::unique_ptr<Child> servers[2];
    const unsigned int handle = StartJobOnTwoServers("inflight", command, kTasks, manager, servers);
    ASSERT_NE(handle, 0xFFFFFFFFu);

    // Both servers past their first single tasks, each running one now.
    const bool bothBusy = qvtest::WaitFor([&] {
        for (auto& server : servers)
            if (StartsOn(server->Pid(), kTasks) < 4 || RunningOn(server->Pid(), kTasks).empty())
                return false;
        return true;
    }, 60s);
    ASSERT_TRUE(bothBusy) << JobLog(handle, "inflight");
    if (GetParam().kill)
        manager->Kill();
    else
        EXPECT_EQ(manager->Stop(), 0);
    const size_t completeAtStop = ParseJobLog(JobLog(handle, "inflight")).Complete().size();
    ASSERT_LT(completeAtStop, static_cast<size_t>(kTasks)) << "the job ended before the manager went";

    std::this_thread::sleep_for(GetParam().away);
    manager = StartManager();
    const bool finished =
        qvtest::WaitFor([&] { return ParseJobLog(JobLog(handle, "inflight")).AllComplete(kTasks); }, 150s);
    const std::string log = JobLog(handle, "inflight");
    ASSERT_TRUE(finished) << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);

    int twice = 0;
    for (int t = 1; t <= kTasks; ++t) {
        const std::vector<std::string> lines = TaskLines(t);
        const int starts = static_cast<int>(std::count_if(
            lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("start", 0) == 0; }));
        EXPECT_EQ(CountOf(lines, "done"), 1) << "task " << t;
        if (starts != 1 && ++twice <= 10)
            ADD_FAILURE() << "task " << t << " started " << starts << " times";
    }
    EXPECT_EQ(twice, 0);

    EXPECT_EQ(servers[1]->Stop(), 0);
    EXPECT_EQ(servers[0]->Stop(), 0);
    EXPECT_EQ(manager->Stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Stops, QueueManagerRestart,
                         ::testing::Values(RestartCase{"Sigterm", false, 5s}, RestartCase{"Sigkill", true, 5s},
                                           RestartCase{"SigkillBackAfterTheLinkTimeOut", true, 95s}),
                         [](const ::testing::TestParamInfo<RestartCase>& info) { return std::string(info.param.name); });

// A job is suspended while its server runs a block of it, some of whose
// tasks have ended, and resumed a moment later. The tasks that had ended
// count as complete and do not run again; the job completes with every task
// run once.
TEST_F(QueueFaults, SuspendedWhileABlockRunsKeepsTheTasksThatEnded)
{
    constexpr int kTasks = 40;
    Configure(1, LinkTimers{2000, 1, 1000});
    const std::string command = TaskScript("0.3", true);
    auto manager = StartManager();
    auto server = StartServer(0);
    ASSERT_TRUE(WaitForServers(1, 60s)) << qvtest::ReadFile(root + "Network/quorvel.log");
    std::string out;
    const unsigned int handle = Submit("pause", command, kTasks, &out);
    ASSERT_NE(handle, 0xFFFFFFFFu) << out;

    // Inside a block: tasks of it have ended (the job does not count them
    // until the block's report) and one runs.
    std::set<uint32_t> ended;
    const bool inBlock = qvtest::WaitFor([&] {
        const std::set<uint32_t> complete = ParseJobLog(JobLog(handle, "pause")).Complete();
        ended.clear();
        for (int t = 1; t <= kTasks; ++t) {
            const std::vector<std::string> lines = TaskLines(t);
            if (!lines.empty() && lines.back() == "done" && !complete.count(static_cast<uint32_t>(t)))
                ended.insert(static_cast<uint32_t>(t));
        }
        return ended.size() >= 2 && !RunningOn(server->Pid(), kTasks).empty();
    }, 60s);
    ASSERT_TRUE(inBlock) << JobLog(handle, "pause");
    const std::string where = " 127.0.0.1 " + std::to_string(mport) + " ";
    ASSERT_EQ(qvtest::RunCommand(Quote(kPortTool) + where + "suspend " + std::to_string(handle) + " 2>&1", &out), 0)
        << out;
    std::this_thread::sleep_for(1s);
    ASSERT_EQ(qvtest::RunCommand(Quote(kPortTool) + where + "resume " + std::to_string(handle) + " 2>&1", &out), 0)
        << out;

    ASSERT_TRUE(qvtest::WaitFor([&] { return ParseJobLog(JobLog(handle, "pause")).AllComplete(kTasks); }, 120s))
        << JobLog(handle, "pause");
    for (uint32_t t : ended) {
        const std::vector<std::string> lines = TaskLines(static_cast<int>(t));
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("start", 0) == 0; }), 1)
            << "task " << t << " had ended before the suspension and ran again";
    }
    for (int t = 1; t <= kTasks; ++t)
        EXPECT_GE(CountOf(TaskLines(t), "done"), 1) << "task " << t << " never ran";

    EXPECT_EQ(server->Stop(), 0);
    EXPECT_EQ(manager->Stop(), 0);
}

// The jobs folder on a small file system (a tmpfs in the test's own mount
// namespace) fills up, or turns read-only, while a job runs on two servers.
// The manager says so once in its log, with the cause and the remedy, and
// in the job table (the field the web monitor shows); it hands out no more
// of the job while its log cannot take the job's progress; the blocks that
// were running finish, but count only once their lines are on disk. With
// room again (without a stop), their lines are written and the job goes on:
// every task runs once. Stopped while the folder cannot be written (SIGKILL
// or SIGTERM) and started again with room, the tasks whose completions were
// on disk stay complete, and only those whose completions were not run a
// second time.
enum class FolderFault { Full, ReadOnly };
enum class FaultStop { None, Kill, Term };
struct FolderFaultCase {
    const char* name;
    FolderFault fault;
    FaultStop stop;
};

void PrintTo(const FolderFaultCase& c, std::ostream* os)
{
    *os << c.name;
}

class QueueFolderFaults : public QueueFaults, public ::testing::WithParamInterface<FolderFaultCase> {
protected:
    // The job's row of the job table: complete count and FolderError.
    bool TableRow(unsigned int handle, int* complete, unsigned int* folderError)
    {
        std::string out;
        const std::string where = " 127.0.0.1 " + std::to_string(mport) + " ";
        if (qvtest::RunCommand(Quote(kPortTool) + where + "table " + std::to_string(handle) + " 2>&1", &out) != 0)
            return false;
        int of = 0;
        return std::sscanf(out.c_str(), "complete %d of %d folder %u", complete, &of, folderError) == 3;
    }
    // Every task that started has ended.
    bool NoneRunning(int tasks)
    {
        for (int t = 1; t <= tasks; ++t) {
            const std::vector<std::string> lines = TaskLines(t);
            if (!lines.empty() && lines.back() != "done")
                return false;
        }
        return true;
    }
    // Takes every free block of the file system `path` is on, in one call.
    static bool FillUp(const std::string& path)
    {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0)
            return false;
        struct statvfs fs {};
        bool ok = ::fstatvfs(fd, &fs) == 0 &&
                  ::fallocate(fd, 0, 0, static_cast<off_t>(fs.f_bavail) * static_cast<off_t>(fs.f_frsize)) == 0;
        ::close(fd);
        return ok;
    }
    int Starts(int task) { return CountOf(TaskLines(task), "start"); }
    int AllStarts(int tasks)
    {
        int n = 0;
        for (int t = 1; t <= tasks; ++t)
            n += Starts(t);
        return n;
    }
    // Lines of the manager's log that hold every one of `parts`.
    int ManagerLogLines(const std::vector<std::string>& parts)
    {
        int n = 0;
        for (const std::string& line : Lines(root + "Network/quorvel.log")) {
            bool all = true;
            for (const std::string& part : parts)
                all = all && line.find(part) != std::string::npos;
            n += all ? 1 : 0;
        }
        return n;
    }
};

TEST_P(QueueFolderFaults, NothingCountsThatIsNotOnDiskAndOnlyLostCompletionsRunAgain)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "mounting a small file system needs root";
    // The mounts are the test's own: nothing is left on the host, however
    // the test ends.
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
    ASSERT_EQ(::mount("tmpfs", jobs.c_str(), "tmpfs", 0, "size=1m,mode=0755"), 0) << std::strerror(errno);

    const FolderFaultCase& c = GetParam();
    // A file of a full tmpfs still takes what fits in its last page (up to
    // 4 KiB): the progress lines of the tasks left after the fill (some 56
    // bytes each) are more than that, so the log stops taking them while
    // the job runs.
    constexpr int kTasks = 90;
    Configure(2, LinkTimers{2000, 1, 1000});
    const std::string command = TaskScript("0.05", false);
    std::unique_ptr<Child> manager;
    std::unique_ptr<Child> servers[2];
    const unsigned int handle = StartJobOnTwoServers("filling", command, kTasks, manager, servers);
    ASSERT_NE(handle, 0xFFFFFFFFu);
    const std::string folder = JobFolder(jobs, handle);
    const std::string logFile = folder + "/filling.log";

    // Some tasks complete, one running: then the folder stops taking writes.
    ASSERT_TRUE(qvtest::WaitFor([&] {
        return ParseJobLog(qvtest::ReadFile(logFile)).Complete().size() >= 4 && !NoneRunning(kTasks);
    }, 60s)) << qvtest::ReadFile(logFile);
    int cause = 0;
    if (c.fault == FolderFault::Full) {
        // At once (one call), so that the block that runs cannot end and be
        // written while the disk fills.
        ASSERT_TRUE(FillUp(jobs + "filler"));
        cause = ENOSPC;
    } else {
        ASSERT_EQ(::mount(nullptr, jobs.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0) << std::strerror(errno);
        cause = EROFS;
    }

    // What runs finishes (a block's tasks run one after the other: no task
    // starts for a second); nothing more of the job is handed out.
    int startsBefore = -1;
    ASSERT_TRUE(qvtest::WaitFor([&] {
        const int starts = AllStarts(kTasks);
        const bool still = starts == startsBefore && NoneRunning(kTasks);
        startsBefore = starts;
        if (!still)
            std::this_thread::sleep_for(1s);
        return still;
    }, 60s));
    ASSERT_TRUE(qvtest::WaitFor([&] {
        int complete = 0;
        unsigned int error = 0;
        return TableRow(handle, &complete, &error) && error == static_cast<unsigned int>(cause);
    }, 20s)) << "the job table does not show the folder's fault";
    const int startsHeld = AllStarts(kTasks);
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(AllStarts(kTasks), startsHeld) << "work was handed out while the folder could not take it";
    ASSERT_TRUE(NoneRunning(kTasks));

    // Counted is what is on disk, not what ended.
    const std::set<uint32_t> onDisk = ParseJobLog(qvtest::ReadFile(logFile)).Complete();
    std::set<uint32_t> ended;
    for (int t = 1; t <= kTasks; ++t)
        if (CountOf(TaskLines(t), "done") > 0)
            ended.insert(static_cast<uint32_t>(t));
    int complete = -1;
    unsigned int error = 0;
    ASSERT_TRUE(TableRow(handle, &complete, &error));
    EXPECT_EQ(complete, static_cast<int>(onDisk.size())) << "the table counts tasks whose completion is not on disk";
    ASSERT_LT(onDisk.size(), ended.size()) << "no block waits for the log";
    ASSERT_LT(complete, kTasks);

    // One line for the job log, with its cause and remedy, however many
    // writes failed.
    const std::vector<std::string> said = {"The job filling cannot write " + logFile + " (" + std::strerror(cause) + ")",
                                           c.fault == FolderFault::Full ? "Free space on that disk"
                                                                        : "Make it writable"};
    EXPECT_EQ(ManagerLogLines(said), 1) << qvtest::ReadFile(root + "Network/quorvel.log");

    std::map<uint32_t, int> runs;
    for (int t = 1; t <= kTasks; ++t)
        runs[static_cast<uint32_t>(t)] = Starts(t);
    const auto room = [&] {
        if (c.fault == FolderFault::Full) {
            ::unlink((jobs + "filler").c_str());
        } else {
            ASSERT_EQ(::mount(nullptr, jobs.c_str(), nullptr, MS_REMOUNT, nullptr), 0) << std::strerror(errno);
        }
    };

    if (c.stop == FaultStop::None) {
        room();
        ASSERT_TRUE(qvtest::WaitFor([&] { return ParseJobLog(qvtest::ReadFile(logFile)).AllComplete(kTasks); }, 90s))
            << qvtest::ReadFile(logFile);
        for (int t = 1; t <= kTasks; ++t)
            EXPECT_EQ(Starts(t), 1) << "task " << t;
        EXPECT_EQ(ManagerLogLines({"The job filling can write " + logFile + " again."}), 1);
        EXPECT_EQ(ManagerLogLines({"The job filling gets work again",
                                   std::to_string(ended.size() - onDisk.size()) + " finished tasks"}),
                  1)
            << qvtest::ReadFile(root + "Network/quorvel.log");
        EXPECT_EQ(ManagerLogLines(said), 1);
        ASSERT_TRUE(TableRow(handle, &complete, &error));
        EXPECT_EQ(error, 0u);
        EXPECT_EQ(complete, kTasks);
    } else {
        if (c.stop == FaultStop::Kill)
            manager->Kill();
        else
            EXPECT_EQ(manager->Stop(), 0);
        for (auto& server : servers)
            EXPECT_EQ(server->Stop(), 0);
        // The stop wrote nothing that was not written before it.
        EXPECT_EQ(ParseJobLog(qvtest::ReadFile(logFile)).Complete(), onDisk);
        room();
        manager = StartManager();
        servers[0] = StartServer(0);
        servers[1] = StartServer(1);
        ASSERT_TRUE(qvtest::WaitFor([&] { return ParseJobLog(qvtest::ReadFile(logFile)).AllComplete(kTasks); }, 90s))
            << qvtest::ReadFile(logFile);
        for (int t = 1; t <= kTasks; ++t) {
            const uint32_t task = static_cast<uint32_t>(t);
            const int expected = onDisk.count(task) ? runs[task] : (ended.count(task) ? runs[task] + 1 : 1);
            EXPECT_EQ(Starts(t), expected) << "task " << t << (onDisk.count(task) ? " was complete on disk"
                                                              : ended.count(task) ? " ended, not on disk"
                                                                                  : " had not run");
        }
    }
    for (auto& server : servers)
        EXPECT_EQ(server->Stop(), 0);
    EXPECT_EQ(manager->Stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, QueueFolderFaults,
    ::testing::Values(FolderFaultCase{"FullThenRoom", FolderFault::Full, FaultStop::None},
                      FolderFaultCase{"FullThenSigkill", FolderFault::Full, FaultStop::Kill},
                      FolderFaultCase{"FullThenSigterm", FolderFault::Full, FaultStop::Term},
                      FolderFaultCase{"ReadOnlyThenSigkill", FolderFault::ReadOnly, FaultStop::Kill}),
    [](const ::testing::TestParamInfo<FolderFaultCase>& info) { return std::string(info.param.name); });
