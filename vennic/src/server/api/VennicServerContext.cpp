/*
 * Runs a daemon's connections from accept to answer and spreads node events to the clients that
 * asked for them. A new connection passes the address list and the session limits before it
 * becomes a client, or, with one process per connection, a forked child replaces itself with a
 * fresh program on that socket. Calls named off-loop are queued with a snapshot of their caller,
 * run on a worker, and leave their results in a locked list that the loop thread empties into
 * replies. Event registrations are kept by caller address and port under one lock, which delivery
 * holds only while it picks its targets.
 */
#include "VennicServerContext.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <functional>
#include <thread>
#include <vector>

#include "VennicMulticastClient.h"
#include "VennicMulticastProtocol.h"
#include "VennicNodeServerAPI.h"
#include "VennicSessionLimits.h"
#include "osal/CoAssert.h"
#include "osal/CoUtil.h"
#include "loggerBase/CoMsg.h"
#include "rcApi/rcAttrStream.h"
#include "tcp/CoIoTcpDescriptor.h"

using namespace Vennic;

// One connection may register many nodes and one node many connections. A repeated pair changes
// nothing and answers false.
bool VennicEventListener::addSubject(int connection, const VennicNodeId& subject)
{
    std::set<int>& set = subjects_[subject];
    if (!set.insert(connection).second) {
        CO_MSG_ERROR("Connection '%d' already registered for '%s'", connection, subject.id());
        return false;
    }
    return true;
}

// An empty node id stands for all registrations of the connection, and then having none is still a
// success. For a named node, a missing registration is an error.
bool VennicEventListener::removeSubject(int connection, const VennicNodeId& subject)
{
    if (*subject.id() == '\0') {
        // The loop walks a copy because the nested calls may erase entries of subjects_, which
        // would invalidate an iterator into the map itself.
        const auto copy = subjects_;
        for (const auto& entry : copy)
            if (entry.second.count(connection) != 0 && !removeSubject(connection, entry.first)) return false;
        return true;
    }
    auto it = subjects_.find(subject);
    if (it == subjects_.end() || it->second.erase(connection) == 0) {
        CO_MSG_ERROR("Connection '%d' not registered for '%s'", connection, subject.id());
        return false;
    }
    // Dropping the emptied set keeps hasSubjects truthful; unregisterEventListener relies on it to
    // discard a listener that nobody uses.
    if (it->second.empty()) subjects_.erase(it);
    return true;
}

// Answers a copy, so the caller can let go of the registry lock and still use the numbers while
// registrations change.
std::set<int> VennicEventListener::connectionsFor(const VennicNodeId& node) const
{
    auto it = subjects_.find(node);
    return it == subjects_.end() ? std::set<int>() : it->second;
}

// The event is encoded once and the same text goes to each connection over one shared client link,
// which is opened on demand and kept for later events.
void VennicEventListener::sendEvent(const VennicNodeEvent& event, const std::set<int>& connections)
{
    if (connections.empty()) return;
    static const bool debugEvents = std::getenv("TS_DEBUG_VENNIC_EVENTS") != nullptr;
    rcAttrStream stream;
    stream.addStringValue("NodeId", event.getNodeId().id());
    stream.addStringValue("Type", event.getType());
    stream.addStringValue("Details", event.getDetails().c_str());

    // Held for the whole round, connecting included, so a second event for this listener waits
    // until the first has gone to its connections or been given up.
    std::lock_guard<std::mutex> hold(sendLock_);
    if (!client_.isConnected() && !client_.connect(host_.c_str(), static_cast<int>(port_), DELIVERY_TIMEOUT_MS)) {
        CO_MSG_WARNING("Could not connect to %s:%u: %s", host_.c_str(), port_, client_.getErrorText().c_str());
        return;
    }
    for (int connection : connections) {
        if (debugEvents)
            CO_MSG_DEBUG("Sending node event %s/%s [%s] to %d %s:%u", event.getNodeId().id(), event.getType(),
                         event.getDetails().c_str(), connection, host_.c_str(), port_);
        std::string reply;
        // A call that fails while the link stays up costs only this connection its event, and the
        // loop goes on. After a timeout or a lost link the remaining connections miss this event,
        // and the next event connects anew.
        if (!client_.call(connection, "NodeEvent", stream.c_str(), true, reply, DELIVERY_TIMEOUT_MS)) {
            CO_MSG_WARNING("Could not send node event to %d %s:%u: %s", connection, host_.c_str(), port_,
                           reply.c_str());
            // A late answer would be read as the next call's: start afresh.
            if (client_.hasTimedOut() || !client_.isConnected()) {
                client_.disconnect();
                return;
            }
        }
    }
}

