// gList: the library's growable list, and LockedList, the same list with a
// lock for lists that several threads share.
//
// Thread contract: a gList is not synchronised; one thread at a time. The
// operations of a LockedList do not take its lock either: every user of a
// shared list holds the list's own lock (Lock/TryLock/Unlock or a
// SimpleLockGuard) around each sequence of list operations that must not
// interleave with another thread's. The lock is not recursive, and the
// destructor neither locks nor waits.
//
// Elements are kept by value in one contiguous block and are plain bytes to
// the list: they are copied bit for bit (into the block, within it and into a
// new block) and no constructor, assignment or destructor of T runs inside
// the list, except the owned destruction below. T must therefore be a record,
// a pointer, an integer or a class that survives being moved bit for bit (no
// pointers into itself; a vtable pointer is fine).
//
// owned = true makes Delete (and so Reset, Init, Allocate, Shrink of an empty
// list and the destructor) destroy each element before it leaves the list:
// a pointer element is deleted (null is skipped) and its slot set to null; a
// record element is released through gListOwned<T>::Destroy, which the owner
// of such a record type specialises.
//
// Sizes: every block request is computed in size_t and checked; a count or a
// byte size that cannot be represented is refused like a failed allocation
// (result -1, or 0 for Allocate), never wrapped.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <utility>

#include "g_thread.h"
#include "g_util.h"

// How an owned list destroys one element. Pointers are deleted; a record type
// kept in an owned list specialises this template beside its definition.
template <class T>
struct gListOwned {
    static void Destroy(T& item)
    {
        if constexpr (std::is_pointer_v<T>) {
            delete item;
            item = nullptr;
        } else {
            static_assert(std::is_pointer_v<T>,
                          "an owned gList of records needs gListOwned<T> specialised");
        }
    }
};

template <class T, bool owned>
class gList {
public:
    typedef int (*CompareFn)(void const*, void const*);

    gList() = default;
    gList(gList const&) = delete;
    gList& operator=(gList const&) = delete;

    virtual ~gList()
    {
        if (m_buffer) {
            gList::Delete(0, m_count);
            std::free(m_buffer);
        }
        m_buffer = nullptr;
        m_count = 0;
        m_allocated = 0;
    }

    // The first element slot, null while the list has no block.
    virtual T* Buffer() { return m_buffer; }
    // Number of element slots in the block.
    virtual int Allocation() { return m_allocated; }
    // Number of slots added when the block grows.
    virtual long Elements() { return m_step; }

    // Removes every element (through Delete) and releases the block; the
    // growth step stays.
    virtual void Reset()
    {
        if (m_buffer) {
            Delete(0, m_count);
            std::free(m_buffer);
            m_buffer = nullptr;
        }
        m_count = 0;
        m_allocated = 0;
    }

    virtual void Init(long step)
    {
        Reset();
        m_step = step;
    }

    // Sorts the elements in place with qsort; cmp gets two element addresses.
    virtual void Sort(CompareFn cmp)
    {
        if (m_buffer && m_count > 0 && cmp)
            std::qsort(static_cast<void*>(m_buffer), static_cast<size_t>(m_count), sizeof(T), cmp);
    }

    // Inserts n elements copied from items after position index (-1: at the
    // front, Count()-1: at the end). Result: the new count, or -1 when a
    // block cannot be had or the arguments are out of range.
    virtual int Insert(T* items, int index, int n)
    {
        if (n < 0 || index < -1 || index > m_count - 1 || (n > 0 && !items))
            return -1;
        if (!Grow(n))
            return -1;
        T* block = NewBlock(m_allocated);
        if (!block)
            return -1;
        size_t head = static_cast<size_t>(index + 1);
        size_t tail = static_cast<size_t>(m_count) - head;
        if (head)
            std::memcpy(static_cast<void*>(block), static_cast<void const*>(m_buffer), head * sizeof(T));
        if (n)
            std::memcpy(static_cast<void*>(block + head), static_cast<void const*>(items),
                        static_cast<size_t>(n) * sizeof(T));
        if (tail)
            std::memcpy(static_cast<void*>(block + head + n), static_cast<void const*>(m_buffer + head),
                        tail * sizeof(T));
        std::free(m_buffer);
        m_buffer = block;
        m_count += n;
        return m_count;
    }

    // Fits the block to exactly Count() slots; an empty list drops its block.
    virtual void Shrink()
    {
        m_allocated = m_count;
        if (m_count == 0) {
            Reset();
            return;
        }
        T* block = NewBlock(m_count);
        if (!block)
            return;
        std::memcpy(static_cast<void*>(block), static_cast<void const*>(m_buffer),
                    static_cast<size_t>(m_count) * sizeof(T));
        std::free(m_buffer);
        m_buffer = block;
    }

