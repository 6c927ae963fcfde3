#include "VennicBaseServerAPI.h"

#include <unistd.h>

#include <cstdio>
#include <memory>

#include "VennicMulticastClient.h"
#include "VennicMulticastProtocol.h"
#include "VennicServerMessages.h"
#include "osal/CoAssert.h"
#include "osal/CoException.h"
#include "loggerBase/CoMsg.h"
#include "rcApi/rcAttrStream.h"
#include "rcApi/rcMethod.h"

using namespace Vennic;

namespace {

VennicBaseServerAPI* serverInstance = nullptr;
VennicLocalizedEntry serviceUnavail("VennicBaseServer:ServiceUnavailable", "Service unavailable");

const rcParam::Decl noParams[] = {{nullptr, nullptr}};
const rcParam::Decl databaseParams[] = {{&rcParamString::TYPE, "database"}, {nullptr, nullptr}};
const rcParam::Decl streamParams[] = {{&rcParamString::TYPE, "stream"}, {nullptr, nullptr}};
const rcParam::Decl translateParams[] = {{&rcParamString::TYPE, "srcHost"}, {&rcParamInt::TYPE, "srcOS"},
                                         {&rcParamString::TYPE, "dstHost"}, {&rcParamInt::TYPE, "dstOS"},
                                         {&rcParamString::TYPE, "srcPaths"}, {nullptr, nullptr}};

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
    char text[32];
    std::snprintf(text, sizeof text, "%d %d", info.getVersionMajor(), info.getVersionMinor());
    result.setFromStr(text);
    return true;
}

bool handleShutdown(void*, const rcMethod&, const rcParam::Array&, rcParam&)
{
    VennicBaseServerAPI& base = instance();
    uid_t uid = 0;
    if (base.getClientPeerKind() != VennicBaseServerAPI::PEER_LOCAL || !base.getClientVerifiedUid(uid) ||
        (uid != 0 && uid != geteuid())) {
        CO_MSG_WARNING("Shutdown refused for %s (user '%s')", base.getClientPeerAddress(),
                       base.getClientVerifiedUserName());
        CO_RAISE(vennicPermissionDenied(), "%s", "");
    }
    base.stop(false);
    return true;
}

bool handleGetDaemonInfo(void*, const rcMethod&, const rcParam::Array&, rcParam& result)
{
    std::unique_ptr<rcAttrStream> stream(instance().getDaemonInfo().toStream());
    result.setFromStr(stream->c_str());
    return true;
}

bool handleGetDaemonList(void*, const rcMethod&, const rcParam::Array&, rcParam& result)
{
    std::list<VennicDaemonInfo> daemons;
    VennicMulticastClient* discovery = VennicMulticastClient::getInstance();
    if (discovery != nullptr) discovery->findServers(&daemons, nullptr, nullptr, 0);
    std::string text;
    VennicMulticastProtocol::writeDaemonList(daemons, text);
    result.setStr(text);
    return true;
}

// Subject, Port and Connection of a registration stream.
void readRegistration(const rcParam::Array& params, VennicNodeId& subject, int& port, int& connection)
{
    rcAttrStream stream(params[0].toStr());
    std::string text;
    if (!stream.getStringValue("Subject", text)) CO_RAISE("Missing or invalid 'Subject'", "%s", "");
    if (!stream.getIntValue("Port", port)) CO_RAISE("Missing or invalid 'Port'", "%s", "");
    if (!stream.getIntValue("Connection", connection)) CO_RAISE("Missing or invalid 'Connection'", "%s", "");
    subject = text.c_str();
}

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

bool handleTranslation(void*, const rcMethod&, const rcParam::Array&, rcParam&)
{
    instance();
    // No path translation service runs in this daemon.
    CO_RAISE(serviceUnavail.text(), "%s", "");
}

struct Registration {
    const char* name;
    rcMethodHandler handler;
    const rcParam::Type* result;
    const rcParam::Decl* params;
};

