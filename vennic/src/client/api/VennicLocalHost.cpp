#include "VennicLocalHost.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "loggerBase/CoMsg.h"

bool VennicLocalHost::hostName(std::string& name)
{
    char buf[128];
    if (::gethostname(buf, sizeof(buf)) != 0) {
        CO_MSG_ERROR("Could not retrieve host name: %s", std::strerror(errno));
        name = "localhost";
        return true;
    }
    buf[sizeof(buf) - 1] = '\0';
    name = buf;
    return true;
}

bool VennicLocalHost::interfaceAddresses(std::vector<std::string>& addresses)
{
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return false;
    addresses.clear();
    for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
        if (it->ifa_addr == nullptr || it->ifa_netmask == nullptr) continue;
        if ((it->ifa_flags & (IFF_UP | IFF_RUNNING)) != (IFF_UP | IFF_RUNNING)) continue;
        int family = it->ifa_addr->sa_family;
        if (family != AF_INET && family != AF_INET6) continue;
        char host[NI_MAXHOST];
        socklen_t len = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
        if (::getnameinfo(it->ifa_addr, len, host, sizeof(host), nullptr, 0, NI_NUMERICHOST) != 0)
            continue;
        addresses.emplace_back(host);
    }
    ::freeifaddrs(list);
    return true;
}

bool VennicLocalHost::hostUUID(std::string&)
{
    return false;
}
