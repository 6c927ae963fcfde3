// The server, group and manager operations of the manager API: servers and
// their module lists, schedules, descriptions and performance index, the
// server groups, the manager's information, settings and log settings, the
// counts, queue control and stopping the manager.
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "nr_api_handover.h"
#include "nr_api_mgr.h"
#include "nr_api_xml.h"
#include "nr_info.h"
#include "nr_lists.h"
#include "nr_mgrcfg.h"
#include "nr_server.h"
#include "nr_srvgroup.h"

namespace {

constexpr unsigned int kDataLimit = MGR_PAYLOAD_MAX + 1;  // data replies stay below
constexpr unsigned int kControllerLimit = 102400;   // the controller's record
constexpr int kScheduleStart = 8192;                // upload buffer starts
constexpr int kGroupsStart = 16384;
constexpr unsigned int kUtf8CodePage = 65001;

// Frees the reply on each way out of a request. ReadDataReply and ListReply fill data through a
// reference, and since it is released with free, the block has to come from malloc or its
// relatives. Copying one of these would free the same block twice.
struct DataBuffer {
    char* data = nullptr;
    ~DataBuffer() { std::free(data); }
};

// The queue control requests send their bool to the manager as one of these words.
char const* YesNo(bool on)
{
    return on ? "Yes" : "No";
}

}  // namespace

// ---- shared pieces ------------------------------------------------------------

bool nrManagerApiImp::DocumentReply(nrXml& target, bool compressedOk, int object,
                                    char const* format, ...)
{
    char args[MGR_ARGUMENT_MAX + 2];
    va_list list;
    va_start(list, format);
    // The arguments are formatted here because va_start works only in the variadic function
    // itself, not in the lambda below. vsnprintf returns the length the whole text would have had,
    // so a text cut to the buffer is still noticed by the check on n.
    int n = std::vsnprintf(args, sizeof args, format, list);
    va_end(list);
    return RunRequest(false, [&]() {
        // Checked inside the request, so the error is set under the request lock. A negative n
        // means the formatting failed; in both cases nothing has been sent yet.
        if (n < 0 || n > static_cast<int>(MGR_ARGUMENT_MAX)) {
            SetApiError(4);
            return false;
        }
        // The finished text goes through "%s"; used as the format itself, a percent sign in it
        // would be read as a conversion.
        if (!Command(MGR_VERB_GET, object, "%s", args))
            return false;
        int code = WaitResponse();
        // A compressed reply is taken only where the caller allows it: GetServer does, the module
        // lists do not.
        if (code != MGR_DATA && !(compressedOk && code == MGR_DATA_COMPRESSED))
            return false;
        DataBuffer buffer;
        unsigned int length = 0;
        if (!ReadDataReply(code, kDataLimit - 1, compressedOk, false, buffer.data, length, 1036))
            return false;
        if (!target.Parse(buffer.data)) {
            SetReplyMessage(1035);
            return false;
        }
        target.Load();   // the rows or fields that load are taken
        return true;
    });
}

// Runs one exchange without entering RunRequest, unlike DocumentReply, so it belongs inside a
// request that is already running. Compressed replies are refused, and both parsing and loading
// must succeed.
bool nrManagerApiImp::RecordDocumentReply(nrXml& temp, int object, unsigned int limit)
{
    if (!Command(MGR_VERB_GET, object, " "))
        return false;
    int code = WaitResponse();
    if (code != MGR_DATA)
        return false;
    DataBuffer buffer;
    unsigned int length = 0;
    // The limit is the first size that is too large, so a limit of 102400 lets through at most
    // 102399 bytes.
    if (!ReadDataReply(code, limit - 1, false, false, buffer.data, length))
        return false;
    return temp.Parse(buffer.data) && temp.Load();
}

