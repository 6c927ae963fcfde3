// Servers as the manager sees them: registration over TCP and the files it
// writes, pings and lost links, the sender check of server datagrams, the
// bound on pending registrations, and the job hand-off dialogue. A real
// manager core runs in the scratch folder; the servers are fake servers on
// loopback.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fake_server.h"
#include "g_filexfer.h"
#include "g_packet_data.h"
#include "g_tcp.h"
#include "manager_fixture.h"
#include "nr_mgr.h"
#include "nr_mgr_server.h"
#include "nr_mgr_srvcoll.h"
#include "nr_mgr_srvconn.h"
#include "nr_path.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using qvfake::FakeServer;
using qvfake::FakeServerOptions;

// Short link timers for the tests: ping after 300 ms of silence, two
// retries 200 ms apart, so a silent server is lost after about 900 ms.
constexpr int kAckTimeout = 300;
constexpr int kAckRetries = 2;
constexpr int kFastTimeout = 200;

class ServersTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        options.managerSettings["ServerCoolOffTime"] = "500";
        mgr = std::make_unique<qvmgr::ManagerFixture>(options);
        ASSERT_TRUE(mgr->Start());
        // Each test starts without registered servers (the manager loads
        // every registration file of its servers folder at start).
        std::string dir = RegDir();
        if (ClearRegDir(dir)) {
            ASSERT_GE(mgr->Stop(), 0);
            mgr = std::make_unique<qvmgr::ManagerFixture>(options);
            ASSERT_TRUE(mgr->Start());
        }
        ShortenTimers();
    }

    void ShortenTimers()
    {
        TimeSettings& timers = mgr->Manager()->GetTimeSettings();
        timers.AckTimeout = kAckTimeout;
        timers.AckRetries = kAckRetries;
        timers.FastTimeout = kFastTimeout;
    }

    // The manager goes and comes back on its folders, its blocks in work
    // naming `tasks` of the job for the fake's server, as a manager killed
    // while that server ran them leaves them (the server's registration
    // file is the one its registration leaves): the manager that comes back
    // holds those tasks for the server until it registers again.
    void RestartHolding(const FakeServer& fake, uint32_t handle, std::initializer_list<uint32_t> tasks)
    {
        const std::string dir = RegDir();
        ASSERT_GE(mgr->Stop(), 0);
        const FakeServerOptions& o = fake.Options();
        ASSERT_TRUE(qvtest::WriteFile(dir + fake.Tag() + ".xml", qvfake::ServerXml(o.name, o.tag, o.plugin)));
        std::string journal = std::string(kMgrBlockJournalHeader) + "\n" + fake.Tag() + " " +
                              std::to_string(handle) + " " + std::to_string(tasks.size());
        for (uint32_t task : tasks)
            journal += " " + std::to_string(task);
        ASSERT_TRUE(qvtest::WriteFile(dir + kMgrBlockJournalName, journal + "\n"));
        qvmgr::ManagerOptions again = options;
        again.removeJobs = false;
        mgr = std::make_unique<qvmgr::ManagerFixture>(again);
        ASSERT_TRUE(mgr->Start());
        ShortenTimers();
    }

    void TearDown() override
    {
        if (mgr) {
            std::string dir = RegDir();
            EXPECT_GE(mgr->Stop(), 0);
            mgr.reset();
            ClearRegDir(dir);
        }
    }

    // Removes the registration files; true when there were any.
    static bool ClearRegDir(const std::string& dir)
    {
        std::string out;
        qvtest::RunCommand("ls '" + dir + "' 2>/dev/null", &out);
        if (out.empty())
            return false;
        qvtest::RunCommand("rm -f '" + dir + "'*.xml '" + dir + "'*.minfo '" + dir + kMgrBlockJournalName + "'");
        return true;
    }

    TheNetworkManager* M() { return mgr->Manager(); }

    std::string RegDir() { return M()->SystemPath()->Regdir(); }

    int ServerCount()
    {
        SimpleLockGuard jobs(M()->JobLock);
        SimpleLockGuard servers(M()->ServerLock);
        return M()->ServerCollection.Count();
    }

    // The link state of the server with the fake's tag; -1 when absent.
    int LinkOf(const FakeServer& fake)
    {
        tag_GMAC tag;
        std::memcpy(&tag, fake.Options().tag, 8);
        SimpleLockGuard jobs(M()->JobLock);
        TheServerManager* server = M()->ServerCollection.FindServer(tag);
        return server ? server->Connection->State.load() : -1;
    }

    bool WaitLink(const FakeServer& fake, int link, std::chrono::milliseconds limit = 10s)
    {
        return qvtest::WaitFor([&] { return LinkOf(fake) == link; }, limit);
    }

    // Starts the fake and has it registered, its link alive.
    void StartRegistered(FakeServer& fake)
    {
        ASSERT_TRUE(fake.Start());
        ASSERT_TRUE(fake.Register(mgr->Port()));
        ASSERT_TRUE(fake.WaitVerdicts(1));
        ASSERT_TRUE(WaitLink(fake, MgrLink::Alive));
    }

    // The manager's state of the server with the fake's tag; -1 when absent.
    int StateOf(const FakeServer& fake)
    {
        tag_GMAC tag;
        std::memcpy(&tag, fake.Options().tag, 8);
        SimpleLockGuard jobs(M()->JobLock);
        TheServerManager* server = M()->ServerCollection.FindServer(tag);
        return server ? server->State.State.load() : -1;
    }

    qvmgr::ManagerOptions options;
    std::unique_ptr<qvmgr::ManagerFixture> mgr;
};

