// The task table's in-memory indexes: which tasks wait (a two-level bitmap),
// which tasks each server holds (in table order), a number-to-position map for
// tables that are not in natural order, the per-server and whole-job sums
// behind the time figures, the per-task error counts and the waiting tasks
// that have failed before.
//
// Everything here is derived from the task records and can be rebuilt from
// them at any time (Rebuild), except the error counts, which live only here.
// Thread contract: owned by one nrTaskManager and used only under its task
// lock.
#pragma once

#include <cstdint>
#include <set>
#include <unordered_map>
#include <vector>

#include "nr_task.h"

// The machine tag as one integer, for hashing.
inline uint64_t nrTaskServerKey(const tag_GMAC& mac)
{
    uint64_t key = 0;
    for (int i = 0; i < 8; ++i)
        key = key << 8 | mac.mac[i];
    return key;
}

// One reported block, as AverageTime(server) keeps it.
struct nrTaskRecentBlock {
    uint32_t Elapsed;   // per-task time of the block
    tag_GTIME Assigned; // when its first counted task was handed out
};

// Sums over the complete tasks of one server, or of the whole job.
struct nrTaskTimeSums {
    uint64_t plainSum = 0;    // Elapsed of tasks without the context-switch flag
    uint64_t plainCount = 0;
    uint64_t switchSum = 0;   // Elapsed of flagged tasks
    uint64_t switchCount = 0;

    void Add(const tagJOBTASKS& t)
    {
        if (t.ContextSwitch) {
            switchSum += t.Elapsed;
            ++switchCount;
        } else {
            plainSum += t.Elapsed;
            ++plainCount;
        }
    }
};

struct nrTaskServerState {
    std::set<int> held;                       // indexes of its assigned tasks
    int completed = 0;                        // complete tasks it completed
    nrTaskTimeSums sums;
    std::vector<nrTaskRecentBlock> recent;    // at most kRecentKept, sorted when asked
    uint32_t lastElapsed = 0xFFFFFFFF;        // per-task time of the entry kept last
};

struct nrTaskManager::Index {
    static constexpr size_t kRecentKept = 16;

    bool stale = true;            // records changed behind the indexes
    bool byNumberValid = false;
    bool duplicates = false;      // some number appears twice (known when byNumberValid)

    std::vector<uint64_t> waitBits;    // bit i: record i may be waiting
    std::vector<uint64_t> waitWords;   // bit w: waitBits[w] is not zero
    std::unordered_map<uint64_t, nrTaskServerState> servers;
    nrTaskTimeSums jobSums;
    std::unordered_map<uint32_t, int> byNumber;  // number -> first index
    std::unordered_map<uint32_t, uint32_t> errors;  // number -> error count
    // Waiting tasks that have failed before, fewest errors first, then in
    // table order; they are not in the bitmap. `failedKey` gives each one's
    // place in `failedWaiting`.
    std::set<std::pair<uint32_t, int>> failedWaiting;
    std::unordered_map<int, uint32_t> failedKey;

    void Size(size_t records);
    // The record at `index` (task `number`) waits: in the bitmap, or among
    // the failed tasks when it has an error count.
    void SetWaiting(int index, uint32_t number);
    void SetWaiting(int index);
    void SetFailedWaiting(int index, uint32_t errorCount);
    void ClearWaiting(int index);
    // The failed waiting task to hand out next, -1 when none.
    int NextFailedWaiting() const;
    // First index at or after `from` whose bit is set, -1 when none.
    int NextWaiting(int from) const;

    nrTaskServerState& Server(const tag_GMAC& mac) { return servers[nrTaskServerKey(mac)]; }
    nrTaskServerState* FindServer(const tag_GMAC& mac);

    // A task of this server became complete; `block` adds a recent entry.
    void AddComplete(const tagJOBTASKS& t);
    void AddRecent(nrTaskServerState& s, const nrTaskRecentBlock& block);

    // Everything but the error counts, from the records.
    void Rebuild(const std::vector<tagJOBTASKS>& tasks);
    void BuildByNumber(const std::vector<tagJOBTASKS>& tasks);
};
