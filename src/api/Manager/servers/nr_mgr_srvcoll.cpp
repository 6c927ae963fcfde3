// nr_mgr_srvcoll.cpp: the server collection: look-ups, new servers from
// register datagrams, performance order, the server loop and the periodic
// saving of registration files.
#include "nr_mgr_srvcoll.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "g_packet_data.h"
#include "nr_api_log.h"
#include "nr_mgr.h"
#include "nr_mgr_job_queue.h"
#include "nr_mgr_srvconn.h"

namespace {

// Turns the environment setting from seconds into milliseconds. Unset gives 30000. Text without a
// leading number makes strtol return 0, so it ends, like zero and negative values, as a period of
// 0.
unsigned int ReadSavePeriod()
{
    const char* text = std::getenv("QV_SAVE_SERVER_STATE_TIMEOUT");
    if (!text)
        return 30000;
    long seconds = std::strtol(text, nullptr, 10);
    if (seconds <= 0)
        return 0;
    // Capped before the multiplication so that the product fits 32 bits: 4294967 s becomes
    // 4294967000 ms, just under 4294967296. One second more would wrap round to a tiny period.
    if (seconds > 4294967L)
        seconds = 4294967L;
    return static_cast<unsigned int>(seconds) * 1000u;
}

// A record without a connection counts as a lost link, so it gets the key -1 and sorts behind the
// reachable servers.
uint16_t LinkOf(TheServerManager* server)
{
    return server->Connection ? server->Connection->State.load() : static_cast<uint16_t>(MgrLink::Lost);
}

int PerfKeyOf(TheServerManager* server)
{
    return MgrServerPerfKey(server->Server()->PerfIndex, LinkOf(server));
}

// qsort comparators: highest key first.
int CompareRecords(void const* a, void const* b)
{
    // The list holds pointers, so qsort passes the address of a pointer: one dereference gives the
    // record.
    int ka = PerfKeyOf(*static_cast<TheServerManager* const*>(a));
    int kb = PerfKeyOf(*static_cast<TheServerManager* const*>(b));
    // Gives -1, 0 or 1 without a subtraction that could overflow. With ka = 15000 and kb = 2500 it
    // is 0 - 1 = -1, which puts a first.
    return (kb > ka) - (kb < ka);
}

int CompareRows(void const* a, void const* b)
{
    const tag_SRVINDEX* ra = static_cast<const tag_SRVINDEX*>(a);
    const tag_SRVINDEX* rb = static_cast<const tag_SRVINDEX*>(b);
    int ka = MgrServerPerfKey(ra->PerfIndex, ra->LinkState);
    int kb = MgrServerPerfKey(rb->PerfIndex, rb->LinkState);
    return (kb > ka) - (kb < ka);
}

}  // namespace

int MgrServerPerfKey(float perfIndex, uint16_t linkState)
{
    if (linkState == MgrLink::Lost)
        return -1;
    // An index of 1.5 gives 15000 and 0.25 gives 2500. The cut to an integer makes servers tie
    // when their indices differ only beyond the fourth decimal.
    return static_cast<int>(static_cast<double>(perfIndex) * 10000.0);
}

unsigned int MgrServerSavePeriodMs()
{
    // The static local is set on the first call, so a later change of the environment variable has
    // no effect in a running manager.
    static const unsigned int period = ReadSavePeriod();
    return period;
}

// ---- construction -----------------------------------------------------------

TheServerCollection::TheServerCollection(TheNetworkManager* owner) : manager(owner)
{
    saveTimer.limit = MgrServerSavePeriodMs();
    saveTimer.StartTimer();
}

TheServerCollection::~TheServerCollection()
{
    // `order` does not own its records; it is emptied first so that it holds no dangling pointers
    // while they are deleted below.
    order.Reset();
    // Running dialogues are cut off first, so that each record's destructor
    // waits only for a thread that is already ending.
    EndDialogues(0);
    // The base version is named on purpose: the override would move records with a running thread
    // to m_retired and rebuild `order`, while here every record has to go now.
    gList<TheServerManager*, true>::Delete(0, Count());
    // m_retired does not own its records either, so emptying the list would not free them.
    for (int i = 0; i < m_retired.Count(); ++i)
        delete m_retired[i];
    m_retired.Reset();
}

