// nodemeta: the CGI program the web front end calls to read and write node
// metadata, create and destroy nodes, keep per-user data and ask whether its
// user is a queue administrator.
#include <clocale>

#include "NodeMetaRequest.h"

int main(int argc, char** argv)
{
    // Texts take the character set of the environment; numbers, files and
    // logs keep the "C" form.
    std::setlocale(LC_CTYPE, "");
    return runNodeMeta(argc, argv);
}
