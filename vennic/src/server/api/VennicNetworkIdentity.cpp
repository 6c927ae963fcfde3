#include "VennicNetworkIdentity.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "VennicBaseServerAPI.h"
#include "VennicDaemonConfig.h"
#include "VennicMulticastProtocol.h"
#include "VennicMulticastServer.h"
#include "VennicNodeServerAPI.h"
#include "loggerBase/CoMsg.h"
#include "osal/CoAssert.h"
#include "tcp/CoIoTcpDescriptor.h"
#include "tcp/CoPeerIdentity.h"
#include "tcp/CoPort.h"
#include "network/CoNetworkConfig.h"
#include "network/CoNetworkLocal.h"
#include "osal/CoException.h"

using namespace Vennic;

namespace {

CoNetworkDispatcher& interfaceDispatcher()
{
    // Lives until the process ends: the topology monitor may still call it.
    static CoNetworkDispatcher* dispatcher = new CoNetworkDispatcher(true);
    return *dispatcher;
}

bool acceptInterface(const CoNetworkInterface& interface, bool acceptLoopback)
{
    uint32_t attributes = interface.getAttributes();
    if ((attributes & CoNetworkInterface::IPV4) == 0) return false;
    return acceptLoopback || (attributes & CoNetworkInterface::LOOPBACK) == 0;
}

// Fills the slots from the interfaces; the record refuses indexes past its
// last slot with its own message.
void useInterfaces(VennicDaemonInfo& info, const std::vector<CoNetworkInterface>& interfaces, bool metadata)
{
    for (size_t i = 0; i < interfaces.size(); ++i) {
        const CoNetworkInterface& itf = interfaces[i];
        if (metadata) {
            info.setIP(static_cast<int>(i), itf.getAddress());
            CO_MSG_DEBUG("Using '%s/%s' as metadata interface %u", itf.getName(), itf.getAddress(),
                         static_cast<unsigned>(i));
        } else {
            info.setFrameIP(static_cast<int>(i), itf.getAddress());
            CO_MSG_DEBUG("Using '%s/%s' as data interface %u", itf.getName(), itf.getAddress(),
                         static_cast<unsigned>(i));
        }
    }
}

}  // namespace

void getLocalInterfaces(std::vector<CoNetworkInterface>& out, int type, bool retryWithLoopback)
{
    for (bool loopback : {false, true}) {
        out.clear();
        CoNetworkDispatcher& dispatcher = interfaceDispatcher();
        bool ok = dispatcher.getInterfaces(
            out, type, [loopback](const CoNetworkInterface& itf) { return acceptInterface(itf, loopback); });
        if (!ok) {
            std::string text = std::string("Unable to retrieve local ") + CoNetworkDispatcher::getStrFromType(type) +
                               " network interfaces: " + dispatcher.getLastError();
            throw CoException(text.c_str(), __LINE__, __FILE__);
        }
        if (!out.empty() || !retryWithLoopback) return;
    }
}

void setupDisplayName(VennicDaemonInfo& info, const CoConfigFileReader& cfg)
{
    std::string name;
    CoNetworkLocal::getDisplayName(name);
    if (cfg.hasKey("Server", "Name")) name = cfg.getString("Server", "Name", "");
    info.setDisplayName(name.c_str());
}

void setupHostName(VennicDaemonInfo& info)
{
    std::string name;
    if (!CoNetworkLocal::getHostName(name) || name.empty()) name = "localhost";
    info.setHostName(name.c_str());
}

void setupMetadataInterfaces(VennicDaemonInfo& info, const CoConfigFileReader& cfg)
{
    std::string nodeIp = cfg.getString("Server", "NodeIP", "");
    if (!nodeIp.empty()) {
        info.setIP(0, nodeIp.c_str());
        CO_MSG_DEBUG("Using '%s' as metadata interface [vennic.cfg]", nodeIp.c_str());
        return;
    }
    std::vector<CoNetworkInterface> interfaces;
    getLocalInterfaces(interfaces, CoNetworkDispatcher::METADATA, true);
    if (interfaces.empty())
        CO_MSG_WARNING("No metadata interface found");
    else
        useInterfaces(info, interfaces, true);
}

void setupFrameInterfaces(VennicDaemonInfo& info, const CoConfigFileReader& cfg)
{
    int found = 0;
    for (;; ++found) {
        std::string key = "IP" + std::to_string(found);
        std::string value = cfg.getString("Server", key.c_str(), "");
        if (value.empty()) break;
        info.setFrameIP(found, value.c_str());
        CO_MSG_DEBUG("Using '%s' as frame interface %d [vennic.cfg]", value.c_str(), found);
    }
    if (found > 0) return;
    std::vector<CoNetworkInterface> interfaces;
    getLocalInterfaces(interfaces, CoNetworkDispatcher::DATA, false);
    if (interfaces.empty())
        CO_MSG_WARNING("No data interface found");
    else
        useInterfaces(info, interfaces, false);
}

void setupNetworkIdentity(VennicDaemonInfo& info, const CoConfigFileReader& cfg)
{
    info.clearIPs();
    setupDisplayName(info, cfg);
    setupHostName(info);
    setupMetadataInterfaces(info, cfg);
    setupFrameInterfaces(info, cfg);
}

unsigned daemonDiscoveryPort(const CoConfigFileReader& cfg)
{
    int port = 7555;
    std::string error;
    if (!CoNetworkConfig::getInstance().getSelfDiscoveryPort(port, &error) && !error.empty())
        throw std::runtime_error(error);
    if (!cfg.hasKey("Server", "MulticastPort")) return static_cast<unsigned>(port);
    // 0: no discovery port of this daemon's own.
    if (!Vennic::settingPortText(cfg.getString("Server", "MulticastPort", ""), false, true, port, &error))
        throw std::runtime_error("[Server] MulticastPort in " + daemonConfigPath() + ": " + error);
    return static_cast<unsigned>(port);
}

