// VennicBaseServerAPI: the base remote calls every media-access daemon
// answers on its node port ("Ping", "QueryVersion", "Shutdown",
// "GetDaemonInfo", "GetDaemonList", the path translation calls and the
// node-event registrations), the daemon's event loop and the identity of
// the client being served. At most one object exists per process.
//
// Identity: the getters of the login record return what the client claims;
// getClientPeerAddress, getClientVerifiedUserName, getClientVerifiedUid and
// getClientPeerKind return what the remote-call layer verified for the
// connection. Nothing here treats the claimed name as a credential.
//
// Thread contract: the calls and the getters run on the loop thread, the
// getters also on the node calls' worker (VennicServerContext), where they
// read the caller the worker's call scope names; stop and the daemon
// record's getter and setter may be called from any thread; stopRunning
// too, and only it while the loop's thread may be ending.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <vector>

#include "VennicDaemonInfo.h"
#include "VennicServerContext.h"
#include "VennicTranslation.h"

class VennicBaseServerAPI {
public:
    VennicBaseServerAPI(VennicDaemonInfo& info, VennicServerContext& context);
    ~VennicBaseServerAPI();
    VennicBaseServerAPI(const VennicBaseServerAPI&) = delete;
    VennicBaseServerAPI& operator=(const VennicBaseServerAPI&) = delete;

    // The object, for the loop's thread and the calls it serves (another
    // thread uses stopRunning: the object may be gone once it is read).
    static VennicBaseServerAPI* getInstance();
    // Stops the object that exists now, from any thread, while it cannot
    // be destroyed; false when none exists.
    static bool stopRunning(bool wake);

    // The daemon's record, copied under its lock: the network monitor's
    // thread replaces it while the loop thread serves.
    VennicDaemonInfo getDaemonInfo() const;
    void setDaemonInfo(const VennicDaemonInfo& info);
    VennicServerContext& getContext() { return context_; }

    // Serves until stop was requested or no I/O handler is left.
    void run();
    // Called about once a second on the loop's thread by run().
    void setPeriodic(std::function<void()> periodic) { periodic_ = std::move(periodic); }
    bool isDone() const;
    // Sets the stop flag; with wake, wakes the blocked dispatch pass
    // through the context's cancel pipe.
    bool stop(bool wake);
    void ping() {}

    bool registerEvents(int port, int connection, const VennicNodeId& subject);
    bool unregisterEvents(int port, int connection, const VennicNodeId& subject);
    void sendNodeEvent(const VennicNodeEvent& event);

    // The login record of the client being served (claims).
    int getClientSerial() const;
    const char* getClientUserName() const;
    const char* getClientGroupName() const;
    const char* getClientProcessName() const;
    int getClientProcessId() const;
    const char* getClientIpAddr() const;
    const char* getClientHostName() const;
    const char* getClientHostUUID() const;

    // What the server verified about that client's connection.
    enum PeerKind { PEER_NONE = 0, PEER_LOCAL = 1, PEER_REMOTE = 2 };
    const char* getClientPeerAddress() const;
    // The name of the uid owning a loopback peer's socket; "" when unknown.
    const char* getClientVerifiedUserName() const;
    // False when no uid is known (a remote peer).
    bool getClientVerifiedUid(uid_t& uid) const;
    // Local: the peer address is one of this host's (verified or not: see
    // getClientVerifiedUid).
    PeerKind getClientPeerKind() const;

    // Path translation. Starts the service over the database file (an
    // empty path starts nothing); at most one service per process, stopped
    // when this object is destroyed.
    void startPathTranslationService(const std::string& path);
    // These raise "Service unavailable" while no service was started.
    void translatePaths(const std::list<std::string>& paths, std::list<std::string>& result,
                        const char* srcHost, const char* dstHost, int srcOs, int dstOs);
    void getTranslationGroups(std::vector<VennicTranslationGroupInfo>& out);
    void getHostTranslations(std::vector<VennicHostTranslation>& out);
    void getOsTypeTranslations(std::vector<VennicOsTypeTranslation>& out);

private:
    VennicDaemonInfo& info_;
    mutable std::mutex infoLock_;
    VennicServerContext& context_;
    std::atomic<bool> stopRequested_{false};
    std::function<void()> periodic_;
};
