/*
 * Connects one plug-in object, derived from VennicServerAPI, to the daemon's server loop. The
 * plug-in's constructor records it in serverInstance, and serverLoop or mainLoop then starts the
 * daemon with initCB and uninitCB as its start and end callbacks. Node and frame-path calls arrive
 * at the static adapter, which turns ids, lists and texts into the plug-in's own types, calls the
 * plug-in and converts the results back. The rest is the plug-in base: defaults for operations a
 * plug-in may leave out, and helpers through which it reaches the log, the configuration and the
 * facts about the calling client.
 */
#include "VennicServerAPI.h"

#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <exception>
#include <string>

#include "VennicBaseServerAPI.h"
#include "VennicFrameServerAPI.h"
#include "VennicNodeServerAPI.h"
#include "VennicServerLoop.h"
#include "fileUtil/CoLocale.h"
#include "loggerBase/CoMsg.h"
#include "osal/CoAssert.h"
#include "osal/CoException.h"

using namespace Vennic;

namespace {

// Forwards every node and frame-path operation to the plug-in instance,
// converting between the interfaces' types and the plug-in's texts.
class NodeServerAdapter : public VennicNodeServerAPI, public VennicFrameServerAPI {
public:
    bool getRootNode(VennicNodeId& root) override;
    bool getParentNode(const VennicNodeId& node, VennicNodeId& parent) override;
    bool createNode(const VennicNodeId& parent, const char* displayName, int nodeType, int extendedType,
                    const VennicClipFormat& format, VennicNodeId& newNode) override;
    bool renameNode(VennicNodeId& node, const char* newDisplayName) override;
    bool destroyNode(const VennicNodeId& node) override;
    bool getChildren(const VennicNodeId& node, NodeInfoList& children) override;
    bool getNodeType(const VennicNodeId& node, int& type, int& extendedType) override;
    bool getNodeTypeStr(const VennicNodeId& node, std::string& text) override;
    bool getDisplayName(const VennicNodeId& node, std::string& name) override;
    bool allocateFrames(const VennicNodeId& node, int count, VennicClipFormat& format,
                        std::list<VennicFrameId>& frames) override;
    bool getFrames(const VennicNodeId& node, std::list<VennicFrameId>& frames) override;
    bool getFramePaths(const VennicNodeId& node, std::list<std::string>& paths) override;
    bool setFramePaths(const VennicNodeId& node, const std::list<std::string>& paths,
                       VennicClipFormat& format) override;
    bool getClipFormat(const VennicNodeId& node, VennicClipFormat& format) override;
    bool getNbReadAheads(const VennicNodeId& node, int& count) override;
    bool getMetaData(const VennicNodeId& node, const char* streamName, const char* filter, int depth,
                     std::string& data) override;
    bool getMetaDataPiece(const VennicNodeId& node, const char* streamName, const char* filter, int depth,
                          VennicStreamPiece& piece) override;
    bool setMetaData(const VennicNodeId& node, const char* streamName, const char* data) override;
    bool takeMetaData(const VennicNodeId& node, const char* streamName, std::string& data) override;
    bool queryMetaDataSupport(const VennicNodeId& node, std::vector<std::string>& streamNames) override;
    void startupHook() override;
    void periodicHook() override;
    void networkChangeHook() override;
    bool getNodeTypeFromStr(const char* text, int& type) override;
    void fillServerInfo(VennicServerInfo& info) override;
    bool processPerConnection() override;
    bool acceptClient(const VennicClientDescription& client) override;
    bool namesAreUtf8() override;
    bool runsLongCallsBeside() override;
    bool callRunsLong(const std::string& method, std::string_view argument) override;
    int longCallWorkers() override;
    VennicStr getFilePath(const char* name) override;
    VennicStr getFilePath(const char* name, const VennicFramePeer& peer) override;
};

// Set by the VennicServerAPI constructor and cleared by its destructor; not owned here.
VennicServerAPI* serverInstance = nullptr;
// Holds its own copy of the path, so the text given to the constructor need not live until the
// loop starts.
std::string configFilePath;
VennicServerAPI::LocalizedString notImplemented("VennicServerAPI:Unimplemented", "Not implemented");
VennicServerAPI::LocalizedString noSuchPiece("VennicServerAPI:NoSuchPiece", "No such piece of the stream");

// Uses serverInstance without a check of its own; mainLoop, the one place that hands this object
// out, asserts the instance first.
class GetOptCB : public VennicGetOpt {
public:
    const char* getOptionLetters() override { return serverInstance->getOptionLetters(); }
    void handleOption(int letter, const char* argument) override { serverInstance->handleOption(letter, argument); }
};
GetOptCB getOptCB;
// A static object, so its base constructors run during static initialization, before any loop is
// started. It needs no plug-in at that time, because plugIn() is looked up on each call.
NodeServerAdapter nodeServerAdapter;

// The adapter and the start and end callbacks reach the plug-in through here, so a call made
// without a live plug-in object trips the assertion instead of using a null pointer.
VennicServerAPI& plugIn()
{
    CO_ASSERT(serverInstance != nullptr);
    return *serverInstance;
}

// Turns an exception from the plug-in's init into a logged error and the answer false, so that the
// server loop sees a plain result. argc and argv are references, so a plug-in that overrides the
// three-argument init can change them for the caller.
bool initCB(int& argc, char**& argv, bool worker)
{
    try {
        plugIn().init(argc, argv, worker);
        return true;
    } catch (const std::exception& e) {
        CO_MSG_ERROR("Unable to initialize server plug-in: %s.", e.what());
    } catch (...) {
        CO_MSG_ERROR("Unable to initialize server plug-in: Unknown error.");
    }
    return false;
}

// Drops whatever uninit throws, so that no exception passes into the server loop while it ends.
void uninitCB()
{
    try {
        plugIn().uninit();
    } catch (...) {
    }
}

// CoMsg's functions take a va_list, which this variadic wrapper builds. The log methods pass their
// text as the argument of "%s", so that a percent sign in it, as in "50% done", is printed and not
// read as a conversion.
void post(CoMsg::PostFn fn, const char* file, int line, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    fn(file, line, nullptr, fmt, args);
    va_end(args);
}

// May be null, which is why the client getters below each carry a fallback answer.
VennicBaseServerAPI* base()
{
    return VennicBaseServerAPI::getInstance();
}

}  // namespace

