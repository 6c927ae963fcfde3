// The client connection and the base calls against the test daemon on
// loopback, inside a network namespace of the test's own.
#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>

#include "VennicBaseClientAPI.h"
#include "VennicMulticastClient.h"
#include "osal/CoException.h"
#include "vennic_client_fixture.h"
#include "vennic_discovery_fixture.h"

using namespace std::chrono_literals;
using vclient::CountingCallback;
using vclient::Disconnects;
using vtest::TestDaemon;

namespace {

// The text of the exception a call raises ("" when it succeeds).
std::string callError(VennicClientConnection& c, const char* method, std::string& reply, unsigned timeoutMs = 5000)
{
    // Only a CoException becomes text; another kind of exception passes through and fails the
    // case. As "" stands for success, the tests compare with "" to see whether a call worked.
    try {
        c.callMethod(method, "", true, reply, timeoutMs);
        return "";
    } catch (const Vennic::CoException& e) {
        return e.what();
    }
}

// The address a connection to the id goes to, as failures name it.
std::string addressOf(VennicClientConnection& c)
{
    const VennicServerId& id = c.getServerId();
    return std::string(id.getHostName()) + ":" + std::to_string(id.getPort());
}

// Two suites on the same fixture, kept apart by name so that connection cases and base calls can
// be filtered separately. A third suite would also have to be added to the filter in InNamespace.
class VennicConnectionNetns : public vclient::LibraryTest {};
class VennicBaseCallsNetns : public vclient::LibraryTest {};

}  // namespace

TEST(VennicConnectionTest, InNamespace)
{
    // With tracing on: a debug record before and after every call.
    vnetns::ExpectPassesInNamespace("VennicConnectionNetns.*:VennicBaseCallsNetns.*",
                                    std::string(vnetns::loopbackSetup()) +
                                        " && export TS_VENNIC_TRACE=1 TS_MSG_LEVEL=debug");
}

TEST_F(VennicConnectionNetns, FirstCallConnectsAndRunsCallbacksOnceSecondOnlySends)
{
    vclient::LogCapture log;
    auto d = daemon(0, {"Echo"});
    d->setReply("Echo", {true, "pong", 0});
    VennicClientConnection c(idOf(0));
    // Given the daemon, each callback notes how many calls it had received when onConnect last
    // ran. A value of 0 shows that the callback came ahead of the call that opened the socket.
    CountingCallback a(d.get()), b(d.get());
    c.addConnectCallback(&a);
    c.addConnectCallback(&b);
    // Making the connection object opens no socket; the first call does.
    EXPECT_FALSE(c.isConnected());

    std::string reply;
    c.callMethod("Echo", "one two", true, reply, 5000);
    EXPECT_EQ(reply, "pong");
    EXPECT_EQ(a.calls, 1);
    EXPECT_EQ(b.calls, 1);
    EXPECT_EQ(a.callsSeenByDaemon, 0) << "callbacks run before the call is sent";
    c.callMethod("Echo", "three", true, reply, 5000);
    EXPECT_EQ(a.calls, 1);
    EXPECT_EQ(b.calls, 1);
    ASSERT_EQ(d->calls("Echo").size(), 2u);
    EXPECT_EQ(d->calls("Echo")[0].params, "one two");
    EXPECT_EQ(d->calls("Echo")[1].params, "three");
    EXPECT_EQ(d->logins().size(), 1u) << "one login for both calls";
    EXPECT_EQ(log.matching("Calling Echo(one two)").size(), 1u);
    // The closing record repeats the reply but not the parameters, so both calls match here, while
    // the opening record above matches one.
    EXPECT_EQ(log.matching("Finished Echo() -> 'pong'").size(), 2u);

    // Taken out before the reconnect below, which therefore raises a to 2 and leaves b at 1.
    c.removeConnectCallback(&b);
    c.forceDisconnect();
    c.callMethod("Echo", "", true, reply, 5000);
    EXPECT_EQ(a.calls, 2);
    EXPECT_EQ(b.calls, 1);
    // The callbacks are declared after the connection and destroyed before it, so they are removed
    // while they still exist. The other cases with callbacks do the same.
    c.removeConnectCallback(&a);
}

