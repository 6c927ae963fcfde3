// The changes the node server makes to the queue for a client: archive,
// restore, delete jobs and archived jobs, delete servers, create and remove
// server groups, change a job's state. Each checks the requester's rights
// first and takes queue control where the change needs it; every refusal is
// an nrVennic::Exception.
//
// Thread contract: the node server's request thread.
#pragma once

#include <string>

#include "nr_vennicNodeTree.h"
#include "nr_vennicRights.h"

namespace nrVennic {

class ManagerApi;

// Holds queue control for its lifetime. When the manager refuses, asks once
// more insisting; a grant of that second request is given back at once,
// and the guard refuses with "Control pending..." either way.
class QueueControlGuard {
public:
    explicit QueueControlGuard(ManagerApi& api);
    ~QueueControlGuard();
    QueueControlGuard(const QueueControlGuard&) = delete;
    QueueControlGuard& operator=(const QueueControlGuard&) = delete;

private:
    ManagerApi& api_;
};

void archiveJob(ManagerApi& api, unsigned int handle);
void unarchiveJob(ManagerApi& api, unsigned int handle);
void deleteArchivedJob(ManagerApi& api, unsigned int handle);
// Owner (the archive row's user) or administrator; then restore / delete.
void unarchiveJobFor(ManagerApi& api, unsigned int handle, const Requester& requester,
                     const JobCreations* creations);
void deleteArchivedJobFor(ManagerApi& api, unsigned int handle, const Requester& requester,
                          const JobCreations* creations);
void deleteJob(nrCJob& job, ManagerApi& api, const Requester& requester, const JobCreations* creations);
void deleteServer(nrCServer& server, ManagerApi& api, const Requester& requester);
void createServerGroup(ServerGroups& groups, ManagerApi& api, const char* name, const Requester& requester);
void removeServerGroup(ServerGroups& groups, ManagerApi& api, const char* nodeId, const Requester& requester);
// "archived", "suspended", "waiting", "restarting".
void changeJobState(nrCJob& job, ManagerApi& api, const char* state, const Requester& requester,
                    const JobCreations* creations);

}  // namespace nrVennic
