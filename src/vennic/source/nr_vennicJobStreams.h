// A job node's writable streams "info", "xmlDetails" and "details", the
// read side of "xmlDetails" and "details", and the commit that sends a
// changed job back to the manager. The readers change only the job record
// held for the request; nothing reaches the manager before commitJob.
//
// Thread contract: the node server's request thread.
#pragma once

#include "VennicTypes.h"
#include "nr_vennicNodeTree.h"
#include "nr_vennicRights.h"

namespace nrVennic {

class ManagerApi;

enum class DetailsForm { Xml, Text };

// Applies an "info" text to the job (the job's user or an administrator).
void readJobInfo(CompleteJob& job, ManagerApi& api, const char* text, const Requester& requester,
                 const JobCreations* creations = nullptr);
// Applies "xmlDetails" (Xml) or "details" (Text).
void readJobDetails(CompleteJob& job, const char* text, DetailsForm form, const Requester& requester,
                    const JobCreations* creations = nullptr);
// The "xmlDetails" or "details" text of a job; `out` is left as it was when
// there is none to give.
void writeJobDetails(SimpleJob& job, VennicStr& out, DetailsForm form);

// Saves the record into its document and sends it: a job that was running
// is suspended around SetJob and SetTaskNames and resumed afterwards on
// every path.
void commitJob(CompleteJob& job, ManagerApi& api);

}  // namespace nrVennic
