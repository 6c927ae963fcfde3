// "get" requests against a running manager core: every object of the table
// with its reply code, byte count and compression; the refusals and the
// error replies; and the content of the important objects (status, manager
// information, settings records, job lists, job log tail, task names and
// task table, server documents and messages, the wide lists).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "command_job.h"
#include "fake_server.h"
#include "g_zip.h"
#include "manager_fixture.h"
#include "mgr_queue_fixture.h"
#include "nr_api_handover.h"
#include "nr_api_log.h"
#include "nr_info.h"
#include "nr_job.h"
#include "nr_job_log_marker.h"
#include "nr_job_table.h"
#include "nr_lists.h"
#include "nr_manager_api.h"
#include "nr_mgr.h"
#include "nr_mgr_job.h"
#include "nr_mgr_get.h"
#include "nr_mgr_job_queue.h"
#include "nr_mgr_protocol.h"
#include "nr_mgr_road.h"
#include "nr_mgr_server.h"
#include "nr_mgr_srvcoll.h"
#include "nr_mgr_work.h"
#include "nr_plugin.h"
#include "nr_srvgroup.h"
#include "nr_task.h"
#include "qv_parse.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;

using qvmgr::Reply;

// One reply as it came: the line, and the data bytes of a data block.
struct Answer {
    int code = -1;
    std::string text;     // the line after the code
    std::string data;     // the bytes of a data block (decompressed for 252)
    size_t wireBytes = 0; // bytes on the wire after the line
};

// Reads one reply line; for a data block (expectData) the bytes as well.
Answer ReadAnswer(qvmgr::LineClient& c, bool expectData)
{
    Answer a;
    a.code = c.ReadCode(&a.text);
    if (!expectData || (a.code != 251 && a.code != 252))
        return a;
    a.wireBytes = static_cast<size_t>(std::strtoul(a.text.c_str(), nullptr, 10));
    std::string bytes = c.ReadBytes(a.wireBytes);
    EXPECT_EQ(bytes.size(), a.wireBytes);
    if (a.code == 252) {
        g_Comp unpack;
        EXPECT_TRUE(unpack.Decompress(bytes.data(), static_cast<unsigned int>(bytes.size())));
        a.data.assign(static_cast<const char*>(unpack.Data()), unpack.Length());
    } else {
        a.data = bytes;
    }
    return a;
}

Answer Ask(qvmgr::LineClient& c, const std::string& request, bool expectData)
{
    EXPECT_TRUE(c.Send(request + "\r\n"));
    return ReadAnswer(c, expectData);
}

// The document's root element name, "" when the text is no document.
std::string RootOf(const std::string& text)
{
    nrXml xml;
    if (!xml.Parse(text.c_str()))
        return "";
    TiXmlNode* root = xml.GetFirstNoneTextChild(xml.Root());
    while (root != nullptr && !xml.IsElement(root))
        root = xml.GetNextSibling(root);
    return root ? xml.GetNodeValue(root) : "";
}

uint32_t U32(const std::string& bytes, size_t at)
{
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | static_cast<unsigned char>(bytes[at + static_cast<size_t>(i)]);
    return v;
}

const unsigned char kTagA[8] = {0x02, 0x00, 0x5E, 0x10, 0x20, 0x30, 0x00, 0x01};
const unsigned char kTagB[8] = {0x02, 0x00, 0x5E, 0x10, 0x20, 0x30, 0x00, 0x02};

tag_GMAC Mac(const unsigned char (&tag)[8])
{
    tag_GMAC mac;
    std::memcpy(&mac, tag, sizeof mac);
    return mac;
}

class MgrGet : public ::testing::Test {
protected:
    void SetUp() override
    {
        // No registration files of an earlier test: the servers here are
        // exactly the ones a test registers.
        qvtest::RunCommand("rm -f '" + RegDir() + "'*.xml '" + RegDir() + "'*.minfo 2>/dev/null");
        ASSERT_TRUE(mgr.Start());
        // No archived job of an earlier test either.
        archiveDir = MgrArchiveDir(M().SystemPath());
        if (archiveDir.size() > 8)
            qvtest::RunCommand("rm -rf '" + archiveDir + "'* 2>/dev/null");
        ASSERT_TRUE(c.Connect(mgr.Port()));
        ASSERT_TRUE(c.Login());   // a program session: compression on
    }
    void TearDown() override
    {
        mgr.Stop();
        qvtest::RunCommand("rm -f '" + RegDir() + "'*.xml '" + RegDir() + "'*.minfo 2>/dev/null");
    }
    std::string RegDir() const { return mgr.NetDir() + "Servers/"; }

    TheNetworkManager& M() { return *mgr.Manager(); }

    // A suspended job (it is never handed to a server, so its state stays).
    uint32_t AddJob(const std::string& name, int tasks, int complete = 0)
    {
        TheJobManager* job =
            qvmgr::AddJob(M(), qvmgr::JobSpec(name).Tasks(tasks).CompleteTasks(complete).Flags(NRJOB_SUSPENDED));
        EXPECT_NE(job, nullptr);
        return job ? job->Handle() : NRJOB_NO_HANDLE;
    }

    std::string LogPath(uint32_t handle)
    {
        SimpleLockGuard guard(M().JobLock);
        TheJobManager* job = M().JobCollection.GetJob(handle);
        return job && job->jobLog ? job->jobLog->LogFilename() : "";
    }

    // Waits until the job log stays unchanged for half a second (the log
    // writer works on its own thread).
    void SettleLog(const std::string& path)
    {
        std::string last = "-";
        for (int i = 0; i < 20; ++i) {
            std::string now = qvtest::ReadFile(path);
            if (now == last)
                return;
            last = now;
            std::this_thread::sleep_for(500ms);
        }
    }

    // Registers a fake server and waits until the manager lists it.
    std::unique_ptr<qvfake::FakeServer> Register(const unsigned char (&tag)[8], const std::string& name)
    {
        qvfake::FakeServerOptions options;
        std::memcpy(options.tag, tag, sizeof options.tag);
        options.name = name;
        auto fake = std::make_unique<qvfake::FakeServer>(options);
        EXPECT_TRUE(fake->Start());
        EXPECT_TRUE(fake->Register(mgr.Port()));
        EXPECT_TRUE(fake->WaitVerdicts(1));
        const tag_GMAC mac = Mac(tag);
        EXPECT_TRUE(qvtest::WaitFor([&] {
            SimpleLockGuard guard(M().ServerLock);
            TheServerManager* s = M().ServerCollection.FindServer(mac);
            return s != nullptr && !s->Pending;
        }));
        return fake;
    }

    void StoreMessage(const unsigned char (&tag)[8], uint32_t job, const char* text)
    {
        SimpleLockGuard jobs(M().JobLock);
        SimpleLockGuard servers(M().ServerLock);
        TheServerManager* s = M().ServerCollection.FindServer(Mac(tag));
        ASSERT_NE(s, nullptr);
        s->StoreServerMessage(job, text);
    }

    // A session that never logged in: a terminal, compression off, prompt
    // on. Returns false unless the greeting came.
    bool Terminal(qvmgr::LineClient& t)
    {
        if (!t.Connect(mgr.Port()))
            return false;
        return t.ReadCode() == 250;
    }
    Answer AskTerminal(qvmgr::LineClient& t, const std::string& request, bool expectData)
    {
        EXPECT_TRUE(t.Expect("quorvel>"));
        return Ask(t, request, expectData);
    }

    qvmgr::ManagerFixture mgr;
    qvmgr::LineClient c;
    std::string archiveDir;
};

// ---- every object ----

enum Kind { Value, Count, Data, Lines, Error };

struct Case {
    std::string request;
    Kind kind;
    int code;                 // reply code (Error, and 251/252 for Data)
    std::string expected;     // Value: text; Count: number; Data: root element ("" raw)
    long bytes = -1;          // Data: exact byte count on the wire, -1 any
    std::function<void(const Answer&)> check = nullptr;
};

