// nodemeta: the CGI program the web front end calls to read and write node
// metadata, create and destroy nodes, keep per-user data and ask whether its
// user is a queue administrator.
#include "NodeMetaRequest.h"

int main(int argc, char** argv)
{
    return runNodeMeta(argc, argv);
}
