/*
 * Exposes the base services of a daemon as remotely callable methods and runs the loop that serves
 * them. The constructor publishes the one live object in serverInstance and registers a table of
 * handlers with the context; each handler reaches that object through instance(), unpacks its
 * parameters, calls the object and packs the reply as text. run() then alternates between I/O,
 * finished calls and periodic work until stop() is asked for or the context has no handlers left.
 * Translation calls raise an error unless startPathTranslationService() has been given a non-empty
 * path beforehand.
 */
#include "VennicBaseServerAPI.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>

#include "VennicMulticastClient.h"
#include "VennicMulticastProtocol.h"
#include "VennicPathTranslationService.h"
#include "VennicServerMessages.h"
#include "VennicTypes.h"
#include "osal/CoAssert.h"
#include "osal/CoException.h"
#include "loggerBase/CoMsg.h"
#include "rcApi/rcAttrStream.h"
#include "rcApi/rcMethod.h"

using namespace Vennic;

namespace {

VennicBaseServerAPI* serverInstance = nullptr;
// Held while the instance is set or cleared, and while stopRunning stops it
// from another thread: the loop's thread destroys the object (and then its
// context) once serving has ended, which a stop asked meanwhile must not
// reach.
std::mutex instanceLock;
// Created by startPathTranslationService() and deleted by the server's destructor; null means
// translation calls raise "Service unavailable".
PathTranslationService* pathTranslationService = nullptr;
VennicLocalizedEntry serviceUnavail("VennicBaseServer:ServiceUnavailable", "Service unavailable");

// A pair of null pointers ends each parameter list.
const rcParam::Decl noParams[] = {{nullptr, nullptr}};
const rcParam::Decl databaseParams[] = {{&rcParamString::TYPE, "database"}, {nullptr, nullptr}};
const rcParam::Decl streamParams[] = {{&rcParamString::TYPE, "stream"}, {nullptr, nullptr}};
// The order here fixes the indexes handleTranslatePaths reads: 0 srcHost, 1 srcOS, 2 dstHost, 3
// dstOS, 4 srcPaths.
const rcParam::Decl translateParams[] = {{&rcParamString::TYPE, "srcHost"}, {&rcParamInt::TYPE, "srcOS"},
                                         {&rcParamString::TYPE, "dstHost"}, {&rcParamInt::TYPE, "dstOS"},
                                         {&rcParamString::TYPE, "srcPaths"}, {nullptr, nullptr}};

// Turns a missing server object into an error for the caller, so handlers can use the reference
// without a null test.
VennicBaseServerAPI& instance()
{
    if (serverInstance == nullptr) CO_RAISE(serviceUnavail.text(), "%s", "");
    return *serverInstance;
}

bool handlePing(void*, const rcMethod&, const rcParam::Array&, rcParam&)
{
    instance().ping();
    return true;
}

bool handleQueryVersion(void*, const rcMethod&, const rcParam::Array&, rcParam& result)
{
    VennicDaemonInfo info = instance().getDaemonInfo();
    // Two ints of at most 11 characters each, a blank and the terminator need 24 bytes, so 32
    // cannot truncate. Version 3.2 is sent as "3 2".
    char text[32];
    std::snprintf(text, sizeof text, "%d %d", info.getVersionMajor(), info.getVersionMinor());
    result.setFromStr(text);
    return true;
}

bool handleShutdown(void*, const rcMethod&, const rcParam::Array&, rcParam&)
{
    VennicBaseServerAPI& base = instance();
    // Starts as 0, which is also root's uid, so the value counts only if getClientVerifiedUid()
    // returned true. The || order ensures this: an unknown uid is refused before uid is compared.
    // What passes is a local peer that is root or runs under the daemon's own effective uid.
    uid_t uid = 0;
    if (base.getClientPeerKind() != VennicBaseServerAPI::PEER_LOCAL || !base.getClientVerifiedUid(uid) ||
        (uid != 0 && uid != geteuid())) {
        CO_MSG_WARNING("Shutdown refused for %s (user '%s')", base.getClientPeerAddress(),
                       base.getClientVerifiedUserName());
        CO_RAISE(vennicPermissionDenied(), "%s", "");
    }
    // Only sets the stop flag, without cancelling the I/O wait; run() sees it the next time it
    // tests isDone().
    base.stop(false);
    return true;
}

bool handleGetDaemonInfo(void*, const rcMethod&, const rcParam::Array&, rcParam& result)
{
    // toStream() hands over a stream that must be freed here; the unique_ptr keeps it alive while
    // its text is copied into the result.
    std::unique_ptr<rcAttrStream> stream(instance().getDaemonInfo().toStream());
    result.setFromStr(stream->c_str());
    return true;
}

bool handleGetDaemonList(void*, const rcMethod&, const rcParam::Array&, rcParam& result)
{
    std::list<VennicDaemonInfo> daemons;
    VennicMulticastClient* discovery = VennicMulticastClient::getInstance();
    // Without a discovery client the list stays empty and is still written out, so the caller gets
    // an empty list and not an error.
    if (discovery != nullptr) discovery->findServers(&daemons, nullptr, nullptr, 0);
    std::string text;
    VennicMulticastProtocol::writeDaemonList(daemons, text);
    result.setStr(text);
    return true;
}

// Subject, Port and Connection of a registration stream.
void readRegistration(const rcParam::Array& params, VennicNodeId& subject, int& port, int& connection)
{
    // All three values travel inside the single "stream" parameter as named attributes. The first
    // one that is missing or unreadable raises an error, so the caller of this function continues
    // only with a complete registration.
    rcAttrStream stream(params[0].toStr());
    std::string text;
    if (!stream.getStringValue("Subject", text)) CO_RAISE("Missing or invalid 'Subject'", "%s", "");
    if (!stream.getIntValue("Port", port)) CO_RAISE("Missing or invalid 'Port'", "%s", "");
    if (!stream.getIntValue("Connection", connection)) CO_RAISE("Missing or invalid 'Connection'", "%s", "");
    subject = text.c_str();
}

// Shared body of both registration handlers. The server methods report a duplicate or unknown
// registration by returning false, which becomes an error for the remote caller here.
bool registrationCall(const rcParam::Array& params, bool add)
{
    VennicBaseServerAPI& base = instance();
    VennicNodeId subject;
    int port = 0, connection = 0;
    readRegistration(params, subject, port, connection);
    if (add && !base.registerEvents(port, connection, subject)) CO_RAISE("Event already registered", "%s", "");
    if (!add && !base.unregisterEvents(port, connection, subject)) CO_RAISE("Event not registered", "%s", "");
    return true;
}

bool handleRegisterEvents(void*, const rcMethod&, const rcParam::Array& params, rcParam&)
{
    return registrationCall(params, true);
}

bool handleUnregisterEvents(void*, const rcMethod&, const rcParam::Array& params, rcParam&)
{
    return registrationCall(params, false);
}

bool handleTranslatePaths(void*, const rcMethod&, const rcParam::Array& params, rcParam& result)
{
    VennicBaseServerAPI& base = instance();
    std::string srcHost = params[0].toStr(), dstHost = params[2].toStr();
    int srcOs = params[1].getInt(), dstOs = params[3].getInt();
    CO_MSG_DEBUG("Calling translatePaths( %s, %s, %s, %s, ... )", srcHost.c_str(), VennicOsType::getTypeStr(srcOs),
                 dstHost.c_str(), VennicOsType::getTypeStr(dstOs));
    // Every piece counts, empty ones included; no text gives no path.
    std::list<std::string> paths, translated;
    std::string text = params[4].toStr();
    if (!text.empty()) {
        size_t start = 0;
        // Cuts at each comma and leaves the last piece to the line after the loop: "/a,,/b" gives
        // "/a", "" and "/b", while "/a," gives "/a" and "".
        for (size_t comma; (comma = text.find(',', start)) != std::string::npos; start = comma + 1)
            paths.push_back(text.substr(start, comma - start));
        paths.push_back(text.substr(start));
    }
    base.translatePaths(paths, translated, srcHost.c_str(), dstHost.c_str(), srcOs, dstOs);
    std::string reply;
    for (const std::string& path : translated) {
        // Compares element addresses, not texts, to find the first path. A later path with the
        // same text still gets its comma, so two results "/a" come back as "/a,/a".
        if (&path != &translated.front()) reply += ',';
        reply += path;
    }
    result.setStr(reply);
    return true;
}

bool handleGetTranslationGroups(void*, const rcMethod&, const rcParam::Array&, rcParam& result)
{
    // The reply holds numGroups and then one attribute per group, keyed by its index from "0".
    // Each value is the name, the OS type as a number and the hosts, joined by commas: name g,
    // type number 2 and hosts a and b give "g,2,a,b".
    std::vector<VennicTranslationGroupInfo> groups;
    instance().getTranslationGroups(groups);
    rcAttrStream stream;
    stream.addIntValue("numGroups", static_cast<int>(groups.size()));
    for (size_t i = 0; i < groups.size(); ++i) {
        const VennicTranslationGroupInfo& g = groups[i];
        std::string value = std::string(g.getName()) + "," + std::to_string(VennicOsType::getTypeFromStr(g.getOsTypeStr()));
        for (int h = 0; h < g.getNumHosts(); ++h) value += std::string(",") + g.getHost(h);
        // Read back as one word: the value ends at its first blank.
        value = value.substr(0, value.find_first_of(" \t\r\n\f\v"));
        stream.addStringValue(std::to_string(i).c_str(), value);
    }
    result.setStr(stream.str());
    return true;
}

// A list of four-text records, each a nested attribute stream.
template <typename Entry>
std::string fourFieldList(const char* countName, const std::vector<Entry>& entries, const char* const names[4],
                          const char* (Entry::*const getters[4])() const)
{
    // Writes the entry count under countName, then each record under its index, so two entries
    // give a count of 2 and the keys "0" and "1". The readers of the reply need the count to know
    // how many keys to ask for.
    rcAttrStream stream;
    stream.addIntValue(countName, static_cast<int>(entries.size()));
    for (size_t i = 0; i < entries.size(); ++i) {
        rcAttrStream inner;
        // names[k] labels what getters[k] returns, so the two arrays passed in must keep the same
        // order.
        for (int k = 0; k < 4; ++k) inner.addStringValue(names[k], (entries[i].*getters[k])());
        stream.addStringValue(std::to_string(i).c_str(), inner.str());
    }
    return stream.str();
}

bool handleGetHostTranslations(void*, const rcMethod&, const rcParam::Array&, rcParam& result)
{
    std::vector<VennicHostTranslation> list;
    instance().getHostTranslations(list);
    // Paired by position with the getters below; reordering one alone would send values under the
    // wrong keys.
    static const char* const names[4] = {"srcHost", "srcPath", "dstHost", "dstPath"};
    static const char* (VennicHostTranslation::*const getters[4])() const = {
        &VennicHostTranslation::getSrcHost, &VennicHostTranslation::getSrcPath, &VennicHostTranslation::getDstHost,
        &VennicHostTranslation::getDstPath};
    result.setStr(fourFieldList("numHostTranslations", list, names, getters));
    return true;
}

bool handleGetOsTypeTranslations(void*, const rcMethod&, const rcParam::Array&, rcParam& result)
{
    std::vector<VennicOsTypeTranslation> list;
    instance().getOsTypeTranslations(list);
    // Same pairing by position as in handleGetHostTranslations, with OS types in place of hosts.
    static const char* const names[4] = {"srcType", "srcPath", "dstType", "dstPath"};
    static const char* (VennicOsTypeTranslation::*const getters[4])() const = {
        &VennicOsTypeTranslation::getSrcType, &VennicOsTypeTranslation::getSrcPath,
        &VennicOsTypeTranslation::getDstType, &VennicOsTypeTranslation::getDstPath};
    result.setStr(fourFieldList("numOsTypeTranslations", list, names, getters));
    return true;
}

// One row of the method table: the name a remote caller uses, the function that serves it, the
// type of its reply and its null-terminated parameter list.
struct Registration {
    const char* name;
    rcMethodHandler handler;
    const rcParam::Type* result;
    const rcParam::Decl* params;
};

// The constructor registers each row, so a new remote method needs a handler above and a row here.
// The declared parameters must match the indexes the handler reads, as the handlers do not check
// the count themselves.
const Registration registrations[] = {
    {"Ping", handlePing, &rcParamVoid::TYPE, noParams},
    {"QueryVersion", handleQueryVersion, &rcParamString::TYPE, noParams},
    {"Shutdown", handleShutdown, &rcParamVoid::TYPE, noParams},
    {"GetDaemonInfo", handleGetDaemonInfo, &rcParamString::TYPE, databaseParams},
    {"GetDaemonList", handleGetDaemonList, &rcParamString::TYPE, noParams},
    {"TranslatePaths", handleTranslatePaths, &rcParamString::TYPE, translateParams},
    {"GetTranslationGroups", handleGetTranslationGroups, &rcParamString::TYPE, noParams},
    {"GetHostTranslations", handleGetHostTranslations, &rcParamString::TYPE, noParams},
    {"GetOsTypeTranslations", handleGetOsTypeTranslations, &rcParamString::TYPE, noParams},
    {"RegisterEvents", handleRegisterEvents, &rcParamString::TYPE, streamParams},
    {"UnregisterEvents", handleUnregisterEvents, &rcParamString::TYPE, streamParams},
};

}  // namespace

