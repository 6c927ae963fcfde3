// The fake server of the manager tests (see fake_server.h).
#include "fake_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "nr_api_xml.h"
#include "nr_lists.h"
#include "nr_server.h"
#include "qv_parse.h"
#include "test_support.h"

namespace qvfake {

namespace {

// Stores the low byte first whatever the host's byte order, so 0x0102 becomes 02 01 00 00. The
// datagram fields and the TCP lengths both go through this and GetU32.
void PutU32(unsigned char* p, uint32_t v)
{
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}

// Each byte is widened to unsigned before its shift; without the cast, a top byte of 0x80 or more
// would be shifted into the sign bit of an int.
uint32_t GetU32(const unsigned char* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

using Clock = std::chrono::steady_clock;

// Exactly n bytes within the limit; false on time-out or close.
bool ReadExact(int fd, void* buffer, size_t n, int limitMs = 10000)
{
    // The limit covers all n bytes together, not each recv, so a peer that sends one byte at a
    // time cannot extend it.
    auto deadline = Clock::now() + std::chrono::milliseconds(limitMs);
    size_t got = 0;
    while (got < n) {
        // The cast drops fractions, so less than one millisecond left already counts as timed out.
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
        if (left <= 0)
            return false;
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, left > 200 ? 200 : left);
        if (r < 0)
            return false;
        // An empty poll slice of at most 200 ms is no failure; the loop goes round to measure the
        // time left again.
        if (r == 0)
            continue;
        ssize_t k = ::recv(fd, static_cast<char*>(buffer) + got, n - got, 0);
        // A close by the peer shows up here as 0 bytes, and whatever was read before it stays in
        // the buffer although the result is false.
        if (k <= 0)
            return false;
        got += static_cast<size_t>(k);
    }
    return true;
}

bool WriteAll(int fd, const void* data, size_t n)
{
    size_t sent = 0;
    while (sent < n) {
        // MSG_NOSIGNAL turns a write to a connection the manager has closed into an error return;
        // without it SIGPIPE would end the whole test process. A short send is continued from
        // where it stopped.
        ssize_t k = ::send(fd, static_cast<const char*>(data) + sent, n - sent, MSG_NOSIGNAL);
        if (k <= 0)
            return false;
        sent += static_cast<size_t>(k);
    }
    return true;
}

bool WriteByte(int fd, unsigned char b) { return WriteAll(fd, &b, 1); }

bool WriteLength(int fd, uint32_t n)
{
    unsigned char b[4];
    PutU32(b, n);
    return WriteAll(fd, b, 4);
}

// One acknowledgement byte: 1 positive, 0 negative, -1 none.
int ReadAck(int fd, int limitMs = 10000)
{
    unsigned char b = 0xFF;
    if (!ReadExact(fd, &b, 1, limitMs))
        return -1;
    // Other byte values pass through unchanged, so callers compare with 1 and thereby treat a
    // refusal and a time-out alike.
    return b;
}

// The receiving side of a file transfer: length, ack, bytes, ack.
bool ReceiveFile(int fd, std::string& out)
{
    unsigned char len[4];
    if (!ReadExact(fd, len, 4))
        return false;
    uint32_t n = GetU32(len);
    // An empty file counts as a failed transfer: it is answered with a negative byte and nothing
    // more is read.
    if (n == 0) {
        WriteByte(fd, 0);
        return false;
    }
    if (!WriteByte(fd, 1))
        return false;
    out.assign(n, '\0');
    if (!ReadExact(fd, &out[0], n))
        return false;
    return WriteByte(fd, 1);
}

}  // namespace

// Writes the stored checksum back instead of computing it anew, so a datagram that arrived with a
// wrong sum keeps it. The layout is 4 bytes command, 4 checksum, 8 sender and 240 data, 256 in
// all.
std::string Datagram::Bytes() const
{
    std::string bytes(256, '\0');
    unsigned char* p = reinterpret_cast<unsigned char*>(&bytes[0]);
    PutU32(p, command);
    PutU32(p + 4, checksum);
    std::memcpy(p + 8, sender, 8);
    std::memcpy(p + 16, data, 240);
    return bytes;
}

// Builds a datagram of fixed size: a shorter body is padded with zeros, a longer one is cut at 240
// bytes.
std::string EncodeDatagram(uint32_t command, const unsigned char (&sender)[8], const void* data,
                           size_t length)
{
    std::string bytes(256, '\0');
    unsigned char* p = reinterpret_cast<unsigned char*>(&bytes[0]);
    PutU32(p, command);
    std::memcpy(p + 8, sender, 8);
    if (data && length)
        std::memcpy(p + 16, data, length > 240 ? 240 : length);
    // The sum runs while bytes 4 to 7 are still zero, so the checksum does not count itself. It
    // can reach at most 252 * 255 = 64260, far from overflowing.
    uint32_t sum = 0;
    for (size_t i = 0; i < 256; ++i)
        sum += p[i];
    PutU32(p + 4, sum);
    return bytes;
}

// A buffer below 256 bytes leaves `out` untouched, but a wrong checksum is reported only after
// `out` has been filled, so the result must be checked before the fields are used. Bytes past the
// first 256 are ignored.
bool DecodeDatagram(const void* bytes, size_t length, Datagram& out)
{
    if (length < 256)
        return false;
    const unsigned char* p = static_cast<const unsigned char*>(bytes);
    uint32_t sum = 0;
    // Leaves out the checksum's own four bytes, matching EncodeDatagram, which sums them while
    // they are zero.
    for (size_t i = 0; i < 256; ++i)
        sum += (i >= 4 && i < 8) ? 0 : p[i];
    out.command = GetU32(p);
    out.checksum = GetU32(p + 4);
    std::memcpy(out.sender, p + 8, 8);
    std::memcpy(out.data, p + 16, 240);
    return sum == out.checksum;
}

std::string RegisterBody(const std::string& name, uint16_t port)
{
    std::string body(240, '\0');
    // Cutting the name at 235 bytes keeps byte 235 zero, so the name stays terminated before the
    // port.
    std::memcpy(&body[0], name.data(), name.size() > 235 ? 235 : name.size());
    // The port goes high byte first, unlike the words written by PutU32: 5000 is 0x1388 and is
    // stored as 13 88.
    body[236] = static_cast<char>(port >> 8);
    body[237] = static_cast<char>(port & 0xFF);
    return body;
}

std::string TaskBlockBody(const std::vector<uint32_t>& tasks)
{
    std::string body(240, '\0');
    unsigned char* p = reinterpret_cast<unsigned char*>(&body[0]);
    // After the count word, (240 - 4) / 4 = 59 task numbers fit. Tasks 5 and 9 give the words 2,
    // 5, 9 and zeros after them.
    size_t n = tasks.size() > 59 ? 59 : tasks.size();
    PutU32(p, static_cast<uint32_t>(tasks.size()));
    for (size_t i = 0; i < n; ++i)
        PutU32(p + 4 + 4 * i, tasks[i]);
    return body;
}

std::vector<uint32_t> TaskBlockTasks(const Datagram& d)
{
    uint32_t count = GetU32(d.data);
    // The count comes from the wire; the cap keeps the loop within the 240 data bytes, since the
    // last slot ends at 4 + 4 * 59 = 240.
    if (count > 59)
        count = 59;
    std::vector<uint32_t> tasks;
    for (uint32_t i = 0; i < count; ++i)
        tasks.push_back(GetU32(d.data + 4 + 4 * i));
    return tasks;
}

std::string TagText(const unsigned char (&tag)[8])
{
    char text[17];
    // Each step writes two digits and a terminator that the next step overwrites; the last one
    // lands in text[16], which is why the array has 17 places.
    for (int i = 0; i < 8; ++i)
        std::snprintf(text + 2 * i, 3, "%02X", tag[i]);
    return text;
}

std::string ServerXml(const std::string& name, const unsigned char (&tag)[8],
                      const std::string& plugin, uint32_t pluginVersion)
{
    nrCServer record;
    tag_GMAC mac;
    std::memcpy(&mac, tag, 8);
    record.SetHandle(mac);
    record.SetName(name.c_str());
    // With an empty plugin name the record lists no plugin at all, rather than one without a name.
    if (!plugin.empty()) {
        NRAPI_DESCRIPTOR descriptor;
        descriptor.Version = pluginVersion;
        std::snprintf(descriptor.Name, sizeof descriptor.Name, "%s", plugin.c_str());
        record.AddPlugin(descriptor);
    }
    record.Save();
    CSimpleStream stream;
    stream.Init(4096);
    record.WriteBuffer(stream);
    return std::string(stream.Data(), static_cast<size_t>(stream.Length()));
}

std::string ModuleXml(const std::string& name, const std::string& description)
{
    nrCModuleInfoList list;
    tag_nrModuleInfo module;
    // Zeroes the whole structure first, so that the fields not set below go out as zero and not as
    // stack contents.
    std::memset(&module, 0, sizeof module);
    module.Type = 2;
    module.VersionMajor = 2016;
    module.VersionBuild = 1727;
    std::snprintf(module.Name, sizeof module.Name, "%s", name.c_str());
    std::snprintf(module.Description, sizeof module.Description, "%s", description.c_str());
    std::snprintf(module.Platform, sizeof module.Platform, "Linux");
    list.Add(&module, 1);
    list.Save();
    CSimpleStream stream;
    stream.Init(4096);
    list.WriteBuffer(stream);
    return std::string(stream.Data(), static_cast<size_t>(stream.Length()));
}

// ---- FakeServer -----------------------------------------------------------------

FakeServer::FakeServer(const FakeServerOptions& options) : m_options(options)
{
    // Documents given by the test are kept as they are; only empty ones are built here, from the
    // options' own name and tag, so that they agree with the datagrams.
    if (m_options.serverXml.empty())
        m_options.serverXml = ServerXml(m_options.name, m_options.tag, m_options.plugin);
    if (m_options.moduleXml.empty())
        m_options.moduleXml = ModuleXml(m_options.name, "fake");
    m_answerPings.store(m_options.answerPings);
}

FakeServer::~FakeServer() { Stop(); }

bool FakeServer::Start()
{
    m_udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (m_udp < 0)
        return false;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, m_options.bindAddress.c_str(), &local.sin_addr);
    // Port 0 lets the kernel pick a free one; getsockname below reads back which it was.
    local.sin_port = 0;
    if (::bind(m_udp, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
        return false;
    socklen_t len = sizeof local;
    ::getsockname(m_udp, reinterpret_cast<sockaddr*>(&local), &len);
    m_udpPort = ntohs(local.sin_port);

    m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listen < 0)
        return false;
    int one = 1;
    ::setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in tcp{};
    tcp.sin_family = AF_INET;
    ::inet_pton(AF_INET, m_options.bindAddress.c_str(), &tcp.sin_addr);
    int port = m_options.tcpPort;
    bool bound = false;
    // A port set in the options gets a single attempt, and failure ends the loop. Otherwise slots
    // 70 to 109 are tried in turn until one binds, so servers running side by side can each find
    // their own.
    for (int slot = 70; slot < 110 && !bound; ++slot) {
        int tryPort = port ? port : qvtest::TestPort(slot);
        tcp.sin_port = htons(static_cast<uint16_t>(tryPort));
        if (::bind(m_listen, reinterpret_cast<sockaddr*>(&tcp), sizeof tcp) == 0) {
            bound = true;
            m_tcpPort = tryPort;
        } else if (port) {
            break;
        }
    }
    if (!bound || ::listen(m_listen, 8) != 0)
        return false;

    // Both sockets are ready and the flag is cleared before the threads start, because the loops
    // read them at once. Clearing it here also lets a stopped server be started again.
    m_stop.store(false);
    m_udpThread = std::thread([this] { UdpLoop(); });
    m_tcpThread = std::thread([this] { TcpLoop(); });
    return true;
}

// May be called repeatedly, and the destructor calls it too: joined threads are no longer joinable
// and closed sockets are set to -1. It can block while a TCP conversation is under way, since
// m_stop is looked at only between connections.
void FakeServer::Stop()
{
    m_stop.store(true);
    if (m_udpThread.joinable())
        m_udpThread.join();
    if (m_tcpThread.joinable())
        m_tcpThread.join();
    // The sockets are closed after the joins, as the loops may still be polling them until then
    // and a closed descriptor number could be reused.
    if (m_udp >= 0)
        ::close(m_udp);
    if (m_listen >= 0)
        ::close(m_listen);
    m_udp = m_listen = -1;
}

bool FakeServer::Register(int managerPort)
{
    m_manager = sockaddr_in{};
    m_manager.sin_family = AF_INET;
    m_manager.sin_port = htons(static_cast<uint16_t>(managerPort));
    ::inet_pton(AF_INET, "127.0.0.1", &m_manager.sin_addr);
    // From here on SendTo works; before it, replies to incoming datagrams are dropped for want of
    // an address.
    m_haveManager = true;
    // A port of 0 in the body stands for a server that does not announce its TCP port.
    uint16_t port = m_options.announcePort ? static_cast<uint16_t>(m_tcpPort) : 0;
    return Send(kRegister, RegisterBody(m_options.name, port));
}

bool FakeServer::Send(uint32_t command, const std::string& body)
{
    return SendTo(EncodeDatagram(command, m_options.tag, body.data(), body.size()));
}

// Sends the bytes as given, without fixing length or checksum, so a test can send a malformed
// datagram.
bool FakeServer::SendRaw(const std::string& bytes) { return SendTo(bytes); }

bool FakeServer::SendTo(const std::string& bytes)
{
    if (!m_haveManager || m_udp < 0)
        return false;
    // True means the kernel took the whole datagram, not that the manager received it.
    return ::sendto(m_udp, bytes.data(), bytes.size(), 0,
                    reinterpret_cast<const sockaddr*>(&m_manager),
                    sizeof m_manager) == static_cast<ssize_t>(bytes.size());
}

std::vector<Datagram> FakeServer::Received()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_received;
}

