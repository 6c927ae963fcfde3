// What a server does with the work it is given, on hosts of their own: a
// task's processes end with the server that started them, a task's log
// tells its owner how it ended, and a job's attachment is unpacked within
// the server's bounds.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "farm_fixture.h"

using namespace std::chrono_literals;

namespace {

// What /proc says of a process: whether it still runs (a zombie has
// ended), and its start time (so that a reused id is not taken for it).
struct ProcessSeen {
    bool running = false;
    unsigned long long started = 0;
};

ProcessSeen Look(pid_t pid)
{
    ProcessSeen seen;
    const std::string stat = qvtest::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return seen;
    std::istringstream fields(stat.substr(close + 2));
    std::vector<std::string> f;
    for (std::string word; fields >> word;)
        f.push_back(word);
    // After the name: state (3rd field of the line), ..., start time (22nd).
    if (f.size() < 20)
        return seen;
    seen.running = f[0] != "Z" && f[0] != "X";
    seen.started = std::stoull(f[19]);
    return seen;
}

pid_t ParentOf(pid_t pid)
{
    const std::string stat = qvtest::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return -1;
    std::istringstream fields(stat.substr(close + 2));
    std::string state;
    pid_t parent = -1;
    fields >> state >> parent;
    return parent;
}

class FarmServer : public qvfarm::FarmCase {
protected:
    // A task that records its host and process, starts a child in its own
    // process group and waits for it: 60 s on its first run, 1 s when it
    // runs again. Lines "start HOST PID", "child HOST PID", "done HOST".
    std::string LingeringTask(const std::string& job)
    {
        const std::string script = dir.file(job + ".sh");
        EXPECT_TRUE(qvtest::WriteFile(
            script, "#!/bin/sh\nf='" + results + job + "-'$1\nh=$(cat /proc/sys/kernel/hostname)\n"
                    "n=60; grep -q '^start' \"$f\" 2>/dev/null && n=1\n"
                    "echo \"start $h $$\" >> \"$f\"\nsleep $n &\necho \"child $h $!\" >> \"$f\"\nwait\n"
                    "echo \"done $h\" >> \"$f\"\n"));
        EXPECT_EQ(qvtest::RunCommand("chmod 755 " + qve2e::Quote(script)), 0);
        return script + " %tn";
    }
    // The word after `prefix` on the first line of a run file that starts
    // with it ("start HOST PID" -> HOST, and the pid).
    static bool Field(const std::vector<std::string>& lines, const std::string& prefix, std::string& host, pid_t& pid)
    {
        for (const std::string& line : lines) {
            std::istringstream words(line);
            std::string first;
            long id = -1;
            if (words >> first >> host >> id && first == prefix) {
                pid = static_cast<pid_t>(id);
                return true;
            }
        }
        return false;
    }
};

}  // namespace

// A server killed with SIGKILL in the middle of a task takes the task with
// it, the adapter and a child the task started too: nothing of it runs on
// while the manager gives the task to the other server (it used to run on to
// its end, on two hosts at once). The task's log says why it ended.
TEST_F(FarmServer, AServerKilledMidTaskEndsItsTaskAndWhatTheTaskStarted)
{
    const qve2e::LinkTimers timers{2000, 2, 1000};
    qvfarm::Host& mgr = ManagerHost("mgr", timers);
    std::map<std::string, qve2e::Child*> servers;
    std::map<std::string, qvfarm::Host*> hosts;
    for (const char* name : {"s1", "s2"})
        hosts[name] = &ServerHost(name, timers, qvfarm::Configured("mgr"));
    qvfarm::Host& client = ClientHost("client");
    ASSERT_EQ(farm->Failure(), "");
    StartManager(mgr);
    for (auto& [name, host] : hosts)
        servers[name] = &StartServer(*host);
    ASSERT_TRUE(AllRegistered(mgr, 2));

    std::string out;
    const unsigned int handle = Submit(client, mgr.address, "lingering", LingeringTask("lingering"), 1, &out);
    ASSERT_NE(handle, 0xFFFFFFFFu) << out;
    std::string host, childHost;
    pid_t task = -1, child = -1;
    ASSERT_TRUE(qvtest::WaitFor([&] { return Field(Runs(1, "lingering"), "child", childHost, child); }, 60s))
        << Tail(JobLog(mgr, handle, "lingering"));
    ASSERT_TRUE(Field(Runs(1, "lingering"), "start", host, task));
    ASSERT_EQ(servers.count(host), 1u) << host;
    const pid_t adapter = ParentOf(task);
    ASSERT_GT(adapter, 1);
    const std::map<pid_t, unsigned long long> processes = {
        {adapter, Look(adapter).started}, {task, Look(task).started}, {child, Look(child).started}};
    for (const auto& [pid, started] : processes)
        ASSERT_TRUE(Look(pid).running) << "process " << pid << " is not running before the kill";

    servers[host]->Kill();
    const auto ended = [&] {
        for (const auto& [pid, started] : processes) {
            const ProcessSeen now = Look(pid);
            if (now.running && now.started == started)
                return false;
        }
        return true;
    };
    ASSERT_TRUE(qvtest::WaitFor(ended, 10s)) << "the adapter, the task or its child still runs after its server was killed";
    // The manager has not even declared the server lost yet: the task has
    // not started anywhere else.
    EXPECT_EQ(StartsByHost(1, "lingering").size(), 1u);

    // The other server runs it to its end; it ended nowhere else.
    const std::string other = host == "s1" ? "s2" : "s1";
    ASSERT_TRUE(qvtest::WaitFor([&] { return qve2e::CountOf(Runs(1, "lingering"), "done") == 1; }, 60s))
        << Tail(JobLog(mgr, handle, "lingering"));
    const std::vector<std::string> runs = Runs(1, "lingering");
    EXPECT_EQ(qve2e::CountOf(runs, "start " + host), 1);
    EXPECT_EQ(qve2e::CountOf(runs, "done " + host), 0) << "the task ran on on the killed server";
    EXPECT_EQ(qve2e::CountOf(runs, "done " + other), 1);
    const std::string log = qvtest::ReadFile(hosts[host]->Network() + "Jobs/Task 1.log");
    EXPECT_NE(log.find("Task ended: killed: the server that ran it has ended after "), std::string::npos) << log;
}

