// Hostile clients against the real manager program: binary garbage, a
// 10 MiB line, garbage datagrams, uploads that announce more bytes than they
// send or that are cut off, connections closed or reset mid-request, and
// hundreds of idle connections. Throughout, a well-behaved client (a
// terminal session that says "exit" and must get its "201" answer, and a
// client of the library's API that asks for the manager's information) is
// served, the manager stays up, and it still stops cleanly on SIGTERM.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "g_packet.h"
#include "nr_info_records.h"
#include "nr_manager_api.h"
#include "programs_fixture.h"
#include "test_support.h"

using namespace std::chrono_literals;

namespace {

// How long the manager gives a started request, an upload or a first line
// (its protocol limit), and the slack a loaded test machine needs on top.
constexpr auto kRequestLimit = 30s;
constexpr auto kSlack = 25s;
constexpr int kNobody = 65534;

// The manager alone, its debug log off so the hostile traffic does not fill
// it (qve2e::Config describes a manager with servers beside it).
std::string Config(int managerPort, int serverPort)
{
    return "<?xml version=\"1.0\" ?>\n<SystemConfiguration>"
           "<GeneralCfg><ManagerPort>" + std::to_string(managerPort) + "</ManagerPort>"
           "<ServerPort>" + std::to_string(serverPort) + "</ServerPort>"
           "<MaxBlockSize>128000</MaxBlockSize><NetworkMask>255.255.255.0</NetworkMask>"
           "<HttpRedirection></HttpRedirection></GeneralCfg>"
           "<LogCfg><LogError>1</LogError><LogWarning>1</LogWarning><LogInfo>1</LogInfo><LogDebug>0</LogDebug>"
           "<LogDebugex>0</LogDebugex><LogMaxFileSize>10485760</LogMaxFileSize></LogCfg>"
           "<AppDetails><ManagerSettings><ManagerMAC>0A0B0C0D0E0F0201</ManagerMAC></ManagerSettings>"
           "</AppDetails></SystemConfiguration>\n";
}

// One TCP connection to the manager port on loopback.
class Conn {
public:
    // Connects to the port on 127.0.0.1, from the local address `from`
    // when given.
    // `owner` given: the socket is another account's (made while this
    // thread acts as it on the file system, as the kernel names a socket's
    // owner), so that the manager counts it in that account's share.
    explicit Conn(int port, const char* from = nullptr, int owner = -1)
    {
        if (owner >= 0)
            ::syscall(SYS_setfsuid, owner);
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (owner >= 0)
            ::syscall(SYS_setfsuid, 0);
        if (m_fd < 0)
            return;
        if (from != nullptr) {
            sockaddr_in local{};
            local.sin_family = AF_INET;
            if (::inet_pton(AF_INET, from, &local.sin_addr) != 1 ||
                ::bind(m_fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
                ::close(m_fd);
                m_fd = -1;
                return;
            }
        }
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    ~Conn() { Close(); }
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;

    bool Ok() const { return m_fd >= 0; }
    void Close()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }
    // Closes with a reset instead of an orderly end.
    void Reset()
    {
        if (m_fd < 0)
            return;
        linger l{1, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        Close();
    }
    // Sends all bytes; false when the peer stopped taking them.
    bool Send(const std::string& bytes)
    {
        size_t done = 0;
        while (m_fd >= 0 && done < bytes.size()) {
            ssize_t n = ::send(m_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            done += static_cast<size_t>(n);
        }
        return m_fd >= 0;
    }
    // Reads until `needle` has arrived, the peer closes or the limit runs
    // out; true when the needle arrived. Everything read is kept in Seen().
    bool ReadUntil(const std::string& needle, std::chrono::milliseconds limit)
    {
        return ReadUntilAny({needle}, limit);
    }
    // The same for the first of several needles.
    bool ReadUntilAny(const std::vector<std::string>& needles, std::chrono::milliseconds limit)
    {
        auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            for (const std::string& n : needles)
                if (m_seen.find(n) != std::string::npos)
                    return true;
            if (m_closed || !ReadSome(deadline))
                return false;
        }
    }
    // True when the peer ends the connection (orderly or by reset) within
    // the limit; what it sends before is kept.
    bool ClosedByPeer(std::chrono::milliseconds limit)
    {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (!m_closed)
            if (!ReadSome(deadline))
                return false;
        return true;
    }
    // A terminal session's greeting and first prompt, then forgets them, so
    // that the next reply is read on its own.
    bool Greeted(std::chrono::milliseconds limit = 20s)
    {
        bool ok = ReadUntil("quorvel>", limit) && m_seen.rfind("250 ", 0) == 0;
        size_t prompt = m_seen.find("quorvel>");
        m_seen.erase(0, prompt == std::string::npos ? m_seen.size() : prompt + 8);
        return ok;
    }
    const std::string& Seen() const { return m_seen; }

private:
    // One receive into Seen(), or the end of the connection; false when the
    // deadline passed first.
    bool ReadSome(std::chrono::steady_clock::time_point deadline)
    {
        for (;;) {
            if (m_fd < 0)
                return false;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            pollfd p{m_fd, POLLIN, 0};
            int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 200)));
            if (r < 0 && errno != EINTR)
                return false;
            if (r <= 0)
                continue;
            char buf[4096];
            ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                m_closed = true;
            else
                m_seen.append(buf, static_cast<size_t>(n));
            return true;
        }
    }

