#include "nr_vennicServer.h"

#include "osal/EnvVar.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "g_time.h"
#include "g_util.h"
#include "nr_api_log.h"
#include "nr_manager_api.h"
#include "nr_mgrcfg.h"
#include "nr_path.h"
#include "nr_peer_log.h"
#include "VennicBaseServerAPI.h"
#include "VennicDaemonConfig.h"
#include "fileUtil/CoConfigFileReader.h"
#include "nr_vennicConfigKeys.h"
#include "nr_vennicManagerApi.h"
#include "nr_vennicMessages.h"
#include "nr_vennicNodeTree.h"

namespace {

QVVennicServerImp* theQvVennicServer = nullptr;

// TS_MSG_VERBOSE: set to any value (also an empty one), log lines start with
// the source file and line. The default stands for "not set".
constexpr const char* kVerboseUnset = "\x01";
Vennic::EnvVar<std::string> s_msgVerbose{"TS_MSG_VERBOSE", kVerboseUnset};
Vennic::RegEnvVar<std::string> s_regMsgVerbose(__FILE__, &s_msgVerbose);

constexpr int kConnectAttempts = 10;
constexpr int kConnectWaitMs = 250;
constexpr int kStopPollMs = 100;
// The unsent reply bytes of slow node-port readers kept on disk, all of
// them together (each account has a share of its own, see rcReplySpill);
// a reader whose reply finds no room is ended.
constexpr uint64_t kReplySpillBytes = uint64_t(2) << 30;

std::string withSlash(const char* dir)
{
    std::string text = dir ? dir : "";
    if (!text.empty() && text.back() != '/')
        text += '/';
    return text;
}

}  // namespace

// ---- the log callback --------------------------------------------------------

void nrVennic::logCB(VennicServerAPI::Level level, const char* text, const char* file, int line)
{
    static const bool verbose = s_msgVerbose.getValue() != kVerboseUnset;
    unsigned int sysLevel = 1;
    switch (level) {
    case VennicServerAPI::LEVEL_USER:
    case VennicServerAPI::LEVEL_NOTICE: sysLevel = 4; break;
    case VennicServerAPI::LEVEL_ERROR: sysLevel = 1; break;
    case VennicServerAPI::LEVEL_WARNING: sysLevel = 2; break;
    case VennicServerAPI::LEVEL_DEBUG: sysLevel = 8; break;
    default: sysLevel = 1; break;
    }
    // The node and frame ports serve peers: what they log is tallied by
    // where it was made (nr_peer_log.h), so a flood leaves a few lines.
    if (verbose) {
        char prefixed[1024];
        std::snprintf(prefixed, sizeof prefixed, "%s:%d %s", file ? file : "", line, text ? text : "");
        nrSysLog::GlobalLogFrom(sysLevel, file, line, prefixed);
    } else {
        nrSysLog::GlobalLogFrom(sysLevel, file, line, text ? text : "");
    }
}

// ---- the server ----------------------------------------------------------------

QVVennicServerImp::QVVennicServerImp(const char* configPath, NetworkManager& manager, nrVennic::TrustSettings trust,
                                     std::function<bool()> portOpen)
    : VennicServerAPI(configPath),
      managerPort_(manager.GetGeneralSettings().ManagerPort),
      paths_(manager.SystemPath()),
      manager_(manager),
      trust_(std::move(trust)),
      portOpen_(std::move(portOpen))
{
}

QVVennicServerImp::~QVVennicServerImp()
{
    requestStop();
    waitEnded(-1);
}

bool QVVennicServerImp::authenticateUser(const char*, const char*)
{
    return true;
}