// A callback whose own call finds the socket lost reconnects without
// locking itself out; every callback then runs again on the new socket.
TEST_F(VennicConnectionNetns, CallbackWhoseCallReconnectsStartsTheNotificationOver)
{
    // Calls back into the connection from within its own notification. On the first run it also
    // drops the socket, so its Ping has to log in again while the outer notification is still
    // under way.
    struct Reconnecting : VennicClientConnection::ConnectCallback {
        explicit Reconnecting(VennicClientConnection& c) : c(c) {}
        void onConnect() override
        {
            // Limited to the first run: dropping the socket each time would start the notification
            // over without end.
            if (++calls == 1) c.forceDisconnect();
            std::string reply;
            c.callMethod("Ping", "", true, reply, 5000);
        }
        VennicClientConnection& c;
        int calls = 0;
    };
    auto d = daemon(0);
    VennicClientConnection c(idOf(0));
    Reconnecting first(c);
    CountingCallback second;
    c.addConnectCallback(&first);
    c.addConnectCallback(&second);
    std::string reply;
    EXPECT_EQ(callError(c, "Ping", reply), "");
    // The first login runs this callback, whose Ping makes the second login. That starts the
    // notification over, so this one runs again and then the second callback runs. The interrupted
    // round must not go on to the second callback, or it would count 2.
    EXPECT_EQ(first.calls, 2);
    EXPECT_EQ(second.calls, 1) << "run once, on the socket that stayed";
    EXPECT_EQ(d->logins().size(), 2u);
    c.removeConnectCallback(&second);
    c.removeConnectCallback(&first);
}

TEST_F(VennicConnectionNetns, ErrorAnswerKeepsTheSocketAndCallsNoDisconnectCallback)
{
    auto d = daemon(0, {"Fail"});
    // The false makes the daemon answer with an error. That is still a complete answer, so the
    // connection remains usable, unlike after a time-out.
    d->setReply("Fail", {false, "No such node: 17", 0});
    VennicClientConnection c(idOf(0));
    std::string reply;
    EXPECT_EQ(callError(c, "Fail", reply), "No such node: 17");
    // The daemon's error text arrives twice: as the text of the exception and in the reply.
    EXPECT_EQ(reply, "No such node: 17");
    EXPECT_TRUE(c.isConnected());
    EXPECT_EQ(Disconnects::count(), 0);
}

TEST_F(VennicConnectionNetns, TimeOutClosesTheSocketCallsTheDisconnectCallbackOnceAndReconnects)
{
    auto d = daemon(0, {"Slow"});
    // The answer comes after 1500 ms, well past the 200 ms limit used below, so the call runs out
    // while the daemon is alive.
    d->setReply("Slow", {true, "late", 1500});
    VennicClientConnection c(idOf(0));
    CountingCallback cb;
    c.addConnectCallback(&cb);
    std::string reply;
    ASSERT_EQ(callError(c, "Ping", reply), "");  // connected under a generous limit
    // A call that runs out names the address that stayed silent, and for how long.
    EXPECT_EQ(callError(c, "Slow", reply, 200), "No answer from " + addressOf(c) + " for 200 ms");
    EXPECT_FALSE(c.isConnected());
    EXPECT_EQ(Disconnects::count(), 1);
    EXPECT_EQ(Disconnects::last(), c.getServerId().toString());

    // The late answer of the timed-out call is never read as this one's.
    d->setReply("Slow", {true, "fresh", 0});
    // Runs with the default limit of 5000 ms, which is longer than what remains of the 1500 ms
    // answer, should the daemon still be busy with it.
    EXPECT_EQ(callError(c, "Slow", reply), "");
    EXPECT_EQ(reply, "fresh");
    // One run for each login: the first Ping and the call after the time-out.
    EXPECT_EQ(cb.calls, 2);
    c.removeConnectCallback(&cb);
}