    int m_fd = -1;
    bool m_closed = false;
    std::string m_seen;
};

// The well-behaved client: a terminal session that asks to leave. The line
// is padded past the manager's 64-byte look at the first bytes, so that the
// session is classed at once.
bool Probe(int port, std::string* why = nullptr)
{
    Conn c(port);
    if (!c.Ok()) {
        if (why)
            *why = "connect failed";
        return false;
    }
    if (!c.Send("exit" + std::string(70, ' ') + "\r\n")) {
        if (why)
            *why = "send failed";
        return false;
    }
    bool ok = c.ReadUntil("201 ", 20s);
    if (!ok && why)
        *why = "no 201 reply; got: " + c.Seen();
    return ok;
}

// A client of the library's API: connects (registering itself), asks for
// the manager's information and leaves.
bool ApiProbe(int port, std::string* why)
{
    nrManagerApi* api = nrCreateManagerApi();
    if (api == nullptr) {
        *why = "no API object";
        return false;
    }
    char host[] = "127.0.0.1";
    bool ok = api->Connect(static_cast<short>(port), nullptr, nullptr, host, false);
    if (!ok) {
        const char* text = api->GetLastErrorMsg();
        *why = std::string("API connect failed: ") + (text ? text : "");
    } else {
        tag_QvlManagerInfo info{};
        ok = api->GetManagerInfo(&info);
        if (!ok) {
            const char* text = api->GetLastErrorMsg();
            *why = std::string("manager information refused: ") + (text ? text : "");
        }
        api->Disconnect(false);
    }
    nrDestroyManagerApi(api);
    return ok;
}

class HostileClient : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Room for the idle connections in the test and in the manager.
        rlimit r{};
        ::getrlimit(RLIMIT_NOFILE, &r);
        if (r.rlim_cur < 2048 && r.rlim_max > r.rlim_cur) {
            r.rlim_cur = std::min<rlim_t>(r.rlim_max, 4096);
            ::setrlimit(RLIMIT_NOFILE, &r);
        }
        root = dir.path() + "/root/";
        ASSERT_EQ(qvtest::RunCommand("mkdir -p '" + root + "Network'"), 0);
        port = qvtest::TestPort(20);
        ASSERT_TRUE(qvtest::WriteFile(root + "Network/quorvel.xml", Config(port, qvtest::TestPort(21))));
        manager = std::make_unique<qve2e::Child>(root, Command(), dir.file("manager.out"));
        std::string why;
        ASSERT_TRUE(qvtest::WaitFor([&] { return Probe(port, &why); }, 60s))
            << "the manager never answered: " << why << "\n" << qvtest::ReadFile(dir.file("manager.out"));
    }
    void TearDown() override
    {
        if (manager)
            manager->Stop();
    }
    // How the manager program is started.
    virtual std::vector<std::string> Command() const { return {qve2e::kManager}; }

    // The well-behaved client is served and the manager is up.
    void ExpectServed(const char* when)
    {
        std::string why;
        EXPECT_TRUE(Probe(port, &why)) << when << ": " << why;
        why.clear();
        EXPECT_TRUE(ApiProbe(port, &why)) << when << ": " << why;
        EXPECT_TRUE(manager->Running()) << when << "\n" << qvtest::ReadFile(dir.file("manager.out"));
    }

    qvtest::ScratchDir dir{"hostile"};
    std::string root;
    int port = 0;
    std::unique_ptr<qve2e::Child> manager;
};

}  // namespace

