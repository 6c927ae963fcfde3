// A job's description replaced while the queue knows its tasks, with the
// real manager and server as child processes: a job sent back as it was
// fetched (over the manager port, and through the client library with an
// edit) runs none of its finished tasks again; uploads that would empty its
// table are refused with their reason; and a change that cannot be written
// is refused with the cause, leaving memory, job log and description as they
// were (the job's folder made read-only, its log still writable, in a mount
// namespace of the manager's own).
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "controller_line.h"
#include "g_zip.h"
#include "job_client.h"
#include "manager_fixture.h"
#include "nr_api_res.h"
#include "nr_info.h"
#include "nr_server.h"
#include "nr_srvgroup.h"
#include "qv_parse.h"
#include "programs_fixture.h"
#include "test_support.h"

using namespace std::chrono_literals;
using qve2e::Child;
using qve2e::JobClient;
using qve2e::Quote;

namespace {

template <class... Args>
std::string Message(int id, Args... args);
std::string Reply(int code, int id);

class JobReplace : public ::testing::Test {
protected:
    void SetUp() override
    {
        root = dir.path() + "/root/";
        ASSERT_EQ(qvtest::RunCommand("mkdir -p " + Quote(root + "Network")), 0);
        mport = qvtest::TestPort(0);
        ASSERT_TRUE(qvtest::WriteFile(root + "Network/quorvel.xml",
                                      qve2e::Config(mport, qvtest::TestPort(1), "127.0.0.1")));
        ASSERT_TRUE(qve2e::LayServer(root, 0, ""));
        ASSERT_TRUE(qve2e::OpenFolder(dir.file("out")));
    }

    void StartManager(const std::function<void()>& inChild = {})
    {
        manager = std::make_unique<Child>(root, std::vector<std::string>{qve2e::kManager}, dir.file("manager.out"),
                                          inChild);
        ASSERT_TRUE(qve2e::WaitAccepting(mport)) << qvtest::ReadFile(dir.file("manager.out"));
        ASSERT_TRUE(qve2e::ConnectAsController(line, mport, "replace"));
    }

    // One request line and its reply line.
    std::string Ask(const std::string& request)
    {
        EXPECT_TRUE(line.Send(request + "\r\n"));
        return line.ReadLine();
    }

    // "get job H" as the manager sends it: the bytes and whether they are in
    // the compressed form.
    bool Fetch(unsigned int handle, std::string& bytes, bool& compressed)
    {
        const std::string head = Ask("get job " + std::to_string(handle));
        if (head.size() < 5 || (head.compare(0, 4, "251 ") != 0 && head.compare(0, 4, "252 ") != 0))
            return false;
        compressed = head[2] == '2';
        const size_t count = std::stoul(head.substr(4));
        bytes = line.ReadBytes(count);
        return bytes.size() == count;
    }

    // The same bytes back with "set job"/"set zjob": the reply line.
    std::string SendBack(const std::string& bytes, bool compressed)
    {
        if (!line.Send(std::string("set ") + (compressed ? "zjob " : "job ") + std::to_string(bytes.size()) +
                       " 0\r\n"))
            return "(send failed)";
        const std::string ready = line.ReadLine();
        if (ready.compare(0, 4, "250 ") != 0)
            return "(no ready line) " + ready;
        if (!line.Send(bytes))
            return "(send failed)";
        return line.ReadLine();
    }

    // The plain text of a fetched job.
    static std::string Plain(const std::string& bytes, bool compressed)
    {
        if (!compressed)
            return bytes;
        g_Comp comp;
        std::string copy = bytes;
        if (!comp.Decompress(copy.data(), static_cast<unsigned int>(copy.size())))
            return "";
        return std::string(static_cast<const char*>(comp.Data()), comp.Length());
    }

    static std::string Replaced(std::string text, const std::string& from, const std::string& to)
    {
        const size_t at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        if (at != std::string::npos)
            text.replace(at, from.size(), to);
        return text;
    }

    // Lines each task wrote into its own file (task n: out/n).
    std::vector<std::string> Runs(int tasks)
    {
        std::vector<std::string> runs;
        for (int n = 1; n <= tasks; ++n)
            runs.push_back(qvtest::ReadFile(dir.file("out") + "/" + std::to_string(n)));
        return runs;
    }

