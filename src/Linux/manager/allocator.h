// The manager's allocator settings (allocator.cpp): made before main runs;
// the heap reserve is also callable on its own for the tests.
#pragma once

#include <cstddef>
#include <cstdint>

// The part of the heap given over to huge pages; empty when none was.
struct qvHeapRange {
    std::uintptr_t begin = 0;
    std::uintptr_t end = 0;
};

// Grows the heap by `reserve` bytes of address space at once and advises
// the kernel to back it with huge pages. Does nothing under a sanitizer,
// whose allocator replaces the heap.
qvHeapRange qvReserveHugePageHeap(std::size_t reserve);

// The reserve made before main, empty when none was.
qvHeapRange qvStartReserve();

// The freed heap top the manager keeps for its next large answer.
constexpr std::size_t kKeptHeapTop = 256u * 1024 * 1024;
