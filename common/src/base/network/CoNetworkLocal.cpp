/*
 * Answers who this host is: a configured display name wins over the system host name, while the
 * UUID comes from the configuration alone. Falling back to the host name aborts unless the network
 * layer is initialized.
 */
#include "network/CoNetworkLocal.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "loggerBase/CoMsg.h"
#include "network/CoNetwork.h"
#include "network/CoNetworkConfig.h"
#include "osal/CoAssert.h"

namespace Vennic {

bool CoNetworkLocal::getHostName(std::string& name) {
    CO_ASSERT(CoNetwork::isInitialized());
    char buffer[128];
    if (::gethostname(buffer, sizeof(buffer)) != 0) {
        CO_MSG_ERROR("Could not retrieve host name: %s", std::strerror(errno));
        name = "localhost";
        return true;
    }
    // POSIX leaves open whether a name cut to the buffer's size is terminated, so the last byte is
    // forced to zero.
    buffer[sizeof(buffer) - 1] = '\0';
    name = buffer;
    return true;
}

bool CoNetworkLocal::getDisplayName(std::string& name) {
    std::string configured;
    if (CoNetworkConfig::getInstance().getDisplayName(configured) && !configured.empty()) {
        name = configured;
        return true;
    }
    return getHostName(name);
}

bool CoNetworkLocal::getHostUUID(std::string& uuid) { return CoNetworkConfig::getInstance().getHostUUID(uuid); }

}  // namespace Vennic
