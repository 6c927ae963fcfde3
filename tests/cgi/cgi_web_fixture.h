// The web test set-up for the CGI programs: the web monitor's lighttpd
// set-up with nodemeta and nodebrowse in its CGI folder (and an "account"
// folder of the programs' account), run in the set-up's namespaces with
// multicast on the loopback interface for discovery, and POSTs sent as a
// page of some site sends them.
//
// Thread contract: one test thread owns the server.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "../vennic/vennic_netns.h"
#include "cgi_program_fixture.h"
#include "web_server.h"

namespace cgitest {

// Starts the web server with both programs; their client library's root is
// a folder below `clientRoot`. Null (with a test failure) when it does not
// come up.
inline std::unique_ptr<qvweb::WebServer> StartWebServer(const qvtest::ScratchDir& clientRoot)
{
    qvweb::WebServerOptions options;
    options.programs["nodemeta"] = ProgramPath("nodemeta");
    options.programs["nodebrowse"] = ProgramPath("nodebrowse");
    ::chmod(clientRoot.path().c_str(), 0755);
    options.rootConfig = clientRoot.path() + "/root/";
    options.rootPath = clientRoot.path() + "/root/";
    auto server = std::make_unique<qvweb::WebServer>(options);
    if (!server->Start()) {
        ADD_FAILURE() << server->error();
        return nullptr;
    }
    const std::string account = server->CgiFolder() + "/account";
    if (::mkdir(account.c_str(), 0700) != 0 || qvtest::RunCommand("chown nobody:nogroup '" + account + "'") != 0) {
        ADD_FAILURE() << "no account folder";
        return nullptr;
    }
    return server;
}

// A form POST to a program under "/cgi-bin/", from a page of `origin`
// (none when empty).
inline qvweb::Response PostForm(const qvweb::WebServer& server, const std::string& program, const std::string& body,
                                const std::string& user, const std::string& origin)
{
    qvweb::Request r{"/cgi-bin/" + program, user};
    r.method = "POST";
    r.body = body;
    if (!origin.empty())
        r.headers.push_back("Origin: " + origin);
    return server.Fetch(r);
}

// The outer half: the inner cases in the web set-up's namespaces.
inline void ExpectWebCasesPass(const std::string& filter)
{
    std::string why;
    if (!qvweb::WebToolsAvailable(&why))
        GTEST_SKIP() << why;
    qvtest::ScratchDir cfg("cfg");
    nettest::ExpectPassesInNamespace(
        filter, std::string("mount -t tmpfs tmpfs /var/tmp && ") + vnetns::loopbackSetup() + " && ", cfg.path());
}

}  // namespace cgitest
