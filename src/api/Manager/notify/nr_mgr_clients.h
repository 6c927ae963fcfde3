// nr_mgr_clients.h: the clients registered on the manager port and their part
// in queue control.
//
// One tagClients entry per text-protocol session, kept by value in the
// manager's client list (TheNetworkManager::Clients, growth step 50). Its
// SimpleLock is the client lock. The operations on the list and on control
// are members of TheNetworkManager (declared in nr_mgr.h, block "clients and
// queue control"; bodies in nr_mgr_clients.cpp and nr_mgr_update.cpp):
//   NewClient, DeleteClient           session start and end
//   FindClient, FindController,
//   IsController                      look-ups (take the client lock)
//   GetControl, GrantControl,
//   LockControl, AssignNewController  queue control
//   UpdateClients, NotifyClients      datagrams to the listening clients
//
// Control rules the manager keeps:
//   - the controller flag (Info.Controler) is the manager's own: a client
//     record uploaded by a client never sets or clears it (MgrSetClientInfo);
//   - a pending request is answered only by the current controller; the
//     automatic grant after the request time-out (15000 ms) stays;
//   - at most one request is pending at a time.
//
// Thread contract: every operation may be called from any thread. The client
// lock is a plain, non-recursive mutex and is always the last lock taken
// (after JobLock, ServerLock, a job's or a server's lock); nothing that takes
// another lock runs while it is held. AssignNewController runs under the lock
// its caller holds. ControlLocked, ControlRequestPending and
// ControlRequestTimer of the manager are guarded by the client lock.
#pragma once

#include <cstdint>

#include "g_inet.h"
#include "nr_info_records.h"

class TheNetworkManager;

// One registered client. Plain enough to be copied bit for bit by the list.
struct tagClients {
    // The client asked for control and waits for the controller's answer.
    bool ControlRequested = false;
    // Peer address of the client's manager-port connection; its port is the
    // client's UdpPort once the client has sent its information record.
    GInetAddress Address;
    // The client's information record. ClientId is the manager's key for the
    // entry; Controler is set by the manager only.
    tag_QvlClientInfo Info{};
};

// How long a forwarded control request waits for the controller's answer
// before the main loop grants it.
constexpr unsigned int kControlRequestTimeoutMs = 15000;

// The request time-out in use: kControlRequestTimeoutMs unless a test set a
// shorter one. Any thread.
unsigned int MgrControlRequestTimeout();
// Sets the request time-out for requests forwarded from now on (0 restores
// the default). For tests, which must not wait 15 seconds.
void MgrSetControlRequestTimeout(unsigned int ms);

// The handler of an uploaded client information record ("set" "clientinfo"):
// under the client lock, copies the uploaded record over the session's Info,
// keeping its ClientId and taking Controler from the list entry (the
// controller flag is the manager's: an upload never sets or clears it). When
// the new UdpPort is not 0 the list entry takes the session's Info and its
// address the new port. False, nothing changed, when the session is not
// registered or the port lies outside 0..65535.
bool MgrSetClientInfo(TheNetworkManager& manager, tagClients& session,
                      const tag_QvlClientInfo& uploaded);

// A copy of the entry of the session's client (under the client lock); false
// when it is not registered.
bool MgrGetClient(TheNetworkManager& manager, uint32_t clientId, tagClients& out);

// The rows of "clientlist": a copy of every entry's Info, in list order
// (under the client lock). Returns how many were copied.
class nrCClientList;
int MgrListClients(TheNetworkManager& manager, nrCClientList& list);
