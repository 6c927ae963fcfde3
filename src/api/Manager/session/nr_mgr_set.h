// nr_mgr_set.h: the handlers of the "set" requests, one per object, and the
// upload they share.
//
// ManagerTCPSession::tcpSet (nr_mgr_set_dispatch.cpp) finds the object and
// calls its handler here. Each handler writes its own replies; a socket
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

class ManagerTCPSession;
class nrXml;
struct GChanges;

// The bytes of one "set" upload. The buffer holds one byte more than the
// count, always zero, so a text upload without its NUL still ends.
struct MgrSetUpload {
    std::unique_ptr<char[]> data;
    unsigned int size = 0;
};

// The upload sequence: the count from the value word (1 to 10,485,759;
// otherwise `refusedCode` with message 1326 and false), the buffer, 250 with
// message 1260, then exactly that many bytes. A buffer that cannot be had
// answers 500 with message 1326 and returns false. Throws the socket error
// when the bytes stop coming or a reply cannot be written.
bool MgrReadSetUpload(ManagerTCPSession& session, int refusedCode, MgrSetUpload& upload);

// An uploaded document: MgrReadSetUpload (a refused count answers 450), then
// the document parsed from the upload's text. A text that does not parse
// answers `failCode` with message `parseMessage`. False after any answer;
// the upload's bytes are freed either way (the document keeps what it read).
bool MgrReadSetDocument(ManagerTCPSession& session, nrXml& document, int failCode, int parseMessage);

// Queues one change for the main loop, which applies it later, and answers
// 200 with message 1254. The answer goes first, so 200 says only that the
// request was taken; the change is queued even when the answer cannot be
// written (the socket error is thrown after that). Returns false.
bool MgrQueueChange(ManagerTCPSession& session, GChanges* change);

// Session and manager objects.
bool MgrSetClientRecord(ManagerTCPSession& session);
bool MgrSetManagerSettings(ManagerTCPSession& session);
bool MgrSetLogSettings(ManagerTCPSession& session);

// Job objects.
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

// Server objects.
bool MgrSetServerSchedule(ManagerTCPSession& session);
bool MgrSetServerGroups(ManagerTCPSession& session);
bool MgrSetServerIndex(ManagerTCPSession& session);
bool MgrSetServerDescription(ManagerTCPSession& session);
