// The connections a media-access daemon holds on its node port and its
// frame port, counted together: at most [Security] MaxSessions in all
// (default a quarter of the open-file limit, so that the rest of the
// process, the queue's manager port among it, keeps its descriptors) and
// [Security] MaxSessionsPerAddress from one peer address (default 64; 0
// means no share). Connections from this very process are not counted in
// an address's share. A connection beyond them gets the error line "busy"
// and is closed at once.
//
// Thread contract: the count locks itself; the node port's loop and the
// frame server's thread take and give back sessions side by side.
#pragma once

#include "fileUtil/CoConfigFileReader.h"
#include "g_sessionshare.h"

namespace VennicSessionLimits {

constexpr int DEFAULT_PER_ADDRESS = 64;
constexpr int MAX_SETTING = 1000000;
// The line a connection without room gets before it is closed.
constexpr const char* BUSY_LINE = "error busy\n";

// The one count of the process.
gSessionShare& sessions();
// A quarter of the open-file limit (at least 1).
int defaultTotal();
// Sets the limits from the configuration; a value that is not a number in
// 0 to 1000000 (1 to 1000000 for MaxSessions) is reported and the default
// holds.
void configure(const Vennic::CoConfigFileReader& cfg);
// Counts the accepted connection `fd` (a connection over a local socket
// file counts in the total only), or answers it "busy" and closes `fd`.
// True with the ticket holding the session.
bool admit(int fd, bool socketFile, gSessionShare::Ticket& ticket);

}  // namespace VennicSessionLimits
