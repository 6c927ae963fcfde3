// The "set" requests: dispatch to the object's handler, the upload they
// share, and the objects of the client's own session (compression, prompt,
// data mode, updates, control answer, client information).
#include <cstring>
#include <new>

#include "nr_info.h"
#include "nr_mgr.h"
#include "nr_mgr_changes.h"
#include "nr_mgr_clients.h"
#include "nr_mgr_protocol.h"
#include "nr_mgr_session.h"
#include "nr_mgr_set.h"

namespace {

const bool g_setRegistered = ManagerTCPSession::RegisterVerbHandler(MGR_VERB_SET, &ManagerTCPSession::tcpSet);

// Largest upload a "set" request takes.
constexpr unsigned int kSetUploadMax = MGR_UPLOAD_MAX - 1;

// The words of the on/off replies.
struct OnOffWords {
    QVString::CStr on;
    QVString::CStr off;
    const char* For(bool value) const
    {
        const char* text = value ? on.Data() : off.Data();
        return text ? text : "";
    }
};

}  // namespace

bool MgrReadSetUpload(ManagerTCPSession& session, int refusedCode, MgrSetUpload& upload)
{
    upload.data.reset();
    upload.size = 0;
    int count = session.parser.DataSize();
    if (count <= 0 || static_cast<unsigned int>(count) > kSetUploadMax) {
        session.Response(refusedCode, 1326);
        return false;
    }
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[static_cast<size_t>(count) + 1]);
    if (!buffer) {
        session.Response(MGR_FAILED, 1326);
        return false;
    }
    buffer[count] = '\0';
    if (!session.Response(MGR_READY, 1260))
        throw static_cast<int>(G_SOCKET_TIMEOUT);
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
    if (!document.Parse(upload.data.get())) {
        session.Response(failCode, parseMessage);
        return false;
    }
    return true;
}

bool MgrQueueChange(ManagerTCPSession& session, GChanges* change)
{
    try {
        session.Response(MGR_OK, 1254);
    } catch (int) {
        session.manager->QueueChange(change);
        throw;
    }
    session.manager->QueueChange(change);
    return false;
}