TEST_F(MgrGet, EveryObjectAnswersWithItsCodeBytesAndCompression)
{
    const uint32_t small = AddJob("small", 10, 3);
    const uint32_t big = AddJob("big", 800);   // its document is far above 16384 bytes
    auto server = Register(kTagA, "alpha");
    StoreMessage(kTagA, small, "disk full");
    const std::string tag = qvfake::TagText(kTagA);
    const std::string h = std::to_string(small);
    const std::string on = qvmgr::MessageText(1255);
    int plugins = M().PluginManager() ? M().PluginManager()->Count() : 0;

    // A job log of known lines (the job is suspended: nothing else writes).
    const std::string logFile = LogPath(small);
    ASSERT_FALSE(logFile.empty());
    SettleLog(logFile);
    ASSERT_TRUE(qvtest::WriteFile(logFile, "first line\nsecond line\n"));

    const std::vector<Case> cases = {
        {"get compress", Value, 251, on},
        {"get prompt", Value, 251, on},
        {"get data", Value, 251, "xml"},
        {"get status", Lines, 0, "8"},   // the first of them empty
        {"get login", Error, 400, "1315"},
        {"get updates", Error, 400, "1315"},
        {"get mgrinfo", Data, 251, "QvlManagerInfo"},   // never compressed
        {"get clientinfo", Error, 400, "1315"},
        {"get clientcount", Count, 200, "1"},
        {"get clientlist", Data, 251, "ClientList"},
        {"get controller", Error, 404, "1286"},
        {"get job " + h, Data, 251, "Job"},             // small: plain
        {"get job " + std::to_string(big), Data, 252, "Job"},
        {"get zjob " + h, Error, 400, "1315"},
        {"get joblog " + h, Data, 251, "", 23,
         [&](const Answer& a) { EXPECT_EQ(a.data, "first line\nsecond line\n"); }},
        {"get jobsummary " + h, Data, 251, "", -1,
         [&](const Answer& a) {
             ASSERT_FALSE(a.data.empty());
             EXPECT_EQ(a.data.back(), '\0');
             EXPECT_EQ(std::strlen(a.data.c_str()) + 1, a.data.size());
         }},
        {"get archive", Error, 400, "1315"},
        {"get jobcount", Count, 200, "2"},
        {"get jobstate " + h, Count, 200, "3"},         // suspended, tasks started
        {"get jobdepend " + h, Error, 400, "1315"},
        {"get jobpriority " + h, Error, 400, "1315"},
        {"get joblist", Data, 251, "JobList"},
        {"get jobserver " + h, Error, 400, "1315"},
        {"get jobdescr " + h, Error, 400, "1315"},
        {"get jobflags " + h, Error, 400, "1315"},
        {"get jobalerts " + h, Error, 400, "1315"},
        {"get jobclone " + h, Error, 400, "1315"},
        {"get server " + tag, Data, 251, "Server"},
        {"get jobsrverror " + h + " " + tag, Data, 251, "", 9,
         [](const Answer& a) { EXPECT_EQ(a.data, "disk full"); }},
        {"get srvschedule " + tag, Error, 400, "1315"},
        {"get srvcount", Count, 200, "1"},
        {"get srvstate " + tag, Error, 400, "1315"},
        {"get srvlist", Data, 251, "ServerList"},
        {"get pluglist", Data, 251, plugins > 0 ? "MgrPlugList" : "", plugins > 0 ? -1 : 0},
        {"get srvgroups", Value, 251, qvmgr::MessageText(1311)},
        {"get srvindex " + tag, Error, 400, "1315"},
        {"get srvmilist " + tag, Data, 251, "ModuleIDList"},
        {"get mgrmilist", Data, 251, "ModuleIDList"},
        {"get jobinfo " + h, Data, 251, "Job"},
        {"get jobhlist", Data, 251, "JobhList"},
        {"get jobsrverrorlst " + h, Data, 251, "ServerErrorList"},
        {"get jobarchive", Value, 251, qvmgr::MessageText(1299)},
        {"get resettask " + h, Error, 400, "1315"},
        {"get frobnicate", Error, 400, "1313"},
        {"get jobwlist", Data, 251, "", 4},
        {"get jobsrvcount " + h, Count, 200, "0"},
        {"get mgrcfginfo", Data, 251, "", 840},
        {"get mgrlogcfginfo", Data, 251, "", 24},
        {"get taskmetadata " + h, Data, 252, "", -1,
         [](const Answer& a) {
             EXPECT_EQ(a.data.substr(0, 1), "\n");
             EXPECT_EQ(std::count(a.data.begin(), a.data.end(), '\n'), 11);
         }},
        {"get taskname " + h, Data, 251, "", 1360},
        {"get serverdescr " + tag, Error, 400, "1315"},
        {"get jobarchiveex " + h, Value, 251, "0"},
        {"get srvwlist", Data, 251, "", 4},
        {"get jobtable", Data, 251, "", -1,
         [](const Answer& a) { EXPECT_EQ(a.data.substr(0, 9), "JobTable\t"); }},
    };

    std::set<int> objects;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.request);
        MgrCmdParser parser;
        parser.SetRequest(k.request.data(), k.request.size());
        ASSERT_TRUE(parser.ParseCmd());
        objects.insert(parser.SubCommand());

        if (k.kind == Lines) {
            ASSERT_TRUE(c.Send(k.request + "\r\n"));
            const int lines = std::stoi(k.expected);
            for (int i = 0; i < lines; ++i)
                EXPECT_FALSE(c.ReadLine().empty() && c.TimedOut());
            continue;
        }
        Answer a = Ask(c, k.request, k.kind == Data);
        switch (k.kind) {
        case Value:
            EXPECT_EQ(a.code, k.code);
            EXPECT_EQ(a.text, k.expected);
            break;
        case Count:
            EXPECT_EQ(a.code, k.code);
            EXPECT_EQ(a.text, k.expected);
            break;
        case Error:
            EXPECT_EQ(std::to_string(a.code) + " " + a.text, Reply(k.code, std::stoi(k.expected)));
            break;
        case Data:
            EXPECT_EQ(a.code, k.code);
            if (k.bytes >= 0) {
                EXPECT_EQ(static_cast<long>(a.wireBytes), k.bytes);
            }
            if (!k.expected.empty()) {
                EXPECT_EQ(RootOf(a.data), k.expected);
            }
            if (k.check)
                k.check(a);
            break;
        default:
            break;
        }
    }
    // Every row of the object table was asked for (42: the unknown word).
    EXPECT_EQ(objects.size(), static_cast<size_t>(MGR_OBJ_COUNT));
    // Nothing was left unread: the session answers the next request in step.
    EXPECT_EQ(Ask(c, "get jobcount", false).text, "2");
}

