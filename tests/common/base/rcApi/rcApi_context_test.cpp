// The server context on the test's own thread: registries, set-up
// failures, the current client outside a command, late answers, and the
// clean-up of closed clients. The loop is pumped here pass by pass, so
// every step is deterministic.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "msg_capture.h"
#include "rcApi/rcConnectionInfo.h"
#include "rcApi/rcServerContext.h"
#include "rc_peer.h"
#include "test_support.h"
#include "network_layer.h"

using namespace Vennic;

using vtest::Peer;

namespace {

rcServerContext::Client* g_seen = nullptr;
const void* g_object = reinterpret_cast<const void*>(1);

bool note(void* object, const rcMethod& m, const rcParam::Array&, rcParam&)
{
    g_seen = m.getOwner()->getCurrentClient();
    g_object = object;
    return true;
}

const rcParam::Decl kOne[] = {{&rcParamInt::TYPE, "n"}, {nullptr, nullptr}};

bool slow(void*, const rcMethod&, const rcParam::Array&, rcParam&)
{
    return true;
}

}  // namespace

TEST(RcContext, Registries)
{
    vtest::MsgCapture capture;
    rcServerContext ctx(qvtest::TestPort(20));
    ASSERT_TRUE(ctx.isValid());
    EXPECT_TRUE(ctx.registerMethod(rcMethod(&ctx, "note", note, &rcParamVoid::TYPE, rcMethod::dudParamList_, false)));
    EXPECT_FALSE(ctx.registerMethod(rcMethod(&ctx, "note", slow, &rcParamVoid::TYPE, kOne, false)));
    EXPECT_EQ(capture.count("Method 'note' already registered"), 1);
    EXPECT_FALSE(ctx.registerMethod(rcMethod(&ctx, "_ping", slow, &rcParamVoid::TYPE, kOne, false)));

    int a = 0, b = 0;
    EXPECT_FALSE(ctx.registerObject(0, &a));
    EXPECT_EQ(capture.count("Reserved object Id"), 1);
    EXPECT_TRUE(ctx.registerObject(3, &a));
    EXPECT_FALSE(ctx.registerObject(3, &b));
    EXPECT_EQ(capture.count("Object '3' already registered"), 1);
    EXPECT_TRUE(ctx.unregisterObject(3));
    EXPECT_FALSE(ctx.unregisterObject(3));
    EXPECT_TRUE(ctx.registerObject(3, &b));

    // The first registration of "note" stayed: it runs, and sees object 3.
    Peer peer(ctx);
    ASSERT_TRUE(peer.ok());
    ASSERT_EQ(peer.login(), "ok ");
    EXPECT_EQ(peer.ask("sync 3 note 5\n"), "ok ");
    EXPECT_EQ(g_object, &b);
    // An object text that is no number counts as object 0.
    EXPECT_EQ(peer.ask("sync abc note \n"), "ok ");
    EXPECT_EQ(g_object, nullptr);
}

TEST(RcContext, SetUpFailureAndPortZero)
{
    vtest::MsgCapture capture;
    rcServerContext first(qvtest::TestPort(21));
    ASSERT_TRUE(first.isValid());
    rcServerContext clash(qvtest::TestPort(21));
    EXPECT_FALSE(clash.isValid());
    EXPECT_EQ(capture.count("Unable to set-up port " + std::to_string(qvtest::TestPort(21)) +
                           " to accept connections: "),
              1)
        << capture.all();

    rcServerContext none(0);
    EXPECT_TRUE(none.isValid());  // valid without listening
    EXPECT_FALSE(none.getListener().isValid());
}

TEST(RcContext, CurrentClientOnlyDuringACommand)
{
    rcServerContext ctx(qvtest::TestPort(22));
    ASSERT_TRUE(ctx.isValid());
    ctx.registerMethod(rcMethod(&ctx, "note", note, &rcParamVoid::TYPE, rcMethod::dudParamList_, false));
    Peer peer(ctx);
    ASSERT_EQ(peer.login(), "ok ");
    g_seen = nullptr;
    EXPECT_EQ(peer.ask("sync 0 note \n"), "ok ");
    ASSERT_NE(g_seen, nullptr);
    EXPECT_STREQ(g_seen->getConnectionInfo().getUserName(), "tester");
    EXPECT_EQ(ctx.getCurrentClient(), nullptr);
    EXPECT_EQ(ctx.getCurrentConnectionInfo(), nullptr);
    EXPECT_EQ(ctx.getCurrentSerial(), 0u);
}

