// nr_netserver.h: the server core as the server program and job plug-ins
// see it.
//
// The server program creates the core with nrCreateNetworkServer, sets the
// instance number (nrXmlServerCfg::SetServerType), calls Initialize, then
// StartServer (which runs the accept loop in the calling thread until the
// server is closed), then CloseServer(true), and releases the core with
// nrDestroyNetworkServer.
//
// Job servers of the job's plug-in report back through the application
// callbacks (AppReady ... AppDown) and read the job's file paths (JobFile,
// ArchiveFile).
//
// Thread contract: Initialize, StartServer, CloseServer(true) and the
// destruction run in the program's main thread. CloseServer(false) may be
// called from any thread. A signal handler may call only
// nrSignalNetworkServerStop, which is async-signal-safe. The application
// callbacks come from the job server's own thread.
#pragma once

#include "g_packet_records.h"
#include "nr_api_log.h"
#include "nr_srvcfg.h"

class nrCSrvPlug;
class NetworkServer;

// Optional configuration callback of the server core: called after a
// successful load and after a successful save of the configuration; its
// result becomes the result of Load / Save.
class nrXmlSrvCfgCB {
public:
    virtual ~nrXmlSrvCfgCB() = default;
    virtual bool AfterLoad(NetworkServer* server) = 0;
    virtual bool AfterSave(NetworkServer* server) = 0;
};

// The server interface handed to job plug-ins. The configuration's
// operations come first (nrXmlServerCfg).
class NetworkServer : public nrXmlServerCfg {
public:
    NetworkServer() = default;
    ~NetworkServer() override;

    using nrXmlServerCfg::Initialize;
    // Sets the whole server up: the configuration's own Initialize (paths,
    // settings file, log, plug-in manager, server record), then the server
    // record's details. The callbacks may be null.
    virtual bool Initialize(const char* path, nrXmlSrvCfgCB* callback, nrSysLogCB* logCallback) = 0;
    // Opens the language resource library; null when it cannot be opened.
    virtual void* InitResource(bool flag) = 0;
    // Binds the datagram session and the listening socket, starts the main
    // loop and runs the accept loop in the calling thread until the server
    // is closed. Does nothing here.
    virtual void StartServer();
    // Stops the application and unregisters; final (true) also ends the
    // main loop and deletes the log. Does nothing here.
    virtual void CloseServer(bool final);

    // Application callbacks of the job server (do nothing here).
    virtual void AppReady();
    virtual void AppLoadError(const char* text);
    virtual void AppTaskCompleted();
    virtual void AppTaskError(const char* text);
    virtual void AppDown();
    // The server plug-in handler of the current job; null here.
    virtual nrCSrvPlug* SrvPlugHandler();
    // A plug-in message for the manager; does nothing here.
    virtual void PlugMessage(const tag_SIMPLEMESSAGE* message);
    // The current job's file and archive paths; null here.
    virtual char* JobFile();
    virtual char* ArchiveFile();
    // The current task block failed, and the job server knows what became
    // of each of its tasks: `ended` lists those that ended with status 0,
    // `failed` those that failed; the rest did not run. The server reports
    // the ended ones complete and the failure for the failed ones only. A
    // job server that cannot tell calls AppTaskError instead; this default
    // does the same.
    virtual void AppTaskFailed(const char* text, const tagTASKBLOCK* ended, const tagTASKBLOCK* failed)
    {
        (void)ended;
        (void)failed;
        AppTaskError(text);
    }
};

// The type the factory returns and the destroy export takes.
class NetworkServerImp : public NetworkServer {
public:
    NetworkServerImp() = default;
    ~NetworkServerImp() override;

    void StartServer() override;
    void CloseServer(bool final) override;
    // Asks the manager to clear this server's job; does nothing here.
    virtual void ClearServerJob();
};

extern "C" {
// Seeds the random generator and creates the server core; null on failure.
NetworkServerImp* nrCreateNetworkServer();
// Destroys the server core (null ignored).
void nrDestroyNetworkServer(NetworkServerImp* server);
// Async-signal-safe: asks a running StartServer to close (as
// CloseServer(false) does) and return. Only writes to the server's wake
// pipe; the accept loop does the work in the main thread. Null is ignored.
void nrSignalNetworkServerStop(NetworkServerImp* server);
}
