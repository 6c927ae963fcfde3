// Who is asking the node server, and what they may do: the rules of
// nr_job_rights.h (shared with the manager port), with the requester built
// from the server context and the administrators of qvAdminUsers.
#pragma once

#include "nr_job_rights.h"

namespace nrVennic {

using qvRights::CreatorFacts;
using qvRights::folderEntries;
using qvRights::jobFolders;
using qvRights::JobCreations;
using qvRights::ownsJob;
using qvRights::plainAddress;
using qvRights::Requester;
using qvRights::TrustSettings;

// Builds the requester of the client being served from the server
// context's facts and the trust settings.
Requester currentRequester(const TrustSettings& trust);

// An administrator: the name whose rights count is in qvAdminUsers (exact).
bool isAdministrator(const Requester& requester);
// The owner of the job or an administrator; a refusal is logged (with
// the verified account and address) unless `logRefused` is false, for a
// caller that may still allow the request otherwise.
bool ownerOrAdministrator(const Requester& requester, const char* jobUser, unsigned int handle,
                          const JobCreations* creations, bool logRefused = true);

}  // namespace nrVennic
