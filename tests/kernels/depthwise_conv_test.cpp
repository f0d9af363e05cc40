// Depthwise 1-D and 2-D convolution kernels of every build, reached through the
// kernel tables. Tasks are built the way the convolution executors build them
// (tensors cut into tiles), and the outputs are compared bit for bit with a
// scalar model of the stated tap order, whatever path the tiling selects.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "backend/cpu/kernels/depthwise_conv.h"
#include "tier_table_util.h"

namespace {

using tazu::DepthwiseConv1DTask;
using tazu::DepthwiseConv2DTask;
using tazu::DepthwiseConvConstValues;
using tazu::DepthwiseConvValues;
using tiertest::bits;
using tiertest::Rng;
using tiertest::sameBits;

// Rounds up so that a short last tile still counts: 37 channels in tiles of 20 make 2 tiles. A
// tile size of zero gives 0 instead of dividing, and an extent of 0 gives 0 as well, which is how
// a kernel with no taps ends up with no weight tiles.
size_t ceilDiv(size_t a, size_t b) { return b == 0 ? 0 : (a + b - 1) / b; }

// The fold as stated, one step at a time (extents of at least 2).
int64_t reflectSteps(int64_t i, uint64_t n) {
    while (uint64_t(i) >= n) i = i < 0 ? -i : int64_t(2 * n - 2) - i;
    return i;
}

// Input position of a tap under the task's padding, or -1 when skipped.
int64_t tapPos(int64_t pos, uint64_t n, bool reflect) {
    // Valid positions are non-negative, so -1 is free to mean that a zero-padded tap reads nothing
    // and must be left out of the sum.
    if (!reflect) return (pos < 0 || uint64_t(pos) >= n) ? -1 : pos;
    // Extents 0 and 1 are settled before the fold, because reflectSteps terminates only from
    // extent 2 upwards.
    if (n == 0) return -1;
    if (n == 1) return 0;
    return reflectSteps(pos, n);
}

// The padded input has to be at least as long as the dilated kernel, or the unsigned subtraction
// wraps. A kernel of size 0 counts as span 1, which keeps k - 1 from wrapping and gives the
// outputs a bias-only run needs. For input 41, k 5, stride 2, dilation 2 and pads 3 and 1, the
// span is 9 and the result (45 - 9) / 2 + 1 = 19.
size_t outExtent(size_t in, size_t k, size_t stride, size_t dil, size_t pad_a, size_t pad_b) {
    const size_t span = k == 0 ? 1 : dil * (k - 1) + 1;
    return (in + pad_a + pad_b - span) / stride + 1;
}

// ===========================================================================
// 1-D

struct Spec1 {
    const char* name;
    // The rows of kSpecs1 and the inline specs in the tests fill these fields by position, so a
    // field added or moved here shifts the meaning of every row.
    size_t n, l_in, c, k, stride, dil, pad_l, pad_r;
    bool reflect;
    // Tile sizes: input positions, channels, kernel taps and output positions per tile. The one
    // channel size tc cuts input, weights, bias and output alike, so a channel tile index means
    // the same channels in all of them.
    size_t x_tl, tc, w_tk, out_tl;
    bool bias;
    // Only a permission. The constructor sets the fast flag when the shape and tiling qualify too,
    // so clearing this sends a qualifying case down another path.
    bool allow_fast;
};

// Full tensors, their tiles and the task over them.
struct Run1 {
    Spec1 s;
    size_t l_out;
    std::vector<float> x, w, bias;
    // These own the tile data; the tile descriptors and outs hold raw pointers into the inner
    // vectors, so no inner vector may be resized after construction.
    std::vector<std::vector<float>> x_store, w_store, out_store;
    std::vector<DepthwiseConv1DTask::XTile> x_tiles;
    std::vector<DepthwiseConv1DTask::WTile> w_tiles;
    std::vector<uint64_t> out_l_mems;
    std::vector<DepthwiseConvValues> outs;
    std::vector<DepthwiseConvConstValues> biases;
    // Points into the vectors of this same object. A copied Run1 would carry a task that still
    // refers to the buffers of the object it was copied from, so each run is built in place.
    DepthwiseConv1DTask t{};
    size_t items = 0;

