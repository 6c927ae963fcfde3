// CoCache: a thread-safe cache of objects that are expensive to make (open
// connections, for instance), looked up by key. acquire gives a matching
// entry or makes one with the derived class's factory, in a free slot, in a
// grown slot array, or in place of the least recently used idle entry. An
// acquired entry is held for its user until releaseEntry; entries idle for
// the expiry age (measured on the monotonic clock) are deleted on the next
// pass. A SharedEntry may be held by several users at once and counts them.
//
// Thread contract: the cache's mutex serialises acquire, clear, remove,
// removeFirst and the cursor; releaseEntry works on the entry alone.
// acquire of an exclusive entry in use (takeBusy) waits for its holder while
// holding the cache's mutex. Lock order: the cache's mutex, then an entry's
// lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "threads/CoLock.h"
#include "threads/CoMutex.h"

namespace Vennic {

class CoCache {
public:
    class Key {
    public:
        virtual ~Key() = default;
    };

    class Entry {
    public:
        Entry() : lastUse(0), inUse(false), entryLock_(1) {}
        virtual ~Entry() = default;
        Entry(const Entry&) = delete;
        Entry& operator=(const Entry&) = delete;

        virtual bool match(const Key& key) const = 0;
        // Takes the entry for a user: waits for its lock.
        virtual void lock(const Key& key);
        virtual void unlock();
        void lock();
        bool tryLock();
        bool isInUse() const { return inUse.load(std::memory_order_acquire); }

        uint64_t lastUse;          // monotonic microseconds; guarded by the cache's mutex
        std::atomic<bool> inUse;

    private:
        CoLock entryLock_;
    };

    class SharedEntry : public Entry {
    public:
        using Entry::lock;
        void lock(const Key& key) override;
        void unlock() override;
        virtual void incref();
        virtual void decref();
        int users() const { return users_; }

    private:
        CoMutex mutex_;
        int users_ = 0;  // guarded by mutex_
    };

    // Gives the entry back when it goes out of scope.
    class EntryLockGuard {
    public:
        EntryLockGuard(CoCache& cache, Entry* entry) : entry_(entry), cache_(&cache) {}
        virtual ~EntryLockGuard() {
            if (entry_) cache_->releaseEntry(entry_);
        }
        EntryLockGuard(const EntryLockGuard&) = delete;
        EntryLockGuard& operator=(const EntryLockGuard&) = delete;
        Entry* get() const { return entry_; }

    private:
        Entry* entry_;
        CoCache* cache_;
    };

    // Walks the slots downwards from an index (the highest slot by default).
    class Cursor {
    public:
        explicit Cursor(CoCache& cache);
        Cursor(CoCache& cache, int index);
        Entry* next();
        Entry* detachCurrent();
        Entry* takeLast();

    private:
        CoCache* cache_;
        int index_;
        int current_ = -1;
    };

    // capacity below 1 counts as 1; expiryUs negative: entries never expire.
    CoCache(int capacity, int64_t expiryUs, bool keepExpired);
    virtual ~CoCache();
    CoCache(const CoCache&) = delete;
    CoCache& operator=(const CoCache&) = delete;

    virtual void hook() {}
    virtual Entry* createEntry(const Key& key) = 0;
    // May re-target the idle entry to the key in place; the default cannot.
    virtual bool reuseEntry(Entry* entry, const Key& key);

    // create: make an entry when none matches; takeBusy: an entry in use may
    // be given; evict: the least recently used idle entry may be replaced;
    // grow: slots added when the array is full and nothing may be replaced.
    Entry* acquire(const Key& key, bool create, bool takeBusy, bool evict, int grow);
    void releaseEntry(Entry* entry);
    void clear(bool skipBusy);
    void remove(const Key& key, bool skipBusy);
    void removeFirst(const Key& key, bool skipBusy);

    int getCapacity() const { return capacity_; }
    int getSize();
    // For inspection: the entry in slot i (null when empty).
    Entry* slotAt(int i);

private:
    void removeMatching(const Key* key, bool skipBusy, bool firstOnly);
    Entry* hand(int slot, const Key& key, uint64_t now);

    std::vector<Entry*> slots_;  // guarded by mutex_; the cache owns its entries
    int capacity_;
    int64_t expiry_;
    bool keepExpired_;
    CoMutex mutex_;
};

}  // namespace Vennic
