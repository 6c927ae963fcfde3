// nr_mgr_session.h: one client connection on the manager port.
//
// The accept loop creates a ManagerTCPSession over each accepted socket and
// starts its thread. The thread checks the peer (ValidateClient), classifies
// the connection (HTTP, program, terminal), registers the client, then reads
// requests one at a time and hands each to the handler of its verb through
// the verb table, until the client leaves, the connection breaks or a handler
// ends the session. Final closes the socket and gives the session's unit of
// SessionThrottle back; the main loop deletes ended sessions.
//
// Handlers: bool (ManagerTCPSession::*)(); true ends the session. The verb
// table (nr_mgr_verbs.cpp) is constant: "get" is tcpGet (nr_mgr_get*.cpp),
// "set" tcpSet (nr_mgr_set*.cpp), "new" tcpNew (nr_mgr_new.cpp), "del" and
// "help" tcpDel and tcpHlp (nr_mgr_del.cpp). "set", "del" and "new" run
// their objects from tables of rows (nr_mgr_steps.h).
//
// Time limits: the first complete line must arrive within MGR_IO_LIMIT_MS of
// the accept; once a line (or an upload) has started, each further piece must
// arrive within MGR_IO_LIMIT_MS; between requests a session may stay idle
// without limit (TCP keep-alive ends it when the peer vanishes).
//
// Thread contract: every field is used by the session's own thread only;
// the manager's lists are reached through their locks.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <memory>

#include "g_inet.h"
#include "g_sessionshare.h"
#include "g_tcp.h"
#include "nr_api_log.h"
#include "nr_mgr_clients.h"
#include "nr_mgr_protocol.h"
#include "nr_mgr_rights.h"
#include "qv_string.h"

class TheNetworkManager;

class ManagerTCPSession : public TCPSession {
public:
    enum SessionKind : int {
        SessionUndecided = 0,
        SessionProgram = 1,
        SessionTerminal = 3,
    };
    enum DataMode : int {
        DataXml = 0,
        DataList = 1,
    };

    typedef bool (ManagerTCPSession::*Handler)();

    // Takes the descriptor and the peer's address (may be null), which Run
    // deletes when it ends (the destructor, when Run never ran).
    ManagerTCPSession(int socket, TheNetworkManager* manager, std::unique_ptr<GInetAddress> peer);
    // The same, taking ownership of `peer`; kept for the library's exports.
    ManagerTCPSession(int socket, TheNetworkManager* manager, GInetAddress* peer);
    ~ManagerTCPSession() override;

    void Run() override;
    void Final() override;
    void TcpThread();
    // The accept loop counted this session in its peer's share; Final
    // gives it back.
    void CountedInShare(gSessionShare::Ticket&& ticket) { m_shareTicket = std::move(ticket); }

    // The verb table: handler of a verb code (get, set, new, del, help);
    // null for kill, exit and codes out of range.
    static Handler VerbHandler(int verb);
    // Kept for the library's exports: the table is constant, so nothing is
    // replaced; true when `handler` is the verb's handler already.
    static bool RegisterVerbHandler(int verb, Handler handler);
    // The HTTP status page: the handler that serves a connection whose first
    // bytes hold "HTTP" or "GET " (on the still non-blocking socket). Until
    // one is registered, such a connection gets a short 503 answer.
    static bool RegisterHttpHandler(Handler handler);
    static Handler HttpHandler();
    bool HttpUnavailable();

