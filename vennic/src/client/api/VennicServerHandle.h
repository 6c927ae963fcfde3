// VennicServerHandle: a program's handle on one media-access daemon, named by
// a server id. It reads the daemon's record, pings it, asks its node
// plug-in, registers node event handlers, answers path translations (each
// translation list fetched once and then served from the handle's copy) and
// hands node handles their way into the daemon's node tree. Every operation
// answers true, or false with the reason as the handle's last error: one
// text per handle, shared by all node handles working through it, never
// cleared by a success.
//
// Thread contract: one thread at a time per handle; abort() may come from
// another thread. getDefault() may be called from any thread.
#pragma once

#include "VennicTranslation.h"
#include "VennicTypes.h"

class VennicServerImp;
class VennicNodeHandle;

class VennicServerHandle {
public:
    explicit VennicServerHandle(const char* serverId);
    explicit VennicServerHandle(const VennicServerId& serverId);
    // Attaches the source first; the copy shares its connection and has a
    // last error and translation lists of its own.
    VennicServerHandle(const VennicServerHandle& other);
    VennicServerHandle& operator=(const VennicServerHandle&) = delete;
    virtual ~VennicServerHandle();

    // The process-wide handle for the empty server id; never deleted.
    static VennicServerHandle& getDefault();

    VennicServerImp* imp() const { return imp_; }

    bool getServerInfo(VennicServerInfo& info);
    bool getVersion(int& major, int& minor);
    bool getStorageId(VennicStr& id);
    bool getDisplayName(VennicStr& name);
    // Null when the record cannot be had.
    const char* getHostName();
    const char* getHostUUID();

    const VennicServerId& getServerId();
    const char* getServerIdStr();
    const char* lastError() const;
    bool isConnected() const;
    // Calls that reached the daemon's connection after its login (0 while
    // nothing of the caller's was sent).
    unsigned long callsSent() const;
    void abort(const char* reason);
    void disconnect();

    bool ping(unsigned int timeoutMs);
    bool queryNodePlugInVersion(int& major, int& minor);
    bool queryNodePlugInProduct(VennicStr& product);
    bool queryNodePlugInVendor(VennicStr& vendor);
    bool registerEventHandler(const VennicNodeId& node, VennicNodeEvent::Handler* handler);
    bool unregisterEventHandler(const VennicNodeId& node, VennicNodeEvent::Handler* handler);

    // Node tree entry points (VennicNodeHandle.cpp).
    bool getRootNode(VennicNodeHandle& node);
    // A path of display names ("/jobs", "jobs/", "//jobs"); "/" is the root.
    bool getNodeByPath(const char* path, VennicNodeHandle& node);

    // Path translation. A null source host stands for the daemon's display
    // name, a null destination host for its host name.
    bool translatePaths(const VennicStrList& srcPaths, VennicStrList& dstPaths, const char* srcHost,
                        const char* dstHost, int srcOs, int dstOs);
    bool translatePath(const VennicStr& srcPath, VennicStr& dstPath, const char* srcHost, const char* dstHost,
                       int srcOs, int dstOs);
    bool getNumTranslationGroups(int& count);
    bool getTranslationGroup(int index, VennicTranslationGroupInfo& group);
    bool getNumHostTranslations(int& count);
    bool getHostTranslation(int index, VennicHostTranslation& translation);
    bool getNumOsTypeTranslations(int& count);
    bool getOsTypeTranslation(int index, VennicOsTypeTranslation& translation);

    // Frame channel (VennicServerFrames.cpp). Pulls, pushes and stream
    // reads need a daemon of 2007.1; a daemon older than 2012.0.0 build
    // 5120 has no frame cache to invalidate (true, nothing sent).
    bool invalidateCache();
    bool pullFile(const char* remotePath, const char* localPath);
    bool pushFile(const char* remotePath, const char* localPath);
    bool readStream(const char* streamId, void* buffer, int bufferSize, int position, int elementSize, int* count);
    bool writeFrame(const char* frameId, const void* data, int size);
    // Fast acknowledgement from 2009.1 on; parameters go out from 2010.0 on.
    bool readFrame(const char* frameId, const void* params, unsigned int paramSize, char* buffer, int bufferSize,
                   const char* readAhead1, const char* readAhead2);
    bool readFrame(const char* frameId, char* buffer, int bufferSize, const char* readAhead1,
                   const char* readAhead2);

private:
    VennicServerImp* imp_;
};