VennicServerContext::VennicServerContext(int firstPort, int lastPort) : rcServerContext(firstPort, lastPort) {}

VennicServerContext::~VennicServerContext()
{
    calls_.reset();  // no call runs while the rest goes
    std::lock_guard<std::mutex> hold(registryLock_);
    listeners_.clear();
}

// Without a node server instance the login is accepted. An exception from acceptClient counts as a
// refusal and does not reach the loop.
bool VennicServerContext::onLogin(rcConnectionInfo& login)
{
    VennicClientDescription d;
    d.userName = login.getUserName();
    d.groupName = login.getGroupName();
    d.processName = login.getProcessName();
    d.processId = login.getProcessId();
    d.hostName = login.getHostName();
    d.ipAddr = login.getIpAddr();
    VennicNodeServerAPI* server = VennicNodeServerAPI::getInstance();
    if (server == nullptr) return true;
    try {
        return server->acceptClient(d);
    } catch (...) {
        return false;
    }
}

bool VennicServerContext::handleConnection(CoIoTcpDescriptor* connection)
{
    // One look-up of the peer for the share and the client; a peer that is
    // gone already (closed or reset before this) is dropped here, before
    // anything else is asked of it.
    CoTcpPeer tcp;
    if (!lookUpPeer(connection, tcp)) return true;
    std::string peer;
    connection->getPeerIP(peer);
    // The address list is asked before the session limits, so a peer it turns away never takes up
    // a session ticket.
    if (!access_.allows(peer.c_str())) {
        ++refused_;
        VennicSessionLimits::notAllowed("node port", peer);
        wakeForLogs(VennicSessionLimits::flushLogs());
        delete connection;
        return true;
    }
    VennicSessionLimits::Peer who;
    who.local = tcp.local;
    who.uidKnown = tcp.uidKnown;
    who.uid = tcp.uid;
    gSessionShare::Ticket session;
    if (!VennicSessionLimits::admit(connection->getDescriptor(), who, session)) {
        // The descriptor number is already closed and may have been reused, so the object must
        // forget it before its deletion could close it again.
        connection->setDescriptor(CoIoDescriptor::INVALID_ID);  // closed by the refusal
        delete connection;
        wakeForLogs(VennicSessionLimits::flushLogs());
        return true;
    }
    // The ticket moves into the client, which ties the counted session to that client instead of
    // to this function.
    addClient(connection, tcp)->holdSession(std::move(session));
    return true;
}

bool VennicServerContext::handleTimer()
{
    rcServerContext::handleTimer();
    wakeForLogs(VennicSessionLimits::flushLogs());
    return true;
}

// Keeps copies, because handleSocket later builds a new argument vector from them. The first must
// be a usable program path, since execv does not search PATH.
void VennicServerContext::setArguments(int argc, char** argv)
{
    arguments_.assign(argv, argv + argc);
}

// An exception from the plug-in means no fork: the connection is then served in this process.
bool VennicServerContext::forkOnConnection()
{
    VennicNodeServerAPI* server = VennicNodeServerAPI::getInstance();
    try {
        return server != nullptr && server->processPerConnection();
    } catch (...) {
        return false;
    }
}

