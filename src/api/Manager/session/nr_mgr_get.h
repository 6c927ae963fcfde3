// nr_mgr_get.h: the "get" requests of the manager's text protocol.
//
// ManagerTCPSession::tcpGet (nr_mgr_get.cpp) looks the object code up in a
// table of 52 rows and hands the request to the family that answers it:
//   nr_mgr_get.cpp          the connection and the manager as a whole
//                           (compress, prompt, data, status, mgrinfo,
//                           clientcount, clientlist, controller, pluglist,
//                           mgrmilist, mgrcfginfo, mgrlogcfginfo)
//   nr_mgr_get_jobs.cpp     jobs and tasks
//   nr_mgr_get_servers.cpp  servers and server groups
//   nr_mgr_get_peer.cpp     whether a connection comes from this very
//                           process (the wide lists "jobwlist"/"srvwlist")
// Objects that "get" does not take are refused with 400.
//
// Every answer is built first, from copies taken under the manager's locks
// (JobLock, then ServerLock, then the client lock), and written to the
// connection only after every lock is released, so a slow client never
// holds up the main loop. A socket error while writing is thrown as an int
// to the session thread, which ends the session; the locks are scoped.
//
// Reply forms: count "200 <n>", value "251 <text>", data block "251 <n>"
// and n bytes, compressed block "252 <m>" and m bytes (g_Comp framing),
// readable lines (text and CR LF, no code line), error "<code> <text>".
// Only "job" and "server" (above 16384 bytes) and "taskmetadata" (always)
// are compressed, and only while the session's compress switch is on.
//
// Thread contract: an MgrGetRequest lives for one request in the session's
// own thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "nr_mgr_protocol.h"
#include "qv_string.h"

class ManagerTCPSession;
class TheNetworkManager;
class nrXml;
class CSimpleStream;

// Initial sizes (and growth steps) of the text buffer a document is printed
// into: one client or manager record, a list, a job/server/task/module
// document.
constexpr int kMgrGetRecordBuffer = 8192;
constexpr int kMgrGetListBuffer = 16384;
constexpr int kMgrGetDocumentBuffer = 131072;
// "job" and "server" documents longer than this are compressed when the
// client asked for compression.
constexpr size_t kMgrGetCompressAbove = 16384;
// "joblog" sends at most this many bytes (see the protocol table).
constexpr size_t kMgrGetLogTail = MGR_JOBLOG_REPLY_MAX;
// "jobsummary" text buffer.
constexpr int kMgrGetSummaryBuffer = 100000;
// One entry of "taskname": u32 task number, 132-byte terminated text.
constexpr size_t kMgrGetTaskNameEntry = 136;
constexpr size_t kMgrGetTaskNameText = 132;

// The families of the object table.
enum MgrGetFamily : int {
    MGR_GET_REFUSED = 0,   // an object "get" does not take
    MGR_GET_UNKNOWN,       // row 42: no object recognised
    MGR_GET_MANAGER,       // the connection and the manager
    MGR_GET_JOBS,          // jobs and tasks
    MGR_GET_SERVERS,       // servers and server groups
};

// The family of an object code; MGR_GET_UNKNOWN outside the table.
MgrGetFamily MgrGetFamilyOf(int object);

// One "get" request being answered.
class MgrGetRequest {
public:
    explicit MgrGetRequest(ManagerTCPSession& session);

    ManagerTCPSession& session;
    TheNetworkManager& manager;
    int object;
    // Texts of messages 1255 and 1256: how on and off settings read.
    QVString::CStr onText;
    QVString::CStr offText;

    const char* OnOff(bool on) const;
    // The object's message at level 16 with the client's name.
    void LogObject(int messageId);
    // The job handle of the value word (decimal; "0x" for hexadecimal).
    // False after replying 450 with message 1292 when it is missing or
    // malformed.
    bool JobHandle(uint32_t& handle);

    // ---- replies (each throws the socket error) ----
    void Count(long long n);                       // 200 <n>
    void Value(const char* text);                  // 251 <text>
    void Data(const void* bytes, size_t length);   // 251 <n> and the bytes
    void Error(int code, int messageId);           // code and message text
    void Line(const char* text);                   // a readable line
    // The data block of a printed document, or 500 with message 1284 when
    // nothing was printed.
    void Document(const std::string& text);
    // Saves the document, prints it into a text buffer of that initial size
    // and sends the data block; `failCode` with message `failMessage` when
    // it cannot be saved or printed.
    void SavedDocument(nrXml& document, int initialSize, int failCode = MGR_FAILED, int failMessage = 1284);
    // A printed "job" or "server" document: compressed when the compress
    // switch is on, the text is longer than kMgrGetCompressAbove and
    // compression works; otherwise the data block.
    void LargeDocument(const std::string& text);
    // Compresses the bytes and sends "252 <m>" and the compressed form;
    // false (nothing sent) when compression failed.
    bool Compressed(const std::string& bytes);
};

// Prints the document into a text buffer of that initial size; false when
// nothing could be written. The text has no terminating NUL.
bool MgrGetPrint(const nrXml& document, int initialSize, std::string& out);

// The number of jobs in the queue (under JobLock) and of servers (under
// ServerLock).
int MgrGetJobCount(TheNetworkManager& manager);
int MgrGetServerCount(TheNetworkManager& manager);

// The families' answers (the object is request.object).
void MgrGetManagerObject(MgrGetRequest& request);
void MgrGetJobObject(MgrGetRequest& request);
void MgrGetServerObject(MgrGetRequest& request);

// True when the peer of the connected TCP socket is a socket of this very
// process on a loopback address (both ends of the connection are held by
// this process). Used for the wide lists, whose token means something only
// inside the manager's process.
bool MgrPeerIsThisProcess(int socket);
