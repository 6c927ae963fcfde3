// TCP sockets: dialogues with a second process (tcp_tool) over loopback, and
// the socket rules that one process can show on its own.
#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "g_inet.h"
#include "g_packet.h"
#include "g_socket.h"
#include "g_tcp.h"
#include "g_timer.h"
#include "nr_api_log.h"
#include "test_support.h"

// Exercises the TCP socket classes in two settings: dialogues in which a separate tcp_tool process
// plays the peer, and socket pairs held inside this one process. A dialogue starts with a mode
// name; the fixture listens, spawns the tool and wraps the accepted connection, and the test then
// follows the exact order in which that mode sends and reads. Socket errors arrive as thrown ints,
// which the tests catch and compare with error codes, while a log capture placed on the stack
// records what the library reports meanwhile. Ports come from numbered TestPort slots, except in
// the test of the default port.
extern char** environ;

namespace {

// Collects what the library logs while the process has no log of its own.
class LogCapture : public nrSysLogCB {
public:
    // The logger is one setting for the whole process, and the destructor resets it to null
    // instead of restoring an earlier one, so two captures must not overlap.
    LogCapture() { QV_SetDefaultLoggerCB(this); }
    ~LogCapture() override { QV_SetDefaultLoggerCB(nullptr); }
    int Message(unsigned int level, char* text) override
    {
        // The same lock is taken by both searches, so a message may arrive on one thread while the
        // test looks through the list on another.
        std::lock_guard<std::mutex> g(m_lock);
        // A null text is stored as an empty string, because building a std::string from a null
        // pointer is undefined.
        m_lines.push_back({level, text ? text : ""});
        return 0;
    }
    void ShutDown() override {}
    // True when a line at `level` starts with `prefix`.
    bool Has(unsigned int level, const std::string& prefix)
    {
        std::lock_guard<std::mutex> g(m_lock);
        for (const auto& l : m_lines)
            if (l.first == level && l.second.compare(0, prefix.size(), prefix) == 0) return true;
        return false;
    }

    // Serves messages whose checked part is not at the start, such as the closing question of the
    // bind error; Has would miss those.
    bool Contains(unsigned int level, const std::string& part)
    {
        std::lock_guard<std::mutex> g(m_lock);
        for (const auto& l : m_lines)
            if (l.first == level && l.second.find(part) != std::string::npos) return true;
        return false;
    }

private:
    std::mutex m_lock;
    std::vector<std::pair<unsigned int, std::string>> m_lines;
};

storage_addr Loopback4()
{
    storage_addr a{};
    a.bytes[0] = 127;
    a.bytes[3] = 1;
    return a;
}

// A second process running tcp_tool; killed and reaped when the object goes.
class ToolProcess {
public:
    ToolProcess(const std::string& mode, int port)
    {
        std::string path = qvtest::ToolPath("tcp_tool");
        std::string portText = std::to_string(port);
        // posix_spawn wants pointers to non-const char but does not write through them. The
        // strings behind them are locals, which is enough because the child has its own copy once
        // the call returns.
        char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>(mode.c_str()),
                        const_cast<char*>(portText.c_str()), nullptr};
        // posix_spawn returns the error number instead of setting errno, and the pid is not
        // reliable after a failure. It is forced to -1, the value that Started and the destructor
        // test for.
        if (posix_spawn(&m_pid, path.c_str(), nullptr, nullptr, argv, environ) != 0) m_pid = -1;
    }
    ~ToolProcess()
    {
        // The guard matters: kill with a pid of -1 would signal every process this user may
        // signal.
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            // Without this wait the killed child would stay behind as a zombie until the test
            // program ends.
            waitpid(m_pid, nullptr, 0);
        }
    }
    // The exit status, or -1 when the process did not end within 20 s.
    int Wait()
    {
        int status = -1;
        bool done = qvtest::WaitFor([&] {
            // WNOHANG makes waitpid return 0 while the child still runs, so the condition can be
            // polled; it equals the pid once the child has ended and been reaped.
            pid_t r = waitpid(m_pid, &status, WNOHANG);
            return r == m_pid;
        }, std::chrono::seconds(20));
        // The pid is kept on a time-out, so the destructor still kills and reaps the process.
        if (!done) return -1;
        // The child has been reaped and the system may give its number to another process, so it
        // is forgotten here and the destructor will not signal it.
        m_pid = -1;
        // A death by signal is mapped above 128 as shells do: SIGKILL, number 9, gives 137. It can
        // therefore not be mistaken for the tool's own statuses 0, 2 and 3.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    bool Started() const { return m_pid > 0; }

private:
    pid_t m_pid = -1;
};