TEST_F(VennicConnectionNetns, DaemonKilledDuringACallIsReportedOnceThenReconnected)
{
    // This daemon is a process of its own, as SIGKILL has to end it without any orderly closing,
    // which a daemon inside the test process could not show.
    const std::string command = qvtest::ToolPath("vennic_daemon_tool") + " " + std::to_string(qvtest::TestPort(0));
    auto killed = std::make_unique<vdisc::Party>(command);
    ASSERT_FALSE(killed->expect("READY").empty()) << killed->output();
    // The answer would come after 20 s and the caller waits up to 30 s. If the kill went
    // unnoticed, the call would succeed with "late" and the check for an error would fail, so a
    // time-out cannot pass for the lost daemon.
    killed->ask("reply Slow ok 20000 late", "REPLY-SET");
    VennicClientConnection c(idOf(0));
    std::string reply;
    ASSERT_EQ(callError(c, "Ping", reply), "");

    std::string error;
    // The thread writes error and reply, so this thread reads neither before the join.
    std::thread caller([&] { error = callError(c, "Slow", reply, 30000); });
    // Waits until the daemon has the call on its list; killed earlier, it might fail the
    // connection and not a call in progress.
    bool waiting = qvtest::WaitFor([&] { return killed->ask("calls", "CALLS").find("Slow") != std::string::npos; });
    killed->kill(SIGKILL);
    caller.join();
    // Checked only after the join, because returning with a joinable thread would end the process.
    ASSERT_TRUE(waiting);
    EXPECT_NE(error, "");
    EXPECT_FALSE(c.isConnected());
    EXPECT_EQ(Disconnects::count(), 1) << "the broken socket is reported once";
    EXPECT_EQ(Disconnects::last(), c.getServerId().toString());

    // Nothing listens on the port now, so no connection comes about and there is none whose loss
    // could be reported. The count stays at 1.
    EXPECT_NE(callError(c, "Ping", reply), "");
    EXPECT_EQ(Disconnects::count(), 1) << "a call that cannot connect reports no disconnection";

    // The same command uses the same port, so the old connection object finds the new daemon
    // without being told.
    vdisc::Party restarted(command);
    ASSERT_FALSE(restarted.expect("READY").empty()) << restarted.output();
    EXPECT_EQ(callError(c, "Ping", reply), "");
    EXPECT_EQ(Disconnects::count(), 1);
    restarted.quit();
}

TEST_F(VennicConnectionNetns, AbortFromAnotherThreadEndsABlockedCall)
{
    struct Case {
        const char* reason;
        std::string expected;
    };
    // A null reason falls back to the system's text for ECONNABORTED, so the expected text is
    // taken from strerror and not written out.
    const Case cases[] = {{"Operator gave up", "Operator gave up"}, {nullptr, std::strerror(ECONNABORTED)}};
    auto d = daemon(0, {"Hang"});
    for (const Case& k : cases) {
        SCOPED_TRACE(k.expected);
        d->setReply("Hang", {true, "never", 60000});
        VennicClientConnection c(idOf(0));
        std::string reply;
        ASSERT_EQ(callError(c, "Ping", reply), "");  // connected
        // The counter runs on through both cases of the loop, so each is measured from its own
        // start.
        int before = Disconnects::count();
        std::string error;
        auto start = std::chrono::steady_clock::now();
        std::thread caller([&] { error = callError(c, "Hang", reply, 60000); });
        // The abort is meant for a call that is already waiting, so it is held back until the
        // daemon has received Hang.
        ASSERT_TRUE(d->waitForCalls("Hang", 1));
        c.abort(k.reason);
        caller.join();
        // Both the reply delay and the caller's limit are 60 s, so an end within 5 s can only come
        // from the abort.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
        EXPECT_EQ(error, k.expected);
        EXPECT_FALSE(c.isConnected());
        EXPECT_EQ(Disconnects::count(), before + 1);
        // A fresh daemon loop for the next case.
        d.reset();
        d = daemon(0, {"Hang"});
    }
}

