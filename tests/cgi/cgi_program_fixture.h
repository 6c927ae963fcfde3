// Pieces of the CGI programs' tests: a node tree served by the toy plug-in
// with the node types the tests need, a record of the tree calls in the
// order the plug-in saw them and refusals on chosen nodes; and a runner
// that starts a CGI program as the web server would (its variables, a body
// on standard input, a working folder).
//
// Thread contract: the daemon's loop calls the plug-in on its own thread;
// the record is guarded by a mutex. The tree itself is read and changed by
// the test only while no program runs.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "../vennic/server/api/vennic_toy_server.h"
#include "silent_listener.h"
#include "VennicMulticastServer.h"
#include "network/CoNetwork.h"
#include "test_support.h"

namespace cgitest {

class TreePlugIn : public ToyPlugIn {
public:
    // Adds (or replaces) a node with a type text of its own.
    void put(const std::string& id, const std::string& parent, const std::string& name, const std::string& type,
             std::map<std::string, std::string> streams = {})
    {
        Node n{parent, name};
        n.clip = type == "CLIP";
        n.streams = std::move(streams);
        nodes[id] = n;
        types[id] = type;
    }

    void getNodeTypeStr(const char* node, VennicStr& text) override
    {
        record("type " + std::string(node));
        at(node);
        if (noType.count(node))
            throw std::runtime_error("No type for " + std::string(node));
        auto it = types.find(node);
        if (it != types.end())
            text = it->second.c_str();
        else
            ToyPlugIn::getNodeTypeStr(node, text);
    }
    void getChildren(const char* node, VennicStrList& ids, VennicStrList& names) override
    {
        record("children " + std::string(node));
        ToyPlugIn::getChildren(node, ids, names);
    }
    void destroyNode(const char* node) override
    {
        record("destroy " + std::string(node));
        if (refused.count(node))
            throw std::runtime_error("Refused to destroy " + std::string(node));
        ToyPlugIn::destroyNode(node);
    }
    void getMetaData(const char* node, const char* stream, const char* filter, VennicStr& data) override
    {
        record("get " + std::string(node));
        ToyPlugIn::getMetaData(node, stream, filter, data);
    }
    void setMetaData(const char* node, const char* stream, const char* data) override
    {
        record("set " + std::string(node));
        ToyPlugIn::setMetaData(node, stream, data);
    }

    std::vector<std::string> calls()
    {
        std::lock_guard<std::mutex> g(lock_);
        return calls_;
    }
    void clearCalls()
    {
        std::lock_guard<std::mutex> g(lock_);
        calls_.clear();
    }

