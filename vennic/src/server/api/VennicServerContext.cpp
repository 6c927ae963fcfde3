#include "VennicServerContext.h"

#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

#include "VennicNodeServerAPI.h"
#include "loggerBase/CoMsg.h"
#include "rcApi/rcAttrStream.h"
#include "tcp/CoIoTcpDescriptor.h"

using namespace Vennic;

bool VennicEventListener::addSubject(int connection, const VennicNodeId& subject)
{
    std::set<int>& set = subjects_[subject];
    if (!set.insert(connection).second) {
        CO_MSG_ERROR("Connection '%d' already registered for '%s'", connection, subject.id());
        return false;
    }
    return true;
}

bool VennicEventListener::removeSubject(int connection, const VennicNodeId& subject)
{
    if (*subject.id() == '\0') {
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
    if (it->second.empty()) subjects_.erase(it);
    return true;
}

std::set<int> VennicEventListener::connectionsFor(const VennicNodeId& node) const
{
    auto it = subjects_.find(node);
    return it == subjects_.end() ? std::set<int>() : it->second;
}

void VennicEventListener::sendEvent(const VennicNodeEvent& event, const std::set<int>& connections)
{
    if (connections.empty()) return;
    static const bool debugEvents = std::getenv("TS_DEBUG_VENNIC_EVENTS") != nullptr;
    rcAttrStream stream;
    stream.addStringValue("NodeId", event.getNodeId().id());
    stream.addStringValue("Type", event.getType());
    stream.addStringValue("Details", event.getDetails().c_str());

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
    std::lock_guard<std::mutex> hold(registryLock_);
    listeners_.clear();
}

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
    std::string peer;
    connection->getPeerIP(peer);
    if (!access_.allows(peer.c_str())) {
        ++refused_;
        CO_MSG_WARNING("Refusing connection from %s: not an allowed client", peer.c_str());
        delete connection;
        return true;
    }
    return rcServerContext::handleConnection(connection);
}

bool VennicServerContext::callerKey(int port, Key& key) const
{
    Client* client = getCurrentClient();
    if (client == nullptr) return false;
    key = Key(client->getPeerAddress(), static_cast<unsigned>(port));
    return true;
}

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
        if (*subject.id() == '\0') return true;
        CO_MSG_WARNING("Event listener for '%s:%u' not found.", key.first.c_str(), key.second);
        return false;
    }
    bool ok = it->second->removeSubject(connection, subject);
    if (ok && !it->second->hasSubjects()) {
        CO_MSG_DEBUG("Removing Event listener for '%s:%u'", key.first.c_str(), key.second);
        listeners_.erase(it);
    }
    return ok;
}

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
    if (targets.size() == 1) {
        deliver(targets.front());
        return;
    }
    // Each listener on a thread of its own, so that a stuck one delays no
    // other; the event is delivered everywhere when this returns.
    std::vector<std::thread> threads;
    for (auto& target : targets) {
        try {
            threads.emplace_back(deliver, std::ref(target));
        } catch (...) {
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