bool nrManagerApiImp::ReadRecord(int object, void* record, unsigned int size)
{
    return RunRequest(false, [&]() {
        if (!Command(MGR_VERB_GET, object, " "))
            return false;
        int code = WaitResponse();
        if (code != MGR_DATA)
            return false;
        // The manager sends exactly the record; anything longer is refused
        // unread (the connection is re-established), anything shorter is
        // read and refused, so the caller's record is never overrun nor
        // half written.
        DataBuffer buffer;
        unsigned int length = 0;
        if (!ReadDataReply(code, size, false, false, buffer.data, length))
            return false;
        // For a record of 200 bytes, a reply of 180 gets this far, gives message 1029 and leaves
        // the caller's record as it was.
        if (length != size) {
            SetReplyMessage(1029);
            return false;
        }
        std::memcpy(record, buffer.data, size);
        return true;
    });
}

bool nrManagerApiImp::WriteRecord(int object, void const* record, unsigned int size)
{
    // The order of the steps matters: the command announces the size, the manager answers
    // MGR_READY, and only then do the raw bytes follow. A second answer closes the exchange and
    // decides the result.
    return RunRequest(false, [&]() {
        if (!Command(MGR_VERB_SET, object, "%u", size))
            return false;
        if (WaitResponse() != MGR_READY)
            return false;
        // The manager's final answer tells whether the record arrived.
        Connection()->Write(record, size, MGR_IO_LIMIT_MS);
        return WaitResponse() == MGR_OK_VALUE;
    });
}

bool nrManagerApiImp::GetXmlList(nrCServerGroupCollection& target, int verb, int object)
{
    return RunRequest(false, [&]() {
        DataBuffer buffer;
        unsigned int count = 0;
        if (!ListReply(verb, object, kDataLimit - 1, buffer.data, count))
            return false;
        // A reply without a buffer counts as success. The collection is then left as the caller
        // passed it; nothing is cleared here.
        if (buffer.data == nullptr)
            return true;
        CSimpleStream stream;
        stream.Init(static_cast<int>(count) + 1);
        // AddCP reports failure with a negative number and Load with false; either one gives
        // message 1027.
        if (stream.AddCP(buffer.data, kUtf8CodePage) < 0 || !target.Load(stream)) {
            SetReplyMessage(1027);
            return false;
        }
        return true;
    });
}

// ---- servers ----------------------------------------------------------------------

bool nrManagerApiImp::GetServer(tag_GMAC server, nrCServer& record)
{
    char tag[kMacCondensedSize];
    // The manager is told which server is meant by this condensed text; the other server requests
    // build their argument the same way.
    gMac2StringCondensed(&server, tag);
    return DocumentReply(record, true, MGR_OBJ_SERVER, "%s", tag);
}

bool nrManagerApiImp::GetServerModInfo(tag_GMAC server, nrCModuleInfoList& list)
{
    char tag[kMacCondensedSize];
    gMac2StringCondensed(&server, tag);
    return DocumentReply(list, false, MGR_OBJ_SRVMILIST, "%s", tag);
}

bool nrManagerApiImp::GetManagerModInfo(nrCModuleInfoList& list)
{
    // There is no server to name, so the argument is a single blank.
    return DocumentReply(list, false, MGR_OBJ_MGRMILIST, " ");
}

bool nrManagerApiImp::GetServerSchedule(tag_GMAC server, tag_QvlSrvSchedule& schedule)
{
    nrCServer record(nullptr);
    nrManagerApi* api = this;
    // The schedule has no read request of its own: the server's whole record is fetched and the
    // schedule taken from it. False can therefore come from the exchange or from GetSchedule.
    if (!api->GetServer(server, record))
        return false;
    return record.GetSchedule(schedule);
}

