// 1-D and 2-D convolutions on a real device against the CPU backend running
// the same step and against a double-precision host reference, both within
// 1e-5 of the output's largest magnitude (sums of f32 products in another
// order): grouped, strided, dilated, zero and reflect padding, odd output
// tiles, an input split along its length, output tiles of several batch
// rows, and the refusals; depthwise forms for less workgroup memory.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "backend/gpu/exec/conv_kernels.h"
#include "cpu_reference.h"

using namespace tazu;
using namespace tazu::test;

namespace {

// Every comparison made through `run` and the host-reference check use this one tolerance. In both
// the scale is never below 1, so outputs near zero are held to an absolute 1e-5.
constexpr double kRel = 1e-5;

// Multiples of 1/8 from -1.125 to 1.125, which f32 holds exactly. 7 shares no factor with 19, so
// any 19 neighbours are all different and a misplaced read shows up. Seed 1 starts at 13 % 19 - 9
// = 4, that is 0.5. The cast to int comes before the subtraction because an unsigned 4 - 9 would
// wrap.
std::vector<float> ramp(size_t n, uint32_t seed) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = float(int((i * 7 + seed * 13) % 19) - 9) / 8.0f;
    return v;
}

// Geometry of one convolution, filled by position in the case tables, so the field order matters.
// A 1-D case puts its length in `h` and its padding in `pt` and `pb`, with w = kw = sw = dw = 1
// and pl = pr = 0.
struct Conv {
    size_t batch, h, w, c_in, kh, kw, c_out, groups;
    size_t sh, sw, dh, dw, pt, pb, pl, pr;
    PadMode pad;
    bool bias;
    // Counts the window positions in the padded input. The first 1-D case has h 9, padding 1 + 1,
    // kernel 3 and stride 2, giving (9 + 2 - 2 - 1) / 2 + 1 = 5. The arithmetic is unsigned, so
    // the dilated kernel must fit in the padded length or the result wraps.
    size_t oh() const { return (h + pt + pb - dh * (kh - 1) - 1) / sh + 1; }
    size_t ow() const { return (w + pl + pr - dw * (kw - 1) - 1) / sw + 1; }
};

// Reflects an index about the edge samples without repeating them: for len 10, -1 becomes 1 and 10
// becomes 8. The loop handles padding longer than the input, which bounces more than once. An
// index outside needs len of at least 2, since with len 1 the values -1 and 1 map to each other
// forever.
long mirror(long v, long len) {
    while (v < 0 || v >= len) v = v < 0 ? -v : 2 * len - 2 - v;
    return v;
}

// out[b, oh, ow, co], channel last; 1-D is the case w = kw = 1.
std::vector<double> reference(const Conv& c, const std::vector<float>& x, const std::vector<float>& w,
                              const std::vector<float>& bias) {
    // Input and output channels per group. Output `co` belongs to group co / og and reads only
    // that group's inputs: with 8 in, 6 out and 2 groups, cg is 4 and og is 3, so output 4 reads
    // channels 4 to 7.
    const size_t cg = c.c_in / c.groups, og = c.c_out / c.groups;
    std::vector<double> out;
    // This nesting appends values in packed row-major order, so element i here lines up with
    // element i of the device's output, in 1-D as well, where the width axis has size 1.
    for (size_t b = 0; b < c.batch; ++b)
        for (size_t oh = 0; oh < c.oh(); ++oh)
            for (size_t ow = 0; ow < c.ow(); ++ow)
                for (size_t co = 0; co < c.c_out; ++co) {
                    double acc = c.bias ? bias[co] : 0.0;
                    for (size_t ki = 0; ki < c.kh; ++ki)
                        for (size_t kj = 0; kj < c.kw; ++kj) {
                            // Signed, because positions in the leading padding are negative; in
                            // size_t they would wrap to huge values.
                            long hi = long(oh * c.sh + ki * c.dh) - long(c.pt);
                            long wi = long(ow * c.sw + kj * c.dw) - long(c.pl);
                            const bool outside = hi < 0 || hi >= long(c.h) || wi < 0 || wi >= long(c.w);
                            // A zero sample adds nothing to the sum, and skipping it also keeps
                            // `x` from being read out of bounds.
                            if (outside && c.pad == PadMode::zero) continue;
                            // Leaves positions inside the input as they are; only reflect padding
                            // gets here with one outside.
                            hi = mirror(hi, long(c.h));
                            wi = mirror(wi, long(c.w));
                            // The weight is laid out [kh, kw, cg, c_out], the shape `run` gives
                            // it. Its last axis counts output channels over all groups, while `ci`
                            // counts within one group.
                            for (size_t ci = 0; ci < cg; ++ci)
                                acc += double(x[((b * c.h + size_t(hi)) * c.w + size_t(wi)) * c.c_in + (co / og) * cg + ci]) *
                                       w[((ki * c.kw + kj) * cg + ci) * c.c_out + co];
                        }
                    out.push_back(acc);
                }
    return out;
}

}  // namespace

