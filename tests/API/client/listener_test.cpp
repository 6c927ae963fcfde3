// The update listener and the client callbacks: the datagrams it takes and
// what each does to the API object's flags and to the callbacks, the
// datagrams it drops (short, bad checksum, from another address), pausing
// and resuming (nesting, replay order and thread, the hold limit, calls from
// inside a callback); and, against the real manager core, updates of a new
// job, held updates, queue control between two clients and the manager's
// shutdown.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "g_packet.h"
#include "g_udp.h"
#include "manager_fixture.h"
#include "mgrapi_script.h"
#include "nr_api_listener.h"
#include "nr_api_mgr.h"
#include "nr_job.h"
#include "test_support.h"

using mgrscript::ConnectApi;
using namespace std::chrono_literals;

namespace {

auto* const g_messages = ::testing::AddGlobalTestEnvironment(new mgrscript::Messages);

// What the callbacks saw, in order, and on which thread.
class Recorder : public nrApiCallBack {
public:
    void ManagerDown() override { Add("ManagerDown"); }
    void Update() override { Add("Update"); }
    void UpdateSpecific(unsigned int code, char* text) override
    {
        Add("UpdateSpecific " + std::to_string(code) + " " + text);
        std::function<void(unsigned int)> hook;
        {
            std::lock_guard<std::mutex> g(m_lock);
            hook = m_onUpdate;
        }
        if (hook)
            hook(code);
    }
    void QueryControl(char* host) override { Add(std::string("QueryControl ") + host); }
    void QueueControl(char* host) override { Add(std::string("QueueControl ") + host); }
    void Panic() override { Add("Panic"); }
    void GrantControl(char* host) override { Add(std::string("GrantControl ") + host); }
    void DenyControl(char* host) override { Add(std::string("DenyControl ") + host); }

    std::vector<std::string> Events()
    {
        std::lock_guard<std::mutex> g(m_lock);
        return m_events;
    }
    std::vector<std::thread::id> Threads()
    {
        std::lock_guard<std::mutex> g(m_lock);
        return m_threads;
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> g(m_lock);
        return m_events.size();
    }
    bool WaitCount(size_t n, std::chrono::milliseconds limit = 5s)
    {
        return qvtest::WaitFor([&] { return Count() >= n; }, limit);
    }
    void Clear()
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_events.clear();
        m_threads.clear();
    }
    // The UpdateSpecific events only.
    std::vector<std::string> Updates()
    {
        std::vector<std::string> out;
        for (const std::string& e : Events())
            if (e.compare(0, 14, "UpdateSpecific") == 0)
                out.push_back(e.substr(15));
        return out;
    }

    // What UpdateSpecific runs after recording (on the delivering thread).
    // Set under the lock: the listener's thread may be delivering already,
    // and a datagram does not order memory between the two threads.
    void OnUpdate(std::function<void(unsigned int)> hook)
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_onUpdate = std::move(hook);
    }

private:
    void Add(const std::string& event)
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_events.push_back(event);
        m_threads.push_back(std::this_thread::get_id());
    }

    std::mutex m_lock;
    std::function<void(unsigned int)> m_onUpdate;
    std::vector<std::string> m_events;
    std::vector<std::thread::id> m_threads;
};

sockaddr_storage Loopback(const char* address, int port = 0)
{
    sockaddr_storage s{};
    auto* a = reinterpret_cast<sockaddr_in*>(&s);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address, &a->sin_addr);
    return s;
}

// The address the fixture's listener takes as its manager's. Not 127.0.0.1:
// managers of other tests on this host send their updates from there, and one
// that still counts a finished client whose datagram port this listener now
// has would add its updates to what a case sees.
const char* const kFixtureManager = "127.61.0.1";

// A datagram sender bound to one loopback address.
class Sender {
public:
    explicit Sender(const char* from = kFixtureManager)
    {
        m_fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_storage a = Loopback(from);
        m_bound = ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof(sockaddr_in)) == 0;
    }
    ~Sender() { ::close(m_fd); }
    bool Bound() const { return m_bound; }
    void SendRaw(int port, const void* data, size_t length)
    {
        sockaddr_storage to = Loopback("127.0.0.1", port);
        ::sendto(m_fd, data, length, 0, reinterpret_cast<sockaddr*>(&to), sizeof(sockaddr_in));
    }
    void Send(int port, GPacket& packet) { SendRaw(port, packet.Bytes(), kPacketSize); }

