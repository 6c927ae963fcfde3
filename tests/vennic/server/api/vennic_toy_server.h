// A toy media-access plug-in for the server library's tests: a small tree
// ("root" with children named beta, Alpha and alpha2, and a clip node)
// with metadata streams, served by a context on a test port whose loop
// runs on a thread of the test.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "VennicBaseServerAPI.h"
#include "VennicDaemonInfo.h"
#include "VennicNodeServerAPI.h"
#include "VennicServerAPI.h"
#include "VennicServerContext.h"
#include "rcApi/rcAPI.h"
#include "rcApi/rcAttrStream.h"
#include "test_support.h"

class ToyPlugIn : public VennicServerAPI {
public:
    struct Node {
        std::string parent;
        std::string name;
        int extendedType = 0;
        bool clip = false;
        std::map<std::string, std::string> streams;
        std::vector<std::string> paths;
        VennicClipFormat format;
        std::vector<std::string> frames;
    };

    explicit ToyPlugIn(const char* config = nullptr) : VennicServerAPI(config)
    {
        nodes["root"] = Node{"", "root"};
        for (const char* n : {"beta", "Alpha", "alpha2"}) nodes[std::string("id-") + n] = Node{"root", n};
        Node clip{"root", "clip", 7, true};
        clip.streams = {{"info", "<info/>"}, {"state", "waiting"}};
        clip.paths = {"/frames/a", "/frames/b"};
        clip.format = VennicClipFormat(640, 480, 24, 3, 921600, 25.0f, 1.0f, 1, "RGB", "tag", "m");
        nodes["clip"] = clip;
    }

    void fillServerInfo(VennicServerInfo& info) override
    {
        info.setProduct("ToyProduct");
        info.setVendor("ToyVendor");
        info.setProductVersionMajor(3);
        info.setProductVersionMinor(1);
        info.setStorageId("toy-storage");
    }
    bool acceptClient(const VennicClientDescription& client) override
    {
        lastClientUser = client.userName.c_str();
        return accept;
    }
    void getRootNode(VennicStr& id) override { id = "root"; }
    void getParentNode(const char* node, VennicStr& parent) override { parent = at(node).parent.c_str(); }
    void createNode(const char* parent, const char* name, int type, VennicStr& id) override
    {
        id = add(parent, name, type, false).c_str();
    }
    void createNodeEx(const char* parent, const char* name, int type, VennicClipFormat& format, VennicStr& id) override
    {
        std::string n = add(parent, name, type, true);
        nodes[n].format = format;
        id = n.c_str();
    }
    void destroyNode(const char* node) override
    {
        at(node);
        nodes.erase(node);
    }
    void getChildren(const char* node, VennicStrList& ids, VennicStrList& names) override
    {
        at(node);
        for (const auto& n : nodes)
            if (n.second.parent == node) {
                ids.append(n.first.c_str());
                names.append(n.second.name.c_str());
            }
    }
    void getNodeType(const char* node, int& type) override { type = at(node).extendedType; }
    void getNodeTypeStr(const char* node, VennicStr& text) override { text = at(node).clip ? "CLIP" : "FOLDER"; }
    void getNodeTypeFromStr(const char* text, int& type) override
    {
        if (std::string(text) == "JOB") type = 42;
    }
    bool isClipNode(const char* node) override { return at(node).clip; }
    void getDisplayName(const char* node, VennicStr& name) override
    {
        if (std::string(node) == "throws") throw 17;  // not even a standard exception
        if (std::string(node) == "whoami") {
            // The claim and the verified facts of the client being served.
            uid_t uid = 0;
            bool known = getClientVerifiedUid(uid);
            name = (std::string(getClientUserName()) + "|" + getClientPeerKind() + "|" +
                    (known ? std::to_string(uid) : "-") + "|" + getClientVerifiedUserName() + "|" +
                    getClientPeerAddress())
                       .c_str();
            return;
        }
        name = at(node).name.c_str();
    }
    void getFramePaths(const char* node, VennicStrList& paths) override
    {
        for (const std::string& p : at(node).paths) paths.append(p.c_str());
    }
    void setFramePaths(const char* node, VennicStrList& paths, VennicClipFormat& format) override
    {
        Node& n = at(node);
        n.paths.clear();
        for (unsigned i = 0; i < paths.size(); ++i) n.paths.emplace_back(paths[i]);
        n.format = format;
    }
    void getClipFormat(const char* node, VennicClipFormat& format) override { format = at(node).format; }
    // A node's own frame ids when it has any; else the base's (one empty
    // id per frame path).
    void getFrames(const char* node, VennicStrList& ids) override
    {
        if (at(node).frames.empty()) return VennicServerAPI::getFrames(node, ids);
        for (const std::string& f : at(node).frames) ids.append(f.c_str());
    }
    void allocateFrames(const char* node, int count, VennicClipFormat&, VennicStrList& ids) override
    {
        at(node);
        for (int i = 0; i < count; ++i) ids.append(("f" + std::to_string(i) + (commaIds ? ",x" : "")).c_str());
    }
    void getMetaData(const char* node, const char* stream, const char*, VennicStr& data) override
    {
        Node& n = at(node);
        auto it = n.streams.find(stream);
        if (it == n.streams.end()) throw std::runtime_error("No such stream");
        data = it->second.c_str();
    }
    void setMetaData(const char* node, const char* stream, const char* data) override
    {
        at(node).streams[stream] = data;
    }
    void queryMetaDataSupport(const char* node, VennicStrList& names) override
    {
        for (const auto& s : at(node).streams) names.append(s.first.c_str());
    }

