// Manager discovery: the find-manager datagram, the single-answer search on
// its fixed port, the search through the caller's receiver, and a manager's
// information over a connection of its own.
//
// The datagram tests send to a fixed port and a multicast group, so they run
// only inside a private network namespace that this program makes for them
// (root needed, skipped otherwise; the ctest resource lock "qv_discovery"
// keeps parallel runs apart). Nothing leaves the machine.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "g_udpsession.h"
#include "manager_fixture.h"
#include "mgrapi_script.h"
#include "nr_api_mgr.h"
#include "nr_info.h"
#include "udp_test_util.h"

using mgrscript::Conn;
using mgrscript::DataReply;
using mgrscript::Msg;
using mgrscript::ScriptedManager;

namespace {

// Checks manager discovery from both ends: what the client puts on the wire and what it makes of
// the replies. Responder threads play the manager for datagrams, recording each request before
// answering, so a test that has its answer can read the record at once. Scripted TCP managers play
// it for connections, handling them one after another in the order of their scripts, so the calls
// in a test must follow that order. Many checks concern what a failed call leaves alone: the
// caller's buffers and the connection already open on the same API object.
auto* const g_messages = ::testing::AddGlobalTestEnvironment(new mgrscript::Messages);

// Building a std::string from a null pointer is undefined, so null becomes a visible text that a
// failed comparison can print.
std::string Str(const char* text)
{
    return text ? text : "(null)";
}

// A stand-in manager for the datagram: joins 224.0.0.1 on the loopback
// interface at `port`, records each request and answers it from a socket
// bound to `from` with the given bytes (after `delayMs`).
class Responder {
public:
    // Each setup step runs only if the earlier ones succeeded, and the result is kept in m_ok for
    // the test to assert. The thread starts even after a failure, so the destructor can always
    // join it. It starts last, in the body, when the sockets are set up and the lock and vectors
    // declared after m_thread already exist.
    Responder(int port, std::string answer, const char* from, int delayMs = 0)
        : m_answer(std::move(answer)), m_delay(delayMs)
    {
        m_listen = ::socket(AF_INET, SOCK_DGRAM, 0);
        // Must be set before the bind: one test runs two responders on the same port, and the
        // second bind would fail without it.
        int on = 1;
        ::setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        m_ok = ::bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ip_mreq group{};
        group.imr_multiaddr.s_addr = inet_addr("224.0.0.1");
        group.imr_interface.s_addr = inet_addr("127.0.0.1");
        m_ok = m_ok && ::setsockopt(m_listen, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group) == 0;
        m_reply = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in r{};
        r.sin_family = AF_INET;
        r.sin_addr.s_addr = inet_addr(from);
        m_ok = m_ok && ::bind(m_reply, reinterpret_cast<sockaddr*>(&r), sizeof r) == 0;
        m_thread = std::thread([this] { Serve(); });
    }
    // The thread must end before the sockets close, or it would poll descriptors that are closed
    // or already reused. The join takes up to one poll timeout, plus whatever is left of an answer
    // delay.
    ~Responder()
    {
        m_stop = true;
        m_thread.join();
        ::close(m_listen);
        ::close(m_reply);
    }

