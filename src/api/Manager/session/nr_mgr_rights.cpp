/*
 * Turns what the accept learned about a peer into a requester and decides from it which user a job
 * carries and who may change it. MgrVerifyPeer's facts are kept in the session's peerFacts;
 * MgrRequester joins them with the client record and the trust settings anew on each call, so a
 * later change of the record counts. The job checks all end in MayChange, and a peer in the
 * manager's own process passes before any look-up.
 */
#include "nr_mgr_rights.h"

#include <cstring>
#include <optional>
#include <vector>

#include "g_sessionshare.h"
#include "nr_job.h"
#include "nr_mgr.h"
#include "nr_mgr_job.h"
#include "nr_mgr_job_queue.h"
#include "nr_mgr_session.h"
#include "tcp/CoPeerIdentity.h"

MgrPeerFacts MgrVerifyPeer(int socket)
{
    // The same cost for every connection, whatever others hold: one look-up
    // among the process's own links, one by the connection's four ends in
    // the kernel's socket diagnostics, a kept account name.
    MgrPeerFacts facts;
    facts.thisProcess = gsock::PeerIsThisProcess(socket);
    // The manager's own node server is believed as it is: nothing more to
    // look up.
    if (facts.thisProcess)
        return facts;
    const Vennic::CoTcpPeer peer = Vennic::coTcpPeer(socket);
    facts.local = peer.local;
    // The uid field defaults to 0, itself a real account, so readers must test hasUid before they
    // use it.
    facts.hasUid = peer.uidKnown;
    if (facts.hasUid) {
        facts.uid = peer.uid;
        facts.verifiedName = Vennic::coAccountName(peer.uid);
    }
    return facts;
}

qvRights::Requester MgrRequester(const ManagerTCPSession& session)
{
    const qvRights::TrustSettings& trust = session.manager->Trust();
    const MgrPeerFacts& peer = session.peerFacts;
    qvRights::Requester requester;
    const tag_QvlClientInfo& info = session.client.Info;
    // The length is bounded by the array, so a name that fills it without a NUL is not read past
    // its end.
    requester.claimedName.assign(info.SystemInfo.User, strnlen(info.SystemInfo.User, sizeof info.SystemInfo.User));
    requester.verifiedName = peer.verifiedName;
    const char* address = session.peerAddress ? session.peerAddress->Address() : nullptr;
    requester.peerAddress = qvRights::plainAddress(address ? address : "");
    requester.local = peer.local;
    requester.hasUid = peer.hasUid;
    requester.uid = peer.uid;
    // The own process is tested first because MgrVerifyPeer leaves its verifiedName empty.
    requester.claimCounts = peer.thisProcess || trust.claimCounts(requester.verifiedName, requester.peerAddress);
    requester.anonymousUser = trust.anonymousUser;
    return requester;
}

std::string MgrJobUser(const ManagerTCPSession& session, const char* documentUser)
{
    const std::string named = documentUser ? documentUser : "";
    if (session.peerFacts.thisProcess)
        return named;
    const qvRights::Requester requester = MgrRequester(session);
    // Without the empty test, a document without a user from a peer without a verified name would
    // match ("" equals "") and the job would carry no name instead of the anonymous user.
    if (requester.claimCounts || (!named.empty() && named == requester.verifiedName))
        return named;
    return requester.verifiedName.empty() ? requester.anonymousUser : requester.verifiedName;
}

bool MgrRememberCreator(const ManagerTCPSession& session, const std::string& user, const char* folder)
{
    // No folder means nothing to write, which counts as success.
    if (session.peerFacts.thisProcess || folder == nullptr || *folder == '\0')
        return true;
    qvRights::CreatorFacts facts = qvRights::CreatorFacts::of(MgrRequester(session));
    // The stored user is the name the job carries, which may differ from the requester's own.
    facts.user = user;
    return facts.writeTo(folder);
}

std::string MgrPeerLogKey(const MgrPeerFacts& facts, const std::string& address)
{
    if (facts.local && facts.hasUid)
        return "uid " + std::to_string(facts.uid);
    return qvRights::plainAddress(address);
}

namespace {

// The owner check of a job whose user and folder are given; `handle` names
// it in the refusal.
bool MayChange(ManagerTCPSession& session, const std::string& handle, const char* user, const std::string& folder)
{
    if (session.peerFacts.thisProcess)
        return true;
    // Stays empty when the folder has no readable facts, so the rule can tell that from facts with
    // empty fields.
    std::optional<qvRights::CreatorFacts> facts;
    qvRights::CreatorFacts read;
    if (qvRights::CreatorFacts::readFrom(folder, read))
        facts = read;
    const qvRights::Requester requester = MgrRequester(session);
    if (qvRights::ownerOrAdministrator(requester, user ? user : "", facts, session.manager->Trust().administrators))
        return true;
    qvRights::logRefusal(requester, "change job " + handle + " of '" + (user ? user : "") + "' (manager port)");
    session.Response(MGR_REFUSED, 1705, handle.c_str());
    return false;
}

}  // namespace

bool MgrMayChangeJob(ManagerTCPSession& session, TheJobManager& job)
{
    return MayChange(session, job.HandleStr(), job.job != nullptr ? job.job->User() : nullptr, job.jobFolder);
}

bool MgrMayChangeArchivedJob(ManagerTCPSession& session, uint32_t handle)
{
    if (session.peerFacts.thisProcess)
        return true;
    session.manager->JobLock.AssertHeld();
    std::string folder, user;
    // The archive fills folder and user before MayChange reads them; an unknown handle gives true
    // at once.
    return !session.manager->ArchivedJob(handle, folder, user) ||
           MayChange(session, std::to_string(handle), user.c_str(), folder);
}

bool MgrMayChangeJob(ManagerTCPSession& session, uint32_t handle)
{
    if (session.peerFacts.thisProcess || handle == NRJOB_NO_HANDLE)
        return true;
    TheNetworkManager* manager = session.manager;
    // Unlike the overload taking a job, this one locks itself, and holds the lock until the check
    // is done with the job pointer.
    SimpleLockGuard guard(manager->JobLock);
    TheJobManager* job = manager->JobCollection.GetJob(handle);
    return job == nullptr || MgrMayChangeJob(session, *job);
}
