/*
 * Runs a network server inside the test process and plays its partners on the network.
 * ServerHarness writes a settings file, creates and initialises the server, runs StartServer on
 * its own thread and closes it again; the test thread follows that thread through m_running. Init
 * has to come before Start, and a harness serves one server, as a second Init is refused.
 * DatagramPeer exchanges UDP packets, StreamPeer is a TCP client with time limits on its reads,
 * and RegistrationDialogue uses the latter to play the manager's side of a registration.
 */
#include "srv_harness.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <sstream>

#include "g_packet_data.h"
#include "g_udp.h"
#include "test_support.h"

namespace qvsrv {

namespace {

using Clock = std::chrono::steady_clock;

// Measured on the steady clock, so a change of the system time neither stretches nor cuts a wait.
long ElapsedMs(Clock::time_point since)
{
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// The result ends in a slash in every case, because callers append folder and program names
// directly.
std::string RootPath()
{
    const char* root = std::getenv("NW_ROOT_PATH");
    std::string r = root ? root : "/tmp/qv-srv-test/";
    if (r.empty() || r.back() != '/')
        r += '/';
    return r;
}

}  // namespace

// Keeps test processes that run at the same time apart. The step of 2 leaves room for k = 0 and k
// = 1: process id 1205 has remainder 5 and gets instances 11 and 12, remainder 6 gets 13 and 14.
// The leading 1 avoids instance 0, which has no suffix in its folder and name.
int ProcessInstance(int k)
{
    return 1 + static_cast<int>(::getpid() % 200) * 2 + k;
}

SrvLinkTimers ServerOptions::ShortTimers()
{
    // The delays and waits on the way to a registration are short to keep tests quick, while
    // StatusInterval and ManagerTimeoutMin stay large so that neither interferes with a short
    // test.
    SrvLinkTimers t;
    t.StartDelay = 50;
    t.RegFirst = 50;
    t.RegFast = 200;
    t.RegSlow = 400;
    t.RegFailed = 400;
    t.StatusInterval = 600000;
    t.ManagerTimeoutMin = 90000;
    t.EventWait = 100;
    return t;
}

std::string HostName()
{
    // The last byte is kept out of the call because gethostname need not terminate a name it had
    // to cut.
    char name[256] = {0};
    ::gethostname(name, sizeof name - 1);
    std::string s = name;
    // Only the part before the first dot is kept: "node7.lab.local" gives "node7".
    size_t dot = s.find('.');
    if (dot != std::string::npos)
        s.erase(dot);
    return s;
}

// ---- ServerHarness ---------------------------------------------------------

ServerHarness::ServerHarness(const ServerOptions& options) : m_options(options)
{
    // Port 0 asks for a test port. It is filled in here, in the harness's own copy, so tests read
    // the final value through the harness and not from the options they passed.
    if (m_options.managerPort == 0)
        m_options.managerPort = qvtest::TestPort(10);
    if (m_options.listenPort == 0)
        m_options.listenPort = qvtest::TestPort(14);
}

ServerHarness::~ServerHarness()
{
    // Stop either joins the thread or detaches it. A server whose thread was detached is not
    // destroyed, since StartServer may still be using it.
    Stop();
    if (m_thread.joinable())
        m_thread.join();
    if (!m_leaked)
        nrDestroyNetworkServer(m_server);
}

std::string ServerHarness::NetDir() const
{
    std::ostringstream s;
    // Instance 0 uses "Network/", instance 7 "Network-7/".
    s << RootPath() << "Network";
    if (m_options.instance > 0)
        s << "-" << m_options.instance;
    s << "/";
    return s.str();
}

std::string ServerHarness::LogFile() const
{
    return NetDir() + "quorvelServer.log";
}

std::string ServerHarness::ExpectedName() const
{
    std::string name = HostName();
    if (m_options.instance > 0)
        name += "-" + std::to_string(m_options.instance);
    return name;
}

// Also removes the log of an earlier run, so that LogContains cannot find lines the new server
// never wrote. The option texts go into the XML unescaped and must not contain characters such as
// "<" or "&".
void ServerHarness::WriteConfig()
{
    qvtest::RunCommand("mkdir -p '" + NetDir() + "'");
    std::ostringstream x;
    x << "<?xml version=\"1.0\" ?>\n<SystemConfiguration>"
      << "<GeneralCfg><ManagerPort>" << m_options.managerPort << "</ManagerPort>"
      << "<ServerPort>" << ConfiguredPort() << "</ServerPort>"
      << "<MaxBlockSize>128000</MaxBlockSize><NetworkMask>255.255.255.0</NetworkMask>"
      << "<HttpRedirection></HttpRedirection></GeneralCfg>"
      << "<TimerCfg><AckTimeout>" << m_options.ackTimeout << "</AckTimeout><AckRetries>6</AckRetries>"
      << "<FastTimeout>4000</FastTimeout></TimerCfg>"
      << "<LogCfg><LogError>1</LogError><LogWarning>1</LogWarning><LogInfo>1</LogInfo>"
      << "<LogDebug>1</LogDebug><LogDebugex>1</LogDebugex><LogMaxFileSize>0</LogMaxFileSize></LogCfg>"
      << "<AppDetails><ServerSettings><ManagerName>" << m_options.managerName << "</ManagerName>"
      << "<AutoSearch>" << m_options.autoSearch << "</AutoSearch>"
      << "<ServerName>" << m_options.serverName << "</ServerName>"
      << "<ServerMAC>" << m_options.mac << "</ServerMAC>"
      << "<Description>" << m_options.description << "</Description>"
      << "</ServerSettings></AppDetails></SystemConfiguration>\n";
    qvtest::WriteFile(NetDir() + "quorvel.xml", x.str());
    ::unlink(LogFile().c_str());
}

bool ServerHarness::Init()
{
    // Refused after a failed Init too, because the server object stays in place for the test to
    // inspect.
    if (m_server)
        return false;
    WriteConfig();
    m_server = static_cast<TheNetworkServer*>(nrCreateNetworkServer());
    if (!m_server)
        return false;
    // The instance number and the timers must be set before Initialize, which already looks for
    // the settings file in the instance's folder.
    m_server->SetServerType(m_options.instance);
    m_server->m_Timers = m_options.timers;
    std::string program = RootPath() + "server";
    return m_server->Initialize(program.c_str(), nullptr, nullptr);
}

bool ServerHarness::Start()
{
    if (!m_server || m_running)
        return false;
    // Set before the thread exists. Set later, it could overwrite the false of a StartServer that
    // returned at once, or the wait below could take a thread not yet under way for one that gave
    // up.
    m_running = true;
    TheNetworkServer* server = m_server;
    m_thread = std::thread([this, server] {
        server->StartServer();
        m_running = false;
    });
    // Bounded generously for a loaded machine; the wait ends as soon as the
    // server runs (or StartServer gave up).
    return qvtest::WaitFor([&] { return !m_running || (server->ThreadActive() && server->m_pHandler != nullptr); },
                           std::chrono::seconds(30)) &&
           m_running;
}

long ServerHarness::Stop(unsigned int limitMs)
{
    // Returns the milliseconds the shutdown took, 0 if there is nothing to stop, and -1 if the
    // server did not end within the limit.
    if (!m_server || m_leaked)
        return 0;
    Clock::time_point start = Clock::now();
    if (m_thread.joinable()) {
        // The first call asks the running server to end. The closing call with true follows only
        // after the thread has been joined, so StartServer is no longer running by then; a server
        // that was never started gets that call alone.
        m_server->CloseServer(false);
        if (!qvtest::WaitFor([&] { return !m_running.load(); }, milliseconds(limitMs))) {
            // Destroying a std::thread that is still joinable would end the whole test process, so
            // the thread is let go.
            m_thread.detach();
            m_leaked = true;   // better a leak than a hang
            return -1;
        }
        m_thread.join();
    }
    m_server->CloseServer(true);
    return ElapsedMs(start);
}

bool ServerHarness::LogContains(const std::string& text, milliseconds limit) const
{
    // The file is read anew on each try, so lines that arrive late are found until the limit runs
    // out.
    std::string file = LogFile();
    return qvtest::WaitFor([&] { return qvtest::ReadFile(file).find(text) != std::string::npos; },
                           limit);
}

// ---- DatagramPeer ------------------------------------------------------------

DatagramPeer::DatagramPeer(const char* address, int port)
{
    // A socket that cannot be opened leaves m_socket null instead of throwing out of the
    // constructor; the other methods test for that.
    try {
        GInetAddress a;
        storage_addr bytes{};
        ::inet_pton(AF_INET, address, bytes.bytes);
        a.Init(bytes, AF_INET);
        m_socket = new UDPServer(AF_INET, bytes, static_cast<short>(port), false);
    } catch (...) {
        m_socket = nullptr;
    }
}

DatagramPeer::~DatagramPeer()
{
    delete m_socket;
}

int DatagramPeer::Port() const
{
    return m_socket ? m_socket->Port() : 0;
}

bool DatagramPeer::Next(GPacket& packet, GInetAddress* from, unsigned int command, milliseconds limit)
{
    if (!m_socket)
        return false;
    // The limit covers the whole search, not each packet, so a stream of unwanted packets cannot
    // prolong it.
    Clock::time_point start = Clock::now();
    for (;;) {
        long left = static_cast<long>(limit.count()) - ElapsedMs(start);
        if (left <= 0)
            return false;
        GInetAddress sender;
        tagPACKET raw;
        // A failed or timed-out receive goes back to the check of the time left, which ends the
        // loop.
        if (!m_socket->Receive(&raw, sender, static_cast<unsigned int>(left)))
            continue;
        GPacket p;
        p = raw;
        // Command 0 accepts any packet. Packets with another command are dropped for good, so a
        // later call cannot return them; packet and from are written only on a match.
        if (command != 0 && p.command != command)
            continue;
        packet = p;
        if (from)
            *from = sender;
        return true;
    }
}

bool DatagramPeer::SendTo(const GInetAddress& to, GPacket& packet)
{
    if (!m_socket)
        return false;
    GInetAddress t(to);
    try {
        // Only a packet sent in full counts as success; a short send and an exception both give
        // false.
        return m_socket->SendTo(t, packet, 1) == static_cast<int>(kPacketSize);
    } catch (...) {
        return false;
    }
}

int DatagramPeer::Count(unsigned int command, milliseconds during)
{
    int n = 0;
    Clock::time_point start = Clock::now();
    GPacket p;
    // Watches for the full duration even after a match, so a test can also show that no further
    // packet came. Each match leaves the next wait only the time that remains.
    while (ElapsedMs(start) < during.count()) {
        long left = static_cast<long>(during.count()) - ElapsedMs(start);
        if (left <= 0)
            break;
        if (Next(p, nullptr, command, milliseconds(left)))
            ++n;
    }
    return n;
}

// ---- StreamPeer --------------------------------------------------------------

StreamPeer::~StreamPeer()
{
    Close();
}

void StreamPeer::Close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    // The reset lets Close be called again, from Connect or the destructor, without closing a
    // descriptor that has since been reused.
    m_fd = -1;
}

bool StreamPeer::Connect(int port, const char* from, const char* to)
{
    Close();
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0)
        return false;
    // The local port stays 0, so the system picks a free one; only the source address is fixed,
    // which lets a test choose the address it appears to come from.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &local.sin_addr);
    if (::bind(m_fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        Close();
        return false;
    }
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, to, &remote.sin_addr);
    if (::connect(m_fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
        Close();
        return false;
    }
    return true;
}

bool StreamPeer::Send(const void* data, size_t length)
{
    const char* p = static_cast<const char*>(data);
    while (length > 0) {
        // send may take only part of the data: if 600 of 1000 bytes go out, the loop continues
        // with the other 400. MSG_NOSIGNAL makes a closed connection an error return instead of a
        // SIGPIPE that would end the test.
        ssize_t n = ::send(m_fd, p, length, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        p += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

bool StreamPeer::SendPacket(unsigned int command)
{
    // The packet has an all-zero sender address and no payload, yet is sent at the full fixed
    // size.
    tag_GMAC mac{};
    GPacket packet(command, &mac, nullptr, 0);
    return Send(packet.Bytes(), kPacketSize);
}

std::string StreamPeer::Read(size_t n, milliseconds limit)
{
    // May return fewer than n bytes on a timeout, a close or an error, so callers compare the size
    // to tell whether the read was complete.
    std::string out;
    Clock::time_point start = Clock::now();
    while (out.size() < n && m_fd >= 0) {
        long left = static_cast<long>(limit.count()) - ElapsedMs(start);
        if (left <= 0)
            break;
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0)
            break;
        char buffer[4096];
        // Never asks for more than is still missing, so bytes of the next message stay in the
        // socket. For n = 5000 and full reads it asks for 4096 and then 904.
        size_t want = n - out.size() < sizeof buffer ? n - out.size() : sizeof buffer;
        ssize_t got = ::recv(m_fd, buffer, want, 0);
        if (got <= 0)
            break;
        out.append(buffer, static_cast<size_t>(got));
    }
    return out;
}

int StreamPeer::ReadByte(milliseconds limit)
{
    std::string b = Read(1, limit);
    // The cast keeps a received 0xFF at 255, apart from the -1 that reports a missing byte.
    return b.size() == 1 ? static_cast<unsigned char>(b[0]) : -1;
}

long long StreamPeer::ReadWord(milliseconds limit)
{
    std::string w = Read(4, limit);
    if (w.size() != 4)
        return -1;
    // The four bytes are little-endian, so 05 00 00 00 gives 5. The wider return type keeps the
    // largest value, 4294967295, apart from -1.
    return static_cast<long long>(gGetU32LE(reinterpret_cast<const unsigned char*>(w.data())));
}

bool StreamPeer::WaitClosed(milliseconds limit, std::string* rest)
{
    // Data that is still in flight has to be read before the close can be seen; it goes to rest if
    // given and is dropped otherwise. A receive error counts as closed, a timeout does not.
    Clock::time_point start = Clock::now();
    while (m_fd >= 0) {
        long left = static_cast<long>(limit.count()) - ElapsedMs(start);
        if (left <= 0)
            return false;
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0)
            return false;
        char buffer[4096];
        ssize_t got = ::recv(m_fd, buffer, sizeof buffer, 0);
        if (got <= 0)
            return true;
        if (rest)
            rest->append(buffer, static_cast<size_t>(got));
    }
    return true;
}

std::string StreamPeer::ReadAvailable(milliseconds limit)
{
    // Without an expected size, only the close of the connection or the end of the limit stops the
    // reading, so an open connection costs the full limit.
    std::string out;
    Clock::time_point start = Clock::now();
    while (m_fd >= 0) {
        long left = static_cast<long>(limit.count()) - ElapsedMs(start);
        if (left <= 0)
            break;
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0)
            break;
        char buffer[4096];
        ssize_t got = ::recv(m_fd, buffer, sizeof buffer, 0);
        if (got <= 0)
            break;
        out.append(buffer, static_cast<size_t>(got));
    }
    return out;
}

// ---- the dialogue --------------------------------------------------------------

bool RegistrationDialogue(int port, std::string* record, std::string* modules, bool accept)
{
    StreamPeer c;
    if (!c.Connect(port))
        return false;
    // The server speaks first: a byte of 1 greets the connection, and later the same value
    // confirms a command.
    if (c.ReadByte() != 1)
        return false;
    if (!c.SendPacket(CMD_SEND_CONNECTION_INFO) || c.ReadByte() != 1)
        return false;
    long long length = c.ReadWord();
    // Covers both an empty record and the -1 of a length that did not arrive.
    if (length <= 0)
        return false;
    // The connection record is acknowledged twice, once after its length and once after its text.
    // The module list below follows its length without any acknowledgement.
    const char ack = 1;
    c.Send(&ack, 1);
    std::string xml = c.Read(static_cast<size_t>(length));
    if (xml.size() != static_cast<size_t>(length))
        return false;
    c.Send(&ack, 1);
    // Handed out at once, so a caller still gets the record when a later step fails.
    if (record)
        *record = xml;
    if (!c.SendPacket(CMD_SEND_MODULE_INFO) || c.ReadByte() != 1)
        return false;
    long long moduleLength = c.ReadWord();
    if (moduleLength <= 0)
        return false;
    std::string list = c.Read(static_cast<size_t>(moduleLength));
    if (list.size() != static_cast<size_t>(moduleLength))
        return false;
    if (modules)
        *modules = list;
    if (!c.SendPacket(accept ? CMD_REG_ACCEPTED : CMD_REG_REJECTED))
        return false;
    // Only an acceptance is confirmed with a byte; after a rejection the dialogue goes straight to
    // waiting for the server to close the connection.
    if (accept && c.ReadByte() != 1)
        return false;
    return c.WaitClosed();
}

}  // namespace qvsrv
