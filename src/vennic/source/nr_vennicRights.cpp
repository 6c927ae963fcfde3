/*
 * Builds the requester record for the client being served and answers rights questions about it.
 * The decisions are made in qvRights; the functions here supply the administrator list and the
 * recorded facts about a job's creation. The queue operations use the yes or no answer to go on or
 * refuse.
 */
#include "nr_vennicRights.h"

#include <cstring>

#include "VennicServerAPI.h"
#include "nr_vennicMessages.h"

namespace nrVennic {

Requester currentRequester(const TrustSettings& trust)
{
    Requester requester;
    requester.claimedName = VennicServerAPI::getClientUserName();
    requester.verifiedName = VennicServerAPI::getClientVerifiedUserName();
    requester.peerAddress = plainAddress(VennicServerAPI::getClientPeerAddress());
    requester.local = std::strcmp(VennicServerAPI::getClientPeerKind(), "local") == 0;
    requester.hasUid = VennicServerAPI::getClientVerifiedUid(requester.uid);
    // Needs the verified name and the plain address, so both are filled in before this.
    requester.claimCounts = trust.claimCounts(requester.verifiedName, requester.peerAddress);
    requester.claimedHost = VennicServerAPI::getClientHostName();
    requester.claimedHostUuid = VennicServerAPI::getClientHostUUID();
    requester.anonymousUser = trust.anonymousUser;
    return requester;
}

namespace {

// Built afresh for each check, so a change to qvAdminUsers counts from the next one.
std::vector<std::string> administrators()
{
    std::vector<std::string> names;
    for (unsigned i = 0; i < qvAdminUsers.size(); ++i)
        names.emplace_back(qvAdminUsers.getStr(i));
    return names;
}

}  // namespace

bool isAdministrator(const Requester& requester)
{
    return qvRights::isAdministrator(requester, administrators());
}

bool ownerOrAdministrator(const Requester& requester, const char* jobUser, unsigned int handle,
                          const JobCreations* creations, bool logRefused)
{
    // Without a creations registry the decision is made with no creation facts, on the requester,
    // the job's user and the administrator list.
    if (qvRights::ownerOrAdministrator(requester, jobUser, creations ? creations->facts(handle) : std::nullopt,
                                       administrators()))
        return true;
    if (logRefused)
        qvRights::logRefusal(requester, "change job " + std::to_string(handle) + " of '" +
                                            (jobUser ? jobUser : "") + "' (node port)");
    return false;
}

}  // namespace nrVennic
