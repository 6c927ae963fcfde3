// The "del" requests (queue control lock, job and server deletion through
// the change queue, dependencies, a server taken off a job) and "help".
#include <cstring>
#include <string>

#include "g_util.h"
#include "nr_job.h"
#include "nr_mgr.h"
#include "nr_mgr_changes.h"
#include "nr_mgr_job.h"
#include "nr_mgr_job_queue.h"
#include "nr_mgr_server.h"
#include "nr_mgr_session.h"
#include "nr_mgr_srvcoll.h"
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

}  // namespace

bool ManagerTCPSession::tcpDel()
{
    const char* name = ClientName();
    try {
        switch (parser.SubCommand()) {
        case MGR_OBJ_CONTROLLER:
            if (manager->LockControl(&client.Info, parser.GetSet()))
                Response(MGR_OK, 1254);
            else
                Response(MGR_REFUSED, 1361);
            return false;

        case MGR_OBJ_JOB: {
            if (sysLog)
                sysLog->Log(NRLOG_INFO, 1355, name);
            if (!CheckControl())
                return false;
            uint32_t handle = nrStringToJob(parser.valueWord.Data(), false);
            if (handle == QV_NO_JOB) {
                Response(MGR_BAD_ARGUMENT, 1292);
                return false;
            }
            GChanges* change = new GChanges(GChanges::CHANGE_DELETE_JOB);
            change->JobHandle = handle;
            Response(MGR_OK, 1254);
            manager->QueueChange(change);
            return false;
        }

        case MGR_OBJ_JOBDEPEND: {
            if (sysLog)
                sysLog->Log(NRLOG_DEBUGEX, 1359, name);
            if (!CheckControl())
                return false;
            uint32_t handle = nrStringToJob(parser.valueWord.Data(), false);
            uint32_t other = nrStringToJob(parser.extraWord.Data(), false);
            if (handle == QV_NO_JOB || other == QV_NO_JOB) {
                Response(MGR_BAD_ARGUMENT, 1292);
                return false;
            }
            {
                SimpleLockGuard guard(manager->JobLock);
                TheJobManager* job = manager->JobCollection.GetJob(handle);
                if (job == nullptr || job->job == nullptr || !manager->JobCollection.HasJob(other)) {
                    Response(MGR_NOT_FOUND, 1293);
                } else {
                    job->job->DelDependency(other);
                    Response(MGR_OK, 1254);
                    job->SaveState(true);
                    manager->UpdateClients(UPDATE_JOB_DEPENDENCIES, job->HandleStr());
                }
                manager->WakeEvent.set();
            }
            return false;
        }

        case MGR_OBJ_JOBSERVER: {
            if (sysLog)
                sysLog->Log(NRLOG_DEBUGEX, 1360, name);
            if (!CheckControl())
                return false;
            uint32_t handle = nrStringToJob(parser.valueWord.Data(), false);
            if (handle == QV_NO_JOB) {
                Response(MGR_BAD_ARGUMENT, 1292);
                return false;
            }
            tag_GMAC mac;
            if (!ReadMac(parser.extraWord, &mac)) {
                Response(MGR_BAD_ARGUMENT, 1288);
                return false;
            }
            // The server record is used under ServerLock as well (taken after
            // JobLock), so a server deleted by the main loop is never touched.
            {
                SimpleLockGuard jobs(manager->JobLock);
                SimpleLockGuard servers(manager->ServerLock);
                TheServerManager* server = manager->ServerCollection.FindServer(mac);
                if (server == nullptr) {
                    Response(MGR_NOT_FOUND, 1289);
                    return false;
                }
                TheJobManager* job = manager->JobCollection.GetJob(handle);
                if (job == nullptr) {
                    Response(MGR_NOT_FOUND, 1293);
                } else {
                    job->RemoveServer(server, false);
                    Response(MGR_OK, 1254);
                    job->SaveState(true);
                    std::string text = std::string(job->HandleStr()) + " " + server->HandleStr();
                    manager->UpdateClients(UPDATE_JOB_SERVER_REMOVED, text.c_str());
                }
                manager->WakeEvent.set();
            }
            return false;
        }

        case MGR_OBJ_SERVER: {
            if (sysLog)
                sysLog->Log(NRLOG_DEBUGEX, 1357, name);
            tag_GMAC mac;
            if (!ReadMac(parser.valueWord, &mac)) {
                Response(MGR_BAD_ARGUMENT, 1288);
                return false;
            }
            GChanges* change = new GChanges(GChanges::CHANGE_DELETE_SERVER);
            change->ServerMac = mac;
            Response(MGR_OK, 1254);
            manager->QueueChange(change);
            return false;
        }

        case MGR_OBJ_NONE:
            return NotRecognised(1362, 1363);
        default:
            return NotRecognised(1364, 1365);
        }
    } catch (int error) {
        if (sysLog)
            sysLog->Log(NRLOG_DEBUG, 1366, error);
        return true;
    }
}

bool ManagerTCPSession::tcpHlp()
{
    Response(MGR_OK, 1261);
    if (Write(kHelpText, sizeof kHelpText - 1, MGR_IO_LIMIT_MS) <= 0)
        throw G_SOCKET_TIMEOUT;
    return false;
}
