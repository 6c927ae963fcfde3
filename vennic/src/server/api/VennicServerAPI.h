// VennicServerAPI: the class a host program derives to become a
// media-access server. The host implements the node operations as virtual
// operations of its subclass, constructs exactly one instance and hands
// control to the daemon loop through serverLoop or mainLoop. The library
// turns node and frame calls into calls of these operations through the
// node server adapter. Static services give the plug-in logging, stopping,
// the identity of the client being served, node events, configuration
// access and localized strings.
//
// Identity: getClientUserName and its siblings answer what the client's
// login claims; getClientPeerAddress, getClientVerifiedUserName,
// getClientVerifiedUid and getClientPeerKind answer what the server
// verified for the connection. Only the verified facts are credentials.
//
// Thread contract: the virtual operations and periodicHook run on the node
// calls' worker thread (VennicServerContext), one request at a time
// (networkChangeHook runs on the topology monitor's thread, getFilePath on
// the frame server's). stop may be called from any thread.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "VennicFrameServerAPI.h"
#include "VennicServerContext.h"
#include "VennicServerMessages.h"
#include "VennicTypes.h"

class VennicServerAPI {
public:
    enum Level { LEVEL_USER = 0, LEVEL_ERROR = 1, LEVEL_WARNING = 2, LEVEL_NOTICE = 3, LEVEL_DEBUG = 4 };
    using LogCallback = void (*)(Level level, const char* text, const char* file, int line);

    // A message of the plug-in: c_str answers the tag's current text in the
    // locale registry (the loaded language's, else the default).
    class LocalizedString {
    public:
        LocalizedString(const char* tag, const char* defaultText) : entry_(tag, defaultText) {}
        virtual ~LocalizedString() = default;
        const char* c_str() const { return entry_.text(); }
        const char* tag() const { return entry_.tag(); }

    private:
        VennicLocalizedEntry entry_;
    };

    explicit VennicServerAPI(const char* configFilePath);
    virtual ~VennicServerAPI();
    VennicServerAPI(const VennicServerAPI&) = delete;
    VennicServerAPI& operator=(const VennicServerAPI&) = delete;

    int serverLoop(LogCallback log);
    int mainLoop(int argc, char** argv);

