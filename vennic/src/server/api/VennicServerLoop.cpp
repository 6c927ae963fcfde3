#include "VennicServerLoop.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>

#include "VennicBaseServerAPI.h"
#include "VennicDaemonInfo.h"
#include "VennicNodeServerAPI.h"
#include "VennicServerContext.h"
#include "loggerBase/CoMsg.h"

using namespace Vennic;

namespace {

CoConfigFileReader& liveConfig()
{
    static CoConfigFileReader* reader = new CoConfigFileReader();
    return *reader;
}

CoConfigFileReader& storedConfig()
{
    static CoConfigFileReader* reader = new CoConfigFileReader();
    return *reader;
}

std::string& storedPath()
{
    static std::string* path = new std::string();
    return *path;
}

// "first[:last]"; a piece that is not a number gives 0, a missing last the
// first.
void readPortRange(const std::string& text, int& first, int& last)
{
    size_t colon = text.find(':');
    first = std::atoi(text.substr(0, colon).c_str());
    last = colon == std::string::npos ? first : std::atoi(text.substr(colon + 1).c_str());
}

}  // namespace

CoConfigFileReader& daemonConfig()
{
    return liveConfig();
}

bool setDaemonConfigValue(const char* section, const char* key, const char* value, bool persist, const char* comment)
{
    liveConfig().setString(section, key, value);
    if (!persist) return true;
    storedConfig().setString(section, key, value, comment);
    int rc = storedConfig().write(storedPath().c_str());
    if (rc != 0) {
        CO_MSG_ERROR("Failed writing persistent config file: %s", std::strerror(rc));
        return false;
    }
    return true;
}

int VennicServerLoop(VennicInitCB init, VennicUninitCB uninit, int argc, char** argv, VennicGetOpt*,
                     const char* configPath, VennicServerAPI::LogCallback)
{
    storedPath() = configPath && *configPath ? configPath : "vennicd.cfg";
    liveConfig() = CoConfigFileReader();
    storedConfig() = CoConfigFileReader();
    liveConfig().read(storedPath().c_str());
    storedConfig().read(storedPath().c_str());

    int first = 7549, last = 7549;
    const char* env = std::getenv("VENNICD_TCP_NODE_PORT");
    if (env != nullptr && std::atoi(env) > 0) {
        first = last = std::atoi(env);
    } else if (liveConfig().hasKey("Server", "NodePort")) {
        readPortRange(liveConfig().getString("Server", "NodePort", ""), first, last);
    }
    if (first == -1) {
        first = 49152;
        last = 65535;
    }

    VennicDaemonInfo info;
    info.setNodePort(first);
    VennicServerContext context(first, last);
    if (!context.setAllowedClients(liveConfig().getString("Security", "AllowedClients", "").c_str())) {
        CO_MSG_ERROR("Invalid [Security] AllowedClients '%s'",
                     liveConfig().getString("Security", "AllowedClients", "").c_str());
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
