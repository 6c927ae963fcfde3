// The "get" requests: dispatch over the object table, the conventions every
// "get" reply follows, and the objects about the connection itself and the
// manager as a whole.
#include "nr_mgr_get.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <random>
#include <string>

#include "g_coding.h"
#include "g_thread.h"
#include "g_udpsession.h"
#include "g_zip.h"
#include "nr_api_log.h"
#include "nr_info.h"
#include "nr_job.h"
#include "nr_lists.h"
#include "nr_mgr.h"
#include "nr_mgr_clients.h"
#include "nr_mgr_job_queue.h"
#include "nr_mgr_session.h"
#include "nr_mgr_srvcoll.h"
#include "nr_plugin.h"
#include "qv_parse.h"

namespace {

// The object table: which family answers each code.
constexpr MgrGetFamily kFamilies[MGR_OBJ_COUNT] = {
    MGR_GET_MANAGER,   // 0 compress
    MGR_GET_MANAGER,   // 1 prompt
    MGR_GET_MANAGER,   // 2 data
    MGR_GET_MANAGER,   // 3 status
    MGR_GET_REFUSED,   // 4 login
    MGR_GET_REFUSED,   // 5 updates
    MGR_GET_MANAGER,   // 6 mgrinfo
    MGR_GET_REFUSED,   // 7 clientinfo
    MGR_GET_MANAGER,   // 8 clientcount
    MGR_GET_MANAGER,   // 9 clientlist
    MGR_GET_MANAGER,   // 10 controller
    MGR_GET_JOBS,      // 11 job
    MGR_GET_REFUSED,   // 12 zjob
    MGR_GET_JOBS,      // 13 joblog
    MGR_GET_JOBS,      // 14 jobsummary
    MGR_GET_REFUSED,   // 15 archive
    MGR_GET_JOBS,      // 16 jobcount
    MGR_GET_JOBS,      // 17 jobstate
    MGR_GET_REFUSED,   // 18 jobdepend
    MGR_GET_REFUSED,   // 19 jobpriority
    MGR_GET_JOBS,      // 20 joblist
    MGR_GET_REFUSED,   // 21 jobserver
    MGR_GET_REFUSED,   // 22 jobdescr
    MGR_GET_REFUSED,   // 23 jobflags
    MGR_GET_REFUSED,   // 24 jobalerts
    MGR_GET_REFUSED,   // 25 jobclone
    MGR_GET_SERVERS,   // 26 server
    MGR_GET_SERVERS,   // 27 jobsrverror
    MGR_GET_REFUSED,   // 28 srvschedule
    MGR_GET_SERVERS,   // 29 srvcount
    MGR_GET_REFUSED,   // 30 srvstate
    MGR_GET_SERVERS,   // 31 srvlist
    MGR_GET_MANAGER,   // 32 pluglist
    MGR_GET_SERVERS,   // 33 srvgroups
    MGR_GET_REFUSED,   // 34 srvindex
    MGR_GET_SERVERS,   // 35 srvmilist
    MGR_GET_MANAGER,   // 36 mgrmilist
    MGR_GET_JOBS,      // 37 jobinfo
    MGR_GET_JOBS,      // 38 jobhlist
    MGR_GET_SERVERS,   // 39 jobsrverrorlst
    MGR_GET_JOBS,      // 40 jobarchive
    MGR_GET_REFUSED,   // 41 resettask
    MGR_GET_UNKNOWN,   // 42 no object
    MGR_GET_JOBS,      // 43 jobwlist
    MGR_GET_JOBS,      // 44 jobsrvcount
    MGR_GET_MANAGER,   // 45 mgrcfginfo
    MGR_GET_MANAGER,   // 46 mgrlogcfginfo
    MGR_GET_JOBS,      // 47 taskmetadata
    MGR_GET_JOBS,      // 48 taskname
    MGR_GET_REFUSED,   // 49 serverdescr
    MGR_GET_JOBS,      // 50 jobarchiveex
    MGR_GET_SERVERS,   // 51 srvwlist
    MGR_GET_JOBS,      // 52 jobtable
};

// The random pause of "mgrinfo": 0 to 255 ms.
unsigned int InfoDelayMs()
{
    // Each thread owns its generator and seeds it once, on its first call, so no lock is needed.
    thread_local std::minstd_rand generator{std::random_device{}()};
    // The mask keeps the low eight bits: a generated 1000 gives 232, and 256 gives 0.
    return static_cast<unsigned int>(generator()) & 0xFFu;
}

// Reads a shared counter in one piece without a lock. Relaxed order is enough because the value is
// only reported; it says nothing about the state of other memory.
uint32_t LoadCount(const uint32_t& counter)
{
    return __atomic_load_n(&counter, __ATOMIC_RELAXED);
}

// Takes JobLock separately from MgrGetJobCount, so the two figures of a "status" reply can come
// from slightly different moments.
int QueueCount(TheNetworkManager& manager)
{
    SimpleLockGuard guard(manager.JobLock);
    return manager.JobCollection.QueueCount();
}

// The text of a message with its arguments, as a readable line.
template <class... Args>
void MessageLine(MgrGetRequest& request, int messageId, Args... args)
{
    // The local keeps the formatted text alive until Line has written it; a message without text
    // becomes an empty line.
    QVString::CStr text = ManagerTCPSession::MessageText(messageId, args...);
    request.Line(text.Data() ? text.Data() : "");
}

// The returned pointer leads into `holder`, so the caller must keep that string alive and
// unchanged until the text has been sent.
const char* ListModeText(QVString::CStr& holder)
{
    holder = ManagerTCPSession::MessageText(1257);
    return holder.Data() ? holder.Data() : "";
}

// ---- the objects ----

void GetStatus(MgrGetRequest& request)
{
    // Lines are written as they are made, so there is no single block to take back. Each count
    // takes and releases its own lock before its line goes out, which keeps a slow client from
    // holding either lock.
    ManagerTCPSession& s = request.session;
    char head[64];
    std::snprintf(head, sizeof head, "\r\nQuorvel %.2f", QV_MGR_PROTOCOL_VERSION);
    request.Line(head);
    MessageLine(request, 1262, request.OnOff(s.compressOn));
    QVString::CStr list;
    MessageLine(request, 1263, s.dataMode == ManagerTCPSession::DataXml ? "xml" : ListModeText(list));
    MessageLine(request, 1264);
    MessageLine(request, 1265, MgrGetJobCount(request.manager));
    MessageLine(request, 1266, QueueCount(request.manager));
    MessageLine(request, 1496, MgrGetServerCount(request.manager));
}

void GetManagerInfo(MgrGetRequest& request)
{
    TheNetworkManager& m = request.manager;
    // The pause comes before any lock is taken, so it delays this session's thread and nobody
    // waiting for the manager's data.
    g_sleepimp(InfoDelayMs());

    const int jobs = MgrGetJobCount(m);
    const int servers = MgrGetServerCount(m);
    tag_QvlManagerInfo& own = m.ManagerInfo();
    // The fresh counts also go back into the manager's shared record. Several sessions may do this
    // at once, hence the atomic stores; the two fields are still written one by one, not as a
    // pair.
    __atomic_store_n(&own.Servers, servers, __ATOMIC_RELAXED);
    __atomic_store_n(&own.Jobs, jobs, __ATOMIC_RELAXED);

    tag_QvlManagerInfo info;
    // The reply is built from a private copy. The counts are set again after the copy because
    // another session may have stored different ones in the meantime.
    std::memcpy(&info, &own, sizeof info);
    info.Servers = servers;
    info.Jobs = jobs;
    tag_QvlNetStatus& net = info.NetworkStatus;
    const tag_QvlNetStatus& counted = own.NetworkStatus;
    uint32_t dropped = 0, invalid = 0, received = 0;
    // Without a datagram session its three figures stay 0, and the reply then carries only what
    // the manager's record has counted.
    if (UDPSession* udp = m.DatagramSession) {
        dropped = udp->Dropped();
        invalid = udp->Invalid() + udp->ShortPackets();
        received = udp->Received();
    }
    net.DroppedPackets = dropped;
    // Bad packets add up three sources: with 3 invalid and 2 short datagrams and 4 in the record,
    // the reply says 9. Dropped packets come from the datagram session alone, and TCP requests
    // from the record alone.
    net.BadPackets = invalid + LoadCount(counted.BadPackets);
    net.UdpRequests = received + LoadCount(counted.UdpRequests);
    net.TcpRequests = LoadCount(counted.TcpRequests);

    // In XML mode the whole record goes out as one document. In list mode the rest of the function
    // prints chosen fields as readable lines, so a new field has to be added below to be seen
    // there.
    if (request.session.dataMode == ManagerTCPSession::DataXml) {
        nrCManagerInfo document(&info);
        request.SavedDocument(document, kMgrGetRecordBuffer);
        return;
    }

    QVString::CStr title = ManagerTCPSession::MessageText(1268);
    // snprintf cuts a title that is too long for the buffer, so the heading may be shortened but
    // stays terminated.
    char head[600];
    std::snprintf(head, sizeof head, "\r\nQuorvel %.2f - %s", QV_MGR_PROTOCOL_VERSION,
                  title.Data() ? title.Data() : "");
    request.Line(head);
    const tag_GSYSINFO& sys = info.SystemInfo;
    char mac[kMacStringSize];
    // Texts of the record are terminated inside their fields for printing.
    char platform[sizeof sys.Platform + 1] = {};
    char name[sizeof sys.ComputerName + 1] = {};
    char address[sizeof sys.IPAddress + 1] = {};
    // Each copy is one byte longer than its field and starts as zeros, so a field filled to its
    // last byte still ends in a NUL when printed.
    std::memcpy(platform, sys.Platform, sizeof sys.Platform);
    std::memcpy(name, sys.ComputerName, sizeof sys.ComputerName);
    std::memcpy(address, sys.IPAddress, sizeof sys.IPAddress);
    MessageLine(request, 1269);
    MessageLine(request, 1270, info.Version);
    MessageLine(request, 1271, sys.TotalMemory);
    MessageLine(request, 1272, sys.NumCpus);
    MessageLine(request, 1273, platform);
    MessageLine(request, 1274, name);
    const tag_GTIME& boot = net.BootTime;
    MessageLine(request, 1275, static_cast<int>(boot.hour), static_cast<int>(boot.minute),
                static_cast<int>(boot.second), static_cast<int>(boot.year), static_cast<int>(boot.month),
                static_cast<int>(boot.day));
    MessageLine(request, 1276, gMac2String(&sys.Mac, mac));
    MessageLine(request, 1277, address);
    MessageLine(request, 1278, sys.WorkDiskSPace);
    MessageLine(request, 1279);
    MessageLine(request, 1280, net.DroppedPackets);
    MessageLine(request, 1281, net.BadPackets);
    MessageLine(request, 1282, net.TcpRequests);
    MessageLine(request, 1283, net.UdpRequests);
}

void GetClientList(MgrGetRequest& request)
{
    nrCClientList list;
    list.Init(50);
    // Zero or a negative result gives an empty data block, not an error reply.
    if (MgrListClients(request.manager, list) <= 0) {
        request.Data(nullptr, 0);
        return;
    }
    request.SavedDocument(list, kMgrGetListBuffer);
}

void GetController(MgrGetRequest& request)
{
    TheNetworkManager& m = request.manager;
    tag_QvlClientInfo controller{};
    bool found = false;
    {
        // The guard covers only the search. The record is copied out, because a reference into the
        // list could not be relied on once the lock is released and the reply is being written.
        SimpleLockGuard guard(m.Clients);
        for (int i = 0; i < m.Clients.Count() && !found; ++i) {
            if (m.Clients[i].Info.Controler != 0) {
                controller = m.Clients[i].Info;
                found = true;
            }
        }
    }
    // `found` is needed because a zeroed record alone would not tell "no controller" from a real
    // one. Unlike the empty lists, this case is answered with an error.
    if (!found) {
        request.Error(MGR_NOT_FOUND, 1286);
        return;
    }
    nrCClientInfo document(&controller);
    request.SavedDocument(document, kMgrGetRecordBuffer);
}

void GetPluginList(MgrGetRequest& request)
{
    nrCMgrPlugList list;
    list.Init(16);
    // Without a plugin manager the list stays empty and the reply is an empty data block.
    if (nrPluginManager* plugins = request.manager.PluginManager()) {
        NRAPI_DESCRIPTOR descriptor;
        // Enum fills the descriptor and returns the index to go on from; a negative result ends
        // the walk without a row. If index 0 returns 1, 1 returns 2 and 2 returns a negative
        // number, the list gets two rows.
        for (int index = 0; index >= 0;) {
            int next = plugins->Enum(index, &descriptor);
            if (next < 0)
                break;
            // The row is cleared first, so an empty name or description is left as zeros.
            tag_QvlMgrPlugList row;
            std::memset(&row, 0, sizeof row);
            row.Version = descriptor.Version;
            if (descriptor.Name[0] != '\0')
                nrXml::CopyText(row.Name, sizeof row.Name, descriptor.Name);
            if (descriptor.Description[0] != '\0')
                nrXml::CopyText(row.Description, sizeof row.Description, descriptor.Description);
            // The row is added before the check on `next`, so an entry whose next index does not
            // advance is still listed once before the loop ends.
            list.Add(&row, 1);
            if (next <= index)
                break;   // never walk backwards
            index = next;
        }
    }
    if (list.Count() == 0) {
        request.Data(nullptr, 0);
        return;
    }
    request.SavedDocument(list, kMgrGetListBuffer);
}

void GetManagerModules(MgrGetRequest& request)
{
    // An empty module list has no special case here: it is printed like any other, and the reply
    // is an error only when printing yields nothing.
    nrCModuleInfoList list;
    list.Init(16);
    request.manager.GetModuleInfo(list);
    list.Save();
    std::string text;
    if (!MgrGetPrint(list, kMgrGetDocumentBuffer, text)) {
        request.Error(MGR_FAILED, 1284);
        return;
    }
    request.Data(text.data(), text.size());
}

void GetManagerSettings(MgrGetRequest& request)
{
    // The settings go out as a fixed-size binary block in either data mode. The whole array is
    // sent, so EncodeSettings has to fill every byte of it.
    unsigned char bytes[kManagerSettingsSize];
    request.manager.EncodeSettings(bytes);
    request.Data(bytes, sizeof bytes);
}

void GetLogSettings(MgrGetRequest& request)
{
    const LogSettings& log = request.manager.GetLogSettings();
    unsigned char bytes[sizeof(LogSettings)];
    // Ties the reply to the structure: a field added to LogSettings stops the build here until the
    // layout below is extended.
    static_assert(sizeof bytes == 24, "six words");
    // Words are written one by one, low byte first, so the reply does not depend on the host's
    // byte order: 0x102 goes out as 02 01 00 00.
    gcode::PutU32LE(bytes + 0, log.LogError);
    gcode::PutU32LE(bytes + 4, log.LogWarning);
    gcode::PutU32LE(bytes + 8, log.LogInfo);
    gcode::PutU32LE(bytes + 12, log.LogDebug);
    gcode::PutU32LE(bytes + 16, log.LogDebugex);
    gcode::PutU32LE(bytes + 20, log.LogMaxFileSize);
    request.Data(bytes, sizeof bytes);
}

}  // namespace

