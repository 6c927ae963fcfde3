// nr_api_mgr.cpp: the manager API object, its interface versions and
// exports, connecting and disconnecting, and the request channel.
#include "nr_api_mgr.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "g_sysinfo.h"
#include "g_udp.h"
#include "g_util.h"
#include "g_zip.h"
#include "nr_api_listener.h"
#include "nr_api_res.h"
#include "nr_info.h"

// ---------------------------------------------------------------------------
// Tables

namespace {

template <std::size_t... I>
constexpr std::array<char const*, MGR_VERB_COUNT> VerbRows(std::index_sequence<I...>)
{
    return {{kMgrWireVerbs[I]...}};
}

// Each row carries its own position as its number, together with the name and the name's length
// computed by MgrWireLength. The row at index 3, for example, gets number 3, so position and
// number cannot drift apart.
template <std::size_t... I>
constexpr std::array<nrMgrObjectRow, MGR_OBJ_COUNT> ObjectRows(std::index_sequence<I...>)
{
    return {{nrMgrObjectRow{kMgrWireObjects[I].name, static_cast<int>(I),
                            static_cast<int>(MgrWireLength(kMgrWireObjects[I].name))}...}};
}

}  // namespace

// VerbName and ObjectName index these two tables directly with the MGR_VERB_ and MGR_OBJ_ numbers.
// The order of the wire tables they are built from must therefore match that numbering.
std::array<char const*, MGR_VERB_COUNT> const kMgrVerbs = VerbRows(std::make_index_sequence<MGR_VERB_COUNT>{});
std::array<nrMgrObjectRow, MGR_OBJ_COUNT> const kMgrObjects =
    ObjectRows(std::make_index_sequence<MGR_OBJ_COUNT>{});

namespace {

// The claim into the record's user field (cut to the field, terminated).
void CopyClaim(char* field, size_t size, const std::string& claim)
{
    // One byte is kept for the NUL: a 40-character claim in a 32-byte field is cut to 31
    // characters and ended at field[31]. The size must be at least 1, as size - 1 would wrap for
    // 0.
    const size_t n = claim.size() < size - 1 ? claim.size() : size - 1;
    std::memcpy(field, claim.data(), n);
    field[n] = '\0';
}

// A number outside the table gives null instead of a read past its end. The senders test for null
// and refuse the command with m_Error 4 before anything is written to the connection.
char const* VerbName(int verb)
{
    return (verb >= 0 && verb < MGR_VERB_COUNT) ? kMgrVerbs[verb] : nullptr;
}

char const* ObjectName(int object)
{
    return (object >= 0 && object < MGR_OBJ_COUNT) ? kMgrObjects[object].name : nullptr;
}

}  // namespace

// The text from the resource manager wins if it is not empty, then the built-in English, then an
// empty string. The result is never null, so callers pass it on unchecked. Id 1023, which
// ConnectLocked uses, has no built-in text and gives "" when the resources have none.
char const* nrMgrClientText(int id)
{
    nrResourceMgr* res = nrResManager();
    char const* text = res ? res->GetString(id) : nullptr;
    if (text != nullptr && *text != '\0') return text;
    // As the English resource file has them.
    static const struct {
        int id;
        char const* text;
    } kEnglish[] = {
        {1009, "The requested object was not found."},
        {1021, "The manager did not answer; the connection is closed or failed."},
        {1024, "job attachment"},
        {1026, "The job could not be written as XML."},
        {1027, "The list sent by the manager could not be read."},
        {1029, "The manager announced a data size that cannot be accepted."},
        {1033, "The data could not be sent to the manager."},
        {1034, "The job could not be sent to the manager."},
        {1035, "The data sent by the manager is not valid XML."},
        {1037, "The server groups could not be written as XML."},
        {1509, "The job has no tasks."},
    };
    for (const auto& entry : kEnglish)
        if (entry.id == id) return entry.text;
    return text ? text : "";
}

// ---------------------------------------------------------------------------
// Callback defaults

bool nrApiCallBack::Progress(int, int) { return false; }
// The callback defaults do nothing, so a client overrides just the notifications it wants.
void nrApiCallBack::ProgressMsg(char const*) {}
void nrApiCallBack::ManagerDown() {}
void nrApiCallBack::Update() {}
void nrApiCallBack::UpdateSpecific(unsigned int, char*) {}
void nrApiCallBack::QueryControl(char*) {}
void nrApiCallBack::QueueControl() {}
void nrApiCallBack::QueueControl(char*) {}
void nrApiCallBack::Panic() {}
void nrApiCallBack::GrantControl(char*) {}
void nrApiCallBack::DenyControl(char*) {}

// ---------------------------------------------------------------------------
// Interface classes. The version-1 operations beyond the job changes fail
// with "no connection" in an implementation that does not provide them.

nrManagerApi::~nrManagerApi() = default;
nrManagerApi22::~nrManagerApi22() = default;
nrManagerApi23::~nrManagerApi23() = default;
nrManagerApi2008::~nrManagerApi2008() = default;
nrManagerApi2010::~nrManagerApi2010() = default;

// Sets the same error code 5 that the request channel reports when there is no connection, then
// returns the given failure value. The do/while wrapper makes it a single statement that takes a
// semicolon like a call.
#define NRMGR_UNAVAILABLE(value) \
    do {                         \
        m_Error = 5;             \
        return value;            \
    } while (0)

