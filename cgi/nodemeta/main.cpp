// nodemeta: the CGI program the web front end calls to read and write node
// metadata, create and destroy nodes, keep per-user data and ask whether its
// user is a queue administrator.
#include <clocale>
#include <cstdio>

#include "NodeMetaRequest.h"
#include "qv_program_help.h"

namespace {

void printUsage(const char* program)
{
    std::printf("\nusage : %s [name=value ...]\n\n"
                "    A CGI program: the web server runs it once per request, in the CGI folder,\n"
                "    and it answers one \"<response>\" XML document. Its parameters come from\n"
                "    the query string, a form body or, run from a shell, name=value words:\n\n"
                "    mode      getMetadata, setMetadata, createNode, destroyNode,\n"
                "              destroyNodeRecursive, getUser, loadUser, saveUser, isAdmin\n"
                "    host      the node server, \"host:port\" or \"host:Quorvel\"\n"
                "    nodeId    the node (commas between several); streamName, vennicMetadata,\n"
                "              displayName, type as the mode needs them\n\n"
                "    For example: %s mode=getMetadata host=localhost:Quorvel nodeId=/jobs "
                "streamName=info\n"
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
    return runNodeMeta(argc, argv);
}