// Builds the tensors and the step for a `Conv` and keeps the input values, so a test can compute
// its own reference from them after the run.
class ConvSteps : public CpuReferenceTest {
protected:
    // 1-D when `one_d`; `x_tile` / `out_tile` in the step's rank. The GPU's
    // run, compared with the CPU backend's when `rel` is given.
    Outcome run(const Conv& c, bool one_d, Shape x_tile, Shape out_tile, Shape w_tile = {}, size_t bias_len = 0,
                std::optional<double> rel = std::nullopt) {
        // The 1-D step takes tensors without the width axis. As that axis has size 1, the packed
        // values are the same in both ranks.
        const Shape xs = one_d ? Shape{c.batch, c.h, c.c_in} : Shape{c.batch, c.h, c.w, c.c_in};
        const Shape ws = one_d ? Shape{c.kh, c.c_in / c.groups, c.c_out} : Shape{c.kh, c.kw, c.c_in / c.groups, c.c_out};
        const Shape os = one_d ? Shape{c.batch, c.oh(), c.c_out} : Shape{c.batch, c.oh(), c.ow(), c.c_out};
        x = ramp(elemCount(xs), 1);
        w = ramp(elemCount(ws), 2);
        // A `bias_len` other than 0 makes a bias that disagrees with the output channels, as one
        // refusal needs.
        bias = ramp(bias_len ? bias_len : c.c_out, 3);
        // An empty `w_tile` keeps the whole weight in one tile.
        std::vector<TensorSpec> ins = {{DType::f32, xs, x_tile, bytesOf(x)},
                                       {DType::f32, ws, w_tile.empty() ? ws : w_tile, bytesOf(w)}};
        if (c.bias) ins.push_back({DType::f32, {bias.size()}, {bias.size()}, bytesOf(bias)});
        const std::vector<TensorSpec> outs = {{DType::f32, os, out_tile, {}}};
        const MakeStep make = [&](auto& ids) -> Step {
            // Without a bias only two inputs are made and ids[2] is the output, so it must not be
            // passed as the bias.
            const OptId b = c.bias ? OptId(ids[2]) : std::nullopt;
            // Ids list the inputs first and the output last, so this holds with two inputs or
            // three.
            const uint32_t out = ids.back();
            if (one_d)
                return StepConv1DTiled{.stride = c.sh, .dilation = c.dh, .pad_left = c.pt, .pad_right = c.pb,
                                       .groups = c.groups, .out = out, .x = ids[0], .w = ids[1], .bias = b,
                                       .pad_mode = c.pad};
            return StepConv2DTiled{.stride_h = c.sh, .stride_w = c.sw, .dilation_h = c.dh, .dilation_w = c.dw,
                                   .pad_top = c.pt, .pad_bottom = c.pb, .pad_left = c.pl, .pad_right = c.pr,
                                   .groups = c.groups, .out = out, .x = ids[0], .w = ids[1], .bias = b,
                                   .pad_mode = c.pad};
        };
        // With `rel` both backends run, mismatches are reported as test failures, and the device's
        // outcome is returned. Without it only the device runs, which lets a refusal be checked by
        // its error alone.
        return rel ? matchCpu(ins, outs, make, *rel, RelativeTo::output) : runOn(true, ins, outs, make);
    }
    // Values of the latest `run`, overwritten by the next one. The tensor specs hold their own
    // byte copies.
    std::vector<float> x, w, bias;
};