// The monitor's job table: every job's fields in queue order in one reply,
// read back field by field, and how each job lists a named server.
TEST_F(MgrGet, TheJobTableGivesEveryJobsFieldsAndTheUseOfANamedServer)
{
    const uint32_t first = AddJob("first job", 10, 3);
    const uint32_t second = AddJob("second", 800);
    auto server = Register(kTagA, "alpha");
    {
        SimpleLockGuard jobs(M().JobLock);
        // As the manager sets a priority: the job's list card follows.
        ASSERT_TRUE(M().JobCollection.SetPriority(first, 7));
        TheJobManager* job = M().JobCollection.GetJob(first);
        ASSERT_NE(job, nullptr);
        job->job->AddServer(Mac(kTagA));
        tagQvlJobServer* entry = job->job->GetServer(Mac(kTagA));
        ASSERT_NE(entry, nullptr);
        entry->SrvActive = true;
        entry->SrvRTFailed = true;
    }
    // The queue's order as the job list gives it.
    std::vector<uint32_t> order;
    {
        SimpleLockGuard jobs(M().JobLock);
        SimpleLockGuard servers(M().ServerLock);
        std::vector<tag_QvlJobList> rows;
        M().JobCollection.CreateJobList(rows);
        for (const tag_QvlJobList& row : rows)
            order.push_back(row.Handle);
    }

    for (const bool named : {false, true}) {
        SCOPED_TRACE(named ? "with a server" : "without a server");
        const Answer a = Ask(c, named ? "get jobtable " + qvfake::TagText(kTagA) : "get jobtable", true);
        ASSERT_TRUE(a.code == 251 || a.code == 252);
        std::vector<tag_QvlJobTable> rows;
        ASSERT_TRUE(nrReadJobTable(a.data.data(), a.data.size(), rows));
        ASSERT_EQ(rows.size(), 2u);
        EXPECT_EQ(rows[0].Handle, order[0]);
        EXPECT_EQ(rows[1].Handle, order[1]);
        for (const tag_QvlJobTable& row : rows) {
            SimpleLockGuard jobs(M().JobLock);
            TheJobManager* job = M().JobCollection.GetJob(row.Handle);
            ASSERT_NE(job, nullptr);
            const tag_XmlJob& data = *job->job->Job();
            EXPECT_STREQ(row.Name, data.Name);
            EXPECT_STREQ(row.User, data.User);
            EXPECT_STREQ(row.Computer, data.Computer);
            EXPECT_STREQ(row.PlugName, data.PlugName);
            EXPECT_EQ(row.PlugVersion, data.PlugVersion);
            EXPECT_EQ(row.Priority, data.JobPriority);
            EXPECT_EQ(row.Flags, data.Flags);
            EXPECT_EQ(row.State, JOBSTATE_SUSPENDED);
            EXPECT_EQ(std::memcmp(&row.Submitted, &data.Submitted, sizeof row.Submitted), 0);
            const bool isFirst = row.Handle == first;
            EXPECT_EQ(row.NumberTasks, isFirst ? 10 : 800);
            EXPECT_EQ(row.TasksCompleted, isFirst ? 3 : 0);
            EXPECT_EQ(row.FailedServers, isFirst ? 1u : 0u);
            EXPECT_EQ(row.ServerUse, named && isFirst ? 2 : 0);
        }
        EXPECT_EQ(rows[0].Handle == first ? rows[0].Priority : rows[1].Priority, 7);
        EXPECT_STREQ(rows[0].Handle == first ? rows[0].Name : rows[1].Name, "first job");
        EXPECT_NE(second, first);
    }
    // A job's handle: its row alone, with the field that says whether its
    // folder can be written; a handle no job has is not found.
    const Answer one = Ask(c, "get jobtable " + std::to_string(second), true);
    ASSERT_TRUE(one.code == 251 || one.code == 252) << one.text;
    std::vector<tag_QvlJobTable> alone;
    ASSERT_TRUE(nrReadJobTable(one.data.data(), one.data.size(), alone));
    ASSERT_EQ(alone.size(), 1u);
    EXPECT_EQ(alone[0].Handle, second);
    EXPECT_EQ(alone[0].NumberTasks, 800);
    EXPECT_EQ(alone[0].FolderError, 0u);
    const Answer none = Ask(c, "get jobtable 4000000", false);
    EXPECT_EQ(std::to_string(none.code) + " " + none.text, Reply(404, 1293));
    // A value word that is no machine tag names no server.
    const Answer bad = Ask(c, "get jobtable 12XY", false);
    EXPECT_EQ(std::to_string(bad.code) + " " + bad.text, Reply(450, 1290));
    EXPECT_EQ(Ask(c, "get jobcount", false).text, "2");
}

// ---- refusals and error replies ----

TEST_F(MgrGet, ErrorRepliesAndTheLogLinesOfRefusals)
{
    const uint32_t job = AddJob("plain", 0);
    // An old record form: it carries no server count.
    auto old = std::make_unique<nrCJob>();
    old->SetName("old");
    old->SetPlugin("QueueTestPlugin", 1);
    ASSERT_TRUE(old->Save());
    uint32_t oldHandle;
    {
        SimpleLockGuard guard(M().JobLock);
        TheJobManager* j = M().JobCollection.CreateNewJob(old.get());
        ASSERT_NE(j, nullptr);
        M().JobCollection.Add(j);
        oldHandle = j->Handle();
    }
    auto server = Register(kTagA, "alpha");
    const std::string tag = qvfake::TagText(kTagA);
    const std::string unknownTag = "0011223344556677";

    const struct {
        std::string request;
        int code;
        int id;
    } cases[] = {
        {"get job", 450, 1292},
        {"get job abc", 450, 1292},
        {"get job 12345", 404, 1293},
        {"get jobstate", 450, 1292},
        {"get jobinfo 12345", 404, 1293},
        {"get joblog zz", 450, 1292},
        {"get taskname " + std::to_string(job), 500, 1506},
        {"get taskmetadata " + std::to_string(job), 500, 1509},
        {"get jobsrvcount " + std::to_string(oldHandle), 404, 1660},
        {"get jobarchiveex", 450, 1292},
        {"get server *", 404, 1290},
        {"get server " + unknownTag, 404, 1290},
        {"get srvmilist " + unknownTag, 404, 1290},
        {"get jobsrverror 12 " + unknownTag, 404, 1289},
        {"get jobsrverror zz " + tag, 450, 1292},
        {"get jobsrverrorlst", 450, 1292},
        {"get controller", 404, 1286},
        {"get login", 400, 1315},
        {"get ", 400, 1313},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.request);
        ASSERT_TRUE(c.Send(k.request + "\r\n"));
        EXPECT_EQ(c.ReadLine(), Reply(k.code, k.id));
    }
    // No message for a known server, and no server with a message, are
    // empty data blocks.
    EXPECT_EQ(Ask(c, "get jobsrverror 12 " + tag, true).wireBytes, 0u);
    EXPECT_EQ(Ask(c, "get jobsrverrorlst 12", true).wireBytes, 0u);
    // A missing module file is a failure to read the document.
    {
        SimpleLockGuard guard(M().ServerLock);
        TheServerManager* s = M().ServerCollection.FindServer(Mac(kTagA));
        ASSERT_NE(s, nullptr);
        std::remove(s->InfoFile());
    }
    ASSERT_TRUE(c.Send("get srvmilist " + tag + "\r\n"));
    EXPECT_EQ(c.ReadLine(), Reply(500, 1284));

    // Refusals are written to the system log at the error level with the
    // client's name and the request.
    EXPECT_TRUE(mgr.LogContains("ERR " + qvmgr::MessageText(1314).substr(0, 20)));
    EXPECT_TRUE(mgr.LogContains("get login"));
}

// ---- the connection and the manager ----

TEST_F(MgrGet, StatusIsSevenReadableLines)
{
    AddJob("one", 2);
    ASSERT_TRUE(c.Send("get status\r\n"));
    EXPECT_EQ(c.ReadLine(), "");
    EXPECT_EQ(c.ReadLine(), "Quorvel 3.00");
    char line[256];
    std::snprintf(line, sizeof line, qvmgr::MessageText(1262).c_str(), qvmgr::MessageText(1255).c_str());
    EXPECT_EQ(c.ReadLine(), line);
    std::snprintf(line, sizeof line, qvmgr::MessageText(1263).c_str(), "xml");
    EXPECT_EQ(c.ReadLine(), line);
    EXPECT_EQ(c.ReadLine(), qvmgr::MessageText(1264));
    std::snprintf(line, sizeof line, qvmgr::MessageText(1265).c_str(), 1);
    EXPECT_EQ(c.ReadLine(), line);
    c.ReadLine();   // jobs in the active queue
    std::snprintf(line, sizeof line, qvmgr::MessageText(1496).c_str(), 0);
    EXPECT_EQ(c.ReadLine(), line);
    EXPECT_EQ(c.ReadAvailable(), "");
}

TEST_F(MgrGet, TerminalSessionReadsItsOwnSwitches)
{
    qvmgr::LineClient t;
    ASSERT_TRUE(Terminal(t));
    EXPECT_EQ(AskTerminal(t, "get compress", false).text, qvmgr::MessageText(1256));
    EXPECT_EQ(AskTerminal(t, "get prompt", false).text, qvmgr::MessageText(1255));

    // Compression is off here: a small task table travels plain, a large
    // job document too.
    const uint32_t job = AddJob("tasks", 4, 1);
    const uint32_t big = AddJob("big", 800);
    Answer tasks = AskTerminal(t, "get taskmetadata " + std::to_string(job), true);
    EXPECT_EQ(tasks.code, 251);
    EXPECT_EQ(std::count(tasks.data.begin(), tasks.data.end(), '\n'), 5);
    Answer doc = AskTerminal(t, "get job " + std::to_string(big), true);
    EXPECT_EQ(doc.code, 251);
    EXPECT_GT(doc.wireBytes, kMgrGetCompressAbove);
    EXPECT_EQ(RootOf(doc.data), "Job");
}