// ---- look-ups ---------------------------------------------------------------

int TheServerCollection::FindServerIdx(tag_GMAC handle)
{
    // A linear scan that gives the first match, or -1. The null test matters because Delete clears
    // slots of retired records before it removes them from the list.
    for (int i = 0; i < Count(); ++i) {
        TheServerManager* server = (*this)[i];
        if (server && nrMatchServers(server->Handle(), handle))
            return i;
    }
    return -1;
}

TheServerManager* TheServerCollection::FindServer(tag_GMAC handle)
{
    int index = FindServerIdx(handle);
    return index < 0 ? nullptr : (*this)[index];
}

// ---- adding and removing ------------------------------------------------------

int TheServerCollection::Add(TheServerManager** records, int n)
{
    gList<TheServerManager*, true>::Add(records, n);
    RebuildOrder();
    CheckOrder();
    return 0;
}

void TheServerCollection::Delete(int index, int n)
{
    if (index < 0 || n <= 0 || index >= Count())
        return;
    // Compares n with what is left instead of adding first, so a huge n cannot overflow. With 5
    // records, index 3 and n 10, end is 5.
    int end = (n > Count() - index) ? Count() : index + n;
    for (int i = index; i < end; ++i) {
        TheServerManager* server = (*this)[i];
        // A server removed has no block out any more.
        if (server)
            Blocks.Forget(server->Handle());
        if (server && server->Connection && server->Connection->InThread()) {
            // Never delete a record under its running dialogue: cut the
            // dialogue off and delete the record once the thread has ended.
            server->Connection->CancelDialogue();
            // The record changes owner here: m_retired keeps the pointer until Expire or the
            // destructor deletes it, and the cleared slot keeps the owning base list from deleting
            // it below.
            m_retired.Add(&server, 1);
            (*this)[i] = nullptr;
        }
    }
    gList<TheServerManager*, true>::Delete(index, end - index);
    // `order` still points at the deleted records until this call, so nothing may read it in
    // between.
    RebuildOrder();
    CheckOrder();
}

void TheServerCollection::RebuildOrder()
{
    // Refills `order` in the sequence of the main list; putting it by performance is left to
    // CheckOrder.
    order.Reset();
    for (int i = 0; i < Count(); ++i) {
        TheServerManager* server = (*this)[i];
        order.Add(&server, 1);
    }
}

int TheServerCollection::PendingCount()
{
    int pending = 0;
    // Entries are used without a null test: slots are null only inside Delete, before it closes
    // the gap.
    for (int i = 0; i < Count(); ++i)
        if ((*this)[i]->Pending)
            ++pending;
    return pending;
}

void TheServerCollection::Expire()
{
    // Runs backwards because Delete moves the later records down; the indices still to be visited
    // stay valid.
    for (int i = Count() - 1; i >= 0; --i) {
        TheServerManager* server = (*this)[i];
        // Leaving out running threads also means that Delete below frees the record at once
        // instead of retiring it.
        if (!server->Pending || server->Connection->InThread())
            continue;
        uint16_t link = server->Connection->State.load();
        // Any other state means that the registration is still under way or has succeeded but is
        // not applied yet, so the record stays.
        if (link != MgrLink::Lost && link != MgrLink::Rejected)
            continue;
        // A sender that never got through its registration is forgotten; a
        // real server registers again on its own timer.
        SimpleLockGuard guard(manager->ServerLock);
        Delete(i, 1);
    }
    for (int i = m_retired.Count() - 1; i >= 0; --i) {
        if (m_retired[i]->Connection->InThread())
            continue;
        // The list is not owning, so the record is deleted by hand and its slot removed
        // afterwards.
        delete m_retired[i];
        m_retired.Delete(i, 1);
    }
}

