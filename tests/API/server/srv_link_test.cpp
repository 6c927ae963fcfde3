// The server core against a scripted manager on loopback: registration
// datagrams and their timers, the TCP registration dialogue, pings, the
// network status, a manager that falls silent or shuts down, strangers on
// another loopback address, the remote console, results kept while the
// manager was away, and shutdown with connections open.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "g_packet_data.h"
#include "g_udpsession.h"
#include "nr_srv_session.h"
#include "srv_harness.h"
#include "test_support.h"

using namespace qvsrv;
using namespace std::chrono_literals;

namespace {

const tag_GMAC kManagerMac = {{0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x12, 0x34}};
const unsigned char kServerMac[8] = {0x02, 0xAB, 0, 0, 0, 0, 0, 0xA1};

// A server registered with the scripted manager: the register datagram
// taken, the dialogue done, the link up.
struct Registered {
    explicit Registered(ServerOptions options = ServerOptions()) : h(options), mgr("127.0.0.1", h.Options().managerPort) {}

    ::testing::AssertionResult Up()
    {
        if (!mgr.Ok())
            return ::testing::AssertionFailure() << "manager socket";
        if (!h.Init() || !h.Start())
            return ::testing::AssertionFailure() << "server start";
        return Register();
    }
    ::testing::AssertionResult Register()
    {
        GPacket reg;
        if (!mgr.Next(reg, &server, CMD_REGISTER, 10s))
            return ::testing::AssertionFailure() << "no register datagram";
        if (!RegistrationDialogue(h.Options().listenPort, &record, &modules))
            return ::testing::AssertionFailure() << "dialogue";
        if (!qvtest::WaitFor([&] {
                return h.Handler()->RegState() == REG_ACCEPTED && h.Handler()->LinkState() == SrvLink::Up;
            }))
            return ::testing::AssertionFailure() << "not accepted";
        return ::testing::AssertionSuccess();
    }
    bool SendToServer(unsigned int command, const char* data = nullptr, int length = 0)
    {
        GPacket p(command, &kManagerMac, data, length);
        return mgr.SendTo(server, p);
    }

    ServerHarness h;
    DatagramPeer mgr;
    GInetAddress server;   // the server's datagram address
    std::string record, modules;
};

}  // namespace

TEST(SrvLink, RegistersCompletesTheDialogueAnswersPingsAndReportsStatus)
{
    ServerOptions o;
    o.timers.StatusInterval = 300;
    ServerHarness h(o);
    DatagramPeer mgr("127.0.0.1", h.Options().managerPort);
    ASSERT_TRUE(mgr.Ok());
    ASSERT_TRUE(h.Init());
    ASSERT_TRUE(h.Start());

    GPacket reg;
    GInetAddress from;
    ASSERT_TRUE(mgr.Next(reg, &from, CMD_REGISTER, 10s));
    EXPECT_TRUE(reg.Valid());
    EXPECT_EQ(std::memcmp(reg.sender.mac, kServerMac, 8), 0);
    EXPECT_STREQ(from.Address(), "127.0.0.1");
    std::string name(reinterpret_cast<const char*>(reg.data), strnlen(reinterpret_cast<const char*>(reg.data), 235));
    EXPECT_EQ(name, h.ExpectedName());
    EXPECT_EQ(reg.data[235], 0);
    EXPECT_EQ((reg.data[236] << 8) | reg.data[237], h.Options().listenPort);
    EXPECT_EQ(reg.data[238], 0);
    EXPECT_EQ(reg.data[239], 0);
    // Before the manager answers, the link is down: pings are not answered.
    GPacket early(CMD_PING, &kManagerMac, nullptr, 0);
    ASSERT_TRUE(mgr.SendTo(from, early));
    EXPECT_EQ(mgr.Count(CMD_ACKNOWLEDGE, 300ms), 0);

    std::string record, modules;
    ASSERT_TRUE(RegistrationDialogue(h.Options().listenPort, &record, &modules));
    EXPECT_NE(record.find("<Server"), std::string::npos);
    EXPECT_NE(record.find(h.ExpectedName()), std::string::npos);
    for (const char* piece : {"<ModuleIDList", "Linux", "2016", "1727", "test server"})
        EXPECT_NE(modules.find(piece), std::string::npos) << piece;
    EXPECT_NE(modules.find(h.ExpectedName()), std::string::npos);
    ASSERT_TRUE(qvtest::WaitFor([&] {
        return h.Handler()->RegState() == REG_ACCEPTED && h.Handler()->LinkState() == SrvLink::Up;
    }));
    EXPECT_TRUE(h.LogContains("Registration accepted by the manager at 127.0.0.1."));

    GPacket ping(CMD_PING, &kManagerMac, nullptr, 0);
    ASSERT_TRUE(mgr.SendTo(from, ping));
    GPacket ack;
    ASSERT_TRUE(mgr.Next(ack, nullptr, CMD_ACKNOWLEDGE));
    EXPECT_TRUE(ack.Valid());
    EXPECT_EQ(ack.data[0], '0');
    EXPECT_EQ(std::memcmp(ack.sender.mac, kServerMac, 8), 0);

    // A status every 300 ms once the link is up; the first may have left
    // before the second ping came in, a later one counts both.
    GPacket status;
    tag_QvlNetStatus ns{};
    EXPECT_TRUE(qvtest::WaitFor(
        [&] {
            if (!mgr.Next(status, nullptr, CMD_NET_STATUS, 2s))
                return false;
            gReadNetStatus(status, &ns);
            return ns.UdpRequests >= 2u;   // the two pings
        },
        10s))
        << ns.UdpRequests;
    EXPECT_TRUE(status.Valid());
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(status.data[i], 0) << i;
    for (int i = 64; i < 240; ++i)
        EXPECT_EQ(status.data[i], 0) << i;
    EXPECT_EQ(ns.TcpRequests, 1u);      // the registration connection
    EXPECT_GE(ns.BootTime.year, 2020u);
}