TEST(RcContext, LateAnswersGoOnlyToWaitingClients)
{
    vtest::MsgCapture capture;
    rcServerContext ctx(qvtest::TestPort(23));
    ASSERT_TRUE(ctx.isValid());
    ctx.registerMethod(rcMethod(&ctx, "note", note, &rcParamVoid::TYPE, rcMethod::dudParamList_, false));
    ctx.registerMethod(rcMethod(&ctx, "wait", note, &rcParamVoid::TYPE, rcMethod::dudParamList_, true));
    Peer peer(ctx);
    ASSERT_EQ(peer.login(), "ok ");
    EXPECT_EQ(peer.ask("sync 0 note \n"), "ok ");
    const uint32_t serial = g_seen->getConnectionInfo().getSerial();
    EXPECT_TRUE(ctx.isClientAlive(serial));

    // Not waiting: nothing is sent.
    ctx.delayedReturn(serial, true, "unasked");
    EXPECT_EQ(capture.count("Trying to do a delayed return for a client that isn't waiting for it."), 1);
    // Waiting: the answer of the delayed method comes only with delayedReturn.
    EXPECT_EQ(peer.ask("sync 0 wait \n"), "<none>");
    ctx.delayedReturn(serial, false, "late\nanswer");
    EXPECT_EQ(peer.ask(""), "error late\\nanswer");
    ctx.delayedReturn(serial + 1000, true, "nobody");  // no such client: nothing happens

    // A closed client is dropped by the loop and deleted at once.
    peer.close();
    for (int i = 0; i < 5; ++i) ctx.callIOHandler(false, 0);
    EXPECT_FALSE(ctx.isClientAlive(serial));
    EXPECT_EQ(ctx.clientCount(), 0u);
    EXPECT_EQ(ctx.findClient(serial), nullptr);
    Peer next(ctx);
    EXPECT_EQ(ctx.clientCount(), 1u);
}

// Urgent data, a reset or a half-close, before or after the login: the
// context closes its end and frees the client in the same passes, without
// waiting for another connection, and serves the next client.
TEST(RcContext, BrokenConnectionsAreClosedAndFreedAtOnce)
{
    enum Way { URGENT, RESET, HALF_CLOSE };
    struct Case {
        const char* name;
        Way way;
        bool login;
    } const cases[] = {
        {"urgent data before the login", URGENT, false},  {"urgent data after the login", URGENT, true},
        {"reset before the login", RESET, false},         {"reset after the login", RESET, true},
        {"half-close before the login", HALF_CLOSE, false}, {"half-close after the login", HALF_CLOSE, true},
    };
    vtest::MsgCapture capture;
    rcServerContext ctx(qvtest::TestPort(24));
    ASSERT_TRUE(ctx.isValid());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Peer peer(ctx);
        ASSERT_TRUE(peer.ok());
        ASSERT_EQ(ctx.clientCount(), 1u);
        if (c.login) {
            ASSERT_EQ(peer.login(), "ok ");
        }
        switch (c.way) {
        case URGENT: ASSERT_EQ(::send(peer.fd(), "!", 1, MSG_OOB | MSG_NOSIGNAL), 1); break;
        case RESET: peer.reset(); break;
        case HALF_CLOSE: ASSERT_EQ(::shutdown(peer.fd(), SHUT_WR), 0); break;
        }
        EXPECT_TRUE(qvtest::WaitFor([&] {
            ctx.callIOHandler(false, 0);
            return ctx.clientCount() == 0;
        }, std::chrono::seconds(5)));
        // The peer that is still there sees the end of the connection.
        if (c.way != RESET) {
            EXPECT_TRUE(peer.endedByContext());
        }
    }
    Peer good(ctx);
    EXPECT_EQ(good.login(), "ok ");
}

