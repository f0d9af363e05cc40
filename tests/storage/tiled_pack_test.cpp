/*
 * Tests the conversion between a tensor's packed bytes (plain row-major order) and its tiled
 * storage, for plain elements and for quantized blocks. The anonymous-namespace helpers build a
 * tensor, fill a recognisable source buffer and work out item by item where each byte belongs, so
 * the library's copy loops are checked against a slow, independent calculation. The remaining
 * tests cover fixed offsets, refused input, allocation failure and the coordinate functions. Many
 * of them rely on a fresh tensor's data being all zero: a refused write is proved harmless by
 * finding it still zero.
 */
#include "storage/tiled_pack.h"

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <vector>

#include "core/utils.h"
#include "support/failing_allocator.h"
#include "support/host_device_memory.h"

using namespace tazu;

namespace {

using Sizes = std::vector<size_t>;
using Bytes = std::vector<uint8_t>;

// Builds a tensor from the given allocator, which has to outlive it. The check is EXPECT rather
// than ASSERT because gtest's ASSERT macros return without a value and so can't be used in a
// function that returns one.
TiledTensor make(Allocator& a, DType dt, const Sizes& shape, const Sizes& tile, uint8_t axis = 0) {
    TiledTensor t;
    EXPECT_TRUE(t.init(a, dt, shape, tile, {64, axis}));
    return t;
}

// Bytes numbered 1, 2, 3, ... so every misplaced byte shows.
Bytes numbered(size_t n) {
    Bytes b(n);
    // Byte i holds (i * 131 + 7) mod 256, so the buffer starts 7, 138, 13. Because 131 is odd, any
    // 256 consecutive bytes all differ, and the pattern then repeats.
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 131 + 7);
    return b;
}

// Where the item (element, or block for quantized types) with packed
// coordinates `g` lives in `data`, straight from the definition of tile order.
size_t tiledByteOf(const TiledTensor& t, const Sizes& item_shape, const Sizes& item_tile, const Sizes& g,
                   size_t item_bytes) {
    size_t tile = 0, local = 0;
    for (size_t i = 0; i < g.size(); ++i) {
        size_t c = g[i] / item_tile[i];
        // Tiles at the end of an axis are cut short, and the local index must use the cut extent.
        // For shape 5x7, tile 4x4 and g = (4, 6), the tile coordinates are (1, 1) and the extents
        // 1 and 3, giving tile 3 and local index 0 * 3 + 2 = 2.
        size_t e = std::min(item_tile[i], item_shape[i] - c * item_tile[i]);
        tile += c * t.tile_strides[i];
        local = local * e + (g[i] - c * item_tile[i]);
    }
    return t.tile_offsets[tile] + local * item_bytes;
}

// The tile bytes every packed item must land on, in packed order.
std::vector<size_t> referencePlaces(const TiledTensor& t) {
    const DTypeInfo info = dtypeInfo(t.dtype);
    Sizes shape(t.shape.begin(), t.shape.end()), tile(t.tile_shape.begin(), t.tile_shape.end());
    if (info.is_quantized) {
        // A quantized item is a block of 32 elements along the quantized axis, so shape and tile
        // are both turned into block counts there. The other axes keep their element counts.
        shape[t.quant_axis] /= 32;
        tile[t.quant_axis] /= 32;
    }
    size_t n = std::accumulate(shape.begin(), shape.end(), size_t(1), std::multiplies<>());
    std::vector<size_t> places;
    Sizes g(shape.size(), 0);
    for (size_t k = 0; k < n; ++k) {
        places.push_back(tiledByteOf(t, shape, tile, g, info.block_bytes));
        // Counts up like an odometer, last axis fastest, which is packed order. An axis that
        // reaches its end returns to 0 and carries into the axis before it.
        for (size_t d = g.size(); d-- > 0;) {
            if (++g[d] < shape[d]) break;
            g[d] = 0;
        }
    }
    return places;
}

