// The plug-in entries of a server record: descriptors with the plug-in
// objects and server handlers made for them.
#include <cstdio>
#include <cstring>
#include <string>

#include "nr_api_log.h"
#include "nr_server.h"

// Keeps one entry per plug-in descriptor and, where the manager can supply them, the plug-in
// object and server handler made for it. AddPlugin creates the pair, the lookups find an entry by
// name and version, and Reset gives both objects back through the parties that made them. The
// manager must therefore outlive the collection, whose destructor calls Reset.
nrPlugCollection::nrPlugCollection(nrPluginManager* manager) : m_pManager(manager)
{
    m_Entries.reserve(10);
}

nrPlugCollection::~nrPlugCollection()
{
    Reset();
}

NRAPI_PLUGLIST* nrPlugCollection::Entry(int i)
{
    if (i < 0 || i >= Count()) return nullptr;
    // The pointer goes into the vector's storage: Reset, or an AddPlugin that makes the vector
    // grow, invalidates it.
    return &m_Entries[static_cast<size_t>(i)];
}

void nrPlugCollection::AddPlugin(const NRAPI_DESCRIPTOR& descriptor)
{
    // Not finding the descriptor is the normal case here, so the search is
    // not logged as a failed one.
    for (const NRAPI_PLUGLIST& e : m_Entries)
        if (nrDescriptorMatches(e.Descriptor, descriptor.Name, descriptor.Version)) return;

    // The descriptor is stored even when no plug-in can be made; both pointers then stay null.
    NRAPI_PLUGLIST entry{descriptor, nullptr, nullptr};
    if (m_pManager) {
        // CreateInstance takes a non-const descriptor, so it gets a copy.
        NRAPI_DESCRIPTOR request = descriptor;
        if (nrPlugin* plugin = m_pManager->CreateInstance(&request)) {
            if (nrCSrvPlug* handler = plugin->CreateServerPlugHandler()) {
                handler->Init();
                entry.Plugin = plugin;
                entry.Handler = handler;
            } else {
                // A plug-in without a server handler is returned at once, so an entry has both
                // objects or neither.
                m_pManager->DestroyInstance(plugin);
            }
        }
    }
    m_Entries.push_back(entry);
}

int nrPlugCollection::FindPlugin(const char* name, unsigned int version)
{
    if (!name || !*name) return -1;
    for (int i = 0; i < Count(); ++i)
        if (nrDescriptorMatches(m_Entries[static_cast<size_t>(i)].Descriptor, name, version))
            return i;

    // Say what was there, for whoever follows plug-in problems in the log.
    char piece[256];
    // The precision limits keep a long name from crowding the version out of the 256-byte piece.
    std::snprintf(piece, sizeof piece, "Looking for %.200s version %d.  Found", name,
                  static_cast<int>(version));
    std::string text = piece;
    for (const NRAPI_PLUGLIST& e : m_Entries) {
        std::snprintf(piece, sizeof piece, ": \"%.200s\" version %d", e.Descriptor.Name,
                      static_cast<int>(e.Descriptor.Version));
        text += piece;
    }
    nrSysLog::GlobalLog(NRLOG_DEBUGEX, "%.1000s.", text.c_str());
    return -1;
}

int nrPlugCollection::FindPlugin(const NRAPI_DESCRIPTOR& descriptor)
{
    return FindPlugin(descriptor.Name, descriptor.Version);
}

nrCSrvPlug* nrPlugCollection::PlugHandler(const char* name, unsigned int version)
{
    // A failed search gives -1, which Entry turns into null.
    NRAPI_PLUGLIST* e = Entry(FindPlugin(name, version));
    return e ? e->Handler : nullptr;
}

void nrPlugCollection::Reset()
{
    if (m_pManager) {
        for (NRAPI_PLUGLIST& e : m_Entries) {
            if (!e.Plugin) continue;
            // The handler goes first, because its plug-in object is what destroys it.
            if (e.Handler) e.Plugin->DestroyServerPlugHandler(e.Handler);
            m_pManager->DestroyInstance(e.Plugin);
            e.Handler = nullptr;
            e.Plugin = nullptr;
        }
    }
    m_Entries.clear();
}