// ---- dispatch ----

MgrGetFamily MgrGetFamilyOf(int object)
{
    // The range check must come before the table is indexed, as the code may be negative. Codes
    // outside the table and row 42 end in the same family and so get the same reply.
    if (object < 0 || object >= MGR_OBJ_COUNT)
        return MGR_GET_UNKNOWN;
    return kFamilies[object];
}

// Works in two steps: objects that cannot be answered are turned away before a request is built,
// then the family's function writes the reply. A socket error thrown as an int is not caught here
// and passes on to the caller.
bool ManagerTCPSession::tcpGet()
{
    const int object = parser.SubCommand();
    switch (MgrGetFamilyOf(object)) {
    case MGR_GET_UNKNOWN:
        return NotRecognised(1312, 1313);
    case MGR_GET_REFUSED:
        return NotRecognised(1314, 1315);
    default:
        break;
    }
    MgrGetRequest request(*this);
    try {
        switch (MgrGetFamilyOf(object)) {
        case MGR_GET_MANAGER:
            MgrGetManagerObject(request);
            break;
        case MGR_GET_JOBS:
            MgrGetJobObject(request);
            break;
        // Only the servers family can reach this, since the first switch has already returned for
        // refused and unknown objects. A family added to the enum would land here too unless it
        // gets its own case.
        default:
            MgrGetServerObject(request);
            break;
        }
    } catch (const std::bad_alloc&) {
        // Running out of memory while building an answer fails this one request and leaves the
        // session running.
        Response(MGR_FAILED, 1284);
    }
    return false;
}