// The scalar and block entry points each refuse the other kind of tensor, so the dtype picks the
// one to call.
Status write(TiledTensor& t, const Bytes& src) {
    return dtypeInfo(t.dtype).is_quantized ? t.writeFromPackedQuant(src) : t.writeFromPackedScalar(src);
}
Status read(const TiledTensor& t, Bytes& dst) {
    return dtypeInfo(t.dtype).is_quantized ? t.readToPackedQuant(dst) : t.readToPackedScalar(dst);
}

}  // namespace

// Each case goes through three checks: a whole write compared with the reference places, a read
// back, and a second tensor filled in row pieces that must end up byte-identical to the first.
TEST(TiledPack, EveryItemLandsWhereTileOrderPutsIt) {
    struct Case { const char* name; DType dt; Sizes shape, tile; uint8_t axis; } cases[] = {
        {"f32 5x7 by 4x4", DType::f32, {5, 7}, {4, 4}, 0},
        {"one tile", DType::f32, {5, 7}, {8, 8}, 0},
        {"rank 1 with an edge tile", DType::f16, {37}, {8}, 0},
        {"wide tiles span the rows", DType::f32, {9, 6}, {4, 6}, 0},
        {"tall tiles", DType::i32, {6, 9}, {6, 2}, 0},
        {"rank 3", DType::f32, {2, 3, 5}, {1, 2, 4}, 0},
        {"rank 3, trailing axes whole", DType::i8, {5, 3, 4}, {2, 3, 4}, 0},
        {"rank 4 mixed", DType::f16, {3, 4, 2, 5}, {2, 1, 2, 3}, 0},
        {"rank 9", DType::f32, {1, 2, 1, 1, 1, 1, 1, 2, 3}, {1, 1, 1, 1, 1, 1, 1, 1, 2}, 0},
        {"q8_0 axis 0", DType::q8_0, {64, 10}, {32, 8}, 0},
        {"q8_0 axis 1", DType::q8_0, {4, 64}, {4, 32}, 1},
        {"q4_0 rank 3 axis 1", DType::q4_0, {3, 96, 5}, {2, 64, 2}, 1},
        {"q4_0 one tile", DType::q4_0, {2, 64}, {2, 64}, 1},
        // Past 8 MiB the copy uses streaming stores: odd run lengths and
        // unaligned packed rows exercise its head, body and tail.
        {"large f32, unaligned rows", DType::f32, {1031, 2053}, {64, 100}, 0},
        {"large f32, long runs", DType::f32, {67, 33000}, {5, 33000}, 0},
        {"large q8_0", DType::q8_0, {32000, 250}, {96, 7}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TiledTensor t = make(pageAllocator(), c.dt, c.shape, c.tile, c.axis);
        const size_t item = dtypeInfo(c.dt).block_bytes;
        const size_t len = *t.packedByteLen();
        Bytes src = numbered(len + 5);  // longer than needed: the rest is ignored
        ASSERT_TRUE(write(t, src));

        std::vector<size_t> places = referencePlaces(t);
        // The reference must account for the entire packed length, or the loop below would leave
        // some items unchecked.
        ASSERT_EQ(places.size() * item, len);
        for (size_t k = 0; k < places.size(); ++k)
            ASSERT_EQ(0, std::memcmp(t.data.data() + places[k], src.data() + k * item, item)) << "item " << k;
        // Bytes between tiles stay zero.
        size_t covered = 0;
        // Tile lengths count only payload, so their sum has to equal the packed length with no
        // padding included.
        for (size_t i = 0; i < t.numTiles(); ++i) covered += t.tile_lens[i];
        size_t nonzero_gap = 0;
        for (size_t i = 0; i + 1 < t.numTiles(); ++i)
            for (size_t b = t.tile_offsets[i] + t.tile_lens[i]; b < t.tile_offsets[i + 1]; ++b) nonzero_gap += t.data[b] != 0;
        EXPECT_EQ(covered, len);
        EXPECT_EQ(nonzero_gap, 0u);

        // Filled with 0xEE so that a write past the packed length shows up in the five spare
        // bytes.
        Bytes back(len + 5, 0xEE);
        ASSERT_TRUE(read(t, back));
        EXPECT_EQ(0, std::memcmp(back.data(), src.data(), len));
        EXPECT_EQ(back[len], 0xEE);  // nothing written past the packed length

        // The same bytes given as runs of 1, 2, 3, ... rows of axis 0, which
        // start and end inside tiles as well as on their edges.
        TiledTensor pieces = make(pageAllocator(), c.dt, c.shape, c.tile, c.axis);
        const size_t row = *pieces.packedRowBytes();
        ASSERT_EQ(len % row, 0u);
        // r advances by the current n before n grows, so pieces start at rows 0, 1, 3, 6, 10 and
        // so on. With 5 rows the pieces are row 0, rows 1-2 and rows 3-4, the last one clipped
        // from 3 rows to 2.
        for (size_t r = 0, n = 1; r < len / row; r += n, ++n) {
            const size_t rows = std::min(n, len / row - r);
            ASSERT_TRUE(pieces.writePackedRows(r, {src.data() + r * row, rows * row})) << "rows from " << r;
        }
        // Compares the whole of data, gaps included, so a piece that spilled into the padding
        // would fail here too.
        EXPECT_EQ(0, std::memcmp(pieces.data.data(), t.data.data(), t.data.size()));
    }
}

// Rows past the end or a partial row are refused before a byte moves.
TEST(TiledPack, RefusedRowPieces) {
    TiledTensor t = make(pageAllocator(), DType::f32, {5, 7}, {4, 4});
    // One row is 7 elements of 4 bytes, 28 in all.
    const Bytes row = numbered(28);
    EXPECT_EQ(t.writePackedRows(5, row).error(), Error::InvalidArgument);
    // Row 4 exists but the 56 bytes hold two rows, so the piece would run on to row 5.
    EXPECT_EQ(t.writePackedRows(4, numbered(56)).error(), Error::InvalidArgument);
    EXPECT_EQ(t.writePackedRows(0, numbered(27)).error(), Error::InvalidArgument);
    // SIZE_MAX + 1 wraps to 0, so a bounds check that simply added the row count to the start
    // would let this through.
    EXPECT_EQ(t.writePackedRows(SIZE_MAX, row).error(), Error::InvalidArgument);
    for (uint8_t b : t.data) ASSERT_EQ(b, 0);
    // The last row alone is valid, which shows the limit is exact and that the refusals left the
    // tensor usable.
    ASSERT_TRUE(t.writePackedRows(4, row));
}

TEST(TiledPack, SpecExamples) {
    // f32 [5, 7] by [4, 4]: packed element (4, 6) is tile 3, local element 2, data byte 200.
    TiledTensor t = make(pageAllocator(), DType::f32, {5, 7}, {4, 4});
    // Element k holds the value k, so packed element (4, 6), index 4 * 7 + 6, must read back as
    // 34.
    std::vector<float> vals(35);
    std::iota(vals.begin(), vals.end(), 0.0f);
    ASSERT_TRUE(t.writeFromPackedScalar({reinterpret_cast<const uint8_t*>(vals.data()), 140}));
    float last;
    // Tile starts fall on multiples of 64: the four tiles take 64, 48, 16 and 12 bytes and begin
    // at 0, 64, 128 and 192. Local element 2 of tile 3 is therefore at 192 + 2 * 4 = 200.
    std::memcpy(&last, t.data.data() + 200, 4);
    EXPECT_EQ(last, 34.0f);
    std::vector<float> back(35);
    ASSERT_TRUE(t.readToPackedScalar({reinterpret_cast<uint8_t*>(back.data()), 140}));
    EXPECT_EQ(back, vals);

    // q8_0 [64, 10] by [32, 8]: packed block 19 is local block 1 of tile 3,
    // data bytes 802..835, from packed bytes 646..679.
    TiledTensor q = make(pageAllocator(), DType::q8_0, {64, 10}, {32, 8});
    Bytes packed = numbered(680);
    ASSERT_TRUE(q.writeFromPackedQuant(packed));
    EXPECT_EQ(0, std::memcmp(q.data.data() + 802, packed.data() + 646, 34));
    EXPECT_EQ(q.writeFromPackedQuant(Bytes(679)).error(), Error::InvalidArgument);

    // q8_0 along axis 1, [4, 64] by [4, 32]: packed block 2n + k is local block n of tile k.
    TiledTensor q1 = make(pageAllocator(), DType::q8_0, {4, 64}, {4, 32}, 1);
    Bytes p1 = numbered(8 * 34);
    ASSERT_TRUE(q1.writeFromPackedQuant(p1));
    for (size_t n = 0; n < 4; ++n)
        for (size_t k = 0; k < 2; ++k)
            EXPECT_EQ(0, std::memcmp(q1.data.data() + q1.tile_offsets[k] + n * 34, p1.data() + (2 * n + k) * 34, 34));
}

TEST(TiledPack, TilingDoesNotChangeTheContents) {
    Bytes src = numbered(12 * 10 * 4);
    Bytes first(src.size()), again(src.size());
    TiledTensor one = make(pageAllocator(), DType::f32, {12, 10}, {12, 10});
    // Tiles of 5 rows cut the 12 rows into 5, 5 and 2, so the round trip includes a short last
    // tile.
    TiledTensor three = make(pageAllocator(), DType::f32, {12, 10}, {5, 10});
    ASSERT_EQ(one.numTiles(), 1u);
    ASSERT_EQ(three.numTiles(), 3u);
    ASSERT_TRUE(one.writeFromPackedScalar(src));
    ASSERT_TRUE(three.writeFromPackedScalar(src));
    ASSERT_TRUE(one.readToPackedScalar(first));
    ASSERT_TRUE(three.readToPackedScalar(again));
    EXPECT_EQ(first, src);
    EXPECT_EQ(again, src);
}

TEST(TiledPack, RefusedConversions) {
    // Declared before the tensors whose tiles move into it, so it is destroyed after them.
    test::HostDeviceMemory mem;
    TiledTensor f = make(pageAllocator(), DType::f32, {5, 7}, {4, 4});
    TiledTensor q = make(pageAllocator(), DType::q8_0, {64, 10}, {32, 8});
    TiledTensor released = make(pageAllocator(), DType::f32, {5, 7}, {4, 4});
    released.releaseData();
    TiledTensor qreleased = make(pageAllocator(), DType::q4_0, {32}, {32});
    qreleased.releaseData();
    TiledTensor on_dev = make(pageAllocator(), DType::f32, {5, 7}, {4, 4});
    ASSERT_TRUE(on_dev.moveTilesToDevice(deviceRefFor(0), mem.iface()));
    TiledTensor qon_dev = make(pageAllocator(), DType::q8_0, {64, 10}, {32, 8});
    ASSERT_TRUE(qon_dev.moveTilesToDevice(deviceRefFor(0), mem.iface()));
    TiledTensor empty;

    // 4096 bytes exceeds every packed length used here, so those cases can't be refused for size.
    // 136 bytes is 34 floats, one short of the 35 needed.
    Bytes big(4096), small(136);
    // The calls run while this array is being initialised, in the order listed. The loop below
    // only inspects the stored results.
    struct Case { const char* name; Status s; } cases[] = {
        {"34 values for 35 elements", f.writeFromPackedScalar(small)},
        {"short destination", f.readToPackedScalar(small)},
        {"quantized to the scalar writer", q.writeFromPackedScalar(big)},
        {"quantized to the scalar reader", q.readToPackedScalar(big)},
        {"unquantized to the block writer", f.writeFromPackedQuant(big)},
        {"unquantized to the block reader", f.readToPackedQuant(big)},
        {"neither source nor destination", q.forEachQuantBlock(std::nullopt, std::nullopt)},
        {"released data, read", released.readToPackedScalar(big)},
        {"released data, write", released.writeFromPackedScalar(big)},
        {"released quantized data", qreleased.readToPackedQuant(big)},
        {"device tensor, write", on_dev.writeFromPackedScalar(big)},
        {"device tensor, read", on_dev.readToPackedScalar(big)},
        {"device quantized tensor", qon_dev.readToPackedQuant(big)},
        {"empty record", empty.readToPackedScalar(big)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.s);
        EXPECT_EQ(c.s.error(), Error::InvalidArgument);
    }
    // f was the target of both a short write and a wrong-kind write, and neither may have touched
    // it.
    for (uint8_t b : f.data) ASSERT_EQ(b, 0);
}

TEST(TiledPack, BadTileChangesNothing) {
    // Every tile is checked before a byte moves, so a tile whose length does
    // not match its extents refuses the whole write.
    TiledTensor t = make(pageAllocator(), DType::f32, {5, 7}, {4, 4});
    // Tile 2 is 1 x 4 floats, 16 bytes, so 20 is wrong. Tiles 0 and 1 are still valid and come
    // first, so checking each tile just before copying it would already have written them.
    t.tile_lens[2] = 20;
    Bytes src = numbered(140);
    EXPECT_EQ(t.writeFromPackedScalar(src).error(), Error::InvalidArgument);
    for (uint8_t b : t.data) ASSERT_EQ(b, 0);
    t.tile_lens[2] = 16;
    // A tile reaching past `data` (as after a shrink) is refused too.
    t.data = t.data.first(200);
    // Tile 3 covers bytes 192 to 203, so a view of 200 bytes cuts off its last element.
    EXPECT_EQ(t.writeFromPackedScalar(src).error(), Error::InvalidArgument);
    // Widens the view over the same storage to 192 + 12 = 204 bytes, the exact end of the last
    // tile. No padding is required after it.
    t.data = {t.data.data(), 204};
    EXPECT_TRUE(t.writeFromPackedScalar(src));

    // Row pieces check the tiles of the bands they cross: a bad tile of the
    // second band refuses the last row, not the rows of the first band.
    TiledTensor r = make(pageAllocator(), DType::f32, {5, 7}, {4, 4});
    // Tile 3 is 1 x 3 floats, 12 bytes, and lies in the second band, which holds only row 4.
    r.tile_lens[3] = 8;
    // Rows 3 and 4, from byte 3 * 28 = 84. Row 3 belongs to the intact first band, but the piece
    // is refused as a whole.
    EXPECT_EQ(r.writePackedRows(3, {src.data() + 84, 56}).error(), Error::InvalidArgument);
    EXPECT_EQ(r.writePackedRows(4, {src.data() + 112, 28}).error(), Error::InvalidArgument);
    for (uint8_t b : r.data) ASSERT_EQ(b, 0);
    ASSERT_TRUE(r.writePackedRows(0, {src.data(), 112}));
    // The first 16 bytes of tile 0 are its top row, the same four floats that open packed row 0.
    EXPECT_EQ(0, std::memcmp(r.data.data(), src.data(), 16));
}

TEST(TiledPack, RankAboveEightNeedsScratch) {
    test::FailingAllocator fa(pageAllocator());
    TiledTensor t = make(fa, DType::f32, {1, 2, 1, 1, 1, 1, 1, 2, 3}, {1, 1, 1, 1, 1, 1, 1, 1, 2});
    Bytes src = numbered(48), back(48);
    // Taken after the tensor is built, so its own blocks are in the baseline and any difference
    // later is scratch that was not freed.
    long live = fa.liveBlocks();
    // From here the next allocation fails; -1 lifts the limit again.
    fa.failAfter(0);
    EXPECT_EQ(t.writeFromPackedScalar(src).error(), Error::OutOfMemory);
    EXPECT_EQ(t.readToPackedScalar(back).error(), Error::OutOfMemory);
    EXPECT_EQ(fa.liveBlocks(), live);
    fa.failAfter(-1);
    ASSERT_TRUE(t.writeFromPackedScalar(src));
    ASSERT_TRUE(t.readToPackedScalar(back));
    EXPECT_EQ(back, src);
    EXPECT_EQ(fa.liveBlocks(), live);

    // Rank 8 and below never allocate.
    TiledTensor r8 = make(fa, DType::f32, {1, 2, 1, 1, 1, 1, 2, 3}, {1, 1, 1, 1, 1, 1, 1, 2});
    fa.failAfter(0);
    EXPECT_TRUE(r8.writeFromPackedScalar(src));
    EXPECT_TRUE(r8.readToPackedScalar(back));
    fa.failAfter(-1);
}

TEST(TiledPackHelpers, CoordinateFunctions) {
    // globalBlockIndex: tile (1, 1) of [32, 8] tiles over a [2, 10] block grid,
    // local block (0, 1) → grid (1, 9) → 19.
    const size_t tile_shape[] = {32, 8}, tile_coords[] = {1, 1}, local[] = {0, 1}, strides[] = {10, 1},
                 grid[] = {2, 10};
    // Along axis 0 a tile of 32 elements is one block, giving 1 * 1 + 0 = 1; along axis 1 the
    // result is 1 * 8 + 1 = 9. The strides then give 1 * 10 + 9 = 19.
    EXPECT_EQ(*globalBlockIndex(tile_shape, tile_coords, local, strides, grid, 32, 0), 19u);
    // Leads to grid position (2, 10), just outside the 2 x 10 grid on both axes.
    const size_t beyond[] = {1, 2};
    EXPECT_EQ(globalBlockIndex(tile_shape, tile_coords, beyond, strides, grid, 32, 0).error(), Error::InvalidArgument);
    // 16 elements are not a whole number of 32-element blocks.
    const size_t odd_tile[] = {16, 8}, odd_coords[] = {1, 0};
    EXPECT_EQ(globalBlockIndex(odd_tile, odd_coords, local, strides, grid, 32, 0).error(), Error::InvalidArgument);
    EXPECT_EQ(globalBlockIndex(tile_shape, tile_coords, local, strides, grid, 32, 2).error(), Error::InvalidArgument);

    size_t out[3];
    const size_t shape[] = {64, 10, 3};
    ASSERT_TRUE(computeBlockShapeAxis(shape, 32, 0, out));
    EXPECT_EQ(Sizes(out, out + 3), (Sizes{2, 10, 3}));
    EXPECT_EQ(computeBlockShapeAxis(shape, 32, 1, out).error(), Error::InvalidArgument);  // 10 not a multiple
    // A block size of 0 must be refused before it is used as a divisor.
    EXPECT_EQ(computeBlockShapeAxis(shape, 0, 0, out).error(), Error::InvalidArgument);
    EXPECT_EQ(computeBlockShapeAxis(shape, 32, 3, out).error(), Error::InvalidArgument);
    // The output must have room for every axis; two slots are too few for rank 3.
    EXPECT_EQ(computeBlockShapeAxis(shape, 32, 0, std::span<size_t>(out, 2)).error(), Error::InvalidArgument);

    ASSERT_TRUE(computePackedStridesElems(shape, out));
    EXPECT_EQ(Sizes(out, out + 3), (Sizes{30, 3, 1}));
    // The first stride would be 2^40 * 2^40 = 2^80, which doesn't fit in size_t, so the overflow
    // has to be reported rather than wrapped.
    const size_t huge[] = {2, size_t(1) << 40, size_t(1) << 40};
    EXPECT_EQ(computePackedStridesElems(huge, out).error(), Error::InvalidArgument);

    size_t coords[3];
    const size_t s[] = {30, 3, 1};
    // 47 / 30 is 1 with 17 left, 17 / 3 is 5 with 2 left, and 2 / 1 is 2.
    ASSERT_TRUE(decodeLinearIndex(47, s, shape, coords));
    EXPECT_EQ(Sizes(coords, coords + 3), (Sizes{1, 5, 2}));
    // 64 * 30 = 1920 is the element count, so it is the first index out of range: its leading
    // coordinate would be 64.
    EXPECT_EQ(decodeLinearIndex(64 * 30, s, shape, coords).error(), Error::InvalidArgument);
    const size_t zero_stride[] = {30, 0, 1};
    EXPECT_EQ(decodeLinearIndex(1, zero_stride, shape, coords).error(), Error::InvalidArgument);
}