private:
    int m_fd = -1;
    bool m_bound = false;
};

GPacket Datagram(unsigned int command, const std::string& data = std::string())
{
    return GPacket(command, nullptr, data.empty() ? nullptr : data.data(), static_cast<int>(data.size()));
}

GPacket UpdateDatagram(unsigned int code, const std::string& text)
{
    std::string data(4, '\0');
    data[0] = static_cast<char>(code >> 24);
    data[1] = static_cast<char>(code >> 16);
    data[2] = static_cast<char>(code >> 8);
    data[3] = static_cast<char>(code);
    data += text;
    data.push_back('\0');
    return Datagram(CMD_CLIENT_UPDATE, data);
}

// A listener of an unconnected API object, taking datagrams from the
// fixture's manager address.
class ListenerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        listener = std::make_unique<UDPServerClass>(&owner, &rec, AF_INET);
        ASSERT_TRUE(listener->Start());
        UDPServer* socket = listener->getServer();
        ASSERT_NE(socket, nullptr);
        port = socket->Port();
        listener->SetManagerAddress(GInetAddress(Loopback(kFixtureManager)));
    }
    void TearDown() override { listener.reset(); }

    // A datagram that marks the end of a sequence: once it is seen, every
    // datagram sent before it was handled.
    void SendMarkerAndWait(Sender& s)
    {
        size_t before = rec.Count();
        GPacket marker = UpdateDatagram(999, "marker");
        s.Send(port, marker);
        ASSERT_TRUE(qvtest::WaitFor([&] {
            std::vector<std::string> u = rec.Updates();
            return !u.empty() && u.back() == "999 marker" && rec.Count() > before;
        }));
    }

    nrManagerApiImp owner;
    Recorder rec;
    std::unique_ptr<UDPServerClass> listener;
    int port = 0;
};

TEST_F(ListenerTest, EachCommandSetsItsFlagsAndCallsItsCallback)
{
    struct Case {
        const char* name;
        GPacket packet;
        bool connectedBefore, controllerBefore;
        std::vector<std::string> events;
        bool connectedAfter, controllerAfter;
    };
    const Case cases[] = {
        {"shutdown", Datagram(CMD_SHUTDOWN), true, true, {"ManagerDown"}, false, false},
        {"new controller", Datagram(CMD_NEW_CONTROLLER, std::string("hostB\0", 6)), true, true,
         {"QueueControl hostB"}, true, false},
        {"client update", UpdateDatagram(12, "17 00A1B2C3D4E5F607"), true, true,
         {"Update", "UpdateSpecific 12 17 00A1B2C3D4E5F607"}, true, true},
        {"request control", Datagram(CMD_REQUEST_CONTROL, std::string("hostC\0", 6)), true, true,
         {"QueryControl hostC"}, true, true},
        {"control granted", Datagram(CMD_CONTROL_GRANTED, std::string("hostD\0", 6)), true, false,
         {"GrantControl hostD"}, true, true},
        {"control denied", Datagram(CMD_CONTROL_DENIED, std::string("hostE\0", 6)), true, true,
         {"DenyControl hostE"}, true, false},
        {"a server's command", Datagram(CMD_PING), true, true, {}, true, true},
    };
    Sender s;
    ASSERT_TRUE(s.Bound());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rec.Clear();
        owner.SetConnectedFlag(c.connectedBefore);
        owner.SetControllerFlag(c.controllerBefore);
        GPacket p = c.packet;
        s.Send(port, p);
        SendMarkerAndWait(s);
        std::vector<std::string> events = rec.Events();
        ASSERT_GE(events.size(), 2u);
        events.resize(events.size() - 2);   // the marker's two calls
        EXPECT_EQ(events, c.events);
        EXPECT_EQ(owner.IsConnected(), c.connectedAfter);
        EXPECT_EQ(owner.IsQueueController(), c.controllerAfter);
    }
}

TEST_F(ListenerTest, FlagsChangeWithoutACallback)
{
    listener->SetCallBack(nullptr);
    Sender s;
    owner.SetConnectedFlag(true);
    GPacket granted = Datagram(CMD_CONTROL_GRANTED, std::string("h\0", 2));
    s.Send(port, granted);
    ASSERT_TRUE(qvtest::WaitFor([&] { return owner.IsQueueController(); }));
    GPacket down = Datagram(CMD_SHUTDOWN);
    s.Send(port, down);
    ASSERT_TRUE(qvtest::WaitFor([&] { return !owner.IsConnected(); }));
    EXPECT_FALSE(owner.IsQueueController());
    EXPECT_EQ(rec.Count(), 0u);
}

