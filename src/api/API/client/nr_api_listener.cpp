// nr_api_listener.cpp: the update listener of the manager API.
#include "nr_api_listener.h"

#include <cstring>
#include <memory>

#include "g_coding.h"
#include "g_udp.h"
#include "nr_api_mgr.h"

namespace {

// Marks the calling thread as the holder of the queue lock while it
// delivers, and restores the previous state at the end.
class HolderMark {
public:
    HolderMark(std::atomic<pthread_t>& thread, std::atomic<bool>& flag) : m_thread(thread), m_flag(flag)
    {
        // The thread is stored before the flag is raised, so whoever sees the flag set also finds
        // the right thread.
        m_thread.store(pthread_self());
        m_flag.store(true);
    }
    ~HolderMark() { m_flag.store(false); }

private:
    std::atomic<pthread_t>& m_thread;
    std::atomic<bool>& m_flag;
};


}  // namespace

UDPServerClass::UDPServerClass(nrManagerApiImp* owner, nrApiCallBack* callback, short family)
    : m_socket(nullptr),
      m_owner(owner),
      m_callback(callback),
      m_stop(false),
      m_pauseCount(0),
      m_lastError(0),
      m_taken(0),
      m_family(family),
      m_managerSet(false),
      m_deliveringThread(pthread_t{}),
      m_delivering(false),
      m_thread(pthread_t{}),
      m_threadKnown(false)
{
    // The gate stays shut from construction until Run has tried to open the socket, which makes
    // getServer wait for the outcome.
    m_startGate.Lock();
}

UDPServerClass::~UDPServerClass()
{
    // Run uses the socket and the members, so the thread must have ended before anything is
    // released.
    m_stop.store(true);
    while (ThreadActive()) g_sleepimp(10);
    delete m_socket.exchange(nullptr);
    SimpleLockGuard hold(m_held);
    m_held.Reset();
}

void UDPServerClass::Run()
{
    m_thread.store(pthread_self());
    m_threadKnown.store(true);
    m_lastError.store(0);
    UDPServer* socket = nullptr;
    try {
        socket = new UDPServer(m_family);
        m_socket.store(socket);
    } catch (int error) {
        // An error code of 0 is stored as -1, so that a failure can be told from the 0 set at the
        // start.
        m_lastError.store(error != 0 ? error : -1);
    }
    // The gate opens after a failure too; getServer then returns null instead of waiting forever.
    m_startGate.Unlock();
    if (!socket) {
        if (nrApiCallBack* cb = m_callback.load()) cb->Panic();
        return;
    }
    unsigned char buffer[kPacketSize];
    try {
        while (!m_stop.load()) {
            GInetAddress from;
            int length = socket->Receive(buffer, sizeof buffer, from, kListenerReceiveStep);
            // A negative length carries no packet. The stop flag is read again because it may have
            // been set during the wait, and nothing should be delivered after that.
            if (length < 0 || m_stop.load()) continue;
            Receive(buffer, length, from);
        }
    } catch (int error) {
        m_lastError.store(error != 0 ? error : -1);
        if (nrApiCallBack* cb = m_callback.load()) cb->Panic();
    }
}

// Blocks until Run has passed the gate, so the listener thread must have been started. The socket
// remains owned by the listener and must not be deleted by the caller.
UDPServer* UDPServerClass::getServer()
{
    m_startGate.Lock();
    UDPServer* socket = m_socket.load();
    m_startGate.Unlock();
    return socket;
}

void UDPServerClass::SetManagerAddress(const GInetAddress& address)
{
    GMutexGuard hold(m_addressLock);
    m_manager = address;
    m_managerSet = true;
}

bool UDPServerClass::FromManager(const GInetAddress& from)
{
    GMutexGuard hold(m_addressLock);
    // Until a manager address is set, every packet is refused.
    if (!m_managerSet || from.Family() != m_manager.Family()) return false;
    size_t length = from.IsIPv4() ? 4 : 16;
    return std::memcmp(from.Storage().bytes, m_manager.Storage().bytes, length) == 0;
}

void UDPServerClass::Receive(const unsigned char* data, int length, const GInetAddress& from)
{
    auto packet = std::make_unique<GPacket>();
    if (packet->FromWire(data, static_cast<size_t>(length)) != GPacketReceipt::Ok) return;
    packet->EndianHeader();
    if (!FromManager(from)) return;

    SimpleLockGuard hold(m_held);
    // Declared after the lock guard and so destroyed before it: the mark is gone by the time the
    // lock is released. It lets callbacks call Pause, Resume and the counters on this thread
    // without taking the lock again.
    HolderMark mark(m_deliveringThread, m_delivering);
    if (m_pauseCount == 0) {
        // Packets held earlier go first to keep the order of arrival. One of their callbacks may
        // pause again, hence the second test, after which the new packet is queued instead.
        DeliverHeld();
        if (m_pauseCount == 0) {
            m_taken.fetch_add(1);
            Deliver(packet.get());
            DeliverHeld();
            return;
        }
    }
    // A full queue loses its oldest packet to make room for the newest.
    if (m_held.Count() >= kListenerHeldLimit) m_held.Delete(0, 1);
    GPacket* raw = packet.get();
    // The list becomes the owner only if Add succeeded; otherwise the packet is freed here.
    if (m_held.Add(&raw, 1) >= 0) packet.release();
    m_taken.fetch_add(1);
}