// ---- datagrams ----------------------------------------------------------------

void TheServerCollection::HandlePacket(GInboundPacket& packet)
{
    manager->AssertInLoopThread();
    manager->JobLock.AssertHeld();
    GPacket& data = packet.Packet();
    TheServerManager* server = FindServer(data.sender);
    if (server) {
        server->Connection->UDPMessage(packet);
        // The datagram may have changed which block the server has out, so the journal is told at
        // once and not at the next visit of the loop.
        server->SyncBlockRecord();
        return;
    }

    nrSysLog* log = manager ? manager->SysLog() : nullptr;
    const char* address = packet.From().Address();
    if (!address)
        address = "";

    if (data.command == CMD_REGISTER) {
        if (log)
            log->Log(NRLOG_DEBUGEX, 1207, address);
        int pending = PendingCount();
        // With 16 records pending, the next unknown sender is dropped before anything is allocated
        // for it.
        if (pending >= kSrvPendingLimit) {
            if (log)
                log->Log(NRLOG_WARNING, 1591, address, pending);
            return;
        }
        TheServerManager* record = nullptr;
        // The nothrow form covers failed memory for the object itself, but its constructor may
        // still throw; both cases end as a null record and a dropped datagram.
        try {
            record = new (std::nothrow)
                TheServerManager(manager, manager ? manager->PluginManager() : nullptr);
        } catch (...) {
            record = nullptr;
        }
        if (!record) {
            if (log)
                log->Log(NRLOG_ERROR, 1208, address);
            return;
        }
        record->SetHandle(data.sender);
        char name[kRegisterNameMax + 1];
        unsigned short port = 0;
        // Only the name is used here. UDPMessage below reads the same datagram again and stores
        // the port.
        gReadRegister(data, name, sizeof name, &port);
        record->SetName(name);
        if (log)
            log->Log(NRLOG_DEBUG, 1209, record->Name(), address);
        record->Pending = true;
        // A fresh connection starts as Lost, which Expire would take for a failed registration in
        // a pending record. UDPMessage then starts the dialogue.
        record->Connection->State = MgrLink::New;
        {
            // The record is filled in before it joins the list, because client sessions can find
            // it as soon as the lock is released.
            SimpleLockGuard guard(manager->ServerLock);
            Add(record);
        }
        record->Connection->UDPMessage(packet);
        return;
    }

    // A late ping answer from a machine without a record is harmless noise and is not logged as an
    // error.
    if (data.command == CMD_ACKNOWLEDGE && gReadAck(data) == ACK_PING)
        return;
    if (log)
        log->Log(NRLOG_ERROR, 1206, address);
}

// ---- order ----------------------------------------------------------------------

void TheServerCollection::CheckOrder()
{
    int sum = 0;
    for (int i = 0; i < order.Count(); ++i)
        sum += static_cast<int>(static_cast<double>(order[i]->Server()->PerfIndex) * 100.0);
    if (sum == orderSum)
        return;
    orderSum = sum;

    int n = order.Count();
    if (n < 2)
        return;
    // The keys are copied and sorted apart from the live list, so `order` is touched only if the
    // result differs from it.
    gList<tag_SRVINDEX, false> rows;
    for (int i = 0; i < n; ++i) {
        tag_SRVINDEX row;
        std::memset(&row, 0, sizeof row);
        row.Handle = order[i]->Handle();
        row.PerfIndex = order[i]->Server()->PerfIndex;
        row.LinkState = LinkOf(order[i]);
        if (rows.Add(&row, 1) < 0)
            return;
    }
    rows.Sort(CompareRows);
    for (int i = 0; i < n; ++i) {
        // The first position with another handle is enough to sort the real list; if all match, it
        // is left alone.
        if (!nrMatchServers(order[i]->Handle(), rows[i].Handle)) {
            order.Sort(CompareRecords);
            return;
        }
    }
}

// ---- the server loop ------------------------------------------------------------

