// The "set" requests: dispatch to the object's handler, the upload they
// share, and the objects of the client's own session (compression, prompt,
// data mode, updates, control answer, client information).
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "nr_info.h"
#include "nr_mgr.h"
#include "nr_mgr_admit.h"
#include "nr_mgr_changes.h"
#include "nr_mgr_clients.h"
#include "nr_mgr_protocol.h"
#include "nr_mgr_rights.h"
#include "nr_mgr_session.h"
#include "g_zip.h"
#include "nr_mgr_set.h"
#include "nr_mgr_steps.h"
#include "nr_xml_depth.h"

namespace {

// The words of the on/off replies.
struct OnOffWords {
    // The structure keeps both texts alive itself, because For hands out a pointer into one of
    // them. That pointer is good only as long as the structure lives.
    QVString::CStr on;
    QVString::CStr off;
    const char* For(bool value) const
    {
        // The result goes to a reply as a plain C string, so a message without text becomes an
        // empty string instead of null.
        const char* text = value ? on.Data() : off.Data();
        return text ? text : "";
    }
};

}  // namespace

// The go-ahead is written only after the count, the room and the buffer are settled. Refusing
// later would leave the client's bytes in the stream, where the next request line is expected.
bool MgrReadSetUpload(ManagerTCPSession& session, int refusedCode, MgrSetUpload& upload)
{
    // Emptied first, so a caller that reuses an upload never finds old bytes in it after a false
    // return or a throw.
    upload.data.reset();
    upload.size = 0;
    int count = session.parser.DataSize();
    // The sign is tested before the cast; otherwise a count of -1 would be compared as 4294967295.
    if (count <= 0 || static_cast<unsigned int>(count) > MGR_PAYLOAD_MAX) {
        session.Response(refusedCode, 1326);
        return false;
    }
    MgrRequestRoom* room = MgrRequestRoom::Current();
    // The sum is made in 64 bits and includes the closing zero: a count of 100 takes 101 bytes.
    // Without a current room nothing is accounted, and a refusal returns here without a further
    // reply.
    if (room != nullptr && !room->Take(static_cast<uint64_t>(count) + 1))
        return false;
    // The nothrow form turns a failed allocation into a reply; an exception would skip the answer
    // the client waits for.
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[static_cast<size_t>(count) + 1]);
    if (!buffer) {
        session.Response(MGR_FAILED, 1326);
        return false;
    }
    buffer[count] = '\0';
    // Unlike the refusals above, this reply's result matters: a client that never got the go-ahead
    // sends nothing, and the read below would wait for bytes that do not come.
    if (!session.Response(MGR_READY, 1260))
        throw static_cast<int>(G_SOCKET_TIMEOUT);
    // The bytes go into the local buffer first. When the read throws, the buffer is freed on the
    // way out and the caller's upload is still empty.
    session.ReadUpload(buffer.get(), static_cast<unsigned int>(count));
    upload.data = std::move(buffer);
    upload.size = static_cast<unsigned int>(count);
    return true;
}

bool MgrReadSetDocument(ManagerTCPSession& session, nrXml& document, int failCode, int parseMessage)
{
    MgrSetUpload upload;
    if (!MgrReadSetUpload(session, MGR_BAD_ARGUMENT, upload))
        return false;
    // The parser gets no length and relies on the zero byte after the upload, so text behind an
    // embedded zero byte is not seen.
    if (!document.ParseOutside(upload.data.get()))
        return MgrRefuseUnreadDocument(session, document, failCode, parseMessage);
    return true;
}

bool MgrRefuseUnreadDocument(ManagerTCPSession& session, const nrXml& document, int failCode, int parseMessage)
{
    // Both tests read what the parse left in the document, so this must run on the very object
    // that failed. The depth is asked first and wins if both limits were hit.
    if (document.GetDocument()->TooDeep())
        session.Response(failCode, 1740, kXmlMaxDepth);
    else if (document.GetDocument()->TooLarge())
        session.Response(failCode, 1770, document.GetDocument()->TooLargeText());
    else
        session.Response(failCode, parseMessage);
    return false;
}

