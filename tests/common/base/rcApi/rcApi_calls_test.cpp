// Remote calls between two processes: rcApi_server_tool serves a context,
// this process calls it with rcAPI and, for the raw-peer cases, with plain
// sockets that write command lines by hand.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "../tcp/tcp_test_util.h"
#include "rcApi/rcAPI.h"
#include "rcApi/rcConnectionInfo.h"
#include "rcApi/rcParam.h"
#include "rcApi/rcServerContext.h"
#include "network_layer.h"

using namespace Vennic;
using Clock = std::chrono::steady_clock;

namespace {

const unsigned kTimeout = 10000;
// Handed to the server as its stall limit. The stalled-reader test measures against it, so a
// change here moves both sides together.
const int kStallMs = 2000;
// 1 MiB, handed to the server as its line bound after a login; the long-line test builds its input
// from the same constant.
const size_t kLineAfterLogin = 1 << 20;

// One server process shared by the tests of the suite. SetUpTestSuite() starts it and
// TearDownTestSuite() stops it, so its counters run on from test to test and tests must compare
// differences, not absolute values.
std::unique_ptr<tcptest::EchoServer> g_server;

int serverPort()
{
    return g_server ? g_server->port() : -1;
}

// A plain TCP connection to the server.
class RawPeer {
public:
    // A receive buffer size other than 0 is fixed before connecting (so
    // the kernel does not grow it).
    explicit RawPeer(int port, int receiveBuffer = 0)
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (receiveBuffer > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    }
    ~RawPeer() { ::close(fd_); }
    bool connected() const { return connected_; }

    // Loops because the kernel may accept just part of the bytes. False means the connection
    // failed on the way, which tests of overlong lines expect and ignore.
    bool send(const std::string& bytes)
    {
        size_t done = 0;
        while (done < bytes.size()) {
            // MSG_NOSIGNAL turns a write to a closed connection into an error return. Without it
            // the SIGPIPE would end the whole test program.
            ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }
    // One line without its newline; "<eof>" when the server closed first,
    // "<timeout>" when nothing complete came in time.
    std::string line(int ms = 10000)
    {
        std::string s;
        // The deadline covers the whole line, so bytes trickling in do not extend it.
        auto end = Clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
            pollfd p{fd_, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, left) <= 0) return "<timeout>";
            char c;
            // Reads one byte at a time so that nothing behind the newline is consumed. The next
            // line(), closedWithin() or direct read of the descriptor then starts exactly at the
            // following byte; a buffered read would have to share its leftovers with them.
            ssize_t n = ::read(fd_, &c, 1);
            // A reset counts as "<eof>" as well, and a line begun but not finished is dropped.
            if (n <= 0) return "<eof>";
            if (c == '\n') return s;
            s += c;
        }
    }
    // True when the server closes within ms (reading and dropping bytes);
    // total counts what came.
    bool closedWithin(int ms, size_t* total = nullptr)
    {
        auto end = Clock::now() + std::chrono::milliseconds(ms);
        char buf[65536];
        for (;;) {
            int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
            pollfd p{fd_, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, left) <= 0) return false;
            ssize_t n = ::read(fd_, buf, sizeof(buf));
            // An error such as a reset counts as closed too: a server that closes with unread
            // input may cause one in place of an orderly end.
            if (n <= 0) return true;
            if (total) *total += static_cast<size_t>(n);
        }
    }
    int fd() const { return fd_; }

private:
    int fd_ = -1;
    bool connected_ = false;
};

// Builds the command that rcAPI would otherwise send for a raw peer: this process's details with
// the claimed user name, written as an attribute stream behind "_login". The newline ends the
// command, so callers may append further commands to the same write.
std::string loginLine(const char* user)
{
    rcConnectionInfo info;
    info.fillProcessInfo(nullptr, user);
    std::string line = "sync 0 _login ";
    line += info.write();  // holds no newline, tab or backslash
    return line + "\n";
}

