// nrTaskManager: the task records, the blocks handed to servers and taken
// back, error counts and the figures the scheduler asks for. The state text
// is in nr_task_state.cpp, the names in nr_task_names.cpp.
#include "nr_task.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "nr_task_index.h"

namespace {

// Goes into a record's Server field when the task leaves a machine and belongs to none.
const tag_GMAC kNoServer{};

bool SameServer(const tag_GMAC& a, const tag_GMAC& b)
{
    return std::memcmp(a.mac, b.mac, sizeof a.mac) == 0;
}

// The number of slots of a block that may be read: its count, at most 59.
uint32_t BlockCount(const tagTASKBLOCK* block)
{
    if (!block)
        return 0;
    // The clamp keeps the loops below inside the Tasks array even when a block arrives with a
    // larger Count, so a Count of 80 is read as 59 slots.
    return block->Count > kTaskBlockMax ? kTaskBlockMax : block->Count;
}

}  // namespace

// A qsort comparator that puts the most recently assigned entry first. Fields are compared from
// year down to millisecond, so the first difference decides: 10:05 against 10:04 gives -1 and the
// 10:05 entry sorts ahead. Elapsed plays no part, and equal times give 0.
int CompareTasks(void const* a, void const* b)
{
    const tag_GTIME& x = static_cast<const tagTASKSAVERAGE*>(a)->Assigned;
    const tag_GTIME& y = static_cast<const tagTASKSAVERAGE*>(b)->Assigned;
    const uint32_t xs[] = {x.year, x.month, x.day, x.hour, x.minute, x.second, x.millisecond};
    const uint32_t ys[] = {y.year, y.month, y.day, y.hour, y.minute, y.second, y.millisecond};
    for (int i = 0; i < 7; ++i)
        if (xs[i] != ys[i])
            return ys[i] > xs[i] ? 1 : -1;   // later times first
    return 0;
}

// Starts with the recount flag set, so the totals are worked out from the records when a count is
// first asked for.
nrTaskManager::nrTaskManager()
    : m_assigned(0), m_completed(0), m_recount(true), m_index(std::make_unique<Index>())
{
    m_taskFile[0] = 0;
}

nrTaskManager::~nrTaskManager() = default;

// ---------------------------------------------------------------------------
// private helpers, task lock held

void nrTaskManager::MarkChanged()
{
    m_recount = true;
    m_index->stale = true;
    m_index->byNumberValid = false;
}

// Must run before the waiting lists, the held sets or the time sums are used. It may replace every
// server entry, so take pointers from FindServer after this call, not before.
void nrTaskManager::EnsureIndexesLocked()
{
    if (m_index->stale)
        m_index->Rebuild(m_tasks);
}

// One pass over the table resets all three totals together. Between recounts the methods adjust
// the totals as they change a state, so a read normally costs nothing.
void nrTaskManager::RecountLocked()
{
    if (!m_recount)
        return;
    int assigned = 0;
    int completed = 0;
    int skipped = 0;
    for (const tagJOBTASKS& t : m_tasks) {
        if (t.State == NR_TASK_ASSIGNED)
            ++assigned;
        else if (t.State == NR_TASK_COMPLETE)
            ++completed;
        else if (t.State == NR_TASK_SKIPPED)
            ++skipped;
    }
    m_assigned = assigned;
    m_completed = completed;
    m_skipped = skipped;
    m_recount = false;
}

int nrTaskManager::FindLocked(unsigned int number)
{
    size_t n = m_tasks.size();
    // In a table numbered 1, 2, 3 and so on, task 7 sits at position 6 and is found without the
    // map. The comparison of the stored number makes the guess harmless in tables with another
    // order.
    if (number >= 1 && number - 1 < n && m_tasks[number - 1].Task == number)
        return static_cast<int>(number - 1);
    // The map is built only when a lookup misses its natural position, so tables in natural order
    // need not pay for it.
    if (!m_index->byNumberValid)
        m_index->BuildByNumber(m_tasks);
    auto it = m_index->byNumber.find(number);
    return it == m_index->byNumber.end() ? -1 : it->second;
}

