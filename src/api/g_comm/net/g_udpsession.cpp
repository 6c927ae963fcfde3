/*
 * Receives datagrams on threads of their own and hands the results to other threads through locked
 * lists. In UDPSession, Run gets its socket from SetUp, or finds the one UDPSession3 bound, and
 * passes what it reads to Accept, which checks it, queues a packet and sets the event;
 * ReadUDPQueue takes packets off the other end. UDPSession2010 runs a simpler loop that stores
 * only senders. Fatal errors and destructors set the stop flag, the loops poll it, and sockets and
 * lists are freed only after the thread has ended.
 */
#include "g_udpsession.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "g_sockops.h"
#include "g_sysinfo.h"
#include "g_timer.h"
#include "g_util.h"
#include "nr_api_log.h"

namespace {

constexpr unsigned int kStopCheck = 100;   // ms between looks at the stop flag
constexpr unsigned int kWaitStep = 33;     // ms between looks at an ending thread
constexpr unsigned int kErrorPause = 100;  // ms after a failed wait or receive

// The adapters whose address is of the family, those that are not loopback
// first (a join on the loopback interface hears nothing from the network).
std::vector<std::string> AdaptersOfFamily(short family)
{
    std::vector<std::string> all;
    try {
        gGetAdapterIPs(all);
    } catch (int) {
        all.clear();  // already logged; no adapter
    }
    std::vector<std::string> outer;
    std::vector<std::string> loop;
    for (const std::string& text : all) {
        unsigned char bytes[16];
        if (inet_pton(family, text.c_str(), bytes) != 1) continue;
        bool loopback;
        if (family == AF_INET) {
            loopback = bytes[0] == 127;
        } else {
            static const unsigned char kLoop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
            loopback = std::memcmp(bytes, kLoop6, 16) == 0;
        }
        (loopback ? loop : outer).push_back(text);
    }
    outer.insert(outer.end(), loop.begin(), loop.end());
    return outer;
}

}  // namespace

// ---- UDPSession ---------------------------------------------------------------------------

UDPSession::UDPSession(short family, short port, gEvent* event)
    : SimpleThread(), m_stop(false), m_port(port), m_socket(nullptr), m_error(0), m_event(event),
      m_family(family), m_dropped(0), m_invalid(0), m_received(0), m_short(0)
{
    m_queue.Init(50);
}

UDPSession::UDPSession(short family, gEvent* event) : UDPSession(family, 0, event) {}

// Must come before anything the thread uses is freed, since Run keeps a plain copy of the socket
// pointer. A second call, as when ~UDPSession follows ~UDPSession3, finds the thread ended and
// returns at once.
void UDPSession::StopAndWait()
{
    m_stop.store(true);
    while (ThreadActive()) g_sleepimp(kWaitStep);
}

UDPSession::~UDPSession()
{
    StopAndWait();
    delete m_socket.exchange(nullptr);
    SimpleLockGuard guard(m_queue);
    for (int i = 0; i < m_queue.Count(); ++i) delete m_queue[i];
    m_queue.Reset();
}

// The error is stored before the flag, so a thread that sees Stopped() also finds the cause in
// Error().
void UDPSession::Fail(int error)
{
    m_error.store(error);
    m_stop.store(true);
}

// Tries a new socket for each adapter. A throw destroys the failed socket during unwinding, which
// gives the port back before the next turn binds it again without address reuse. When all adapters
// fail, the error of the last one is kept.
bool UDPSession::SetUp()
{
    const std::vector<std::string> adapters = AdaptersOfFamily(m_family);
    if (adapters.empty()) {
        nrSysLog::GlobalLog(NRLOG_ERROR, "No adapter IP address found.");
        Fail(-1);
        return false;
    }
    const char* group = m_family == AF_INET6 ? "FF02::1" : "224.0.0.1";
    int last = 0;
    for (const std::string& adapter : adapters) {
        try {
            std::unique_ptr<UDPServer> socket(new UDPServer(m_family, m_port, false));
            socket->SetScope(group);
            socket->SetInterface(adapter.c_str());
            // A hop limit of 1 keeps multicast sent from this socket on the local network, as
            // routers do not forward it.
            socket->SetTTL(1);
            socket->SetLoopback(true);
            socket->MulticastJoin();
            m_socket.store(socket.release());
            return true;
        } catch (int error) {
            last = error;  // each step logged its own line; try the next adapter
        }
    }
    Fail(last != 0 ? last : -1);
    return false;
}

// Every full-size datagram counts as received, whatever becomes of it: ten of them with two bad
// checksums and one dropped give Received 10, Invalid 2, Dropped 1 and seven packets queued.
void UDPSession::Accept(const unsigned char* data, long length, const sockaddr_storage& sender)
{
    // Each counter moves once the datagram is fully handled (logged, queued
    // or dropped), so whoever reads a count also sees what led to it.
    if (length < static_cast<long>(kPacketSize)) {
        nrSysLog::GlobalLog(NRLOG_WARNING, "Unknown data packet received of length %d.",
                            static_cast<int>(length));
        m_short.fetch_add(1);
        return;
    }
    gAddRecv(static_cast<unsigned int>(kPacketSize));
    GPacket packet;
    if (packet.FromWire(data, kPacketSize) != GPacketReceipt::Ok) {
        m_invalid.fetch_add(1);
        m_received.fetch_add(1);
        return;
    }
    packet.EndianHeader();
    const GInetAddress from(sender);
    bool queued = false;
    {
        SimpleLockGuard guard(m_queue);
        // The newcomer is dropped, not the oldest: at 1024 packets one more fits, at 1025 none
        // does. A failed Add counts as dropped too.
        if (m_queue.Count() < G_UDP_QUEUE_LIMIT) {
            GInboundPacket* inbound = new GInboundPacket(packet, from);
            if (m_queue.Add(&inbound, 1) < 0)
                delete inbound;
            else
                queued = true;
        }
    }
    // The event is set after the lock is released; an owner woken earlier could fail the TryLock
    // in ReadUDPQueue and get null although a packet is there.
    if (queued) {
        if (m_event != nullptr) m_event->set();
    } else {
        m_dropped.fetch_add(1);
    }
    m_received.fetch_add(1);
}