TEST_F(VennicConnectionNetns, ConnectFailuresAndIdAdjustments)
{
    // No host and no port, and nothing found by discovery: no answer (not
    // "refused": nothing refused), with how to name the daemon.
    VennicClientConnection none(VennicServerId(nullptr, "", 0));
    // A marker: a call that fails before an answer arrives must leave the caller's text alone,
    // whereas an error answer from a daemon overwrites it.
    std::string reply = "untouched";
    const std::string noAnswer = callError(none, "Ping", reply);
    // Searching backwards from position 0 can match only at the very start, so a result of 0 means
    // that the text begins with the prefix.
    EXPECT_EQ(noAnswer.rfind(kNoDiscoveryAnswer, 0), 0u) << noAnswer;
    EXPECT_NE(noAnswer.find("name it by host and node port"), std::string::npos) << noAnswer;
    EXPECT_EQ(reply, "untouched");
    EXPECT_EQ(Disconnects::count(), 0);

    // A name is connected by its address; the database defaults only
    // without a port. Where /etc/hosts also names ::1 "localhost" (as an
    // installer writes it), that address comes first.
    VennicClientConnection named(VennicServerId(qvtest::TestPort(0), "localhost"));
    // The name is already resolved here, before a call and with no daemon running.
    const std::string address = named.getServerId().getHostName();
    EXPECT_TRUE(address == "127.0.0.1" || address == "::1") << address;
    // The cached record is enough, so nothing is sent. This id has a port and its database stays
    // empty; the one below has none and gets the default.
    EXPECT_STREQ(named.getDaemonInfo(true).getDatabase(), "");
    VennicClientConnection bare(VennicServerId(nullptr, "127.0.0.1", 0));
    EXPECT_STREQ(bare.getDaemonInfo(true).getDatabase(), "ZOLTA");

    auto d = daemon(0);
    EXPECT_EQ(callError(named, "Ping", reply), "");
    ASSERT_FALSE(d->calls("Ping").empty());
    // The daemon sees the caller come from the same loopback address that the name was resolved
    // to, which also holds where that is the IPv6 one.
    EXPECT_EQ(d->calls("Ping")[0].peer, address);
}

// A port beyond 16 bits is refused by name and reaches no daemon; before,
// "127.0.0.1:105636" connected to port 40100.
TEST_F(VennicConnectionNetns, AnIdWithAPortOutsideTheRangeIsRefusedByName)
{
    auto d = daemon(0);
    // Adding 65536 leaves the low 16 bits unchanged: 40100 becomes 105636, which cut to 16 bits is
    // 40100 again. The daemon listens on just that port, so a port cut short would reach it and
    // show up in its calls.
    const int wrapped = qvtest::TestPort(0) + 65536;
    const std::string text = "127.0.0.1:" + std::to_string(wrapped);
    VennicClientConnection c{VennicServerId(text.c_str())};
    std::string reply = "untouched";
    EXPECT_EQ(callError(c, "Ping", reply), "Port " + std::to_string(wrapped) + " is outside 1-65535");
    EXPECT_EQ(reply, "untouched");
    EXPECT_TRUE(d->calls("Ping").empty());
}