// An assigned task goes back to the pool; indexes and counts follow.
void nrTaskManager::ReleaseLocked(int index, bool clearElapsed, bool clearFlag)
{
    tagJOBTASKS& t = m_tasks[static_cast<size_t>(index)];
    // This has to come before Server is overwritten below, because the old tag is the key to the
    // held set that lists the task.
    if (nrTaskServerState* s = m_index->FindServer(t.Server))
        s->held.erase(index);
    t.State = NR_TASK_WAITING;
    t.Server = kNoServer;
    if (clearElapsed)
        t.Elapsed = 0;
    if (clearFlag)
        t.ContextSwitch = false;
    // Passing the number lets the index look up the error count: a task with errors goes to the
    // failed list, one without goes to the bitmap. Callers that count an error must therefore do
    // so before releasing.
    m_index->SetWaiting(index, t.Task);
    // A total below zero cannot be right, so it asks for a fresh count from the records.
    if (--m_assigned < 0)
        m_recount = true;
}

// ---------------------------------------------------------------------------
// records

bool nrTaskManager::AddTask(tagJOBTASKS* task)
{
    if (!task)
        return false;
    SimpleLockGuard guard(m_taskLock);
    try {
        m_tasks.push_back(*task);
    } catch (const std::exception&) {
        // Nothing has been added at this point, so the caller can take false to mean an unchanged
        // table.
        return false;
    }
    m_recount = true;
    if (m_index->stale)
        return true;
    int index = static_cast<int>(m_tasks.size() - 1);
    try {
        m_index->Size(m_tasks.size());
        // Keeps current indexes current for the one new record, so that filling a table task by
        // task does not cause a rebuild for each.
        if (task->State == NR_TASK_WAITING)
            m_index->SetWaiting(index, task->Task);
        else if (task->State == NR_TASK_ASSIGNED)
            m_index->Server(task->Server).held.insert(index);
        else if (task->State == NR_TASK_COMPLETE)
            m_index->stale = true;   // figures are rebuilt from the records
        if (m_index->byNumberValid && !m_index->byNumber.emplace(task->Task, index).second)
            m_index->duplicates = true;
    } catch (const std::exception&) {
        // The record is already in the table, so the call still succeeds. The half-updated indexes
        // are dropped and built again from the records when next used.
        m_index->stale = true;
        m_index->byNumberValid = false;
    }
    return true;
}

void nrTaskManager::Delete(unsigned int number)
{
    SimpleLockGuard guard(m_taskLock);
    int index = FindLocked(number);
    if (index < 0)
        return;
    // Every later record moves down one position, which makes all position-based indexes wrong;
    // hence the MarkChanged below. Error counts are keyed by number, so only this task's entry has
    // to go.
    m_tasks.erase(m_tasks.begin() + index);
    m_index->errors.erase(number);
    MarkChanged();
}

void nrTaskManager::DeleteAll()
{
    {
        SimpleLockGuard guard(m_taskLock);
        m_tasks.clear();
        m_index->errors.clear();
        MarkChanged();
    }
    SimpleLockGuard guard(m_nameLock);
    m_names.clear();
}