    bool Ok() const { return m_ok; }
    // Returns a copy made under the lock, because the thread may append while the test is reading.
    std::vector<std::string> Requests()
    {
        std::lock_guard<std::mutex> g(m_lock);
        return m_requests;
    }
    // Entry i belongs to entry i of Requests(), as both are appended under one lock.
    std::vector<int> SenderPorts()
    {
        std::lock_guard<std::mutex> g(m_lock);
        return m_ports;
    }

private:
    void Serve()
    {
        while (!m_stop) {
            pollfd p{m_listen, POLLIN, 0};
            // A timeout and an error both go back to the loop condition, so a stop request is
            // noticed within about 50 ms.
            if (::poll(&p, 1, 50) <= 0)
                continue;
            // Twice the size of the 256-byte request, so extra bytes would be recorded and fail
            // the comparison instead of being cut off.
            char buf[512];
            sockaddr_in from{};
            socklen_t len = sizeof from;
            ssize_t n = ::recvfrom(m_listen, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 0)
                continue;
            {
                // The lock is released before the delay, so a test can read the record while the
                // answer is still held back.
                std::lock_guard<std::mutex> g(m_lock);
                m_requests.emplace_back(buf, static_cast<size_t>(n));
                m_ports.push_back(ntohs(from.sin_port));
            }
            if (m_delay > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(m_delay));
            ::sendto(m_reply, m_answer.data(), m_answer.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
    }

    std::string m_answer;
    int m_delay;
    int m_listen = -1;
    int m_reply = -1;
    bool m_ok = false;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    std::mutex m_lock;
    std::vector<std::string> m_requests;
    std::vector<int> m_ports;
};

// The find-manager datagram as it must go out: command 0x4775730F, the
// checksum 318, everything else zero.
std::string FindRequest()
{
    // The command is stored low byte first. The checksum is the sum of its bytes: 0x0F + 0x73 +
    // 0x75 + 0x47 = 15 + 115 + 117 + 71 = 318 = 0x13E, stored as 3E 01.
    std::string p(256, '\0');
    const unsigned char head[8] = {0x0F, 0x73, 0x75, 0x47, 0x3E, 0x01, 0x00, 0x00};
    std::memcpy(&p[0], head, sizeof head);
    return p;
}

}  // namespace

// ---- the datagram search, inside a namespace of its own ------------------------------------

TEST(Discovery, DatagramSearchesInAPrivateNetwork)
{
    udptest::ExpectPassesInNamespace("DiscoveryNetns.*", true);
}

TEST(DiscoveryNetns, FirstAnswerCountsByItsSenderNotItsContent)
{
    UDPTEST_NAMESPACE_ONLY();
    const int port = qvtest::TestPort(3);
    // The content names 10.0.0.5; the answer comes from 127.0.0.2.
    Responder first(port, std::string("\x0A\x00\x00\x05", 4), "127.0.0.2");
    ASSERT_TRUE(first.Ok());
    nrManagerApiImp api;
    // A marker text, so that a buffer the call never wrote can be told from one it filled.
    char address[64] = "untouched";
    ASSERT_TRUE(api.FindManager(static_cast<short>(port), address)) << api.GetError();
    EXPECT_STREQ(address, "127.0.0.2");
    ASSERT_EQ(first.Requests().size(), 1u);
    EXPECT_EQ(first.Requests()[0], FindRequest());
    EXPECT_EQ(first.SenderPorts()[0], 3235);
}

// Finding nothing is a normal result: the call returns false, the error stays 0 and the buffer
// keeps its old text. The late answer is a well-formed four-byte one, so only its 5600 ms delay
// can rule it out.
TEST(DiscoveryNetns, AnswersThatAreNoAddressOrComeTooLateAreNotTaken)
{
    UDPTEST_NAMESPACE_ONLY();
    struct Case {
        const char* name;
        std::string answer;
        int delayMs;
        bool found;
    } cases[] = {
        {"two bytes are no IPv4 address", std::string("\x7F\x00", 2), 0, false},
        {"a whole datagram is cut to the address", std::string(256, 'x'), 0, true},
        {"later than five seconds", std::string("\x7F\x00\x00\x02", 4), 5600, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int port = qvtest::TestPort(4);
        // Lives for one pass only, so its sockets are closed before the next case binds again.
        Responder responder(port, c.answer, "127.0.0.3", c.delayMs);
        ASSERT_TRUE(responder.Ok());
        nrManagerApiImp api;
        char address[64] = "untouched";
        EXPECT_EQ(api.FindManager(static_cast<short>(port), address), c.found);
        EXPECT_EQ(api.GetError(), 0);
        EXPECT_STREQ(address, c.found ? "127.0.0.3" : "untouched");
    }
}

// Uses the real manager core instead of a Responder, so client and manager must agree on the
// datagram format.
TEST(DiscoveryNetns, TheManagerCoreAnswersTheSearch)
{
    UDPTEST_NAMESPACE_ONLY();
    qvmgr::ManagerFixture mgr;
    ASSERT_TRUE(mgr.Start());
    nrManagerApiImp api;
    char address[64] = "";
    EXPECT_TRUE(api.FindManager(static_cast<short>(mgr.Port()), address));
    EXPECT_STREQ(address, "127.0.0.1");
    EXPECT_GE(mgr.Stop(), 0);
}

TEST(DiscoveryNetns, ReceiverCollectsEveryAnswerOfTheLatestSearch)
{
    UDPTEST_NAMESPACE_ONLY();
    const int port = qvtest::TestPort(5);
    Responder a(port, std::string(4, '\0'), "127.0.0.2");
    Responder b(port, std::string(4, '\0'), "127.0.0.3");
    ASSERT_TRUE(a.Ok() && b.Ok());

    UDPSession2010 receiver(AF_INET, static_cast<short>(qvtest::TestPort(6)));
    ASSERT_TRUE(receiver.Start());
    nrManagerApiImp api;
    // Copies the addresses while holding the list's lock, so the waits below can poll while
    // answers are still arriving. A null address becomes an empty string.
    auto senders = [&] {
        std::vector<std::string> out;
        LockedList<GInetAddress, false>& list = receiver.Senders();
        SimpleLockGuard guard(list);
        for (int i = 0; i < list.Count(); ++i)
            out.push_back(list[i].Address() ? list[i].Address() : "");
        return out;
    };
    api.ListManagers(static_cast<short>(port), &receiver);
    EXPECT_EQ(api.GetError(), 0);
    ASSERT_TRUE(qvtest::WaitFor([&] { return senders().size() == 2; }));
    std::vector<std::string> got = senders();
    // The two answers may arrive in either order.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"127.0.0.2", "127.0.0.3"}));
    EXPECT_EQ(a.Requests().at(0), FindRequest());

    // A second search starts from an empty list.
    api.ListManagers(static_cast<short>(port), &receiver);
    EXPECT_EQ(api.GetError(), 0);
    // Two senders are already listed from the first search, so the count alone could be met by old
    // entries. Waiting for each responder's second request first shows that the new search went
    // out.
    ASSERT_TRUE(qvtest::WaitFor([&] { return a.Requests().size() == 2 && b.Requests().size() == 2; }));
    ASSERT_TRUE(qvtest::WaitFor([&] { return senders().size() == 2; }));
    receiver.Stop();
}

TEST(DiscoveryNetns, ASearchFailureLeavesTheManagerConnectionAlone)
{
    UDPTEST_NAMESPACE_ONLY();
    // Someone holds port 3235 without sharing it: the search cannot bind.
    int holder = ::socket(AF_INET, SOCK_DGRAM, 0);
    // The address stays zero, which means all local addresses, so a bind to port 3235 on any of
    // them collides.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(3235);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);

    ScriptedManager mgr({[](Conn& c) {
        if (c.Line() == "get jobcount  \r\n")
            c.Send("200 4\r\n");
    }});
    nrManagerApiImp api;
    ASSERT_TRUE(mgrscript::ConnectApi(api, mgr.Port()));
    char address[64] = "untouched";
    EXPECT_FALSE(api.FindManager(static_cast<short>(qvtest::TestPort(7)), address));
    // 21 reports a socket failure, and GetGError() then gives the system's errno.
    EXPECT_EQ(api.GetError(), 21);
    EXPECT_EQ(api.GetGError(), EADDRINUSE);
    EXPECT_STREQ(address, "untouched");
    EXPECT_TRUE(api.IsConnected());
    // Asked after the failed search: the 4 can only come from the scripted manager over the
    // connection opened before it.
    EXPECT_EQ(api.GetJobCount(), 4);
    ::close(holder);
}

// ---- a manager's information over a connection of its own ----------------------------------------

TEST(ManagerInfo, ReadOverAConnectionOfItsOwn)
{
    nrCManagerInfo doc;
    doc.m_Info.Version = 300;
    doc.m_Info.Servers = 4;
    doc.m_Info.Jobs = 9;
    ASSERT_TRUE(doc.Save());
    CSimpleStream s;
    doc.WriteBuffer(s);
    const std::string xml = s.Data();

    // Filled by the first script and read only after WaitFinished(1), when that script is done.
    std::vector<std::string> ends;
    ScriptedManager other(
        {
            [&](Conn& c) {
                // An unexpected line ends the script without a reply, so a wrong command makes the
                // call fail.
                if (c.Line() != "new login  \r\n")
                    return;
                c.Send("200 Quorvel manager\r\n");
                if (c.Line() != "get mgrinfo  \r\n")
                    return;
                c.Send(DataReply(xml));
                // The client is expected to say goodbye with "exit" once it has the data.
                ends.push_back(c.Line());
            },
            [](Conn& c) {
                c.Line();
                c.Send("250 Go on.\r\n");   // 250 counts as a login too
                c.Line();
                c.Send("251 0\r\n");
            },
            [](Conn& c) {
                // The 251 replies with 0 and with 10485760 (10 x 1024 x 1024) must both be turned
                // down with message 1029.
                c.Line();
                c.Send("200 ok\r\n");
                c.Line();
                c.Send("251 10485760\r\n");
            },
            [](Conn& c) {
                // A refused login is the manager's answer, not a socket error: the error code
                // stays 0 and the text after 403 becomes the last message.
                c.Line();
                c.Send("403 You may not.\r\n");
            },
        },
        false);

    // The object's own connection goes elsewhere and must stay usable.
    ScriptedManager own({[](Conn& c) {
        if (c.Line() == "get srvcount  \r\n")
            c.Send("200 6\r\n");
    }});
    nrManagerApiImp api;
    ASSERT_TRUE(mgrscript::ConnectApi(api, own.Port()));

    tag_QvlManagerInfo info{};
    ASSERT_TRUE(api.GetManagerInfo("127.0.0.1", other.ShortPort(), &info));
    EXPECT_EQ(info.Servers, 4);
    EXPECT_EQ(info.Jobs, 9);
    ASSERT_TRUE(other.WaitFinished(1));
    EXPECT_EQ(ends, std::vector<std::string>{"exit\r\n"});

    // Holds the good result, to prove that the three failing calls below leave the caller's
    // structure unchanged.
    tag_QvlManagerInfo kept = info;
    EXPECT_FALSE(api.GetManagerInfo("127.0.0.1", other.ShortPort(), &info));
    EXPECT_EQ(Str(api.GetLastErrorMsg()), Msg(1029));
    EXPECT_FALSE(api.GetManagerInfo("127.0.0.1", other.ShortPort(), &info));
    EXPECT_EQ(Str(api.GetLastErrorMsg()), Msg(1029));
    EXPECT_FALSE(api.GetManagerInfo("127.0.0.1", other.ShortPort(), &info));
    EXPECT_EQ(api.GetError(), 0);
    EXPECT_EQ(Str(api.GetLastErrorMsg()), "You may not.");
    EXPECT_EQ(std::memcmp(&info, &kept, sizeof info), 0);
    ASSERT_TRUE(other.WaitFinished(4));

    // Bad arguments send nothing; a refused connection is a socket error.
    EXPECT_FALSE(api.GetManagerInfo("", other.ShortPort(), &info));
    EXPECT_EQ(api.GetError(), 4);
    EXPECT_FALSE(api.GetManagerInfo(nullptr, other.ShortPort(), &info));
    EXPECT_EQ(api.GetError(), 4);
    EXPECT_FALSE(api.GetManagerInfo("127.0.0.1", 0, &info));
    EXPECT_EQ(api.GetError(), 4);
    // Still the four scripted connections, so the calls with bad arguments never connected.
    EXPECT_EQ(other.Accepted(), 4);
    int closedPort = qvtest::TestPort(90);
    EXPECT_FALSE(api.GetManagerInfo("127.0.0.1", static_cast<short>(closedPort), &info));
    EXPECT_EQ(api.GetError(), 21);
    EXPECT_EQ(api.GetGError(), ECONNREFUSED);

    EXPECT_TRUE(api.IsConnected());
    EXPECT_EQ(api.GetServerCount(), 6);
    // One accepted connection in all: the server count came over the original one, not over a
    // reconnect.
    EXPECT_EQ(own.Accepted(), 1);
}
