// Whether a manager-port connection comes from this very process.
//
// The credentials option of local sockets says nothing for TCP, so the
// check looks for the other end itself (gsock::PeerIsThisProcess, which the
// node server's ports use too).
#include "g_sessionshare.h"
#include "nr_mgr_get.h"

bool MgrPeerIsThisProcess(int socket)
{
    return gsock::PeerIsThisProcess(socket);
}
