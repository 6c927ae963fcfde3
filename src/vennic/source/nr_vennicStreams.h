// The metadata stream writers (outbound texts) and readers (inbound texts)
// that the dispatch calls by node type and stream name. Each throws
// nrVennic::Exception on failure; a writer assigns its output only when the
// text is complete, a reader changes nothing in the manager before it has
// accepted the text.
//
// Thread contract: the node server's request thread, one request at a time.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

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
// The error entries of jobs' logs by task number, as the "tasks" stream
// shows them (several entries of a task joined by line feeds). A log is
// up to some 512 KB and a read of a big job has many pieces: the entries
// are fetched with a read's first piece and kept, under the job's version,
// for the pieces after it (for a few jobs at once; a piece that finds none
// kept fetches them). Locks itself.
class TaskErrors {
public:
    using Map = std::map<int, std::string>;
    // The entries of the job's log: fetched when `fresh` or when none are
    // kept for that job and version.
    std::shared_ptr<const Map> get(ManagerApi& api, unsigned int handle, unsigned long long version, bool fresh);

private:
    static constexpr std::size_t kKept = 8;
    struct Entry {
        unsigned int handle;
        unsigned long long version;
        std::shared_ptr<const Map> errors;
    };
    std::mutex lock_;
    std::vector<Entry> entries_;   // the latest first
};

// The "tasks" stream of a job is read in pieces of at most kTasksPerPiece
// tasks, so that neither the manager nor this server ever holds more than
// one piece of a big job: a piece is the "task" elements of positions
// piece.cursor .. +limit-1, opened by the root's start tag at position 0
// and closed by its end tag after the job's last task; the pieces in turn
// make the whole text. Each piece is cut from one look at the table (its
// states and names together) and names the job's version in
// piece.version; asked with a version (not 0), a piece of another version
// is refused with nrVennicMsg::StreamChanged. piece.next is where the next
// piece starts, 0 after the last. A cursor past the job's end is refused.
constexpr int kTasksPerPiece = 1024;
// Tasks of one manager request of a whole read.
constexpr int kTasksPerSlice = 16384;
// The highest task position a cursor can name.
constexpr int kMaxTaskPosition = 0x7FFFFFFF;
// No "task" element is shorter than this (its tags alone are longer).
constexpr std::size_t kTaskElementMinBytes = 150;
// A whole read of a job that changes while it is read is tried this often.
constexpr int kWholeReadAttempts = 3;
void writeJobTasksPiece(ManagerApi& api, unsigned int handle, TaskErrors& errors, VennicStreamPiece& piece,
                        int limit = kTasksPerPiece);
// The whole "tasks" text in one reply, from slices of one version (read
// again when the job changes meanwhile): refused with
// nrVennicMsg::StreamInPieces, before it is built when the task count
// shows it, when it is longer than `limitBytes`.
void writeJobTasks(ManagerApi& api, unsigned int handle, TaskErrors& errors, std::size_t limitBytes,
                   VennicStr& out);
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
