// nr_api_mgr.h: nrManagerApiImp, the one implementation of every version of
// the manager client API, and its request channel.
//
// Every operation runs the request pattern: take the request lock, Preamb(),
// write the request (Command or SendStream), read the reply (WaitResponse,
// then ReadDataReply / _read_data for data replies), release the lock. A
// socket failure thrown as an error number becomes API error 15 (time-out)
// or 21 (other, with the system error in GetGError); RunRequest does that
// catching for the operation files.
//
// The channel's own rules, on top of the protocol:
//   - a reply line or a data reply's first byte is awaited at most
//     ReplyLimit() ms (120000 by default); when it runs out the connection is
//     re-established (ResetConnection) so that the late reply can never
//     answer a later request, and the operation fails with API error 15;
//   - a data reply longer than the operation allows is refused and the
//     connection re-established, abandoning the unread bytes;
//   - argument texts with CR or LF, or that would make the request line
//     longer than MGR_ARGUMENT_MAX, are refused with API error 4; nothing is
//     sent;
//   - data replies are read into a buffer one byte longer than announced and
//     NUL-terminated, so XML with or without its NUL reads the same.
//
// Thread contract: the request lock (a recursive mutex, so ResetConnection
// can reconnect under the caller's hold) serialises the operations of one
// object. The connected and queue-controller flags are atomics written by
// the listener thread and read by client threads. The update listener is
// created by Connect and deleted by Disconnect outside the request lock, so
// a callback that calls an operation never deadlocks against it.
#pragma once

#include <array>
#include <atomic>
#include <mutex>
#include <thread>

#include "g_mutex.h"
#include "g_tcp.h"
#include "nr_manager_api.h"
#include "nr_mgr_wire.h"
#include "qv_parse.h"

class UDPServerClass;
class CSimpleStream;
class nrXml;

// The protocol's names as the library exports them, row for row the
// protocol table's (nr_mgr_wire.h): the verb names, and for each object its
// name, code and name length.
struct nrMgrObjectRow {
    char const* name;
    int code;
    int length;
};

extern std::array<char const*, MGR_VERB_COUNT> const kMgrVerbs;
extern std::array<nrMgrObjectRow, MGR_OBJ_COUNT> const kMgrObjects;

// Upload compression thresholds.
constexpr unsigned int kMgrNeverCompress = 0xFFFFFFFFu;
constexpr unsigned int kMgrAlwaysCompress = 0;
constexpr unsigned int kMgrJobCompress = 102400;

// Default wait for a reply (first byte of a line or of a data reply). The
// protocol's own limits (MGR_PAYLOAD_MAX for the largest data reply,
// MGR_ARGUMENT_MAX for the argument text of a request line, MGR_IO_LIMIT_MS
// for writes and the later bytes of a data reply, MGR_ATTACHMENT_BLOCK) are
// the protocol table's.
constexpr unsigned int kMgrReplyLimit = 120000;
// Pause between the two halves of ResetConnection.
constexpr unsigned int kMgrResetPause = 333;

// One reply line (or the text of a local failure).
class CommandParser : public CStrParse {
public:
    CommandParser() = default;
    ~CommandParser() override;
    CommandParser& operator=(char const* text);

    // The leading decimal number; 0 when there is none.
    int Result() const;
    // The text after the code and its blank: "Error" for an empty text, ""
    // for a line shorter than four characters.
    char const* Message() const;
};

// The text of one of the client's own messages (a failure it found itself,
// a progress step). A program that loaded no message resources gets the
// English text, so that no failure is reported without its reason.
char const* nrMgrClientText(int id);

class nrManagerApiImp;

// Hands socket progress to the client's callback.
class gSockCallBack : public GSockCallBack {
public:
    explicit gSockCallBack(nrManagerApiImp* owner);
    virtual ~gSockCallBack() = default;

    void Reset(int total);
    void Zero();
    bool Progress(int total, int done) override;
    void Enable(bool on) { m_enabled = on; }

private:
    nrManagerApiImp* m_owner;
    int m_total;
    int m_count;
    bool m_answer;
    bool m_enabled;
};

class nrManagerApiImp : public nrManagerApi2010 {
public:
    nrManagerApiImp();
    ~nrManagerApiImp() override;
    nrManagerApiImp(const nrManagerApiImp&) = delete;
    nrManagerApiImp& operator=(const nrManagerApiImp&) = delete;