    Node& at(const char* id)
    {
        auto it = nodes.find(id ? id : "");
        if (it == nodes.end()) throw std::runtime_error(std::string("Unknown node ") + (id ? id : ""));
        return it->second;
    }
    std::string add(const char* parent, const char* name, int type, bool clip)
    {
        at(parent);
        std::string id = "n" + std::to_string(++created);
        Node n{parent, name, type, clip};
        nodes[id] = n;
        return id;
    }

    std::map<std::string, Node> nodes;
    int created = 0;
    bool accept = true;
    bool commaIds = false;
    std::string lastClientUser;
};

// A daemon of the toy plug-in: its context, base server and node methods,
// served by a loop on a thread of its own until stopped.
class ToyDaemon {
public:
    explicit ToyDaemon(int port, const char* allowed = "") : context_(port, port)
    {
        context_.setAllowedClients(allowed);
        base_.reset(new VennicBaseServerAPI(info_, context_));
        VennicNodeServerAPI* node = VennicNodeServerAPI::getInstance();
        if (node != nullptr) {
            node->attachToServerContext(context_);
            VennicServerInfo serverInfo(info_);
            node->fillServerInfo(serverInfo);
            info_ = serverInfo.getDaemonInfo();
            info_.setNodePort(port);
        }
        thread_ = std::thread([this] {
            base_->run();
            finished_ = true;
        });
    }
    ~ToyDaemon() { stop(); }

    void stop()
    {
        if (!thread_.joinable()) return;
        base_->stop(true);
        thread_.join();
    }
    // Waits (bounded) for the loop to end by itself.
    bool waitFinished(int ms)
    {
        for (int i = 0; i < ms / 10 && !finished_; ++i) usleep(10000);
        if (finished_ && thread_.joinable()) thread_.join();
        return finished_;
    }

    VennicServerContext& context() { return context_; }
    VennicBaseServerAPI& base() { return *base_; }
    int port() { return context_.getPort(); }

private:
    VennicDaemonInfo info_;
    VennicServerContext context_;
    std::unique_ptr<VennicBaseServerAPI> base_;
    std::thread thread_;
    std::atomic<bool> finished_{false};
};

// One remote-call client on loopback.
struct Caller {
    static constexpr unsigned kTimeout = 10000;

    explicit Caller(int port) { connected = api.connect("127.0.0.1", port, kTimeout); }

    // The reply value, or "error: " and the error text.
    std::string call(const char* method, const std::string& argument = "")
    {
        std::string result;
        if (!api.call(0, method, argument.c_str(), true, result, kTimeout)) return "error: " + result;
        return result;
    }

    Vennic::rcAPI api;
    bool connected = false;
};

// A plain TCP peer that sends raw lines.
class RawPeer {
public:
    explicit RawPeer(int port)
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    }
    ~RawPeer() { ::close(fd_); }
    bool connected() const { return connected_; }
    bool send(const std::string& bytes) { return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size()); }
    // One line without its newline; "<eof>" when the peer closed first,
    // "<timeout>" after 10 s.
    std::string line()
    {
        std::string out;
        for (;;) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 10000) <= 0) return "<timeout>";
            char c;
            ssize_t n = ::read(fd_, &c, 1);
            if (n <= 0) return out.empty() ? "<eof>" : out;
            if (c == '\n') return out;
            out += c;
        }
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

// An attribute stream built by the caller's additions.
template <typename Fill>
std::string attrs(Fill fill)
{
    Vennic::rcAttrStream s;
    fill(s);
    return std::string(s.c_str(), s.length());
}

// A clip format stream, without the key `skip`, with the scan format given.
inline std::string clipStream(const char* skip = nullptr, int scan = 1)
{
    return attrs([&](Vennic::rcAttrStream& s) {
        auto keep = [&](const char* k) { return skip == nullptr || std::string(k) != skip; };
        if (keep("w")) s.addIntValue("w", 640);
        if (keep("h")) s.addIntValue("h", 480);
        if (keep("bpp")) s.addIntValue("bpp", 24);
        if (keep("nch")) s.addIntValue("nch", 3);
        if (keep("sz")) s.addIntValue("sz", 99);
        if (keep("asp")) s.addFloatValue("asp", 1.0f);
        if (keep("rate")) s.addFloatValue("rate", 25.0f);
        if (keep("fmt")) s.addStringValue("fmt", "RGB");
        if (keep("scan")) s.addIntValue("scan", scan);
        if (keep("metag")) s.addStringValue("metag", "t");
        if (keep("meta")) s.addStringValue("meta", "m");
    });
}
