// The plug-in manager: the folder scan that registers adapters, the global
// numbering of plug-in objects over the modules, and making instances by
// name and version or for a job.
#include "nr_plugmgr.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "g_util.h"
#include "nr_api.h"
#include "nr_api_adp.h"
#include "nr_api_log.h"
#include "nr_job.h"
#include "nr_lists.h"
#include "nr_path.h"

// Finds plug-in modules and gives out their objects under one running number. Init walks the
// system path's folders and then the instance's adapter folder, handing adapter matches to
// m_Collection, which the other methods read. The CreateInstance overloads narrow a job file to a
// document, a document to a name and version, and these to a module and object index that the
// collection turns into an instance. SetServerType has to come before Init, because the adapter
// folder's name depends on it.
nrPlugMgrImp::nrPlugMgrImp() : m_Collection(this), m_pPath(nullptr), m_OlderLibrary(false), m_ServerType(0)
{
}

nrPlugMgrImp::~nrPlugMgrImp()
{
    // Releases this manager's use of the older library edition; the bridge
    // keeps its count from going below zero.
    if (m_OlderLibrary) nrClose2xDLL();
}

template <class Fn>
void nrPlugMgrImp::Scan(const std::string& pattern, Fn fn)
{
    // fn receives the scan object itself, standing on the current match, so it must not advance
    // it.
    g_FindFile scan;
    for (bool more = scan.FindFirst(pattern.c_str()); more; more = scan.FindNext()) {
        if (scan.IsDir()) continue;
        fn(scan);
    }
}

bool nrPlugMgrImp::Init(nrSystemPath* path)
{
    if (!path) return false;
    // Has to be set before AdapterDir is called below, which gives an empty string without it.
    m_pPath = path;

    for (int i = 0;; ++i) {
        const char* folder = path->PlugPath(i);
        if (!folder) break;
        std::string dir = folder;
        if (dir.empty() || (dir.back() != '/' && dir.back() != '\\')) dir += '/';

        std::string pattern = dir + "*.task";
        nrSysLog::GlobalLog(NRLOG_DEBUG, "Looking for plugins in %s.", pattern.c_str());
        Scan(pattern, [](g_FindFile& match) {
            nrSysLog::GlobalLog(NRLOG_WARNING, "Obsolete plugin %s found. Not loaded.", match.FullFileName());
        });

        pattern = dir + "*.adp.exe";
        nrSysLog::GlobalLog(NRLOG_DEBUG, "Looking for Adapters in %s.", pattern.c_str());
        Scan(pattern, [this](g_FindFile& match) { m_Collection.LoadAdapterPlugin(match); });
    }

    // Scanned after the plug-in folders, so adapters found in those are registered first.
    std::string pattern = AdapterDir() + "*";
    nrSysLog::GlobalLog(NRLOG_DEBUG, "Looking for Adapters in %s.", pattern.c_str());
    Scan(pattern, [this](g_FindFile& match) { m_Collection.LoadAdapterPlugin(match); });
    return true;
}

int nrPlugMgrImp::Count()
{
    int count = 0;
    for (int m = 0; m < m_Collection.Count(); ++m) count += m_Collection.Module(m)->Objects();
    return count;
}

int nrPlugMgrImp::Enum(int index, NRAPI_DESCRIPTOR* out)
{
    if (index < 0 || !out) return -1;
    int first = 0;
    for (int m = 0; m < m_Collection.Count(); ++m) {
        nrPlugModule* module = m_Collection.Module(m);
        int objects = module->Objects();
        // With modules of 2 and 3 objects, index 3 fails 3 < 2, first becomes 2, and 3 < 5 then
        // picks object 1 of module 1.
        if (index < first + objects) {
            const NRAPI_DESCRIPTOR* d = module->Descriptor(index - first);
            if (!d) return -1;
            *out = *d;
            // The result is the next index to ask for, so a caller can loop from 0 until it gets
            // -1.
            return index + 1;
        }
        first += objects;
    }
    return -1;
}

tag_nrModuleInfo* nrPlugMgrImp::GetModuleInfo(int index)
{
    if (index < 0) return nullptr;
    int first = 0;
    for (int m = 0; m < m_Collection.Count(); ++m) {
        nrPlugModule* module = m_Collection.Module(m);
        first += module->Objects();
        // Here first already counts this module's objects, so a module without objects is never
        // chosen.
        if (index < first) return const_cast<tag_nrModuleInfo*>(&module->Info());
    }
    return nullptr;
}

void nrPlugMgrImp::GetModules(nrCModuleInfoList& list)
{
    for (int m = 0; m < m_Collection.Count(); ++m) {
        tag_nrModuleInfo info = m_Collection.Module(m)->Info();
        list.Add(&info, 1);
    }
}

nrPlugin* nrPlugMgrImp::CreateInstance(NRAPI_DESCRIPTOR* descriptor)
{
    if (!descriptor || !descriptor->Name[0]) return nullptr;
    return CreateInstance(descriptor->Name, descriptor->Version);
}

nrPlugin* nrPlugMgrImp::CreateInstance(const char* name, unsigned int version)
{
    if (!name || !*name) return nullptr;
    for (int m = 0; m < m_Collection.Count(); ++m) {
        nrPlugModule* module = m_Collection.Module(m);
        int objects = module->Objects();
        for (int o = 0; o < objects; ++o) {
            const NRAPI_DESCRIPTOR* d = module->Descriptor(o);
            // The first match in global order wins when several modules offer the same object.
            if (d && nrDescriptorMatches(*d, name, version)) return m_Collection.CreateInstance(m, o);
        }
    }
    return nullptr;
}

nrPlugin* nrPlugMgrImp::CreateInstance(nrXml& document)
{
    nrCJob job(document);
    if (!job.Load()) return nullptr;
    const char* name = job.PluginName();
    if (!name || !*name) return nullptr;
    // The name comes from the local job, which therefore has to live until this call returns.
    return CreateInstance(name, job.PluginVersion());
}

nrPlugin* nrPlugMgrImp::CreateInstance(const char* jobFile)
{
    if (!jobFile || !*jobFile) return nullptr;
    nrXml document;
    bool read = document.OpenRead(jobFile);
    // Closed after a failed read too, which is why the result is kept in a variable first.
    document.Close();
    if (!read) return nullptr;
    return CreateInstance(document);
}

void nrPlugMgrImp::DestroyInstance(nrPlugin* plugin)
{
    if (!plugin) return;
    // The index was put into the descriptor by the collection's CreateInstance and leads back to
    // the module that made the object.
    m_Collection.DestroyInstance(plugin->Descriptor()->ModuleIndex, plugin);
}

bool nrPlugMgrImp::LoadModule(const char* path)
{
    return m_Collection.LoadPlugin(path, m_pPath, &m_OlderLibrary);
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
    // With the root folder /srv/q, instance 2 gives /srv/q/Adapters-2/ and instance 0 gives
    // /srv/q/Adapters/.
    if (m_ServerType > 0) {
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, "-%d", m_ServerType);
        dir += suffix;
    }
    dir += '/';
    return dir;
}

extern "C" nrPluginManager* nrCreatePluginManager()
{
    return new (std::nothrow) nrPlugMgrImp();
}

extern "C" void nrDestroyPluginManager(nrPluginManager* manager)
{
    delete manager;
}
