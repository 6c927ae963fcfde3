// manager_port_tool: one request to a manager over its own port, through the
// client API, as whatever account runs it.
//
//   manager_port_tool HOST PORT submit NAME USER [COMMAND]
//                                                   a command job naming USER
//                                                   (one task, run as its user;
//                                                   COMMAND default "true")
//   manager_port_tool HOST PORT user JOB            prints the user JOB carries
//   manager_port_tool HOST PORT suspend JOB
//   manager_port_tool HOST PORT resume JOB
//   manager_port_tool HOST PORT delete JOB
//   manager_port_tool HOST PORT replace JOB USER    the whole document, naming USER
//   manager_port_tool HOST PORT command JOB COMMAND the whole document, with another
//                                                   command template
//   manager_port_tool HOST PORT priority JOB N      the whole document, with another
//                                                   priority
//   manager_port_tool HOST PORT clone JOB
//   manager_port_tool HOST PORT archive JOB         into the archive
//   manager_port_tool HOST PORT restore JOB         out of the archive
//   manager_port_tool HOST PORT table JOB           the job's row of the job
//                                                   table: "complete C of N
//                                                   folder E" (E: its
//                                                   FolderError)
//
// Prints "handle N" for submit and clone, the user for user, "ok" for the
// rest, exit status 0; on a refusal "refused: TEXT" and status 1; 2 on bad
// arguments or no connection.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <tinyxml.h>

#include "command_job.h"
#include "nr_job.h"
#include "nr_lists.h"
#include "nr_manager_api.h"

namespace {

int Refused(nrManagerApi2010* api)
{
    const char* why = api->GetLastErrorMsg();
    std::printf("refused: %s\n", why ? why : "");
    return 1;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s HOST PORT VERB ARGS...\n", argv[0]);
        return 2;
    }
    std::string host = argv[1];
    const int port = std::atoi(argv[2]);
    const std::string verb = argv[3];
    if (port <= 0 || port > 65535)
        return 2;
    nrManagerApi2010* api = nrCreateManagerApi2010();
    if (!api || !api->Connect(static_cast<short>(port), nullptr, nullptr, host.data(), false)) {
        std::printf("no connection\n");
        return 2;
    }
    int rc = 0;
    // Deleting, cloning and the archive need queue control (no other client holds it here).
    if (verb == "delete" || verb == "clone" || verb == "archive" || verb == "restore")
        api->RequestControl(true);
    const unsigned int handle = verb == "submit" ? 0u : static_cast<unsigned int>(std::strtoul(argv[4], nullptr, 10));
    if (verb == "submit" && argc > 5) {
        nrCJob2010 job;
        qvexample::BuildCommandJob(job, argv[4], argv[5], argc > 6 ? argv[6] : "true", 1, qvexample::ItemParameter,
                                   400);
        const unsigned int made = api->SubmitJob(job, nullptr);
        rc = made == 0xFFFFFFFFu ? Refused(api) : (std::printf("handle %u\n", made), 0);
    } else if (verb == "user") {
        nrCJob2010 job;
        rc = api->GetJob(handle, job) ? (std::printf("%s\n", job.User() ? job.User() : ""), 0) : Refused(api);
    } else if (verb == "suspend" || verb == "resume") {
        rc = api->SuspendJob(handle, verb == "suspend") ? (std::printf("ok\n"), 0) : Refused(api);
    } else if (verb == "delete") {
        rc = api->DeleteJob(handle) ? (std::printf("ok\n"), 0) : Refused(api);
    } else if (verb == "replace" && argc > 5) {
        nrCJob2010 job;
        if (!api->GetJob(handle, job)) {
            rc = Refused(api);
        } else {
            job.SetUser(argv[5]);
            job.Save();
            rc = api->SetJob(job, false) ? (std::printf("ok\n"), 0) : Refused(api);
        }
    } else if ((verb == "command" || verb == "priority") && argc > 5) {
        nrCJob2010 job;
        job.InitPluginData();
        TiXmlNode* arguments = nullptr;
        if (!api->GetJob(handle, job)) {
            rc = Refused(api);
        } else if (verb == "priority") {
            job.SetPriority(std::atoi(argv[5]));
            job.Save();
            rc = api->SetJob(job, false) ? (std::printf("ok\n"), 0) : Refused(api);
        } else if ((arguments = job.FindPath("/Job/JobDetails/cmdData/Arguments")) == nullptr ||
                   arguments->FirstChild() == nullptr) {
            std::printf("refused: the job has no command template\n");
            rc = 1;
        } else {
            arguments->FirstChild()->SetValue((std::string("{") + argv[5] + "}").c_str());
            job.Save();
            rc = api->SetJob(job, false) ? (std::printf("ok\n"), 0) : Refused(api);
        }
    } else if (verb == "archive") {
        rc = api->ArchiveJob(handle) ? (std::printf("ok\n"), 0) : Refused(api);
    } else if (verb == "restore") {
        rc = api->DesarchiveJob(handle) ? (std::printf("ok\n"), 0) : Refused(api);
    } else if (verb == "table") {
        std::vector<tag_QvlJobTable> rows;
        rc = api->GetJobTable(rows) ? 1 : Refused(api);
        for (const tag_QvlJobTable& row : rows)
            if (row.Handle == handle) {
                std::printf("complete %d of %d folder %u\n", row.TasksCompleted, row.NumberTasks, row.FolderError);
                rc = 0;
            }
    } else if (verb == "clone") {
        const unsigned int made = api->CloneJob(handle);
        rc = made == 0xFFFFFFFFu || made == 0 ? Refused(api) : (std::printf("handle %u\n", made), 0);
    } else {
        rc = 2;
    }
    api->Disconnect(true);
    nrDestroyManagerApi2010(api);
    return rc;
}