    // ---- nrManagerApi -------------------------------------------------
    void SetCallBack(nrApiCallBack* callback) override;
    void ListManagers(short port, UDPSession2010* receiver) override;
    bool FindManager(short port, char* address) override;
    bool Connect(short port, char* unused1, char* unused2, char* host, bool listen) override;
    char const* GetLastErrorMsg() override;
    void Disconnect(bool quiet) override;
    bool IsConnected() override { return m_connected.load(); }
    bool GetManagerInfo(tag_QvlManagerInfo* info) override;
    bool GetManagerInfo(char const* host, short port, tag_QvlManagerInfo* info) override;
    bool KillManager() override;
    bool EnableUpdate(bool on) override;
    bool GetPluginList(nrCMgrPlugList& list) override;
    int GetClientCount() override;
    bool GetClientList(nrCClientList& list) override;
    bool GetController(tag_QvlClientInfo* info) override;
    bool RequestControl(bool request) override;
    bool GrantControl(bool grant) override;
    bool IsQueueController() override { return m_controller.load(); }
    bool LockControl(bool lock) override;
    unsigned int SubmitJob(nrCJob& job, char* attachment) override;
    unsigned int CloneJob(unsigned int job) override;
    int GetJobCount() override;
    bool GetJobList(nrCJobList& list) override;
    bool GetJobState(unsigned int job, unsigned short* state) override;
    bool GetJob(unsigned int job, nrCJob& record) override;
    bool GetJobDataBase(nrCJobCollection& jobs, nrCJobList* list) override;
    bool DeleteJob(unsigned int job) override;
    bool GetJobLog(QVString::CStr& text, unsigned int job) override;
    bool GetJobSummary(QVString::CStr& text, unsigned int job) override;
    bool UpdateJobLog(QVString::CStr& text, unsigned int job) override;
    bool SetJobPriority(unsigned int job, int priority) override;
    bool SuspendJob(unsigned int job, bool suspend) override;
    bool SetJob(nrCJob& job, bool restart) override;
    bool RestartJob(unsigned int job) override;
    bool AddDependency(unsigned int job, unsigned int dependsOn) override;
    bool DelDependency(unsigned int job, unsigned int dependsOn) override;
    bool AddJobServer(unsigned int job, tag_GMAC server) override;
    bool DelJobServer(unsigned int job, tag_GMAC server) override;
    bool SetJobFlags(unsigned int job, unsigned int flags) override;
    bool SetJobDescription(unsigned int job, char* description) override;
    bool SetJobNotifications(unsigned int job, tag_NotifyData& alerts) override;
    bool GetJobServerError(QVString::CStr& text, unsigned int job, tag_GMAC server) override;
    int GetServerCount() override;
    bool GetServerList(nrCServerList& list) override;
    bool GetServer(tag_GMAC server, nrCServer& record) override;
    bool GetServerDataBase(nrCServerCollection& servers) override;
    bool DeleteServer(tag_GMAC server) override;
    bool GetServerSchedule(tag_GMAC server, tag_QvlSrvSchedule& schedule) override;
    bool SetServerSchedule(tag_GMAC server, tag_QvlSrvSchedule& schedule) override;
    bool ResetServerIndex(tag_GMAC server) override;
    bool GetServerGroups(nrCServerGroupCollection& groups) override;
    bool SetServerGroups(nrCServerGroupCollection& groups) override;

    // ---- nrManagerApi22 -----------------------------------------------
    bool GetManagerModInfo(nrCModuleInfoList& list) override;
    bool GetServerModInfo(tag_GMAC server, nrCModuleInfoList& list) override;
    bool GetJobArchiveList(nrCArchJobList& list) override;
    bool ArchiveJob(unsigned int job) override;
    bool DesarchiveJob(unsigned int job) override;
    bool DeleteArchJob(unsigned int job) override;
    bool GetJobInfo(unsigned int job, nrCJobInfo& info) override;
    bool GetJobhList(nrCJobhList& list) override;
    bool GetJobServerErrorList(nrCServerErrorList& list, unsigned int job) override;
    bool AddDependency(unsigned int job, nrCJobDependency& depends) override;
    void PauseUpdates() override;
    void ResumeUpdates() override;
    bool IsPaused() override;

