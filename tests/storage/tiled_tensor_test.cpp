/*
 * Checks the layout, lending, ownership and device transfer of TiledTensor against byte counts
 * worked out by hand. Most tests build tensors through make(), then compare public fields or lent
 * views with a table of cases. Failure paths run on a FailingAllocator and a HostDeviceMemory,
 * whose counters show whether blocks or buffers were leaked or freed twice. Both must be declared
 * before the tensors that use them, because a tensor's destructor still returns its storage to
 * them. The 5x7 tensor of 4x4 f32 tiles recurs throughout: its tiles take 64, 48, 16 and 12 bytes
 * at offsets 0, 64, 128 and 192.
 */
#include "storage/tiled_tensor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "support/failing_allocator.h"
#include "support/host_device_memory.h"

using namespace tazu;

namespace {

using Sizes = std::vector<size_t>;

// EXPECT_TRUE rather than ASSERT_TRUE, since gtest's fatal assertions only work in functions
// returning void. After a failed init the test therefore goes on with whatever init left in the
// tensor.
TiledTensor make(Allocator& a, DType dt, Sizes shape, Sizes tile, uint8_t axis = 0, size_t align = 64) {
    TiledTensor t;
    Status s = t.init(a, dt, shape, tile, {align, axis});
    EXPECT_TRUE(s) << "init failed";
    return t;
}

// Copies the span into a vector so that gtest can compare and print it against the expected lists.
Sizes toVec(std::span<const size_t> s) { return Sizes(s.begin(), s.end()); }

// Drops the value and keeps the error, so that results of different types fit in one table of
// cases.
template <class T>
Status status(const Result<T>& r) {
    if (r) return ok();
    return fail(r.error());
}

}  // namespace

