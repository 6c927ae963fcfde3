// VennicNodeInterface: the operations on the node tree of one media-access
// daemon, each answering true, or false with a text kept as the object's
// last error (never cleared by a success). VennicNodeClientAPI implements it
// with one synchronous remote call per operation ("node call") over a client
// connection it does not own.
//
// Parameter texts: a node id travels as a node token (double-quoted, with a
// backslash before every quote and backslash, when it holds a blank, a
// double quote or a backslash; else unchanged), except in "GetChildrenEx"
// and "GetDisplayNameEx", which send it raw. Metadata stream names travel
// unquoted and are refused when they hold a blank, a double quote, a
// backslash or a control character. The parameter builders are public so
// that programs and tests can see exactly what goes on the wire.
//
// Thread contract: one thread at a time per node client (the last error has
// no lock); the connection serialises the calls of several clients.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "VennicTypes.h"

class VennicClientConnection;

namespace Vennic {
class rcAttrStream;
}

class VennicNodeInterface {
public:
    // One child of a node.
    class NodeInfo {
    public:
        NodeInfo() = default;
        NodeInfo(std::string displayName, std::string nodeId)
            : displayName_(std::move(displayName)), nodeId_(std::move(nodeId))
        {
        }
        const char* displayName() const { return displayName_.c_str(); }
        const char* nodeId() const { return nodeId_.c_str(); }
        bool operator==(const NodeInfo& o) const { return displayName_ == o.displayName_ && nodeId_ == o.nodeId_; }

    private:
        std::string displayName_;
        std::string nodeId_;
    };
    using NodeInfoList = std::vector<NodeInfo>;

    VennicNodeInterface() = default;
    virtual ~VennicNodeInterface() = default;

    virtual bool getRootNode(VennicNodeId& root) = 0;
    virtual bool getParentNode(const VennicNodeId& node, VennicNodeId& parent) = 0;
    // The numeric extended type: not served by the node client (false,
    // nothing sent, last error untouched).
    virtual bool createNode(const VennicNodeId&, const char*, int, int, const VennicClipFormat&, VennicNodeId&)
    {
        return false;
    }
    virtual bool renameNode(VennicNodeId&, const char*) { return false; }
    virtual bool destroyNode(const VennicNodeId& node) = 0;
    virtual bool getChildren(const VennicNodeId& node, NodeInfoList& children) = 0;
    virtual bool getNodeType(const VennicNodeId& node, int& flag, int& type) = 0;
    virtual bool getNodeTypeStr(const VennicNodeId& node, std::string& type) = 0;
    virtual bool getDisplayName(const VennicNodeId& node, std::string& name) = 0;
    virtual bool getClipFormat(const VennicNodeId& node, VennicClipFormat& format) = 0;
    virtual bool getNbReadAheads(const VennicNodeId& node, int& count) = 0;
    virtual bool getMetaData(const VennicNodeId& node, const char* name, const char* filter, int depth,
                             std::string& data) = 0;
    virtual bool setMetaData(const VennicNodeId& node, const char* name, const char* data) = 0;
    virtual bool queryMetaDataSupport(const VennicNodeId& node, std::vector<std::string>& names) = 0;
    virtual bool getStreamId(const VennicNodeId& node, VennicStr& id) = 0;
    // Frames (VennicNodeFrameCalls.cpp). allocateFrames appends the new ids.
    virtual bool allocateFrames(const VennicNodeId& node, int count, const VennicClipFormat& format,
                                std::vector<VennicFrameId>& frames) = 0;
    virtual bool getFrames(const VennicNodeId& node, std::vector<VennicFrameId>& frames) = 0;
    virtual bool getFramePaths(const VennicNodeId& node, std::vector<std::string>& paths) = 0;
    virtual bool setFramePaths(const VennicNodeId& node, const std::vector<std::string>& paths,
                               const VennicClipFormat& format) = 0;

    const std::string& lastError() const { return lastError_; }
    void setLastError(const std::string& text) { lastError_ = text; }

private:
    std::string lastError_;
};

