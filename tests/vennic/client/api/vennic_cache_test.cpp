// The shared connection cache and the library's counted start and stop,
// inside network namespaces of the test's own (the slot count is read at
// load, so each setting runs in a process of its own).
#include <cstdlib>
#include <memory>
#include <thread>

#include "VennicEventMonitor.h"
#include "osal/CoException.h"
#include "vennic_client_fixture.h"

using vclient::LogCapture;
using vtest::TestDaemon;

namespace {

// Each setup is a shell command line, so the text starts with "&&" to chain onto the loopback
// setup. The debug level is there for the cases that count log records about creating, referencing
// and releasing connections. The SlotCount run goes without it, as that case reads no log.
const char* const kDebug = " && export TS_MSG_LEVEL=debug";

std::string portText(int slot)
{
    return std::to_string(qvtest::TestPort(slot));
}

// The text of what taking a reference raised ("" when it did not).
std::string acquireError(VennicClientConnection::Shared& s, const VennicServerId& id)
{
    try {
        s.reset(&id);
        return "";
    } catch (const Vennic::CoException& e) {
        return e.what();
    }
}

// Takes the library start and stop around each case from LibraryTest. The suite has a name of its
// own because the TEST cases below select its cases by that name in their filters.
class VennicCacheNetns : public vclient::LibraryTest {};

}  // namespace

TEST(VennicCacheTest, SharingAndPurging)
{
    // The colon joins two filter patterns. A new case of this suite runs here only if its name
    // begins with Share or Purge.
    vnetns::ExpectPassesInNamespace("VennicCacheNetns.Share*:VennicCacheNetns.Purge*",
                                    std::string(vnetns::loopbackSetup()) + kDebug);
}

TEST(VennicCacheTest, LeastRecentlyHandedOutIdleEntryMakesRoom)
{
    // Two slots are the smallest number at which the choice of the entry to drop can be seen: with
    // one, there is just one candidate.
    vnetns::ExpectPassesInNamespace("VennicCacheNetns.TwoSlots*",
                                    std::string(vnetns::loopbackSetup()) + kDebug +
                                        " && export VENNIC_SHARED_CONNECTIONS=2");
}

TEST(VennicCacheTest, SlotCountFromTheEnvironment)
{
    // The outer process passes the expected count in VTEST_SLOTS, and SlotCount compares it with
    // what the library made of VENNIC_SHARED_CONNECTIONS.
    struct Case {
        const char* value;  // null: unset
        int slots;
    };
    // Unset gives 16. Both "0" and a text that is no number end at 1, so a bad setting still
    // leaves one usable slot.
    const Case cases[] = {{nullptr, 16}, {"2", 2}, {"0", 1}, {"many", 1}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.value ? k.value : "unset");
        std::string setup = std::string(vnetns::loopbackSetup()) + " && export VTEST_SLOTS=" + std::to_string(k.slots);
        // With "2" the text continues the same export: "export VTEST_SLOTS=2
        // VENNIC_SHARED_CONNECTIONS=2". The null case needs an explicit unset, or a value
        // inherited from the caller's environment would be tested instead of the default.
        setup += k.value ? std::string(" VENNIC_SHARED_CONNECTIONS=") + k.value : " && unset VENNIC_SHARED_CONNECTIONS";
        vnetns::ExpectPassesInNamespace("VennicCacheNetns.SlotCount", setup);
    }
}

TEST_F(VennicCacheNetns, SlotCount)
{
    // VTEST_SLOTS has to be set, since atoi cannot take the null that getenv gives otherwise.
    // SlotCountFromTheEnvironment exports it for each run.
    const int slots = std::atoi(std::getenv("VTEST_SLOTS"));
    EXPECT_EQ(connectionCacheCapacity(), slots);
    // Every slot held: the next daemon gets no connection, and no handle
    // over a null one.
    std::vector<std::unique_ptr<VennicClientConnection::Shared>> held;
    // No daemon is started in this case: a handle takes its slot and has a connection object
    // before anything is connected.
    for (int i = 0; i < slots; ++i) {
        held.emplace_back(new VennicClientConnection::Shared(idOf(i)));
        ASSERT_NE(held.back()->get(), nullptr);
    }
    VennicClientConnection::Shared extra;
    // The ids count from 0, so idOf(slots) is the first one without an entry. With 2 slots,
    // daemons 0 and 1 are held and daemon 2 is refused.
    EXPECT_EQ(acquireError(extra, idOf(slots)), "No free connection slot");
    EXPECT_EQ(extra.get(), nullptr);
    // A daemon already held is still shared.
    VennicClientConnection::Shared again(idOf(0));
    EXPECT_EQ(again.get(), held[0]->get());
}

