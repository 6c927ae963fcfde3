// nr_client.h: the client entry objects. One object sets up the client side
// of the queue library in one call: the system paths, the plug-in manager,
// the manager API and, from nrCClient22 on, a monitor that keeps cached job
// and server tables current.
//
//   nrCClient23 client;
//   if (client.Initialize(&myCallback) &&
//       client.ManagerApi->Connect(port, nullptr, nullptr, host, true) &&
//       client.Monitor->InitMonitor()) { ... }
//   // the destructor disconnects and releases everything
//
// nrCClient is also a system configuration document (general, timer and log
// settings); ConfigPath names its file once Initialize has run (it is not
// read there).
//
// Ownership: every object is released exactly once, by the class that made
// it. In nrCClient22 and nrCClient23, ManagerApi (and in nrCClient23 also
// ManagerApi22) point at the API object that the derived class owns; only one
// API object exists.
//
// Thread contract: the entry objects take no locks. Initialize and the
// destructor run on the owner's thread, with no other thread using the
// object. Once connected, the API's update listener calls the monitor (and
// through it the caller's callback) on its own thread; the destructor stops
// the listener before it deletes the monitor, so no update reaches a deleted
// monitor.
#pragma once

#include "nr_syscfg.h"
#include "qv_string.h"

class nrSystemPath;
class nrPluginManager;
class nrManagerApi;
class nrManagerApi22;
class nrManagerApi23;
class nrApiCallBack;
class nrCMonitorImp;

class nrCClient : public nrXmlSystemCfg {
public:
    nrCClient();
    ~nrCClient() override;
    nrCClient(const nrCClient&) = delete;
    nrCClient& operator=(const nrCClient&) = delete;

    // Creates the system path (client mode), the plug-in manager and the
    // manager API, and gives the API the callback. False at the first step
    // that fails (logged at level 1); what was made stays until destruction.
    virtual bool Initialize(nrApiCallBack* callback);

    QVString::CStr ConfigPath;       // NetDir + "quorvel.xml"
    nrSystemPath* SystemPath;        // owned
    nrPluginManager* PluginManager;  // owned
    nrManagerApi* ManagerApi;        // owned by nrCClient only

protected:
    // Disconnects the API when it is connected (sending "exit"); the update
    // listener stops with it or with the API's destruction.
    static void DisconnectApi(nrManagerApi* api);
};

class nrCClient22 : public nrCClient {
public:
    nrCClient22();
    ~nrCClient22() override;

    // nrCClient's steps, then the 2.2 API in place of the plain one and a
    // monitor as the API's callback, which passes every event on to
    // `callback`.
    bool Initialize(nrApiCallBack* callback) override;

    nrManagerApi22* ManagerApi22;    // owned by nrCClient22 only
    nrCMonitorImp* Monitor22;        // owned; null in an nrCClient23
};

class nrCClient23 : public nrCClient22 {
public:
    nrCClient23();
    ~nrCClient23() override;

    // As nrCClient22, with the 2.3 API.
    bool Initialize(nrApiCallBack* callback) override;

    nrManagerApi23* ManagerApi23;    // owned
    nrCMonitorImp* Monitor;          // owned
};