TEST(TiledTensorInit, LayoutTable) {
    // Offsets round up to the alignment, but the end of the last tile is not padded. For q8_0,
    // 64x10 by 32x8, a full tile has 8 blocks of 34 bytes, 272 in all, and an edge tile has 2
    // blocks, 68 bytes. The offsets run 0, 272 up to 320, 388 up to 448 and 720 up to 768, and the
    // data ends at 768 + 68 = 836.
    struct Case {
        const char* name;
        DType dt;
        Sizes shape, tile;
        uint8_t axis;
        size_t align;
        Sizes counts, strides, lens, offsets;
        size_t data_len;
    } cases[] = {
        {"f32 5x7 by 4x4", DType::f32, {5, 7}, {4, 4}, 0, 64, {2, 2}, {2, 1}, {64, 48, 16, 12}, {0, 64, 128, 192}, 204},
        {"tile larger than shape", DType::f32, {3}, {256}, 0, 64, {1}, {1}, {12}, {0}, 12},
        {"q8_0 64x10 by 32x8", DType::q8_0, {64, 10}, {32, 8}, 0, 64, {2, 2}, {2, 1}, {272, 68, 272, 68},
         {0, 320, 448, 768}, 836},
        {"i8 rank 3, alignment 16", DType::i8, {2, 3, 5}, {1, 2, 4}, 0, 16, {2, 2, 2}, {4, 2, 1},
         {8, 2, 4, 1, 8, 2, 4, 1}, {0, 16, 32, 48, 64, 80, 96, 112}, 113},
        {"f16 alignment 1 packs tiles back to back", DType::f16, {5}, {2}, 0, 1, {3}, {1}, {4, 4, 2}, {0, 4, 8}, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TiledTensor t = make(pageAllocator(), c.dt, c.shape, c.tile, c.axis, c.align);
        EXPECT_EQ(toVec(t.tile_counts), c.counts);
        EXPECT_EQ(toVec(t.tile_strides), c.strides);
        EXPECT_EQ(toVec(t.tile_lens), c.lens);
        EXPECT_EQ(toVec(t.tile_offsets), c.offsets);
        // ASSERT stops here on a wrong length, before the byte loop below reports on a buffer of
        // the wrong size.
        ASSERT_EQ(t.data.size(), c.data_len);
        EXPECT_EQ(t.backing_bytes, c.data_len);
        // The base address is aligned to 64 whatever the tile alignment is; the cases with
        // alignments 16 and 1 must meet this too.
        EXPECT_EQ(reinterpret_cast<uintptr_t>(t.data.data()) % 64, 0u);
        for (uint8_t b : t.data) ASSERT_EQ(b, 0);
        EXPECT_TRUE(t.owns_data);
        EXPECT_FALSE(t.onDevice());
        EXPECT_EQ(t.program_refs, 0u);
        EXPECT_FALSE(t.backing_owner);
    }
}

TEST(TiledTensorInit, RefusedGeometries) {
    // 2^40 by 2^40 one-element tiles would need a grid of 2^80, beyond a 64-bit size_t, although
    // each extent fits on its own.
    const size_t big = size_t(1) << 40;
    // The overflow cases sit just past a limit. SIZE_MAX + 2 - 1 wraps to 0 when rounding up the
    // tile count, 2^62 f32 elements need 2^64 bytes, and with alignment 2^63 the third tile would
    // start at 2^64. A rank of 256 would become 0 in a byte.
    struct Case {
        const char* name;
        DType dt;
        Sizes shape, tile;
        uint8_t axis;
        size_t align;
    } cases[] = {
        {"empty shape", DType::f32, {}, {}, 0, 64},
        {"tile rank differs", DType::f32, {4, 4}, {4}, 0, 64},
        {"zero extent", DType::f32, {4, 0}, {4, 4}, 0, 64},
        {"zero tile extent", DType::f32, {4, 4}, {0, 4}, 0, 64},
        {"q8_0 tile extent 16 on the axis", DType::q8_0, {64, 10}, {16, 8}, 0, 64},
        {"q8_0 shape extent 48 on the axis", DType::q8_0, {48, 10}, {32, 8}, 0, 64},
        {"q4_0 axis equal to the rank", DType::q4_0, {64, 10}, {32, 8}, 2, 64},
        {"tile alignment 0", DType::f32, {4}, {4}, 0, 0},
        {"tile alignment not a power of two", DType::f32, {4, 4}, {2, 2}, 0, 48},
        {"tile count sum overflows", DType::f32, {SIZE_MAX}, {2}, 0, 64},
        {"tile grid overflows", DType::i8, {big, big}, {1, 1}, 0, 64},
        {"tile bytes overflow", DType::f32, {size_t(1) << 62}, {size_t(1) << 62}, 0, 64},
        {"offsets overflow", DType::i8, {3}, {1}, 0, size_t(1) << 63},
        {"rank does not fit its byte", DType::f32, Sizes(256, 1), Sizes(256, 1), 0, 64},
    };
    test::FailingAllocator fa(pageAllocator());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TiledTensor t;
        auto s = t.init(fa, c.dt, c.shape, c.tile, {c.align, c.axis});
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error(), Error::InvalidArgument);
        // Checked while t is still alive, so a refused init must have given back its blocks itself
        // and not left them to the destructor.
        EXPECT_EQ(fa.liveBlocks(), 0);
        EXPECT_EQ(t.rank, 0);
        EXPECT_TRUE(t.meta.empty());
    }
    // The quantized refusals do not apply to unquantized types.
    TiledTensor a, b;
    // The same extents as the refused q8_0 case, and below it an axis equal to the rank: both are
    // accepted for f32, which has no blocks to keep whole.
    EXPECT_TRUE(a.init(fa, DType::f32, Sizes{64, 10}, Sizes{16, 8}, {64, 0}));
    EXPECT_TRUE(b.init(fa, DType::f32, Sizes{64, 10}, Sizes{32, 8}, {64, 2}));
}

TEST(TiledTensorInit, OutOfMemoryLeavesNothing) {
    test::FailingAllocator fa(pageAllocator());
    // Rank 2 allocates meta then data; rank 9 first its four vectors and the
    // two layout scratch vectors.
    struct Case { Sizes shape, tile; long allocs; } cases[] = {
        {{5, 7}, {4, 4}, 2},
        {{1, 1, 1, 1, 1, 1, 1, 2, 3}, {1, 1, 1, 1, 1, 1, 1, 1, 2}, 8},
    };
    for (const Case& c : cases) {
        // Each n lets n allocations through and refuses the next, so every step of init gets its
        // turn to fail. Were allocs too high, the last round would succeed and trip the
        // ASSERT_FALSE.
        for (long n = 0; n < c.allocs; ++n) {
            SCOPED_TRACE(n);
            fa.failAfter(n);
            TiledTensor t;
            auto s = t.init(fa, DType::f32, c.shape, c.tile, {});
            ASSERT_FALSE(s);
            EXPECT_EQ(s.error(), Error::OutOfMemory);
            EXPECT_EQ(fa.liveBlocks(), 0);
        }
        // A budget of exactly allocs must be enough; together with the loop above this pins the
        // count from both sides.
        fa.failAfter(c.allocs);
        TiledTensor t;
        EXPECT_TRUE(t.init(fa, DType::f32, c.shape, c.tile, {}));
        t.deinit();
        EXPECT_EQ(fa.liveBlocks(), 0);
    }
}

