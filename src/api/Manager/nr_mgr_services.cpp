// Manager services whose full form comes later: job alerts (logged, not
// mailed), cloning, module information, the refused direct job hand-in, the
// job archive and the drop folder. Each does the least that is still true to
// its name and says so in its result.
#include "nr_mgr_services.h"

#include "g_socket.h"
#include "nr_mgr.h"
#include "nr_mgr_clients.h"
#include "nr_mgr_job.h"
#include "nr_server.h"

const char* MgrNotifyEventName(int event)
{
    switch (event) {
    case MGR_NOTIFY_FAILURE:
        return "Failure";
    case MGR_NOTIFY_PROGRESS:
        return "Progress";
    case MGR_NOTIFY_COMPLETION:
        return "Completion";
    default:
        return "Unknown";
    }
}

void PeekDropBox::Run()
{
    while (!m_stop.load()) {
        unsigned int interval = 5000;
        if (m_manager != nullptr && m_manager->Settings().DropBoxInterval >= 500)
            interval = m_manager->Settings().DropBoxInterval;
        for (unsigned int waited = 0; waited < interval && !m_stop.load(); waited += STEP_MS)
            g_sleepimp(STEP_MS);
        if (m_stop.load() || m_manager == nullptr)
            break;
        m_manager->CheckDropBox();
        m_passes.fetch_add(1);
    }
}

void TheNetworkManager::NewJob(GSocket* connection, tagClients* client)
{
    if (nrSysLog* log = SysLog())
        log->Log(NRLOG_DEBUG, 1079, client != nullptr ? client->Info.SystemInfo.ComputerName : "");
    if (connection != nullptr) {
        try {
            connection->SendNack();
        } catch (int) {
        }
    }
}


bool TheNetworkManager::CheckDropBox()
{
    return true;
}

bool TheNetworkManager::CheckDropArchive(const char*)
{
    return false;
}

bool TheNetworkManager::NewDropJob(const char*)
{
    return false;
}