// "whoami" answers claim|uid|name|address; the address of an IPv4 peer
// on a dual-stack listener is the IPv4-mapped form.
void ExpectLoopbackPeer(const std::string& whoami, const std::string& facts)
{
    EXPECT_EQ(whoami.substr(0, facts.size()), facts) << whoami;
    // substr() throws when its start lies beyond the text. With the smaller size, a short answer
    // gives an empty address and an ordinary test failure instead.
    std::string address = whoami.substr(std::min(whoami.size(), facts.size()));
    EXPECT_TRUE(address == "127.0.0.1" || address == "::ffff:127.0.0.1") << whoami;
}

// Asks over a connection of its own how often "touch" has run, so the count can be taken while the
// peers under test are refused or closed. It answers -1 when the server cannot be reached, which
// callers must check before they compare.
int touches()
{
    rcAPI api;
    std::string r;
    if (!api.connect("127.0.0.1", serverPort(), kTimeout) || !api.call(0, "count", "", true, r, kTimeout))
        return -1;
    return std::stoi(r);
}

class RcCalls : public ::testing::Test {
protected:
    // Starts the server once, as starting a process for each test would be slow. Whether it came
    // up is checked in SetUp(), so a failed start fails the tests with the server's first line as
    // the message.
    static void SetUpTestSuite()
    {
        g_server = std::make_unique<tcptest::EchoServer>(
            std::vector<std::string>{std::to_string(qvtest::TestPort(0)), "--stall-ms", std::to_string(kStallMs),
                                     "--line-after", std::to_string(kLineAfterLogin)},
            std::vector<std::string>{}, "rcApi_server_tool");
    }
    static void TearDownTestSuite()
    {
        if (g_server) {
            // stop() must come before the reset below, as its result is checked here: a server
            // that did not end with 0 fails the suite.
            EXPECT_EQ(g_server->stop(), 0);
        }
        g_server.reset();
    }
    void SetUp() override { ASSERT_TRUE(g_server && g_server->ready()) << (g_server ? g_server->firstLine() : ""); }
};

}  // namespace

// ---------------------------------------------------------------- rcAPI

TEST_F(RcCalls, SynchronousAndAsynchronousCalls)
{
    rcAPI api;
    ASSERT_TRUE(api.connect("127.0.0.1", serverPort(), kTimeout)) << api.getErrorText();
    std::string r;
    // quote() keeps "a b" together as one parameter; the server joins the two it receives with a
    // slash.
    ASSERT_TRUE(api.call(0, "concat", (rcParamString::quote("a b") + " 5").c_str(), true, r, kTimeout));
    EXPECT_EQ(r, "a b/5");
    // Newline, tab and backslash survive both lines.
    ASSERT_TRUE(api.call(0, "concat", (rcParamString::quote("x\ny\tz\\") + " 0").c_str(), true, r, kTimeout));
    EXPECT_EQ(r, "x\ny\tz\\/0");

    int before = -1;
    ASSERT_TRUE(api.call(0, "count", "", true, r, kTimeout));
    before = std::stoi(r);
    // The old text shows that an asynchronous call empties the result and does not leave it as it
    // was.
    r = "stale";
    EXPECT_TRUE(api.call(0, "touch", "", false, r, kTimeout));
    EXPECT_EQ(r, "");
    // An asynchronous call is never answered, known method or not.
    EXPECT_TRUE(api.call(0, "no-such-method", "", false, r, kTimeout));
    // This call is also the proof for the two before it. It travels on the same connection behind
    // them, so "touch" has run by the time it is answered, and an answer to either of them would
    // be read here in place of the number.
    ASSERT_TRUE(api.call(0, "count", "", true, r, kTimeout));
    EXPECT_EQ(std::stoi(r), before + 1);
    // A timeout of 0 still waits a millisecond for the answer: on a busy
    // machine that may not be enough, and then the call reports a time-out
    // after that wait and keeps the connection.
    auto t0 = Clock::now();
    if (api.call(0, "_ping", "", true, r, 0)) {
        EXPECT_EQ(r, "");
    } else {
        EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(1));
        EXPECT_TRUE(api.hasTimedOut()) << r;
        EXPECT_EQ(r, std::strerror(ETIMEDOUT));
        EXPECT_TRUE(api.isConnected());
    }
}