TEST(TiledTensorLend, ViewsCarryExtentsAndStrides) {
    TiledTensor t = make(pageAllocator(), DType::f32, {5, 7}, {4, 4});
    // Strides are in bytes and follow the tile's own extents, not the full tile shape. The 4x3
    // edge tile has strides {12, 4}: 4 bytes per f32 and 3 * 4 for a row.
    struct Case { size_t row, col; Sizes shape; std::vector<int64_t> strides; size_t off, len; } cases[] = {
        {0, 0, {4, 4}, {16, 4}, 0, 64},
        {0, 1, {4, 3}, {12, 4}, 64, 48},
        {1, 0, {1, 4}, {16, 4}, 128, 16},
        {1, 1, {1, 3}, {12, 4}, 192, 12},
    };
    for (const Case& c : cases) {
        // Equals the linear tile index, since the tile strides here are {2, 1}.
        SCOPED_TRACE(c.row * 2 + c.col);
        auto idx = t.tileIndex(c.row, c.col);
        ASSERT_TRUE(idx);
        auto byCoords = t.acquireTileConstFrom(t.data, c.row, c.col);
        auto byLinear = t.acquireTileMutLinearFrom(t.data, *idx);
        auto layout = t.tileLayoutLinear(*idx);
        ASSERT_TRUE(byCoords && byLinear && layout);
        // The mutable view has another type and is checked separately below. Slots past the rank
        // must read 0, so a borrower may look at all eight.
        for (const TileViewConst* v : {&*byCoords, &*layout}) {
            EXPECT_EQ(v->rank, 2);
            EXPECT_EQ(v->dtype, DType::f32);
            EXPECT_EQ(Sizes(v->shape_mem, v->shape_mem + 8), (Sizes{c.shape[0], c.shape[1], 0, 0, 0, 0, 0, 0}));
            EXPECT_EQ(std::vector<int64_t>(v->strides_mem, v->strides_mem + 8),
                      (std::vector<int64_t>{c.strides[0], c.strides[1], 0, 0, 0, 0, 0, 0}));
        }
        EXPECT_EQ(byCoords->bytes.data(), t.data.data() + c.off);
        EXPECT_EQ(byCoords->bytes.size(), c.len);
        EXPECT_EQ(byLinear->bytes.data(), t.data.data() + c.off);
        EXPECT_EQ(byLinear->shape_mem[1], c.shape[1]);
        // A layout describes the tile only: same extents and strides as a lent view, but no bytes
        // attached.
        EXPECT_TRUE(layout->bytes.empty());
    }
    auto d = t.tileDims(1, 1);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->rows, 1u);
    EXPECT_EQ(d->cols, 3u);

    // Tile 1 is the edge in the second dimension: 10 - 8 = 2 columns of 32 elements, 2 * 34 = 68
    // bytes. Elements inside a quantized block have no byte address of their own, so the strides
    // are 0.
    TiledTensor q = make(pageAllocator(), DType::q8_0, {64, 10}, {32, 8});
    auto qv = q.acquireTileConstLinearFrom(q.data, 1);
    ASSERT_TRUE(qv);
    EXPECT_EQ(qv->shape_mem[0], 32u);
    EXPECT_EQ(qv->shape_mem[1], 2u);
    for (int64_t s : qv->strides_mem) EXPECT_EQ(s, 0);
    EXPECT_EQ(qv->bytes.size(), 68u);
}