    // ---- nrManagerApi23 / 2008 / 2010 -----------------------------------
    bool ResetTask(unsigned int job, int task) override;
    bool GetJobWList(nrCJobWList*& list) override;
    bool GetJobTable(std::vector<tag_QvlJobTable>& rows, const tag_GMAC* server = nullptr) override;
    bool GetJobTableRow(unsigned int job, tag_QvlJobTable& row) override;
    bool SetJobSrvCount(unsigned int job, int count) override;
    bool GetJobSrvCount(unsigned int job, int& count) override;
    bool GetManagerConfig(tag_nrManagerConfigSetting& settings) override;
    bool SetManagerConfig(tag_nrManagerConfigSetting const& settings) override;
    bool GetManagerLogConfig(LogSettings& settings) override;
    bool SetManagerLogConfig(LogSettings const& settings) override;
    bool SetTaskMetaData(nrCJob& job) override;
    bool GetTaskMetaData(nrCJob& job) override;
    bool GetTaskNames(nrCJob& job) override;
    bool GetTaskSlice(unsigned int job, int first, int count, nrTaskManager& tasks, int& total) override;
    bool GetTaskNameSlice(unsigned int job, int first, int count, nrTaskManager& tasks) override;
    bool GetJobRecord(unsigned int handle, nrCJob& record, bool withDetails) override;
    bool GetJobDetailsSlice(unsigned int handle, unsigned int offset, unsigned int count, std::vector<char>& bytes,
                            unsigned int& total) override;
    bool GetVersionedDetailsSlice(unsigned int handle, unsigned long long offset, unsigned int count,
                                  std::vector<char>& bytes, unsigned long long& total,
                                  unsigned long long& version) override;
    bool GetNamedTaskSlice(unsigned int job, int first, int count, nrTaskManager& tasks, int& total,
                           unsigned long long& version) override;
    bool SetTaskNames(nrCJob const& job) override;
    bool SetServerDescription(tag_GMAC server, char const* description) override;
    bool GetArchiveJob(unsigned int job, bool& archived) override;
    bool GetSrvWList(nrCSrvWList*& list) override;

    // ---- the request channel (members outside the interfaces) -------------

    // Opens an operation: API error 0, progress relay reset; false with API
    // error 5 without a connection.
    bool Preamb();
    // One request line "verb object args\r\n" on the object's (or the given)
    // connection. False with API error 4 for an argument text that holds CR
    // or LF or is too long (nothing sent); false with message 1009 when the
    // line was not written whole. Socket errors are thrown.
    bool Command(int verb, int object, char const* format, ...)
        __attribute__((format(printf, 4, 5)));
    bool Command(TCPClient* connection, int verb, int object, char const* format, ...)
        __attribute__((format(printf, 5, 6)));
    // A line of the verb alone ("exit", "kill").
    bool Command(TCPClient* connection, int verb);
    bool Command(int verb);
    // Upload: "verb object count[ args]\r\n", the reply 250, then the
    // payload (the stream's text with its NUL, compressed with g_Comp when
    // longer than `threshold`). False when the line or the payload could not
    // go, or the reply was not 250 (the reply line stays).
    bool SendStream(CSimpleStream& stream, unsigned int threshold, int verb, int object,
                    char const* format, ...) __attribute__((format(printf, 6, 7)));
    // SendStream of a payload of `length` bytes (its NUL included) and an
    // argument text already made (null: none).
    bool SendBytes(const char* payload, unsigned int length, unsigned int threshold, int verb, int object,
                   const char* argument);
    // Reads one reply line and returns its code; 550 (message 1021) when the
    // connection closed or failed. A reply that does not begin within
    // ReplyLimit() re-establishes the connection and throws the time-out
    // status. Null means the object's connection.
    int WaitResponse(TCPClient* connection = nullptr);
    // Reads `count` data bytes into a new buffer of count + 1 bytes (NUL
    // after the data; the caller frees it with free). Returns the bytes read;
    // fewer than `count` (the connection is then re-established) on a short
    // read. Throws the time-out status after re-establishing the connection.
    int _read_data(char** buffer, int count, TCPClient* connection = nullptr);
    // Closes the connection and connects again with the stored arguments,
    // keeping the update listener; false when there are none or it fails.
    bool ResetConnection();
    void ProgressMessage(char const* text);
    void ProgressMessage(QVString::CStr& text);