    // Draws the full tensors, cuts them into tiles, and then fills the task with pointers to those
    // tiles. The full tensors stay behind unchanged, so model() can compute the expected output
    // without going through any tiling.
    explicit Run1(const Spec1& spec, uint32_t seed = 1) : s(spec) {
        Rng rng(seed * 2654435761u + 1);
        l_out = outExtent(s.l_in, s.k, s.stride, s.dil, s.pad_l, s.pad_r);
        x = rng.vec(s.n * s.l_in * s.c, -2.0f, 2.0f);
        w = rng.vec(s.k * s.c, -1.0f, 1.0f);
        bias = rng.vec(s.c, -0.5f, 0.5f);
        const size_t x_ltc = ceilDiv(s.l_in, s.x_tl), ctc = ceilDiv(s.c, s.tc);
        const size_t w_ktc = ceilDiv(s.k, s.w_tk), out_ltc = ceilDiv(l_out, s.out_tl);
        // The last channel tile holds what is left: 37 channels in tiles of 20 give 20 and then
        // 17.
        auto cMem = [&](size_t cti) { return std::min(s.tc, s.c - cti * s.tc); };
        // The push order fixes the flat index of an input tile as (b * x_ltc + lt) * ctc + ct,
        // with the channel tile running fastest.
        for (size_t b = 0; b < s.n; ++b)
            for (size_t lt = 0; lt < x_ltc; ++lt)
                for (size_t ct = 0; ct < ctc; ++ct) {
                    const size_t lm = std::min(s.x_tl, s.l_in - lt * s.x_tl), cm = cMem(ct);
                    std::vector<float> v(lm * cm);
                    for (size_t l = 0; l < lm; ++l)
                        for (size_t c = 0; c < cm; ++c)
                            v[l * cm + c] = x[(b * s.l_in + lt * s.x_tl + l) * s.c + ct * s.tc + c];
                    x_store.push_back(std::move(v));
                    // Pointer and length are left empty here and filled in a later pass over the
                    // finished stores.
                    x_tiles.push_back({nullptr, 0, lm, cm, cm});
                }
        // Weight tiles are ordered the other way round from input tiles: the channel tile is the
        // outer index, so all kernel tiles of one channel tile lie next to each other at ct *
        // w_ktc + kt.
        for (size_t ct = 0; ct < ctc; ++ct)
            for (size_t kt = 0; kt < w_ktc; ++kt) {
                const size_t km = std::min(s.w_tk, s.k - kt * s.w_tk), cm = cMem(ct);
                std::vector<float> v(km * cm);
                for (size_t k = 0; k < km; ++k)
                    for (size_t c = 0; c < cm; ++c) v[k * cm + c] = w[(kt * s.w_tk + k) * s.c + ct * s.tc + c];
                w_store.push_back(std::move(v));
                w_tiles.push_back({nullptr, 0, km, cm});
            }
        // w_ktc stays 0 in this case; only the array length becomes 1.
        if (w_tiles.empty()) {  // k = 0: a placeholder tile nothing reads
            w_store.push_back(std::vector<float>(1));
            w_tiles.push_back({nullptr, 0, 0, 0});
        }
        // Row lengths are repeated for each batch and indexed by b * out_ltc + lt, while the
        // output stores have one more index for the channel tile.
        for (size_t b = 0; b < s.n; ++b)
            for (size_t lt = 0; lt < out_ltc; ++lt) {
                const size_t lm = std::min(s.out_tl, l_out - lt * s.out_tl);
                out_l_mems.push_back(lm);
                // The filler cannot be mistaken for a result: with inputs within 2, weights within
                // 1, bias within 0.5 and at most 7 taps, no output exceeds 14.5 in magnitude. A
                // tile the kernel leaves out therefore shows up in the comparison.
                for (size_t ct = 0; ct < ctc; ++ct) out_store.push_back(std::vector<float>(lm * cMem(ct), -99.0f));
            }
        for (size_t i = 0; i < x_tiles.size(); ++i) x_tiles[i].vals = x_store[i].data(), x_tiles[i].len = x_store[i].size();
        for (size_t i = 0; i < w_tiles.size(); ++i) w_tiles[i].vals = w_store[i].data(), w_tiles[i].len = w_store[i].size();
        for (auto& o : out_store) outs.push_back({o.data(), o.size()});
        // Each slice points into the full bias at its first channel. Without bias the list stays
        // empty, and the task gets a null pointer with length 0.
        if (s.bias)
            for (size_t ct = 0; ct < ctc; ++ct) biases.push_back({bias.data() + ct * s.tc, cMem(ct)});

        // The right padding is not part of the task. It has already had its whole effect in l_out,
        // and taps beyond the input are recognised from l_in.
        t.p = {s.stride, s.dil, s.pad_l, s.reflect};
        t.batch = s.n;
        t.l_in = s.l_in;
        t.l_out = l_out;
        t.c = s.c;
        t.k = s.k;
        t.out_ltc = out_ltc;
        t.out_ctc = ctc;
        t.out_tl = s.out_tl;
        t.out_tc = s.tc;
        t.out_l_mems = out_l_mems.data();
        t.out_l_mems_len = out_l_mems.size();
        t.x_ltc = x_ltc;
        t.x_ctc = ctc;
        t.x_tl = s.x_tl;
        t.x_tiles = x_tiles.data();
        t.x_tiles_len = x_tiles.size();
        t.w_tiles = w_tiles.data();
        t.w_tiles_len = w_tiles.size();
        t.w_ktc = w_ktc;
        t.w_tk = s.w_tk;
        t.out_tiles_all = outs.data();
        t.out_tiles_all_len = outs.size();
        t.bias_slices = biases.empty() ? nullptr : biases.data();
        t.bias_slices_len = biases.size();
        // The fast path needs unit stride and dilation, zero padding, and the whole input and the
        // whole kernel in one tile each. The case fast_k3 has 37 positions in a tile of 64 and
        // qualifies, while tiles_stride_dil allows it but fails on stride, dilation and tiling.
        t.fast_stride1_dil1 = s.allow_fast && s.stride == 1 && s.dil == 1 && !s.reflect && x_ltc == 1 && w_ktc == 1;
        // One item is one output tile: a batch entry, a length tile and a channel tile.
        items = s.n * out_ltc * ctc;
    }