bool MgrInflateUpload(ManagerTCPSession& session, g_Comp& comp, void* data, unsigned int size)
{
    // A bound of 0 means that none is set, and g_Comp's own maximum applies. The comparison is
    // made in size_t before the cast, since a bound above 32 bits would be cut to a small number.
    const size_t bound = nrXmlGetTextLimits().bytes;
    const uint32_t limit = bound == 0 || bound > g_Comp::kMaxUncompressed ? g_Comp::kMaxUncompressed
                                                                          : static_cast<uint32_t>(bound);
    // The room of the text it announces, then of the tree of the text.
    MgrRequestRoom* room = MgrRequestRoom::Current();
    const uint32_t announced = g_Comp::Announced(data, size);
    // Room is taken only for an announced size within the limit. A larger one goes on to
    // Decompress, so that the client is told the bound (1771) and not a lack of room. The tail is
    // the padding that lets the text be parsed where it lies.
    if (room != nullptr && announced <= limit && !room->Take(static_cast<uint64_t>(announced) + g_Comp::kZeroTail))
        return false;
    // Inflating is not yet success: the tree of the text needs its own room, and a refusal there
    // makes the result false as well.
    if (comp.Decompress(data, size, limit))
        return room == nullptr || room->TakeTreeOf(comp, data, size, limit);
    // The shift gives whole MiB, rounded down: 67108864 bytes are named as 64, and 1572864 as 1.
    if (comp.TooLarge())
        session.Response(MGR_FAILED, 1771, static_cast<int>(limit >> 20));
    else
        session.Response(MGR_FAILED, 1332);
    return false;
}

bool MgrApplyChange(ManagerTCPSession& session, GChanges* change, std::string* value)
{
    // The change is answered once the main loop has made it and written it:
    // the session waits for its outcome (holding no manager lock; the main
    // loop never waits for a session). A change the main loop has not begun
    // when the wait runs out, or when the manager stops, is withdrawn and
    // answered as not made.
    const MgrOutcome outcome = MgrAwaitChange(*session.manager, change);
    // On failure *value is left as it was, so callers must look at the result before using it.
    if (!outcome.Made()) {
        // The text goes through "%s" because it can carry names and causes, and a percent sign in
        // them must not be read as a format.
        session.ResponseText(outcome.code, "%s", outcome.text.c_str());
        return false;
    }
    if (value != nullptr)
        *value = outcome.value;
    return true;
}

bool MgrMakeChange(ManagerTCPSession& session, std::shared_ptr<MgrChange> change, std::string* value)
{
    // CHANGE_NONE marks a record that is only a carrier: the work is in its Change member, not in
    // the kinds the other handlers fill in.
    auto* record = new (std::nothrow) GChanges(GChanges::CHANGE_NONE);
    if (record == nullptr) {
        session.Response(MGR_FAILED, 1767, change->Subject().c_str());
        return false;
    }
    // The pointer is empty after the move, so anything needed from the change, such as its
    // subject, has to be read before.
    record->Change = std::move(change);
    return MgrApplyChange(session, record, value);
}

// The result is false whether or not the change was made, so handlers can return it directly. A
// handler that must act on success calls MgrApplyChange or MgrMakeChange instead.
bool MgrQueueChange(ManagerTCPSession& session, GChanges* change)
{
    if (MgrApplyChange(session, change))
        session.Response(MGR_OK, 1254);
    return false;
}

// ---- the objects of the client's own session ----