void nrManagerApi::SetCallBack(nrApiCallBack*) {}
// Sets the code directly because a void function has no failure value to hand to the macro.
void nrManagerApi::ListManagers(short, UDPSession2010*) { m_Error = 5; }
bool nrManagerApi::FindManager(short, char*) { NRMGR_UNAVAILABLE(false); }
bool nrManagerApi::Connect(short, char*, char*, char*, bool) { NRMGR_UNAVAILABLE(false); }
char const* nrManagerApi::GetLastErrorMsg() { return m_Error ? GetErrorText() : nullptr; }
void nrManagerApi::Disconnect(bool) {}
bool nrManagerApi::IsConnected() { return false; }
bool nrManagerApi::GetManagerInfo(tag_QvlManagerInfo*) { NRMGR_UNAVAILABLE(false); }
bool nrManagerApi::GetManagerInfo(char const*, short, tag_QvlManagerInfo*) { NRMGR_UNAVAILABLE(false); }
bool nrManagerApi::KillManager() { NRMGR_UNAVAILABLE(false); }
bool nrManagerApi::EnableUpdate(bool) { NRMGR_UNAVAILABLE(false); }
bool nrManagerApi::GetPluginList(nrCMgrPlugList&) { NRMGR_UNAVAILABLE(false); }
// A count of 0 alone does not tell an empty list from a failed call; m_Error being 5 does.
int nrManagerApi::GetClientCount() { NRMGR_UNAVAILABLE(0); }
bool nrManagerApi::GetClientList(nrCClientList&) { NRMGR_UNAVAILABLE(false); }
bool nrManagerApi::GetController(tag_QvlClientInfo*) { NRMGR_UNAVAILABLE(false); }
bool nrManagerApi::RequestControl(bool) { NRMGR_UNAVAILABLE(false); }
bool nrManagerApi::GrantControl(bool) { NRMGR_UNAVAILABLE(false); }
bool nrManagerApi::IsQueueController() { return false; }
bool nrManagerApi::LockControl(bool) { NRMGR_UNAVAILABLE(false); }
// Failure is returned as 0xFFFFFFFF and not as 0, so callers must compare with that value instead
// of testing for zero.
unsigned int nrManagerApi::SubmitJob(nrCJob&, char*) { NRMGR_UNAVAILABLE(0xFFFFFFFFu); }
unsigned int nrManagerApi::CloneJob(unsigned int) { NRMGR_UNAVAILABLE(0xFFFFFFFFu); }
int nrManagerApi::GetJobCount() { NRMGR_UNAVAILABLE(0); }
bool nrManagerApi::GetJobList(nrCJobList&) { NRMGR_UNAVAILABLE(false); }
void nrManagerApi2010::SetReplyLimit(unsigned int) {}
bool nrManagerApi2010::GetTaskSlice(unsigned int, int, int, nrTaskManager&, int&) { NRMGR_UNAVAILABLE(false); }
bool nrManagerApi2010::GetTaskNameSlice(unsigned int, int, int, nrTaskManager&) { NRMGR_UNAVAILABLE(false); }
bool nrManagerApi2010::GetJobRecord(unsigned int, nrCJob&, bool) { NRMGR_UNAVAILABLE(false); }
bool nrManagerApi2010::GetJobDetailsSlice(unsigned int, unsigned int, unsigned int, std::vector<char>&, unsigned int&)
{
    NRMGR_UNAVAILABLE(false);
}
bool nrManagerApi2010::GetVersionedDetailsSlice(unsigned int, unsigned long long, unsigned int, std::vector<char>&,
                                                unsigned long long&, unsigned long long&)
{
    NRMGR_UNAVAILABLE(false);
}
bool nrManagerApi2010::GetNamedTaskSlice(unsigned int, int, int, nrTaskManager&, int&, unsigned long long&)
{
    NRMGR_UNAVAILABLE(false);
}
void nrManagerApi2010::SetClaimedUser(char const*) {}
bool nrManagerApi2010::GetJobTable(std::vector<tag_QvlJobTable>&, const tag_GMAC*) { NRMGR_UNAVAILABLE(false); }
bool nrManagerApi2010::GetJobTableRow(unsigned int, tag_QvlJobTable&) { NRMGR_UNAVAILABLE(false); }
bool nrManagerApi::GetJobState(unsigned int, unsigned short*) { NRMGR_UNAVAILABLE(false); }
bool nrManagerApi::GetJob(unsigned int, nrCJob&) { NRMGR_UNAVAILABLE(false); }
bool nrManagerApi::GetJobDataBase(nrCJobCollection&, nrCJobList*) { NRMGR_UNAVAILABLE(false); }
bool nrManagerApi::DeleteJob(unsigned int) { NRMGR_UNAVAILABLE(false); }
bool nrManagerApi::GetJobLog(QVString::CStr&, unsigned int) { NRMGR_UNAVAILABLE(false); }
bool nrManagerApi::GetJobSummary(QVString::CStr&, unsigned int) { NRMGR_UNAVAILABLE(false); }
bool nrManagerApi::UpdateJobLog(QVString::CStr&, unsigned int) { NRMGR_UNAVAILABLE(false); }
bool nrManagerApi::SuspendJob(unsigned int, bool) { NRMGR_UNAVAILABLE(false); }
bool nrManagerApi::SetJob(nrCJob&, bool) { NRMGR_UNAVAILABLE(false); }
bool nrManagerApi::RestartJob(unsigned int) { NRMGR_UNAVAILABLE(false); }
bool nrManagerApi::GetJobServerError(QVString::CStr&, unsigned int, tag_GMAC) { NRMGR_UNAVAILABLE(false); }
int nrManagerApi::GetServerCount() { NRMGR_UNAVAILABLE(0); }
bool nrManagerApi::GetServerList(nrCServerList&) { NRMGR_UNAVAILABLE(false); }
bool nrManagerApi::GetServer(tag_GMAC, nrCServer&) { NRMGR_UNAVAILABLE(false); }
bool nrManagerApi::GetServerDataBase(nrCServerCollection&) { NRMGR_UNAVAILABLE(false); }
bool nrManagerApi::DeleteServer(tag_GMAC) { NRMGR_UNAVAILABLE(false); }
bool nrManagerApi::GetServerSchedule(tag_GMAC, tag_QvlSrvSchedule&) { NRMGR_UNAVAILABLE(false); }
bool nrManagerApi::SetServerSchedule(tag_GMAC, tag_QvlSrvSchedule&) { NRMGR_UNAVAILABLE(false); }
bool nrManagerApi::ResetServerIndex(tag_GMAC) { NRMGR_UNAVAILABLE(false); }
bool nrManagerApi::GetServerGroups(nrCServerGroupCollection&) { NRMGR_UNAVAILABLE(false); }
bool nrManagerApi::SetServerGroups(nrCServerGroupCollection&) { NRMGR_UNAVAILABLE(false); }

