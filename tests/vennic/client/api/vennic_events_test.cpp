// The node event monitor against the test daemon on loopback, inside a
// network namespace of the test's own.
#include <netinet/in.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <thread>

#include "VennicEventMonitor.h"
#include "threads/CoThreadMgr.h"
#include "vennic_client_fixture.h"

using namespace std::chrono_literals;
using vtest::TestDaemon;

namespace {

// Keeps what it received and the thread it ran on.
class Recorder : public VennicNodeEvent::Handler {
public:
    // The delivering thread writes here while the test thread reads, so one lock covers the three
    // vectors. A thread the manager does not know is recorded as "?". An event without a "state"
    // detail adds nothing to details, so details[i] belongs to events[i] only while every event
    // carries one.
    void handleEvent(const VennicNodeEvent& event) override
    {
        std::lock_guard<std::mutex> g(lock);
        Vennic::CoThread* t = Vennic::CoThreadMgr::getInstance().getCurrentThread();
        threads.push_back(t ? t->getName() : "?");
        events.emplace_back(event.getNodeId().id(), event.getType());
        VennicStr v;
        if (event.getDetails().getValue("state", v)) details.push_back(v.c_str());
    }
    size_t count()
    {
        std::lock_guard<std::mutex> g(lock);
        return events.size();
    }
    // count() takes this lock, but the tests index the vectors directly. That holds because they
    // do so after sendEvent has returned, when the handlers have run.
    std::mutex lock;
    std::vector<std::pair<std::string, std::string>> events;
    std::vector<std::string> threads;
    std::vector<std::string> details;
};

// Withdraws itself from its node on its first event.
class OneShot : public VennicNodeEvent::Handler {
public:
    // The connection is kept as a plain pointer and must outlive this handler; the node name is
    // copied.
    OneShot(VennicEventMonitor::Connection* c, const char* node) : connection(c), node(node) {}
    // Calls back into the monitor from inside a delivery, so the monitor must allow a handler list
    // to change while it is being served. The count goes up before the withdrawal, so a second
    // delivery would show as 2.
    void handleEvent(const VennicNodeEvent&) override
    {
        ++calls;
        withdrew = connection->unregisterEventHandler(VennicNodeId(node.c_str()), this);
    }
    VennicEventMonitor::Connection* connection;
    std::string node;
    // Atomic because the delivering thread writes them and the test thread reads them without a
    // lock.
    std::atomic<int> calls{0};
    std::atomic<bool> withdrew{false};
};

// Gives each test a daemon, a client connection and an API object over it. The monitor connection
// is left empty, since each test decides when it comes into being.
class VennicEventsNetns : public vclient::LibraryTest {
protected:
    // The base sets up first because started_ decides whether there is anything to build on. On an
    // early return the pointers stay null, which TearDown can handle.
    void SetUp() override
    {
        vclient::LibraryTest::SetUp();
        if (!started_) return;
        d = daemon(0);
        connection = std::make_unique<VennicClientConnection>(idOf(0));
        api = std::make_unique<VennicBaseClientAPI>(connection.get());
    }
    // Goes from user to used: the monitor connection was given the API pointer and the API the
    // connection pointer, so each is destroyed before what it points to. The daemon goes last and
    // is still up while the client side closes. Handlers local to a test body are already gone by
    // now, so events must be sent within the body.
    void TearDown() override
    {
        monitor.reset();
        api.reset();
        connection.reset();
        d.reset();
        vclient::LibraryTest::TearDown();
    }
    // Packs the state into a details dictionary, the value that Recorder reads back: event("12")
    // is a "changed" event for node 12 whose details hold state "done".
    std::string event(const char* node, const char* type = "changed", const char* state = "done")
    {
        VennicDictionary details;
        details.setValue("state", state);
        return TestDaemon::eventStream(node, type, details.c_str());
    }

    std::unique_ptr<TestDaemon> d;
    std::unique_ptr<VennicClientConnection> connection;
    std::unique_ptr<VennicBaseClientAPI> api;
    std::unique_ptr<VennicEventMonitor::Connection> monitor;
};

}  // namespace