    // The data reply after a reply line with `code` (already read): 251 plain,
    // 252 compressed (only when `compressedOk`). The count in the reply's
    // text must lie in 1..limit (0 is a success with an empty result when
    // `zeroOk`); a larger count re-establishes the connection. On success
    // `data` is a NUL-terminated buffer of `length` bytes (decompressed when
    // needed) that the caller frees with free. On failure the reply holds
    // message 1029 (bad count), 1009 (short read) or `unzipMessage`
    // (decompression failed). Socket errors are thrown.
    bool ReadDataReply(int code, unsigned int limit, bool compressedOk, bool zeroOk,
                       char*& data, unsigned int& length, int unzipMessage = 1032);

    // Runs `body` as one request: request lock, Preamb, and the catch of
    // thrown socket errors (API error by TranslateError). `fail` is returned
    // when Preamb fails or an error is thrown.
    template <class R, class F>
    R RunRequest(R fail, F&& body)
    {
        std::lock_guard<std::recursive_mutex> hold(m_requestLock);
        if (!Preamb())
            return fail;
        try {
            return body();
        } catch (int status) {
            m_Error = TranslateError(status);
        } catch (const nrApiError& error) {
            m_Error = error.Code();
        }
        return fail;
    }

    // Sets the reply to the text of a message id.
    void SetReplyMessage(int messageId);
    CommandParser& Reply() { return m_reply; }
    void SetApiError(int code) { m_Error = code; }

    // True when the text may go into a request line (no CR, no LF).
    static bool LineSafe(char const* text);

    // Wait for a reply before the connection is given up (tests shorten it).
    void SetReplyLimit(unsigned int ms) override { m_replyLimit.store(ms); }
    void SetClaimedUser(char const* user) override;
    unsigned int ReplyLimit() const { return m_replyLimit.load(); }

    // State the listener and the operation files use.
    nrApiCallBack* CallBack() const { return m_callback.load(); }
    void SetConnectedFlag(bool on) { m_connected.store(on); }
    void SetControllerFlag(bool on) { m_controller.store(on); }
    TCPClient* Connection() { return m_connection; }
    UDPServerClass* Listener();
    std::recursive_mutex& RequestLock() { return m_requestLock; }
    short StoredPort() const { return m_port; }
    char const* StoredHost() const { return m_host; }

    // ==== BEGIN declarations of the discovery, job and server operation
    // files (their owner edits only inside this block) ====

    // The generic list reader: the bare request "verb object", a 251 reply
    // with the document's text (count 0: success, the target untouched; a
    // count of 10485760 or more: the connection is re-established, message
    // 1029), parsed into the target (message 1028) and loaded (message 1027).
    // The verb and object are table codes.
    bool GetXmlList(nrXml& target, int verb, int object);
    // A reply's text into the target: parsed (`parseMessage` when it does
    // not parse), then loaded (`loadMessage` when it does not load).
    bool ParseDocument(nrXml& target, const char* text, int parseMessage, int loadMessage);
    bool GetXmlList(nrCServerGroupCollection& target, int verb, int object);
    // The request half both list readers share (inside RunRequest): sends
    // "verb object" and reads the 251 reply's bytes into `data` (freed by
    // the caller). True with `data` null when nothing was announced.
    bool ListReply(int verb, int object, unsigned int limit, char*& data, unsigned int& count);
    // The job log from line `firstLine` on: firstLine 0 replaces the text,
    // any other value appends to it.
    bool GetJobLogImp(QVString::CStr& text, unsigned int job, int firstLine);

    // A reply text read as a number: leading blanks skipped, digits up to
    // the first other character, 0 when it does not begin with one (values
    // beyond 32 bits read as 0xFFFFFFFF).
    static unsigned int ReplyNumber(char const* text);

