#include "nr_vennicNodeTree.h"

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "nr_task.h"
#include "nr_vennicManagerApi.h"
#include "nr_vennicMessages.h"
#include "nr_vennicRights.h"

namespace nrVennic {

const char* const serverGroupListNodeId = "/servergroups";

namespace {
const char* const kTypeNames[] = {"MANAGER",   "JOBLIST",         "JOB",         "SERVERLIST",
                                  "SERVER",    "SERVERGROUPLIST", "SERVERGROUP", "JOBARCHIVE",
                                  nullptr};

// How long a job this node server created may stay out of the manager's
// view, and how often fetchJob looks again meanwhile. The manager files a
// new job on its main loop's next turn, and a manager that has just started
// turns it only after a few seconds: the window covers that.
constexpr auto kRecentCreation = std::chrono::seconds(10);
constexpr int kFetchWaitMs = 100;
}  // namespace

NodeType classifyNodeId(const char* nodeId)
{
    if (!nodeId)
        refuse(nrVennicMsg::InvalidNodeIdStr);
    if (std::strcmp(nodeId, "/") == 0)
        return NODE_MANAGER;
    if (std::strcmp(nodeId, "/jobs") == 0)
        return NODE_JOBLIST;
    if (std::strcmp(nodeId, "/archive") == 0)
        return NODE_JOBARCHIVE;
    if (std::strcmp(nodeId, "/servers") == 0)
        return NODE_SERVERLIST;
    if (std::strcmp(nodeId, serverGroupListNodeId) == 0)
        return NODE_SERVERGROUPLIST;
    if (std::strncmp(nodeId, serverGroupListNodeId, serverGroupListNodeIdLen) == 0)
        return NODE_SERVERGROUP;
    const unsigned char first = static_cast<unsigned char>(nodeId[0]);
    if (first >= '0' && first <= '9')
        return NODE_JOB;
    if ((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z'))
        return NODE_SERVER;
    refuse(nrVennicMsg::InvalidNodeIdStr);
}

const char* nodeTypeName(int type)
{
    return type >= NODE_MANAGER && type <= NODE_JOBARCHIVE ? kTypeNames[type] : "";
}

NodeType nodeTypeFromName(const char* name)
{
    for (int i = 0; name && kTypeNames[i]; ++i)
        if (std::strcmp(name, kTypeNames[i]) == 0)
            return static_cast<NodeType>(i);
    refuse(nrVennicMsg::UnknownNodeTypeStr);
}

const char* fixedDisplayName(NodeType type)
{
    switch (type) {
    case NODE_MANAGER: return "Manager";
    case NODE_JOBLIST: return "Jobs";
    case NODE_SERVERLIST: return "Servers";
    case NODE_SERVERGROUPLIST: return "Server Groups";
    case NODE_JOBARCHIVE: return "Archive";
    default: return "";
    }
}

std::string jobNodeId(unsigned int handle)
{
    return std::to_string(static_cast<int>(handle));
}

void jobNodeId(unsigned int handle, VennicStr& id)
{
    id = jobNodeId(handle).c_str();
}

unsigned int jobHandleFromNodeId(const char* nodeId)
{
    return static_cast<unsigned int>(std::strtol(nodeId ? nodeId : "", nullptr, 10));
}

void serverGroupNodeId(const char* groupName, VennicStr& id)
{
    std::string text = serverGroupListNodeId;
    text += '/';
    text += groupName ? groupName : "";
    id = text.c_str();
}

void copyToField(char* field, std::size_t size, const char* text)
{
    nrXml::CopyText(field, size, text);
}

// ---- records ---------------------------------------------------------------

SimpleJob::SimpleJob() : nrCJob2010(), xmlWrapper(static_cast<nrCJob2010&>(*this)) {}

SimpleJob::SimpleJob(const char* name, const char* user, const char* host, const char* hostUuid) : SimpleJob()
{
    SetName(name);
    copyToField(m_Job.User, sizeof m_Job.User, user);
    copyToField(m_Job.Computer, sizeof m_Job.Computer, host);
    copyToField(VennicClientHostUUID, sizeof VennicClientHostUUID, hostUuid);
    SetPlugin("empty", 0);
    SetFlag(NRJOB_SUSPENDED | NRJOB_ALLSERVERS);
}

SimpleJob::~SimpleJob() = default;

CompleteJob::CompleteJob()
{
    InitPluginData();
}

CompleteJob::~CompleteJob()
{
    ClosePluginData();
}

void CompleteJob::InitPluginData()
{
    if (!m_pTasks)
        m_pTasks = std::make_unique<nrTaskManager>();
}

void CompleteJob::ClosePluginData()
{
    m_pTasks.reset();
}

nrTaskManager& CompleteJob::taskTable()
{
    return *m_pTasks;
}

SimpleServer::~SimpleServer() = default;

ServerGroups::ServerGroups(ManagerApi& api)
{
    if (!api.GetServerGroups(groups_))
        refuseWithLastError(api);
}

std::string ServerGroups::nodeIdToServerGroupName(const char* nodeId)
{
    // Every SERVERGROUP id is "/servergroups" and at least one more
    // character; anything else names no group.
    if (!nodeId || std::strncmp(nodeId, serverGroupListNodeId, serverGroupListNodeIdLen) != 0 ||
        std::strlen(nodeId) <= serverGroupListNodeIdLen)
        refuse(nrVennicMsg::UnknownServerGroupStr);
    std::string name = nodeId + serverGroupListNodeIdLen + 1;
    if (!groups_.HasServerGroup(name.c_str()))
        refuse(nrVennicMsg::UnknownServerGroupStr);
    return name;
}

// ---- loaders ---------------------------------------------------------------

namespace {

// Runs `get` (one fetch of the job) until it succeeds or the job is no
// longer a recent creation; refuses with the manager's last error.
template <class Get>
void fetchWhileRecent(ManagerApi& api, const char* nodeId, nrCJob& job, const JobCreations* recent, Get get)
{
    const unsigned int handle = jobHandleFromNodeId(nodeId);
    // A fetched job must not send its setters' changes on its own: the
    // request commits the whole record when the stream text was accepted.
    struct Detach {
        nrCJob& job;
        ~Detach() { job.SetApi(nullptr); }
    } detach{job};
    if (get(handle))
        return;
    // Looked for again until the job's creation is no longer recent.
    while (recent && recent->createdWithin(handle, kRecentCreation)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kFetchWaitMs));
        if (get(handle))
            return;
    }
    refuseWithLastError(api);
}

}  // namespace

void fetchJob(ManagerApi& api, const char* nodeId, SimpleJob& job, const JobCreations* recent, bool withDetails)
{
    fetchWhileRecent(api, nodeId, job, recent,
                     [&](unsigned int handle) { return api.GetJobRecord(handle, job, withDetails); });
}

void fetchJob(ManagerApi& api, const char* nodeId, CompleteJob& job, const JobCreations* recent)
{
    fetchWhileRecent(api, nodeId, job, recent, [&](unsigned int handle) { return api.GetJob(handle, job); });
}

void fetchServer(ManagerApi& api, const char* name, nrCServer& record, bool preferAbsent)
{
    nrCServerList list;
    if (!api.GetServerList(list))
        refuseWithLastError(api);
    int present = -1;
    int absent = -1;
    int chosen = -1;
    for (int i = 0; i < list.Count(); ++i) {
        const tag_QvlSrvList& row = list[i];
        if (std::strncmp(row.Name, name ? name : "", sizeof row.Name) != 0 ||
            std::strlen(name ? name : "") >= sizeof row.Name)
            continue;
        const bool isAbsent = row.State == 0;
        if (isAbsent) {
            absent = i;
            if (preferAbsent) {
                chosen = i;
                break;
            }
        } else {
            if (present < 0 || preferAbsent)
                present = i;
            if (!preferAbsent) {
                chosen = i;
                break;
            }
        }
    }
    if (chosen < 0)
        chosen = preferAbsent ? present : absent;
    if (chosen < 0)
        refuse(nrVennicMsg::ServerNotFound);
    if (!api.GetServer(list[chosen].Handle, record))
        refuse(nrVennicMsg::ServerNotFound);
}

}  // namespace nrVennic
