/*
 * Carries out queue changes over the manager API connection and turns a failed manager call into a
 * refusal with the last error. The functions that take a requester settle rights first; the plain
 * archive, restore and delete functions check none and rely on their caller for that. Where queue
 * control is needed, a guard object holds it for the rest of the scope, so it is handed back on a
 * normal return and on an exception alike. Server group changes are made in the local collection
 * first, which is then sent to the manager as a whole.
 */
#include "nr_vennicQueueOps.h"

#include "nr_api_log.h"
#include "nr_lists.h"
#include "nr_vennicManagerApi.h"
#include "nr_vennicMessages.h"

namespace nrVennic {

// Throws when control is not obtained at the first request. The destructor does not run for an
// object whose constructor threw, so a grant of the second request has to be returned here.
QueueControlGuard::QueueControlGuard(ManagerApi& api) : api_(api)
{
    if (api_.RequestControl(false))
        return;
    // The insisting request may be granted; control is then handed back at
    // once, as no change follows.
    if (api_.RequestControl(true))
        api_.GrantControl(true);
    refuse(nrVennicMsg::controlPendingStr);
}

QueueControlGuard::~QueueControlGuard()
{
    api_.GrantControl(true);
}

// Does not check rights: changeJobState has done so before it calls this.
void archiveJob(ManagerApi& api, unsigned int handle)
{
    QueueControlGuard guard(api);
    if (!api.ArchiveJob(handle))
        refuseWithLastError(api);
}

void unarchiveJob(ManagerApi& api, unsigned int handle)
{
    QueueControlGuard guard(api);
    if (!api.DesarchiveJob(handle))
        refuseWithLastError(api);
}

void deleteArchivedJob(ManagerApi& api, unsigned int handle)
{
    QueueControlGuard guard(api);
    if (!api.DeleteArchJob(handle))
        refuseWithLastError(api);
}

namespace {
// The archive row's user: the owner of an archived job.
void requireArchiveOwner(ManagerApi& api, unsigned int handle, const Requester& requester,
                         const JobCreations* creations)
{
    // An administrator skips the archive list, so a handle that is not in it is left for the
    // manager to judge.
    if (isAdministrator(requester))
        return;
    nrCArchJobList list;
    if (!api.GetJobArchiveList(list))
        refuseWithLastError(api);
    const int row = list.FindJob(handle);
    // The row test comes first so that a negative row never indexes the list. A missing job and
    // another user's job get the same refusal.
    if (row < 0 || !ownsJob(requester, list[row].User, handle, creations))
        refuse(nrVennicMsg::PermissionDenied);
}
}  // namespace

void unarchiveJobFor(ManagerApi& api, unsigned int handle, const Requester& requester,
                     const JobCreations* creations)
{
    requireArchiveOwner(api, handle, requester, creations);
    unarchiveJob(api, handle);
}

void deleteArchivedJobFor(ManagerApi& api, unsigned int handle, const Requester& requester,
                          const JobCreations* creations)
{
    requireArchiveOwner(api, handle, requester, creations);
    deleteArchivedJob(api, handle);
}

void deleteJob(nrCJob& job, ManagerApi& api, const Requester& requester, const JobCreations* creations)
{
    if (!ownerOrAdministrator(requester, job.User(), job.Handle(), creations))
        refuse(nrVennicMsg::PermissionDenied);
    // Taken after the rights check, so a refused requester never causes a control request.
    QueueControlGuard guard(api);
    if (!api.DeleteJob(job.Handle()))
        refuseWithLastError(api);
}

void deleteServer(nrCServer& server, ManagerApi& api, const Requester& requester)
{
    if (!isAdministrator(requester))
        refuse(nrVennicMsg::PermissionDenied);
    if (!api.DeleteServer(server.Handle()))
        refuseWithLastError(api);
}

void createServerGroup(ServerGroups& groups, ManagerApi& api, const char* name, const Requester& requester)
{
    if (!isAdministrator(requester))
        refuse(nrVennicMsg::PermissionDenied);
    // An existing name is refused before control is requested and before the collection is
    // touched.
    if (groups.collection().HasServerGroup(name)) {
        std::string text = formatMessage(nrVennicMsg::ServerGroupExistStr, name);
        VennicServerAPI::logError(text.c_str(), __FILE__, __LINE__);
        throw Exception(text);
    }
    QueueControlGuard guard(api);
    nrCServerGroup group;
    // The order matters: if the local add fails, nothing is sent to the manager.
    if (!groups.collection().AddServerGroup(name, group) || !api.SetServerGroups(groups.collection()))
        refuseWithLastError(api);
}

void removeServerGroup(ServerGroups& groups, ManagerApi& api, const char* nodeId, const Requester& requester)
{
    if (!isAdministrator(requester))
        refuse(nrVennicMsg::PermissionDenied);
    QueueControlGuard guard(api);
    // The collection is keyed by group name, so the node id is translated before the delete.
    const std::string name = groups.nodeIdToServerGroupName(nodeId);
    if (!groups.collection().DeleteGroup(name.c_str()))
        refuseWithLastError(api);
    if (!api.SetServerGroups(groups.collection()))
        refuseWithLastError(api);
}

// The pair of current and requested state picks the manager call. A pair without a branch makes no
// call and returns normally: "suspended" for a complete job, for example, leaves ok true.
void changeJobState(nrCJob& job, ManagerApi& api, const char* state, const Requester& requester,
                    const JobCreations* creations)
{
    if (!ownerOrAdministrator(requester, job.User(), job.Handle(), creations))
        refuse(nrVennicMsg::PermissionDenied);
    const unsigned int handle = job.Handle();
    unsigned short current = 0;
    // Without the current state there is nothing safe to do.
    if (!api.GetJobState(handle, &current))
        refuseWithLastError(api);
    // A null state becomes an empty string, which matches no branch below.
    const std::string requested = state ? state : "";
    nrSysLog::GlobalLog(8, "%s",
                        formatMessage(nrVennicMsg::ChangeStateStr, static_cast<int>(current), requested.c_str())
                            .c_str());
    // Handled ahead of the switch, so archiving is passed to the manager whatever the current
    // state is.
    if (requested == "archived") {
        archiveJob(api, handle);
        return;
    }
    bool ok = true;
    switch (current) {
    case JOBSTATE_COMPLETE:
        if (requested == "waiting" || requested == "restarting")
            ok = api.RestartJob(handle);
        break;
    case JOBSTATE_NOTSTARTED:
    case JOBSTATE_ACTIVE:
    case JOBSTATE_IDLE:
        if (requested == "suspended")
            ok = api.SuspendJob(handle, true);
        else if (requested == "restarting")
            ok = api.RestartJob(handle);
        break;
    case JOBSTATE_SUSPENDED:
    case JOBSTATE_FAILED:
        // Set waiting, a failed job is tried again (its servers get their
        // retries anew).
        if (requested == "waiting")
            ok = api.SuspendJob(handle, false);
        else if (requested == "restarting")
            ok = api.RestartJob(handle);
        else if (requested == "suspended" && current == JOBSTATE_FAILED)
            ok = api.SuspendJob(handle, true);
        break;
    default: {
        std::string text = formatMessage(nrVennicMsg::ChangeStateFailedStr, static_cast<int>(current));
        nrSysLog::GlobalLog(1, "%s", text.c_str());
        return;
    }
    }
    // False only when one of the manager calls above was made and failed.
    if (!ok)
        refuseWithLastError(api);
}

}  // namespace nrVennic