// Each case logs the object before doing the work, so the log shows the request even if the answer
// fails. A table row set to MGR_GET_MANAGER needs a case here as well, or it is refused by the
// default.
void MgrGetManagerObject(MgrGetRequest& request)
{
    ManagerTCPSession& s = request.session;
    switch (request.object) {
    case MGR_OBJ_COMPRESS:
        request.LogObject(1248);
        request.Value(request.OnOff(s.compressOn));
        return;
    case MGR_OBJ_PROMPT:
        request.LogObject(1251);
        request.Value(request.OnOff(s.promptOn));
        return;
    case MGR_OBJ_DATA: {
        request.LogObject(1252);
        QVString::CStr list;
        request.Value(s.dataMode == ManagerTCPSession::DataXml ? "xml" : ListModeText(list));
        return;
    }
    case MGR_OBJ_STATUS:
        request.LogObject(1253);
        GetStatus(request);
        return;
    case MGR_OBJ_MGRINFO:
        request.LogObject(1267);
        GetManagerInfo(request);
        return;
    case MGR_OBJ_CLIENTCOUNT: {
        request.LogObject(1309);
        int count;
        {
            // The inner scope releases the client lock before the count is written to the
            // connection.
            SimpleLockGuard guard(request.manager.Clients);
            count = request.manager.Clients.Count();
        }
        request.Count(count);
        return;
    }
    case MGR_OBJ_CLIENTLIST:
        request.LogObject(1305);
        GetClientList(request);
        return;
    case MGR_OBJ_CONTROLLER:
        request.LogObject(1285);
        GetController(request);
        return;
    case MGR_OBJ_PLUGLIST:
        request.LogObject(1307);
        GetPluginList(request);
        return;
    case MGR_OBJ_MGRMILIST:
        request.LogObject(1481);
        GetManagerModules(request);
        return;
    case MGR_OBJ_MGRCFGINFO:
        request.LogObject(1498);
        GetManagerSettings(request);
        return;
    case MGR_OBJ_MGRLOGCFGINFO:
        request.LogObject(1499);
        GetLogSettings(request);
        return;
    default:
        request.Error(MGR_BAD_REQUEST, 1315);
        return;
    }
}

