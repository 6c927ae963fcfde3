// nr_mgr_admit.h: the room a request on the manager port takes, before its
// work, from the process's memory budget for peers' work
// (gMemoryBudget::Process(), which the node port's lines draw from too),
// and gives back when it ends.
//
// What a request is charged, before each step that would spend it: its
// upload's bytes before they are read; before a compressed upload is
// inflated, the length its header announces; and before the first tree of
// a document from the client is built (every bounded parse asks,
// nrXmlSetTreeAdmission), what reading a job of that text and that many
// nodes costs the manager at its highest (MgrDocumentCost: the tree, the
// job's own copy of it, and the texts printed of it). Each step takes its
// room whole: a step whose room is not free at once waits for all of it,
// the oldest request first; a compressed upload waiting for its tree's
// room gives back the room of its inflated text (the text goes and is
// inflated again), so that it waits holding only its upload's bytes.
//
// A session draws under its peer's account: a peer on this host whose
// socket's owner the kernel named, by that uid; any other by its address.
// Root's requests are held to no share, only to the budget; the manager's
// own node server takes no room here (the node port admitted the calls it
// makes). A request waits at most kMgrRoomWaitMs; one that does not get
// its room, or that asks more than its account may ever hold, is refused
// with a message that says whose share or what budget was short. A big
// request gives the heap it freed back to the system before its room goes
// (each session thread has a part of the heap of its own, which the next
// request, on another thread, would not use).
//
// The session makes one room for each request it runs, on its thread's
// stack, for the request's life; the handlers take from it (Current).
//
// Thread contract: a MgrRequestRoom belongs to the thread of its session,
// and is that thread's current room while it lives (the tree admission
// asks the current room).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "g_membudget.h"

class ManagerTCPSession;
class g_Comp;

constexpr int kMgrRoomWaitMs = 10000;
// A request that held this much gives the heap it freed back to the
// system (on its own thread, when that pays) before its room goes.
constexpr uint64_t kMgrTrimAfterRoom = uint64_t(16) << 20;

// What the manager spends at most while it reads a job from a text of
// `bytes` that makes `nodes` nodes, beside the text itself.
uint64_t MgrDocumentCost(uint64_t bytes, uint64_t nodes);

class MgrRequestRoom {
public:
    explicit MgrRequestRoom(ManagerTCPSession& session);
    ~MgrRequestRoom();
    MgrRequestRoom(const MgrRequestRoom&) = delete;
    MgrRequestRoom& operator=(const MgrRequestRoom&) = delete;

    // The room of this thread's request, or null.
    static MgrRequestRoom* Current();

    // `bytes` more, whole: true once held (at once for the node server's
    // own connections); false when refused, with `refusal` saying why.
    bool Take(uint64_t bytes, std::string& refusal);
    // The same, answering a refusal 500 with message 1830 or 1831.
    bool Take(uint64_t bytes);
    // `bytes` more only when they are free now, without waiting.
    bool TryTake(uint64_t bytes);
    // Keeps `bytes` of what is held.
    void ShrinkTo(uint64_t bytes);
    // After a compressed upload (`data`, `size`) was inflated into `comp`
    // (within `limit`): takes the room of the tree its text makes, for the
    // parse that follows. When that room is not free at once, the text is
    // let go with its room and the request waits for both whole, then
    // inflates again. False after answering a refusal (1830, or 1332 when
    // the bytes no longer inflate).
    bool TakeTreeOf(g_Comp& comp, void* data, unsigned int size, uint32_t limit);
    // The next tree admission is paid already (TakeTreeOf).
    bool TakePaidTree();
    uint64_t Held() const;
    // Whether the room draws from the budget at all.
    bool Counted() const { return m_counted; }

private:
    ManagerTCPSession& m_session;
    gMemoryBudget::Room m_room;
    std::string m_account;
    bool m_shared = true;
    bool m_counted = true;
    bool m_treePaid = false;
    uint64_t m_age = 0;
    MgrRequestRoom* m_previous = nullptr;
};

// The tree admission of the manager's bounded parses (nrXmlSetTreeAdmission):
// the current room takes MgrDocumentCost; without one, every tree is built.
bool MgrAdmitTree(size_t bytes, size_t nodes, std::string& refusal);

// Sets the process's budget from the settings (total and an account's
// share, in MiB; 0: half the total) and installs the tree admission.
void MgrSetPeerMemory(int totalMiB, int shareMiB);
