// nr_mgr_set.h: the handlers of the "set" requests, one per object, and the
// upload they share.
//
// ManagerTCPSession::tcpSet (nr_mgr_set_dispatch.cpp) finds the object's row
// and runs its handler here. Each handler writes its own replies; a socket
// failure is thrown as the error number and tcpSet ends the session. Session
// and manager objects are in nr_mgr_set_dispatch.cpp and
// nr_mgr_set_manager.cpp, job objects in nr_mgr_set_jobs.cpp, server objects
// in nr_mgr_set_servers.cpp.
//
// Thread contract: every function runs in the session's own thread and
// takes the manager's locks it needs (JobLock, then ServerLock, then the
// client lock); no lock is held while an upload is read, except by
// "srvschedule", which holds ServerLock across its upload.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "nr_mgr_steps.h"

class ManagerTCPSession;
class nrXml;
class MgrChange;
struct GChanges;

class g_Comp;

// The bytes of one "set" upload. The buffer holds one byte more than the
// count, always zero, so a text upload without its NUL still ends.
struct MgrSetUpload {
    std::unique_ptr<char[]> data;
    unsigned int size = 0;
};

// The upload sequence: the count from the value word (1 to MGR_PAYLOAD_MAX;
// otherwise `refusedCode` with message 1326 and false), the room of the
// bytes in the request's room (nr_mgr_admit.h; 500 with message 1830 when
// refused), the buffer, 250 with message 1260, then exactly that many bytes. A buffer that cannot be had answers
// 500 with message 1326 and returns false. Throws the socket error
// when the bytes stop coming or a reply cannot be written.
bool MgrReadSetUpload(ManagerTCPSession& session, int refusedCode, MgrSetUpload& upload);

// An uploaded document: MgrReadSetUpload (a refused count answers 450), then
// the document parsed from the upload's text. A text that does not parse
// answers `failCode` with message `parseMessage`. False after any answer;
// the upload's bytes are freed either way (the document keeps what it read).
bool MgrReadSetDocument(ManagerTCPSession& session, nrXml& document, int failCode, int parseMessage);

// Answers a document that did not parse: `failCode` with message 1740 (the
// depth limit) when it nests elements too deep, with message 1770 naming
// the bound when it is larger than the process's bounds for documents from
// outside (nrXmlSetTextLimits), else with `parseMessage`. Returns false.
// Shared by the uploads of "set" and of "new job".
bool MgrRefuseUnreadDocument(ManagerTCPSession& session, const nrXml& document, int failCode, int parseMessage);

// Inflates a compressed upload (g_Comp: never beyond the bound of
// documents from clients, nrXmlGetTextLimits, set from MaxJobDocumentMiB),
// within the request's room (the room of the text before it is inflated,
// that of its tree after, nr_mgr_admit.h). True with the text in `comp`;
// otherwise answers 500 with message 1771 naming the bound when the upload
// announces more, with message 1830 when the room is refused, or with
// message 1332 when it does not inflate, and returns false. Shared by "new
// job" and "zjob".
bool MgrInflateUpload(ManagerTCPSession& session, g_Comp& comp, void* data, unsigned int size);

// Queues one change for the main loop and waits until the loop has carried
// it out on the road (nr_mgr_road.h): made and on disk. True when it was
// made (nothing is answered yet); false when it was not, with the refusal
// answered: withdrawn when the loop did not begin it in time or the manager
// stops (1767, 1766), not known when the loop began it and did not end
// (1768), or the road's own answer (a missing target, a write that did not
// land, with its file and cause).
bool MgrApplyChange(ManagerTCPSession& session, GChanges* change, std::string* value = nullptr);

// A change its handler described (nr_mgr_road.h), queued as one record and
// waited for as MgrApplyChange does; a made change's value (the answer of a
// change that carries one) in *value.
bool MgrMakeChange(ManagerTCPSession& session, std::shared_ptr<MgrChange> change, std::string* value = nullptr);

// MgrApplyChange, then 200 with message 1254 once the change is made.
// Returns false.
bool MgrQueueChange(ManagerTCPSession& session, GChanges* change);

