// nr_mgr_update.h: the codes of the client update datagram and the helpers
// that build their texts.
//
// The manager tells every client that gave it a datagram port of each change
// in the queue with one CMD_CLIENT_UPDATE datagram (sender tag zero):
//   data bytes 0-3    the update code, u32 big-endian
//   data bytes 4-71   the text, at most 67 characters and its terminating
//                     zero (an empty text when there is none); 72-239 zero
// The senders are TheNetworkManager::UpdateClients (code, text) and
// TheNetworkManager::NotifyClients (bare command), nr_mgr_update.cpp.
// Clients whose Info.Version is below 300 get only the codes up to 8.
//
// Texts: a job is named by its handle in decimal (nrCJob::HandleStr), a
// server by its tag as 16 upper-case hexadecimal digits (nrCServer::HandleStr);
// pieces are separated by one blank.
//
// Fixed sequences (the generic code first, then the specific one):
//   new job placed in the queue         2, 9, 6
//   job cloned, drop-box job, restored  2, 9
//   job deleted                         8
//   job archived                        2, 8
//   job complete                        2, 11
//   server registered                   4, 25
//   server deleted                      4, 28, then 7 when it was in a group
//   server dead while working on a job  2 (that job), 4, 12, 24
//   job handed to a server              13, 2, 4
//   task error                          4, then 24 or 27
//   cool-off ran out / app down idle    4, 26
//   connection lost                     4, 24
//   job cleared/restarted/replaced/reset 2, 16
//   dependency removed (other job done) 2, 10
//   priority set                        6, 2, 15
//
// Thread contract: the helpers are stateless; the senders take the client
// lock (the last lock in the manager's order) and may be called from any
// thread, also while JobLock or ServerLock is held.
#pragma once

#include <cstddef>
#include <cstdint>

#include "g_time.h"

enum UpdateCode : uint32_t {
    UPDATE_JOB = 2,                  // job: a job changed
    UPDATE_RELOAD_JOBS = 3,          // none: not sent by the manager
    UPDATE_SERVER = 4,               // server: a server changed
    UPDATE_RESERVED_5 = 5,           // not sent
    UPDATE_QUEUE_ORDER = 6,          // none: queue order changed
    UPDATE_SERVER_GROUPS = 7,        // none: server groups changed
    UPDATE_JOB_DELETED = 8,          // job: job left the queue
    UPDATE_JOB_NEW = 9,              // job: job entered the queue
    UPDATE_JOB_DEPENDENCIES = 10,    // job: its dependencies changed
    UPDATE_JOB_COMPLETE = 11,        // job
    UPDATE_JOB_SERVER_IDLE = 12,     // "job server": server released from a job
    UPDATE_JOB_SERVER_BUSY = 13,     // "job server": server busy on a job
    UPDATE_JOB_STATE = 14,           // "job state": suspended or activated
    UPDATE_JOB_PRIORITY = 15,        // "job priority"
    UPDATE_JOB_REREAD = 16,          // job: must be re-read
    UPDATE_RESERVED_17 = 17,         // not sent
    UPDATE_JOB_FLAGS = 18,           // "job FLAGS8HEX"
    UPDATE_JOB_SERVER_REMOVED = 19,  // "job server"
    UPDATE_JOB_SERVER_ADDED = 20,    // "job server"
    UPDATE_JOB_SERVER_FAILED = 21,   // "job server": server failed on a job
    UPDATE_TASK_PROGRESS = 22,       // "job completed average"
    UPDATE_JOB_STARTED = 23,         // job
    UPDATE_SERVER_DEAD = 24,         // server
    UPDATE_SERVER_NEW = 25,          // server
    UPDATE_SERVER_IDLE = 26,         // server
    UPDATE_SERVER_ERROR = 27,        // server
    UPDATE_SERVER_DELETED = 28,      // server
    UPDATE_NONE = 0xffff,            // no update: UpdateClients sends nothing
};

// The highest code that clients below version 300 receive.
constexpr uint32_t kUpdateOldClientMaxCode = 8;
constexpr uint32_t kUpdateOldClientVersion = 300;
// Characters of an update text (its zero follows).
constexpr size_t kUpdateTextMax = 67;
// Room for an update text and its zero.
constexpr size_t kUpdateTextSize = kUpdateTextMax + 1;

// Update texts, written into `out` (kUpdateTextSize bytes), cut to
// kUpdateTextMax characters and terminated. Each returns `out`.
// "%s %s": job handle text and server tag (16 upper-case hex digits).
char* MgrUpdateJobServer(char* out, const char* jobHandle, const tag_GMAC& server);
// "%s %d": job handle text and a number (state, priority).
char* MgrUpdateJobNumber(char* out, const char* jobHandle, int value);
// "%s %08X": job handle text and the flag word.
char* MgrUpdateJobFlags(char* out, const char* jobHandle, uint32_t flags);
// "%s %u %u": job handle text, completed count and average task time.
char* MgrUpdateTaskProgress(char* out, const char* jobHandle, unsigned int completed,
                            unsigned int averageMs);
// The server tag alone.
char* MgrUpdateServer(char* out, const tag_GMAC& server);