// ---- the request and its replies ----

MgrGetRequest::MgrGetRequest(ManagerTCPSession& s)
    : session(s),
      manager(*s.manager),
      object(s.parser.SubCommand()),
      onText(ManagerTCPSession::MessageText(1255)),
      offText(ManagerTCPSession::MessageText(1256))
{
}

// The pointer leads into the request's own strings, so it is valid only as long as the request.
const char* MgrGetRequest::OnOff(bool on) const
{
    const char* text = on ? onText.Data() : offText.Data();
    return text ? text : "";
}

void MgrGetRequest::LogObject(int messageId)
{
    // A session may have no log, in which case nothing is recorded.
    if (session.sysLog)
        session.sysLog->Log(NRLOG_DEBUGEX, messageId, session.ClientName());
}

bool MgrGetRequest::JobHandle(uint32_t& handle)
{
    // NRJOB_NO_HANDLE doubles as the mark for a word that gives no handle. On false the error
    // reply has already been sent, so the caller must return without sending another.
    handle = nrStringToJob(session.parser.valueWord.Data(), false);
    if (handle != NRJOB_NO_HANDLE)
        return true;
    Error(MGR_BAD_ARGUMENT, 1292);
    return false;
}

void MgrGetRequest::Count(long long n)
{
    session.ResponseText(MGR_OK, "%lld", n);
}

