#include "VennicLocalHost.h"

#include "network/CoNetworkDispatcher.h"
#include "network/CoNetworkInterface.h"
#include "network/CoNetworkLocal.h"

bool VennicLocalHost::hostName(std::string& name)
{
    return Vennic::CoNetworkLocal::getHostName(name);
}

// A fresh dispatcher without a topology monitor on every call: the list is
// the live one, never a cached reading.
bool VennicLocalHost::interfaceAddresses(std::vector<std::string>& addresses)
{
    Vennic::CoNetworkDispatcher dispatcher(false);
    std::vector<Vennic::CoNetworkInterface> interfaces;
    if (!dispatcher.getInterfaces(interfaces, Vennic::CoNetworkDispatcher::ALL)) return false;
    addresses.clear();
    for (const Vennic::CoNetworkInterface& itf : interfaces) addresses.emplace_back(itf.getAddress());
    return true;
}

bool VennicLocalHost::hostUUID(std::string& uuid)
{
    return Vennic::CoNetworkLocal::getHostUUID(uuid);
}