// ----- the adapter ------------------------------------------------------------

bool NodeServerAdapter::getRootNode(VennicNodeId& root)
{
    VennicStr text;
    plugIn().getRootNode(text);
    root = text.c_str();
    // The plug-in's method returns nothing and reports failure by throwing, so reaching this line
    // means success. Most adapter methods below follow the same rule; the exception travels on to
    // the caller of the adapter.
    return true;
}

bool NodeServerAdapter::getParentNode(const VennicNodeId& node, VennicNodeId& parent)
{
    VennicStr text;
    plugIn().getParentNode(node.id(), text);
    parent = text.c_str();
    return true;
}

// Node type 1 is a clip and takes the format; with any other type the format is ignored. The
// plug-in works on a copy of it, so changes it makes there do not reach the caller, unlike in
// allocateFrames and setFramePaths.
bool NodeServerAdapter::createNode(const VennicNodeId& parent, const char* displayName, int nodeType,
                                   int extendedType, const VennicClipFormat& format, VennicNodeId& newNode)
{
    VennicStr text;
    VennicClipFormat clip(format);
    if (nodeType == 1)
        plugIn().createNodeEx(parent.id(), displayName, extendedType, clip, text);
    else
        plugIn().createNode(parent.id(), displayName, extendedType, text);
    newNode = text.c_str();
    return true;
}

bool NodeServerAdapter::renameNode(VennicNodeId& node, const char* newDisplayName)
{
    // The new id goes to a separate text, because the plug-in still reads the old id from node
    // during the call. Afterwards node is overwritten, since a rename may change the id.
    VennicStr text;
    plugIn().renameNode(node.id(), newDisplayName, text);
    node = text.c_str();
    return true;
}