TEST_F(ListenerTest, DamagedShortAndForeignDatagramsAreDropped)
{
    Sender s;
    GPacket good = UpdateDatagram(7, "");
    // 255 bytes of an otherwise good datagram.
    s.SendRaw(port, good.Bytes(), kPacketSize - 1);
    // A wrong checksum.
    GPacket bad = UpdateDatagram(8, "bad");
    bad.checksum ^= 0x5A;
    s.Send(port, bad);
    // From another address of this host.
    Sender stranger("127.0.0.2");
    ASSERT_TRUE(stranger.Bound());
    GPacket forged = Datagram(CMD_SHUTDOWN);
    owner.SetConnectedFlag(true);
    stranger.Send(port, forged);
    GPacket forgedUpdate = UpdateDatagram(9, "forged");
    stranger.Send(port, forgedUpdate);
    // 300 bytes: judged on the first 256.
    std::string longer(reinterpret_cast<const char*>(good.Bytes()), kPacketSize);
    longer += std::string(44, 'x');
    s.SendRaw(port, longer.data(), longer.size());
    SendMarkerAndWait(s);

    EXPECT_EQ(rec.Updates(), (std::vector<std::string>{"7 ", "999 marker"}));
    EXPECT_TRUE(owner.IsConnected());
}

TEST_F(ListenerTest, NothingIsTakenBeforeTheManagerIsKnown)
{
    listener.reset();
    listener = std::make_unique<UDPServerClass>(&owner, &rec, AF_INET);
    ASSERT_TRUE(listener->Start());
    port = listener->getServer()->Port();
    Sender s;
    GPacket early = UpdateDatagram(3, "early");
    s.Send(port, early);
    std::this_thread::sleep_for(300ms);
    listener->SetManagerAddress(GInetAddress(Loopback(kFixtureManager)));
    SendMarkerAndWait(s);
    EXPECT_EQ(rec.Updates(), std::vector<std::string>{"999 marker"});
}

TEST_F(ListenerTest, UpdateTextEndsInsideTheDatagram)
{
    // No NUL anywhere in the data area: the text stops at its end.
    std::string data(4, '\0');
    data[3] = 22;
    data += std::string(kPacketDataSize - 4, 'T');
    GPacket p = Datagram(CMD_CLIENT_UPDATE, data);
    Sender s;
    s.Send(port, p);
    SendMarkerAndWait(s);
    std::vector<std::string> u = rec.Updates();
    ASSERT_EQ(u.size(), 2u);
    EXPECT_EQ(u[0], "22 " + std::string(kPacketDataSize - 4, 'T'));
}

TEST_F(ListenerTest, PausedUpdatesAreReplayedInOrderOnTheResumingThread)
{
    Sender s;
    listener->Pause();
    EXPECT_TRUE(listener->Paused());
    for (unsigned int i = 1; i <= 3; ++i) {
        GPacket p = UpdateDatagram(i, "held");
        s.Send(port, p);
    }
    ASSERT_TRUE(qvtest::WaitFor([&] { return listener->HeldCount() == 3; }));
    EXPECT_EQ(rec.Count(), 0u);

    // Two pauses need two resumes.
    listener->Pause();
    listener->Resume();
    EXPECT_TRUE(listener->Paused());
    EXPECT_EQ(rec.Count(), 0u);

    listener->Resume();
    EXPECT_FALSE(listener->Paused());
    EXPECT_EQ(listener->HeldCount(), 0);
    EXPECT_EQ(rec.Updates(), (std::vector<std::string>{"1 held", "2 held", "3 held"}));
    for (std::thread::id id : rec.Threads())
        EXPECT_EQ(id, std::this_thread::get_id());

    // A resume without a pause changes nothing.
    listener->Resume();
    EXPECT_FALSE(listener->Paused());
    EXPECT_EQ(listener->PauseCount(), 0);
    SendMarkerAndWait(s);
    EXPECT_EQ(rec.Updates().size(), 4u);
}