// Prepares daemonListFile_ before the fork so that the child inherits its name. If discovery
// fails, the file is still made from whatever text there is; if the file cannot be created or
// fully written, the name becomes "none".
void VennicServerContext::preFork()
{
    std::list<VennicDaemonInfo> daemons;
    std::string text;
    try {
        VennicMulticastClient* discovery = VennicMulticastClient::getInstance();
        if (discovery != nullptr) discovery->findServers(&daemons, nullptr, nullptr, 0);
        VennicMulticastProtocol::writeDaemonList(daemons, text);
    } catch (const std::exception& e) {
        CO_MSG_WARNING("Daemon list for the connection's process: %s", e.what());
    }
    // mkostemp replaces the six X characters inside this string, so name holds the real path
    // afterwards.
    std::string name = std::string(getTempDir()) + "/vennicServers.XXXXXX";
    int fd = mkostemp(&name[0], O_CLOEXEC);
    if (fd < 0) {
        CO_MSG_ERROR("Failed creating daemon list file: %s", std::strerror(errno));
        daemonListFile_ = "none";
        return;
    }
    daemonListFile_ = name;
    size_t done = 0;
    // write may take only part of the text: of 100 bytes it may accept 60, and the next round then
    // sends the 40 from offset 60. An interrupted call is simply repeated.
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            CO_MSG_ERROR("Failed writing daemon list file %s: %s", name.c_str(), std::strerror(errno));
            daemonListFile_ = "none";
            break;
        }
        done += static_cast<size_t>(n);
    }
    ::close(fd);
}

bool VennicServerContext::handleSocket(int fd)
{
    if (!forkedChild_ || !forkOnConnection()) return rcServerContext::handleSocket(fd);
    // The child of a fork for this connection.
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    char host[INET6_ADDRSTRLEN] = "";
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) {
        if (peer.ss_family == AF_INET)
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&peer)->sin_addr, host, sizeof host);
        else if (peer.ss_family == AF_INET6)
            inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&peer)->sin6_addr, host, sizeof host);
    }
    // If the peer's address could not be read, host is still empty and the list judges the empty
    // string. _exit ends the child without running the exit handlers inherited from the parent.
    if (!access_.allows(host)) _exit(0);
    if (arguments_.empty()) {
        std::printf("Can't execve on client connection: %s.\n", "no argument vector");
        _exit(1);
    }
    // Descriptors 0 to 2 and the connection stay open; the others would otherwise leak from the
    // daemon into the new program.
    for (int d = 3, n = getdtablesize(); d <= n; ++d)
        if (d != fd) ::close(d);
    int flags = fcntl(fd, F_GETFD);
    // With close-on-exec still set, execv would close the very connection the new program is to
    // serve.
    if (flags >= 0) fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC);
    std::string fdText = fd > 0 ? std::to_string(fd) : std::string();
    std::vector<char*> argv;
    // The pointers lead into arguments_ and the local strings below, which must stay unchanged
    // until execv has copied them.
    for (std::string& a : arguments_) argv.push_back(&a[0]);
    std::string tail = "-processSocketAsConnection";
    argv.push_back(&tail[0]);
    argv.push_back(&fdText[0]);
    std::string list = daemonListFile_.empty() ? "none" : daemonListFile_;
    argv.push_back(&list[0]);
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // Reached only when execv failed, as a successful one does not return.
    std::printf("Can't execve on client connection: %s.\n", std::strerror(errno));
    std::fflush(stdout);
    _exit(1);
}

// On the worker the caller comes from the facts scoped around the call, on the loop thread from
// the current client. The address is the peer's own and only the port comes from the request, so a
// client cannot name another host as the target of events.
bool VennicServerContext::callerKey(int port, Key& key) const
{
    if (const CallerFacts* scoped = scopedCaller()) {
        key = Key(scoped->address, static_cast<unsigned>(port));
        return true;
    }
    Client* client = getCurrentClient();
    if (client == nullptr) return false;
    key = Key(client->getPeerAddress(), static_cast<unsigned>(port));
    return true;
}

// The first name creates the queue; until then takeCall leaves all calls to the loop. The name
// must equal the method's registered name exactly.
void VennicServerContext::runOffLoop(const char* name)
{
    offLoop_.insert(name);
    if (!calls_) calls_ = std::make_unique<VennicCallQueue>();
}

// Needs an earlier runOffLoop and an empty queue, because a queue with too few lanes or another
// worker count is replaced by a new one.
void VennicServerContext::runLongCallsBeside(LongCallTest isLong, int workers)
{
    CO_ASSERT(calls_ && calls_->queued() == 0);
    isLong_ = std::move(isLong);
    if (calls_->lanes() < 2 || calls_->longWorkers() != workers)
        calls_ = std::make_unique<VennicCallQueue>(2, workers);
}