const Registration registrations[] = {
    {"Ping", handlePing, &rcParamVoid::TYPE, noParams},
    {"QueryVersion", handleQueryVersion, &rcParamString::TYPE, noParams},
    {"Shutdown", handleShutdown, &rcParamVoid::TYPE, noParams},
    {"GetDaemonInfo", handleGetDaemonInfo, &rcParamString::TYPE, databaseParams},
    {"GetDaemonList", handleGetDaemonList, &rcParamString::TYPE, noParams},
    {"TranslatePaths", handleTranslation, &rcParamString::TYPE, translateParams},
    {"GetTranslationGroups", handleTranslation, &rcParamString::TYPE, noParams},
    {"GetHostTranslations", handleTranslation, &rcParamString::TYPE, noParams},
    {"GetOsTypeTranslations", handleTranslation, &rcParamString::TYPE, noParams},
    {"RegisterEvents", handleRegisterEvents, &rcParamString::TYPE, streamParams},
    {"UnregisterEvents", handleUnregisterEvents, &rcParamString::TYPE, streamParams},
};

}  // namespace

VennicBaseServerAPI::VennicBaseServerAPI(VennicDaemonInfo& info, VennicServerContext& context)
    : info_(info), context_(context)
{
    CO_ASSERT(serverInstance == nullptr);
    if (!context.isValid()) {
        CO_MSG_ERROR("Unable to initialize node interface on port %d", info.getNodePort());
        CO_RAISE("Cannot create Vennic base server", "%s", "");
    }
    serverInstance = this;
    CO_MSG_DEBUG("Initializing Vennic Base services.");
    for (const Registration& r : registrations)
        context.registerMethod(rcMethod(&context, r.name, r.handler, r.result, r.params, false));
    info.setNodePort(context.getPort());
}

VennicBaseServerAPI::~VennicBaseServerAPI()
{
    CO_ASSERT(serverInstance == this);
    serverInstance = nullptr;
}

VennicBaseServerAPI* VennicBaseServerAPI::getInstance()
{
    return serverInstance;
}

VennicDaemonInfo VennicBaseServerAPI::getDaemonInfo() const
{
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
    while (!isDone()) context_.callIOHandler(true, 0);
}

bool VennicBaseServerAPI::isDone() const
{
    return stopRequested_.load() || context_.handlerCount() == 0;
}

bool VennicBaseServerAPI::stop(bool wake)
{
    stopRequested_.store(true);
    if (wake) context_.cancelCallIOHandler();
    return true;
}

bool VennicBaseServerAPI::registerEvents(int port, int connection, const VennicNodeId& subject)
{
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
    static const rcConnectionInfo none;
    const rcConnectionInfo* info = context.getCurrentConnectionInfo();
    return info ? *info : none;
}
}  // namespace

int VennicBaseServerAPI::getClientSerial() const
{
    return static_cast<int>(currentLogin(context_).getSerial());
}
const char* VennicBaseServerAPI::getClientUserName() const { return currentLogin(context_).getUserName(); }
const char* VennicBaseServerAPI::getClientGroupName() const { return currentLogin(context_).getGroupName(); }
const char* VennicBaseServerAPI::getClientProcessName() const { return currentLogin(context_).getProcessName(); }
int VennicBaseServerAPI::getClientProcessId() const { return currentLogin(context_).getProcessId(); }
const char* VennicBaseServerAPI::getClientIpAddr() const { return currentLogin(context_).getIpAddr(); }
const char* VennicBaseServerAPI::getClientHostName() const { return currentLogin(context_).getHostName(); }
const char* VennicBaseServerAPI::getClientHostUUID() const { return currentLogin(context_).getHostUUID(); }

const char* VennicBaseServerAPI::getClientPeerAddress() const
{
    auto* c = context_.getCurrentClient();
    return c ? c->getPeerAddress().c_str() : "";
}

const char* VennicBaseServerAPI::getClientVerifiedUserName() const
{
    auto* c = context_.getCurrentClient();
    return c ? c->getPeerUserName().c_str() : "";
}

bool VennicBaseServerAPI::getClientVerifiedUid(uid_t& uid) const
{
    auto* c = context_.getCurrentClient();
    if (c == nullptr || !c->isPeerUidKnown()) return false;
    uid = c->getPeerUid();
    return true;
}

VennicBaseServerAPI::PeerKind VennicBaseServerAPI::getClientPeerKind() const
{
    auto* c = context_.getCurrentClient();
    if (c == nullptr) return PEER_NONE;
    return c->isPeerUidKnown() ? PEER_LOCAL : PEER_REMOTE;
}

void VennicBaseServerAPI::translatePaths(const std::list<std::string>&, std::list<std::string>&, const char*,
                                         const char*, int, int)
{
    CO_RAISE(serviceUnavail.text(), "%s", "");
}
