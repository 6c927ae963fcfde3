// VennicServerContext: the remote-call context of a media-access daemon.
// On top of rcServerContext it admits only peers allowed by the daemon's
// [Security] AllowedClients (others are closed at accept, before any byte
// is read), holds the node port to the daemon's connection limits
// (VennicSessionLimits, shared with the frame port), asks
// the node server's acceptClient about every client that logged in, and
// keeps the clients that want node events and delivers those events.
//
// Event delivery works on a copy of the matching listeners taken under the
// registry lock, so registrations never wait for a listener; listeners are
// served side by side, each connecting and waiting at most 5 s for each
// call and sending one event at a time.
//
// Thread contract: everything but sendNodeEvent runs on the context's loop
// thread; sendNodeEvent may be called from any thread.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "VennicAccessList.h"
#include "VennicTypes.h"
#include "rcApi/rcAPI.h"
#include "rcApi/rcServerContext.h"

struct VennicClientDescription {
    VennicStr userName;
    VennicStr groupName;
    VennicStr hostName;
    VennicStr ipAddr;
    VennicStr processName;
    int processId = 0;
};

class VennicEventListener {
public:
    static constexpr unsigned DELIVERY_TIMEOUT_MS = 5000;

    VennicEventListener(const std::string& host, unsigned port) : host_(host), port_(port)
    {
        client_.setConnectTimeout(DELIVERY_TIMEOUT_MS / 1000);
    }

    bool addSubject(int connection, const VennicNodeId& subject);
    bool removeSubject(int connection, const VennicNodeId& subject);
    bool hasSubjects() const { return !subjects_.empty(); }
    // The connection numbers registered for the node, ascending.
    std::set<int> connectionsFor(const VennicNodeId& node) const;
    // Sends the event to each of the connections (called without the
    // registry lock).
    void sendEvent(const VennicNodeEvent& event, const std::set<int>& connections);

    const std::string& host() const { return host_; }
    unsigned port() const { return port_; }

private:
    std::string host_;
    unsigned port_;
    std::map<VennicNodeId, std::set<int>> subjects_;
    std::mutex sendLock_;  // one delivery at a time over the connection
    Vennic::rcAPI client_;
};

class VennicServerContext : public Vennic::rcServerContext {
public:
    VennicServerContext(int firstPort, int lastPort);
    ~VennicServerContext() override;

    // The admitted peers ([Security] AllowedClients); false keeps the list.
    bool setAllowedClients(const char* text) { return access_.parse(text); }

    bool onLogin(Vennic::rcConnectionInfo& login) override;
    bool handleConnection(Vennic::CoIoTcpDescriptor* connection) override;
    // Also posts the counts of the refusals of both ports.
    bool handleTimer() override;

    // Process per connection: the daemon's own arguments, which a
    // connection's process is started with, followed by
    // "-processSocketAsConnection", the connection's descriptor and the
    // daemon list file (or "none").
    void setArguments(int argc, char** argv);
    bool forkOnConnection() override;
    // Writes the daemons discovery knows into a fresh daemon list file.
    void preFork() override;
    void postFork(bool child) override { forkedChild_ = child; }
    // In the child of a fork: closes every other descriptor and starts the
    // program again on the connection; the child never returns to the
    // loop (it ends when the start fails or the peer is not admitted).
    bool handleSocket(int fd) override;
    const std::string& daemonListFile() const { return daemonListFile_; }

    bool registerEventListener(int port, int connection, const VennicNodeId& subject);
    bool unregisterEventListener(int port, int connection, const VennicNodeId& subject);
    void sendNodeEvent(const VennicNodeEvent& event);

    size_t listenerCount();
    // Connections closed because their peer is not admitted.
    unsigned refusedPeers() const { return refused_; }

private:
    using Key = std::pair<std::string, unsigned>;

    // The listener key of the client being served; false outside a call.
    bool callerKey(int port, Key& key) const;

    VennicAccessList access_;
    std::vector<std::string> arguments_;
    bool forkedChild_ = false;
    std::string daemonListFile_;
    std::mutex registryLock_;
    std::map<Key, std::shared_ptr<VennicEventListener>> listeners_;
    unsigned refused_ = 0;
};
