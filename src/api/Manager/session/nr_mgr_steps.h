// nr_mgr_steps.h: the steps that the "set", "del" and "new" requests share,
// carried out from one row per object before the object's own handler: the
// request's log line, the queue-control check and the job handles of the
// request words.
//
// Each verb has a constant table of rows (nr_mgr_set_dispatch.cpp,
// nr_mgr_del.cpp, nr_mgr_new.cpp); the objects with a row are the objects the
// protocol table (nr_mgr_wire.h) says the verb takes. MgrRunVerb answers an
// object without a row as not recognised, with the verb's message ids.
//
// Thread contract: the tables are constant; everything runs in the session's
// own thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "nr_mgr_wire.h"
#include "qv_string.h"

class ManagerTCPSession;

// The request words that name jobs.
enum class MgrJobWords {
    None,
    Value,           // the value word
    Extra,           // the extra word
    ValueAndExtra,   // both: the job and the other job of a dependency
};

// The handles read from those words (NRJOB_NO_HANDLE for a word not read).
struct MgrJobHandles {
    uint32_t job;
    uint32_t other;
};

using MgrObjectHandler = bool (*)(ManagerTCPSession& session, const MgrJobHandles& jobs);

struct MgrObjectSteps {
    int object;             // MGR_OBJ_*
    unsigned int logLevel;  // NRLOG_* of the log line
    int logId;              // message of the log line (the client's name as
                            // its argument); 0: none
    bool needsControl;      // CheckControl: 401 with message 1391 without it
    MgrJobWords jobWords;   // 450 with message 1292 when a word names no job;
                            // 403 with message 1705 when the session may not
                            // change the (first) job
    MgrObjectHandler run;   // true ends the session; socket errors are thrown
};

struct MgrVerbSteps {
    const MgrObjectSteps* rows;
    size_t count;
    int unknownLog;     // no object recognised: NotRecognised(unknownLog, unknownReply)
    int unknownReply;
    int refusedLog;     // an object the verb does not take
    int refusedReply;
    int failureLog;     // a socket failure, logged with its error number
};

// The row of an object, or null when the verb does not take it.
const MgrObjectSteps* MgrFindSteps(const MgrVerbSteps& verb, int object);

// Runs the request's object: NotRecognised without a row, else the row's
// steps and its handler. A socket failure is logged at debug level with the
// verb's failure message and ends the session (true).
bool MgrRunVerb(ManagerTCPSession& session, const MgrVerbSteps& verb);

// The steps of one row, then its handler. Socket failures are thrown.
bool MgrRunObject(ManagerTCPSession& session, const MgrObjectSteps& row);

// The job handle of a request word; false after answering 450 with message
// 1292 when the word names no job.
bool MgrReadJobHandle(ManagerTCPSession& session, const QVString::CStr& word, uint32_t& handle);

// True when the rows are the objects the protocol table gives the verb, each
// once: the verb tables check themselves against it when they compile.
constexpr bool MgrStepsMatchTable(const MgrObjectSteps* rows, size_t count, int verb)
{
    size_t taken = 0;
    for (int object = 0; object < MGR_OBJ_COUNT; ++object) {
        if (!MgrVerbTakes(verb, object))
            continue;
        ++taken;
        size_t found = 0;
        for (size_t i = 0; i < count; ++i)
            found += rows[i].object == object ? 1 : 0;
        if (found != 1)
            return false;
    }
    return taken == count;
}