VennicBaseServerAPI::VennicBaseServerAPI(VennicDaemonInfo& info, VennicServerContext& context)
    : info_(info), context_(context)
{
    // One server object at a time: the handlers are plain functions and find their object only
    // through this pointer.
    CO_ASSERT(serverInstance == nullptr);
    // Tested before the object is published. A constructor that raises never gets its destructor
    // run, so raising later would leave serverInstance pointing at a dead object.
    if (!context.isValid()) {
        CO_MSG_ERROR("Unable to initialize node interface on port %d", info.getNodePort());
        CO_RAISE("Cannot create Vennic base server", "%s", "");
    }
    {
        std::lock_guard<std::mutex> hold(instanceLock);
        // Set before any method is registered, so that a handler finds its instance from the first
        // call on.
        serverInstance = this;
    }
    CO_MSG_DEBUG("Initializing Vennic Base services.");
    for (const Registration& r : registrations)
        context.registerMethod(rcMethod(&context, r.name, r.handler, r.result, r.params, false));
    // Records the port the context reports, in place of the one info came in with.
    info.setNodePort(context.getPort());
}

VennicBaseServerAPI::~VennicBaseServerAPI()
{
    {
        // Waits for a stopRunning() in progress to finish with this object; one that comes later
        // finds null and returns false. The lock is released before the translation service is
        // deleted.
        std::lock_guard<std::mutex> hold(instanceLock);
        CO_ASSERT(serverInstance == this);
        serverInstance = nullptr;
    }
    delete pathTranslationService;
    // Cleared so that a later server object can start its own service;
    // startPathTranslationService() asserts that none exists.
    pathTranslationService = nullptr;
}