    qvtest::ScratchDir dir{"replace", qve2e::JobAccount()};
    std::string root;
    int mport = 0;
    std::unique_ptr<Child> manager;
    qvmgr::LineClient line;
};

// The English text of a message with its arguments, as the manager answers.
template <class... Args>
std::string Message(int id, Args... args)
{
    return qve2e::MessageF(id, args...);
}

std::string Reply(int code, int id)
{
    return std::to_string(code) + " " + Message(id);
}

}  // namespace

TEST_F(JobReplace, AJobSentBackKeepsItsFinishedTasks)
{
    StartManager();
    Child server(root, {qve2e::kServer}, dir.file("server.out"));
    JobClient client(mport);
    ASSERT_TRUE(client.Connected());
    constexpr int kTasks = 6;
    const unsigned int handle =
        client.Submit("keep-progress", "/bin/sh -c \"echo x >> " + dir.file("out") + "/%tn\"", kTasks);
    ASSERT_NE(handle, 0xFFFFFFFFu) << client.LastError();
    const auto allDone = [](const qve2e::TaskStates& s) {
        return static_cast<int>(s.size()) == kTasks && qve2e::CountState(s, NR_TASK_COMPLETE) == kTasks;
    };
    qve2e::TaskStates states;
    ASSERT_TRUE(client.WaitStates(handle, allDone, 60s, &states)) << qvtest::ReadFile(dir.file("server.out"));
    const std::vector<std::string> once(kTasks, "x\n");
    ASSERT_TRUE(qvtest::WaitFor([&] { return Runs(kTasks) == once; }, 10s));

    // The very bytes fetched, sent back.
    std::string bytes;
    bool compressed = false;
    ASSERT_TRUE(Fetch(handle, bytes, compressed));
    EXPECT_EQ(SendBack(bytes, compressed), Reply(201, 1254));

    // Uploads that would leave the job without its tasks: refused, each with
    // its reason; one without rows keeps the table.
    const std::string text = Plain(bytes, compressed);
    ASSERT_NE(text.find("<NumberTasks>6</NumberTasks>"), std::string::npos);
    const size_t rows = text.find("<JobTasks>");
    ASSERT_NE(rows, std::string::npos);
    const std::string noRows = Replaced(text, text.substr(rows, text.find("</JobTasks>") + 11 - rows), "<JobTasks />");
    EXPECT_EQ(SendBack(noRows, false), Reply(201, 1254));
    EXPECT_EQ(SendBack(Replaced(text, "<NumberTasks>6</NumberTasks>", "<NumberTasks>0</NumberTasks>"), false),
              "500 " + Message(1760, 0, "keep-progress", kTasks));
    EXPECT_EQ(SendBack(Replaced(text, "<NumberTasks>6</NumberTasks>", "<NumberTasks>-3</NumberTasks>"), false),
              "500 " + Message(1760, -3, "keep-progress", kTasks));
    EXPECT_EQ(SendBack(Replaced(text, "<JobInfo>", "<JobInfoX>"), false), Reply(500, 1331));

    // The client library's road: fetched (with its rows as submitted, and
    // without a task table), the priority edited, sent back.
    for (const bool withTable : {true, false}) {
        SCOPED_TRACE(withTable ? "with a task table" : "without a task table");
        nrCJob2010 record;
        if (withTable)
            record.InitPluginData();
        ASSERT_TRUE(client.Api()->GetJob(handle, record)) << client.LastError();
        record.SetPriority(withTable ? 5 : 6);
        ASSERT_TRUE(record.Save());
        EXPECT_TRUE(client.Api()->SetJob(record, false)) << client.LastError();
    }

    // Nothing runs again: the table keeps its rows, complete, and no task
    // writes a second line (a task that waited again would be handed out to
    // the idle server within a few hundred milliseconds).
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    while (std::chrono::steady_clock::now() < deadline) {
        ASSERT_TRUE(client.States(handle, states));
        ASSERT_TRUE(allDone(states)) << qve2e::CountState(states, NR_TASK_COMPLETE) << " complete of "
                                     << states.size();
        ASSERT_EQ(Runs(kTasks), once);
        std::this_thread::sleep_for(200ms);
    }
    nrCJob2010 record;
    ASSERT_TRUE(client.Api()->GetJob(handle, record));
    EXPECT_EQ(record.Priority(), 6);
    EXPECT_EQ(record.Job()->NumberTasks, kTasks);
    EXPECT_TRUE(record.Complete());
    EXPECT_EQ(server.Stop(), 0);
}