bool NodeServerAdapter::destroyNode(const VennicNodeId& node)
{
    plugIn().destroyNode(node.id());
    return true;
}

// The plug-in fills two parallel lists: ids[i] and names[i] describe the same child, so their
// lengths must agree. The entries are built with the name first and the id second, the reverse of
// the plug-in's argument order, and are added to whatever children already holds.
bool NodeServerAdapter::getChildren(const VennicNodeId& node, NodeInfoList& children)
{
    VennicStrList ids, names;
    plugIn().getChildren(node.id(), ids, names);
    unsigned n = ids.size();
    CO_ASSERT(n == names.size());
    for (unsigned i = 0; i < n; ++i) children.emplace_back(names[i], ids[i]);
    return true;
}

// The type is 1 for a clip and 0 for anything else, matching the 1 that createNode tests. The
// extended type is the plug-in's own number and is asked for separately.
bool NodeServerAdapter::getNodeType(const VennicNodeId& node, int& type, int& extendedType)
{
    type = plugIn().isClipNode(node.id()) ? 1 : 0;
    plugIn().getNodeType(node.id(), extendedType);
    return true;
}

bool NodeServerAdapter::getNodeTypeStr(const VennicNodeId& node, std::string& text)
{
    VennicStr s;
    plugIn().getNodeTypeStr(node.id(), s);
    text = s.c_str();
    return true;
}

bool NodeServerAdapter::getDisplayName(const VennicNodeId& node, std::string& name)
{
    VennicStr s;
    plugIn().getDisplayName(node.id(), s);
    name = s.c_str();
    return true;
}

bool NodeServerAdapter::allocateFrames(const VennicNodeId& node, int count, VennicClipFormat& format,
                                       std::list<VennicFrameId>& frames)
{
    VennicStrList ids;
    // The caller's format is passed on itself, not a copy, so that the plug-in can report the
    // format it really used. The new ids are appended to frames, which is not cleared first.
    plugIn().allocateFrames(node.id(), count, format, ids);
    for (unsigned i = 0; i < ids.size(); ++i) frames.emplace_back(ids[i]);
    return true;
}

bool NodeServerAdapter::getFrames(const VennicNodeId& node, std::list<VennicFrameId>& frames)
{
    VennicStrList ids;
    plugIn().getFrames(node.id(), ids);
    for (unsigned i = 0; i < ids.size(); ++i) frames.emplace_back(ids[i]);
    return true;
}

bool NodeServerAdapter::getFramePaths(const VennicNodeId& node, std::list<std::string>& paths)
{
    VennicStrList list;
    plugIn().getFramePaths(node.id(), list);
    for (unsigned i = 0; i < list.size(); ++i) paths.emplace_back(list[i]);
    return true;
}

bool NodeServerAdapter::setFramePaths(const VennicNodeId& node, const std::list<std::string>& paths,
                                      VennicClipFormat& format)
{
    VennicStrList list;
    for (const std::string& p : paths) list.append(p.c_str());
    // As in allocateFrames, the plug-in may adjust the caller's format.
    plugIn().setFramePaths(node.id(), list, format);
    return true;
}

bool NodeServerAdapter::getClipFormat(const VennicNodeId& node, VennicClipFormat& format)
{
    plugIn().getClipFormat(node.id(), format);
    return true;
}

// Passes on the plug-in's own true or false, since this plug-in method returns a result instead of
// only throwing.
bool NodeServerAdapter::getNbReadAheads(const VennicNodeId& node, int& count)
{
    return plugIn().getNbReadAheads(node.id(), count);
}