bool TheServerCollection::ServerLoop()
{
    if (Count() == 0) {
        // Retired records are outside Count(), so they need this clean-up even when the main list
        // is empty.
        Expire();
        return false;
    }
    // From here the pass reads and changes the manager's shared state.
    manager->AssertInLoopThread();
    manager->JobLock.AssertHeld();
    CheckOrder();
    bool work = manager->JobCollection.IsThereAnyWork();
    bool result = false;
    for (int i = 0; i < order.Count(); ++i) {
        TheServerManager* server = order[i];
        // A finished dialogue is applied before the link is looked at, so that the steps below
        // work on the settled state.
        server->ApplyDialogue();
        server->ReleaseHeldBlock(true);
        // A link that is not usable in this pass ends the test, and the server's job state is then
        // not advanced.
        if (server->Connection->MaintainConnection() && server->MaintainServerState(work))
            result = true;
        server->SyncBlockRecord();
    }
    // Runs after the loop because it may remove records and rebuild `order`, which the loop is
    // walking through.
    Expire();
    if (result)
        return true;

    // Reached only in a pass that reported no work. While servers are busy the timer stays
    // expired, so files are written in the first quiet pass.
    if (saveTimer.IsTimeout()) {
        for (int i = 0; i < Count(); ++i)
            if ((*this)[i]->NeedsSave)
                (*this)[i]->WriteRegFile();
        saveTimer.StartTimer();
    }
    return false;
}

unsigned int TheServerCollection::NextVisitMs(unsigned int limitMs)
{
    unsigned int wait = limitMs;
    for (int i = 0; i < Count(); ++i) {
        const unsigned int left = (*this)[i]->KeptReportWaitLeft();
        // Zero means that the server waits for nothing. With a limit of 1000 and 0, 400 and 700
        // left, the result is 400.
        if (left != 0 && left < wait)
            wait = left;
    }
    return wait;
}

void TheServerCollection::AnnounceStart()
{
    manager->AssertInLoopThread();
    manager->JobLock.AssertHeld();
    int told = 0;
    for (int i = 0; i < Count(); ++i) {
        TheServerManager* server = (*this)[i];
        // Only records that have not registered with this manager yet.
        if (server != nullptr && server->Connection != nullptr && server->Connection->State.load() == MgrLink::Lost &&
            server->AnnounceStart())
            ++told;
    }
    if (told > 0)
        if (nrSysLog* log = manager->SysLog())
            log->Log(NRLOG_INFO, "Told %d servers known from their registration files that the manager has started.",
                     told);
}

void TheServerCollection::ShutDown()
{
    for (int i = 0; i < Count(); ++i)
        (*this)[i]->Connection->ShutDown();
}

bool TheServerCollection::EndDialogues(unsigned int limitMs)
{
    const auto each = [this](const auto& visit) {
        for (int i = 0; i < Count(); ++i)
            if ((*this)[i] && (*this)[i]->Connection)
                visit((*this)[i]->Connection);
        for (int i = 0; i < m_retired.Count(); ++i)
            if (m_retired[i] && m_retired[i]->Connection)
                visit(m_retired[i]->Connection);
    };
    // All dialogues are cancelled before the first wait, so their threads wind down side by side
    // and share one time limit.
    each([](ServerConnection* link) { link->CancelDialogue(); });
    for (unsigned int waited = 0;; waited += 20) {
        bool running = false;
        each([&running](ServerConnection* link) { running = running || link->InThread(); });
        if (!running)
            return true;
        // Tested after the check of the threads, so a limit of 0 still looks once. The wait goes
        // in steps of 20 ms: a limit of 50 sleeps three times, about 60 ms.
        if (waited >= limitMs)
            return false;
        g_sleepimp(20);
    }
}

bool TheServerCollection::IsActive()
{
    for (int i = 0; i < Count(); ++i) {
        uint16_t link = LinkOf((*this)[i]);
        // A server in a registration or hand-off dialogue does not count as active here.
        if (link == MgrLink::Alive || link == MgrLink::Pinged)
            return true;
    }
    return false;
}