TEST(VennicEventsTest, InNamespace)
{
    // The fixture's tests are picked by this name pattern, so renaming the fixture means changing
    // the pattern too.
    vnetns::ExpectPassesInNamespace("VennicEventsNetns.*", vnetns::loopbackSetup());
}

TEST_F(VennicEventsNetns, EventReachesTheHandlerOnTheMonitorThread)
{
    int port = VennicEventMonitor::getInstance().getPort();
    EXPECT_GE(port, 49152);
    EXPECT_LE(port, 65535);
    monitor = std::make_unique<VennicEventMonitor::Connection>(api.get());
    Recorder r;
    ASSERT_TRUE(monitor->registerEventHandler(VennicNodeId("12"), &r)) << monitor->getLastError();
    // Must stop the test on failure, as the next lines dereference begin().
    ASSERT_EQ(d->registrations().size(), 1u);
    EXPECT_EQ(d->registrations().begin()->port, port);
    EXPECT_EQ(d->registrations().begin()->connection, monitor->getId());

    auto answer = d->sendEvent(monitor->getId(), event("12", "changed", "done"));
    EXPECT_TRUE(answer.first) << answer.second;
    EXPECT_EQ(answer.second, "");
    ASSERT_EQ(r.count(), 1u) << "the daemon's call returns once the handlers ran";
    EXPECT_EQ(r.events[0], std::make_pair(std::string("12"), std::string("changed")));
    EXPECT_EQ(r.details[0], "done");
    EXPECT_EQ(r.threads[0], "Vennic Event Monitor");

    // Another node of the same Connection: answered, delivered to nobody.
    answer = d->sendEvent(monitor->getId(), event("99"));
    EXPECT_TRUE(answer.first) << answer.second;
    EXPECT_EQ(r.count(), 1u);
}

TEST_F(VennicEventsNetns, MalformedOrMisaddressedEventsAreRefused)
{
    monitor = std::make_unique<VennicEventMonitor::Connection>(api.get());
    Recorder r;
    ASSERT_TRUE(monitor->registerEventHandler(VennicNodeId("12"), &r)) << monitor->getLastError();
    // An empty dictionary still gives a details text, while nullptr leaves the parameter out; the
    // cases below depend on that difference.
    VennicDictionary none;
    struct Case {
        std::string stream;
        int objectId;
        std::string error;
    };
    // The second case leaves out all three parameters and expects the NodeId error, so NodeId is
    // checked before the others. Ids start above 0 and count up by one, so neither 0 nor the id
    // plus 1000 belongs to a connection here.
    const Case cases[] = {
        {TestDaemon::eventStream("12", nullptr, none.c_str()), monitor->getId(), "Missing 'Type' parameter"},
        {TestDaemon::eventStream(nullptr, nullptr, nullptr), monitor->getId(), "Missing 'NodeId' parameter"},
        {TestDaemon::eventStream("12", "t", nullptr), monitor->getId(), "Missing 'Details' parameter"},
        {event("12"), 0, "Invalid Object: 0"},
        {event("12"), monitor->getId() + 1000, "Invalid Object: " + std::to_string(monitor->getId() + 1000)},
    };
    int port = VennicEventMonitor::getInstance().getPort();
    for (const Case& k : cases) {
        SCOPED_TRACE(k.error);
        // Sent from the registered daemon's own address, so the refusal comes from the content of
        // the call and arrives with a text; a call from an unknown address would be closed without
        // one.
        auto answer = vtest::rawCall("127.0.0.1", "127.0.0.1", port, k.objectId, "NodeEvent", k.stream);
        EXPECT_FALSE(answer.first);
        EXPECT_EQ(answer.second, k.error);
    }
    // Four of the five cases name node 12, which has a handler, and still none of them may reach
    // it.
    EXPECT_EQ(r.count(), 0u);
    // The monitor still serves.
    EXPECT_TRUE(d->sendEvent(monitor->getId(), event("12")).first);
    EXPECT_EQ(r.count(), 1u);
}

