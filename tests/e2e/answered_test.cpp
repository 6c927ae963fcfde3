// Answered means on disk, with the real manager and server as child
// processes: a "del job" or "del server" answered and at once followed by
// SIGKILL or SIGTERM is gone after the restart, from the listings and from
// disk; deletes and state changes of things that do not exist are refused
// by name; and a change whose write fails (its folder made read-only in the
// manager's own mount namespace) is refused with the cause, leaving what
// "get" answers and what is on disk as they were, and lands once the folder
// is writable again.
#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "controller_line.h"
#include "job_client.h"
#include "job_log.h"
#include "manager_fixture.h"
#include "nr_info.h"
#include "nr_lists.h"
#include "nr_srvgroup.h"
#include "programs_fixture.h"
#include "qv_parse.h"
#include "test_support.h"
#include "../vennic/vennic_netns.h"

using namespace std::chrono_literals;
using qve2e::Child;
using qve2e::JobClient;
using qve2e::MessageF;
using qve2e::Quote;

namespace {

std::string Reply(int code, int id)
{
    return std::to_string(code) + " " + MessageF(id);
}

// The handle of the one server registered under the folder (its
// registration file is named after it); empty while there is none.
std::string RegisteredServer(const std::string& servers)
{
    for (const std::string& e : qve2e::Entries(servers))
        if (e.size() == 20 && e.compare(16, 4, ".xml") == 0)
            return e.substr(0, 16);
    return "";
}

// Every file under a folder with its bytes, but the job logs (which take
// lines of their own meanwhile).
std::map<std::string, std::string> Snapshot(const std::string& folder)
{
    std::map<std::string, std::string> files;
    std::string listing;
    qvtest::RunCommand("cd " + Quote(folder) + " && find . -type f ! -name '*.log' | sort", &listing);
    size_t at = 0;
    while (at < listing.size()) {
        const size_t end = listing.find('\n', at);
        const std::string name = listing.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (!name.empty())
            files[name] = qvtest::ReadFile(folder + "/" + name);
        at = end == std::string::npos ? listing.size() : end + 1;
    }
    return files;
}

class AnsweredFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        root = dir.path() + "/root/";
        jobs = root + "Network/Jobs/";
        servers = root + "Network/Servers/";
        ASSERT_EQ(qvtest::RunCommand("mkdir -p " + Quote(root + "Network")), 0);
        mport = qvtest::TestPort(0);
        ASSERT_TRUE(qvtest::WriteFile(root + "Network/quorvel.xml",
                                      qve2e::Config(mport, qvtest::TestPort(1), "127.0.0.1")));
        ASSERT_TRUE(qve2e::LayServer(root, 0, ""));
    }

    // The manager in a mount namespace of its own, where a test makes
    // folders read-only; the line client holds queue control.
    void StartManager()
    {
        manager = std::make_unique<Child>(root, std::vector<std::string>{qve2e::kManager}, dir.file("manager.out"), [] {
            if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
                ::_exit(125);
        });
        ASSERT_TRUE(qve2e::WaitAccepting(mport)) << qvtest::ReadFile(dir.file("manager.out"));
        line = std::make_unique<qvmgr::LineClient>();
        ASSERT_TRUE(qve2e::ConnectAsController(*line, mport, "answered"));
    }

    // The manager signalled at once, and reaped.
    void Signal(int signal)
    {
        ::kill(manager->Pid(), signal);
        if (signal == SIGKILL)
            manager->Kill();
        else
            EXPECT_EQ(manager->Stop(), 0);
        manager.reset();
        line.reset();
    }

    std::string Ask(const std::string& request)
    {
        EXPECT_TRUE(line->Send(request + "\r\n"));
        return line->ReadLine();
    }

    // What a "get" answers: its data, or its reply line when it has none.
    std::string Get(const std::string& request)
    {
        const std::string head = Ask(request);
        if (head.size() < 5 || (head.compare(0, 4, "251 ") != 0 && head.compare(0, 4, "252 ") != 0))
            return head;
        return head.substr(0, 4) + line->ReadBytes(std::stoul(head.substr(4)));
    }

    // Runs `command` in the manager's mount namespace.
    bool InManager(const std::string& command)
    {
        return qvtest::RunCommand("nsenter -t " + std::to_string(manager->Pid()) + " -m -- " + command) == 0;
    }
    // `folder` bound over itself, read-only, in the manager's namespace
    // (its job logs, bound over themselves first, stay writable).
    bool ReadOnly(const std::string& folder, const std::vector<std::string>& writable = {})
    {
        for (const std::string& file : writable)
            if (!InManager("mount --bind " + Quote(file) + " " + Quote(file)))
                return false;
        return InManager("mount --rbind " + Quote(folder) + " " + Quote(folder)) &&
               InManager("mount -o remount,bind,ro " + Quote(folder));
    }
    bool Writable(const std::string& folder, const std::vector<std::string>& writable = {})
    {
        bool ok = InManager("umount -R " + Quote(folder));
        for (const std::string& file : writable)
            ok = InManager("umount " + Quote(file)) && ok;
        return ok;
    }

    // Registers a server once and keeps its registration files, so that each
    // trial can lay them out again: a server record of a server that is not
    // running, whose link is lost.
    void RegisterServer()
    {
        Child server(root, {qve2e::kServer}, dir.file("server.out"));
        ASSERT_TRUE(qvtest::WaitFor([&] { return !(mac = RegisteredServer(servers)).empty(); }, 30s))
            << qvtest::ReadFile(dir.file("server.out"));
        ASSERT_TRUE(qvtest::WaitFor([&] { return !qvtest::ReadFile(servers + mac + ".minfo").empty(); }, 30s));
        EXPECT_EQ(server.Stop(), 0);
        ASSERT_EQ(qvtest::RunCommand("mkdir -p " + Quote(dir.file("saved")) + " && cp " + Quote(servers + mac) +
                                     ".xml " + Quote(servers + mac) + ".minfo " + Quote(dir.file("saved"))),
                  0);
    }
    void LayOutServer()
    {
        ASSERT_EQ(qvtest::RunCommand("cp " + Quote(dir.file("saved")) + "/* " + Quote(servers)), 0);
    }

    bool JobListed(unsigned int handle)
    {
        JobClient client(mport);
        nrCJobList list;
        EXPECT_TRUE(client.Connected() && client.Api()->GetJobList(list)) << client.LastError();
        return list.FindJob(handle) >= 0;
    }
    bool ServerListed()
    {
        JobClient client(mport);
        nrCServerList list;
        EXPECT_TRUE(client.Connected() && client.Api()->GetServerList(list)) << client.LastError();
        tag_GMAC tag{};
        gStringCondensed2Mac(mac.c_str(), &tag);
        return list.FindServer(tag) >= 0;
    }
    // A folder or a registration file of the thing deleted, or one set
    // aside for removal, left on disk.
    std::string LeftOnDisk(unsigned int handle)
    {
        std::string left;
        if (!qve2e::JobFolder(jobs, handle).empty())
            left += " job folder";
        for (const std::string& e : qve2e::Entries(jobs))
            if (e.rfind(".removed-", 0) == 0)
                left += " " + e;
        for (const std::string& e : qve2e::Entries(servers))
            if (e.rfind(mac, 0) == 0)
                left += " " + e;
        return left;
    }

    qvtest::ScratchDir dir{"answered", qve2e::JobAccount()};
    std::string root, jobs, servers, mac;
    int mport = 0;
    std::unique_ptr<Child> manager;
    std::unique_ptr<qvmgr::LineClient> line;
};

