// The monitor's job and server tables: loading, lookups by index and by
// handle, the hand-out of full jobs, server error texts and the server
// status rules against a scripted API; then a monitor attached to the real
// manager core that must show what the manager shows while another client
// changes the queue, and a job held while updates are paused.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <typeinfo>

#include "fake_server.h"
#include "manager_fixture.h"
#include "mgrapi_script.h"
#include "monitor_fake_api.h"
#include "nr_api_listener.h"
#include "nr_api_log.h"
#include "nr_api_mgr.h"
#include "nr_lists.h"
#include "nr_mgr.h"
#include "nr_path.h"
#include "nr_plugin.h"
#include "g_udp.h"
#include "test_support.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace qvmon;
using namespace std::chrono_literals;

namespace {

const tag_GMAC S1 = Tag(0x01);
const tag_GMAC S2 = Tag(0x02);
const tag_GMAC S3 = Tag(0x03);

// Collects what GlobalLog writes while no system log exists.
class LogCapture : public nrSysLogCB {
public:
    LogCapture() { QV_SetDefaultLoggerCB(this); }
    ~LogCapture() override { QV_SetDefaultLoggerCB(nullptr); }
    int Message(unsigned int level, char* text) override
    {
        std::lock_guard<std::mutex> hold(m_lock);
        lines.push_back(std::to_string(level) + " " + text);
        return 0;
    }
    void ShutDown() override {}
    bool Has(const std::string& line)
    {
        std::lock_guard<std::mutex> hold(m_lock);
        for (auto& l : lines)
            if (l == line)
                return true;
        return false;
    }
    std::vector<std::string> lines;

private:
    std::mutex m_lock;
};

class MonitorTables : public ::testing::Test {
protected:
    void SetUp() override
    {
        api.AddJob(10, JOBSTATE_NOTSTARTED, "ten");
        api.AddJob(12, JOBSTATE_ACTIVE, "twelve");
        api.AddJob(31, JOBSTATE_SUSPENDED, "thirty-one");
        api.AddJobServer(12, S1, true);
        api.AddServer(S1, "alpha", 1);
        api.AddServer(S2, "beta", 2, 12);
    }
    MonitorProbe& Loaded()
    {
        EXPECT_TRUE(mon.InitMonitor());
        return mon;
    }

    FakeApi api;
    RecordingCallBack client;
    MonitorProbe mon{&api, nullptr, &client};
};

TEST_F(MonitorTables, LoadsBothTablesInTheManagersOrder)
{
    Loaded();
    ASSERT_EQ(mon.JobCount(), 3);
    const unsigned int handles[] = {10, 12, 31};
    const char* names[] = {"ten", "twelve", "thirty-one"};
    const unsigned short states[] = {1, 2, 3};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(mon.JobHandle(i), handles[i]);
        EXPECT_EQ(mon.FindJob(handles[i]), i);
        QVString::CStr name;
        ASSERT_TRUE(mon.JobName(i, name));
        EXPECT_STREQ(name.Data(), names[i]);
        EXPECT_EQ(mon.GetJobState(i), states[i]);
        EXPECT_EQ(mon.GetJobState(handles[i]), states[i]);
        tag_XmlJob data;
        ASSERT_TRUE(mon.GetJobData(handles[i], data));
        EXPECT_EQ(data.JobHandle, handles[i]);
        nrCJobInfo info;
        ASSERT_TRUE(mon.GetJobInfo(i, info));
        EXPECT_STREQ(info.Name(), names[i]);
    }
    EXPECT_EQ(mon.ServerCount(), 2);
    QVString::CStr name;
    ASSERT_TRUE(mon.ServerName(S2, name));
    EXPECT_STREQ(name.Data(), "beta");
    EXPECT_EQ(mon.FindServer(S2), 1);
    EXPECT_TRUE(nrMatchServers(mon.ServerHandle(0), S1));
}

TEST_F(MonitorTables, AHandleListThatCannotBeReadLeavesEmptyTables)
{
    api.listOk = false;
    EXPECT_FALSE(mon.InitMonitor());
    EXPECT_TRUE(mon.Loaded());
    EXPECT_EQ(mon.JobCount(), 0);
    EXPECT_EQ(api.serverBases, 0) << "the server table is not loaded after a failed job table";
    EXPECT_EQ(mon.ServerCount(), 0);
}

TEST_F(MonitorTables, AJobWhoseSummaryCannotBeReadIsLeftOut)
{
    api.summaryFails = {12};
    Loaded();
    EXPECT_EQ(mon.Order(), (std::vector<unsigned int>{10, 31}));
}

