// nr_plugmgr.h: the library's plug-in manager and its module collection.
//
// Plug-ins live in modules. A module offers a number of plug-in objects,
// each described by an NRAPI_DESCRIPTOR, and makes and destroys instances of
// them. The plug-in manager keeps its modules in a collection and numbers
// the objects over all modules (module 0's objects first, then module 1's,
// ...). The folder scan of Init finds one kind of module: the adapter module
// (nr_api_adp.h), which stands for every adapter program found; a module can
// also be loaded from a shared object (nr_apiPluginCollection::LoadPlugin),
// which the scan does not do.
//
// Thread contract: set up by one thread (SetServerType, then Init, which
// blocks while the adapters answer GetInfo); afterwards its operations only
// read the collection and may be called under the owner's lock. Instances are
// destroyed before the manager.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "nr_module_info.h"
#include "nr_plugin.h"

class g_FindFile;
class g_DynaLib;
class nrCModuleInfoList;
class nrAdapterModule;

// One plug-in module: its description and its objects.
class nrPlugModule {
public:
    nrPlugModule();
    virtual ~nrPlugModule();
    nrPlugModule(const nrPlugModule&) = delete;
    nrPlugModule& operator=(const nrPlugModule&) = delete;

    const tag_nrModuleInfo& Info() const { return m_Info; }
    // Number of plug-in objects of the module.
    virtual int Objects() = 0;
    // The descriptor of an object; null outside 0 .. Objects() - 1.
    virtual const NRAPI_DESCRIPTOR* Descriptor(int object) = 0;
    // A new instance of an object (its descriptor is loaded by the caller);
    // null on failure or outside the range.
    virtual nrPlugin* Create(int object) = 0;
    // Destroys an instance made by Create; null is ignored.
    virtual void Destroy(nrPlugin* plugin) = 0;

protected:
    tag_nrModuleInfo m_Info;
};

// The modules of one plug-in manager.
class nr_apiPluginCollection {
public:
    explicit nr_apiPluginCollection(nrPluginManager* owner);
    ~nr_apiPluginCollection();
    nr_apiPluginCollection(const nr_apiPluginCollection&) = delete;
    nr_apiPluginCollection& operator=(const nr_apiPluginCollection&) = delete;

    int Count() const { return static_cast<int>(m_Modules.size()); }
    // Null outside the range.
    nrPlugModule* Module(int index) const;

    // Registers the scan's current match as an adapter of this collection's
    // adapter module; the module joins the collection with its first adapter.
    // True when the adapter was registered.
    bool LoadAdapterPlugin(g_FindFile& match);
    // The same for a path and its file name (the scan's two texts).
    bool LoadAdapterPlugin(const char* fullPath, const char* fileName);
    // Loads a module from a shared object that exports nrapi_Descriptor,
    // nrapi_Objects, nrapi_CreateInstance, nrapi_DestroyInstance and,
    // optionally, nrapi_GetModuleInfo. False when it cannot be used; true
    // otherwise (also when it was passed over as a duplicate or as too old).
    bool LoadPlugin(const char* path, nrSystemPath* systemPath, bool* olderLibrary);
    // True when some object of some module has the same name, description
    // and version.
    bool FindPlugin(const NRAPI_DESCRIPTOR* descriptor) const;
    // A new instance of object `object` of module `module`, loaded with the
    // object's descriptor (module and object index set); null when either
    // index is out of range or the module cannot make it.
    nrPlugin* CreateInstance(int module, int object);
    // The first object of that name (any version); its module index into
    // *module when asked for; null when none.
    nrPlugin* CreateInstance(const char* name, int* module);
    // Hands the instance to its module; nothing for a null pointer. An object
    // whose module index names no module is not one of ours: it is deleted.
    void DestroyInstance(int module, nrPlugin* plugin);

    // The adapter module, also before its first adapter (then not in the
    // collection).
    nrAdapterModule& Adapters() { return *m_pAdapters; }

private:
    nrPluginManager* m_pOwner;  // not owned
    std::vector<std::unique_ptr<nrPlugModule>> m_Modules;
    std::unique_ptr<nrAdapterModule> m_Unlisted;  // the adapter module before its first adapter
    nrAdapterModule* m_pAdapters;                 // the adapter module, listed or not
};

class nrPlugMgrImp : public nrPluginManager {
public:
    nrPlugMgrImp();
    ~nrPlugMgrImp() override;
    nrPlugMgrImp(const nrPlugMgrImp&) = delete;
    nrPlugMgrImp& operator=(const nrPlugMgrImp&) = delete;

    using nrPluginManager::CreateInstance;

    // Records the system path object and scans its folders (see
    // nrPluginManager::Init); false for a null one.
    bool Init(nrSystemPath* path) override;
    int Enum(int index, NRAPI_DESCRIPTOR* out) override;
    int Count() override;
    nrPlugin* CreateInstance(nrXml& job) override;
    nrPlugin* CreateInstance(const char* jobFile) override;
    nrPlugin* CreateInstance(NRAPI_DESCRIPTOR* descriptor) override;
    nrPlugin* CreateInstance(const char* name, unsigned int version) override;
    void DestroyInstance(nrPlugin* plugin) override;
    void SetServerType(int instance) override;

    // The module information of the module holding object `index` (global
    // numbering); null outside the range.
    tag_nrModuleInfo* GetModuleInfo(int index);
    // Appends every module's information, in module order.
    void GetModules(nrCModuleInfoList& list);

    // Loads a module from a shared object into the collection, with this
    // manager's system path and older-library flag (see
    // nr_apiPluginCollection::LoadPlugin). The folder scan does not do this.
    bool LoadModule(const char* path);
    bool UsesOlderLibrary() const { return m_OlderLibrary; }

    int ServerType() const { return m_ServerType; }
    nrSystemPath* SystemPath() const { return m_pPath; }
    nr_apiPluginCollection& Collection() { return m_Collection; }
    // The instance's adapter folder: the root folder, "Adapters" and, for an
    // instance above 0, "-N"; with a trailing slash. Empty before Init.
    std::string AdapterDir() const;

private:
    // Scans one folder pattern: every match that is no folder goes to fn.
    template <class Fn>
    void Scan(const std::string& pattern, Fn fn);

    nr_apiPluginCollection m_Collection;
    nrSystemPath* m_pPath;  // not owned
    bool m_OlderLibrary;    // a module of plug-in version 200 to 299 was loaded
    int m_ServerType;
};
