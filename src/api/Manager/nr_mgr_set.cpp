// Registration of the request handlers that live outside the session's own
// files ("del" and "help" so far).
//
// The verb table's lock is a namespace-scope object of nr_mgr_session.cpp, so
// a registration may only run after that file's static objects are made. The
// library's objects are linked in name order and their static constructors
// run in link order; this file sorts after nr_mgr_session.cpp, the handler
// files before it do not.
#include "nr_mgr_protocol.h"
#include "nr_mgr_session.h"

namespace {
const bool g_delRegistered = ManagerTCPSession::RegisterVerbHandler(MGR_VERB_DEL, &ManagerTCPSession::tcpDel);
const bool g_helpRegistered = ManagerTCPSession::RegisterVerbHandler(MGR_VERB_HELP, &ManagerTCPSession::tcpHlp);
}  // namespace
