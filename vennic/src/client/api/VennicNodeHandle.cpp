/*
 * Answers questions about one node from a cached record and goes to the daemon only for items
 * marked stale. A getter runs the matching refresh function, which attaches the server, picks the
 * remote call by the daemon's release, fills the record and clears the mark; errors of the node
 * client are copied to the server handle. Operations that change the node update the record or
 * mark items stale again. Moving a handle to another node replaces its record, so values needed
 * afterwards are copied out first. Frame data bypasses the record and goes through the server's
 * frame client.
 */
#include "VennicNodeHandle.h"

#include <string>
#include <vector>

#include "VennicFrameClientAPI.h"
#include "VennicServerImp.h"
#include "fileUtil/CoFilePath.h"

// The cached record of one node handle.
class VennicNodeImp {
public:
    // Every stale mark starts out true, so a new record costs no remote call until an item is
    // first used.
    VennicNodeImp(VennicServerHandle* server, const VennicNodeId& id) : nodeId_(id), server_(server) {}

    VennicNodeId nodeId_;
    VennicNodeId parentId_;
    VennicNodeInterface::NodeInfoList children_;
    std::vector<VennicFrameId> frames_;
    std::vector<std::string> framePaths_;
    std::vector<std::string> metaDataStreams_;
    // Besides answering getClipFormat, this is the format sent along by allocateFrames and
    // setFramePaths; clipFormatForFrames prepares it for them.
    VennicClipFormat clipFormat_;
    // The format handed to createChild. It has meaning only while useCreationClipFormat_ is true.
    VennicClipFormat creationClipFormat_;
    int nodeFlag_ = 0;
    int nodeType_ = 0;
    std::string nodeTypeStr_;
    std::string displayName_;
    VennicServerHandle* server_;
    bool parentStale_ = true;
    bool childrenStale_ = true;
    bool metaDataStreamsStale_ = true;
    bool framesStale_ = true;
    bool clipFormatStale_ = true;
    bool typeStale_ = true;
    bool displayNameStale_ = true;
    bool framePathsStale_ = true;
    // Not a stale mark: createChild sets it on the new child's record, and it lasts until that
    // record is replaced or assigned over.
    bool useCreationClipFormat_ = false;
    bool nbReadAheadsStale_ = true;
    int nbReadAheads_ = 0;
};

