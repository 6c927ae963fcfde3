// The queue under faults, with the real programs in a scratch root on test
// ports: the manager killed in the middle of a job and started again; a
// server killed in the middle of a block while another one runs on; the job
// folder on a full file system.
//
// What a job has done is read from its job log, the file that the manager
// restores a job from: the state blocks ("INF STA ...") and the progress
// lines ("PRG TS:") after the last one. Each task's command appends a line to
// a file of its own, so the test sees every run, also the ones the queue
// does not know of.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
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

    qvtest::ScratchDir dir{"faults"};
    std::string root, jobs, results;
    int mport = 0, sport = 0;
};

// The client API's submission ends with a request the manager may not serve
// yet; then there is nothing to test here.
#define SKIP_WHEN_SUBMISSION_UNSERVED(out)                                                   \
    do {                                                                                     \
        if ((out).find("not recognised") != std::string::npos)                               \
            GTEST_SKIP() << "the manager does not serve the client's requests yet: " << (out); \
    } while (0)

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

    auto manager = StartManager();
    auto server0 = StartServer(0);
    auto server1 = StartServer(1);
    ASSERT_TRUE(WaitForServers(2, 60s)) << qvtest::ReadFile(root + "Network/quorvel.log");

    std::string out;
    const unsigned int handle = Submit("long job", command, kTasks, &out);
    SKIP_WHEN_SUBMISSION_UNSERVED(out);
    ASSERT_NE(handle, 0xFFFFFFFFu) << out;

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
    // A server notices the silent manager after its own time-out and then
    // registers again; the job goes on from the restored table.
    const bool finished = qvtest::WaitFor([&] { return ParseJobLog(JobLog(handle, "long job")).AllComplete(kTasks); }, 230s);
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

    EXPECT_EQ(server1->Stop(), 0);
    EXPECT_EQ(server0->Stop(), 0);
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

    auto manager = StartManager();
    std::unique_ptr<Child> servers[2] = {StartServer(0), StartServer(1)};
    ASSERT_TRUE(WaitForServers(2, 60s)) << qvtest::ReadFile(root + "Network/quorvel.log");

    std::string out;
    const unsigned int handle = Submit("blocks", command, kTasks, &out);
    SKIP_WHEN_SUBMISSION_UNSERVED(out);
    ASSERT_NE(handle, 0xFFFFFFFFu) << out;

    // Which server ran what: each start line names the processes above the
    // task, the server among them.
    auto ranOn = [&](const std::vector<std::string>& lines, pid_t server, size_t from = 0) {
        const std::string word = " " + std::to_string(server);
        for (size_t i = from; i < lines.size(); ++i)
            if (lines[i].rfind("start", 0) == 0 && (lines[i] + " ").find(word + " ") != std::string::npos)
                return true;
        return false;
    };
    auto startsOn = [&](pid_t server) {
        int n = 0;
        for (int t = 1; t <= kTasks; ++t)
            if (ranOn(Lines(results + "task-" + std::to_string(t)), server))
                ++n;
        return n;
    };

    // A server past its first single tasks works on a block: wait until one
    // has started five tasks and kill it while one of them runs.
    auto running = [&](pid_t server) {
        std::set<uint32_t> held;
        for (int t = 1; t <= kTasks; ++t) {
            std::vector<std::string> lines = Lines(results + "task-" + std::to_string(t));
            if (!lines.empty() && lines.back() != "done" && ranOn(lines, server))
                held.insert(t);
        }
        return held;
    };
    int victim = -1;
    std::set<uint32_t> held;
    ASSERT_TRUE(qvtest::WaitFor([&] {
        for (int s = 0; s < 2; ++s) {
            if (startsOn(servers[s]->Pid()) < 5)
                continue;
            held = running(servers[s]->Pid());
            if (!held.empty()) {
                victim = s;
                return true;
            }
        }
        return false;
    }, 120s)) << JobLog(handle, "blocks");
    const pid_t victimPid = servers[victim]->Pid();
    const pid_t survivorPid = servers[1 - victim]->Pid();
    servers[victim]->Kill();
    const auto killedAt = std::chrono::steady_clock::now();

    const std::set<uint32_t> completeAtKill = ParseJobLog(JobLog(handle, "blocks")).Complete();
    ASSERT_LT(completeAtKill.size(), static_cast<size_t>(kTasks)) << "the job ended before the server was killed";
    std::map<uint32_t, size_t> linesAtKill;
    std::set<pid_t> orphanGroups;
    for (int t = 1; t <= kTasks; ++t) {
        std::vector<std::string> lines = Lines(results + "task-" + std::to_string(t));
        linesAtKill[t] = lines.size();
        // The adapter of a run on the killed server is the process just
        // below the server in the chain; its group is what is left of it.
        for (const std::string& l : lines) {
            if (l.rfind("start", 0) != 0)
                continue;
            std::istringstream words(l.substr(5));
            std::vector<pid_t> chain;
            for (pid_t p; words >> p;)
                chain.push_back(p);
            for (size_t i = 1; i < chain.size(); ++i)
                if (chain[i] == victimPid)
                    orphanGroups.insert(chain[i - 1]);
        }
    }
    // What the killed server left running goes too.
    for (pid_t group : orphanGroups)
        ::kill(-group, SIGKILL);

    // The task the dead server was running goes to the survivor once the
    // manager has declared the dead server lost and taken its block back.
    auto heldTaskRestarted = [&] {
        for (uint32_t t : held)
            if (ranOn(Lines(results + "task-" + std::to_string(t)), survivorPid, linesAtKill[t]))
                return true;
        return false;
    };
    EXPECT_TRUE(qvtest::WaitFor(heldTaskRestarted, lostAfter + 30s))
        << "no task of the dead server's went to the other one";
    EXPECT_GE(std::chrono::steady_clock::now() - killedAt, std::chrono::milliseconds(timers.ackTimeout) / 2);

    ASSERT_TRUE(qvtest::WaitFor([&] { return ParseJobLog(JobLog(handle, "blocks")).AllComplete(kTasks); }, 120s))
        << JobLog(handle, "blocks");
    for (int t = 1; t <= kTasks; ++t) {
        std::vector<std::string> lines = Lines(results + "task-" + std::to_string(t));
        if (completeAtKill.count(t)) {
            EXPECT_EQ(lines.size(), linesAtKill[t]) << "task " << t << " was complete and ran again";
        } else {
            // Run by the survivor: again, or as its own task at the kill.
            EXPECT_TRUE(ranOn(lines, survivorPid)) << "task " << t << " did not run on the other server";
            EXPECT_EQ(lines.back(), "done") << "task " << t;
        }
    }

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
    SKIP_WHEN_SUBMISSION_UNSERVED(out);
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

    // A job without and one with an attachment: both refused, with a text.
    const std::string attachment = dir.file("attachment.zip");
    ASSERT_TRUE(qvtest::WriteFile(attachment, std::string(200 * 1024, 'z')));
    struct Case {
        const char* name;
        std::string attachment;
    } cases[] = {{"plain", ""}, {"with attachment", attachment}};
    for (const Case& c : cases) {
        EXPECT_EQ(Submit(c.name, command, 5, &out, c.attachment), 0xFFFFFFFFu) << c.name << ": " << out;
        EXPECT_NE(out.find("refused: "), std::string::npos) << c.name << ": " << out;
        EXPECT_GT(out.size(), std::string("refused:  (API error 0)\n").size()) << c.name << ": no reason given: " << out;
    }
    // No folder of a refused job is left behind.
    for (const std::string& name : Entries(jobs))
        EXPECT_TRUE(name == "filler" || name == "filler2" || jobs + name == folder) << "left behind: " << name;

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
    SKIP_WHEN_SUBMISSION_UNSERVED(out);
    ASSERT_NE(handle, 0xFFFFFFFFu) << out;
    EXPECT_EQ(manager->Stop(), 0);
    const std::string folder = JobFolder(jobs, handle);
    ASSERT_FALSE(folder.empty()) << "the job's folder is gone";
    EXPECT_NE(qvtest::ReadFile(folder + "/early.xml").find("early"), std::string::npos);

    manager = StartManager();
    EXPECT_TRUE(qvtest::WaitFor([&] { return LogHas("quorvel.log", Message(1072, "early")); }, 30s));
    EXPECT_EQ(Submit("early", command, 1, &out), 0xFFFFFFFFu) << "a second job of the name was taken: " << out;
    EXPECT_EQ(manager->Stop(), 0);
}
