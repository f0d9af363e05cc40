// Reshape, re-tiling, transposition, slice and concatenation copies between
// tensors of every tiling, against references computed on packed data.
#include <cstring>
#include <functional>

#include "exec_store.h"

namespace tazu::cpu_test {
namespace {

using LayoutTest = ExecTest;

// These cover elements of four, two and one bytes. q8_0 is left out because the copies refuse it,
// which the refusal tests check.
constexpr DType kCopyTypes[] = {DType::f32, DType::f16, DType::i8, DType::i32};

// Values that survive every element type exactly (small integers).
std::vector<float> ramp(size_t n) {
    std::vector<float> v(n);
    // The values run from -50 to 50 and start over after 101 elements: index 0 gives -50, index
    // 100 gives 50 and index 101 gives -50 again. That leaves room in an i8 for the small offsets
    // the concatenation test adds.
    for (size_t i = 0; i < n; ++i) v[i] = float(int(i % 101) - 50);
    return v;
}

TEST_F(LayoutTest, ReshapeKeepsRowMajorOrderAcrossTilings) {
    // Both shapes of a case must hold the same number of elements, for example 64 * 48 = 2 * 32 *
    // 3 * 16 = 3072. Otherwise the copy would be refused.
    struct Case {
        Sizes src_shape, src_tile, dst_shape, dst_tile;
    } cases[] = {
        {{2, 3}, {2, 3}, {6}, {6}},                  // one tile each: a single copy
        {{2, 3}, {1, 3}, {3, 2}, {3, 1}},            // one element per run on the destination
        {{4, 5, 6}, {3, 2, 4}, {10, 12}, {7, 5}},    // edge tiles on both sides
        {{7, 9}, {4, 4}, {3, 3, 7}, {2, 2, 2}},
        {{30}, {7}, {2, 3, 5}, {1, 2, 5}},
        {{2, 2, 2, 2, 3}, {1, 2, 1, 2, 2}, {48}, {10}},
        // Heads split out of square tiles: destination rows run on into each other.
        {{64, 48}, {16, 16}, {2, 32, 3, 16}, {1, 1, 3, 16}},
        {{2, 32, 3, 16}, {1, 1, 3, 16}, {64, 48}, {16, 16}},
        // Source tiles holding the trailing axes whole: runs go on across
        // them, to the tile's end (an edge tile too) on the axis before.
        {{2, 5, 12, 8}, {1, 5, 5, 8}, {10, 96}, {4, 35}},
        {{3, 4, 6}, {2, 4, 6}, {8, 9}, {5, 7}},
        {{2, 16, 12, 4}, {1, 16, 2, 4}, {32, 48}, {16, 30}},
        // A destination row drawn from more source tiles than are kept lent.
        {{2, 4, 12, 2}, {1, 4, 1, 2}, {8, 24}, {4, 24}},
        // Large enough to be shared out over the pool, staged off the stack.
        {{160, 500}, {33, 64}, {200, 400}, {64, 70}},
    };
    // The cases run alone and over a pool of four. The result must not depend on how the work is
    // shared out.
    for (size_t threads : {1, 4})
        for (const Case& c : cases)
            for (DType dt : kCopyTypes) {
                SCOPED_TRACE(std::string(dtypeName(dt)) + " threads " + std::to_string(threads));
                const uint32_t src = tensor(dt, c.src_shape, c.src_tile, ramp(product(c.src_shape)));
                const uint32_t dst = make(dt, c.dst_shape, c.dst_tile);
                ASSERT_TRUE(cpu::reshapeCopyScalar(alloc, store(), dst, src, pool(threads), threads));
                // Reading gives the elements packed in row-major order whatever the tiling, so a
                // correct reshape leaves the bytes identical. Comparing bytes also avoids any
                // conversion to float.
                EXPECT_EQ(readBytes(dst), readBytes(src));
            }
    // 0 1 2 3 4 5 → rows (0 1), (2 3), (4 5).
    const uint32_t src = tensor(DType::f32, {2, 3}, {1, 3}, {0, 1, 2, 3, 4, 5});
    // The destination is cut into two column tiles, holding 0 2 4 and 1 3 5, while the source
    // tiles hold 0 1 2 and 3 4 5. Consecutive elements therefore land in alternating tiles.
    const uint32_t dst = make(DType::f32, {3, 2}, {3, 1});
    ASSERT_TRUE(cpu::reshapeCopyScalar(alloc, store(), dst, src));
    EXPECT_EQ(read(dst), (std::vector<float>{0, 1, 2, 3, 4, 5}));
}

TEST_F(LayoutTest, ReshapeRefusals) {
    const uint32_t a = tensor(DType::f32, {2, 3}, {2, 3}, ramp(6));
    const uint32_t b = make(DType::f32, {6}, {6});
    const uint32_t c = make(DType::f32, {7}, {7});
    const uint32_t h = make(DType::f16, {6}, {6});
    // Both quantized tensors hold 64 elements of the same type, so neither the count nor a type
    // mismatch can be the reason for this refusal.
    const uint32_t q = make(DType::q8_0, {32, 2}, {32, 2});
    const uint32_t q2 = make(DType::q8_0, {64}, {64});
    EXPECT_EQ(errorOf(cpu::reshapeCopyScalar(alloc, store(), c, a)), Error::InvalidArgument);  // counts differ
    EXPECT_EQ(errorOf(cpu::reshapeCopyScalar(alloc, store(), h, a)), Error::InvalidArgument);  // types differ
    EXPECT_EQ(errorOf(cpu::reshapeCopyScalar(alloc, store(), q2, q)), Error::InvalidArgument);
    // The three refusals above are decided from the metadata alone, before a tile is borrowed.
    EXPECT_EQ(counting.lends(), 0);
    // A short tile in the single-copy case: refused, both tiles given back.
    counting.shortenTiles(b, 4);
    EXPECT_EQ(errorOf(cpu::reshapeCopyScalar(alloc, store(), b, a)), Error::InvalidArgument);
    // Source and destination are one tile each and both are borrowed before their sizes can be
    // compared, hence two lends.
    EXPECT_EQ(counting.lends(), 2);
    // The comparison relies on make() leaving a new tensor at zero. Any element copied before the
    // refusal would show.
    EXPECT_EQ(read(b), std::vector<float>(6, 0.0f));
}

TEST_F(LayoutTest, ReshapeOfNothingBorrowsNothing) {
    const uint32_t a = make(DType::f32, {4, 4}, {2, 2});
    const uint32_t b = make(DType::f32, {4}, {2});
    // After the type come the shape, the tile extents, the number of tiles per axis and the
    // row-major strides of that tile grid. Shape {0, 4} in tiles {2, 2} has 0 by 2 tiles, with
    // strides {2, 1}.
    counting.overrideMeta(a, DType::f32, {0, 4}, {2, 2}, {0, 2}, {2, 1});
    counting.overrideMeta(b, DType::f32, {0}, {2}, {0}, {1});
    // An empty reshape is a success, in contrast to the empty slice that SliceRefusals expects to
    // fail.
    ASSERT_TRUE(cpu::reshapeCopyScalar(alloc, store(), b, a));
    EXPECT_EQ(counting.lends(), 0);
}

TEST_F(LayoutTest, RetileEveryRankAndType) {
    // Source and destination tiles need not nest. In {5, 7} going from {2, 3} to {4, 2}, the
    // source has 3 x 3 tiles and the destination 2 x 4, so the last column moves from tile column
    // 2 to tile column 3.
    struct Case {
        Sizes shape, src_tile, dst_tile;
    } cases[] = {
        {{10}, {3}, {4}},
        {{5, 7}, {2, 3}, {4, 2}},
        {{5, 7}, {5, 7}, {1, 1}},
        {{3, 4, 5}, {2, 3, 2}, {3, 1, 4}},
        {{2, 3, 4, 5}, {1, 2, 3, 2}, {2, 3, 1, 5}},
        {{300, 300}, {64, 50}, {70, 128}},  // shared out over the pool
        // Every axis but the last cut alike: rows move straight between tiles.
        {{10}, {4}, {3}},
        {{70, 300}, {32, 64}, {32, 256}},  // edge tiles both ways, over the pool
        {{70, 300}, {32, 256}, {32, 64}},
        {{3, 5, 40}, {2, 2, 16}, {2, 2, 7}},
        {{3, 5, 40}, {2, 2, 8}, {2, 2, 16}},  // a source tile per item; the last tile half empty
    };
    for (size_t threads : {1, 4})
        for (const Case& c : cases)
            for (DType dt : kCopyTypes) {
                SCOPED_TRACE(std::string(dtypeName(dt)) + " rank " + std::to_string(c.shape.size()) + " threads " +
                             std::to_string(threads));
                const uint32_t src = tensor(dt, c.shape, c.src_tile, ramp(product(c.shape)));
                const uint32_t dst = make(dt, c.shape, c.dst_tile);
                ASSERT_TRUE(cpu::retileCopyScalar(alloc, store(), dst, src, pool(threads), threads));
                // The shape is unchanged, so equal packed bytes mean that each element kept its
                // coordinates.
                EXPECT_EQ(readBytes(dst), readBytes(src));
            }
}

// Both sides in several tiles: a large copy stages through a buffer, which
// may not be had; every borrowed tile is given back either way.
TEST_F(LayoutTest, CopyWithoutItsStagingBufferFailsCleanly) {
    // Both axes are cut differently on the two sides, 40 against 50 and 30 against 20. That rules
    // out the single-tile copy and the direct row copy, and leaves the path that needs the buffer.
    const uint32_t src = tensor(DType::f32, {96, 128}, {40, 30}, ramp(96 * 128));
    const uint32_t dst = make(DType::f32, {96, 128}, {50, 20});
    // The allocator is made to fail only once both tensors exist, so the request that fails is the
    // copy's own.
    alloc.failAfter(0);
    EXPECT_EQ(errorOf(cpu::retileCopyScalar(alloc, store(), dst, src)), Error::OutOfMemory);
    alloc.failAfter(-1);
    EXPECT_EQ(counting.outstanding(), 0);
    // The same operands copy correctly once memory can be had, so the failed attempt left nothing
    // behind that blocks a second one.
    ASSERT_TRUE(cpu::retileCopyScalar(alloc, store(), dst, src));
    EXPECT_EQ(readBytes(dst), readBytes(src));
}

TEST_F(LayoutTest, RetileRefusesMismatchedTensors) {
    const uint32_t a = tensor(DType::f32, {4, 6}, {2, 3}, ramp(24));
    // This shape and the one with the extra axis also hold 24 elements. A reshape goes by the
    // count, but a retile needs the same extents on the same axes.
    const uint32_t other_shape = make(DType::f32, {6, 4}, {2, 2});
    const uint32_t other_rank = make(DType::f32, {4, 6, 1}, {2, 3, 1});
    const uint32_t other_type = make(DType::i32, {4, 6}, {2, 2});
    const uint32_t q = make(DType::q8_0, {32, 2}, {32, 1});
    const uint32_t q2 = make(DType::q8_0, {32, 2}, {32, 2});
    const uint32_t r9a = make(DType::f32, {2}, {2});
    const uint32_t r9b = make(DType::f32, {2}, {2});
    // Nine axes are more than the copy takes. The tensors are made with one axis and redescribed,
    // both in the same way, so that the rank is the only thing to refuse.
    const Sizes ones(9, 1);
    counting.overrideMeta(r9a, DType::f32, ones, ones, ones, ones);
    counting.overrideMeta(r9b, DType::f32, ones, ones, ones, ones);
    // The pairs are destination first, then source, as in the call. The two quantized tensors
    // agree in shape and type and differ only in tiling, which a retile would otherwise accept.
    for (auto [dst, src] : {std::pair{other_shape, a}, {other_rank, a}, {other_type, a}, {q, q2}, {r9a, r9b}})
        EXPECT_EQ(errorOf(cpu::retileCopyScalar(alloc, store(), dst, src)), Error::InvalidArgument);
    EXPECT_EQ(counting.lends(), 0);
}

TEST_F(LayoutTest, TransposeEveryTiling) {
    struct Case {
        Sizes shape, src_tile, dst_tile;
    } cases[] = {{{3, 5}, {3, 5}, {5, 3}},   {{7, 4}, {2, 3}, {3, 3}},       {{1, 9}, {1, 4}, {2, 1}},
                 {{16, 16}, {5, 7}, {16, 2}}, {{40, 37}, {9, 37}, {32, 5}}, {{50, 70}, {50, 70}, {70, 50}}};
    for (const Case& c : cases)
        for (DType dt : kCopyTypes) {
            const std::vector<float> v = ramp(product(c.shape));
            const uint32_t src = tensor(dt, c.shape, c.src_tile, v);
            // The destination swaps the two extents, and its tile is given in destination axes:
            // {32, 5} cuts a 37 by 40 result.
            const uint32_t dst = make(dt, {c.shape[1], c.shape[0]}, c.dst_tile);
            ASSERT_TRUE(cpu::transpose2DCopyScalar(store(), dst, src));
            const std::vector<float> got = read(dst);
            // Here i is a destination row and j a destination column, so element (i, j) comes from
            // (j, i). For shape {3, 5}, destination (4, 1) is packed index 4 * 3 + 1 = 13 and
            // comes from 1 * 5 + 4 = 9.
            for (size_t i = 0; i < c.shape[1]; ++i)
                for (size_t j = 0; j < c.shape[0]; ++j)
                    EXPECT_EQ(got[i * c.shape[0] + j], v[j * c.shape[1] + i]) << dtypeName(dt);
        }
}

TEST_F(LayoutTest, TransposeChecksOperandsBeforeCopying) {
    const uint32_t src = tensor(DType::f32, {3, 4}, {2, 2}, ramp(12));
    const uint32_t not_mirror = make(DType::f32, {3, 4}, {2, 2});  // would read past src's rows
    // It has the right number of elements but a single axis, so a check of the count alone would
    // let it through.
    const uint32_t vec = make(DType::f32, {12}, {4});
    const uint32_t other_type = make(DType::f16, {4, 3}, {2, 2});
    // The extents of this pair mirror each other and the types match, which leaves the quantized
    // type itself as the reason.
    const uint32_t q = make(DType::q8_0, {32, 1}, {32, 1});
    const uint32_t q2 = make(DType::q8_0, {1, 32}, {1, 32}, 1);
    for (auto [dst, s] : {std::pair{not_mirror, src}, {vec, src}, {other_type, src}, {q, q2}})
        EXPECT_EQ(errorOf(cpu::transpose2DCopyScalar(store(), dst, s)), Error::InvalidArgument);
    EXPECT_EQ(counting.lends(), 0);
    EXPECT_EQ(read(not_mirror), std::vector<float>(12, 0.0f));

    // An empty destination extent: nothing to do, nothing borrowed.
    const uint32_t e_dst = make(DType::f32, {4, 3}, {2, 2});
    const uint32_t e_src = make(DType::f32, {3, 4}, {2, 2});
    // Shapes {0, 3} and {3, 0} still mirror each other. The operand checks pass, and it is the
    // empty extent that ends the copy early with success.
    counting.overrideMeta(e_dst, DType::f32, {0, 3}, {2, 2}, {0, 2}, {2, 1});
    counting.overrideMeta(e_src, DType::f32, {3, 0}, {2, 2}, {2, 0}, {0, 1});
    ASSERT_TRUE(cpu::transpose2DCopyScalar(store(), e_dst, e_src));
    EXPECT_EQ(counting.lends(), 0);
}

// Reference slice of packed `v` of `shape`: the box at `starts` of `dshape`.
std::vector<float> refSlice(const std::vector<float>& v, const Sizes& shape, const Sizes& starts, const Sizes& dshape) {
    // The first strides belong to the source and the second to the slice. The box must fit inside
    // the source and starts needs an entry for each axis, since neither is checked here.
    const Sizes st = stridesOf(shape), dst = stridesOf(dshape);
    std::vector<float> out(product(dshape));
    for (size_t i = 0; i < out.size(); ++i) {
        size_t off = 0;
        // Dividing by the stride and taking the remainder gives the coordinate of i on axis d,
        // which is then shifted by the start. With shape {6, 8}, starts {1, 2} and box {4, 5}, i =
        // 7 is (1, 2) in the box, (2, 4) in the source and offset 2 * 8 + 4 = 20.
        for (size_t d = 0; d < dshape.size(); ++d) off += (starts[d] + i / dst[d] % dshape[d]) * st[d];
        out[i] = v[off];
    }
    return out;
}

TEST_F(LayoutTest, SliceBlocksAndRuns) {
    // The starts are in elements and need not fall on a tile edge. In the last case the slice
    // takes elements 3 to 7 of a source in tiles of 4, so its first destination tile of two draws
    // on two source tiles.
    struct Case {
        Sizes shape, src_tile, starts, dshape, dst_tile;
    } cases[] = {
        {{6, 8}, {6, 8}, {2, 0}, {3, 8}, {3, 8}},           // whole rows, single tiles: one block per row
        {{6, 8}, {2, 8}, {1, 0}, {4, 8}, {3, 8}},           // whole rows, tiled rows
        {{6, 8}, {4, 3}, {1, 2}, {4, 5}, {3, 2}},           // column start: runs to tile edges
        {{4, 5, 6}, {2, 5, 6}, {1, 0, 0}, {2, 5, 6}, {1, 5, 6}},
        {{4, 5, 6}, {3, 2, 4}, {1, 2, 1}, {3, 3, 4}, {2, 2, 3}},
        {{2, 3, 4, 5}, {1, 2, 2, 5}, {1, 1, 2, 0}, {1, 2, 2, 5}, {1, 1, 2, 5}},
        {{9}, {4}, {3}, {5}, {2}},
    };
    for (const Case& c : cases)
        for (DType dt : kCopyTypes) {
            const std::vector<float> v = ramp(product(c.shape));
            const uint32_t src = tensor(dt, c.shape, c.src_tile, v);
            const uint32_t dst = make(dt, c.dshape, c.dst_tile);
            // The rank is passed apart from the tensors and has to agree with them. SliceRefusals
            // passes a 3 for tensors of two axes.
            ASSERT_TRUE(cpu::sliceNDCopyScalar(store(), dst, src, uint8_t(c.shape.size()), c.starts));
            EXPECT_EQ(read(dst), refSlice(v, c.shape, c.starts, c.dshape)) << dtypeName(dt);
        }
}

TEST_F(LayoutTest, SliceRefusals) {
    const uint32_t src = tensor(DType::f32, {6, 8}, {6, 8}, ramp(48));
    const uint32_t dst = make(DType::f32, {3, 8}, {3, 8});
    const uint32_t other_type = make(DType::i32, {3, 8}, {3, 8});
    const uint32_t empty = make(DType::f32, {3, 8}, {3, 8});
    counting.overrideMeta(empty, DType::f32, {0, 8}, {3, 8}, {0, 1}, {1, 1});
    // Three rows from row 4 would end at 7, past the 6 there are. The last of the three has one
    // entry for two axes.
    const Sizes ok_starts{2, 0}, past_end{4, 0}, short_starts{2};
    EXPECT_EQ(errorOf(cpu::sliceNDCopyScalar(store(), dst, src, 2, past_end)), Error::InvalidArgument);
    // A slice with an empty extent is an error here, although reshape and transpose treat an empty
    // destination as done.
    EXPECT_EQ(errorOf(cpu::sliceNDCopyScalar(store(), empty, src, 2, ok_starts)), Error::InvalidArgument);
    EXPECT_EQ(errorOf(cpu::sliceNDCopyScalar(store(), dst, src, 3, ok_starts)), Error::InvalidArgument);
    EXPECT_EQ(errorOf(cpu::sliceNDCopyScalar(store(), other_type, src, 2, ok_starts)), Error::InvalidArgument);
    EXPECT_EQ(errorOf(cpu::sliceNDCopyScalar(store(), dst, src, 2, short_starts)), Error::InvalidArgument);
    const uint32_t q = make(DType::q8_0, {32, 2}, {32, 2});
    const uint32_t q2 = make(DType::q8_0, {32, 4}, {32, 4});
    EXPECT_EQ(errorOf(cpu::sliceNDCopyScalar(store(), q, q2, 2, ok_starts)), Error::InvalidArgument);
    EXPECT_EQ(counting.lends(), 0);
    // A tile shorter than its extents is refused instead of read past.
    counting.shortenTiles(src, 8);
    // Rows 3 to 5 reach the very end of the source, so the box is within the shape and only the
    // shortened tile can stop the copy.
    EXPECT_EQ(errorOf(cpu::sliceNDCopyScalar(store(), dst, src, 2, Sizes{3, 0})), Error::InvalidArgument);
    // The same short source is now read by the path that copies runs up to tile edges. Columns 3
    // to 7 are a partial row, and the destination is cut into tiles of two.
    const uint32_t runs = make(DType::f32, {3, 5}, {2, 2});
    EXPECT_EQ(errorOf(cpu::sliceNDCopyScalar(store(), runs, src, 2, Sizes{3, 3})), Error::InvalidArgument);
}

// Reference concatenation of packed inputs along `axis`.
std::vector<float> refConcat(const std::vector<std::vector<float>>& ins, const std::vector<Sizes>& shapes,
                             size_t axis) {
    // The output takes its other extents from the first input, so the inputs must agree on them.
    // Only the extent along the axis is summed.
    Sizes out_shape = shapes[0];
    out_shape[axis] = 0;
    for (const Sizes& s : shapes) out_shape[axis] += s[axis];
    std::vector<float> out(product(out_shape));
    const Sizes ost = stridesOf(out_shape);
    // The running offset is where the current input begins along the axis, and it grows by that
    // input's extent once the input is placed.
    size_t offset = 0;
    for (size_t i = 0; i < ins.size(); ++i) {
        const Sizes st = stridesOf(shapes[i]);
        for (size_t e = 0; e < ins[i].size(); ++e) {
            size_t o = 0;
            for (size_t d = 0; d < out_shape.size(); ++d) {
                // The coordinate is taken in the input and moved by the offset on the joined axis
                // only. Joining {2, 3} and {2, 2} along axis 1, element 2 of the second input is
                // at (1, 0), moves to (1, 3) and lands at 1 * 5 + 3 = 8.
                size_t c = e / st[d] % shapes[i][d];
                if (d == axis) c += offset;
                o += c * ost[d];
            }
            out[o] = ins[i][e];
        }
        offset += shapes[i][axis];
    }
    return out;
}

TEST_F(LayoutTest, ConcatOneTileAndGeneral) {
    struct Case {
        size_t axis;
        std::vector<Sizes> shapes;
        Sizes in_tile_cap;  // each input tiled by min(cap, shape)
        Sizes out_tile;
    } cases[] = {
        {0, {{2, 3}, {4, 3}}, {8, 8}, {6, 3}},                      // one tile everywhere
        {1, {{2, 3, 4}, {2, 1, 4}, {2, 2, 4}}, {8, 8, 8}, {2, 6, 4}},  // one tile, middle axis
        {2, {{2, 3, 1}, {2, 3, 5}}, {8, 8, 8}, {2, 3, 6}},
        {0, {{3, 5}, {2, 5}, {4, 5}}, {2, 3}, {4, 2}},               // general, axis 0 (strided walks)
        {1, {{3, 2, 4}, {3, 5, 4}}, {2, 2, 3}, {2, 3, 2}},
        {2, {{3, 2, 5}, {3, 2, 2}, {3, 2, 7}}, {2, 1, 3}, {1, 2, 4}},  // last axis: contiguous runs
        {0, {{5}, {7}}, {3}, {4}},
    };
    for (const Case& c : cases)
        for (DType dt : kCopyTypes) {
            StepConcatScalar step;
            step.axis = c.axis;
            std::vector<std::vector<float>> ins;
            Sizes out_shape = c.shapes[0];
            out_shape[c.axis] = 0;
            for (size_t i = 0; i < c.shapes.size(); ++i) {
                const Sizes& s = c.shapes[i];
                Sizes tile(s.size());
                // The cap is cut down to the extent, so a cap of 8 gives each of the small inputs
                // a single tile.
                for (size_t d = 0; d < s.size(); ++d) tile[d] = std::min(c.in_tile_cap[d], s[d]);
                std::vector<float> v = ramp(product(s));
                // Without the added number the inputs would all start with the same ramp, and
                // swapping two of them could go unnoticed. At most 2 is added, so the largest
                // value is 52 and still fits an i8.
                for (float& x : v) x += float(i);
                ins.push_back(v);
                step.inputs[i] = tensor(dt, s, tile, v);
                // The output extent is summed while the inputs are made, so the output can only be
                // created after the loop.
                out_shape[c.axis] += s[c.axis];
            }
            step.input_count = uint8_t(c.shapes.size());
            step.out = make(dt, out_shape, c.out_tile);
            ASSERT_TRUE(cpu::concatScalar(step, store())) << dtypeName(dt) << " axis " << c.axis;
            EXPECT_EQ(read(step.out), refConcat(ins, c.shapes, c.axis)) << dtypeName(dt) << " axis " << c.axis;
        }
}

TEST_F(LayoutTest, ConcatSkipsEmptyInputAndRefusesBadSteps) {
    const uint32_t a = tensor(DType::f32, {2, 3}, {2, 3}, ramp(6));
    const uint32_t b = tensor(DType::f32, {2, 2}, {2, 2}, {7, 8, 9, 10});
    const uint32_t empty = make(DType::f32, {2, 1}, {2, 1});
    // The middle input has extent 0 along the axis and therefore 1 by 0 tiles. The others still
    // add up to the output, 3 + 0 + 2 = 5.
    counting.overrideMeta(empty, DType::f32, {2, 0}, {2, 1}, {1, 0}, {0, 1});
    const uint32_t out = make(DType::f32, {2, 5}, {2, 5});
    StepConcatScalar step;
    step.axis = 1;
    step.out = out;
    step.inputs[0] = a;
    step.inputs[1] = empty;
    step.inputs[2] = b;
    step.input_count = 3;
    ASSERT_TRUE(cpu::concatScalar(step, store()));
    const std::vector<float> r = ramp(6);
    // Each output row takes three elements from the first input and two from the last, so the
    // empty one between them must not shift anything.
    EXPECT_EQ(read(out), (std::vector<float>{r[0], r[1], r[2], 7, 8, r[3], r[4], r[5], 9, 10}));

    const uint32_t wrong_sum = make(DType::f32, {2, 6}, {2, 6});
    const uint32_t h = make(DType::f16, {2, 2}, {2, 2});
    const uint32_t q = make(DType::q8_0, {32, 2}, {32, 2});
    // Each case edits a copy of the working step, so faults do not add up. Lends are compared with
    // the count just before the call, because the successful concatenation above has already
    // borrowed tiles.
    auto bad = [&](const char* what, auto edit) {
        StepConcatScalar s = step;
        edit(s);
        const long lends = counting.lends();
        EXPECT_EQ(errorOf(cpu::concatScalar(s, store())), Error::InvalidArgument) << what;
        EXPECT_EQ(counting.lends(), lends) << what << ": refused before borrowing";
    };
    bad("extents do not add up", [&](StepConcatScalar& s) { s.out = wrong_sum; });
    bad("no inputs", [](StepConcatScalar& s) { s.input_count = 0; });
    bad("more inputs than the record holds", [](StepConcatScalar& s) { s.input_count = 17; });
    // The tensors have axes 0 and 1, so 2 is the first value out of range.
    bad("axis beyond the rank", [](StepConcatScalar& s) { s.axis = 2; });
    bad("element types differ", [&](StepConcatScalar& s) { s.inputs[2] = h; });
    // A single input that is also the output makes extents and types agree by construction, which
    // leaves the quantized type as the reason.
    bad("quantized output", [&](StepConcatScalar& s) {
        s.out = q;
        s.axis = 0;
        s.inputs[0] = q;
        s.input_count = 1;
    });

    // A short tile in the one-tile case is refused instead of read past.
    counting.shortenTiles(b, 4);
    // The second tensor takes the place of the empty one, and the extents still add up to 3 + 2 =
    // 5. The step would be valid but for the shortened tile.
    step.inputs[1] = b;
    step.input_count = 2;
    EXPECT_EQ(errorOf(cpu::concatScalar(step, store())), Error::InvalidArgument);
}

TEST_F(LayoutTest, FailedLendGivesEveryTileBack) {
    const std::vector<float> v = ramp(6 * 8);
    const uint32_t src = tensor(DType::f32, {6, 8}, {4, 3}, v);
    const uint32_t dst = make(DType::f32, {6, 8}, {3, 5});
    // This one cuts the first axis in fours like the source, so rows can move straight between
    // tiles. The tensor above cuts it in threes and cannot take that path.
    const uint32_t rows = make(DType::f32, {6, 8}, {4, 5});
    const uint32_t flat = make(DType::f32, {48}, {7});
    const uint32_t tr = make(DType::f32, {8, 6}, {3, 3});
    const uint32_t sl = make(DType::f32, {4, 5}, {3, 2});
    const uint32_t cat = make(DType::f32, {12, 8}, {5, 3});
    StepConcatScalar step;
    step.axis = 0;
    step.out = cat;
    step.inputs[0] = src;
    // The retile destination serves as the second input. Two inputs of 6 rows fill the 12 of the
    // output, and its contents do not matter because the concatenation is meant to fail.
    step.inputs[1] = dst;
    step.input_count = 2;
    const Sizes starts{1, 2};
    // Each copy is wrapped as a call without arguments so that one loop can put all of them
    // through the same failures.
    std::function<Status()> ops[] = {
        [&] { return cpu::reshapeCopyScalar(alloc, store(), flat, src); },
        [&] { return cpu::retileCopyScalar(alloc, store(), dst, src); },
        [&] { return cpu::retileCopyScalar(alloc, store(), rows, src); },
        [&] { return cpu::transpose2DCopyScalar(store(), tr, src); },
        [&] { return cpu::sliceNDCopyScalar(store(), sl, src, 2, starts); },
        [&] { return cpu::concatScalar(step, store()); },
    };
    for (auto& op : ops)
        for (long after : {0L, 1L, 3L}) {
            // Each destination has at least four tiles, the retiled ones 2 x 2, so a failure after
            // three lends still lands inside the copy. Setting it anew each round restarts the
            // count for the next call.
            counting.failLendAfter(after);
            EXPECT_EQ(errorOf(op()), Error::OutOfMemory);
            EXPECT_EQ(counting.outstanding(), 0);
        }
    // Lending is restored once the loops are done, so that the failure does not outlast the calls
    // it was meant for.
    counting.failLendAfter(-1);
}

}  // namespace
}  // namespace tazu::cpu_test