VennicBaseServerAPI* VennicBaseServerAPI::getInstance()
{
    // The lock covers reading the pointer only and does not keep the object alive afterwards. Code
    // on another thread that wants to end serving should use stopRunning(), which holds the lock
    // throughout the call.
    std::lock_guard<std::mutex> hold(instanceLock);
    return serverInstance;
}

// Returns false when there is no server to stop, and otherwise what stop() returns, which is true.
bool VennicBaseServerAPI::stopRunning(bool wake)
{
    std::lock_guard<std::mutex> hold(instanceLock);
    return serverInstance != nullptr && serverInstance->stop(wake);
}

VennicDaemonInfo VennicBaseServerAPI::getDaemonInfo() const
{
    // Returns a copy made under the lock, so the caller can read it at leisure while
    // setDaemonInfo() replaces the original.
    std::lock_guard<std::mutex> guard(infoLock_);
    return info_;
}

void VennicBaseServerAPI::setDaemonInfo(const VennicDaemonInfo& info)
{
    std::lock_guard<std::mutex> guard(infoLock_);
    info_ = info;
}

void VennicBaseServerAPI::run()
{
    // A pass at least every second, so that connections that did not log
    // in within their time are dropped even while nothing else happens.
    auto lastPeriodic = std::chrono::steady_clock::now();
    // Tested once per pass, so a stop requested during a pass takes effect after that pass has
    // also delivered finished calls and done any periodic work due.
    while (!isDone()) {
        context_.callIOHandler(false, 1);
        context_.deliverFinishedCalls();
        const auto now = std::chrono::steady_clock::now();
        // Passes may come far more often than once a second, so the elapsed time is checked. With
        // passes at 0.4, 0.9 and 1.3 seconds the work runs at 1.3, and next at 2.3 or later. The
        // steady clock keeps this interval unaffected by changes to the system time.
        if (periodic_ && now - lastPeriodic >= std::chrono::seconds(1)) {
            // Updated before the call, so work that throws also waits a full second before its
            // next try.
            lastPeriodic = now;
            try {
                periodic_();
            } catch (const std::exception& e) {
                CO_MSG_ERROR("Periodic work failed: %s", e.what());
            }
        }
    }
}

