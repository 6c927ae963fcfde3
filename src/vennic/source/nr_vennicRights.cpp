#include "nr_vennicRights.h"

#include <algorithm>
#include <cstring>
#include <strings.h>

#include "VennicServerAPI.h"
#include "nr_vennicMessages.h"

namespace nrVennic {

const std::string& Requester::newJobUser() const
{
    if (claimCounts)
        return claimedName;
    return verifiedName.empty() ? claimedName : verifiedName;
}

std::vector<std::string> TrustSettings::splitList(const std::string& text)
{
    std::vector<std::string> items;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t comma = text.find(',', start);
        if (comma == std::string::npos)
            comma = text.size();
        std::string item = text.substr(start, comma - start);
        const auto first = item.find_first_not_of(" \t");
        const auto last = item.find_last_not_of(" \t");
        if (first != std::string::npos)
            items.push_back(item.substr(first, last - first + 1));
        start = comma + 1;
    }
    return items;
}

bool TrustSettings::claimCounts(const std::string& verifiedName, const std::string& peerAddress) const
{
    auto listed = [](const std::vector<std::string>& list, const std::string& value) {
        return !value.empty() && std::find(list.begin(), list.end(), value) != list.end();
    };
    return listed(trustedProxyUsers, verifiedName) || listed(trustedClientHosts, peerAddress);
}

Requester currentRequester(const TrustSettings& trust)
{
    Requester requester;
    requester.claimedName = VennicServerAPI::getClientUserName();
    requester.verifiedName = VennicServerAPI::getClientVerifiedUserName();
    requester.peerAddress = plainAddress(VennicServerAPI::getClientPeerAddress());
    requester.hasUid = VennicServerAPI::getClientVerifiedUid(requester.uid);
    requester.claimCounts = trust.claimCounts(requester.verifiedName, requester.peerAddress);
    requester.claimedHost = VennicServerAPI::getClientHostName();
    requester.claimedHostUuid = VennicServerAPI::getClientHostUUID();
    return requester;
}

std::string plainAddress(const std::string& address)
{
    static const std::string mapped = "::ffff:";
    if (address.size() > mapped.size() && strncasecmp(address.c_str(), mapped.c_str(), mapped.size()) == 0 &&
        address.find('.') != std::string::npos)
        return address.substr(mapped.size());
    return address;
}

void JobCreations::remember(unsigned int handle, const Requester& requester, Clock::time_point when)
{
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_[handle] = Creation{requester.claimedName, requester.peerAddress, requester.hasUid, requester.uid, when};
}

void JobCreations::forget(unsigned int handle)
{
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_.erase(handle);
}

bool JobCreations::createdWithin(unsigned int handle, Clock::duration window) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = jobs_.find(handle);
    return it != jobs_.end() && Clock::now() - it->second.when <= window;
}

bool JobCreations::createdByClaim(unsigned int handle, const Requester& requester) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = jobs_.find(handle);
    return it != jobs_.end() && !requester.peerAddress.empty() && it->second.claimedName == requester.claimedName &&
           it->second.peerAddress == requester.peerAddress;
}

bool JobCreations::createdByPeer(unsigned int handle, const Requester& requester) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = jobs_.find(handle);
    if (it == jobs_.end() || requester.peerAddress.empty() || it->second.peerAddress != requester.peerAddress)
        return false;
    if (it->second.hasUid)
        return requester.hasUid && requester.uid == it->second.uid;
    return true;
}

bool isAdministrator(const Requester& requester)
{
    const std::string& name = requester.rightsName();
    if (name.empty())
        return false;
    for (unsigned i = 0; i < qvAdminUsers.size(); ++i)
        if (name == qvAdminUsers.getStr(i))
            return true;
    return false;
}

bool ownsJob(const Requester& requester, const char* jobUser, unsigned int handle, const JobCreations* creations)
{
    const std::string& name = requester.rightsName();
    if (!name.empty() && jobUser && name == jobUser)
        return true;
    return !requester.claimCounts && creations && creations->createdByClaim(handle, requester);
}

bool ownerOrAdministrator(const Requester& requester, const char* jobUser, unsigned int handle,
                          const JobCreations* creations)
{
    return ownsJob(requester, jobUser, handle, creations) || isAdministrator(requester);
}

}  // namespace nrVennic
