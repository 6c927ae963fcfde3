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
// The calls named with runOffLoop (the node calls) run on the worker of a
// VennicCallQueue, never on the loop thread: each is queued under its
// caller's key (a local peer's verified uid; else the peer's address,
// within its network) and the keys take turns, so that one account's heavy
// calls (a stream's pieces, a whole stream) wait behind each other, not in
// front of another account's call, and a host's many addresses share one
// turn. Their answers are handed back to the loop thread, which
// writes them (deliverFinishedCalls). A call that the test given to
// runLongCallsBeside calls long (a big write, a whole stream) runs on the
// queue's second lane, beside the other accounts' calls: its cost is in
// the size of what it writes or reads, and another account's light call
// must not wait for it.
//
// Thread contract: everything but sendNodeEvent, the event registrations
// and the off-loop calls themselves runs on the context's loop thread;
// sendNodeEvent may be called from any thread; the registrations run on
// the loop thread or the worker (registryLock_ guards the listeners).
// finished_ is guarded by finishedLock_ (never held while calling out).
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "VennicAccessList.h"
#include "VennicCallQueue.h"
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

    // The method `name` runs off the loop from now on (before serving).
    void runOffLoop(const char* name);
    // The off-loop calls for which `isLong` (method name, argument text)
    // answers true run on the second lane, on `workers` workers (set before
    // serving; the server must bear such calls running beside its other
    // calls, and beside each other).
    using LongCallTest = std::function<bool(const std::string& method, std::string_view argument)>;
    void runLongCallsBeside(LongCallTest isLong, int workers = 1);
    bool takeCall(Client& client, const Vennic::rcMethod& method, void* object, Vennic::rcCommand& command) override;
    void callDropped(uint64_t id) override;
    // Writes the answers of the calls that ended off the loop (loop
    // thread; the worker wakes the loop for it).
    void deliverFinishedCalls();
    // Waits for the call being run off the loop and drops the others; none
    // runs afterwards (loop thread, once serving has ended).
    void stopCalls();
    // Queues `work` on the calls' worker under a key of its own, unless the
    // previous work so queued has not run yet (any thread); runs it here
    // when nothing runs off the loop.
    void runBesideCalls(std::function<void()> work);
    // The group and key an off-loop call of `client` is queued under: a
    // local peer's verified uid (one key); else the peer's network (IPv4
    // /24, IPv6 /64) and its address.
    static std::pair<std::string, std::string> callKey(const Client& client);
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

    struct Finished {
        uint64_t call;
        bool ok;
        std::string text;
    };
    std::set<std::string> offLoop_;
    LongCallTest isLong_;
    std::mutex finishedLock_;
    std::vector<Finished> finished_;
    // Maps the queue's ids to the calls' ids (loop thread only).
    std::map<uint64_t, uint64_t> queuedAs_;
    uint64_t lastCall_ = 0;
    std::atomic<bool> besideQueued_{false};
    // Last member: stopped first, before what its calls use.
    std::unique_ptr<VennicCallQueue> calls_;
};