// The depth is not passed on, as the plug-in's method has no argument for it.
bool NodeServerAdapter::getMetaData(const VennicNodeId& node, const char* streamName, const char* filter, int,
                                    std::string& data)
{
    VennicStr s;
    plugIn().getMetaData(node.id(), streamName, filter, s);
    // Copies by length and not up to the first zero byte, so that a stream with zero bytes inside
    // arrives whole.
    data.assign(s.c_str(), s.length());
    return true;
}

// The piece goes to the plug-in directly: it reads the cursor from it and fills in data, next and
// version. The depth is dropped here too.
bool NodeServerAdapter::getMetaDataPiece(const VennicNodeId& node, const char* streamName, const char* filter,
                                         int, VennicStreamPiece& piece)
{
    plugIn().getMetaDataPiece(node.id(), streamName, filter, piece);
    return true;
}

bool NodeServerAdapter::setMetaData(const VennicNodeId& node, const char* streamName, const char* data)
{
    // The plug-in gets an empty text in place of a null pointer, so its setMetaData need not test
    // for null.
    plugIn().setMetaData(node.id(), streamName, data ? data : "");
    return true;
}

// Hands over the caller's string itself, so the plug-in may empty it; its content must not be
// relied on after the call.
bool NodeServerAdapter::takeMetaData(const VennicNodeId& node, const char* streamName, std::string& data)
{
    plugIn().takeMetaData(node.id(), streamName, data);
    return true;
}

bool NodeServerAdapter::queryMetaDataSupport(const VennicNodeId& node, std::vector<std::string>& streamNames)
{
    VennicStrList list;
    plugIn().queryMetaDataSupport(node.id(), list);
    for (unsigned i = 0; i < list.size(); ++i) streamNames.emplace_back(list[i]);
    return true;
}

void NodeServerAdapter::startupHook()
{
    plugIn().startupHook();
}

void NodeServerAdapter::periodicHook()
{
    plugIn().periodicHook();
}

void NodeServerAdapter::networkChangeHook()
{
    plugIn().networkChangeHook();
}

// True only when the plug-in gave a number: a text it does not know falls
// back to the node server's digit rule and else to "Invalid node type",
// never to a type the plug-in did not choose.
bool NodeServerAdapter::getNodeTypeFromStr(const char* text, int& type)
{
    // Marks "no answer", since the plug-in's method returns nothing. If it leaves the value alone,
    // the result is false and type keeps its old value; if it writes 7, type becomes 7. INT_MIN
    // itself therefore cannot serve as a node type.
    constexpr int unresolved = INT_MIN;
    int resolved = unresolved;
    plugIn().getNodeTypeFromStr(text, resolved);
    if (resolved == unresolved) return false;
    type = resolved;
    return true;
}

void NodeServerAdapter::fillServerInfo(VennicServerInfo& info)
{
    plugIn().fillServerInfo(info);
}

bool NodeServerAdapter::processPerConnection()
{
    return plugIn().processPerConnection();
}

bool NodeServerAdapter::acceptClient(const VennicClientDescription& client)
{
    return plugIn().acceptClient(client);
}

bool NodeServerAdapter::namesAreUtf8()
{
    return plugIn().namesAreUtf8();
}

bool NodeServerAdapter::runsLongCallsBeside()
{
    return plugIn().runsLongCallsBeside();
}

bool NodeServerAdapter::callRunsLong(const std::string& method, std::string_view argument)
{
    return plugIn().callRunsLong(method, argument);
}

int NodeServerAdapter::longCallWorkers()
{
    return plugIn().longCallWorkers();
}

VennicStr NodeServerAdapter::getFilePath(const char* name)
{
    return plugIn().getFilePath(name);
}

// Overridden beside the plain form so that a plug-in which looks at the peer gets it; passing only
// the name would lose it before the plug-in is asked.
VennicStr NodeServerAdapter::getFilePath(const char* name, const VennicFramePeer& peer)
{
    return plugIn().getFilePath(name, peer);
}

// ----- the plug-in base -------------------------------------------------------

VennicServerAPI::VennicServerAPI(const char* path)
{
    // One plug-in object may exist at a time; a second one trips this while the first lives. Once
    // the first is destroyed, another can be created.
    CO_ASSERT(serverInstance == 0);
    serverInstance = this;
    configFilePath = path ? path : "";
}