TEST_F(ServersTest, RegistersOverTcpAndWritesBothFiles)
{
    FakeServerOptions options;
    options.name = "render-07";
    options.moduleXml = qvfake::ModuleXml("render-07", "rack 3, slot 7");
    FakeServer fake(options);
    ASSERT_TRUE(fake.Start());
    ASSERT_TRUE(fake.Register(mgr->Port()));

    ASSERT_TRUE(fake.WaitVerdicts(1));
    EXPECT_EQ(fake.Verdicts()[0], qvfake::kRegAccepted);
    ASSERT_TRUE(WaitLink(fake, MgrLink::Alive));

    std::string reg = RegDir() + fake.Tag() + ".xml";
    std::string info = RegDir() + fake.Tag() + ".minfo";
    ASSERT_TRUE(qvtest::WaitFor([&] { return qvtest::ReadFile(reg).find("render-07") != std::string::npos; }));
    // The module list is stored exactly as it came.
    EXPECT_EQ(qvtest::ReadFile(info), options.moduleXml);

    // The registration file is a server record with the datagram's handle.
    nrCServer stored(reg.c_str(), nullptr);
    EXPECT_STREQ(stored.Name(), "render-07");
    EXPECT_EQ(std::string(stored.HandleStr()), fake.Tag());

    // The wide list row takes its description from the module file.
    tag_QvlSrvWList row{};
    {
        SimpleLockGuard jobs(M()->JobLock);
        ASSERT_EQ(M()->ServerCollection.Count(), 1);
        M()->ServerCollection[0]->ShortList(row);
    }
    EXPECT_STREQ(row.Description, "rack 3, slot 7");
    EXPECT_EQ(row.State, SRVROW_IDLE);
    std::free(row.Plugins);
}

TEST_F(ServersTest, RegisterPortZeroUsesTheConfiguredServerPort)
{
    FakeServerOptions options;
    options.tcpPort = mgr->ServerPort();
    options.announcePort = false;
    FakeServer fake(options);
    ASSERT_TRUE(fake.Start());
    ASSERT_TRUE(fake.Register(mgr->Port()));
    ASSERT_TRUE(fake.WaitVerdicts(1));
    EXPECT_EQ(fake.Verdicts()[0], qvfake::kRegAccepted);
}

TEST_F(ServersTest, ServerXmlWithAnotherHandleKeepsTheDatagramHandle)
{
    FakeServerOptions options;
    unsigned char other[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    options.serverXml = qvfake::ServerXml("imposter", other);
    FakeServer fake(options);
    ASSERT_NO_FATAL_FAILURE(StartRegistered(fake));
    EXPECT_TRUE(qvtest::WaitFor([&] { return qvtest::ReadFile(RegDir() + fake.Tag() + ".xml").size() > 0; }));
    EXPECT_EQ(qvtest::ReadFile(RegDir() + "1122334455667788.xml"), "");
}

// Refused registrations: what the server sees and what the manager keeps.
TEST_F(ServersTest, RefusedRegistrationsLeaveNoServerBehind)
{
    struct Case {
        const char* what;
        qvfake::RegAnswer answer;
        uint32_t verdict;   // 0: the dialogue ends without one
    };
    const Case cases[] = {
        {"zero length", qvfake::RegAnswer::ZeroLength, 0},
        {"length above the limit", qvfake::RegAnswer::LengthTooLarge, qvfake::kRegRejected},
        {"not a server record", qvfake::RegAnswer::BadDocument, qvfake::kRegRejected},
    };
    unsigned char last = 0x40;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeServerOptions options;
        options.tag[7] = ++last;
        options.regAnswer = c.answer;
        FakeServer fake(options);
        ASSERT_TRUE(fake.Start());
        ASSERT_TRUE(fake.Register(mgr->Port()));
        ASSERT_TRUE(fake.WaitVerdicts(1));
        EXPECT_EQ(fake.Verdicts()[0], c.verdict);
        // A sender that never registered is not kept.
        EXPECT_TRUE(qvtest::WaitFor([&] { return LinkOf(fake) == -1; }, 5s));
        EXPECT_FALSE(qvtest::WaitFor([&] { return !qvtest::ReadFile(RegDir() + fake.Tag() + ".xml").empty(); }, 200ms));
    }
    EXPECT_EQ(ServerCount(), 0);
}