namespace {

OnOffWords Words()
{
    return OnOffWords{ManagerTCPSession::MessageText(1258), ManagerTCPSession::MessageText(1259)};
}

bool SetCompress(ManagerTCPSession& session, const MgrJobHandles&)
{
    session.compressOn = session.parser.GetSet();
    // The temporary from Words() lives until the whole statement ends, so the pointer from For is
    // still good while the reply is written.
    session.Response(MGR_OK_VALUE, 1317, Words().For(session.compressOn));
    return false;
}

bool SetPrompt(ManagerTCPSession& session, const MgrJobHandles&)
{
    session.promptOn = session.parser.GetSet();
    session.Response(MGR_OK_VALUE, 1319, Words().For(session.promptOn));
    return false;
}

bool SetDataMode(ManagerTCPSession& session, const MgrJobHandles&)
{
    const char* value = session.parser.valueWord.Data();
    // Only the first letter counts, and only in lower case: "xml" and "x" choose XML, while "XML",
    // "list" or no word at all choose the list form.
    session.dataMode = (value != nullptr && value[0] == 'x') ? ManagerTCPSession::DataXml
                                                             : ManagerTCPSession::DataList;
    if (session.dataMode == ManagerTCPSession::DataXml) {
        session.Response(MGR_OK_VALUE, 1321, "xml");
    } else {
        // Held in a local so that the text outlives both uses of Data() below.
        QVString::CStr list = ManagerTCPSession::MessageText(1257);
        session.Response(MGR_OK_VALUE, 1321, list.Data() ? list.Data() : "");
    }
    return false;
}

bool SetUpdates(ManagerTCPSession& session, const MgrJobHandles&)
{
    bool on = session.parser.GetSet();
    session.Response(MGR_OK_VALUE, 1254);
    // The flag is the manager's, not the session's, so one client's request changes it for all.
    // The wake-up follows the store, so the woken loop finds the new value.
    session.manager->UpdatesEnabled.store(on);
    session.manager->WakeEvent.set();
    return false;
}

bool SetController(ManagerTCPSession& session, const MgrJobHandles&)
{
    // Only the current controller answers; any other client's answer is
    // refused and changes nothing.
    if (session.manager->GrantControl(&session.client.Info, session.parser.GetSet()))
        session.Response(MGR_OK, 1254);
    else
        session.Response(MGR_NOT_CONTROLLER, 1391);
    return false;
}

// A row's handler takes just the session and the handles, so the form of the upload is fixed by
// which of these two adapters the row names.
bool SetJobPlain(ManagerTCPSession& session, const MgrJobHandles& jobs)
{
    return MgrSetJob(session, jobs, false);
}

bool SetJobCompressed(ManagerTCPSession& session, const MgrJobHandles& jobs)
{
    return MgrSetJob(session, jobs, true);
}

using W = MgrJobWords;
constexpr unsigned int Ex = NRLOG_DEBUGEX;

// One row per object "set" takes: log line, control, job words, handler.
constexpr MgrObjectSteps kSetRows[] = {
    {MGR_OBJ_COMPRESS, Ex, 1316, false, W::None, SetCompress},
    {MGR_OBJ_PROMPT, Ex, 1318, false, W::None, SetPrompt},
    {MGR_OBJ_DATA, Ex, 1320, false, W::None, SetDataMode},
    {MGR_OBJ_UPDATES, Ex, 1327, true, W::None, SetUpdates},
    {MGR_OBJ_CONTROLLER, Ex, 0, false, W::None, SetController},
    {MGR_OBJ_CLIENTINFO, Ex, 1322, false, W::None, MgrSetClientRecord},
    {MGR_OBJ_MGRCFGINFO, Ex, 1502, false, W::None, MgrSetManagerSettings},
    {MGR_OBJ_MGRLOGCFGINFO, Ex, 1503, false, W::None, MgrSetLogSettings},
    {MGR_OBJ_JOB, Ex, 1330, false, W::None, SetJobPlain},
    {MGR_OBJ_ZJOB, Ex, 1330, false, W::None, SetJobCompressed},
    {MGR_OBJ_JOBSTATE, Ex, 1329, false, W::Value, MgrSetJobState},
    {MGR_OBJ_JOBDEPEND, Ex, 1485, true, W::Extra, MgrSetJobDependencies},
    {MGR_OBJ_JOBPRIORITY, Ex, 1328, true, W::Value, MgrSetJobPriority},
    // The description's text is checked before its job word.
    {MGR_OBJ_JOBDESCR, Ex, 1345, false, W::None, MgrSetJobDescription},
    {MGR_OBJ_JOBFLAGS, Ex, 1347, false, W::Value, MgrSetJobFlags},
    {MGR_OBJ_JOBALERTS, Ex, 1341, true, W::Extra, MgrSetJobAlerts},
    {MGR_OBJ_JOBARCHIVE, Ex, 1489, true, W::Value, MgrSetJobArchive},
    {MGR_OBJ_RESETTASK, Ex, 1495, true, W::Value, MgrSetResetTask},
    {MGR_OBJ_JOBSRVCOUNT, Ex, 0, true, W::Value, MgrSetJobServerCount},
    {MGR_OBJ_TASKMETADATA, Ex, 0, false, W::Extra, MgrSetTaskMetadata},
    {MGR_OBJ_TASKNAME, Ex, 1507, false, W::Extra, MgrSetTaskNames},
    {MGR_OBJ_SRVSCHEDULE, Ex, 1336, true, W::None, MgrSetServerSchedule},
    {MGR_OBJ_SRVGROUPS, Ex, 1348, true, W::None, MgrSetServerGroups},
    {MGR_OBJ_SRVINDEX, Ex, 1340, false, W::None, MgrSetServerIndex},
    {MGR_OBJ_SERVERDESCR, Ex, 1510, false, W::None, MgrSetServerDescription},
};

// An object added to the protocol table without a row here, or the reverse, stops the build.
static_assert(MgrStepsMatchTable(kSetRows, sizeof kSetRows / sizeof kSetRows[0], MGR_VERB_SET),
              "the rows are the objects the protocol table gives the verb");

const MgrVerbSteps kSet = {kSetRows, sizeof kSetRows / sizeof kSetRows[0], 1350, 1351, 1352, 1353, 1354};

// The row's steps, then its handler.
bool RunSetObject(ManagerTCPSession& session, int object)
{
    // The lookup is dereferenced without a test, so this may be called only with objects that have
    // a row in kSetRows.
    return MgrRunObject(session, *MgrFindSteps(kSet, object));
}

}  // namespace