TEST_F(MonitorTables, IndexesOutOfRangeAndUnknownHandles)
{
    LogCapture log;
    Loaded();
    EXPECT_EQ(mon.GetJobState(-1), 0);
    EXPECT_TRUE(log.Has("1 Unable to load the job -1, because it is out of range (3)\n"));
    EXPECT_EQ(mon.JobHandle(3), 0xFFFFFFFFu);
    EXPECT_EQ(mon.JobHandle(-1), 0xFFFFFFFFu);
    EXPECT_EQ(mon.FindJob(99u), -1);
    QVString::CStr name("kept");
    EXPECT_FALSE(mon.JobName(99u, name));
    EXPECT_STREQ(name.Data(), "kept");
    EXPECT_FALSE(mon.JobName(3, name));
    EXPECT_EQ(mon.LockAndGetJob(99u), nullptr);
    EXPECT_EQ(api.pauses, api.resumes) << "a failed hand-out leaves no pause";
    tag_XmlJob data;
    EXPECT_FALSE(mon.GetJobData(99u, data));
    EXPECT_EQ(mon.AverageTime(7), 0);
    EXPECT_EQ(mon.FailedServers(99u), 0);
    tag_GMAC zero{};
    EXPECT_TRUE(nrMatchServers(mon.ServerHandle(-1), zero));
    EXPECT_TRUE(nrMatchServers(mon.ServerHandle(2), zero));
    EXPECT_EQ(mon.GetServerStatus(S3), 0);
    EXPECT_FALSE(mon.ServerName(S3, name));
}

TEST_F(MonitorTables, AFullJobIsFetchedOnceAndHandedOutUntilReleased)
{
    Loaded();
    nrCJob* first = mon.LockAndGetJob(12u);
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(first->Name(), "twelve");
    EXPECT_NE(first->Tasks(), nullptr) << "the full job carries its task table";
    EXPECT_EQ(api.pauseCount, 1);
    mon.UnlockAccess();
    nrCJob* second = mon.LockAndGetJob(1);
    EXPECT_EQ(second, first);
    mon.UnlockAccess();
    EXPECT_EQ(api.fullJobs, 1);
    EXPECT_EQ(api.metas, 1);
    EXPECT_EQ(api.names, 1);
    EXPECT_EQ(api.pauseCount, 0);

    // An update that outdates it makes the next hand-out fetch it again.
    char text[] = "12 5 100";
    mon.UpdateSpecific(22, text);
    ASSERT_NE(mon.LockAndGetJob(12u), nullptr);
    mon.UnlockAccess();
    EXPECT_EQ(api.fullJobs, 2);
}

TEST_F(MonitorTables, NoHandOutWithoutAManager)
{
    Loaded();
    api.connected = false;
    EXPECT_EQ(mon.LockAndGetJob(12u), nullptr);
    EXPECT_EQ(api.pauses, 0);
    QVString::CStr text("old");
    EXPECT_FALSE(mon.ServerError(12u, S1, text));
    EXPECT_EQ(text.Length(), 0);
    // The tables still answer.
    EXPECT_EQ(mon.JobCount(), 3);
}

TEST_F(MonitorTables, AJobWhoseTaskStateCannotBeReadIsNotHandedOut)
{
    Loaded();
    api.metaOk = false;
    EXPECT_EQ(mon.LockAndGetJob(12u), nullptr);
    EXPECT_EQ(api.pauseCount, 0) << "updates resume at once";
    EXPECT_TRUE(mon.Row(12)->Refresh);
    EXPECT_EQ(mon.Row(12)->Job, nullptr);
    // The next use of the row reads the summary again.
    int summaries = api.summaries;
    tag_XmlJob data;
    EXPECT_TRUE(mon.GetJobData(12u, data));
    EXPECT_EQ(api.summaries, summaries + 1);
}

TEST_F(MonitorTables, AHandedOutJobOutlivesReloadsRefreshesAndDeletes)
{
    Loaded();
    nrCJob* held = mon.LockAndGetJob(12u);
    ASSERT_NE(held, nullptr);

    // Another thread's lookups and reloads and the updates the listener may
    // still deliver must not free the held object.
    char ten[] = "12";
    mon.UpdateSpecific(10, ten);   // refresh: the next lookup replaces the row's job
    tag_XmlJob data;
    ASSERT_TRUE(mon.GetJobData(12u, data));
    ASSERT_TRUE(mon.InitMonitor());
    mon.UpdateSpecific(8, ten);
    EXPECT_EQ(mon.FindJob(12u), -1);

    EXPECT_STREQ(held->Name(), "twelve");
    EXPECT_EQ(held->Job()->JobHandle, 12u);
    mon.UnlockAccess();
}