#undef NRMGR_UNAVAILABLE

// ---------------------------------------------------------------------------
// Exports

extern "C" {
// The five create functions build the same class and differ only in the interface they return it
// as. The caller owns the object and gives it back through the destroy function of the same
// interface.
nrManagerApi* nrCreateManagerApi() { return new nrManagerApiImp(); }
nrManagerApi22* nrCreateManagerApi22() { return new nrManagerApiImp(); }
nrManagerApi23* nrCreateManagerApi23() { return new nrManagerApiImp(); }
nrManagerApi2008* nrCreateManagerApi2008() { return new nrManagerApiImp(); }
nrManagerApi2010* nrCreateManagerApi2010() { return new nrManagerApiImp(); }
// Passing null is allowed, since deleting a null pointer does nothing.
void nrDestroyManagerApi(nrManagerApi* api) { delete api; }
void nrDestroyManagerApi22(nrManagerApi22* api) { delete api; }
void nrDestroyManagerApi23(nrManagerApi23* api) { delete api; }
void nrDestroyManagerApi2008(nrManagerApi2008* api) { delete api; }
void nrDestroyManagerApi2010(nrManagerApi2010* api) { delete api; }
}

// ---------------------------------------------------------------------------
// CommandParser

CommandParser::~CommandParser() = default;

// The class's own assignment operator hides the one of the base, so this overload is what lets a
// received line or a message text be assigned straight to m_reply.
CommandParser& CommandParser::operator=(char const* text)
{
    QVString::CStr::operator=(text);
    return *this;
}

// Only the leading number counts: "123 text" gives 123. An empty reply and a text that does not
// start with a number both give 0, so callers comparing with an expected code treat them as a
// failure.
int CommandParser::Result() const
{
    char const* text = Data();
    if (!text || !*text) return 0;
    return static_cast<int>(std::strtol(text, nullptr, 10));
}

// Skips a three-digit code and the blank after it: "123 4096" gives "4096", which ReadDataReply
// then parses as a byte count. A reply of one to three characters has nothing behind the code and
// gives an empty text.
char const* CommandParser::Message() const
{
    if (Length() == 0) return "Error";
    if (Length() < 4) return "";
    return Data() + 4;
}

// ---------------------------------------------------------------------------
// Progress relay

gSockCallBack::gSockCallBack(nrManagerApiImp* owner)
    : m_owner(owner), m_total(0), m_count(0), m_answer(false), m_enabled(false)
{
}

// Starts a new progress run. The client's callback is called from here, on the thread that makes
// the request, and the relay is left disabled, so later progress is only counted until it is
// enabled again.
void gSockCallBack::Reset(int total)
{
    m_total = total;
    m_count = 0;
    m_answer = false;
    Zero();
}

// The client is told 0 of 0 whether or not the relay was enabled, which lets it clear a display
// left by the previous request. The answer of that call is ignored.
void gSockCallBack::Zero()
{
    if (nrApiCallBack* cb = m_owner->CallBack()) cb->Progress(0, 0);
    m_enabled = false;
}

// The count grows even while the relay is disabled. With a known total of 1000 and two steps of
// 300 the client sees (1000, 300) and then (1000, 600); with a total of 0 the caller's own figures
// are passed through. Without a callback the last answer is repeated.
bool gSockCallBack::Progress(int total, int done)
{
    m_count += done;
    if (!m_enabled) return false;
    nrApiCallBack* cb = m_owner->CallBack();
    if (!cb) return m_answer;
    m_answer = m_total != 0 ? cb->Progress(m_total, m_count) : cb->Progress(total, done);
    return m_answer;
}

// ---------------------------------------------------------------------------
// The API object

nrManagerApiImp::nrManagerApiImp()
    : m_port(0),
      m_listen(false),
      m_controller(false),
      m_connected(false),
      m_callback(nullptr),
      m_relay(this),
      m_connection(nullptr),
      m_listener(nullptr),
      m_replyLimit(kMgrReplyLimit),
      m_inConnect(false)
{
    // An empty host marks an object that has not been given a manager yet; ResetConnection refuses
    // to work on it.
    m_host[0] = '\0';
}