TEST(TiledTensorLend, RefusedRequests) {
    TiledTensor r1 = make(pageAllocator(), DType::f32, {10}, {4});
    TiledTensor r2 = make(pageAllocator(), DType::f32, {5, 7}, {4, 4});
    TiledTensor r3 = make(pageAllocator(), DType::f32, {2, 3, 5}, {1, 2, 4});
    TiledTensor r9 = make(pageAllocator(), DType::f32, {1, 1, 1, 1, 1, 1, 1, 2, 3}, {1, 1, 1, 1, 1, 1, 1, 1, 2});
    // 8x8 divides evenly by 4x4, which puts this tensor on the path that does not read the tile
    // records. The bounds have to be enforced there as well, hence its own cases below.
    TiledTensor even = make(pageAllocator(), DType::f32, {8, 8}, {4, 4});
    // A rank 1 tensor takes its tile index as the row and requires column 0; 10 elements by 4 give
    // 3 tiles, so 2 is the last valid row.
    EXPECT_EQ(*r1.tileIndex(2, 0), 2u);
    EXPECT_EQ(*r2.tileIndex(1, 1), 3u);

    // The calls run while the table is being built, before the loop starts. The tensors must
    // therefore exist already, and the loop only looks at the stored statuses.
    struct Case { const char* name; Status s; } cases[] = {
        {"tileIndex on rank 3", status(r3.tileIndex(0, 0))},
        {"column tile on rank 1", status(r1.tileIndex(0, 1))},
        {"row equal to its count", status(r1.tileIndex(3, 0))},
        {"column equal to its count", status(r2.tileIndex(0, 2))},
        {"tileDims on rank 3", status(r3.tileDims(0, 0))},
        {"acquire by coordinates on rank 3", status(r3.acquireTileConstFrom(r3.data, 0, 0))},
        {"mut by coordinates out of range", status(r2.acquireTileMutFrom(r2.data, 2, 0))},
        {"linear index equal to N", status(r2.acquireTileConstLinearFrom(r2.data, 4))},
        {"layout index equal to N", status(r2.tileLayoutLinear(4))},
        {"bytes shorter than the tile end", status(r2.acquireTileConstLinearFrom(r2.data.first(203), 3))},
        {"rank 9 is not lent", status(r9.acquireTileConstLinearFrom(r9.data, 0))},
        {"rank 9 has no layout", status(r9.tileLayoutLinear(0))},
        {"even tiles: linear index equal to N", status(even.acquireTileConstLinearFrom(even.data, 4))},
        {"even tiles: bytes shorter than the last tile's end",
         status(even.acquireTileConstLinearFrom(even.data.first(even.data.size() - 1), 3))},
        {"even tiles: no bytes", status(even.acquireTileMutLinearFrom({}, 0))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.s);
        EXPECT_EQ(c.s.error(), Error::InvalidArgument);
    }
    // Exactly long enough is fine; rank 3 is served by linear index.
    EXPECT_TRUE(r2.acquireTileConstLinearFrom(r2.data.first(204), 3));
    // Tile 7 in a 2x2x2 grid has coordinates (1, 1, 1), the far corner, with extents 2 - 1, 3 - 2
    // and 5 - 4. All are 1, so the outermost stride is just one f32.
    auto v = r3.acquireTileConstLinearFrom(r3.data, 7);
    ASSERT_TRUE(v);
    EXPECT_EQ(Sizes(v->shape_mem, v->shape_mem + 3), (Sizes{1, 1, 1}));
    EXPECT_EQ(v->strides_mem[0], 4);
}