TEST_F(VennicCacheNetns, ShareOneConnectionPerDaemon)
{
    LogCapture log;
    auto d = daemon(0);
    const std::string name = "127.0.0.1:" + portText(0);
    // The handles live in unique_ptrs so that each reference can be dropped at a chosen line,
    // which the list of counts below depends on.
    auto a = std::make_unique<VennicClientConnection::Shared>(idOf(0));
    // Another text for the same daemon: its name resolves to the same address.
    auto b = std::make_unique<VennicClientConnection::Shared>(VennicServerId(qvtest::TestPort(0), "localhost"));
    ASSERT_NE(a->get(), nullptr);
    EXPECT_EQ(a->get(), b->get());
    EXPECT_TRUE(*a == b->get());
    std::string reply;
    a->get()->callMethod("Ping", "", true, reply, 5000);
    // Once the record is the daemon's own, an id by host and database
    // names the same entry.
    a->get()->getDaemonInfo(false);
    VennicClientConnection::Shared byDatabase(VennicServerId("127.0.0.1:TESTDB"));
    EXPECT_EQ(byDatabase.get(), a->get());
    // Resetting to null gives the reference back at once, the first "Un" record, instead of at the
    // end of the scope.
    byDatabase.reset(nullptr);
    // This raw pointer is kept only for comparing: it owns no reference once both handles are
    // gone.
    VennicClientConnection* shared = a->get();
    a.reset();
    b.reset();

    EXPECT_EQ(log.matching("Creating shared connection").size(), 1u);
    std::vector<std::string> counts;
    // The search text leaves out the first letter so that it fits both the "Re..." and the "Un..."
    // records. Each is cut down to its first two characters and its last parenthesis, for example
    // "Re(2)".
    for (const std::string& t : log.matching("eferencing shared connection"))
        counts.push_back(t.substr(0, 2) + t.substr(t.rfind('(')));
    // Handles a, b and byDatabase raise the count to 3. Then byDatabase, a and b go in that order
    // and bring it to 0.
    const std::vector<std::string> expected = {"Re(1)", "Re(2)", "Re(3)", "Un(2)", "Un(1)", "Un(0)"};
    EXPECT_EQ(counts, expected);
    EXPECT_NE(log.matching("Creating shared connection")[0].find(name), std::string::npos);
    // A count of 0 only makes the entry idle. Closing it takes a purge or another daemon that
    // needs the slot.
    EXPECT_TRUE(log.matching("Releasing shared connection").empty());

    // Idle, still open and reused.
    VennicClientConnection::Shared later(idOf(0));
    EXPECT_EQ(later.get(), shared);
    EXPECT_TRUE(later.get()->isConnected());
    // One login over the whole case shows that the later handle got the open socket and not a
    // reconnected one.
    EXPECT_EQ(d->logins().size(), 1u);
}

TEST_F(VennicCacheNetns, PurgeClosesIdleConnectionsOnly)
{
    LogCapture log;
    VennicClientConnection::Shared held(idOf(0));
    {
        // The handle ends with this block, which leaves the entry for daemon 1 idle while daemon 0
        // stays referenced.
        VennicClientConnection::Shared idle(idOf(1));
    }
    // With false, an idle entry goes only after its time-out, and this one has just become idle.
    // With true, as below, its age does not matter, but a referenced entry still stays.
    VennicClientPurgeConnections(false);
    EXPECT_TRUE(log.matching("Releasing shared connection").empty()) << "idle for less than the time-out";
    VennicClientPurgeConnections(true);
    auto released = log.matching("Releasing shared connection");
    ASSERT_EQ(released.size(), 1u);
    EXPECT_NE(released[0].find("127.0.0.1:" + portText(1)), std::string::npos);
    EXPECT_NE(held.get(), nullptr);
}