TEST_F(MgrGet, ListModeWritesReadableLines)
{
    c.Send("set data list\r\n");
    ASSERT_EQ(c.ReadCode() / 100, 2) << "the session's data mode was not switched";
    const std::string list = qvmgr::MessageText(1257);
    EXPECT_EQ(Ask(c, "get data", false).text, list);

    // Empty queue: the same text in both modes.
    EXPECT_EQ(Ask(c, "get joblist", false).text, qvmgr::MessageText(1299));

    const uint32_t a = AddJob("first", 2);
    const uint32_t b = AddJob("second", 2);
    ASSERT_TRUE(c.Send("get joblist\r\n"));
    EXPECT_EQ(c.ReadLine(), qvmgr::MessageText(1300));
    EXPECT_EQ(c.ReadLine(), std::string(37, '-'));
    for (uint32_t h : {a, b}) {
        char line[256];
        std::snprintf(line, sizeof line, "0x%08X %-10s (QueueTestPlugin) %s", h,
                      qvmgr::MessageText(1462).c_str(), h == a ? "first" : "second");
        EXPECT_EQ(c.ReadLine(), line);
        EXPECT_EQ(c.ReadLine(), "");
    }
    ASSERT_TRUE(c.Send("get jobhlist\r\n"));
    c.ReadLine();
    c.ReadLine();
    for (uint32_t h : {a, b}) {
        char row[64];
        std::snprintf(row, sizeof row, "0x%08X %-10s", h, qvmgr::MessageText(1462).c_str());
        EXPECT_EQ(c.ReadLine(), row);
        EXPECT_EQ(c.ReadLine(), "");
    }

    // Manager information: sixteen readable lines, the request count grows.
    auto tcpRequests = [&]() {
        c.Send("get mgrinfo\r\n");
        std::vector<std::string> lines;
        // The first line begins with CR LF: seventeen lines on the wire.
        for (int i = 0; i < 17; ++i)
            lines.push_back(c.ReadLine());
        EXPECT_EQ(lines[0], "");
        EXPECT_EQ(lines[1].rfind("Quorvel 3.00 - ", 0), 0u);
        return std::strtoul(lines[15].substr(lines[15].find_last_of(' ') + 1).c_str(), nullptr, 10);
    };
    unsigned long first = tcpRequests();
    unsigned long second = tcpRequests();
    EXPECT_GE(second, first + 1);
    EXPECT_EQ(c.ReadAvailable(), "");
}

TEST_F(MgrGet, ClientsAndTheController)
{
    qvmgr::LineClient other;
    ASSERT_TRUE(other.Connect(mgr.Port()));
    ASSERT_TRUE(other.Login());
    EXPECT_EQ(Ask(c, "get clientcount", false).text, "2");
    Answer list = Ask(c, "get clientlist", true);
    nrCClientList rows;
    ASSERT_TRUE(rows.Parse(list.data.c_str()));
    ASSERT_TRUE(rows.Load());
    EXPECT_EQ(rows.Count(), 2);

    other.Send("new controller on\r\n");
    ASSERT_EQ(other.ReadCode(), 201);
    Answer controller = Ask(c, "get controller", true);
    ASSERT_EQ(controller.code, 251);
    nrCClientInfo info;
    ASSERT_TRUE(info.Parse(controller.data.c_str()));
    ASSERT_TRUE(info.Load());
    EXPECT_NE(info.m_Info.Controler, 0);
}

TEST_F(MgrGet, SettingsRecordsAreTheManagersOwnBytes)
{
    Answer settings = Ask(c, "get mgrcfginfo", true);
    ASSERT_EQ(settings.data.size(), kManagerSettingsSize);
    unsigned char expected[kManagerSettingsSize];
    M().EncodeSettings(expected);
    EXPECT_EQ(settings.data, std::string(reinterpret_cast<char*>(expected), sizeof expected));
    EXPECT_EQ(U32(settings.data, 12), M().Settings().DropBoxInterval);

    Answer log = Ask(c, "get mgrlogcfginfo", true);
    ASSERT_EQ(log.data.size(), 24u);
    const LogSettings& s = M().GetLogSettings();
    const uint32_t want[6] = {s.LogError, s.LogWarning, s.LogInfo, s.LogDebug, s.LogDebugex, s.LogMaxFileSize};
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(U32(log.data, static_cast<size_t>(i) * 4), want[i]) << i;
}

// ---- jobs ----

TEST_F(MgrGet, JobLogIsSentWholeFromALineOrAsItsTail)
{
    const uint32_t job = AddJob("logged", 1);
    const std::string path = LogPath(job);
    ASSERT_FALSE(path.empty());
    SettleLog(path);
    // A log of known lines (the job is suspended: nothing else writes now).
    const std::string five = "one\ntwo\nthree\nfour\nfive\n";
    ASSERT_TRUE(qvtest::WriteFile(path, five));
    const std::string h = std::to_string(job);

    EXPECT_EQ(Ask(c, "get joblog " + h, true).data, five);
    EXPECT_EQ(Ask(c, "get joblog " + h + " 2", true).data, "three\nfour\nfive\n");
    EXPECT_EQ(Ask(c, "get joblog " + h + " 9", true).wireBytes, 0u);
    EXPECT_EQ(Ask(c, "get joblog " + h + " -1", true).wireBytes, 0u);

    // A line counts once however long it is, as the client counts the line
    // feeds it holds.
    ASSERT_TRUE(qvtest::WriteFile(path, std::string(1500, 'x') + "\nafter\nlast\n"));
    EXPECT_EQ(Ask(c, "get joblog " + h + " 1", true).data, "after\nlast\n");

    std::string big;
    for (int i = 0; big.size() < 600000; ++i)
        big += "line " + std::to_string(i) + "\n";
    ASSERT_TRUE(qvtest::WriteFile(path, big));
    Answer tail = Ask(c, "get joblog " + h, true);
    EXPECT_EQ(tail.wireBytes, kMgrGetLogTail);
    EXPECT_EQ(tail.data, big.substr(big.size() - kMgrGetLogTail));

    // From a later line a long rest comes in whole lines from that line on:
    // asking again from the lines read so far walks the log to its end.
    std::string walked = "line 0\n";
    for (int asks = 0; asks < 10 && walked.size() < big.size(); ++asks) {
        const long lines = std::count(walked.begin(), walked.end(), '\n');
        const Answer part = Ask(c, "get joblog " + h + " " + std::to_string(lines), true);
        ASSERT_LE(part.wireBytes, kMgrGetLogTail);
        ASSERT_FALSE(part.data.empty());
        EXPECT_EQ(part.data.back(), '\n');
        walked += part.data;
    }
    EXPECT_EQ(walked, big);

    // A long compacted log: a position from before its compaction reads it
    // from its marker on in whole lines (not its tail), and positions
    // counted on from the marker walk it to its end.
    const std::string marked = "2026/12/14 09:00:00 INF Job log compacted; earlier lines: 50000\n" + big;
    ASSERT_TRUE(qvtest::WriteFile(path, marked));
    const Answer top = Ask(c, "get joblog " + h + " 1", true);
    ASSERT_FALSE(top.data.empty());
    EXPECT_EQ(marked.rfind(top.data, 0), 0u);
    EXPECT_EQ(top.data.back(), '\n');
    walked = top.data;
    for (int asks = 0; asks < 10 && walked.size() < marked.size(); ++asks) {
        const long lines = 50000 + std::count(walked.begin(), walked.end(), '\n');
        const Answer part = Ask(c, "get joblog " + h + " " + std::to_string(lines), true);
        ASSERT_FALSE(part.data.empty());
        walked += part.data;
    }
    EXPECT_EQ(walked, marked);
}

