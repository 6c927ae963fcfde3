// The module collection of a plug-in manager: the adapter module, modules
// loaded from shared objects, and making and destroying instances of their
// objects.
#include <cstring>
#include <memory>
#include <new>

#include "g_dynalib.h"
#include "g_util.h"
#include "nr_api_adp.h"
#include "nr_api_log.h"
#include "nr_api_xml.h"
#include "nr_plugmgr.h"

// Keeps the modules of a plug-in manager and reaches their objects through one interface, whether
// a module is the built-in adapter module or a shared object. LoadAdapterPlugin and LoadPlugin
// append to m_Modules, and a module's position there is the index that CreateInstance writes into
// each instance's descriptor and DestroyInstance uses to find the maker again. Modules are only
// appended until the collection is destroyed, so these indices stay valid. Instances have to be
// gone before the collection, since destroying a module unloads the code they run.
nrPlugModule::nrPlugModule() : m_Info{}
{
}

nrPlugModule::~nrPlugModule() = default;

namespace {

// The entry points of a module in a shared object.
using DescriptorFn = NRAPI_DESCRIPTOR* (*)(int);
using ObjectsFn = int (*)();
using CreateFn = nrPlugin* (*)(int);
using DestroyFn = void (*)(nrPlugin*);
using ModuleInfoFn = void (*)(tag_nrModuleInfo*);

// A module loaded from a shared object; unloads it when destroyed.
class SharedModule : public nrPlugModule {
public:
    // Takes over the library; the four function pointers lead into it and are valid only while it
    // stays loaded.
    SharedModule(std::unique_ptr<g_DynaLib> library, DescriptorFn descriptor, ObjectsFn objects,
                 CreateFn create, DestroyFn destroy)
        : m_Library(std::move(library)), m_Descriptor(descriptor), m_Objects(objects), m_Create(create),
          m_Destroy(destroy)
    {
    }

    tag_nrModuleInfo& MutableInfo() { return m_Info; }

    int Objects() override
    {
        // Asked of the module on each call; a negative answer counts as no objects, so the range
        // checks below refuse every index.
        int n = m_Objects();
        return n < 0 ? 0 : n;
    }
    const NRAPI_DESCRIPTOR* Descriptor(int object) override
    {
        if (object < 0 || object >= Objects()) return nullptr;
        return m_Descriptor(object);
    }
    nrPlugin* Create(int object) override
    {
        if (object < 0 || object >= Objects()) return nullptr;
        return m_Create(object);
    }
    void Destroy(nrPlugin* plugin) override
    {
        if (plugin) m_Destroy(plugin);
    }

private:
    // Owned here so that the code behind the pointers below stays loaded as long as this object
    // lives.
    std::unique_ptr<g_DynaLib> m_Library;
    DescriptorFn m_Descriptor;
    ObjectsFn m_Objects;
    CreateFn m_Create;
    DestroyFn m_Destroy;
};

}  // namespace

// m_pAdapters is set from m_Unlisted and so relies on being declared after it. The pointer stays
// right when the module later moves into m_Modules, because only ownership moves, not the object.
nr_apiPluginCollection::nr_apiPluginCollection(nrPluginManager* owner)
    : m_pOwner(owner), m_Unlisted(new nrAdapterModule()), m_pAdapters(m_Unlisted.get())
{
}

// Modules go in order; each shared object is unloaded with its module.
nr_apiPluginCollection::~nr_apiPluginCollection()
{
    while (!m_Modules.empty()) m_Modules.erase(m_Modules.begin());
}

nrPlugModule* nr_apiPluginCollection::Module(int index) const
{
    if (index < 0 || index >= Count()) return nullptr;
    return m_Modules[static_cast<size_t>(index)].get();
}

bool nr_apiPluginCollection::LoadAdapterPlugin(g_FindFile& match)
{
    return LoadAdapterPlugin(match.FullFileName(), match.FileName());
}

bool nr_apiPluginCollection::LoadAdapterPlugin(const char* fullPath, const char* fileName)
{
    // A refused adapter changes nothing here, so an adapter module that never accepted one stays
    // out of the collection and its numbering. After the first success m_Unlisted is null and
    // later adapters only extend the listed module.
    if (!m_pAdapters->Add(fullPath, fileName)) return false;
    // The module joins the collection with its first adapter.
    if (m_Unlisted) m_Modules.push_back(std::move(m_Unlisted));
    return true;
}

bool nr_apiPluginCollection::FindPlugin(const NRAPI_DESCRIPTOR* wanted) const
{
    if (!wanted) return false;
    for (const auto& module : m_Modules) {
        int objects = module->Objects();
        for (int o = 0; o < objects; ++o) {
            const NRAPI_DESCRIPTOR* d = module->Descriptor(o);
            // All three have to agree; the same name with another version or description counts as
            // a different plug-in.
            if (d && d->Version == wanted->Version && std::strcmp(d->Name, wanted->Name) == 0 &&
                std::strcmp(d->Description, wanted->Description) == 0)
                return true;
        }
    }
    return false;
}

nrPlugin* nr_apiPluginCollection::CreateInstance(int module, int object)
{
    nrPlugModule* m = Module(module);
    if (!m) return nullptr;
    const NRAPI_DESCRIPTOR* d = m->Descriptor(object);
    if (!d) return nullptr;
    nrPlugin* plugin = m->Create(object);
    if (!plugin) return nullptr;
    // The module's descriptor is left untouched; the indices go into a copy. DestroyInstance of
    // the manager later reads ModuleIndex from the instance's descriptor to choose the module.
    NRAPI_DESCRIPTOR loaded = *d;
    loaded.ModuleIndex = module;
    loaded.ObjectIndex = object;
    plugin->Load(m_pOwner, &loaded);
    return plugin;
}

