// nr_mgr_groups.cpp: the manager's server groups and their file
// "glsrvgroups.xml" in the network folder.
//
// ServerGroups is replaced and changed under ServerLock by the callers;
// GetServerGroup and IsServerInGroup take no lock (the scheduling code that
// calls them holds JobLock).

#include <string>

#include "nr_api.h"
#include "nr_mgr.h"
#include "nr_path.h"
#include "nr_srvgroup.h"

namespace {

std::string GroupsFile(TheNetworkManager& manager)
{
    nrSystemPath* path = manager.SystemPath();
    if (path == nullptr || path->NetDir() == nullptr) return std::string();
    return std::string(path->NetDir()) + XmlServerGroupFile;
}

}  // namespace

void TheNetworkManager::ReloadServerGroups()
{
    const std::string file = GroupsFile(*this);
    if (file.empty() || !gIsFile(file.c_str())) return;
    // The collection is replaced only by a file that was read whole; an
    // unreadable or malformed file leaves the groups as they were.
    try {
        if (!ServerGroups.Load(file.c_str())) {
            if (nrSysLog* log = SysLog()) log->Log(NRLOG_WARNING, 1520, file.c_str());
        }
    } catch (const nrApiError&) {
        if (nrSysLog* log = SysLog()) log->Log(NRLOG_WARNING, 1520, file.c_str());
    }
}

bool TheNetworkManager::SaveServerGroups(bool* replaced)
{
    if (replaced) *replaced = false;
    const std::string file = GroupsFile(*this);
    if (file.empty()) return false;
    return ServerGroups.Save(file.c_str(), replaced);
}

bool TheNetworkManager::GetServerGroup(const char* name, nrCServerGroup& group)
{
    if (name == nullptr) return false;
    return ServerGroups.GetServerGroup(name, group);
}

bool TheNetworkManager::IsServerInGroup(tag_GMAC server, const char* name)
{
    nrCServerGroup group;
    if (!GetServerGroup(name, group)) return true;
    return group.HasServer(server);
}
