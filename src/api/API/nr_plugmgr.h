// nr_plugmgr.h: the library's plug-in manager.
//
// This edition of the plug-in manager loads no plug-ins: it binds to the
// installation's folders and keeps the server instance number (which picks
// the instance's adapter folder, "Adapters-N"), and every request for a
// plug-in object finds nothing (CreateInstance returns null, Count is 0).
// The server core extends it with the adapter scan and plug-in modules.
//
// Thread contract: set up by one thread (SetServerType, Init); afterwards
// its operations only read and may be called under the owner's lock.
#pragma once

#include <string>

#include "nr_plugin.h"

class nrPlugMgrImp : public nrPluginManager {
public:
    nrPlugMgrImp();
    ~nrPlugMgrImp() override;
    nrPlugMgrImp(const nrPlugMgrImp&) = delete;
    nrPlugMgrImp& operator=(const nrPlugMgrImp&) = delete;

    // Records the system path object; false for a null one.
    bool Init(nrSystemPath* path) override;
    // No plug-in is loaded: -1 for every index.
    int Enum(int index, NRAPI_DESCRIPTOR* out) override;
    int Count() override;
    // No plug-in is loaded: null for every request.
    nrPlugin* CreateInstance(NRAPI_DESCRIPTOR* descriptor) override;
    nrPlugin* CreateInstance(const char* name, unsigned int version) override;
    // Deletes the object; null is ignored.
    void DestroyInstance(nrPlugin* plugin) override;
    void SetServerType(int instance) override;

    int ServerType() const { return m_ServerType; }
    nrSystemPath* SystemPath() const { return m_pPath; }
    // The instance's adapter folder: the root folder, "Adapters" and, for an
    // instance above 0, "-N"; with a trailing slash. Empty before Init.
    std::string AdapterDir() const;

private:
    nrSystemPath* m_pPath;  // not owned
    int m_ServerType;
};
