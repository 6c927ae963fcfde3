/*
 * Keeps a remote-call channel to one daemon, opens it on demand, and shares such connections
 * through a process-wide cache. A call first connects if the channel is down, through discovery's
 * addresses or the id's own host and port, then runs the connect callbacks, then sends its
 * request; a failure is raised as an exception, after the disconnect callback if the call left the
 * channel closed. callLock_ covers connecting and calling, infoLock_ the daemon record,
 * callbacksLock_ the callback list. A Shared object holds one cache entry, so the cache must be
 * created before a Shared can yield a connection.
 */
#include "VennicClientConnection.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>

#include "VennicMulticastClient.h"
#include "loggerBase/CoMsg.h"
#include "osal/CoException.h"
#include "osal/EnvVar.h"
#include "rcApi/rcAttrStream.h"
#include "tcp/CoIoTcpDescriptor.h"
#include "tcp/CoPort.h"
#include "threads/CoLockGuard.h"

using Vennic::CoCache;
using Vennic::CoException;
using Vennic::CoLockGuard;

std::atomic<VennicClientConnection::DisconnectCallback> VennicClientConnection::disconnectCB_{nullptr};

namespace {

Vennic::EnvVar<bool> s_trace{"TS_VENNIC_TRACE", false};
Vennic::RegEnvVar<bool> s_regTrace(__FILE__, &s_trace);

[[noreturn]] void raiseText(const std::string& text)
{
    CO_RAISE(text.c_str(), "%s", "");
}

constexpr unsigned int kDefaultCallTimeoutMs = 60000;
constexpr unsigned long kMaxCallTimeoutS = 86400;

// The variable is in seconds and the result in milliseconds: "90" gives 90000. Unset or empty
// gives the default silently, an unusable text gives it with a warning. The upper limit keeps the
// product, at most 86400000, within an unsigned int.
unsigned int callTimeoutFromEnvironment()
{
    const char* text = std::getenv("QV_CALL_TIMEOUT");
    if (text == nullptr || *text == '\0') return kDefaultCallTimeoutMs;
    char* end = nullptr;
    errno = 0;
    const unsigned long seconds = std::strtoul(text, &end, 10);
    // strtoul accepts a minus sign and returns the negated value as unsigned, hence the separate
    // test for '-'. "30s" stops at the 's' and fails the test on *end; a number too large for the
    // type sets errno.
    if (errno != 0 || *end != '\0' || seconds < 1 || seconds > kMaxCallTimeoutS || *text == '-') {
        CO_MSG_WARNING("QV_CALL_TIMEOUT '%s' is not a number of seconds from 1 to %lu; 60 s are used", text,
                       kMaxCallTimeoutS);
        return kDefaultCallTimeoutMs;
    }
    return static_cast<unsigned int>(seconds * 1000);
}

// 0 means not determined yet; callTimeoutMs() then reads the environment once and stores the
// result here.
std::atomic<unsigned int> s_callTimeoutMs{0};

// Whole seconds are shown as such: 60000 reads "for 60 s", 1500 reads "for 1500 ms".
std::string silenceText(const std::string& address, unsigned int timeoutMs)
{
    char text[96];
    if (timeoutMs % 1000 == 0)
        std::snprintf(text, sizeof text, " for %u s", timeoutMs / 1000);
    else
        std::snprintf(text, sizeof text, " for %u ms", timeoutMs);
    return "No answer from " + address + text;
}

}  // namespace

// ---------------------------------------------------------------------------
// The connection

unsigned int VennicClientConnection::callTimeoutMs()
{
    unsigned int ms = s_callTimeoutMs.load();
    if (ms == 0) {
        ms = callTimeoutFromEnvironment();
        unsigned int unset = 0;
        // Several threads may get here together, or setCallTimeoutMs() may come in between. The
        // value stored first stands: a failed exchange loads it into unset, and it is returned in
        // place of this thread's own.
        if (!s_callTimeoutMs.compare_exchange_strong(unset, ms)) ms = unset;
    }
    return ms;
}

void VennicClientConnection::setCallTimeoutMs(unsigned int ms)
{
    // A stored 0 would count as unset and bring the environment's value back, so 0 becomes 1 ms.
    s_callTimeoutMs.store(ms > 0 ? ms : 1);
}