// An id with a host and a port says where the daemon is: it is reached
// there without making the discovery client (which would wait for answers
// first); an id that only discovery can complete still asks it.
TEST_F(VennicConnectionNetns, AnIdWithHostAndPortIsReachedWithoutAskingDiscovery)
{
    vclient::LogCapture log;
    auto d = daemon(0);
    VennicClientConnection direct(idOf(0));
    std::string reply;
    EXPECT_EQ(callError(direct, "Ping", reply), "");
    EXPECT_EQ(d->logins().size(), 1u);
    // Checked before the second connection is made, since its call starts the discovery client.
    EXPECT_EQ(VennicMulticastClient::runningInstance(), nullptr);
    EXPECT_TRUE(log.matching("Resolving VennicServerId").empty());

    // Host and database: nothing answers discovery here, so it ends
    // without an answer after asking.
    VennicClientConnection byDatabase(VennicServerId("127.0.0.1:film"));
    EXPECT_EQ(callError(byDatabase, "Ping", reply).rfind(kNoDiscoveryAnswer, 0), 0u);
    // The client stays after the failed search. The last part of the case needs it running.
    EXPECT_NE(VennicMulticastClient::runningInstance(), nullptr);
    EXPECT_EQ(log.matching("Resolving VennicServerId").size(), 1u);

    // Once the discovery client runs, a direct connection tells it the
    // daemon was reached, still without resolving.
    direct.forceDisconnect();
    EXPECT_EQ(callError(direct, "Ping", reply), "");
    // Still the one record from byDatabase: the reconnect added none.
    EXPECT_EQ(log.matching("Resolving VennicServerId").size(), 1u);
}

TEST_F(VennicConnectionNetns, DaemonRecordIsRefreshedOncePerConnection)
{
    auto d = daemon(0);
    d->setVersion(2017, 3, 1, 77);
    VennicClientConnection c(idOf(0));
    VennicDaemonInfo cached = c.getDaemonInfo(true);
    EXPECT_TRUE(d->calls().empty()) << "a cached read never sends";
    // Before the first refresh the record holds 2015, not the daemon's 2017, so a cached read of a
    // new connection says nothing about the daemon.
    EXPECT_EQ(cached.getVersionMajor(), 2015);

    VennicDaemonInfo fresh = c.getDaemonInfo(false);
    EXPECT_EQ(fresh.getVersionMajor(), 2017);
    EXPECT_EQ(fresh.getVersionBuild(), 77);
    ASSERT_EQ(d->calls("GetDaemonInfo").size(), 1u);
    // The parameter is a pair of quotes, an empty string in quoted form, and not an empty
    // parameter text as Shutdown sends.
    EXPECT_EQ(d->calls("GetDaemonInfo")[0].params, "\"\"");
    c.getDaemonInfo(false);
    EXPECT_EQ(d->calls("GetDaemonInfo").size(), 1u) << "fresh until the next connection";

    // Losing the socket makes the record out of date, as another daemon may answer next time. The
    // Ping reconnects, and the read after it fetches the record a second time.
    c.forceDisconnect();
    std::string reply;
    c.callMethod("Ping", "", true, reply, 5000);
    c.getDaemonInfo(false);
    EXPECT_EQ(d->calls("GetDaemonInfo").size(), 2u);
}

TEST_F(VennicConnectionNetns, EveryLoginClaimsTheCurrentUserName)
{
    // Set before the calls, because the name goes out with the login and the login happens at the
    // first call.
    setCurrentUserName("claimed-user");
    auto d = daemon(0);
    // Made directly and not through the shared cache, so the same id gives two sockets and two
    // logins.
    VennicClientConnection a(idOf(0)), b(idOf(0));
    std::string reply;
    a.callMethod("Ping", "", true, reply, 5000);
    b.callMethod("Ping", "", true, reply, 5000);
    // Taken back ahead of the ASSERT, which could leave the case early with the name still set for
    // later ones.
    setCurrentUserName(nullptr);
    ASSERT_EQ(d->logins().size(), 2u);
    for (const std::string& u : d->logins()) EXPECT_EQ(u, "claimed-user");
}

// --- base calls

