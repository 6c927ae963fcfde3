// webmonitor_job_fetch: the floor of the job pages' benchmark. Fetches what
// the job details page shows through the client library alone: the job with
// its task table, its job log and the server list, and walks the tasks once.
//
//   webmonitor_job_fetch HOST PORT HANDLE
//
// Prints "tasks N log B servers S"; exits with 0 when everything came, 1
// when a request failed, 2 on bad arguments or no connection.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "nr_job.h"
#include "nr_lists.h"
#include "nr_manager_api.h"
#include "nr_task.h"
#include "qv_string.h"

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s HOST PORT HANDLE\n", argv[0]);
        return 2;
    }
    std::string host = argv[1];
    const int port = std::atoi(argv[2]);
    const unsigned long handle = std::strtoul(argv[3], nullptr, 10);
    nrManagerApi* api = nrCreateManagerApi();
    if (port <= 0 || port > 65535 || api == nullptr ||
        !api->Connect(static_cast<short>(port), nullptr, nullptr, host.data(), false)) {
        std::fprintf(stderr, "no connection\n");
        return 2;
    }
    int rc = 0;
    nrCJob2010 job;
    job.InitPluginData();
    QVString::CStr log;
    nrCServerList servers;
    if (!api->GetJob(static_cast<unsigned>(handle), job) || !api->GetJobLog(log, static_cast<unsigned>(handle)) ||
        !api->GetServerList(servers))
        rc = 1;
    // One walk over the task table, as the page makes.
    unsigned long complete = 0;
    nrTaskManager* tasks = job.Tasks();
    const int count = tasks != nullptr ? tasks->TaskCount() : 0;
    for (int i = 0; i < count; ++i) {
        const tagJOBTASKS* task = (*tasks)[i];
        if (task != nullptr && task->State == NR_TASK_COMPLETE)
            ++complete;
    }
    std::printf("tasks %d log %ld servers %d complete %lu\n", count, static_cast<long>(log.Length()),
                servers.ListCount(), complete);
    api->Disconnect(false);
    nrDestroyManagerApi(api);
    return rc;
}