TEST_F(RcCalls, ServerErrorsKeepTheConnection)
{
    rcAPI api;
    ASSERT_TRUE(api.connect("127.0.0.1", serverPort(), kTimeout)) << api.getErrorText();
    // An error answer puts the same text into the result and into getErrorText(). It is a normal
    // reply, so it neither counts as a time-out nor ends the connection, and the next case uses
    // the same api.
    struct Case {
        int object;
        const char* method;
        bool ok;
        const char* text;
    } cases[] = {
        {0, "nope", false, "Unknown method: nope"},
        {0, "fail", false, "broken on purpose"},
        {5, "objname", false, "Invalid Object: 5"},
        {7, "objname", true, "seven"},
        {0, "objname", false, "no object"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        std::string r;
        EXPECT_EQ(api.call(c.object, c.method, "", true, r, kTimeout), c.ok);
        EXPECT_EQ(r, c.text);
        if (!c.ok) {
            EXPECT_EQ(api.getErrorText(), c.text);
        }
        EXPECT_FALSE(api.hasTimedOut());
        EXPECT_TRUE(api.isConnected());
    }
}

TEST_F(RcCalls, DelayedResultArrivesLater)
{
    rcAPI api;
    ASSERT_TRUE(api.connect("127.0.0.1", serverPort(), kTimeout)) << api.getErrorText();
    std::string r;
    // The server answers only after 100 ms, and call() waits for that just as for a direct answer.
    // The quotes keep "done late" one parameter.
    ASSERT_TRUE(api.call(0, "later", "100 \"done late\"", true, r, kTimeout)) << r;
    EXPECT_EQ(r, "done late");
    ASSERT_TRUE(api.call(0, "_ping", "", true, r, kTimeout));  // the line after it is still in step
}

TEST_F(RcCalls, TimeOutLeavesTheConnectionOpen)
{
    rcAPI api;
    ASSERT_TRUE(api.connect("127.0.0.1", serverPort(), kTimeout)) << api.getErrorText();
    std::string r;
    auto t0 = Clock::now();
    EXPECT_FALSE(api.call(0, "later", "3000 x", true, r, 200));
    // The answer is due after 3000 ms, so returning before 2500 shows that the 200 ms limit ended
    // the wait and not the answer.
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(2500));
    EXPECT_TRUE(api.hasTimedOut());
    EXPECT_EQ(r, std::strerror(ETIMEDOUT));
    EXPECT_EQ(api.getErrorText(), std::strerror(ETIMEDOUT));
    EXPECT_TRUE(api.isConnected());
}

