// VennicFrameServerAPI: the frame callbacks through which the frame server
// reaches the served program's frames and files. Every callback has a
// default; constructing an object makes it the process's instance.
#pragma once

#include <sys/types.h>

#include <string>

#include "VennicTypes.h"

// What the frame server knows about the peer of a whole-file transfer. The
// frame channel has no login: these facts come from the kernel, never from
// the peer. A socket-file peer's uid is the one SO_PEERCRED gives; a TCP
// peer is local when its address is one of this host's, and its uid is
// known only for a local peer whose live socket the kernel names. The user
// name is the uid's account name ("" when it has none).
struct VennicFramePeer {
    enum Road { TCP = 0, SOCKET_FILE = 1 };
    Road road = TCP;
    std::string address;  // numeric; "127.0.0.1" over the socket file
    bool local = false;   // the address is this host's
    bool uidKnown = false;
    uid_t uid = 0;
    std::string userName;
    bool push = false;  // true for "PushFile", false for "PullFile"
};

class VennicFrameServerAPI {
public:
    VennicFrameServerAPI();
    virtual ~VennicFrameServerAPI();
    VennicFrameServerAPI(const VennicFrameServerAPI&) = delete;
    VennicFrameServerAPI& operator=(const VennicFrameServerAPI&) = delete;

    static VennicFrameServerAPI* getInstance();

    // A byte array of size bytes (1 when size is below 1).
    virtual void* allocateBuffer(int size);
    virtual void freeBuffer(void* buffer);
    virtual void readFrame(const char* frameId, void* buffer, int size);
    // Without parameters the plain readFrame; with parameters not implemented.
    virtual void readFrame(const char* frameId, const void* params, int paramsSize, void* buffer, int size);
    virtual void writeFrame(const char* frameId, const void* data, int size);
    virtual void readStream(const char* streamId, void* buffer, int bufferSize, int start, int elementSize,
                            int* count);
    virtual VennicStr getFilePath(const char* name);
    // The path of a pushed or pulled file for this peer. The default asks
    // getFilePath(name); a server that decides per peer overrides this one
    // and raises (CoException or any standard exception) to refuse.
    virtual VennicStr getFilePath(const char* name, const VennicFramePeer& peer);
    virtual bool readAhead(const char* frameId, const void* params, int paramsSize, VennicServerInfo& redirectTo);
    virtual bool invalidateCache();
};