namespace {
// The network of a peer address: IPv4 /24 (also when mapped into IPv6),
// IPv6 /64; the address itself when it reads as neither.
std::string networkOf(const std::string& address)
{
    in6_addr six{};
    in_addr four{};
    if (inet_pton(AF_INET6, address.c_str(), &six) == 1) {
        if (IN6_IS_ADDR_V4MAPPED(&six)) {
            // A mapped address carries its IPv4 part in the last four of its 16 bytes.
            std::memcpy(&four, six.s6_addr + 12, 4);
        } else {
            std::memset(six.s6_addr + 8, 0, 8);
            char text[INET6_ADDRSTRLEN] = "";
            inet_ntop(AF_INET6, &six, text, sizeof text);
            return std::string(text) + "/64";
        }
    } else if (inet_pton(AF_INET, address.c_str(), &four) != 1) {
        return address;
    }
    // The address is in network byte order, so byte 3 is the last octet whatever the machine's
    // byte order.
    reinterpret_cast<unsigned char*>(&four)[3] = 0;
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &four, text, sizeof text);
    return std::string(text) + "/24";
}
}  // namespace

std::pair<std::string, std::string> VennicServerContext::callKey(const Client& client)
{
    if (client.isPeerLocal() && client.isPeerUidKnown())
        return {"uid " + std::to_string(client.getPeerUid()), ""};
    return {"network " + networkOf(client.getPeerAddress()), client.getPeerAddress()};
}

// False leaves the call to be run by the caller's usual path. Once true, the argument has been
// taken out of the command and the answer comes through deliverFinishedCalls.
bool VennicServerContext::takeCall(Client& client, const rcMethod& method, void* object, rcCommand& command)
{
    if (!calls_ || offLoop_.count(method.getName()) == 0) return false;
    CO_ASSERT(!calls_->onWorker());
    const uint64_t call = ++lastCall_;
    // A copy of the facts, because the client may be gone before its call gets its turn.
    auto facts = std::make_shared<const CallerFacts>(callerFacts(client));
    // The argument's block goes to the call as it is, not copied; the call
    // frees it once its parameters are made (rcMethod::invoke).
    size_t length = 0;
    // The shared_ptr around the unique_ptr makes the lambda copyable while the block keeps a
    // single owner that can free it early.
    auto argument = std::make_shared<std::unique_ptr<char, void (*)(void*)>>(
        command.argument.text.release(length), std::free);
    // This view is only for the test below: once the call is queued, a worker may free the block
    // at any moment.
    const std::string_view text(argument->get(), std::strlen(argument->get()));
    const rcMethod* run = &method;  // registered methods stay put
    const auto key = callKey(client);
    const int lane = isLong_ && isLong_(method.getName(), text) ? 1 : 0;
    const uint64_t queued = calls_->add(key.first, key.second, [this, call, facts, argument, run, object] {
        Finished done{call, false, std::string()};
        {
            CallScope scope(*facts);
            done.ok = run->invoke(object, argument->get(), [&] { argument->reset(); }, done.text);
        }
        {
            std::lock_guard<std::mutex> hold(finishedLock_);
            finished_.push_back(std::move(done));
        }
        // Comes after the result is in the list and the lock is released, so the woken loop finds
        // the result.
        cancelCallIOHandler();
    }, lane);
    // The call may already have ended on the worker, yet this entry cannot come too late: results
    // are delivered on this same thread, after this method returns.
    queuedAs_[call] = queued;
    client.awaitCall(call, !command.isAsync());
    return true;
}

// The map leads from the call's id to the queue's id. An unknown id means the call was already
// delivered or dropped, and nothing is done.
void VennicServerContext::callDropped(uint64_t id)
{
    auto it = queuedAs_.find(id);
    if (it == queuedAs_.end()) return;
    if (calls_) calls_->cancel(it->second);
    queuedAs_.erase(it);
}

void VennicServerContext::deliverFinishedCalls()
{
    CO_ASSERT(!calls_ || !calls_->onWorker());
    std::vector<Finished> done;
    {
        std::lock_guard<std::mutex> hold(finishedLock_);
        // Swapping empties the list in one short step, so workers can add results while the
        // answers are being written.
        done.swap(finished_);
    }
    for (Finished& f : done) {
        queuedAs_.erase(f.call);
        finishCall(f.call, f.ok, f.text);
        // The answer is in the connection's reply now.
        std::string().swap(f.text);
    }
}

