#include "VennicServerLoop.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

#include <unistd.h>

#include "VennicBaseServerAPI.h"
#include "VennicDaemonConfig.h"
#include "VennicDaemonInfo.h"
#include "VennicNodeServerAPI.h"
#include "VennicServerContext.h"
#include "loggerBase/CoMsg.h"

using namespace Vennic;

namespace {

// The directory of the running program.
std::string programDirectory()
{
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    std::string path(buf, static_cast<size_t>(n));
    size_t slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? std::string(slash == 0 ? "/" : ".") : path.substr(0, slash);
}

}  // namespace

int VennicServerLoop(VennicInitCB init, VennicUninitCB uninit, int argc, char** argv, VennicGetOpt*,
                     const char* configPath, VennicServerAPI::LogCallback)
{
    std::string path = configPath && *configPath ? configPath : defaultDaemonConfigPath(programDirectory());
    const char* envPath = std::getenv("VENNICD_CONFIG");
    if (envPath != nullptr && *envPath) path = envPath;
    setDaemonConfigPath(path);
    resetDaemonConfig();
    readDaemonConfig(path);
    applyDaemonLogLevel(daemonConfig());

    VennicPortRange nodePorts = daemonNodePorts(daemonConfig(), false);
    int first = nodePorts.first, last = nodePorts.last;

    VennicDaemonInfo info;
    info.setNodePort(first);
    VennicServerContext context(first, last);
    if (!context.setAllowedClients(daemonConfig().getString("Security", "AllowedClients", "").c_str())) {
        CO_MSG_ERROR("Invalid [Security] AllowedClients '%s'",
                     daemonConfig().getString("Security", "AllowedClients", "").c_str());
        return 1;
    }
    std::unique_ptr<VennicBaseServerAPI> base;
    try {
        base.reset(new VennicBaseServerAPI(info, context));
    } catch (const std::exception& e) {
        CO_MSG_ERROR("%s", e.what());
        return 1;
    }
    if (!init(argc, argv, false)) return 1;

    VennicNodeServerAPI* node = VennicNodeServerAPI::getInstance();
    if (node != nullptr) {
        node->attachToServerContext(context);
        VennicServerInfo serverInfo(info);
        node->fillServerInfo(serverInfo);
        int port = info.getNodePort();
        info = serverInfo.getDaemonInfo();
        info.setNodePort(port);
        node->startupHook();
    }
    base->run();
    base.reset();
    uninit();
    return 0;
}