// A suspended job whose server still runs the block it had (a suspension
// lets a block finish) takes an edit that keeps its table, as the web
// monitor's save does (suspend, send back, resume): the block's tasks count
// once and every task runs once. A replace that would make the table anew,
// or one of a job that is not suspended, is still refused while the block runs.
TEST_F(JobReplace, ASuspendedJobWhoseBlockStillRunsTakesAnEditAndRunsEachTaskOnce)
{
    StartManager();
    Child server(root, {qve2e::kServer}, dir.file("server.out"));
    JobClient client(mport);
    ASSERT_TRUE(client.Connected());
    constexpr int kTasks = 10;
    const unsigned int handle = client.Submit(
        "edit-running", "/bin/sh -c \"sleep 1; echo x >> " + dir.file("out") + "/%tn\"", kTasks);
    ASSERT_NE(handle, 0xFFFFFFFFu) << client.LastError();
    // The first tasks go out one by one, the rest as one block: with its
    // second task written, that block has some seconds still to run.
    const std::string fifth = dir.file("out") + "/5";
    ASSERT_TRUE(qvtest::WaitFor([&] { return !qvtest::ReadFile(fifth).empty(); }, 60s))
        << qvtest::ReadFile(dir.file("server.out"));
    ASSERT_TRUE(qvtest::ReadFile(dir.file("out") + "/" + std::to_string(kTasks)).empty()) << "the job ran too fast";

    std::string bytes;
    bool compressed = false;
    ASSERT_TRUE(Fetch(handle, bytes, compressed));
    const std::string text = Plain(bytes, compressed);
    EXPECT_EQ(SendBack(text, false), Reply(500, 1333)) << "a running job is not replaced";

    ASSERT_TRUE(client.Api()->SuspendJob(handle, true)) << client.LastError();
    EXPECT_EQ(SendBack(Replaced(text, "<NumberTasks>10</NumberTasks>", "<NumberTasks>12</NumberTasks>"), false),
              Reply(500, 1333));
    nrCJob2010 record;
    record.InitPluginData();
    ASSERT_TRUE(client.Api()->GetJob(handle, record)) << client.LastError();
    record.SetPriority(7);
    ASSERT_TRUE(record.Save());
    EXPECT_TRUE(client.Api()->SetJob(record, false)) << client.LastError();
    EXPECT_TRUE(qvtest::ReadFile(dir.file("out") + "/" + std::to_string(kTasks)).empty())
        << "the block ended before the edit";
    ASSERT_TRUE(client.Api()->SuspendJob(handle, false)) << client.LastError();

    const auto allDone = [](const qve2e::TaskStates& s) {
        return static_cast<int>(s.size()) == kTasks && qve2e::CountState(s, NR_TASK_COMPLETE) == kTasks;
    };
    ASSERT_TRUE(client.WaitStates(handle, allDone, 90s)) << qvtest::ReadFile(dir.file("server.out"));
    // A task handed out twice would write a second line within a second.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(Runs(kTasks), std::vector<std::string>(kTasks, "x\n"));
    nrCJob2010 after;
    ASSERT_TRUE(client.Api()->GetJob(handle, after));
    EXPECT_EQ(after.Priority(), 7);
    EXPECT_EQ(server.Stop(), 0);
}