TEST_F(VennicEventsNetns, OnlyAddressesOfRegisteredDaemonsAreHeard)
{
    monitor = std::make_unique<VennicEventMonitor::Connection>(api.get());
    int port = VennicEventMonitor::getInstance().getPort();
    Recorder r;
    // Before any registration nobody is heard, not even the daemon's address.
    auto early = vtest::rawCall("127.0.0.1", "127.0.0.1", port, monitor->getId(), "NodeEvent", event("12"));
    EXPECT_FALSE(early.first);
    EXPECT_EQ(early.second, "") << "closed without an answer";

    ASSERT_TRUE(monitor->registerEventHandler(VennicNodeId("12"), &r)) << monitor->getLastError();
    auto forged = vtest::rawCall("127.0.0.2", "127.0.0.1", port, monitor->getId(), "NodeEvent", event("12"));
    EXPECT_FALSE(forged.first);
    EXPECT_EQ(forged.second, "");
    EXPECT_EQ(r.count(), 0u);
    // A process on the daemon's own address is not told apart.
    auto local = vtest::rawCall("127.0.0.1", "127.0.0.1", port, monitor->getId(), "NodeEvent", event("12"));
    EXPECT_TRUE(local.first) << local.second;
    EXPECT_EQ(r.count(), 1u);
}

TEST_F(VennicEventsNetns, OneRegistrationPerNodeAndWithdrawalWithTheLastHandler)
{
    monitor = std::make_unique<VennicEventMonitor::Connection>(api.get());
    Recorder a, b;
    ASSERT_TRUE(monitor->registerEventHandler(VennicNodeId("n"), &a));
    ASSERT_TRUE(monitor->registerEventHandler(VennicNodeId("n"), &b));
    // The second handler joins the node's existing registration, so the daemon sees one call for
    // two handlers.
    EXPECT_EQ(d->calls("RegisterEvents").size(), 1u);
    EXPECT_TRUE(d->sendEvent(monitor->getId(), event("n")).first);
    EXPECT_EQ(a.count(), 1u);
    EXPECT_EQ(b.count(), 1u);

    // Withdrawals that find nothing send nothing.
    EXPECT_FALSE(monitor->unregisterEventHandler(VennicNodeId("other"), &a));
    Recorder stranger;
    EXPECT_FALSE(monitor->unregisterEventHandler(VennicNodeId("n"), &stranger));
    EXPECT_TRUE(monitor->unregisterEventHandler(VennicNodeId("n"), &a));
    EXPECT_EQ(d->calls("UnregisterEvents").size(), 1u) << "only the connect's own withdrawal so far";
    EXPECT_TRUE(monitor->unregisterEventHandler(VennicNodeId("n"), &b));
    ASSERT_EQ(d->calls("UnregisterEvents").size(), 2u);
    // Entry 0 is the withdrawal made on connecting, so entry 1 is the one caused by removing the
    // last handler, and it names node "n".
    EXPECT_EQ(d->calls("UnregisterEvents")[1].params,
              VennicBaseClientAPI::eventsParams(VennicEventMonitor::getInstance().getPort(), monitor->getId(),
                                                VennicNodeId("n")));
    EXPECT_TRUE(d->registrations().empty());
}

TEST_F(VennicEventsNetns, RefusedRegistrationKeepsNoHandler)
{
    monitor = std::make_unique<VennicEventMonitor::Connection>(api.get());
    d->setReply("RegisterEvents", {false, "Event already registered", 0});
    Recorder r;
    EXPECT_FALSE(monitor->registerEventHandler(VennicNodeId("n"), &r));
    EXPECT_EQ(monitor->getLastError(), "Event already registered");
    // False here shows that the refused handler was not stored. The monitor outlives r, so a
    // stored pointer would dangle once the test body ends.
    EXPECT_FALSE(monitor->unregisterEventHandler(VennicNodeId("n"), &r));
}