    virtual void init(int& argc, char**& argv, bool worker);
    virtual void init(int argc, char** argv);
    virtual void uninit() {}
    virtual void startupHook() {}
    // About once a second on the loop's thread while the daemon serves.
    virtual void periodicHook() {}
    virtual void networkChangeHook() {}
    virtual const char* getOptionLetters() { return ""; }
    virtual void handleOption(int letter, const char* argument);
    virtual void fillServerInfo(VennicServerInfo& info) = 0;
    virtual bool processPerConnection() { return false; }
    virtual bool acceptClient(const VennicClientDescription& client);
    virtual bool namesAreUtf8() { return false; }
    // A plug-in that answers true has the node calls that callRunsLong
    // names (by method name and argument text: a big write, a whole
    // stream) run on a lane of their own, beside the other accounts'
    // calls: it must bear those calls running beside its other calls.
    virtual bool runsLongCallsBeside() { return false; }
    virtual bool callRunsLong(const std::string&, std::string_view) { return false; }
    // How many of those calls (of as many accounts) run at once.
    virtual int longCallWorkers() { return 1; }
    virtual void getRootNode(VennicStr& rootId) = 0;
    virtual void getParentNode(const char* node, VennicStr& parentId) = 0;
    virtual void createNode(const char* parent, const char* displayName, int extendedType, VennicStr& newId) = 0;
    virtual void createNodeEx(const char* parent, const char* displayName, int extendedType,
                              VennicClipFormat& format, VennicStr& newId) = 0;
    virtual void renameNode(const char* node, const char* newDisplayName, VennicStr& newId);
    virtual void destroyNode(const char* node) = 0;
    virtual void getChildren(const char* node, VennicStrList& ids, VennicStrList& displayNames) = 0;
    virtual void getNodeType(const char* node, int& extendedType) = 0;
    virtual void getNodeTypeStr(const char* node, VennicStr& typeText) = 0;
    virtual void getNodeTypeFromStr(const char* typeText, int& extendedType) = 0;
    virtual bool isClipNode(const char* node) = 0;
    virtual void getDisplayName(const char* node, VennicStr& name) = 0;
    virtual void getFramePaths(const char* node, VennicStrList& paths);
    virtual void getFrames(const char* node, VennicStrList& frameIds);
    virtual void setFramePaths(const char* node, VennicStrList& paths, VennicClipFormat& format) = 0;
    virtual void getClipFormat(const char* node, VennicClipFormat& format) = 0;
    virtual void allocateFrames(const char* node, int count, VennicClipFormat& format, VennicStrList& frameIds);
    virtual bool getNbReadAheads(const char* node, int& count);
    virtual void getMetaData(const char* node, const char* streamName, const char* filter, VennicStr& data) = 0;
    // One piece of a metadata stream, for streams too large for one reply
    // (VennicStreamPiece): the piece at `piece.cursor` (0 for the first,
    // then the `next` of the piece before) into piece.data, with the next
    // piece's cursor (0 after the last) and the version it was cut from.
    // The pieces in turn make the stream's whole text. By default the whole
    // stream is the one piece (getMetaData) and any other cursor is refused.
    virtual void getMetaDataPiece(const char* node, const char* streamName, const char* filter,
                                  VennicStreamPiece& piece);
    virtual void setMetaData(const char* node, const char* streamName, const char* data) = 0;
    // setMetaData of a text the call owns: the plug-in may use `data` up
    // (free it once the text is taken in). By default setMetaData.
    virtual void takeMetaData(const char* node, const char* streamName, std::string& data)
    {
        setMetaData(node, streamName, data.c_str());
    }
    virtual void queryMetaDataSupport(const char* node, VennicStrList& streamNames) = 0;
    virtual VennicStr getFilePath(const char* node);
    // The frame server's question for a "PushFile" or "PullFile": the path
    // for this peer (its verified facts, VennicFrameServerAPI.h). The
    // default answers getFilePath(node); raise to refuse the transfer.
    virtual VennicStr getFilePath(const char* node, const VennicFramePeer& peer);

    static void logUser(const char* text, const char* file, int line);
    static void logError(const char* text, const char* file, int line);
    static void logWarning(const char* text, const char* file, int line);
    static void logNotice(const char* text, const char* file, int line);
    static void logDebug(const char* text, const char* file, int line);
    static int getLogLevel();

    // Sets the daemon's stop flag; with wake the loop notices at once.
    // False when no base server exists.
    bool stop(bool wake);
    void sendNodeEvent(const VennicNodeEvent& event);

    // The login record of the client being served ("unknown" without a
    // base server).
    static const char* getClientUserName();
    static const char* getClientGroupName();
    static const char* getClientIpAddr();
    static const char* getClientHostName();
    static const char* getClientHostUUID();
    // The verified facts of that client's connection ("" / false without).
    static const char* getClientPeerAddress();
    static const char* getClientVerifiedUserName();
    static bool getClientVerifiedUid(uid_t& uid);
    // "local" (an address of this host; see getClientVerifiedUid), "remote", or
    // "unknown" without a client.
    static const char* getClientPeerKind();
    // The clients logged in now, with what was verified about each; safe
    // from any thread (empty while the daemon does not serve).
    static std::vector<Vennic::rcServerContext::PeerFacts> getLoggedInPeers();

    static bool getConfigValue(const char* section, const char* key, VennicStr& value, const char* def);
    static bool getConfigValue(const char* section, const char* key, int& value, int def);
    static bool getConfigValue(const char* section, const char* key, bool& value, bool def);
    static bool setConfigValue(const char* section, const char* key, const char* value, bool persist,
                               const char* comment);
    static void dumpLocalizedStrings(const char* file);
};

// The option hook of the daemon loop.
class VennicGetOpt {
public:
    virtual ~VennicGetOpt() = default;
    virtual const char* getOptionLetters() = 0;
    virtual void handleOption(int letter, const char* argument) = 0;
};