int FakeServer::CountReceived(uint32_t command)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    int n = 0;
    for (const Datagram& d : m_received)
        if (d.command == command)
            ++n;
    return n;
}

// Counts datagrams from before the call as well, so a test waiting for one more must ask for the
// earlier count plus one.
bool FakeServer::WaitReceived(uint32_t command, int count, std::chrono::milliseconds limit)
{
    return qvtest::WaitFor([&] { return CountReceived(command) >= count; }, limit);
}

std::vector<uint32_t> FakeServer::Verdicts()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_verdicts;
}

// A verdict of 0 counts too: it is recorded when a registration ended without an answer from the
// manager.
bool FakeServer::WaitVerdicts(size_t count, std::chrono::milliseconds limit)
{
    return qvtest::WaitFor([&] { return Verdicts().size() >= count; }, limit);
}

std::vector<FakeServer::HandOff> FakeServer::HandOffs()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_handOffs;
}

bool FakeServer::WaitHandOffs(size_t count, std::chrono::milliseconds limit)
{
    return qvtest::WaitFor(
        [&] {
            std::lock_guard<std::mutex> lock(m_mutex);
            size_t done = 0;
            // Hand-offs that were begun but broke off remain in the list and are not counted here,
            // so HandOffs() may return more entries than were waited for.
            for (const HandOff& h : m_handOffs)
                if (h.complete)
                    ++done;
            return done >= count;
        },
        limit);
}

