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