TEST_F(MonitorTables, HandleFormsNeverAnswerForAnotherJob)
{
    // Jobs come and go at the front of the table while another thread reads
    // by handle: every answer must be the asked job's or a miss.
    for (unsigned int h = 100; h < 110; ++h)
        api.AddJob(h, JOBSTATE_NOTSTARTED, ("job-" + std::to_string(h)).c_str());
    Loaded();
    std::atomic<bool> stop{false};
    std::thread churn([&] {
        char text[16];
        // Rows ahead of job 31 leave and come back, shifting its index.
        for (int i = 0; i < 300 && !stop; ++i) {
            unsigned int h = (i % 2) ? 10 : 12;
            std::snprintf(text, sizeof text, "%u", h);
            mon.UpdateSpecific(8, text);
            mon.UpdateSpecific(9, text);
        }
        stop = true;
    });
    int wrong = 0;
    while (!stop) {
        QVString::CStr name;
        if (mon.JobName(31u, name) && std::string(name.Data()) != "thirty-one")
            ++wrong;
        tag_XmlJob data;
        if (mon.GetJobData(31u, data) && data.JobHandle != 31u)
            ++wrong;
    }
    churn.join();
    EXPECT_EQ(wrong, 0);
}

TEST_F(MonitorTables, ServerErrorTexts)
{
    tag_nrSrvMsgList e1{}, e2{};
    e1.Handle = S1;
    std::snprintf(e1.Msg, sizeof e1.Msg, "disk full");
    e2.Handle = S2;
    std::memset(e2.Msg, 'y', sizeof e2.Msg);   // no terminator in its field
    api.errorLists[12] = {e1, e2};
    api.AddJobServer(12, S2, true);
    api.AddJobServer(12, S3, false);
    Loaded();

    QVString::CStr text;
    EXPECT_FALSE(mon.ServerError(12u, S3, text)) << "the server did not fail on the job";
    EXPECT_EQ(api.errorListAsks + api.errorAsks, 0);
    ASSERT_TRUE(mon.ServerError(12u, S1, text));
    EXPECT_STREQ(text.Data(), "disk full");
    ASSERT_TRUE(mon.ServerError(1, S2, text));
    EXPECT_EQ(std::string(text.Data()), std::string(256, 'y'));
    EXPECT_EQ(api.errorListAsks, 1) << "the list is read once";
}

TEST_F(MonitorTables, FailedServersCountActiveServersThatFailed)
{
    api.AddJobServer(12, S2, false);
    tagQvlJobServer gone{};
    gone.SrvHandle = S3;
    gone.SrvActive = false;
    gone.SrvRTFailed = true;
    api.jobs[12].servers.push_back(gone);
    Loaded();
    EXPECT_EQ(mon.FailedServers(12u), 1);
    EXPECT_EQ(mon.FailedServers(0), 0);
}

// A plug-in manager whose one plug-in makes job objects of its own class.
class PluginJob : public nrCJob2 {};
class JobPlugin : public nrPlugin {
public:
    nrCJob* GeneralJob() override
    {
        nrCJob* job = new PluginJob();
        job->InitPluginData();
        return job;
    }
};
class OnePluginManager : public nrPluginManager {
public:
    bool Init(nrSystemPath*) override { return true; }
    int Enum(int, NRAPI_DESCRIPTOR*) override { return -1; }
    int Count() override { return 1; }
    nrPlugin* CreateInstance(nrXml&) override { return nullptr; }
    nrPlugin* CreateInstance(const char*) override { return nullptr; }
    nrPlugin* CreateInstance(NRAPI_DESCRIPTOR*) override { return nullptr; }
    nrPlugin* CreateInstance(const char* name, unsigned int) override
    {
        return std::string(name) == "Special" ? new JobPlugin() : nullptr;
    }
    void DestroyInstance(nrPlugin* plugin) override { delete plugin; }
    void SetServerType(int) override {}
};

TEST_F(MonitorTables, PreparedJobsTakeTheClassOfTheirVersionOrPlugin)
{
    OnePluginManager plugins;
    MonitorProbe withPlugins(&api, &plugins, nullptr);
    struct Version {
        int32_t version;
        const std::type_info& type;
    };
    const Version versions[] = {
        {229, typeid(nrCJob)},    {-1, typeid(nrCJob)},    {230, typeid(nrCJob2)},
        {300, typeid(nrCJob3)},   {2009, typeid(nrCJob3)}, {2010, typeid(nrCJob2010)},
        {4000, typeid(nrCJob2010)},
    };
    for (const Version& v : versions) {
        SCOPED_TRACE(v.version);
        nrCJob received;
        ASSERT_TRUE(api.Fill(12, received));
        received.Job()->Version = static_cast<uint32_t>(v.version);
        std::unique_ptr<nrCJob> job(withPlugins.PrepareJob(received));
        ASSERT_NE(job, nullptr);
        EXPECT_TRUE(typeid(*job) == v.type) << typeid(*job).name();
        EXPECT_EQ(job->GetApi(), &api);
    }
    std::snprintf(api.jobs[12].record.PlugName, kJobTextSize, "Special");
    nrCJob received;
    ASSERT_TRUE(api.Fill(12, received));
    std::unique_ptr<nrCJob> job(withPlugins.PrepareJob(received));
    ASSERT_NE(job, nullptr);
    EXPECT_TRUE(typeid(*job) == typeid(PluginJob));
}