nrPlugin* nr_apiPluginCollection::CreateInstance(const char* name, int* moduleOut)
{
    if (!name || !*name) return nullptr;
    for (int m = 0; m < Count(); ++m) {
        nrPlugModule* module = Module(m);
        int objects = module->Objects();
        for (int o = 0; o < objects; ++o) {
            const NRAPI_DESCRIPTOR* d = module->Descriptor(o);
            if (!d || std::strcmp(d->Name, name) != 0) continue;
            // Set before the instance is made, so the caller gets the index even when making it
            // fails and the result is null.
            if (moduleOut) *moduleOut = m;
            return CreateInstance(m, o);
        }
    }
    return nullptr;
}

void nr_apiPluginCollection::DestroyInstance(int module, nrPlugin* plugin)
{
    if (!plugin) return;
    if (nrPlugModule* m = Module(module)) {
        m->Destroy(plugin);
        return;
    }
    // Not made by one of our modules (a default plug-in object handed back
    // to us): deleting it is all that can be done for it.
    delete plugin;
}

bool nr_apiPluginCollection::LoadPlugin(const char* path, nrSystemPath* systemPath, bool* olderLibrary)
{
    // The path goes into the module information whole or not at all.
    if (!path || !*path || std::strlen(path) >= sizeof(tag_nrModuleInfo::ModulePath)) return false;
    auto library = std::make_unique<g_DynaLib>();
    if (!library->Open(path)) {
        nrSysLog::GlobalLog(NRLOG_DEBUG, "Failed to open %s.", path);
        return false;
    }
    // The order matters: the casts below take symbols 0 to 3 by position. All four are required,
    // and leaving early drops the library with its unique_ptr.
    const char* const names[] = {"nrapi_Descriptor", "nrapi_Objects", "nrapi_CreateInstance",
                                 "nrapi_DestroyInstance"};
    void* symbols[4];
    for (int i = 0; i < 4; ++i) {
        symbols[i] = library->Symbol(names[i]);
        if (!symbols[i]) {
            nrSysLog::GlobalLog(NRLOG_DEBUG, "%s lacks the '%s' symbol.", path, names[i]);
            return false;
        }
    }
    auto descriptorFn = reinterpret_cast<DescriptorFn>(symbols[0]);
    auto objectsFn = reinterpret_cast<ObjectsFn>(symbols[1]);
    auto createFn = reinterpret_cast<CreateFn>(symbols[2]);
    auto destroyFn = reinterpret_cast<DestroyFn>(symbols[3]);
    // Optional, so a null pointer is accepted here and checked before the call further down.
    auto infoFn = reinterpret_cast<ModuleInfoFn>(library->Symbol("nrapi_GetModuleInfo"));

    int objects = objectsFn();
    const NRAPI_DESCRIPTOR* last = nullptr;
    for (int i = 0; i < objects; ++i) {
        const NRAPI_DESCRIPTOR* d = descriptorFn(i);
        if (!d) return false;
        // One object already known passes over the whole module, including its new objects. Only
        // modules already in the collection are compared, not the other objects of this one.
        if (FindPlugin(d)) {
            nrSysLog::GlobalLog(NRLOG_WARNING, "%s: Plug in already exists: %.255s.", path, d->Name);
            return true;
        }
        int version = static_cast<int>(d->Version);
        if (version < 200) {
            nrSysLog::GlobalLog(NRLOG_WARNING, "%s: %.255s is an incompatible plugin: %d.", path, d->Name,
                                version);
            return true;
        }
        // Versions 200 to 299 need a system path the first time. Once the flag is set, later
        // objects and modules of that range skip this check; without a flag to set, each object is
        // checked.
        if (version < 300 && !(olderLibrary && *olderLibrary)) {
            if (!systemPath) {
                nrSysLog::GlobalLog(NRLOG_ERROR, "The system path is not configured to process the plugin %s.",
                                    path);
                return true;
            }
            if (olderLibrary) *olderLibrary = true;
        }
        last = d;
    }

    // From here the module owns the library, and the local pointer is empty.
    auto module = std::make_unique<SharedModule>(std::move(library), descriptorFn, objectsFn, createFn, destroyFn);
    tag_nrModuleInfo& info = module->MutableInfo();
    info.Type = 4;
    if (last) {
        // Version 312 gives major 3 and minor 1; the last digit is dropped. The version is that of
        // the last object, while name and description below come from the first.
        info.VersionMajor = last->Version / 100;
        info.VersionMinor = (last->Version / 10) % 10;
    }
    if (objects > 0) {
        const NRAPI_DESCRIPTOR* first = descriptorFn(0);
        nrXml::CopyText(info.Name, sizeof info.Name, first ? first->Name : nullptr);
        nrXml::CopyText(info.Description, sizeof info.Description, first ? first->Description : nullptr);
    }
    nrXml::CopyText(info.ModulePath, sizeof info.ModulePath, path);
    nrXml::CopyText(info.Platform, sizeof info.Platform, "Linux");
    // Called after the defaults are filled in, so the module can replace any of them with its own
    // values.
    if (infoFn) infoFn(&info);
    m_Modules.push_back(std::move(module));
    return true;
}