bool ManagerTCPSession::tcpSet()
{
    OnOffWords words{MessageText(1258), MessageText(1259)};
    const char* name = ClientName();
    try {
        switch (parser.SubCommand()) {
        case MGR_OBJ_COMPRESS:
            if (sysLog)
                sysLog->Log(NRLOG_DEBUGEX, 1316, name);
            compressOn = parser.GetSet();
            Response(MGR_OK_VALUE, 1317, words.For(compressOn));
            return false;

        case MGR_OBJ_PROMPT:
            if (sysLog)
                sysLog->Log(NRLOG_DEBUGEX, 1318, name);
            promptOn = parser.GetSet();
            Response(MGR_OK_VALUE, 1319, words.For(promptOn));
            return false;

        case MGR_OBJ_DATA: {
            if (sysLog)
                sysLog->Log(NRLOG_DEBUGEX, 1320, name);
            const char* value = parser.valueWord.Data();
            dataMode = (value != nullptr && value[0] == 'x') ? DataXml : DataList;
            if (dataMode == DataXml) {
                Response(MGR_OK_VALUE, 1321, "xml");
            } else {
                QVString::CStr list = MessageText(1257);
                Response(MGR_OK_VALUE, 1321, list.Data() ? list.Data() : "");
            }
            return false;
        }

        case MGR_OBJ_UPDATES: {
            if (sysLog)
                sysLog->Log(NRLOG_DEBUGEX, 1327, name);
            if (!CheckControl())
                return false;
            bool on = parser.GetSet();
            Response(MGR_OK_VALUE, 1254);
            manager->UpdatesEnabled.store(on);
            manager->WakeEvent.set();
            return false;
        }

        case MGR_OBJ_CONTROLLER:
            // Only the current controller answers; any other client's
            // answer is refused and changes nothing.
            if (manager->GrantControl(&client.Info, parser.GetSet()))
                Response(MGR_OK, 1254);
            else
                Response(MGR_NOT_CONTROLLER, 1391);
            return false;

        case MGR_OBJ_CLIENTINFO:
            return MgrSetClientRecord(*this);
        case MGR_OBJ_MGRCFGINFO:
            return MgrSetManagerSettings(*this);
        case MGR_OBJ_MGRLOGCFGINFO:
            return MgrSetLogSettings(*this);

        case MGR_OBJ_JOB:
            return MgrSetJob(*this, false);
        case MGR_OBJ_ZJOB:
            return MgrSetJob(*this, true);
        case MGR_OBJ_JOBSTATE:
            return MgrSetJobState(*this);
        case MGR_OBJ_JOBDEPEND:
            return MgrSetJobDependencies(*this);
        case MGR_OBJ_JOBPRIORITY:
            return MgrSetJobPriority(*this);
        case MGR_OBJ_JOBDESCR:
            return MgrSetJobDescription(*this);
        case MGR_OBJ_JOBFLAGS:
            return MgrSetJobFlags(*this);
        case MGR_OBJ_JOBALERTS:
            return MgrSetJobAlerts(*this);
        case MGR_OBJ_JOBARCHIVE:
            return MgrSetJobArchive(*this);
        case MGR_OBJ_RESETTASK:
            return MgrSetResetTask(*this);
        case MGR_OBJ_JOBSRVCOUNT:
            return MgrSetJobServerCount(*this);
        case MGR_OBJ_TASKMETADATA:
            return MgrSetTaskMetadata(*this);
        case MGR_OBJ_TASKNAME:
            return MgrSetTaskNames(*this);

        case MGR_OBJ_SRVSCHEDULE:
            return MgrSetServerSchedule(*this);
        case MGR_OBJ_SRVGROUPS:
            return MgrSetServerGroups(*this);
        case MGR_OBJ_SRVINDEX:
            return MgrSetServerIndex(*this);
        case MGR_OBJ_SERVERDESCR:
            return MgrSetServerDescription(*this);

        case MGR_OBJ_NONE:
            return NotRecognised(1350, 1351);

        default:
            return NotRecognised(1352, 1353);
        }
    } catch (int error) {
        if (sysLog)
            sysLog->Log(NRLOG_DEBUG, 1354, error);
        return true;
    }
}

bool MgrSetClientRecord(ManagerTCPSession& session)
{
    if (session.sysLog)
        session.sysLog->Log(NRLOG_DEBUGEX, 1322, session.ClientName());
    nrCClientInfo record;
    if (!MgrReadSetDocument(session, record, MGR_BAD_ARGUMENT, 1325))
        return false;
    if (!record.Load() || record.m_Info.UdpPort < 0 || record.m_Info.UdpPort > 65535) {
        session.Response(MGR_BAD_ARGUMENT, 1324);
        return false;
    }

    TheNetworkManager* manager = session.manager;
    if (!MgrSetClientInfo(*manager, session.client, record.m_Info)) {
        // Not in the client list: only the session's own record changes. Its
        // identifier and its controller flag stay the manager's.
        const uint32_t id = session.client.Info.ClientId;
        const int32_t controler = session.client.Info.Controler;
        session.client.Info = record.m_Info;
        session.client.Info.ClientId = id;
        session.client.Info.Controler = controler;
        char* computer = session.client.Info.SystemInfo.ComputerName;
        computer[sizeof session.client.Info.SystemInfo.ComputerName - 1] = '\0';
    }
    const int port = session.client.Info.UdpPort;
    if (port != 0) {
        if (session.sysLog)
            session.sysLog->Log(NRLOG_DEBUG, 1323, session.ClientName(), port);
        manager->WakeEvent.set();
    }
    session.Response(MGR_OK, 1254);
    return false;
}