bool VennicBaseServerAPI::isDone() const
{
    // Serving also ends without a stop request once the context has no handlers left, as there is
    // nothing more to wait for.
    return stopRequested_.load() || context_.handlerCount() == 0;
}

bool VennicBaseServerAPI::stop(bool wake)
{
    // The flag is set before the wait is cancelled; in the other order the loop could wake, find
    // no request and go back to waiting.
    stopRequested_.store(true);
    if (wake) context_.cancelCallIOHandler();
    return true;
}

bool VennicBaseServerAPI::registerEvents(int port, int connection, const VennicNodeId& subject)
{
    // False reaches the remote caller as "Event already registered", through registrationCall().
    return context_.registerEventListener(port, connection, subject);
}

bool VennicBaseServerAPI::unregisterEvents(int port, int connection, const VennicNodeId& subject)
{
    return context_.unregisterEventListener(port, connection, subject);
}

void VennicBaseServerAPI::sendNodeEvent(const VennicNodeEvent& event)
{
    context_.sendNodeEvent(event);
}

namespace {
const rcConnectionInfo& currentLogin(const VennicServerContext& context)
{
    // Stands in when there is no current connection, so the getters below need no null test and
    // return the values of a default-constructed login. Being static, it can be returned by
    // reference.
    static const rcConnectionInfo none;
    const rcConnectionInfo* info = context.getCurrentConnectionInfo();
    return info ? *info : none;
}
}  // namespace