// A listener on 127.0.0.1 and one accepted connection from a tool process.
class ToolDialogue : public ::testing::Test {
protected:
    void Start(const std::string& mode)
    {
        int port = qvtest::TestPort(1);
        // The listener must exist before the tool is spawned. The tool tries to connect once, and
        // a refused connection would end it with status 3.
        m_server = std::make_unique<TCPServer>(AF_INET, Loopback4(), static_cast<short>(port));
        m_tool = std::make_unique<ToolProcess>(mode, port);
        ASSERT_TRUE(m_tool->Started());
        bool stop = true;  // each Accept waits one round of 2000 ms
        int fd = -1;
        // With the stop flag already set each Accept gives up after its round, so ten rounds allow
        // about 20 s for the tool to start and connect.
        for (int round = 0; round < 10 && fd < 0; ++round) fd = m_server->Accept(nullptr, &stop);
        ASSERT_GE(fd, 0) << "the tool did not connect";
        m_peer = std::make_unique<GSocket>(fd);
    }

    // Members are destroyed in reverse order: first the connection is closed, then the tool is
    // killed if it still runs, and the listener goes last.
    std::unique_ptr<TCPServer> m_server;
    std::unique_ptr<ToolProcess> m_tool;
    std::unique_ptr<GSocket> m_peer;
};

TEST_F(ToolDialogue, AcknowledgementBytes)
{
    Start("acks");
    EXPECT_TRUE(m_peer->WaitAck(10000));    // 1
    EXPECT_FALSE(m_peer->WaitAck(10000));   // 0, the negative acknowledgement
    EXPECT_FALSE(m_peer->WaitAck(10000));   // 2, anything but 1
    // The tool reads this byte with WaitAck and answers "ACK-BAD" unless it was a positive
    // acknowledgement, so the line read next proves what was sent.
    EXPECT_EQ(m_peer->SendAck(), 1);
    char line[64];
    // The length 6 counts "ACK-OK" alone; the line feed is neither counted nor stored.
    EXPECT_EQ(m_peer->ReadLine(line, sizeof(line), 10000), 6);
    EXPECT_STREQ(line, "ACK-OK");
    // Closing has to come before Wait. The tool lingers up to 30 s for the close, longer than the
    // 20 s that Wait allows.
    m_peer->EndSocket();
    EXPECT_EQ(m_tool->Wait(), 0);
}

TEST_F(ToolDialogue, TextLinesAndStatus)
{
    Start("lines");
    char line[128];
    struct Expect {
        int length;
        const char* text;
        GLineFault fault;
    };
    // The rows follow the order in which the tool's "lines" mode sends. The buffer holds 128
    // bytes, which is why the line of 300 characters is too long, and "hello" comes as "hel" and,
    // 150 ms later, "lo".
    const Expect expected[] = {
        {9, "250 Ready", GLineFault::None},   // CR LF removed
        {1, "a", GLineFault::None},           // every CR removed
        {5, "hello", GLineFault::None},       // joined over two arrivals
        {-1, "", GLineFault::TooLong},        // 300 characters: discarded whole
        {5, "after", GLineFault::None},       // the next line is intact
    };
    for (const auto& e : expected) {
        SCOPED_TRACE(e.text);
        EXPECT_EQ(m_peer->ReadLine(line, sizeof(line), 10000), e.length);
        // A line that is too long leaves an empty string in the buffer, not its first part, so the
        // caller never sees a truncated line as text.
        EXPECT_STREQ(line, e.text);
        EXPECT_EQ(m_peer->LineFault(), e.fault);
    }
    EXPECT_EQ(m_peer->ReadStatus(10000), 0);   // "abc": no leading number
    EXPECT_EQ(m_peer->ReadStatus(10000), -1);  // empty line
    m_peer->EndSocket();
    EXPECT_EQ(m_tool->Wait(), 0);
}

