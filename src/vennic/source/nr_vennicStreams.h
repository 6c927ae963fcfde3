// The metadata stream writers (outbound texts) and readers (inbound texts)
// that the dispatch calls by node type and stream name. Each throws
// nrVennic::Exception on failure; a writer assigns its output only when the
// text is complete, a reader changes nothing in the manager before it has
// accepted the text.
//
// Thread contract: the node server's request thread, one request at a time.
#pragma once

#include <string>

#include "VennicTypes.h"
#include "nr_vennicNodeTree.h"
#include "nr_vennicRights.h"

namespace nrVennic {

class ManagerApi;

// Outbound.
void writeManagerInfo(ManagerApi& api, VennicStr& out);
void writeJobListInfo(ManagerApi& api, const char* filter, VennicStr& out);
void writeJobArchiveInfo(ManagerApi& api, VennicStr& out);
// With `errors`, the document ends with every error entry of the job's log
// in order ("errors": one "error" each, its task number, 0 for an error of
// the job itself, and its entry, the server's name, a blank and the text):
// asked with the filter "errors", so that a client sees each error even
// when several came between two of its reads. The task counts are the
// record's (the manager writes them into the record it hands out), so the
// job's task table is never fetched for it. `state` is the job's state as
// read before the record (readJobState): the counts are then never older
// than the state, and a job read as "complete" has every task counted.
void writeJobInfo(SimpleJob& job, unsigned short state, ManagerApi& api, VennicStr& out, bool errors = false);
// The job's state as the manager gives it, or kUnknownJobState (written
// "unknown") when it does not answer.
constexpr unsigned short kUnknownJobState = 0xFFFF;
unsigned short readJobState(ManagerApi& api, unsigned int handle);
// The "tasks" stream of a job is read in pieces of at most kTasksPerPiece
// tasks, so that neither the manager nor this server ever holds more than
// one piece of a big job: a piece is the "task" elements of positions first
// .. first+limit-1, opened by the root's start tag when first is 0 and
// closed by its end tag after the job's last task; the pieces in turn make
// the whole text. Returns where the next piece starts, 0 after the last.
// A cursor past the job's end is refused.
constexpr int kTasksPerPiece = 1024;
int writeJobTasksPiece(ManagerApi& api, unsigned int handle, int first, int limit, std::string& out);
// The whole "tasks" text in one reply: refused for a job of more tasks
// than one piece holds.
void writeJobTasks(ManagerApi& api, unsigned int handle, VennicStr& out);
void writeServerListInfo(ManagerApi& api, VennicStr& out);
void writeServerInfo(SimpleServer& server, ManagerApi& api, VennicStr& out);
void writeServerSchedule(SimpleServer& server, VennicStr& out);
void writeServerGroupInfo(ServerGroups& groups, ManagerApi& api, const char* nodeId, VennicStr& out);

// Inbound.
void readManagerConfig(ManagerApi& api, const char* text, const Requester& requester);
void readServerDescription(SimpleServer& server, ManagerApi& api, const char* text, const Requester& requester);
void readServerSchedule(SimpleServer& server, ManagerApi& api, const char* text, const Requester& requester);
void readServerGroupInfo(ServerGroups& groups, ManagerApi& api, const char* nodeId, const char* text,
                         const Requester& requester);

}  // namespace nrVennic