// ---- server table -------------------------------------------------------------------

TEST_F(MonitorTables, ServerStatusFollowsScheduleAndJobTable)
{
    api.AddServer(S3, "gamma", 2, 77);   // active on a job the table lacks
    Loaded();
    EXPECT_EQ(mon.GetServerStatus(S1), 1);
    EXPECT_EQ(mon.GetServerStatus(S2), 2);
    EXPECT_EQ(mon.GetServerStatus(S3), 3);

    // A schedule that allows no hour makes the busy server suspended.
    tag_nrServer* rec = mon.Record(S2);
    std::memset(rec->ServerSchedule.Days, 0, sizeof rec->ServerSchedule.Days);
    EXPECT_EQ(mon.GetServerStatus(1), 4);
}

TEST_F(MonitorTables, ServersAreCopiedWithOrWithoutTheirPlugins)
{
    api.serverPlugins[TagText(S1)] = {"CmdLine", "Render"};
    Loaded();

    nrCServer byIndex;
    NRAPI_DESCRIPTOR own;
    nrSetDescriptor(own, "Own", 1);
    byIndex.AddPlugin(own);
    ASSERT_TRUE(mon.GetServer(0, byIndex));
    EXPECT_STREQ(byIndex.Name(), "alpha");
    EXPECT_EQ(byIndex.PluginCount(), 3) << "the caller's plug-ins stay, the row's are appended";

    nrCServer byHandle;
    ASSERT_TRUE(mon.GetServer(S1, byHandle));
    EXPECT_STREQ(byHandle.Name(), "alpha");
    EXPECT_EQ(byHandle.PluginCount(), 0);

    // An older layout goes through the document.
    nrCServer older;
    older.Server()->Version = 299;
    ASSERT_TRUE(mon.GetServer(0, older));
    EXPECT_STREQ(older.Name(), "alpha");
    EXPECT_EQ(older.Server()->Version, kServerRecordVersion);

    tag_nrServer data;
    ASSERT_TRUE(mon.GetServerData(S2, data));
    EXPECT_EQ(data.CurrentJob, 12u);
    EXPECT_FALSE(mon.GetServerData(5, data));
}

TEST_F(MonitorTables, AServerWithoutARowIsFetchedOnceAndKept)
{
    Loaded();
    api.AddServer(S3, "gamma", 1);
    int fetches = api.serverFetches;
    nrCServer record;
    ASSERT_TRUE(mon.GetServer(S3, record));
    EXPECT_EQ(mon.ServerCount(), 3);
    ASSERT_TRUE(mon.GetServer(S3, record));
    EXPECT_EQ(api.serverFetches, fetches + 1);
    nrCServer none;
    EXPECT_FALSE(mon.GetServer(Tag(0x44), none));
    EXPECT_EQ(mon.ServerCount(), 3);
}

TEST_F(MonitorTables, ModuleListsAreAskedForOnceWhileTheyHaveEntries)
{
    api.moduleCount = 2;
    Loaded();
    nrCModuleInfoList list;
    ASSERT_TRUE(mon.GetServerModInfo(S1, list));
    EXPECT_EQ(list.Count(), 2);
    ASSERT_TRUE(mon.GetServerModInfo(0, list));
    EXPECT_EQ(list.Count(), 2) << "the caller's list is replaced";
    EXPECT_EQ(api.moduleAsks, 1);
    char tag[17];
    std::snprintf(tag, sizeof tag, "%s", TagText(S1).c_str());
    mon.UpdateSpecific(25, tag);
    ASSERT_TRUE(mon.GetServerModInfo(S1, list));
    EXPECT_EQ(api.moduleAsks, 2) << "a reloaded server has an empty list";

    EXPECT_FALSE(mon.GetServerModInfo(9, list));
    EXPECT_EQ(list.Count(), 0);

    api.moduleCount = 0;
    EXPECT_FALSE(mon.GetManagerModInfo(list));
    api.moduleCount = 1;
    ASSERT_TRUE(mon.GetManagerModInfo(list));
    ASSERT_TRUE(mon.GetManagerModInfo(list));
    EXPECT_EQ(list.Count(), 1);
    EXPECT_EQ(api.mgrModuleAsks, 2) << "an empty list is asked for again, a filled one not";
}

TEST_F(MonitorTables, ServersAreNotReloadedWithoutAConnection)
{
    Loaded();
    api.connected = false;
    api.servers.clear();
    EXPECT_FALSE(mon.InitMonitor());
    EXPECT_EQ(mon.ServerCount(), 2);
}

TEST_F(MonitorTables, CallbacksArePassedOnUnchanged)
{
    char host[] = "client.example";
    mon.ManagerDown();
    mon.Update();
    mon.QueryControl(host);
    mon.QueueControl(host);
    mon.Panic();
    mon.GrantControl(host);
    mon.DenyControl(host);
    const std::vector<std::string> expected = {
        "ManagerDown", "Update", "QueryControl client.example", "QueueControl client.example",
        "Panic", "GrantControl client.example", "DenyControl client.example"};
    EXPECT_EQ(client.events, expected);
    MonitorProbe alone(&api, nullptr, nullptr);
    alone.ManagerDown();
    alone.UpdateSpecific(2, host);
}

