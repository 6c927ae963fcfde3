// Aligned buffers: the reuse window of resize, alignment, swap, the refused
// copy, and an allocation that fails.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>

#include "memory/BufferAllocator.h"
#include "memory/CoBuffer.h"
#include "osal/CoException.h"
#include "osal/CoUtil.h"

using namespace Vennic;

namespace {

// A block survives a resize when the request fits in it and the block is at most a tenth larger
// than the request. For 909 the bound is 909 * 11 / 10 = 999, below 1000, so a new block is made,
// while 1001 no longer fits at all.
TEST(CoBuffer, ResizeKeepsTheBlockWithinATenth) {
    struct Case {
        size_t request;
        bool kept;
    } cases[] = {
        {910, true}, {1000, true}, {955, true},  // 1000 <= 910 * 11 / 10 = 1001
        {909, false}, {900, false}, {1001, false}, {2000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        CoBuffer b(1000);
        void* block = b.getBuffer();
        std::memset(block, 0x5a, 1000);  // the whole block is ours
        b.resize(c.request);
        if (c.kept) {
            EXPECT_EQ(b.getBuffer(), block);
            // A kept block goes on reporting its own size of 1000, not the smaller request.
            EXPECT_EQ(b.getSize(), 1000u);
        } else {
            EXPECT_EQ(b.getSize(), c.request);
            ASSERT_NE(b.getBuffer(), nullptr);
            // Every byte up to the reported size is written, so a block that is too short shows up
            // under a memory checker.
            std::memset(b.getBuffer(), 0xa5, c.request);
        }
    }
    CoBuffer b(1000);
    b.resize(0);
    EXPECT_EQ(b.getBuffer(), nullptr);
    EXPECT_EQ(b.getSize(), 0u);
    // Emptying a buffer that is already empty has to be harmless.
    b.resize(0);
    EXPECT_EQ(b.getSize(), 0u);
    CoBuffer empty;
    EXPECT_EQ(empty.getBuffer(), nullptr);
}

// The bound is request * 11 / 10 at any size: a 32-bit product would wrap
// beyond 390 451 572 and refuse every reuse there.
TEST(CoBuffer, KeepBoundDoesNotWrap) {
    const size_t kMax = std::numeric_limits<size_t>::max();
    const std::pair<size_t, size_t> cases[] = {
        {0, 0},
        {9, 9},
        {10, 11},
        {910, 1001},
        {905, 995},
        {390451572, 429496729},
        {400000000, 440000000},
        {5000000000ULL, 5500000000ULL},
        {kMax, kMax},
        {kMax / 11 * 10 + 9, kMax / 11 * 11 + 9},
    };
    // The bound rounds down: 905 * 11 / 10 is 9955 / 10 = 995. For 400000000 the product is
    // 4400000000, which needs more than 32 bits, and for kMax the bound stays at kMax because
    // nothing larger can be represented.
    for (const auto& c : cases) EXPECT_EQ(CoBuffer::keepBound(c.first), c.second) << c.first;
}

TEST(CoBuffer, Alignment) {
    const size_t page = static_cast<size_t>(coPageSize());
    for (int i = 0; i < 5; ++i) {
        // An alignment of 0 asks for page alignment. The sizes run from 100 to 128 in steps of 7,
        // so alignment cannot come from a request that happens to be a page multiple.
        CoBuffer b(100 + i * 7, 0);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(b.getBuffer()) % page, 0u);
    }
    CoBuffer b64(100, 64);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b64.getBuffer()) % 64, 0u);
    // 5000 bytes cannot fit in the block of 100, so a new one is allocated and the new alignment
    // takes effect.
    b64.resize(5000, 0);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b64.getBuffer()) % page, 0u);
    EXPECT_EQ(BufferAllocator::getInstance(), BufferAllocator::getInstance());
    EXPECT_TRUE(BufferAllocator::getInstance()->isAligned());
}

TEST(CoBuffer, SwapExchangesBlocks) {
    CoBuffer a(100);
    CoBuffer b(300);
    void* pa = a.getBuffer();
    void* pb = b.getBuffer();
    a.swap(b);
    EXPECT_EQ(a.getBuffer(), pb);
    EXPECT_EQ(a.getSize(), 300u);
    EXPECT_EQ(b.getBuffer(), pa);
    EXPECT_EQ(b.getSize(), 100u);
    CoBuffer empty;
    empty.swap(a);  // each frees the other's former block (AddressSanitizer checks)
    EXPECT_EQ(a.getBuffer(), nullptr);
    EXPECT_EQ(empty.getSize(), 300u);
}

TEST(CoBuffer, FailedAllocationIsReportedAndLeavesNoSize) {
    CoBuffer b(100);
    try {
        b.resize(std::numeric_limits<size_t>::max() / 2);
        FAIL() << "no exception";
    } catch (const CoException& e) {
        // The exception carries ENOMEM as its system error text; the details about the block are
        // in getMessageEnd().
        EXPECT_STREQ(e.what(), std::strerror(ENOMEM));
        EXPECT_NE(std::string(e.getMessageEnd()).find("aligned block of"), std::string::npos);
    }
    // The old block of 100 bytes is gone too, so a caller cannot fall back on its former contents
    // after a failed resize.
    EXPECT_EQ(b.getBuffer(), nullptr);
    EXPECT_EQ(b.getSize(), 0u);
    EXPECT_THROW(CoBuffer(64, 3), CoException);  // not a power of two
}

using CoBufferDeathTest = ::testing::Test;
// The suffix DeathTest makes googletest run this suite ahead of the ordinary ones. The expected
// text is matched against what the dying child prints, so renaming the member in the asserted
// condition breaks the test.
TEST_F(CoBufferDeathTest, CopyOfAFullBufferIsRefused) {
    CoBuffer empty;
    CoBuffer copy(empty);
    EXPECT_EQ(copy.getSize(), 0u);
    CoBuffer full(10);
    EXPECT_DEATH({ CoBuffer bad(full); }, "src.buffer_ == 0");
}

}  // namespace
