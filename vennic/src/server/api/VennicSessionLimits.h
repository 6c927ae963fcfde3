// The connections a media-access daemon holds on its node port and its
// frame port, counted together: at most [Security] MaxSessions in all
// (default a quarter of the open-file limit, so that the rest of the
// process, the queue's manager port among it, keeps its descriptors) and
// [Security] MaxSessionsPerAddress from one peer address (default 64; 0
// means no share). A peer on this host is counted by the account the kernel
// names as its socket's owner, whatever loopback address it chose (all
// local peers whose account is not known share one count); a local
// socket-file peer by its credentials. Connections from this very process
// are not counted in a share. A remote peer is held besides to
// [Security] MaxSessionsPerNetwork for its network, the /24 of an IPv4
// address or the /64 of an IPv6 one (default 256; 0 means no share), and
// remote peers together leave [Security] ReservedLocalSessions of the total
// to local peers (default a tenth of MaxSessions, at least 1 when
// MaxSessions is 2 or more), so that a host with many addresses can take
// neither everything nor the host's own accounts' room. A connection beyond
// them gets the error line "busy" and is closed at once; the refusals are
// logged as one line per kind and interval with their count.
//
// Telling a peer costs the same for every connection (coTcpPeer: one
// look-up by the connection's four ends); whether a refused local
// connection comes from this very process is looked for only when the
// peer's account is the process's own.
//
// A session holds one descriptor of the process (its socket; a frame-port
// file transfer one more while it runs). MaxSessions above half the
// open-file limit (the manager port holds the other half) is reported at
// start and lowered to it.
//
// Thread contract: the count locks itself; the node port's loop and the
// frame server's thread take and give back sessions side by side.
#pragma once

#include <sys/types.h>

#include <string>

#include "fileUtil/CoConfigFileReader.h"
#include "g_sessionshare.h"
#include "loggerBase/CoMsgTally.h"

namespace VennicSessionLimits {

constexpr int DEFAULT_PER_ADDRESS = 64;
constexpr int DEFAULT_PER_NETWORK = 256;
// The descriptors of the process one session holds while idle.
constexpr int DESCRIPTORS_PER_SESSION = 1;
constexpr int MAX_SETTING = 1000000;
// The line a connection without room gets before it is closed.
constexpr const char* BUSY_LINE = "error busy\n";

// The one count of the process.
gSessionShare& sessions();
// A quarter of the open-file limit in sessions (at least 1).
int defaultTotal();
// The default reserve for local peers out of `total`.
int defaultLocalReserve(int total);
// The largest MaxSessions taken: half the open-file limit in sessions.
int largestTotal();
// Sets the limits from the configuration; a value that is not a number in
// 0 to 1000000 (1 to 1000000 for MaxSessions) is reported and the default
// holds.
void configure(const Vennic::CoConfigFileReader& cfg);
// Who an accepted connection counts as.
struct Peer {
    bool socketFile = false;  // a local socket file (else TCP)
    bool local = false;       // on this host
    bool uidKnown = false;    // the kernel named the owner of its socket
    uid_t uid = 0;
    pid_t pid = 0;            // socket file: the peer process, 0 unknown
};

// Counts the accepted connection `fd`, or answers it "busy" and closes `fd`.
// True with the ticket holding the session. The first form asks the
// kernel who the TCP peer is.
bool admit(int fd, bool socketFile, gSessionShare::Ticket& ticket);
bool admit(int fd, const Peer& peer, gSessionShare::Ticket& ticket);

// A connection refused because its peer is not an allowed client.
void notAllowed(const std::string& port, const std::string& address);
// A connection dropped because its peer was gone before it was looked at.
void peerGone(const std::string& port, const std::string& address);
// Posts the counts of the refusals logged; the time to call it again
// (getMonotonicTimeUs), 0 when nothing is counted.
int64_t flushLogs();

}  // namespace VennicSessionLimits