VennicClientConnection::VennicClientConnection(const VennicServerId& id, bool discovery)
    : serverId_(id),
      discovery_(discovery)
{
    rc_.setLimitOnSilence(true);
    // An id with a storage id stays as given. Otherwise an id that names neither database nor port
    // gets the default database, and a host that starts with a letter is replaced by its resolved
    // address. If resolving fails the name stays and is used for the connection as it is.
    if (*serverId_.getStorageId() == '\0') {
        if (*serverId_.getDatabase() == '\0' && serverId_.getPort() == 0 && *serverId_.getBadPort() == '\0')
            serverId_.setDatabase("ZOLTA");
        const char* host = serverId_.getHostName();
        if (std::isalpha(static_cast<unsigned char>(host[0]))) {
            std::string address;
            if (Vennic::CoIoTcpDescriptor::resolveHost(host, address)) serverId_.setHostName(address.c_str());
        }
    }
    // Until discovery or a remote call supplies more, the record says only what the id says;
    // getDaemonInfo(true) and the cache's matching work from it.
    daemonInfo_.setDatabase(serverId_.getDatabase());
    daemonInfo_.setIP(0, serverId_.getHostName());
    daemonInfo_.setStorageId(serverId_.getStorageId());
    daemonInfo_.setNodePort(serverId_.getPort());
}

VennicClientConnection::~VennicClientConnection() = default;

// One attempt at one address. On failure the reason is left as the error text of rc_, for
// connect() to read. address_ is kept because a later call that times out names it in its message.
bool VennicClientConnection::connectTo(const char* host, int port, unsigned int timeoutMs)
{
    VennicStr user = getCurrentUserName();
    address_ = std::string(host ? host : "") + ":" + std::to_string(port);
    if (rc_.connect(host, port, timeoutMs, user.c_str())) return true;
    if (rc_.hasTimedOut()) {
        rc_.setErrorText(silenceText(address_, timeoutMs));
    } else if (const std::string reply = rc_.foreignReply(); !reply.empty()) {
        // Another service answered: the queue manager's own port answers
        // with a three-digit code.
        const bool manager = reply.size() >= 4 && std::isdigit(static_cast<unsigned char>(reply[0])) &&
                             std::isdigit(static_cast<unsigned char>(reply[1])) &&
                             std::isdigit(static_cast<unsigned char>(reply[2])) && reply[3] == ' ';
        // A reply such as "220 ready" counts as the manager's, while "220-ready" does not, since
        // the fourth character must be a space. Any other reply is quoted, cut to 80 characters.
        rc_.setErrorText(manager ? "port " + std::to_string(port) + " is the manager's port; its node port is 7549"
                                 : "port " + std::to_string(port) + " answers another protocol (\"" +
                                       reply.substr(0, 80) + "\"), not a node server's");
    }
    return false;
}