bool nrManagerApiImp::SetServerSchedule(tag_GMAC server, tag_QvlSrvSchedule& schedule)
{
    char tag[kMacCondensedSize];
    gMac2StringCondensed(&server, tag);
    nrCServerSchedule document;
    // Writing goes by a separate schedule document, not by the server's record: the schedule is
    // saved into the document, the document is written to the stream, and the stream is sent with
    // the tag as argument.
    document.Save(schedule);
    CSimpleStream stream;
    stream.Init(kScheduleStart);
    document.WriteBuffer(stream);
    return DocumentRequest(stream, MGR_OBJ_SRVSCHEDULE, "%s", tag);
}

bool nrManagerApiImp::GetServerDataBase(nrCServerCollection& servers)
{
    {
        // Preamb gets a block of its own, so the lock is let go before the list and record
        // requests below. It comes before servers.Init, so a failure here leaves the caller's
        // collection untouched.
        std::lock_guard<std::recursive_mutex> hold(RequestLock());
        if (!Preamb())
            return false;
    }
    servers.Init(50);
    nrCServerList list;
    list.Init(50);
    if (!GetServerList(list))
        return false;
    nrManagerApi* api = this;
    // One exchange per server. The first record that cannot be read or stored ends the loop with
    // false, and the records added before it stay in the collection.
    for (int i = 0; i < list.Count(); ++i) {
        std::unique_ptr<nrCServer> record(new nrCServer(nullptr));
        if (!api->GetServer(list[i].Handle, *record))
            return false;
        // The unique_ptr keeps the record until Add has succeeded, so a failed Add frees it on
        // return.
        nrCServer* raw = record.get();
        if (servers.Add(&raw, 1) < 0)
            return false;
        record.release();   // the collection owns it now
    }
    return true;
}

bool nrManagerApiImp::GetSrvWList(nrCSrvWList*& list)
{
    return TakeWideList(MGR_OBJ_SRVWLIST, &nrTakeSrvWList, list);
}

bool nrManagerApiImp::SetServerDescription(tag_GMAC server, char const* description)
{
    // A null pointer must not reach the "%s" below. No request is running yet, so the lock is
    // taken here before the error is set.
    if (description == nullptr) {
        std::lock_guard<std::recursive_mutex> hold(RequestLock());
        SetApiError(4);
        return false;
    }
    char tag[kMacCondensedSize];
    gMac2StringCondensed(&server, tag);
    return PlainRequest(MGR_VERB_SET, MGR_OBJ_SERVERDESCR, MGR_OK, nullptr, "%s %s", tag,
                        description);
}

bool nrManagerApiImp::ResetServerIndex(tag_GMAC server)
{
    char tag[kMacCondensedSize];
    gMac2StringCondensed(&server, tag);
    return PlainRequest(MGR_VERB_SET, MGR_OBJ_SRVINDEX, MGR_OK, nullptr, "%s", tag);
}

bool nrManagerApiImp::DeleteServer(tag_GMAC server)
{
    char tag[kMacCondensedSize];
    gMac2StringCondensed(&server, tag);
    return PlainRequest(MGR_VERB_DEL, MGR_OBJ_SERVER, MGR_OK, nullptr, "%s", tag);
}

// Zero stands for no servers and also for a failed request; the value alone does not tell them
// apart. GetClientCount follows the same rule.
int nrManagerApiImp::GetServerCount()
{
    unsigned int count = 0;
    if (!PlainRequest(MGR_VERB_GET, MGR_OBJ_SRVCOUNT, MGR_OK, &count, " "))
        return 0;
    return static_cast<int>(count);
}

// ---- server groups ------------------------------------------------------------------

bool nrManagerApiImp::GetServerGroups(nrCServerGroupCollection& groups)
{
    return GetXmlList(groups, MGR_VERB_GET, MGR_OBJ_SRVGROUPS);
}

