// The web test set-up every web monitor test uses: Debian's lighttpd on a
// loopback port, configured by the test, running the CGI programs under
// "/cgi-bin/" as an unprivileged account with basic authentication from a
// password file of test users (so REMOTE_USER is real), handing
// NW_ROOT_CONFIG and NW_ROOT_PATH to the programs, and serving the project's
// style sheets and images under "/quorvel/". "/open-cgi/" runs the same
// programs without a login, for the requests that come without one.
//
// Pages are fetched with curl (`Fetch`) and looked at with headless Chromium
// (`Screenshot`). The server runs inside the network and mount namespaces of
// the test (see nettest::ExpectPassesInNamespace), never on the host's
// network.
//
// Thread contract: one test thread owns the object; the destructor stops the
// server it started.
#pragma once

#include <sys/types.h>

#include <map>
#include <utility>
#include <string>
#include <vector>

#include "test_support.h"

namespace qvweb {

// The test users and their passwords.
inline const std::map<std::string, std::string>& TestUsers()
{
    static const std::map<std::string, std::string> users = {
        {"admin", "admin-pw"}, {"alice", "alice-pw"}, {"bob", "bob-pw"}, {"CORP\\bob", "corp-pw"}};
    return users;
}

struct WebServerOptions {
    // Programs copied into the CGI folder, by the name they get there.
    std::map<std::string, std::string> programs;
    // Text of monitorCGI.cfg in the CGI folder (none when empty).
    std::string monitorConfig;
    // What the programs get as NW_ROOT_CONFIG and NW_ROOT_PATH.
    std::string rootConfig;
    std::string rootPath;
    // The folder served under "/quorvel/" (the project's own when empty).
    std::string staticFolder;
    // The account the programs run as.
    std::string account = "nobody";
    std::string group = "nogroup";
};

// What curl got: the status, the header lines as sent and the body.
struct Response {
    int status = 0;
    std::string headers;
    std::string body;
    bool ok = false;  // curl itself ran and got an answer
};

struct Request {
    Request(std::string p, std::string u = {}) : path(std::move(p)), user(std::move(u)) {}
    std::string path;  // "/cgi-bin/webmonitor?GETALLJOBS=1"
    std::string user;  // empty: no login
    std::string method = "GET";
    std::string body;  // form body of a POST (application/x-www-form-urlencoded)
    std::string cookieJar;  // file read and written by curl when not empty
    std::vector<std::string> headers;  // extra "Name: value" lines
};

class WebServer {
public:
    explicit WebServer(WebServerOptions options);
    ~WebServer();
    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;

    // Starts lighttpd and waits (bounded) until its port answers; false with
    // the reason in error() otherwise.
    bool Start();
    void Stop();

    const std::string& error() const { return error_; }
    int port() const { return port_; }
    std::string BaseUrl() const;
    // The folder the programs run in (with monitorCGI.cfg).
    std::string CgiFolder() const;
    // What the server wrote to its error log (the programs' standard error
    // goes there too).
    std::string ErrorLog() const;

    // The requests the server answered, one line each (request line,
    // status, user).
    std::string AccessLog() const;
    // What the last Chromium run printed (console messages included).
    std::string BrowserLog() const;

    Response Fetch(const Request& request) const;
    // Loads the page in headless Chromium with a login and keeps a
    // screenshot in `png`; true when the file was written.
    bool Screenshot(const std::string& path, const std::string& user, const std::string& png) const;

private:
    WebServerOptions options_;
    qvtest::ScratchDir dir_;
    int port_ = 0;
    pid_t pid_ = -1;
    mutable std::string error_;
};

// The text in double quotes with '"' and '\' escaped: a string of
// lighttpd's configuration, or a JSON string of printable text.
std::string DoubleQuote(const std::string& text);
// The text single-quoted for the shell.
std::string ShellQuote(const std::string& text);

// True when lighttpd, curl and the namespaces the web tests need are here;
// otherwise *why says what is missing.
bool WebToolsAvailable(std::string* why);

// The outer half of a web test: runs the inner cases matching `filter`
// again in network and mount namespaces of their own, with a private
// /var/tmp, and expects them all to pass (skips without the tools).
// `extraSetup`, when given, is a shell command run in the namespaces first
// (to carry multicast on the loopback interface, say).
void ExpectWebTestsPassInNamespace(const std::string& filter, const std::string& extraSetup = "");

}  // namespace qvweb
