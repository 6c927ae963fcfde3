// The manager's allocator settings, made before main runs.
//
// A "get" of a long job list builds and frees some tens of MiB in small
// pieces. With the allocator's defaults the heap's top went back to the
// system after every answer and was faulted in again by the next one, which
// cost more than the answer itself (a 10 000-job list: about 1.2 s against
// 0.16 s on a loaded host). The manager keeps up to 256 MiB of freed heap
// top, and takes only blocks of 64 MiB or more straight from the system.
//
// Loading a queue of 10 000 jobs fills some 100 MiB of heap, page by page:
// on a virtual machine under load each first touch of a 4 KiB page costs
// tens of microseconds, and those faults took half of the start-up. So the
// heap is grown once, at start, by a reserve of 128 MiB, and that reserve
// is given to the kernel as a place for huge pages: it is filled 2 MiB at a
// time, with one fault each. The reserve is address space only; memory is
// taken as the heap reaches into it. Beyond the reserve the heap grows as
// before.
//
// The queue's jobs are made on the description readers' threads, in heaps
// of their own (nr_mgr_read_ahead.h): the reserve is no place for them, and
// nothing fills it ahead of the heap's top (a thread that did so while the
// queue loaded left some 10 MiB filled and unused).
#include "allocator.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

namespace {

constexpr std::size_t kMiB = 1024 * 1024;
constexpr std::size_t kHugePage = 2 * kMiB;
constexpr std::size_t kHeapReserve = 128 * kMiB;
constexpr std::size_t kTopPad = 16 * kMiB;
constexpr std::size_t kMmapThreshold = 64 * kMiB;
constexpr std::size_t kGrowStep = 64 * 1024;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kOwnHeap = false;  // the sanitizer's allocator replaces the heap
#else
constexpr bool kOwnHeap = true;
#endif

qvHeapRange g_startReserve;

struct AllocatorSettings {
    AllocatorSettings()
    {
        if (!kOwnHeap)
            return;
        ::mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
        ::mallopt(M_TRIM_THRESHOLD, kKeptHeapTop);
        g_startReserve = qvReserveHugePageHeap(kHeapReserve);
        ::mallopt(M_TOP_PAD, kTopPad);
    }
};

const AllocatorSettings g_settings;

}  // namespace

qvHeapRange qvReserveHugePageHeap(std::size_t reserve)
{
    qvHeapRange range;
    if (!kOwnHeap || reserve == 0)
        return range;
    // A request larger than the free top of the heap makes the allocator
    // grow it by the request and the pad; freed at once, the block goes back
    // to the top, which stays (it is under the trim threshold). A top that
    // large blocks would be mapped for instead is used as it is.
    const std::size_t top = ::mallinfo2().keepcost;
    if (top < reserve && top + kGrowStep < kMmapThreshold) {
        ::mallopt(M_TOP_PAD, static_cast<int>(reserve));
        // (Through a volatile pointer, which the compiler may not drop with
        // the pair of calls.)
        void* volatile block = std::malloc(top + kGrowStep);
        std::free(block);
        ::mallopt(M_TOP_PAD, static_cast<int>(kTopPad));
    }
    // The top is the heap's last block: it ends at the break.
    auto* brk = static_cast<char*>(::sbrk(0));
    if (brk == reinterpret_cast<char*>(-1))
        return range;
    const auto end = reinterpret_cast<std::uintptr_t>(brk) & ~(kHugePage - 1);
    const auto begin =
        (reinterpret_cast<std::uintptr_t>(brk) - ::mallinfo2().keepcost + kHugePage - 1) & ~(kHugePage - 1);
    if (end <= begin)
        return range;
    // Without huge pages in the kernel the advice fails and the heap stays
    // as it is.
    if (::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE) != 0)
        return range;
    range.begin = begin;
    range.end = end;
    return range;
}

qvHeapRange qvStartReserve()
{
    return g_startReserve;
}