TEST_F(ListenerTest, AtMostTheNewestHeldDatagramsAreKept)
{
    Sender s;
    listener->Pause();
    const unsigned int total = 5000;
    for (unsigned int i = 0; i < total; ++i) {
        GPacket p = UpdateDatagram(i, "");
        s.Send(port, p);
        // Let the listener keep up, so the socket buffer never overflows.
        if (i % 50 == 49) {
            ASSERT_TRUE(qvtest::WaitFor([&] { return listener->Taken() == i + 1; })) << i;
        }
    }
    ASSERT_TRUE(qvtest::WaitFor([&] { return listener->Taken() == total; }));
    ASSERT_TRUE(qvtest::WaitFor([&] { return listener->HeldCount() == kListenerHeldLimit; }));
    listener->Resume();
    std::vector<std::string> u = rec.Updates();
    ASSERT_EQ(u.size(), static_cast<size_t>(kListenerHeldLimit));
    EXPECT_EQ(u.front(), std::to_string(total - kListenerHeldLimit) + " ");
    EXPECT_EQ(u.back(), std::to_string(total - 1) + " ");
}

TEST_F(ListenerTest, PauseAndResumeFromInsideACallback)
{
    Sender s;
    // The first update pauses from inside its callback; later ones are held
    // until the test thread resumes.
    std::atomic<bool> paused{false};
    rec.OnUpdate([&](unsigned int code) {
        if (code == 1 && !paused) {
            listener->Pause();
            paused = true;
        }
    });
    GPacket first = UpdateDatagram(1, "");
    s.Send(port, first);
    ASSERT_TRUE(qvtest::WaitFor([&] { return paused.load(); }));
    GPacket second = UpdateDatagram(2, "");
    s.Send(port, second);
    ASSERT_TRUE(qvtest::WaitFor([&] { return listener->HeldCount() == 1; }));
    EXPECT_TRUE(listener->Paused());

    // A callback that pauses and resumes again goes on delivering.
    rec.OnUpdate([&](unsigned int code) {
        if (code == 2) {
            listener->Pause();
            listener->Resume();
        }
    });
    listener->Resume();
    SendMarkerAndWait(s);
    EXPECT_EQ(rec.Updates(), (std::vector<std::string>{"1 ", "2 ", "999 marker"}));
    EXPECT_FALSE(listener->Paused());
}

TEST(ListenerApi, PauseOperationsWithoutAListenerDoNothing)
{
    nrManagerApiImp api;
    api.PauseUpdates();
    EXPECT_FALSE(api.IsPaused());
    api.ResumeUpdates();
    EXPECT_FALSE(api.IsPaused());
}

// A callback that disconnects the API object that called it: the connection
// goes, the listener stays until the object lets it go, nothing hangs.
TEST(ListenerApi, DisconnectFromInsideACallback)
{
    mgrscript::ScriptedManager mgr({[](mgrscript::Conn& c) { c.ClosedWithin(10s); }});
    Recorder rec;
    nrManagerApiImp api;
    api.SetCallBack(&rec);
    ASSERT_TRUE(ConnectApi(api, mgr.Port(), true));
    ASSERT_NE(api.Listener(), nullptr);
    std::atomic<bool> done{false};
    rec.OnUpdate([&](unsigned int) {
        api.Disconnect(false);
        done = true;
    });
    Sender s("127.0.0.1");   // where the scripted manager is
    GPacket p = UpdateDatagram(2, "5");
    s.Send(api.Listener()->getServer()->Port(), p);
    ASSERT_TRUE(qvtest::WaitFor([&] { return done.load(); }));
    EXPECT_FALSE(api.IsConnected());
    EXPECT_EQ(api.Connection(), nullptr);
    ASSERT_TRUE(mgr.WaitFinished(1));
    api.Disconnect(true);   // from this thread the listener can go
    EXPECT_EQ(api.Listener(), nullptr);
}

// ---------------------------------------------------------------------------
// Against the real manager core

class ListenerWithCore : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(mgr.Start());
    }

    unsigned int Submit(nrManagerApiImp& api, const char* name)
    {
        nrCJob job;
        tag_XmlJob* j = job.Job();
        std::snprintf(j->Name, sizeof j->Name, "%s", name);
        std::snprintf(j->PlugName, sizeof j->PlugName, "%s", "TestPlugin");
        j->NumberTasks = 2;
        return api.SubmitJob(job, nullptr);
    }

    // Takes queue control through the channel ("new controller Yes").
    static int AskControl(nrManagerApiImp& api, bool answer = false)
    {
        std::lock_guard<std::recursive_mutex> hold(api.RequestLock());
        if (!api.Preamb())
            return -1;
        if (!api.Command(answer ? MGR_VERB_SET : MGR_VERB_NEW, MGR_OBJ_CONTROLLER, "%s", "Yes"))
            return -1;
        return api.WaitResponse();
    }

    qvmgr::ManagerFixture mgr;
};