class VennicNodeClientAPI : public VennicNodeInterface {
public:
    // Longest tags and metadata a "GetClipFormat" reply can set.
    static constexpr size_t MAX_TAG = 255;
    static constexpr size_t MAX_METADATA = 4095;

    explicit VennicNodeClientAPI(VennicClientConnection* connection) : connection_(connection) {}
    ~VennicNodeClientAPI() override = default;
    VennicNodeClientAPI(const VennicNodeClientAPI&) = delete;
    VennicNodeClientAPI& operator=(const VennicNodeClientAPI&) = delete;

    using VennicNodeInterface::createNode;

    // Tree calls.
    bool getRootNode(VennicNodeId& root) override;
    bool getParentNode(const VennicNodeId& node, VennicNodeId& parent) override;
    bool renameNode(VennicNodeId& node, const char* displayName) override;
    bool destroyNode(const VennicNodeId& node) override;
    bool getChildren(const VennicNodeId& node, NodeInfoList& children) override;
    virtual bool createNode(const VennicNodeId& parent, const char* displayName, int nodeType,
                            const char* extendedType, const VennicClipFormat& format, VennicNodeId& newNode);
    bool createNodeEx(const VennicNodeId& parent, const char* displayName, int nodeType, const char* extendedType,
                      const VennicClipFormat& format, VennicNodeId& newNode);
    bool getChildrenEx(const VennicNodeId& node, NodeInfoList& children);

    // Property calls.
    bool getNodeType(const VennicNodeId& node, int& flag, int& type) override;
    bool getNodeTypeStr(const VennicNodeId& node, std::string& type) override;
    bool getDisplayName(const VennicNodeId& node, std::string& name) override;
    bool getDisplayNameEx(const VennicNodeId& node, std::string& name);
    bool getNbReadAheads(const VennicNodeId& node, int& count) override;
    bool getStreamId(const VennicNodeId& node, VennicStr& id) override;
    virtual bool getStorageId(std::string& id);
    bool queryNodePlugInVersion(int& major, int& minor);
    bool queryNodePlugInProduct(std::string& product);
    bool queryNodePlugInVendor(std::string& vendor);

    // Clip format and metadata calls.
    bool getClipFormat(const VennicNodeId& node, VennicClipFormat& format) override;
    // The whole stream: read in pieces ("GetMetaDataPiece") and joined,
    // or in one "GetMetaData" from a daemon that does not serve pieces. A
    // read of a stream that changes meanwhile starts again by itself (at
    // most kReadRestarts times, then it fails with the daemon's reason). A
    // stream longer than maxStreamBytes() fails the read ("The stream is
    // longer than this client takes (N bytes)."), so no daemon makes this
    // client hold more.
    bool getMetaData(const VennicNodeId& node, const char* name, const char* filter, int depth,
                     std::string& data) override;
    static constexpr std::size_t kDefaultMaxStreamBytes = std::size_t(1) << 30;
    static constexpr int kReadRestarts = 3;
    std::size_t maxStreamBytes() const { return maxStreamBytes_; }
    void setMaxStreamBytes(std::size_t bytes) { maxStreamBytes_ = bytes; }
    // The stream piece by piece, each handed to `sink` as it arrives (false
    // from the sink stops the read and fails it): a big stream is never
    // held whole, neither by the daemon nor here. Every piece after the
    // first names the version of the job it belongs to; when the daemon
    // refuses a piece (the job changed since the read began), `restart` is
    // called and the read starts again from its first piece (at most
    // kReadRestarts times); without `restart` the read fails with the
    // daemon's reason, as the sink has already been handed the pieces
    // before. A refusal of the first piece asks the daemon for the whole
    // stream in one "GetMetaData" (a daemon of the time before pieces, or a
    // refusal that the whole read gives as well).
    using PieceSink = std::function<bool(const std::string& piece)>;
    bool readMetaData(const VennicNodeId& node, const char* name, const char* filter, int depth,
                      const PieceSink& sink, const std::function<void()>& restart = nullptr);
    // A "GetMetaDataPiece" reply (VennicStreamPiece::readReply). False
    // when it has no form of one.
    static bool parsePiece(const std::string& reply, VennicStreamPiece& piece);
    bool setMetaData(const VennicNodeId& node, const char* name, const char* data) override;
    bool queryMetaDataSupport(const VennicNodeId& node, std::vector<std::string>& names) override;

