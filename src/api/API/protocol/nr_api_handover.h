// nr_api_handover.h: the in-process hand-over of the wide lists.
//
// "get jobwlist" and "get srvwlist" serve only a client that runs inside the
// manager's own process (the queue's node server). The manager builds the
// list, parks it here and sends the four bytes of the token it got (u32,
// host byte order) as the reply's data; the client API reads the token and
// takes the list out again. A token is never a memory address: a token that
// is unknown, already taken, or of the other list kind gives null, so a
// reply from a manager in another process can never be turned into a
// pointer.
//
// The table holds at most kHandOverLimit lists; handing over one more
// deletes the oldest waiting one (its receiver went away). Lists still
// waiting when the process ends are deleted then.
//
// Thread contract: every function may be called from any thread; one
// internal lock, never held while calling out.
#pragma once

#include <cstddef>
#include <cstdint>

class nrCJobWList;
class nrCSrvWList;

constexpr size_t kHandOverLimit = 64;

// Parks the list (ownership passes to the table) and returns its token,
// never 0. A null list gives 0 and parks nothing.
uint32_t nrHandOverJobWList(nrCJobWList* list);
uint32_t nrHandOverSrvWList(nrCSrvWList* list);

// Takes the list of that token out of the table; the caller owns it then.
// Null when the token names no waiting list of that kind.
nrCJobWList* nrTakeJobWList(uint32_t token);
nrCSrvWList* nrTakeSrvWList(uint32_t token);

// Lists waiting in the table (for tests and diagnostics).
size_t nrHandOverWaiting();
