// The plug-in manager without plug-in loading (see nr_plugmgr.h).
#include "nr_plugmgr.h"

#include <cstdio>
#include <new>

#include "nr_api.h"
#include "nr_path.h"

nrPlugMgrImp::nrPlugMgrImp() : m_pPath(nullptr), m_ServerType(0)
{
}

nrPlugMgrImp::~nrPlugMgrImp()
{
    // Releases this manager's use of the older library edition; the bridge
    // keeps its count from going below zero.
    nrClose2xDLL();
}

bool nrPlugMgrImp::Init(nrSystemPath* path)
{
    if (!path) return false;
    m_pPath = path;
    return true;
}

int nrPlugMgrImp::Enum(int, NRAPI_DESCRIPTOR*)
{
    return -1;
}

int nrPlugMgrImp::Count()
{
    return 0;
}

nrPlugin* nrPlugMgrImp::CreateInstance(NRAPI_DESCRIPTOR* descriptor)
{
    if (!descriptor || !descriptor->Name[0]) return nullptr;
    return CreateInstance(descriptor->Name, descriptor->Version);
}

nrPlugin* nrPlugMgrImp::CreateInstance(const char* name, unsigned int)
{
    if (!name || !*name) return nullptr;
    // No plug-in is loaded, so no descriptor can match.
    return nullptr;
}

void nrPlugMgrImp::DestroyInstance(nrPlugin* plugin)
{
    delete plugin;
}

void nrPlugMgrImp::SetServerType(int instance)
{
    m_ServerType = instance;
}

std::string nrPlugMgrImp::AdapterDir() const
{
    if (!m_pPath) return std::string();
    std::string dir = m_pPath->RootDir();
    if (!dir.empty() && dir.back() != '/') dir += '/';
    dir += "Adapters";
    if (m_ServerType > 0) {
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, "-%d", m_ServerType);
        dir += suffix;
    }
    dir += '/';
    return dir;
}

nrPluginManager* nrCreatePluginManager()
{
    return new (std::nothrow) nrPlugMgrImp();
}

void nrDestroyPluginManager(nrPluginManager* manager)
{
    delete manager;
}