// Must not run inside a callback: Disconnect would then leave the listener in place, and its
// thread still points to this object.
nrManagerApiImp::~nrManagerApiImp()
{
    Disconnect(false);
}

// The name is read at login, so a change takes effect with the next Connect or reset and not in
// the running session. Null clears it, and the user name from the system information is sent as it
// is.
void nrManagerApiImp::SetClaimedUser(char const* user)
{
    std::lock_guard<std::mutex> hold(m_claimLock);
    m_claim = user != nullptr ? user : "";
}

void nrManagerApiImp::SetCallBack(nrApiCallBack* callback)
{
    // The member is stored before the listener lock is taken. ConnectLocked reads it under that
    // lock while creating a listener, so a listener made at the same moment either starts with the
    // new callback or is found here and updated. In the reverse order it could keep the old one.
    m_callback.store(callback);
    GMutexGuard hold(m_listenerLock);
    if (m_listener) m_listener->SetCallBack(callback);
}

// Closes the old connection, lets the old listener go and logs in to the new manager. The two
// unnamed text arguments are ignored. The request lock is recursive because a request that fails
// midway re-enters it through ResetConnection.
bool nrManagerApiImp::Connect(short port, char*, char*, char* host, bool listen)
{
    // Listeners let go here are deleted after the request lock is released:
    // their thread may be inside a callback that waits for that lock.
    std::unique_ptr<UDPServerClass> previous;
    // Locals are destroyed in reverse order, so both pointers have to be declared before the
    // request lock for their listeners to outlive it.
    std::unique_ptr<UDPServerClass> failed;
    {
        // A callback cannot replace the listener whose thread runs it.
        GMutexGuard listenerHold(m_listenerLock);
        if (m_listener && m_listener->InCallbackThread()) {
            m_Error = 4;
            return false;
        }
    }
    std::lock_guard<std::recursive_mutex> hold(m_requestLock);
    m_relay.Reset(0);
    // Bad arguments are refused before anything is closed, so an existing connection stays up. The
    // length test leaves room for the NUL, which means the snprintf below cannot cut the name.
    if (!host || !*host || port == 0 || std::strlen(host) >= sizeof m_host) {
        m_Error = 4;
        return false;
    }
    m_Error = 0;
    // A connection still open is closed first.
    m_controller.store(false);
    // The exit verb is sent only while m_connected is set, so that flag is still untouched here
    // and is cleared later, in ConnectLocked.
    DropConnection(false);
    previous.reset(TakeListener());
    m_port = port;
    std::snprintf(m_host, sizeof m_host, "%s", host);
    m_listen = listen;
    bool ok = ConnectLocked(false);
    // A failed attempt may already have started a listener. It is taken out here so that no thread
    // is left running for a connection that does not exist.
    if (!ok) failed.reset(TakeListener());
    return ok;
}