// A connection that does not log in within its time is dropped when the
// loop wakes it, with or without a part of a line sent; one that logged in
// stays. The log holds one line for the first and one count line for the
// others of the interval, however many there were.
TEST(RcContext, NoLoginWithinTheLimitEndsTheConnection)
{
    vtest::MsgCapture capture;
    rcServerContext ctx(qvtest::TestPort(25));
    ASSERT_TRUE(ctx.isValid());
    ctx.setLoginLimit(300);
    ctx.setFloodLogInterval(3000);
    Peer member(ctx);
    ASSERT_EQ(member.login(), "ok ");
    Peer silent(ctx);
    Peer partial(ctx);
    ASSERT_EQ(::send(partial.fd(), "sync 0 _pi", 10, MSG_NOSIGNAL), 10);
    ASSERT_EQ(ctx.clientCount(), 3u);
    EXPECT_TRUE(qvtest::WaitFor([&] {
        ctx.callIOHandler(false, 0);
        return ctx.clientCount() == 1;
    }, std::chrono::seconds(5)));
    EXPECT_TRUE(silent.endedByContext());
    EXPECT_TRUE(partial.endedByContext());
    EXPECT_EQ(member.ask("sync 0 _ping \n"), "ok ");

    // A flood of them in the same interval.
    std::vector<std::unique_ptr<Peer>> flood;
    for (int i = 0; i < 40; ++i) flood.push_back(std::make_unique<Peer>(ctx));
    EXPECT_TRUE(qvtest::WaitFor([&] {
        ctx.callIOHandler(false, 0);
        return ctx.clientCount() == 1;
    }, std::chrono::seconds(5)));
    // The count line comes when the interval ends, the loop waiting for it.
    EXPECT_TRUE(qvtest::WaitFor([&] {
        ctx.callIOHandler(false, 1);
        return capture.count(" more in the last ") > 0;
    }, std::chrono::seconds(5))) << capture.all();
    EXPECT_EQ(capture.count("no login within 300 ms"), 2) << capture.all();
    EXPECT_EQ(capture.count("Connections closed without a login within their time limit: 41 more"), 1)
        << capture.all();
    EXPECT_EQ(capture.count("connection closed"), 0) << capture.all();
    EXPECT_EQ(member.ask("sync 0 _ping \n"), "ok ");
}

namespace {

// A context that keeps a second reference to every socket it accepts, as a
// child of a fork holds the parent's descriptors until it runs another
// program.
class DupContext : public rcServerContext {
public:
    using rcServerContext::rcServerContext;
    ~DupContext() override
    {
        for (int fd : kept) ::close(fd);
    }
    bool handleConnection(CoIoTcpDescriptor* connection) override
    {
        kept.push_back(fcntl(connection->getDescriptor(), F_DUPFD_CLOEXEC, 0));
        return rcServerContext::handleConnection(connection);
    }
    std::vector<int> kept;
};

}  // namespace

// A client the context drops while another reference to its socket stays
// open: the socket left the loop before it was closed, so nothing of it
// wakes the loop again, though the peer goes on sending and hangs up (a
// registration left behind would make every wait return at once).
TEST(RcContext, ADroppedClientsSocketHeldElsewhereWakesNothing)
{
    DupContext ctx(qvtest::TestPort(26));
    ASSERT_TRUE(ctx.isValid());
    for (bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "the peer resets" : "the peer closes");
        Peer peer(ctx);
        ASSERT_EQ(ctx.clientCount(), 1u);
        ASSERT_EQ(ctx.kept.size(), reset ? 2u : 1u);
        // Refused before the login: answered, then dropped by the context.
        EXPECT_NE(peer.ask("sync 0 nothing \n").find("Login required"), std::string::npos);
        EXPECT_TRUE(qvtest::WaitFor([&] {
            ctx.callIOHandler(false, 0);
            return ctx.clientCount() == 0;
        }, std::chrono::seconds(5)));
        ASSERT_EQ(::send(peer.fd(), "more\n", 5, MSG_NOSIGNAL), 5);
        if (reset)
            peer.reset();
        else
            peer.close();
        int woken = 0;
        for (int i = 0; i < 200; ++i) woken += ctx.callIOHandler(false, 0);
        EXPECT_EQ(woken, 0);
        EXPECT_EQ(ctx.watchRebuilds(), 0u);
    }
}

// A peer that connected and closed before its connection was accepted is
// dropped at once: no client is made for it, and it is counted in the log
// as the floods are.
TEST(RcContext, APeerGoneBeforeTheAcceptGetsNoClient)
{
    vtest::MsgCapture capture;
    rcServerContext ctx(qvtest::TestPort(27));
    ASSERT_TRUE(ctx.isValid());
    ctx.setFloodLogInterval(2000);
    for (int i = 0; i < 20; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(ctx.getPort()));
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
        ::close(fd);
    }
    ::usleep(100 * 1000);  // the peers' ends have closed by now
    Peer member(ctx);      // accepted after them
    EXPECT_EQ(member.login(), "ok ");
    EXPECT_EQ(ctx.clientCount(), 1u);
    EXPECT_TRUE(qvtest::WaitFor([&] {
        ctx.callIOHandler(false, 1);
        return capture.count("Connections dropped: the peer was gone before it was looked at") > 0 &&
               capture.count(" more in the last ") > 0;
    }, std::chrono::seconds(10))) << capture.all();
    EXPECT_EQ(capture.count("Connections dropped"), 2) << capture.all();
    EXPECT_EQ(capture.count("Connections dropped: the peer was gone before it was looked at: 19 more"), 1)
        << capture.all();
}