    // Reset, then a block of n slots whose content the caller writes. Result
    // n with Count() == n, or 0 (list empty) when the block cannot be had.
    // n == 0 gives an empty list with a block.
    virtual int Allocate(int n)
    {
        Reset();
        if (n < 0)
            return 0;
        m_buffer = NewBlock(n);
        if (!m_buffer)
            return 0;
        m_count = n;
        m_allocated = n;
        return n;
    }

    // Inserts one element copied from item at the front. Result: the new
    // count, or -1.
    virtual int AddTop(T* item)
    {
        if (!item)
            return -1;
        if (m_count >= m_allocated) {
            long step = m_step < 1 ? 1 : m_step;
            if (!Regrow(step))
                return -1;
        }
        T* block = NewBlock(m_allocated);
        if (!block)
            return -1;
        std::memcpy(static_cast<void*>(block), static_cast<void const*>(item), sizeof(T));
        if (m_count)
            std::memcpy(static_cast<void*>(block + 1), static_cast<void const*>(m_buffer),
                        static_cast<size_t>(m_count) * sizeof(T));
        std::free(m_buffer);
        m_buffer = block;
        m_count += 1;
        return m_count;
    }

    // Appends n elements copied from items. Result: the new count, or -1
    // with the list unchanged.
    virtual int Add(T* items, int n)
    {
        if (n < 0 || (n > 0 && !items))
            return -1;
        if (!Grow(n))
            return -1;
        if (n)
            std::memcpy(static_cast<void*>(m_buffer + m_count), static_cast<void const*>(items),
                        static_cast<size_t>(n) * sizeof(T));
        m_count += n;
        return m_count;
    }

    // Removes n elements from index on (fewer when the list ends first). The
    // block never gets smaller here.
    virtual void Delete(int index, int n)
    {
        if (index < 0 || n < 0 || index >= m_count)
            return;
        long long end = static_cast<long long>(index) + n;
        if constexpr (owned) {
            long long stop = end < m_count ? end : m_count;
            for (long long i = index; i < stop; ++i)
                DestroyElement(m_buffer[i]);
        }
        if (end < m_count) {
            std::memmove(static_cast<void*>(m_buffer + index), static_cast<void const*>(m_buffer + end),
                         static_cast<size_t>(m_count - end) * sizeof(T));
            m_count -= n;
        } else {
            m_count = index;
        }
    }

    virtual int Count() const { return m_count; }

    // The element at i, in place; no bound check (0 <= i < Count()).
    virtual T& operator[](int i) const { return m_buffer[i]; }

    // Exchanges the elements, the blocks and the growth steps of two lists;
    // no element is copied and no memory is asked for.
    void Swap(gList& other) noexcept
    {
        std::swap(m_buffer, other.m_buffer);
        std::swap(m_count, other.m_count);
        std::swap(m_allocated, other.m_allocated);
        std::swap(m_step, other.m_step);
    }

private:
    static void DestroyElement(T& item)
    {
        if constexpr (std::is_pointer_v<T>) {
            if (item) {
                delete item;
                item = nullptr;
            }
        } else if constexpr (owned) {
            gListOwned<T>::Destroy(item);
        }
    }

    // A block of slots elements, or null when it cannot be had (the byte
    // count is checked before it is asked for).
    static T* NewBlock(long long slots)
    {
        if (slots < 0 || static_cast<unsigned long long>(slots) > SIZE_MAX / sizeof(T))
            return nullptr;
        return static_cast<T*>(gMalloc(static_cast<size_t>(slots) * sizeof(T)));
    }

    // Grows the block by step slots, keeping the elements.
    bool Regrow(long long step)
    {
        long long slots = static_cast<long long>(m_allocated) + step;
        if (step < 1 || slots > INT_MAX)
            return false;
        T* block = NewBlock(slots);
        if (!block)
            return false;
        if (m_allocated > 0 && m_buffer) {
            std::memcpy(static_cast<void*>(block), static_cast<void const*>(m_buffer),
                        static_cast<size_t>(m_allocated) * sizeof(T));
            std::free(m_buffer);
        } else {
            std::free(m_buffer);
        }
        m_buffer = block;
        m_allocated = static_cast<int>(slots);
        return true;
    }

    // Room for n more elements: the block grows when count + n would reach
    // or pass its end, by the growth step or by n where n is larger.
    bool Grow(int n)
    {
        long long need = static_cast<long long>(m_count) + n;
        if (need > INT_MAX)
            return false;
        if (need < m_allocated && m_buffer)
            return true;
        long long step = m_step > n ? m_step : n;
        if (step < 1)
            step = 1;
        return Regrow(step);
    }

    int m_count = 0;
    T* m_buffer = nullptr;
    int m_allocated = 0;
    long m_step = 50;
};

// A gList that carries its own lock. Its list operations do not lock: the
// user takes the lock (Lock/TryLock/Unlock or SimpleLockGuard) around each
// sequence of operations that must not interleave with another thread's.
template <class T, bool owned>
class LockedList : public gList<T, owned>, public SimpleLock {
public:
    LockedList() = default;
    ~LockedList() override = default;
};
