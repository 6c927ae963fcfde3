// Runs one client entry object's set-up in a process of its own, so that the
// test can start it with a system path that cannot be set up. Prints what
// the object holds afterwards; the library's own messages go to standard
// output as well.
//   client_entry_tool      -> "initialize=<0|1> path=<0|1> plugins=<0|1> api=<0|1> monitor=<0|1>"
#include <cstdio>

#include "nr_client.h"

int main()
{
    auto* client = new nrCClient23();
    bool ok = client->Initialize(nullptr);
    std::printf("initialize=%d path=%d plugins=%d api=%d monitor=%d\n", ok ? 1 : 0,
                client->SystemPath ? 1 : 0, client->PluginManager ? 1 : 0,
                client->ManagerApi ? 1 : 0, client->Monitor ? 1 : 0);
    std::fflush(stdout);
    delete client;
    std::printf("released\n");
    return 0;
}
