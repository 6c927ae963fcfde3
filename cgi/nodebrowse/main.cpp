// nodebrowse: the CGI program the web front end calls to list the children
// of a node, the node of one server, or the servers that discovery finds.
// One "<response><subnode>" document per request; exit status 0 always.
#include <algorithm>
#include <clocale>
#include <cstdio>
#include <cstdio>
#include <exception>
#include <iostream>
#include <optional>
#include <string>

#include "AllowedHosts.h"
#include "CgiParams.h"
#include "CgiSupport.h"
#include "NodeListing.h"
#include "TimeoutVennicServerHandle.h"
#include "VennicClientAPI.h"
#include "VennicServerList.h"
#include "cgi_log.h"
#include "qv_program_help.h"

namespace {

void listServers(const std::string& filter)
{
    VennicServerList list(nullptr, nullptr, 0);
    int count = 0;
    if (!list.getNumServers(count)) {
        writeErrorResponse(list.lastError());
        std::fprintf(stderr, "Unable to get server list: %s\n", cgiLogExcerpt(list.lastError()).c_str());
        return;
    }
    for (int i = 0; i < count; ++i) {
        VennicServerInfo info;
        if (!list.getServer(i, info)) {
            writeErrorResponse(list.lastError());
            std::fprintf(stderr, "Unable to get server list: %s\n", cgiLogExcerpt(list.lastError()).c_str());
            return;
        }
        const std::string database = info.getDatabase();
        if (database == "ZOLTA" && info.getVersionMajor() <= 2007)
            continue;
        if (database.empty())
            continue;
        if (filter.empty() ? database != "Quorvel" : database == filter)
            writeServerNode(info);
    }
}

void browse(const CgiParams& params)
{
    const std::string host = params.get("host");
    const std::string nodeId = params.get("nodeId");
    const std::string filter = params.get("filter");
    const int depth = std::max(1, readDecimalInt32(params.get("depth").c_str()));
    if (host.empty()) {
        listServers(filter);
    } else if (!nodeServerAllowed(host, readListedNodeServers())) {
        // Neither listed in the CGI folder's settings nor known to discovery:
        // never contacted.
        writeErrorResponse(kInvalidHostMessage);
        std::fprintf(stderr, "%s: %s\n", kInvalidHostMessage, cgiLogExcerpt(host).c_str());
    } else if (!nodeId.empty()) {
        TimeoutVennicServerHandle server(host.c_str());
        VennicNodeHandle node(server, nodeId.c_str());
        writeChildNodes(server, node, depth);
    } else {
        TimeoutVennicServerHandle server(host.c_str());
        VennicServerInfo info;
        if (server.getServerInfo(info)) {
            writeServerNode(info);
        } else {
            const std::string error = server.lastError();
            writeErrorResponse(error.c_str());
            std::fprintf(stderr, "Unable to get server info: %s\n", cgiLogExcerpt(error).c_str());
        }
    }
}

void printUsage(const char* program)
{
    std::printf("\nusage : %s [name=value ...]\n\n"
                "    A CGI program: the web server runs it once per request, in the CGI folder,\n"
                "    and it answers one \"<response><subnode>\" XML document. Its parameters\n"
                "    come from the query string, a form body or, run from a shell, name=value\n"
                "    words:\n\n"
                "    host      the node server, \"host:port\" or \"host:Quorvel\"; none: the\n"
                "              servers that discovery finds (filter=DATABASE to pick some)\n"
                "    nodeId    the node whose children are listed; none: the server's own node\n"
                "    depth     levels listed (1 to 64); clearCache, leafNodesOnly\n\n"
                "    For example: %s host=localhost:Quorvel nodeId=/jobs\n"
                "    -h, --help  prints this text and exits with 0 (from a shell only)\n",
                program, program);
}

}  // namespace

int main(int argc, char** argv)
{
    // Texts take the character set of the environment; numbers, files and
    // logs keep the "C" form.
    std::setlocale(LC_CTYPE, "");
    if (qvShellAsksForHelp(argc, argv)) {
        printUsage(argv[0]);
        return 0;
    }
    // The header and the document's opening go first, so that every answer
    // is a whole response; the closing line ends every answer too.
    writeResponseHeader();
    std::cout << "<response><subnode>\n";
    std::cout.flush();
    {
        // Stops the client library once, and only after a start that succeeded.
        VennicClientInitializer library;
        try {
            const CgiParams params(argc, argv);
            if (const std::optional<std::string> user = webUserName())
                setCurrentUserName(user->c_str());
            if (!library.init()) {
                writeErrorResponse("Unable to initialize Vennic");
                std::fputs("Unable to initialize Vennic\n", stderr);
            } else {
                browse(params);
            }
        } catch (const std::exception& error) {
            writeErrorResponse(error.what());
        }
    }
    std::cout << "</subnode></response>\n";
    std::cout.flush();
    std::fflush(stderr);
    return 0;
}
