// VennicNodeServerAPI: the server side of the node remote calls. A concrete
// server derives it and implements the node operations; constructing an
// object makes it the process's node server instance. The class registers
// the thirty node methods on a server context; each handler reads the
// call's arguments, calls one node operation of the node interface on the
// instance and writes the reply. An operation reports failure either by
// answering false (the reply carries lastError) or by throwing (the reply
// carries the exception text).
//
// Thread contract: the handlers run on the server context's call worker
// (VennicServerContext::runOffLoop), one call at a time, never on its loop
// thread. The instance pointer is written only while the program starts
// and ends.
#pragma once

#include <list>
#include <vector>
#include <string>
#include <string_view>

#include "VennicNodeClientAPI.h"
#include "VennicTypes.h"

class VennicServerContext;
struct VennicClientDescription;

class VennicNodeServerAPI : public VennicNodeInterface {
public:
    VennicNodeServerAPI();
    ~VennicNodeServerAPI() override;
    VennicNodeServerAPI(const VennicNodeServerAPI&) = delete;
    VennicNodeServerAPI& operator=(const VennicNodeServerAPI&) = delete;

    static VennicNodeServerAPI* getInstance();

    // Registers the node methods on the context; must be called on the
    // instance.
    void attachToServerContext(VennicServerContext& context);

    // The node interface: the node server's own versions and the frame
    // operations the interface leaves to servers.
    bool createNode(const VennicNodeId& parent, const char* displayName, int nodeType, int extendedType,
                    const VennicClipFormat& format, VennicNodeId& newNode) override;
    bool renameNode(VennicNodeId& node, const char* newDisplayName) override;
    virtual bool allocateFrames(const VennicNodeId& node, int count, VennicClipFormat& format,
                                std::list<VennicFrameId>& frames) = 0;
    virtual bool getFrames(const VennicNodeId& node, std::list<VennicFrameId>& frames) = 0;
    virtual bool getFramePaths(const VennicNodeId& node, std::list<std::string>& paths) = 0;
    virtual bool setFramePaths(const VennicNodeId& node, const std::list<std::string>& paths,
                               VennicClipFormat& format) = 0;
    // The client-side forms of the frame operations, answered through the
    // server's own forms above.
    bool allocateFrames(const VennicNodeId& node, int count, const VennicClipFormat& format,
                        std::vector<VennicFrameId>& frames) override;
    bool getFrames(const VennicNodeId& node, std::vector<VennicFrameId>& frames) override;
    bool getFramePaths(const VennicNodeId& node, std::vector<std::string>& paths) override;
    bool setFramePaths(const VennicNodeId& node, const std::vector<std::string>& paths,
                       const VennicClipFormat& format) override;
    bool getNbReadAheads(const VennicNodeId& node, int& count) override;
    bool getStreamId(const VennicNodeId& node, VennicStr& id) override;
    // One piece of a metadata stream ("GetMetaDataPiece", see
    // VennicStreamPiece): fills the piece's data, next and version. By
    // default the whole stream is one piece.
    virtual bool getMetaDataPiece(const VennicNodeId& node, const char* streamName, const char* filter, int depth,
                                  VennicStreamPiece& piece);
    // "SetMetaData" of a text the call owns: the server may use `data` up
    // (free it once the text is taken in), so that a big stream is not
    // held twice. By default setMetaData of its text.
    virtual bool takeMetaData(const VennicNodeId& node, const char* streamName, std::string& data)
    {
        return setMetaData(node, streamName, data.c_str());
    }

    // Server-only questions of the daemon and the server context.
    virtual void startupHook() {}
    // About once a second, on the node calls' worker, while the daemon
    // serves.
    virtual void periodicHook() {}
    virtual void networkChangeHook() {}
    virtual bool getNodeTypeFromStr(const char* text, int& type);
    virtual void fillServerInfo(VennicServerInfo& info);
    virtual bool processPerConnection() { return false; }
    virtual bool acceptClient(const VennicClientDescription& client);
    virtual bool namesAreUtf8() { return false; }
    // See VennicServerAPI::runsLongCallsBeside, callRunsLong and
    // longCallWorkers.
    virtual bool runsLongCallsBeside() { return false; }
    virtual bool callRunsLong(const std::string&, std::string_view) { return false; }
    virtual int longCallWorkers() { return 1; }
};
