// submit_job: submits a command-line job through the manager client API,
// follows it to its end and prints each task's state.
//
//   submit_job HOST PORT NAME COMMAND TASKS [TIMEOUT_S]
//
// NAME is the job's name. COMMAND is the command template run by the command
// job adapter for each task, e.g. "/path/task.sh %tn %tp1": %tn is the task
// number and %tp1 the task's first parameter, here "item-N". The job runs on
// every server ("Command Line Tool" plug-in, version 400: the adapter runs
// its tasks as the job's user, "nobody" when the example runs as root, else
// the example's own account). Exit status: 0 when every task finished, 1
// otherwise.
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <tinyxml.h>

#include "command_job.h"
#include "nr_job.h"
#include "nr_manager_api.h"
#include "nr_task.h"
#include "qv_string.h"

namespace {

constexpr unsigned int kFailed = 0xFFFFFFFFu;

}  // namespace

int main(int argc, char** argv)
{
    // Texts take the character set of the environment; numbers, files and
    // logs keep the "C" form.
    std::setlocale(LC_CTYPE, "");
    if (argc < 6) {
        std::fprintf(stderr, "usage: %s HOST PORT NAME COMMAND TASKS [TIMEOUT_S]\n", argv[0]);
        return 2;
    }
    std::string host = argv[1];
    int port = std::atoi(argv[2]);
    std::string name = argv[3];
    std::string command = argv[4];
    int tasks = std::atoi(argv[5]);
    int timeout = argc > 6 ? std::atoi(argv[6]) : 300;
    if (port <= 0 || port > 65535 || tasks <= 0 || tasks > 10000 || timeout <= 0) {
        std::fprintf(stderr, "%s: bad port, task count or time-out\n", argv[0]);
        return 2;
    }

    nrManagerApi* api = nrCreateManagerApi();
    if (!api) {
        std::fprintf(stderr, "cannot create the client API\n");
        return 1;
    }
    if (!api->Connect(static_cast<short>(port), nullptr, nullptr, host.data(), false)) {
        const char* why = api->GetLastErrorMsg();
        std::fprintf(stderr, "cannot connect to the manager at %s:%d: %s\n", host.c_str(), port, why ? why : "");
        nrDestroyManagerApi(api);
        return 1;
    }

    nrCJob2010 job;
    const std::string user = qvexample::UnprivilegedAccount();
    qvexample::BuildCommandJob(job, name, user, command, tasks, qvexample::ItemParameter, 400);

    unsigned int handle = api->SubmitJob(job, nullptr);
    if (handle == kFailed) {
        const char* why = api->GetLastErrorMsg();
        std::fprintf(stderr, "the manager refused the job: %s (API error %d)\n", why ? why : "", api->GetError());
        api->Disconnect(false);
        nrDestroyManagerApi(api);
        return 1;
    }
    std::printf("submitted job %u with %d tasks, run as %s\n", handle, tasks, user.c_str());
    std::fflush(stdout);

    // Poll the job until every task is complete or the time is up.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout);
    int complete = 0;
    // The task table's live state comes with the interface of version 2010.
    auto* api2010 = dynamic_cast<nrManagerApi2010*>(api);
    nrCJob2010 record;
    record.InitPluginData();   // the task table that GetJob fills
    bool got = false;
    while (std::chrono::steady_clock::now() < deadline) {
        // The job's document, then the live state of its tasks.
        got = api->GetJob(handle, record) && (!api2010 || api2010->GetTaskMetaData(record));
        if (got) {
            complete = 0;
            nrTaskManager* list = record.Tasks();
            for (int i = 0; list && i < list->TaskCount(); ++i) {
                tagJOBTASKS t{};
                if (list->CopyTask(i, &t) && t.State == NR_TASK_COMPLETE)
                    ++complete;
            }
            if (complete >= tasks)
                break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }

    if (got && record.Tasks()) {
        nrTaskManager* list = record.Tasks();
        for (int i = 0; i < list->TaskCount(); ++i) {
            tagJOBTASKS t{};
            if (!list->CopyTask(i, &t))
                continue;
            const char* state = t.State == NR_TASK_COMPLETE   ? "complete"
                                : t.State == NR_TASK_ASSIGNED ? "running"
                                : t.State == NR_TASK_SKIPPED  ? "skipped"
                                                              : "waiting";
            std::printf("task %u: %s (%u ms)\n", t.Task, state, t.Elapsed);
        }
    }
    QVString::CStr log;
    if (api->GetJobLog(log, handle))
        std::printf("--- job log ---\n%s\n", log.Data() ? log.Data() : "");
    std::printf("%d of %d tasks complete\n", complete, tasks);

    api->Disconnect(false);
    nrDestroyManagerApi(api);
    return complete >= tasks ? 0 : 1;
}
