// VennicNodeServerAPI: the server side of the node remote calls. A concrete
// server derives it and implements the node operations; constructing an
// object makes it the process's node server instance. The class registers
// the thirty node methods on a server context; each handler reads the
// call's arguments, calls one node operation on the instance and writes the
// reply. An operation reports failure either by answering false (the reply
// carries lastError) or by throwing (the reply carries the exception text).
//
// Thread contract: the handlers run on the server context's loop thread,
// one call at a time. The instance pointer is written only while the
// program starts and ends.
#pragma once

#include <list>
#include <string>

#include "VennicTypes.h"

class VennicServerContext;
struct VennicClientDescription;

class VennicNodeServerAPI {
public:
    struct NodeInfo {
        std::string displayName;
        std::string id;
    };

    VennicNodeServerAPI();
    virtual ~VennicNodeServerAPI();
    VennicNodeServerAPI(const VennicNodeServerAPI&) = delete;
    VennicNodeServerAPI& operator=(const VennicNodeServerAPI&) = delete;

    static VennicNodeServerAPI* getInstance();

    // Registers the node methods on the context; must be called on the
    // instance.
    void attachToServerContext(VennicServerContext& context);

    // The node interface.
    virtual bool getRootNode(VennicNodeId& root) = 0;
    virtual bool getParentNode(const VennicNodeId& node, VennicNodeId& parent) = 0;
    virtual bool createNode(const VennicNodeId& parent, const char* displayName, int nodeType, int extendedType,
                            VennicClipFormat& format, VennicNodeId& newNode);
    virtual bool renameNode(VennicNodeId& node, const char* newDisplayName);
    virtual bool destroyNode(const VennicNodeId& node) = 0;
    virtual bool getChildren(const VennicNodeId& node, std::list<NodeInfo>& children) = 0;
    virtual bool getNodeType(const VennicNodeId& node, int& type, int& extendedType) = 0;
    virtual bool getNodeTypeStr(const VennicNodeId& node, std::string& text) = 0;
    virtual bool getDisplayName(const VennicNodeId& node, std::string& name) = 0;
    virtual bool allocateFrames(const VennicNodeId& node, int count, VennicClipFormat& format,
                                std::list<VennicFrameId>& frames) = 0;
    virtual bool getFrames(const VennicNodeId& node, std::list<VennicFrameId>& frames) = 0;
    virtual bool getFramePaths(const VennicNodeId& node, std::list<std::string>& paths) = 0;
    virtual bool setFramePaths(const VennicNodeId& node, const std::list<std::string>& paths,
                               VennicClipFormat& format) = 0;
    virtual bool getClipFormat(const VennicNodeId& node, VennicClipFormat& format) = 0;
    virtual bool getNbReadAheads(const VennicNodeId& node, int& count);
    virtual bool getMetaData(const VennicNodeId& node, const char* streamName, const char* filter, int depth,
                             std::string& data) = 0;
    virtual bool setMetaData(const VennicNodeId& node, const char* streamName, const char* data) = 0;
    virtual bool queryMetaDataSupport(const VennicNodeId& node, std::list<std::string>& streamNames) = 0;
    virtual bool getStreamId(const VennicNodeId& node, VennicStr& id);

    // Server-only questions of the daemon and the server context.
    virtual void startupHook() {}
    virtual void networkChangeHook() {}
    virtual bool getNodeTypeFromStr(const char* text, int& type);
    virtual void fillServerInfo(VennicServerInfo& info);
    virtual bool processPerConnection() { return false; }
    virtual bool acceptClient(const VennicClientDescription& client);
    virtual bool namesAreUtf8() { return false; }

    const std::string& lastError() const { return lastError_; }
    void setLastError(const char* text) { lastError_ = text ? text : ""; }

private:
    std::string lastError_;
};