TEST_F(ServersTest, SilentServerIsPingedThenDeclaredLost)
{
    FakeServer fake;
    ASSERT_NO_FATAL_FAILURE(StartRegistered(fake));

    // While it answers, the manager keeps pinging it and the link holds.
    ASSERT_TRUE(fake.WaitReceived(qvfake::kPing, 3, 10s));
    EXPECT_NE(LinkOf(fake), MgrLink::Lost);

    int before = fake.CountReceived(qvfake::kPing);
    fake.SetSilent(true);
    auto start = std::chrono::steady_clock::now();
    // Lost after AckTimeout and AckRetries + 1 periods of FastTimeout; the
    // limit leaves room for the main loop's one-second wait.
    ASSERT_TRUE(WaitLink(fake, MgrLink::Lost, 6s));
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_GE(took.count(), kAckTimeout);
    // One ping when the link timer ran out and one per retry, none after.
    EXPECT_EQ(fake.CountReceived(qvfake::kPing) - before, kAckRetries + 1);

    // A ping reply from a lost server does not revive it.
    fake.Send(qvfake::kAck, "0");
    EXPECT_FALSE(qvtest::WaitFor([&] { return LinkOf(fake) != MgrLink::Lost; }, 500ms));
    // A new registration does.
    fake.SetSilent(false);
    ASSERT_TRUE(fake.Register(mgr->Port()));
    ASSERT_TRUE(fake.WaitVerdicts(2));
    EXPECT_TRUE(WaitLink(fake, MgrLink::Alive));
    EXPECT_EQ(ServerCount(), 1);
}

// A socket at another loopback address that sends with the tag of a
// registered server.
class Spoofer {
public:
    explicit Spoofer(int managerPort)
    {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, "127.0.0.2", &local.sin_addr);
        bound = ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(managerPort));
        ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    }
    ~Spoofer() { ::close(fd); }
    bool Send(const std::string& bytes)
    {
        return ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) == 256;
    }
    int fd = -1;
    bool bound = false;
    sockaddr_in to{};
};

TEST_F(ServersTest, DatagramsForARegisteredServerFromAnotherAddressAreIgnored)
{
    FakeServer fake;
    ASSERT_NO_FATAL_FAILURE(StartRegistered(fake));

    Spoofer spoofer(mgr->Port());
    ASSERT_TRUE(spoofer.bound);
    uint32_t badBefore = __atomic_load_n(&M()->ManagerInfo().NetworkStatus.BadPackets, __ATOMIC_RELAXED);

    // An unregister from elsewhere would drop the server; a register from
    // elsewhere would move its link to the spoofer.
    FakeServer elsewhere([] {
        FakeServerOptions o;
        o.bindAddress = "127.0.0.2";
        return o;
    }());
    ASSERT_TRUE(elsewhere.Start());
    ASSERT_TRUE(spoofer.Send(qvfake::EncodeDatagram(qvfake::kUnregister, fake.Options().tag, nullptr, 0)));
    std::string reg = qvfake::RegisterBody("thief", static_cast<uint16_t>(elsewhere.TcpPort()));
    ASSERT_TRUE(spoofer.Send(qvfake::EncodeDatagram(qvfake::kRegister, fake.Options().tag, reg.data(), reg.size())));

    EXPECT_TRUE(qvtest::WaitFor([&] { return __atomic_load_n(&M()->ManagerInfo().NetworkStatus.BadPackets, __ATOMIC_RELAXED) >= badBefore + 2; }, 15s));
    // Pings in flight are normal; lost or rejected would mean the spoofer won.
    EXPECT_FALSE(qvtest::WaitFor([&] {
        int link = LinkOf(fake);
        return link == MgrLink::Lost || link == MgrLink::Rejected;
    }, 1s));
    EXPECT_EQ(elsewhere.ConnectionsAccepted(), 0);
    // The real server still gets the manager's pings.
    int pings = fake.CountReceived(qvfake::kPing);
    EXPECT_TRUE(fake.WaitReceived(qvfake::kPing, pings + 1, 15s));
}