TEST(SrvLink, RegisterDatagramIsResentTenTimesFastThenSlowly)
{
    ServerOptions o;
    o.timers.RegFast = 100;
    o.timers.RegSlow = 2500;
    ServerHarness h(o);
    DatagramPeer mgr("127.0.0.1", h.Options().managerPort);
    ASSERT_TRUE(mgr.Ok());
    ASSERT_TRUE(h.Init());
    ASSERT_TRUE(h.Start());
    ASSERT_TRUE(qvtest::WaitFor([&] { return h.Handler()->RegState() == REG_SENT_SLOW; }));
    // One send and ten re-sends before the slow phase.
    EXPECT_EQ(mgr.Count(CMD_REGISTER, 300ms), 11);
    EXPECT_TRUE(h.LogContains("registering at longer intervals"));
    GPacket again;
    EXPECT_TRUE(mgr.Next(again, nullptr, CMD_REGISTER, 8s));
    EXPECT_EQ(h.Handler()->RegState(), REG_SENT_SLOW);
}

TEST(SrvLink, SilentManagerIsTakenForDownAndTheServerRegistersAgain)
{
    ServerOptions o;
    o.ackTimeout = 100;
    o.timers.ManagerTimeoutMin = 700;
    // A manager that went silent is looked for again on the fast schedule.
    o.timers.RegSlow = 60000;
    o.timers.RegFailed = 60000;
    Registered r(o);
    ASSERT_TRUE(r.Up());
    EXPECT_EQ(r.h.Handler()->ManagerTimeout(), 700u);

    ASSERT_TRUE(qvtest::WaitFor([&] { return r.h.Handler()->LinkState() == SrvLink::Down; }));
    EXPECT_TRUE(qvtest::WaitFor([&] { return r.h.Server()->m_ManagerDown.load(); }));
    EXPECT_TRUE(r.h.LogContains("assuming the manager is down."));
    EXPECT_TRUE(r.h.LogContains("The manager stopped answering."));
    // While down, the manager's datagrams are ignored.
    ASSERT_TRUE(r.SendToServer(CMD_PING));
    EXPECT_EQ(r.mgr.Count(CMD_ACKNOWLEDGE, 300ms), 0);
    EXPECT_EQ(r.h.Handler()->LinkState(), SrvLink::Down);

    // It comes back: the server registers again and the dialogue brings the
    // link up.
    ASSERT_TRUE(r.Register());
    ASSERT_TRUE(r.SendToServer(CMD_PING));
    GPacket ack;
    EXPECT_TRUE(r.mgr.Next(ack, nullptr, CMD_ACKNOWLEDGE));
}

