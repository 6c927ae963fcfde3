// A fake server for manager tests: it speaks the server's side of the
// manager-server datagrams and TCP dialogues byte for byte, with its own
// encoder (independent of the library's datagram builders), and can be told
// to refuse, fall silent or answer wrongly at each step.
//
// Datagrams (256 bytes, little-endian): u32 command 0x47757300 + n, u32
// byte-sum checksum (computed with the field zero), 8-byte sender tag,
// 240 data bytes.
//
// TCP dialogues it answers on its listener (one connection at a time):
//   registration: 0x01; on packet 0x0d: 0x01, u32 LE length, waits 0x01,
//     the /Server document, waits 0x01; on packet 0x16: 0x01, u32 LE length,
//     the /ModuleIDList document; then packet 0x0a (answered with 0x01) or
//     0x0e, recorded as the verdict.
//   job hand-off: 0x01; on packet 0x0c: 0x01, the job file (u32 LE length,
//     0x01, bytes, 0x01), the 264-byte response, the archive when asked for.
//
// Use (loopback only; the manager's datagram port from its fixture):
//   qvfake::FakeServer srv(options);
//   ASSERT_TRUE(srv.Start());
//   srv.Register(managerPort);
//   srv.WaitVerdict(...);
//
// Thread contract: the fake runs two threads of its own (datagrams, TCP);
// every public operation may be called from the test's thread while they
// run. Every wait is bounded.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qvfake {

constexpr uint32_t kCmdBase = 0x47757300u;
enum : uint32_t {
    kAck = kCmdBase + 0x00,
    kRegister = kCmdBase + 0x01,
    kUnregister = kCmdBase + 0x02,
    kPing = kCmdBase + 0x03,
    kTaskComplete = kCmdBase + 0x04,
    kTaskError = kCmdBase + 0x05,
    kNetStatus = kCmdBase + 0x06,
    kAssignTask = kCmdBase + 0x07,
    kEndJob = kCmdBase + 0x08,
    kShutdown = kCmdBase + 0x09,
    kRegAccepted = kCmdBase + 0x0a,
    kSimpleMessage = kCmdBase + 0x0b,
    kNewJob = kCmdBase + 0x0c,
    kSendConnectionInfo = kCmdBase + 0x0d,
    kRegRejected = kCmdBase + 0x0e,
    kSendModuleInfo = kCmdBase + 0x16,
    kJobError = kCmdBase + 0x17,
    kJobComplete = kCmdBase + 0x18,
};

// One datagram as raw bytes plus its decoded header.
struct Datagram {
    uint32_t command = 0;
    uint32_t checksum = 0;
    unsigned char sender[8] = {};
    unsigned char data[240] = {};
    std::string Bytes() const;   // the 256 wire bytes
};

// Builds the 256 wire bytes (checksum filled in).
std::string EncodeDatagram(uint32_t command, const unsigned char (&sender)[8],
                           const void* data, size_t length);
// Reads 256 bytes; false when shorter or the checksum is wrong.
bool DecodeDatagram(const void* bytes, size_t length, Datagram& out);
// The register body: name (at most 235 characters), 0, u16 BE port at 236.
std::string RegisterBody(const std::string& name, uint16_t port);
// A task block body: u32 count, then up to 59 u32 task numbers.
std::string TaskBlockBody(const std::vector<uint32_t>& tasks);
// The task numbers of such a body (an assignment from the manager).
std::vector<uint32_t> TaskBlockTasks(const Datagram& d);
// The tag as 16 upper-case hexadecimal digits.
std::string TagText(const unsigned char (&tag)[8]);

// A /Server document for the name and tag that the data model reads, with
// one job plug-in when a plug-in name is given.
std::string ServerXml(const std::string& name, const unsigned char (&tag)[8],
                      const std::string& plugin = std::string(), uint32_t pluginVersion = 1);
// A /ModuleIDList document with one server module (Type 2) whose
// description is given.
std::string ModuleXml(const std::string& name, const std::string& description);

// How the fake answers the registration dialogue.
enum class RegAnswer {
    Accept,            // the full dialogue
    NoConnectAck,      // the connection is taken but no 0x01 follows
    ZeroLength,        // a zero length word without the acknowledgement
    LengthTooLarge,    // 0x00A00000 after the acknowledgement
    BadDocument,       // a document that is not a server record
    NoModuleAck,       // packet 0x16 gets no answer
};

