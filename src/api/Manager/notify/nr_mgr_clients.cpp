// nr_mgr_clients.cpp: the client list and queue control of the manager.
//
// Every read and write of the client list happens under the list's own lock
// (the client lock), which is the last lock in the manager's order. The
// unlocked helpers below are used by the operations that already hold it.

#include "nr_mgr_clients.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "g_packet.h"
#include "g_packet_data.h"
#include "g_udp.h"
#include "nr_api_log.h"
#include "nr_lists.h"
#include "nr_mgr.h"

namespace {

// Registers client sessions in the manager's list and decides which one of them controls the
// queue. Session entries are copies, so flags that matter to control live in the list, not in the
// caller's object. A request travels through GetControl, which marks the requester and asks the
// controller by datagram, to GrantControl, which takes the answer or the time-out and hands over
// through AssignNewController. ControlLocked, ControlRequestPending and the entries' flags change
// together under the client lock, so the public operations take it first and the helpers here
// expect it held.
std::atomic<unsigned int> g_controlTimeout{kControlRequestTimeoutMs};

using ClientList = LockedList<tagClients, false>;

// Needs the client lock held by the caller, and the index holds only as long as that lock does,
// since a deletion shifts what it names. Returns -1 when the identifier is not listed.
int FindClientLocked(ClientList& list, uint32_t clientId)
{
    for (int i = 0; i < list.Count(); ++i) {
        if (list[i].Info.ClientId == clientId) return i;
    }
    return -1;
}

int FindControllerLocked(ClientList& list)
{
    for (int i = 0; i < list.Count(); ++i) {
        if (list[i].Info.Controler != 0) return i;
    }
    return -1;
}

// The host name a control datagram carries, always terminated.
const char* HostName(const tag_QvlClientInfo& info)
{
    // The record may come from a caller and fill the whole array, so the terminator is looked for
    // within the array's size; without one the name counts as empty instead of being read past its
    // end.
    static_assert(sizeof(info.SystemInfo.ComputerName) > 0);
    const char* name = info.SystemInfo.ComputerName;
    return memchr(name, 0, sizeof(info.SystemInfo.ComputerName)) ? name : "";
}

}  // namespace

unsigned int MgrControlRequestTimeout()
{
    return g_controlTimeout.load();
}

void MgrSetControlRequestTimeout(unsigned int ms)
{
    // GetControl reads this when it forwards a request, so a request already waiting keeps the
    // limit it was started with.
    g_controlTimeout.store(ms == 0 ? kControlRequestTimeoutMs : ms);
}

void TheNetworkManager::NewClient(tagClients* client)
{
    if (client == nullptr) return;
    SimpleLockGuard guard(Clients);
    uint32_t id = 0;
    // The draw repeats until no entry has the number. The search and the Add below share one hold
    // of the lock, so two sessions starting together cannot end up with the same identifier.
    do {
        id = static_cast<uint32_t>(rand()) * 4096u + static_cast<uint32_t>(rand());
    } while (FindClientLocked(Clients, id) >= 0);
    // The fields are set before Add because the list keeps its own copy; the session keeps the
    // identifier too, and later calls find the entry by it.
    client->Info.ClientId = id;
    client->Info.Controler = 0;
    client->ControlRequested = false;
    // A list that cannot grow leaves the client unregistered; it then simply
    // gets no datagrams and never becomes the controller.
    Clients.Add(client, 1);
}

void TheNetworkManager::DeleteClient(tagClients* client)
{
    if (client == nullptr) return;
    SimpleLockGuard guard(Clients);
    const int index = FindClientLocked(Clients, client->Info.ClientId);
    if (index < 0) return;
    // A requester that leaves takes its request along; left pending, it would keep GetControl from
    // forwarding anyone else's.
    if (Clients[index].ControlRequested) ControlRequestPending = false;
    // Only the controller can unlock, so a lock that outlived it would make GetControl refuse
    // everybody.
    if (Clients[index].Info.Controler != 0) ControlLocked = false;
    Clients.Delete(index, 1);
}

int TheNetworkManager::FindClient(tag_QvlClientInfo* info)
{
    // The index describes the list at the moment of the call; the lock is released on return.
    if (info == nullptr) return -1;
    SimpleLockGuard guard(Clients);
    return FindClientLocked(Clients, info->ClientId);
}

int TheNetworkManager::FindController()
{
    SimpleLockGuard guard(Clients);
    return FindControllerLocked(Clients);
}