    std::map<std::string, std::string> types;
    std::set<std::string> refused;  // destroying them fails
    std::set<std::string> noType;   // reading their type fails

private:
    void record(const std::string& call)
    {
        std::lock_guard<std::mutex> g(lock_);
        calls_.push_back(call);
    }
    std::mutex lock_;
    std::vector<std::string> calls_;
};

// The process's discovery server, announcing the toy daemon at 127.0.0.1 on
// its port (so a client's discovery is answered at once) and whatever other
// servers the test adds to its list.
class Discovery {
public:
    Discovery(int nodePort, const char* database = "TOYDB", const char* displayName = "Toy Server")
    {
        Vennic::CoNetwork::init();
        VennicDaemonInfo info;
        info.setNodePort(nodePort);
        info.setHostName("toyhost");
        info.setDisplayName(displayName);
        info.setDatabase(database);
        info.setStorageId("TOY-SID");
        info.setIP(0, "127.0.0.1");
        info.setFrameIP(0, "127.0.0.1");
        VennicMulticastServer::createInstance(7555, VennicMulticastClient::DEFAULT_SCOPE, 1, true);
        static_cast<VennicMulticastServer*>(VennicMulticastServer::getInstance())->setDaemonInfo(info);
    }
    ~Discovery()
    {
        VennicMulticastClient::destroyInstance();
        Vennic::CoNetwork::uninit();
    }
    void add(const VennicDaemonInfo& info) { VennicMulticastClient::getInstance()->addServer(info); }
};

// One run of a CGI program.
struct CgiRun {
    std::map<std::string, std::string> env;  // CGI variables (the others are removed)
    std::string body;                         // standard input
    std::string dir;                          // working folder; empty: the test's own
    std::vector<std::string> args;            // command-line words after the program's path
};

inline std::string ProgramPath(const std::string& name)
{
    return std::string(QV_TEST_BINARY_DIR) + "/cgi/" + name + "/" + name;
}

// Runs the program (a name of this folder's programs, or a path) as the
// web server would.
inline qvtest::ProgramRun Run(const std::string& program, const CgiRun& run)
{
    qvtest::ScratchDir scratch("body");
    const std::string bodyFile = scratch.file("body");
    qvtest::WriteFile(bodyFile, run.body);
    const std::string path = program.find('/') == std::string::npos ? ProgramPath(program) : program;
    std::vector<std::string> argv{path};
    argv.insert(argv.end(), run.args.begin(), run.args.end());
    qvtest::EnvChanges env;
    for (const char* name : {"REQUEST_METHOD", "QUERY_STRING", "CONTENT_TYPE", "CONTENT_LENGTH", "REMOTE_USER",
                             "HTTP_HOST", "HTTP_ORIGIN", "HTTP_REFERER", "TS_VNZ_BROWSE_TIMEOUT", "GATEWAY_INTERFACE",
                             "HTTP_COOKIE"})
        env.emplace_back(name, std::nullopt);
    for (const auto& [name, value] : run.env)
        env.emplace_back(name, value);
    return qvtest::RunProgram(
        path, argv,
        [&] {
            const int fd = ::open(bodyFile.c_str(), O_RDONLY);
            if (fd < 0 || ::dup2(fd, 0) < 0)
                return false;
            ::close(fd);
            return run.dir.empty() || ::chdir(run.dir.c_str()) == 0;
        },
        env);
}

// Writes the CGI folder's settings into `dir` listing the servers a request
// may name besides those discovery knows (commas between them); the folder's
// path, for CgiRun::dir.
inline std::string ListedServers(const qvtest::ScratchDir& dir, const std::string& servers)
{
    qvtest::WriteFile(dir.file("monitorCGI.cfg"),
                      "<?xml version=\"1.0\" ?>\n<WebMonitor>\n  <NodeServers>" + servers + "</NodeServers>\n</WebMonitor>\n");
    return dir.path();
}

// A GET request with the query.
inline CgiRun Get(const std::string& query, const std::string& user = "")
{
    CgiRun run;
    run.env = {{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", query}};
    if (!user.empty())
        run.env["REMOTE_USER"] = user;
    return run;
}

// A POST of the form body from a page of the server "web:8080".
inline CgiRun Post(const std::string& body, const std::string& user = "", const std::string& origin = "http://web:8080")
{
    CgiRun run;
    run.env = {{"REQUEST_METHOD", "POST"},
               {"CONTENT_TYPE", "application/x-www-form-urlencoded"},
               {"CONTENT_LENGTH", std::to_string(body.size())},
               {"HTTP_HOST", "web:8080"}};
    if (!origin.empty())
        run.env["HTTP_ORIGIN"] = origin;
    if (!user.empty())
        run.env["REMOTE_USER"] = user;
    run.body = body;
    return run;
}

// A run in the Japanese EUC-JP locale, generated once per process into a
// scratch folder (the machine's own locales are not touched); false when
// localedef cannot make it.
inline bool InJapaneseLocale(CgiRun& run)
{
    static qvtest::ScratchDir* dir = nullptr;
    static bool made = false;
    if (dir == nullptr) {
        dir = new qvtest::ScratchDir("locales");
        made = qvtest::RunCommand("localedef -i ja_JP -f EUC-JP '" + dir->file("ja_JP.EUC-JP") + "' >/dev/null 2>&1") <= 1;
    }
    run.env["LOCPATH"] = dir->path();
    run.env["LC_ALL"] = "ja_JP.EUC-JP";
    return made;
}

// True when xmllint finds the text a well-formed document.
inline bool WellFormed(const std::string& xml)
{
    qvtest::ScratchDir dir("xml");
    qvtest::WriteFile(dir.file("doc.xml"), xml);
    return qvtest::RunCommand("xmllint --noout '" + dir.file("doc.xml") + "' 2>/dev/null") == 0;
}

// The header of every answer: XML in which nothing runs or loads.
inline const char* kHeader =
    "Content-Type: text/xml\nX-Content-Type-Options: nosniff\nContent-Security-Policy: default-src 'none'\n\n";

}  // namespace cgitest