// ---- through a real update listener ----------------------------------------------------------

// The tables come from the scripted API; the updates come as real datagrams
// through the update listener of an API object connected to a scripted
// manager, which the monitor pauses while a job is out.
class MonitorWithListener : public MonitorTables {
protected:
    void SetUp() override
    {
        MonitorTables::SetUp();
        api.AddJob(40, JOBSTATE_NOTSTARTED, "forty");
        api.order.pop_back();   // the manager lists it only later
        char host[] = "127.0.0.1";
        ASSERT_TRUE(real.Connect(script.ShortPort(), nullptr, nullptr, host, true))
            << real.GetLastErrorMsg();
        ASSERT_NE(real.Listener(), nullptr);
        ASSERT_NE(real.Listener()->getServer(), nullptr);
        port = real.Listener()->getServer()->Port();
        api.listener = &real;
        real.SetCallBack(&mon);
        sender = ::socket(AF_INET, SOCK_DGRAM, 0);
        ASSERT_GE(sender, 0);
    }
    void TearDown() override
    {
        real.Disconnect(true);
        if (sender >= 0)
            ::close(sender);
    }

    // One client update datagram: code big-endian, then the text (which may
    // fill the data area without a NUL).
    void Send(unsigned int code, const std::string& text)
    {
        unsigned char data[240] = {};
        data[0] = static_cast<unsigned char>(code >> 24);
        data[1] = static_cast<unsigned char>(code >> 16);
        data[2] = static_cast<unsigned char>(code >> 8);
        data[3] = static_cast<unsigned char>(code);
        std::memcpy(data + 4, text.data(), std::min<size_t>(text.size(), 236));
        const unsigned char tag[8] = {};
        std::string bytes = qvfake::EncodeDatagram(0x47757311u, tag, data, sizeof data);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::sendto(sender, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to),
                           sizeof to),
                  static_cast<ssize_t>(bytes.size()));
    }

    mgrscript::ScriptedManager script{{}};
    nrManagerApiImp real;
    unsigned short port = 0;
    int sender = -1;
};

TEST_F(MonitorWithListener, UpdatesWhileAJobIsOutAreHeldThenAppliedInArrivalOrder)
{
    Loaded();
    Send(14, "10 3");
    ASSERT_TRUE(qvtest::WaitFor([&] { return client.delivered.load() == 1; }));
    EXPECT_EQ(mon.Row(10)->State, 3) << "delivered at once while nothing is out";

    nrCJob* held = mon.LockAndGetJob(12u);
    ASSERT_NE(held, nullptr);
    EXPECT_TRUE(real.IsPaused());

    api.order.emplace_back(40, JOBSTATE_NOTSTARTED);
    const std::vector<std::pair<unsigned int, std::string>> sent = {
        {14, "31 3"}, {9, "40"}, {8, "12"}, {14, "31 1"}, {24, TagText(S1)},
        {8, "99" + std::string(234, '9')},   // fills the area without a NUL
    };
    for (const auto& u : sent)
        Send(u.first, u.second);
    ASSERT_TRUE(qvtest::WaitFor([&] { return real.Listener()->HeldCount() == 6; }));

    // Nothing was applied or passed on; the held job is whole.
    EXPECT_EQ(client.updates.size(), 1u);
    EXPECT_EQ(mon.Order(), (std::vector<unsigned int>{10, 12, 31}));
    EXPECT_EQ(mon.Row(31)->State, JOBSTATE_SUSPENDED);
    EXPECT_STREQ(held->Name(), "twelve");

    mon.UnlockAccess();
    EXPECT_FALSE(real.IsPaused());
    // Applied on this thread, inside UnlockAccess, in the order they came.
    ASSERT_EQ(client.updates.size(), 1u + sent.size());
    for (size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(client.updates[1 + i].code, sent[i].first);
        EXPECT_EQ(client.updates[1 + i].text, sent[i].second.substr(0, 236));
    }
    EXPECT_EQ(mon.Order(), (std::vector<unsigned int>{10, 31, 40}));
    EXPECT_EQ(mon.Row(31)->State, JOBSTATE_NOTSTARTED) << "the later state wins";
    EXPECT_EQ(mon.Record(S1)->CurStatus, 0u);
}

// ---- against the real manager core ---------------------------------------------------------

// Records updates under a lock: they come on the listener's thread.
class ThreadCallBack : public nrApiCallBack {
public:
    void UpdateSpecific(unsigned int code, char* text) override
    {
        std::lock_guard<std::mutex> hold(lock);
        seen.push_back(std::to_string(code) + " " + std::string(text, strnlen(text, 236)));
    }
    std::vector<std::string> Seen()
    {
        std::lock_guard<std::mutex> hold(lock);
        return seen;
    }
    std::mutex lock;
    std::vector<std::string> seen;
};