TEST_F(ServersTest, FloodOfSpoofedRegistrationsStaysBounded)
{
    Spoofer spoofer(mgr->Port());
    ASSERT_TRUE(spoofer.bound);
    // Nothing listens on this port: every dialogue fails at its connect.
    std::string body = qvfake::RegisterBody("flood", static_cast<uint16_t>(qvtest::TestPort(111)));
    int most = 0;
    for (int i = 0; i < 300; ++i) {
        unsigned char tag[8] = {0x0E, 0x00, 0x00, 0x00, static_cast<unsigned char>(i >> 8),
                                static_cast<unsigned char>(i), 0x00, 0x01};
        ASSERT_TRUE(spoofer.Send(qvfake::EncodeDatagram(qvfake::kRegister, tag, body.data(), body.size())));
        if (i % 20 == 0) {
            most = std::max(most, ServerCount());
            usleep(2000);
        }
    }
    EXPECT_TRUE(qvtest::WaitFor([&] {
        most = std::max(most, ServerCount());
        return ServerCount() == 0;
    }, 15s));
    EXPECT_LE(most, kSrvPendingLimit);

    // A real server still registers afterwards. Like a real one it sends
    // its datagram again until it is answered: on a loaded machine the
    // manager may still be taking in the flood (and ignoring newcomers
    // while the limit is reached) when the first one arrives.
    FakeServer fake;
    ASSERT_TRUE(fake.Start());
    bool answered = false;
    for (int attempt = 0; attempt < 30 && !answered; ++attempt) {
        ASSERT_TRUE(fake.Register(mgr->Port()));
        answered = fake.WaitVerdicts(1, 1s);
    }
    ASSERT_TRUE(answered);
    EXPECT_EQ(fake.Verdicts()[0], qvfake::kRegAccepted);
}

// ---- the job hand-off dialogue ----------------------------------------------
//
// The dialogue runs on the test's thread against a fake server, for a server
// object of the running manager; its outcome is what the main loop applies.

class HandOffTest : public ServersTest {
protected:
    // Runs AssignNewJob for a server object at the fake's port.
    MgrHandOffResult RunHandOff(FakeServer& fake, const std::string& jobFile, const std::string& archive)
    {
        TheServerManager server(M(), M()->PluginManager());
        GInetAddress address("127.0.0.1", static_cast<short>(fake.TcpPort()));
        server.ServerTcpPort = static_cast<uint16_t>(fake.TcpPort());
        server.HandOffJob.JobHandle = 0x1234;
        server.HandOffJob.HandleText = "4660";
        server.HandOffJob.Name = "frames";
        server.HandOffJob.XmlPath = jobFile;
        server.HandOffJob.XmlCopy = jobFile;
        server.HandOffJob.ArchivePath = archive;
        server.HandOffJob.UpTimeout = 1234567;
        server.HandOffJob.BlockSize = 1000;
        {
            TCPClient client(address);
            server.AssignNewJob(&client);
        }
        SimpleLockGuard guard(server.HandOffLock);
        return server.HandOff;
    }

    std::string Scratch(const std::string& name, const std::string& content)
    {
        std::string path = dir.path() + "/" + name;
        qvtest::WriteFile(path, content);
        return path;
    }

    qvtest::ScratchDir dir{"handoff"};
};

TEST_F(HandOffTest, AcceptedJobSendsTheFilesAndTheArchiveOnlyWhenAsked)
{
    std::string job(5000, 'j');
    std::string zip(3000, 'z');
    std::string jobPath = Scratch("job.xml", job);
    std::string zipPath = Scratch("job.zip", zip);
    for (bool wanted : {false, true}) {
        SCOPED_TRACE(wanted ? "archive wanted" : "no archive");
        FakeServerOptions options;
        options.archiveWanted = wanted;
        FakeServer fake(options);
        ASSERT_TRUE(fake.Start());
        MgrHandOffResult result = RunHandOff(fake, jobPath, zipPath);
        EXPECT_TRUE(result.Done);
        EXPECT_TRUE(result.Success);
        EXPECT_EQ(result.UpTimeout, 1234567u);
        ASSERT_TRUE(fake.WaitHandOffs(1));
        FakeServer::HandOff seen = fake.HandOffs()[0];
        EXPECT_EQ(seen.jobFile, job);
        EXPECT_EQ(seen.archiveSent, wanted);
        EXPECT_EQ(seen.archive, wanted ? zip : std::string());
    }
}

TEST_F(HandOffTest, RefusalsGiveTheirReason)
{
    std::string jobPath = Scratch("job.xml", "<Job/>");
    struct Case {
        uint32_t flags;
        const char* text;
        std::string expected;
        bool rejected;
    };
    const Case cases[] = {
        {0x01 | 0x04, "", qvmgr::MessageText(1156), false},
        {0x01 | 0x08, "", qvmgr::MessageText(1157), false},
        // A job file the server cannot read is the job's fault: the server
        // refuses the job and stays free.
        {0x01 | 0x10 | 0x08, "", qvmgr::MessageText(1157), true},
        {0x01 | 0x10, "", qvmgr::MessageText(1005), true},
        {0x01 | 0x10, "no XML document", "no XML document", true},
        {0x01 | 0x20, "", qvmgr::MessageText(1158), false},
        {0x01, "", qvmgr::MessageText(1020), false},
        {0x01 | 0x80, "", qvmgr::MessageText(1020), false},
        {0x01 | 0x80, "no licence left", "no licence left", true},
        {0x01 | 0x04, "disk full", "disk full", false},
        {0x01 | 0x02, "", qvmgr::MessageText(1020), false},   // failed: no archive
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        FakeServerOptions options;
        options.jobAnswer = qvfake::JobAnswer::Refuse;
        options.refuseFlags = c.flags;
        options.refuseText = c.text;
        FakeServer fake(options);
        ASSERT_TRUE(fake.Start());
        MgrHandOffResult result = RunHandOff(fake, jobPath, jobPath);
        EXPECT_TRUE(result.Done);
        EXPECT_FALSE(result.Success);
        EXPECT_EQ(result.ErrorText, c.expected);
        EXPECT_EQ(result.Rejected, c.rejected);
        ASSERT_TRUE(fake.WaitHandOffs(1));
        EXPECT_FALSE(fake.HandOffs()[0].archiveSent);
    }
}