// A task's log holds what the task printed and, last, how it ended and how
// long it ran; the job's account reads it, another account cannot (the
// server's own log, which used to be the only place of its output, is
// root's alone).
TEST_F(FarmServer, ATasksLogTellsItsOwnerWhatItPrintedAndHowItEnded)
{
    const qve2e::LinkTimers timers{2000, 2, 1000};
    qvfarm::Host& mgr = ManagerHost("mgr", timers);
    qvfarm::Host& s1 = ServerHost("s1", timers, qvfarm::Configured("mgr"));
    qvfarm::Host& client = ClientHost("client");
    ASSERT_EQ(farm->Failure(), "");
    StartManager(mgr);
    StartServer(s1);
    ASSERT_TRUE(AllRegistered(mgr, 1));

    const std::string script = dir.file("talk.sh");
    ASSERT_TRUE(qvtest::WriteFile(script, "#!/bin/sh\necho \"hello from task $1\"\necho \"a word on stderr\" >&2\n"
                                          "[ \"$1\" = 2 ] && exit 3\nexit 0\n"));
    ASSERT_EQ(qvtest::RunCommand("chmod 755 " + qve2e::Quote(script)), 0);
    std::string out;
    const unsigned int handle = Submit(client, mgr.address, "talk", script + " %tn", 2, &out);
    ASSERT_NE(handle, 0xFFFFFFFFu) << out;
    const std::string logs = s1.Network() + "Jobs/";
    const auto ended = [&](int task) {
        return qvtest::ReadFile(logs + "Task " + std::to_string(task) + ".log").find("Task ended: ") != std::string::npos;
    };
    ASSERT_TRUE(qvtest::WaitFor([&] { return ended(1) && ended(2); }, 60s)) << Tail(JobLog(mgr, handle, "talk"));

    const passwd* owner = ::getpwnam("nobody");
    ASSERT_NE(owner, nullptr);
    const std::string asOwner = "setpriv --reuid=" + std::to_string(owner->pw_uid) + " --regid=" +
                                std::to_string(owner->pw_gid) + " --clear-groups cat ";
    const std::string asOther = "setpriv --reuid=4242 --regid=4242 --clear-groups cat ";
    struct Case {
        int task;
        const char* ended;
    } cases[] = {{1, "exit status 0"}, {2, "exit status 3"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.task);
        const std::string path = logs + "Task " + std::to_string(c.task) + ".log";
        std::string read;
        ASSERT_EQ(farm->Run(s1, asOwner + qve2e::Quote(path), &read), 0) << read;
        const std::string calling = "Calling '" + script + " " + std::to_string(c.task) + "' from '";
        EXPECT_EQ(read.rfind(calling, 0), 0u) << read;
        const size_t printed = read.find("\nhello from task " + std::to_string(c.task) + "\na word on stderr\nTask ended: " +
                                         c.ended + " after ");
        EXPECT_NE(printed, std::string::npos) << read;
        EXPECT_EQ(read.back(), '\n') << read;
        std::string refused;
        EXPECT_NE(farm->Run(s1, asOther + qve2e::Quote(path), &refused), 0) << "another account read the log: " << refused;
    }
    // Why the task failed reaches the job, in the shell's words.
    ASSERT_TRUE(qvtest::WaitFor([&] { return JobLog(mgr, handle, "talk").find("Task 2: exit status 3") != std::string::npos; },
                                30s))
        << Tail(JobLog(mgr, handle, "talk"));
}

