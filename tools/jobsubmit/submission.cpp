// Stages 6 and 7: the job (or one copy per server) created under "/jobs" of
// the manager's node tree, and the watch of the job until its last task.
//
// A job arrives whole or not at all: a refused step or the user's cancel
// during the steps destroys the half-made node. Once a job is complete
// only the user's signal removes it; a watch that cannot read the job any
// longer gives up and leaves it alone.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "VennicServerHandle.h"
#include "cancel_signals.h"
#include "rcApi/rcCommand.h"
#include "job_documents.h"
#include "job_tree.h"
#include "submit_options.h"

namespace {

constexpr const char* kJobList = "/jobs";
constexpr const char* kArchive = "/archive";
// Failed reads of a job in a row before the watch gives up.
constexpr int kMaxFailedPolls = 10;
// The most digits a count may have.
constexpr size_t kMaxCountDigits = 10;

// The text between the first start tag and the first end tag of the
// element; false when either is missing.
bool elementText(const std::string& text, const std::string& name, std::string& value)
{
    const std::string open = "<" + name + ">";
    const std::string close = "</" + name + ">";
    const size_t start = text.find(open);
    const size_t end = text.find(close);
    if (start == std::string::npos || end == std::string::npos || end < start + open.size())
        return false;
    value = text.substr(start + open.size(), end - start - open.size());
    return true;
}

// A count of at most ten digits, after optional blanks.
bool parseCount(const std::string& text, int32_t& count)
{
    size_t at = text.find_first_not_of(" \t\r\n");
    if (at == std::string::npos)
        return false;
    size_t digits = 0;
    int64_t value = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
        if (++digits > kMaxCountDigits)
            return false;
        value = value * 10 + (text[at] - '0');
        ++at;
    }
    if (digits == 0 || value > INT32_MAX)
        return false;
    count = static_cast<int32_t>(value);
    return true;
}

// Removes the job for the user's cancel; true when it is gone.
bool cancelJob(SubmitOptions& options, JobTree& tree, const std::string& node)
{
    printMessage(stdout, SubmitMessage::CancellingJob, options.jobName.c_str());
    if (tree.destroyNode(node)) {
        printMessage(stdout, SubmitMessage::JobCancelled, options.jobName.c_str());
        return true;
    }
    printMessage(stderr, SubmitMessage::JobNotCancelled, options.jobName.c_str());
    return false;
}

JobTree& treeOf(SubmitOptions& options)
{
    if (!options.jobTree) {
        if (!options.managerServer) {
            const long port = options.port.empty() ? 0 : std::strtol(options.port.c_str(), nullptr, 10);
            const std::string host = options.managerName.empty() ? "localhost" : options.managerName;
            options.managerServer = std::make_shared<VennicServerHandle>(
                VennicServerId("Quorvel", host.c_str(), static_cast<int>(port)));
        }
        options.jobTree = std::make_shared<VennicJobTree>(*options.managerServer);
    }
    return *options.jobTree;
}

// Whether the node is among the children of the list; false when the list
// cannot be read.
bool listHolds(JobTree& tree, const char* list, const std::string& node, bool& found)
{
    int count = 0;
    if (!tree.getNumChildren(list, count))
        return false;
    found = false;
    for (int i = 0; i < count; ++i) {
        std::string child;
        if (!tree.getChild(list, i, child))
            return false;
        if (child == node)
            found = true;
    }
    return true;
}

// The largest request line the node server takes.
constexpr size_t kLargestRequest = Vennic::rcCommand::MAX_LINE;

// True when a stream's text makes a request line the node server refuses:
// the text is sent quoted ('"' and '\\' gain a backslash) and the line
// escapes backslashes, newlines and tabs once more.
bool tooLargeForOneCall(const std::string& text)
{
    size_t bytes = text.size() + 4096;   // the call's other words
    for (char c : text) {
        if (c == '"')
            bytes += 2;
        else if (c == '\\')
            bytes += 3;
        else if (c == '\n' || c == '\t')
            bytes += 1;
    }
    return bytes >= kLargestRequest;
}

}  // namespace

bool submitJob(SubmitOptions& options, const char* serverName)
{
    JobTree& tree = treeOf(options);
    std::string displayName = options.jobName;
    if (serverName)
        displayName += std::string("_") + serverName;

    catchCancelSignals();
    if (cancelRequested)
        return false;
    std::string node;
    if (!tree.createNode(kJobList, displayName, "JOB", node)) {
        std::printf("Cannot create job: %s\n", tree.lastError().c_str());
        return false;
    }
    options.jobNode = node;

    // Every refusal and the user's cancel take the half-made job away.
    const auto refuse = [&](const char* format, const std::string& extra) {
        std::printf(format, tree.lastError().c_str(), extra.c_str());
        tree.destroyNode(node);
        return false;
    };
    const auto cancelled = [&] {
        if (!cancelRequested)
            return false;
        cancelJob(options, tree, node);
        return true;
    };

    XmlTextBuilder builder;
    writeJobInfo(builder, options, serverName);
    if (!tree.setMetaData(node, "info", builder.text()))
        return refuse("Cannot set job info: %s\n", "");
    if (cancelled())
        return false;
    builder.reset();
    writeJobDetails(builder, options);
    if (tooLargeForOneCall(builder.text())) {
        std::printf("Error: The task list is too large: the job's description would need a request of more than "
                    "%zu MiB, the largest the manager takes.\n",
                    kLargestRequest >> 20);
        tree.destroyNode(node);
        return false;
    }
    if (!tree.setMetaData(node, "xmlDetails", builder.text()))
        return refuse("Cannot set job details: %s\n%s", builder.text());
    if (cancelled())
        return false;
    if (options.attach && !options.attachmentZipPath.empty()) {
        if (!tree.pushFile(node, options.attachmentZipPath))
            return refuse("Cannot set send attachment file: %s\n", "");
        if (cancelled())
            return false;
    }
    if (!options.suspended) {
        if (!tree.setMetaData(node, "state", "waiting"))
            return refuse("Cannot set job state: %s\n", "");
        if (cancelled())
            return false;
    }
    std::printf("Successfully submitted job %s", node.c_str());
    if (serverName)
        std::printf(" for Server %s", serverName);
    std::printf("\n");
    return true;
}