bool nrManagerApiImp::SetServerGroups(nrCServerGroupCollection& groups)
{
    CSimpleStream stream;
    stream.Init(kGroupsStart);
    // The groups are turned into text before the exchange starts, so a collection that cannot be
    // saved sends nothing and gives message 1037.
    if (!groups.Save(stream)) {
        std::lock_guard<std::recursive_mutex> hold(RequestLock());
        SetApiError(0);
        SetReplyMessage(1037);
        return false;
    }
    return DocumentRequest(stream, MGR_OBJ_SRVGROUPS, nullptr);
}

// ---- the manager ----------------------------------------------------------------------

int nrManagerApiImp::GetClientCount()
{
    unsigned int count = 0;
    if (!PlainRequest(MGR_VERB_GET, MGR_OBJ_CLIENTCOUNT, MGR_OK, &count, " "))
        return 0;
    return static_cast<int>(count);
}

bool nrManagerApiImp::GetController(tag_QvlClientInfo* info)
{
    // This record has its own limit of 102400, while GetManagerInfo uses the general one.
    return RecordInfoReply<nrCClientInfo>(info, MGR_OBJ_CONTROLLER, kControllerLimit);
}

bool nrManagerApiImp::GetManagerInfo(tag_QvlManagerInfo* info)
{
    return RecordInfoReply<nrCManagerInfo>(info, MGR_OBJ_MGRINFO, kDataLimit);
}

bool nrManagerApiImp::GetManagerConfig(tag_nrManagerConfigSetting& settings)
{
    // The settings travel as the raw bytes of the struct, so its size is also the exact reply
    // length required. A change to its layout has to be matched by the manager.
    return ReadRecord(MGR_OBJ_MGRCFGINFO, &settings, sizeof settings);
}

bool nrManagerApiImp::SetManagerConfig(tag_nrManagerConfigSetting const& settings)
{
    return WriteRecord(MGR_OBJ_MGRCFGINFO, &settings, sizeof settings);
}

bool nrManagerApiImp::GetManagerLogConfig(LogSettings& settings)
{
    return ReadRecord(MGR_OBJ_MGRLOGCFGINFO, &settings, sizeof settings);
}

bool nrManagerApiImp::SetManagerLogConfig(LogSettings const& settings)
{
    return WriteRecord(MGR_OBJ_MGRLOGCFGINFO, &settings, sizeof settings);
}

bool nrManagerApiImp::KillManager()
{
    // Under the request lock, so the "kill" never lands inside another
    // thread's exchange; the connection is dropped after the lock is let go.
    bool killed = RunRequest(false, [&]() {
        if (!Command(MGR_VERB_KILL))
            return false;
        return WaitResponse() == MGR_OK_VALUE;
    });
    // Only an accepted stop drops the connection; after a refusal or a failed exchange it is left
    // in place.
    if (killed)
        Disconnect(true);
    return killed;
}

// ---- queue control -------------------------------------------------------------------

bool nrManagerApiImp::RequestControl(bool request)
{
    // Cleared before asking, so a refused or failed request leaves the flag false even if it was
    // set before.
    SetControllerFlag(false);
    bool granted = PlainRequest(MGR_VERB_NEW, MGR_OBJ_CONTROLLER, MGR_OK_VALUE, nullptr, "%s",
                                YesNo(request));
    if (granted)
        SetControllerFlag(true);
    return granted;
}

bool nrManagerApiImp::GrantControl(bool grant)
{
    // The controller flag is not touched here, unlike in RequestControl and LockControl.
    return PlainRequest(MGR_VERB_SET, MGR_OBJ_CONTROLLER, MGR_OK, nullptr, "%s", YesNo(grant));
}

bool nrManagerApiImp::LockControl(bool lock)
{
    return RunRequest(false, [&]() {
        if (!Command(MGR_VERB_DEL, MGR_OBJ_CONTROLLER, "%s", YesNo(lock)))
            return false;
        if (WaitResponse() == MGR_OK)
            return true;
        // Reached when the answer is anything but MGR_OK. A command that could not be sent returns
        // earlier and leaves the flag as it was.
        SetControllerFlag(false);
        return false;
    });
}