    // One request with a plain reply: the request line from the format and
    // its arguments, success when the reply code is `expected`; the reply
    // number goes to `number` when given. Takes the request lock.
    bool PlainRequest(int verb, int object, int expected, unsigned int* number,
                      char const* format, ...) __attribute__((format(printf, 6, 7)));
    // One request whose answer is a data reply of plain text below `limit`
    // bytes (count 0: success, nothing read). On success `data` holds the
    // bytes (up to the first NUL) and `hasData` whether any byte came.
    bool TextRequest(int object, unsigned int limit, QVString::CStr& data, bool& hasData,
                     char const* format, ...) __attribute__((format(printf, 6, 7)));
    // "get jobwlist" / "get srvwlist": the four-byte hand-over token of a
    // list that the manager parked in this process. Caller holds the lock.
    bool ReadWideListToken(int object, uint32_t& token);
    // The whole request: the token read, then the list it names taken by
    // `take` (the hand-over's own function for the list type).
    template <class List>
    bool TakeWideList(int object, List* (*take)(uint32_t), List*& list)
    {
        return RunRequest(false, [&]() {
            uint32_t token = 0;
            if (!ReadWideListToken(object, token))
                return false;
            List* handed = take(token);
            if (handed == nullptr) {
                // Not a list of this process (a manager elsewhere, or a
                // stale token): nothing to hand out.
                SetReplyMessage(1029);
                return false;
            }
            list = handed;
            return true;
        });
    }
    // A raw settings record: "get object", a 251 reply of exactly `size`
    // bytes copied into `record`; "set object size", 250, the bytes, 201.
    bool ReadRecord(int object, void* record, unsigned int size);
    bool WriteRecord(int object, void const* record, unsigned int size);
    // A request with an XML document as its payload (never compressed):
    // the document's text, then success on 201. Message 1009 when the upload
    // did not go through.
    bool DocumentRequest(CSimpleStream& stream, int object, char const* format, ...)
        __attribute__((format(printf, 4, 5)));
    // A data reply parsed into a document and loaded (the load's result is
    // not examined). Message 1035 when the text is not XML; 1036 when a
    // compressed body does not expand.
    bool DocumentReply(nrXml& target, bool compressedOk, int object, char const* format, ...)
        __attribute__((format(printf, 5, 6)));
    // A data reply parsed into a temporary record document (`Load` must
    // succeed); below `limit` bytes. Null record: API error 4.
    bool RecordDocumentReply(nrXml& temp, int object, unsigned int limit);
    // The same into a caller's plain record: `Record` read below `limit`
    // bytes, its `m_Info` copied out.
    template <class Record, class Info>
    bool RecordInfoReply(Info* info, int object, unsigned int limit)
    {
        return RunRequest(false, [&]() {
            if (info == nullptr) {
                SetApiError(4);
                return false;
            }
            Record temp;
            if (!RecordDocumentReply(temp, object, limit))
                return false;
            *info = temp.m_Info;
            return true;
        });
    }

    // ==== END declarations of the discovery, job and server operation files
    // ====

private:
    // Connect without taking the request lock; `keepListener` reuses the
    // present listener (ResetConnection).
    bool ConnectLocked(bool keepListener);
    // Closes and deletes the connection; sends "exit" first unless quiet or
    // not connected. Caller holds the request lock.
    void DropConnection(bool quiet);
    // The format/argument core of the two request-line forms.
    bool CommandV(TCPClient* connection, int verb, int object, char const* format, va_list args);
    // Reads exactly `length` bytes, the first within the reply limit, the
    // rest within MGR_IO_LIMIT_MS each (or the reply limit when that is
    // shorter).
    void ReadReplyBytes(TCPClient* connection, char* buffer, unsigned int length);
    // Takes the listener out of the object (under the listener lock); the
    // caller deletes it once it holds no request lock.
    UDPServerClass* TakeListener();
    // The connection's peer, else the given address.
    GInetAddress PeerAddress(const GInetAddress& fallback);
    // "get jobtable" with its value word ("" for none): a server's tag, or a
    // job's handle for that job's row alone.
    bool ReadJobTable(std::vector<tag_QvlJobTable>& rows, const char* word);

    short m_port;
    char m_host[256];
    bool m_listen;
    std::atomic<bool> m_controller;
    std::atomic<bool> m_connected;
    std::atomic<nrApiCallBack*> m_callback;
    gSockCallBack m_relay;
    TCPClient* m_connection;
    UDPServerClass* m_listener GUARDED_BY(m_listenerLock);
    CommandParser m_reply;
    CommandParser m_message;
    // Why the last connect failed (a host that does not resolve, no manager
    // answering), added to the error text; empty otherwise.
    std::string m_connectReason;
    // The user the client record names (SetClaimedUser; empty: the
    // program's own account).
    std::mutex m_claimLock;
    std::string m_claim;
    std::string m_connectText;
    std::recursive_mutex m_requestLock;
    std::atomic<unsigned int> m_replyLimit;
    bool m_inConnect;              // under the request lock
    GMutex m_listenerLock;     // guards the listener pointer only
};
