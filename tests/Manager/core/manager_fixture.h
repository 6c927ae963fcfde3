// Test fixture for the manager core: a real TheNetworkManager in the test
// program's scratch network folder, listening on test ports of its own, and
// a raw line client that sends exact bytes and reads exact replies.
//
// Use:
//   qvmgr::ManagerFixture mgr;              // writes quorvel.xml with test ports
//   ASSERT_TRUE(mgr.Start());               // Initialize + StartManager in a thread
//   qvmgr::LineClient c;
//   ASSERT_TRUE(c.Connect(mgr.Port()));
//   c.Send("new login\r\n");
//   EXPECT_EQ(c.ReadLine(), "200 ...");     // one reply line without CR LF
//   mgr.Stop();                             // CloseManager(false) then (true); bounded
//
// Every wait is bounded (reads 10 s by default, start and stop 30 s) so a
// broken manager fails the test instead of hanging it.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

class TheNetworkManager;

namespace qvmgr {

// The message text of a manager message id, as the reply texts carry them
// (formatted with the arguments when given).
std::string MessageText(int id);
// A reply line of the manager without its CR LF: the three-digit code, a
// blank and the message text of the id.
std::string Reply(int code, int id);

// Settings written into "quorvel.xml" before the manager starts.
struct ManagerOptions {
    int managerPort = 0;        // 0: a TestPort of its own
    int serverPort = 0;         // 0: a TestPort of its own
    std::string allowedClients;        // empty: the default rule
    // Extra elements for the ManagerSettings section, name -> text.
    std::map<std::string, std::string> managerSettings;
    bool removeJobs = true;     // empty the jobs folder before start
};

class ManagerFixture {
public:
    explicit ManagerFixture(const ManagerOptions& options = ManagerOptions());
    ~ManagerFixture();   // Stop(), then nrDestroyNetworkManager

    ManagerFixture(const ManagerFixture&) = delete;
    ManagerFixture& operator=(const ManagerFixture&) = delete;

    // Creates the manager, Initialize, StartManager on a thread of its own;
    // true once the manager listens and its main loop runs.
    bool Start();
    // CloseManager(false), waits for StartManager to return, then
    // CloseManager(true). Returns how long it took in ms (-1 when the accept
    // loop did not end within `limitMs`; the fixture then leaks the object
    // rather than hang).
    long Stop(unsigned int limitMs = 30000);
    // True while StartManager has not returned.
    bool Running() const;
    // StartManager's result once it returned.
    bool StartResult() const { return m_result.load(); }
    // Whether the main loop was applying changes when Start first saw the
    // manager port open (a change queued then is not held back).
    bool LoopRanWhenThePortOpened() const { return m_loopAtOpen.load() == 1; }

    TheNetworkManager* Manager() const { return m_manager; }
    int Port() const { return m_options.managerPort; }
    int ServerPort() const { return m_options.serverPort; }
    // The network folder, the jobs folder and the system log's file.
    std::string NetDir() const;
    std::string JobDir() const;
    std::string LogFile() const;
    // Makes the newest registered client a listener of update datagrams on
    // `port` (as an uploaded client record would), with that interface
    // version.
    bool ListenForUpdates(int port, uint32_t version = 300);
    // Entries of the manager's client list.
    int ClientCount() const;
    // True when the system log file holds the text (waits up to limit).
    bool LogContains(const std::string& text,
                     std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

private:
    void WriteConfig();

    ManagerOptions m_options;
    TheNetworkManager* m_manager = nullptr;
    std::thread m_thread;
    std::atomic<bool> m_running{false};
    std::atomic<bool> m_result{false};
    std::atomic<int> m_loopAtOpen{-1};   // -1: port not seen open yet
    bool m_leaked = false;
};

// A raw TCP client on loopback. Reads keep what arrives after a line for the
// next read, so replies can be checked byte for byte.
class LineClient {
public:
    LineClient() = default;
    ~LineClient();
    LineClient(const LineClient&) = delete;
    LineClient& operator=(const LineClient&) = delete;

    bool Connect(int port, const char* address = "127.0.0.1");
    void Close();
    bool IsOpen() const { return m_fd >= 0; }
    int Fd() const { return m_fd; }

    // Sends exactly these bytes.
    bool Send(const std::string& bytes);
    bool Send(const void* data, size_t length);
    // Sends "new login\r\n" and reads its reply line; true on a 200 reply.
    bool Login();

    // One line up to CR LF (returned without it); "" with timedOut/closed
    // set when none came.
    std::string ReadLine(std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Exactly n bytes (fewer when the time ran out or the peer closed).
    std::string ReadBytes(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Exactly the bytes of `expected`; true when they came and matched.
    bool Expect(const std::string& expected,
                std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Whatever arrives within the limit (at least one byte, or empty).
    std::string ReadAvailable(std::chrono::milliseconds limit = std::chrono::milliseconds(300));
    // True when the peer closed the connection within the limit (bytes that
    // arrive first are kept in Pending()).
    bool WaitClosed(std::chrono::milliseconds limit = std::chrono::seconds(10));

    // Reads a reply line and returns its code (-1 when none).
    int ReadCode(std::string* text = nullptr,
                 std::chrono::milliseconds limit = std::chrono::seconds(10));

    const std::string& Pending() const { return m_pending; }
    bool TimedOut() const { return m_timedOut; }
    bool Closed() const { return m_closed; }

private:
    bool Fill(std::chrono::steady_clock::time_point deadline);

    int m_fd = -1;
    std::string m_pending;
    bool m_timedOut = false;
    bool m_closed = false;
};

// A UDP socket on loopback that receives the manager's client datagrams.
class DatagramListener {
public:
    DatagramListener();
    ~DatagramListener();
    DatagramListener(const DatagramListener&) = delete;
    DatagramListener& operator=(const DatagramListener&) = delete;

    int Port() const { return m_port; }
    // One datagram (its bytes), or "" when none came within the limit.
    std::string Receive(std::chrono::milliseconds limit = std::chrono::seconds(5));
    // One client update datagram: its code and text; false when none came
    // or the datagram was something else.
    bool ReceiveUpdate(unsigned int& code, std::string& text,
                       std::chrono::milliseconds limit = std::chrono::seconds(5));

private:
    int m_fd = -1;
    int m_port = 0;
};

}  // namespace qvmgr
