// The manager's allocator settings: the heap reserve given over to huge
// pages at start, where the heap's blocks then lie.
#include "allocator.h"
#include "g_heaptrim.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Mapping {
    std::uintptr_t begin = 0;
    std::uintptr_t end = 0;
    bool heap = false;
    bool hugePages = false;  // "hg" among its flags
    std::size_t rssKiB = 0;
};

std::vector<Mapping> ReadMappings()
{
    std::vector<Mapping> out;
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    while (std::getline(smaps, line)) {
        if (line.rfind("Rss:", 0) == 0) {
            if (!out.empty())
                out.back().rssKiB = std::stoull(line.substr(4));
            continue;
        }
        if (line.rfind("VmFlags:", 0) == 0) {
            if (!out.empty()) {
                std::istringstream flags(line.substr(8));
                std::string flag;
                while (flags >> flag)
                    out.back().hugePages |= flag == "hg";
            }
            continue;
        }
        const auto dash = line.find('-');
        const auto space = line.find(' ');
        if (dash == std::string::npos || space == std::string::npos || dash > space ||
            line.find_first_not_of("0123456789abcdef") != dash)
            continue;
        Mapping m;
        m.begin = std::stoull(line.substr(0, dash), nullptr, 16);
        m.end = std::stoull(line.substr(dash + 1, space - dash - 1), nullptr, 16);
        m.heap = line.find("[heap]") != std::string::npos;
        out.push_back(m);
    }
    return out;
}

// The mapping that holds `address`, or an empty one.
Mapping MappingOf(const std::vector<Mapping>& maps, std::uintptr_t address)
{
    for (const Mapping& m : maps)
        if (address >= m.begin && address < m.end)
            return m;
    return {};
}

class AllocatorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (access("/sys/kernel/mm/transparent_hugepage/enabled", R_OK) != 0)
            GTEST_SKIP() << "no transparent huge pages in this kernel";
    }
};

// The reserve made before main is advised for huge pages and is where the
// heap's next small blocks go: it was not handed back to the system when
// the block that made the heap grow was freed.
TEST_F(AllocatorTest, BlocksMadeAfterStartLieInTheAdvisedReserve)
{
    std::vector<std::unique_ptr<char[]>> blocks;
    for (int i = 0; i < 2048; ++i) {
        blocks.emplace_back(new char[4000]);
        blocks.back()[0] = static_cast<char>(i);
    }
    const auto maps = ReadMappings();
    int advised = 0;
    for (const auto& b : blocks) {
        const Mapping m = MappingOf(maps, reinterpret_cast<std::uintptr_t>(b.get()));
        ASSERT_TRUE(m.heap) << "a small block outside the heap";
        advised += m.hugePages ? 1 : 0;
    }
    // Up to the 2 MiB below the first boundary in the reserve may lie
    // outside the advised part; the 8 MiB of blocks do not fit there.
    EXPECT_GT(advised, 1024);
}

// A reserve asked for later, also once the heap's free top is already larger
// than the reserve or than the blocks the allocator maps on their own: the
// advised part is 2 MiB aligned, ends within the break, spans the reserve
// but for the alignment, and the kernel shows it as an advised heap mapping.
TEST_F(AllocatorTest, ReserveIsAlignedAndAdvised)
{
    constexpr std::uintptr_t kHuge = 2 * 1024 * 1024;
    for (std::size_t reserve : {std::size_t{8} << 20, std::size_t{96} << 20, std::size_t{32} << 20}) {
        SCOPED_TRACE(reserve);
        const qvHeapRange range = qvReserveHugePageHeap(reserve);
        const auto brk = reinterpret_cast<std::uintptr_t>(sbrk(0));
        ASSERT_LT(range.begin, range.end);
        EXPECT_EQ(range.begin % kHuge, 0u);
        EXPECT_EQ(range.end % kHuge, 0u);
        EXPECT_LE(range.end, brk);
        EXPECT_GE(range.end - range.begin, reserve - 2 * kHuge);
        const Mapping m = MappingOf(ReadMappings(), range.begin);
        EXPECT_TRUE(m.heap);
        EXPECT_TRUE(m.hugePages);
        EXPECT_LE(m.begin, range.begin);
        EXPECT_GE(m.end, range.end);
    }
}

TEST_F(AllocatorTest, NoReserveAsksNothing)
{
    const auto before = sbrk(0);
    const qvHeapRange range = qvReserveHugePageHeap(0);
    EXPECT_EQ(range.begin, range.end);
    EXPECT_EQ(sbrk(0), before);
}

// Polls `done` for up to ten seconds.
template <typename Done>
bool qvWaitFor(Done done)
{
    for (int i = 0; i < 1000; ++i) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

// Resident size of this process, in KiB.
std::size_t RssKiB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stoull(line.substr(6));
    return 0;
}