// How the fake answers a job hand-off.
enum class JobAnswer {
    Take,              // response flags 0 (or SendArchive when archiveWanted)
    Refuse,            // response flags/text from refuseFlags/refuseText
    NoReadyAck,        // a negative acknowledgement after packet 0x0c
};

struct FakeServerOptions {
    unsigned char tag[8] = {0x02, 0x00, 0x5E, 0x10, 0x20, 0x30, 0x00, 0x01};
    std::string name = "fakesrv";
    std::string bindAddress = "127.0.0.1";   // the datagram socket's address
    int tcpPort = 0;                          // 0: a test port of its own
    bool announcePort = true;                 // false: register with port 0
    std::string plugin;                       // job plug-in the server offers
    std::string serverXml;                    // empty: ServerXml(name, tag, plugin)
    std::string moduleXml;                    // empty: ModuleXml(name, "fake")
    RegAnswer regAnswer = RegAnswer::Accept;
    bool answerPings = true;                  // ping -> ack "0"
    bool ackBlocks = true;                    // assigned block -> ack "1"
    bool completeBlocks = false;              // then CMD_TASK_COMPLETE
    bool appDownOnEndJob = true;              // end of job -> ack "4"
    JobAnswer jobAnswer = JobAnswer::Take;
    bool archiveWanted = false;               // NJR_SEND_ARCHIVE
    uint32_t refuseFlags = 0x01;
    std::string refuseText;
    bool appUpAfterJob = true;                // hand-off done -> ack "3"
    // Called on the datagram thread as each datagram from the manager
    // arrives, before the fake answers it (to look at the manager's files
    // at that moment, say).
    std::function<void(const Datagram&)> onDatagram;
};

class FakeServer {
public:
    explicit FakeServer(const FakeServerOptions& options = FakeServerOptions());
    ~FakeServer();
    FakeServer(const FakeServer&) = delete;
    FakeServer& operator=(const FakeServer&) = delete;

    // Binds the datagram socket (an ephemeral port on bindAddress) and the
    // TCP listener, and starts both threads.
    bool Start();
    void Stop();

    // Sends CMD_REGISTER to the manager's datagram port on 127.0.0.1 (the
    // manager's address for the rest of the fake's datagrams).
    bool Register(int managerPort);
    // Any datagram with this server's tag (or the given one) to the manager.
    bool Send(uint32_t command, const std::string& body = std::string());
    bool SendRaw(const std::string& bytes);

    // Falls silent: pings, blocks and end-of-job datagrams get no answer.
    void SetSilent(bool silent) { m_silent.store(silent); }
    void SetAnswerPings(bool on) { m_answerPings.store(on); }

    // ---- what was seen ----
    int TcpPort() const { return m_tcpPort; }
    int UdpPort() const { return m_udpPort; }
    std::string Tag() const { return TagText(m_options.tag); }
    const FakeServerOptions& Options() const { return m_options; }

    // Datagrams received from the manager, in order.
    std::vector<Datagram> Received();
    int CountReceived(uint32_t command);
    // Waits until `count` datagrams of the command have come.
    bool WaitReceived(uint32_t command, int count = 1,
                      std::chrono::milliseconds limit = std::chrono::seconds(10));

    // Registration verdicts (kRegAccepted / kRegRejected), in order; a
    // dialogue that ended without one records 0.
    std::vector<uint32_t> Verdicts();
    bool WaitVerdicts(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10));
    int ConnectionsAccepted() const { return m_connections.load(); }

    // Job hand-offs: the job file and archive bytes received.
    struct HandOff {
        std::string jobFile;
        std::string archive;
        bool archiveSent = false;
        bool complete = false;   // the dialogue ran to its end
    };
    std::vector<HandOff> HandOffs();
    bool WaitHandOffs(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10));

private:
    void UdpLoop();
    void TcpLoop();
    void ServeConnection(int fd);
    bool Registration(int fd);
    bool ModuleInfo(int fd);
    void JobHandOff(int fd);
    void OnDatagram(const Datagram& d);
    bool SendTo(const std::string& bytes);

    FakeServerOptions m_options;
    int m_udp = -1;
    int m_listen = -1;
    int m_udpPort = 0;
    int m_tcpPort = 0;
    sockaddr_in m_manager{};
    bool m_haveManager = false;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_silent{false};
    std::atomic<bool> m_answerPings{true};
    std::atomic<int> m_connections{0};
    std::thread m_udpThread;
    std::thread m_tcpThread;

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Datagram> m_received;
    std::vector<uint32_t> m_verdicts;
    std::vector<HandOff> m_handOffs;
};

}  // namespace qvfake