// The job log transfer across a compaction: the lines are numbered on from
// the compacted file's marker, so a client following the log from a
// position of the earlier file gets the new file from its top, and one that
// holds the new file gets only the lines after what it holds.
TEST_F(MgrGet, TheJobLogIsFollowedAcrossACompaction)
{
    const uint32_t job = AddJob("compacted", 1);
    const std::string path = LogPath(job);
    ASSERT_FALSE(path.empty());
    SettleLog(path);
    const auto line = [](const std::string& text) { return "2026/12/14 09:00:00 " + text + "\n"; };
    const auto block = [&](int state) {
        return line("INF STA BEGIN") + line("INF STA TS:00000001 0000000" + std::to_string(state) +
                                            " 00000000 0 00000000 2026/12/14-09:00:00:0000-00 0011223344556677") +
               line("INF STA END:256");
    };
    const std::string before = line("INF Job Started") + block(0) + line("ERR TS:00000001 SR:node1 ER:exit 1") +
                               line("ERR END") + block(0) + line("PRG TS:00000001 TM:00000010 SR:node1") + block(2) +
                               line("INF Job complete");
    ASSERT_TRUE(qvtest::WriteFile(path, before));

    nrManagerApi* api = nrCreateManagerApi();
    ASSERT_NE(api, nullptr);
    char host[] = "127.0.0.1";
    ASSERT_TRUE(api->Connect(static_cast<short>(mgr.Port()), nullptr, nullptr, host, false));
    QVString::CStr held;
    ASSERT_TRUE(api->GetJobLog(held, job));
    EXPECT_EQ(std::string(held.Data()), before);
    QVString::CStr part = before.substr(0, before.find('\n') + 1).c_str();

    {
        SimpleLockGuard guard(M().JobLock);
        TheJobManager* j = M().JobCollection.GetJob(job);
        ASSERT_NE(j, nullptr);
        j->CompactJobLog();
    }
    const std::string compacted = qvtest::ReadFile(path);
    const long long base = nrJobLogMarkerBase(compacted.data(), compacted.find('\n'));
    ASSERT_EQ(base, 14);   // the lines of the earlier file
    ASSERT_NE(compacted, before);
    const std::string h = std::to_string(job);
    for (long long from : {0LL, 1LL, 14LL})
        EXPECT_EQ(Ask(c, "get joblog " + h + " " + std::to_string(from), true).data, compacted) << from;
    const std::string afterMarker = compacted.substr(compacted.find('\n') + 1);
    EXPECT_EQ(Ask(c, "get joblog " + h + " 15", true).data, afterMarker);
    EXPECT_EQ(Ask(c, "get joblog " + h + " 100", true).wireBytes, 0u);

    // The client library: both texts of the earlier file are replaced by
    // the compacted one; then only a new line is added.
    ASSERT_TRUE(api->UpdateJobLog(held, job));
    EXPECT_EQ(std::string(held.Data()), compacted);
    ASSERT_TRUE(api->UpdateJobLog(part, job));
    EXPECT_EQ(std::string(part.Data()), compacted);
    {
        SimpleLockGuard guard(M().JobLock);
        M().JobCollection.GetJob(job)->jobLog->Log(NRLOG_ERROR, "%s", "TS:00000001 SR:node2 ER:later");
    }
    ASSERT_TRUE(qvtest::WaitFor([&] { return qvtest::ReadFile(path).size() > compacted.size(); }));
    const std::string grown = qvtest::ReadFile(path);
    ASSERT_EQ(grown.rfind(compacted, 0), 0u);
    ASSERT_TRUE(api->UpdateJobLog(held, job));
    EXPECT_EQ(std::string(held.Data()), grown);
    api->Disconnect(false);
    nrDestroyManagerApi(api);
}

TEST_F(MgrGet, TaskNamesAreFixedEntries)
{
    const uint32_t job = AddJob("named", 3);
    {
        SimpleLockGuard guard(M().JobLock);
        TheJobManager* j = M().JobCollection.GetJob(job);
        ASSERT_NE(j, nullptr);
        tag_nrTaskName name{};
        name.Index = 1;
        std::snprintf(name.Name, sizeof name.Name, "%s", "render frame");
        j->tasks->AddTaskName(name);
    }
    Answer names = Ask(c, "get taskname " + std::to_string(job), true);
    ASSERT_EQ(names.data.size(), 3 * kMgrGetTaskNameEntry);
    for (int i = 0; i < 3; ++i) {
        const size_t at = static_cast<size_t>(i) * kMgrGetTaskNameEntry;
        EXPECT_EQ(U32(names.data, at), static_cast<uint32_t>(i + 1));
        const std::string text(names.data.c_str() + at + 4);
        EXPECT_LT(text.size(), kMgrGetTaskNameText);
        if (i == 0) {
            EXPECT_EQ(text, "render frame");
        } else {
            char fallback[64];
            std::snprintf(fallback, sizeof fallback, qvmgr::MessageText(1040).c_str(), i + 1, 3);
            EXPECT_EQ(text, fallback);
        }
    }
}