// ---- datagrams ----------------------------------------------------------------

void FakeServer::UdpLoop()
{
    while (!m_stop.load()) {
        pollfd p{m_udp, POLLIN, 0};
        // The 100 ms limit is what lets the loop notice m_stop when no datagram arrives.
        if (::poll(&p, 1, 100) <= 0)
            continue;
        unsigned char buffer[512];
        ssize_t n = ::recv(m_udp, buffer, sizeof buffer, 0);
        Datagram d;
        if (n <= 0 || !DecodeDatagram(buffer, static_cast<size_t>(n), d))
            continue;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Recorded before the callback and the reply, so whoever sees the reply's effect finds
            // the datagram in Received().
            m_received.push_back(d);
        }
        m_changed.notify_all();
        // Runs on the UDP thread with m_mutex released, so the callback may call Received() or
        // CountReceived() without deadlock; a slow one delays the replies.
        if (m_options.onDatagram)
            m_options.onDatagram(d);
        OnDatagram(d);
    }
}

void FakeServer::OnDatagram(const Datagram& d)
{
    // A silent server still records what it gets, as UdpLoop has stored the datagram by now; it
    // just does not answer.
    if (m_silent.load())
        return;
    switch (d.command) {
    case kPing:
        if (m_answerPings.load()) {
            // Ack codes are characters, not numbers: the first body byte is 0x30 here, and the
            // rest is zero padding.
            char code = '0';
            Send(kAck, std::string(1, code));
        }
        break;
    case kAssignTask:
        if (m_options.ackBlocks) {
            Send(kAck, std::string(1, '1'));
            // The completion follows the ack and echoes all 240 data bytes, so it names the same
            // tasks as the block assigned.
            if (m_options.completeBlocks)
                Send(kTaskComplete, std::string(reinterpret_cast<const char*>(d.data), 240));
        }
        break;
    case kEndJob:
        if (m_options.appDownOnEndJob)
            Send(kAck, std::string(1, '4'));
        break;
    default:
        break;
    }
}