bool TheNetworkManager::IsController(tag_QvlClientInfo* info)
{
    if (info == nullptr) return false;
    SimpleLockGuard guard(Clients);
    const int index = FindClientLocked(Clients, info->ClientId);
    return index >= 0 && Clients[index].Info.Controler != 0;
}

// Gives the flag to one entry and tells the other listening clients. It does not clear the flag of
// a previous controller: the caller does that first, or two entries would carry it.
void TheNetworkManager::AssignNewController(int index)
{
    // The caller holds the client lock.
    if (index < 0 || index >= Clients.Count()) return;
    tagClients& entry = Clients[index];
    if (nrSysLog* log = SysLog())
        log->Log(NRLOG_DEBUG, 1243, HostName(entry.Info), static_cast<int>(entry.Info.UdpPort));
    // A lock belongs to the controller that set it, so a new controller starts unlocked.
    ControlLocked = false;
    entry.Info.Controler = 1;
    if (DatagramClient == nullptr) return;
    GPacket packet = gMakeHostNameMessage(CMD_NEW_CONTROLLER, HostName(entry.Info));
    for (int i = 0; i < Clients.Count(); ++i) {
        // The new controller learns of its role from its caller's answer, and port 0 marks a
        // client that listens for no datagrams.
        if (i == index || Clients[i].Info.UdpPort == 0) continue;
        DatagramClient->SendTo(Clients[i].Address, packet, NRLOG_ERROR);
    }
}

// True means the requester may take control now. False with `ask` set can also mean that the
// request was forwarded; the outcome then comes later as a datagram from GrantControl. Without
// `ask` a foreign controller is left undisturbed.
bool TheNetworkManager::GetControl(tag_QvlClientInfo* requester, bool ask)
{
    if (requester == nullptr) return false;
    nrSysLog* log = SysLog();
    if (log) log->Log(NRLOG_DEBUG, 1244, HostName(*requester), static_cast<int>(requester->UdpPort));

    SimpleLockGuard guard(Clients);
    // Tested before anything else, so while the lock is on even the controller's own call gets
    // false.
    if (ControlLocked) return false;
    try {
        const int controller = FindControllerLocked(Clients);
        const int me = FindClientLocked(Clients, requester->ClientId);
        // With no controller the first to ask gets control at once, without a request.
        if (controller < 0) {
            if (me >= 0) AssignNewController(me);
            return true;
        }
        if (controller == me) {
            if (log) log->Log(NRLOG_DEBUGEX, 1245, HostName(*requester));
            return true;
        }
        if (me >= 0 && ask && !ControlRequestPending) {
            // The old flag is cleared before the assignment, which only sets the new one.
            if (Clients[controller].Info.UdpPort == 0) {
                // A controller that listens for no datagrams cannot be asked.
                Clients[controller].Info.Controler = 0;
                AssignNewController(me);
                return true;
            }
            // Marked in the list entry, where GrantControl searches for it. The state and the
            // timer are set before the datagram goes out, so if sending throws, the request is
            // still pending and the time-out can settle it.
            Clients[me].ControlRequested = true;
            ControlRequestPending = true;
            ControlRequestTimer.limit = MgrControlRequestTimeout();
            ControlRequestTimer.StartTimer();
            if (DatagramClient != nullptr) {
                GPacket packet = gMakeHostNameMessage(CMD_REQUEST_CONTROL, HostName(Clients[me].Info));
                DatagramClient->SendTo(Clients[controller].Address, packet, NRLOG_ERROR);
            }
        }
    } catch (int error) {
        if (log) log->Log(NRLOG_ERROR, 1233, error);
    }
    return false;
}

