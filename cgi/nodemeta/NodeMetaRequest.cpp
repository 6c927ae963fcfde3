#include "NodeMetaRequest.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <optional>
#include <vector>

#include "AllowedHosts.h"
#include "CgiParams.h"
#include "CgiSupport.h"
#include "tcp/CoPort.h"
#include "CoXmlWriter.h"
#include "TimeoutVennicServerHandle.h"
#include "cgi_log.h"
#include "VennicBaseInterface.h"
#include "g_fileio.h"
#include "nr_xml_depth.h"
#include "VennicClientAPI.h"
#include "VennicNodeHandle.h"
#include "VennicTypes.h"
#include "tinyxml.h"

namespace {

[[noreturn]] void raise(std::string message)
{
    throw NodeMetaError{std::move(message)};
}

bool sameMode(const std::string& mode, const char* name)
{
    return ::strcasecmp(mode.c_str(), name) == 0;
}

// The values a mode works with; "host" may change as the pairs go by, so the
// error line names the server that failed.
struct Request {
    std::string host;
    std::string nodeId;
    std::string type;
    std::string mediaIOMetadata;
    std::string vennicMetadata;
    std::string displayName;
    std::string streamName;
    std::string mode;
};

// Refuses a server that is neither listed in the CGI folder's settings nor
// known to discovery, before anything is sent to it.
void checkHost(const std::string& host)
{
    // A port outside 1-65535 is named as such, whatever the list says.
    const VennicServerId id(host.c_str());
    if (*id.getBadPort() != '\0')
        raise(Vennic::portOutOfRangeText(std::strtoll(id.getBadPort(), nullptr, 10)));
    static const std::vector<std::string> listed = readListedNodeServers();
    if (!nodeServerAllowed(host, listed))
        raise(kInvalidHostMessage);
}

void answer(const std::string& body)
{
    std::cout << "<response>" << body << "</response>\n";
    std::cout.flush();
}

// ---------------------------------------------------------------------------
// getMetadata and setMetadata: one watched handle per (host, node) pair.

void metadataMode(Request& request)
{
    if (request.streamName.empty())
        raise("Specify streamName when getting or setting metadata");
    std::vector<std::string> hosts;
    std::vector<std::string> nodes;
    splitString(request.host, hosts, ",");
    splitString(request.nodeId, nodes, ",");
    if (hosts.size() != nodes.size() && hosts.size() != 1)
        raise("Specify same number of hosts and nodes or one host for all nodes");
    // Every server is checked before the first pair is worked on, so a
    // refused one leaves no stream written.
    for (const std::string& host : hosts) {
        request.host = host;
        checkHost(host);
    }
    const bool reading = sameMode(request.mode, "getMetadata");
    std::string buffer;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        const std::string& id = nodes[i];
        request.host = hosts.size() > 1 ? hosts[i] : hosts[0];
        TimeoutVennicServerHandle server(request.host.c_str());
        VennicNodeHandle node(server, id.c_str());
        VennicStr data;
        if (reading) {
            if (!node.getMetaData(request.streamName.c_str(), "", 1, data))
                raise(node.lastError());
            buffer += "<node><nodeId>" + CoXmlWriter::escape(id) + "</nodeId><host>" +
                      CoXmlWriter::escape(request.host) + "</host>" + CoXmlWriter::escape(data.c_str()) +
                      "</node>";
        } else {
            if (request.vennicMetadata.empty())
                raise("Specify vennicMetadta when setting metadata");
            if (!node.setMetaData(request.streamName.c_str(), request.vennicMetadata.c_str()))
                raise(node.lastError());
        }
        server.resetTimer();
    }
    answer(buffer);
}

// ---------------------------------------------------------------------------
// createNode, destroyNode and destroyNodeRecursive.

// Destroys the node, first (when recursive) its children from the last to
// the first, each with its whole subtree; a "CLIP" node is destroyed with one
// call. `level` is the node's depth below the listed node.
void destroyNodeTree(VennicNodeHandle node, bool recursive, int level)
{
    if (level >= kMaxTreeLevels)
        raise("Node tree deeper than " + std::to_string(kMaxTreeLevels) + " levels");
    VennicStr type;
    if (!node.getNodeTypeStr(type))
        raise(std::string("Unable to retrieve node type: ") + node.lastError());
    if (type != "CLIP" && recursive) {
        int count = 0;
        if (!node.getNumChildren(count))
            raise(std::string("Unable to get number of children: ") + node.lastError());
        for (int i = count - 1; i >= 0; --i) {
            VennicNodeHandle child;
            if (!node.getChild(i, child))
                raise(std::string("Unable to retrieve child: ") + node.lastError());
            destroyNodeTree(child, true, level + 1);
        }
    }
    if (!node.destroyNode())
        raise(node.lastError());
}