// callMethod() calls this with callLock_ held. It returns with the channel open or raises; there
// is no silent failure.
void VennicClientConnection::connect(unsigned int timeoutMs)
{
    VennicDaemonInfo info;
    {
        CoLockGuard guard(infoLock_);
        // A new connection may find a changed daemon, so the record is marked stale and the next
        // getDaemonInfo(false) asks again. The work goes on with a copy, so infoLock_ is not held
        // during the slow network steps.
        daemonInfoStale_ = true;
        info = daemonInfo_;
    }
    // A port text that is out of range is refused before anything is sent.
    if (*serverId_.getBadPort() != '\0')
        raiseText(Vennic::portOutOfRangeText(std::strtoll(serverId_.getBadPort(), nullptr, 10)));
    const char* host = serverId_.getHostName();
    unsigned port = static_cast<unsigned>(serverId_.getPort());
    // An id that names a host and a port (and no storage id) says where the
    // daemon is: it is reached there, without waiting for discovery answers.
    // Only ids that discovery must complete ask it first.
    const bool direct = *serverId_.getStorageId() == '\0' && *host != '\0' && port != 0;
    // A direct id takes only what runningInstance() gives, which may be null, and uses it just to
    // report the successful connection through touchServer().
    VennicMulticastClient* discovery = !discovery_ ? nullptr
                                       : direct    ? VennicMulticastClient::runningInstance()
                                                   : VennicMulticastClient::getInstance();
    if (!direct && discovery != nullptr && discovery->resolve(info.getServerId(), info)) {
        {
            CoLockGuard guard(infoLock_);
            daemonInfo_ = info;
        }
        // The addresses are tried in order up to the first empty slot; the first that connects
        // ends the search.
        for (int i = 0; i < VennicDaemonInfo::MAX_IPS && *info.getIP(i) != '\0'; ++i) {
            const char* address = info.getIP(i);
            unsigned nodePort = static_cast<unsigned>(info.getNodePort());
            CO_MSG_DEBUG("Connecting to server '%s' / '%s' using '%s:%u'", info.getDisplayName(),
                         info.getStorageId(), address, nodePort);
            if (connectTo(address, info.getNodePort(), timeoutMs)) {
                CO_MSG_DEBUG("Connected to server '%s' / '%s' using '%s:%u'", info.getDisplayName(),
                             info.getStorageId(), address, nodePort);
                discovery->touchServer(info.getServerId());
                return;
            }
            std::string error = rc_.getErrorText();
            CO_MSG_DEBUG("Could not connect to server '%s' / '%s' using '%s:%u': %s", info.getDisplayName(),
                         info.getStorageId(), address, nodePort, error.c_str());
            // Silence or a stop ends the whole attempt. Going on would add up the waits, three
            // silent addresses at 60 s each making three minutes, and would ignore the thread that
            // asked for the stop.
            if (rc_.hasTimedOut() || rc_.wasStopped()) raiseText(error);
        }
        // No discovered address could be connected, so the entry is dropped and requested anew for
        // a later attempt. This attempt falls through to the host and port of the id, if it has
        // them.
        discovery->removeServer(info.getServerId());
        discovery->requestServer(info.getStorageId());
    }
    CO_MSG_DEBUG("Connecting to server [%s:%u] [%s] [%s]", host, port, serverId_.getDatabase(),
                 serverId_.getStorageId());
    if (*host == '\0' || port == 0) {
        // Nothing could ask for the daemon: say why and what mends it.
        if (discovery != nullptr && discovery->lastRequestUnsent())
            raiseText("Discovery could not send its request (no multicast route on any interface): add a "
                      "multicast route (ip route add 224.0.0.0/4 dev INTERFACE) or name the daemon by host "
                      "and node port (7549)");
        // Nothing refused: nothing was asked, or nothing answered.
        if (discovery != nullptr)
            raiseText(std::string(kNoDiscoveryAnswer) +
                      "; if the daemon runs, it may be stopped or its discovery port closed: name it by host and "
                      "node port (7549)");
        raiseText("No daemon to connect to: the id names no host and node port, and discovery is off");
    }
    if (connectTo(host, static_cast<int>(port), timeoutMs)) {
        CO_MSG_DEBUG("Connected to server [%s:%u] [%s] [%s]", host, port, serverId_.getDatabase(),
                     serverId_.getStorageId());
        if (discovery != nullptr) discovery->touchServer(serverId_);
        return;
    }
    std::string error = rc_.getErrorText();
    CO_MSG_DEBUG("Could not connect to server [%s:%u] [%s] [%s]: %s", host, port, serverId_.getDatabase(),
                 serverId_.getStorageId(), error.c_str());
    raiseText(error);
}

// A callback's own call may find the socket lost and connect again: the
// notification it would start is not nested (the callbacks lock is held)
// but made by the running one, which starts over with the first callback.
void VennicClientConnection::notifyConnectCallbacks()
{
    thread_local VennicClientConnection* notifying = nullptr;
    if (notifying == this) {
        notifyAgain_ = true;
        return;
    }
    // The thread may already be notifying for another connection: when a callback of A makes a
    // call that connects B, outer holds A while B is notified. Both ways out put it back.
    VennicClientConnection* outer = notifying;
    notifying = this;
    try {
        CoLockGuard guard(callbacksLock_);
        do {
            notifyAgain_ = false;
            for (ConnectCallback* cb : callbacks_) {
                // If a callback loses the connection the pass ends here, and the next successful
                // connect starts a new one.
                if (!rc_.isConnected()) break;
                cb->onConnect();
                if (notifyAgain_) break;
            }
        } while (notifyAgain_);
    } catch (...) {
        notifying = outer;
        throw;
    }
    notifying = outer;
}

