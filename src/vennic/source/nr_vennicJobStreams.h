// A job node's writable streams "info", "xmlDetails" and "details", the
// read side of "xmlDetails" and "details", and the commit that sends a
// changed job back to the manager. The readers change only the job record
// held for the request; nothing reaches the manager before commitJob.
//
// Thread contract: the node server's request thread.
#pragma once

#include <cstddef>
#include <string>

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
void readJobDetails(SimpleJob& job, const char* text, DetailsForm form, const Requester& requester,
                    const JobCreations* creations = nullptr);
// A job's "xmlDetails" is its "JobDetails" element as the manager's file of
// the job holds it, read in pieces of at most kDetailsPieceBytes bytes, so
// that neither the manager nor this server holds more than one piece of
// details that keep a row per task: a piece is the bytes from
// piece.cursor (0 first, a 64-bit offset), ending on a whole character,
// and names the job's version; asked with a version (not 0), a piece of
// another version is refused with nrVennicMsg::StreamChanged. piece.next
// is where the next piece starts, 0 after the last. A cursor past the
// text's end is refused.
constexpr unsigned int kDetailsPieceBytes = 512 * 1024;
// Bytes of one manager request of a whole read.
constexpr unsigned int kDetailsSliceBytes = 4 * 1024 * 1024;
// `length`, when given, receives the whole text's length.
void writeJobDetailsPiece(ManagerApi& api, unsigned int handle, VennicStreamPiece& piece,
                          unsigned int count = kDetailsPieceBytes, unsigned long long* length = nullptr);
// The whole "xmlDetails" in one reply, from slices of one version (read
// again when the job changes meanwhile): refused with
// nrVennicMsg::StreamInPieces when longer than `limitBytes`, before more
// than its first slice is read.
void writeJobDetailsXml(ManagerApi& api, unsigned int handle, std::size_t limitBytes, VennicStr& out);
// "details": the details' text, each run of white space one blank, when
// they are a text; empty when they are elements (read no further than
// their first piece) or when the job has none. A text longer than
// `limitBytes` is refused as "xmlDetails" would be.
void writeJobDetailsText(ManagerApi& api, unsigned int handle, std::size_t limitBytes, VennicStr& out);

// Saves the record into its document and sends it: a job that was running
// is suspended around SetJob and SetTaskNames (sent when the job has a task
// table that holds names) and resumed afterwards on every path. The job's
// document is parked on the way: its tree is let go.
void commitJob(SimpleJob& job, ManagerApi& api);

}  // namespace nrVennic
