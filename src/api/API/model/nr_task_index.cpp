// The task table's in-memory indexes (see nr_task_index.h).
#include "nr_task_index.h"

#include <algorithm>
#include <cstdlib>

// Both levels are rounded up to whole words: 5000 records need 79 words, and these need 2 summary
// words. Growing keeps the bits already set and adds zeros.
void nrTaskManager::Index::Size(size_t records)
{
    size_t words = (records + 63) / 64;
    waitBits.resize(words, 0);
    waitWords.resize((words + 63) / 64, 0);
}

void nrTaskManager::Index::SetWaiting(int index)
{
    size_t i = static_cast<size_t>(index);
    if (i / 64 >= waitBits.size())
        Size(i + 1);
    // Both levels must be set together, or NextWaiting would pass over the word. Index 5000 is bit
    // 8 of word 78, whose summary bit is bit 14 of summary word 1.
    waitBits[i / 64] |= uint64_t{1} << (i % 64);
    waitWords[i / 4096] |= uint64_t{1} << ((i / 64) % 64);
}

void nrTaskManager::Index::SetWaiting(int index, uint32_t number)
{
    auto it = errors.find(number);
    if (it == errors.end())
        SetWaiting(index);
    else
        SetFailedWaiting(index, it->second);
}

void nrTaskManager::Index::SetFailedWaiting(int index, uint32_t errorCount)
{
    // Drops the bitmap bit and any pair filed under an older count; otherwise the same task could
    // stand in the failed list twice.
    ClearWaiting(index);
    failedWaiting.emplace(errorCount, index);
    failedKey[index] = errorCount;
}

int nrTaskManager::Index::NextFailedWaiting() const
{
    // The set orders pairs by error count, then by position, so a task with 1 error at position 40
    // comes before one with 2 errors at position 3.
    return failedWaiting.empty() ? -1 : failedWaiting.begin()->second;
}

// Removes the record from whichever waiting list it is in; calling it for a record in neither does
// no harm.
void nrTaskManager::Index::ClearWaiting(int index)
{
    if (!failedKey.empty()) {
        auto it = failedKey.find(index);
        if (it != failedKey.end()) {
            // The set can only be searched by the full pair, which is why failedKey remembers the
            // count the task was filed under.
            failedWaiting.erase({it->second, index});
            failedKey.erase(it);
        }
    }
    size_t i = static_cast<size_t>(index);
    if (i / 64 >= waitBits.size())
        return;
    uint64_t& word = waitBits[i / 64];
    word &= ~(uint64_t{1} << (i % 64));
    // Up to 63 other records share the word, so the summary bit goes only when the last of them is
    // cleared.
    if (word == 0)
        waitWords[i / 4096] &= ~(uint64_t{1} << ((i / 64) % 64));
}

// Looks at the word containing from, then lets the summary skip empty words 64 at a time. From 70
// starts in word 1 with bits 0 to 5 masked off.
int nrTaskManager::Index::NextWaiting(int from) const
{
    if (from < 0)
        from = 0;
    size_t w = static_cast<size_t>(from) / 64;
    if (w >= waitBits.size())
        return -1;
    // The rest of the first word.
    uint64_t bits = waitBits[w] & (~uint64_t{0} << (static_cast<size_t>(from) % 64));
    if (bits)
        return static_cast<int>(w * 64 + static_cast<size_t>(__builtin_ctzll(bits)));
    // Then the summary words, from the word after w.
    size_t next = w + 1;
    size_t s = next / 64;
    if (s >= waitWords.size())
        return -1;
    uint64_t summary = waitWords[s] & (next % 64 ? ~uint64_t{0} << (next % 64) : ~uint64_t{0});
    for (;;) {
        if (summary) {
            size_t word = s * 64 + static_cast<size_t>(__builtin_ctzll(summary));
            if (word < waitBits.size() && waitBits[word])
                return static_cast<int>(word * 64 + static_cast<size_t>(__builtin_ctzll(waitBits[word])));
            // Clears the lowest set bit, moving on to the next word the summary names.
            summary &= summary - 1;
            continue;
        }
        if (++s >= waitWords.size())
            return -1;
        summary = waitWords[s];
    }
}