TEST_F(ListenerWithCore, UpdatesOfANewJobArriveInOrderAndAreHeldWhilePaused)
{
    Recorder rec;
    nrManagerApiImp api;
    api.SetCallBack(&rec);
    ASSERT_TRUE(ConnectApi(api, mgr.Port(), true)) << api.GetLastErrorMsg();

    unsigned int first = Submit(api, "first");
    ASSERT_NE(first, 0xFFFFFFFFu) << api.GetLastErrorMsg();
    std::string h = std::to_string(first);
    ASSERT_TRUE(rec.WaitCount(6));
    std::vector<std::string> want = {"2 " + h, "9 " + h, "6 "};
    std::vector<std::string> got = rec.Updates();
    got.resize(std::min(got.size(), want.size()));
    EXPECT_EQ(got, want);
    // Update comes right before each UpdateSpecific.
    std::vector<std::string> events = rec.Events();
    for (size_t i = 0; i + 1 < events.size(); i += 2) {
        EXPECT_EQ(events[i], "Update");
        EXPECT_EQ(events[i + 1].compare(0, 14, "UpdateSpecific"), 0);
    }

    rec.Clear();
    api.PauseUpdates();
    EXPECT_TRUE(api.IsPaused());
    unsigned int second = Submit(api, "second");
    ASSERT_NE(second, 0xFFFFFFFFu);
    ASSERT_TRUE(qvtest::WaitFor([&] { return api.Listener()->HeldCount() >= 3; }));
    EXPECT_EQ(rec.Count(), 0u);
    api.ResumeUpdates();
    EXPECT_FALSE(api.IsPaused());
    std::string h2 = std::to_string(second);
    got = rec.Updates();
    got.resize(std::min(got.size(), want.size()));
    EXPECT_EQ(got, (std::vector<std::string>{"2 " + h2, "9 " + h2, "6 "}));
    for (std::thread::id id : rec.Threads())
        EXPECT_EQ(id, std::this_thread::get_id());
}

TEST_F(ListenerWithCore, QueueControlPassesBetweenTwoClients)
{
    Recorder recA;
    Recorder recB;
    nrManagerApiImp a;
    nrManagerApiImp b;
    a.SetCallBack(&recA);
    b.SetCallBack(&recB);
    ASSERT_TRUE(ConnectApi(a, mgr.Port(), true));
    ASSERT_TRUE(ConnectApi(b, mgr.Port(), true));

    ASSERT_EQ(AskControl(a), 201);
    a.SetControllerFlag(true);   // what the control operation records
    // b asks; the holder a is asked.
    EXPECT_EQ(AskControl(b), 200);
    ASSERT_TRUE(qvtest::WaitFor([&] {
        for (const std::string& e : recA.Events())
            if (e.compare(0, 12, "QueryControl") == 0)
                return true;
        return false;
    }));
    // a agrees: b is granted control, a hears of the new controller.
    EXPECT_EQ(AskControl(a, true), 200);
    ASSERT_TRUE(qvtest::WaitFor([&] { return b.IsQueueController(); }));
    ASSERT_TRUE(qvtest::WaitFor([&] { return !a.IsQueueController(); }));
    // The grant's callback runs on the listener's thread, after the flag is
    // set.
    EXPECT_TRUE(qvtest::WaitFor([&] {
        for (const std::string& e : recB.Events())
            if (e.compare(0, 12, "GrantControl") == 0)
                return true;
        return false;
    }));
}

TEST_F(ListenerWithCore, ManagerShutdownReachesTheClient)
{
    Recorder rec;
    nrManagerApiImp api;
    api.SetCallBack(&rec);
    ASSERT_TRUE(ConnectApi(api, mgr.Port(), true));
    ASSERT_TRUE(api.IsConnected());
    EXPECT_GE(mgr.Stop(), 0);
    ASSERT_TRUE(qvtest::WaitFor([&] { return !api.IsConnected(); }));
    EXPECT_FALSE(api.IsQueueController());
    std::vector<std::string> events = rec.Events();
    EXPECT_NE(std::find(events.begin(), events.end(), "ManagerDown"), events.end());
    // A request now fails without waiting for an answer that never comes.
    api.SetReplyLimit(2000);
    EXPECT_FALSE(api.EnableUpdate(true));
}

}  // namespace