void QVVennicServerImp::init(int, char**)
{
    // A misspelled key would be passed over in silence and its default
    // taken: each is named once at start.
    const std::string file = daemonConfigPath();
    std::ifstream in(file);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!file.empty() && in)
        for (const std::string& warning : nrVennic::unknownConfigKeys(text, file))
            nrSysLog::GlobalLog(NRLOG_WARNING, "Settings: %s", warning.c_str());

    std::string admins;
    for (const std::string& name : trust_.administrators) {
        nrVennic::qvAdminUsers.append(name.c_str());
        admins += (admins.empty() ? "" : ",") + name;
    }
    nrSysLog::GlobalLog(8, "QV Vennic Server administrators: '%s'", admins.c_str());
    setConfigValue("Server", "NumReadAheadThreads", "1", false, nullptr);
    VennicStr path;
    if (!getConfigValue("PathTranslation", "FilePath", path, ""))
        setConfigValue("PathTranslation", "FilePath", "", false, nullptr);

    VennicStr minutes;
    getConfigValue("Security", "UnfinishedJobMinutes", minutes, "10");
    char* end = nullptr;
    const double value = std::strtod(minutes.c_str(), &end);
    if (end != minutes.c_str() && *end == '\0' && value >= 0 && value <= 525600)
        unfinishedAfter_ = std::chrono::milliseconds(static_cast<long long>(value * 60000));
    else
        nrSysLog::GlobalLog(1, "QV Vennic Server: invalid UnfinishedJobMinutes '%s' (0 to 525600); 10 is used",
                            minutes.c_str());

    // The longest stream one "GetMetaData" answers; longer ones are read in
    // pieces. Its reply escapes line ends, and a client takes a line of up
    // to 1 GiB: 256 MiB at most.
    VennicStr replyMiB;
    getConfigValue("Server", "MaxStreamReplyMiB", replyMiB, "16");
    const long mib = std::strtol(replyMiB.c_str(), &end, 10);
    if (end != replyMiB.c_str() && *end == '\0' && mib >= 1 && mib <= 256)
        wholeReplyBytes_ = static_cast<std::size_t>(mib) << 20;
    else
        nrSysLog::GlobalLog(1, "QV Vennic Server: invalid MaxStreamReplyMiB '%s' (1 to 256); 16 is used",
                            replyMiB.c_str());

    // Without a share of its own in "vennic.cfg", one address may hold as
    // many node and frame connections as manager sessions.
    VennicStr share;
    if (!getConfigValue("Security", "MaxSessionsPerAddress", share, ""))
        setConfigValue("Security", "MaxSessionsPerAddress", std::to_string(manager_.MaxSessionsPerAddress()).c_str(),
                       false, nullptr);

    // The unsent parts of replies to slow readers wait in the manager's
    // temporary folder, on its disk, not in its memory.
    if (VennicBaseServerAPI* base = VennicBaseServerAPI::getInstance())
        base->getContext().setReplySpill(withSlash(paths_ && paths_->TempDir() ? paths_->TempDir() : ""),
                                         kReplySpillBytes);

    // Peers are admitted by the manager's own list unless the node server's
    // configuration has one.
    VennicStr allowed;
    if (!getConfigValue("Security", "AllowedClients", allowed, "")) {
        const char* managerList = manager_.AllowedClients() ? manager_.AllowedClients() : "";
        setConfigValue("Security", "AllowedClients", managerList, false, nullptr);
        ownAdmission_ = admission_.parse(managerList);
        if (!ownAdmission_)
            nrSysLog::GlobalLog(1, "QV Vennic Server: invalid AllowedClients '%s'", managerList);
    }
}

void QVVennicServerImp::fillServerInfo(VennicServerInfo& info)
{
    info.setProduct("Quorvel");
    info.setVendor("Marnetic");
    info.setProductVersionMajor(2016);
    info.setProductVersionMinor(0);
    info.setProductVersionMaint(0);
    info.setProductVersionStr("2016");
    info.setProductBuild(1727);
    info.setDatabase("Quorvel");
    const char* uuid = info.getHostUUID();
    if (!uuid || !*uuid) {
        unsigned char mac[17] = {};
        gMac2StringCondensed(manager_.Settings().ManagerMAC, mac);
        std::string storage(reinterpret_cast<const char*>(mac), 16);
        storage += "-Quorvel";
        info.setStorageId(storage.c_str());
    }
}

bool QVVennicServerImp::acceptClient(const VennicClientDescription&)
{
    // A claimed name that does not count is said at once, with who made it.
    qvRights::logClaim(nrVennic::currentRequester(trust_), "node");
    if (!ownAdmission_)
        return true;
    const char* peer = getClientPeerAddress();
    return !peer || !*peer || admission_.allows(peer);
}