// ---- TCP ------------------------------------------------------------------------

void FakeServer::TcpLoop()
{
    while (!m_stop.load()) {
        pollfd p{m_listen, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0)
            continue;
        int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        m_connections.fetch_add(1);
        // Connections are served one at a time on this thread; while one is held open, others wait
        // in the listen queue.
        ServeConnection(fd);
        ::close(fd);
    }
}

void FakeServer::ServeConnection(int fd)
{
    if (m_options.regAnswer == RegAnswer::NoConnectAck) {
        // Takes the connection and says nothing until the manager gives up.
        unsigned char sink[256];
        // Ends early if the manager closes the connection, otherwise after 35 seconds; the bytes
        // read are not used.
        ReadExact(fd, sink, sizeof sink, 35000);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_verdicts.push_back(0);
        return;
    }
    if (!WriteByte(fd, 1))
        return;
    unsigned char packet[256];
    if (!ReadExact(fd, packet, sizeof packet))
        return;
    Datagram d;
    if (!DecodeDatagram(packet, sizeof packet, d))
        return;
    // The same port serves both job hand-offs and registrations, and the first packet decides. A
    // hand-off leaves no verdict.
    if (d.command == kNewJob) {
        JobHandOff(fd);
        return;
    }
    if (d.command != kSendConnectionInfo)
        return;

    // Stays 0 if the manager closes, times out or sends some other command in place of a verdict.
    uint32_t verdict = 0;
    if (Registration(fd)) {
        while (ReadExact(fd, packet, sizeof packet) && DecodeDatagram(packet, sizeof packet, d)) {
            if (d.command == kSendModuleInfo) {
                if (!ModuleInfo(fd))
                    break;
                // Module information may be asked for before the verdict, and more than once; the
                // other commands end the loop.
                continue;
            }
            if (d.command == kRegAccepted || d.command == kRegRejected) {
                verdict = d.command;
                // Only an acceptance is acknowledged; a rejection ends the conversation without a
                // reply.
                if (d.command == kRegAccepted)
                    WriteByte(fd, 1);
            }
            break;
        }
    } else {
        // After a refused length or document the manager still sends its
        // verdict.
        if (ReadExact(fd, packet, sizeof packet) && DecodeDatagram(packet, sizeof packet, d))
            verdict = d.command;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_verdicts.push_back(verdict);
    }
    m_changed.notify_all();
}