// A slice of the task table holds the rows and names of its positions only
// (the table's length before the rows), the same bytes as those positions
// of the whole answers; the client library reads both. A slice that holds
// no task of the table or is not of the form "first,count" is refused.
TEST_F(MgrGet, TaskSlicesHoldTheirPositionsOnly)
{
    const uint32_t job = AddJob("sliced", 10, 3);
    const std::string h = std::to_string(job);
    std::vector<std::string> rows;
    {
        const std::string whole = Ask(c, "get taskmetadata " + h, true).data;
        size_t at = 1;   // after the leading line feed
        while (at < whole.size()) {
            const size_t end = whole.find('\n', at);
            rows.push_back(whole.substr(at, end - at + 1));
            at = end + 1;
        }
    }
    ASSERT_EQ(rows.size(), 10u);
    const std::string names = Ask(c, "get taskname " + h, true).data;
    ASSERT_EQ(names.size(), 10 * kMgrGetTaskNameEntry);

    struct Case {
        int first, count;
        int rows;   // positions of the table the slice holds
    } const cases[] = {{0, 10, 10}, {2, 3, 3}, {8, 5, 2}, {9, 1, 1}, {0, 65536, 10}};
    for (const Case& k : cases) {
        const std::string slice = std::to_string(k.first) + "," + std::to_string(k.count);
        SCOPED_TRACE(slice);
        std::string expected = "10\n";
        for (int i = k.first; i < k.first + k.rows; ++i)
            expected += rows[static_cast<size_t>(i)];
        EXPECT_EQ(Ask(c, "get taskmetadata " + h + " " + slice, true).data, expected);
        EXPECT_EQ(Ask(c, "get taskname " + h + " " + slice, true).data,
                  names.substr(static_cast<size_t>(k.first) * kMgrGetTaskNameEntry,
                               static_cast<size_t>(k.rows) * kMgrGetTaskNameEntry));
    }
    // Past the end: no rows, and no names to send.
    EXPECT_EQ(Ask(c, "get taskmetadata " + h + " 10,5", true).data, "10\n");
    for (const char* bad : {"1", "1,0", "-1,2", "0,65537", "1,x", ",3", "2,", "99999999999,1"}) {
        SCOPED_TRACE(bad);
        ASSERT_TRUE(c.Send("get taskname " + h + " " + bad + "\r\n"));
        EXPECT_EQ(c.ReadLine(), Reply(450, 1006));
        ASSERT_TRUE(c.Send("get taskmetadata " + h + " " + bad + "\r\n"));
        EXPECT_EQ(c.ReadLine(), Reply(450, 1006));
    }
    ASSERT_TRUE(c.Send("get taskname " + h + " 10,1\r\n"));
    EXPECT_EQ(c.ReadLine(), Reply(450, 1006));

    nrManagerApi2010* api = nrCreateManagerApi2010();
    ASSERT_NE(api, nullptr);
    char host[] = "127.0.0.1";
    ASSERT_TRUE(api->Connect(static_cast<short>(mgr.Port()), nullptr, nullptr, host, false));
    nrTaskManager tasks;
    int total = 0;
    ASSERT_TRUE(api->GetTaskSlice(job, 8, 5, tasks, total)) << api->GetLastErrorMsg();
    EXPECT_EQ(total, 10);
    ASSERT_EQ(tasks.TaskCount(), 2);
    EXPECT_EQ(tasks[0]->Task, 9u);
    EXPECT_EQ(tasks[1]->Task, 10u);
    ASSERT_TRUE(api->GetTaskNameSlice(job, 8, 5, tasks)) << api->GetLastErrorMsg();
    ASSERT_EQ(tasks.TaskNamesCount(), 2);
    EXPECT_EQ(tasks.GetTaskNames()[1].Index, 10u);
    EXPECT_EQ(std::string(tasks.GetTaskNames()[1].Name), std::string(names.c_str() + 9 * kMgrGetTaskNameEntry + 4));
    // A slice past the end has no names; an unknown job is not found.
    EXPECT_FALSE(api->GetTaskNameSlice(job, 10, 1, tasks));
    EXPECT_FALSE(api->GetTaskSlice(job + 1000, 0, 1, tasks, total));
    // States and names from one look at the table, with the job's version;
    // a write of the names gives the job another version.
    unsigned long long version = 0;
    ASSERT_TRUE(api->GetNamedTaskSlice(job, 8, 5, tasks, total, version)) << api->GetLastErrorMsg();
    EXPECT_EQ(total, 10);
    ASSERT_EQ(tasks.TaskCount(), 2);
    EXPECT_EQ(tasks[1]->Task, 10u);
    ASSERT_EQ(tasks.TaskNamesCount(), 2);
    EXPECT_EQ(std::string(tasks.GetTaskNames()[1].Name), std::string(names.c_str() + 9 * kMgrGetTaskNameEntry + 4));
    {
        SimpleLockGuard guard(M().JobLock);
        EXPECT_EQ(version, M().JobCollection.GetJob(job)->ContentVersion());
    }
    std::string raw = std::to_string(10) + " " + std::to_string(version) + " " +
                      std::to_string(2 * kMgrGetTaskNameEntry) + "\n" +
                      names.substr(8 * kMgrGetTaskNameEntry, 2 * kMgrGetTaskNameEntry) + "\n" + rows[8] + rows[9];
    EXPECT_TRUE(Ask(c, "get taskmetadata " + h + " 8,5,names", true).data == raw);
    EXPECT_EQ(Ask(c, "get taskmetadata " + h + " 10,5,names", true).data,
              "10 " + std::to_string(version) + " 0\n")
        << "past the end: the length and the version, no task";
    for (const char* bad : {"0,16385,names", "0,0,names", "1,names", "0,1,name"}) {
        SCOPED_TRACE(bad);
        ASSERT_TRUE(c.Send("get taskmetadata " + h + " " + bad + "\r\n"));
        EXPECT_EQ(c.ReadLine(), Reply(450, 1006));
    }
    EXPECT_FALSE(api->GetNamedTaskSlice(job + 1000, 0, 1, tasks, total, version));
    {
        nrCJob2010 record;
        record.InitPluginData();
        qvexample::AddWaitingTasks(record, 10);
        record.SetHandle(job);
        ASSERT_NE(record.Tasks(), nullptr);
        ASSERT_TRUE(record.Tasks()->AllocTaskNames(10));
        for (int i = 0; i < 10; ++i) {
            record.Tasks()->GetTaskNames()[i].Index = static_cast<uint32_t>(i + 1);
            std::snprintf(record.Tasks()->GetTaskNames()[i].Name, sizeof record.Tasks()->GetTaskNames()[i].Name,
                          "renamed %d", i + 1);
        }
        record.Tasks()->TerminateTaskNames();
        ASSERT_TRUE(api->SetTaskNames(record)) << api->GetLastErrorMsg();
    }
    unsigned long long after = 0;
    ASSERT_TRUE(api->GetNamedTaskSlice(job, 0, 1, tasks, total, after)) << api->GetLastErrorMsg();
    EXPECT_NE(after, version);
    ASSERT_EQ(tasks.TaskNamesCount(), 1);
    EXPECT_STREQ(tasks.GetTaskNames()[0].Name, "renamed 1");
    api->Disconnect(false);
    nrDestroyManagerApi2010(api);

    // The names of a job too big for one answer are refused whole (before
    // they are built) and served by slices.
    const int bigTasks = static_cast<int>(MGR_PAYLOAD_MAX / kMgrGetTaskNameEntry) + 1;
    const std::string big = std::to_string(AddJob("big", bigTasks));
    ASSERT_TRUE(c.Send("get taskname " + big + "\r\n"));
    EXPECT_EQ(c.ReadLine(), Reply(500, 1029));
    EXPECT_EQ(Ask(c, "get taskname " + big + " " + std::to_string(bigTasks - 2) + ",65536", true).data.size(),
              2 * kMgrGetTaskNameEntry);
}

TEST_F(MgrGet, TaskTableIsCompressedWheneverCompressionIsOn)
{
    const uint32_t job = AddJob("meta", 2, 1);
    Answer meta = Ask(c, "get taskmetadata " + std::to_string(job), true);
    ASSERT_EQ(meta.code, 252);
    std::string expected;
    {
        SimpleLockGuard guard(M().JobLock);
        CSimpleStream stream;
        stream.Init(1024);
        ASSERT_TRUE(M().JobCollection.GetJob(job)->tasks->SaveTaskState(stream));
        expected.assign(stream.Data(), static_cast<size_t>(stream.Length()));
    }
    // The compressed form carries the text; the decompressor adds a NUL.
    EXPECT_EQ(meta.data, expected);
}

TEST_F(MgrGet, JobListsDocumentsAndTheWideList)
{
    EXPECT_EQ(Ask(c, "get jobhlist", false).text, qvmgr::MessageText(1299));
    const uint32_t a = AddJob("alpha", 1);
    const uint32_t b = AddJob("beta", 1);

    nrCJobList list;
    ASSERT_TRUE(list.Parse(Ask(c, "get joblist", true).data.c_str()));
    ASSERT_TRUE(list.Load());
    ASSERT_EQ(list.Count(), 2);
    EXPECT_EQ(list[0].Handle, a);
    EXPECT_STREQ(list[1].Name, "beta");
    EXPECT_EQ(list[1].State, JOBSTATE_SUSPENDED);

    nrCJobInfo info;
    ASSERT_TRUE(info.Parse(Ask(c, "get jobinfo " + std::to_string(b), true).data.c_str()));
    ASSERT_TRUE(info.Load());
    EXPECT_STREQ(info.Name(), "beta");
    EXPECT_EQ(info.Handle(), b);

    // The wide list is handed over inside this process by its token.
    Answer wide = Ask(c, "get jobwlist", true);
    ASSERT_EQ(wide.data.size(), 4u);
    uint32_t token;
    std::memcpy(&token, wide.data.data(), sizeof token);
    std::unique_ptr<nrCJobWList> rows(nrTakeJobWList(token));
    ASSERT_NE(rows, nullptr);
    ASSERT_EQ(rows->Count(), 2);
    EXPECT_EQ((*rows)[0].Handle, a);
    EXPECT_EQ((*rows)[1].NumberTasks, 1u);
    EXPECT_EQ(nrTakeJobWList(token), nullptr);   // taken once
}

