/*
 * Checks the rotary position kernels, which rotate elements i and i + pairs of each row by an
 * angle of position times a per-pair frequency. A scalar oracle repeats the float steps so that
 * outputs can be compared bit for bit, and a separate double-precision test bounds the error of
 * those steps. The same rotation is run with angles computed on the fly and with angles that
 * sinCosTable prepared beforehand, and both must give equal bytes. The remaining tests cover
 * identity rotations, in-place use, refused arguments and an empty tile.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "backend/cpu/kernels/rope.h"
#include "kernels/row_test_util.h"

using namespace tazu;
using namespace tazu::k_lib::rope;
using namespace rowtest;

namespace {

// Memory from std::aligned_alloc has to be released with std::free; unique_ptr's default delete
// would be undefined behaviour.
struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};

const ErrCode kInvalidArg = code(Error::InvalidArgument);

// Extents of a tile, outermost first; th is the row length. Positions cover only tb x tl, so the
// tn rows under one (tb, tl) index share a position.
struct Tile {
    size_t tb, tl, tn, th;
    size_t count() const { return tb * tl * tn * th; }
};

// The stated per-row steps, element by element.
std::vector<float> ropeOracle(const std::vector<float>& x, const std::vector<int32_t>& pos, Tile t, size_t pairs,
                              size_t rope_pairs, float freq_step, float scale, bool half) {
    // Starting from a copy leaves every element that is not rotated equal to the input.
    std::vector<float> y = x;
    // bl flattens the two outer axes. In tile {2, 3, 2, 8}, index (1, 1) gives bl = 4, and its row
    // n = 1 starts at (4 * 2 + 1) * 8 = 72.
    for (size_t bl = 0; bl < t.tb * t.tl; ++bl) {
        const float p = float(pos[bl]);
        for (size_t n = 0; n < t.tn; ++n) {
            const size_t row = (bl * t.tn + n) * t.th;
            float f = scale;
            for (size_t i = 0; i < rope_pairs; ++i) {
                const float xl = x[row + i], xr = x[row + i + pairs];
                // The product is rounded to float before it is widened; multiplying in double
                // would give a slightly different angle and break the bit comparison.
                const double a = double(f * p);
                const float s = float(std::sin(a)), c = float(std::cos(a));
                float l = xl * c - xr * s, r = xl * s + xr * c;
                // Only the results are rounded to half; the angle, sine, cosine and products stay
                // in f32.
                if (half) {
                    l = roundHalf(l);
                    r = roundHalf(r);
                }
                y[row + i] = l;
                y[row + i + pairs] = r;
                // The frequency is a running float product, so its rounding error builds up from
                // pair to pair. Calling pow for each pair would not reproduce the same bits.
                f = f * freq_step;
            }
        }
    }
    return y;
}

// Input values, positions and packed views for one tile. The layouts handed to the kernels are
// made from pointers into xv and pv, so the case has to outlive the views built from it.
struct RopeCase {
    Tile t;
    View xv, pv;
    std::vector<float> x;
    std::vector<int32_t> pos;
    RopeCase(Tile tile, bool half, Rng& rng) : t(tile) {
        xv = packed({t.tb, t.tl, t.tn, t.th}, half ? 2 : 4);
        pv = packed({t.tb, t.tl}, 4);
        x = rng.vec(t.count(), -2, 2);
        if (half)
            for (float& v : x) v = roundHalf(v);
        // Positions run 3, 10, 17 and so on: distinct and nonzero, so a row rotated by another
        // row's position gives a different result.
        for (size_t i = 0; i < t.tb * t.tl; ++i) pos.push_back(int32_t(i * 7 + 3));
    }
};

TEST(Rope, MatchesStatedStepsBitForBit) {
    Rng rng;
    struct Case { Tile t; size_t pairs, rope_pairs; } cases[] = {
        {{2, 3, 2, 8}, 4, 2},   // D 8, two pairs: elements 0/4 and 1/5 rotate, 2, 3, 6, 7 copied
        {{1, 4, 3, 16}, 8, 8},  // every pair
        {{2, 2, 1, 9}, 4, 3},   // odd D: the last element is copied
        {{1, 1, 2, 64}, 32, 20},
        {{1, 2, 3, 160}, 80, 75},  // angles computed in chunks: the frequency carries across them
        {{2, 2, 2, 128}, 64, 64},  // whole 32-byte groups: streamed when asked
    };
    const float base = 10000.0f, scale = 1.0f;
    for (const Case& c : cases) {
        // For D = 8 this is 10000^(-1/4) = 0.1, so at position 3 the first two pairs turn by about
        // 3 and 0.3 radians.
        const float freq_step = float(std::pow(double(base), double(-2.0f / float(c.t.th))));
        // Streaming stores (f32, whole 32-byte groups) write the same values.
        for (int mode = 0; mode < 3; ++mode) {
            // Mode 0 is plain f32, mode 1 is f16 and mode 2 is f32 with streaming stores; f16 is
            // not run with streaming here.
            const bool half = mode == 1, stream = mode == 2;
            RopeCase s(c.t, half, rng);
            Bytes xb = half ? f16Bytes(s.x) : f32Bytes(s.x), pb = i32Bytes(s.pos), out(xb.len);
            const DType dt = half ? DType::f16 : DType::f32;
            auto run = half ? runTileF16 : runTileF32;
            // Streaming needs a 32-byte aligned output: the rows go to one, then to `out`.
            std::unique_ptr<uint8_t, FreeDeleter> aligned(
                static_cast<uint8_t*>(std::aligned_alloc(64, (xb.len + 63) / 64 * 64 + 64)));
            // The view keeps the length and layout of `out`, and streaming swaps only its pointer.
            // The data of a Bytes buffer starts one byte into its storage, so it cannot serve as
            // the aligned target.
            BufferViewMut ov = mview(out, s.xv, dt);
            if (stream) ov.bytes = aligned.get();
            ASSERT_EQ(run(ov, cview(xb, s.xv, dt), cview(pb, s.pv, DType::i32), c.pairs, c.rope_pairs, freq_step,
                          scale, stream),
                      kOk);
            // Copying back lets the checks below read `out` in every mode.
            if (stream) std::memcpy(out.data(), aligned.get(), xb.len);
            std::vector<float> want = ropeOracle(s.x, s.pos, c.t, c.pairs, c.rope_pairs, freq_step, scale, half);
            // Angles from a table of the tile's positions give the same bytes.
            const size_t table_len = c.t.tb * c.t.tl * c.rope_pairs;
            // The table needs one sine and one cosine per position and rotated pair, 2 * 3 * 2 =
            // 12 for the first case; tn does not enter, as those rows share a position. The spare
            // slot keeps both vectors from being empty.
            std::vector<float> sn(table_len + 1), cs(table_len + 1);
            ASSERT_EQ(sinCosTable(cview(pb, s.pv, DType::i32), c.rope_pairs, freq_step, scale, sn.data(), cs.data(),
                                  table_len),
                      kOk);
            Bytes out_table(xb.len);
            BufferViewMut tv = mview(out_table, s.xv, dt);
            if (stream) tv.bytes = aligned.get();
            auto run_table = half ? runTileTableF16 : runTileTableF32;
            ASSERT_EQ(run_table(tv, cview(xb, s.xv, dt), cview(pb, s.pv, DType::i32), c.pairs, c.rope_pairs,
                                sn.data(), cs.data(), stream),
                      kOk);
            if (stream) std::memcpy(out_table.data(), aligned.get(), xb.len);
            // `out` is compared with the oracle below, so equality here holds the table path to
            // the same values.
            ASSERT_EQ(std::memcmp(out_table.data(), out.data(), xb.len), 0) << "D=" << c.t.th;
            // A table one entry short is refused.
            if (table_len)
                EXPECT_EQ(sinCosTable(cview(pb, s.pv, DType::i32), c.rope_pairs, freq_step, scale, sn.data(),
                                      cs.data(), table_len - 1),
                          kInvalidArg);
            for (size_t i = 0; i < want.size(); ++i) {
                // The oracle has already rounded these values to half, so f2h recovers their exact
                // bit patterns without a second rounding.
                if (half) ASSERT_EQ(u16At(out, i), f2h(want[i])) << "D=" << c.t.th << " i=" << i;
                else ASSERT_EQ(bits(f32At(out, i)), bits(want[i])) << "D=" << c.t.th << " i=" << i;
            }
            // Unrotated elements are the input's own values.
            for (size_t row = 0; row < c.t.count(); row += c.t.th) {
                // Covers the left halves of the unrotated pairs; their partners at i + pairs are
                // covered by the oracle comparison above. With D = 9, pairs 4 and rope_pairs 3,
                // this loop checks element 3 and the next one element 8.
                for (size_t i = c.rope_pairs; i < c.pairs; ++i) {
                    const float got_l = half ? h2f(u16At(out, row + i)) : f32At(out, row + i);
                    EXPECT_EQ(got_l, s.x[row + i]);
                }
                // Elements past both halves exist only when D exceeds 2 * pairs.
                for (size_t i = 2 * c.pairs; i < c.t.th; ++i) {
                    const float got = half ? h2f(u16At(out, row + i)) : f32At(out, row + i);
                    EXPECT_EQ(got, s.x[row + i]);
                }
            }
        }
    }
}

// The oracle shares the kernel's float steps and so cannot show how accurate they are. Here each
// angle comes from a double pow, and the tolerance bounds the error of the running frequency
// product as well.
TEST(Rope, CloseToExactRotation) {
    Rng rng;
    Tile t{1, 3, 2, 32};
    RopeCase s(t, false, rng);
    Bytes xb = f32Bytes(s.x), pb = i32Bytes(s.pos), out(xb.len);
    const double base = 500.0, scale = 0.5;
    const float freq_step = float(std::pow(base, double(-2.0f / 32.0f)));
    ASSERT_EQ(runTileF32(mview(out, s.xv, DType::f32), cview(xb, s.xv, DType::f32), cview(pb, s.pv, DType::i32), 16,
                         16, freq_step, float(scale), false),
              kOk);
    // The literal bounds 3, 2, 32 and 16 repeat the tile's extents and pair count, so they have to
    // change together with the tile.
    for (size_t bl = 0; bl < 3; ++bl) {
        for (size_t n = 0; n < 2; ++n) {
            const size_t row = (bl * 2 + n) * 32;
            for (size_t i = 0; i < 16; ++i) {
                // Position 17 with scale 0.5 turns pair 0 by 8.5 radians; later pairs turn by
                // less.
                const double a = s.pos[bl] * scale * std::pow(base, -2.0 * double(i) / 32.0);
                const double l = s.x[row + i] * std::cos(a) - s.x[row + i + 16] * std::sin(a);
                const double r = s.x[row + i] * std::sin(a) + s.x[row + i + 16] * std::cos(a);
                EXPECT_NEAR(f32At(out, row + i), l, 2e-4) << bl << " " << i;
                EXPECT_NEAR(f32At(out, row + i + 16), r, 2e-4) << bl << " " << i;
            }
        }
    }
}

TEST(Rope, IdentityCasesAndInPlace) {
    Rng rng;
    Tile t{1, 2, 2, 8};
    RopeCase s(t, false, rng);
    Bytes xb = f32Bytes(s.x), out(xb.len);
    // Position 0 everywhere: sine 0, cosine 1.
    Bytes zeros = i32Bytes({0, 0});
    // A zero position makes the angle zero at any frequency, so l = xl * 1 - xr * 0 gives back the
    // input.
    ASSERT_EQ(runTileF32(mview(out, s.xv, DType::f32), cview(xb, s.xv, DType::f32), cview(zeros, s.pv, DType::i32), 4,
                         4, 0.5f, 1.0f, false),
              kOk);
    for (size_t i = 0; i < t.count(); ++i) EXPECT_EQ(f32At(out, i), s.x[i]);
    // No rotated pairs: a copy.
    Bytes pb = i32Bytes(s.pos), out2(xb.len);
    // The positions are nonzero here, so the copy follows from rope_pairs = 0 alone.
    ASSERT_EQ(runTileF32(mview(out2, s.xv, DType::f32), cview(xb, s.xv, DType::f32), cview(pb, s.pv, DType::i32), 4,
                         0, 0.5f, 1.0f, false),
              kOk);
    for (size_t i = 0; i < t.count(); ++i) EXPECT_EQ(f32At(out2, i), s.x[i]);
    // In place equals out of place.
    Bytes io = f32Bytes(s.x), ref(xb.len);
    // Rotating 3 of 4 pairs leaves elements 3 and 7 of each row untouched, so the in-place run
    // meets both rotated and copied elements.
    ASSERT_EQ(runTileF32(mview(ref, s.xv, DType::f32), cview(xb, s.xv, DType::f32), cview(pb, s.pv, DType::i32), 4, 3,
                         0.5f, 1.0f, false),
              kOk);
    // Source and destination are the same bytes, so both elements of a pair must be read before
    // either is overwritten.
    ASSERT_EQ(runTileF32(mview(io, s.xv, DType::f32), cview(io, s.xv, DType::f32), cview(pb, s.pv, DType::i32), 4, 3,
                         0.5f, 1.0f, false),
              kOk);
    for (size_t i = 0; i < t.count(); ++i) EXPECT_EQ(bits(f32At(io, i)), bits(f32At(ref, i)));
}

// Starts from one valid call, with 64 floats and 8 positions, and spoils its arguments case by
// case. All of the f32 calls share `out`, so one scan at the end shows whether any of them wrote.
TEST(Rope, RefusalsWriteNothing) {
    Rng rng;
    Tile t{2, 4, 1, 8};
    RopeCase s(t, false, rng);
    Bytes xb = f32Bytes(s.x), pb = i32Bytes(s.pos);
    View pos23 = packed({2, 3}, 4), pos_rank1 = packed({8}, 4), x_rank3 = packed({2, 4, 8}, 4);
    // 2^62 * 4 is 2^64, which wraps to 0 in 64 bits; an unchecked product would look like an empty
    // tile.
    View huge_pos = packed({size_t(1) << 62, 4}, 4), huge_x = packed({size_t(1) << 62, 4, 1, 8}, 4);
    View wide_x = packed({2, 4, 1, 9}, 4);  // names 72 values, the tile holds 64
    // 28 bytes is a whole number of i32 values, but only 7 of the 8 positions needed.
    Bytes pb_short(pb.len - 4);
    Bytes out(xb.len);
    const auto o = mview(out, s.xv, DType::f32);
    const auto x = cview(xb, s.xv, DType::f32);
    const auto p = cview(pb, s.pv, DType::i32);
    // Each altered view is a copy that still points at the same buffer; only its length or layout
    // differs.
    tazu::BufferViewMut o_odd = o;
    o_odd.len -= 2;
    tazu::BufferViewConst x_short = x;
    // 63 floats is still a whole count, so the element-size rule is met and the mismatch with the
    // output's 64 is what remains.
    x_short.len -= 4;
    tazu::BufferViewConst p_odd = p;
    p_odd.len -= 1;
    tazu::BufferViewMut o_huge = o;
    o_huge.layout = huge_x.layout();
    tazu::BufferViewMut o_wide = o;
    o_wide.layout = wide_x.layout();
    // The calls run while this array is being initialised, before any expectation is checked. In
    // the pair cases, 5 pairs need 10 elements of an 8-element row, and 2^63 pairs doubled wraps
    // to 0, which would slip past a plain comparison with the row length.
    struct Case { const char* what; ErrCode got; } cases[] = {
        {"out length not whole f32", runTileF32(o_odd, x, p, 4, 4, 0.5f, 1.0f, false)},
        {"positions length not whole i32", runTileF32(o, x, p_odd, 4, 4, 0.5f, 1.0f, false)},
        {"out and x differ", runTileF32(o, x_short, p, 4, 4, 0.5f, 1.0f, false)},
        {"positions [2,3] for tile [2,4,...]", runTileF32(o, x, cview(pb, pos23, DType::i32), 4, 4, 0.5f, 1.0f, false)},
        {"positions short", runTileF32(o, x, cview(pb_short, s.pv, DType::i32), 4, 4, 0.5f, 1.0f, false)},
        {"positions rank 1", runTileF32(o, x, cview(pb, pos_rank1, DType::i32), 4, 4, 0.5f, 1.0f, false)},
        {"tile rank 3", runTileF32(mview(out, x_rank3, DType::f32), x, p, 4, 4, 0.5f, 1.0f, false)},
        {"positions count overflows", runTileF32(o_huge, x, cview(pb, huge_pos, DType::i32), 4, 4, 0.5f, 1.0f, false)},
        {"tile shorter than its extents", runTileF32(o_wide, x, p, 4, 4, 0.5f, 1.0f, false)},
        {"pairs beyond the row", runTileF32(o, x, p, 5, 4, 0.5f, 1.0f, false)},
        {"rope_pairs above pairs_total", runTileF32(o, x, p, 4, 5, 0.5f, 1.0f, false)},
        {"pairs_total doubling overflows", runTileF32(o, x, p, uint64_t(1) << 63, 0, 0.5f, 1.0f, false)},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, kInvalidArg) << c.what;
    // 0xCD is the byte that Bytes fills its storage with, so any other value means a refused call
    // wrote.
    for (size_t i = 0; i < out.len; ++i) ASSERT_EQ(out.data()[i], 0xCD);
    // f16: a byte length that is not whole halves.
    Bytes xh = f16Bytes(s.x), oh(xh.len);
    View vh = packed({2, 4, 1, 8}, 2);
    // Output and input are shortened alike, to 127 bytes, so their lengths agree and the odd byte
    // count is what has to be refused.
    tazu::BufferViewMut oh_odd = mview(oh, vh, DType::f16);
    oh_odd.len -= 1;
    tazu::BufferViewConst xh_odd = cview(xh, vh, DType::f16);
    xh_odd.len -= 1;
    EXPECT_EQ(runTileF16(oh_odd, xh_odd, p, 4, 4, 0.5f, 1.0f, false), kInvalidArg);
    for (size_t i = 0; i < oh.len; ++i) ASSERT_EQ(oh.data()[i], 0xCD);
}

// The third extent is 0, so there are no rows to rotate although the eight positions are valid.
// This must count as success, not as an invalid argument.
TEST(Rope, ZeroExtentSucceedsWithoutWriting) {
    View x0 = packed({2, 4, 0, 8}, 4), p24 = packed({2, 4}, 4);
    Bytes xb(0), out(0), pb = i32Bytes(std::vector<int32_t>(8, 1));
    EXPECT_EQ(runTileF32(mview(out, x0, DType::f32), cview(xb, x0, DType::f32), cview(pb, p24, DType::i32), 4, 4, 0.5f,
                         1.0f, false),
              kOk);
    // A Bytes of length 0 still owns one storage byte, just before its data pointer, and that byte
    // must keep its fill.
    EXPECT_EQ(out.storage[0], 0xCD);
}

}  // namespace