// Builds a full copy aside and swaps it in at the end, so running out of memory returns false with
// this table untouched. With withNames false the swap still exchanges the name lists, which leaves
// this table's names empty.
bool nrTaskManager::CopyRecordsFrom(nrTaskManager& other, bool withNames)
{
    if (&other == this)
        return true;
    nrTaskManager copy;
    try {
        {
            SimpleLockGuard guard(other.m_taskLock);
            copy.m_tasks = other.m_tasks;
            // Error counts are copied by hand because a rebuild of the indexes cannot recover
            // them. The other indexes are left to be rebuilt from the copied records.
            copy.m_index->errors = other.m_index->errors;
        }
        if (withNames) {
            SimpleLockGuard guard(other.m_nameLock);
            copy.m_names = other.m_names;
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
    copy.MarkChanged();
    SwapRecords(copy);
    return true;
}

// Exchanges records, totals, indexes and names without copying elements. The totals, the recount
// flag and the index travel with the records they describe, so neither table needs a rebuild
// because of the swap.
void nrTaskManager::SwapRecords(nrTaskManager& other) noexcept
{
    if (&other == this)
        return;
    {
        SimpleLockGuard mine(m_taskLock);
        SimpleLockGuard theirs(other.m_taskLock);
        m_tasks.swap(other.m_tasks);
        std::swap(m_assigned, other.m_assigned);
        std::swap(m_completed, other.m_completed);
        std::swap(m_skipped, other.m_skipped);
        std::swap(m_recount, other.m_recount);
        m_index.swap(other.m_index);
    }
    // The task locks are released by now; the names are exchanged under their own pair of locks.
    SimpleLockGuard mine(m_nameLock);
    SimpleLockGuard theirs(other.m_nameLock);
    m_names.swap(other.m_names);
}

// Tries the natural position first, as FindLocked does, then scans the records instead of using
// the number map. Returns a position, or -1 when the number is absent.
int nrTaskManager::FindTask(unsigned int number)
{
    size_t n = m_tasks.size();
    if (number >= 1 && number - 1 < n && m_tasks[number - 1].Task == number)
        return static_cast<int>(number - 1);
    for (size_t i = 0; i < n; ++i)
        if (m_tasks[i].Task == number)
            return static_cast<int>(i);
    return -1;
}

int nrTaskManager::TaskCount() const
{
    return static_cast<int>(m_tasks.size());
}

// The caller gets a writable record and may change its state or number, so totals and indexes are
// marked out of date on each call, even if it only reads. The index is not checked and must lie
// within the table; CopyTask is the checked way to read a record.
tagJOBTASKS* nrTaskManager::operator[](int index)
{
    MarkChanged();
    return &m_tasks[static_cast<size_t>(index)];
}

bool nrTaskManager::CopyTask(int index, tagJOBTASKS* out)
{
    SimpleLockGuard guard(m_taskLock);
    if (!out || index < 0 || static_cast<size_t>(index) >= m_tasks.size())
        return false;
    *out = m_tasks[static_cast<size_t>(index)];
    return true;
}

unsigned int nrTaskManager::TaskTime(unsigned int number)
{
    int index = FindTask(number);
    return index < 0 ? 0 : m_tasks[static_cast<size_t>(index)].Elapsed;
}

// Looks up by task number, while the overload taking an int goes by position. Both give 0 when
// there is no such record, which looks the same as a stored 0.
unsigned int nrTaskManager::AppData(unsigned int number)
{
    int index = FindTask(number);
    return index < 0 ? 0 : m_tasks[static_cast<size_t>(index)].AppSpecific;
}

unsigned int nrTaskManager::AppData(int index)
{
    if (index < 0 || static_cast<size_t>(index) >= m_tasks.size())
        return 0;
    return m_tasks[static_cast<size_t>(index)].AppSpecific;
}

// ---------------------------------------------------------------------------
// assignment

int nrTaskManager::AssignBlock(tag_GMAC server, tagTASKBLOCK* block, int size, bool contextSwitch)
{
    if (!block)
        return 0;
    // Any negative size compares above 59 as an unsigned value.
    unsigned int limit = static_cast<unsigned int>(size);
    // A size of -1 becomes 4294967295 and is cut to 59 here, so a negative size asks for a full
    // block. A size of 0 stays 0 and yields an empty block.
    if (limit > kTaskBlockMax)
        limit = kTaskBlockMax;
    SimpleLockGuard guard(m_taskLock);
    EnsureIndexesLocked();
    unsigned int n = 0;

    // Tasks this server holds already are listed again first.
    if (nrTaskServerState* s = m_index->FindServer(server)) {
        // The iterator moves on only when an entry is kept; erase already returns the next one.
        // Entries whose record no longer belongs to this server are dropped on the way.
        for (auto it = s->held.begin(); it != s->held.end() && n < limit;) {
            const tagJOBTASKS& t = m_tasks[static_cast<size_t>(*it)];
            if (t.State != NR_TASK_ASSIGNED || !SameServer(t.Server, server)) {
                it = s->held.erase(it);
                continue;
            }
            block->Tasks[n++] = t.Task;
            ++it;
        }
    }

    // A waiting record becomes assigned to the server.
    tag_GTIME now{};
    bool haveNow = false;
    auto take = [&](int index) {
        tagJOBTASKS& t = m_tasks[static_cast<size_t>(index)];
        // The mark is cleared before the state is tested, so one left on a record that no longer
        // waits is removed and does not turn up again.
        m_index->ClearWaiting(index);
        if (t.State != NR_TASK_WAITING)
            return;
        // The clock is read once, at the first task taken, so all tasks newly handed out in one
        // call share the same Assigned time.
        if (!haveNow) {
            gGetLocalTime(&now);
            haveNow = true;
        }
        t.State = NR_TASK_ASSIGNED;
        t.Elapsed = 0;
        t.Server = server;
        t.ContextSwitch = contextSwitch;
        t.Assigned = now;
        m_index->Server(server).held.insert(index);
        block->Tasks[n++] = t.Task;
        ++m_assigned;
    };

    // Then waiting tasks in table order.
    for (int index = m_index->NextWaiting(0); index >= 0 && n < limit; index = m_index->NextWaiting(index + 1))
        take(index);

    // A task that has failed before goes out only when no other waits, and
    // alone: tasks that merely shared its block are not held up by it, and a
    // failure of the block is its own.
    if (n == 0 && limit > 0) {
        // This list gives the task with the fewest errors first, so one that keeps failing falls
        // behind those that failed less often.
        int index = m_index->NextFailedWaiting();
        if (index >= 0)
            take(index);
    }
    // Unused slots are zeroed so that no numbers from an earlier use of the block remain behind
    // Count.
    for (unsigned int i = n; i < kTaskBlockMax; ++i)
        block->Tasks[i] = 0;
    block->Count = n;
    return static_cast<int>(n);
}

// Assigns the very tasks named in the block and shrinks the block to those the server now holds.
// Waiting tasks are taken, tasks already held by this server are confirmed, and the rest are
// dropped. If 9 is complete in 5, 9, 7, the block comes back as 5, 7 with Count 2.
int nrTaskManager::AssignGiven(tag_GMAC server, tagTASKBLOCK* block)
{
    uint32_t count = BlockCount(block);
    if (count == 0)
        return 0;
    SimpleLockGuard guard(m_taskLock);
    EnsureIndexesLocked();
    tag_GTIME now{};
    gGetLocalTime(&now);
    uint32_t n = 0;
    for (uint32_t i = 0; i < count; ++i) {
        int index = FindLocked(block->Tasks[i]);
        if (index < 0)
            continue;
        tagJOBTASKS& t = m_tasks[static_cast<size_t>(index)];
        if (t.State == NR_TASK_WAITING) {
            m_index->ClearWaiting(index);
            t.State = NR_TASK_ASSIGNED;
            t.Elapsed = 0;
            t.Server = server;
            t.ContextSwitch = false;
            t.Assigned = now;
            m_index->Server(server).held.insert(index);
            ++m_assigned;
        } else if (t.State != NR_TASK_ASSIGNED || !SameServer(t.Server, server)) {
            continue;
        }
        // Writing into the array being read works because n never exceeds i, so only slots already
        // read are overwritten.
        block->Tasks[n++] = t.Task;
    }
    for (uint32_t i = n; i < kTaskBlockMax; ++i)
        block->Tasks[i] = 0;
    block->Count = n;
    return static_cast<int>(n);
}

// Counts the slots that clash with a claim by this server, changing nothing. Unknown numbers and
// tasks assigned to another machine clash; waiting, complete and skipped tasks do not.
int nrTaskManager::ClaimConflicts(tag_GMAC server, const tagTASKBLOCK* block)
{
    const uint32_t count = BlockCount(block);
    if (count == 0)
        return 0;
    SimpleLockGuard guard(m_taskLock);
    EnsureIndexesLocked();
    int conflicts = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const int index = FindLocked(block->Tasks[i]);
        if (index < 0) {
            ++conflicts;
            continue;
        }
        const tagJOBTASKS& t = m_tasks[static_cast<size_t>(index)];
        if (t.State == NR_TASK_ASSIGNED && !SameServer(t.Server, server))
            ++conflicts;
    }
    return conflicts;
}

int nrTaskManager::BlockComplete(tag_GMAC server, tagTASKBLOCK* block)
{
    return BlockCompleteTimed(server, block, nullptr);
}

// Marks as complete only those tasks that are still assigned to the reporting server, so a late or
// repeated report changes nothing for the others. When ms is given it must have an entry for every
// slot read; without it the time since assignment is shared out evenly.
int nrTaskManager::BlockCompleteTimed(tag_GMAC server, tagTASKBLOCK* block, const uint32_t* ms)
{
    uint32_t count = BlockCount(block);
    if (count == 0)
        return 0;
    SimpleLockGuard guard(m_taskLock);
    EnsureIndexesLocked();
    nrTaskServerState* s = m_index->FindServer(server);
    // Assigning a task creates the server's entry, so a server without one holds nothing that
    // could be completed.
    if (!s)
        return 0;
    int done = 0;
    bool recentAdded = false;
    for (uint32_t i = 0; i < count; ++i) {
        int index = FindLocked(block->Tasks[i]);
        if (index < 0)
            continue;
        tagJOBTASKS& t = m_tasks[static_cast<size_t>(index)];
        if (t.State != NR_TASK_ASSIGNED || !SameServer(t.Server, server))
            continue;
        t.State = NR_TASK_COMPLETE;
        // The divisor is the number of slots in the block, not the number accepted: 6000 elapsed
        // over 3 slots records 2000 per task, even if one of the three is then passed over.
        t.Elapsed = ms != nullptr ? ms[i] : gElapsed(&t.Assigned) / count;
        s->held.erase(index);
        m_index->AddComplete(t);
        // A block adds at most one recent entry, from its first accepted task without the
        // context-switch flag, so large blocks weigh no more than small ones in the server's
        // average.
        if (!t.ContextSwitch && !recentAdded) {
            m_index->AddRecent(*s, nrTaskRecentBlock{t.Elapsed, t.Assigned});
            recentAdded = true;
        }
        // Success wipes the error history, so a task that is later made to wait again starts among
        // those without errors.
        m_index->errors.erase(t.Task);
        if (--m_assigned < 0)
            m_recount = true;
        ++m_completed;
        ++done;
    }
    return done;
}

// Hands tasks back without counting an error. The elapsed time is reset but the context-switch
// flag stays; tasks not held by this server are ignored.
int nrTaskManager::ReturnBlock(tag_GMAC server, tagTASKBLOCK* block)
{
    uint32_t count = BlockCount(block);
    if (count == 0)
        return 0;
    SimpleLockGuard guard(m_taskLock);
    EnsureIndexesLocked();
    int returned = 0;
    for (uint32_t i = 0; i < count; ++i) {
        int index = FindLocked(block->Tasks[i]);
        if (index < 0)
            continue;
        const tagJOBTASKS& t = m_tasks[static_cast<size_t>(index)];
        if (t.State != NR_TASK_ASSIGNED || !SameServer(t.Server, server))
            continue;
        ReleaseLocked(index, true, false);
        ++returned;
    }
    return returned;
}

// Adds one error to each task the server still holds and puts it back to wait, or skips it once
// the limit is reached. With a limit of 3, the third failure skips the task; a limit of 0 never
// skips. Returns how many were skipped by this call.
int nrTaskManager::BlockFailed(tag_GMAC server, tagTASKBLOCK* block, unsigned int errorLimit)
{
    uint32_t count = BlockCount(block);
    if (count == 0)
        return 0;
    SimpleLockGuard guard(m_taskLock);
    EnsureIndexesLocked();
    int skipped = 0;
    for (uint32_t i = 0; i < count; ++i) {
        int index = FindLocked(block->Tasks[i]);
        if (index < 0)
            continue;
        tagJOBTASKS& t = m_tasks[static_cast<size_t>(index)];
        if (t.State != NR_TASK_ASSIGNED || !SameServer(t.Server, server))
            continue;
        // Raised before the release below, which reads the count to file the task under its new
        // place in the failed list. The test against UINT32_MAX stops the count from wrapping to
        // 0.
        uint32_t& errors = m_index->errors[t.Task];
        if (errors < UINT32_MAX)
            ++errors;
        const tag_GMAC failedOn = t.Server;
        ReleaseLocked(index, true, false);
        if (errorLimit > 0 && errors >= errorLimit) {
            // The release has just listed the task as waiting, so that mark must go before the
            // task becomes skipped.
            m_index->ClearWaiting(index);
            t.State = NR_TASK_SKIPPED;
            // A skipped task keeps the server it last failed on (a later
            // return of its block leaves it as it is): the job pages show
            // where it failed.
            t.Server = failedOn;
            ++skipped;
            ++m_skipped;
        }
    }
    return skipped;
}

// Frees everything the server holds without adding errors. The elapsed time and the context-switch
// flag stay as they are, and the server's entry survives with its completed count and sums.
int nrTaskManager::DeadServer(tag_GMAC server)
{
    SimpleLockGuard guard(m_taskLock);
    EnsureIndexesLocked();
    auto it = m_index->servers.find(nrTaskServerKey(server));
    if (it == m_index->servers.end())
        return 0;
    std::set<int> held;
    // Taking the whole set at once empties the server's list in one step, so the loop need not
    // erase entries one by one.
    held.swap(it->second.held);
    int returned = 0;
    for (int index : held) {
        tagJOBTASKS& t = m_tasks[static_cast<size_t>(index)];
        if (t.State != NR_TASK_ASSIGNED || !SameServer(t.Server, server))
            continue;
        t.State = NR_TASK_WAITING;
        t.Server = kNoServer;
        m_index->SetWaiting(index, t.Task);
        if (--m_assigned < 0)
            m_recount = true;
        ++returned;
    }
    return returned;
}

// Walks the held sets instead of the whole table. After EnsureIndexesLocked these cover the
// assigned records, so the total can be set to 0 at the end without a count.
void nrTaskManager::ResetAssigned()
{
    SimpleLockGuard guard(m_taskLock);
    EnsureIndexesLocked();
    for (auto& [key, s] : m_index->servers) {
        for (int index : s.held) {
            tagJOBTASKS& t = m_tasks[static_cast<size_t>(index)];
            if (t.State != NR_TASK_ASSIGNED)
                continue;
            t.State = NR_TASK_WAITING;
            t.Elapsed = 0;
            t.ContextSwitch = false;
            t.Server = kNoServer;
            m_index->SetWaiting(index, t.Task);
        }
        s.held.clear();
    }
    m_assigned = 0;
}

// Puts every record back to waiting, complete and skipped ones included, and forgets all errors.
// With keepTimes the old elapsed times stay readable, but they no longer enter the averages, which
// use complete tasks only.
void nrTaskManager::RestartJob(bool keepTimes)
{
    SimpleLockGuard guard(m_taskLock);
    for (tagJOBTASKS& t : m_tasks) {
        t.State = NR_TASK_WAITING;
        t.Server = kNoServer;
        if (!keepTimes)
            t.Elapsed = 0;
    }
    m_index->errors.clear();
    m_recount = true;
    m_index->stale = true;
}

// ---------------------------------------------------------------------------
// error counts and skipping

unsigned int nrTaskManager::TaskErrors(unsigned int number)
{
    SimpleLockGuard guard(m_taskLock);
    auto it = m_index->errors.find(number);
    return it == m_index->errors.end() ? 0 : it->second;
}

unsigned int nrTaskManager::AddTaskError(unsigned int number)
{
    SimpleLockGuard guard(m_taskLock);
    EnsureIndexesLocked();
    int index = FindLocked(number);
    if (index < 0)
        return 0;
    uint32_t& errors = m_index->errors[number];
    if (errors < UINT32_MAX)
        ++errors;
    // A waiting task must be filed again under its new count. An assigned one is in no waiting
    // list; it gets its place when it is released.
    if (m_tasks[static_cast<size_t>(index)].State == NR_TASK_WAITING)
        m_index->SetFailedWaiting(index, errors);
    return errors;
}

// Refuses complete and already skipped tasks. Unlike a skip caused by failures, this one clears
// the server; the error count stays until ResetTask or a restart.
bool nrTaskManager::SkipTask(unsigned int number)
{
    SimpleLockGuard guard(m_taskLock);
    EnsureIndexesLocked();
    int index = FindLocked(number);
    if (index < 0)
        return false;
    tagJOBTASKS& t = m_tasks[static_cast<size_t>(index)];
    if (t.State == NR_TASK_COMPLETE || t.State == NR_TASK_SKIPPED)
        return false;
    // The release takes the task out of the server's held set and lowers the assigned total; the
    // waiting mark it leaves is cleared next.
    if (t.State == NR_TASK_ASSIGNED)
        ReleaseLocked(index, true, false);
    m_index->ClearWaiting(index);
    t.State = NR_TASK_SKIPPED;
    t.Server = kNoServer;
    t.Elapsed = 0;
    ++m_skipped;
    return true;
}

// Clears the error count and makes a skipped or waiting task wait afresh. An assigned task stays
// with its server and a complete one keeps its state and time, yet both return true.
bool nrTaskManager::ResetTask(unsigned int number)
{
    SimpleLockGuard guard(m_taskLock);
    EnsureIndexesLocked();
    int index = FindLocked(number);
    if (index < 0)
        return false;
    tagJOBTASKS& t = m_tasks[static_cast<size_t>(index)];
    m_index->errors.erase(number);
    if (t.State == NR_TASK_SKIPPED || t.State == NR_TASK_WAITING) {
        if (t.State == NR_TASK_SKIPPED && --m_skipped < 0)
            m_recount = true;
        // Waiting with a clean count: back among the tasks handed out first.
        t.State = NR_TASK_WAITING;
        t.Server = kNoServer;
        // Removes the entry in the failed list, then sets the bitmap bit directly, as the error
        // count is already gone.
        m_index->ClearWaiting(index);
        m_index->SetWaiting(index);
    }
    if (t.State != NR_TASK_COMPLETE)
        t.Elapsed = 0;
    return true;
}

// ---------------------------------------------------------------------------
// figures

int nrTaskManager::AssignedCount()
{
    SimpleLockGuard guard(m_taskLock);
    RecountLocked();
    return m_assigned;
}

int nrTaskManager::CompletedCount()
{
    SimpleLockGuard guard(m_taskLock);
    RecountLocked();
    return m_completed;
}

int nrTaskManager::SkippedCount()
{
    SimpleLockGuard guard(m_taskLock);
    RecountLocked();
    return m_skipped;
}

int nrTaskManager::CompletedCount(tag_GMAC server)
{
    SimpleLockGuard guard(m_taskLock);
    EnsureIndexesLocked();
    nrTaskServerState* s = m_index->FindServer(server);
    return s ? s->completed : 0;
}

bool nrTaskManager::IsJobComplete()
{
    SimpleLockGuard guard(m_taskLock);
    RecountLocked();
    // A skipped task keeps the job from being complete: 9 complete and 1 skipped out of 10 gives
    // false. An empty table is not complete either.
    return m_completed > 0 && static_cast<size_t>(m_completed) == m_tasks.size();
}

bool nrTaskManager::IsStarted()
{
    SimpleLockGuard guard(m_taskLock);
    if (m_recount) {
        for (const tagJOBTASKS& t : m_tasks)
            if (t.State != NR_TASK_WAITING)
                return true;
        return false;
    }
    return m_completed != 0 || m_assigned != 0;
}

// The mean over complete tasks without the context-switch flag, rounded down. Since 0 may be a
// true average as well as no data, HasAverageTime tells the two apart.
unsigned int nrTaskManager::AverageTime()
{
    SimpleLockGuard guard(m_taskLock);
    EnsureIndexesLocked();
    const nrTaskTimeSums& sums = m_index->jobSums;
    return sums.plainCount ? static_cast<unsigned int>(sums.plainSum / sums.plainCount) : 0;
}

// Averages the server's four most recently assigned recent blocks, or fewer if there are not as
// many. Times of 100, 200, 300 and 500 give 275.
unsigned int nrTaskManager::AverageTime(tag_GMAC server)
{
    std::vector<tagTASKSAVERAGE> entries;
    {
        SimpleLockGuard guard(m_taskLock);
        EnsureIndexesLocked();
        nrTaskServerState* s = m_index->FindServer(server);
        if (!s)
            return 0;
        // The entries are copied so that sorting runs after the lock is released and the stored
        // order stays unchanged.
        for (const nrTaskRecentBlock& b : s->recent)
            entries.push_back(tagTASKSAVERAGE{b.Elapsed, b.Assigned});
    }
    if (entries.empty())
        return 0;
    std::qsort(entries.data(), entries.size(), sizeof(tagTASKSAVERAGE), CompareTasks);
    size_t used = std::min<size_t>(entries.size(), 4);
    uint64_t sum = 0;
    for (size_t i = 0; i < used; ++i)
        sum += entries[i].Elapsed;
    return static_cast<unsigned int>(sum / used);
}

bool nrTaskManager::HasAverageTime()
{
    SimpleLockGuard guard(m_taskLock);
    EnsureIndexesLocked();
    return m_index->jobSums.plainCount > 0;
}

bool nrTaskManager::HasAverageTime(tag_GMAC server)
{
    SimpleLockGuard guard(m_taskLock);
    EnsureIndexesLocked();
    const nrTaskServerState* s = m_index->FindServer(server);
    return s != nullptr && !s->recent.empty();
}

namespace {

// Estimates the extra time of flagged tasks as the difference of the two averages: 900 flagged
// against 600 plain gives 300. If flagged tasks are not slower, say 500 against 600, the flagged
// average itself is returned, which also keeps the unsigned subtraction from wrapping. Without
// tasks of both kinds the result is 0.
unsigned int SwitchFigure(const nrTaskTimeSums& sums)
{
    if (sums.switchCount == 0 || sums.plainCount == 0)
        return 0;
    uint64_t flagged = sums.switchSum / sums.switchCount;
    uint64_t plain = sums.plainSum / sums.plainCount;
    return static_cast<unsigned int>(flagged > plain ? flagged - plain : flagged);
}

}  // namespace

unsigned int nrTaskManager::ContextSwitch(tag_GMAC server)
{
    SimpleLockGuard guard(m_taskLock);
    EnsureIndexesLocked();
    nrTaskServerState* s = m_index->FindServer(server);
    return s ? SwitchFigure(s->sums) : 0;
}

unsigned int nrTaskManager::ContextSwitch()
{
    SimpleLockGuard guard(m_taskLock);
    EnsureIndexesLocked();
    return SwitchFigure(m_index->jobSums);
}