TEST_F(VennicCacheNetns, TwoSlotsEvictTheLeastRecentlyHandedOut)
{
    LogCapture log;
    auto first = std::make_unique<VennicClientConnection::Shared>(idOf(0));
    auto second = std::make_unique<VennicClientConnection::Shared>(idOf(1));
    VennicClientConnection* kept = second->get();
    // The two orders are made to differ on purpose. Going by release time, daemon 1 would be
    // dropped; going by the time of handing out, it is daemon 0, which the record below must name.
    second.reset();  // released first, but handed out later
    first.reset();
    VennicClientConnection::Shared third(idOf(2));
    auto released = log.matching("Releasing shared connection");
    ASSERT_EQ(released.size(), 1u);
    EXPECT_NE(released[0].find("127.0.0.1:" + portText(0)), std::string::npos);
    VennicClientConnection::Shared again(idOf(1));
    EXPECT_EQ(again.get(), kept);
    // Daemons 0, 1 and 2 were created once each; taking daemon 1 again added no fourth record.
    EXPECT_EQ(log.matching("Creating shared connection").size(), 3u);

    VennicClientConnection::Shared none;
    // Both slots are now referenced by third and again. Daemon 0 lost its entry above, so it needs
    // a new slot and cannot get one.
    EXPECT_EQ(acquireError(none, idOf(0)), "No free connection slot");
}

TEST_F(VennicCacheNetns, ShareFromManyThreadsWhileTheRecordIsRefreshed)
{
    auto d = daemon(0);
    // Held for the whole case, so the count cannot fall to 0 while the threads take and drop their
    // references, and c stays valid.
    VennicClientConnection::Shared first(idOf(0));
    VennicClientConnection* c = first.get();
    std::atomic<bool> stop{false};
    std::atomic<int> mismatches{0};
    // The key test reads the record on these threads while it is replaced.
    std::vector<std::thread> sharers;
    for (int t = 0; t < 3; ++t)
        sharers.emplace_back([&] {
            while (!stop.load()) {
                VennicClientConnection::Shared s(idOf(0));
                if (s.get() != c) ++mismatches;
            }
        });
    for (int i = 0; i < 100; ++i) {
        // The record is fetched once per connection. Without the disconnect, only the first pass
        // would replace it and the other 99 would read the kept copy.
        c->forceDisconnect();
        std::string reply;
        c->callMethod("Ping", "", true, reply, 5000);
        // This must stay an EXPECT: an ASSERT would return while the threads are still joinable,
        // and destroying those ends the process.
        EXPECT_STREQ(c->getDaemonInfo(false).getStorageId(), "TEST-SID");
    }
    // The threads use locals of this function by reference, so they are stopped and joined before
    // it returns.
    stop = true;
    for (std::thread& t : sharers) t.join();
    EXPECT_EQ(mismatches, 0);
}

// --- the library's start and stop

TEST(VennicLifetimeTest, CountedStartsAndStops)
{
    vnetns::ExpectPassesInNamespace("VennicLifetimeNetns.*", std::string(vnetns::loopbackSetup()) + kDebug);
}

// The lifetime cases are plain TESTs without the LibraryTest fixture, whose own start would add
// one to the counts checked here.
TEST(VennicLifetimeNetns, TwoStartsNeedTwoStopsAndAnExtraStopOnlyWarns)
{
    VENNIC_NAMESPACE_ONLY();
    LogCapture log;
    VennicEventMonitor& monitor = VennicEventMonitor::getInstance();
    // Each start value differs from the expected 2015, 0, 0, so the check fails if the call leaves
    // one of them unwritten. It also comes before the first start: the version can be read without
    // one.
    int major = 0, minor = 1, maint = 1;
    VennicClientGetVersion(major, minor, maint);
    EXPECT_EQ(std::vector<int>({major, minor, maint}), std::vector<int>({2015, 0, 0}));

    ASSERT_TRUE(VennicClientInit());
    ASSERT_TRUE(VennicClientInit());
    VennicClientUninit();
    EXPECT_EQ(VennicClientStartCount(), 1);
    EXPECT_TRUE(monitor.isRunning());
    {
        VennicClientConnection::Shared s(VennicServerId(qvtest::TestPort(0), "127.0.0.1"));
        EXPECT_NE(s.get(), nullptr);
    }
    VennicClientUninit();
    EXPECT_EQ(VennicClientStartCount(), 0);
    EXPECT_FALSE(monitor.isRunning());
    // A stopped library gives an empty handle without raising anything, unlike a full cache, which
    // throws.
    VennicClientConnection::Shared stopped(VennicServerId(qvtest::TestPort(0), "127.0.0.1"));
    EXPECT_EQ(stopped.get(), nullptr) << "no cache while stopped";

    // The count stays at 0 rather than going to -1, so a later start would still count from there.
    VennicClientUninit();
    EXPECT_EQ(VennicClientStartCount(), 0);
    EXPECT_EQ(log.matching("without a matching VennicClientInit").size(), 1u);

    VennicClientGetVersion(major, minor, maint);
    EXPECT_EQ(major, 2015);
}