// Every tile lent by linear index has the bytes its records name and the
// extents its coordinates give, and writes every field (beyond the rank
// too) over whatever the borrower held; evenly tiled tensors, lent without
// reading the records, are laid out as those records say.
TEST(TiledTensorLend, LinearLendMatchesRecordsAndCoordinates) {
    struct Case {
        const char* name;
        DType dt;
        Sizes shape, tile;
        uint8_t axis;
        size_t align;
        bool uniform;
    } cases[] = {
        {"f32 8x12 by 4x4, even", DType::f32, {8, 12}, {4, 4}, 0, 64, true},
        {"f32 5x7 by 4x4, edges on both axes", DType::f32, {5, 7}, {4, 4}, 0, 64, false},
        {"q4_0 64x128 by 32x64, even", DType::q4_0, {64, 128}, {32, 64}, 0, 64, true},
        {"q8_0 64x10 by 32x8, edge on the columns", DType::q8_0, {64, 10}, {32, 8}, 0, 64, false},
        {"i8 rank 3 even, alignment 16", DType::i8, {2, 4, 8}, {1, 2, 4}, 0, 16, true},
        {"i8 rank 3 edges, alignment 16", DType::i8, {2, 3, 5}, {1, 2, 4}, 0, 16, false},
        {"f16 6 by 2, alignment 1", DType::f16, {6}, {2}, 0, 1, true},
        {"one tile", DType::f32, {3}, {4}, 0, 64, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The tensor is moved before lending, so the state that the even path depends on has to
        // survive a move as well.
        TiledTensor moved = make(pageAllocator(), c.dt, c.shape, c.tile, c.axis, c.align);
        TiledTensor t(std::move(moved));
        // A non-zero pitch marks a tensor whose tiles all have the same extents. One tile of 4
        // over a shape of 3 does not count, because the tile is cut short.
        EXPECT_EQ(t.uniform_pitch != 0, c.uniform);
        const size_t r = t.rank;
        const DTypeInfo info = dtypeInfo(c.dt);
        for (size_t i = 0; i < t.numTiles(); ++i) {
            SCOPED_TRACE(i);
            size_t coords[kMaxTileRank], dims[kMaxTileRank];
            // The expected extents come from the tile's coordinates through the free functions,
            // independently of lendLinear, so an error in its shortcut cannot hide in the
            // expectation.
            ASSERT_TRUE(decodeTileCoords(i, t.tile_strides, t.tile_counts, {coords, r}));
            ASSERT_TRUE(computeTileDimsND(t.shape, t.tile_shape, {coords, r}, {dims, r}));
            std::span<const uint8_t> bytes;
            size_t shape[kMaxTileRank];
            int64_t strides[kMaxTileRank];
            // Values that no valid result contains; a slot that lendLinear leaves unwritten then
            // fails the comparisons below.
            std::fill(shape, shape + kMaxTileRank, ~size_t(0));
            std::fill(strides, strides + kMaxTileRank, int64_t(-1));
            ASSERT_TRUE(t.lendLinear(std::span<const uint8_t>(t.data), i, bytes, shape, strides));
            EXPECT_EQ(bytes.data(), t.data.data() + t.tile_offsets[i]);
            EXPECT_EQ(bytes.size(), t.tile_lens[i]);
            // Builds the expected strides from the innermost dimension outwards. A 4x3 f32 tile
            // gives 4, then 4 * 3 = 12. For quantized types the start value 0 stays 0 through the
            // products.
            int64_t s = info.is_quantized ? 0 : int64_t(info.block_bytes);
            for (size_t d = r; d-- > 0;) {
                EXPECT_EQ(shape[d], dims[d]);
                EXPECT_EQ(strides[d], s);
                s *= int64_t(dims[d]);
            }
            for (size_t d = r; d < kMaxTileRank; ++d) {
                EXPECT_EQ(shape[d], 0u);
                EXPECT_EQ(strides[d], 0);
            }
        }
    }
}

TEST(TiledTensorPacked, ByteLength) {
    // Packed length counts tile contents without alignment gaps: 5 * 7 * 4 = 140, where the tiled
    // buffer takes 204. The q8_0 case is 640 / 32 = 20 blocks of 34 bytes, 680.
    EXPECT_EQ(*make(pageAllocator(), DType::f32, {5, 7}, {4, 4}).packedByteLen(), 140u);
    EXPECT_EQ(*make(pageAllocator(), DType::q8_0, {64, 10}, {32, 8}).packedByteLen(), 680u);
    EXPECT_EQ(*make(pageAllocator(), DType::q4_0, {4, 64}, {4, 32}, 1).packedByteLen(), 4u * 2 * 18);
    // Never initialized, so it has no geometry to measure and must report an error instead of a
    // length of 0.
    TiledTensor empty;
    EXPECT_EQ(empty.packedByteLen().error(), Error::InvalidArgument);
}

TEST(TiledTensorStorage, ReleaseKeepsGeometry) {
    test::FailingAllocator fa(pageAllocator());
    TiledTensor t = make(fa, DType::f32, {5, 7}, {4, 4});
    // Set to non-default values so that the checks further down can tell whether releasing the
    // data also resets this bookkeeping, which it must not.
    t.program_refs = 2;
    t.workspace_owned = true;
    t.releaseData();
    EXPECT_TRUE(t.data.empty());
    EXPECT_EQ(t.backing_bytes, 0u);
    EXPECT_EQ(fa.liveBlocks(), 1);  // meta only
    auto v = t.acquireTileConstLinearFrom(t.data, 0);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error(), Error::InvalidArgument);
    EXPECT_EQ(toVec(t.shape), (Sizes{5, 7}));
    EXPECT_EQ(toVec(t.tile_counts), (Sizes{2, 2}));
    EXPECT_EQ(toVec(t.tile_lens), (Sizes{64, 48, 16, 12}));
    EXPECT_EQ(t.program_refs, 2u);
    EXPECT_TRUE(t.workspace_owned);
    // Layouts need only the geometry and keep working without data, unlike the lend above, which
    // finds no bytes to cut from.
    EXPECT_TRUE(t.tileLayoutLinear(3));
    t.deinit();
    EXPECT_EQ(fa.liveBlocks(), 0);
    t.deinit();  // repeatable
}