// "new jobdepend" (`add`) and "del jobdepend": the job waits, or no longer
// waits, for the other job, once that is on disk; 200 with message 1254.
// A job that is not queued is refused with 404 and message 1293, another
// job that is not queued with 1384 (adding) or 1293 (removing). Returns
// false.
bool MgrChangeDependency(ManagerTCPSession& session, const MgrJobHandles& jobs, bool add);

// The handlers of the objects, each run from its row of the "set" table
// (nr_mgr_set_dispatch.cpp) after the row's steps (nr_mgr_steps.h): `jobs`
// holds the handles of the request words the row names.

// Session and manager objects.
bool MgrSetClientRecord(ManagerTCPSession& session, const MgrJobHandles& jobs);
bool MgrSetManagerSettings(ManagerTCPSession& session, const MgrJobHandles& jobs);
bool MgrSetLogSettings(ManagerTCPSession& session, const MgrJobHandles& jobs);

// Job objects ("job" and "zjob" share one handler).
bool MgrSetJob(ManagerTCPSession& session, const MgrJobHandles& jobs, bool compressed);
bool MgrSetJobState(ManagerTCPSession& session, const MgrJobHandles& jobs);
bool MgrSetJobDescription(ManagerTCPSession& session, const MgrJobHandles& jobs);
bool MgrSetJobFlags(ManagerTCPSession& session, const MgrJobHandles& jobs);
bool MgrSetJobServerCount(ManagerTCPSession& session, const MgrJobHandles& jobs);
bool MgrSetJobDependencies(ManagerTCPSession& session, const MgrJobHandles& jobs);
bool MgrSetJobPriority(ManagerTCPSession& session, const MgrJobHandles& jobs);
bool MgrSetJobAlerts(ManagerTCPSession& session, const MgrJobHandles& jobs);
bool MgrSetJobArchive(ManagerTCPSession& session, const MgrJobHandles& jobs);
bool MgrSetResetTask(ManagerTCPSession& session, const MgrJobHandles& jobs);
bool MgrSetTaskMetadata(ManagerTCPSession& session, const MgrJobHandles& jobs);
bool MgrSetTaskNames(ManagerTCPSession& session, const MgrJobHandles& jobs);

// Server objects.
bool MgrSetServerSchedule(ManagerTCPSession& session, const MgrJobHandles& jobs);
bool MgrSetServerGroups(ManagerTCPSession& session, const MgrJobHandles& jobs);
bool MgrSetServerIndex(ManagerTCPSession& session, const MgrJobHandles& jobs);
bool MgrSetServerDescription(ManagerTCPSession& session, const MgrJobHandles& jobs);

// The same handlers with their row's steps first (what a "set" request of
// the object does), kept for the library's exports. Socket errors are
// thrown.
bool MgrSetClientRecord(ManagerTCPSession& session);
bool MgrSetManagerSettings(ManagerTCPSession& session);
bool MgrSetLogSettings(ManagerTCPSession& session);
bool MgrSetJob(ManagerTCPSession& session, bool compressed);
bool MgrSetJobState(ManagerTCPSession& session);
bool MgrSetJobDescription(ManagerTCPSession& session);
bool MgrSetJobFlags(ManagerTCPSession& session);
bool MgrSetJobServerCount(ManagerTCPSession& session);
bool MgrSetJobDependencies(ManagerTCPSession& session);
bool MgrSetJobPriority(ManagerTCPSession& session);
bool MgrSetJobAlerts(ManagerTCPSession& session);
bool MgrSetJobArchive(ManagerTCPSession& session);
bool MgrSetResetTask(ManagerTCPSession& session);
bool MgrSetTaskMetadata(ManagerTCPSession& session);
bool MgrSetTaskNames(ManagerTCPSession& session);
bool MgrSetServerSchedule(ManagerTCPSession& session);
bool MgrSetServerGroups(ManagerTCPSession& session);
bool MgrSetServerIndex(ManagerTCPSession& session);
bool MgrSetServerDescription(ManagerTCPSession& session);