// An attachment that unpacks to far more than its size, one with many
// entries, and one larger than the room its server's work folder has are
// refused before anything is written, naming the bound; nothing of them
// stays on the server. A job refused for this server's bounds is refused in
// the answer to its next hand-off, and the manager offers it to this server
// no more (a refusal of the room is tried again, room may come free).
TEST_F(FarmServer, AnAttachmentIsUnpackedWithinTheServersBoundsOrNotAtAll)
{
    const qve2e::LinkTimers timers{2000, 2, 1000};
    // A server that failed on a job tries it again a second later.
    qvfarm::Host& mgr =
        ManagerHost("mgr", timers, "<ServerCoolOffTime>1000</ServerCoolOffTime><TimeBetweenRetries>1000</TimeBetweenRetries>");
    qvfarm::Host& s1 = ServerHost("s1", timers,
                                  qvfarm::Configured("mgr") +
                                      "<MaxUnpackedMiB>64</MaxUnpackedMiB><MaxUnpackedEntries>50</MaxUnpackedEntries>");
    qvfarm::Host& client = ClientHost("client");
    ASSERT_EQ(farm->Failure(), "");
    // The work folder is a file system of 16 MiB of its own.
    const std::string work = s1.Network() + "ServerJob";
    ASSERT_EQ(farm->Run(s1, "mkdir -p " + qve2e::Quote(work) + " && mount -t tmpfs -o size=16m qvwork " + qve2e::Quote(work)),
              0);

    // Zeros, stored as deflated zip entries (a few hundred bytes per MiB).
    const std::string maker = dir.file("zips.py");
    ASSERT_TRUE(qvtest::WriteFile(maker, R"PY(
import sys, zipfile
out = sys.argv[1]
def zeros(name, mib):
    with zipfile.ZipFile(out + "/" + name + ".zip", "w", zipfile.ZIP_DEFLATED) as z:
        with z.open("zeros.bin", "w") as f:
            for _ in range(mib):
                f.write(b"\0" * (1 << 20))
zeros("bomb", 200)
zeros("filler", 40)
with zipfile.ZipFile(out + "/many.zip", "w", zipfile.ZIP_DEFLATED) as z:
    for i in range(200):
        z.writestr("entry-%03d.txt" % i, b"x")
)PY"));
    const std::string zips = dir.file("zips");
    ASSERT_TRUE(qve2e::OpenFolder(zips));
    ASSERT_EQ(qvtest::RunCommand("python3 " + qve2e::Quote(maker) + " " + qve2e::Quote(zips)), 0);
    ASSERT_LT(qvtest::ReadFile(zips + "/bomb.zip").size(), 1u << 20);

    StartManager(mgr);
    StartServer(s1);
    ASSERT_TRUE(AllRegistered(mgr, 1));

    struct Case {
        const char* name;
        const char* bound;        // named in the job's log
        bool remembered;          // refused in the answer to the next hand-off
    } cases[] = {
        {"bomb", "MaxUnpackedMiB", true},
        {"many", "MaxUnpackedEntries", true},
        {"filler", "the work folder has", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string unpacked = qve2e::Message(1436, work + "/" + c.name + ".zip");
        const int unpackFailures = LogCount(s1, "quorvelServer.log", unpacked);
        std::string out;
        const unsigned int handle = Submit(client, mgr.address, c.name, "true", 1, &out, zips + "/" + c.name + ".zip");
        ASSERT_NE(handle, 0xFFFFFFFFu) << out;
        ASSERT_TRUE(qvtest::WaitFor([&] { return LogCount(s1, "quorvelServer.log", unpacked) > unpackFailures; }, 60s))
            << Tail(qvtest::ReadFile(s1.Network() + "quorvelServer.log"));
        // Nothing of the archive is left: not its files, not itself.
        for (const std::string& name : qve2e::Entries(work))
            EXPECT_TRUE((name.size() > 4 && name.compare(name.size() - 4, 4, ".xml") == 0) ||
                        name.find(".details") != std::string::npos)
                << "left in the work folder: " << name;
        std::string used;
        farm->Run(s1, "df -k --output=used " + qve2e::Quote(work) + " | tail -1", &used);
        EXPECT_LT(std::stol(used), 1024) << "KiB still used in the work folder";
        ASSERT_TRUE(qvtest::WaitFor([&] { return JobLog(mgr, handle, c.name).find(c.bound) != std::string::npos; }, 30s))
            << Tail(JobLog(mgr, handle, c.name));

        if (!c.remembered)
            continue;
        // The next hand-off is refused in its answer, and it is the last.
        const std::string sending = qve2e::Message(1155, c.name);
        const auto handOffs = [&] { return LogCount(mgr, "quorvel.log", sending.substr(0, sending.find(" to server"))); };
        ASSERT_TRUE(qvtest::WaitFor([&] { return handOffs() >= 2; }, 30s)) << Tail(qvtest::ReadFile(mgr.Network() + "quorvel.log"));
        std::this_thread::sleep_for(6s);
        EXPECT_EQ(handOffs(), 2) << Tail(qvtest::ReadFile(mgr.Network() + "quorvel.log"));
        EXPECT_EQ(LogCount(s1, "quorvelServer.log", unpacked), unpackFailures + 1) << "the archive came again";
    }
    farm->Run(s1, "umount " + qve2e::Quote(work));
    StopAll();
}