TEST_F(VennicEventsNetns, AHandlerMayWithdrawItselfWhileOthersRegisterFromProgramThreads)
{
    monitor = std::make_unique<VennicEventMonitor::Connection>(api.get());
    OneShot once(monitor.get(), "n");
    Recorder stays;
    ASSERT_TRUE(monitor->registerEventHandler(VennicNodeId("n"), &once));
    ASSERT_TRUE(monitor->registerEventHandler(VennicNodeId("n"), &stays));

    // A program thread changes other nodes' handlers while events arrive.
    std::atomic<bool> stop{false};
    // Each round withdraws what it registered, so no pointer to local is left behind when the
    // thread ends.
    std::thread churn([&] {
        Recorder local;
        while (!stop.load()) {
            monitor->registerEventHandler(VennicNodeId("busy"), &local);
            monitor->unregisterEventHandler(VennicNodeId("busy"), &local);
        }
    });
    // EXPECT rather than ASSERT: an ASSERT would return from the test with the thread still
    // joinable, and destroying such a std::thread ends the process.
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(d->sendEvent(monitor->getId(), event("n")).first);
    stop = true;
    churn.join();
    // Of the five events the self-withdrawing handler gets the first, and its neighbour on the
    // same node gets all five, so the withdrawal must not make the delivery skip anyone.
    EXPECT_EQ(once.calls, 1);
    EXPECT_TRUE(once.withdrew);
    EXPECT_EQ(stays.count(), 5u);
}

TEST_F(VennicEventsNetns, ReconnectionRenewsRegistrationsInNodeOrder)
{
    monitor = std::make_unique<VennicEventMonitor::Connection>(api.get());
    Recorder r;
    // Registered as a, c, b so that the node order a, b, c expected below cannot be mistaken for
    // the order of registration.
    for (const char* n : {"a", "c", "b"}) ASSERT_TRUE(monitor->registerEventHandler(VennicNodeId(n), &r));
    // The daemon restarts: it knows nothing of earlier registrations.
    d.reset();
    // The old daemon was reset on a line of its own because a plain assignment would build the new
    // one while the old one still ran.
    d = daemon(0);
    std::string reply;
    connection->callMethod("Ping", "", true, reply, 5000);  // the first call reconnects
    // The renewal is finished before the caller's own method goes out: first one withdrawal with a
    // default node id, which clears what an earlier connection may have left, then one
    // registration for each node.
    const std::vector<std::string> order = {"UnregisterEvents", "RegisterEvents", "RegisterEvents", "RegisterEvents",
                                            "Ping"};
    EXPECT_EQ(d->methodsCalled(), order);
    auto calls = d->calls();
    // Guards the indexing of calls below.
    ASSERT_EQ(calls.size(), order.size());
    int port = VennicEventMonitor::getInstance().getPort();
    EXPECT_EQ(calls[0].params, VennicBaseClientAPI::eventsParams(port, monitor->getId(), VennicNodeId()));
    EXPECT_EQ(calls[1].params, VennicBaseClientAPI::eventsParams(port, monitor->getId(), VennicNodeId("a")));
    EXPECT_EQ(calls[2].params, VennicBaseClientAPI::eventsParams(port, monitor->getId(), VennicNodeId("b")));
    EXPECT_EQ(calls[3].params, VennicBaseClientAPI::eventsParams(port, monitor->getId(), VennicNodeId("c")));
    EXPECT_TRUE(d->sendEvent(monitor->getId(), event("b")).first);
    EXPECT_EQ(r.count(), 1u);
}

TEST_F(VennicEventsNetns, ConnectionIdsCountUpAndAreNeverReused)
{
    int first = 0;
    {
        // Destroyed before the next one is made, so a monitor that handed freed ids out again
        // would give next the same id instead of first + 1.
        VennicEventMonitor::Connection c(api.get());
        first = c.getId();
    }
    VennicEventMonitor::Connection next(api.get());
    VennicEventMonitor::Connection third(api.get());
    EXPECT_GT(first, 0);
    EXPECT_EQ(next.getId(), first + 1);
    EXPECT_EQ(third.getId(), first + 2);
}