void MgrGetRequest::Value(const char* text)
{
    // The text is passed as an argument, not as the format, so a percent sign in it is sent as it
    // stands.
    session.ResponseText(MGR_DATA, "%s", text ? text : "");
}

void MgrGetRequest::Data(const void* bytes, size_t length)
{
    // The length is handed on as an int, whose largest value is 0x7FFFFFFF; anything longer would
    // turn negative in the cast, so it is answered with an error instead.
    if (length > 0x7FFFFFFFu) {
        Error(MGR_FAILED, 1284);
        return;
    }
    session.ResponseWrite(MGR_DATA, static_cast<const char*>(bytes), static_cast<int>(length));
}

void MgrGetRequest::Error(int code, int messageId)
{
    session.Response(code, messageId);
}

void MgrGetRequest::Line(const char* text)
{
    session.DataOutput("%s", text ? text : "");
}

void MgrGetRequest::Document(const std::string& text)
{
    // Empty text counts as a failure here. A caller that means to send an empty block calls Data
    // directly.
    if (text.empty()) {
        Error(MGR_FAILED, 1284);
        return;
    }
    Data(text.data(), text.size());
}

void MgrGetRequest::SavedDocument(nrXml& document, int initialSize, int failCode, int failMessage)
{
    std::string text;
    // Save has to come first, and a failed Save skips the printing. Both finish before anything is
    // sent, so an error can still take the place of the data block.
    if (!document.Save() || !MgrGetPrint(document, initialSize, text)) {
        Error(failCode, failMessage);
        return;
    }
    Data(text.data(), text.size());
}

