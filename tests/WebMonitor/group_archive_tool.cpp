// group_archive_tool: prepares and measures the manager data behind the
// server group and archive pages through the client API.
//
//   group_archive_tool HOST PORT group NAME      makes an empty server group
//   group_archive_tool HOST PORT archive         archives every queued job
//   group_archive_tool HOST PORT time-group NAME REPEAT
//   group_archive_tool HOST PORT time-archive REPEAT
//
// The two timings fetch what the group edit page and the archive page show
// (the groups, the server list and each listed server's record twice; the
// archive list) over one connection, REPEAT times, and print milliseconds
// per round. Exits with 0 on success, 1 when the manager refused, 2 on bad
// arguments or no connection.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "nr_lists.h"
#include "nr_manager_api.h"
#include "nr_server.h"
#include "nr_srvgroup.h"

namespace {

int MakeGroup(nrManagerApi* api, const char* name)
{
    nrCServerGroupCollection groups;
    nrCServerGroup group;
    if (!api->GetServerGroups(groups) || !groups.AddServerGroup(name, group) || !api->RequestControl(false))
        return 1;
    const bool stored = api->SetServerGroups(groups);
    api->GrantControl(true);
    return stored ? 0 : 1;
}

int ArchiveAll(nrManagerApi22* api)
{
    nrCJobList jobs;
    if (!api->GetJobList(jobs) || !api->RequestControl(false) || !api->LockControl(true))
        return 1;
    int archived = 0;
    for (int i = 0; i < jobs.ListCount(); ++i)
        archived += api->ArchiveJob(jobs[i].Handle) ? 1 : 0;
    api->LockControl(false);
    api->GrantControl(true);
    std::printf("%d\n", archived);
    return archived == jobs.ListCount() ? 0 : 1;
}

// What the group edit page asks for one group.
bool GroupRound(nrManagerApi* api, const char* name)
{
    nrCServerGroupCollection groups;
    nrCServerGroup group;
    nrCServerList servers;
    if (!api->GetServerGroups(groups) || !groups.GetServerGroup(name, group) || !api->GetServerList(servers))
        return false;
    for (int pass = 0; pass < 2; ++pass) {
        for (int i = 0; i < servers.ListCount(); ++i) {
            nrCServer record(nullptr);
            if (!api->GetServer(servers[i].Handle, record))
                return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s HOST PORT group NAME | archive | time-group NAME REPEAT | time-archive REPEAT\n",
                     argv[0]);
        return 2;
    }
    std::string host = argv[1];
    const int port = std::atoi(argv[2]);
    const std::string what = argv[3];
    if (port <= 0 || port > 65535) {
        std::fprintf(stderr, "%s: bad port\n", argv[0]);
        return 2;
    }
    nrManagerApi* api = nrCreateManagerApi();
    if (api == nullptr || !api->Connect(static_cast<short>(port), nullptr, nullptr, host.data(), false)) {
        std::fprintf(stderr, "no connection\n");
        return 2;
    }
    auto* api22 = dynamic_cast<nrManagerApi22*>(api);
    int rc = 2;
    if (what == "group" && argc == 5) {
        rc = MakeGroup(api, argv[4]);
    } else if (what == "archive" && api22 != nullptr) {
        rc = ArchiveAll(api22);
    } else if ((what == "time-group" && argc == 6) || (what == "time-archive" && argc == 5 && api22 != nullptr)) {
        const int repeat = std::atoi(argv[argc - 1]);
        rc = repeat > 0 ? 0 : 2;
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < repeat && rc == 0; ++i) {
            nrCArchJobList archive;
            const bool ok = what == "time-group" ? GroupRound(api, argv[4]) : api22->GetJobArchiveList(archive);
            rc = ok ? 0 : 1;
        }
        const std::chrono::duration<double, std::milli> spent = std::chrono::steady_clock::now() - start;
        if (rc == 0)
            std::printf("%.3f\n", spent.count() / repeat);
    }
    if (rc != 0) {
        const char* why = api->GetLastErrorMsg();
        std::fprintf(stderr, "%s failed: %s\n", what.c_str(), why ? why : "");
    }
    std::fflush(stdout);
    api->Disconnect(false);
    nrDestroyManagerApi(api);
    return rc;
}
