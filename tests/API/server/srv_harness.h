// Test harness for the server core: a real TheNetworkServer of a given
// instance number in the test program's scratch installation, with its
// settings file written first and its link timers shortened, and a scripted
// manager on loopback that speaks the datagrams and the TCP dialogue byte
// for byte.
//
// Every wait is bounded so that a broken server fails a test instead of
// hanging it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "g_inet.h"
#include "g_packet.h"
#include "nr_server.h"
#include "nr_srv.h"

class UDPServer;

namespace qvsrv {

using std::chrono::milliseconds;

// An instance number of this test process (k = 0, 1, ...): test programs run
// in parallel share the scratch installation, so each process keeps to
// folders and ports of its own.
int ProcessInstance(int k = 0);

struct ServerOptions {
    int instance = ProcessInstance();
    int managerPort = 0;          // 0: a test port of its own
    int listenPort = 0;           // the port the instance listens on (0: a test port)
    std::string managerName = "127.0.0.1";
    std::string serverName = "127.0.0.1";
    int autoSearch = 0;
    std::string mac = "02AB0000000000A1";
    int ackTimeout = 20000;
    std::string description = "test server";
    SrvLinkTimers timers = ShortTimers();

    static SrvLinkTimers ShortTimers();
};

class ServerHarness {
public:
    explicit ServerHarness(const ServerOptions& options = ServerOptions());
    ~ServerHarness();   // Stop(), then nrDestroyNetworkServer
    ServerHarness(const ServerHarness&) = delete;
    ServerHarness& operator=(const ServerHarness&) = delete;

    // Writes the settings file, creates the server, sets the instance and
    // the timers, and runs Initialize.
    bool Init();
    // StartServer on a thread of its own; true once the handler exists and
    // the main loop runs.
    bool Start();
    // CloseServer(false) from this thread, waits for StartServer to return,
    // then CloseServer(true). Returns the milliseconds it took, -1 when
    // StartServer did not return within the limit.
    long Stop(unsigned int limitMs = 20000);
    bool Running() const { return m_running.load(); }

    TheNetworkServer* Server() const { return m_server; }
    ConnectionHandler* Handler() const { return m_server ? m_server->m_pHandler : nullptr; }
    const ServerOptions& Options() const { return m_options; }
    // The configured server port (the listen port raised by the instance).
    int ConfiguredPort() const { return m_options.listenPort + m_options.instance; }
    // The instance's network folder and the server's log file.
    std::string NetDir() const;
    std::string LogFile() const;
    bool LogContains(const std::string& text, milliseconds limit = std::chrono::seconds(5)) const;
    // The name the server registers under (host name and instance suffix).
    std::string ExpectedName() const;

private:
    void WriteConfig();

    ServerOptions m_options;
    TheNetworkServer* m_server = nullptr;
    std::thread m_thread;
    std::atomic<bool> m_running{false};
    bool m_leaked = false;
};

// The host name as the server record holds it (cut at the first dot).
std::string HostName();

// A datagram socket bound to an address of its own that plays the manager's
// (or a stranger's) datagram side.
class DatagramPeer {
public:
    DatagramPeer(const char* address, int port);
    ~DatagramPeer();
    bool Ok() const { return m_socket != nullptr; }
    int Port() const;

    // The next datagram with that command (0: any), or false when none came
    // within the limit; other datagrams are skipped.
    bool Next(GPacket& packet, GInetAddress* from, unsigned int command = 0,
              milliseconds limit = std::chrono::seconds(5));
    bool SendTo(const GInetAddress& to, GPacket& packet);
    // Datagrams of that command received within the time (others skipped).
    int Count(unsigned int command, milliseconds during);

private:
    UDPServer* m_socket = nullptr;
};

// A TCP connection to the server from a loopback address of our own.
class StreamPeer {
public:
    StreamPeer() = default;
    ~StreamPeer();
    StreamPeer(const StreamPeer&) = delete;
    StreamPeer& operator=(const StreamPeer&) = delete;

    bool Connect(int port, const char* from = "127.0.0.1", const char* to = "127.0.0.1");
    void Close();
    bool Send(const void* data, size_t length);
    bool SendPacket(unsigned int command);
    // Exactly n bytes within the limit; fewer when it ran out or the peer closed.
    std::string Read(size_t n, milliseconds limit = std::chrono::seconds(10));
    // One byte, or -1.
    int ReadByte(milliseconds limit = std::chrono::seconds(10));
    // A 32-bit little-endian word, or -1 when it did not come.
    long long ReadWord(milliseconds limit = std::chrono::seconds(10));
    // Reads until the peer closes (true) or the limit runs out (false).
    bool WaitClosed(milliseconds limit = std::chrono::seconds(10), std::string* rest = nullptr);
    // Whatever arrives within the limit.
    std::string ReadAvailable(milliseconds limit);
    int Fd() const { return m_fd; }

private:
    int m_fd = -1;
};

// The manager's side of the TCP registration dialogue: server record (0x0d),
// module list (0x16) and the verdict (0x0a accepted). True when every step
// went as the server's side should answer; the record and module list XML
// go to the out parameters.
bool RegistrationDialogue(int port, std::string* record, std::string* modules,
                          bool accept = true);

}  // namespace qvsrv