TEST(VennicLifetimeNetns, ARestartGivesAFreshMonitorThreadAndAnEmptyCache)
{
    VENNIC_NAMESPACE_ONLY();
    LogCapture log;
    auto daemon = std::make_unique<TestDaemon>(qvtest::TestPort(0));
    daemon->start();
    VennicServerId id(qvtest::TestPort(0), "127.0.0.1");
    ASSERT_TRUE(VennicClientInit());
    {
        VennicClientConnection::Shared s(id);
    }
    VennicClientUninit();
    ASSERT_TRUE(VennicClientInit());
    EXPECT_TRUE(VennicEventMonitor::getInstance().isRunning());
    {
        VennicClientConnection::Shared s(id);
        // Two records mean that the stop emptied the cache. Had the idle entry outlived it, the
        // second handle would have reused it and left one record.
        EXPECT_EQ(log.matching("Creating shared connection").size(), 2u);
        // The new monitor thread serves events.
        VennicBaseClientAPI api(s.get());
        VennicEventMonitor::Connection events(&api);
        struct Count : VennicNodeEvent::Handler {
            void handleEvent(const VennicNodeEvent&) override { ++n; }
            // Atomic because the monitor thread raises it while this thread reads it.
            std::atomic<int> n{0};
        } handler;
        ASSERT_TRUE(events.registerEventHandler(VennicNodeId("n"), &handler)) << events.getLastError();
        VennicDictionary none;
        EXPECT_TRUE(daemon->sendEvent(events.getId(), TestDaemon::eventStream("n", "t", none.c_str())).first);
        // Checked without waiting, so the case relies on the handler having run by the time
        // sendEvent returns.
        EXPECT_EQ(handler.n, 1);
    }
    // The inner block has ended by now, so the handle, the API object and the event registration
    // are gone while the library still runs.
    VennicClientUninit();
}

TEST(VennicLifetimeNetns, InitializerPairsOneStartWithOneStop)
{
    VENNIC_NAMESPACE_ONLY();
    {
        // Without init() the destructor must not stop anything.
        VennicClientInitializer unused;
    }
    EXPECT_EQ(VennicClientStartCount(), 0);
    {
        VennicClientInitializer twice;
        ASSERT_TRUE(twice.init());
        ASSERT_TRUE(twice.init());
    }
    EXPECT_EQ(VennicClientStartCount(), 1) << "two starts, one stop";
    EXPECT_TRUE(VennicEventMonitor::getInstance().isRunning());
    // Gives back the start that the initializer left over, so that the case ends with the count at
    // 0.
    VennicClientUninit();
    EXPECT_FALSE(VennicEventMonitor::getInstance().isRunning());
}

TEST(VennicLifetimeNetns, DisconnectCallbackCanBeReplacedAndRemoved)
{
    VENNIC_NAMESPACE_ONLY();
    // Static, so the lambdas below can use them without a capture.
    static std::atomic<int> first{0}, second{0};
    std::vector<std::string> methods = TestDaemon::baseMethods();
    methods.push_back("Slow");
    TestDaemon daemon(qvtest::TestPort(0), methods);
    // Slow answers after 300 ms but is called with a limit of 50 ms, so each timeOut() loses the
    // connection exactly once.
    daemon.setReply("Slow", {true, "", 300});
    daemon.start();
    // Declared before the connection, so the connection is destroyed first and the library stops
    // after it.
    VennicClientInitializer library;
    ASSERT_TRUE(library.init());
    VennicClientConnection c(VennicServerId(qvtest::TestPort(0), "127.0.0.1"));
    auto timeOut = [&] {
        std::string reply;
        c.callMethod("Ping", "", true, reply, 5000);  // connected under a generous limit
        EXPECT_THROW(c.callMethod("Slow", "", true, reply, 50), Vennic::CoException);
        // The daemon's loop is free again before the next login.
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
    };
    VennicClientSetDisconnectCallback([](const VennicServerId&) { ++first; });
    timeOut();
    VennicClientSetDisconnectCallback([](const VennicServerId&) { ++second; });
    timeOut();
    VennicClientSetDisconnectCallback(nullptr);
    timeOut();
    // Three time-outs, but one count each: the replacement silenced the first callback, and null
    // silenced the second for the last time-out.
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 1);
}
