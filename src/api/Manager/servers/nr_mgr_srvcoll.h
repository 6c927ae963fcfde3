// nr_mgr_srvcoll.h: TheServerCollection, the manager's servers.
//
// The main list (the gList base, owning) holds every server object in the
// order it was added; `order` holds the same objects in performance order
// (PerfIndex, highest first; servers whose link is lost last), re-sorted
// when the sum of the truncated indices changes. The server loop visits the
// servers in that order, so faster servers ask for work first.
//
// A register datagram from an unknown machine tag makes a new server object
// (link MgrLink::New) that starts its registration dialogue. Such records stay
// pending until the dialogue accepts the server; at most kSrvPendingLimit
// are pending at once (further unknown senders are dropped until one ends),
// and a pending record whose dialogue failed is removed by the next pass of
// the server loop, so spoofed registrations cannot grow the collection.
//
// Thread contract: the collection has no lock of its own. The main loop
// runs HandlePacket and ServerLoop with JobLock held; when they add or
// remove records they also take ServerLock (after JobLock). Client sessions
// look servers up under ServerLock; the change queue calls Delete under
// ServerLock. A record whose connection thread still runs is never deleted
// by Delete: its dialogue is cancelled, the record leaves both lists and is
// deleted by a later pass once the thread has ended (or by the destructor,
// which waits for it).
#pragma once

#include <cstdint>

#include "g_list.h"
#include "g_packet.h"
#include "g_timer.h"
#include "nr_mgr_blocks.h"
#include "nr_mgr_server.h"

class TheNetworkManager;
class nrSysLog;
class GInboundPacket;

// Most servers that may wait for their first registration at once.
constexpr int kSrvPendingLimit = 16;

// One row of the order check.
struct tag_SRVINDEX {
    tag_GMAC Handle;
    float PerfIndex;
    uint16_t LinkState;
};

// The performance key of a server: PerfIndex x 10000 truncated, -1 when the
// link is lost.
int MgrServerPerfKey(float perfIndex, uint16_t linkState);

// The period of saving changed registration files in ms, from
// QV_SAVE_SERVER_STATE_TIMEOUT (seconds, decimal; unset: 30; no number: 0),
// read once.
unsigned int MgrServerSavePeriodMs();

class TheServerCollection : public gList<TheServerManager*, true> {
public:
    explicit TheServerCollection(TheNetworkManager* manager);
    ~TheServerCollection() override;

    TheServerCollection(const TheServerCollection&) = delete;
    TheServerCollection& operator=(const TheServerCollection&) = delete;

    int FindServerIdx(tag_GMAC handle);
    TheServerManager* FindServer(tag_GMAC handle);

    // Appends, rebuilds `order` and checks it. Returns 0.
    int Add(TheServerManager** records, int n) override;
    int Add(TheServerManager* record) { return Add(&record, 1); }
    // Deletes the records at index..index+n-1 (clamped); a record whose
    // connection thread runs is retired instead (see above). Rebuilds
    // `order` and checks it.
    void Delete(int index, int n) override;

    void HandlePacket(GInboundPacket& packet);
    bool ServerLoop();
    // The longest the main loop may wait before a server's state needs it
    // again, at most `limitMs` (a server just registered gets work when its
    // wait for a kept report ends).
    unsigned int NextVisitMs(unsigned int limitMs);
    void CheckOrder();
    // Tells every server that talks with us that the manager stops.
    void ShutDown();
    // Once, as the main loop starts: tells every server known from its
    // registration file that this manager has started, so that the live
    // ones register again at once (see TheServerManager::AnnounceStart).
    // Main loop, JobLock held.
    void AnnounceStart();
    // Cuts every running registration or hand-off dialogue (retired records'
    // too) and waits up to `limitMs` (0: no wait) for their threads; true
    // when none runs.
    // Nothing may add or delete records meanwhile.
    bool EndDialogues(unsigned int limitMs);
    bool IsActive();

    // Records that never registered and are not dropped yet.
    int PendingCount();
    // Removes pending records whose first registration failed and deletes
    // retired records whose thread has ended. Main loop, JobLock held.
    void Expire();

    // The servers in performance order (not owning).
    gList<TheServerManager*, false>& Order() { return order; }

    int orderSum = -1;
    TheNetworkManager* manager;
    // The blocks the servers have out, kept on disk off the main loop
    // (nr_mgr_blocks.h); each server's visit and datagram tell it of a
    // change (TheServerManager::SyncBlockRecord).
    MgrBlockJournal Blocks;
    Timer saveTimer;
    gList<TheServerManager*, false> order;

private:
    void RebuildOrder();

    gList<TheServerManager*, false> m_retired;
};