TEST_F(RcCalls, StopFromAnotherThreadEndsTheWait)
{
    // The reason given to stop() becomes the error text. Null gives the system's text for
    // ECONNABORTED, and an empty reason gives a sentence made with the name of the waiting method.
    struct Case {
        const char* reason;
        std::string expected;
    } cases[] = {
        {nullptr, std::strerror(ECONNABORTED)},
        {"", "later command stopped."},
        {"shutting down", "shutting down"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        rcAPI api;
        ASSERT_TRUE(api.connect("127.0.0.1", serverPort(), kTimeout)) << api.getErrorText();
        std::thread stopper([&] {
            // Gives the main thread time to enter call() first. A stop that comes before it takes
            // the other path, tested in StopOutsideACall, and gives another error text.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            api.stop(c.reason);
        });
        std::string r;
        auto t0 = Clock::now();
        bool ok = api.call(0, "later", "8000 x", true, r, 20000);
        auto took = Clock::now() - t0;
        // Joined before any check, since the thread uses api and c by reference and destroying a
        // thread that was not joined ends the program.
        stopper.join();
        EXPECT_FALSE(ok);
        // Well below both the 8000 ms of the answer and the 20000 ms time-out, so only the stop
        // can have ended the wait.
        EXPECT_LT(took, std::chrono::milliseconds(5000));
        EXPECT_EQ(r, c.expected);
        EXPECT_EQ(api.getErrorText(), c.expected);
        EXPECT_FALSE(api.hasTimedOut());
        EXPECT_FALSE(api.isConnected());
    }
}

TEST_F(RcCalls, StopOutsideACall)
{
    rcAPI idle;
    idle.stop("ignored");  // not connected: nothing changes
    EXPECT_EQ(idle.getErrorText(), "");

    rcAPI api;
    ASSERT_TRUE(api.connect("127.0.0.1", serverPort(), kTimeout)) << api.getErrorText();
    // With no call waiting, the reason reaches nobody. The next call finds the connection broken,
    // reports ECONNRESET and drops it; the one after that fails at once because there is no
    // connection left.
    api.stop("between calls");
    std::string r;
    EXPECT_FALSE(api.call(0, "_ping", "", true, r, kTimeout));
    EXPECT_EQ(r, std::strerror(ECONNRESET));
    EXPECT_FALSE(api.isConnected());
    EXPECT_FALSE(api.call(0, "_ping", "", true, r, kTimeout));
    EXPECT_EQ(r, "Connection not established.");
}

TEST_F(RcCalls, RefusedPortAndRefusedLogin)
{
    rcAPI api;
    EXPECT_FALSE(api.connect("127.0.0.1", qvtest::TestPort(9), kTimeout));
    EXPECT_EQ(api.getErrorText(), std::strerror(ECONNREFUSED));
    EXPECT_FALSE(api.isConnected());

    // The same object is used again after a failed connect. This time the server is reached, but
    // it turns down the login, and the api must end up unconnected all the same.
    EXPECT_FALSE(api.connect("127.0.0.1", serverPort(), kTimeout, "refused-user"));
    EXPECT_EQ(api.getErrorText(), "Authentication failed");
    EXPECT_FALSE(api.isConnected());
}

TEST_F(RcCalls, ServerWithoutLoginMethod)
{
    struct Case {
        const char* mode;
        bool accepted;
        const char* error;
    } cases[] = {
        {"plain", true, ""},
        {"quoted", true, ""},
        {"deny", false, "go away"},
    };
    // Each legacy server gets a port slot of its own, 10 to 12, apart from slot 0 of the shared
    // server and slot 9, where the refused connect expects no listener.
    int slot = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        tcptest::EchoServer legacy({std::to_string(qvtest::TestPort(slot++)), "--legacy", c.mode}, {},
                                   "rcApi_server_tool");
        ASSERT_TRUE(legacy.ready()) << legacy.firstLine();
        rcAPI api;
        EXPECT_EQ(api.connect("127.0.0.1", legacy.port(), kTimeout), c.accepted);
        if (!c.accepted) {
            EXPECT_EQ(api.getErrorText(), c.error);
            continue;
        }
        std::string r;
        // A method of any name will do here: this server answers "pong", which shows that the
        // connection is usable after a login it does not know as a method.
        EXPECT_TRUE(api.call(0, "anything", "", true, r, kTimeout));
        EXPECT_EQ(r, "pong");
    }
}

TEST_F(RcCalls, ClaimedNameTravelsBesideTheVerifiedOwner)
{
    rcAPI api;
    ASSERT_TRUE(api.connect("127.0.0.1", serverPort(), kTimeout, "alice")) << api.getErrorText();
    std::string r;
    ASSERT_TRUE(api.call(0, "whoami", "", true, r, kTimeout)) << r;
    // The expected owner is the effective user of this process, which opened the socket. The
    // claimed "alice" appears only in the first field and must not replace the uid or the name
    // behind it.
    passwd* pw = getpwuid(geteuid());
    ASSERT_NE(pw, nullptr);
    ExpectLoopbackPeer(r, "alice|" + std::to_string(geteuid()) + "|" + pw->pw_name + "|");
}