// "get jobinfo <job> record" hands out the job's document as it is stored,
// every version's values in it, without its task rows; "details" keeps the
// details. A job resting with its rows and details set aside gives its
// record without reading them back. Any other word is refused.
TEST_F(MgrGet, TheJobRecordLeavesTheTaskRowsOut)
{
    TheJobManager* added = qvmgr::AddJob(
        M(), qvmgr::JobSpec("big").Tasks(2000).CompleteTasks(7).Group("farm-a").ArchiveDays(4).Flags(NRJOB_SUSPENDED));
    ASSERT_NE(added, nullptr);
    const uint32_t h = added->Handle();
    {
        SimpleLockGuard guard(M().JobLock);
        TheJobManager* job = M().JobCollection.GetJob(h);
        ASSERT_NE(job, nullptr);
        auto* record = dynamic_cast<nrCJob2010*>(job->job);
        ASSERT_NE(record, nullptr);
        std::snprintf(record->VennicClientHostUUID, sizeof record->VennicClientHostUUID, "%s", "host-uuid-1");
        record->SrvLimitCount = 3;
        ASSERT_TRUE(record->Save());
        ASSERT_TRUE(record->AddValue(record->ResetPath("/Job/JobDetails"), "Marker", "in the details"));
        job->RestRecord();
        ASSERT_TRUE(job->job->HasSetAside());
    }

    for (const bool details : {false, true}) {
        SCOPED_TRACE(details ? "details" : "record");
        Answer a = Ask(c, "get jobinfo " + std::to_string(h) + (details ? " details" : " record"), true);
        ASSERT_EQ(a.code / 10, 25) << a.text;
        EXPECT_EQ(a.data.find("<JobTasks"), std::string::npos);
        EXPECT_EQ(a.data.find("<Task>"), std::string::npos);
        EXPECT_EQ(a.data.find("in the details") != std::string::npos, details) << a.data.substr(0, 2000);
        EXPECT_LT(a.data.size(), 16384u);
        nrCJob2010 record;
        ASSERT_TRUE(record.Parse(a.data.c_str())) << a.data.substr(0, 400);
        ASSERT_TRUE(record.Load());
        EXPECT_STREQ(record.Name(), "big");
        EXPECT_EQ(record.Handle(), h);
        EXPECT_EQ(record.Job()->NumberTasks, 2000);
        EXPECT_EQ(record.Job()->TasksCompleted, 7);
        EXPECT_STREQ(record.AssignedSrvGrp, "farm-a");
        EXPECT_STREQ(record.VennicClientHostUUID, "host-uuid-1");
        EXPECT_EQ(record.SrvLimitCount, 3);
        EXPECT_EQ(record.ArchiveDays, 4u);
    }
    {
        SimpleLockGuard guard(M().JobLock);
        EXPECT_TRUE(M().JobCollection.GetJob(h)->job->HasSetAside()) << "the rows were read back";
    }
    // The plain form is as it was: the first version's values only.
    nrCJobInfo info;
    ASSERT_TRUE(info.Parse(Ask(c, "get jobinfo " + std::to_string(h), true).data.c_str()));
    ASSERT_TRUE(info.Load());
    EXPECT_EQ(info.Job()->NumberTasks, 2000);
    Answer bad = Ask(c, "get jobinfo " + std::to_string(h) + " everything", false);
    EXPECT_EQ(bad.code, 450) << bad.text;
    // The whole job still carries its rows.
    EXPECT_NE(Ask(c, "get job " + std::to_string(h), true).data.find("<JobTasks"), std::string::npos);
}

// A job's details come in slices, each bounded whatever the details' size:
// the slices join to the details element as the job's file holds it, the
// details stay set aside, and a bad slice word, an unknown job and a slice
// past the end are answered as such.
TEST_F(MgrGet, TheDetailsComeInSlicesAsTheJobsFileHoldsThem)
{
    TheJobManager* added = qvmgr::AddJob(M(), qvmgr::JobSpec("rows").Tasks(20).Flags(NRJOB_SUSPENDED));
    ASSERT_NE(added, nullptr);
    const uint32_t h = added->Handle();
    std::string expected;
    {
        SimpleLockGuard guard(M().JobLock);
        TheJobManager* job = M().JobCollection.GetJob(h);
        ASSERT_NE(job, nullptr);
        TiXmlNode* details = job->job->ResetPath("/Job/JobDetails");
        ASSERT_NE(details, nullptr);
        qvexample::AppendTaskRows(details->InsertEndChild(TiXmlElement("TaskList")), 20000,
                                   [](int n) { return "r\xC3\xA9sum\xC3\xA9 " + std::to_string(n); });
        job->RestRecord();
        ASSERT_TRUE(job->job->HasSetAside());
        char* buffer = nullptr;
        size_t size = 0;
        FILE* stream = ::open_memstream(&buffer, &size);
        ASSERT_NE(stream, nullptr);
        EXPECT_TRUE(job->job->PrintFile(stream));
        std::fclose(stream);
        const std::string file(buffer, size);
        std::free(buffer);
        const size_t start = file.rfind('\n', file.find("<JobDetails>")) + 1;
        const size_t end = file.find("</JobDetails>") + 13;
        expected = file.substr(start, end - start) + "\n";
    }
    ASSERT_GT(expected.size(), 600000u);

    nrManagerApi2010* api = nrCreateManagerApi2010();
    ASSERT_NE(api, nullptr);
    char host[] = "127.0.0.1";
    ASSERT_TRUE(api->Connect(static_cast<short>(mgr.Port()), nullptr, nullptr, host, false));
    std::string joined;
    unsigned int total = 0;
    int slices = 0;
    do {
        std::vector<char> bytes;
        ASSERT_TRUE(api->GetJobDetailsSlice(h, static_cast<unsigned int>(joined.size()), 100001, bytes, total))
            << api->GetLastErrorMsg();
        ASSERT_FALSE(bytes.empty());
        ASSERT_LE(bytes.size(), 100001u);
        joined.append(bytes.begin(), bytes.end());
        ++slices;
    } while (joined.size() < total && slices < 100);
    EXPECT_EQ(total, expected.size());
    EXPECT_TRUE(joined == expected) << joined.size() << " of " << expected.size();
    EXPECT_GE(slices, 6);
    std::vector<char> bytes;
    EXPECT_FALSE(api->GetJobDetailsSlice(h, 0, 3, bytes, total)) << "too small a slice";
    EXPECT_FALSE(api->GetJobDetailsSlice(h + 1000, 0, 100, bytes, total)) << "no such job";
    api->Disconnect(false);
    nrDestroyManagerApi2010(api);
    {
        SimpleLockGuard guard(M().JobLock);
        EXPECT_TRUE(M().JobCollection.GetJob(h)->job->HasSetAside()) << "the details were read back";
    }

    const std::string job = std::to_string(h);
    uint64_t version = 0;
    {
        SimpleLockGuard guard(M().JobLock);
        version = M().JobCollection.GetJob(h)->ContentVersion();
    }
    const std::string head = std::to_string(expected.size()) + " " + std::to_string(version) + "\n";
    EXPECT_EQ(Ask(c, "get jobinfo " + job + " details:" + std::to_string(expected.size()) + ",100", true).data, head)
        << "past the end: the length and the version, and no bytes";
    // Offsets are 64-bit numbers.
    EXPECT_EQ(Ask(c, "get jobinfo " + job + " details:4294967296,100", true).data, head);
    EXPECT_EQ(Ask(c, "get jobinfo " + job + " details:9223372036854775807,100", true).data, head);
    for (const char* bad : {"details:", "details:0", "details:0,3", "details:0,4194305", "details:-1,9", "details:x,9",
                            "details:9223372036854775808,9", "details:99999999999999999999,9"}) {
        SCOPED_TRACE(bad);
        ASSERT_TRUE(c.Send("get jobinfo " + job + " " + bad + "\r\n"));
        EXPECT_EQ(c.ReadLine(), Reply(450, 1006));
    }
    const Answer none = Ask(c, "get jobinfo " + std::to_string(h + 1000) + " details:0,100", false);
    EXPECT_EQ(none.code, 404) << none.text;
}

