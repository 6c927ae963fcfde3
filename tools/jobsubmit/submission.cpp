// Stages 6 and 7: the job (or one copy per server) created under "/jobs" of
// the manager's node tree, and the watch of the job until its last task.
//
// A job arrives whole or not at all: a refused step or the user's cancel
// during the steps destroys the half-made node. Once a job is complete
// only the user's signal removes it; a watch that cannot read the job any
// longer gives up and leaves it alone.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "VennicDaemonInfo.h"
#include "VennicMulticastClient.h"
#include "VennicClientConnection.h"
#include "VennicServerHandle.h"
#include "cancel_signals.h"
#include "rcApi/rcCommand.h"
#include "job_documents.h"
#include "job_tree.h"
#include "submit_options.h"

namespace {

constexpr const char* kJobList = "/jobs";
constexpr const char* kArchive = "/archive";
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

// The manager as the user named it (host, and the port when one was given).
std::string managerText(const SubmitOptions& options)
{
    std::string text = options.managerName.empty() ? "localhost" : options.managerName;
    if (!options.port.empty())
        text += ":" + options.port;
    return text;
}

// The job as the messages name it: its name, and its id once it has one.
std::string jobText(const std::string& name, const std::string& node)
{
    return "'" + name + "'" + (node.empty() ? std::string() : " (job " + node + ")");
}

// Removes the job for the user's cancel; true when it is gone. After a
// signal the call that was cut has closed the link, and the removal gets
// what is left of its 2 s.
bool cancelJob(SubmitOptions& options, JobTree& tree, const std::string& node, const std::string& name)
{
    printMessage(stdout, SubmitMessage::CancellingJob, options.jobName.c_str());
    if (cancelSignal() != 0 && options.managerServer) {
        awaitCancelAbort();
        options.managerServer->disconnect();
        VennicClientConnection::setCallTimeoutMs(cancelBudgetMs());
    }
    if (tree.destroyNode(node)) {
        printMessage(stdout, SubmitMessage::JobCancelled, options.jobName.c_str());
        return true;
    }
    printMessage(stderr, SubmitMessage::JobNotCancelled, options.jobName.c_str());
    if (cancelSignal() != 0)
        printMessage(stderr, SubmitMessage::JobLeftOnManager, jobText(name, node).c_str(),
                     managerText(options).c_str());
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
            // A signal cuts the call that waits for the manager.
            std::shared_ptr<VennicServerHandle> server = options.managerServer;
            setCancelAbort([server] { server->abort("Cancelled by a signal."); });
        }
        options.jobTree = std::make_shared<VennicJobTree>(*options.managerServer);
    }
    return *options.jobTree;
}

// The daemon a job goes to, as the connection reaches it: the host and port
// given, else the record that discovery found for the id.
std::string daemonText(VennicServerHandle& server)
{
    const VennicServerId& id = server.getServerId();
    const bool direct = *id.getStorageId() == '\0' && *id.getHostName() != '\0' && id.getPort() != 0;
    VennicMulticastClient* discovery = VennicMulticastClient::runningInstance();
    VennicDaemonInfo info;
    if (!direct && discovery != nullptr && discovery->resolve(id, info) && *info.getIP(0) != '\0')
        return std::string(info.getDisplayName()) + " at " + info.getIP(0) + ":" +
               std::to_string(info.getNodePort());
    return std::string(id.getHostName()) + ":" + std::to_string(id.getPort());
}

// What discovery refused to believe on the way (answers nobody asked for,
// daemons of this host held by other accounts), once each.
void printRefusedAnswers()
{
    static size_t said = 0;
    VennicMulticastClient* discovery = VennicMulticastClient::runningInstance();
    if (discovery == nullptr)
        return;
    const std::vector<std::string> refused = discovery->refusedAnswers();
    for (size_t i = said; i < refused.size(); ++i)
        std::printf("Warning: discovery refused %s.\n", refused[i].c_str());
    said = std::max(said, refused.size());
}

