/*
 * Checks the core helpers against tables of literal expectations: data type sizes, byte and
 * element counts, environment flags, allocators, the two growable containers and the C status
 * strings. Each test builds its own state, so they can run in any order. The container tests wrap
 * the page allocator in one that counts live blocks and can be told to fail, which lets them check
 * both the out-of-memory path and that nothing leaks. The environment tests change variables of
 * the whole process and unset them again before they end.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/allocator.h"
#include "core/utils.h"
#include "core/env.h"
#include "core/small_vec.h"
#include "support/failing_allocator.h"
#include "tazu.h"
#include "core/vec.h"

using namespace tazu;

// The number column is compared with the enumerator's raw value, so reordering the enum fails here
// even if the sizes still match. For the unquantized types a block is one element, so block_bytes
// is the element size.
TEST(DTypeTable, NumbersAndBlocks) {
    struct Case { DType t; uint8_t number; size_t block_elems, block_bytes; bool quantized; } cases[] = {
        {DType::f32, 0, 1, 4, false},  {DType::f16, 1, 1, 2, false},   {DType::i8, 2, 1, 1, false},
        {DType::q4_0, 3, 32, 18, true}, {DType::q8_0, 4, 32, 34, true}, {DType::i32, 5, 1, 4, false},
    };
    for (const Case& c : cases) {
        const DTypeInfo info = dtypeInfo(c.t);
        EXPECT_EQ(uint8_t(c.t), c.number) << dtypeName(c.t);
        EXPECT_EQ(info.block_elems, c.block_elems) << dtypeName(c.t);
        EXPECT_EQ(info.block_bytes, c.block_bytes) << dtypeName(c.t);
        EXPECT_EQ(info.is_quantized, c.quantized) << dtypeName(c.t);
    }
    // eq, ne, lt, gt, le and ge (4 to 9) compare; add, sub, mul, div and gate do not.
    for (uint8_t op = 0; op <= uint8_t(ElemwiseBinaryOp::gate); ++op)
        EXPECT_EQ(isComparison(ElemwiseBinaryOp(op)), op >= 4 && op <= 9) << int(op);
}

TEST(RequiredBytes, TableOfCases) {
    // Whole blocks only: 64 q8_0 elements are 2 blocks of 34 bytes, so 68, while 33 elements leave
    // a partial block and are refused. The last case is 2^62 elements of 4 bytes, or 2^64 bytes,
    // which would wrap to 0 in a 64-bit size_t.
    struct Case { DType t; size_t n; bool ok; size_t bytes; } cases[] = {
        {DType::q8_0, 64, true, 68}, {DType::q4_0, 32, true, 18}, {DType::f32, 0, true, 0},
        {DType::f16, 3, true, 6},    {DType::i8, 5, true, 5},     {DType::i32, 2, true, 8},
        {DType::q8_0, 33, false, 0}, {DType::q4_0, 16, false, 0}, {DType::f32, size_t(1) << 62, false, 0},
    };
    for (const Case& c : cases) {
        auto r = requiredBytesForElems(c.t, c.n);
        ASSERT_EQ(r.has_value(), c.ok) << dtypeName(c.t) << " " << c.n;
        if (c.ok) EXPECT_EQ(*r, c.bytes);
        else EXPECT_EQ(r.error(), Error::InvalidArgument);
    }
}

TEST(ElemCount, EmptyZeroAndOverflow) {
    // No dimensions give the empty product, 1, while a single zero dimension makes the count 0.
    EXPECT_EQ(*elemCount({}), 1u);
    size_t with_zero[] = {3, 0, 5};
    EXPECT_EQ(*elemCount(with_zero), 0u);
    // The product is 2^80, which must be reported as an error and not wrapped.
    size_t huge[] = {size_t(1) << 40, size_t(1) << 40};
    EXPECT_EQ(elemCount(huge).error(), Error::InvalidArgument);
}

TEST(SmallVec, InlineUpToEightHeapBeyond) {
    test::FailingAllocator fa(pageAllocator());
    auto v8 = SmallVec::initWithLen(fa, 8);
    ASSERT_TRUE(v8);
    EXPECT_FALSE(v8->usingHeap());
    EXPECT_EQ(fa.allocations(), 0);
    auto v9 = SmallVec::initWithLen(fa, 9);
    ASSERT_TRUE(v9);
    EXPECT_TRUE(v9->usingHeap());
    EXPECT_EQ(fa.allocations(), 1);
    auto v0 = SmallVec::initWithLen(fa, 0);
    EXPECT_EQ(v0->len(), 0u);
    size_t items[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    auto c = SmallVec::initFromSlice(fa, items);
    EXPECT_EQ((*c)[9], 9u);
    // From here the next allocation fails. Length 9 is needed to see it, since 8 elements fit
    // inline and would not ask the allocator.
    fa.failAfter(0);
    EXPECT_EQ(SmallVec::initWithLen(fa, 9).error(), Error::OutOfMemory);
    // Both heap-backed vectors must be released by hand before the count. The vectors of length 8
    // and 0 are not released, so a count of zero also shows that they hold no block.
    v9->deinit();
    c->deinit();
    EXPECT_EQ(fa.liveBlocks(), 0);
}

TEST(FlagEnabled, TrimmedExactComparison) {
    // Only an empty value, "0" and "false" turn a flag off, after surrounding whitespace is
    // dropped. The comparison is case-sensitive and not numeric, so "False", "00" and "0x0" all
    // count as on.
    struct Case { const char* v; bool on; } cases[] = {
        {"", false}, {"  \t", false}, {"0", false}, {"false", false}, {" \t0\r\n", false}, {"\nfalse ", false},
        {"False", true}, {"no", true}, {"off", true}, {"00", true}, {"1", true}, {"0x0", true},
    };
    for (const Case& c : cases) {
        setenv("TAZU_TEST_FLAG", c.v, 1);
        EXPECT_EQ(env::flagEnabled("TAZU_TEST_FLAG"), c.on) << "'" << c.v << "'";
    }
    unsetenv("TAZU_TEST_FLAG");
    EXPECT_FALSE(env::flagEnabled("TAZU_TEST_FLAG"));
}

TEST(GetOwned, UnsetEmptyAndValue) {
    unsetenv("TAZU_TEST_OWNED");
    EXPECT_FALSE(env::getOwned("TAZU_TEST_OWNED").has_value());
    // A variable set to nothing is still present, unlike an unset one, so the result holds an
    // empty string.
    setenv("TAZU_TEST_OWNED", "", 1);
    auto empty = env::getOwned("TAZU_TEST_OWNED");
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->view().empty());
    setenv("TAZU_TEST_OWNED", " timeline ", 1);
    auto v = env::getOwned("TAZU_TEST_OWNED");
    unsetenv("TAZU_TEST_OWNED");
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->view(), " timeline ");  // an owned copy: untouched by later changes, not trimmed
}

TEST(ContextAllocator, SmallAndLargeBlocksRoundTrip) {
    ContextAllocator a;
    void* ptrs[100];
    for (int i = 0; i < 100; ++i) {
        // Lengths cycle through the powers of two from 1 to 8192 bytes, so each size is live
        // several times at once.
        size_t len = size_t(1) << (i % 14);
        ptrs[i] = a.rawAlloc(len, 8);
        ASSERT_NE(ptrs[i], nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(ptrs[i]) % 8, 0u);
        std::memset(ptrs[i], i, len);
    }
    for (int i = 0; i < 100; ++i) {
        size_t len = size_t(1) << (i % 14);
        // Each block was filled with its own index, which is below 100 and fits a byte. A changed
        // last byte would mean that a later block overlapped this one.
        EXPECT_EQ(static_cast<unsigned char*>(ptrs[i])[len - 1], (unsigned char)i);
        // The free repeats the length and alignment of the allocation, so the length is recomputed
        // from the same formula.
        a.rawFree(ptrs[i], len, 8);
    }
    EXPECT_EQ(a.liveBytes(), 0u);
    // The alignment, 16384, is far larger than the 100 bytes asked for, so it cannot follow from
    // the block's size.
    void* big = a.rawAlloc(100, 4096 * 4);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(big) % (4096 * 4), 0u);
    a.rawFree(big, 100, 4096 * 4);
}

// Zeroed blocks are zero even where a freed block of the same size class is
// handed out again, and come back with the asked alignment.
TEST(Allocator, ZeroedBlocks) {
    ContextAllocator ctx;
    struct Case {
        Allocator& a;
        size_t len, align;
    };
    const Case cases[] = {{ctx, 48, 16}, {ctx, 2048, 64}, {ctx, 3 * 4096 + 5, 64}, {ctx, 100, 4096 * 4},
                          {pageAllocator(), 1, 1}, {pageAllocator(), 5 << 20, 64}};
    // Both the resident and the lazily faulted form; each reuses a block
    // just dirtied, as a small-block class does.
    for (const Case& c : cases) {
        for (bool lazy : {false, true}) {
            SCOPED_TRACE(c.len);
            SCOPED_TRACE(lazy);
            void* dirty = c.a.rawAlloc(c.len, c.align);
            ASSERT_NE(dirty, nullptr);
            std::memset(dirty, 0xAB, c.len);
            c.a.rawFree(dirty, c.len, c.align);
            auto* p = static_cast<uint8_t*>(lazy ? c.a.rawAllocZeroedLazy(c.len, c.align)
                                                 : c.a.rawAllocZeroed(c.len, c.align));
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % c.align, 0u);
            // Nonzero bytes are counted first and checked once, so a bad block of 5 MiB gives one
            // failure instead of millions.
            size_t nonzero = 0;
            for (size_t i = 0; i < c.len; ++i) nonzero += p[i] != 0;
            EXPECT_EQ(nonzero, 0u);
            c.a.free(p, c.len, c.align);
        }
    }
    EXPECT_EQ(ctx.liveBytes(), 0u);
    // SIZE_MAX / 4 elements of 8 bytes exceed what size_t can hold, so the typed call must return
    // null rather than allocate a wrapped size.
    EXPECT_EQ(ctx.allocZeroed<uint64_t>(SIZE_MAX / 4), nullptr);
}

TEST(Vec, GrowthFailureKeepsContents) {
    test::FailingAllocator fa(pageAllocator());
    {
        // The vector lives in an inner scope so that its destructor has run before live blocks are
        // counted.
        Vec<int> v(fa);
        for (int i = 0; i < 4; ++i) ASSERT_TRUE(v.push(i));
        fa.failAfter(0);
        // The fifth push has to grow the storage, which is where the failure strikes. The four
        // earlier elements must survive it.
        EXPECT_EQ(v.push(4).error(), Error::OutOfMemory);
        ASSERT_EQ(v.size(), 4u);
        EXPECT_EQ(v[3], 3);
        fa.failAfter(-1);
    }
    EXPECT_EQ(fa.liveBlocks(), 0);
}

TEST(CHeader, StatusStringsAndVersion) {
    EXPECT_STREQ(tazu_status_string(TAZU_OUT_OF_MEMORY), "TAZU_OUT_OF_MEMORY");
    EXPECT_STREQ(tazu_status_string(TAZU_OK), "TAZU_OK");
    // 99 is no declared status, yet the caller still gets a string it can print, not null.
    EXPECT_NE(tazu_status_string(static_cast<TazuStatus>(99)), nullptr);
    EXPECT_EQ(tazu_version_major(), 0u);
    EXPECT_EQ(tazu_version_minor(), 0u);
    EXPECT_EQ(tazu_version_patch(), 1u);
}