void QVVennicServerImp::periodicHook()
{
    if (!nodes_)
        return;
    std::vector<nrVennic::Requester> live;
    for (const Vennic::rcServerContext::PeerFacts& peer : getLoggedInPeers()) {
        nrVennic::Requester r;
        r.claimedName = peer.claim;
        r.verifiedName = peer.userName;
        r.peerAddress = nrVennic::plainAddress(peer.address);
        r.local = peer.local;
        r.hasUid = peer.uidKnown;
        r.uid = peer.uid;
        r.claimCounts = trust_.claimCounts(r.verifiedName, r.peerAddress);
        live.push_back(std::move(r));
    }
    nodes_->removeUnfinished(live, unfinishedAfter_);
}

namespace {
// The threads that run the node operations (the node port's call worker,
// the frame server's) serve peers only: from their first operation on,
// what they log is tallied (nr_peer_log.h).
void servesPeers()
{
    static thread_local nrPeerLogScope lines;
    (void)lines;
}
}  // namespace

nrVennic::Requester QVVennicServerImp::requester() const
{
    servesPeers();
    nrVennic::Requester who = nrVennic::currentRequester(trust_);
    nrSetPeerLogPeer(who.peerAddress);
    nrSysLog::GlobalLog(8, "QV Vennic Server request of '%s' (verified '%s', %s%s)", who.claimedName.c_str(),
                        who.verifiedName.c_str(), who.peerAddress.c_str(),
                        who.claimCounts ? ", trusted" : "");
    return who;
}

namespace {

// The first `count` words of a call's argument, unquoted: a word is a text
// up to a blank, or a quoted text (a backslash escapes the next character).
// Fewer when the argument has fewer.
std::vector<std::string> leadingWords(std::string_view argument, size_t count)
{
    std::vector<std::string> words;
    size_t at = 0;
    while (words.size() < count && at < argument.size()) {
        std::string word;
        if (argument[at] == '"') {
            for (++at; at < argument.size() && argument[at] != '"'; ++at) {
                if (argument[at] == '\\' && at + 1 < argument.size())
                    ++at;
                word += argument[at];
            }
            ++at;  // past the closing quote
        } else {
            const size_t end = std::min(argument.find(' ', at), argument.size());
            word = std::string(argument.substr(at, end - at));
            at = end;
        }
        words.push_back(std::move(word));
        if (at < argument.size() && argument[at] != ' ')
            break;  // not a word list
        ++at;
    }
    return words;
}

bool isJobNodeId(const std::string& node)
{
    return !node.empty() && node[0] >= '0' && node[0] <= '9';
}

}  // namespace

bool QVVennicServerImp::callRunsLong(const std::string& method, std::string_view argument)
{
    return runsLong(method, argument);
}

bool QVVennicServerImp::runsLong(const std::string& method, std::string_view argument)
{
    // A long argument costs its parse (some tens of milliseconds a MiB),
    // whatever the call (a big write, a long filter, refused or not).
    if (argument.size() >= kLargeArgumentBytes)
        return true;
    if (method == "GetChildren" || method == "GetChildrenEx") {
        const std::vector<std::string> words = leadingWords(argument, 1);
        return !words.empty() && words[0] == "/archive";
    }
    if (method == "SetMetaData") {
        // A job's "info" is written into the whole job, fetched and stored
        // again with its details; a details write stores the job's record
        // with the new details, whatever their size; an archived job
        // restored is read whole from its description.
        const std::vector<std::string> words = leadingWords(argument, 3);
        if (words.size() < 2 || !isJobNodeId(words[0]))
            return false;
        if (words[1] == "info" || words[1] == "details" || words[1] == "xmlDetails")
            return true;
        return words[1] == "state" && words.size() == 3 && words[2] == "restarting";
    }
    if (method != "GetMetaData" && method != "GetMetaDataPiece")
        return false;
    // The archive is listed from its jobs' descriptions, read whole the
    // first time; a job's whole streams are read in one call (of the
    // pieces, "details" has one piece only: its whole text).
    const std::vector<std::string> words = leadingWords(argument, 2);
    if (words.empty())
        return false;
    if (words[0] == "/archive")
        return true;
    if (words.size() < 2)
        return false;
    if (method == "GetMetaDataPiece")
        return words[1] == "details";
    return words[1] == "details" || words[1] == "xmlDetails" || words[1] == "tasks";
}