TEST(TiledTensorStorage, AliasFreesOnlyItsOwnArrays) {
    test::FailingAllocator fa(pageAllocator());
    TiledTensor owner = make(fa, DType::f32, {5, 7}, {4, 4});
    owner.data[0] = 0xAB;
    TiledTensor alias = make(fa, DType::f32, {5, 7}, {4, 4});
    // Must come before backing_owner is set: releaseData does nothing on an alias, and this
    // tensor's own buffer would stay allocated.
    alias.releaseData();
    // The field is optional, so an owner of 0 still marks the tensor as an alias; only an empty
    // value means it has none.
    alias.backing_owner = 0;
    // Lending an alias cuts views from the owner's bytes.
    auto v = alias.acquireTileConstLinearFrom(owner.data, 0);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->bytes[0], 0xAB);

    TiledTensor still_backed = make(fa, DType::f32, {3}, {3});
    still_backed.backing_owner = 0;
    still_backed.releaseData();  // an alias changes nothing
    EXPECT_EQ(still_backed.data.size(), 12u);
    EXPECT_FALSE(still_backed.reserveHostBacking(64));
    // Makes the tensor the owner of its 12 bytes again, so that its destructor frees them. As an
    // alias it would leave them allocated.
    still_backed.backing_owner.reset();

    long before = fa.liveBlocks();
    alias.deinit();
    EXPECT_EQ(fa.liveBlocks(), before - 1);  // its meta; the owner's data stays
    EXPECT_EQ(owner.data[0], 0xAB);
}

TEST(TiledTensorStorage, MovedRecordTakesItsViewsAlong) {
    // The storage manager replaces records in place; the views of the inline
    // vectors must then point into the new record, not the old one.
    TiledTensor a = make(pageAllocator(), DType::f32, {5, 7}, {4, 4});
    TiledTensor b = make(pageAllocator(), DType::f32, {3}, {2});
    b = std::move(a);
    // The source must end up empty. Otherwise the deinit below would free storage that now belongs
    // to b.
    EXPECT_EQ(a.rank, 0);
    EXPECT_TRUE(a.data.empty() && a.meta.empty() && a.shape.empty());
    a.deinit();
    TiledTensor other = make(pageAllocator(), DType::f32, {9, 9, 9}, {1, 1, 1});  // reuse nearby memory
    EXPECT_EQ(toVec(b.shape), (Sizes{5, 7}));
    EXPECT_EQ(toVec(b.tile_strides), (Sizes{2, 1}));
    // The spans point into the record's own inline storage. Copying them unchanged in a move would
    // leave them aimed at the old object, so they must be set anew.
    EXPECT_EQ(b.shape.data(), b.shape_storage.constSlice().data());
    TiledTensor c(std::move(b));
    EXPECT_EQ(c.tile_counts.data(), c.tile_counts_storage.constSlice().data());
    EXPECT_TRUE(c.acquireTileConstFrom(c.data, 1, 1));
}

TEST(TiledTensorStorage, ReserveHostBacking) {
    test::FailingAllocator fa(pageAllocator());
    TiledTensor t = make(fa, DType::f32, {5, 7}, {4, 4});
    t.data[10] = 7;
    uint8_t* old = t.data.data();
    // 100 is less than the 204 bytes already held, so neither the address nor the contents may
    // change.
    ASSERT_TRUE(t.reserveHostBacking(100));  // at or below the length: kept
    EXPECT_EQ(t.data.data(), old);
    EXPECT_EQ(t.data[10], 7);
    EXPECT_EQ(t.backing_bytes, 204u);

    // A refused allocation keeps the old buffer and its contents.
    fa.failAfter(0);
    // The new buffer has to be obtained before the old one is freed; in the other order a refusal
    // would lose the data.
    auto s = t.reserveHostBacking(4096);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), Error::OutOfMemory);
    EXPECT_EQ(t.data.data(), old);
    EXPECT_EQ(t.data.size(), 204u);
    EXPECT_EQ(t.data[10], 7);
    fa.failAfter(-1);

    ASSERT_TRUE(t.reserveHostBacking(4096));
    EXPECT_EQ(t.data.size(), 4096u);
    EXPECT_EQ(t.backing_bytes, 4096u);
    // Growing does not carry contents over: byte 10, which held 7, must now read 0 like the rest.
    for (uint8_t b : t.data) ASSERT_EQ(b, 0);
    EXPECT_EQ(fa.liveBlocks(), 2);  // meta + the new data

    // A released tensor gets a zeroed buffer back.
    t.releaseData();
    ASSERT_TRUE(t.reserveHostBacking(204));
    EXPECT_EQ(t.backing_bytes, 204u);
    EXPECT_TRUE(t.acquireTileConstLinearFrom(t.data, 3));
}