    // ---- for the handlers ----
    // True when this client holds queue control; otherwise replies 401 with
    // message 1391 and returns false.
    bool CheckControl();
    // One reply line "%03d %s\r\n" (the text from a message id or a format).
    // Codes of 400 and above also go to the system log at the error level.
    // Throw the socket error when the write fails or times out.
    bool Response(int code, int messageId, ...);
    bool ResponseText(int code, const char* format, ...) __attribute__((format(printf, 3, 4)));
    bool DataOutput(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // A reply line with the byte count ("%u"), then the bytes.
    bool ResponseWrite(int code, const char* data, int length, bool unused = false);
    bool Prompt();
    // Reads exactly `length` bytes of an upload, each wait at most
    // MGR_IO_LIMIT_MS; throws the socket error (G_SOCKET_TIMEOUT when the
    // bytes stop coming).
    void ReadUpload(void* buffer, unsigned int length);
    // The text of a message id formatted with the arguments.
    static QVString::CStr MessageText(int messageId, ...);
    static QVString::CStr MessageTextV(int messageId, va_list args);
    // The client's name in log lines (its numeric address text).
    const char* ClientName() const { return client.Info.SystemInfo.ComputerName; }
    // Logs the request as not recognised (log id, error level, with the
    // address and request texts) and replies 400 with the reply id.
    bool NotRecognised(int logId, int replyId);

    // Handlers of this file set.
    bool tcpNew();
    // "new job": the upload, the job's folder and files, its attachment and
    // the new-job change. Socket errors are thrown to tcpNew.
    bool NewJobRequest();
    // The reply of a verb without a handler: 400 with the verb's "no object
    // recognised" ids.
    bool tcpNotRecognised();
    // "del" and "help": nr_mgr_del.cpp.
    bool tcpDel();
    bool tcpHlp();
    // "get": nr_mgr_get*.cpp.
    bool tcpGet();
    // "set": nr_mgr_set*.cpp.
    bool tcpSet();
    // ---- status page: nr_mgr_http*.cpp (registered with RegisterHttpHandler there) ----
    // Serves the connection's HTTP requests (HTTPSession); always true.
    bool tcpHttp();
    // The request loop: files of the folder "html" in the network folder,
    // page templates expanded, or the redirection when HttpRedirection is
    // set. Returns when the connection is to be closed.
    bool HTTPSession();
    // Reads the request (briefly) and answers "302 Found".
    bool HTTPRedirect();
    // One request's header block (bytes after it are kept in httpPending);
    // false when the session is to end without an answer (closed, failed,
    // too long, or not complete within the request time limit).
    bool HTTPReadRequest(std::string& request);
    // The full path of the file the request names (its checked name under
    // the page folder); false when the request has no usable name.
    bool HTTPGet(const std::string& request, std::string& path);
    // Writes the response header; `extra` (may be null) holds whole header
    // lines. Throws the socket error.
    void HTTPResponseHeader(const char* status, const char* contentType, const char* extra,
                            int length);
    // Expands the template in `in` (its first `length` bytes) into `out`;
    // false when a tag is bad (templateError then says which, for the bad
    // token and section forms).
    bool HTTPProcess(class CSimpleString& in, uint32_t length, class CSimpleString& out);
    bool HTTPHandleToken(int id, class CSimpleString& out);
    // `row` may be null: the job's state is then looked up in the queue.
    // Callers hold the manager's JobLock.
    bool HTTPHandleJobToken(int id, class TheJobManager* job, class CSimpleString& out,
                            struct tag_QvlJobList* row);
    // One copy of the section body per job (JobLock held meanwhile) / per
    // server (ServerLock held meanwhile).
    bool HTTPFillJobList(class CSimpleString& body, class CSimpleString& out);
    bool HTTPFillServerList(class CSimpleString& body, class CSimpleString& out);
    // Appends a token value, HTML-escaped when the page is HTML.
    void HTTPAppendValue(class CSimpleString& out, const char* text, size_t length);
    // Job handle of "?hJob=" in the current request (0xFFFFFFFF: none).
    uint32_t pageJob = 0xFFFFFFFFu;
    // Error text of the last failed expansion, kept until the next error.
    QVString::CStr templateError;
    // The page being expanded is HTML: values are escaped.
    bool pageHtml = false;
    // Bytes read after the end of the previous request (the next one's start).
    std::string httpPending;

    // ---- fields ----
    TheNetworkManager* manager;
    std::unique_ptr<GInetAddress> peerAddress;
    // What the accept verified about the peer (set before the thread starts).
    MgrPeerFacts peerFacts;
    int sessionKind;
    tagClients client;
    nrSysLog* sysLog;
    MgrCmdParser parser;
    bool compressOn;
    bool promptOn;
    int dataMode;
    // State of the HTTP status page.
    int httpState;
    QVString::CStr httpRequest;

private:
    enum ReadOutcome { RequestLine, RequestClosed, RequestTimedOut, RequestFailed };
    // Reads one request line (m_reader.Text()). The very first line must be
    // complete within MGR_IO_LIMIT_MS of the accept; later lines wait without
    // limit for their first byte, then MGR_IO_LIMIT_MS for each piece.
    ReadOutcome ReadRequest(bool& overlong);
    // Reads exactly `count` bytes that a peek has shown to be there; false
    // (m_lastError set) when the connection failed meanwhile.
    bool Take(char* buffer, size_t count);
    bool Classify();
    void Kill();
    bool WriteAll(const std::string& bytes);
    void LogError(const char* text);

    MgrLineReader m_reader;
    bool m_firstLine = true;
    unsigned int m_acceptedAt;   // gTimerNow() at construction
    int m_lastError = 0;
    gSessionShare::Ticket m_shareTicket;
};
