// Who a manager-port session acts for, and what it may do over jobs: the
// rules of nr_job_rights.h, which the node server's ports follow too.
//
// The peer is verified once, at accept: its address, whether it is this
// host's, and for a local peer the account that owns its live socket. Its
// claim is the user of its own client record ("set clientinfo"); a claim
// counts from an account in TrustedProxyUsers or a host in
// TrustedClientHosts. A connection of the manager's own process is the node
// server, which applies these rules to its own clients before it asks: it
// acts for them as a trusted proxy and its requests are not checked again.
//
// Thread contract: everything runs in the session's own thread; the
// manager's trust settings are set before the port opens and only read
// afterwards.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "nr_job_rights.h"

class ManagerTCPSession;
class TheJobManager;

// What the accept verified about a session's peer.
struct MgrPeerFacts {
    bool thisProcess = false;  // the node server of this manager
    bool local = false;        // an address of this host
    bool hasUid = false;       // the owner of its live socket is known
    uid_t uid = 0;
    std::string verifiedName;  // that owner's account name ("" when unknown)
};

// Looks the peer of the accepted connection up (at accept only: a socket
// its process has closed since verifies nothing).
MgrPeerFacts MgrVerifyPeer(int socket);

// The session's requester: its verified facts and the claim of its record.
qvRights::Requester MgrRequester(const ManagerTCPSession& session);

// Who the log lines of a connection are tallied as (nr_peer_log.h): a local
// peer's verified uid ("uid N"), whatever address it chose; else its
// address.
std::string MgrPeerLogKey(const MgrPeerFacts& facts, const std::string& address);

// The user a job that the session makes or replaces carries when its
// document names `documentUser`: that name when the claim counts or it is
// the verified local name, else the verified local name, else the
// anonymous user. The node server's own connection keeps the document's.
std::string MgrJobUser(const ManagerTCPSession& session, const char* documentUser);

// Writes the creator facts of a job the session made, carrying `user`,
// into its folder (not for the node server's jobs: it writes its own).
// False when the file could not be written.
bool MgrRememberCreator(const ManagerTCPSession& session, const std::string& user, const char* folder);

// True when the session may change the job: its owner (by the creator
// facts in its folder, else by the name it carries) or an administrator.
// Otherwise answers 403 "Permission denied" and returns false. The caller
// holds JobLock.
bool MgrMayChangeJob(ManagerTCPSession& session, TheJobManager& job);
// The same for a handle: a job that is not queued is left to the request's
// own handler (true).
bool MgrMayChangeJob(ManagerTCPSession& session, uint32_t handle);
// The same for a job in the archive (restored or deleted there); a handle
// the archive does not hold is left to the handler. The caller holds
// JobLock.
bool MgrMayChangeArchivedJob(ManagerTCPSession& session, uint32_t handle);