// Keeps each (total, done) pair and can ask the transfer to stop by returning true.
struct Recorder : GSockCallBack {
    std::vector<std::pair<int, int>> calls;
    int stopAfter = -1;  // stop once this many calls were made
    bool Progress(int total, int done) override
    {
        calls.emplace_back(total, done);
        // The call is recorded before the test, so stopAfter = 1 stops at the very first call; the
        // default -1 never stops.
        return stopAfter > 0 && static_cast<int>(calls.size()) >= stopAfter;
    }
};

TEST_F(ToolDialogue, BufferWithProgressBothWays)
{
    Start("bulk");
    // Must equal kBulk in tcp_tool, which waits for exactly that many bytes and clears its
    // monotonic flag if the callback reports another total.
    const unsigned int size = 3u * 1024u * 1024u;
    std::vector<unsigned char> out(size);
    unsigned long long sum = 0;
    for (unsigned int i = 0; i < size; ++i) {
        // The cast keeps the value modulo 256: i = 9 gives 280, stored as 24. As 31 is odd, each
        // run of 256 bytes holds every value once, so the sum is 12288 * 32640 = 401080320.
        out[i] = static_cast<unsigned char>(i * 31 + 1);
        sum += out[i];
    }
    Recorder writes;
    m_peer->SetCallBack(&writes);
    EXPECT_EQ(m_peer->Write(out.data(), size, 10000), static_cast<int>(size));
    // Detached as soon as the transfer ends, so the record covers this write alone and the socket
    // does not keep the address of a local object.
    m_peer->SetCallBack(nullptr);
    ASSERT_FALSE(writes.calls.empty());
    int previous = 0;
    // The second number is the running total, so its growth since the previous call is the size of
    // one piece. At 1 MiB at most per piece, 3 MiB take at least three calls.
    for (const auto& c : writes.calls) {
        EXPECT_EQ(c.first, static_cast<int>(size));
        EXPECT_GE(c.second, previous);
        EXPECT_LE(c.second - previous, 1048576);  // never more than 1 MiB per send
        previous = c.second;
    }
    EXPECT_EQ(writes.calls.back().second, static_cast<int>(size));

    char line[128];
    ASSERT_GT(m_peer->ReadLine(line, sizeof(line), 10000), 0);
    unsigned int gotBytes = 0;
    unsigned long long gotSum = 0;
    int calls = 0, monotonic = 0;
    ASSERT_EQ(std::sscanf(line, "GOT %u %llu %d %d", &gotBytes, &gotSum, &calls, &monotonic), 4)
        << line;
    EXPECT_EQ(gotBytes, size);
    EXPECT_EQ(gotSum, sum);
    EXPECT_GE(calls, 1);
    EXPECT_EQ(monotonic, 1);  // the peer's callback saw the running total grow

    std::vector<unsigned char> in(size);
    Recorder reads;
    m_peer->SetCallBack(&reads);
    EXPECT_EQ(m_peer->ReadWait(in.data(), size, 10000), static_cast<int>(size));
    m_peer->SetCallBack(nullptr);
    bool same = true;
    // The pattern is the one the tool fills its reply with. The loop stops at the first difference
    // and the result is checked once, instead of reporting up to three million failures.
    for (unsigned int i = 0; i < size && same; ++i)
        same = in[i] == static_cast<unsigned char>(i * 7 + 3);
    EXPECT_TRUE(same);
    ASSERT_FALSE(reads.calls.empty());
    EXPECT_EQ(reads.calls.back().second, static_cast<int>(size));
    m_peer->EndSocket();
    EXPECT_EQ(m_tool->Wait(), 0);
}