// Opens the connection, logs in and sends the client record. The caller holds the request lock and
// has dropped the old connection. With keepListener true a running listener is reused, along with
// its port and pause count; with false the caller must have taken the old one out, because
// m_listener is overwritten.
bool nrManagerApiImp::ConnectLocked(bool keepListener)
{
    // While this is set ResetConnection refuses to run. Without it a timeout during login would
    // start another login from inside this one.
    m_inConnect = true;
    m_connected.store(false);
    ProgressMessage(nrMgrClientText(1023));
    bool ok = false;
    // A reason left from an earlier attempt would otherwise be appended to the error text of this
    // one.
    m_connectReason.clear();
    // A name that does not resolve fails here: the address object would
    // otherwise stand for some other host (and perhaps another manager).
    {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        // Only the return code is of interest, so the result list is freed at once; GInetAddress
        // gets the host name again below.
        const int rc = ::getaddrinfo(m_host, nullptr, &hints, &found);
        if (found != nullptr) ::freeaddrinfo(found);
        if (rc != 0) {
            m_connectReason = std::string("The manager host ") + m_host + " does not resolve: " + ::gai_strerror(rc) + ".";
            m_Error = NRAPI_ERR_SOCKET;
            // This early return bypasses the common exit, so the flag has to be cleared here too,
            // or later resets would be refused.
            m_inConnect = false;
            return false;
        }
    }
    // Failures inside arrive as exceptions or as ok staying false. Both end at the common exit
    // below, which drops a connection left in m_connection.
    try {
        GInetAddress address(m_host, m_port);
        m_connection = new TCPClient(address);
        m_connection->SetWait(false);
        m_connection->SetCallBack(&m_relay);
        m_connection->SetKeepAlive(true);

        // Stays 0 when the command cannot be written, so the client record is not sent.
        int code = 0;
        if (Command(MGR_VERB_NEW, MGR_OBJ_LOGIN, " ")) code = WaitResponse();
        if (code == MGR_OK || code == MGR_READY) {
            nrCClientInfo info;
            info.m_Info.Version = 300;
            info.m_Info.Controler = 0;
            gSysInfo(&info.m_Info.SystemInfo, nullptr);
            {
                // Has to follow gSysInfo, so that a claimed name replaces whatever that call put
                // in the user field.
                std::lock_guard<std::mutex> hold(m_claimLock);
                if (!m_claim.empty())
                    CopyClaim(info.m_Info.SystemInfo.User, sizeof info.m_Info.SystemInfo.User, m_claim);
            }
            // The port stays 0 when no updates are wanted, when the thread does not start and when
            // no socket could be bound. Login goes on in each of these cases, without update
            // datagrams.
            info.m_Info.UdpPort = 0;
            if (m_listen) {
                UDPServerClass* listener = nullptr;
                {
                    GMutexGuard hold(m_listenerLock);
                    if (!m_listener || !keepListener) {
                        auto* created = new UDPServerClass(this, m_callback.load(), static_cast<short>(address.Family()));
                        if (created->Start()) {
                            m_listener = created;
                        } else {
                            delete created;
                        }
                    }
                    // The pointer is copied so that the listener lock is free before getServer,
                    // which waits for the listener's thread. That thread may be in a callback that
                    // calls SetCallBack and needs the same lock.
                    listener = m_listener;
                }
                if (listener) {
                    // Uses the address the connection really reached, since a host name can stand
                    // for several and datagrams from any other are dropped. It is set before the
                    // port is announced below, because the listener takes nothing until it knows
                    // the manager.
                    listener->SetManagerAddress(PeerAddress(address));
                    if (UDPServer* socket = listener->getServer()) info.m_Info.UdpPort = socket->Port();
                    m_relay.Enable(true);
                }
            }
            CSimpleStream stream;
            stream.Init(8192);
            // The steps depend on each other and stop at the first failure; only the manager's
            // MGR_OK to the client record makes the login count.
            if (info.Save() && info.WriteBuffer(stream) > 0 &&
                SendStream(stream, kMgrNeverCompress, MGR_VERB_SET, MGR_OBJ_CLIENTINFO, nullptr) &&
                WaitResponse() == MGR_OK) {
                ok = true;
            }
        }
    } catch (int status) {
        m_Error = TranslateError(status);
        // A positive status is read as an errno value and its text is added. The cast restores
        // large ports: 40000 is held in the short as -25536 and is printed as 40000 again.
        if (m_connection == nullptr || !m_connected.load())
            m_connectReason = std::string("No manager answers at ") + m_host + " port " +
                              std::to_string(static_cast<unsigned short>(m_port)) +
                              (status > 0 ? std::string(": ") + std::strerror(status) : std::string()) + ".";
    } catch (const nrApiError& error) {
        m_Error = error.Code();
    }
    m_inConnect = false;
    if (!ok) {
        // Quiet, so no exit verb is sent on a connection whose login did not complete.
        DropConnection(true);
        return false;
    }
    // Set last, after the manager has accepted the client record.
    m_connected.store(true);
    return true;
}

// Asks the socket for its remote end. The storage is large enough for either address family; the
// fallback is returned when there is no connection or the query fails.
GInetAddress nrManagerApiImp::PeerAddress(const GInetAddress& fallback)
{
    if (m_connection) {
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        if (getpeername(m_connection->Descriptor(), reinterpret_cast<sockaddr*>(&peer), &length) == 0)
            return GInetAddress(peer);
    }
    return fallback;
}

// Passes ownership to the caller and leaves null behind, so a second call yields null. The
// deletion is left to the caller because the listener's destructor waits for its thread and must
// not do so under a lock that thread may need.
UDPServerClass* nrManagerApiImp::TakeListener()
{
    GMutexGuard hold(m_listenerLock);
    UDPServerClass* listener = m_listener;
    m_listener = nullptr;
    return listener;
}

// The caller holds the request lock. Doing nothing without a connection makes repeated calls
// harmless. m_connected is only read here to decide on the exit verb; clearing it is up to the
// callers.
void nrManagerApiImp::DropConnection(bool quiet)
{
    if (!m_connection) return;
    if (m_connected.load() && !quiet) {
        try {
            Command(m_connection, MGR_VERB_EXIT);
        } catch (int) {
            // the manager may be gone already
        }
    }
    m_connection->Cancel();
    delete m_connection;
    m_connection = nullptr;
}

// The callback test comes before the wait for the request lock, and the listener is deleted after
// that lock is released. m_connected is cleared after DropConnection, which still needs it to
// decide whether to send the exit verb.
void nrManagerApiImp::Disconnect(bool quiet)
{
    std::unique_ptr<UDPServerClass> released;   // deleted after the lock is gone
    bool inCallback = false;
    {
        GMutexGuard hold(m_listenerLock);
        inCallback = m_listener && m_listener->InCallbackThread();
    }
    std::lock_guard<std::recursive_mutex> hold(m_requestLock);
    m_controller.store(false);
    DropConnection(quiet);
    m_connected.store(false);
    // From inside a callback the listener cannot wait for its own thread; it
    // stays until the next Connect, Disconnect or the destructor.
    if (!inCallback) released.reset(TakeListener());
}

// Replaces a connection whose dialogue is out of step with a new login to the same host. The
// interrupted request is not repeated. If the login fails, m_connection stays null and the next
// request ends with error 5 in Preamb.
bool nrManagerApiImp::ResetConnection()
{
    std::lock_guard<std::recursive_mutex> hold(m_requestLock);
    if (!m_host[0] || m_inConnect) return false;
    m_controller.store(false);
    DropConnection(false);
    m_connected.store(false);
    g_sleepimp(kMgrResetPause);
    // The codes of the interrupted request are saved, as the login overwrites them. m_reply is not
    // saved and afterwards holds the login's last reply, so callers set their message after the
    // reset, not before it.
    int error = m_Error;
    int gerror = m_GError;
    bool ok = ConnectLocked(true);
    m_Error = error;
    m_GError = gerror;
    return ok;
}