nrVennic::QueueNodes& QVVennicServerImp::nodes()
{
    servesPeers();
    if (!nodes_)
        nrVennic::refuse(nrVennicMsg::ConnectionFailed);
    return *nodes_;
}

void QVVennicServerImp::getRootNode(VennicStr& rootId)
{
    rootId = "/";
}

void QVVennicServerImp::getParentNode(const char*, VennicStr&)
{
    throw nrVennic::Exception("Not implemented");
}

void QVVennicServerImp::createNode(const char* parent, const char* displayName, int extendedType, VennicStr& newId)
{
    if (!authenticateUser(getClientUserName(), ""))
        nrVennic::refuse(nrVennicMsg::AuthenticationFailed);
    nodes().createNode(parent, displayName, extendedType, newId, requester());
}

// Clip nodes do not exist in the queue: a creation that asks for one is
// refused rather than answered with an empty id.
void QVVennicServerImp::createNodeEx(const char*, const char*, int, VennicClipFormat&, VennicStr&)
{
    nrVennic::refuse(nrVennicMsg::NodeCreationRefused);
}

void QVVennicServerImp::destroyNode(const char* node)
{
    if (!authenticateUser(getClientUserName(), ""))
        nrVennic::refuse(nrVennicMsg::AuthenticationFailed);
    nodes().destroyNode(node, requester());
}

void QVVennicServerImp::getChildren(const char* node, VennicStrList& ids, VennicStrList& displayNames)
{
    nodes().getChildren(node, ids, displayNames);
}

void QVVennicServerImp::getNodeType(const char* node, int& extendedType)
{
    extendedType = nrVennic::classifyNodeId(node);
}

void QVVennicServerImp::getNodeTypeStr(const char* node, VennicStr& typeText)
{
    typeText = nrVennic::nodeTypeName(nrVennic::classifyNodeId(node));
}

void QVVennicServerImp::getNodeTypeFromStr(const char* typeText, int& extendedType)
{
    extendedType = nrVennic::nodeTypeFromName(typeText);
}

void QVVennicServerImp::getDisplayName(const char* node, VennicStr& name)
{
    nodes().getDisplayName(node, name);
}

void QVVennicServerImp::getMetaData(const char* node, const char* streamName, const char* filter, VennicStr& data)
{
    nodes().getMetaData(node, streamName, filter, data);
}

void QVVennicServerImp::getMetaDataPiece(const char* node, const char* streamName, const char* filter,
                                         VennicStreamPiece& piece)
{
    nodes().getMetaDataPiece(node, streamName, filter, piece);
}

void QVVennicServerImp::setMetaData(const char* node, const char* streamName, const char* data)
{
    putMetaData(node, streamName, data, nullptr);
}

void QVVennicServerImp::takeMetaData(const char* node, const char* streamName, std::string& data)
{
    putMetaData(node, streamName, data.c_str(), &data);
}

void QVVennicServerImp::putMetaData(const char* node, const char* streamName, const char* data, std::string* spent)
{
    if (!authenticateUser(getClientUserName(), ""))
        nrVennic::refuse(nrVennicMsg::AuthenticationFailed);
    nodes().setMetaData(node, streamName, data, requester(), spent);
}

void QVVennicServerImp::queryMetaDataSupport(const char* node, VennicStrList& streamNames)
{
    nodes().queryMetaDataSupport(node, streamNames);
}

VennicStr QVVennicServerImp::attachmentPath(const char* node, const nrVennic::Requester& who)
{
    if (ownAdmission_ && !who.peerAddress.empty() && !admission_.allows(who.peerAddress.c_str()))
        nrVennic::refuse(nrVennicMsg::PermissionDenied);
    return VennicStr(nodes().filePath(node, who).c_str());
}

VennicStr QVVennicServerImp::getFilePath(const char* node)
{
    return attachmentPath(node, requester());
}

VennicStr QVVennicServerImp::getFilePath(const char* node, const VennicFramePeer& peer)
{
    nrVennic::Requester who;
    who.verifiedName = peer.userName;
    who.peerAddress = nrVennic::plainAddress(peer.address);
    who.local = peer.local;
    who.hasUid = peer.uidKnown;
    who.uid = peer.uid;
    nrSysLog::GlobalLog(8, "QV Vennic Server %s of node %s by '%s' (%s)", peer.push ? "push" : "pull", node,
                        who.verifiedName.c_str(), who.peerAddress.c_str());
    return attachmentPath(node, who);
}

