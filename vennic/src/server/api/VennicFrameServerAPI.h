// VennicFrameServerAPI: the frame callbacks through which the frame server
// reaches the served program's frames and files. Every callback has a
// default; constructing an object makes it the process's instance.
#pragma once

#include "VennicTypes.h"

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
    virtual bool readAhead(const char* frameId, const void* params, int paramsSize, VennicServerInfo& redirectTo);
    virtual bool invalidateCache();
};