// An error code takes precedence, then the text of the last reply. The result may point into a
// member that a later call rewrites, so a client that wants to keep it must copy it.
char const* nrManagerApiImp::GetLastErrorMsg()
{
    if (m_Error != 0 && !m_connectReason.empty()) {
        // A code without a text of its own reads "#21 Unknown error.": the
        // reason, which names the host, the port and the cause, says it all.
        if (MessageId(m_Error) < 0) return m_connectReason.c_str();
        const char* text = GetErrorText();
        m_connectText = std::string(text ? text : "") + " " + m_connectReason;
        return m_connectText.c_str();
    }
    if (m_Error != 0) return GetErrorText();
    // The text is handed out from a copy, so it survives the reset of m_reply below. That reset
    // means a reply is reported once; asking again without a new request gives null.
    m_message = m_reply.Data();
    m_message.LTrimNumber();
    m_message.LTrim();
    if (m_message.Length() == 0) return nullptr;
    m_reply.Reset();
    return m_message.Data();
}

// ---------------------------------------------------------------------------
// The channel

bool nrManagerApiImp::Preamb()
{
    // Clean codes matter beyond this request: GetLastErrorMsg turns to the manager's reply only
    // while m_Error is 0.
    m_Error = 0;
    m_GError = 0;
    m_relay.Reset(0);
    if (!m_connection) {
        m_Error = 5;
        return false;
    }
    return true;
}

// Puts a local text where the manager's reply would be, so GetLastErrorMsg reports it without an
// error code being set. It replaces the last reply, so Result no longer gives that reply's code.
void nrManagerApiImp::SetReplyMessage(int messageId)
{
    m_reply = nrMgrClientText(messageId);
}

// A CR or LF inside an argument would end the line early, and the rest would arrive as a command
// of its own. Null stands for no argument and is accepted.
bool nrManagerApiImp::LineSafe(char const* text)
{
    return text == nullptr || std::strpbrk(text, "\r\n") == nullptr;
}

// Writes one line made of verb, object and argument with single blanks between them. The blank
// after the object is there even when the argument is empty. Refused arguments set m_Error, while
// a short write only sets the reply message.
bool nrManagerApiImp::CommandV(TCPClient* connection, int verb, int object, char const* format,
                               va_list args)
{
    char const* verbName = VerbName(verb);
    char const* objectName = ObjectName(object);
    if (!verbName || !objectName) {
        m_Error = 4;
        return false;
    }
    if (!connection) {
        m_Error = 5;
        return false;
    }
    char text[MGR_ARGUMENT_MAX + 1];
    // vsnprintf returns the length the whole text would have had, so a value above
    // MGR_ARGUMENT_MAX reveals a cut. A text of exactly that length still fits, thanks to the
    // extra byte.
    int length = std::vsnprintf(text, sizeof text, format ? format : "", args);
    if (length < 0 || static_cast<unsigned int>(length) > MGR_ARGUMENT_MAX || !LineSafe(text)) {
        // Refused whole: a cut or split line would desynchronise the dialogue.
        m_Error = 4;
        return false;
    }
    std::string line = std::string(verbName) + ' ' + objectName + ' ' + text + "\r\n";
    int written = connection->Write(line.data(), static_cast<unsigned int>(line.size()), MGR_IO_LIMIT_MS);
    if (written != static_cast<int>(line.size())) {
        SetReplyMessage(1009);
        return false;
    }
    return true;
}

bool nrManagerApiImp::Command(int verb, int object, char const* format, ...)
{
    va_list args;
    va_start(args, format);
    bool ok;
    // va_end has to run in the function that called va_start, also when the write throws, hence
    // the catch and rethrow.
    try {
        ok = CommandV(m_connection, verb, object, format, args);
    } catch (...) {
        va_end(args);
        throw;
    }
    va_end(args);
    return ok;
}

// Same as above for a connection chosen by the caller, which need not be m_connection.
bool nrManagerApiImp::Command(TCPClient* connection, int verb, int object, char const* format, ...)
{
    va_list args;
    va_start(args, format);
    bool ok;
    try {
        ok = CommandV(connection, verb, object, format, args);
    } catch (...) {
        va_end(args);
        throw;
    }
    va_end(args);
    return ok;
}

// Sends the verb alone, with no object and no trailing blank. DropConnection uses this form to say
// goodbye.
bool nrManagerApiImp::Command(TCPClient* connection, int verb)
{
    char const* verbName = VerbName(verb);
    if (!verbName) {
        m_Error = 4;
        return false;
    }
    if (!connection) {
        m_Error = 5;
        return false;
    }
    std::string line = std::string(verbName) + "\r\n";
    int written = connection->Write(line.data(), static_cast<unsigned int>(line.size()), MGR_IO_LIMIT_MS);
    if (written != static_cast<int>(line.size())) {
        SetReplyMessage(1009);
        return false;
    }
    return true;
}

bool nrManagerApiImp::Command(int verb)
{
    return Command(m_connection, verb);
}