TEST_F(HostileClient, GarbageBytesLongLinesAndDatagrams)
{
    std::mt19937 random(20160305);
    auto garbage = [&](size_t n) {
        std::string s(n, '\0');
        for (char& c : s)
            c = static_cast<char>(random() & 0xFF);
        return s;
    };

    // Binary garbage with line ends among it: refused line by line.
    {
        Conn c(port);
        ASSERT_TRUE(c.Ok());
        std::string bytes;
        for (int i = 0; i < 16; ++i)
            bytes += garbage(200) + "\r\n";
        c.Send(bytes);
        EXPECT_TRUE(c.ReadUntil("400 ", 20s)) << c.Seen();
        ExpectServed("after binary garbage");
        // The session still takes proper requests, whether or not the
        // garbage has all been read yet.
        c.Send("get jobcount\r\n");
        EXPECT_TRUE(c.ReadUntil(">200 ", 20s)) << c.Seen();   // after a prompt
        c.Send("exit" + std::string(70, ' ') + "\r\n");
        EXPECT_TRUE(c.ReadUntil("201 ", 20s)) << c.Seen();
    }
    // Garbage without any line end, then the connection is dropped.
    {
        Conn c(port);
        ASSERT_TRUE(c.Ok());
        std::string bytes = garbage(64 * 1024);
        for (char& ch : bytes)
            if (ch == '\r' || ch == '\n')
                ch = 'x';
        c.Send(bytes);
        c.Close();
    }
    ExpectServed("after garbage without line ends");

    // A 10 MiB line, sent while the well-behaved client is served.
    {
        Conn c(port);
        ASSERT_TRUE(c.Ok());
        std::atomic<bool> sent{false};
        std::thread sender([&] {
            std::string line = "get " + std::string(10 * 1024 * 1024, 'A');
            sent = c.Send(line) && c.Send("\r\n");
        });
        ExpectServed("during a 10 MiB line");
        sender.join();
        EXPECT_TRUE(sent.load());
        EXPECT_TRUE(c.ReadUntil("400 ", 60s)) << c.Seen().substr(0, 2000);
        c.Send("exit" + std::string(70, ' ') + "\r\n");
        EXPECT_TRUE(c.ReadUntil("201 ", 20s)) << c.Seen().substr(0, 2000);
    }

    // Datagrams of every size and content on the manager's datagram port,
    // checksummed records with unknown and known commands among them (no
    // registration: that would make the manager call back).
    {
        int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(s, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        for (int i = 0; i < 300; ++i) {
            std::string bytes;
            if (i % 3 == 0) {
                unsigned int command = CMD_BASE + static_cast<unsigned int>(random() % 0x30);
                if (command == CMD_REGISTER)
                    command = CMD_TASK_COMPLETE;
                std::string data = garbage(kPacketDataSize);
                tag_GMAC mac{};
                GPacket p(command, &mac, data.data(), static_cast<int>(data.size()));
                bytes.assign(reinterpret_cast<const char*>(p.Bytes()), kPacketSize);
            } else {
                bytes = garbage(random() % 600);
            }
            ::sendto(s, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
            if (i % 50 == 0)
                std::this_thread::sleep_for(10ms);
        }
        ::close(s);
    }
    ExpectServed("after garbage datagrams");
    EXPECT_EQ(manager->Stop(), 0) << qvtest::ReadFile(dir.file("manager.out"));
}

TEST_F(HostileClient, ShortUploadsBrokenConnectionsAndStalls)
{
    const std::string job(3000, '<');

    // Announced sizes the manager must refuse before reading anything.
    for (const char* count : {"0", "-5", "10485760", "4294967296", "99999999999999999999", "x"}) {
        Conn c(port);
        ASSERT_TRUE(c.Ok());
        c.Send(std::string("new job ") + count + std::string(60, ' ') + "\r\n");
        ASSERT_TRUE(c.Greeted()) << c.Seen();
        EXPECT_TRUE(c.ReadUntilAny({"500 ", "250 "}, 20s)) << count << ": " << c.Seen();
        EXPECT_EQ(c.Seen().rfind("500 ", 0), 0u) << count << ": " << c.Seen();
    }

    // An upload that stops early and stays open: the session waits for it
    // only as long as the protocol allows, and others are served meanwhile.
    Conn stalled(port);
    ASSERT_TRUE(stalled.Ok());
    stalled.Send("new job 5000" + std::string(60, ' ') + "\r\n");
    ASSERT_TRUE(stalled.Greeted()) << stalled.Seen();
    ASSERT_TRUE(stalled.ReadUntil("250 ", 20s)) << stalled.Seen();
    stalled.Send(job.substr(0, 100));
    auto stalledAt = std::chrono::steady_clock::now();

    // Idle connections that never send a line, and one that sends half of
    // one.
    std::vector<std::unique_ptr<Conn>> idle;
    for (int i = 0; i < 40; ++i) {
        idle.push_back(std::make_unique<Conn>(port));
        ASSERT_TRUE(idle.back()->Ok());
    }
    idle.front()->Send("get jo");

    // Connections cut off mid-request in every way.
    {
        Conn c(port);   // closed before a byte
    }
    {
        Conn c(port);
        c.Send("new job 3000" + std::string(60, ' ') + "\r\n");
        EXPECT_TRUE(c.Greeted()) << c.Seen();
        EXPECT_TRUE(c.ReadUntil("250 ", 20s)) << c.Seen();
        c.Send(job.substr(0, 1000));
        c.Close();
    }
    {
        Conn c(port);
        c.Send("new job 3000" + std::string(60, ' ') + "\r\n");
        EXPECT_TRUE(c.Greeted()) << c.Seen();
        EXPECT_TRUE(c.ReadUntil("250 ", 20s)) << c.Seen();
        c.Send(job.substr(0, 1500));
        c.Reset();
    }
    {
        Conn c(port);
        c.Send("new job 2000");   // the request line itself cut off
        c.Reset();
    }
    {
        // A whole upload that is no job: refused with an answer, not a
        // dropped connection.
        Conn c(port);
        c.Send("new job 3000" + std::string(60, ' ') + "\r\n");
        EXPECT_TRUE(c.Greeted()) << c.Seen();
        EXPECT_TRUE(c.ReadUntil("250 ", 20s)) << c.Seen();
        c.Send(job);
        EXPECT_TRUE(c.ReadUntilAny({"450 ", "500 "}, 20s)) << c.Seen();
    }
    ExpectServed("with a stalled upload and idle connections");

    // The stalled upload and the idle connections are ended by the manager
    // once the protocol's limit has passed, and no sooner than most of it.
    EXPECT_TRUE(stalled.ClosedByPeer(kRequestLimit + kSlack)) << stalled.Seen();
    EXPECT_GE(std::chrono::steady_clock::now() - stalledAt, kRequestLimit / 2);
    for (size_t i = 0; i < idle.size(); ++i)
        EXPECT_TRUE(idle[i]->ClosedByPeer(kSlack)) << "idle connection " << i;
    ExpectServed("after the stalls ended");
    EXPECT_EQ(manager->Stop(), 0) << qvtest::ReadFile(dir.file("manager.out"));
}

TEST_F(HostileClient, HundredsOfIdleConnectionsThenSigterm)
{
    // From a host of their own: the well-behaved client's address keeps its
    // share of the sessions.
    std::vector<std::unique_ptr<Conn>> idle;
    for (int i = 0; i < 300; ++i) {
        idle.push_back(std::make_unique<Conn>(port, "127.0.0.2"));
        ASSERT_TRUE(idle.back()->Ok()) << "connection " << i;
        // Some send part of a request line and go quiet.
        if (i % 10 == 0)
            idle.back()->Send("get joblist");
    }
    for (int i = 0; i < 3; ++i)
        ExpectServed("with 300 idle connections");

    // The manager stops on SIGTERM although every one of them is still open.
    EXPECT_EQ(manager->Stop(), 0) << qvtest::ReadFile(dir.file("manager.out"));
    for (size_t i = 0; i < idle.size(); i += 37)
        EXPECT_TRUE(idle[i]->ClosedByPeer(5s)) << "connection " << i;
}

// The manager with a small open-file limit: a soft limit of 100 under a hard
// one of 256, which the manager raises to 256, so that it holds 128 sessions,
// 64 of them per address.
class HostileClientFewFiles : public HostileClient {
protected:
    std::vector<std::string> Command() const override
    {
        return {"/bin/sh", "-c", "ulimit -S -n 100 && ulimit -H -n 256 && exec " + qve2e::Quote(qve2e::kManager)};
    }
};

// A connection that logs in; its reply, or what came before the limit.
struct LoginResult {
    std::unique_ptr<Conn> conn;
    bool served = false;    // "200 "
    bool refused = false;   // "403 ", and the manager closed the connection
};

LoginResult LogIn(int port, const char* from, std::chrono::milliseconds limit = 10s, int owner = -1)
{
    LoginResult r;
    r.conn = std::make_unique<Conn>(port, from, owner);
    if (!r.conn->Ok() || !r.conn->Send("new login" + std::string(60, ' ') + "\r\n"))
        return r;
    if (!r.conn->ReadUntilAny({"200 ", "403 "}, limit))
        return r;
    r.served = r.conn->Seen().rfind("200 ", 0) == 0;
    r.refused = r.conn->Seen().rfind("403 ", 0) == 0 && r.conn->ClosedByPeer(limit);
    return r;
}

TEST_F(HostileClientFewFiles, QuietClientsHoldTheirShareAndAFullManagerSaysBusy)
{
    // The start line says what the raised limit gives.
    EXPECT_NE(qvtest::ReadFile(dir.file("manager.out"))
                  .find("Client sessions: 128 at once, 64 per local account or remote address, 12 kept for root."),
              std::string::npos)
        << qvtest::ReadFile(dir.file("manager.out"));

    // Another account opens 300 connections, logs each in and goes quiet:
    // it gets its share, the rest is refused at once and closed.
    std::vector<std::unique_ptr<Conn>> quiet;
    int served = 0, refused = 0;
    for (int i = 0; i < 300; ++i) {
        LoginResult r = LogIn(port, "127.0.0.2", 10s, kNobody);
        ASSERT_TRUE(r.served || r.refused) << "connection " << i << ": " << (r.conn ? r.conn->Seen() : "");
        if (r.served) {
            ++served;
            quiet.push_back(std::move(r.conn));
        } else {
            ++refused;
            EXPECT_NE(r.conn->Seen().find("share"), std::string::npos) << r.conn->Seen();
        }
    }
    EXPECT_EQ(served, 64);
    EXPECT_EQ(refused, 236);
    // The well-behaved client from another address is served every time.
    for (int i = 0; i < 6; ++i)
        ExpectServed("beside 64 quiet sessions of one host");

    // Its own session stays open while many hosts fill every other place.
    LoginResult mine = LogIn(port, "127.0.0.1");
    ASSERT_TRUE(mine.served) << mine.conn->Seen();
    std::vector<std::unique_ptr<Conn>> many;
    std::string busy;
    for (int i = 0; i < 400 && busy.empty(); ++i) {
        const std::string from = "127.0.0." + std::to_string(10 + i % 41);
        LoginResult r = LogIn(port, from.c_str());
        ASSERT_TRUE(r.served || r.refused) << "from " << from << ": " << (r.conn ? r.conn->Seen() : "");
        if (r.served)
            many.push_back(std::move(r.conn));
        else
            busy = r.conn->Seen();
    }
    EXPECT_NE(busy.find("busy"), std::string::npos) << busy;
    // Every place is taken: 64 quiet ones, the well-behaved session and the
    // many hosts' ones (the probes' sessions may still have been ending).
    EXPECT_LE(many.size(), 63u);
    EXPECT_GE(many.size(), 55u);
    // New connections are told at once, from any address.
    for (const char* from : {"127.0.0.11", "127.0.0.49", "127.0.0.3", "127.0.0.1"}) {
        auto start = std::chrono::steady_clock::now();
        LoginResult r = LogIn(port, from, 5s);
        EXPECT_TRUE(r.refused) << from << ": " << r.conn->Seen();
        EXPECT_NE(r.conn->Seen().find("busy"), std::string::npos) << r.conn->Seen();
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    }
    // The sessions already open go on.
    ASSERT_TRUE(mine.conn->Send("get jobcount" + std::string(60, ' ') + "\r\n"));
    EXPECT_TRUE(mine.conn->ReadUntil("\r\n200 ", 10s)) << mine.conn->Seen();
    ASSERT_TRUE(many.front()->Send("get jobcount\r\n"));
    EXPECT_TRUE(many.front()->ReadUntil("\r\n200 ", 10s)) << many.front()->Seen();

    // SIGTERM ends the manager with every place taken.
    auto stopAt = std::chrono::steady_clock::now();
    EXPECT_EQ(manager->Stop(5s), 0) << qvtest::ReadFile(dir.file("manager.out"));
    EXPECT_LT(std::chrono::steady_clock::now() - stopAt, 5s);
}