bool ManagerTCPSession::tcpSet()
{
    return MgrRunVerb(*this, kSet);
}

// ---- the exported forms: the row's steps, then the handler ----

bool MgrSetClientRecord(ManagerTCPSession& session) { return RunSetObject(session, MGR_OBJ_CLIENTINFO); }
// These overloads differ from the handlers only by lacking the handles. The table's function type
// picks the two-argument form; a handler calling its one-argument namesake would run its own row
// again without end.
bool MgrSetManagerSettings(ManagerTCPSession& session) { return RunSetObject(session, MGR_OBJ_MGRCFGINFO); }
bool MgrSetLogSettings(ManagerTCPSession& session) { return RunSetObject(session, MGR_OBJ_MGRLOGCFGINFO); }
bool MgrSetJob(ManagerTCPSession& session, bool compressed)
{
    // With compressed true the path is the MGR_OBJ_ZJOB row, SetJobCompressed, then MgrSetJob with
    // the handles and true.
    return RunSetObject(session, compressed ? MGR_OBJ_ZJOB : MGR_OBJ_JOB);
}
bool MgrSetJobState(ManagerTCPSession& session) { return RunSetObject(session, MGR_OBJ_JOBSTATE); }
bool MgrSetJobDescription(ManagerTCPSession& session) { return RunSetObject(session, MGR_OBJ_JOBDESCR); }
bool MgrSetJobFlags(ManagerTCPSession& session) { return RunSetObject(session, MGR_OBJ_JOBFLAGS); }
bool MgrSetJobServerCount(ManagerTCPSession& session) { return RunSetObject(session, MGR_OBJ_JOBSRVCOUNT); }
// For objects with an upload the value word holds the byte count, so this row takes the job's
// handle from the extra word; the rows for alerts, task metadata and task names do the same.
bool MgrSetJobDependencies(ManagerTCPSession& session) { return RunSetObject(session, MGR_OBJ_JOBDEPEND); }
bool MgrSetJobPriority(ManagerTCPSession& session) { return RunSetObject(session, MGR_OBJ_JOBPRIORITY); }
bool MgrSetJobAlerts(ManagerTCPSession& session) { return RunSetObject(session, MGR_OBJ_JOBALERTS); }
bool MgrSetJobArchive(ManagerTCPSession& session) { return RunSetObject(session, MGR_OBJ_JOBARCHIVE); }
bool MgrSetResetTask(ManagerTCPSession& session) { return RunSetObject(session, MGR_OBJ_RESETTASK); }
bool MgrSetTaskMetadata(ManagerTCPSession& session) { return RunSetObject(session, MGR_OBJ_TASKMETADATA); }
bool MgrSetTaskNames(ManagerTCPSession& session) { return RunSetObject(session, MGR_OBJ_TASKNAME); }
bool MgrSetServerSchedule(ManagerTCPSession& session) { return RunSetObject(session, MGR_OBJ_SRVSCHEDULE); }
bool MgrSetServerGroups(ManagerTCPSession& session) { return RunSetObject(session, MGR_OBJ_SRVGROUPS); }
bool MgrSetServerIndex(ManagerTCPSession& session) { return RunSetObject(session, MGR_OBJ_SRVINDEX); }
bool MgrSetServerDescription(ManagerTCPSession& session) { return RunSetObject(session, MGR_OBJ_SERVERDESCR); }