// Formats the optional argument and sends the stream's text as the payload. Without a format a
// null argument is passed on, so the line ends right after the byte count.
bool nrManagerApiImp::SendStream(CSimpleStream& stream, unsigned int threshold, int verb, int object,
                                 char const* format, ...)
{
    if (!VerbName(verb) || !ObjectName(object)) {
        m_Error = 4;
        return false;
    }
    if (!m_connection) {
        m_Error = 5;
        return false;
    }
    char text[MGR_ARGUMENT_MAX + 1] = "";
    if (format) {
        va_list args;
        va_start(args, format);
        int length = std::vsnprintf(text, sizeof text, format, args);
        va_end(args);
        if (length < 0 || static_cast<unsigned int>(length) > MGR_ARGUMENT_MAX || !LineSafe(text)) {
            m_Error = 4;
            return false;
        }
    }
    // The payload: the text with its NUL.
    char empty = '\0';
    // An empty stream still sends one byte, the NUL: length 0 + 1. A text of 3 characters is sent
    // as 4 bytes.
    char* payload = stream.m_pBuffer ? stream.m_pBuffer : &empty;
    return SendBytes(payload, static_cast<unsigned int>(stream.Length()) + 1, threshold, verb, object,
                     format ? text : nullptr);
}

// Announces the byte count in a command line, waits for the manager's MGR_READY and only then
// writes the payload. True means that the payload was written; the manager's verdict on it is
// still to be read with WaitResponse.
bool nrManagerApiImp::SendBytes(const char* payload, unsigned int length, unsigned int threshold, int verb, int object,
                                const char* argument)
{
    char const* verbName = VerbName(verb);
    char const* objectName = ObjectName(object);
    if (!verbName || !objectName) {
        m_Error = 4;
        return false;
    }
    if (!m_connection) {
        m_Error = 5;
        return false;
    }
    if (argument && (std::strlen(argument) > MGR_ARGUMENT_MAX || !LineSafe(argument))) {
        m_Error = 4;
        return false;
    }
    // Declared at function level because payload may point into its buffer until the final write.
    g_Comp packed;
    // A payload of exactly the threshold goes out as it is; one byte more is compressed. This has
    // to happen before the line is built, since the announced count is the number of bytes really
    // sent.
    if (length > threshold) {
        // (The compression only reads the payload.)
        if (packed.Compress(const_cast<char*>(payload), length)) {
            payload = static_cast<const char*>(packed.Data());
            length = packed.Length();
        } else if (threshold == kMgrAlwaysCompress) {
            // If compression fails the plain payload is sent, except where the caller insists on
            // compression. Nothing has been written yet, so giving up here leaves the dialogue in
            // step.
            SetReplyMessage(1033);
            return false;
        }
    }

    char count[16];
    std::snprintf(count, sizeof count, "%u", length);
    std::string line = std::string(verbName) + ' ' + objectName + ' ' + count;
    if (argument) line += std::string(" ") + argument;
    line += "\r\n";
    int written = m_connection->Write(line.data(), static_cast<unsigned int>(line.size()), MGR_IO_LIMIT_MS);
    if (written != static_cast<int>(line.size())) {
        SetReplyMessage(1009);
        return false;
    }
    // Any other answer is a refusal: the payload is held back and the manager's text stays in
    // m_reply for GetLastErrorMsg.
    if (WaitResponse() != MGR_READY) return false;
    written = m_connection->Write(payload, length, MGR_IO_LIMIT_MS);
    if (written != static_cast<int>(length)) {
        // The manager still waits for the rest; start afresh.
        ResetConnection();
        SetReplyMessage(1009);
        return false;
    }
    return true;
}

// Reads one line into m_reply and returns its leading number. A timeout is thrown, so it ends the
// whole request, while other read failures return MGR_NO_REPLY. With no argument the object's own
// connection is used.
int nrManagerApiImp::WaitResponse(TCPClient* connection)
{
    TCPClient* c = connection ? connection : m_connection;
    m_reply.Reset();
    if (!c) {
        SetReplyMessage(1021);
        return MGR_NO_REPLY;
    }
    char line[4096];
    int length = c->ReadLine(line, sizeof line, ReplyLimit());
    if (length < 0) {
        // Fetched before the reset below, which deletes the connection that c may point to.
        GLineFault fault = c->LineFault();
        SetReplyMessage(1021);
        if (fault == GLineFault::Timeout) {
            // A reply that comes later must not answer the next request.
            if (c == m_connection) ResetConnection();
            // Set again because the login done by the reset has left its own reply in m_reply.
            SetReplyMessage(1021);
            throw G_SOCKET_TIMEOUT;
        }
        return MGR_NO_REPLY;
    }
    m_reply = line;
    return m_reply.Result();
}

// The first byte may take the full reply limit, as the manager may still be preparing the data.
// The rest gets the smaller of that limit and MGR_IO_LIMIT_MS. For 5000 bytes this means one read
// of 1 and one of 4999; anything short is thrown as a timeout.
void nrManagerApiImp::ReadReplyBytes(TCPClient* connection, char* buffer, unsigned int length)
{
    if (length == 0) return;
    int got = connection->ReadWait(buffer, 1, ReplyLimit());
    if (got != 1) throw G_SOCKET_TIMEOUT;
    if (length > 1) {
        unsigned int limit = ReplyLimit() < MGR_IO_LIMIT_MS ? ReplyLimit() : MGR_IO_LIMIT_MS;
        got = connection->ReadWait(buffer + 1, length - 1, limit);
        if (got != static_cast<int>(length - 1)) throw G_SOCKET_TIMEOUT;
    }
}