// The job's folder read-only (as a full disk or an immutable folder would
// refuse the write), its job log still writable: every change is refused
// with its cause and leaves the job as it was; once the folder is writable
// again the same change lands.
TEST_F(JobReplace, AChangeThatCannotBeWrittenIsRefusedAndChangesNothing)
{
    if (!qvtest::NamespacesAvailable("-m"))
        GTEST_SKIP() << "needs root and mount namespaces";
    StartManager([] {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            ::_exit(125);
    });
    JobClient client(mport);
    ASSERT_TRUE(client.Connected());
    const unsigned int handle = client.Submit("unwritten", "/bin/true", 3);
    ASSERT_NE(handle, 0xFFFFFFFFu) << client.LastError();
    ASSERT_TRUE(qvtest::WaitFor([&] { return client.State(handle).has_value(); }));

    // The job's folder and files, found by its description.
    std::string found;
    ASSERT_EQ(qvtest::RunCommand("grep -rl --include='*.xml' '<Name>unwritten</Name>' " + Quote(root) +
                                     " | head -1",
                                 &found),
              0);
    while (!found.empty() && found.back() == '\n')
        found.pop_back();
    ASSERT_FALSE(found.empty());
    const std::string description = found;
    const std::string folder = description.substr(0, description.rfind('/'));
    const std::string jobLog = description.substr(0, description.size() - 4) + ".log";

    // Sent back once while the folder is writable: the job log gets its
    // state block.
    std::string bytes;
    bool compressed = false;
    ASSERT_TRUE(Fetch(handle, bytes, compressed));
    const std::string text = Plain(bytes, compressed);
    ASSERT_EQ(SendBack(bytes, compressed), Reply(201, 1254));
    ASSERT_TRUE(qvtest::WaitFor([&] { return qvtest::ReadFile(jobLog).find("STA END") != std::string::npos; }))
        << jobLog;
    ASSERT_NE(text.find("<JobPriority>0</JobPriority>"), std::string::npos);
    const std::string edited = Replaced(text, "<JobPriority>0</JobPriority>", "<JobPriority>77</JobPriority>");

    // In the manager's namespace: the log bound over itself (writable), then
    // the folder bound over itself with its mounts and made read-only.
    const std::string ns = "nsenter -t " + std::to_string(manager->Pid()) + " -m -r -w -- ";
    ASSERT_EQ(qvtest::RunCommand(ns + "mount --bind " + Quote(jobLog) + " " + Quote(jobLog) + " && " + ns +
                                 "mount --rbind " + Quote(folder) + " " + Quote(folder) + " && " + ns +
                                 "mount -o remount,bind,ro " + Quote(folder)),
              0);
    const std::string descriptionBefore = qvtest::ReadFile(description);
    std::this_thread::sleep_for(300ms);   // the log writer's queue drained
    const std::string logBefore = qvtest::ReadFile(jobLog);

    const std::string refused =
        "500 " + Message(1763, "unwritten", description.c_str(), std::strerror(EROFS));
    EXPECT_EQ(SendBack(edited, false), refused);
    EXPECT_EQ(Ask("set jobpriority " + std::to_string(handle) + " 77"), refused);
    tag_NotifyData enabled{};
    enabled.Enabled = 1;
    nrCNotifyData alertDocument;
    ASSERT_TRUE(alertDocument.Save(enabled));
    const std::string alerts = qve2e::UploadText(alertDocument);
    ASSERT_FALSE(alerts.empty());
    if (line.Send("set jobalerts " + std::to_string(alerts.size()) + " " + std::to_string(handle) + "\r\n") &&
        line.ReadLine().compare(0, 4, "250 ") == 0 && line.Send(alerts))
        EXPECT_EQ(line.ReadLine(), refused);
    else
        ADD_FAILURE() << "no upload of the alerts";

    EXPECT_EQ(Ask("new jobdepend " + std::to_string(handle) + " " + std::to_string(handle)), refused);

    // Memory, job log and description as before.
    nrCJob2010 record;
    ASSERT_TRUE(client.Api()->GetJob(handle, record));
    EXPECT_EQ(record.Priority(), 0);
    EXPECT_EQ(record.Job()->Alerts.Enabled, 0u);
    EXPECT_EQ(record.Job()->DependCount, 0);
    EXPECT_EQ(qvtest::ReadFile(description), descriptionBefore);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(qvtest::ReadFile(jobLog), logBefore);

    // Writable again: the same change lands, on disk too.
    ASSERT_EQ(qvtest::RunCommand(ns + "umount -R " + Quote(folder)), 0);
    EXPECT_EQ(SendBack(edited, false), Reply(201, 1254));
    EXPECT_NE(qvtest::ReadFile(description).find("<JobPriority>77</JobPriority>"), std::string::npos);

    // The server groups, with the manager's folder read-only: refused, the
    // groups in use and on disk as they were.
    nrCServerGroupCollection groups;
    nrCServerGroup night;
    ASSERT_TRUE(groups.AddServerGroup("night-shift", night));
    CSimpleStream groupStream;
    groupStream.Init(4096);
    ASSERT_TRUE(groups.Save(groupStream));
    std::string groupText(groupStream.Data());
    groupText.push_back('\0');
    const auto sendGroups = [&] {
        if (!line.Send("set srvgroups " + std::to_string(groupText.size()) + "\r\n") ||
            line.ReadLine().compare(0, 4, "250 ") != 0 || !line.Send(groupText))
            return std::string("(no upload)");
        return line.ReadLine();
    };
    const std::string network = root + "Network";
    ASSERT_EQ(qvtest::RunCommand(ns + "mount --bind " + Quote(network) + " " + Quote(network) + " && " + ns +
                                 "mount -o remount,bind,ro " + Quote(network)),
              0);
    EXPECT_EQ(sendGroups(), "500 " + Message(1765, std::strerror(EROFS)));
    nrCServerGroupCollection inUse;
    ASSERT_TRUE(client.Api()->GetServerGroups(inUse));
    EXPECT_FALSE(inUse.HasServerGroup("night-shift"));
    ASSERT_EQ(qvtest::RunCommand(ns + "umount " + Quote(network)), 0);
    EXPECT_EQ(sendGroups(), Reply(201, 1254));
    ASSERT_TRUE(client.Api()->GetServerGroups(inUse));
    EXPECT_TRUE(inUse.HasServerGroup("night-shift"));
}

