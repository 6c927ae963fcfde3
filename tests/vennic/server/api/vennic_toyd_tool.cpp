// The toy plug-in as a stand-alone daemon: "vennic_toyd_tool [options]" runs
// the daemon loop with the whole command line and ends with its result.
#include "vennic_toy_server.h"

int main(int argc, char** argv)
{
    ToyPlugIn plugIn;
    return plugIn.mainLoop(argc, argv);
}