void MgrGetRequest::LargeDocument(const std::string& text)
{
    // The limit itself is sent plain: 16384 bytes are not compressed, 16385 are. Compressed sends
    // nothing when it returns false, so falling through to Data cannot produce two replies.
    if (session.compressOn && text.size() > kMgrGetCompressAbove && Compressed(text))
        return;
    Data(text.data(), text.size());
}

bool MgrGetRequest::Compressed(const std::string& bytes)
{
    // Lengths are narrowed twice below, to unsigned int and to int, so oversized input is turned
    // down first; the caller then falls back on its plain reply.
    if (bytes.empty() || bytes.size() > 0x7FFFFFFFu)
        return false;
    // (Compress only reads the bytes: a big document is not copied for it.)
    g_Comp packer;
    if (!packer.Compress(const_cast<char*>(bytes.data()), static_cast<unsigned int>(bytes.size())) ||
        packer.Data() == nullptr)
        return false;
    // The packer holds the compressed bytes, so it must stay in scope until the write returns.
    session.ResponseWrite(MGR_DATA_COMPRESSED, static_cast<const char*>(packer.Data()),
                          static_cast<int>(packer.Length()));
    return true;
}

int MgrGetJobCount(TheNetworkManager& manager)
{
    SimpleLockGuard guard(manager.JobLock);
    return manager.JobCollection.JobCount();
}

// Takes only ServerLock and holds it just for the count. The number may be out of date as soon as
// it is returned, so it is fit for reporting and not for indexing.
int MgrGetServerCount(TheNetworkManager& manager)
{
    SimpleLockGuard guard(manager.ServerLock);
    return manager.ServerCollection.Count();
}

bool MgrGetPrint(const nrXml& document, int initialSize, std::string& out)
{
    // Cleared first, so a caller never sees old text after a failure.
    out.clear();
    CSimpleStream stream;
    stream.Init(initialSize);
    // A document that prints to zero bytes is treated like a failed write.
    if (document.WriteBuffer(stream) < 0 || stream.Length() <= 0)
        return false;
    // The copy is needed because the stream ends with this function. The explicit length means no
    // terminator has to be present.
    out.assign(stream.Data(), static_cast<size_t>(stream.Length()));
    return true;
}
