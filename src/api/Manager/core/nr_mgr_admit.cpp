// The room of the manager port's requests in the process's memory budget.
#include "nr_mgr_admit.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include <cstdlib>

#include "g_heaptrim.h"
#include "g_zip.h"
#include "nr_api_xml.h"
#include "nr_xml_depth.h"
#include "nr_mgr.h"
#include "nr_mgr_session.h"

namespace {

thread_local MgrRequestRoom* t_current = nullptr;

// MiB, rounded up.
unsigned long long MiB(uint64_t bytes)
{
    return static_cast<unsigned long long>((bytes + gMemoryBudget::kMiB - 1) / gMemoryBudget::kMiB);
}

bool Stopping(void* manager)
{
    return static_cast<TheNetworkManager*>(manager)->StopRequested.load();
}

// How the account is named in a refusal.
std::string Who(const MgrPeerFacts& facts, const std::string& account)
{
    if (facts.local && facts.hasUid && !facts.verifiedName.empty())
        return "account " + facts.verifiedName + " (uid " + std::to_string(facts.uid) + ")";
    return account;
}

}  // namespace

uint64_t MgrDocumentCost(uint64_t bytes, uint64_t nodes)
{
    // Measured on a fresh manager taking jobs of 5 to 8 MiB, the growth of
    // its peak: 253 bytes a node for empty elements (TinyXML's element and
    // the job's copy of it), 176 for elements of three attributes, 140 for
    // task rows, and 5.8 times the text for one long text (the texts printed
    // of the tree: the plain form, the description file), with a margin
    // (ManagerPortBudgetNetns.ReadingAJobCostsNoMoreThanItsRoom).
    constexpr uint64_t kNodeBytes = 280;
    constexpr uint64_t kTextTimes = 6;
    return nodes * kNodeBytes + bytes * kTextTimes;
}

MgrRequestRoom::MgrRequestRoom(ManagerTCPSession& session) : m_session(session), m_previous(t_current)
{
    const MgrPeerFacts& facts = session.peerFacts;
    m_counted = !facts.thisProcess;
    m_account = gMemoryBudget::AccountOf(facts.local, facts.hasUid, facts.uid, session.ClientName());
    m_shared = gMemoryBudget::SharedFor(facts.local, facts.hasUid, facts.uid);
    m_age = gMemoryBudget::Process().NewAge();
    t_current = this;
}

MgrRequestRoom::~MgrRequestRoom()
{
    t_current = m_previous;
    // Each session has a part of the heap of its own: what a big request
    // freed there goes back to the system before its room goes to the
    // next request (which may well run on another session's thread).
    if (m_room.Bytes() >= kMgrTrimAfterRoom)
        gHeapTrimmer::Process().TrimIfItPays();
    m_room.Release();
}

MgrRequestRoom* MgrRequestRoom::Current()
{
    return t_current;
}

bool MgrRequestRoom::Take(uint64_t bytes, std::string& refusal)
{
    if (!m_counted || bytes == 0)
        return true;
    gMemoryBudget& budget = gMemoryBudget::Process();
    const gMemoryBudget::Outcome outcome = budget.Take(m_account, m_shared, bytes, m_room, kMgrRoomWaitMs, Stopping,
                                                       m_session.manager, m_age);
    const std::string who = Who(m_session.peerFacts, m_account);
    char text[512];
    switch (outcome) {
    case gMemoryBudget::Outcome::Granted:
        return true;
    case gMemoryBudget::Outcome::BeyondShare:
    case gMemoryBudget::Outcome::BeyondTotal: {
        const uint64_t most = budget.MostGrantable(m_shared);
        std::snprintf(text, sizeof text,
                      "it needs %llu MiB of the manager's memory for peers' work, more than %s may hold at once "
                      "(%llu MiB of the %llu of PeerMemoryMiB)",
                      MiB(m_room.Bytes() + bytes), m_shared ? who.c_str() : "one request", MiB(most),
                      MiB(budget.Total()));
        break;
    }
    case gMemoryBudget::Outcome::Stopped:
        std::snprintf(text, sizeof text, "the manager is stopping");
        break;
    default:
        std::snprintf(text, sizeof text,
                      "it waited %d s for %llu MiB of the manager's memory for peers' work (%s holds %llu MiB of "
                      "the %llu one account may, and %llu MiB of %llu are held in all); send it again later",
                      kMgrRoomWaitMs / 1000, MiB(bytes), who.c_str(), MiB(budget.HeldBy(m_account)),
                      MiB(budget.Share()), MiB(budget.Held()), MiB(budget.Total()));
        break;
    }
    refusal = text;
    return false;
}