// After a shutdown datagram the server registers again on the fast
// schedule, not the slow one, so a restarted manager has it back at once.
TEST(SrvLink, ShutdownDatagramTakesTheLinkDownAndRegistrationResumesFast)
{
    ServerOptions o;
    o.timers.RegSlow = 60000;
    o.timers.RegFailed = 60000;
    Registered r(o);
    ASSERT_TRUE(r.Up());
    ASSERT_TRUE(r.SendToServer(CMD_SHUTDOWN));
    ASSERT_TRUE(qvtest::WaitFor([&] { return r.h.Handler()->LinkState() == SrvLink::Down; }));
    EXPECT_TRUE(qvtest::WaitFor([&] { return r.h.Server()->m_ManagerDown.load(); }));
    EXPECT_EQ(r.h.Handler()->RegState(), REG_SENT);
    EXPECT_TRUE(r.h.LogContains("The manager shut down."));
    GPacket again;
    EXPECT_TRUE(r.mgr.Next(again, nullptr, CMD_REGISTER, 10s));
    // The restarted manager takes it: the link is up again.
    ASSERT_TRUE(RegistrationDialogue(r.h.Options().listenPort, &r.record, &r.modules));
    EXPECT_TRUE(qvtest::WaitFor([&] {
        return r.h.Handler()->RegState() == REG_ACCEPTED && r.h.Handler()->LinkState() == SrvLink::Up;
    }));
}

// The main loop's long wait for work must not hold back a registration
// that is due: after the shutdown datagram the next one goes out on the
// fast schedule, not when the wait happens to end.
TEST(SrvLink, ARegistrationDueIsSentWithinTheLoopsLongWait)
{
    ServerOptions o;
    o.timers.RegSlow = 60000;
    o.timers.RegFailed = 60000;
    o.timers.EventWait = 120000;
    Registered r(o);
    ASSERT_TRUE(r.Up());
    ASSERT_TRUE(r.SendToServer(CMD_SHUTDOWN));
    ASSERT_TRUE(qvtest::WaitFor([&] { return r.h.Handler()->LinkState() == SrvLink::Down; }));
    GPacket again;
    EXPECT_TRUE(r.mgr.Next(again, nullptr, CMD_REGISTER, 30s));
}

// A dialogue that ends is closed then, not when the main loop next wakes:
// the refused second console request does not wake the loop, which waits
// for two minutes here.
TEST(SrvLink, AnEndedDialogueIsClosedWhileTheLoopWaitsLong)
{
    ServerOptions o;
    o.timers.EventWait = 120000;
    Registered r(o);
    ASSERT_TRUE(r.Up());
    StreamPeer c;
    ASSERT_TRUE(c.Connect(r.h.Options().listenPort));
    ASSERT_EQ(c.ReadByte(), 1);
    ASSERT_TRUE(c.SendPacket(CMD_REMOTE_CONSOLE));
    ASSERT_TRUE(r.h.LogContains("Remote console opened for 127.0.0.1."));
    ASSERT_TRUE(c.SendPacket(CMD_REMOTE_CONSOLE));
    std::string rest;
    EXPECT_TRUE(c.WaitClosed(10s, &rest));
    EXPECT_NE(rest.find("The remote console for 127.0.0.1 is already open."), std::string::npos) << rest;
}

TEST(SrvLink, StrangersAreRefusedOnBothRoads)
{
    Registered r;
    ASSERT_TRUE(r.Up());

    // TCP from another loopback address: the refusal byte, then closed; the
    // link to the manager stays as it was.
    StreamPeer stranger;
    ASSERT_TRUE(stranger.Connect(r.h.Options().listenPort, "127.0.0.2"));
    EXPECT_EQ(stranger.ReadByte(), 0);
    stranger.SendPacket(CMD_REMOTE_CONSOLE);
    std::string rest;
    EXPECT_TRUE(stranger.WaitClosed(10s, &rest));
    EXPECT_TRUE(rest.empty()) << rest;
    EXPECT_TRUE(r.h.LogContains("Connection from 127.0.0.2 refused"));
    EXPECT_EQ(r.h.Handler()->LinkState(), SrvLink::Up);

    // Datagrams from the stranger: a ping goes unanswered, a shutdown does
    // not take the link down.
    DatagramPeer other("127.0.0.2", 0);
    ASSERT_TRUE(other.Ok());
    GPacket ping(CMD_PING, &kManagerMac, nullptr, 0);
    ASSERT_TRUE(other.SendTo(r.server, ping));
    GPacket shutdown(CMD_SHUTDOWN, &kManagerMac, nullptr, 0);
    ASSERT_TRUE(other.SendTo(r.server, shutdown));
    EXPECT_EQ(other.Count(CMD_ACKNOWLEDGE, 500ms), 0);
    EXPECT_EQ(r.h.Handler()->LinkState(), SrvLink::Up);
    EXPECT_FALSE(r.h.Server()->m_ManagerDown.load());

    // The manager is still heard.
    ASSERT_TRUE(r.SendToServer(CMD_PING));
    GPacket ack;
    EXPECT_TRUE(r.mgr.Next(ack, nullptr, CMD_ACKNOWLEDGE));
}