// Unlike Server, this does not create an entry, so asking about an unknown machine leaves the map
// as it was.
nrTaskServerState* nrTaskManager::Index::FindServer(const tag_GMAC& mac)
{
    auto it = servers.find(nrTaskServerKey(mac));
    return it == servers.end() ? nullptr : &it->second;
}

// The record must still name the server that completed it, as the count and sums are booked under
// that tag.
void nrTaskManager::Index::AddComplete(const tagJOBTASKS& t)
{
    nrTaskServerState& s = Server(t.Server);
    ++s.completed;
    s.sums.Add(t);
    jobSums.Add(t);
}

void nrTaskManager::Index::AddRecent(nrTaskServerState& s, const nrTaskRecentBlock& block)
{
    // Successive blocks with the same per-task time count as one.
    if (block.Elapsed == s.lastElapsed)
        return;
    s.lastElapsed = block.Elapsed;
    s.recent.push_back(block);
    if (s.recent.size() > kRecentKept) {
        // Drop the one handed out longest ago.
        auto oldest = s.recent.begin();
        for (auto it = s.recent.begin(); it != s.recent.end(); ++it) {
            tagTASKSAVERAGE a{it->Elapsed, it->Assigned};
            tagTASKSAVERAGE b{oldest->Elapsed, oldest->Assigned};
            // A positive result means that a was assigned earlier than b, so the scan ends on the
            // earliest entry.
            if (CompareTasks(&a, &b) > 0)
                oldest = it;
        }
        s.recent.erase(oldest);
    }
}

// Clears all derived data and replays the records in table order. Error counts are kept and read
// here, to decide which waiting tasks belong in the failed list.
void nrTaskManager::Index::Rebuild(const std::vector<tagJOBTASKS>& tasks)
{
    waitBits.clear();
    waitWords.clear();
    failedWaiting.clear();
    failedKey.clear();
    Size(tasks.size());
    servers.clear();
    jobSums = nrTaskTimeSums{};
    byNumberValid = false;
    byNumber.clear();

    std::unordered_map<uint64_t, std::vector<tagTASKSAVERAGE>> collected;
    for (size_t i = 0; i < tasks.size(); ++i) {
        const tagJOBTASKS& t = tasks[i];
        int index = static_cast<int>(i);
        switch (t.State) {
        case NR_TASK_WAITING:
            SetWaiting(index, t.Task);
            break;
        case NR_TASK_ASSIGNED:
            // Positions arrive in rising order, so the end of the set is the right hint and each
            // insert is cheap.
            Server(t.Server).held.insert(Server(t.Server).held.end(), index);
            break;
        case NR_TASK_COMPLETE: {
            AddComplete(t);
            nrTaskServerState& s = Server(t.Server);
            // Records do not say which block they came in, so a run of equal times on one server
            // is taken as one entry.
            if (!t.ContextSwitch && t.Elapsed != s.lastElapsed) {
                s.lastElapsed = t.Elapsed;
                collected[nrTaskServerKey(t.Server)].push_back(tagTASKSAVERAGE{t.Elapsed, t.Assigned});
            }
            break;
        }
        default:
            break;
        }
    }
    for (auto& [key, entries] : collected) {
        std::qsort(entries.data(), entries.size(), sizeof(tagTASKSAVERAGE), CompareTasks);
        // Sorted newest first, so the cut keeps the 16 latest; the loop below then stores them
        // from oldest to newest.
        if (entries.size() > kRecentKept)
            entries.resize(kRecentKept);
        nrTaskServerState& s = servers[key];
        s.recent.clear();
        for (auto it = entries.rbegin(); it != entries.rend(); ++it)
            s.recent.push_back(nrTaskRecentBlock{it->Elapsed, it->Assigned});
    }
    // Set last, so a rebuild broken off by an exception is still seen as stale and is done again.
    stale = false;
}

void nrTaskManager::Index::BuildByNumber(const std::vector<tagJOBTASKS>& tasks)
{
    byNumber.clear();
    byNumber.reserve(tasks.size());
    duplicates = false;
    // emplace leaves an existing entry alone, so a repeated number keeps its first position and
    // only raises the duplicates flag.
    for (size_t i = 0; i < tasks.size(); ++i)
        if (!byNumber.emplace(tasks[i].Task, static_cast<int>(i)).second)
            duplicates = true;
    byNumberValid = true;
}
