// Registration of the "del" and "help" handlers of nr_mgr_del.cpp. The verb
// table is reached through a function-local lock, so a registration may run
// from any file's static initialisation.
#include "nr_mgr_protocol.h"
#include "nr_mgr_session.h"

namespace {
const bool g_delRegistered = ManagerTCPSession::RegisterVerbHandler(MGR_VERB_DEL, &ManagerTCPSession::tcpDel);
const bool g_helpRegistered = ManagerTCPSession::RegisterVerbHandler(MGR_VERB_HELP, &ManagerTCPSession::tcpHlp);
}  // namespace