TEST_F(ToolDialogue, SilentPeerTimesOutOnBothModes)
{
    LogCapture log;
    Start("silent");
    char buffer[10];
    // Both modes must honour the limit. On a blocking descriptor a plain receive would wait for as
    // long as the peer stays silent.
    for (bool blocking : {false, true}) {
        SCOPED_TRACE(blocking ? "blocking" : "non-blocking");
        ASSERT_TRUE(m_peer->SetWait(blocking));
        try {
            m_peer->ReadWait(buffer, sizeof(buffer), 300);
            ADD_FAILURE() << "no time-out";
        } catch (int e) {
            EXPECT_EQ(e, G_SOCKET_TIMEOUT);
        }
        // The two calls report a time-out differently: ReadWait throws, while ReadLine returns -1
        // and leaves the reason in LineFault.
        EXPECT_EQ(m_peer->ReadLine(buffer, sizeof(buffer), 300), -1);
        EXPECT_EQ(m_peer->LineFault(), GLineFault::Timeout);
    }
    EXPECT_TRUE(log.Has(NRLOG_ERROR, "Timeout reading data from socket"));
    m_peer->EndSocket();
    EXPECT_EQ(m_tool->Wait(), 0);
}

TEST_F(ToolDialogue, VanishedPeerIsAnErrorNotAHang)
{
    LogCapture log;
    Start("vanish");
    // Waiting for the exit first means that the four bytes and the end of the stream come from a
    // process already gone, so the reads below do not depend on timing.
    EXPECT_EQ(m_tool->Wait(), 0);  // the tool is gone
    char buffer[10];
    try {
        m_peer->ReadWait(buffer, sizeof(buffer), 10000);  // 4 bytes, then the end
        ADD_FAILURE() << "an early end was taken for a whole read";
    } catch (int e) {
        EXPECT_EQ(e, G_SOCKET_TIMEOUT);
    }
    // ReadWait gives the same code for silence and for an early end; LineFault is what tells
    // Closed from Timeout.
    EXPECT_EQ(m_peer->ReadLine(buffer, sizeof(buffer), 10000), -1);
    EXPECT_EQ(m_peer->LineFault(), GLineFault::Closed);
    // Writing to the vanished peer fails with an error (no SIGPIPE).
    std::vector<char> big(4u * 1024u * 1024u, 'z');
    int error = 0;
    try {
        // The first write can still succeed, because the system accepts data before the peer's
        // reset arrives. Repeating it lets the reset be noticed; whether EPIPE or ECONNRESET
        // results depends on that moment.
        for (int i = 0; i < 4; ++i) m_peer->Write(big.data(), static_cast<unsigned>(big.size()), 5000);
    } catch (int e) {
        error = e;
    }
    EXPECT_TRUE(error == EPIPE || error == ECONNRESET) << error;
}

// ---- one process ----------------------------------------------------------

// A connected pair inside this process: a listener on 127.0.0.1, a client,
// and the accepted end.
struct LocalPair {
    // Members are built in declaration order, so the server listens before the client connects.
    // One thread is enough, since the system completes the connection in the listener's queue
    // before Accept is called.
    explicit LocalPair(int slot = 2)
        : server(AF_INET, Loopback4(), static_cast<short>(qvtest::TestPort(slot))),
          address("127.0.0.1", static_cast<short>(qvtest::TestPort(slot))),
          client(address)
    {
        bool stop = true;
        int fd = server.Accept(nullptr, &stop);
        if (fd < 0) throw -1;
        accepted = std::make_unique<GSocket>(fd);
    }
    TCPServer server;
    GInetAddress address;
    TCPClient client;
    std::unique_ptr<GSocket> accepted;
};