TEST(SrvLink, UnknownPacketsAreRefusedAndAStrayByteBeforeTheVerdictIsSkipped)
{
    ServerOptions o;
    Registered r(o);
    ASSERT_TRUE(r.mgr.Ok());
    ASSERT_TRUE(r.h.Init());
    ASSERT_TRUE(r.h.Start());
    GPacket reg;
    ASSERT_TRUE(r.mgr.Next(reg, nullptr, CMD_REGISTER, 10s));

    StreamPeer c;
    ASSERT_TRUE(c.Connect(r.h.Options().listenPort));
    ASSERT_EQ(c.ReadByte(), 1);
    ASSERT_TRUE(c.SendPacket(CMD_SIMPLE_MESSAGE));   // not a dialogue command
    EXPECT_EQ(c.ReadByte(), 0);
    ASSERT_TRUE(c.SendPacket(CMD_SEND_CONNECTION_INFO));
    ASSERT_EQ(c.ReadByte(), 1);
    long long length = c.ReadWord();
    ASSERT_GT(length, 0);
    const char ack = 1;
    c.Send(&ack, 1);
    EXPECT_EQ(c.Read(static_cast<size_t>(length)).size(), static_cast<size_t>(length));
    // The manager could not read the record: acknowledgement, a 0, then the
    // rejection.
    const char refusal[2] = {1, 0};
    c.Send(refusal, 2);
    ASSERT_TRUE(c.SendPacket(CMD_REG_REJECTED));
    EXPECT_TRUE(c.WaitClosed());
    EXPECT_TRUE(r.h.LogContains("The manager at 127.0.0.1 rejected the registration."));
    EXPECT_TRUE(r.h.LogContains("Unknown command 0x4775730B on the connection from 127.0.0.1."));
    EXPECT_EQ(r.h.Handler()->RegState(), REG_RETRY);
    EXPECT_EQ(r.h.Handler()->LinkState(), SrvLink::Down);
}

TEST(SrvLink, RemoteConsoleReplaysTheCacheThenFollowsTheLog)
{
    Registered r;
    ASSERT_TRUE(r.Up());
    StreamPeer c;
    ASSERT_TRUE(c.Connect(r.h.Options().listenPort));
    ASSERT_EQ(c.ReadByte(), 1);
    ASSERT_TRUE(c.SendPacket(CMD_REMOTE_CONSOLE));
    // The replay of the cache shows the console is on; the marker follows it.
    std::string seen;
    ASSERT_TRUE(qvtest::WaitFor([&] {
        seen += c.ReadAvailable(50ms);
        return !seen.empty();
    }));
    r.h.Server()->SysLog()->Log(NRLOG_DEBUGEX, "console marker %d", 7);
    ASSERT_TRUE(qvtest::WaitFor([&] {
        seen += c.ReadAvailable(50ms);
        return seen.find("00000016 console marker 7\n") != std::string::npos;
    }));
    // The cached start-up lines came first.
    size_t start = seen.find("00000004 Server starting.\n");
    ASSERT_NE(start, std::string::npos) << seen;
    EXPECT_LT(start, seen.find("console marker 7"));
    // The console does not count as a manager dialogue.
    EXPECT_EQ(r.h.Handler()->LinkState(), SrvLink::Up);

    // A second request on the same connection is refused and ends it.
    ASSERT_TRUE(c.SendPacket(CMD_REMOTE_CONSOLE));
    std::string rest;
    EXPECT_TRUE(c.WaitClosed(10s, &rest));
    EXPECT_NE(rest.find("The remote console for 127.0.0.1 is already open."), std::string::npos) << rest;
}