// ---- the client's record ----

bool MgrSetClientRecord(ManagerTCPSession& session, const MgrJobHandles&)
{
    // Parsed into a local record, so a document that is refused leaves the session's record
    // untouched.
    nrCClientInfo record;
    if (!MgrReadSetDocument(session, record, MGR_BAD_ARGUMENT, 1325))
        return false;
    // Port 0 is accepted and means that the client gives none: it is stored, but nothing is logged
    // and the loop is not woken below.
    if (!record.Load() || record.m_Info.UdpPort < 0 || record.m_Info.UdpPort > 65535) {
        session.Response(MGR_BAD_ARGUMENT, 1324);
        return false;
    }

    TheNetworkManager* manager = session.manager;
    if (!MgrSetClientInfo(*manager, session.client, record.m_Info)) {
        // Not in the client list: only the session's own record changes. Its
        // identifier and its controller flag stay the manager's.
        const uint32_t id = session.client.Info.ClientId;
        // Saved because the assignment below copies the whole uploaded record; without the restore
        // a client could name its own identifier or make itself controller.
        const int32_t controler = session.client.Info.Controler;
        session.client.Info = record.m_Info;
        session.client.Info.ClientId = id;
        session.client.Info.Controler = controler;
        char* computer = session.client.Info.SystemInfo.ComputerName;
        // The name comes from the client and may fill the array, so the last byte is forced to
        // zero; a name of full length loses its last character.
        computer[sizeof session.client.Info.SystemInfo.ComputerName - 1] = '\0';
    }
    // A claimed name that does not count is said at once, with who made it.
    qvRights::logClaim(MgrRequester(session), "manager");
    // Read back from the session's record, which by now holds what was really stored, not from the
    // upload.
    const int port = session.client.Info.UdpPort;
    if (port != 0) {
        if (session.sysLog)
            session.sysLog->Log(NRLOG_DEBUG, 1323, session.ClientName(), port);
        manager->WakeEvent.set();
    }
    session.Response(MGR_OK, 1254);
    return false;
}