class AnsweredChangesNetns : public AnsweredFixture {};

}  // namespace

// The cases below run again inside network and mount namespaces of their
// own (loopback up, a private /var/tmp): nothing the manager, its node
// server or the server send leaves them.
TEST(AnsweredChanges, InNamespaces)
{
    vnetns::ExpectPassesInNamespace("AnsweredChangesNetns.*",
                                    std::string("mount -t tmpfs tmpfs /var/tmp && ") + vnetns::loopbackSetup());
}

// The delete is answered only once it is on disk: whichever of the two
// deletes comes last, the signal that follows its answer at once (a kill,
// or a stop) finds nothing of the job or the server left to bring back.
TEST_F(AnsweredChangesNetns, DeletesAnsweredJustBeforeAStopStayDeleted)
{
    VENNIC_NAMESPACE_ONLY();
    StartManager();
    RegisterServer();
    Signal(SIGTERM);
    for (const int signal : {SIGKILL, SIGTERM}) {
        for (int trial = 0; trial < 3; ++trial) {
            SCOPED_TRACE(std::string(signal == SIGKILL ? "SIGKILL" : "SIGTERM") + ", trial " + std::to_string(trial));
            LayOutServer();
            StartManager();
            unsigned int handle;
            {
                JobClient client(mport);
                ASSERT_TRUE(client.Connected());
                handle = client.Submit("gone-" + std::to_string(signal) + "-" + std::to_string(trial), "/bin/true", 1);
                ASSERT_NE(handle, 0xFFFFFFFFu) << client.LastError();
            }
            const std::string delJob = "del job " + std::to_string(handle);
            const std::string delServer = "del server " + mac;
            const bool jobLast = trial % 2 == 0;
            EXPECT_EQ(Ask(jobLast ? delServer : delJob), Reply(200, 1254));
            EXPECT_EQ(Ask(jobLast ? delJob : delServer), Reply(200, 1254));
            Signal(signal);

            StartManager();
            EXPECT_FALSE(JobListed(handle));
            EXPECT_FALSE(ServerListed());
            EXPECT_EQ(LeftOnDisk(handle), "");
            Signal(SIGTERM);
        }
    }
}

