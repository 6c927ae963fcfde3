// nr_api_listener.h: UDPServerClass, the update listener of a connected
// manager API object, and nrCMsgPackets, the datagrams it holds while
// delivery is paused.
//
// The listener's thread binds a datagram port (30000 or the first free one
// below it), receives the manager's datagrams, sets the API object's
// connected and queue-controller flags and calls the client's callbacks.
// Only intact 256-byte datagrams (a longer one is judged on its first 256
// bytes) from the manager's own address are taken; anything else is
// dropped.
//
// Thread contract: the queue lock (the held list's own lock) guards the
// pause count and the held datagrams, and is held while callbacks run, on
// the listener's thread or, for replayed datagrams, on the thread that
// resumes; callbacks of one listener therefore never overlap. Pause and
// Resume called from inside a callback only adjust the count (the lock is
// already held there); datagrams held meanwhile are delivered as soon as the
// count is back to 0 and the callback has returned. The manager's address is
// guarded by a lock of its own. The destructor stops the thread and waits
// for it; it must not run on the listener's thread.
#pragma once

#include <atomic>
#include <mutex>
#include <pthread.h>

#include "g_inet.h"
#include "g_list.h"
#include "g_mutex.h"
#include "g_packet.h"
#include "g_thread.h"

class UDPServer;
class nrManagerApiImp;
class nrApiCallBack;

// Held datagrams, oldest first; the list owns them.
class nrCMsgPackets : public LockedList<GPacket*, true> {
public:
    nrCMsgPackets() = default;
    ~nrCMsgPackets() override = default;
};

// Most datagrams held while paused; beyond it the oldest are dropped.
constexpr int kListenerHeldLimit = 4096;
// Longest wait of one receive, so the longest time the thread takes to
// notice its stop flag.
constexpr unsigned int kListenerReceiveStep = 200;

class UDPServerClass : public SimpleThread {
public:
    // Owner, callback (may be null) and the family of the manager's address.
    // The thread is not started.
    UDPServerClass(nrManagerApiImp* owner, nrApiCallBack* callback, short family);
    ~UDPServerClass() override;
    UDPServerClass(const UDPServerClass&) = delete;
    UDPServerClass& operator=(const UDPServerClass&) = delete;

    void Run() override;

    // Waits until the thread has made its socket (or failed) and returns it;
    // null when binding failed.
    UDPServer* getServer();

    void SetCallBack(nrApiCallBack* callback) { m_callback.store(callback); }
    // Datagrams are taken only from this address (its 16 bytes and family;
    // the port plays no part). Until it is set nothing is taken.
    void SetManagerAddress(const GInetAddress& address);

    void Pause();
    void Resume();
    bool Paused();
    int PauseCount();
    int HeldCount();
    // Datagrams taken so far (intact and from the manager), delivered or
    // held.
    unsigned int Taken() const { return m_taken.load(); }

    // Handles one datagram: flags of the owner, then the callback.
    void ProcessPacket(GPacket* packet);

    // The error number that ended the thread, 0 otherwise.
    int LastError() const { return m_lastError.load(); }
    // True on the listener's own thread, or on a thread that is delivering
    // held datagrams of this listener (inside a callback).
    bool InCallbackThread() const;

private:
    // One received datagram of `length` bytes from `from`.
    void Receive(const unsigned char* data, int length, const GInetAddress& from);
    // Delivers the held datagrams, oldest first, while the count is 0.
    void DeliverHeld() REQUIRES(m_held);
    void Deliver(GPacket* packet);
    bool FromManager(const GInetAddress& from);

    InterThreadLock m_startGate;
    std::atomic<UDPServer*> m_socket;
    nrManagerApiImp* m_owner;
    std::atomic<nrApiCallBack*> m_callback;
    std::atomic<bool> m_stop;
    int m_pauseCount GUARDED_BY(m_held);
    std::atomic<int> m_lastError;
    std::atomic<unsigned int> m_taken;
    nrCMsgPackets m_held;
    short m_family;

    GMutex m_addressLock;
    GInetAddress m_manager GUARDED_BY(m_addressLock);
    bool m_managerSet GUARDED_BY(m_addressLock);

    // The thread that holds the queue lock while delivering, so Pause and
    // Resume from a callback do not take it a second time.
    std::atomic<pthread_t> m_deliveringThread;
    std::atomic<bool> m_delivering;
    std::atomic<pthread_t> m_thread;
    std::atomic<bool> m_threadKnown;
};
