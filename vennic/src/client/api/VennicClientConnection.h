// VennicClientConnection: the one remote-call connection of this process to
// one media-access daemon. It opens its socket lazily: the first call, and
// the first call after the socket was lost, connects (an id with a host and a
// port there at once; any other id at the daemon's addresses from discovery
// first, then the host and port of the server id), logs in
// claiming getCurrentUserName() and runs the connect callbacks. It keeps the
// daemon's record, refreshed by "GetDaemonInfo" after each (re)connection.
//
// Connections are shared through the process-wide cache of this unit
// (VennicClientConnection::Shared): one entry per daemon, counted references,
// idle entries closed after 30 s of idleness when a scan notices them.
//
// Thread contract: every operation may be called from any thread. The call
// lock serialises connecting and calls; abort() and the stop step of
// forceDisconnect() take no lock, so they end a call that another thread
// waits in. Connect callbacks run on the calling thread without the call
// lock, under the callbacks lock (a callback may call, also when its call
// reconnects, but must not add or remove callbacks). The daemon record has a lock of its own and is handed
// out as a copy. Lock order: cache lock, then an entry's share lock; call
// lock, then record lock.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "VennicDaemonInfo.h"
#include "VennicTypes.h"
#include "memory/CoCache.h"
#include "rcApi/rcAPI.h"
#include "threads/CoMutex.h"

class VennicMulticastClient;

// The base of the client interface objects: the text of their last failure.
class VennicBaseInterface {
public:
    VennicBaseInterface() = default;
    virtual ~VennicBaseInterface() = default;
    virtual bool Shutdown() = 0;

    const std::string& lastError() const { return lastError_; }
    void setLastError(const std::string& text) { lastError_ = text; }

private:
    std::string lastError_;
};

// How a connection's failure begins when discovery was asked for the daemon
// and none answered.
inline constexpr const char kNoDiscoveryAnswer[] = "No answer: no daemon answered the discovery request";

class VennicClientConnection {
public:
    using DisconnectCallback = void (*)(const VennicServerId&);

    class ConnectCallback {
    public:
        virtual ~ConnectCallback() = default;
        virtual void onConnect() = 0;
    };

    // One counted reference on the shared connection of a daemon.
    class Shared {
    public:
        Shared() = default;
        // Throws CoException "No free connection slot" when every slot of
        // the cache holds a connection in use; empty while the library is
        // stopped.
        explicit Shared(const VennicServerId& id);
        ~Shared();
        Shared(const Shared&) = delete;
        Shared& operator=(const Shared&) = delete;

        // Drops the reference held, then (id not null) takes one for id.
        void reset(const VennicServerId* id);
        VennicClientConnection* get() const;
        bool operator==(const VennicClientConnection* c) const { return get() == c; }

        class Imp;

    private:
        Imp* imp_ = nullptr;
    };

    // With discovery false the connection never asks the discovery client
    // (its own list fetch connects by the id's host and port).
    explicit VennicClientConnection(const VennicServerId& id, bool discovery = true);
    virtual ~VennicClientConnection();
    VennicClientConnection(const VennicClientConnection&) = delete;
    VennicClientConnection& operator=(const VennicClientConnection&) = delete;

    // One remote call; throws CoException with the failure text (also left
    // in reply when the call itself failed).
    void callMethod(const char* method, const char* params, bool sync, std::string& reply, unsigned int timeoutMs);
    // The daemon record, refreshed first by "GetDaemonInfo" when stale
    // (unless cachedOnly); a copy. A failed refresh throws.
    VennicDaemonInfo getDaemonInfo(bool cachedOnly);
    bool isConnected();
    // Calls sent after a connection and its login were made: 0 while no
    // request of the caller's has left this process.
    unsigned long callsSent() const { return callsSent_.load(); }
    void abort(const char* reason);
    void forceDisconnect();
    void addConnectCallback(ConnectCallback* cb);
    void removeConnectCallback(ConnectCallback* cb);

    // The server id as adjusted at construction.
    const VennicServerId& getServerId() const { return serverId_; }

    // The process's limit on a call's silence (no byte written or read), in
    // milliseconds, for every call that has no limit of its own: taken from
    // QV_CALL_TIMEOUT (seconds, 1 to 86400) on first use, else 60 s; a
    // program's setting replaces it. A call that runs out fails with "No
    // answer from ADDRESS:PORT for N s".
    static unsigned int callTimeoutMs();
    static void setCallTimeoutMs(unsigned int ms);

    static void setDisconnectCallback(DisconnectCallback cb) { disconnectCB_.store(cb); }
    static std::atomic<DisconnectCallback> disconnectCB_;

private:
    // With the call lock held; throws on failure.
    void connect(unsigned int timeoutMs);
    bool connectTo(const char* host, int port, unsigned int timeoutMs);
    void notifyConnectCallbacks();

    std::vector<ConnectCallback*> callbacks_;
    Vennic::CoMutex callbacksLock_;
    bool notifyAgain_ = false;  // under callbacksLock_
    Vennic::rcAPI rc_;
    VennicServerId serverId_;
    Vennic::CoMutex callLock_;
    VennicDaemonInfo daemonInfo_;
    bool daemonInfoStale_ = true;
    Vennic::CoMutex infoLock_;  // daemonInfo_ and daemonInfoStale_
    bool discovery_;
    std::string address_;  // under callLock_: where the last connection went
    std::atomic<unsigned long> callsSent_{0};
};

// The process's cache of shared connections (made by the library's start,
// deleted by its last stop).
void createConnectionCache();
void destroyConnectionCache();
// all: every idle connection; else only those idle past the time-out.
void purgeConnectionCache(bool all);
// Slot count and idle time-out (seconds) as read at load.
int connectionCacheCapacity();