TEST_F(HandOffTest, MissingJobFileIsNamedInTheError)
{
    FakeServer fake;
    ASSERT_TRUE(fake.Start());
    std::string missing = dir.path() + "/gone.xml";
    MgrHandOffResult result = RunHandOff(fake, missing, missing);
    EXPECT_FALSE(result.Success);
    EXPECT_NE(result.ErrorText.find("gone.xml"), std::string::npos) << result.ErrorText;
}

TEST_F(HandOffTest, ServerThatNeverGetsReadyFailsTheHandOff)
{
    std::string jobPath = Scratch("job.xml", "<Job/>");
    FakeServerOptions options;
    options.jobAnswer = qvfake::JobAnswer::NoReadyAck;
    FakeServer fake(options);
    ASSERT_TRUE(fake.Start());
    MgrHandOffResult result = RunHandOff(fake, jobPath, jobPath);
    EXPECT_TRUE(result.Done);
    EXPECT_FALSE(result.Success);
    EXPECT_FALSE(result.SocketError);
    EXPECT_EQ(result.ErrorText, "?#?");
}

}  // namespace

namespace {

// ---- server order and list rows -----------------------------------------------

class ServerObjectsTest : public ServersTest {
protected:
    TheServerManager* Make(unsigned char id, float perf, uint16_t link)
    {
        TheServerManager* server = new TheServerManager(M(), M()->PluginManager());
        tag_GMAC tag{};
        tag.mac[0] = 0x0C;
        tag.mac[7] = id;
        server->SetHandle(tag);
        server->Server()->PerfIndex = perf;
        server->Connection->State = link;
        return server;
    }
    static unsigned char Id(TheServerManager* s) { return s->Handle().mac[7]; }
};

TEST_F(ServerObjectsTest, ServersAreVisitedInPerformanceOrderLostOnesLast)
{
    TheServerCollection servers(M());
    servers.Add(Make(1, 1.0f, MgrLink::Lost));
    servers.Add(Make(2, 0.5f, MgrLink::Alive));
    servers.Add(Make(3, 0.8f, MgrLink::Alive));
    servers.Add(Make(4, 1.0f, MgrLink::Alive));
    std::vector<int> ids;
    for (int i = 0; i < servers.Order().Count(); ++i)
        ids.push_back(Id(servers.Order()[i]));
    EXPECT_EQ(ids, (std::vector<int>{4, 3, 2, 1}));
    // The main list keeps the order in which the servers came.
    EXPECT_EQ(Id(servers[0]), 1);

    // Deleting leaves both lists in step.
    servers.Delete(servers.FindServerIdx(servers.Order()[0]->Handle()), 1);
    ASSERT_EQ(servers.Count(), 3);
    ASSERT_EQ(servers.Order().Count(), 3);
    EXPECT_EQ(Id(servers.Order()[0]), 3);
    servers.Delete(0, 10);
    EXPECT_EQ(servers.Count(), 0);
    EXPECT_EQ(servers.Order().Count(), 0);
    SimpleLockGuard jobs(M()->JobLock);   // the server loop runs under JobLock
    EXPECT_FALSE(servers.ServerLoop());
}

TEST_F(ServerObjectsTest, OrderIsCheckedOnlyWhenTheIndexSumMoves)
{
    TheServerCollection servers(M());
    servers.Add(Make(0xB, 0.5f, MgrLink::Alive));
    servers.Add(Make(0xA, 1.0f, MgrLink::Alive));
    EXPECT_EQ(Id(servers.Order()[0]), 0xA);
    // A server with index 0 leaves the sum as it was: the plain copy stands.
    servers.Add(Make(0xC, 0.0f, MgrLink::Alive));
    EXPECT_EQ(Id(servers.Order()[0]), 0xB);
    EXPECT_EQ(Id(servers.Order()[1]), 0xA);
    EXPECT_EQ(Id(servers.Order()[2]), 0xC);
    servers[2]->Server()->PerfIndex = 0.9f;
    servers.CheckOrder();
    EXPECT_EQ(Id(servers.Order()[0]), 0xA);
    EXPECT_EQ(Id(servers.Order()[1]), 0xC);
    EXPECT_EQ(Id(servers.Order()[2]), 0xB);
}

TEST_F(ServerObjectsTest, ListRowStates)
{
    struct Case {
        uint16_t link;
        uint16_t state;
        bool hold;
        uint32_t row;
    };
    const Case cases[] = {
        {MgrLink::Alive, SRV_IDLE, false, SRVROW_IDLE},
        {MgrLink::Pinged, SRV_IDLE, true, SRVROW_NOT_AVAILABLE},
        {MgrLink::Tcp, SRV_BUSY, false, SRVROW_BUSY},
        {MgrLink::Alive, SRV_SENDING_JOB, false, SRVROW_BUSY},
        {MgrLink::Alive, SRV_POSTPONED, true, SRVROW_IDLE},
        {MgrLink::Alive, SRV_COOLING_OFF, false, SRVROW_ERROR},
        {MgrLink::Alive, SRV_COOLING_OFF, true, SRVROW_NOT_AVAILABLE},
        {MgrLink::Lost, SRV_IDLE, false, SRVROW_ABSENT},
        {MgrLink::New, SRV_BUSY, false, SRVROW_ABSENT},
        {MgrLink::Rejected, SRV_IDLE, false, SRVROW_ABSENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "link " << c.link << " state " << c.state << " hold " << c.hold);
        std::unique_ptr<TheServerManager> server(Make(1, 0.5f, c.link));
        server->State.State = c.state;
        server->Hold = c.hold;
        tag_QvlSrvList row{};
        server->ShortList(row);
        EXPECT_EQ(row.State, c.row);
    }
}

TEST_F(ServerObjectsTest, ResetWritesZeroJobAndNoTask)
{
    std::unique_ptr<TheServerManager> server(Make(1, 0.5f, MgrLink::Alive));
    server->Server()->CurrentJob = 77;
    server->Server()->CurrentTask = 5;
    server->Task.Block.Count = 2;
    server->Task.Reset();
    EXPECT_EQ(server->Server()->CurrentJob, 0u);
    EXPECT_EQ(server->Server()->CurrentTask, kSrvNoTask);
    EXPECT_EQ(server->Task.Block.Count, 0u);
    EXPECT_EQ(server->Task.Block.Tasks[58], kSrvNoTask);
    EXPECT_EQ(server->Task.CurJob(), 0xFFFFFFFFu);
}

TEST_F(ServerObjectsTest, MessagesPerJob)
{
    std::unique_ptr<TheServerManager> server(Make(1, 0.5f, MgrLink::Alive));
    EXPECT_EQ(server->GetServerMessage(7), nullptr);
    server->StoreServerMessage(7, std::string(400, 'x').c_str());
    server->StoreServerMessage(8, "eight");
    server->StoreServerMessage(7, "seven");
    ASSERT_NE(server->GetServerMessage(7), nullptr);
    EXPECT_STREQ(server->GetServerMessage(7)->Text, "seven");
    server->StoreServerMessage(9, std::string(400, 'y').c_str());
    EXPECT_EQ(strlen(server->GetServerMessage(9)->Text), kSrvMessageMax);
    server->DelServerMessage(7);
    EXPECT_EQ(server->GetServerMessage(7), nullptr);
    EXPECT_STREQ(server->GetServerMessage(8)->Text, "eight");
}

TEST_F(ServerObjectsTest, DeleteSelfNeedsTheRegistrationFile)
{
    std::unique_ptr<TheServerManager> server(Make(0x5E, 0.5f, MgrLink::Lost));
    qvtest::WriteFile(server->InfoFile(), "<ModuleIDList/>");
    EXPECT_FALSE(server->DeleteSelf());
    EXPECT_FALSE(qvtest::ReadFile(server->InfoFile()).empty());
    ASSERT_TRUE(server->WriteRegFile());
    EXPECT_TRUE(server->DeleteSelf());
    EXPECT_EQ(qvtest::ReadFile(server->RegFile()), "");
    EXPECT_EQ(qvtest::ReadFile(server->InfoFile()), "");
}

// A server deleted while its registration dialogue runs is kept until the
// connection thread has ended.
TEST_F(ServersTest, DeletingAServerDuringItsDialogueWaitsForTheThread)
{
    FakeServerOptions options;
    options.regAnswer = qvfake::RegAnswer::NoConnectAck;
    FakeServer fake(options);
    ASSERT_TRUE(fake.Start());
    ASSERT_TRUE(fake.Register(mgr->Port()));
    ASSERT_TRUE(qvtest::WaitFor([&] { return fake.ConnectionsAccepted() == 1; }));
    ASSERT_EQ(LinkOf(fake), MgrLink::Tcp);
    {
        SimpleLockGuard jobs(M()->JobLock);
        SimpleLockGuard servers(M()->ServerLock);
        tag_GMAC tag;
        std::memcpy(&tag, fake.Options().tag, 8);
        int index = M()->ServerCollection.FindServerIdx(tag);
        ASSERT_GE(index, 0);
        M()->ServerCollection.Delete(index, 1);
        EXPECT_EQ(M()->ServerCollection.Count(), 0);
    }
    // The dialogue was cut off: the fake sees the connection end long
    // before its own 35-second wait.
    EXPECT_TRUE(fake.WaitVerdicts(1, 10s));
}

// A manager that stops tells every server it talks with, also one whose
// dialogue (here its registration) the stop cuts: that server registers
// again as soon as the manager is back rather than after its silence times
// out.
TEST_F(ServersTest, AStopTellsTheServersInADialogueToo)
{
    FakeServerOptions talking;
    FakeServerOptions registering;
    registering.regAnswer = qvfake::RegAnswer::NoConnectAck;
    registering.tag[7] = 0x02;
    registering.name = "fakesrv2";
    FakeServer alive(talking);
    FakeServer midway(registering);
    ASSERT_TRUE(alive.Start());
    ASSERT_TRUE(midway.Start());
    ASSERT_TRUE(alive.Register(mgr->Port()));
    ASSERT_TRUE(WaitLink(alive, MgrLink::Alive));
    ASSERT_TRUE(midway.Register(mgr->Port()));
    ASSERT_TRUE(qvtest::WaitFor([&] { return midway.ConnectionsAccepted() == 1; }));
    ASSERT_EQ(LinkOf(midway), MgrLink::Tcp);
    std::string dir = RegDir();
    EXPECT_GE(mgr->Stop(), 0);
    mgr.reset();
    ClearRegDir(dir);
    EXPECT_TRUE(alive.WaitReceived(qvfake::kShutdown, 1, 5s));
    EXPECT_TRUE(midway.WaitReceived(qvfake::kShutdown, 1, 5s));
}

}  // namespace