// Every port of the monitor's range taken before the monitor is made (a
// process of its own): registrations fail with a text instead of
// promising events that can never arrive.
TEST(VennicEventsTest, NoListeningPortFailsRegistration)
{
    vnetns::ExpectPassesInNamespace("VennicEventsNoPortNetns.*", vnetns::loopbackSetup());
}

TEST(VennicEventsNoPortNetns, RegistrationFailsWithAText)
{
    VENNIC_NAMESPACE_ONLY();
    // The range holds 65535 - 49152 + 1 = 16384 ports and each costs a descriptor, so 20000 leaves
    // room for the daemon and the client.
    rlimit rl{20000, 20000};
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &rl), 0);
    std::vector<int> taken;
    // The counter is an int because a 16-bit one would wrap from 65535 to 0 and the loop would not
    // end.
    for (int port = 49152; port <= 65535; ++port) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        // Binding is enough to keep others off the port, no listen is needed. The zeroed address
        // means all interfaces, so loopback is covered.
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0) << port;
        taken.push_back(fd);
    }
    auto d = std::make_unique<TestDaemon>(qvtest::TestPort(0));
    d->start();
    ASSERT_TRUE(VennicClientInit());
    EXPECT_FALSE(VennicEventMonitor::getInstance().isValid());
    {
        // The scope destroys the client objects before VennicClientUninit runs.
        VennicClientConnection c(VennicServerId(qvtest::TestPort(0), "127.0.0.1"));
        VennicBaseClientAPI api(&c);
        VennicEventMonitor::Connection events(&api);
        Recorder r;
        EXPECT_FALSE(events.registerEventHandler(VennicNodeId("n"), &r));
        EXPECT_NE(events.getLastError().find("no listening port"), std::string::npos) << events.getLastError();
        EXPECT_TRUE(d->registrations().empty());
    }
    VennicClientUninit();
    for (int fd : taken) ::close(fd);
}

// The monitor's listener and its daemon connections numbered above 1023
// (a process of its own, with low descriptors held first) are served.
TEST(VennicEventsTest, HighDescriptorsAreServed)
{
    vnetns::ExpectPassesInNamespace("VennicEventsHighFdNetns.*", vnetns::loopbackSetup());
}

TEST(VennicEventsHighFdNetns, EventReachesTheHandler)
{
    VENNIC_NAMESPACE_ONLY();
    // Leaves room above the 1100 held descriptors for those of the daemon and the client.
    rlimit rl{4096, 4096};
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &rl), 0);
    std::vector<int> held;
    int fd;
    while ((fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0 && fd < 1100) held.push_back(fd);
    // open returns the lowest free number, so reaching 1100 means that the numbers below are in
    // use. The descriptor that ended the loop was not stored there and is added next; a failed
    // open leaves -1 and stops here.
    ASSERT_GE(fd, 1100);
    held.push_back(fd);
    auto d = std::make_unique<TestDaemon>(qvtest::TestPort(0));
    d->start();
    ASSERT_TRUE(VennicClientInit());
    {
        VennicClientConnection c(VennicServerId(qvtest::TestPort(0), "127.0.0.1"));
        VennicBaseClientAPI api(&c);
        VennicEventMonitor::Connection events(&api);
        Recorder r;
        ASSERT_TRUE(events.registerEventHandler(VennicNodeId("n"), &r)) << events.getLastError();
        // Empty but present details, since an event without them is refused.
        VennicDictionary none;
        auto answer = d->sendEvent(events.getId(), TestDaemon::eventStream("n", "t", none.c_str()));
        EXPECT_TRUE(answer.first) << answer.second;
        EXPECT_EQ(r.count(), 1u);
    }
    VennicClientUninit();
    d.reset();
    for (int h : held) ::close(h);
}
