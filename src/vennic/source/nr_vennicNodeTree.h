// The queue's node tree: node types and ids, their classification, and the
// per-request records that turn a node id into a job, a server or the
// server groups fetched from the manager. Nothing is cached: every request
// asks the manager afresh.
//
//   "/" (Manager): "/servers", "/jobs", "/archive", "/servergroups"
//   "/jobs", "/archive": one node per job, id = handle in decimal
//   "/servers": one node per server, id = the server's name
//   "/servergroups": id = "/servergroups/" and the group's name
//
// Thread contract: free functions and per-request objects; any thread.
#pragma once

#include <cstdint>
#include <string>

#include "VennicTypes.h"
#include "nr_job.h"
#include "nr_server.h"
#include "nr_srvgroup.h"
#include "nr_vennicException.h"
#include "nr_vennicXmlWrapper.h"

class nrTaskManager;

namespace qvRights {
class JobCreations;
}

namespace nrVennic {

class ManagerApi;
using qvRights::JobCreations;

enum NodeType {
    NODE_MANAGER = 0,
    NODE_JOBLIST = 1,
    NODE_JOB = 2,
    NODE_SERVERLIST = 3,
    NODE_SERVER = 4,
    NODE_SERVERGROUPLIST = 5,
    NODE_SERVERGROUP = 6,
    NODE_JOBARCHIVE = 7,
};

extern const char* const serverGroupListNodeId;  // "/servergroups"
constexpr std::size_t serverGroupListNodeIdLen = 13;

// The type of a node id, from its form alone; refuses "Invalid node ID".
NodeType classifyNodeId(const char* nodeId);
const char* nodeTypeName(int type);
// Refuses "Unknown node type".
NodeType nodeTypeFromName(const char* name);
// The fixed display name of the list nodes ("Manager", "Jobs", ...).
const char* fixedDisplayName(NodeType type);

void jobNodeId(unsigned int handle, VennicStr& id);
std::string jobNodeId(unsigned int handle);
unsigned int jobHandleFromNodeId(const char* nodeId);
void serverGroupNodeId(const char* groupName, VennicStr& id);

// A job record that is also its own XML position, bound to its document.
class SimpleJob : public nrCJob2010, public xmlWrapper {
public:
    SimpleJob();
    // A new job for submission through the tree: name, user, computer and
    // client host UUID (each cut to its field), plug-in "empty" 0, suspended,
    // all servers.
    SimpleJob(const char* name, const char* user, const char* host, const char* hostUuid);
    ~SimpleJob() override;
};

// A job with its task table (and no application information).
class CompleteJob : public SimpleJob {
public:
    CompleteJob();
    ~CompleteJob() override;
    void InitPluginData() override;
    void ClosePluginData() override;
    // The task table (Tasks() is never null for a CompleteJob).
    nrTaskManager& taskTable();
};

class SimpleServer : public nrCServer {
public:
    SimpleServer() : nrCServer(nullptr) {}
    ~SimpleServer() override;
};

// The manager's server groups, fetched at construction (refused with the
// manager's last error).
class ServerGroups {
public:
    explicit ServerGroups(ManagerApi& api);
    nrCServerGroupCollection& collection() { return groups_; }
    // The group name of a "/servergroups/<name>" id; refuses "Unknown server
    // group" when the collection has no such group.
    std::string nodeIdToServerGroupName(const char* nodeId);

private:
    nrCServerGroupCollection groups_;
};

// Loads the job of a node id: a SimpleJob gets the job's record (no task
// rows, and its details only withDetails), so that reading it costs the
// same for a job of a million tasks as for one; a CompleteJob gets the
// whole job. A job this node server created in the last ten seconds (per
// `recent`) is retried every 100 ms for up to 2 s while the manager does not
// show it yet; any other failure refuses at once with the manager's last
// error.
void fetchJob(ManagerApi& api, const char* nodeId, SimpleJob& job, const JobCreations* recent = nullptr,
              bool withDetails = false);
void fetchJob(ManagerApi& api, const char* nodeId, CompleteJob& job, const JobCreations* recent = nullptr);

// Loads a server record by name: present servers first, or with
// preferAbsent absent ones first. Refuses "Server not found".
void fetchServer(ManagerApi& api, const char* name, nrCServer& record, bool preferAbsent);

// Copies a client's text into a fixed field of `size` bytes, cut to fit.
void copyToField(char* field, std::size_t size, const char* text);

}  // namespace nrVennic
