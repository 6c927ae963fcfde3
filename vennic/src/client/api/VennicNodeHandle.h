// VennicNodeHandle: a program's handle on one node of a daemon's node tree.
// It caches what the daemon said about the node (parent, children, type,
// display name, clip format, metadata stream names, read-ahead count), each
// item with its own stale mark: an item is asked for only while its mark is
// set, and a fresh item stays fresh for the life of the handle's record. The
// remote call used depends on the daemon's release. Every operation answers
// true, or false with the reason as the server handle's last error.
//
// The handle points at a server handle that it does not own and that must
// outlive it; the default constructor uses VennicServerHandle::getDefault().
//
// Thread contract: one thread at a time per handle.
#pragma once

#include <functional>
#include <string>

#include "VennicServerHandle.h"
#include "VennicTypes.h"

class VennicNodeImp;

class VennicNodeHandle {
public:
    VennicNodeHandle();
    VennicNodeHandle(VennicServerHandle& server, const char* nodeId);
    VennicNodeHandle(VennicServerHandle& server, const VennicNodeId& nodeId);
    VennicNodeHandle(const VennicNodeHandle& other);
    VennicNodeHandle& operator=(const VennicNodeHandle& other);
    virtual ~VennicNodeHandle();

    const VennicNodeId& getNodeId() const;
    VennicServerHandle* getServerHandle() const;
    // Replaces the server only; the caches stay.
    void setServerHandle(VennicServerHandle* server);
    // The same id keeps every cache; a handle without an id only takes it;
    // any other id starts a new record with every item stale.
    void setNodeId(const VennicNodeId& nodeId);
    const char* lastError() const;

    // Tree. The parent and the child of findChild may be this very handle.
    bool getParentNode(VennicNodeHandle& parent);
    bool getNumChildren(int& count);
    bool getChild(int index, VennicNodeHandle& child);
    // Byte-exact display name; false without a text of its own when none
    // matches.
    bool findChild(const char* displayName, VennicNodeHandle& child);
    // With a format: node type 1, the child's clip format to be read back;
    // without: node type 0 and a default format. The new child is appended
    // to this handle's children.
    bool createNode(const char* displayName, const VennicClipFormat& format, const char* extendedType,
                    VennicNodeHandle& child);
    bool createNode(const char* displayName, const VennicClipFormat& format, int extendedType,
                    VennicNodeHandle& child);
    bool createNode(const char* displayName, const char* extendedType, VennicNodeHandle& child);
    bool createNode(const char* displayName, int extendedType, VennicNodeHandle& child);
    // Drops every cache of this handle (other handles are not told).
    bool destroyNode();
    bool renameNode(const char* displayName);

    // Properties.
    bool getDisplayName(VennicStr& name);
    bool getNodeTypeStr(VennicStr& type);
    bool getNodeType(int& type);
    bool getNodeFlag(bool& flag);
    bool getStreamId(VennicStr& id);
    bool getClipFormat(VennicClipFormat& format);
    // The cached count (0 before a refresh); no remote call.
    bool getNbReadAheads(int& count);
    bool refreshNbReadAheads();

    // Metadata streams. hasMetaDataStream never sets found to false.
    bool getMetaData(const char* stream, const char* filter, int depth, VennicStr& data);
    // The stream piece by piece as the daemon sends it (a job's "tasks" of a
    // big job comes in many), each handed to `sink` in turn; false from the
    // sink stops the read. getMetaData joins the same pieces into one text.
    bool readMetaData(const char* stream, const char* filter, int depth,
                      const std::function<bool(const std::string& piece)>& sink);
    bool setMetaData(const char* stream, const char* data);
    bool getNumMetaDataStreams(int& count);
    bool getMetaDataStreamName(int index, VennicStr& name);
    bool hasMetaDataStream(const char* stream, bool& found);

    // Frames. Lists are cached like the other items; frame data is not.
    bool getNumFrames(int& count);
    bool getFrameId(int index, VennicStr& id);
    // An index past the end of the path list gives an empty path.
    bool getFramePath(int index, VennicStr& path);
    bool allocateFrames(int count);
    // Links the node's frames to existing media files.
    bool setFramePaths(const VennicStr* paths, int count);
    bool writeFrame(int index, const void* data, int size);
    // With read-ahead (and index > 0) the daemon is asked to read the
    // frames from index on, as many as its read-ahead count, ahead.
    bool readFrame(int index, const void* params, unsigned int paramSize, char* buffer, int bufferSize,
                   bool readAhead);
    bool readFrame(int index, char* buffer, int bufferSize, bool noReadAhead);

    // The record (for the frame operations).
    VennicNodeImp* imp() const { return imp_; }

private:
    bool createChild(const char* displayName, const VennicClipFormat* format, const char* extendedType,
                     VennicNodeHandle& child);

    VennicNodeImp* imp_;
};