TEST_F(RcCalls, UnprivilegedPeerClaimingRootIsRecordedAsItself)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
    passwd* pw = getpwnam("nobody");
    ASSERT_NE(pw, nullptr);
    const uid_t nobody = pw->pw_uid;
    const gid_t nogroup = pw->pw_gid;
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child reports through the pipe and leaves with _exit(), so it runs neither the parent's
    // exit handlers nor its static destructors, among them the one of the shared server object.
    if (child == 0) {
        ::close(out[0]);
        // The group has to change first: once the user is no longer root, setgid() to another
        // group is not permitted.
        if (setgid(nogroup) != 0 || setuid(nobody) != 0) _exit(3);
        // Created after the change of user, so that the socket is opened by "nobody" and not by
        // root.
        rcAPI api;
        std::string r;
        if (!api.connect("127.0.0.1", serverPort(), kTimeout, "root")) r = "connect: " + api.getErrorText();
        else if (!api.call(0, "whoami", "", true, r, kTimeout)) r = "call: " + r;
        if (write(out[1], r.data(), r.size()) < 0) _exit(4);
        _exit(0);
    }
    ::close(out[1]);
    // The parent has closed its own write end above; otherwise the read loop would never see the
    // end of the pipe. It reads to the end before it waits, so the child cannot hang on a full
    // pipe.
    std::string got;
    char buf[512];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof(buf))) > 0) got.append(buf, static_cast<size_t>(n));
    ::close(out[0]);
    int status = 0;
    waitpid(child, &status, 0);
    // Exit codes 3 and 4 tell a failed change of user from a failed write. A failed connect or
    // call still exits with 0 and shows up as text in the comparison below.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ExpectLoopbackPeer(got, "root|" + std::to_string(nobody) + "|nobody|");
}

TEST_F(RcCalls, ResultLineOverTheBoundFailsAndDrops)
{
    rcAPI api;
    ASSERT_TRUE(api.connect("127.0.0.1", serverPort(), kTimeout)) << api.getErrorText();
    // The bound applies to the result line: 90000 bytes pass and 300000 do not. After the refusal
    // the rest of the line is still on its way and the next answer could not be told from it, so
    // the connection is given up.
    api.setMaxResultLength(100000);
    std::string r;
    ASSERT_TRUE(api.call(0, "big", "90000", true, r, kTimeout));
    EXPECT_EQ(r.size(), 90000u);
    EXPECT_FALSE(api.call(0, "big", "300000", true, r, kTimeout));
    EXPECT_NE(r.find("Result line of 100000 bytes or more refused."), std::string::npos) << r;
    EXPECT_FALSE(api.hasTimedOut());
    EXPECT_FALSE(api.isConnected());
}

// ---------------------------------------------------------------- raw peers

TEST_F(RcCalls, RawPeersBeforeTheirLogin)
{
    // Before a login a peer gets one command. Whatever it is, the server closes afterwards: even a
    // ping that was answered with "ok " ends in "<eof>", and an asynchronous command ends without
    // an answer line.
    struct Case {
        const char* what;
        std::string send;
        std::string answer;  // "" when none is expected
    } cases[] = {
        {"ping first", "sync 0 _ping \n", "ok "},
        {"method first", "sync 0 touch \n", "error Login required before calling touch"},
        {"asynchronous method first", "async 0 touch \n", ""},
        {"unknown method first", "sync 0 nope \n", "error Login required before calling nope"},
        {"bad checksum", "sync 0 _login StrUserName 3 bobIntCRC 1 7\n",
         "error Authentication failed for client's login information"},
        {"refused by the server", loginLine("refused-user"), "error Authentication failed"},
    };
    // Taken before and after the loop over separate connections. The cases send "touch" first, or
    // behind another command, so an unchanged count shows that none of them got through.
    const int before = touches();
    ASSERT_GE(before, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RawPeer peer(serverPort());
        ASSERT_TRUE(peer.connected());
        // A second command in the same write is never read.
        ASSERT_TRUE(peer.send(c.send + "sync 0 touch \n"));
        if (!c.answer.empty()) {
            EXPECT_EQ(peer.line(), c.answer);
        }
        EXPECT_EQ(peer.line(), "<eof>");
    }
    EXPECT_EQ(touches(), before);  // "touch" never ran
}