bool resolveServers(SubmitOptions& options)
{
    JobTree& tree = treeOf(options);
    if (!options.perServer)
        return submitJob(options, nullptr);

    std::string list = options.servers;
    if (!options.group.empty()) {
        const std::string path = "/servergroups/" + options.group;
        std::string info;
        if (!tree.getMetaData(path, "info", 2, info)) {
            std::printf("Cannot get Server group %s: %s\n", path.c_str(), tree.lastError().c_str());
            return false;
        }
        if (!elementText(info, "servers", list)) {
            std::printf("Bad metadata for Server group %s: %s\n", path.c_str(), info.c_str());
            return false;
        }
    }

    std::vector<std::string> servers;
    if (!list.empty()) {
        servers = splitServerList(list);
    } else {
        int count = 0;
        if (!tree.getNumChildren("/servers", count)) {
            std::printf("Cannot list QV Servers: %s\n", tree.lastError().c_str());
            return false;
        }
        for (int i = 0; i < count; ++i) {
            std::string server;
            if (!tree.getChild("/servers", i, server)) {
                std::printf("Cannot list QV Server %d: %s\n", i, tree.lastError().c_str());
                return false;
            }
            servers.push_back(server);
        }
    }
    if (servers.empty()) {
        printMessage(stdout, SubmitMessage::NoServer, options.jobName.c_str());
        return false;
    }
    for (const std::string& server : servers)
        if (!submitJob(options, server.c_str()))
            return false;
    return true;
}

bool readTasksCompleted(SubmitOptions& options, int32_t& count, std::string& state)
{
    JobTree& tree = treeOf(options);
    std::string info;
    if (!tree.getMetaData(options.jobNode, "info", 1, info)) {
        std::printf("Cannot get job info metadata: %s\n", tree.lastError().c_str());
        return false;
    }
    std::string text;
    if (!elementText(info, "numTasksCompleted", text) || !parseCount(text, count))
        return false;
    if (!elementText(info, "state", state))
        state.clear();
    return true;
}

bool monitorProgress(SubmitOptions& options)
{
    if (!options.progress)
        return true;
    JobTree& tree = treeOf(options);
    catchCancelSignals();
    printMessage(stdout, SubmitMessage::MonitoringProgress);

    const uint32_t total = static_cast<uint32_t>(options.numTasks);
    int64_t shown = -1;
    int32_t completed = 0;
    std::string state;
    std::string lastState;
    int failedPolls = 0;
    bool first = true;
    bool ok = false;
    // Why the watch ended.
    enum class End { Cancel, Done, Premature, Gone, GaveUp } end = End::Cancel;
    for (;;) {
        if (!first)
            pauseFor(options.pollInterval);
        if (cancelRequested) {
            end = End::Cancel;
            break;
        }
        if (readTasksCompleted(options, completed, state)) {
            failedPolls = 0;
            lastState = state;
            if (!first && completed != shown) {
                printMessage(stdout, SubmitMessage::TaskProgress, static_cast<uint32_t>(completed), total);
                shown = completed;
            }
            if (!first && shown == options.numTasks) {
                end = End::Done;
                break;
            }
            if (state == "complete") {
                if (completed != shown)
                    printMessage(stdout, SubmitMessage::TaskProgress, static_cast<uint32_t>(completed),
                                 total);
                end = completed == options.numTasks ? End::Done : End::Premature;
                break;
            }
        } else {
            // A node gone from a readable job list has left the queue.
            bool found = true;
            if (listHolds(tree, kJobList, options.jobNode, found) && !found) {
                end = End::Gone;
                break;
            }
            if (++failedPolls >= kMaxFailedPolls) {
                std::printf("Cannot get job's task num: %s\n", tree.lastError().c_str());
                end = End::GaveUp;
                break;
            }
        }
        first = false;
    }
    ignoreCancelSignals();

    switch (end) {
    case End::Cancel:
        return cancelJob(options, tree, options.jobNode);
    case End::Done:
        return true;
    case End::Gone: {
        bool archived = false;
        if (!listHolds(tree, kArchive, options.jobNode, archived))
            archived = false;
        ok = archived || options.deleteOnCompletion || options.deleteDays > 0 || lastState == "complete";
        if (!ok)
            printMessage(stderr, SubmitMessage::JobEndedPrematurely, options.jobName.c_str());
        return ok;
    }
    case End::Premature:
    case End::GaveUp:
        printMessage(stderr, SubmitMessage::JobEndedPrematurely, options.jobName.c_str());
        return false;
    }
    return false;
}