void createMode(const Request& request)
{
    checkHost(request.host);
    TimeoutVennicServerHandle server(request.host.c_str());
    VennicNodeHandle parent(server, request.nodeId.c_str());
    VennicNodeHandle child;
    // The page sends UTF-8; the handles take names in the locale's encoding.
    std::string displayName = request.displayName;
    convertUtf8ToLocale(displayName);
    if (!parent.createNode(displayName.c_str(), request.type.c_str(), child))
        raise(parent.lastError());
    server.resetTimer();
    std::cout << "<response><node>" << CoXmlWriter::escape(child.getNodeId().id()) << "</node></response>\n";
    std::cout.flush();
}

void destroyMode(const Request& request)
{
    std::vector<std::string> ids;
    splitString(request.nodeId, ids, ",");
    const bool recursive = !sameMode(request.mode, "destroyNode");
    checkHost(request.host);
    TimeoutVennicServerHandle server(request.host.c_str());
    for (const std::string& id : ids) {
        VennicNodeHandle node(server, id.c_str());
        destroyNodeTree(node, recursive, 0);
        server.resetTimer();
    }
    answer("");
}

// ---------------------------------------------------------------------------
// getUser, loadUser and saveUser: one file per web user in "./account".

const char* const kAccountDir = "./account";

// Names that would leave the account folder, hide as a dot file or be no
// file name at all are refused.
bool usableFileName(const std::string& name)
{
    return !name.empty() && name[0] != '.' && name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

std::string accountFile(const std::string& user)
{
    struct stat st{};
    if (::stat(kAccountDir, &st) != 0 || !S_ISDIR(st.st_mode))
        raise("Invalid account directory");
    if (!usableFileName(user))
        raise("Invalid user name");
    return std::string(kAccountDir) + "/" + user + ".xml";
}

void loadUserMode(const std::string& user)
{
    const std::string path = accountFile(user);
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0 && errno == ENOENT) {
        answer("");  // nothing saved yet
        return;
    }
    const gFd closer(fd);
    struct stat st{};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        raise("Failed to open account for loading persistent user data");
    std::string text(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t got = ::read(fd, text.data() + done, text.size() - done);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        done += static_cast<std::size_t>(got);
    }
    if (done < text.size())
        raise("Failed to read persistent user data");
    answer(text.substr(0, text.find('\0')));
}

void saveUserMode(const std::string& user, const std::string& data)
{
    const std::string path = accountFile(user);
    if (data.empty())
        raise("Specify vennicMetadta when saving persistent user data");
    // A private file (0600) beside the target, synced and renamed over it
    // once complete: a reader sees the old text or the new one, never a
    // part, also after a power cut.
    // Saved once the file holds the new text: a folder that could not be
    // synced after the rename leaves the new text in place all the same.
    bool opened = false;
    const bool saved = gReplaceFile(path, 0600, [&](int fd) {
        opened = true;
        return gWriteAll(fd, data.data(), data.size());
    }).Replaced();
    if (!opened)
        raise("Failed to open account for saving persistent user data");
    if (!saved)
        raise("Failed to save persistent user data");
    answer("");
}

// ---------------------------------------------------------------------------
// isAdmin: the administrator list of the queue's "/" "info" stream.

void isAdminMode(const Request& request)
{
    checkHost(request.host);
    TimeoutVennicServerHandle server(request.host.c_str());
    VennicNodeHandle root(server, "/");
    VennicStr info;
    if (!root.getMetaData("info", "", 0, info))
        raise(root.lastError());
    TiXmlDocument document;
    if (!nrXmlParseBounded(document, info.c_str()))
        raise("Parse manager's metadata failed");
    const TiXmlNode* top = document.FirstChild("info");
    const TiXmlNode* list = top != nullptr ? top->FirstChild("administrators") : nullptr;
    const TiXmlElement* element = list != nullptr ? list->ToElement() : nullptr;
    if (element == nullptr)
        raise("Invalid manager's metadata");
    // An element without text is an empty list; the list is never cut.
    const char* text = element->GetText();
    std::vector<std::string> administrators;
    splitString(text != nullptr ? text : "", administrators, ",");
    const std::optional<std::string> user = webUserName();
    bool found = false;
    if (user) {
        for (const std::string& name : administrators)
            if (name == *user) {
                found = true;
                break;
            }
    }
    server.resetTimer();
    answer(found ? "true" : "false");
}