void UDPSession::Run()
{
    // A UDPSession3 arrives with its socket bound and skips SetUp. On failure the event wakes an
    // owner who would otherwise wait for a packet that cannot come.
    if (m_socket.load() == nullptr && !SetUp()) {
        if (m_event != nullptr) m_event->set();
        return;
    }
    UDPServer* socket = m_socket.load();
    socket->SetWait(true);
    const int fd = socket->Descriptor();
    const socklen_t senderSize = gsock::AddrLen(m_family);
    unsigned char buffer[kPacketSize];

    while (!m_stop.load()) {
        // Wait for a datagram for up to G_UDP_SESSION_WAIT ms, looking at
        // the stop flag in between.
        int ready = 0;
        Timer timer;
        timer.limit = G_UDP_SESSION_WAIT;
        timer.StartTimer();
        while (!m_stop.load()) {
            // The wait is cut into 100 ms slices so that a stop is seen within about one slice;
            // after 1000 ms without data the outer loop starts a new round.
            ready = gsock::WaitReady(fd, true, false, kStopCheck);
            if (ready != 0 || timer.IsTimeout()) break;
        }
        if (m_stop.load() || ready == 0) continue;
        if (ready < 0) {
            const int err = errno;
            if (err == EINTR) continue;
            char text[256];
            errno = err;
            nrSysLog::GlobalLog(NRLOG_ERROR, "Error selecting UDP socket: %s.", gSysError(text));
            if (err == EBADF) {  // the socket is gone; nothing more will arrive
                Fail(err);
                break;
            }
            // A lasting error would come back at once; the pause keeps the loop from spinning and
            // filling the log.
            g_sleepimp(kErrorPause);
            continue;
        }

        sockaddr_storage sender{};
        socklen_t senderLength = senderSize != 0 ? senderSize : sizeof(sender);
        // Never blocks: readiness may be gone by the time the receive runs.
        ssize_t r = gsock::RecvFrom(fd, buffer, sizeof(buffer), MSG_DONTWAIT, &sender,
                                    &senderLength);
        if (r < 0) {
            const int err = errno;
            if (err == EINTR || err == EAGAIN || err == EWOULDBLOCK) continue;
            char text[256];
            errno = err;
            nrSysLog::GlobalLog(NRLOG_ERROR, "Error receiving information: %s.", gSysError(text));
            g_sleepimp(kErrorPause);
            continue;
        }
        Accept(buffer, static_cast<long>(r), sender);
    }
    if (m_event != nullptr) m_event->set();
}

GInboundPacket* UDPSession::ReadUDPQueue()
{
    if (!m_queue.TryLock()) return nullptr;
    SimpleLockGuard guard(m_queue, kAdoptLock);
    if (m_queue.Count() == 0) return nullptr;
    GInboundPacket* packet = m_queue[0];
    m_queue.Delete(0, 1);
    return packet;
}

int UDPSession::Queued()
{
    SimpleLockGuard guard(m_queue);
    return m_queue.Count();
}

// ---- UDPSession3 --------------------------------------------------------------------------

UDPSession3::UDPSession3(const GInetAddress& address, gEvent* event)
    : UDPSession(static_cast<short>(address.Family()), address.Port(), event),
      m_address(address.Storage())
{
    // Bound in the body because m_address is initialised only after the base class. If the bind
    // throws, the finished base is destroyed normally, with no thread running.
    m_socket.store(new UDPServer(m_family, m_address, m_port, false));
}

UDPSession3::~UDPSession3()
{
    // Done here so that the thread ends while the UDPSession3 part still exists; the base
    // destructor runs after m_address is gone.
    StopAndWait();
}

// ---- UDPSession2010 -----------------------------------------------------------------------

UDPSession2010::UDPSession2010(short family, short port)
    : SimpleThread(), m_stop(false), m_port(port), m_socket(new UDPServer(family, port)),
      m_error(0), m_family(family)
{
    m_senders.Init(50);
}

UDPSession2010::~UDPSession2010()
{
    m_stop.store(true);
    while (ThreadActive()) g_sleepimp(kWaitStep);
    m_socket.reset();
    SimpleLockGuard guard(m_senders);
    m_senders.Reset();
}

void UDPSession2010::Run()
{
    // A manager's discovery reply is its address: 4 bytes (IPv4) or 16.
    const unsigned int size = m_family == AF_INET6 ? 16 : 4;
    unsigned char buffer[16];
    while (!m_stop.load()) {
        // Needs to be new each round: Receive leaves the sender untouched for an empty datagram,
        // and the family of 0 tested below then marks it.
        GInetAddress from;
        int n;
        try {
            n = m_socket->Receive(buffer, size, from, G_UDP_RECEIVE_STEP);
        } catch (int error) {
            m_error.store(error);
            m_stop.store(true);
            break;
        }
        if (n < 0 || from.Family() == 0) continue;  // nothing, or an empty datagram
        SimpleLockGuard guard(m_senders);
        m_senders.Add(&from, 1);
    }
}