// True means the answer was accepted, not that control moved: a denial, or an answer with nothing
// pending, returns true as well. A null `answering` stands for the time-out.
bool TheNetworkManager::GrantControl(tag_QvlClientInfo* answering, bool grant)
{
    nrSysLog* log = SysLog();
    if (log)
        log->Log(NRLOG_DEBUG, grant ? 1246 : 1247,
                 answering ? HostName(*answering) : "");

    SimpleLockGuard guard(Clients);
    try {
        const int controller = FindControllerLocked(Clients);
        const int answerer = answering ? FindClientLocked(Clients, answering->ClientId) : -1;
        // Only the controller answers; the time-out (no answering client)
        // grants a request on the controller's behalf.
        if (answering != nullptr && (answerer < 0 || answerer != controller)) return false;
        if (!ControlRequestPending) {
            // The controller gives up control.
            if (grant && answerer >= 0) {
                // Nobody takes over here; the entry is just left without the flag, and the next
                // registered client calling GetControl finds no controller and becomes it.
                Clients[controller].Info.Controler = 0;
                ControlLocked = false;
            }
            return true;
        }

        // Cleared before the search, so that new requests are possible again whatever follows.
        ControlRequestPending = false;
        int requester = -1;
        for (int i = 0; i < Clients.Count(); ++i) {
            if (Clients[i].ControlRequested) {
                requester = i;
                break;
            }
        }
        if (requester < 0) return true;

        // Must precede AssignNewController. The indexes stay valid because nothing is added or
        // removed while the lock is held.
        if (controller >= 0 && grant) Clients[controller].Info.Controler = 0;
        // The name the answer carries: the answering client's, the
        // controller's on a time-out, or the requester's own without either.
        char name[sizeof(tag_GSYSINFO::ComputerName)];
        const tag_QvlClientInfo& from = answerer >= 0     ? Clients[answerer].Info
                                        : controller >= 0 ? Clients[controller].Info
                                                          : Clients[requester].Info;
        std::strncpy(name, HostName(from), sizeof(name) - 1);
        // strncpy writes no terminator when the name fills the buffer.
        name[sizeof(name) - 1] = 0;

        Clients[requester].ControlRequested = false;
        if (grant) AssignNewController(requester);
        // AssignNewController skips the requester, so this is the one datagram telling it the
        // result; the former controller hears of the change through CMD_NEW_CONTROLLER.
        if (Clients[requester].Info.UdpPort != 0 && DatagramClient != nullptr) {
            GPacket packet = gMakeHostNameMessage(grant ? CMD_CONTROL_GRANTED : CMD_CONTROL_DENIED, name);
            DatagramClient->SendTo(Clients[requester].Address, packet, NRLOG_ERROR);
        }
    } catch (int error) {
        if (log) log->Log(NRLOG_ERROR, 1233, error);
    }
    return true;
}

bool TheNetworkManager::LockControl(tag_QvlClientInfo* info, bool lock)
{
    if (info == nullptr) return false;
    SimpleLockGuard guard(Clients);
    // Locking twice fails, also for the controller that holds the lock; unlocking when nothing is
    // locked succeeds for the controller.
    if (ControlLocked && lock) return false;
    const int index = FindClientLocked(Clients, info->ClientId);
    if (index < 0 || Clients[index].Info.Controler == 0) return false;
    ControlLocked = lock;
    return true;
}

bool MgrSetClientInfo(TheNetworkManager& manager, tagClients& session, const tag_QvlClientInfo& uploaded)
{
    if (uploaded.UdpPort < 0 || uploaded.UdpPort > 65535) return false;
    // Saved before the upload overwrites the session's record, which carries whatever identifier
    // the client sent.
    const uint32_t id = session.Info.ClientId;
    SimpleLockGuard guard(manager.Clients);
    const int index = FindClientLocked(manager.Clients, id);
    if (index < 0) return false;
    tagClients& entry = manager.Clients[index];
    // The controller flag and the identifier stay the manager's.
    const int32_t controler = entry.Info.Controler;
    session.Info = uploaded;
    session.Info.ClientId = id;
    session.Info.Controler = controler;
    // The name arrives as raw bytes from the client and may lack its terminator.
    session.Info.SystemInfo.ComputerName[sizeof(session.Info.SystemInfo.ComputerName) - 1] = 0;
    if (session.Info.UdpPort != 0) {
        // SetPort takes a signed short, so the upper ports pass as negative numbers with the same
        // 16 bits: 40000 becomes -25536.
        entry.Address.SetPort(static_cast<short>(static_cast<unsigned short>(session.Info.UdpPort)));
        entry.Info = session.Info;
        session.Address.SetPort(static_cast<short>(static_cast<unsigned short>(session.Info.UdpPort)));
    }
    return true;
}

bool MgrGetClient(TheNetworkManager& manager, uint32_t clientId, tagClients& out)
{
    // The entry is copied out under the lock, so the caller can go on using it after the client
    // has left.
    SimpleLockGuard guard(manager.Clients);
    const int index = FindClientLocked(manager.Clients, clientId);
    if (index < 0) return false;
    out = manager.Clients[index];
    return true;
}

int MgrListClients(TheNetworkManager& manager, nrCClientList& list)
{
    SimpleLockGuard guard(manager.Clients);
    int copied = 0;
    for (int i = 0; i < manager.Clients.Count(); ++i) {
        tag_QvlClientInfo row = manager.Clients[i].Info;
        // A row that cannot be added ends the listing; the count returned then covers just the
        // rows before it.
        if (list.Add(&row, 1) < 0) break;
        ++copied;
    }
    return copied;
}