    // out[b, lo, ch]: a sum from zero over the taps in order, then the bias.
    float model(size_t b, size_t lo, size_t ch) const {
        // Float addition is not associative, so the taps have to be added in this order for a
        // bitwise comparison. Starting from positive zero matters as well: a lone product of -0.0
        // then ends as +0.0, which has different bits.
        float acc = 0.0f;
        for (size_t kk = 0; kk < s.k; ++kk) {
            // The unsigned sum is converted before the padding is taken off in signed arithmetic,
            // so a tap left of the input comes out negative instead of wrapping.
            const int64_t pos = tapPos(int64_t(lo * s.stride + kk * s.dil) - int64_t(s.pad_l), s.l_in, s.reflect);
            if (pos < 0) continue;
            acc = acc + x[(b * s.l_in + size_t(pos)) * s.c + ch] * w[kk * s.c + ch];
        }
        // The bias flag is tested first because biasLen() indexes biases, which is empty when
        // there is no bias.
        if (s.bias && ch < biasLen(ch)) acc = acc + bias[ch];
        return acc;
    }
    // Channels of ch's tile covered by its bias slice, as an absolute bound.
    size_t biasLen(size_t ch) const {
        // With tiles of 3 channels and the first slice cut to length 2, the bound for channels 0
        // to 2 is 2, so channel 2 gets no bias.
        const size_t ct = ch / s.tc;
        return ct * s.tc + biases[ct].len;
    }
    std::vector<float> want() const {
        // Uses the same batch, length, channel layout as got(), so the two vectors can be compared
        // element by element.
        std::vector<float> out(s.n * l_out * s.c);
        for (size_t b = 0; b < s.n; ++b)
            for (size_t lo = 0; lo < l_out; ++lo)
                for (size_t ch = 0; ch < s.c; ++ch) out[(b * l_out + lo) * s.c + ch] = model(b, lo, ch);
        return out;
    }
    std::vector<float> got() const {
        std::vector<float> out(s.n * l_out * s.c);
        const size_t ctc = t.out_ctc;
        for (size_t b = 0; b < s.n; ++b)
            for (size_t lt = 0; lt < t.out_ltc; ++lt)
                for (size_t ct = 0; ct < ctc; ++ct) {
                    const auto& o = out_store[(b * t.out_ltc + lt) * ctc + ct];
                    // The store size divided by the row count gives back the channel count of the
                    // tile. A test may have set the row count to 0; the maximum avoids dividing by
                    // it, and the loop below then copies nothing, leaving zeros in the result.
                    const size_t lm = out_l_mems[b * t.out_ltc + lt], cm = o.size() / std::max<size_t>(lm, 1);
                    for (size_t l = 0; l < lm; ++l)
                        for (size_t c = 0; c < cm; ++c)
                            out[(b * l_out + lt * s.out_tl + l) * s.c + ct * s.tc + c] = o[l * cm + c];
                }
        return out;
    }
    // Refills in place, so the pointers held by outs and the task stay valid. Without it a second
    // run that wrote nothing would still pass on the results of the first.
    void reset() {
        for (auto& o : out_store) std::fill(o.begin(), o.end(), -99.0f);
    }
};

// Channel counts 37 and 45 leave tails after whole vectors of 4, 8 and 16.
const Spec1 kSpecs1[] = {
    // name                n  l_in  c  k  s  d  pl pr refl   x_tl tc w_tk out_tl bias fast
    {"fast_k3",            2, 37, 37, 3, 1, 1, 1, 1, false, 64, 20, 3, 16, true, true},
    {"fast_k3_forced_gen", 2, 37, 37, 3, 1, 1, 1, 1, false, 64, 20, 3, 16, true, false},
    {"fast_k5",            1, 29, 45, 5, 1, 1, 2, 2, false, 29, 45, 5, 7, false, true},
    {"fast_k1_no_pad",     3, 10, 16, 1, 1, 1, 0, 0, false, 10, 16, 1, 4, true, true},
    {"tiles_stride_dil",   2, 41, 37, 5, 2, 2, 3, 1, false, 7, 12, 2, 5, true, true},
    {"reflect_k3",         2, 19, 20, 3, 1, 1, 2, 2, true, 5, 9, 2, 6, true, true},
    {"reflect_wide_pad",   1, 4, 9, 3, 1, 1, 5, 5, true, 3, 9, 3, 4, false, true},
    {"reflect_dilated",    1, 12, 17, 4, 3, 2, 4, 4, true, 5, 17, 3, 3, true, true},
    {"few_channels",       2, 11, 3, 3, 1, 1, 1, 1, false, 11, 3, 3, 4, true, true},
    {"k0_bias_only",       1, 6, 10, 0, 1, 1, 0, 0, false, 6, 10, 1, 4, true, true},
    {"k0_no_bias",         1, 6, 10, 0, 1, 1, 1, 0, false, 3, 10, 1, 4, false, true},
    // Reflect padding over one position: every tap reads position 0.
    {"reflect_extent1",    2, 1, 9, 3, 1, 1, 2, 2, true, 1, 9, 3, 2, true, true},
    {"reflect_extent1_k5", 1, 1, 20, 5, 1, 1, 4, 0, true, 1, 20, 2, 8, false, true},
};

std::string specName1(const Spec1& s) { return s.name; }

using DepthwiseConv1DTest = tiertest::TierTest;

// Each case runs twice, once as a single range over all items and once item by item, and both
// results must match model() bit for bit.
TEST_P(DepthwiseConv1DTest, EveryPathMatchesTheTapOrder) {
    const auto& k = table().conv1d;
    for (const Spec1& s : kSpecs1) {
        SCOPED_TRACE(specName1(s));
        Run1 r(s);
        k.run_item_range(&r.t, 0, r.items);
        EXPECT_TRUE(sameBits(r.got(), r.want()));
        // One item per call in another order, and an end past the item
        // count, give the same outputs.
        r.reset();
        // Counts down from items + 2, so the first three calls lie wholly past the last item and
        // must leave the output alone. The last argument cycles through 0, 1 and 2 and must not
        // affect the result.
        for (size_t i = r.items + 3; i-- > 0;) k.run_items(&r.t, i, i + 1, i % 3);
        EXPECT_TRUE(sameBits(r.got(), r.want()));
    }
}

// The expected values are written out by hand from the drawn input and weights, so they check the
// kernel without relying on model() or tapPos().
TEST_P(DepthwiseConv1DTest, DocumentedTapPositions) {
    const auto& k = table().conv1d;
    {   // Zero padding, pad 1: out0 = x0·w1 + x1·w2, out4 = x3·w0 + x4·w1.
        Run1 r({"zero_pad", 1, 5, 1, 3, 1, 1, 1, 1, false, 5, 1, 3, 5, false, true});
        k.run_item_range(&r.t, 0, r.items);
        const auto& x = r.x;
        const auto& w = r.w;
        std::vector<float> got = r.got();
        // Tap 0 of the first output falls on position -1 and drops out, so the sum begins with the
        // second weight. The leading 0.0f reproduces the zero start of the sum, which decides the
        // sign of a zero result.
        EXPECT_EQ(bits(got[0]), bits((0.0f + x[0] * w[1]) + x[1] * w[2]));
        // Output 4 is the mirror case: its last tap falls on position 5, just past the input.
        EXPECT_EQ(bits(got[4]), bits((0.0f + x[3] * w[0]) + x[4] * w[1]));
    }
    {   // Reflect, l_in 4, pad 2: out0 reads 2, 1, 0; with pad 5: 1, 2, 3.
        for (size_t pad : {2u, 5u}) {
            Run1 r({"reflect", 1, 4, 1, 3, 1, 1, pad, 0, true, 4, 1, 3, 4, false, true});
            k.run_item_range(&r.t, 0, r.items);
            const auto& x = r.x;
            const auto& w = r.w;
            // Pad 5 puts the first taps at -5, -4 and -3. With extent 4 they fold to 5 and then 1,
            // to 4 and then 2, and straight to 3, so the first one needs two reflections.
            const size_t a = pad == 2 ? 2 : 1, b = pad == 2 ? 1 : 2, c = pad == 2 ? 0 : 3;
            EXPECT_EQ(bits(r.got()[0]), bits(((0.0f + x[a] * w[0]) + x[b] * w[1]) + x[c] * w[2])) << pad;
        }
    }
    {   // Stride 2, dilation 2, pad 1: out lo reads 2lo-1, 2lo+1, 2lo+3.
        Run1 r({"strided", 1, 8, 1, 3, 2, 2, 1, 0, false, 8, 1, 3, 4, false, true});
        k.run_item_range(&r.t, 0, r.items);
        const auto& x = r.x;
        const auto& w = r.w;
        std::vector<float> got = r.got();
        // The dilated span is 5, so the output length is (8 + 1 - 5) / 2 + 1 = 3. The check stops
        // the test before got[2] is read from a shorter vector.
        ASSERT_EQ(r.l_out, 3u);
        EXPECT_EQ(bits(got[0]), bits((0.0f + x[1] * w[1]) + x[3] * w[2]));
        EXPECT_EQ(bits(got[1]), bits(((0.0f + x[1] * w[0]) + x[3] * w[1]) + x[5] * w[2]));
        EXPECT_EQ(bits(got[2]), bits(((0.0f + x[3] * w[0]) + x[5] * w[1]) + x[7] * w[2]));
    }
}

TEST_P(DepthwiseConv1DTest, SkipsEmptyTilesAndHonoursBiasLength) {
    const auto& k = table().conv1d;
    // A tile row marked with no valid positions is left untouched.
    Run1 r({"rows", 2, 20, 5, 3, 1, 1, 1, 1, false, 20, 5, 3, 8, true, true});
    // The task points at this vector, so the kernel sees the change. Entry 1 is the second length
    // tile of batch 0, positions 8 to 15, and with a single channel tile it is also entry 1 of
    // out_store.
    r.out_l_mems[1] = 0;
    k.run_item_range(&r.t, 0, r.items);
    for (float v : r.out_store[1]) EXPECT_EQ(v, -99.0f);
    // A kernel that did nothing at all would pass the loop above, so a neighbouring tile must have
    // been written.
    EXPECT_NE(r.out_store[0][0], -99.0f);
    // With no output tiles there are no items: an end past the count does
    // nothing (no division by the zero tile count).
    r.reset();
    // Only the task is changed. The stores keep their real shape and are read directly below,
    // since got() takes its tile count from the task and would copy nothing.
    r.t.out_ctc = 0;
    k.run_item_range(&r.t, 0, 5);
    for (const auto& o : r.out_store)
        for (float v : o) ASSERT_EQ(v, -99.0f);
    // A single channel adds its bias only below the slice's length.
    Run1 b({"bias", 1, 9, 3, 3, 1, 1, 1, 1, false, 9, 3, 3, 9, true, false});
    // Both the kernel and biasLen() read this entry, so the expected values follow the shortened
    // slice: channels 0 and 1 get their bias and channel 2 does not.
    b.biases[0].len = 2;
    k.run_item_range(&b.t, 0, b.items);
    EXPECT_TRUE(sameBits(b.got(), b.want()));
    EXPECT_EQ(bits(b.got()[2]), bits(b.model(0, 0, 2)));
}

// Checks against a plain loop in double precision that shares nothing with model(), which would
// otherwise be the only judge of most cases.
TEST_P(DepthwiseConv1DTest, LargeConvolutionMatchesDoubleReference) {
    const auto& k = table().conv1d;
    // Dilation 2 rules out the fast path, and the tile sizes split the input into 4 length tiles,
    // the kernel into 2 and the channels into 2. The span of 13 with 6 padding on both sides keeps
    // the length at 400.
    Run1 r({"large", 2, 400, 96, 7, 1, 2, 6, 6, false, 128, 48, 4, 50, true, true});
    k.run_item_range(&r.t, 0, r.items);
    std::vector<float> got = r.got();
    for (size_t b = 0; b < 2; ++b)
        for (size_t lo = 0; lo < r.l_out; ++lo)
            for (size_t ch = 0; ch < 96; ++ch) {
                // Adding the bias first differs from the kernel's order, which is why the
                // comparison below allows a tolerance instead of asking for equal bits.
                double want = r.bias[ch];
                for (size_t kk = 0; kk < 7; ++kk) {
                    int64_t pos = int64_t(lo + 2 * kk) - 6;
                    if (pos < 0 || pos >= 400) continue;
                    want += double(r.x[(b * 400 + pos) * 96 + ch]) * r.w[kk * 96 + ch];
                }
                ASSERT_NEAR(got[(b * r.l_out + lo) * 96 + ch], want, 1e-5) << b << " " << lo << " " << ch;
            }
}

// ===========================================================================
// 2-D

struct Spec2 {
    const char* name;
    size_t n, h_in, w_in, c, kh, kw, sh, sw, dh, dw, pt, pb, pl, pr;
    bool reflect;
    // Input, weight and output tiles are cut independently in height and width; tc again applies
    // to all of them.
    size_t x_th, x_tw, tc, w_tkh, w_tkw, out_th, out_tw;
    // The two permissions act separately: with both cleared, even a case that fits the fast path
    // has to go through the general one.
    bool bias, allow_fast, allow_maps;
};

// The three ways through the 2-D kernel that the flags of a task can ask for. Run2::path() returns
// one, so a test can confirm that its tiling selects the intended path.
enum class Path2 { fast, maps, general };

// The 2-D counterpart of Run1: it owns the full tensors, their tiles, the index maps and the task
// pointing into them, so it must not be copied and its buffers must not be resized.
struct Run2 {
    Spec2 s;
    size_t h_out, w_out;
    std::vector<float> x, w, bias;
    std::vector<std::vector<float>> x_store, w_store, out_store;
    std::vector<DepthwiseConv2DTask::XTile> x_tiles;
    std::vector<DepthwiseConv2DTask::WTile> w_tiles;
    std::vector<uint64_t> out_h_mems, out_w_mems;
    std::vector<DepthwiseConvValues> outs;
    std::vector<DepthwiseConvConstValues> biases;
    // Lookup tables from an input row or column to its tile and to the position within that tile.
    // They are filled only for the map path, and the entries are 16 bits wide, so every index must
    // fit in that.
    std::vector<uint16_t> ih_xhti, ih_ihl, iw_xwti, iw_iwl;
    DepthwiseConv2DTask t{};
    size_t items = 0;