    // Frame calls; the Ex forms send the node id raw and read counted lists.
    bool allocateFrames(const VennicNodeId& node, int count, const VennicClipFormat& format,
                        std::vector<VennicFrameId>& frames) override;
    bool getFrames(const VennicNodeId& node, std::vector<VennicFrameId>& frames) override;
    bool getFramePaths(const VennicNodeId& node, std::vector<std::string>& paths) override;
    bool setFramePaths(const VennicNodeId& node, const std::vector<std::string>& paths,
                       const VennicClipFormat& format) override;
    bool allocateFramesEx(const VennicNodeId& node, int count, const VennicClipFormat& format,
                          std::vector<VennicFrameId>& frames);
    bool getFramesEx(const VennicNodeId& node, std::vector<VennicFrameId>& frames);
    bool getFramePathsEx(const VennicNodeId& node, std::vector<std::string>& paths);
    bool setFramePathsEx(const VennicNodeId& node, const std::vector<std::string>& paths,
                         const VennicClipFormat& format);
    // Parameter texts of the frame calls (this host's name, OS type and
    // version included where the daemon needs them).
    static std::string allocateFramesParams(const VennicNodeId& node, int count, const VennicClipFormat& format);
    static std::string getFramePathsParams(const VennicNodeId& node);
    static std::string setFramePathsParams(const VennicNodeId& node, const std::vector<std::string>& paths,
                                           const VennicClipFormat& format);
    static std::string framesExParams(const char* method, const VennicNodeId& node, int count,
                                      const std::vector<std::string>* paths, const VennicClipFormat* format);

    // Parameter texts and reply readers.
    static std::string nodeToken(const char* id);
    static std::string createNodeParams(const VennicNodeId& parent, const char* displayName, int nodeType,
                                        const char* extendedType, const VennicClipFormat& format);
    static std::string createNodeExParams(const VennicNodeId& parent, const char* displayName, int nodeType,
                                          const char* extendedType, const VennicClipFormat& format);
    static std::string getMetaDataParams(const VennicNodeId& node, const char* name, const char* filter, int depth);
    static std::string setMetaDataParams(const VennicNodeId& node, const char* name, const char* data);
    // A stream name that travels unquoted: no blank, quote, backslash or
    // control character (and not null).
    static bool isValidStreamName(const char* name);
    // The eleven clip-format fields in positional form (appended).
    static void appendClipFormatText(const VennicClipFormat& format, std::string& text);
    // The eleven clip-format records "w" ... "meta".
    static void addClipFormatAttributes(const VennicClipFormat& format, Vennic::rcAttrStream& stream);
    // A "GetClipFormat" reply: starts from a default format; the fields the
    // reply reaches are set, tags cut to MAX_TAG, metadata to MAX_METADATA.
    static VennicClipFormat parseClipFormat(const char* reply);
    // Id and name pairs of "GetChildren"; a last odd token is dropped.
    static void parseChildren(const std::string& reply, NodeInfoList& children);

    // Whether the reply of the last call held its list only in part: the
    // call succeeded with the items read before the fault and the reason as
    // the last error. Such a list is not the node's whole list.
    bool lastListCut() const { return listCut_; }

private:
    // The frame of every node call: false with the exception's text.
    bool call(const char* method, const std::string& params, std::string& reply);
    // False with "Invalid node id: '<id>'." when the id holds a comma.
    bool checkNodeId(const VennicNodeId& node);
    bool checkStreamName(const char* name);

    VennicClientConnection* connection_;
    bool listCut_ = false;
    // The last call failed with the daemon's refusal (its connection still
    // stands), not a lost or silent connection.
    bool refused();
    bool readWhole(const std::string& params, const PieceSink& sink);

    // The daemon answered "GetMetaDataPiece" as an unknown method: it is
    // asked for whole streams only.
    bool noPieces_ = false;
    std::size_t maxStreamBytes_ = kDefaultMaxStreamBytes;
};