bool CloseOnExec(int fd)
{
    int flags = fcntl(fd, F_GETFD);
    // fcntl returns -1 on failure, which has all bits set; without the sign check a bad descriptor
    // would count as close-on-exec.
    return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

TEST(TcpLocal, DescriptorsAreCloseOnExecAndClientPortIsKept)
{
    LocalPair p;
    EXPECT_TRUE(CloseOnExec(p.server.Descriptor()));
    EXPECT_TRUE(CloseOnExec(p.client.Descriptor()));
    EXPECT_TRUE(CloseOnExec(p.accepted->Descriptor()));
    EXPECT_EQ(p.server.State(), G_SOCK_LISTENING);
    EXPECT_EQ(p.client.State(), G_SOCK_CONNECTED);
    EXPECT_FALSE(p.client.IsBlocking());
    EXPECT_TRUE(p.accepted->IsBlocking());

    unsigned short port = p.client.Port();
    EXPECT_NE(port, 0);
    EXPECT_NE(port, qvtest::TestPort(2));
    sockaddr_storage peer{};
    socklen_t len = sizeof(peer);
    // The peer address of the accepted end is the client's own address, so this checks Port()
    // against what the system reports.
    ASSERT_EQ(getpeername(p.accepted->Descriptor(), reinterpret_cast<sockaddr*>(&peer), &len), 0);
    EXPECT_EQ(GInetAddress(peer).UPort(), port);
    EXPECT_EQ(p.client.Port(), port);  // kept
    EXPECT_TRUE(p.client.SetKeepAlive(true, 30, 5, 3));
}

TEST(TcpLocal, SendStringIsCutAt2047AndRecordTravelsWhole)
{
    LocalPair p;
    std::string text(3000, 'q');
    EXPECT_EQ(p.client.SendString("%s", text.c_str()), 2047);
    std::vector<char> got(2047);
    // Reading exactly the 2047 bytes sent empties the stream, so the record written next starts at
    // the first byte of the following read.
    EXPECT_EQ(p.accepted->ReadWait(got.data(), 2047, 5000), 2047);
    EXPECT_EQ(std::string(got.begin(), got.end()), std::string(2047, 'q'));

    tag_GMAC tag{{1, 2, 3, 4, 5, 6, 7, 8}};
    GPacket packet(CMD_NEW_JOB, &tag, "x", 1);
    // One byte of data still travels as a full record of 256 bytes.
    EXPECT_EQ(p.client.Write(packet), 256);
    unsigned char raw[256];
    EXPECT_EQ(p.accepted->ReadWait(raw, 256, 5000), 256);
    GPacket back;
    EXPECT_EQ(back.FromWire(raw, sizeof(raw)), GPacketReceipt::Ok);
    EXPECT_EQ(back.command, static_cast<uint32_t>(CMD_NEW_JOB));
}

TEST(TcpLocal, ProgressCallbackStopsAWriteAfterTheFirstPiece)
{
    LocalPair p;
    std::vector<char> big(3u * 1024u * 1024u, 'w');
    Recorder r;
    r.stopAfter = 1;
    p.client.SetCallBack(&r);
    // A stop requested by the callback is no error: Write returns the count sent so far, which
    // must match the total last reported.
    int written = p.client.Write(big.data(), static_cast<unsigned>(big.size()), 5000);
    p.client.SetCallBack(nullptr);
    ASSERT_EQ(r.calls.size(), 1u);
    EXPECT_GT(written, 0);
    EXPECT_LE(written, 1048576);
    EXPECT_EQ(written, r.calls[0].second);
}

TEST(TcpLocal, ConnectionRefusedIsThrownAndLogged)
{
    LogCapture log;
    GInetAddress nobody("127.0.0.1", static_cast<short>(qvtest::TestPort(3)));
    try {
        TCPClient c(nobody);
        FAIL() << "connected to a closed port";
    } catch (int e) {
        EXPECT_EQ(e, ECONNREFUSED);
    }
    EXPECT_TRUE(log.Has(NRLOG_ERROR, "Unable to connect to 127.0.0.1: "));
}

TEST(TcpLocal, SecondListenerOnAPortFailsWithAddressInUse)
{
    LogCapture log;
    TCPServer first(AF_INET, Loopback4(), static_cast<short>(qvtest::TestPort(4)));
    try {
        TCPServer second(AF_INET, Loopback4(), static_cast<short>(qvtest::TestPort(4)));
        FAIL() << "two listeners on one port";
    } catch (int e) {
        EXPECT_EQ(e, EADDRINUSE);
    }
    // The text names the port that is taken.
    EXPECT_TRUE(log.Contains(NRLOG_ERROR, "Unable to bind port " + std::to_string(qvtest::TestPort(4)) + ": "));
    EXPECT_TRUE(log.Contains(NRLOG_ERROR, ".  Is the application already running?"));
}

TEST(TcpLocal, PortZeroListensOn30000WithoutReuse)
{
    std::unique_ptr<TCPServer> server;
    try {
        // Port 0 here selects the fixed default 30000, not a port chosen by the system. Another
        // program may hold it, hence the skip below.
        server = std::make_unique<TCPServer>(AF_INET6, static_cast<short>(0));
    } catch (int e) {
        if (e == EADDRINUSE) GTEST_SKIP() << "port 30000 is taken on this host";
        if (e == EAFNOSUPPORT) GTEST_SKIP() << "no IPv6 on this host";
        FAIL() << "error " << e;
    }
    EXPECT_EQ(server->Port(), 30000);
    int reuse = -1;
    socklen_t len = sizeof(reuse);
    ASSERT_EQ(getsockopt(server->Descriptor(), SOL_SOCKET, SO_REUSEADDR, &reuse, &len), 0);
    EXPECT_EQ(reuse, 0);
}

TEST(TcpLocal, AcceptWithStopFlagReturnsWhenNobodyConnects)
{
    TCPServer server(AF_INET, Loopback4(), static_cast<short>(qvtest::TestPort(5)));
    bool stop = true;
    sockaddr_storage peer{};
    EXPECT_EQ(server.Accept(&peer, &stop), -1);
}

TEST(TcpLocal, CancelFromAnotherThreadEndsABlockedRead)
{
    LocalPair p;
    ASSERT_TRUE(p.accepted->SetWait(true));
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        p.accepted->Cancel();
    });
    int error = 0;
    char buffer[16];
    try {
        // The limit of 120 s is far beyond the 200 ms delay, so only the cancel can end this read
        // in time, and EBADF tells it from a time-out.
        p.accepted->ReadWait(buffer, sizeof(buffer), 120000);
    } catch (int e) {
        error = e;
    }
    canceller.join();
    EXPECT_EQ(error, EBADF);
    EXPECT_FALSE(p.accepted->IsOpen());
    EXPECT_EQ(p.accepted->State(), G_SOCK_CLOSED);
    p.accepted->EndSocket();  // a second close does nothing
}

