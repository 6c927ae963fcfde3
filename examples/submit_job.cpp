// submit_job: submits a command-line job through the manager client API,
// follows it to its end and prints each task's state.
//
//   submit_job HOST PORT NAME COMMAND TASKS [TIMEOUT_S]
//
// NAME is the job's name. COMMAND is the command template run by the command
// job adapter for each task, e.g. "/path/task.sh %tn %tp1": %tn is the task
// number and %tp1 the task's first parameter, here "item-N". The job runs on
// every server ("Command Line Tool" plug-in, version 400: the adapter runs
// its tasks as the job's user). Run as root, the example first becomes
// "nobody" and submits as that account: the manager records the account it
// verifies for the connection, and a server takes no job of root's. Run as
// any other account, the job is that account's. When a server refuses the
// job, the example prints the server's reason, removes the job and stops.
// Exit status: 0 when every task finished, 1 otherwise.
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <tinyxml.h>

#include "command_job.h"
#include "qv_program_help.h"
#include "nr_job.h"
#include "nr_manager_api.h"
#include "nr_task.h"
#include "qv_string.h"

namespace {

constexpr unsigned int kFailed = 0xFFFFFFFFu;

// Run as root, becomes `account` for good (groups, group, user), so that
// the manager verifies that account for the connection. False, with the
// reason printed, when that is not possible.
bool BecomeAccount(const char* program, const std::string& account)
{
    if (::geteuid() != 0)
        return true;
    const passwd* pw = ::getpwnam(account.c_str());
    if (pw == nullptr) {
        std::fprintf(stderr, "%s: run as root, the example submits as \"%s\", which this host does not know\n",
                     program, account.c_str());
        return false;
    }
    const uid_t uid = pw->pw_uid;
    const gid_t gid = pw->pw_gid;
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0 || ::geteuid() != uid) {
        std::perror("cannot change to the job's account");
        return false;
    }
    return true;
}

// The first refusal of the job by a server in its log: the manager files a
// server's error of the whole job as "TS:-------- SR:<server> ER:<reason>".
// True with the server and the reason when there is one.
bool FindRefusal(const char* log, std::string& server, std::string& reason)
{
    static const std::string kJobError = " ERR TS:-------- SR:";
    const std::string text = log ? log : "";
    for (size_t at = text.find(kJobError); at != std::string::npos; at = text.find(kJobError, at + 1)) {
        const size_t from = at + kJobError.size();
        const size_t end = text.find('\n', from);
        if (end == std::string::npos)
            break;   // still being written
        const std::string line = text.substr(from, end - from);
        const size_t er = line.find(" ER:");
        if (er == std::string::npos || er == 0)
            continue;   // no server: the job's own note, not a refusal
        server = line.substr(0, er);
        reason = line.substr(er + 4);
        return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv)
{
    // Texts take the character set of the environment; numbers, files and
    // logs keep the "C" form.
    std::setlocale(LC_CTYPE, "");
    if (qvAsksForHelp(argc, argv)) {
        std::printf("usage: %s HOST PORT NAME COMMAND TASKS [TIMEOUT_S]\n\n"
                    "    Submits the job NAME of TASKS tasks to the manager at HOST PORT (the manager\n"
                    "    port, 3234) through the client library, follows it for at most TIMEOUT_S\n"
                    "    seconds (300) and prints each task's state and the job's log. COMMAND is\n"
                    "    run for each task: %%tn is its number, %%tp1 \"item-N\", %%%% a percent sign.\n"
                    "    Run as root, it submits as nobody. Exit status: 0 when every task\n"
                    "    finished, 1 otherwise, 2 for a wrong command line.\n",
                    argv[0]);
        return 0;
    }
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

    const std::string user = qvexample::UnprivilegedAccount();
    if (!BecomeAccount(argv[0], user))
        return 1;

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
    std::string refusedBy, refusal;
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
        // A server that refuses the job never runs it: say why and stop.
        QVString::CStr log;
        if (api->GetJobLog(log, handle) && FindRefusal(log.Data(), refusedBy, refusal))
            break;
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
    if (!refusal.empty()) {
        std::fprintf(stderr, "server %s refused job %u: %s\n", refusedBy.c_str(), handle, refusal.c_str());
        // Changes of the queue need its control, handed back at once.
        const bool control = api->RequestControl(false) || api->RequestControl(true);
        const bool removed = control && api->DeleteJob(handle);
        const char* why = api->GetLastErrorMsg();
        const std::string reason = why ? why : "";
        if (control)
            api->GrantControl(true);
        if (removed) {
            std::fprintf(stderr, "The job was removed from the queue.\n");
        } else {
            std::fprintf(stderr, "The job stays in the queue: %s\n", reason.c_str());
        }
    } else if (complete < tasks) {
        std::fprintf(stderr, "job %u did not finish within %d s; it stays in the queue\n", handle, timeout);
    }

    api->Disconnect(false);
    nrDestroyManagerApi(api);
    return complete >= tasks ? 0 : 1;
}