TEST(SrvLink, SlowConsolePeerLosesLinesButNeverStallsTheLog)
{
    Registered r;
    ASSERT_TRUE(r.Up());
    StreamPeer c;
    ASSERT_TRUE(c.Connect(r.h.Options().listenPort));
    int small = 4096;
    setsockopt(c.Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_EQ(c.ReadByte(), 1);
    ASSERT_TRUE(c.SendPacket(CMD_REMOTE_CONSOLE));
    ASSERT_TRUE(r.h.LogContains("Remote console opened for 127.0.0.1."));

    // The peer reads nothing; the log goes on.
    std::string filler(900, 'x');
    for (int i = 0; i < 20000; ++i)
        r.h.Server()->SysLog()->Log(NRLOG_INFO, "flood %d %s", i, filler.c_str());
    r.h.Server()->SysLog()->Log(NRLOG_ERROR, "after the flood");

    // Lines are dropped while the console is stuck. The count is read while
    // the flood goes on: once a write has waited for the dialogue limit the
    // session ends and is reaped, its count with it (a loaded machine may
    // still be writing the flood by then).
    uint64_t dropped = 0;
    EXPECT_TRUE(qvtest::WaitFor(
        [&] {
            SimpleLockGuard guard(r.h.Server()->m_Sessions);
            for (int i = 0; i < r.h.Server()->m_Sessions.Count(); ++i)
                if (r.h.Server()->m_Sessions[i])
                    dropped = std::max(dropped, r.h.Server()->m_Sessions[i]->DroppedLines());
            return dropped > 0;
        },
        60s));
    EXPECT_TRUE(r.h.LogContains("after the flood", 60s));
    // Closing is not held up by the stuck console either.
    long took = r.h.Stop();
    EXPECT_GE(took, 0);
}

TEST(SrvLink, ShutdownEndsWithConnectionsOpen)
{
    Registered r;
    ASSERT_TRUE(r.Up());
    StreamPeer idle, console, dialogue;
    ASSERT_TRUE(idle.Connect(r.h.Options().listenPort));
    ASSERT_EQ(idle.ReadByte(), 1);
    ASSERT_TRUE(console.Connect(r.h.Options().listenPort));
    ASSERT_EQ(console.ReadByte(), 1);
    ASSERT_TRUE(console.SendPacket(CMD_REMOTE_CONSOLE));
    // Half a packet: the session waits for the rest.
    ASSERT_TRUE(dialogue.Connect(r.h.Options().listenPort));
    ASSERT_EQ(dialogue.ReadByte(), 1);
    ASSERT_TRUE(dialogue.Send("\x0d\x73", 2));
    ASSERT_TRUE(r.h.LogContains("Remote console opened"));

    long took = r.h.Stop();
    ASSERT_GE(took, 0) << "StartServer did not return";
    EXPECT_TRUE(idle.WaitClosed(5s));
    EXPECT_TRUE(console.WaitClosed(5s));
    EXPECT_TRUE(dialogue.WaitClosed(5s));
    EXPECT_EQ(r.h.Handler()->RegState(), REG_UNREGISTERED);
    EXPECT_EQ(r.h.Server()->SysLog(), nullptr);   // the final close deleted the log
}

namespace {
NetworkServerImp* g_signalled = nullptr;
void OnSignal(int)
{
    nrSignalNetworkServerStop(g_signalled);
}
}  // namespace

TEST(SrvLink, SignalHandlerEndsTheAcceptLoop)
{
    Registered r;
    ASSERT_TRUE(r.Up());
    g_signalled = r.h.Server();
    struct sigaction action {};
    struct sigaction old {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &action, &old), 0);
    raise(SIGUSR1);
    EXPECT_TRUE(qvtest::WaitFor([&] { return !r.h.Running(); }));
    sigaction(SIGUSR1, &old, nullptr);
    g_signalled = nullptr;
    // The accept loop unregistered on its way out.
    GPacket bye;
    EXPECT_TRUE(r.mgr.Next(bye, nullptr, CMD_UNREGISTER, 2s));
    EXPECT_GE(r.h.Stop(), 0);
}