// On success reply holds the answer; on failure it holds the error text that is raised. timeoutMs
// limits the connecting and the call each on its own.
void VennicClientConnection::callMethod(const char* method, const char* params, bool sync, std::string& reply,
                                        unsigned int timeoutMs)
{
    bool justConnected = false;
    {
        CoLockGuard guard(callLock_);
        if (!rc_.isConnected()) {
            connect(timeoutMs);
            justConnected = rc_.isConnected();
        }
    }
    // callLock_ has been let go by now because a callback may make calls of its own on this
    // connection. Calls of other threads can therefore be sent before the callbacks are done.
    if (justConnected) notifyConnectCallbacks();

    callLock_.lock();
    bool trace = s_trace.getValue();
    if (trace) CO_MSG_DEBUG("Calling %s(%s)", method, params);
    callsSent_.fetch_add(1);
    bool ok = rc_.call(0, method, params, sync, reply, timeoutMs);
    if (trace) CO_MSG_DEBUG("Finished %s() -> '%s'", method, reply.c_str());
    if (ok) {
        callLock_.unlock();
        return;
    }
    // A late answer must never be read as the answer to a later call.
    if (rc_.hasTimedOut()) {
        rc_.disconnect();
        reply = silenceText(address_, timeoutMs);
    }
    // Read while the lock is still held, since another thread may reconnect as soon as it is
    // released. The lock goes before the disconnect callback so that foreign code does not run
    // under it. A failed call that leaves the channel open raises without that callback.
    bool closed = !rc_.isConnected();
    callLock_.unlock();
    if (closed) {
        DisconnectCallback cb = disconnectCB_.load();
        if (cb != nullptr) cb(serverId_);
    }
    raiseText(reply);
}

// With cachedOnly the record is returned even when stale, and no remote call is made.
VennicDaemonInfo VennicClientConnection::getDaemonInfo(bool cachedOnly)
{
    {
        CoLockGuard guard(infoLock_);
        if (!daemonInfoStale_ || cachedOnly) return daemonInfo_;
    }
    std::string reply;
    // infoLock_ is not held here because callMethod() may connect, and connect() takes that lock
    // itself. Two threads that both find the record stale both ask, and the later answer stands.
    callMethod("GetDaemonInfo", "\"\"", true, reply, callTimeoutMs());
    Vennic::rcAttrStream stream(reply);
    VennicDaemonInfo fresh(stream);
    CoLockGuard guard(infoLock_);
    daemonInfo_ = fresh;
    daemonInfoStale_ = false;
    return daemonInfo_;
}

bool VennicClientConnection::isConnected()
{
    // This can wait as long as another thread's connect or call lasts, since both hold callLock_.
    CoLockGuard guard(callLock_);
    return rc_.isConnected();
}

void VennicClientConnection::abort(const char* reason)
{
    // Made without callLock_, because the call to be stopped is holding it.
    rc_.stop(reason);
}

void VennicClientConnection::forceDisconnect()
{
    // The stop comes before the lock: taken the other way round, this would wait until the running
    // call had ended by itself.
    rc_.stop(nullptr);
    CoLockGuard guard(callLock_);
    CO_MSG_DEBUG("Forced disconnect");
    rc_.disconnect();
}

void VennicClientConnection::addConnectCallback(ConnectCallback* cb)
{
    CoLockGuard guard(callbacksLock_);
    callbacks_.push_back(cb);
}

void VennicClientConnection::removeConnectCallback(ConnectCallback* cb)
{
    // Notifications run under this lock, so a removal from another thread returns only after a
    // running one has ended. One entry is removed per call: a callback added twice stays
    // registered once.
    CoLockGuard guard(callbacksLock_);
    for (auto it = callbacks_.begin(); it != callbacks_.end(); ++it) {
        if (*it == cb) {
            callbacks_.erase(it);
            return;
        }
    }
}

// ---------------------------------------------------------------------------
// The shared connection cache

namespace {

// Read once at load, before any thread starts.
const char* const CACHE_CAPACITY_ENV = std::getenv("VENNIC_SHARED_CONNECTIONS");
// Unset gives 16; a text that does not begin with a number gives 0.
const int CACHE_CAPACITY = CACHE_CAPACITY_ENV ? static_cast<int>(std::strtol(CACHE_CAPACITY_ENV, nullptr, 10)) : 16;
// In seconds; the constructor of the cache scales it.
const int64_t CACHE_TIMEOUT = 30;

// CoCache drives this class: match() tells whether an entry serves a key, and createEntry() makes
// a new one for an id.
class Connections : public CoCache {
public:
    class Key : public CoCache::Key {
    public:
        explicit Key(const VennicServerId& id) : id(id) {}
        VennicServerId id;
    };

    // Matches no entry: a scan with it only deletes expired idle entries.
    class CleanKey : public CoCache::Key {};

