// Datagram receive sessions: what a session queues, counts and drops, the
// queue's cap, the try-lock read, ownership of the port, the sender
// collector; the manager's session (multicast) inside a private namespace.
#include <memory>
#include <string>
#include <vector>

#include "g_packet.h"
#include "g_thread.h"
#include "g_udp.h"
#include "g_udpsession.h"
#include "udp_test_util.h"

using udptest::LogCapture;
using udptest::LoopbackAddress;
using udptest::ToolProcess;

namespace {

// A server session with its queue lock in reach of the test.
class ProbeSession : public UDPSession3 {
public:
    using UDPSession3::UDPSession3;
    // The queue object is itself the lock, so holding this reference locked keeps the session's
    // queue busy for as long as a test wants.
    SimpleLock& QueueLock() { return m_queue; }
};

// The data length counts the terminating zero, so n = 7 gives "seq-7" with length 6. The tests
// build the packet again from its number and compare all 256 bytes, which relies on equal numbers
// giving equal records.
GPacket Numbered(unsigned int n)
{
    char text[32];
    int len = std::snprintf(text, sizeof(text), "seq-%u", n);
    return GPacket(CMD_PING, nullptr, text, len + 1);
}

// The explicit length matters: a record holds zero bytes, and a plain C string conversion would
// stop at the first one.
std::string Wire(const GPacket& p)
{
    return std::string(reinterpret_cast<const char*>(p.Bytes()), 256);
}

// Each test runs once per address family against a started session of its own. The client sends
// from another socket, so a received packet's source port can be checked against it.
class ServerSession : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override
    {
        m_family = GetParam();
        m_port = qvtest::TestPort(m_family == AF_INET6 ? 8 : 7);
        try {
            m_client = std::make_unique<UDPClient>(static_cast<short>(m_family));
            // Both constructors report failure by throwing an int, which becomes a skip here. The
            // skip leaves SetUp, so Start() is reached only when client and session both exist.
            m_session = std::make_unique<ProbeSession>(LoopbackAddress(m_family, m_port), &m_event);
        } catch (int) {
            GTEST_SKIP() << "no loopback address of this family";
        }
        ASSERT_TRUE(m_session->Start());
    }

    // An empty string goes out as a datagram of length zero, for which the expected return value
    // is 0.
    void Send(const std::string& bytes)
    {
        GInetAddress to = LoopbackAddress(m_family, m_port);
        ASSERT_EQ(m_client->SendTo(to, const_cast<char*>(bytes.data()),
                                   static_cast<unsigned int>(bytes.size()), NRLOG_ERROR),
                  static_cast<int>(bytes.size()));
    }

    // Sends n numbered packets from `first` on, in batches the socket buffer
    // holds, waiting for the session to take each batch.
    void SendNumbered(unsigned int first, unsigned int n)
    {
        unsigned int sent = 0;
        while (sent < n) {
            // Read before the batch goes out, so the wait below compares against a fixed start.
            // Received() also counts packets dropped at a full queue, otherwise the wait would
            // never end past the limit. With n = 1030 there are 20 batches of 50 and a last one of
            // 30.
            const uint32_t before = m_session->Received();
            unsigned int batch = std::min(50u, n - sent);
            for (unsigned int i = 0; i < batch; ++i) Send(Wire(Numbered(first + sent + i)));
            sent += batch;
            ASSERT_TRUE(qvtest::WaitFor([&] { return m_session->Received() == before + batch; }));
        }
    }

    int m_family = AF_INET;
    int m_port = 0;
    // The session keeps a pointer to this event, so the event is declared first: members are
    // destroyed in reverse order and the session goes before it.
    gEvent m_event;
    std::unique_ptr<UDPClient> m_client;
    std::unique_ptr<ProbeSession> m_session;
};

}  // namespace