// Why the job could not be made, and what to do. A request the manager
// got and refused is its own answer; a failure before any request left
// (no connection, no login, no answer) names the manager tried and the
// options that name another.
void printCreateFailure(const SubmitOptions& options, const std::string& error, bool sent)
{
    if (sent) {
        std::printf("Cannot create job: %s\n", error.c_str());
        return;
    }
    if (error.rfind("Discovery could not send", 0) == 0 || error.rfind(kNoDiscoveryAnswer, 0) == 0) {
        std::printf("Cannot create job: %s\n", error.c_str());
        std::printf("Or give the manager as -manager HOST -port 7549.\n");
        return;
    }
    std::printf("Cannot create job: the manager %s cannot be reached: %s\n", managerText(options).c_str(),
                error.c_str());
    std::printf("Start the manager there, or name the host of a running one with -manager and its node port "
                "with -port (7549 unless its node tree's NodePort says otherwise).\n");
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

// The text of an element as the node server writes it: "&lt;", "&gt;",
// "&quot;" and "&amp;" read back as the characters they stand for.
std::string xmlText(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    static const std::pair<const char*, char> kEntities[] = {
        {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}, {"&amp;", '&'}};
    for (size_t i = 0; i < text.size();) {
        bool replaced = false;
        if (text[i] == '&') {
            for (const auto& [entity, c] : kEntities) {
                if (text.compare(i, std::char_traits<char>::length(entity), entity) == 0) {
                    out += c;
                    i += std::char_traits<char>::length(entity);
                    replaced = true;
                    break;
                }
            }
        }
        if (!replaced)
            out += text[i++];
    }
    return out;
}

// An error entry as the job's streams give it: the server's name, one
// blank, the text (the name is empty for the manager's own job errors),
// and the line end it may end with.
std::pair<std::string, std::string> splitEntry(std::string entry)
{
    while (!entry.empty() && (entry.back() == '\n' || entry.back() == '\r'))
        entry.pop_back();
    const size_t blank = entry.find(' ');
    if (blank == std::string::npos)
        return {std::string(), entry};
    return {entry.substr(0, blank), entry.substr(blank + 1)};
}

// The errors of a watched job, each told on standard error the first time
// it appears: a task's error once per task and text (whichever server had
// it), an error of the job itself (a server's refusal, the manager's own)
// once per server and text. The job's "info" names its last error; when
// that changes, or now and then while the job has errors (the same text may
// come again for another task), the "info" with the filter "errors" gives
// every error entry of the job, so none is missed between two reads.
class ErrorWatch {
public:
    void poll(JobTree& tree, const std::string& node, const std::string& info)
    {
        std::string last;
        if (!elementText(info, "lastError", last))
            return;
        last = xmlText(last);
        if (last.empty())
            return;
        const auto now = Clock::now();
        if (last == lastSeen_ && now - lastRead_ < kReread)
            return;
        std::string all;
        if (!tree.getMetaData(node, "info", 1, all, "errors"))
            return;   // asked again at the next poll
        lastSeen_ = last;
        lastRead_ = now;
        for (size_t at = all.find("<error>"); at != std::string::npos; at = all.find("<error>", at + 1)) {
            const size_t end = all.find("</error>", at);
            const std::string one = all.substr(at, end == std::string::npos ? std::string::npos : end - at);
            std::string number;
            std::string entry;
            int32_t task = 0;
            if (!elementText(one, "task", number) || !parseCount(number, task) || !elementText(one, "entry", entry))
                continue;
            const auto [server, text] = splitEntry(xmlText(entry));
            if (task > 0) {
                if (taskShown_.insert({task, text}).second)
                    std::fprintf(stderr, "Task %d error on server %s: %s\n", static_cast<int>(task), server.c_str(),
                                 text.c_str());
            } else if (jobShown_.insert({server, text}).second) {
                if (server.empty())
                    std::fprintf(stderr, "Job error: %s\n", text.c_str());
                else
                    std::fprintf(stderr, "Job error on server %s: %s\n", server.c_str(), text.c_str());
            }
        }
    }

private:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kReread{10};
    std::set<std::pair<int, std::string>> taskShown_;
    std::set<std::pair<std::string, std::string>> jobShown_;
    std::string lastSeen_;
    Clock::time_point lastRead_{};
};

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
    setCancelStep(CancelStep::Submitting, jobText(displayName, ""), managerText(options));
    std::string node;
    const unsigned long sentBefore = tree.callsSent();
    if (!tree.createNode(kJobList, displayName, "JOB", node)) {
        printRefusedAnswers();
        const bool sent = tree.callsSent() != sentBefore;
        printCreateFailure(options, tree.lastError(), sent);
        // A job whose making was cut after its request left may exist,
        // unfinished; the manager removes such jobs after a while. A cut
        // before that (while connecting) made nothing.
        if (cancelSignal() != 0 && sent)
            printMessage(stderr, SubmitMessage::JobLeftOnManager, jobText(displayName, "").c_str(),
                         managerText(options).c_str());
        return false;
    }
    options.jobNode = node;
    static bool daemonSaid = false;
    if (options.managerServer && !daemonSaid) {
        printRefusedAnswers();
        std::printf("Submitting to the manager %s\n", daemonText(*options.managerServer).c_str());
        daemonSaid = true;
    }
    setCancelStep(CancelStep::Submitting, jobText(displayName, node), managerText(options));

    const auto cancelled = [&] {
        if (!cancelRequested)
            return false;
        cancelJob(options, tree, node, displayName);
        return true;
    };
    // Every refusal and the user's cancel take the half-made job away.
    const auto refuse = [&](const char* format, const std::string& extra) {
        if (cancelled())
            return false;
        std::printf(format, tree.lastError().c_str(), extra.c_str());
        tree.destroyNode(node);
        return false;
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
    // The manager renames a job whose name another job has; the user
    // finds the job in the monitor by the name it got.
    std::string given;
    if (tree.getDisplayName(node, given) && !given.empty() && given != displayName)
        std::printf(", named '%s' (a job named '%s' exists)", given.c_str(), displayName.c_str());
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
    std::string info;
    return readJobInfo(options, count, state, info);
}

bool readJobInfo(SubmitOptions& options, int32_t& count, std::string& state, std::string& info)
{
    JobTree& tree = treeOf(options);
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
    setCancelStep(CancelStep::Watching, jobText(options.jobName, options.jobNode), managerText(options));
    printMessage(stdout, SubmitMessage::MonitoringProgress);

    using Clock = std::chrono::steady_clock;
    const uint32_t total = static_cast<uint32_t>(options.numTasks);
    int64_t shown = -1;
    int32_t completed = 0;
    std::string state;
    std::string lastState;
    // A manager that cannot be reached (or answers nothing) is asked again
    // until the call limit has passed since the last good poll.
    Clock::time_point lastGood = Clock::now();
    ErrorWatch errors;
    std::string info;
    bool first = true;
    bool ok = false;
    int failedPolls = 0;
    // Why the watch ended.
    enum class End { Cancel, Done, Premature, Failed, Gone, GaveUp } end = End::Cancel;
    for (;;) {
        if (!first)
            pauseFor(options.pollInterval);
        if (cancelRequested) {
            end = End::Cancel;
            break;
        }
        if (readJobInfo(options, completed, state, info)) {
            lastGood = Clock::now();
            errors.poll(tree, options.jobNode, info);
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
            // Nothing tries the job's other tasks any more: its servers have
            // used their retries. The watch ends at the next poll, so that
            // the manager's word on it, written to the job's log as it
            // failed, is told first.
            if (state == "failed" && ++failedPolls == 2) {
                end = End::Failed;
                break;
            }
        } else {
            if (cancelRequested) {
                end = End::Cancel;
                break;
            }
            // A node gone from a readable job list has left the queue.
            bool found = true;
            if (listHolds(tree, kJobList, options.jobNode, found) && !found) {
                end = End::Gone;
                break;
            }
            const auto silent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - lastGood);
            if (silent.count() >= static_cast<long long>(VennicClientConnection::callTimeoutMs())) {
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
        return cancelJob(options, tree, options.jobNode, options.jobName);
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
    case End::Failed:
        printMessage(stderr, SubmitMessage::JobFailed, options.jobName.c_str(), static_cast<uint32_t>(completed),
                     total);
        return false;
    case End::Premature:
    case End::GaveUp:
        printMessage(stderr, SubmitMessage::JobEndedPrematurely, options.jobName.c_str());
        return false;
    }
    return false;
}