// ---------------------------------------------------------------------------
// Device tiles through the host-memory device

TEST(TiledTensorDevice, UploadReleaseAndReadBack) {
    test::HostDeviceMemory mem;
    test::FailingAllocator fa(pageAllocator());
    TiledTensor t = make(fa, DType::f32, {5, 7}, {4, 4});
    // Since 7 is odd, the pattern repeats only after 256 bytes, so all 204 bytes differ and a tile
    // copied from a wrong offset is noticed.
    for (size_t i = 0; i < t.data.size(); ++i) t.data[i] = uint8_t(i * 7 + 1);
    // Kept aside because the upload releases the host buffer that the device bytes are compared
    // with.
    std::vector<uint8_t> before(t.data.begin(), t.data.end());

    const DeviceRef gpu1 = deviceRefFor(1);
    ASSERT_TRUE(t.moveTilesToDevice(gpu1, mem.iface()));
    EXPECT_TRUE(t.onDevice());
    EXPECT_EQ(t.device, gpu1);
    EXPECT_TRUE(t.data.empty());
    EXPECT_FALSE(t.owns_data);
    EXPECT_TRUE(t.dev.has_value());
    // Each tile has its own buffer, so the alignment gaps disappear and the total is 140, not 204.
    EXPECT_EQ(t.backing_bytes, 64u + 48 + 16 + 12);
    ASSERT_EQ(t.tile_handles.size(), 4u);
    EXPECT_EQ(mem.liveBuffers(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(mem.requestedBytes(t.tile_handles[i]), t.tile_lens[i]);
        EXPECT_EQ(0, std::memcmp(mem.bytes(t.tile_handles[i]).data(), before.data() + t.tile_offsets[i], t.tile_lens[i]));
    }
    // Device tiles have a layout but cannot be lent as host bytes.
    EXPECT_TRUE(t.tileLayoutLinear(2));
    EXPECT_FALSE(t.acquireTileConstLinearFrom(t.data, 0));
    EXPECT_EQ(t.reserveHostBacking(8).error(), Error::InvalidArgument);
    EXPECT_EQ(t.moveTilesToDevice(gpu1, mem.iface()).error(), Error::InvalidArgument);

    TiledTensor back = make(fa, DType::f32, {5, 7}, {4, 4});
    ASSERT_TRUE(t.copyTilesToHost(back));
    for (size_t i = 0; i < 4; ++i)
        EXPECT_EQ(0, std::memcmp(back.data.data() + back.tile_offsets[i], before.data() + t.tile_offsets[i], t.tile_lens[i]));

    // Round trip the other way, into the device tiles.
    std::memset(back.data.data(), 0x5A, back.data.size());
    ASSERT_TRUE(t.copyTilesFromHost(back));
    EXPECT_EQ(mem.bytes(t.tile_handles[3])[0], 0x5A);

    // Mismatched layouts are refused.
    TiledTensor other = make(fa, DType::f32, {5, 7}, {2, 7});
    EXPECT_EQ(t.copyTilesToHost(other).error(), Error::InvalidArgument);

    t.releaseData();
    EXPECT_FALSE(t.onDevice());
    EXPECT_FALSE(t.dev.has_value());
    EXPECT_TRUE(t.tile_handles.empty());
    EXPECT_EQ(mem.liveBuffers(), 0u);
    EXPECT_EQ(mem.doubleFrees(), 0u);
    // Explicit deinit calls let the block count be checked here, before the destructors run; those
    // then find nothing left to free.
    t.deinit();
    back.deinit();
    other.deinit();
    EXPECT_EQ(fa.liveBlocks(), 0);
}

TEST(TiledTensorDevice, FailedUploadLeavesTheTensorOnTheHost) {
    // The frees column shows the order of work: when the second copy fails, exactly two buffers
    // exist, so a tile is allocated and filled before the next one is allocated. In the first case
    // the device's OutOfDeviceMemory has to arrive as OutOfMemory.
    struct Case { const char* name; long allocs_ok, copies_ok; Error err; size_t frees; } cases[] = {
        {"third of five buffers refused", 2, -1, Error::OutOfMemory, 2},
        {"second copy fails", -1, 1, Error::InvalidArgument, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::HostDeviceMemory mem;
        test::FailingAllocator fa(pageAllocator());
        TiledTensor t = make(fa, DType::f32, {10}, {2});  // five tiles
        t.data[0] = 42;
        uint8_t* host = t.data.data();
        mem.failAllocAfter(c.allocs_ok);
        mem.failCopiesAfter(c.copies_ok);
        auto s = t.moveTilesToDevice(deviceRefFor(0), mem.iface());
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error(), c.err);
        EXPECT_EQ(mem.liveBuffers(), 0u);
        EXPECT_EQ(mem.frees(), c.frees);
        EXPECT_FALSE(t.onDevice());
        // The host buffer may be given up only once all tiles are uploaded; the same address and
        // contents show it was never touched.
        EXPECT_EQ(t.data.data(), host);
        EXPECT_EQ(t.data[0], 42);
        EXPECT_TRUE(t.tile_handles.empty());
        EXPECT_EQ(fa.liveBlocks(), 2);  // meta + data: the handle array is gone
    }
}

TEST(TiledTensorDevice, AllocDeviceTilesByCapacity) {
    test::HostDeviceMemory mem;
    TiledTensor t = make(pageAllocator(), DType::f32, {5, 7}, {4, 4});
    // Capacities may exceed the tile lengths of 64, 48, 16 and 12. backing_bytes then counts the
    // capacities: 128 + 64 + 32 + 16 = 240.
    const size_t caps[] = {128, 64, 32, 16};
    ASSERT_TRUE(t.allocDeviceTiles(deviceRefFor(0), mem.iface(), caps));
    EXPECT_TRUE(t.data.empty());
    EXPECT_EQ(t.backing_bytes, 240u);
    EXPECT_EQ(mem.liveBuffers(), 4u);
    EXPECT_EQ(mem.requestedBytes(t.tile_handles[0]), 128u);

    // Tile t lives in buffer t; fewer buffers than tiles cannot hold the tensor.
    TiledTensor host = make(pageAllocator(), DType::f32, {5, 7}, {4, 4});
    for (size_t i = 0; i < host.data.size(); ++i) host.data[i] = uint8_t(i);
    ASSERT_TRUE(t.copyTilesFromHost(host));
    // Host byte i holds i, so the first byte of tile 3 is its offset, 192.
    EXPECT_EQ(mem.bytes(t.tile_handles[3])[0], uint8_t(host.tile_offsets[3]));
    TiledTensor few = make(pageAllocator(), DType::f32, {5, 7}, {4, 4});
    ASSERT_TRUE(few.allocDeviceTiles(deviceRefFor(0), mem.iface(), std::span<const size_t>(caps, 3)));
    EXPECT_EQ(few.copyTilesToHost(host).error(), Error::InvalidArgument);
    EXPECT_EQ(few.copyTilesFromHost(host).error(), Error::InvalidArgument);
    // Frees its three buffers now, so that the live counts below concern only t.
    few.deinit();

    // An overflowing capacity sum is refused before anything is released.
    const size_t huge[] = {SIZE_MAX, 1};
    EXPECT_EQ(t.allocDeviceTiles(deviceRefFor(0), mem.iface(), huge).error(), Error::InvalidArgument);
    EXPECT_EQ(mem.liveBuffers(), 4u);

    // A refused buffer frees those made so far; the old storage is gone.
    mem.failAllocAfter(1);
    EXPECT_EQ(t.allocDeviceTiles(deviceRefFor(0), mem.iface(), caps).error(), Error::OutOfMemory);
    EXPECT_EQ(mem.liveBuffers(), 0u);
    EXPECT_FALSE(t.onDevice());
    EXPECT_EQ(mem.doubleFrees(), 0u);
    t.deinit();
    EXPECT_EQ(mem.liveBuffers(), 0u);
}

TEST(TiledTensorDevice, DeinitFreesEveryHandleOnce) {
    test::HostDeviceMemory mem;
    test::FailingAllocator fa(pageAllocator());
    {
        // The inner scope ends the tensor's life while mem and fa are still there to be asked for
        // their counts.
        TiledTensor t = make(fa, DType::q8_0, {64, 10}, {32, 8});
        ASSERT_TRUE(t.moveTilesToDevice(deviceRefFor(2), mem.iface()));
        EXPECT_EQ(mem.liveBuffers(), 4u);
    }  // destructor runs deinit
    EXPECT_EQ(mem.liveBuffers(), 0u);
    EXPECT_EQ(mem.frees(), 4u);
    EXPECT_EQ(mem.doubleFrees(), 0u);
    EXPECT_EQ(fa.liveBlocks(), 0);
}
