// nr_api_client.cpp: the client entry objects nrCClient, nrCClient22 and
// nrCClient23.
#include "nr_client.h"

#include "nr_api_log.h"
#include "nr_manager_api.h"
#include "nr_monitor.h"
#include "nr_path.h"
#include "nr_plugin.h"

// ---- nrCClient ------------------------------------------------------------------

nrCClient::nrCClient() : SystemPath(nullptr), PluginManager(nullptr), ManagerApi(nullptr) {}

nrCClient::~nrCClient()
{
    // The API first, so its update listener has stopped before anything else
    // goes; the plug-in manager before the system path it was bound to.
    if (ManagerApi) {
        // A derived class clears ManagerApi in its own destructor, which runs earlier, so this
        // block acts only on an API object the base class still owns.
        DisconnectApi(ManagerApi);
        nrDestroyManagerApi(ManagerApi);
        ManagerApi = nullptr;
    }
    nrDestroyPluginManager(PluginManager);
    PluginManager = nullptr;
    nrDestroySystemPath(SystemPath);
    SystemPath = nullptr;
    ConfigPath.Resize(0);
}

void nrCClient::DisconnectApi(nrManagerApi* api)
{
    if (api && api->IsConnected())
        api->Disconnect(false);
}

// The order matters: the system path supplies the configuration directory and is handed to the
// plug-in manager. On failure, whatever was already created stays in the members for the
// destructor to release.
bool nrCClient::Initialize(nrApiCallBack* callback)
{
    SystemPath = nrCreateSystemPath();
    if (!SystemPath) {
        nrSysLog::GlobalLog(1, "Unable to create the system path.");
        return false;
    }
    if (!SystemPath->Init(NRPATH_OTHER, 0)) {
        nrSysLog::GlobalLog(1, "Unable to initialize Quorvel.");
        return false;
    }
    ConfigPath = SystemPath->NetDir();
    ConfigPath += NR_SYSCFG_FILENAME;

    PluginManager = nrCreatePluginManager();
    if (!PluginManager) {
        nrSysLog::GlobalLog(1, "Unable to initialize Quorvel Plugin Manager.");
        return false;
    }
    PluginManager->Init(SystemPath);   // a failed scan does not stop the client

    ManagerApi = nrCreateManagerApi();
    if (!ManagerApi) {
        nrSysLog::GlobalLog(1, "Unable to initialize the Quorvel manager.");
        return false;
    }
    ManagerApi->SetCallBack(callback);
    return true;
}

// ---- nrCClient22 ----------------------------------------------------------------

nrCClient22::nrCClient22() : ManagerApi22(nullptr), Monitor22(nullptr) {}

nrCClient22::~nrCClient22()
{
    // Destroying the API stops its update listener, so the monitor is
    // deleted only once no update can reach it.
    if (ManagerApi22) {
        DisconnectApi(ManagerApi22);
        nrDestroyManagerApi22(ManagerApi22);
        ManagerApi22 = nullptr;
    }
    delete Monitor22;
    Monitor22 = nullptr;
    // This pointer named the object just destroyed. The base destructor runs next and would
    // destroy it a second time if it were left set.
    ManagerApi = nullptr;
}

bool nrCClient22::Initialize(nrApiCallBack* callback)
{
    if (!nrCClient::Initialize(callback))
        return false;
    // The base step made a plain API object; only that is replaced, and the system path and
    // plug-in manager are kept. The pointer is cleared at once so that a failure below leaves
    // nothing stale for the destructor.
    nrDestroyManagerApi(ManagerApi);
    ManagerApi = nullptr;

    ManagerApi22 = nrCreateManagerApi22();
    if (!ManagerApi22) {
        nrSysLog::GlobalLog(1, "Unable to initialize the Quorvel 2.2 Manager API.");
        return false;
    }
    // The monitor needs the API object and the API needs the monitor as its callback, so the API
    // is created first and connected afterwards. The client's callback goes to the monitor and is
    // not set on this API directly.
    Monitor22 = new nrCMonitorImp(ManagerApi22, PluginManager, callback);
    ManagerApi22->SetCallBack(static_cast<nrApiCallBack*>(Monitor22));
    ManagerApi = ManagerApi22;
    return true;
}

// ---- nrCClient23 ----------------------------------------------------------------

nrCClient23::nrCClient23() : ManagerApi23(nullptr), Monitor(nullptr) {}

nrCClient23::~nrCClient23()
{
    if (ManagerApi23) {
        DisconnectApi(ManagerApi23);
        nrDestroyManagerApi23(ManagerApi23);
        ManagerApi23 = nullptr;
    }
    delete Monitor;
    Monitor = nullptr;
    ManagerApi = nullptr;
    // Both base pointers are aliases of the 2.3 object. Left set, this one would make the
    // nrCClient22 destructor destroy it again; Monitor22 is never set on this path, so its delete
    // there does nothing.
    ManagerApi22 = nullptr;
}

bool nrCClient23::Initialize(nrApiCallBack* callback)
{
    // Calls the root class, not nrCClient22, so no 2.2 API object or second monitor is created.
    if (!nrCClient::Initialize(callback))
        return false;
    nrDestroyManagerApi(ManagerApi);
    ManagerApi = nullptr;
    ManagerApi22 = nullptr;

    ManagerApi23 = nrCreateManagerApi23();
    if (!ManagerApi23) {
        nrSysLog::GlobalLog(1, "Unable to initialize the Quorvel 2.3 Manager API.");
        return false;
    }
    Monitor = new nrCMonitorImp(ManagerApi23, PluginManager, callback);
    ManagerApi23->SetCallBack(static_cast<nrApiCallBack*>(Monitor));
    ManagerApi = ManagerApi23;
    // Code that works through either older pointer reaches the same 2.3 object.
    ManagerApi22 = ManagerApi23;
    return true;
}
