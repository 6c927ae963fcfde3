// The manager test fixture: a real manager core in the test program's
// scratch network folder, a raw line client and a datagram listener.
#include "manager_fixture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "g_packet.h"
#include "g_sessionshare.h"
#include "g_packet_data.h"
#include "nr_api_res.h"
#include "nr_mgr.h"
#include "nr_mgr_clients.h"
#include "nr_path.h"
#include "test_support.h"

namespace qvmgr {

namespace {

using Clock = std::chrono::steady_clock;

// Either string stays empty when the folder is not known. File names are appended to net with no
// separator, so it has to end in one already.
struct Paths {
    std::string net;
    std::string jobs;
};

// The folders of the installation the library sees (NW_ROOT_PATH).
Paths SystemPaths()
{
    Paths p;
    nrSystemPath* path = nrCreateSystemPath();
    if (path != nullptr) {
        if (path->Init(NRPATH_MANAGER, 0)) {
            // A null folder name becomes an empty string, because building a std::string from a
            // null pointer is undefined. The copies are made before the path object is destroyed.
            p.net = path->NetDir() ? path->NetDir() : "";
            p.jobs = path->JobDir() ? path->JobDir() : "";
        }
        nrDestroySystemPath(path);
    }
    return p;
}

long ElapsedMs(Clock::time_point since)
{
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

}  // namespace

std::string MessageText(int id)
{
    // A missing resource manager and an unknown id both give an empty text.
    nrResourceMgr* res = nrResManager();
    const char* text = res != nullptr ? res->GetString(id) : nullptr;
    return text != nullptr ? text : "";
}

std::string Reply(int code, int id)
{
    // Three digits, a space and the terminator need five bytes. Code 200 with the text "ready"
    // gives "200 ready", the form that LineClient::ReadCode takes apart again.
    char head[8];
    std::snprintf(head, sizeof head, "%03d ", code);
    return head + MessageText(id);
}

// ---- ManagerFixture ----

ManagerFixture::ManagerFixture(const ManagerOptions& options) : m_options(options)
{
    // Port 0 means that the test did not choose one. The two defaults use different arguments, so
    // that manager and server get separate ports.
    if (m_options.managerPort == 0)
        m_options.managerPort = qvtest::TestPort(40);
    if (m_options.serverPort == 0)
        m_options.serverPort = qvtest::TestPort(41);
}

ManagerFixture::~ManagerFixture()
{
    // The manager's thread runs inside the object, so it has to be stopped before the object is
    // destroyed. When Stop gave up waiting, the detached thread may still be using the manager,
    // which is then left undestroyed.
    Stop();
    if (m_manager != nullptr && !m_leaked)
        nrDestroyNetworkManager(m_manager);
    m_manager = nullptr;
}

std::string ManagerFixture::NetDir() const
{
    return SystemPaths().net;
}

std::string ManagerFixture::JobDir() const
{
    return SystemPaths().jobs;
}

std::string ManagerFixture::LogFile() const
{
    return NetDir() + "quorvel.log";
}

bool ManagerFixture::LogContains(const std::string& text, std::chrono::milliseconds limit) const
{
    std::string file = LogFile();
    // The log is read again at each check, so text that the manager writes after this call began
    // is found too.
    return qvtest::WaitFor([&] { return qvtest::ReadFile(file).find(text) != std::string::npos; }, limit);
}

void ManagerFixture::WriteConfig()
{
    // Without a network folder nothing is written. Start calls this before it creates the manager,
    // so the settings are on disk by then.
    Paths p = SystemPaths();
    if (p.net.empty())
        return;
    qvtest::RunCommand("mkdir -p '" + p.net + "'");
    // The star stands outside the quotes so that the shell expands it. The length test keeps the
    // removal away from very short paths: "/jobs/" has 6 characters and would be left alone.
    if (m_options.removeJobs && !p.jobs.empty() && p.jobs.size() > 8)
        qvtest::RunCommand("rm -rf '" + p.jobs + "'* && mkdir -p '" + p.jobs + "'");
    std::ostringstream x;
    x << "<?xml version=\"1.0\" ?>\n<SystemConfiguration>"
      << "<GeneralCfg><ManagerPort>" << m_options.managerPort << "</ManagerPort>"
      << "<ServerPort>" << m_options.serverPort << "</ServerPort>"
      << "<MaxBlockSize>128000</MaxBlockSize><NetworkMask>255.255.255.0</NetworkMask>"
      << "<HttpRedirection></HttpRedirection></GeneralCfg>"
      << "<TimerCfg><AckTimeout>20000</AckTimeout><AckRetries>6</AckRetries>"
      << "<FastTimeout>4000</FastTimeout></TimerCfg>"
      << "<LogCfg><LogError>1</LogError><LogWarning>1</LogWarning><LogInfo>1</LogInfo>"
      << "<LogDebug>1</LogDebug><LogDebugex>1</LogDebugex><LogMaxFileSize>10485760</LogMaxFileSize></LogCfg>"
      << "<AppDetails><ManagerSettings><DropBoxInterval>5000</DropBoxInterval>"
      << "<ManagerMAC>0A0B0C0D0E0F1234</ManagerMAC>";
    if (!m_options.allowedClients.empty())
        x << "<AllowedClients>" << m_options.allowedClients << "</AllowedClients>";
    // Names and values go in as given, without escaping, so each name must be a valid element name
    // and each value must be well-formed as element content.
    for (const auto& kv : m_options.managerSettings)
        x << "<" << kv.first << ">" << kv.second << "</" << kv.first << ">";
    x << "</ManagerSettings></AppDetails></SystemConfiguration>\n";
    qvtest::WriteFile(p.net + "quorvel.xml", x.str());
    // A fresh log for each manager, so that log checks see this run only.
    ::unlink((p.net + "quorvel.log").c_str());
}

bool ManagerFixture::Start()
{
    // A fixture starts one manager in its life: the pointer stays set after Stop and after a
    // failed Initialize, so a second call returns false.
    if (m_manager != nullptr)
        return false;
    WriteConfig();
    m_manager = static_cast<TheNetworkManager*>(nrCreateNetworkManager());
    if (m_manager == nullptr)
        return false;
    std::string program = SystemPaths().net + "manager";
    if (!m_manager->Initialize(program.c_str(), nullptr, nullptr))
        return false;
    // Set before the thread exists; otherwise the wait below could see false and take the manager
    // for one that has already ended.
    m_running = true;
    // The thread works with its own copy of the pointer, because the destructor clears the member
    // even when a detached thread remains.
    TheNetworkManager* manager = m_manager;
    m_thread = std::thread([this, manager] {
        // The result is stored before the flag falls, so whoever sees m_running false can read it.
        m_result = manager->StartManager();
        m_running = false;
    });
    // A loaded machine (sanitizers, parallel test programs) may take long
    // to get there; the wait ends as soon as it does.
    return qvtest::WaitFor(
               [&] {
                   // A manager that ended early stops the wait at once; the final test of
                   // m_running then turns that into a failed start.
                   if (!m_running)
                       return true;
                   if (manager->ListenPort() == 0)
                       return false;
                   int unseen = -1;
                   // The exchange succeeds only while the value is -1, so just the first check
                   // that finds the port open is recorded: 1 if the main loop was already running
                   // then, 0 if not.
                   m_loopAtOpen.compare_exchange_strong(unseen, manager->MainLoopRunning() ? 1 : 0);
                   return manager->MainLoopRunning();
               },
               std::chrono::seconds(30)) &&
           m_running;
}

bool ManagerFixture::Running() const
{
    return m_running.load();
}

// Returns the milliseconds the stop took, 0 when there is nothing to stop, or -1 when the thread
// did not end within the limit. CloseManager(false) is called while the thread runs,
// CloseManager(true) only after it has been joined.
long ManagerFixture::Stop(unsigned int limitMs)
{
    if (m_manager == nullptr || !m_thread.joinable())
        return 0;
    Clock::time_point start = Clock::now();
    m_manager->CloseManager(false);
    bool ended = qvtest::WaitFor([&] { return !m_running.load(); }, std::chrono::milliseconds(limitMs));
    if (!ended) {
        // Never hang the test program: the object is left to the process.
        m_thread.detach();
        // Tells the destructor not to destroy the manager. The detached thread is no longer
        // joinable, so a later Stop returns 0 at once.
        m_leaked = true;
        return -1;
    }
    m_thread.join();
    m_manager->CloseManager(true);
    return ElapsedMs(start);
}

// Acts on the last entry of the client list, so call it while the client meant is still the
// newest.
bool ManagerFixture::ListenForUpdates(int port, uint32_t version)
{
    if (m_manager == nullptr)
        return false;
    tagClients entry;
    {
        // The lock covers only the copying of the entry and is released before MgrSetClientInfo is
        // called.
        SimpleLockGuard guard(m_manager->Clients);
        int n = m_manager->Clients.Count();
        if (n == 0)
            return false;
        entry = m_manager->Clients[n - 1];
    }
    // Starting from a copy keeps the client's other details; only port and version change.
    tag_QvlClientInfo info = entry.Info;
    info.UdpPort = port;
    info.Version = version;
    return MgrSetClientInfo(*m_manager, entry, info);
}

int ManagerFixture::ClientCount() const
{
    if (m_manager == nullptr)
        return 0;
    SimpleLockGuard guard(m_manager->Clients);
    return m_manager->Clients.Count();
}

// ---- LineClient ----

LineClient::~LineClient()
{
    Close();
}

bool LineClient::Connect(int port, const char* address)
{
    // Drops any earlier connection, so one object can connect repeatedly.
    Close();
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0)
        return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    // A client of the manager's own process, as its node server is (which
    // connects through the library's TCPClient): bound and noted before the
    // connect, so that the manager knows it when it accepts.
    sockaddr_in from{};
    from.sin_family = AF_INET;
    if (inet_pton(AF_INET, address, &a.sin_addr) != 1)
        return Close(), false;
    // The port of this address stays 0, so the system picks a free one at the bind.
    from.sin_addr = a.sin_addr;
    if (::bind(m_fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0)
        return Close(), false;
    gsock::NoteOwnConnection(m_fd);
    if (::connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        Close();
        return false;
    }
    // Bytes left from an earlier connection must not be read as answers on this one.
    m_pending.clear();
    m_closed = false;
    m_timedOut = false;
    return true;
}

void LineClient::Close()
{
    if (m_fd >= 0) {
        // Forgotten before the close, because the system may give the same descriptor number to
        // another socket as soon as it is free.
        gsock::ForgetOwnConnection(m_fd);
        ::close(m_fd);
    }
    m_fd = -1;
}

bool LineClient::Send(const void* data, size_t length)
{
    const char* p = static_cast<const char*>(data);
    while (length > 0) {
        // A send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a connection
        // closed by the peer into an error return instead of a SIGPIPE that would end the test
        // program.
        ssize_t n = ::send(m_fd, p, length, MSG_NOSIGNAL);
        if (n <= 0) {
            if (n < 0 && errno == EINTR)
                continue;
            return false;
        }
        p += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

bool LineClient::Send(const std::string& bytes)
{
    return Send(bytes.data(), bytes.size());
}

// Does at most one receive and appends it to m_pending, from which the read methods take their
// data. False means no new bytes: m_timedOut or m_closed tells why, if there is a socket.
bool LineClient::Fill(Clock::time_point deadline)
{
    if (m_fd < 0 || m_closed)
        return false;
    long left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // A negative timeout would make poll wait forever. With 0 it still picks up data that has
    // already arrived.
    if (left < 0)
        left = 0;
    pollfd p{m_fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r <= 0) {
        m_timedOut = true;
        return false;
    }
    char buffer[4096];
    ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
    // Zero means that the peer has finished sending, and an error is treated alike. Bytes already
    // in m_pending can still be read.
    if (n <= 0) {
        m_closed = true;
        return false;
    }
    m_pending.append(buffer, static_cast<size_t>(n));
    return true;
}

// Returns the line without its CR LF: from "200 a\r\n201" it gives "200 a" and keeps "201". An
// empty result is either an empty line or a failure, and an incomplete line stays pending for the
// next read.
std::string LineClient::ReadLine(std::chrono::milliseconds limit)
{
    m_timedOut = false;
    Clock::time_point deadline = Clock::now() + limit;
    for (;;) {
        size_t end = m_pending.find("\r\n");
        if (end != std::string::npos) {
            std::string line = m_pending.substr(0, end);
            m_pending.erase(0, end + 2);
            return line;
        }
        if (!Fill(deadline))
            return std::string();
    }
}

// One deadline covers all the receives. On timeout or close the result is shorter than n, and
// surplus bytes stay pending.
std::string LineClient::ReadBytes(size_t n, std::chrono::milliseconds limit)
{
    m_timedOut = false;
    Clock::time_point deadline = Clock::now() + limit;
    while (m_pending.size() < n && Fill(deadline)) {
    }
    size_t take = m_pending.size() < n ? m_pending.size() : n;
    std::string out = m_pending.substr(0, take);
    m_pending.erase(0, take);
    return out;
}

bool LineClient::Expect(const std::string& expected, std::chrono::milliseconds limit)
{
    std::string got = ReadBytes(expected.size(), limit);
    if (got != expected) {
        // Records a failure without ending the test, so the caller has to look at the return value
        // if it must not go on.
        ADD_FAILURE() << "expected \"" << expected << "\", got \"" << got << "\"";
        return false;
    }
    return true;
}

// The limit applies to the first bytes only; each further receive gets a new 50 ms. The last of
// these waits usually runs out, so m_timedOut may be set even when data was returned.
std::string LineClient::ReadAvailable(std::chrono::milliseconds limit)
{
    m_timedOut = false;
    Clock::time_point deadline = Clock::now() + limit;
    if (m_pending.empty())
        Fill(deadline);
    // Whatever follows at once belongs to the same answer.
    while (Fill(Clock::now() + std::chrono::milliseconds(50))) {
    }
    std::string out;
    out.swap(m_pending);
    return out;
}

bool LineClient::WaitClosed(std::chrono::milliseconds limit)
{
    Clock::time_point deadline = Clock::now() + limit;
    while (!m_closed && Clock::now() < deadline) {
        // Data that arrives meanwhile is kept in m_pending and the wait goes on. The flag counts
        // only after a failed Fill, so one left from an earlier read does not end the wait while
        // data still comes.
        if (!Fill(deadline) && m_timedOut)
            break;
    }
    return m_closed;
}

// "200 ready" gives 200 and the text "ready"; a bare "200" gives an empty text. Lines under three
// characters give -1, which includes the empty string ReadLine returns on failure.
int LineClient::ReadCode(std::string* text, std::chrono::milliseconds limit)
{
    std::string line = ReadLine(limit);
    if (line.size() < 3)
        return -1;
    if (text != nullptr)
        *text = line.size() > 4 ? line.substr(4) : std::string();
    return std::atoi(line.substr(0, 3).c_str());
}

bool LineClient::Login()
{
    if (!Send("new login\r\n"))
        return false;
    // Takes one line of the answer; anything after it stays pending for the next read.
    return ReadCode() == 200;
}

// ---- DatagramListener ----

DatagramListener::DatagramListener()
{
    m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0)
        return;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        return;
    // The bind used port 0, so the port that the system chose has to be asked for.
    socklen_t len = sizeof a;
    if (::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        m_port = ntohs(a.sin_port);
}

DatagramListener::~DatagramListener()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

// Returns one datagram per call, cut to 2048 bytes if longer. An empty string stands for a missing
// socket, a timeout, an error or an empty datagram.
std::string DatagramListener::Receive(std::chrono::milliseconds limit)
{
    if (m_fd < 0)
        return std::string();
    pollfd p{m_fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0)
        return std::string();
    char buffer[2048];
    ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

// Looks at a single datagram: one of another kind is consumed and gives false, without waiting for
// the next. The outputs are left alone until the packet has been accepted.
bool DatagramListener::ReceiveUpdate(unsigned int& code, std::string& text, std::chrono::milliseconds limit)
{
    std::string bytes = Receive(limit);
    if (bytes.size() < kPacketSize)
        return false;
    GPacket packet;
    if (packet.FromWire(bytes.data(), bytes.size()) != GPacketReceipt::Ok || packet.command != CMD_CLIENT_UPDATE)
        return false;
    char buffer[128] = {};
    gReadClientUpdate(packet, &code, buffer, sizeof buffer);
    text = buffer;
    return true;
}

}  // namespace qvmgr