class MonitorOnManager : public ::testing::Test {
protected:
    void SetUp() override
    {
        mgr = std::make_unique<qvmgr::ManagerFixture>();
        ASSERT_TRUE(mgr->Start());
        // Each case starts without servers left by an earlier one.
        std::string dir = mgr->Manager()->SystemPath()->Regdir();
        std::string out;
        qvtest::RunCommand("ls '" + dir + "' 2>/dev/null", &out);
        if (!out.empty()) {
            ASSERT_GE(mgr->Stop(), 0);
            qvtest::RunCommand("rm -f '" + dir + "'*");
            mgr = std::make_unique<qvmgr::ManagerFixture>();
            ASSERT_TRUE(mgr->Start());
        }
        char host[] = "127.0.0.1";
        monitorApi.SetCallBack(&monitor);
        ASSERT_TRUE(monitorApi.Connect(static_cast<short>(mgr->Port()), nullptr, nullptr, host, true))
            << Text(monitorApi.GetLastErrorMsg());
        ASSERT_TRUE(other.Connect(static_cast<short>(mgr->Port()), nullptr, nullptr, host, false));
        ASSERT_TRUE(other.RequestControl(true));
    }
    void TearDown() override
    {
        monitorApi.Disconnect(false);
        other.Disconnect(false);
        if (mgr) {
            EXPECT_GE(mgr->Stop(), 0);
        }
    }

    static std::string Text(const char* t) { return t ? t : "(null)"; }

    unsigned int Submit(const std::string& name)
    {
        nrCJob job;
        tag_XmlJob* j = job.Job();
        std::snprintf(j->Name, sizeof j->Name, "%s", name.c_str());
        std::snprintf(j->PlugName, sizeof j->PlugName, "%s", "TestPlugin");
        // A submitter sends the task rows with the count; the manager has
        // no task state to hand out for a job without them.
        j->NumberTasks = 3;
        job.InitPluginData();
        for (uint32_t n = 1; n <= 3; ++n) {
            tagJOBTASKS task{};
            task.Task = n;
            EXPECT_TRUE(job.Tasks()->AddTask(&task));
        }
        EXPECT_TRUE(job.Save());
        unsigned int handle = other.SubmitJob(job, nullptr);
        EXPECT_NE(handle, 0xFFFFFFFFu) << Text(other.GetLastErrorMsg());
        // The manager answers a submission before its main loop puts the job
        // into the queue; the cases go on once it is listed, so that a view
        // compared with the manager's cannot agree before the job is there.
        EXPECT_TRUE(Listed(handle)) << "job " << name << " is not listed";
        return handle;
    }

    // True once the manager lists the job.
    bool Listed(unsigned int handle)
    {
        return qvtest::WaitFor(
            [&] {
                nrCJobhList list;
                return other.GetJobhList(list) && list.FindJob(handle) >= 0;
            },
            30s);
    }

    // Handles with states and names as the manager lists them, and as the
    // monitor shows them.
    std::string ManagerView()
    {
        nrCJobhList list;
        if (!other.GetJobhList(list))
            return "(no list)";
        std::string out;
        for (int i = 0; i < list.Count(); ++i) {
            nrCJobInfo info;
            std::string name = other.GetJobInfo(list[i].Handle, info) ? info.Name() : "?";
            out += std::to_string(list[i].Handle) + ":" + std::to_string(list[i].State) + ":" + name + " ";
        }
        return out;
    }
    std::string MonitorView()
    {
        std::string out;
        for (int i = 0; i < monitor.JobCount(); ++i) {
            QVString::CStr name;
            monitor.JobName(i, name);
            out += std::to_string(monitor.JobHandle(i)) + ":" + std::to_string(monitor.GetJobState(i)) +
                   ":" + name.Data() + " ";
        }
        return out;
    }
    // Waits until the monitor shows what the manager shows.
    bool Agree()
    {
        bool same = qvtest::WaitFor([&] { return MonitorView() == ManagerView(); }, 10s);
        if (!same)
            ADD_FAILURE() << "manager: " << ManagerView() << "\nmonitor: " << MonitorView();
        return same;
    }

    std::unique_ptr<qvmgr::ManagerFixture> mgr;
    nrManagerApiImp monitorApi;
    nrManagerApiImp other;
    ThreadCallBack client;
    nrCMonitorImp monitor{&monitorApi, nullptr, &client};
};

