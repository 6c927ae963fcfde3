// The client library's start and stop in a build without the library: the
// start fails, so the run ends before anything needs the network.
#include "client_library.h"

bool VennicClientInit()
{
    return false;
}

void VennicClientUninit() {}