TEST(SrvLink, ResultKeptWhileTheManagerWasAwayIsSentWhenItSpeaksAgain)
{
    struct Case {
        uint32_t kind;
        unsigned int command;
        const char* text;
    };
    const Case cases[] = {
        {LAST_STATUS_JOB_COMPLETE, CMD_JOB_COMPLETE, nullptr},
        {LAST_STATUS_TASK_ERROR, CMD_JOB_ERROR, "adapter failed"},
        {LAST_STATUS_LOAD_ERROR, CMD_JOB_ERROR, "archive failed"},
    };
    Registered r;
    ASSERT_TRUE(r.Up());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        tagTASKBLOCK block{};
        block.Count = 3;
        block.Tasks[0] = 5;
        block.Tasks[1] = 6;
        block.Tasks[2] = 7;
        r.h.Server()->StoreLastStatus(c.kind, c.text, &block, 0x1234);
        r.h.Server()->m_ManagerDown = true;
        // The manager connects and leaves: the kept result goes out.
        StreamPeer visit;
        ASSERT_TRUE(visit.Connect(r.h.Options().listenPort));
        ASSERT_EQ(visit.ReadByte(), 1);
        visit.Close();
        GPacket report;
        ASSERT_TRUE(r.mgr.Next(report, nullptr, c.command));
        uint32_t handle = 0;
        tagTASKBLOCK got{};
        char text[128] = {0};
        gReadJobReport(report, &handle, &got, text, sizeof text);
        EXPECT_EQ(handle, 0x1234u);
        ASSERT_EQ(got.Count, 3u);
        EXPECT_EQ(got.Tasks[2], 7u);
        EXPECT_STREQ(text, c.text ? c.text : "");
        EXPECT_TRUE(qvtest::WaitFor([&] { return !r.h.Server()->m_ManagerDown.load(); }));
        EXPECT_EQ(r.h.Server()->m_AppState.State.load(),
                  c.kind == LAST_STATUS_JOB_COMPLETE ? APP_COMPLETE_SENT : APP_ERROR_SENT);
    }
    // Nothing kept: a visit sends nothing and clears the flag.
    r.h.Server()->m_ManagerDown = true;
    StreamPeer visit;
    ASSERT_TRUE(visit.Connect(r.h.Options().listenPort));
    ASSERT_EQ(visit.ReadByte(), 1);
    visit.Close();
    EXPECT_TRUE(qvtest::WaitFor([&] { return !r.h.Server()->m_ManagerDown.load(); }));
    EXPECT_EQ(r.mgr.Count(CMD_JOB_COMPLETE, 300ms), 0);
}

// Two managers that answer a searching server's datagram may accept it at
// the same moment, each in a dialogue of its own. The server keeps one of
// them, and its log must say which: the acceptance logged last.
TEST(SrvLink, OfTwoAcceptancesAtOnceTheOneLoggedLastIsTheManagerKept)
{
    ServerHarness h;
    ASSERT_TRUE(h.Init());
    ASSERT_TRUE(h.Start());
    ConnectionHandler* handler = h.Handler();
    const auto address = [](const char* text) {
        GInetAddress a;
        storage_addr bytes{};
        ::inet_pton(AF_INET, text, bytes.bytes);
        a.Init(bytes, AF_INET);
        return a;
    };
    GInetAddress managers[2] = {address("127.0.0.21"), address("127.0.0.22")};
    const std::string line = "Registration accepted by the manager at ";
    const auto accepted = [&] {
        std::vector<std::string> names;
        const std::string log = qvtest::ReadFile(h.LogFile());
        for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) {
            // "... at 127.0.0.21." up to the end of its line, without the
            // closing full stop.
            const size_t from = at + line.size();
            std::string name = log.substr(from, log.find('\n', from) - from);
            if (!name.empty() && name.back() == '.')
                name.pop_back();
            names.push_back(name);
        }
        return names;
    };
    for (int round = 1; round <= 200; ++round) {
        std::atomic<int> ready{0};
        std::atomic<bool> go{false};
        std::thread both[2];
        for (int i = 0; i < 2; ++i)
            both[i] = std::thread([&, i] {
                ++ready;
                while (!go.load())
                    std::this_thread::yield();
                handler->HandleRegAccepted(&managers[i]);
            });
        while (ready.load() < 2)
            std::this_thread::yield();
        go = true;
        for (std::thread& t : both)
            t.join();
        std::vector<std::string> names;
        ASSERT_TRUE(qvtest::WaitFor([&] {
            names = accepted();
            return names.size() >= static_cast<size_t>(2 * round);
        })) << "round " << round;
        const GInetAddress kept = handler->ManagerAddress();
        ASSERT_EQ(names.back(), kept.Address() ? kept.Address() : "") << "round " << round;
    }
}