TEST_F(RcCalls, RawPeerAfterLoginStaysOpen)
{
    RawPeer peer(serverPort());
    ASSERT_TRUE(peer.connected());
    // Login, then several commands in one write: each is answered in turn.
    ASSERT_TRUE(peer.send(loginLine("raw") + "sync 0 _ping \nasync 0 nope \nsync 5 objname \nsync 0 nope x\n"));
    EXPECT_EQ(peer.line(), "ok ");
    EXPECT_EQ(peer.line(), "ok ");
    EXPECT_EQ(peer.line(), "error Invalid Object: 5");
    EXPECT_EQ(peer.line(), "error Unknown method: nope");
    // A command split over two writes.
    ASSERT_TRUE(peer.send("sync 7 obj"));
    // The pause makes it likely that the server reads "sync 7 obj" on its own and has to keep it
    // until the rest arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(peer.send("name \n"));
    EXPECT_EQ(peer.line(), "ok seven");
}

TEST_F(RcCalls, LongLinesEndTheConnection)
{
    const std::string pad(rcServerContext::MAX_LINE_BEFORE_LOGIN - 100, 'p');
    {
        SCOPED_TRACE("just under the bound before the login");
        RawPeer peer(serverPort());
        ASSERT_TRUE(peer.send("sync 0 _ping " + pad + "\n"));
        EXPECT_EQ(peer.line(), "ok ");
    }
    {
        SCOPED_TRACE("at the bound before the login");
        RawPeer peer(serverPort());
        // Sent without a newline: the server must act on the length alone and not wait for the end
        // of the line. The result of send() is ignored, as the server may close while bytes are
        // still being written.
        peer.send("sync 0 _ping " + pad + std::string(200, 'p'));
        EXPECT_TRUE(peer.closedWithin(10000));
    }
    {
        SCOPED_TRACE("after the login: the server's bound of 1 MiB");
        RawPeer peer(serverPort());
        ASSERT_TRUE(peer.send(loginLine("raw")));
        ASSERT_EQ(peer.line(), "ok ");
        ASSERT_TRUE(peer.send("sync 0 _ping " + std::string(kLineAfterLogin - 100, 'q') + "\n"));
        EXPECT_EQ(peer.line(), "ok ");
        peer.send("sync 0 _ping " + std::string(kLineAfterLogin, 'q'));
        EXPECT_TRUE(peer.closedWithin(10000));
    }
}

