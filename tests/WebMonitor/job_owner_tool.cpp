// job_owner_tool: submits jobs through the client API as the account it runs
// as, so that the jobs belong to that user, and exits.
//
//   job_owner_tool HOST PORT COUNT PREFIX [PRIORITY [PLUGIN [TASKS [COMMAND [VERSION]]]]]
//
// COMMAND is what each task runs (default "true"). VERSION is the job
// record's version (222, 230, 300 or 2010, the default): the manager keeps
// the job in the form that version calls for. The jobs are named PREFIX-01,
// PREFIX-02, ... in submission order. Prints
// the handle of each job on a line of its own; exits with 0 when the manager
// took them all, 1 when it refused one, 2 on bad arguments or no connection.
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "command_job.h"
#include "nr_job.h"
#include "nr_manager_api.h"

int main(int argc, char** argv)
{
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s HOST PORT COUNT PREFIX [PRIORITY [PLUGIN [TASKS [COMMAND [VERSION]]]]]\n",
                     argv[0]);
        return 2;
    }
    std::string host = argv[1];
    const int port = std::atoi(argv[2]);
    const int count = std::atoi(argv[3]);
    const std::string prefix = argv[4];
    const int priority = argc > 5 ? std::atoi(argv[5]) : 50;
    const std::string plugin = argc > 6 ? argv[6] : "Command Line Tool";
    const int tasks = argc > 7 ? std::atoi(argv[7]) : 2;
    const std::string command = argc > 8 ? argv[8] : "true";
    const unsigned long version = argc > 9 ? std::strtoul(argv[9], nullptr, 10) : NRJOB_VERSION_2010;
    const passwd* me = ::getpwuid(::geteuid());
    if (port <= 0 || port > 65535 || count < 0 || count > 100000 || tasks < 0 || me == nullptr ||
        (version != NRJOB_VERSION_1 && version != NRJOB_VERSION_2 && version != NRJOB_VERSION_3 &&
         version != NRJOB_VERSION_2010)) {
        std::fprintf(stderr, "%s: bad arguments or no account\n", argv[0]);
        return 2;
    }
    nrManagerApi* api = nrCreateManagerApi();
    if (api == nullptr || !api->Connect(static_cast<short>(port), nullptr, nullptr, host.data(), false)) {
        std::fprintf(stderr, "no connection\n");
        return 2;
    }
    int rc = 0;
    for (int i = 1; i <= count && rc == 0; ++i) {
        char name[300];
        std::snprintf(name, sizeof name, "%s-%02d", prefix.c_str(), i);
        nrCJob2010 job;
        qvexample::BuildCommandJob(job, name, me->pw_name, command, tasks, qvexample::ItemParameter, 400);
        job.SetPlugin(plugin.c_str(), 400);
        job.Job()->JobPriority = priority;
        job.Job()->Version = static_cast<uint32_t>(version);
        job.Save();
        const unsigned handle = api->SubmitJob(job, nullptr);
        if (handle == 0xFFFFFFFFu) {
            const char* why = api->GetLastErrorMsg();
            std::fprintf(stderr, "refused: %s\n", why ? why : "");
            rc = 1;
        } else {
            std::printf("%u\n", handle);
        }
    }
    std::fflush(stdout);
    api->Disconnect(false);
    nrDestroyManagerApi(api);
    return rc;
}