// Returns true once the manager has taken the document, after which ServeConnection goes on to
// module requests. False makes it read a single packet for the verdict.
bool FakeServer::Registration(int fd)
{
    switch (m_options.regAnswer) {
    case RegAnswer::ZeroLength:
        WriteLength(fd, 0);
        return false;
    case RegAnswer::LengthTooLarge:
        WriteByte(fd, 1);
        // Announces 0x00A00000 bytes, which is 10 MiB, and sends none of them.
        WriteLength(fd, 0x00A00000u);
        return false;
    default:
        break;
    }
    std::string document = m_options.regAnswer == RegAnswer::BadDocument
                               ? std::string("<NotAServer><Nothing/></NotAServer>")
                               : m_options.serverXml;
    // The normal order is ack and length, the manager's ack, the document, the manager's ack.
    // Sending the document before the first of its acks would break the alternation both sides
    // rely on.
    if (!WriteByte(fd, 1) || !WriteLength(fd, static_cast<uint32_t>(document.size())))
        return false;
    if (ReadAck(fd) != 1)
        return false;
    if (!WriteAll(fd, document.data(), document.size()))
        return false;
    if (ReadAck(fd) != 1)
        return false;
    if (m_options.regAnswer == RegAnswer::BadDocument) {
        ReadAck(fd);   // the negative acknowledgement
        return false;
    }
    return true;
}