    explicit Run2(const Spec2& spec, uint32_t seed = 7) : s(spec) {
        Rng rng(seed * 2654435761u + 1);
        h_out = outExtent(s.h_in, s.kh, s.sh, s.dh, s.pt, s.pb);
        w_out = outExtent(s.w_in, s.kw, s.sw, s.dw, s.pl, s.pr);
        x = rng.vec(s.n * s.h_in * s.w_in * s.c, -2.0f, 2.0f);
        w = rng.vec(s.kh * s.kw * s.c, -1.0f, 1.0f);
        bias = rng.vec(s.c, -0.5f, 0.5f);
        const size_t x_htc = ceilDiv(s.h_in, s.x_th), x_wtc = ceilDiv(s.w_in, s.x_tw), ctc = ceilDiv(s.c, s.tc);
        const size_t w_khtc = ceilDiv(s.kh, s.w_tkh), w_kwtc = ceilDiv(s.kw, s.w_tkw);
        const size_t out_htc = ceilDiv(h_out, s.out_th), out_wtc = ceilDiv(w_out, s.out_tw);
        auto cMem = [&](size_t cti) { return std::min(s.tc, s.c - cti * s.tc); };
        // The flat index of an input tile is ((b * x_htc + ht) * x_wtc + wt) * ctc + ct.
        for (size_t b = 0; b < s.n; ++b)
            for (size_t ht = 0; ht < x_htc; ++ht)
                for (size_t wt = 0; wt < x_wtc; ++wt)
                    for (size_t ct = 0; ct < ctc; ++ct) {
                        const size_t hm = std::min(s.x_th, s.h_in - ht * s.x_th);
                        const size_t wm = std::min(s.x_tw, s.w_in - wt * s.x_tw), cm = cMem(ct);
                        std::vector<float> v(hm * wm * cm);
                        for (size_t h = 0; h < hm; ++h)
                            for (size_t ww = 0; ww < wm; ++ww)
                                for (size_t c = 0; c < cm; ++c)
                                    v[(h * wm + ww) * cm + c] =
                                        x[((b * s.h_in + ht * s.x_th + h) * s.w_in + wt * s.x_tw + ww) * s.c + ct * s.tc + c];
                        x_store.push_back(std::move(v));
                        // The last value is the distance in floats between rows of this tile. It
                        // shrinks with the tile: 11 columns in tiles of 5 leave a last tile of one
                        // column, whose rows are just cm floats apart.
                        x_tiles.push_back({nullptr, 0, hm, wm, cm, wm * cm});
                    }
        // As in 1-D, the channel tile is the outermost index of the weight tiles, followed by
        // kernel row tile and kernel column tile.
        for (size_t ct = 0; ct < ctc; ++ct)
            for (size_t kht = 0; kht < w_khtc; ++kht)
                for (size_t kwt = 0; kwt < w_kwtc; ++kwt) {
                    const size_t hm = std::min(s.w_tkh, s.kh - kht * s.w_tkh);
                    const size_t wm = std::min(s.w_tkw, s.kw - kwt * s.w_tkw), cm = cMem(ct);
                    std::vector<float> v(hm * wm * cm);
                    for (size_t h = 0; h < hm; ++h)
                        for (size_t ww = 0; ww < wm; ++ww)
                            for (size_t c = 0; c < cm; ++c)
                                v[(h * wm + ww) * cm + c] =
                                    w[((kht * s.w_tkh + h) * s.kw + kwt * s.w_tkw + ww) * s.c + ct * s.tc + c];
                    w_store.push_back(std::move(v));
                    w_tiles.push_back({nullptr, 0, hm, wm, cm, wm * cm});
                }
        if (w_tiles.empty()) {  // k_h or k_w = 0: a placeholder nothing reads
            w_store.push_back(std::vector<float>(1));
            w_tiles.push_back({nullptr, 0, 0, 0, 0, 0});
        }
        // Heights and widths are stored once per spatial tile, and the stores once per spatial
        // tile and channel tile. got() relies on that difference when it indexes them.
        for (size_t b = 0; b < s.n; ++b)
            for (size_t ht = 0; ht < out_htc; ++ht)
                for (size_t wt = 0; wt < out_wtc; ++wt) {
                    const size_t hm = std::min(s.out_th, h_out - ht * s.out_th);
                    const size_t wm = std::min(s.out_tw, w_out - wt * s.out_tw);
                    out_h_mems.push_back(hm);
                    out_w_mems.push_back(wm);
                    for (size_t ct = 0; ct < ctc; ++ct) out_store.push_back(std::vector<float>(hm * wm * cMem(ct), -99.0f));
                }
        for (size_t i = 0; i < x_tiles.size(); ++i) x_tiles[i].vals = x_store[i].data(), x_tiles[i].len = x_store[i].size();
        for (size_t i = 0; i < w_tiles.size(); ++i) w_tiles[i].vals = w_store[i].data(), w_tiles[i].len = w_store[i].size();
        for (auto& o : out_store) outs.push_back({o.data(), o.size()});
        if (s.bias)
            for (size_t ct = 0; ct < ctc; ++ct) biases.push_back({bias.data() + ct * s.tc, cMem(ct)});

        // Shared by both shortcuts: either one needs unit strides and dilations and zero padding,
        // so a reflect or strided case goes the general way whatever it allows.
        const bool unit = s.sh == 1 && s.sw == 1 && s.dh == 1 && s.dw == 1 && !s.reflect;
        t.batch = s.n;
        t.h_in = s.h_in;
        t.w_in = s.w_in;
        t.h_out = h_out;
        t.w_out = w_out;
        t.c = s.c;
        t.k_h = s.kh;
        t.k_w = s.kw;
        t.out_htc = out_htc;
        t.out_wtc = out_wtc;
        t.out_ctc = ctc;
        t.out_th = s.out_th;
        t.out_tw = s.out_tw;
        t.out_tc = s.tc;
        t.out_h_mems = out_h_mems.data();
        t.out_h_mems_len = out_h_mems.size();
        t.out_w_mems = out_w_mems.data();
        t.out_w_mems_len = out_w_mems.size();
        t.out_tiles_all = outs.data();
        t.out_tiles_all_len = outs.size();
        t.x_htc = x_htc;
        t.x_wtc = x_wtc;
        t.x_ctc = ctc;
        t.x_th = s.x_th;
        t.x_tw = s.x_tw;
        t.x_tiles = x_tiles.data();
        t.x_tiles_len = x_tiles.size();
        t.w_tiles = w_tiles.data();
        t.w_tiles_len = w_tiles.size();
        t.w_khtc = w_khtc;
        t.w_kwtc = w_kwtc;
        t.w_tkh = s.w_tkh;
        t.w_tkw = s.w_tkw;
        t.p = {s.sh, s.sw, s.dh, s.dw, s.pt, s.pl, s.reflect};
        t.bias_slices = biases.empty() ? nullptr : biases.data();
        t.bias_slices_len = biases.size();
        t.fast_stride1_dil1 = s.allow_fast && unit && x_htc == 1 && x_wtc == 1 && w_khtc == 1 && w_kwtc == 1;
        // Unlike the fast flag, this one puts no condition on the tiling. Both can be set at once
        // for an untiled input, and path() then counts the run as fast.
        t.use_stride1_maps = s.allow_maps && unit;
        if (t.use_stride1_maps) {
            // With tiles of 4 rows, input row 6 maps to tile 1 and row 2 within it.
            for (size_t i = 0; i < s.h_in; ++i) {
                ih_xhti.push_back(uint16_t(i / s.x_th));
                ih_ihl.push_back(uint16_t(i % s.x_th));
            }
            for (size_t i = 0; i < s.w_in; ++i) {
                iw_xwti.push_back(uint16_t(i / s.x_tw));
                iw_iwl.push_back(uint16_t(i % s.x_tw));
            }
            // Taken only after the tables are complete, because push_back may move their storage.
            // On the other paths these pointers keep the null value from the task's
            // initialisation.
            t.ih_to_xhti = ih_xhti.data();
            t.ih_to_xhti_len = ih_xhti.size();
            t.ih_to_ihl = ih_ihl.data();
            t.ih_to_ihl_len = ih_ihl.size();
            t.iw_to_xwti = iw_xwti.data();
            t.iw_to_xwti_len = iw_xwti.size();
            t.iw_to_iwl = iw_iwl.data();
            t.iw_to_iwl_len = iw_iwl.size();
        }
        items = s.n * out_htc * out_wtc * ctc;
    }