bool MgrRequestRoom::Take(uint64_t bytes)
{
    std::string refusal;
    if (Take(bytes, refusal))
        return true;
    m_session.Response(MGR_FAILED, 1830, refusal.c_str());
    return false;
}

bool MgrRequestRoom::TryTake(uint64_t bytes)
{
    if (!m_counted || bytes == 0)
        return true;
    if (gMemoryBudget::Process().Ask(m_account, m_shared, bytes, m_room, nullptr, m_age) ==
        gMemoryBudget::Outcome::Granted)
        return true;
    m_room.Withdraw();
    return false;
}

void MgrRequestRoom::ShrinkTo(uint64_t bytes)
{
    m_room.ShrinkTo(bytes);
}

uint64_t MgrRequestRoom::Held() const
{
    return m_room.Bytes();
}

bool MgrRequestRoom::TakeTreeOf(g_Comp& comp, void* data, unsigned int size, uint32_t limit)
{
    if (!m_counted)
        return true;
    // A text beyond the bounds of documents is refused by its parse, for
    // its bound, before any tree is built: nothing is taken for it.
    size_t nodes = 0;
    const size_t bound = nrXmlGetTextLimits().nodes;
    if (nrXmlMeasure(static_cast<const char*>(comp.Data()), comp.Length(), kXmlMaxDepth,
                     bound != 0 ? bound : static_cast<size_t>(-1), true, &nodes) != nrXmlShape::Fits)
        return true;
    const uint64_t cost = MgrDocumentCost(comp.Length(), nodes);
    if (!TryTake(cost)) {
        // It waits holding its upload only: the text goes with its room,
        // and is inflated again once both rooms are held.
        const uint64_t text = static_cast<uint64_t>(comp.Length()) + g_Comp::kZeroTail;
        std::free(comp.Release());
        const uint64_t held = Held();
        ShrinkTo(held > text ? held - text : 0);
        if (!Take(text + cost))
            return false;
        if (!comp.Decompress(data, size, limit)) {
            m_session.Response(MGR_FAILED, 1332);
            return false;
        }
    }
    m_treePaid = true;
    return true;
}

bool MgrRequestRoom::TakePaidTree()
{
    const bool paid = m_treePaid;
    m_treePaid = false;
    return paid;
}

bool MgrAdmitTree(size_t bytes, size_t nodes, std::string& refusal)
{
    MgrRequestRoom* room = MgrRequestRoom::Current();
    if (room == nullptr || room->TakePaidTree())
        return true;
    return room->Take(MgrDocumentCost(bytes, nodes), refusal);
}

void MgrSetPeerMemory(int totalMiB, int shareMiB)
{
    // An account's share unset is half the total: one account may send the
    // largest jobs a queue takes (a million tasks asks some 2 GiB of the
    // default 4 GiB), and a second account's may be read beside it.
    const uint64_t total = static_cast<uint64_t>(totalMiB) * gMemoryBudget::kMiB;
    const uint64_t share = shareMiB > 0 ? static_cast<uint64_t>(shareMiB) * gMemoryBudget::kMiB : total / 2;
    gMemoryBudget::Process().SetTotal(total, share);
    nrXmlSetTreeAdmission(MgrAdmitTree);
}