namespace {

// The handle of the one server registered under the root (its registration
// file is named after it); empty while there is none.
std::string RegisteredServer(const std::string& servers)
{
    std::string found;
    if (qvtest::RunCommand("ls " + Quote(servers) + " 2>/dev/null | grep -m1 '^[0-9A-F]\\{16\\}\\.xml$'", &found) !=
        0)
        return "";
    return found.size() >= 16 ? found.substr(0, 16) : "";
}

}  // namespace

// The changes a session hands to the main loop ("jobdescr", "jobflags",
// "jobsrvcount", "jobstate", "srvindex") and the servers of a job ("new
// jobserver", "del jobserver"), each sent while its folder is read-only:
// refused with the cause, memory, description, job log (and the server's
// file) as they were; then sent again once the folder is writable, and taken.
TEST_F(JobReplace, QueuedAndServerChangesThatCannotBeWrittenAreRefusedAndTakenLater)
{
    if (!qvtest::NamespacesAvailable("-m"))
        GTEST_SKIP() << "needs root and mount namespaces";
    StartManager([] {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            ::_exit(125);
    });
    JobClient client(mport);
    ASSERT_TRUE(client.Connected());
    const unsigned int handle = client.Submit("unwritten", "/bin/true", 3);
    ASSERT_NE(handle, 0xFFFFFFFFu) << client.LastError();
    const std::string h = std::to_string(handle);
    // Suspended before any server comes, so that none of its tasks runs.
    ASSERT_EQ(Ask("set jobstate " + h + " 1"), Reply(200, 1254));
    constexpr unsigned short kSuspended = 3;   // "get jobstate" of a suspended job
    std::optional<unsigned short> seen;
    ASSERT_TRUE(qvtest::WaitFor([&] { return (seen = client.State(handle)) == kSuspended; }))
        << "state " << (seen ? static_cast<int>(*seen) : -1) << "\n" << qvtest::ReadFile(root + "Network/quorvel.log");
    Child server(root, {qve2e::kServer}, dir.file("server.out"));
    const std::string servers = root + "Network/Servers/";
    std::string mac;
    ASSERT_TRUE(qvtest::WaitFor([&] { return !(mac = RegisteredServer(servers)).empty(); }, 30s))
        << qvtest::ReadFile(dir.file("server.out"));
    const std::string regFile = servers + mac + ".xml";
    std::string serverName;
    ASSERT_TRUE(qvtest::WaitFor([&] {
        nrCServer record(nullptr);
        bool read = record.OpenRead(regFile.c_str());
        record.Close();
        if (read && record.Load())
            serverName = record.Name();
        return !serverName.empty();
    }));

    std::string found;
    ASSERT_EQ(qvtest::RunCommand("grep -rl --include='*.xml' '<Name>unwritten</Name>' " + Quote(root + "Network/Jobs") +
                                     " | head -1",
                                 &found),
              0);
    while (!found.empty() && found.back() == '\n')
        found.pop_back();
    ASSERT_FALSE(found.empty());
    const std::string description = found;
    const std::string folder = description.substr(0, description.rfind('/'));
    const std::string jobLog = description.substr(0, description.size() - 4) + ".log";
    const std::string ns = "nsenter -t " + std::to_string(manager->Pid()) + " -m -r -w -- ";

    nrCJob2010 record;
    ASSERT_TRUE(client.Api()->GetJob(handle, record)) << client.LastError();
    const uint32_t flags = record.Job()->Flags;
    ASSERT_NE(flags & NRJOB_SUSPENDED, 0u);
    const std::string jobRefused = "500 " + Message(1763, "unwritten", description.c_str(), std::strerror(EROFS));
    const std::string serverRefused =
        "500 " + Message(1764, serverName.c_str(), regFile.c_str(), std::strerror(EROFS));

    // What a case looks at in memory, as a client reads it.
    const auto jobView = [&] {
        nrCJob2010 now;
        if (!client.Api()->GetJob(handle, now))
            return std::string("(no job)");
        std::string view = std::string(now.Description() ? now.Description() : "") + "|" +
                           std::to_string(now.Job()->Flags) + "|" + std::to_string(now.Servers().Count());
        for (int i = 0; i < now.Servers().Count(); ++i)
            view += now.Servers()[i].SrvActive ? "+" : "-";
        return view + "|" + Ask("get jobsrvcount " + h) + "|" + Ask("get jobstate " + h);
    };
    // The server's file, and which file it is (a write replaces it whole).
    const auto serverView = [&] {
        std::string inode;
        qvtest::RunCommand("stat -c %i " + Quote(regFile), &inode);
        return inode + "|" + qvtest::ReadFile(regFile);
    };

    struct Case {
        const char* name;
        std::string request;
        bool onServer;   // the servers' folder is made read-only, else the job's
        std::string refused;
        std::string taken;
    };
    const Case cases[] = {
        {"jobdescr", "set jobdescr " + h + " kept  on disk", false, jobRefused, Reply(200, 1254)},
        {"jobflags", "set jobflags " + h + " " + std::to_string(flags ^ NRJOB_IGNOREJOBSHARE), false, jobRefused,
         Reply(200, 1254)},
        {"jobsrvcount", "set jobsrvcount " + h + " 3", false, jobRefused, Reply(200, 1254)},
        {"new jobserver", "new jobserver " + h + " " + mac, false, jobRefused, Reply(200, 1254)},
        {"del jobserver", "del jobserver " + h + " " + mac, false, jobRefused, Reply(200, 1254)},
        {"srvindex", "set srvindex " + mac, true, serverRefused, Reply(200, 1254)},
        {"jobstate", "set jobstate " + h + " 0", false, jobRefused, Reply(200, 1254)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string target = c.onServer ? servers.substr(0, servers.size() - 1) : folder;
        // In the manager's namespace: the job log bound over itself (it
        // stays writable), then the folder bound over itself with its mounts
        // and made read-only.
        ASSERT_EQ(qvtest::RunCommand(ns + "mount --bind " + Quote(jobLog) + " " + Quote(jobLog) + " && " + ns +
                                     "mount --rbind " + Quote(target) + " " + Quote(target) + " && " + ns +
                                     "mount -o remount,bind,ro " + Quote(target)),
                  0);
        const std::string jobBefore = jobView();
        const std::string serverBefore = serverView();
        const std::string descriptionBefore = qvtest::ReadFile(description);
        std::this_thread::sleep_for(300ms);   // the log writer's queue drained
        const std::string logBefore = qvtest::ReadFile(jobLog);

        EXPECT_EQ(Ask(c.request), c.refused);
        EXPECT_EQ(jobView(), jobBefore);
        if (c.onServer)
            EXPECT_EQ(serverView(), serverBefore);
        EXPECT_EQ(qvtest::ReadFile(description), descriptionBefore);
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(qvtest::ReadFile(jobLog), logBefore);

        // Writable again: the same change lands.
        ASSERT_EQ(qvtest::RunCommand(ns + "umount -R " + Quote(target) + " && " + ns + "umount " + Quote(jobLog)),
                  0);
        EXPECT_EQ(Ask(c.request), c.taken);
        if (c.onServer)
            EXPECT_NE(serverView(), serverBefore);
        else
            EXPECT_NE(jobView(), jobBefore);
    }
    nrCJob2010 after;
    ASSERT_TRUE(client.Api()->GetJob(handle, after));
    EXPECT_STREQ(after.Description(), "kept  on disk");
    EXPECT_NE(qvtest::ReadFile(description).find("kept  on disk"), std::string::npos);
    EXPECT_FALSE(after.Suspended());
    EXPECT_EQ(Ask("get jobsrvcount " + h), "200 3");
}

// A server's record that could not be written when it changed (its tasks
// were counted while the servers' folder was read-only) stays to be written:
// once the folder is writable, the next save writes it.
TEST_F(JobReplace, AServerRecordThatCouldNotBeWrittenIsWrittenOnceItCan)
{
    if (!qvtest::NamespacesAvailable("-m"))
        GTEST_SKIP() << "needs root and mount namespaces";
    StartManager([] {
        // The servers' records are saved every second.
        ::setenv("QV_SAVE_SERVER_STATE_TIMEOUT", "1", 1);
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            ::_exit(125);
    });
    Child server(root, {qve2e::kServer}, dir.file("server.out"));
    const std::string servers = root + "Network/Servers";
    std::string mac;
    ASSERT_TRUE(qvtest::WaitFor([&] { return !(mac = RegisteredServer(servers)).empty(); }, 30s))
        << qvtest::ReadFile(dir.file("server.out"));
    const std::string regFile = servers + "/" + mac + ".xml";
    ASSERT_NE(qvtest::ReadFile(regFile).find("<TotalTasks>0</TotalTasks>"), std::string::npos);
    const std::string ns = "nsenter -t " + std::to_string(manager->Pid()) + " -m -r -w -- ";
    ASSERT_EQ(qvtest::RunCommand(ns + "mount --bind " + Quote(servers) + " " + Quote(servers) + " && " + ns +
                                 "mount -o remount,bind,ro " + Quote(servers)),
              0);

    JobClient client(mport);
    ASSERT_TRUE(client.Connected());
    constexpr int kTasks = 2;
    const unsigned int handle = client.Submit("counted", "/bin/true", kTasks);
    ASSERT_NE(handle, 0xFFFFFFFFu) << client.LastError();
    ASSERT_TRUE(client.WaitStates(
        handle, [](const qve2e::TaskStates& s) { return qve2e::CountState(s, NR_TASK_COMPLETE) == kTasks; }, 60s))
        << qvtest::ReadFile(dir.file("server.out"));
    // The save after the tasks was refused.
    const std::string log = root + "Network/quorvel.log";
    const std::string refused = Message(1115, "vm");
    const std::string refusedOpen = Message(1117, "vm");
    ASSERT_TRUE(qvtest::WaitFor(
        [&] {
            const std::string text = qvtest::ReadFile(log);
            return text.find(refused) != std::string::npos || text.find(refusedOpen) != std::string::npos;
        },
        10s))
        << log;
    EXPECT_NE(qvtest::ReadFile(regFile).find("<TotalTasks>0</TotalTasks>"), std::string::npos);

    ASSERT_EQ(qvtest::RunCommand(ns + "umount " + Quote(servers)), 0);
    EXPECT_TRUE(qvtest::WaitFor(
        [&] {
            return qvtest::ReadFile(regFile).find("<TotalTasks>" + std::to_string(kTasks) + "</TotalTasks>") !=
                   std::string::npos;
        },
        10s))
        << qvtest::ReadFile(regFile);
}