bool FakeServer::ModuleInfo(int fd)
{
    if (m_options.regAnswer == RegAnswer::NoModuleAck)
        return true;   // silence: the manager waits, then goes on
    const std::string& list = m_options.moduleXml;
    // Unlike Registration, this reads no acks between length and list; the next thing read is a
    // whole packet in ServeConnection.
    return WriteByte(fd, 1) && WriteLength(fd, static_cast<uint32_t>(list.size())) &&
           WriteAll(fd, list.data(), list.size());
}

void FakeServer::JobHandOff(int fd)
{
    HandOff record;
    size_t index;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Entered at once, so that an attempt that breaks off later still shows as an incomplete
        // entry. The index finds it again at the end.
        m_handOffs.push_back(record);
        index = m_handOffs.size() - 1;
    }
    if (m_options.jobAnswer == JobAnswer::NoReadyAck) {
        WriteByte(fd, 0);   // not ready for the job file
        return;
    }
    if (!WriteByte(fd, 1))
        return;
    if (!ReceiveFile(fd, record.jobFile))
        return;

    unsigned char response[264] = {};
    uint32_t flags = 0;
    if (m_options.jobAnswer == JobAnswer::Refuse) {
        flags = m_options.refuseFlags;
        // The response is 264 bytes: flags in the first four, four left zero, then 256 for the
        // text. Copying at most 255 keeps the last byte zero as terminator.
        std::memcpy(response + 8, m_options.refuseText.data(),
                    m_options.refuseText.size() > 255 ? 255 : m_options.refuseText.size());
    } else if (m_options.archiveWanted) {
        flags = 0x02;
    }
    PutU32(response, flags);
    if (!WriteAll(fd, response, sizeof response))
        return;
    // The archive is read only if the flag above asked for it; a refused job skips this even when
    // archiveWanted is set.
    if (m_options.jobAnswer == JobAnswer::Take && m_options.archiveWanted) {
        record.archiveSent = ReceiveFile(fd, record.archive);
        if (!record.archiveSent)
            return;
    }
    // A refusal that was delivered in full counts as complete too.
    record.complete = true;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The files were gathered in the local record without the lock, so readers see either the
        // empty entry or the finished one.
        m_handOffs[index] = record;
    }
    // Sent over UDP once the entry is stored, so a test reacting to it finds the hand-off
    // complete.
    if (m_options.jobAnswer == JobAnswer::Take && m_options.appUpAfterJob && !m_silent.load())
        Send(kAck, std::string(1, '3'));
}

}  // namespace qvfake