TEST_P(ServerSession, KeepsIntactDatagramsAndCountsTheRest)
{
    const GPacket intact = GPacket(CMD_REGISTER, nullptr, "node-1", 7);
    GPacket badSum = intact;
    // Flipping one bit guarantees that the checksum differs from the right one, whatever its
    // value.
    badSum.checksum ^= 0x10;
    // 256 + 44 = 300 bytes. Only the first 256 form the record, and the tail is expected to be
    // ignored.
    const std::string longIntact = Wire(intact) + std::string(44, 'z');

    // The numbers are the expected increase for this one datagram, not totals. A datagram of at
    // least 256 bytes counts as received even when its checksum is wrong; a shorter one counts
    // only as short.
    struct Case {
        const char* name;
        std::string bytes;
        bool queued;
        uint32_t invalid, shortOnes, received;
        const char* logged;  // warning expected, or null
    };
    const std::vector<Case> cases = {
        {"intact record", Wire(intact), true, 0, 0, 1, nullptr},
        {"wrong checksum", Wire(badSum), false, 1, 0, 1, nullptr},
        {"one byte short", Wire(intact).substr(0, 255), false, 0, 1, 0,
         "Unknown data packet received of length 255."},
        {"empty", std::string(), false, 0, 1, 0, "Unknown data packet received of length 0."},
        {"longer, intact head", longIntact, true, 0, 0, 1, nullptr},
        {"longer, damaged head", Wire(badSum) + "xyz", false, 1, 0, 1, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        // All cases share one session and its counters only grow, so each case measures from its
        // own starting values.
        const uint32_t invalid = m_session->Invalid();
        const uint32_t shortOnes = m_session->ShortPackets();
        const uint32_t received = m_session->Received();
        // Clears a signal left by an earlier case, which would otherwise satisfy or spoil the
        // event checks below.
        m_event.reset();
        Send(c.bytes);
        ASSERT_TRUE(qvtest::WaitFor([&] {
            return m_session->Received() != received || m_session->ShortPackets() != shortOnes;
        }));
        if (c.queued) {
            ASSERT_TRUE(m_event.timedWait(5000));
            std::unique_ptr<GInboundPacket> p;
            // Polled because a read returns null when the queue lock is taken at that moment, even
            // though the packet is there.
            ASSERT_TRUE(qvtest::WaitFor([&] {
                p.reset(m_session->ReadUDPQueue());
                return p != nullptr;
            }));
            EXPECT_EQ(std::memcmp(p->Packet().Bytes(), intact.Bytes(), 256), 0);
            EXPECT_EQ(p->From().UPort(), m_client->Port());
            // Equality is expected to ignore the port: the sender's port is not 0, and it is
            // checked separately just above.
            EXPECT_EQ(p->From(), LoopbackAddress(m_family, 0));
        } else {
            // A zero timeout only polls. Rejected datagrams must not wake whoever waits for
            // packets.
            EXPECT_FALSE(m_event.timedWait(0));
        }
        EXPECT_EQ(m_session->Queued(), 0);
        EXPECT_EQ(m_session->Invalid() - invalid, c.invalid);
        EXPECT_EQ(m_session->ShortPackets() - shortOnes, c.shortOnes);
        EXPECT_EQ(m_session->Received() - received, c.received);
        if (c.logged) {
            EXPECT_EQ(log.Count(c.logged), 1u);
        }
    }
    // Dropped means refused by a full queue; damaged and short datagrams are not part of it.
    EXPECT_EQ(m_session->Dropped(), 0u);
    EXPECT_EQ(m_session->Error(), 0);
}

TEST_P(ServerSession, QueueHolds1025AndCountsWhatItDrops)
{
    // Numbers 0 to 1024 fill the queue, and 1025 to 1029 find it full.
    SendNumbered(0, 1030);
    EXPECT_EQ(m_session->Queued(), G_UDP_QUEUE_LIMIT);
    EXPECT_EQ(m_session->Dropped(), 5u);
    // Oldest first; the five dropped are the last five sent.
    for (unsigned int i = 0; i < static_cast<unsigned int>(G_UDP_QUEUE_LIMIT); ++i) {
        // The caller owns the packet that a read returns, hence the unique_ptr.
        std::unique_ptr<GInboundPacket> p(m_session->ReadUDPQueue());
        ASSERT_TRUE(p) << i;
        ASSERT_EQ(std::memcmp(p->Packet().Bytes(), Numbered(i).Bytes(), 256), 0) << i;
    }
    EXPECT_EQ(m_session->ReadUDPQueue(), nullptr);
    // Room again: the next one is queued.
    SendNumbered(2000, 1);
    std::unique_ptr<GInboundPacket> p(m_session->ReadUDPQueue());
    ASSERT_TRUE(p);
    EXPECT_EQ(std::memcmp(p->Packet().Bytes(), Numbered(2000).Bytes(), 256), 0);
    EXPECT_EQ(m_session->Dropped(), 5u);
}

TEST_P(ServerSession, ReadingNeverWaitsForABusyQueue)
{
    SendNumbered(0, 1);
    // Locked on the reading thread itself, so a read that waited for the lock would hang here
    // instead of returning null. The packet stays queued and is read after the unlock.
    m_session->QueueLock().Lock();
    EXPECT_EQ(m_session->ReadUDPQueue(), nullptr);
    m_session->QueueLock().Unlock();
    std::unique_ptr<GInboundPacket> p(m_session->ReadUDPQueue());
    EXPECT_TRUE(p);
}

TEST_P(ServerSession, OwnsItsPortUntilDestroyedWithPacketsQueued)
{
    // Stays 0 when the second bind succeeds, so the comparison with EADDRINUSE fails in that case
    // too.
    int error = 0;
    try {
        UDPServer intruder(static_cast<short>(m_family),
                           m_family == AF_INET6 ? udptest::Loopback6() : udptest::Loopback4(),
                           static_cast<short>(m_port), true);
    } catch (int e) {
        error = e;
    }
    EXPECT_EQ(error, EADDRINUSE);

    SendNumbered(0, 3);
    ASSERT_EQ(m_session->Queued(), 3);
    m_session.reset();  // the queued packets go with it (the leak check sees any left)
    // This bind works only if destroying the session has already released the port; a thrown error
    // would fail the test.
    UDPServer next(static_cast<short>(m_family),
                   m_family == AF_INET6 ? udptest::Loopback6() : udptest::Loopback4(),
                   static_cast<short>(m_port), false);
    EXPECT_EQ(next.Port(), static_cast<unsigned short>(m_port));
}

// The name generator makes the test names end in IPv4 or IPv6 instead of the parameter's index.
INSTANTIATE_TEST_SUITE_P(Families, ServerSession, ::testing::Values(AF_INET, AF_INET6),
                         [](const auto& info) { return info.param == AF_INET6 ? "IPv6" : "IPv4"; });

TEST(ServerSessionSetUp, APortInUseFailsTheConstruction)
{
    const int port = qvtest::TestPort(9);
    UDPServer holder(AF_INET, udptest::Loopback4(), static_cast<short>(port), true);
    gEvent event;
    int error = 0;
    try {
        UDPSession3 session(LoopbackAddress(AF_INET, port), &event);
    } catch (int e) {
        error = e;
    }
    EXPECT_EQ(error, EADDRINUSE);
}

TEST(ServerSessionSetUp, DestroyedRightAfterStartWaitsForItsThread)
{
    // The destructor frees socket and queue only after the thread has ended;
    // the address sanitizer sees any access after that.
    const int port = qvtest::TestPort(13);
    // Session and collector take the same port in turn, so each construction also needs the one
    // before to have closed its socket. Repeating gives the thread start and the destructor more
    // chances to overlap.
    for (int round = 0; round < 20; ++round) {
        gEvent event;
        auto session = std::make_unique<UDPSession3>(LoopbackAddress(AF_INET, port), &event);
        ASSERT_TRUE(session->Start());
        session.reset();
        auto collector = std::make_unique<UDPSession2010>(AF_INET, static_cast<short>(port));
        ASSERT_TRUE(collector->Start());
        collector.reset();
    }
}

TEST(SenderCollector, KeepsOneAddressPerReplyWhateverItHolds)
{
    const int port = qvtest::TestPort(10);
    UDPSession2010 collector(AF_INET, static_cast<short>(port));
    ASSERT_TRUE(collector.Start());
    UDPClient first(AF_INET);
    UDPClient second(AF_INET);
    GInetAddress to = LoopbackAddress(AF_INET, port);
    // The three replies use 4, 16 and 1 bytes of this buffer. Each must add one entry, since the
    // content plays no part.
    char reply[16] = {127, 0, 0, 1};
    ASSERT_EQ(first.SendTo(to, reply, 4, NRLOG_ERROR), 4);
    ASSERT_EQ(second.SendTo(to, reply, 16, NRLOG_ERROR), 16);
    ASSERT_EQ(first.SendTo(to, reply, 1, NRLOG_ERROR), 1);
    // The sender list is its own lock, and the collector's thread adds to it, so even counting
    // needs the guard.
    auto count = [&] {
        SimpleLockGuard g(collector.Senders());
        return collector.Senders().Count();
    };
    ASSERT_TRUE(qvtest::WaitFor([&] { return count() == 3; }));
    {
        // The guard must end with this block, because count() takes the same lock again further
        // down.
        SimpleLockGuard g(collector.Senders());
        std::vector<unsigned short> ports;
        for (int i = 0; i < collector.Senders().Count(); ++i)
            ports.push_back(collector.Senders()[i].UPort());
        // The first client appears twice: repeated senders are kept, in order of arrival.
        EXPECT_EQ(ports, (std::vector<unsigned short>{first.Port(), second.Port(), first.Port()}));
        collector.Senders().Reset();
    }
    ASSERT_EQ(second.SendTo(to, reply, 4, NRLOG_ERROR), 4);
    ASSERT_TRUE(qvtest::WaitFor([&] { return count() == 1; }));

    collector.Stop();
    EXPECT_TRUE(qvtest::WaitFor([&] { return !collector.ThreadActive(); }, std::chrono::seconds(2)));
    EXPECT_EQ(collector.Error(), 0);
}

// ---- the manager's session, inside private network namespaces ----------------------------

TEST(SessionNamespace, ManagerSessionWithLoopbackUp)
{
    // The dot in the filter keeps the SessionNetnsDown tests out, which need a namespace without
    // an active interface.
    udptest::ExpectPassesInNamespace("SessionNetns.*", true);
}

TEST(SessionNamespace, ManagerSessionWithoutAnyActiveInterface)
{
    udptest::ExpectPassesInNamespace("SessionNetnsDown.*", false);
}

TEST(SessionNetns, ManagerSessionHearsTheGroupAndDirectDatagrams)
{
    UDPTEST_NAMESPACE_ONLY();
    const int port = 3234;  // the namespace has its own ports
    gEvent event;
    UDPSession session(AF_INET, static_cast<short>(port), &event);
    ASSERT_TRUE(session.Start());
    // The socket appears some time after Start(), set up by the session's thread. Waiting for
    // Stopped() as well ends the wait at once on failure, and the error check then returns before
    // the socket is dereferenced.
    ASSERT_TRUE(qvtest::WaitFor([&] { return session.Socket() != nullptr || session.Stopped(); }));
    ASSERT_EQ(session.Error(), 0);
    EXPECT_STREQ(session.Socket()->Group(), "224.0.0.1");
    EXPECT_STREQ(session.Socket()->Interface(), "127.0.0.1");

    // Nobody else may take the manager's port.
    int error = 0;
    try {
        UDPServer intruder(AF_INET, static_cast<short>(port), true);
    } catch (int e) {
        error = e;
    }
    EXPECT_EQ(error, EADDRINUSE);

    ToolProcess group({"send", "224.0.0.1", std::to_string(port), "register"});
    ToolProcess direct({"send", "127.0.0.1", std::to_string(port), "badsum", "short"});
    ASSERT_TRUE(group.Started() && direct.Started());
    EXPECT_EQ(group.Wait(), 0);
    EXPECT_EQ(direct.Wait(), 0);
    // Three datagrams arrive in total: the register and badsum ones count as received, the
    // 255-byte one as short. Of the two received, one is invalid, which leaves one queued.
    ASSERT_TRUE(qvtest::WaitFor([&] { return session.Received() == 2 && session.ShortPackets() == 1; }));
    EXPECT_EQ(session.Invalid(), 1u);
    EXPECT_EQ(session.Queued(), 1);
    std::unique_ptr<GInboundPacket> p(session.ReadUDPQueue());
    ASSERT_TRUE(p);
    EXPECT_EQ(p->command, static_cast<uint32_t>(CMD_REGISTER));
    // The tool appends its process id to the prefix, so only the first four characters are known.
    EXPECT_EQ(std::strncmp(reinterpret_cast<const char*>(p->data), "srv-", 4), 0);
    EXPECT_TRUE(event.timedWait(0));
}

TEST(SessionNetns, AJoinRefusedOnTheOnlyAdapterEndsTheSession)
{
    UDPTEST_NAMESPACE_ONLY();
    // The only IPv6 address is ::1, and the loopback interface is no scope
    // for a link-local group.
    LogCapture log;
    gEvent event;
    UDPSession session(AF_INET6, static_cast<short>(qvtest::TestPort(11)), &event);
    ASSERT_TRUE(session.Start());
    // The event is also signalled when the session fails, so a waiting reader wakes up instead of
    // sitting out its timeout.
    ASSERT_TRUE(event.timedWait(10000));
    ASSERT_TRUE(qvtest::WaitFor([&] { return !session.ThreadActive(); }));
    EXPECT_EQ(session.Error(), ENODEV);
    EXPECT_TRUE(session.Stopped());
    EXPECT_EQ(session.Socket(), nullptr);
    EXPECT_EQ(log.Count("Unable to join multicast group FF02::1: "), 1u);
}

TEST(SessionNetnsDown, NoAdapterEndsTheSession)
{
    UDPTEST_NAMESPACE_ONLY();
    LogCapture log;
    gEvent event;
    UDPSession session(AF_INET, static_cast<short>(qvtest::TestPort(12)), &event);
    ASSERT_TRUE(session.Start());
    ASSERT_TRUE(event.timedWait(10000));
    ASSERT_TRUE(qvtest::WaitFor([&] { return !session.ThreadActive(); }));
    // No system call failed here, so the error is -1 and not an errno value such as the ENODEV of
    // a refused join.
    EXPECT_EQ(session.Error(), -1);
    EXPECT_TRUE(session.Stopped());
    EXPECT_EQ(log.Count("No adapter IP address found."), 1u);
}