// Takes `count` blocks of `size` bytes on a thread of its own and frees
// them, but every `keepEvery`-th (0: but the last), so that the freed ones
// lie below a block still held: they stay with that thread's part of the
// heap. The blocks kept, to be freed by the caller.
std::vector<char*> FreedOnAThread(std::size_t count, std::size_t keepEvery, std::size_t size = 1000)
{
    std::vector<char*> kept;
    std::thread([&] {
        std::vector<char*> blocks(count);
        for (char*& b : blocks) {
            b = static_cast<char*>(std::malloc(size));
            ASSERT_NE(b, nullptr);
            std::memset(b, 1, size);
        }
        for (std::size_t i = 0; i < count; ++i) {
            if (keepEvery != 0 ? i % keepEvery == 0 : i + 1 == count)
                kept.push_back(blocks[i]);
            else
                std::free(blocks[i]);
        }
    }).join();
    return kept;
}

// What a thread took in small blocks and freed stays with its part of the
// heap (the manager keeps freed heap); the trimmer's thread gives its pages
// back once it is told that more than its slack was freed, without waiting
// for its period, and not before.
TEST(HeapTrimmer, GivesBackWhatAThreadFreedOnceTold)
{
    std::vector<char*> kept = FreedOnAThread(256 * 1024, 0);
    const std::size_t freed = RssKiB();
    gHeapTrimmer trimmer;
    trimmer.Start(std::chrono::hours(1), 16u << 20, kKeptHeapTop);
    trimmer.Freed(8u << 20);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(trimmer.Trims() + trimmer.Declined(), 0u) << "looked at the heap before it was told enough";
    EXPECT_GT(RssKiB() + 1024, freed) << "nothing was given back without a trim";
    trimmer.Freed(8u << 20);
    bool shrunk = false;
    for (int i = 0; i < 500 && !(shrunk && trimmer.Trims() > 0); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        shrunk = RssKiB() + 128 * 1024 < freed;  // the pages go back while the trim runs
    }
    EXPECT_TRUE(shrunk) << "resident " << RssKiB() << " KiB, after the frees " << freed << " KiB";
    EXPECT_EQ(trimmer.Trims(), 1u);
    trimmer.Stop();
    for (char* b : kept) std::free(b);
}

// A heap whose free bytes lie scattered among held blocks gives nothing back
// to a trim: after one such trim, being asked to look again does not trim
// again until the process's resident size has grown.
TEST(HeapTrimmer, ATrimThatGaveNothingBackIsNotRepeated)
{
    // Every other block kept: 128 MiB freed in pieces of 1000 bytes.
    std::vector<char*> kept = FreedOnAThread(256 * 1024, 2);
    gHeapTrimmer trimmer;
    trimmer.Start(std::chrono::milliseconds(20), 16u << 20, kKeptHeapTop);
    ASSERT_TRUE(qvWaitFor([&] { return trimmer.Trims() >= 1; })) << "the first look did not trim";
    for (int i = 0; i < 5; ++i) {
        const std::size_t looks = trimmer.Declined();
        trimmer.Look();
        ASSERT_TRUE(qvWaitFor([&] { return trimmer.Declined() > looks; }));
    }
    EXPECT_EQ(trimmer.Trims(), 1u) << "trimmed again with nothing more to give back";
    // More freed, in blocks too large for the scattered holes: worth a trim
    // again.
    std::vector<char*> more = FreedOnAThread(16 * 1024, 0, 4096);
    trimmer.Look();
    EXPECT_TRUE(qvWaitFor([&] { return trimmer.Trims() >= 2; }));
    trimmer.Stop();
    for (char* b : kept) std::free(b);
    for (char* b : more) std::free(b);
}

// A trim made while a thread held much of the heap (a look while a big
// job's tree was being built) sets the lowest resident size at that height:
// the tree freed after it does not show as growth, and a look declines. The
// thread that freed it and tells how much gets the pages back all the same.
TEST(HeapTrimmer, WhatWasFreedBelowATrimAtTheHighestGoesBackWhenTold)
{
    std::vector<char*> blocks;
    std::thread([&] {
        blocks.resize(256 * 1024);
        for (char*& b : blocks) {
            b = static_cast<char*>(std::malloc(1000));
            ASSERT_NE(b, nullptr);
            std::memset(b, 1, 1000);
        }
    }).join();
    gHeapTrimmer trimmer;
    ASSERT_TRUE(trimmer.TrimIfItPays()) << "no trim at the highest";
    // All but the last block, which keeps its part of the heap's top.
    for (std::size_t i = 0; i + 1 < blocks.size(); ++i) std::free(blocks[i]);
    const std::size_t freed = RssKiB();
    EXPECT_FALSE(trimmer.TrimIfItPays()) << "the first rule saw the frees below the last trim";
    EXPECT_FALSE(trimmer.TrimFreed(gHeapTrimmer::kLookFree)) << "trimmed for no more than a look's worth";
    EXPECT_TRUE(trimmer.TrimFreed(std::size_t(250) << 20));
    EXPECT_LT(RssKiB() + 128 * 1024, freed) << "resident " << RssKiB() << " KiB, after the frees " << freed << " KiB";
    EXPECT_EQ(trimmer.Trims(), 2u);
    std::free(blocks.back());
}

}  // namespace