// The table comes from one job table request: its rows hold what each job's
// summary holds of the table's fields, and whatever needs more (the server
// list, the summary itself) reads that job's summary.
TEST_F(MonitorOnManager, TheJobTableHoldsWhatTheSummariesHold)
{
    const unsigned int a = Submit("table a");
    const unsigned int b = Submit("table b");
    ASSERT_TRUE(other.SetJobPriority(b, -3));
    ASSERT_TRUE(other.SuspendJob(a, true));

    // The suspension goes through the manager's change queue: the table
    // shows it once the queue has taken it.
    std::vector<tag_QvlJobTable> rows;
    ASSERT_TRUE(qvtest::WaitFor([&] {
        rows.clear();
        return monitorApi.GetJobTable(rows) && rows.size() == 2u && rows[1].State == JOBSTATE_SUSPENDED;
    })) << Text(monitorApi.GetLastErrorMsg());
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].Handle, b);   // the queue's order
    EXPECT_EQ(rows[1].Handle, a);
    EXPECT_EQ(rows[1].State, JOBSTATE_SUSPENDED);

    ASSERT_TRUE(monitor.InitMonitor());
    ASSERT_EQ(monitor.JobCount(), 2);
    for (int i = 0; i < 2; ++i) {
        const unsigned int handle = monitor.JobHandle(i);
        SCOPED_TRACE(handle);
        EXPECT_EQ(handle, rows[static_cast<size_t>(i)].Handle);
        nrCJobInfo info;
        ASSERT_TRUE(other.GetJobInfo(handle, info));
        const tag_XmlJob& want = *info.Job();
        tag_XmlJob got{};
        ASSERT_TRUE(monitor.GetJobData(i, got));
        EXPECT_STREQ(got.Name, want.Name);
        EXPECT_STREQ(got.UnicodeName, want.Name);
        EXPECT_STREQ(got.Description, want.Description);
        EXPECT_STREQ(got.User, want.User);
        EXPECT_STREQ(got.Computer, want.Computer);
        EXPECT_STREQ(got.PlugName, want.PlugName);
        EXPECT_EQ(got.JobHandle, want.JobHandle);
        EXPECT_EQ(got.Version, want.Version);
        EXPECT_EQ(got.Flags, want.Flags);
        EXPECT_EQ(got.JobPriority, want.JobPriority);
        EXPECT_EQ(got.NumberTasks, want.NumberTasks);
        EXPECT_EQ(got.ServerCount, want.ServerCount);
        EXPECT_EQ(got.DependCount, want.DependCount);
        EXPECT_EQ(got.PlugVersion, want.PlugVersion);
        EXPECT_EQ(std::memcmp(&got.Submitted, &want.Submitted, sizeof got.Submitted), 0);
        EXPECT_EQ(std::memcmp(&got.Started, &want.Started, sizeof got.Started), 0);
        EXPECT_EQ(monitor.FailedServers(i), 0);
        // The summary itself is read for the one who asks for it.
        nrCJobInfo summary;
        ASSERT_TRUE(monitor.GetJobInfo(i, summary));
        EXPECT_STREQ(summary.Name(), info.Name());
    }
    EXPECT_EQ(monitor.GetJobState(a), JOBSTATE_SUSPENDED);
}

// A monitor for one job holds that job alone, and none for a handle the
// manager does not know.
TEST_F(MonitorOnManager, AMonitorForOneJobHoldsThatJobAlone)
{
    Submit("one a");
    const unsigned int b = Submit("one b");
    ASSERT_TRUE(monitor.InitMonitorForJob(b));
    ASSERT_EQ(monitor.JobCount(), 1);
    EXPECT_EQ(monitor.JobHandle(0), b);
    nrCJob* job = monitor.LockAndGetJob(b);
    ASSERT_NE(job, nullptr);
    EXPECT_STREQ(job->Name(), "one b");
    monitor.UnlockAccess();
    ASSERT_TRUE(monitor.InitMonitorForJob(0x7FFFFFF0u));
    EXPECT_EQ(monitor.JobCount(), 0);
}