void readDaemonListFile(const std::string& path, std::list<VennicDaemonInfo>& daemons)
{
    std::string text;
    try {
        int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) throw std::runtime_error(std::strerror(errno));
        char buffer[8192];
        ssize_t n;
        while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
        int readErrno = n < 0 ? errno : 0;
        ::close(fd);
        ::unlink(path.c_str());
        if (readErrno != 0) throw std::runtime_error(std::strerror(readErrno));
    } catch (const std::exception& e) {
        CO_MSG_ERROR("Failed reading daemon list file %s: %s", path.c_str(), e.what());
    }
    VennicMulticastProtocol::readDaemonList(text, daemons, nullptr);
}

// How long a daemon waits for a program of another account to let go of
// the discovery port before it gives up its start.
constexpr int kDiscoveryPortWaitSeconds = 10;

VennicMulticastServer* startMulticastServer(int workerFd, const std::string& daemonListFile, VennicDaemonInfo& info,
                                            const CoConfigFileReader& cfg)
{
    unsigned port = daemonDiscoveryPort(cfg);
    bool broadcast = cfg.getBool("Server", "Broadcast", true);
    CoNetworkConfig& network = CoNetworkConfig::getInstance();
    std::string scope = VennicMulticastClient::DEFAULT_SCOPE;
    network.getSelfDiscoveryScope(scope);
    int ttl = 1;
    network.getSelfDiscoveryTTL(ttl);
    // A plain discovery client made earlier (by the plug-in) gives way to
    // the daemon's server, which is the process's client from now on.
    VennicMulticastClient::destroyInstance();
    // The discovery port is held alone: when a program of another account
    // has it (it could read this host's requests and answer them), the
    // daemon does not start. A client takes the port while no daemon holds
    // it (a web request during a restart, say) and lets it go when it ends,
    // so the daemon tries again for a while before it gives up. Held by this
    // account (another daemon of a shared port range), the daemon goes
    // without it: it is found through the daemon that holds it, which hears
    // its announcements. A worker shares its parent's.
    const auto heldByThisAccount = [port] {
        const std::vector<uid_t> holders = Vennic::coPortHolders(false, port);
        return !holders.empty() &&
               std::all_of(holders.begin(), holders.end(), [](uid_t uid) { return uid == ::geteuid(); });
    };
    const bool wantsPort = workerFd == 0 && port != 0;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(kDiscoveryPortWaitSeconds);
    VennicMulticastServer* server = nullptr;
    for (;;) {
        VennicMulticastServer::createInstance(port, scope.c_str(), static_cast<unsigned>(ttl), broadcast);
        server = static_cast<VennicMulticastServer*>(VennicMulticastServer::getInstance());
        if (!wantsPort || server->holdsPublicPort() || std::chrono::steady_clock::now() >= giveUp ||
            heldByThisAccount())
            break;
        VennicMulticastServer::destroyInstance();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (wantsPort && !server->holdsPublicPort()) {
        if (!heldByThisAccount()) {
            const std::string text = "The discovery port " + std::to_string(port) + " is held by " +
                                     VennicMulticastClient::portHolderText(port) + " (" + server->publicPortError() +
                                     "); stop that program or give this daemon another [Server] MulticastPort";
            VennicMulticastServer::destroyInstance();
            throw CoException(text.c_str(), __LINE__, __FILE__);
        }
        CO_MSG_WARNING("The discovery port %u is held by another daemon of this account: this daemon is found "
                       "through that one",
                       port);
    }
    server->setDaemonInfo(info);
    if (workerFd == 0 || daemonListFile.empty()) return server;
    CO_MSG_DEBUG("Setting daemon list for multicast client...");
    std::list<VennicDaemonInfo> daemons;
    readDaemonListFile(daemonListFile, daemons);
    server->setServerList(daemons);
    for (const VennicDaemonInfo& known : daemons) {
        if (std::strcmp(known.getStorageId(), info.getStorageId()) != 0) continue;
        info.setNodePort(known.getNodePort());
        if (port == 0)
            server->addServer(info);
        else
            server->setDaemonInfo(info);
        break;
    }
    return server;
}

VennicNetworkMonitor::VennicNetworkMonitor(VennicMulticastServer* discovery) : Observer(false), discovery_(discovery)
{
    registerSelf();
}

VennicNetworkMonitor::~VennicNetworkMonitor()
{
    unregister();
}

void VennicNetworkMonitor::callback()
{
    VennicNodeServerAPI* nodeServer = VennicNodeServerAPI::getInstance();
    CO_ASSERT(nodeServer && "nodeServer");
    VennicBaseServerAPI* base = VennicBaseServerAPI::getInstance();
    if (base == nullptr) return;
    CoIoTcpDescriptor::resetHostIpCache();
    // Filled on a copy and swapped in, so no reader meets a half-written
    // record; what was filled before a failure is kept.
    VennicDaemonInfo info = base->getDaemonInfo();
    try {
        const CoConfigFileReader cfg = daemonConfigCopy();
        info.clearIPs();
        setupDisplayName(info, cfg);
        setupHostName(info);
        setupMetadataInterfaces(info, cfg);
        setupFrameInterfaces(info, cfg);
        base->setDaemonInfo(info);
        if (discovery_ != nullptr) discovery_->setDaemonInfo(info);
        nodeServer->networkChangeHook();
    } catch (const std::exception& e) {
        base->setDaemonInfo(info);
        CO_MSG_ERROR("%s", e.what());
    }
    ++refreshes_;
}