TEST(TcpLocal, CancelEndsAnAcceptWithoutStopFlag)
{
    TCPServer server(AF_INET, Loopback4(), static_cast<short>(qvtest::TestPort(6)));
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        server.Cancel();
    });
    // With no stop flag Accept has no round after which to give up; the cancel from the other
    // thread is what ends it.
    EXPECT_EQ(server.Accept(nullptr, nullptr), -1);
    canceller.join();
}

TEST(TcpLocal, ConnectGivesUpAtItsLimit)
{
    // A listener whose accept queue is full drops further connection
    // requests, so the next connect never completes.
    int port = qvtest::TestPort(7);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    // The port may still hold connections of an earlier test (TIME_WAIT).
    int one = 1;
    ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one), 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(port));
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)), 0);
    ASSERT_EQ(listen(fd, 0), 0);
    GInetAddress to("127.0.0.1", static_cast<short>(port));
    // Keeps the successful clients open so that they go on occupying the accept queue.
    std::vector<std::unique_ptr<TCPClient>> queued;
    int error = 0;
    // How many connections fit with a backlog of 0 depends on the system, so up to 16 are tried,
    // each for at most 500 ms, until one fails.
    for (int i = 0; i < 16 && error == 0; ++i) {
        try {
            queued.push_back(std::make_unique<TCPClient>(to, 500));
        } catch (int e) {
            error = e;
        }
    }
    close(fd);
    if (error == 0) GTEST_SKIP() << "this network stack queues every connection";
    EXPECT_EQ(error, ETIMEDOUT);
}

TEST(TcpLocal, AdoptingAnInvalidDescriptorThrows)
{
    LogCapture log;
    EXPECT_THROW(GSocket(-1), int);
    EXPECT_TRUE(log.Has(NRLOG_ERROR, "Provided socket is invalid."));
}

}  // namespace
