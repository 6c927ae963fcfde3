/*
 * Keeps this daemon's record in two forms, object and encoded stream, and uses it to announce the
 * daemon and answer discovery requests. setDaemonInfo replaces both forms under _daemonInfoLock
 * and then announces through resync. handleRequest compares incoming records with the object and
 * answers with the stream. Until a record with a storage id is set, requests are handled but
 * nothing is sent.
 */
#include "VennicMulticastServer.h"

#include <memory>

#include "VennicMulticastProtocol.h"
#include "loggerBase/CoMsg.h"
#include "osal/CoAssert.h"
#include "osal/CoException.h"
#include "threads/CoLockGuard.h"

using Vennic::CoException;
using Vennic::CoLockGuard;
using Vennic::rcAttrStream;
namespace P = VennicMulticastProtocol;

void VennicMulticastServer::createInstance(unsigned int port, const char* scope, unsigned int ttl, bool broadcast)
{
    CO_MSG_DEBUG("Starting Multicast Server [%u/%s ttl:%d broadcast:%s]", port, scope ? scope : "",
                 static_cast<int>(ttl), broadcast ? "yes" : "no");
    CoLockGuard guard(creationLock());
    auto* server = new VennicMulticastServer(port, scope, ttl, broadcast);
    publish(server);
}

VennicMulticastServer::VennicMulticastServer(unsigned int port, const char* scope, unsigned int ttl,
                                             bool broadcast)
    : VennicMulticastClient(port, scope, ttl), _broadcast(broadcast)
{
    // Started in the body, when all members are built: the discovery thread may enter
    // handleRequest at once, which uses the lock and the record.
    start(false);
    CO_ASSERT(isRunning());
}

VennicMulticastServer::~VennicMulticastServer()
{
    // The thread ends first because handleRequest uses members that are destroyed right after this
    // body.
    stopThread();
    if (_broadcast) {
        // An exception leaving a destructor would end the process, so a failed farewell is logged
        // instead.
        try {
            sendDaemonInfo(P::REMOVE_SERVER, nullptr, 0);
        } catch (const CoException& e) {
            CO_MSG_ERROR("Could not multicast shutdown: %s", e.what());
        }
    }
}

void VennicMulticastServer::sendDaemonInfo(int type, const char* host, unsigned int port)
{
    CoLockGuard guard(_daemonInfoLock);
    if (*_daemonInfo.getStorageId() == '\0') return;
    sendRequest(type, _daemonInfoStream, host, port);
}

void VennicMulticastServer::resync()
{
    if (_broadcast) {
        // The failure is caught here so that the base class's resync step still runs after it.
        try {
            sendDaemonInfo(P::DISCOVER_SERVERS, nullptr, 0);
        } catch (const CoException& e) {
            CO_MSG_WARNING("Could not broadcast presence: %s", e.what());
        }
    }
    VennicMulticastClient::resync();
}

void VennicMulticastServer::setDaemonInfo(const VennicDaemonInfo& given)
{
    // The record as it will go out: an announcement longer than a receiver
    // reads loses its last addresses here (with a warning), not silently at
    // every receiver.
    VennicDaemonInfo info = given;
    P::encodeDaemonInfo(P::DISCOVER_SERVERS_REPLY, info);
    std::unique_ptr<rcAttrStream> stream(info.toStream());
    {
        CoLockGuard guard(_daemonInfoLock);
        // An unchanged record ends the call here, so setting the same one again causes no extra
        // announcement.
        if (stream->str() == _daemonInfoStream.str()) return;
        _daemonInfoStream = stream->str();
        _daemonInfo = info;
    }
    addServer(info);
    bool local = true;
    // Local mode stays on while each listed address passes isLocal, and the first empty slot ends
    // a list. If the second metadata address fails, local turns false at i = 1 and the frame
    // address loop never runs its body. With no addresses at all it stays true.
    for (int i = 0; i < VennicDaemonInfo::MAX_IPS && *info.getIP(i) != '\0' && local; ++i)
        if (!VennicServerId::isLocal(info.getIP(i))) local = false;
    for (int i = 0; i < VennicDaemonInfo::MAX_IPS && *info.getFrameIP(i) != '\0' && local; ++i)
        if (!VennicServerId::isLocal(info.getFrameIP(i))) local = false;
    _localMode.store(local);
    if (verboseLevel() > 0) CO_MSG_DEBUG("Vennic Multicast: local mode %s", local ? "on" : "off");
    // _daemonInfoLock has to be free by now, since resync reaches sendDaemonInfo, which takes it.
    resync();
}

bool VennicMulticastServer::handleRequest(int type, const rcAttrStream& data, const Datagram& from)
{
    const char* address = from.address.c_str();
    VennicDaemonInfo info(data);
    bool reply = false;
    switch (type) {
    case P::DISCOVER_SERVERS_REPLY:
        if (!expected(type, from)) return true;
        completeDaemonInfo(info, address);
        if (believable(info, from)) addServer(info);
        break;
    case P::DISCOVER_SERVERS: {
        bool self;
        {
            CoLockGuard guard(_daemonInfoLock);
            self = info.isSameServer(_daemonInfo);
        }
        // Our own announcement coming back gets no answer. In local mode a sender elsewhere gets
        // none either, since the addresses we could give it are all local.
        reply = !self && (!_localMode.load() || isLocalHost(address));
        completeDaemonInfo(info, address);
        // An announcement is recorded when it is believed (our own too: a
        // forged one would replace our record); it is answered either way
        // (the answer says only who we are).
        if (expected(type, from) && believable(info, from)) addServer(info);
        break;
    }
    case P::FIND_SERVERS: {
        // A database name in the request decides alone, and the storage id is looked at only when
        // that name is empty. A request with neither matches every daemon.
        CoLockGuard guard(_daemonInfoLock);
        if (*info.getDatabase() != '\0')
            reply = std::string(info.getDatabase()) == _daemonInfo.getDatabase();
        else if (*info.getStorageId() != '\0')
            reply = std::string(info.getStorageId()) == _daemonInfo.getStorageId();
        else
            reply = true;
        break;
    }
    case P::REMOVE_SERVER: {
        CoLockGuard guard(_daemonInfoLock);
        // A removal that names this daemon while it still runs is answered with its record.
        reply = info.isSameServer(_daemonInfo);
        break;
    }
    default:
        return false;
    }
    if (reply && _broadcast) {
        if (verboseLevel() > 0)
            CO_MSG_DEBUG("Vennic Multicast: Replying to '%s' from '%s:%u'", P::getRequestTypeStr(type), address,
                         from.port);
        // From the socket the request came in on: its sender takes answers
        // only from the port it asked.
        CoLockGuard guard(_daemonInfoLock);
        // The guards taken inside the cases have been released, so the lock can be taken again
        // here.
        if (*_daemonInfo.getStorageId() != '\0') answer(from, _daemonInfoStream);
    }
    return true;
}