void VennicServerContext::runBesideCalls(std::function<void()> work)
{
    if (!calls_) {
        work();
        return;
    }
    // While one work is waiting, a further one is discarded, not queued: three requests in a row
    // give one run, of the first. Callers must therefore pass work that also covers the later
    // requests.
    if (besideQueued_.exchange(true)) return;
    calls_->add("", "", [this, work] {
        // Cleared before the work runs, so a request made during the run queues another run
        // instead of being lost.
        besideQueued_.store(false);
        work();
    });
}

// The queue goes first, since a running call may still add a result; the results left are then
// discarded unanswered. Afterwards takeCall declines and runBesideCalls works in place.
void VennicServerContext::stopCalls()
{
    calls_.reset();
    std::lock_guard<std::mutex> hold(finishedLock_);
    finished_.clear();
}

// Connections from the same address that name the same port share one listener, and so one link
// for their events.
bool VennicServerContext::registerEventListener(int port, int connection, const VennicNodeId& subject)
{
    std::lock_guard<std::mutex> hold(registryLock_);
    Key key;
    if (!callerKey(port, key)) return false;
    auto it = listeners_.find(key);
    if (it == listeners_.end()) {
        CO_MSG_DEBUG("Adding Event listener for '%s:%u'", key.first.c_str(), key.second);
        it = listeners_.emplace(key, std::make_shared<VennicEventListener>(key.first, key.second)).first;
    }
    return it->second->addSubject(connection, subject);
}

bool VennicServerContext::unregisterEventListener(int port, int connection, const VennicNodeId& subject)
{
    std::lock_guard<std::mutex> hold(registryLock_);
    Key key;
    if (!callerKey(port, key)) return false;
    auto it = listeners_.find(key);
    if (it == listeners_.end()) {
        // Removing all registrations where none exist is a success; only a named node is reported
        // as not found.
        if (*subject.id() == '\0') return true;
        CO_MSG_WARNING("Event listener for '%s:%u' not found.", key.first.c_str(), key.second);
        return false;
    }
    bool ok = it->second->removeSubject(connection, subject);
    if (ok && !it->second->hasSubjects()) {
        CO_MSG_DEBUG("Removing Event listener for '%s:%u'", key.first.c_str(), key.second);
        // A delivery under way holds its own shared_ptr, so the listener lives on until that
        // delivery is done.
        listeners_.erase(it);
    }
    return ok;
}

// Blocks until delivery has been tried at all the targets. A client that registers after the
// targets were collected does not get this event.
void VennicServerContext::sendNodeEvent(const VennicNodeEvent& event)
{
    std::vector<std::pair<std::shared_ptr<VennicEventListener>, std::set<int>>> targets;
    {
        std::lock_guard<std::mutex> hold(registryLock_);
        for (auto& entry : listeners_) {
            std::set<int> connections = entry.second->connectionsFor(event.getNodeId());
            if (!connections.empty()) targets.emplace_back(entry.second, std::move(connections));
        }
    }
    auto deliver = [&event](std::pair<std::shared_ptr<VennicEventListener>, std::set<int>>& target) {
        try {
            target.first->sendEvent(event, target.second);
        } catch (...) {
            // One listener's failure does not keep the event from the others.
        }
    };
    // A single target is served on the calling thread, which saves starting one.
    if (targets.size() == 1) {
        deliver(targets.front());
        return;
    }
    // Each listener on a thread of its own, so that a stuck one delays no
    // other; the event is delivered everywhere when this returns.
    std::vector<std::thread> threads;
    for (auto& target : targets) {
        try {
            // The threads refer to event and targets on this stack, so targets must not change
            // from here on and the joins below must come before the return.
            threads.emplace_back(deliver, std::ref(target));
        } catch (...) {
            // If no thread can be started, the event is delivered right here, at the cost of
            // delaying the targets that follow.
            deliver(target);
        }
    }
    for (std::thread& t : threads) t.join();
}

size_t VennicServerContext::listenerCount()
{
    std::lock_guard<std::mutex> hold(registryLock_);
    return listeners_.size();
}
