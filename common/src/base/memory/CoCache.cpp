/*
 * Keeps keyed entries in a slot array guarded by one mutex. acquire makes one pass over the slots,
 * deleting expired idle entries while it notes a match, the first free slot and the least recently
 * used idle entry, then hands out, creates, grows or replaces from those notes. releaseEntry
 * unlocks the entry without the cache's mutex, so a holder can let go while another thread waits
 * for that entry inside acquire or a removal.
 */
#include "memory/CoCache.h"

#include <memory>

#include "loggerBase/CoMsg.h"
#include "osal/CoAssert.h"
#include "osal/CoUtil.h"
#include "threads/CoLockGuard.h"

namespace Vennic {

void CoCache::Entry::lock(const Key&) { lock(); }

void CoCache::Entry::lock() {
    entryLock_.get();
    inUse.store(true, std::memory_order_release);
}

bool CoCache::Entry::tryLock() {
    if (!entryLock_.tryGet()) return false;
    inUse.store(true, std::memory_order_release);
    return true;
}

void CoCache::Entry::unlock() {
    // Cleared while the lock is still held: in the other order this store could wipe out the true
    // set by the next holder.
    inUse.store(false, std::memory_order_release);
    entryLock_.release();
}

void CoCache::SharedEntry::lock(const Key&) {
    CoLockGuard g(mutex_);
    incref();
}

void CoCache::SharedEntry::unlock() {
    CoLockGuard g(mutex_);
    decref();
}

void CoCache::SharedEntry::incref() {
    // With two users the count runs 1, 2, 1, 0: the entry's lock is taken at the first step and
    // given back at the last, so a removal that waits for that lock waits for both.
    if (++users_ == 1) {
        if (!tryLock()) CO_ASSERT(false);
    }
}

void CoCache::SharedEntry::decref() {
    if (--users_ == 0) Entry::unlock();
}

CoCache::CoCache(int capacity, int64_t expiryUs, bool keepExpired)
    : slots_(static_cast<size_t>(capacity < 1 ? 1 : capacity), nullptr),
      capacity_(capacity < 1 ? 1 : capacity),
      expiry_(expiryUs),
      keepExpired_(keepExpired) {}

CoCache::~CoCache() {
    // Entries are deleted without taking their locks, so no user may still hold one.
    for (size_t i = slots_.size(); i-- > 0;) delete slots_[i];
}

bool CoCache::reuseEntry(Entry*, const Key&) { return false; }

int CoCache::getSize() {
    CoLockGuard g(mutex_);
    return static_cast<int>(slots_.size());
}

CoCache::Entry* CoCache::slotAt(int i) {
    CoLockGuard g(mutex_);
    return i >= 0 && i < static_cast<int>(slots_.size()) ? slots_[i] : nullptr;
}

// Locks the slot's entry for the caller and stamps it.
CoCache::Entry* CoCache::hand(int slot, const Key& key, uint64_t now) {
    Entry* e = slots_[slot];
    e->lock(key);
    e->lastUse = now;
    return e;
}

CoCache::Entry* CoCache::acquire(const Key& key, bool create, bool takeBusy, bool evict, int grow) {
    CoLockGuard g(mutex_);
    const uint64_t now = static_cast<uint64_t>(getMonotonicTimeUs());
    int found = -1, freeSlot = -1, lru = -1, live = 0;
    const int size = static_cast<int>(slots_.size());
    for (int i = 0; i < size; ++i) {
        Entry* e = slots_[i];
        if (e == nullptr) {
            if (freeSlot < 0) freeSlot = i;
            continue;
        }
        const bool busy = e->isInUse();
        // The age counts from the last hand-out, not from the release: with expiry_ 1000 and
        // lastUse 5000, an idle entry expires once now reaches 6000.
        const bool expired = expiry_ >= 0 && !busy && now - e->lastUse >= static_cast<uint64_t>(expiry_);
        if (found < 0 && (takeBusy || !busy) && e->match(key)) {
            // keepExpired_ spares only the match about to be handed out; other expired idle
            // entries still fall through to the deletion.
            if (keepExpired_ || !expired) {
                found = i;
                ++live;
                continue;
            }
        } else if (!expired) {
            if (!(lru >= 0 && e->lastUse >= slots_[lru]->lastUse) && !busy) lru = i;
            ++live;
            continue;
        }
        delete e;  // expired and idle
        slots_[i] = nullptr;
        if (freeSlot < 0) freeSlot = i;
    }

    if (found >= 0) return hand(found, key, now);
    if (!create) return nullptr;

    if (freeSlot < 0 && !(evict && lru >= 0)) {
        if (grow < 1) return nullptr;
        // With 4 full slots and grow 2, the new entry goes to slot 4 and slot 5 stays free.
        freeSlot = size;
        slots_.resize(static_cast<size_t>(size) + static_cast<size_t>(grow), nullptr);
    }

    // A free slot stays unused when capacity_ is reached and an idle entry may be replaced, as
    // with capacity 4, 6 slots and 4 live entries of which one is idle. Past this block lru is
    // therefore a valid slot.
    if (freeSlot >= 0 && (live < capacity_ || !evict || lru < 0)) {
        std::unique_ptr<Entry> made(createEntry(key));
        if (!made) {
            CO_MSG_ERROR("Cache factory returned NULL.");
            return nullptr;
        }
        made->lock(key);
        made->lastUse = now;
        slots_[freeSlot] = made.release();
        return slots_[freeSlot];
    }

    // Replace the least recently used idle entry.
    bool reused = false;
    try {
        reused = reuseEntry(slots_[lru], key);
    } catch (...) {
        // A reuseEntry that threw may have left the entry half changed, so it is dropped rather
        // than kept to match a key.
        Entry* old = slots_[lru];
        old->lock();
        delete old;
        slots_[lru] = nullptr;
        throw;
    }
    if (!reused) {
        // Made before the old entry goes, so a factory that fails leaves the old one in its slot.
        Entry* made = createEntry(key);
        if (made == nullptr) {
            CO_MSG_ERROR("Cache factory returned NULL.");
            return nullptr;
        }
        Entry* old = slots_[lru];
        old->lock();
        delete old;
        slots_[lru] = made;
    }
    return hand(lru, key, now);
}

void CoCache::releaseEntry(Entry* entry) {
    if (entry) entry->unlock();
}

void CoCache::removeMatching(const Key* key, bool skipBusy, bool firstOnly) {
    CoLockGuard g(mutex_);
    for (Entry*& e : slots_) {
        if (e == nullptr || (skipBusy && e->isInUse())) continue;
        if (key && !e->match(*key)) continue;
        e->lock();  // waits for its holder
        delete e;
        e = nullptr;
        if (firstOnly) return;
    }
}

void CoCache::clear(bool skipBusy) { removeMatching(nullptr, skipBusy, false); }
void CoCache::remove(const Key& key, bool skipBusy) { removeMatching(&key, skipBusy, false); }
void CoCache::removeFirst(const Key& key, bool skipBusy) { removeMatching(&key, skipBusy, true); }

CoCache::Cursor::Cursor(CoCache& cache) : cache_(&cache), index_(cache.getSize() - 1) {}
CoCache::Cursor::Cursor(CoCache& cache, int index) : cache_(&cache), index_(index) {}

CoCache::Entry* CoCache::Cursor::next() {
    CoLockGuard g(cache_->mutex_);
    if (index_ >= static_cast<int>(cache_->slots_.size())) index_ = static_cast<int>(cache_->slots_.size()) - 1;
    for (; index_ >= 0; --index_) {
        if (cache_->slots_[index_]) {
            current_ = index_--;
            return cache_->slots_[current_];
        }
    }
    return nullptr;
}

CoCache::Entry* CoCache::Cursor::detachCurrent() {
    CoLockGuard g(cache_->mutex_);
    if (current_ < 0 || current_ >= static_cast<int>(cache_->slots_.size())) return nullptr;
    Entry* e = cache_->slots_[current_];
    // Emptied but not deleted: the caller owns the entry from here on.
    cache_->slots_[current_] = nullptr;
    return e;
}

CoCache::Entry* CoCache::Cursor::takeLast() {
    CoLockGuard g(cache_->mutex_);
    for (size_t i = cache_->slots_.size(); i-- > 0;) {
        if (Entry* e = cache_->slots_[i]) {
            cache_->slots_[i] = nullptr;
            return e;
        }
    }
    return nullptr;
}

}  // namespace Vennic