VennicServerAPI::~VennicServerAPI()
{
    CO_ASSERT(serverInstance == this);
    serverInstance = nullptr;
}

// Starts the daemon without command line arguments or option handling and gives log to the loop.
// The plug-in's init then gets what the loop passes for an argc of 0 and a null argv.
int VennicServerAPI::serverLoop(LogCallback log)
{
    CO_ASSERT(serverInstance != 0);
    return VennicServerLoop(initCB, uninitCB, 0, nullptr, nullptr, configFilePath.c_str(), log);
}

// Starts the daemon with a command line. Options named by the plug-in's getOptionLetters come back
// to its handleOption through getOptCB.
int VennicServerAPI::mainLoop(int argc, char** argv)
{
    CO_ASSERT(serverInstance != 0);
    return VennicServerLoop(initCB, uninitCB, argc, argv, &getOptCB, configFilePath.c_str(), nullptr);
}

// The form the daemon calls. By default it drops the worker flag and calls the two-argument form,
// so a plug-in overrides just one of them. The two-argument form gets copies, so its changes to
// argc and argv are not seen by the caller.
void VennicServerAPI::init(int& argc, char**& argv, bool)
{
    init(argc, argv);
}

void VennicServerAPI::init(int, char**) {}

void VennicServerAPI::handleOption(int, const char*) {}

bool VennicServerAPI::acceptClient(const VennicClientDescription&)
{
    return true;
}

void VennicServerAPI::renameNode(const char*, const char*, VennicStr&) {}

void VennicServerAPI::getFramePaths(const char*, VennicStrList&) {}

// Default for servers that know paths but no frame ids: the list is sized to the number of paths
// and no id is written into it. Three paths give three entries, so callers still learn the frame
// count.
void VennicServerAPI::getFrames(const char* node, VennicStrList& frameIds)
{
    VennicStrList paths;
    getFramePaths(node, paths);
    frameIds.resize(paths.size());
}

// Throws instead of doing nothing, so that a client is not told that frames were allocated when
// none were.
void VennicServerAPI::allocateFrames(const char*, int, VennicClipFormat&, VennicStrList&)
{
    CO_RAISE(notImplemented.c_str(), "%s", "");
}

void VennicServerAPI::getMetaDataPiece(const char* node, const char* streamName, const char* filter,
                                       VennicStreamPiece& piece)
{
    // The default has a single piece, at cursor 0, so any other cursor is refused before the
    // stream is built. A plug-in that answers in several pieces must override this method as a
    // whole.
    if (piece.cursor != 0) CO_RAISE(noSuchPiece.c_str(), "%s", "");
    VennicStr data;
    getMetaData(node, streamName, filter, data);
    piece.data.assign(data.c_str(), data.length());
    piece.next = 0;
    piece.version = 0;
}

// Plug-ins with no preference report 2 read-aheads.
bool VennicServerAPI::getNbReadAheads(const char*, int& count)
{
    count = 2;
    return true;
}

// Throws unless overridden, so a plug-in whose clients ask for file paths must supply this form or
// the one with the peer.
VennicStr VennicServerAPI::getFilePath(const char*)
{
    CO_RAISE(notImplemented.c_str(), "%s", "");
}

// Ignores the peer and falls back to the plain form, so overriding the plain one alone serves both
// kinds of call.
VennicStr VennicServerAPI::getFilePath(const char* node, const VennicFramePeer&)
{
    return getFilePath(node);
}