    class Entry : public CoCache::SharedEntry {
    public:
        // Creating an entry does not open the channel; the first call made through it does. A host
        // name may already be resolved here, though.
        explicit Entry(const VennicServerId& id) : name(id.toString()), connection(id)
        {
            CO_MSG_DEBUG("Creating shared connection '%p' to '%s'", static_cast<void*>(this), name.c_str());
        }
        ~Entry() override
        {
            CO_MSG_DEBUG("Releasing shared connection '%p' to '%s'", static_cast<void*>(this), name.c_str());
        }

        bool match(const CoCache::Key& key) const override
        {
            const auto* k = dynamic_cast<const Key*>(&key);
            if (k == nullptr) return false;
            try {
                // Only the cached record is compared, so looking through the entries makes no
                // remote calls, and what discovery or an earlier call has learnt about the daemon
                // counts too. An exception means no match.
                return connection.getDaemonInfo(true).matches(k->id);
            } catch (const std::exception& e) {
                CO_MSG_DEBUG("%s", e.what());
                return false;
            }
        }
        void incref() override
        {
            SharedEntry::incref();
            CO_MSG_DEBUG("Referencing shared connection '%p' to '%s' (%d)", static_cast<const void*>(this),
                         name.c_str(), users());
        }
        void decref() override
        {
            SharedEntry::decref();
            CO_MSG_DEBUG("Unreferencing shared connection '%p' to '%s' (%d)", static_cast<const void*>(this),
                         name.c_str(), users());
        }

        std::string name;
        // Mutable because match() is const while getDaemonInfo() is not.
        mutable VennicClientConnection connection;
    };

    // 30 s is passed as 30000000; a negative time-out would be passed as -1, unscaled.
    Connections() : CoCache(CACHE_CAPACITY, CACHE_TIMEOUT < 0 ? -1 : CACHE_TIMEOUT * 1000000, true) {}

    CoCache::Entry* createEntry(const CoCache::Key& key) override
    {
        const auto* k = dynamic_cast<const Key*>(&key);
        // A CleanKey ends here, so a cleaning scan adds no entry.
        if (k == nullptr) return nullptr;
        return new Entry(k->id);
    }
    // An entry is not handed over to another id, since its connection takes its id when
    // constructed.
    bool reuseEntry(CoCache::Entry*, const CoCache::Key&) override { return false; }
};

// Guarded by the library's start and stop, which one thread makes at a time.
std::atomic<Connections*> connections{nullptr};

}  // namespace

// Keeps the entry held for as long as the Shared object refers to it; reset() deletes this object
// to give the entry back.
class VennicClientConnection::Shared::Imp : public CoCache::EntryLockGuard {
public:
    Imp(CoCache& cache, Connections::Entry* entry) : EntryLockGuard(cache, entry), entry_(entry) {}
    VennicClientConnection* connection() const { return &entry_->connection; }

private:
    Connections::Entry* entry_;
};

VennicClientConnection::Shared::Shared(const VennicServerId& id)
{
    reset(&id);
}

VennicClientConnection::Shared::~Shared()
{
    reset(nullptr);
}

void VennicClientConnection::Shared::reset(const VennicServerId* id)
{
    // The old entry is given back before the new one is sought, so a full cache can use its slot.
    // imp_ is cleared at once because the raise below would otherwise leave it pointing at a
    // deleted object. Without an id or a cache the object stays empty and get() returns null.
    delete imp_;
    imp_ = nullptr;
    Connections* cache = connections.load();
    if (id == nullptr || cache == nullptr) return;
    Connections::Key key(*id);
    CoCache::Entry* entry = cache->acquire(key, true, true, true, 0);
    if (entry == nullptr) CO_RAISE("No free connection slot", "%s", id->toString());
    imp_ = new Imp(*cache, static_cast<Connections::Entry*>(entry));
}

VennicClientConnection* VennicClientConnection::Shared::get() const
{
    return imp_ ? imp_->connection() : nullptr;
}

void createConnectionCache()
{
    // A second call keeps the existing cache.
    if (connections.load() == nullptr) connections.store(new Connections());
}

void destroyConnectionCache()
{
    // The pointer becomes null before the cache is deleted, so a Shared made from then on finds no
    // cache and stays empty.
    delete connections.exchange(nullptr);
}

void purgeConnectionCache(bool all)
{
    Connections* cache = connections.load();
    if (cache == nullptr) return;
    if (all) {
        cache->clear(true);
    } else {
        Connections::CleanKey key;
        cache->acquire(key, false, true, false, 0);
    }
}

int connectionCacheCapacity()
{
    // A setting of 0, below 0 or without a number is reported as 1.
    return CACHE_CAPACITY < 1 ? 1 : CACHE_CAPACITY;
}