// Deletes and changes of a job or a server that does not exist are refused
// with the message that names it, and change nothing.
TEST_F(AnsweredChangesNetns, ChangesOfMissingThingsAreRefusedByName)
{
    VENNIC_NAMESPACE_ONLY();
    StartManager();
    const struct {
        const char* request;
        int code;
        int id;
    } cases[] = {
        {"del job 987654321", 404, 1293},
        {"set jobstate 987654321 1", 404, 1293},
        {"set jobstate 987654321 0", 404, 1293},
        {"set jobflags 987654321 8", 404, 1293},
        {"set jobdescr 987654321 gone", 404, 1293},
        {"set jobsrvcount 987654321 2", 404, 1293},
        {"set jobpriority 987654321 2", 404, 1293},
        {"new jobstate 987654321", 404, 1293},
        {"set resettask 987654321 1", 404, 1293},
        {"del server 0A0B0C0D0E0F0999", 404, 1289},
        {"set srvindex 0A0B0C0D0E0F0999", 404, 1289},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        EXPECT_EQ(Ask(c.request), Reply(c.code, c.id));
    }
    EXPECT_EQ(Ask("get jobcount"), "200 0");
    EXPECT_TRUE(qve2e::Entries(jobs).empty());
}

// Each kind of change with a write that fails in its middle (the folder it
// writes made read-only): refused with its cause; what "get" answers of
// the job or the server, and the files on disk, as they were; once the
// folder is writable again the same change lands.
TEST_F(AnsweredChangesNetns, AChangeWhoseWriteFailsLeavesMemoryAndDiskAsTheyWere)
{
    VENNIC_NAMESPACE_ONLY();
    StartManager();
    RegisterServer();
    unsigned int handle, other;
    {
        JobClient client(mport);
        ASSERT_TRUE(client.Connected());
        handle = client.Submit("kept", "/bin/true", 3);
        other = client.Submit("waited-for", "/bin/true", 1);
        ASSERT_NE(handle, 0xFFFFFFFFu) << client.LastError();
        ASSERT_NE(other, 0xFFFFFFFFu) << client.LastError();
    }
    const std::string h = std::to_string(handle);
    const std::string o = std::to_string(other);
    // Suspended, so that no task runs meanwhile.
    ASSERT_EQ(Ask("set jobstate " + h + " 1"), Reply(200, 1254));
    ASSERT_EQ(Ask("new jobdepend " + h + " " + o), Reply(200, 1254));
    const std::string folder = qve2e::JobFolder(jobs, handle);
    ASSERT_FALSE(folder.empty());
    const std::string description = folder + "/kept.xml";
    const std::string jobLog = folder + "/kept.log";
    const std::string network = root + "Network";
    const std::string serversFolder = servers.substr(0, servers.size() - 1);
    const std::string jobsFolder = jobs.substr(0, jobs.size() - 1);
    const std::string regFile = servers + mac + ".xml";

    // A job document with five tasks instead of three: its table is made anew.
    const std::string fetched = Get("get job " + h);
    ASSERT_EQ(fetched.compare(0, 4, "251 "), 0) << fetched;
    std::string fiveTasks = fetched.substr(4);
    const size_t count = fiveTasks.find("<NumberTasks>3</NumberTasks>");
    ASSERT_NE(count, std::string::npos);
    fiveTasks.replace(count, 28, "<NumberTasks>5</NumberTasks>");
    fiveTasks.push_back('\0');
    // One task name record: the task's position (u32, host order), then its
    // name in 132 bytes.
    std::string names(136, '\0');
    const uint32_t first = 1;
    std::memcpy(&names[0], &first, sizeof first);
    std::memcpy(&names[4], "first", 5);
    const auto upload = [&](const std::string& request, const std::string& bytes) {
        if (!line->Send(request + "\r\n") || line->ReadLine().compare(0, 4, "250 ") != 0 || !line->Send(bytes))
            return std::string("(no upload)");
        return line->ReadLine();
    };
    tag_QvlSrvSchedule nights{};
    for (uint32_t& day : nights.Days)
        day = 0x00FF0000u;
    nrCServerSchedule scheduleDocument;
    ASSERT_TRUE(scheduleDocument.Save(nights));
    const std::string schedule = qve2e::UploadText(scheduleDocument);
    ASSERT_FALSE(schedule.empty());

    const std::string jobRefused = "500 " + MessageF(1763, "kept", description.c_str(), std::strerror(EROFS));
    std::string serverName;
    {
        JobClient client(mport);
        nrCServerList list;
        ASSERT_TRUE(client.Api()->GetServerList(list) && list.Count() == 1);
        serverName = list[0].Name;
    }
    struct Case {
        const char* name;
        std::string readOnly;                // the folder made read-only
        std::function<std::string()> send;   // the change; its reply line
        std::string refused;
        std::string taken;
    };
    const Case cases[] = {
        {"set job: a new task table", folder, [&] { return upload("set job " + std::to_string(fiveTasks.size()) + " 0", fiveTasks); },
         jobRefused, Reply(201, 1254)},
        {"set taskname", folder, [&] { return upload("set taskname 136 " + h, names); }, Reply(500, 1508),
         Reply(201, 1254)},
        {"new jobstate: a restart", folder, [&] { return Ask("new jobstate " + h); }, jobRefused, Reply(200, 1254)},
        {"del jobdepend", folder, [&] { return Ask("del jobdepend " + h + " " + o); }, jobRefused, Reply(200, 1254)},
        {"set srvschedule", serversFolder,
         [&] { return upload("set srvschedule " + std::to_string(schedule.size()) + " " + mac, schedule); },
         "500 " + MessageF(1764, serverName.c_str(), regFile.c_str(), std::strerror(EROFS)), Reply(201, 1254)},
        {"set serverdescr", serversFolder, [&] { return Ask("set serverdescr " + mac + " night shift"); },
         Reply(500, 1511), Reply(200, 1254)},
        {"del server", serversFolder, [&] { return Ask("del server " + mac); },
         "500 " + MessageF(1791, serverName.c_str(), regFile.c_str(), std::strerror(EROFS)), Reply(200, 1254)},
        {"del job", jobsFolder, [&] { return Ask("del job " + h); },
         "500 " + MessageF(1790, "kept", folder.c_str(), std::strerror(EROFS)), Reply(200, 1254)},
    };
    // What "get" answers of the job and the server (empty once gone).
    const auto memory = [&] {
        return Get("get job " + h) + "|" + Get("get jobcount") + "|" + Get("get jobstate " + h) + "|" +
               Get("get taskname " + h) + "|" + Get("get server " + mac) + "|" + Get("get srvcount") + "|" +
               Get("get srvmilist " + mac);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::string> logs = c.readOnly == folder ? std::vector<std::string>{jobLog}
                                                                   : std::vector<std::string>{};
        ASSERT_TRUE(ReadOnly(c.readOnly, logs));
        const std::string memoryBefore = memory();
        const auto jobsBefore = Snapshot(jobsFolder);
        const auto serversBefore = Snapshot(serversFolder);
        {
            JobClient client(mport);
            qve2e::TaskStates states;
            ASSERT_TRUE(client.States(handle, states));
            EXPECT_EQ(states.size(), 3u);
        }
        EXPECT_EQ(c.send(), c.refused);
        EXPECT_EQ(memory(), memoryBefore);
        EXPECT_EQ(Snapshot(jobsFolder), jobsBefore);
        EXPECT_EQ(Snapshot(serversFolder), serversBefore);
        {
            JobClient client(mport);
            qve2e::TaskStates states;
            ASSERT_TRUE(client.States(handle, states));
            EXPECT_EQ(states.size(), 3u) << "the task table changed";
        }

        ASSERT_TRUE(Writable(c.readOnly, logs));
        EXPECT_EQ(c.send(), c.taken);
        EXPECT_NE(memory(), memoryBefore);
        if (std::string(c.name) == "set job: a new task table") {
            // Taken: five waiting tasks, and three again for the cases after.
            JobClient client(mport);
            qve2e::TaskStates states;
            ASSERT_TRUE(client.States(handle, states));
            EXPECT_EQ(states.size(), 5u);
            std::string three = Get("get job " + h).substr(4);
            three.replace(three.find("<NumberTasks>5</NumberTasks>"), 28, "<NumberTasks>3</NumberTasks>");
            three.push_back('\0');
            ASSERT_EQ(upload("set job " + std::to_string(three.size()) + " 0", three), Reply(201, 1254));
        }
        if (std::string(c.name) == "new jobstate: a restart")
            ASSERT_EQ(Ask("set jobstate " + h + " 1"), Reply(200, 1254));
    }
    EXPECT_TRUE(qve2e::JobFolder(jobs, handle).empty());
    EXPECT_FALSE(qvtest::ReadFile(regFile).size() > 0);
}