// This and the four methods after it differ only in the CoMsg function they choose. file and line
// are the caller's, so the message points at the plug-in's source and not at this one.
void VennicServerAPI::logUser(const char* text, const char* file, int line)
{
    post(&CoMsg::postUser, file, line, "%s", text);
}
void VennicServerAPI::logError(const char* text, const char* file, int line)
{
    post(&CoMsg::postError, file, line, "%s", text);
}
void VennicServerAPI::logWarning(const char* text, const char* file, int line)
{
    post(&CoMsg::postWarning, file, line, "%s", text);
}
void VennicServerAPI::logNotice(const char* text, const char* file, int line)
{
    post(&CoMsg::postNotice, file, line, "%s", text);
}
void VennicServerAPI::logDebug(const char* text, const char* file, int line)
{
    post(&CoMsg::postDebug, file, line, "%s", text);
}

int VennicServerAPI::getLogLevel()
{
    return CoMsg::getLevel();
}

bool VennicServerAPI::stop(bool wake)
{
    return stopDaemon(wake);
}

void VennicServerAPI::sendNodeEvent(const VennicNodeEvent& event)
{
    // Without a base server the event is dropped silently.
    if (VennicBaseServerAPI* b = base()) b->sendNodeEvent(event);
}

// This getter and the ones for group, address, host name and host UUID answer "unknown" when there
// is no base server, so callers never get a null pointer from the fallback.
const char* VennicServerAPI::getClientUserName()
{
    return base() ? base()->getClientUserName() : "unknown";
}
const char* VennicServerAPI::getClientGroupName()
{
    return base() ? base()->getClientGroupName() : "unknown";
}
const char* VennicServerAPI::getClientIpAddr()
{
    return base() ? base()->getClientIpAddr() : "unknown";
}
const char* VennicServerAPI::getClientHostName()
{
    return base() ? base()->getClientHostName() : "unknown";
}
const char* VennicServerAPI::getClientHostUUID()
{
    return base() ? base()->getClientHostUUID() : "unknown";
}
// Falls back to an empty text here, and so does the verified user name, so callers must not test
// these two for "unknown".
const char* VennicServerAPI::getClientPeerAddress()
{
    return base() ? base()->getClientPeerAddress() : "";
}
const char* VennicServerAPI::getClientVerifiedUserName()
{
    return base() ? base()->getClientVerifiedUserName() : "";
}
// Answers false without a base server and then leaves uid as it was, so the result must be tested
// before uid is used.
bool VennicServerAPI::getClientVerifiedUid(uid_t& uid)
{
    return base() != nullptr && base()->getClientVerifiedUid(uid);
}
std::vector<Vennic::rcServerContext::PeerFacts> VennicServerAPI::getLoggedInPeers()
{
    VennicBaseServerAPI* b = base();
    return b ? b->getContext().loggedInPeers() : std::vector<Vennic::rcServerContext::PeerFacts>{};
}

const char* VennicServerAPI::getClientPeerKind()
{
    // With no base server the kind counts as PEER_NONE, which ends in the default branch together
    // with any kind not listed.
    switch (base() ? base()->getClientPeerKind() : VennicBaseServerAPI::PEER_NONE) {
    case VennicBaseServerAPI::PEER_LOCAL: return "local";
    case VennicBaseServerAPI::PEER_REMOTE: return "remote";
    default: return "unknown";
    }
}

// The configuration delivers a std::string, so the text is converted on the way out. value is
// overwritten whether or not the key was found; only the result tells the two cases apart.
bool VennicServerAPI::getConfigValue(const char* section, const char* key, VennicStr& value, const char* def)
{
    std::string text;
    bool found = daemonConfig().getString(section, key, text, def);
    value = text.c_str();
    return found;
}

bool VennicServerAPI::getConfigValue(const char* section, const char* key, int& value, int def)
{
    return daemonConfig().getInt(section, key, value, def);
}

bool VennicServerAPI::getConfigValue(const char* section, const char* key, bool& value, bool def)
{
    return daemonConfig().getBool(section, key, value, def);
}

bool VennicServerAPI::setConfigValue(const char* section, const char* key, const char* value, bool persist,
                                     const char* comment)
{
    return setDaemonConfigValue(section, key, value, persist, comment);
}

void VennicServerAPI::dumpLocalizedStrings(const char* file)
{
    CoLocale::dump(file);
}