TEST_F(ConvSteps, MatchTheHostReference) {
    const PadMode zero = PadMode::zero, refl = PadMode::reflect;
    struct Case {
        const char* name;
        Conv c;
        bool one_d;
        Shape x_tile, out_tile;
    };
    // The two stride 2 depthwise cases both give 20 positions: (40 + 8 - 9 - 1) / 2 + 1 for k 10
    // and (40 + 10 - 10 - 1) / 2 + 1 for k 11, rounded down. Their kernels lie on either side of a
    // change of form at 40960 bytes of workgroup memory (see the `DepthwiseForm` cases).
    const Case cases[] = {
        {"1-D groups of 4 channels by vec4, strided, odd tiles", {2, 9, 1, 8, 3, 1, 6, 2, 2, 1, 1, 1, 1, 1, 0, 0, zero, true},
         true, {1, 9, 8}, {1, 2, 4}},
        {"1-D groups of 3 channels, dilated, reflect", {1, 10, 1, 6, 3, 1, 4, 2, 1, 1, 2, 1, 2, 2, 0, 0, refl, false},
         true, {1, 10, 6}, {1, 4, 4}},
        {"1-D depthwise with reflect", {1, 7, 1, 4, 3, 1, 4, 4, 1, 1, 1, 1, 1, 1, 0, 0, refl, true}, true, {1, 7, 4},
         {1, 7, 4}},
        {"1-D depthwise, 260 channels in odd tiles", {2, 21, 1, 260, 3, 1, 260, 260, 1, 1, 1, 1, 1, 1, 0, 0, zero, true},
         true, {1, 21, 260}, {1, 17, 260}},
        {"1-D depthwise, stride 2 and k 10",
         {1, 40, 1, 8, 10, 1, 8, 8, 2, 1, 1, 1, 4, 4, 0, 0, zero, false}, true, {1, 40, 8}, {1, 20, 8}},
        {"1-D depthwise, stride 2 and k 11",
         {1, 40, 1, 8, 11, 1, 8, 8, 2, 1, 1, 1, 5, 5, 0, 0, zero, true}, true, {1, 40, 8}, {1, 20, 6}},
        {"1-D input split along its length", {1, 12, 1, 4, 3, 1, 4, 1, 1, 1, 1, 1, 1, 1, 0, 0, zero, true}, true,
         {1, 5, 4}, {1, 12, 4}},
        {"2-D strided, dilated, zero padding", {1, 6, 5, 4, 3, 3, 8, 1, 2, 1, 1, 2, 1, 1, 2, 2, zero, true}, false,
         {1, 6, 5, 4}, {1, 2, 3, 4}},
        {"2-D grouped reflect", {2, 5, 4, 6, 2, 3, 4, 2, 1, 1, 1, 1, 1, 0, 1, 1, refl, false}, false, {1, 5, 4, 6},
         {1, 5, 4, 4}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const Outcome o = run(k.c, k.one_d, k.x_tile, k.out_tile, {}, 0, kRel);
        // Must stop here on an error: a failed run returns no outputs, and the loop below indexes
        // `outs[0]`.
        ASSERT_EQ(o.error, Error{}) << errorName(o.error);
        const std::vector<double> want = reference(k.c, x, w, bias);
        // The largest reference magnitude, at least 1, scales the tolerance for every element,
        // since cancelling terms can leave a small sum carrying the rounding of large ones.
        double scale = 1;
        for (double v : want) scale = std::fmax(scale, std::fabs(v));
        size_t bad = 0;
        for (size_t i = 0; i < want.size(); ++i) {
            const double g = elemAt(DType::f32, o.outs[0], i);
            // `bad` rises only on a mismatch, and just the first four are printed; one is enough
            // to fail the test.
            if (std::fabs(g - want[i]) > kRel * scale && bad++ < 4)
                ADD_FAILURE() << "element " << i << ": gpu " << g << ", want " << want[i];
        }
    }
}

// Output tiles that hold several batch rows (as a CPU-sized tiling gives
// them) against the CPU at batch 1, 2 and 3, with a last tile of one row.
TEST_F(ConvSteps, BatchRowsOfATileMatchTheCpu) {
    const PadMode zero = PadMode::zero, refl = PadMode::reflect;
    struct Case {
        const char* name;
        Conv c;  // batch filled per run
        bool one_d, x_split;
        Shape x_tile, out_tile;  // without the batch axis
    } const cases[] = {
        {"1-D groups of 3 channels, dilated, reflect", {0, 10, 1, 6, 3, 1, 4, 2, 1, 1, 2, 1, 2, 2, 0, 0, refl, false},
         true, false, {10, 6}, {4, 4}},
        {"1-D groups of 4 channels by vec4, strided, odd tiles",
         {0, 9, 1, 8, 3, 1, 6, 2, 2, 1, 1, 1, 1, 1, 0, 0, zero, true}, true, false, {9, 8}, {2, 4}},
        {"1-D depthwise, 260 channels in odd tiles",
         {0, 21, 1, 260, 3, 1, 260, 260, 1, 1, 1, 1, 1, 1, 0, 0, zero, true}, true, false, {21, 260}, {17, 260}},
        {"1-D depthwise, stride 2, dilation 3", {0, 40, 1, 8, 5, 1, 8, 8, 2, 1, 3, 1, 4, 2, 0, 0, zero, true}, true,
         false, {40, 8}, {11, 8}},
        {"1-D depthwise with reflect", {0, 7, 1, 4, 3, 1, 4, 4, 1, 1, 1, 1, 1, 1, 0, 0, refl, true}, true, false,
         {7, 4}, {7, 4}},
        {"1-D input split along its length", {0, 12, 1, 4, 3, 1, 4, 1, 1, 1, 1, 1, 1, 1, 0, 0, zero, true}, true, true,
         {5, 4}, {12, 4}},
        {"2-D strided, dilated, zero padding, odd tiles", {0, 6, 5, 4, 3, 3, 8, 1, 2, 1, 1, 2, 1, 1, 2, 2, zero, true},
         false, false, {6, 5, 4}, {2, 3, 4}},
        {"2-D grouped reflect", {0, 5, 4, 6, 2, 3, 4, 2, 1, 1, 1, 1, 1, 0, 1, 1, refl, false}, false, false, {5, 4, 6},
         {5, 4, 4}},
        {"2-D depthwise", {0, 6, 6, 4, 3, 3, 4, 4, 1, 1, 1, 1, 1, 1, 1, 1, zero, true}, false, false, {6, 6, 4},
         {6, 6, 4}},
        {"2-D patches", {0, 8, 8, 3, 4, 4, 8, 1, 4, 4, 1, 1, 0, 0, 0, 0, zero, true}, false, false, {8, 8, 3},
         {2, 2, 8}},
    };
    // (batch, rows per batch tile)
    const std::pair<size_t, size_t> batches[] = {{1, 1}, {2, 2}, {3, 3}, {3, 2}};
    for (const Case& k : cases)
        for (const auto& [n, rows] : batches) {
            // An input split along two axes is not gathered.
            if (k.x_split && rows != n) continue;
            SCOPED_TRACE(std::string(k.name) + ", batch " + std::to_string(n) + " in tiles of " +
                         std::to_string(rows));
            // A copy, since the table leaves the batch at 0 and the output shape is computed from
            // this struct.
            Conv c = k.c;
            c.batch = n;
            // Braces make a shape of one axis holding `rows`; the case's own axes follow, so rows
            // 2 with {10, 6} becomes {2, 10, 6}.
            Shape x_tile{rows}, out_tile{rows};
            x_tile.insert(x_tile.end(), k.x_tile.begin(), k.x_tile.end());
            out_tile.insert(out_tile.end(), k.out_tile.begin(), k.out_tile.end());
            EXPECT_EQ(run(c, k.one_d, x_tile, out_tile, {}, 0, kRel).error, Error{});
        }
    // More batch rows in one tile than a grid dimension holds, depthwise and plain.
    for (size_t groups : {4, 1}) {
        // With 4 channels in and out, 4 groups give each channel its own kernel, and 1 group mixes
        // them all.
        SCOPED_TRACE(groups == 4 ? "depthwise over 65,537 rows" : "plain over 65,537 rows");
        const Conv c{65537, 3, 1, 4, 3, 1, 4, groups, 1, 1, 1, 1, 1, 1, 0, 0, zero, true};
        EXPECT_EQ(run(c, true, {65537, 3, 4}, {65537, 3, 4}, {}, 0, kRel).error, Error{});
    }
}

TEST_F(ConvSteps, Refusals) {
    // Each refusal below changes one aspect of this setup, and the runs pass no tolerance, so the
    // CPU takes no part.
    const Conv base{2, 8, 1, 4, 3, 1, 4, 1, 1, 1, 1, 1, 1, 1, 0, 0, PadMode::zero, true};
    Conv reflect_one = base;
    // With a single sample, position -1 reflects to 1, which is outside too. The output length is
    // still (1 + 2 - 2 - 1) / 1 + 1 = 1, which is why both tiles are {1, 1, 4}.
    reflect_one.h = 1;
    reflect_one.pt = reflect_one.pb = 1;
    reflect_one.pad = PadMode::reflect;
    EXPECT_EQ(run(reflect_one, true, {1, 1, 4}, {1, 1, 4}).error, Error::Unsupported) << "reflect over one sample";
    // The kernel length of 3 in tiles of 2 puts the weight in two tiles.
    EXPECT_EQ(run(base, true, {1, 8, 4}, {1, 8, 4}, {2, 4, 4}).error, Error::Unsupported) << "a split weight";
    // Three bias values for four output channels.
    EXPECT_EQ(run(base, true, {1, 8, 4}, {1, 8, 4}, {}, 3).error, Error::Unsupported) << "a short bias";
    // The input tiles hold one batch row each, so an output tile of two rows would have to read
    // from both.
    EXPECT_EQ(run(base, true, {1, 8, 4}, {2, 8, 4}).error, Error::Unsupported)
        << "an output tile's batch rows in two input tiles";
}

// Which depthwise form a device's workgroup memory and the window of the
// outputs (stride, kernel length, dilation) allow.
TEST(DepthwiseForm, FitsMemoryAndWindow) {
    // The expected forms agree with a window of (outs - 1) * stride + (kh - 1) * dil + 1 rows. At
    // stride 1, k 17 needs 15 + 16 + 1 = 32 and fits 16x32; k 18 needs 33 and drops to 8 outputs;
    // k 26 needs 7 + 25 + 1 = 33 even then, so nothing fits. The SIZE_MAX dilation guards against
    // overflow: wrapped, its window would be 15 - 2 + 1 = 14 and seem to fit.
    struct Case {
        uint32_t shared;
        size_t stride, kh, dil;
        int outs, rows;  // 0, 0: none fits
    } const cases[] = {
        {40960, 1, 3, 1, 16, 32},  {40960, 2, 2, 1, 16, 32},  {40960, 2, 3, 1, 16, 40},  {40960, 2, 10, 1, 16, 40}, {40960, 2, 11, 1, 8, 32},
        {32768, 2, 10, 1, 8, 32},  {32768, 1, 17, 1, 16, 32}, {32768, 1, 18, 1, 8, 32},  {32768, 1, 26, 1, 0, 0},
        {16384, 1, 3, 1, 8, 16},   {16384, 1, 5, 2, 8, 16},   {16384, 1, 5, 3, 0, 0},    {16383, 1, 3, 1, 0, 0},
        {40960, 0, 3, 1, 0, 0},    {40960, 1, 0, 1, 0, 0},    {40960, 1, 3, SIZE_MAX, 0, 0},
        {40960, SIZE_MAX, 1, 1, 0, 0},
    };
    for (const Case& k : cases) {
        // A null result means that no form fits, which the table writes as 0 outputs and 0 rows.
        const gpu_exec::DwForm* f = gpu_exec::pickDwForm(k.shared, k.stride, k.kh, k.dil);
        EXPECT_EQ(f ? int(f->outs) : 0, k.outs) << k.shared << " bytes, stride " << k.stride << ", k " << k.kh;
        EXPECT_EQ(f ? int(f->rows) : 0, k.rows) << k.shared << " bytes, stride " << k.stride << ", k " << k.kh;
        if (f) EXPECT_LE(f->sharedBytes(), k.shared);
    }
}

// Depthwise convolutions on devices of less workgroup memory (the device's
// limit lowered to each case's) against the CPU backend on the same step:
// the form that fits runs, or the plain kernel when none does.
TEST_F(ConvSteps, DepthwiseFormsMatchTheCpu) {
    const PadMode zero = PadMode::zero;
    // Kernel names read outputs x rows. Stride 2 with k 5 and dilation 3 needs 14 + 12 + 1 = 27
    // rows for 8 outputs, hence 8x32. Stride 3 with k 5 needs 21 + 4 + 1 = 26, more than the 16
    // rows available at 16384 bytes, hence the plain kernel. Channel tiles of 6 over 16 channels
    // start at 0, 6 and 12, so the middle one begins off a multiple of 4.
    struct Case {
        const char* name;
        uint32_t shared;
        const char* kernel;  // nullptr: the plain kernel
        Conv c;
        Shape x_tile, out_tile;
    } const cases[] = {
        {"260 channels, output tiles of 17 positions", 32768, "conv_dw_16x32",
         {2, 21, 1, 260, 3, 1, 260, 260, 1, 1, 1, 1, 1, 1, 0, 0, zero, true}, {1, 21, 260}, {1, 17, 260}},
        {"stride 2, dilation 3, uneven padding", 32768, "conv_dw_8x32",
         {1, 40, 1, 8, 5, 1, 8, 8, 2, 1, 3, 1, 4, 2, 0, 0, zero, true}, {1, 40, 8}, {1, 11, 8}},
        {"channel tiles of 6, the last one on a multiple of 4", 16384, "conv_dw_8x16",
         {1, 19, 1, 16, 3, 1, 16, 16, 1, 1, 2, 1, 2, 0, 0, 0, zero, false}, {1, 19, 16}, {1, 9, 6}},
        {"input split along its length", 16384, "conv_dw_8x16",
         {1, 23, 1, 8, 4, 1, 8, 8, 1, 1, 1, 1, 0, 3, 0, 0, zero, true}, {1, 5, 8}, {1, 23, 8}},
        {"stride 2, k 10", 40960, "conv_dw_16x40",
         {1, 40, 1, 8, 10, 1, 8, 8, 2, 1, 1, 1, 4, 4, 0, 0, zero, false}, {1, 40, 8}, {1, 20, 8}},
        {"window too wide for 16 KiB", 16384, nullptr,
         {1, 30, 1, 8, 5, 1, 8, 8, 3, 1, 1, 1, 2, 2, 0, 0, zero, true}, {1, 30, 8}, {1, 10, 8}},
        {"less than any form needs", 8192, nullptr,
         {1, 9, 1, 8, 3, 1, 8, 8, 1, 1, 1, 1, 1, 1, 0, 0, zero, true}, {1, 9, 8}, {1, 9, 8}},
    };
    // A reference into the device's own limits, so writing it changes what later steps see. It is
    // put back after the loop, so nothing in between may return early, as a failing ASSERT would.
    uint32_t& limit = device().gpu.limits.max_shared_bytes;
    const uint32_t own = limit;
    // Names of the depthwise modules compiled so far, in list order. Comparing the list before and
    // after a step shows what that step compiled.
    auto dwModules = [&] {
        std::vector<std::string> names;
        for (const auto& m : device().backend.pipes.modules)
            if (strncmp(m.name, "conv_dw", 7) == 0) names.push_back(m.name);
        return names;
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // The limit is only ever lowered: a kernel chosen for more memory than the device has
        // could not run on it.
        if (k.shared > own) {
            std::printf("skipped \"%s\": needs %u bytes of workgroup memory, the device has %u\n", k.name, k.shared,
                        own);
            continue;
        }
        limit = k.shared;
        const Conv& c = k.c;
        // Unlike `run`, this makes the bias tensor even when the case has none; it is then left
        // out of the step, and the output is still the last id. The weight's middle axis is 1
        // because each group has one input channel.
        const std::vector<TensorSpec> ins = {
            noiseTensor(DType::f32, {c.batch, c.h, c.c_in}, k.x_tile, 1),
            noiseTensor(DType::f32, {c.kh, 1, c.c_out}, {c.kh, 1, c.c_out}, 2),
            noiseTensor(DType::f32, {c.c_out}, {c.c_out}, 3)};
        const std::vector<std::string> before = dwModules();
        matchCpu(ins, {{DType::f32, {c.batch, c.oh(), c.c_out}, k.out_tile, {}}},
                 [&](auto& ids) -> Step {
                     return StepConv1DTiled{.stride = c.sh, .dilation = c.dh, .pad_left = c.pt, .pad_right = c.pb,
                                            .groups = c.groups, .out = ids.back(), .x = ids[0], .w = ids[1],
                                            .bias = c.bias ? OptId(ids[2]) : std::nullopt, .pad_mode = c.pad};
                 },
                 1e-5);
        // A depthwise form compiled by this step must be the expected one.
        const std::vector<std::string> after = dwModules();
        // Two cases share conv_dw_8x16, so the second may find it already compiled and add no
        // module.
        const bool had = k.kernel && std::count(before.begin(), before.end(), k.kernel);
        // Skipping the first `before.size()` names leaves the new ones, which relies on modules
        // being appended in order. When the plain kernel is expected, any new depthwise name
        // fails, as none can equal the placeholder text.
        for (const std::string& m : std::vector<std::string>(after.begin() + long(before.size()), after.end()))
            EXPECT_STREQ(m.c_str(), k.kernel ? k.kernel : "(plain kernel)");
        // A kernel not compiled earlier must now appear exactly once, which catches a step that
        // fell back to the plain kernel while still giving correct values.
        if (k.kernel && !had) EXPECT_EQ(std::count(after.begin(), after.end(), k.kernel), 1);
    }
    // Restored before the query below, which reports the form for the device's real memory.
    limit = own;
    const gpu_exec::DwForm* f = gpu_exec::pickDwForm(own, 1, 3, 1);
    std::printf("this device (%u bytes of workgroup memory) runs a k 3 depthwise convolution with %s\n", own,
                f ? f->kernel->name : "the plain kernel");
}