// ---- the thread ----------------------------------------------------------------

bool QVVennicServerImp::waitUnlessStopped(int ms)
{
    for (int waited = 0; waited < ms && !stopRequested_.load(); waited += 10)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return !stopRequested_.load();
}

nrManagerApi2010* QVVennicServerImp::connectToManager(short port, bool updates)
{
    nrManagerApi2010* api = nrCreateManagerApi2010();
    if (!api) {
        nrSysLog::GlobalLog(1, "%s", nrVennicMsg::InitAPIFailed.c_str());
        return nullptr;
    }
    // The node server starts with the manager, before its port opens: a
    // connection tried then is refused, and says so in the log.
    if (portOpen_)
        for (int waited = 0; waited < nrVennicServer::kPortOpenWaitMs && !portOpen_() && !stopRequested_.load();
             waited += 10)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    char host[] = "127.0.0.1";
    for (int attempt = 1; attempt <= kConnectAttempts; ++attempt) {
        if (stopRequested_.load())
            break;
        if (api->Connect(port, nullptr, nullptr, host, updates)) {
            nrSysLog::GlobalLog(4, "%s", nrVennicMsg::VennicConnected.c_str());
            return api;
        }
        if (attempt < kConnectAttempts && !waitUnlessStopped(kConnectWaitMs))
            break;
    }
    // A stop before the connection is no failure.
    if (!stopRequested_.load())
        nrSysLog::GlobalLog(1, "%s", nrVennicMsg::ConnectionFailed.c_str());
    nrDestroyManagerApi2010(api);
    return nullptr;
}

void QVVennicServerImp::disconnectFromManager(nrManagerApi2010* api)
{
    api->Disconnect(true);
    nrDestroyManagerApi2010(api);
}

void QVVennicServerImp::Run()
{
    nrSysLog::GlobalLog(8, "QV Vennic Server Connecting to QV port %d", static_cast<int>(static_cast<unsigned short>(managerPort_)));
    api_ = connectToManager(managerPort_, true);
    if (!api_)
        return;
    // The long calls' connections only make calls: the manager's update
    // datagrams come to the first connection alone, so that each change is
    // sent (and received and passed by) once, not once a connection.
    for (int worker = 0; worker < kLongCallWorkers; ++worker) {
        nrManagerApi2010* api = connectToManager(managerPort_, false);
        if (!api)
            break;
        longApis_.push_back(api);
    }
    const auto disconnectAll = [this] {
        for (nrManagerApi2010* api : longApis_)
            disconnectFromManager(api);
        longApis_.clear();
        disconnectFromManager(api_);
        api_ = nullptr;
    };
    if (longApis_.size() != static_cast<size_t>(kLongCallWorkers)) {
        disconnectAll();
        return;
    }
    adapter_ = std::make_unique<nrVennic::ManagerApiAdapter>(*api_);
    adapter_->setSecondLane(longApis_);
    nrVennic::QueueNodes::Settings settings;
    settings.jobDir = withSlash(paths_ ? paths_->JobDir() : "");
    settings.tempDir = withSlash(paths_ ? paths_->TempDir() : "/tmp");
    settings.wholeReplyBytes = wholeReplyBytes_;
    nodes_ = std::make_unique<nrVennic::QueueNodes>(*adapter_, settings);
    if (!stopRequested_.load()) {
        nrSysLog::GlobalLog(8, "QV Vennic Server entering main loop...");
        // A node tree that cannot start (its port taken, its settings
        // refused) leaves the manager running without it: say so as an
        // error, after the reasons the loop has logged.
        if (serverLoop(nrVennic::logCB) != 0 && !stopRequested_.load())
            nrSysLog::GlobalLog(1,
                                "The node tree could not start (the reasons are above); the manager goes on without "
                                "it, so nodemeta, nodebrowse and jobsubmit cannot reach this manager until it is "
                                "restarted. To mend a node port that another program holds, stop that program or "
                                "set another NodePort under [Server] in %s (then give jobsubmit that port with "
                                "-port), and start the manager again.",
                                daemonConfigPath().c_str());
    }
    nrSysLog::GlobalLog(8, "QV Vennic Server disconnecting...");
    nodes_.reset();
    adapter_.reset();
    disconnectAll();
}