void UDPServerClass::DeliverHeld()
{
    // The count is read on each pass because a callback may pause delivery; the remaining packets
    // then stay queued in order.
    while (m_pauseCount == 0 && m_held.Count() > 0) {
        std::unique_ptr<GPacket> packet(m_held[0]);
        m_held[0] = nullptr;    // not deleted by the list
        m_held.Delete(0, 1);
        Deliver(packet.get());
    }
}

void UDPServerClass::Deliver(GPacket* packet)
{
    ProcessPacket(packet);
}

bool UDPServerClass::InCallbackThread() const
{
    pthread_t self = pthread_self();
    // The listener thread counts at any time, whereas another thread counts only while it is
    // replaying held packets from Resume.
    if (m_threadKnown.load() && pthread_equal(m_thread.load(), self)) return true;
    return m_delivering.load() && pthread_equal(m_deliveringThread.load(), self);
}

void UDPServerClass::Pause()
{
    // Pauses are counted, so two calls of Pause need two of Resume before delivery goes on.
    if (m_delivering.load() && pthread_equal(m_deliveringThread.load(), pthread_self())) {
        m_held.AssertHeld();   // inside a callback: the queue lock is ours already
        ++m_pauseCount;
        return;
    }
    // Delivery runs under this lock, so a call from another thread waits for a running callback,
    // and none is in progress when Pause returns.
    SimpleLockGuard hold(m_held);
    ++m_pauseCount;
}

void UDPServerClass::Resume()
{
    if (m_delivering.load() && pthread_equal(m_deliveringThread.load(), pthread_self())) {
        // Inside a callback: the delivering loop replays once the count is 0.
        m_held.AssertHeld();
        // The count stops at 0, so a surplus Resume does not cancel a later Pause.
        if (m_pauseCount > 0) --m_pauseCount;
        return;
    }
    SimpleLockGuard hold(m_held);
    // The replay runs callbacks on the calling thread, which must therefore be marked as the
    // lock's holder.
    HolderMark mark(m_deliveringThread, m_delivering);
    if (m_pauseCount > 0) --m_pauseCount;
    if (m_pauseCount == 0) DeliverHeld();
}

bool UDPServerClass::Paused()
{
    return PauseCount() > 0;
}

int UDPServerClass::PauseCount()
{
    if (m_delivering.load() && pthread_equal(m_deliveringThread.load(), pthread_self())) {
        m_held.AssertHeld();
        return m_pauseCount;
    }
    SimpleLockGuard hold(m_held);
    return m_pauseCount;
}

int UDPServerClass::HeldCount()
{
    if (m_delivering.load() && pthread_equal(m_deliveringThread.load(), pthread_self())) return m_held.Count();
    SimpleLockGuard hold(m_held);
    return m_held.Count();
}

void UDPServerClass::ProcessPacket(GPacket* packet)
{
    if (!packet) return;
    nrApiCallBack* cb = m_callback.load();
    // The texts are the manager's; they end inside the data area at the
    // latest.
    char text[kPacketDataSize + 1];
    std::memcpy(text, packet->data, kPacketDataSize);
    text[kPacketDataSize] = '\0';

    switch (packet->command) {
    case CMD_SHUTDOWN:
        if (m_owner) {
            // The flags change before the callback runs, so a callback that asks the owner finds
            // the new state.
            m_owner->SetConnectedFlag(false);
            m_owner->SetControllerFlag(false);
        }
        if (cb) cb->ManagerDown();
        break;
    case CMD_NEW_CONTROLLER:
        if (m_owner) m_owner->SetControllerFlag(false);
        if (cb) cb->QueueControl(text);
        break;
    case CMD_CLIENT_UPDATE:
        if (cb) {
            // The data opens with a four-byte big-endian code and the text follows it: 00 00 00 05
            // "ab" gives 5 and "ab". Both callbacks are called, the general one first.
            unsigned int code = gcode::GetU32BE(packet->data);
            cb->Update();
            cb->UpdateSpecific(code, text + 4);
        }
        break;
    case CMD_REQUEST_CONTROL:
        if (cb) cb->QueryControl(text);
        break;
    case CMD_CONTROL_GRANTED:
        if (m_owner) m_owner->SetControllerFlag(true);
        if (cb) cb->GrantControl(text);
        break;
    case CMD_CONTROL_DENIED:
        if (m_owner) m_owner->SetControllerFlag(false);
        if (cb) cb->DenyControl(text);
        break;
    default:
        break;
    }
}