// Reads exactly count bytes into a new block that the caller releases with free. The result is
// count, or 0 with a null buffer when there is nothing to read or no memory. A failed read is
// thrown, with the block already freed and the buffer still null.
int nrManagerApiImp::_read_data(char** buffer, int count, TCPClient* connection)
{
    *buffer = nullptr;
    TCPClient* c = connection ? connection : m_connection;
    if (count <= 0 || !c) return 0;
    // The zero bytes an inflated reply ends with too: an XML reply is
    // parsed where it lies (nrXml::ParsePadded).
    char* data = static_cast<char*>(gMalloc(static_cast<size_t>(count) + g_Comp::kZeroTail));
    if (!data) return 0;
    std::memset(data + count, 0, g_Comp::kZeroTail);
    try {
        ReadReplyBytes(c, data, static_cast<unsigned int>(count));
    } catch (...) {
        std::free(data);
        // Whatever is still unread would precede the next reply.
        if (c == m_connection) ResetConnection();
        throw;
    }
    data[count] = '\0';
    *buffer = data;
    return count;
}

// Turns a reply that announces data into a block the caller frees. For any code that announces no
// data it returns false and leaves m_reply alone, so the manager's own text is what the client
// gets to see.
bool nrManagerApiImp::ReadDataReply(int code, unsigned int limit, bool compressedOk, bool zeroOk,
                                    char*& data, unsigned int& length, int unzipMessage)
{
    data = nullptr;
    length = 0;
    if (code != MGR_DATA && !(compressedOk && code == MGR_DATA_COMPRESSED)) return false;
    char const* text = m_reply.Message();
    char* end = nullptr;
    errno = 0;
    unsigned long long count = std::strtoull(text, &end, 10);
    // strtoull also accepts leading blanks and a sign, and would turn "-1" into a huge count.
    // Requiring a digit in front excludes both, and errno catches a number too large for the type.
    bool numeric = end != text && errno == 0 && text[0] >= '0' && text[0] <= '9';
    if (!numeric || count == 0) {
        if (numeric && zeroOk) {
            // An accepted count of zero still yields a non-null block of zero bytes, with length
            // 0, so the caller can parse and free it like any other.
            data = static_cast<char*>(gMalloc(g_Comp::kZeroTail));
            if (!data) return false;
            std::memset(data, 0, g_Comp::kZeroTail);
            return true;
        }
        SetReplyMessage(1029);
        return false;
    }
    // The announced bytes are already on their way but will not be read, so only a new connection
    // brings the dialogue back in step. MGR_PAYLOAD_MAX must stay within the range of int, as the
    // count is cast to it below.
    if (count > limit || count > MGR_PAYLOAD_MAX) {
        ResetConnection();
        SetReplyMessage(1029);
        return false;
    }
    char* received = nullptr;
    int got = _read_data(&received, static_cast<int>(count));
    if (got != static_cast<int>(count)) {
        std::free(received);
        SetReplyMessage(1009);
        return false;
    }
    if (code == MGR_DATA_COMPRESSED) {
        g_Comp unpacked;
        bool ok = unpacked.Decompress(received, static_cast<unsigned int>(count));
        // The packed bytes are of no use after the attempt, so they are freed before its result is
        // looked at.
        std::free(received);
        if (!ok) {
            SetReplyMessage(unzipMessage);
            return false;
        }
        // The inflated block is taken over (it ends with a zero byte): a big
        // reply is not copied once more.
        length = unpacked.Length();
        // The length is read before this call because Release gives the block away; from here on
        // the caller owns it.
        data = static_cast<char*>(unpacked.Release());
        return data != nullptr;
    }
    data = received;
    length = static_cast<unsigned int>(count);
    return true;
}

void nrManagerApiImp::ProgressMessage(char const* text)
{
    // The pointer is loaded once, so a SetCallBack with null on another thread cannot slip in
    // between the test and the call.
    if (nrApiCallBack* cb = m_callback.load()) cb->ProgressMsg(text);
}

void nrManagerApiImp::ProgressMessage(QVString::CStr& text)
{
    if (text.Length() > 0) ProgressMessage(text.Data());
}

// ---------------------------------------------------------------------------
// Updates

// The listener is only replaced by Connect and Disconnect, which a client
// does not run at the same time as its own pause operations. The listener
// lock is not held across the calls: a callback may call SetCallBack.
UDPServerClass* nrManagerApiImp::Listener()
{
    GMutexGuard hold(m_listenerLock);
    return m_listener;
}

// Without a listener there is nothing to pause and the call has no effect. Pauses are counted, so
// each one needs its own ResumeUpdates before delivery goes on.
void nrManagerApiImp::PauseUpdates()
{
    if (UDPServerClass* listener = Listener()) listener->Pause();
}

void nrManagerApiImp::ResumeUpdates()
{
    if (UDPServerClass* listener = Listener()) listener->Resume();
}

bool nrManagerApiImp::IsPaused()
{
    // Fetched once, so the test and the call use the same pointer. An object without a listener
    // counts as not paused.
    UDPServerClass* listener = Listener();
    return listener ? listener->Paused() : false;
}

// Asks the manager to switch its updates on or off; the local listener is not touched. Only
// MGR_OK_VALUE counts as success here, not the MGR_OK that the login expects.
bool nrManagerApiImp::EnableUpdate(bool on)
{
    return RunRequest(false, [&] {
        if (!Command(MGR_VERB_SET, MGR_OBJ_UPDATES, "%s", on ? "Yes" : "No")) return false;
        return WaitResponse() == MGR_OK_VALUE;
    });
}
