// The "del" requests (queue control lock, job and server deletion through
// the change queue, dependencies, a server taken off a job) and "help".
#include <cstring>
#include <memory>
#include <string>

#include "g_util.h"
#include "nr_job.h"
#include "nr_mgr.h"
#include "nr_mgr_changes.h"
#include "nr_mgr_road.h"
#include "nr_mgr_job.h"
#include "nr_mgr_job_queue.h"
#include "nr_mgr_server.h"
#include "nr_mgr_session.h"
#include "nr_mgr_set.h"
#include "nr_mgr_srvcoll.h"
#include "nr_mgr_steps.h"
#include "nr_mgr_update.h"

namespace {

// The help text: 21 lines, each ended by CR LF; the right-hand column starts
// after 29 characters.
const char kHelpText[] =
    "Available Commands:       Arguments:\r\n"
    "   get {argument}            compress {on|off}\r\n"
    "   set {argument}            data {xml|list}\r\n"
    "   new {argument}            status\r\n"
    "   del {argument}            prompt {on|off}\r\n"
    "   kill                      updates {on|off}\r\n"
    "   help                      mgrinfo\r\n"
    "   exit                      cliinfo\r\n"
    "                             controller\r\n"
    "                             job\r\n"
    "                             joblog\r\n"
    "                             jobcount\r\n"
    "                             jobstate\r\n"
    "                             jobpriority\r\n"
    "                             joblist\r\n"
    "\t\t\t\t\t\t\t jobhlist\r\n"
    "                             server\r\n"
    "                             srvschedule\r\n"
    "                             srvcount\r\n"
    "                             srvstate\r\n"
    "                             srvlist\r\n";

static_assert(sizeof kHelpText - 1 == 821, "help text size");

// A server's hardware address from a request word; false when the word is
// empty.
bool ReadMac(const QVString::CStr& word, tag_GMAC* mac)
{
    std::memset(mac, 0, sizeof *mac);
    if (word.Data() == nullptr || word.Data()[0] == '\0')
        return false;
    gStringCondensed2Mac(word.Data(), mac);
    return true;
}

bool DelController(ManagerTCPSession& session, const MgrJobHandles&)
{
    if (session.manager->LockControl(&session.client.Info, session.parser.GetSet()))
        session.Response(MGR_OK, 1254);
    else
        session.Response(MGR_REFUSED, 1361);
    return false;
}

// Answered once the job's folder is off the queue's disk and the job out of
// the queue: a stop at any moment after the answer never brings it back.
bool DelJob(ManagerTCPSession& session, const MgrJobHandles& jobs)
{
    GChanges* change = new GChanges(GChanges::CHANGE_DELETE_JOB);
    change->JobHandle = jobs.job;
    return MgrQueueChange(session, change);
}

bool DelDependency(ManagerTCPSession& session, const MgrJobHandles& jobs)
{
    return MgrChangeDependency(session, jobs, false);
}

bool DelJobServer(ManagerTCPSession& session, const MgrJobHandles& jobs)
{
    tag_GMAC mac;
    if (!ReadMac(session.parser.extraWord, &mac)) {
        session.Response(MGR_BAD_ARGUMENT, 1288);
        return false;
    }
    // The server's row, no longer active, is written first: only then is
    // the server stopped on the job (which cannot be taken back).
    auto change = std::make_shared<MgrChange>("job " + std::to_string(jobs.job));
    change->Server(mac)
        .Description(jobs.job)
        .Step([](MgrTurn& turn) {
            if (tagQvlJobServer* row = turn.job->job->GetServer(turn.server->Handle()))
                row->SrvActive = false;
            return true;
        })
        .Then([](MgrTurn& turn) {
            turn.job->RemoveServer(turn.server, false);
            turn.manager.UpdateClients(UPDATE_JOB, turn.job->HandleStr());
            const std::string text = std::string(turn.job->HandleStr()) + " " + turn.server->HandleStr();
            turn.manager.UpdateClients(UPDATE_JOB_SERVER_REMOVED, text.c_str());
        });
    if (MgrMakeChange(session, change))
        session.Response(MGR_OK, 1254);
    return false;
}

// Answered once the server's files are off the disk and the server out of
// every list; a server that does not exist, or that is still in contact,
// is refused with its reason.
bool DelServer(ManagerTCPSession& session, const MgrJobHandles&)
{
    tag_GMAC mac;
    if (!ReadMac(session.parser.valueWord, &mac)) {
        session.Response(MGR_BAD_ARGUMENT, 1288);
        return false;
    }
    GChanges* change = new GChanges(GChanges::CHANGE_DELETE_SERVER);
    change->ServerMac = mac;
    return MgrQueueChange(session, change);
}

using W = MgrJobWords;
constexpr unsigned int Ex = NRLOG_DEBUGEX;

// One row per object "del" takes: log line, control, job words, handler.
constexpr MgrObjectSteps kDelRows[] = {
    {MGR_OBJ_CONTROLLER, Ex, 0, false, W::None, DelController},
    {MGR_OBJ_JOB, NRLOG_INFO, 1355, true, W::Value, DelJob},
    {MGR_OBJ_JOBDEPEND, Ex, 1359, true, W::ValueAndExtra, DelDependency},
    {MGR_OBJ_JOBSERVER, Ex, 1360, true, W::Value, DelJobServer},
    {MGR_OBJ_SERVER, Ex, 1357, false, W::None, DelServer},
};

static_assert(MgrStepsMatchTable(kDelRows, sizeof kDelRows / sizeof kDelRows[0], MGR_VERB_DEL),
              "the rows are the objects the protocol table gives the verb");

const MgrVerbSteps kDel = {kDelRows, sizeof kDelRows / sizeof kDelRows[0], 1362, 1363, 1364, 1365, 1366};

}  // namespace

bool ManagerTCPSession::tcpDel()
{
    return MgrRunVerb(*this, kDel);
}

bool ManagerTCPSession::tcpHlp()
{
    Response(MGR_OK, 1261);
    if (Write(kHelpText, sizeof kHelpText - 1, MGR_IO_LIMIT_MS) <= 0)
        throw G_SOCKET_TIMEOUT;
    return false;
}