int VennicBaseServerAPI::getClientSerial() const
{
    // This getter and those that follow report the login record of the connection. Permission
    // checks such as the one in handleShutdown() use the peer getters further down instead.
    return static_cast<int>(currentLogin(context_).getSerial());
}
const char* VennicBaseServerAPI::getClientUserName() const { return currentLogin(context_).getUserName(); }
const char* VennicBaseServerAPI::getClientGroupName() const { return currentLogin(context_).getGroupName(); }
const char* VennicBaseServerAPI::getClientProcessName() const { return currentLogin(context_).getProcessName(); }
int VennicBaseServerAPI::getClientProcessId() const { return currentLogin(context_).getProcessId(); }
const char* VennicBaseServerAPI::getClientIpAddr() const { return currentLogin(context_).getIpAddr(); }
const char* VennicBaseServerAPI::getClientHostName() const { return currentLogin(context_).getHostName(); }
const char* VennicBaseServerAPI::getClientHostUUID() const { return currentLogin(context_).getHostUUID(); }

// A call run off the loop sees its caller through the scope its thread
// set; one on the loop thread through the current client.
const char* VennicBaseServerAPI::getClientPeerAddress() const
{
    // The scope is asked first, because a call on another thread must not be attributed to
    // whichever client the loop is serving at that moment. With neither a scope nor a client the
    // result is an empty string, not null.
    if (const auto* f = rcServerContext::scopedCaller()) return f->address.c_str();
    auto* c = context_.getCurrentClient();
    return c ? c->getPeerAddress().c_str() : "";
}

