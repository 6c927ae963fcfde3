// VennicEventMonitor: the process's node event listener. A remote-call
// server on the first free port of 49152-65535, served by the thread
// "Vennic Event Monitor", on which daemons call "NodeEvent" addressed to a
// Connection's id. A Connection (one per attached server implementation)
// keeps the handlers per node, registers the first handler of a node at the
// daemon ("RegisterEvents") and renews its registrations whenever the
// client connection is (re)opened.
//
// Only peers at an address of a daemon that a Connection registered events
// with are accepted (the address called, or an address of that daemon's
// record); a local process on such an address is not told apart.
//
// Thread contract: program threads create and destroy Connections and
// register and withdraw handlers; the monitor thread runs the loop, the
// "NodeEvent" handler and every handleEvent, one event at a time. The
// remote-call registry is touched only on the monitor thread (or while it
// is not running): adding a Connection waits until the loop has taken it.
// _lock guards _connections and the pending registry changes; a
// Connection's _handlersLock guards its table. Lock order: _lock, then a
// _handlersLock. Handlers run with no lock held, over a copy of the node's
// list; a withdrawal or removal made from a program thread returns only
// once no handler of the Connection runs any more.
#pragma once

#include <atomic>
#include <condition_variable>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "VennicBaseClientAPI.h"
#include "VennicTypes.h"
#include "network/CoLastErrLogger.h"
#include "rcApi/rcServerContext.h"
#include "threads/CoMutex.h"
#include "threads/CoThread.h"

class VennicEventMonitor : private Vennic::rcServerContext {
public:
    class Connection : public Vennic::CoLastErrLogger {
    public:
        explicit Connection(VennicBaseClientAPI* client);
        virtual ~Connection();
        Connection(const Connection&) = delete;
        Connection& operator=(const Connection&) = delete;

        bool registerEventHandler(const VennicNodeId& node, VennicNodeEvent::Handler* handler);
        bool unregisterEventHandler(const VennicNodeId& node, VennicNodeEvent::Handler* handler);
        int getId() const { return _id; }
        void dispatch(const VennicNodeEvent& event);
        void reRegister();

        // The addresses of the daemon: the one called and those of its record.
        std::set<std::string> daemonAddresses() const;
        // A registration was ever sent from this Connection.
        bool hasRegistered() const { return _registered.load(); }

        class ConnectCallback : public VennicClientConnection::ConnectCallback {
        public:
            explicit ConnectCallback(Connection* owner) : _owner(owner) {}
            void onConnect() override { _owner->reRegister(); }

        private:
            Connection* _owner;
        };

    private:
        using HandlerList = std::list<VennicNodeEvent::Handler*>;

        int _id;
        VennicBaseClientAPI* _client;
        std::map<VennicNodeId, HandlerList> _handlers;
        Vennic::CoMutex _handlersLock;
        ConnectCallback* _connectCallback;
        std::atomic<bool> _registered{false};

        friend class VennicEventMonitor;
    };

    static VennicEventMonitor& getInstance();
    static void threadCB(void* monitor);

    void start();
    void stop();
    bool isRunning() const { return _thread != nullptr; }
    void addConnection(Connection* connection);
    void removeConnection(Connection* connection);
    // Not above 0 when no port could be bound.
    int getPort() { return isValid() ? rcServerContext::getPort() : -1; }
    using rcServerContext::isValid;

    // For the "NodeEvent" handler: delivers to the Connection with that id;
    // false when none holds it.
    bool deliver(int id, const VennicNodeEvent& event);

private:
    VennicEventMonitor();
    ~VennicEventMonitor() override;

    bool handleConnection(Vennic::CoIoTcpDescriptor* connection) override;
    // Brings the remote-call registry in line with _connections (monitor
    // thread, or while it is not running).
    void syncObjects();
    bool onMonitorThread() const;
    // Waits (off the monitor thread) until no handler runs.
    void waitForDispatch();
    void run();

    std::list<Connection*> _connections;
    Vennic::CoMutex _lock;
    std::atomic<bool> _stop{false};
    Vennic::CoThread* _thread = nullptr;
    std::atomic<unsigned long> _threadId{0};

    // Registry slots by id (monitor thread only); the remote-call object of
    // an id is its slot, which carries the id to the handler.
    std::map<int, std::unique_ptr<int>> _objects;
    // Sync and dispatch state, under _stateMutex.
    std::mutex _stateMutex;
    std::condition_variable _stateChanged;
    uint64_t _requested = 0;
    uint64_t _synced = 0;
    bool _dispatching = false;
};