TEST_F(RcCalls, StalledReaderIsDroppedAndMovingReaderServed)
{
    // Beyond the server's send buffer (4 MiB at most) and the small receive
    // buffer of these peers together.
    const size_t replySize = 8u << 20;
    const int receiveBuffer = 64 << 10;
    const std::string ask = "sync 0 big " + std::to_string(replySize) + "\n";
    {
        SCOPED_TRACE("stalled");
        RawPeer peer(serverPort(), receiveBuffer);
        // "serial" gives the server's number for this connection. The peer stops reading after
        // this, so the test asks about it through a second connection.
        ASSERT_TRUE(peer.send(loginLine("raw") + "sync 0 serial \n"));
        ASSERT_EQ(peer.line(), "ok ");
        std::string serial = peer.line();
        ASSERT_EQ(serial.compare(0, 3, "ok "), 0) << serial;
        serial = serial.substr(3);
        // Taken before the request is sent, so the time measured below cannot come out shorter
        // than the server's own stall time.
        auto t0 = Clock::now();
        ASSERT_TRUE(peer.send(ask));
        // Meanwhile the loop serves others; each of their calls is a pass
        // of the loop, where a reply that has not moved is found.
        rcAPI other;
        ASSERT_TRUE(other.connect("127.0.0.1", serverPort(), kTimeout)) << other.getErrorText();
        std::string r;
        while (Clock::now() - t0 < std::chrono::seconds(60)) {
            ASSERT_TRUE(other.call(0, "alive", serial.c_str(), true, r, kTimeout)) << r;
            if (r == "false") break;
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
        EXPECT_EQ(r, "false");
        // Being dropped sooner than the limit would be wrong too.
        EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(kStallMs));
        size_t got = 0;
        EXPECT_TRUE(peer.closedWithin(20000, &got));
        // What the kernel had already buffered can still be read after the drop. Fewer bytes than
        // the value itself show that the reply was cut off.
        EXPECT_LT(got, replySize);
    }
    {
        SCOPED_TRACE("slow but moving");
        RawPeer peer(serverPort(), receiveBuffer);
        ASSERT_TRUE(peer.send(loginLine("raw")));
        ASSERT_EQ(peer.line(), "ok ");
        ASSERT_TRUE(peer.send(ask));
        size_t got = 0;
        std::vector<char> buf(4u << 20);
        auto end = Clock::now() + std::chrono::seconds(120);
        while (got < replySize + 4 && Clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            // The read does not wait: a negative result mostly means that nothing has arrived yet,
            // and the loop tries again after the pause. Only 0, the server's close, ends it early.
            ssize_t n = recv(peer.fd(), buf.data(), buf.size(), MSG_DONTWAIT);
            if (n == 0) break;
            if (n > 0) got += static_cast<size_t>(n);
        }
        EXPECT_EQ(got, replySize + 4);  // "ok " + the value + newline
        ASSERT_TRUE(peer.send("sync 0 _ping \n"));
        // An answer in step shows that the long reply was taken to its last byte and that the
        // connection outlived it.
        EXPECT_EQ(peer.line(), "ok ");  // still served
    }
    {
        // A reader that takes a little all the time (some 400 KiB/s, well
        // below what the server's send buffer holds per stall limit) for
        // three stall limits: the server sends nothing for longer than the
        // limit (it waits until its send buffer has much room), yet the
        // reader is not idle, and it is served to the end.
        SCOPED_TRACE("slow and steady");
        RawPeer peer(serverPort(), receiveBuffer);
        ASSERT_TRUE(peer.send(loginLine("raw")));
        ASSERT_EQ(peer.line(), "ok ");
        ASSERT_TRUE(peer.send(ask));
        size_t got = 0;
        bool ended = false;
        std::vector<char> buf(4u << 20);
        // Three limits are 6 seconds. At 4096 bytes every 10 ms at best, that is about 2.4 MB of
        // the 8 MiB, so the reply is still unfinished when the slow phase ends and the rest is
        // read at full speed.
        const auto slowUntil = Clock::now() + std::chrono::milliseconds(3 * kStallMs);
        auto end = Clock::now() + std::chrono::seconds(120);
        while (!ended && got < replySize + 4 && Clock::now() < end) {
            const bool slow = Clock::now() < slowUntil;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            ssize_t n = recv(peer.fd(), buf.data(), slow ? 4096 : buf.size(), MSG_DONTWAIT);
            // EAGAIN just means no bytes at the moment. Any other error, or a close, is remembered
            // in ended, so that a dropped reader can be told from one that ran out of its 120
            // seconds.
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) ended = true;
            if (n > 0) got += static_cast<size_t>(n);
        }
        EXPECT_FALSE(ended) << "a reader that took bytes all the time was dropped after " << got << " bytes";
        EXPECT_EQ(got, replySize + 4);
    }
}