// ---- a server working on a job --------------------------------------------------

#include "mgr_queue_fixture.h"
#include "nr_task.h"

namespace {

TEST_F(ServersTest, JobIsHandedOverAndALostServersTasksGoBackToTheJob)
{
    FakeServerOptions options;
    options.plugin = "QueueTestPlugin";
    FakeServer fake(options);
    ASSERT_NO_FATAL_FAILURE(StartRegistered(fake));

    TheJobManager* job = qvmgr::AddJob(*M(), qvmgr::JobSpec("handoff-e2e").Tasks(5).Flags(NRJOB_ALLSERVERS));
    ASSERT_NE(job, nullptr);
    {
        SimpleLockGuard guard(M()->JobLock);
        ASSERT_TRUE(job->SaveState(false));   // the description file to send
    }

    // The whole job goes over TCP, then a block of tasks by datagram.
    ASSERT_TRUE(fake.WaitHandOffs(1, 20s));
    EXPECT_NE(fake.HandOffs()[0].jobFile.find("handoff-e2e"), std::string::npos);
    ASSERT_TRUE(fake.WaitReceived(qvfake::kAssignTask, 1, 20s));
    auto assigned = [&] {
        SimpleLockGuard guard(M()->JobLock);
        return job->tasks ? job->tasks->AssignedCount() : -1;
    };
    EXPECT_TRUE(qvtest::WaitFor([&] { return assigned() > 0; }, 5s));

    // The server falls silent: once it is lost its tasks are waiting again.
    fake.SetSilent(true);
    ASSERT_TRUE(WaitLink(fake, MgrLink::Lost, 10s));
    EXPECT_TRUE(qvtest::WaitFor([&] { return assigned() == 0; }, 5s));
}

// A job entered as a new job is (its description and first state block
// written, then queued), so that a manager started again loads it.
TheJobManager* QueuedJob(TheNetworkManager& manager, const qvmgr::JobSpec& spec)
{
    auto record = qvmgr::MakeRecord(spec);
    SimpleLockGuard guard(manager.JobLock);
    TheJobManager* job = manager.JobCollection.CreateNewJob(record.get());
    if (job != nullptr && !manager.AddJobToQueue(job, true)) {
        job->Destroy();
        delete job;
        return nullptr;
    }
    return job;
}

// Writes the job's description file that a hand-off sends; the job's
// handle, or NRJOB_NO_HANDLE when the file could not be written.
uint32_t SavedForHandOff(TheNetworkManager& manager, TheJobManager* job)
{
    SimpleLockGuard guard(manager.JobLock);
    return job->SaveState(false) ? job->Handle() : NRJOB_NO_HANDLE;
}

// Sends the job-level completion a server keeps while its manager is away,
// for the given tasks (numbered from 1) of the job.
bool SendKeptReport(FakeServer& fake, uint32_t handle, std::initializer_list<uint32_t> tasks)
{
    tagTASKBLOCK block{};
    for (uint32_t task : tasks)
        block.Tasks[block.Count++] = task;
    tag_GMAC tag;
    std::memcpy(&tag, fake.Options().tag, 8);
    bool fits = false;
    const GPacket report = gMakeJobReport(CMD_JOB_COMPLETE, &tag, handle, block, nullptr, &fits);
    return fits && fake.SendRaw(std::string(reinterpret_cast<const char*>(static_cast<const tagPACKET*>(&report)),
                                            sizeof(tagPACKET)));
}

// A server that finished a block while the manager was away reports it
// (a job report) when it has registered again, and by then the manager may
// already be handing it the job again. The report's tasks, which the
// manager before had given it, count; the server stays in the hand-off,
// which goes on to its first block.
TEST_F(ServersTest, AReportKeptThroughARestartCountsWithoutEndingTheHandOff)
{
    FakeServerOptions fakeOptions;
    fakeOptions.plugin = "QueueTestPlugin";
    fakeOptions.appUpAfterJob = false;   // the application comes up when the test says
    FakeServer fake(fakeOptions);

    TheJobManager* job = QueuedJob(*M(), qvmgr::JobSpec("kept-report").Tasks(5).Flags(NRJOB_ALLSERVERS));
    ASSERT_NE(job, nullptr);
    const uint32_t handle = SavedForHandOff(*M(), job);
    ASSERT_NE(handle, NRJOB_NO_HANDLE);
    ASSERT_NO_FATAL_FAILURE(RestartHolding(fake, handle, {1, 2}));
    {
        SimpleLockGuard guard(M()->JobLock);
        job = M()->JobCollection.GetJob(handle);
        ASSERT_NE(job, nullptr);
    }
    ASSERT_NO_FATAL_FAILURE(StartRegistered(fake));
    ASSERT_TRUE(fake.WaitHandOffs(1, 20s));
    ASSERT_TRUE(qvtest::WaitFor([&] { return StateOf(fake) == SRV_STARTING_APP; }, 10s)) << StateOf(fake);

    ASSERT_TRUE(SendKeptReport(fake, handle, {1, 2}));
    auto completed = [&] {
        SimpleLockGuard guard(M()->JobLock);
        return job->tasks ? job->tasks->CompletedCount() : -1;
    };
    ASSERT_TRUE(qvtest::WaitFor([&] { return completed() == 2; }, 10s)) << completed();
    EXPECT_EQ(StateOf(fake), SRV_STARTING_APP);

    // The application comes up: the server gets a block of the open tasks,
    // not the job a second time.
    ASSERT_TRUE(fake.Send(qvfake::kAck, std::string(1, static_cast<char>(ACK_APP_UP))));
    ASSERT_TRUE(fake.WaitReceived(qvfake::kAssignTask, 1, 10s));
    EXPECT_EQ(fake.HandOffs().size(), 1u);
}

// A server that registers while its job waits sends the report it kept
// while the manager was away a moment after its registration ends. The
// manager gives it no work until that report has had time to come: the
// report's tasks count and are not handed out again.
TEST_F(ServersTest, AReportKeptWhileTheManagerWasAwayIsTakenBeforeTheServerGetsWork)
{
    TheJobManager* job = QueuedJob(*M(), qvmgr::JobSpec("late-report").Tasks(5).Flags(NRJOB_ALLSERVERS));
    ASSERT_NE(job, nullptr);
    const uint32_t handle = SavedForHandOff(*M(), job);
    ASSERT_NE(handle, NRJOB_NO_HANDLE);

    FakeServerOptions fakeOptions;
    fakeOptions.plugin = "QueueTestPlugin";
    FakeServer fake(fakeOptions);
    ASSERT_NO_FATAL_FAILURE(RestartHolding(fake, handle, {1, 2}));
    {
        SimpleLockGuard guard(M()->JobLock);
        job = M()->JobCollection.GetJob(handle);
        ASSERT_NE(job, nullptr);
    }
    ASSERT_NO_FATAL_FAILURE(StartRegistered(fake));
    // The report comes well within the manager's wait for it.
    static_assert(kSrvKeptReportWait >= 200, "the wait covers a report sent 80 ms late");
    std::this_thread::sleep_for(80ms);
    ASSERT_TRUE(SendKeptReport(fake, handle, {1, 2}));

    ASSERT_TRUE(fake.WaitHandOffs(1, 20s));
    ASSERT_TRUE(fake.WaitReceived(qvfake::kAssignTask, 1, 20s));
    {
        SimpleLockGuard guard(M()->JobLock);
        EXPECT_EQ(job->tasks ? job->tasks->CompletedCount() : -1, 2);
    }
    for (const qvfake::Datagram& d : fake.Received()) {
        if (d.command != qvfake::kAssignTask)
            continue;
        tagTASKBLOCK given{};
        std::memcpy(&given, d.data, sizeof given);
        ASSERT_GT(given.Count, 0u);
        ASSERT_LE(given.Count, kTaskBlockMax);
        for (uint32_t i = 0; i < given.Count; ++i) {
            EXPECT_NE(given.Tasks[i], 1u) << "a task of the kept report was handed out again";
            EXPECT_NE(given.Tasks[i], 2u) << "a task of the kept report was handed out again";
        }
    }
}

}  // namespace