    // Derived from the flags the constructor set, with fast before maps; it does not observe what
    // the kernel actually ran.
    Path2 path() const {
        return t.fast_stride1_dil1 ? Path2::fast : t.use_stride1_maps ? Path2::maps : Path2::general;
    }

    // Taps are added row by row and, within a row, column by column. A kernel row that falls
    // outside the input is skipped with all its columns.
    float model(size_t b, size_t oh, size_t ow, size_t ch) const {
        float acc = 0.0f;
        for (size_t kh = 0; kh < s.kh; ++kh) {
            const int64_t ih = tapPos(int64_t(oh * s.sh + kh * s.dh) - int64_t(s.pt), s.h_in, s.reflect);
            if (ih < 0) continue;
            for (size_t kw = 0; kw < s.kw; ++kw) {
                const int64_t iw = tapPos(int64_t(ow * s.sw + kw * s.dw) - int64_t(s.pl), s.w_in, s.reflect);
                if (iw < 0) continue;
                acc = acc + x[((b * s.h_in + size_t(ih)) * s.w_in + size_t(iw)) * s.c + ch] *
                                w[(kh * s.kw + kw) * s.c + ch];
            }
        }
        // Every channel gets its bias here. The length of a bias slice is not consulted as it is
        // in Run1, so a test that shortens one cannot use this model.
        if (s.bias) acc = acc + bias[ch];
        return acc;
    }
    std::vector<float> want() const {
        std::vector<float> out(s.n * h_out * w_out * s.c);
        for (size_t b = 0; b < s.n; ++b)
            for (size_t oh = 0; oh < h_out; ++oh)
                for (size_t ow = 0; ow < w_out; ++ow)
                    for (size_t ch = 0; ch < s.c; ++ch)
                        out[((b * h_out + oh) * w_out + ow) * s.c + ch] = model(b, oh, ow, ch);
        return out;
    }
    std::vector<float> got() const {
        std::vector<float> out(s.n * h_out * w_out * s.c);
        for (size_t b = 0; b < s.n; ++b)
            for (size_t ht = 0; ht < t.out_htc; ++ht)
                for (size_t wt = 0; wt < t.out_wtc; ++wt) {
                    const size_t hw = (b * t.out_htc + ht) * t.out_wtc + wt;
                    const size_t hm = out_h_mems[hw], wm = out_w_mems[hw];
                    for (size_t ct = 0; ct < t.out_ctc; ++ct) {
                        const auto& o = out_store[hw * t.out_ctc + ct];
                        // Recovers the channel count as in Run1. If a test has zeroed the height
                        // or width, the divisor becomes 1 and the copy loops do not run.
                        const size_t cm = o.size() / std::max<size_t>(hm * wm, 1);
                        for (size_t h = 0; h < hm; ++h)
                            for (size_t ww = 0; ww < wm; ++ww)
                                for (size_t c = 0; c < cm; ++c)
                                    out[((b * h_out + ht * s.out_th + h) * w_out + wt * s.out_tw + ww) * s.c +
                                        ct * s.tc + c] = o[(h * wm + ww) * cm + c];
                    }
                }
        return out;
    }
    void reset() {
        for (auto& o : out_store) std::fill(o.begin(), o.end(), -99.0f);
    }
};

// The first row is also the base of ThePathsAgree, so it must stay first, keep unit stride with
// zero padding and allow both shortcuts. Several rows repeat its convolution with other tilings or
// permissions, so the same arithmetic is reached through different paths.
const Spec2 kSpecs2[] = {
    // name              n  h  w  c   kh kw sh sw dh dw pt pb pl pr refl  xth xtw tc wkh wkw oth otw bias fast maps
    {"fast_3x3",         2, 9, 11, 37, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, false, 9, 11, 20, 3, 3, 4, 5, true, true, true},
    // Rows long enough for several groups of outputs side by side, with an
    // odd tail of outputs and of channels, in one output tile and in two.
    {"fast_3x3_rows",    1, 5, 23, 40, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, false, 5, 23, 40, 3, 3, 5, 23, true, true, true},
    {"fast_3x3_no_pad",  1, 6, 22, 35, 3, 3, 1, 1, 1, 1, 0, 0, 0, 0, false, 6, 22, 35, 3, 3, 3, 13, false, true, true},
    {"maps_3x3",         2, 9, 11, 37, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, false, 4, 5, 20, 3, 3, 4, 5, true, true, true},
    {"general_3x3",      2, 9, 11, 37, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, false, 4, 5, 20, 3, 3, 4, 5, true, false, false},
    {"fast_forced_gen",  1, 9, 11, 37, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, false, 9, 11, 37, 3, 3, 3, 3, true, false, false},
    {"fast_forced_maps", 1, 9, 11, 37, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, false, 9, 11, 37, 3, 3, 3, 3, true, false, true},
    {"fast_5x2",         1, 8, 7, 45, 5, 2, 1, 1, 1, 1, 2, 2, 0, 1, false, 8, 7, 45, 5, 2, 3, 8, false, true, true},
    {"maps_weight_tiles", 1, 10, 9, 24, 5, 3, 1, 1, 1, 1, 2, 2, 1, 1, false, 3, 4, 10, 2, 2, 4, 4, true, true, true},
    {"strided_dilated",  2, 13, 12, 21, 3, 3, 2, 2, 2, 2, 2, 1, 1, 2, false, 5, 4, 9, 2, 3, 3, 2, true, true, true},
    {"reflect_3x3",      1, 7, 6, 19, 3, 3, 1, 1, 1, 1, 2, 2, 2, 2, true, 3, 4, 19, 3, 3, 4, 4, true, true, true},
    {"reflect_strided",  1, 9, 8, 16, 4, 3, 2, 1, 1, 2, 3, 3, 2, 2, true, 4, 8, 8, 2, 3, 2, 3, false, true, true},
    {"few_channels",     2, 6, 6, 5, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, false, 6, 6, 5, 3, 3, 6, 6, true, true, true},
    {"k0_bias_only",     1, 4, 5, 9, 0, 3, 1, 1, 1, 1, 0, 0, 1, 1, false, 4, 5, 9, 1, 3, 2, 2, true, true, true},
    {"kw0_no_bias",      1, 4, 5, 9, 3, 0, 1, 1, 1, 1, 1, 1, 0, 0, false, 2, 5, 9, 3, 1, 2, 2, false, false, true},
    // Reflect padding over a single row / column.
    {"reflect_one_row",  1, 1, 7, 12, 3, 3, 1, 1, 1, 1, 2, 2, 1, 1, true, 1, 3, 12, 3, 3, 2, 4, true, true, true},
    {"reflect_one_col",  1, 5, 1, 12, 3, 3, 1, 1, 1, 1, 1, 1, 2, 2, true, 5, 1, 12, 3, 3, 4, 2, false, true, true},
};

using DepthwiseConv2DTest = tiertest::TierTest;

TEST_P(DepthwiseConv2DTest, EveryPathMatchesTheTapOrder) {
    const auto& k = table().conv2d;
    for (const Spec2& s : kSpecs2) {
        SCOPED_TRACE(s.name);
        Run2 r(s);
        k.run_item_range(&r.t, 0, r.items);
        EXPECT_TRUE(sameBits(r.got(), r.want()));
        r.reset();
        // Runs downwards from two past the item count, as in the 1-D test, so calls beyond the end
        // are covered as well.
        for (size_t i = r.items + 3; i-- > 0;) k.run_items(&r.t, i, i + 1, i % 4);
        EXPECT_TRUE(sameBits(r.got(), r.want()));
    }
}

TEST_P(DepthwiseConv2DTest, ThePathsAgree) {
    // One convolution through the fast, map and general paths by tiling the
    // input differently; the fixtures must really select those paths.
    const auto& k = table().conv2d;
    const Spec2 base = kSpecs2[0];
    std::vector<float> outs[3];
    const Path2 expect[3] = {Path2::fast, Path2::maps, Path2::general};
    for (int i = 0; i < 3; ++i) {
        Spec2 s = base;
        // Cuts the 9 by 11 input into 3 by 3 tiles, which clears the fast flag and leaves the maps
        // in charge.
        if (i > 0) s.x_th = 4, s.x_tw = 5;
        if (i == 2) s.allow_maps = false;
        Run2 r(s);
        // Without this check, a changed spec could send all three runs down one path and the
        // comparison below would prove nothing.
        ASSERT_EQ(r.path(), expect[i]);
        k.run_item_range(&r.t, 0, r.items);
        outs[i] = r.got();
    }
    // The runs share the default seed and the tensor shapes, so they hold the same input, weights
    // and bias and only the tiling and flags differ.
    EXPECT_TRUE(sameBits(outs[1], outs[0]));
    EXPECT_TRUE(sameBits(outs[2], outs[0]));
}

TEST_P(DepthwiseConv2DTest, SkipsEmptyTiles) {
    const auto& k = table().conv2d;
    // The 8 by 8 output in tiles of 4 by 4 makes four tiles, and the 6 channels fit one channel
    // tile, so the index into out_store equals the spatial tile index.
    Run2 r({"rows", 1, 8, 8, 6, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, false, 8, 8, 6, 3, 3, 4, 4, true, true, true});
    r.out_w_mems[1] = 0;  // tile (0, 1): no valid columns
    r.out_h_mems[2] = 0;  // tile (1, 0): no valid rows
    k.run_item_range(&r.t, 0, r.items);
    // Each of the two tiles has only one extent set to zero, so either one alone must be enough
    // for the tile to be skipped.
    for (float v : r.out_store[1]) EXPECT_EQ(v, -99.0f);
    for (float v : r.out_store[2]) EXPECT_EQ(v, -99.0f);
    EXPECT_NE(r.out_store[3][0], -99.0f);
    r.reset();
    // A zero count of column tiles leaves no items, so a range up to 5 must return without writing
    // or dividing by that count.
    r.t.out_wtc = 0;
    k.run_item_range(&r.t, 0, 5);
    for (const auto& o : r.out_store)
        for (float v : o) ASSERT_EQ(v, -99.0f);
}

TEST_P(DepthwiseConv2DTest, LargeConvolutionMatchesDoubleReference) {
    const auto& k = table().conv2d;
    // The input splits into 3 by 3 tiles and the channels into 2. With unit stride and maps
    // allowed, this large case takes the map path.
    Run2 r({"large", 1, 40, 36, 64, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, false, 16, 12, 32, 3, 3, 8, 9, true, true, true});
    k.run_item_range(&r.t, 0, r.items);
    std::vector<float> got = r.got();
    for (size_t oh = 0; oh < r.h_out; ++oh)
        for (size_t ow = 0; ow < r.w_out; ++ow)
            for (size_t ch = 0; ch < 64; ++ch) {
                double want = r.bias[ch];
                for (int kh = 0; kh < 3; ++kh)
                    for (int kw = 0; kw < 3; ++kw) {
                        // The subtracted 1 is the top and left padding. The arithmetic is signed
                        // so that row and column -1 can be recognised and skipped.
                        int64_t ih = int64_t(oh) + kh - 1, iw = int64_t(ow) + kw - 1;
                        if (ih < 0 || ih >= 40 || iw < 0 || iw >= 36) continue;
                        want += double(r.x[(ih * 36 + iw) * 64 + ch]) * r.w[(kh * 3 + kw) * 64 + ch];
                    }
                ASSERT_NEAR(got[(oh * r.w_out + ow) * 64 + ch], want, 1e-5) << oh << " " << ow << " " << ch;
            }
}

// ===========================================================================
// reflectIndex

TEST(ReflectIndex, FoldsLikeTheStepwiseRule) {
    // For extent 4 the fold repeats every 6 positions: 6 lands on 0 again, 9 is equivalent to 3,
    // and -5 is equivalent to 1.
    const struct {
        int64_t i, want;
    } cases[] = {{-1, 1}, {-2, 2}, {4, 2}, {6, 0}, {9, 3}, {-5, 1}, {0, 0}, {3, 3}};
    for (auto c : cases) {
        int64_t i = c.i;
        ASSERT_TRUE(tazu::k_lib::reflectIndex(i, 4));
        EXPECT_EQ(i, c.want) << c.i;
    }
    // The longest period here is 12, for extent 7, so 60 positions each way cover at least five
    // full periods on both sides of zero.
    for (uint64_t n = 2; n <= 7; ++n)
        for (int64_t i = -60; i <= 60; ++i) {
            int64_t got = i;
            ASSERT_TRUE(tazu::k_lib::reflectIndex(got, n));
            EXPECT_EQ(got, reflectSteps(i, n)) << "n " << n << " i " << i;
        }
}

TEST(ReflectIndex, DegenerateExtentsTerminate) {
    // Extent 1: the stepwise fold would bounce between 1 and -1 forever; the
    // only position is 0. Extent 0: there is nothing to read.
    for (int64_t i : {int64_t(-3), int64_t(-1), int64_t(0), int64_t(1), int64_t(5), INT64_MIN, INT64_MAX}) {
        // The function changes its argument in place, so each call gets its own copy.
        int64_t a = i;
        EXPECT_TRUE(tazu::k_lib::reflectIndex(a, 1));
        EXPECT_EQ(a, 0);
        int64_t b = i;
        // Only the refusal is checked for extent 0; what is left in the argument is not.
        EXPECT_FALSE(tazu::k_lib::reflectIndex(b, 0));
    }
    // Far-away coordinates fold in bounded time: |INT64_MIN| = 2^63 is 0
    // modulo the period 8 of extent 5, and 2^63 - 1 is 7, which folds to 1.
    int64_t lo = INT64_MIN, hi = INT64_MAX;
    ASSERT_TRUE(tazu::k_lib::reflectIndex(lo, 5));
    ASSERT_TRUE(tazu::k_lib::reflectIndex(hi, 5));
    EXPECT_EQ(lo, 0);
    EXPECT_EQ(hi, 1);
}

INSTANTIATE_TEST_SUITE_P(Tiers, DepthwiseConv1DTest, ::testing::ValuesIn(tiertest::kTiers), tiertest::tierName);
INSTANTIATE_TEST_SUITE_P(Tiers, DepthwiseConv2DTest, ::testing::ValuesIn(tiertest::kTiers), tiertest::tierName);

}  // namespace