// The job list's text is written without its tree: the bytes are the ones
// the tree prints, also for names that need escaping, and a name that the
// tree keeps as a character-data section sends the list through the tree.
TEST_F(MgrGet, JobListTextIsWhatTheListsTreePrints)
{
    const std::vector<std::string> names = {
        "a & b <c> \"d\" 'e'", "  blanks  ", "tab\tline\ncr\r", "\xc3\xbc \xe6\x97\xa5\xe6\x9c\xac", "ctl\x01x", "",
        "caf\xe9",
    };
    std::vector<uint32_t> handles;
    for (size_t i = 0; i < names.size(); ++i)
        handles.push_back(AddJob("named" + std::to_string(i), 1));
    auto rename = [&](uint32_t handle, const std::string& name) {
        SimpleLockGuard guard(M().JobLock);
        TheJobManager* job = M().JobCollection.GetJob(handle);
        ASSERT_NE(job, nullptr);
        nrXml::CopyText(job->jobData->Name, sizeof job->jobData->Name, name.c_str());
        // As a description change does: the description is written (a name
        // with a control character is not, which changes nothing here) and
        // the job list takes the new name.
        job->SaveState(false);
    };
    for (size_t i = 0; i < names.size(); ++i)
        rename(handles[i], names[i]);
    auto treeText = [&] {
        nrCJobList list;
        {
            SimpleLockGuard jobs(M().JobLock);
            SimpleLockGuard servers(M().ServerLock);
            M().JobCollection.CreateJobList(list);
        }
        EXPECT_TRUE(list.Save());
        CSimpleStream stream;
        EXPECT_GT(list.WriteBuffer(stream), 0);
        return std::string(stream.Data(), static_cast<size_t>(stream.Length()));
    };

    Answer direct = Ask(c, "get joblist", true);
    EXPECT_EQ(direct.code, 251);
    EXPECT_EQ(direct.data, treeText());
    EXPECT_NE(direct.data.find("a &amp; b &lt;c&gt; &quot;d&quot; &apos;e&apos;"), std::string::npos);
    EXPECT_NE(direct.data.find("<Name>caf\xc3\xa9</Name>"), std::string::npos) << "a Latin-1 name goes out as UTF-8";

    rename(handles[1], "ref &#x41; x");
    Answer tree = Ask(c, "get joblist", true);
    EXPECT_EQ(tree.code, 251);
    EXPECT_EQ(tree.data, treeText());
    EXPECT_NE(tree.data.find("<![CDATA[ref &#x41; x]]>"), std::string::npos);
}

TEST_F(MgrGet, ArchiveListAndTheArchivedCheck)
{
    const uint32_t kept = AddJob("kept", 1);
    const uint32_t gone = AddJob("gone", 2, 2);
    const std::string h = std::to_string(gone);
    EXPECT_EQ(Ask(c, "get jobarchive", false).text, qvmgr::MessageText(1299));
    {
        SimpleLockGuard guard(M().JobLock);
        ASSERT_TRUE(M().JobCollection.GetJob(gone)->SaveState(false));   // its description file
    }
    // Archived on the main loop's road, as "set jobarchive" does.
    const MgrOutcome archived = MgrAwaitChange(M(), M().ArchiveJob(gone));
    ASSERT_TRUE(archived.Made()) << archived.text;
    {
        SimpleLockGuard guard(M().JobLock);
        // The archive's list is what the last rebuild left.
        M().ArchivedJobs.Reset();
    }
    EXPECT_EQ(Ask(c, "get jobarchiveex " + h, false).text, "0");
    Answer list = Ask(c, "get jobarchive", true);
    EXPECT_EQ(list.code, 251);
    nrCArchJobList rows;
    ASSERT_TRUE(rows.Parse(list.data.c_str())) << list.text;
    ASSERT_TRUE(rows.Load());
    ASSERT_EQ(rows.Count(), 1);
    EXPECT_EQ(rows[0].Handle, gone);
    EXPECT_STREQ(rows[0].Name, "gone");
    // After the rebuild the check finds it; a queued job is not archived.
    EXPECT_EQ(Ask(c, "get jobarchiveex " + h, false).text, "1");
    EXPECT_EQ(Ask(c, "get jobarchiveex " + std::to_string(kept), false).text, "0");
}

TEST_F(MgrGet, SummaryAndModuleList)
{
    // A job without servers and without a finished task: an empty summary,
    // sent as its terminating NUL alone.
    const uint32_t job = AddJob("quiet", 2);
    Answer summary = Ask(c, "get jobsummary " + std::to_string(job), true);
    EXPECT_EQ(summary.code, 251);
    EXPECT_EQ(summary.data, std::string(1, '\0'));

    // The manager's own module and the library's.
    Answer modules = Ask(c, "get mgrmilist", true);
    nrCModuleInfoList rows;
    ASSERT_TRUE(rows.Parse(modules.data.c_str()));
    ASSERT_TRUE(rows.Load());
    ASSERT_GE(rows.Count(), 2);
    EXPECT_EQ(std::string(rows[0].Name),
              std::string(M().ManagerInfo().SystemInfo.ComputerName,
                          strnlen(M().ManagerInfo().SystemInfo.ComputerName,
                                  sizeof M().ManagerInfo().SystemInfo.ComputerName)));
}

TEST_F(MgrGet, WideListsAreRefusedToOtherProcesses)
{
    AddJob("alpha", 1);
    const size_t waiting = nrHandOverWaiting();
    const std::string script =
        "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(mgr.Port()) +
        " && printf 'new login\\r\\n' >&3 && sleep 0.3 && printf 'get jobwlist\\r\\n' >&3 && sleep 0.3 && "
        "printf 'get srvwlist\\r\\n' >&3 && sleep 0.3 && printf 'exit\\r\\n' >&3 && timeout 10 cat <&3";
    std::string out;
    qvtest::RunCommand("bash -c \"" + script + "\" 2>/dev/null", &out);
    EXPECT_NE(out.find(Reply(403, 1661) + "\r\n" + Reply(403, 1661)), std::string::npos) << out;
    EXPECT_EQ(nrHandOverWaiting(), waiting);   // nothing was parked for them
}

// ---- servers ----

TEST_F(MgrGet, ServerDocumentsListsAndMessages)
{
    EXPECT_EQ(Ask(c, "get srvlist", true).wireBytes, 0u);
    auto a = Register(kTagA, "alpha");
    auto b = Register(kTagB, "beta");
    StoreMessage(kTagB, 12, "no space left");
    StoreMessage(kTagA, 12, "adapter failed");
    StoreMessage(kTagA, 13, "other job");

    // The document carries the row state it was asked in (1: idle).
    Answer doc = Ask(c, "get server " + qvfake::TagText(kTagA), true);
    ASSERT_EQ(doc.code, 251);
    nrCServer server;
    ASSERT_TRUE(server.Parse(doc.data.c_str()));
    ASSERT_TRUE(server.Load());
    EXPECT_STREQ(server.Name(), "alpha");
    EXPECT_EQ(server.Server()->CurStatus, 1u);

    nrCServerList servers;
    ASSERT_TRUE(servers.Parse(Ask(c, "get srvlist", true).data.c_str()));
    ASSERT_TRUE(servers.Load());
    ASSERT_EQ(servers.Count(), 2);

    // Both messages of job 12, in collection order.
    nrCServerErrorList errors;
    ASSERT_TRUE(errors.Parse(Ask(c, "get jobsrverrorlst 12", true).data.c_str()));
    ASSERT_TRUE(errors.Load());
    ASSERT_EQ(errors.Count(), 2);
    EXPECT_STREQ(errors[0].Msg, "adapter failed");
    EXPECT_STREQ(errors[1].Msg, "no space left");

    Answer wide = Ask(c, "get srvwlist", true);
    uint32_t token;
    ASSERT_EQ(wide.data.size(), 4u);
    std::memcpy(&token, wide.data.data(), sizeof token);
    std::unique_ptr<nrCSrvWList> rows(nrTakeSrvWList(token));
    ASSERT_NE(rows, nullptr);
    ASSERT_EQ(rows->Count(), 2);
    EXPECT_STREQ((*rows)[0].Name, "alpha");
}

TEST_F(MgrGet, ServerGroupsDocument)
{
    auto a = Register(kTagA, "alpha");
    {
        SimpleLockGuard guard(M().ServerLock);
        nrCServerGroup group;
        ASSERT_TRUE(M().ServerGroups.AddServerGroup("render", group));
        group.AddServer(Mac(kTagA), "alpha");
    }
    Answer groups = Ask(c, "get srvgroups", true);
    ASSERT_EQ(groups.code, 251);
    EXPECT_EQ(RootOf(groups.data), "GroupList");
    EXPECT_NE(groups.data.find("render"), std::string::npos);
}

}  // namespace
