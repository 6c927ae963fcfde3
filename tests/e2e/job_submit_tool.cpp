// job_submit_tool: submits one command-line job through the client API and
// exits without following it, so that a test can kill the manager while the
// job runs.
//
//   job_submit_tool HOST PORT NAME COMMAND TASKS [ATTACHMENT]
//
// COMMAND is the command job adapter's template ("%tn" is the task number,
// "%tp1" the task's first parameter "item-N"). An ATTACHMENT whose name ends
// in ".zip" goes as a zip archive, any other as a ".vek" archive. Prints
// "handle N" and exits
// with 0 when the manager took the job; prints "refused: TEXT (API error N)"
// and exits with 1 when it refused it; 2 on bad arguments or no connection.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <tinyxml.h>

#include "command_job.h"
#include "nr_job.h"
#include "nr_manager_api.h"
#include "nr_task.h"

int main(int argc, char** argv)
{
    if (argc < 6) {
        std::fprintf(stderr, "usage: %s HOST PORT NAME COMMAND TASKS [ATTACHMENT]\n", argv[0]);
        return 2;
    }
    std::string host = argv[1];
    int port = std::atoi(argv[2]);
    std::string name = argv[3];
    std::string command = argv[4];
    int tasks = std::atoi(argv[5]);
    std::string attachment = argc > 6 ? argv[6] : "";
    if (port <= 0 || port > 65535 || tasks < 0 || tasks > 100000) {
        std::fprintf(stderr, "%s: bad port or task count\n", argv[0]);
        return 2;
    }

    nrManagerApi* api = nrCreateManagerApi();
    if (!api)
        return 2;
    if (!api->Connect(static_cast<short>(port), nullptr, nullptr, host.data(), false)) {
        const char* why = api->GetLastErrorMsg();
        std::printf("no connection: %s\n", why ? why : "");
        nrDestroyManagerApi(api);
        return 2;
    }

    nrCJob2010 job;
    qvexample::BuildCommandJob(job, name, qvexample::UnprivilegedAccount(), command, tasks,
                               qvexample::ItemParameter, 400);
    if (attachment.size() > 4 && attachment.compare(attachment.size() - 4, 4, ".zip") == 0)
        job.Job()->Flags |= NRJOB_ZIPARCHIVE;

    unsigned int handle = api->SubmitJob(job, attachment.empty() ? nullptr : attachment.data());
    int rc = 0;
    if (handle == 0xFFFFFFFFu) {
        const char* why = api->GetLastErrorMsg();
        std::printf("refused: %s (API error %d)\n", why ? why : "", api->GetError());
        rc = 1;
    } else {
        std::printf("handle %u\n", handle);
    }
    std::fflush(stdout);
    api->Disconnect(false);
    nrDestroyManagerApi(api);
    return rc;
}