TEST_F(MonitorOnManager, FollowsJobsAndServersAnotherClientChanges)
{
    unsigned int a = Submit("monitored a");
    ASSERT_TRUE(monitor.InitMonitor());
    EXPECT_EQ(monitor.JobCount(), 1);
    ASSERT_TRUE(Agree());

    unsigned int b = Submit("monitored b");
    unsigned int c = Submit("monitored c");
    ASSERT_TRUE(Agree());
    EXPECT_EQ(monitor.FindJob(b), 1);

    ASSERT_TRUE(other.SuspendJob(b, true));
    ASSERT_TRUE(qvtest::WaitFor([&] { return monitor.GetJobState(b) == JOBSTATE_SUSPENDED; }));
    ASSERT_TRUE(Agree());

    // A priority change reorders the queue.
    ASSERT_TRUE(other.SetJobPriority(c, -10)) << Text(other.GetLastErrorMsg());
    ASSERT_TRUE(Agree());
    EXPECT_EQ(monitor.JobHandle(0), c);

    ASSERT_TRUE(other.DeleteJob(a));
    ASSERT_TRUE(qvtest::WaitFor([&] { return monitor.FindJob(a) < 0; }));
    ASSERT_TRUE(Agree());

    // A server registers, and is removed again. Short link timers, so that
    // the manager soon loses a server that falls silent.
    TimeSettings& timers = mgr->Manager()->GetTimeSettings();
    timers.AckTimeout = 300;
    timers.AckRetries = 2;
    timers.FastTimeout = 200;
    qvfake::FakeServerOptions options;
    qvfake::FakeServer fake(options);
    ASSERT_TRUE(fake.Start());
    ASSERT_TRUE(fake.Register(mgr->Port()));
    tag_GMAC tag;
    std::memcpy(&tag, options.tag, 8);
    ASSERT_TRUE(qvtest::WaitFor([&] { return monitor.FindServer(tag) >= 0; }))
        << "servers: " << monitor.ServerCount();
    QVString::CStr name;
    ASSERT_TRUE(monitor.ServerName(tag, name));
    EXPECT_STREQ(name.Data(), options.name.c_str());
    nrCServerList servers;
    ASSERT_TRUE(other.GetServerList(servers));
    EXPECT_EQ(monitor.ServerCount(), servers.Count());

    // The manager deletes only a server it has lost contact with: the
    // server falls silent, the monitor hears it is dead, then it is deleted.
    fake.SetSilent(true);
    const std::string dead = "24 " + qvfake::TagText(options.tag);
    ASSERT_TRUE(qvtest::WaitFor(
        [&] {
            for (const std::string& update : client.Seen())
                if (update == dead)
                    return true;
            return false;
        },
        10s));
    EXPECT_EQ(monitor.GetServerStatus(tag), 0) << "a dead server is shown absent";
    EXPECT_GE(monitor.FindServer(tag), 0);
    ASSERT_TRUE(other.DeleteServer(tag));
    EXPECT_TRUE(qvtest::WaitFor([&] { return monitor.FindServer(tag) < 0; }));
    fake.Stop();
    ASSERT_TRUE(other.GetServerList(servers));
    EXPECT_EQ(monitor.ServerCount(), servers.Count());
    ASSERT_TRUE(Agree());
}

TEST_F(MonitorOnManager, UpdatesHeldWhileAJobIsOutApplyInOrderAfterwards)
{
    unsigned int a = Submit("held a");
    unsigned int b = Submit("held b");
    ASSERT_TRUE(monitor.InitMonitor());
    ASSERT_TRUE(Agree());

    nrCJob* held = monitor.LockAndGetJob(a);
    ASSERT_NE(held, nullptr) << Text(monitorApi.GetLastErrorMsg());
    EXPECT_TRUE(monitorApi.IsPaused());
    size_t before = client.Seen().size();

    // Meanwhile the other client suspends b and resumes it again, adds a job
    // and deletes the held one.
    ASSERT_TRUE(other.SuspendJob(b, true));
    ASSERT_TRUE(qvtest::WaitFor([&] {
        unsigned short s = 0;
        return other.GetJobState(b, &s) && s == JOBSTATE_SUSPENDED;
    }));
    ASSERT_TRUE(other.SuspendJob(b, false));
    unsigned int c = Submit("held c");
    ASSERT_TRUE(other.DeleteJob(a));
    ASSERT_TRUE(qvtest::WaitFor([&] {
        nrCJobhList list;
        return other.GetJobhList(list) && list.FindJob(a) < 0;
    }));
    g_sleepimp(300);   // let the last datagrams arrive at the listener

    // Nothing reached the monitor or its client; the held job is intact.
    EXPECT_EQ(client.Seen().size(), before);
    EXPECT_EQ(monitor.FindJob(c), -1);
    EXPECT_GE(monitor.FindJob(a), 0);
    EXPECT_STREQ(held->Name(), "held a");

    monitor.UnlockAccess();
    EXPECT_FALSE(monitorApi.IsPaused());
    // Delivered on this thread, inside UnlockAccess, in arrival order.
    std::vector<std::string> seen = client.Seen();
    ASSERT_GT(seen.size(), before);
    auto at = [&](const std::string& update) {
        for (size_t i = before; i < seen.size(); ++i)
            if (seen[i] == update)
                return static_cast<int>(i);
        return -1;
    };
    std::string suspended = "14 " + std::to_string(b) + " 3";
    int suspend = at(suspended);
    int added = at("9 " + std::to_string(c));
    int deleted = at("8 " + std::to_string(a));
    EXPECT_GE(suspend, 0) << "updates seen: " << seen.size() - before;
    EXPECT_GT(added, suspend);
    EXPECT_GT(deleted, added);
    EXPECT_EQ(monitor.FindJob(a), -1);
    EXPECT_GE(monitor.FindJob(c), 0);
    EXPECT_NE(monitor.GetJobState(b), JOBSTATE_SUSPENDED) << "the resume came after the suspend";
    ASSERT_TRUE(Agree());
}

}  // namespace