namespace {

// Releases from which the daemon serves a call.
struct Gate {
    // The four numbers go to serverNotOlderThan in this order, so a gate is the first release that
    // passes, not the last one that fails.
    int major, minor, maint, build;
};
// Chooses between the Ex and the plain form of the children, display name and create calls.
constexpr Gate G_EX{2012, 0, 0, 5134};
// A daemon below this gate is not asked for its read-ahead count; refreshNbReadAheads takes a
// fixed 2.
constexpr Gate G_READAHEAD{2010, 1, 1, 0};
constexpr Gate G_STREAM{2007, 1, 0, 0};
constexpr Gate G_SETMETA{2, 5, 0, 0};

// The server implementation, attached with its node client; null when the
// attach failed (its reason is the last error).
VennicServerImp* attached(const VennicNodeImp& r)
{
    VennicServerImp* si = r.server_->imp();
    if (!si->attach() || si->nodeClient() == nullptr) return nullptr;
    return si;
}

// Attached and the daemon record read: whether the gate passes, or false
// in ok when the record could not be had.
bool passes(const VennicNodeImp& r, const Gate& g, bool& ok)
{
    // A false result has two meanings, an older daemon or no record at all, so callers must look
    // at ok before they act on it. Once ok is true the server is attached and its node client
    // exists, which is why callers use nodeClient() without another test.
    VennicServerImp* si = attached(r);
    const VennicDaemonInfo* info = si ? si->getDaemonInfo() : nullptr;
    ok = info != nullptr;
    return ok && VennicServerImp::serverNotOlderThan(info, g.major, g.minor, g.maint, g.build);
}

bool failed(VennicServerImp* si)
{
    // Callers read errors from the server handle, not from the node client, so the text has to be
    // carried across. Needs a node client, so it may be called only after attached() or passes()
    // succeeded. The constant false lets callers write "return failed(si)".
    si->setLastError(si->nodeClient()->lastError());
    return false;
}

// After a list call that answered: a list the reply held only in part is
// returned as read, its reason becomes the server handle's last error, and
// it stays stale so that the next use asks again; a whole list is kept.
bool settled(VennicServerImp* si, bool& stale)
{
    if (si->nodeClient()->lastListCut())
        si->setLastError(si->nodeClient()->lastError());
    else
        stale = false;
    // True even for a partial list: the caller gets what was read, and only the last error tells
    // the difference.
    return true;
}

// The refresh of one item: while it is stale, the call on the attached
// node client fills it and, when it answered, the mark is cleared.
template <typename Call>
bool refresh(VennicNodeImp& r, bool& stale, Call call)
{
    // A fresh item returns before attached(), so it can be served without touching the server. The
    // mark is a reference into the record and is cleared last; an early return on failure leaves
    // it set and the next use tries again.
    if (!stale) return true;
    VennicServerImp* si = attached(r);
    if (si == nullptr) return false;
    if (!call(*si->nodeClient())) return failed(si);
    stale = false;
    return true;
}

bool refreshParent(VennicNodeImp& r)
{
    return refresh(r, r.parentStale_, [&](VennicNodeClientAPI& c) { return c.getParentNode(r.nodeId_, r.parentId_); });
}

// Does not go through refresh() because the gate has to pick one of two calls, and because a list
// that arrived only in part must not be marked fresh, which settled() decides.
bool refreshChildren(VennicNodeImp& r)
{
    if (!r.childrenStale_) return true;
    bool ok = false;
    bool ex = passes(r, G_EX, ok);
    if (!ok) return false;
    VennicServerImp* si = r.server_->imp();
    // This also drops entries that createChild appended while the list was stale, so they do not
    // stand beside the daemon's own. If the call then fails, the list is empty but still marked
    // stale.
    r.children_.clear();
    bool done = ex ? si->nodeClient()->getChildrenEx(r.nodeId_, r.children_)
                   : si->nodeClient()->getChildren(r.nodeId_, r.children_);
    if (!done) return failed(si);
    return settled(si, r.childrenStale_);
}

// One mark covers the flag, the type number and the type text, so the three getters share a single
// pair of remote calls. The text is asked for only after the numbers were read, and the mark
// clears only when both calls succeed.
bool refreshType(VennicNodeImp& r)
{
    return refresh(r, r.typeStale_, [&](VennicNodeClientAPI& c) {
        // A failure of the text leaves the two numbers updated.
        return c.getNodeType(r.nodeId_, r.nodeFlag_, r.nodeType_) && c.getNodeTypeStr(r.nodeId_, r.nodeTypeStr_);
    });
}

bool refreshDisplayName(VennicNodeImp& r)
{
    if (!r.displayNameStale_) return true;
    bool ok = false;
    bool ex = passes(r, G_EX, ok);
    if (!ok) return false;
    VennicServerImp* si = r.server_->imp();
    bool done = ex ? si->nodeClient()->getDisplayNameEx(r.nodeId_, r.displayName_)
                   : si->nodeClient()->getDisplayName(r.nodeId_, r.displayName_);
    if (!done) return failed(si);
    r.displayNameStale_ = false;
    return true;
}

bool refreshClipFormat(VennicNodeImp& r)
{
    return refresh(r, r.clipFormatStale_,
                   [&](VennicNodeClientAPI& c) { return c.getClipFormat(r.nodeId_, r.clipFormat_); });
}

bool refreshMetaDataStreams(VennicNodeImp& r)
{
    return refresh(r, r.metaDataStreamsStale_, [&](VennicNodeClientAPI& c) {
        // Emptied inside the call, so a fresh list is never cleared: refresh() returns before it
        // gets here.
        r.metaDataStreams_.clear();
        return c.queryMetaDataSupport(r.nodeId_, r.metaDataStreams_);
    });
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction and identity

VennicNodeHandle::VennicNodeHandle() : imp_(new VennicNodeImp(&VennicServerHandle::getDefault(), VennicNodeId())) {}

VennicNodeHandle::VennicNodeHandle(VennicServerHandle& server, const char* nodeId)
    : imp_(new VennicNodeImp(&server, VennicNodeId(nodeId)))
{
}

VennicNodeHandle::VennicNodeHandle(VennicServerHandle& server, const VennicNodeId& nodeId)
    : imp_(new VennicNodeImp(&server, nodeId))
{
}

// Copies the whole record, caches and marks included. From then on the two handles are
// independent, and what one refreshes or changes does not show in the other. The server pointer is
// shared.
VennicNodeHandle::VennicNodeHandle(const VennicNodeHandle& other) : imp_(new VennicNodeImp(*other.imp_)) {}

VennicNodeHandle& VennicNodeHandle::operator=(const VennicNodeHandle& other)
{
    // Assigns into the existing record rather than replacing it, so the imp_ pointer stays the
    // same. The server pointer comes over with the rest.
    if (this != &other) *imp_ = *other.imp_;
    return *this;
}

VennicNodeHandle::~VennicNodeHandle()
{
    delete imp_;
}

const VennicNodeId& VennicNodeHandle::getNodeId() const
{
    return imp_->nodeId_;
}

VennicServerHandle* VennicNodeHandle::getServerHandle() const
{
    return imp_->server_;
}

void VennicNodeHandle::setServerHandle(VennicServerHandle* server)
{
    imp_->server_ = server;
}

// Replacing the record frees everything that lived in it, including the reference getNodeId()
// returned earlier. Callers in this file therefore copy what they still need before calling this,
// since the handle may be their own.
void VennicNodeHandle::setNodeId(const VennicNodeId& nodeId)
{
    if (nodeId == imp_->nodeId_) return;
    // A handle without an id keeps its record, and with it the server pointer and the marks as
    // they stand.
    if (*imp_->nodeId_.id() == '\0') {
        imp_->nodeId_ = nodeId;
        return;
    }
    VennicNodeImp* fresh = new VennicNodeImp(imp_->server_, nodeId);  // nodeId may live in the old record
    delete imp_;
    imp_ = fresh;
}

const char* VennicNodeHandle::lastError() const
{
    // The text belongs to the server handle, so another node handle on the same server can
    // overwrite it.
    return imp_->server_->lastError();
}

// ---------------------------------------------------------------------------
// Tree

bool VennicNodeHandle::getParentNode(VennicNodeHandle& parent)
{
    if (!refreshParent(*imp_)) return false;
    // Both values are copied because parent may be this handle: setNodeId would then free the
    // record that parentId_ lives in.
    VennicNodeId id = imp_->parentId_;
    VennicServerHandle* server = imp_->server_;
    parent.setNodeId(id);
    parent.setServerHandle(server);
    return true;
}

bool VennicNodeHandle::getNumChildren(int& count)
{
    if (!refreshChildren(*imp_)) return false;
    count = static_cast<int>(imp_->children_.size());
    return true;
}

bool VennicNodeHandle::getChild(int index, VennicNodeHandle& child)
{
    if (!refreshChildren(*imp_)) return false;
    // The sign is tested first because the cast would turn -1 into a huge number. Valid indexes
    // run from 0 to the size less one.
    if (index < 0 || static_cast<size_t>(index) >= imp_->children_.size()) {
        imp_->server_->imp()->setLastError("Child node index out of range");
        return false;
    }
    // A copy: the child may be this very handle, whose record goes next.
    VennicNodeInterface::NodeInfo entry = imp_->children_[static_cast<size_t>(index)];
    VennicServerHandle* server = imp_->server_;
    child.setNodeId(entry.nodeId());
    child.setServerHandle(server);
    // The listing already carries the name, so a getDisplayName on the child needs no remote call.
    // findChild relies on this while it goes through the children.
    child.imp_->displayName_ = entry.displayName();
    child.imp_->displayNameStale_ = false;
    return true;
}

bool VennicNodeHandle::findChild(const char* displayName, VennicNodeHandle& child)
{
    if (displayName == nullptr) return false;
    std::string wanted = displayName;
    // The search runs on a copy because child may be this handle, and the first getChild would
    // then replace the list being searched. As a side effect, a child list fetched here stays in
    // the copy and this handle's own list remains stale.
    VennicNodeHandle copy(*this);
    int count = 0;
    if (!copy.getNumChildren(count)) return false;
    for (int i = 0; i < count; ++i) {
        VennicStr name;
        // Each step moves child on to the next entry, so after a search without a match it stands
        // on the last one looked at, not on its former node.
        if (!copy.getChild(i, child) || !child.getDisplayName(name)) return false;
        if (wanted == name.c_str()) return true;
    }
    return false;
}

// Common path of the four createNode overloads. A null format means node type 0 and a default
// format, any other means type 1. A null display name is sent as an empty one.
bool VennicNodeHandle::createChild(const char* displayName, const VennicClipFormat* format, const char* extendedType,
                                   VennicNodeHandle& child)
{
    bool ok = false;
    bool ex = passes(*imp_, G_EX, ok);
    if (!ok) return false;
    VennicServerImp* si = imp_->server_->imp();
    const VennicClipFormat none;
    const VennicClipFormat& fmt = format ? *format : none;
    int type = format ? 1 : 0;
    std::string name = displayName ? displayName : "";
    VennicNodeId newId;
    bool done = ex ? si->nodeClient()->createNodeEx(imp_->nodeId_, name.c_str(), type, extendedType, fmt, newId)
                   : si->nodeClient()->createNode(imp_->nodeId_, name.c_str(), type, extendedType, fmt, newId);
    if (!done) return failed(si);
    // This handle's list first: the child may be this very handle.
    imp_->children_.emplace_back(name, newId.id());
    // Copied before setNodeId, because format may point into the record that call frees. The
    // server pointer is kept aside for the same reason.
    VennicClipFormat given = fmt;
    VennicServerHandle* server = imp_->server_;
    child.setNodeId(newId);
    child.setServerHandle(server);
    child.imp_->displayName_ = name;
    child.imp_->displayNameStale_ = false;
    if (format) {
        child.imp_->clipFormat_ = given;
        // The value is filled in but marked stale, so getClipFormat still asks the daemon what
        // format the node has. The frame calls take creationClipFormat_ instead and need no such
        // question.
        child.imp_->clipFormatStale_ = true;
        child.imp_->nbReadAheadsStale_ = true;
        child.imp_->creationClipFormat_ = given;
        child.imp_->useCreationClipFormat_ = true;
    }
    return true;
}

bool VennicNodeHandle::createNode(const char* displayName, const VennicClipFormat& format, const char* extendedType,
                                  VennicNodeHandle& child)
{
    return createChild(displayName, &format, extendedType, child);
}

bool VennicNodeHandle::createNode(const char* displayName, const VennicClipFormat& format, int extendedType,
                                  VennicNodeHandle& child)
{
    // The number travels as decimal text, 7 as "7". The temporary string lives until the full
    // expression ends, so the pointer stays valid throughout createChild.
    return createChild(displayName, &format, std::to_string(extendedType).c_str(), child);
}

bool VennicNodeHandle::createNode(const char* displayName, const char* extendedType, VennicNodeHandle& child)
{
    return createChild(displayName, nullptr, extendedType, child);
}

bool VennicNodeHandle::createNode(const char* displayName, int extendedType, VennicNodeHandle& child)
{
    return createChild(displayName, nullptr, std::to_string(extendedType).c_str(), child);
}

bool VennicNodeHandle::destroyNode()
{
    VennicServerImp* si = attached(*imp_);
    if (si == nullptr) return false;
    if (!si->nodeClient()->destroyNode(imp_->nodeId_)) return failed(si);
    // setNodeId cannot do this, since it returns at once for an unchanged id. The handle keeps the
    // id and server of the destroyed node, with every item stale.
    VennicNodeImp* fresh = new VennicNodeImp(imp_->server_, imp_->nodeId_);
    delete imp_;
    imp_ = fresh;
    return true;
}

bool VennicNodeHandle::renameNode(const char* displayName)
{
    VennicServerImp* si = attached(*imp_);
    if (si == nullptr) return false;
    std::string name = displayName ? displayName : "";
    if (!si->nodeClient()->renameNode(imp_->nodeId_, name.c_str())) return failed(si);
    // Taken over only after the daemon accepted the name, so a failed rename leaves the cache as
    // it was. Child lists cached by other handles still show the old name.
    imp_->displayName_ = name;
    imp_->displayNameStale_ = false;
    return true;
}

// ---------------------------------------------------------------------------
// Properties

bool VennicNodeHandle::getDisplayName(VennicStr& name)
{
    if (!refreshDisplayName(*imp_)) return false;
    name = imp_->displayName_.c_str();
    return true;
}

bool VennicNodeHandle::getNodeTypeStr(VennicStr& type)
{
    if (!refreshType(*imp_)) return false;
    type = imp_->nodeTypeStr_.c_str();
    return true;
}

bool VennicNodeHandle::getNodeType(int& type)
{
    if (!refreshType(*imp_)) return false;
    type = imp_->nodeType_;
    return true;
}

bool VennicNodeHandle::getNodeFlag(bool& flag)
{
    if (!refreshType(*imp_)) return false;
    // Only the value 1 counts as true; 0, 2 or a negative number give false.
    flag = imp_->nodeFlag_ == 1;
    return true;
}

// Not cached, so each call on a daemon that has stream ids asks again. An older daemon gives an
// empty id and success, not an error.
bool VennicNodeHandle::getStreamId(VennicStr& id)
{
    bool ok = false;
    bool stream = passes(*imp_, G_STREAM, ok);
    if (!ok) return false;
    if (!stream) {
        id = "";
        return true;
    }
    VennicServerImp* si = imp_->server_->imp();
    if (!si->nodeClient()->getStreamId(imp_->nodeId_, id)) return failed(si);
    return true;
}

bool VennicNodeHandle::getClipFormat(VennicClipFormat& format)
{
    if (!refreshClipFormat(*imp_)) return false;
    format = imp_->clipFormat_;
    return true;
}

bool VennicNodeHandle::getNbReadAheads(int& count)
{
    count = imp_->nbReadAheads_;
    return true;
}

bool VennicNodeHandle::refreshNbReadAheads()
{
    if (!imp_->nbReadAheadsStale_) return true;
    bool ok = false;
    bool asks = passes(*imp_, G_READAHEAD, ok);
    if (!ok) return false;
    if (!asks) {
        // A daemon too old to be asked gets the fixed count 2, marked fresh so that the release is
        // not looked up again for this record.
        imp_->nbReadAheads_ = 2;
        imp_->nbReadAheadsStale_ = false;
        return true;
    }
    VennicServerImp* si = imp_->server_->imp();
    if (!si->nodeClient()->getNbReadAheads(imp_->nodeId_, imp_->nbReadAheads_)) return failed(si);
    imp_->nbReadAheadsStale_ = false;
    return true;
}

// ---------------------------------------------------------------------------
// Metadata

bool VennicNodeHandle::getMetaData(const char* stream, const char* filter, int depth, VennicStr& data)
{
    // Metadata text is not kept in the record: each call goes to the daemon, and data is written
    // only when it succeeded.
    VennicServerImp* si = attached(*imp_);
    if (si == nullptr) return false;
    std::string text;
    if (!si->nodeClient()->getMetaData(imp_->nodeId_, stream, filter, depth, text)) return failed(si);
    data = text.c_str();
    return true;
}

bool VennicNodeHandle::readMetaData(const char* stream, const char* filter, int depth,
                                    const std::function<bool(const std::string& piece)>& sink)
{
    VennicServerImp* si = attached(*imp_);
    if (si == nullptr) return false;
    if (!si->nodeClient()->readMetaData(imp_->nodeId_, stream, filter, depth, sink)) return failed(si);
    return true;
}

bool VennicNodeHandle::setMetaData(const char* stream, const char* data)
{
    bool ok = false;
    bool supported = passes(*imp_, G_SETMETA, ok);
    if (!ok) return false;
    VennicServerImp* si = imp_->server_->imp();
    if (!supported) {
        // No remote call was made, so there is no client error to pass on and the reason is set
        // here directly.
        si->setLastError("Functionality not supported on remote Vennic server.");
        return false;
    }
    if (!si->nodeClient()->setMetaData(imp_->nodeId_, stream, data)) return failed(si);
    return true;
}

bool VennicNodeHandle::getNumMetaDataStreams(int& count)
{
    if (!refreshMetaDataStreams(*imp_)) return false;
    count = static_cast<int>(imp_->metaDataStreams_.size());
    return true;
}

bool VennicNodeHandle::getMetaDataStreamName(int index, VennicStr& name)
{
    if (!refreshMetaDataStreams(*imp_)) return false;
    if (index < 0 || static_cast<size_t>(index) >= imp_->metaDataStreams_.size()) {
        imp_->server_->imp()->setLastError("Metadata stream index out of range");
        return false;
    }
    name = imp_->metaDataStreams_[static_cast<size_t>(index)].c_str();
    return true;
}

bool VennicNodeHandle::hasMetaDataStream(const char* stream, bool& found)
{
    if (!refreshMetaDataStreams(*imp_)) return false;
    // A null name is tested after the refresh, so it can still fail on an unreachable daemon.
    // Otherwise it succeeds with found untouched, and the caller has to start found at false to
    // read the answer.
    if (stream == nullptr) return true;
    for (const std::string& s : imp_->metaDataStreams_)
        if (s == stream) found = true;
    return true;
}

// ---------------------------------------------------------------------------
// Server-handle entry points

bool VennicServerHandle::getRootNode(VennicNodeHandle& node)
{
    // The same test as attached(), which needs a node record that does not exist at this point.
    if (!imp_->attach() || imp_->nodeClient() == nullptr) return false;
    VennicNodeId root;
    if (!imp_->nodeClient()->getRootNode(root)) {
        imp_->setLastError(imp_->nodeClient()->lastError());
        return false;
    }
    node.setNodeId(root);
    node.setServerHandle(this);
    return true;
}

// Walks down from the root one component at a time, matching display names. "/a/b" gives an empty
// piece, which is skipped, then "a", then "b"; an empty path stays on the root. On failure node
// has already been moved off its former place.
bool VennicServerHandle::getNodeByPath(const char* path, VennicNodeHandle& node)
{
    Vennic::CoFilePath p(path ? path : "");
    p.normalize();
    std::string text;
    p.getUnixPath(text);
    if (!getRootNode(node)) return false;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t slash = text.find('/', pos);
        // The last component has no slash behind it, so the end of the text stands in. pos then
        // becomes size + 1, which ends the loop.
        if (slash == std::string::npos) slash = text.size();
        std::string component = text.substr(pos, slash - pos);
        pos = slash + 1;
        if (component.empty()) continue;
        // node is both the parent searched and the child filled in, which works because findChild
        // searches a copy.
        if (!node.findChild(component.c_str(), node)) return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Frames

namespace {

constexpr Gate G_FRAMES{2013, 1, 0, 6115};
constexpr Gate G_PATHS_EX{2012, 1, 1, 5758};
// Below this gate no path call is made and the path list counts as empty.
constexpr Gate G_PATHS{2, 5, 0, 0};
// The oldest release that can link to existing files; setFramePaths reports an error below it.
constexpr Gate G_LINK{2, 6, 0, 0};
constexpr Gate G_FAST{2009, 1, 0, 0};
constexpr Gate G_PARAMS{2010, 0, 0, 0};

// For functions that test one daemon record against several gates; passes() attaches and fetches
// the record for a single gate.
bool gatePasses(const VennicDaemonInfo* info, const Gate& g)
{
    return VennicServerImp::serverNotOlderThan(info, g.major, g.minor, g.maint, g.build);
}

bool outOfRange(VennicNodeImp& r)
{
    r.server_->imp()->setLastError("Frame index out of range");
    return false;
}

bool refreshFrames(VennicNodeImp& r)
{
    if (!r.framesStale_) return true;
    // Emptied before the release is known, so an unreachable daemon leaves an empty list. The mark
    // is still set then, and the emptied list is not taken for the node's.
    r.frames_.clear();
    bool ok = false;
    bool ex = passes(r, G_FRAMES, ok);
    if (!ok) return false;
    VennicServerImp* si = r.server_->imp();
    bool done = ex ? si->nodeClient()->getFramesEx(r.nodeId_, r.frames_)
                   : si->nodeClient()->getFrames(r.nodeId_, r.frames_);
    if (!done) return failed(si);
    return settled(si, r.framesStale_);
}

bool refreshFramePaths(VennicNodeImp& r)
{
    if (!r.framePathsStale_) return true;
    r.framePaths_.clear();
    VennicServerImp* si = attached(r);
    const VennicDaemonInfo* info = si ? si->getDaemonInfo() : nullptr;
    if (info == nullptr) return false;
    if (gatePasses(info, G_PATHS_EX)) {
        if (!si->nodeClient()->getFramePathsEx(r.nodeId_, r.framePaths_)) return failed(si);
        return settled(si, r.framePathsStale_);
    }
    // Three cases meet here. From G_PATHS_EX on the branch above has returned; from G_PATHS on the
    // plain call must succeed; below that the && skips the call and the empty list is marked
    // fresh, so getFramePath answers with empty paths.
    if (gatePasses(info, G_PATHS) && !si->nodeClient()->getFramePaths(r.nodeId_, r.framePaths_)) return failed(si);
    r.framePathsStale_ = false;
    return true;
}

// Leaves in clipFormat_ the format to send with a frame call. For a node made through this handle
// that is the format it was created with, at no remote call; for others it is the daemon's, read
// if stale.
bool clipFormatForFrames(VennicNodeImp& r)
{
    if (!r.useCreationClipFormat_) return refreshClipFormat(r);
    r.clipFormat_ = r.creationClipFormat_;
    return true;
}

// One frame-channel read through the server's frame client.
bool frameRead(VennicNodeImp& r, const char* frameId, const void* params, unsigned int paramSize, char* buffer,
               int bufferSize, const char* readAheadId)
{
    VennicServerImp* si = r.server_->imp();
    const VennicDaemonInfo* info = si->getDaemonInfo();
    if (info == nullptr) return false;
    bool fast = gatePasses(info, G_FAST);
    // A daemon below G_PARAMS gets a parameter size of 0, whatever the caller passed.
    if (!gatePasses(info, G_PARAMS)) paramSize = 0;
    try {
        si->frameClient().readFrame(frameId, buffer, bufferSize, params, paramSize, readAheadId, nullptr, fast);
        return true;
    } catch (const std::exception& e) {
        si->setLastError(e.what());
        return false;
    }
}

}  // namespace

bool VennicNodeHandle::getNumFrames(int& count)
{
    if (!refreshFrames(*imp_)) return false;
    count = static_cast<int>(imp_->frames_.size());
    return true;
}

bool VennicNodeHandle::getFrameId(int index, VennicStr& id)
{
    if (!refreshFrames(*imp_)) return false;
    if (index < 0 || index >= static_cast<int>(imp_->frames_.size())) return outOfRange(*imp_);
    id = imp_->frames_[static_cast<size_t>(index)].id();
    return true;
}

bool VennicNodeHandle::getFramePath(int index, VennicStr& path)
{
    if (!refreshFramePaths(*imp_)) return false;
    // A negative index is an error, but one past the end is not: with three paths, index 3 gives
    // an empty path and true, index -1 gives false.
    if (index < 0) return outOfRange(*imp_);
    path = index < static_cast<int>(imp_->framePaths_.size()) ? imp_->framePaths_[static_cast<size_t>(index)].c_str()
                                                             : "";
    return true;
}

bool VennicNodeHandle::allocateFrames(int count)
{
    VennicNodeImp& r = *imp_;
    if (!clipFormatForFrames(r)) return false;
    // Both client calls append to the list, so the old ids have to go first for the list to hold
    // only the newly allocated ones.
    r.frames_.clear();
    bool ok = false;
    bool ex = passes(r, G_FRAMES, ok);
    if (!ok) {
        // The list may have been fresh before it was emptied. Without setting the mark again, the
        // node would seem to have no frames.
        r.framesStale_ = true;
        return false;
    }
    VennicServerImp* si = r.server_->imp();
    bool done = ex ? si->nodeClient()->allocateFramesEx(r.nodeId_, count, r.clipFormat_, r.frames_)
                   : si->nodeClient()->allocateFrames(r.nodeId_, count, r.clipFormat_, r.frames_);
    if (!done) {
        // The emptied list is not the node's: ask again next time.
        r.framesStale_ = true;
        return failed(si);
    }
    // The next getClipFormat asks the daemon again after an allocation and does not repeat the
    // format that was sent.
    r.clipFormatStale_ = true;
    return settled(si, r.framesStale_);
}

bool VennicNodeHandle::setFramePaths(const VennicStr* paths, int count)
{
    VennicNodeImp& r = *imp_;
    if (!clipFormatForFrames(r)) return false;
    VennicServerImp* si = attached(r);
    const VennicDaemonInfo* info = si ? si->getDaemonInfo() : nullptr;
    if (info == nullptr) return false;
    std::vector<std::string> list;
    // paths must hold at least count entries. A count of 0 or less sends an empty list.
    for (int i = 0; i < count; ++i) list.emplace_back(paths[i].c_str());
    bool done;
    if (gatePasses(info, G_PATHS_EX)) {
        done = si->nodeClient()->setFramePathsEx(r.nodeId_, list, r.clipFormat_);
    } else if (gatePasses(info, G_LINK)) {
        done = si->nodeClient()->setFramePaths(r.nodeId_, list, r.clipFormat_);
    } else {
        si->setLastError("Server does not support linking to existing media files.");
        return false;
    }
    if (!done) return failed(si);
    // The reply brings neither paths nor ids back, so both lists are fetched again when next used.
    r.framePathsStale_ = true;
    r.framesStale_ = true;
    return true;
}

bool VennicNodeHandle::writeFrame(int index, const void* data, int size)
{
    // Frames are addressed by id on the frame channel, so the id list has to be there before an
    // index can be checked or turned into an id.
    if (!refreshFrames(*imp_)) return false;
    if (index < 0 || index >= static_cast<int>(imp_->frames_.size())) return outOfRange(*imp_);
    VennicServerImp* si = imp_->server_->imp();
    try {
        si->frameClient().writeFrame(imp_->frames_[static_cast<size_t>(index)].id(), data, size);
        return true;
    } catch (const std::exception& e) {
        si->setLastError(e.what());
        return false;
    }
}

bool VennicNodeHandle::readFrame(int index, const void* params, unsigned int paramSize, char* buffer, int bufferSize,
                                 bool readAhead)
{
    VennicNodeImp& r = *imp_;
    if (!refreshFrames(r)) return false;
    int frames = static_cast<int>(r.frames_.size());
    if (index < 0 || index >= frames) return outOfRange(r);
    // Read-ahead is optional here: if the count cannot be refreshed, the condition is false and
    // the frame is still read, though the last error may have been set. The count is not looked up
    // when index is 0.
    if (readAhead && index > 0 && refreshNbReadAheads() && r.nbReadAheads_ > 0) {
        // Starts at the requested frame and stops at the count or the last frame. With 8 frames
        // and a count of 4, index 2 announces 2 to 5, and index 6 only 6 and 7.
        for (int i = index; i < frames && i - index < r.nbReadAheads_; ++i)
            if (!frameRead(r, nullptr, params, paramSize, nullptr, bufferSize, r.frames_[static_cast<size_t>(i)].id()))
                return false;
    }
    return frameRead(r, r.frames_[static_cast<size_t>(index)].id(), params, paramSize, buffer, bufferSize, nullptr);
}

bool VennicNodeHandle::readFrame(int index, char* buffer, int bufferSize, bool noReadAhead)
{
    // The flag has the opposite sense in the two overloads, hence the negation.
    return readFrame(index, nullptr, 0, buffer, bufferSize, !noReadAhead);
}