const char* VennicBaseServerAPI::getClientVerifiedUserName() const
{
    if (const auto* f = rcServerContext::scopedCaller()) return f->userName.c_str();
    auto* c = context_.getCurrentClient();
    return c ? c->getPeerUserName().c_str() : "";
}

// On false uid is left untouched, so callers must test the result before using the value.
bool VennicBaseServerAPI::getClientVerifiedUid(uid_t& uid) const
{
    if (const auto* f = rcServerContext::scopedCaller()) {
        // A scoped caller with an unknown uid ends the lookup here; falling through to the current
        // client could return somebody else's uid.
        if (!f->uidKnown) return false;
        uid = f->uid;
        return true;
    }
    auto* c = context_.getCurrentClient();
    if (c == nullptr || !c->isPeerUidKnown()) return false;
    uid = c->getPeerUid();
    return true;
}

VennicBaseServerAPI::PeerKind VennicBaseServerAPI::getClientPeerKind() const
{
    if (const auto* f = rcServerContext::scopedCaller()) return f->local ? PEER_LOCAL : PEER_REMOTE;
    auto* c = context_.getCurrentClient();
    // PEER_NONE means that no remote call is being served, which differs from a remote peer; a
    // check for PEER_LOCAL refuses both.
    if (c == nullptr) return PEER_NONE;
    return c->isPeerLocal() ? PEER_LOCAL : PEER_REMOTE;
}

namespace {
// Common entry for the translation methods below: each of them raises "Service unavailable" when
// the service was not started, so they need no check of their own.
PathTranslationService& translationService()
{
    if (pathTranslationService == nullptr) CO_RAISE(serviceUnavail.text(), "%s", "");
    return *pathTranslationService;
}
}  // namespace

void VennicBaseServerAPI::startPathTranslationService(const std::string& path)
{
    // May create the service only once per server object; a second call would lose the first one,
    // which this file owns through a plain pointer.
    CO_ASSERT(pathTranslationService == nullptr);
    // An empty path leaves the service off. The server still runs, and only the translation calls
    // fail.
    if (path.empty()) return;
    pathTranslationService = new PathTranslationService(path);
}

void VennicBaseServerAPI::translatePaths(const std::list<std::string>& paths, std::list<std::string>& result,
                                         const char* srcHost, const char* dstHost, int srcOs, int dstOs)
{
    // The OS types are passed as numbers, just as handleTranslatePaths received them.
    translationService().translatePaths(paths, result, srcHost, dstHost, srcOs, dstOs);
}

void VennicBaseServerAPI::getTranslationGroups(std::vector<VennicTranslationGroupInfo>& out)
{
    translationService().getGroups(out);
}

void VennicBaseServerAPI::getHostTranslations(std::vector<VennicHostTranslation>& out)
{
    translationService().getHostTranslations(out);
}

void VennicBaseServerAPI::getOsTypeTranslations(std::vector<VennicOsTypeTranslation>& out)
{
    translationService().getOsTypeTranslations(out);
}