// ---------------------------------------------------------------------------

bool isChangingMode(const std::string& mode)
{
    for (const char* name : {"setMetadata", "createNode", "destroyNode", "destroyNodeRecursive", "saveUser"})
        if (sameMode(mode, name))
            return true;
    return false;
}

bool isPerUserMode(const std::string& mode)
{
    return sameMode(mode, "getUser") || sameMode(mode, "loadUser") || sameMode(mode, "saveUser");
}

// A change needs a signed-in user and a POST from a page of this server; the
// per-user modes need a signed-in user. Outside a web server the process's
// own user acts, and nothing is forged.
void checkPermission(const std::string& mode)
{
    const bool changing = isChangingMode(mode);
    if (!changing && !isPerUserMode(mode))
        return;
    if (!webUserName())
        raise("Permission denied");
    if (changing && !outsideWebServer()) {
        const char* method = std::getenv("REQUEST_METHOD");
        if (method == nullptr || std::strcmp(method, "POST") != 0 || !requestComesFromThisServer())
            raise("Permission denied");
    }
}

void runMode(Request& request)
{
    if (request.host.empty())
        raise("Vennic server not specified");
    if (request.nodeId.empty())
        raise("Node ID not specified");
    const std::string& mode = request.mode;
    const bool known = sameMode(mode, "destroyNode") || sameMode(mode, "destroyNodeRecursive") ||
                       sameMode(mode, "getMetadata") || sameMode(mode, "setMetadata") ||
                       sameMode(mode, "createNode") || sameMode(mode, "getUser") || sameMode(mode, "loadUser") ||
                       sameMode(mode, "saveUser") || sameMode(mode, "isAdmin");
    if (!known)
        raise("Unknown mode");
    checkPermission(mode);
    if (sameMode(mode, "destroyNode") || sameMode(mode, "destroyNodeRecursive")) {
        destroyMode(request);
    } else if (sameMode(mode, "getMetadata") || sameMode(mode, "setMetadata")) {
        metadataMode(request);
    } else if (sameMode(mode, "createNode")) {
        createMode(request);
    } else if (sameMode(mode, "getUser")) {
        std::cout << "<response>" << CoXmlWriter::escape(*webUserName()) << "</response>\n";
        std::cout.flush();
    } else if (sameMode(mode, "loadUser")) {
        loadUserMode(*webUserName());
    } else if (sameMode(mode, "saveUser")) {
        saveUserMode(*webUserName(), request.vennicMetadata);
    } else {
        isAdminMode(request);
    }
}

void writeErrorDocument(const std::string& message, const std::string& host)
{
    std::cout << "<response>\n";
    writeErrorResponse(message.c_str());
    std::cout << "</response>\n";
    std::cout.flush();
    // The message may repeat what the request sent (through a daemon's
    // answer), the host is the request's: excerpts only.
    std::fprintf(stderr, "%s on host %s\n", cgiLogExcerpt(message).c_str(), cgiLogExcerpt(host).c_str());
    std::fflush(stderr);
}

}  // namespace

int runNodeMeta(int argc, const char* const* argv)
{
    // The header goes first, so that every answer is a whole HTTP response.
    writeResponseHeader();
    Request request;
    // Stops the client library once, and only after a start that succeeded.
    VennicClientInitializer library;
    try {
        const CgiParams params(argc, argv);
        request.host = params.get("host");
        request.nodeId = params.get("nodeId");
        request.type = params.get("type");
        request.mediaIOMetadata = params.get("mediaIOMetadata");
        request.vennicMetadata = params.get("vennicMetadata");
        request.displayName = params.get("displayName");
        request.streamName = params.get("streamName");
        request.mode = params.get("mode");
        // Every login of the client library claims the web user; the node
        // server honours the claim only from a trusted proxy account.
        if (const std::optional<std::string> user = webUserName())
            setCurrentUserName(user->c_str());
        if (!library.init())
            raise("Unable to initialize Vennic");
        runMode(request);
    } catch (const NodeMetaError& error) {
        writeErrorDocument(error.message, request.host);
    } catch (const std::exception& error) {
        writeErrorDocument(error.what(), request.host);
    }
    return 0;
}