TEST_F(VennicBaseCallsNetns, RegistrationTextsAreTheAttributeStreamByteForByte)
{
    auto d = daemon(0);
    VennicClientConnection c(idOf(0));
    VennicBaseClientAPI api(&c);
    ASSERT_TRUE(api.RegisterEvents(49152, 3, VennicNodeId("12"))) << api.lastError();
    ASSERT_TRUE(api.UnregisterEvents(49152, 3, VennicNodeId())) << api.lastError();
    ASSERT_EQ(d->calls("RegisterEvents").size(), 1u);
    // Each attribute is its name, the length of its value and the value, with nothing between one
    // value and the next name: "Port 5 49152" has five digits and "Connection" follows at once. An
    // empty value gives length 0 and keeps the space after it, as the end of the next text shows.
    EXPECT_EQ(d->calls("RegisterEvents")[0].params, "Port 5 49152Connection 1 3Subject 2 12");
    EXPECT_EQ(d->calls("UnregisterEvents")[0].params, "Port 5 49152Connection 1 3Subject 0 ");
}

TEST_F(VennicBaseCallsNetns, QueryVersionReadsTwoNumbersAndKeepsWhatTheReplyDoesNotReach)
{
    struct Case {
        const char* reply;
        int major, minor;
    };
    // The -1 marks a number that was not written. "7" fills only the first, and a text without a
    // number fills neither, yet the call counts as successful in all three cases.
    const Case cases[] = {{"2015 1", 2015, 1}, {"7", 7, -1}, {"no number", -1, -1}};
    auto d = daemon(0);
    VennicClientConnection c(idOf(0));
    VennicBaseClientAPI api(&c);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.reply);
        d->setReply("QueryVersion", {true, k.reply, 0});
        int major = -1, minor = -1;
        EXPECT_TRUE(api.QueryVersion(major, minor));
        EXPECT_EQ(major, k.major);
        EXPECT_EQ(minor, k.minor);
    }
}

TEST_F(VennicBaseCallsNetns, PingTakesTheCallersLimitAndAFailureStaysTheLastError)
{
    auto d = daemon(0);
    VennicClientConnection c(idOf(0));
    VennicBaseClientAPI api(&c);
    ASSERT_TRUE(api.Ping(5000)) << api.lastError();
    d->setReply("Ping", {true, "", 1000});
    EXPECT_FALSE(api.Ping(200));
    const std::string silent = "No answer from " + addressOf(c) + " for 200 ms";
    EXPECT_EQ(api.lastError(), silent);
    // The limit covers this answer's delay of 1000 ms and also the roughly 800 ms left of the one
    // that ran out, together about 1800 ms.
    EXPECT_TRUE(api.Ping(3000));
    EXPECT_EQ(api.lastError(), silent) << "no success clears the last error";

    // Only another failure replaces the last error, here with the daemon's own text. Callers must
    // therefore go by the returned value and not by whether lastError() is empty.
    d->setReply("RegisterEvents", {false, "Event already registered", 0});
    EXPECT_FALSE(api.RegisterEvents(50000, 1, VennicNodeId("n")));
    EXPECT_EQ(api.lastError(), "Event already registered");

    EXPECT_TRUE(api.Shutdown());
    EXPECT_TRUE(d->shutdownRequested());
    EXPECT_EQ(d->calls("Shutdown")[0].params, "");
}

TEST_F(VennicBaseCallsNetns, GetDaemonInfoGivesTheDaemonsRecordOrTheFailure)
{
    auto d = daemon(0);
    d->setVersion(2016, 2, 0, 1);
    VennicClientConnection c(idOf(0));
    VennicBaseClientAPI api(&c);
    VennicDaemonInfo info;
    ASSERT_TRUE(api.GetDaemonInfo(info)) << api.lastError();
    EXPECT_EQ(info.getVersionMajor(), 2016);
    EXPECT_STREQ(info.getStorageId(), "TEST-SID");

    // No daemon is started for slot 5 in this case, so the call fails at connecting.
    VennicClientConnection gone(idOf(5));
    VennicBaseClientAPI other(&gone);
    VennicDaemonInfo untouched;
    // Marks the record to show that a failed call leaves the caller's copy as it was.
    untouched.setDisplayName("keep");
    EXPECT_FALSE(other.GetDaemonInfo(untouched));
    EXPECT_FALSE(other.lastError().empty());
    EXPECT_STREQ(untouched.getDisplayName(), "keep");
}
