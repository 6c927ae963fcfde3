/*
 * Receives "NodeEvent" calls from daemons on a listening port of this process and passes each
 * event to the handlers registered for its node. A Connection gets a number, which the daemon is
 * given at registration and sends back as object id; deliver() uses it to find the Connection
 * again. The loop thread keeps the registered object ids in step with the list of Connections, and
 * tickets (_requested, _synced) tell other threads when it has caught up. Locks are taken in the
 * order _lock, a Connection's _handlersLock, _stateMutex, and handlers run with none of them held.
 */
#include "VennicEventMonitor.h"

#include <pthread.h>

#include <atomic>

#include "loggerBase/CoMsg.h"
#include "osal/CoAssert.h"
#include "rcApi/rcAttrStream.h"
#include "rcApi/rcMethod.h"
#include "rcApi/rcParam.h"
#include "tcp/CoIoTcpDescriptor.h"
#include "threads/CoLockGuard.h"
#include "threads/CoThreadMgr.h"

using Vennic::CoLockGuard;

namespace {

// Connection ids are on the wire (the remote-call object id): 1, 2, 3, ...
std::atomic<int> nextConnectionId{1};

// The range for dynamic and private ports. If no port in it can be had, isValid() is what
// registerEventHandler() checks before it asks a daemon for events.
constexpr int kFirstPort = 49152;
constexpr int kLastPort = 65535;

const Vennic::rcParam::Decl nodeEventParams[2] = {{&Vennic::rcParamString::TYPE, "stream"}, {nullptr, nullptr}};

// The object is just the number stored by syncObjects(), not a Connection, so a call that comes
// late cannot reach a destroyed one: deliver() looks the number up and reports it as unknown. A
// call without parameters is read as an empty stream and fails on the missing 'NodeId'.
bool receiveNodeEvent(void* object, const Vennic::rcMethod& method, const Vennic::rcParam::Array& params,
                      Vennic::rcParam&)
{
    // Object id 0 carries no Connection.
    if (object == nullptr) {
        method.setErrorText("Invalid Object: 0");
        return false;
    }
    int id = *static_cast<int*>(object);
    Vennic::rcAttrStream stream(params.size() > 0 ? params[0].toStr() : std::string());
    std::string values[3];
    static const char* const names[3] = {"NodeId", "Type", "Details"};
    for (int i = 0; i < 3; ++i) {
        if (!stream.getStringValue(names[i], values[i])) {
            method.setErrorText(std::string("Missing '") + names[i] + "' parameter");
            return false;
        }
    }
    VennicNodeEvent event(VennicNodeId(values[0].c_str()), values[1].c_str(), VennicDictionary(values[2].c_str()));
    if (!VennicEventMonitor::getInstance().deliver(id, event)) {
        method.setErrorText("Invalid Object: " + std::to_string(id));
        return false;
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// The monitor

VennicEventMonitor& VennicEventMonitor::getInstance()
{
    static VennicEventMonitor monitor;
    return monitor;
}

VennicEventMonitor::VennicEventMonitor() : rcServerContext(kFirstPort, kLastPort)
{
    registerMethod(Vennic::rcMethod(this, "NodeEvent", &receiveNodeEvent, &Vennic::rcParamString::TYPE,
                                    nodeEventParams, false));
}

VennicEventMonitor::~VennicEventMonitor()
{
    stop();
}

void VennicEventMonitor::threadCB(void* monitor)
{
    CO_ASSERT(monitor != nullptr);
    static_cast<VennicEventMonitor*>(monitor)->run();
}

// Each pass syncs before it waits for input, so a thread that queues a change and then calls
// cancelCallIOHandler() gets its ids registered on the next pass. _threadId lets code running in a
// handler recognise that it must not wait for this loop.
void VennicEventMonitor::run()
{
    // A monitor started again runs its loop on the new thread.
    adoptLoop();
    _threadId.store(static_cast<unsigned long>(pthread_self()));
    while (!_stop.load()) {
        syncObjects();
        callIOHandler(true, 0);
    }
    _threadId.store(0);
}

bool VennicEventMonitor::onMonitorThread() const
{
    return _threadId.load() == static_cast<unsigned long>(pthread_self());
}

// Does nothing when already running. The stop flag is cleared before the thread exists, or run()
// could end at once, and the first sync can run on the caller's thread because no loop is using
// the objects yet.
void VennicEventMonitor::start()
{
    if (_thread != nullptr) return;
    _stop.store(false);
    syncObjects();
    _thread = &Vennic::CoThreadMgr::createThread("Vennic Event Monitor", &VennicEventMonitor::threadCB, this, true);
}

// The flag is set before the wake-up so that the woken loop sees it and ends. Must not be called
// from a handler, since the monitor thread would then wait for its own end. start() may follow
// later.
void VennicEventMonitor::stop()
{
    if (_thread == nullptr) return;
    _stop.store(true);
    cancelCallIOHandler();
    _thread->wait();
    delete _thread;
    _thread = nullptr;
    // Wake whoever waits for a sync that the loop will not make now.
    syncObjects();
}

// Brings the registered objects in line with _connections. Runs on the monitor thread, or on the
// caller's while no thread exists, because _objects has no lock.
void VennicEventMonitor::syncObjects()
{
    uint64_t requested;
    std::set<int> wanted;
    {
        // The ids and the ticket are read under one hold of _lock, so the ticket covers exactly
        // these ids. If a Connection raises _requested from 3 to 4 after this block, _synced
        // becomes 3 below and its owner waits for the next pass.
        CoLockGuard guard(_lock);
        for (Connection* c : _connections) wanted.insert(c->getId());
        std::lock_guard<std::mutex> g(_stateMutex);
        requested = _requested;
    }
    for (auto it = _objects.begin(); it != _objects.end();) {
        if (wanted.count(it->first) == 0) {
            // Unregister first: erasing the entry frees the number that the registered object
            // points to.
            if (!unregisterObject(it->first)) CO_MSG_WARNING("Could not unregister connection '%d'", it->first);
            it = _objects.erase(it);
        } else {
            ++it;
        }
    }
    for (int id : wanted) {
        if (_objects.count(id) != 0) continue;
        // The number lives on the heap so that its address stays valid while registered; _objects
        // owns it.
        std::unique_ptr<int> slot(new int(id));
        // An id that fails here stays out of _objects and is tried again at the next sync, but the
        // thread waiting for it is released all the same.
        if (!registerObject(id, slot.get())) {
            CO_MSG_WARNING("Could not register connection '%d'", id);
            continue;
        }
        _objects[id] = std::move(slot);
    }
    std::lock_guard<std::mutex> g(_stateMutex);
    if (_synced < requested) _synced = requested;
    _stateChanged.notify_all();
}

// Returns after a sync has covered the new Connection, so its id can be given to a daemon. On the
// monitor thread it syncs directly, as waiting there would block the loop it waits for.
void VennicEventMonitor::addConnection(Connection* connection)
{
    CO_ASSERT(connection != nullptr);
    uint64_t ticket;
    {
        CoLockGuard guard(_lock);
        _connections.push_back(connection);
        std::lock_guard<std::mutex> g(_stateMutex);
        ticket = ++_requested;
    }
    if (_thread == nullptr || onMonitorThread()) {
        syncObjects();
        return;
    }
    // The daemon may call as soon as it is told of the id: the loop takes
    // the id first.
    cancelCallIOHandler();
    std::unique_lock<std::mutex> g(_stateMutex);
    _stateChanged.wait(g, [&] { return _synced >= ticket || _thread == nullptr; });
}

// Once the entry is erased under _lock, deliver() no longer finds the Connection; the wait at the
// end covers a delivery that found it earlier. Unregistering the object id is left to the loop and
// not waited for.
void VennicEventMonitor::removeConnection(Connection* connection)
{
    CO_ASSERT(connection != nullptr);
    bool listed = false;
    {
        CoLockGuard guard(_lock);
        for (auto it = _connections.begin(); it != _connections.end(); ++it) {
            if (*it == connection) {
                _connections.erase(it);
                listed = true;
                break;
            }
        }
        if (listed) {
            std::lock_guard<std::mutex> g(_stateMutex);
            ++_requested;
        }
    }
    if (!listed) return;
    if (_thread == nullptr || onMonitorThread()) {
        syncObjects();
        return;
    }
    cancelCallIOHandler();
    waitForDispatch();
}

// Waits for whatever delivery is running, also one for another Connection, so the caller must not
// hold a lock that a handler may need. On the monitor thread it returns at once: a handler would
// otherwise wait for itself.
void VennicEventMonitor::waitForDispatch()
{
    if (onMonitorThread()) return;
    std::unique_lock<std::mutex> g(_stateMutex);
    _stateChanged.wait(g, [&] { return !_dispatching; });
}

// Gives false just for an unknown id; an event for a node without handlers is dropped and still
// counts as delivered.
bool VennicEventMonitor::deliver(int id, const VennicNodeEvent& event)
{
    std::vector<VennicNodeEvent::Handler*> handlers;
    {
        CoLockGuard guard(_lock);
        Connection* target = nullptr;
        for (Connection* c : _connections)
            if (c->getId() == id) target = c;
        if (target == nullptr) return false;
        CoLockGuard handlersGuard(target->_handlersLock);
        auto it = target->_handlers.find(event.getNodeId());
        if (it != target->_handlers.end()) handlers.assign(it->second.begin(), it->second.end());
        std::lock_guard<std::mutex> g(_stateMutex);
        // Raised while _lock and _handlersLock are still held: whoever removes a handler or
        // Connection after the copy was made finds the flag set and waits.
        _dispatching = true;
    }
    // Works on the copy without locks, so a handler may register or unregister. A standard
    // exception is logged and the remaining handlers still get the event.
    for (VennicNodeEvent::Handler* h : handlers) {
        try {
            h->handleEvent(event);
        } catch (const std::exception& e) {
            CO_MSG_ERROR("Node event handler failed: %s", e.what());
        }
    }
    std::lock_guard<std::mutex> g(_stateMutex);
    _dispatching = false;
    _stateChanged.notify_all();
    return true;
}

// Accepts a peer only if its address belongs to the daemon of a Connection that has begun to
// register. A refused descriptor is deleted here; an accepted one goes on to the base class.
bool VennicEventMonitor::handleConnection(Vennic::CoIoTcpDescriptor* connection)
{
    // Stays empty if the peer's address cannot be read, which matches nothing because
    // daemonAddresses() removes the empty text.
    std::string peer;
    connection->getPeerIP(peer);
    // IPv4 peers may show as IPv4-mapped IPv6 addresses.
    if (peer.rfind("::ffff:", 0) == 0 && peer.find('.') != std::string::npos) peer = peer.substr(7);
    bool allowed = false;
    {
        CoLockGuard guard(_lock);
        for (Connection* c : _connections) {
            if (!c->hasRegistered()) continue;
            if (c->daemonAddresses().count(peer) != 0) {
                allowed = true;
                break;
            }
        }
    }
    if (!allowed) {
        CO_MSG_WARNING("Refused node event connection from '%s': no daemon registered there", peer.c_str());
        delete connection;
        return true;
    }
    return rcServerContext::handleConnection(connection);
}

// ---------------------------------------------------------------------------
// Connections

VennicEventMonitor::Connection::Connection(VennicBaseClientAPI* client)
    : _id(nextConnectionId.fetch_add(1)),
      _client(client),
      _connectCallback(new ConnectCallback(this))
{
    // The callback is in place before the id is announced; addConnection() comes last and returns
    // once the id has been through a sync.
    _client->addConnectCallback(_connectCallback);
    VennicEventMonitor::getInstance().addConnection(this);
}

// The order matters: the daemon is told to stop sending, then the handlers are dropped, then
// removeConnection() waits out a running delivery, and only then is the callback removed and
// deleted. A failed remote call is just logged. Without an earlier registration no remote call is
// made.
VennicEventMonitor::Connection::~Connection()
{
    VennicEventMonitor& monitor = VennicEventMonitor::getInstance();
    if (_registered.load() && !_client->UnregisterEvents(monitor.getPort(), _id, VennicNodeId()))
        CO_MSG_DEBUG("%s", _client->lastError().c_str());
    {
        CoLockGuard guard(_handlersLock);
        _handlers.clear();
    }
    monitor.removeConnection(this);
    _client->removeConnectCallback(_connectCallback);
    delete _connectCallback;
}

std::set<std::string> VennicEventMonitor::Connection::daemonAddresses() const
{
    std::set<std::string> out;
    VennicClientConnection* c = _client->getConnection();
    out.insert(c->getServerId().getHostName());
    // Takes the record as cached, since handleConnection() calls this with _lock held and a remote
    // call would hold up the other users of that lock.
    VennicDaemonInfo info = c->getDaemonInfo(true);
    for (int i = 0; i < VennicDaemonInfo::MAX_IPS; ++i) {
        if (*info.getIP(i) != '\0') out.insert(info.getIP(i));
        if (*info.getFrameIP(i) != '\0') out.insert(info.getFrameIP(i));
    }
    out.erase("");
    return out;
}

// Only the first handler of a node costs a remote call; later ones join its list. A handler
// registered twice is listed twice and called twice for each event.
bool VennicEventMonitor::Connection::registerEventHandler(const VennicNodeId& node, VennicNodeEvent::Handler* handler)
{
    CO_ASSERT(handler != nullptr);
    {
        CoLockGuard guard(_handlersLock);
        auto it = _handlers.find(node);
        if (it != _handlers.end()) {
            it->second.push_back(handler);
            return true;
        }
    }
    VennicEventMonitor& monitor = VennicEventMonitor::getInstance();
    if (!monitor.isValid()) {
        CO_LAST_ERROR(*this, "Node event monitor has no listening port: events cannot be received");
        return false;
    }
    // Set before the remote call because the daemon may connect back before that call returns, and
    // handleConnection() refuses peers without a registered Connection. It stays set if the call
    // fails.
    _registered.store(true);
    // Called without _handlersLock, which deliver() needs while this call waits for the daemon.
    // The handler is listed after success, so events arriving earlier do not reach it.
    if (!_client->RegisterEvents(monitor.getPort(), _id, node)) {
        CO_LAST_ERROR(*this, "%s", _client->lastError().c_str());
        return false;
    }
    CoLockGuard guard(_handlersLock);
    _handlers[node].push_back(handler);
    return true;
}

// Removes one entry of the handler and tells the daemon when it was the node's last. An unknown
// node or handler gives false without an error text.
bool VennicEventMonitor::Connection::unregisterEventHandler(const VennicNodeId& node,
                                                            VennicNodeEvent::Handler* handler)
{
    CO_ASSERT(handler != nullptr);
    VennicEventMonitor& monitor = VennicEventMonitor::getInstance();
    bool last;
    {
        CoLockGuard guard(_handlersLock);
        auto it = _handlers.find(node);
        if (it == _handlers.end()) return false;
        HandlerList& list = it->second;
        auto h = list.begin();
        while (h != list.end() && *h != handler) ++h;
        if (h == list.end()) return false;
        list.erase(h);
        last = list.empty();
    }
    bool ok = true;
    if (last) {
        ok = _client->UnregisterEvents(monitor.getPort(), _id, node);
        if (ok) {
            CoLockGuard guard(_handlersLock);
            // Looked up anew because the lock was released for the remote call; a list that has
            // gained a handler since is kept.
            auto it = _handlers.find(node);
            if (it != _handlers.end() && it->second.empty()) _handlers.erase(it);
        } else {
            // The node stays with an empty list: a later registration adds
            // its handler without a remote call.
            CO_LAST_ERROR(*this, "%s", _client->lastError().c_str());
        }
    }
    // The handler may be deleted once this returns.
    monitor.waitForDispatch();
    // False at this point means that the remote call failed; the handler is out of the list in
    // either case.
    return ok;
}

// Takes an event raised inside this process along the same path as a received one; the result is
// ignored.
void VennicEventMonitor::Connection::dispatch(const VennicNodeEvent& event)
{
    VennicEventMonitor::getInstance().deliver(_id, event);
}

// Drops what the daemon holds for this id, then registers each known node again. The first result
// is ignored, as a restarted daemon may know nothing of the id. The nodes are copied so that no
// lock is held during the remote calls.
void VennicEventMonitor::Connection::reRegister()
{
    VennicEventMonitor& monitor = VennicEventMonitor::getInstance();
    int port = monitor.getPort();
    _client->UnregisterEvents(port, _id, VennicNodeId());
    std::vector<VennicNodeId> nodes;
    {
        CoLockGuard guard(_handlersLock);
        for (const auto& entry : _handlers) nodes.push_back(entry.first);
    }
    for (const VennicNodeId& node : nodes) {
        // Stops when the connection is lost: a further call would connect again and run the
        // connect callbacks once more. Nodes not reached stay in _handlers for a later round.
        if (!_client->isConnected()) break;
        if (!_client->RegisterEvents(port, _id, node)) CO_MSG_ERROR("%s", _client->lastError().c_str());
    }
}