void QVVennicServerImp::requestStop()
{
    stopRequested_.store(true);
    stop(true);
}

bool QVVennicServerImp::waitEnded(int limitMs)
{
    for (int waited = 0; ThreadActive(); waited += kStopPollMs) {
        if (limitMs >= 0 && waited >= limitMs)
            return false;
        // The loop resets its stop flag when it starts: ask again.
        stop(true);
        std::this_thread::sleep_for(std::chrono::milliseconds(kStopPollMs));
    }
    return true;
}

// ---- start and stop ----------------------------------------------------------------

QVVennicServerImp* nrVennicServer::current()
{
    return theQvVennicServer;
}

namespace {

std::string configPathOf(NetworkManager& manager)
{
    nrSystemPath* paths = manager.SystemPath();
    return withSlash(paths ? paths->NetDir() : "") + "vennic.cfg";
}

}  // namespace

nrVennic::TrustSettings nrVennicServer::readSecurity(NetworkManager& manager)
{
    nrSystemPath* paths = manager.SystemPath();
    const std::string configPath = configPathOf(manager);
    if (!gIsFile(configPath.c_str())) {
        const std::string samplePath = withSlash(paths ? paths->RootDir() : "") + "cfg/vennic.cfg.sample";
        if (gIsFile(samplePath.c_str())) {
            if (!g_copy(samplePath.c_str(), configPath.c_str()))
                nrSysLog::GlobalLog(1, "%s",
                                    nrVennic::formatMessage(nrVennicMsg::ConfigFileCreateFailed, configPath.c_str())
                                        .c_str());
        } else {
            nrSysLog::GlobalLog(2, "%s",
                                nrVennic::formatMessage(nrVennicMsg::ConfigFileNotFound, samplePath.c_str()).c_str());
        }
    }
    // The node server reads the file VENNICD_CONFIG names instead, when set,
    // and as it does: a key given twice counts with its first value.
    const char* named = std::getenv("VENNICD_CONFIG");
    Vennic::CoConfigFileReader cfg;
    cfg.read(named != nullptr && *named ? named : configPath.c_str(),
             Vennic::CoConfigFileReader::READ_MERGE | Vennic::CoConfigFileReader::READ_KEEP_EXISTING);
    nrVennic::TrustSettings trust;
    trust.trustedProxyUsers = nrVennic::TrustSettings::splitList(cfg.getString("Security", "TrustedProxyUsers", ""));
    trust.trustedClientHosts = nrVennic::TrustSettings::splitList(cfg.getString("Security", "TrustedClientHosts", ""));
    // The account a job carries when no name of its maker counts.
    const std::string anonymous = cfg.getString("Security", "AnonymousUser", "nobody");
    const std::vector<std::string> anonymousItems = nrVennic::TrustSettings::splitList(anonymous);
    trust.anonymousUser = anonymousItems.size() == 1 ? anonymousItems.front() : "nobody";
    if (anonymousItems.size() > 1)
        nrSysLog::GlobalLog(1, "QV Vennic Server: invalid AnonymousUser '%s'; \"nobody\" is used", anonymous.c_str());
    trust.administrators = nrVennic::splitItems(cfg.getString("Security", "QuorvelAdministrators", "root"));
    return trust;
}

void nrVennicServer::start(NetworkManager& manager, const nrVennic::TrustSettings& trust,
                           std::function<bool()> portOpen)
{
    if (theQvVennicServer)
        return;
    const std::string configPath = configPathOf(manager);
    auto* server = new QVVennicServerImp(configPath.c_str(), manager, trust, std::move(portOpen));
    if (!server->Start()) {
        nrSysLog::GlobalLog(1, "QV Vennic Server: the node server's thread could not start");
        delete server;
        return;
    }
    theQvVennicServer = server;
}

bool nrVennicServer::stop(int limitMs)
{
    QVVennicServerImp* server = theQvVennicServer;
    if (!server)
        return true;
    server->requestStop();
    if (!server->waitEnded(limitMs)) {
        nrSysLog::GlobalLog(1, "QV Vennic Server: the node server did not stop within %d ms", limitMs);
        return false;
    }
    theQvVennicServer = nullptr;
    delete server;
    return true;
}
