// node_tree_bench: jobs made through the queue's node tree, timed. For each
// job, as the submission tool does: a "JOB" node under "/jobs", its "info"
// and "xmlDetails" streams, then "waiting" into its "state" stream; all over
// one client connection.
//
//   node_tree_bench HOST:PORT JOBS [FIRST]
//
// Prints "jobs_per_s R seconds S jobs N". Exit status 1 when any step
// failed (the reason on standard error).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "VennicClientAPI.h"
#include "VennicNodeHandle.h"
#include "VennicServerHandle.h"

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: node_tree_bench HOST:PORT JOBS [FIRST]\n");
        return 2;
    }
    const int jobs = std::atoi(argv[2]);
    const int first = argc > 3 ? std::atoi(argv[3]) : 0;
    VennicClientInitializer library;
    if (!library.init())
        return 1;
    VennicServerHandle server(argv[1]);
    VennicNodeHandle list(server, "/jobs");
    const std::string info = "<info><numTasks>1</numTasks><pluginName>Command Line Tool</pluginName>"
                             "<pluginVersion>300</pluginVersion><onJobCompletion>leave</onJobCompletion></info>";
    const std::string details = "<cmdData><Arguments>{true}</Arguments><TaskList><Task><Params>{1}</Params>"
                                "</Task></TaskList><JobParams/></cmdData>";

    const auto start = std::chrono::steady_clock::now();
    for (int n = 0; n < jobs; ++n) {
        const std::string name = "treebench-" + std::to_string(first + n);
        VennicNodeHandle job;
        if (!list.createNode(name.c_str(), "JOB", job) || !job.setMetaData("info", info.c_str()) ||
            !job.setMetaData("xmlDetails", details.c_str()) || !job.setMetaData("state", "waiting")) {
            std::fprintf(stderr, "job %s: %s\n", name.c_str(), list.lastError());
            return 1;
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("jobs_per_s %.1f seconds %.3f jobs %d\n", jobs / seconds, seconds, jobs);
    return 0;
}
