// node_tree_client: reaches the queue's node tree of a `manager` through the
// media-access client library and performs one operation.
//
//   node_tree_client [-u user] <server> list <node>
//   node_tree_client [-u user] <server> create <parent> <name> [type [clip]]
//   node_tree_client [-u user] <server> get <node> <stream> [filter]
//   node_tree_client [-u user] <server> set <node> <stream> <text | @file>
//   node_tree_client [-u user] <server> push <node> <local file>
//   node_tree_client [-u user] <server> destroy <node>
//
// <server> is "host:port" (the node port) or "host:Quorvel" (found by its
// database name through discovery). -u names the user the login claims.
// "list" prints one "id<TAB>display name" line per child; "create" the new
// node's id; "get" the stream's text. Exit status 0 on success, 1 when the
// operation failed (the reason on standard error), 2 for a usage error.
#include <clocale>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <unistd.h>

#include "VennicClientAPI.h"
#include "qv_program_help.h"
#include "VennicNodeHandle.h"
#include "VennicServerHandle.h"
#include "VennicTypes.h"

namespace {

int usage()
{
    std::fprintf(stderr,
                 "usage: node_tree_client [-u user] <host:port|host:Quorvel> "
                 "list|create|get|set|push|destroy ...\n");
    return 2;
}

int failed(const char* what, const char* reason)
{
    std::fprintf(stderr, "%s failed: %s\n", what, reason ? reason : "");
    return 1;
}

bool readText(const char* arg, std::string& text)
{
    if (arg[0] != '@') {
        text = arg;
        return true;
    }
    std::ifstream in(arg + 1, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream all;
    all << in.rdbuf();
    text = all.str();
    return true;
}

int run(VennicServerHandle& server, int argc, char** argv)
{
    const std::string op = argv[0];
    if (op == "list" && argc == 2) {
        VennicNodeHandle node(server, argv[1]);
        int count = 0;
        if (!node.getNumChildren(count))
            return failed("list", node.lastError());
        for (int i = 0; i < count; ++i) {
            VennicNodeHandle child;
            VennicStr name;
            if (!node.getChild(i, child) || !child.getDisplayName(name))
                return failed("list", node.lastError());
            std::printf("%s\t%s\n", child.getNodeId().id(), name.c_str());
        }
        return 0;
    }
    if (op == "create" && argc >= 3 && argc <= 5) {
        VennicNodeHandle parent(server, argv[1]);
        VennicNodeHandle child;
        const char* type = argc >= 4 ? argv[3] : "JOB";
        // "clip" asks for a node with a clip format.
        const bool clip = argc == 5 && std::strcmp(argv[4], "clip") == 0;
        if (!(clip ? parent.createNode(argv[2], VennicClipFormat(), type, child)
                   : parent.createNode(argv[2], type, child)))
            return failed("create", parent.lastError());
        std::printf("%s\n", child.getNodeId().id());
        return 0;
    }
    if (op == "get" && (argc == 3 || argc == 4)) {
        // Printed piece by piece: a big stream is never held whole here.
        // On a terminal, a text without a line end gets one, so that the
        // prompt starts on a line of its own; a file or a pipe gets the
        // stream's bytes as they are.
        VennicNodeHandle node(server, argv[1]);
        char last = '\n';
        if (!node.readMetaData(argv[2], argc == 4 ? argv[3] : "", 0, [&last](const std::string& piece) {
                if (!piece.empty())
                    last = piece.back();
                return std::fwrite(piece.data(), 1, piece.size(), stdout) == piece.size();
            }))
            return failed("get", node.lastError());
        if (last != '\n' && isatty(STDOUT_FILENO))
            std::fputc('\n', stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    if (op == "set" && argc == 4) {
        VennicNodeHandle node(server, argv[1]);
        std::string text;
        if (!readText(argv[3], text))
            return failed("set", "the text file cannot be read");
        if (!node.setMetaData(argv[2], text.c_str()))
            return failed("set", node.lastError());
        return 0;
    }
    if (op == "push" && argc == 3) {
        if (!server.pushFile(argv[1], argv[2]))
            return failed("push", server.lastError());
        return 0;
    }
    if (op == "destroy" && argc == 2) {
        VennicNodeHandle node(server, argv[1]);
        if (!node.destroyNode())
            return failed("destroy", node.lastError());
        return 0;
    }
    return usage();
}

}  // namespace

int main(int argc, char** argv)
{
    // Texts take the character set of the environment; numbers, files and
    // logs keep the "C" form.
    std::setlocale(LC_CTYPE, "");
    if (qvAsksForHelp(argc, argv)) {
        std::printf("usage: node_tree_client [-u user] <host:port|host:Quorvel> OPERATION ...\n\n"
                    "    list <node>                          its children, \"id<TAB>name\" a line\n"
                    "    create <parent> <name> [type [clip]] a child (type JOB by default); its id\n"
                    "    get <node> <stream> [filter]         a metadata stream's text\n"
                    "    set <node> <stream> <text | @file>   writes a metadata stream\n"
                    "    push <node> <local file>             sends a file over the frame channel\n"
                    "    destroy <node>                       removes the node\n\n"
                    "    The server is \"host:port\" (the node port, 7549) or \"host:Quorvel\"\n"
                    "    (found by discovery); -u names the user the login claims. Exit status:\n"
                    "    0 done, 1 the operation failed, 2 a wrong command line.\n");
        return 0;
    }
    int arg = 1;
    if (arg + 1 < argc && std::strcmp(argv[arg], "-u") == 0) {
        setCurrentUserName(argv[arg + 1]);
        arg += 2;
    }
    if (argc - arg < 3)
        return usage();
    VennicClientInitializer library;
    if (!library.init())
        return failed("start", "Unable to initialize Vennic client API.");
    VennicServerHandle server(argv[arg]);
    return run(server, argc - arg - 1, argv + arg + 1);
}
