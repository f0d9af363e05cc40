// Convolution executors against a direct double-precision summation: 1-D and
// 2-D, strides, dilations, groups, depthwise, zero and reflect padding, odd
// sizes and tile edges, each strategy forced and the whole chain, on every
// kernel tier this processor runs, at one and several threads. Also the
// packed-weight cache: reuse, staleness after a write, other stores, teardown.
#include <cmath>
#include <cstring>
#include <iterator>
#include <string>

#include "backend/cpu/exec/conv_internal.h"
#include "exec_store.h"
#include "kernels/tier_table_util.h"

namespace tazu::cpu_test {
namespace {

using namespace ::tazu::cpu;

enum class Strategy { chain, small_direct, depthwise, gemm_tiles, general };

const char* strategyName(Strategy s) {
    switch (s) {
        case Strategy::chain: return "chain";
        case Strategy::small_direct: return "small_direct";
        case Strategy::depthwise: return "depthwise";
        case Strategy::gemm_tiles: return "gemm_tiles";
        case Strategy::general: return "general";
    }
    return "?";
}

// One convolution. Spatial axes are {h, w}; a 1-D case has h = 1 and no H axis
// in its tensors. Tiles list the tensors' tile shapes (0 = whole axis).
struct ConvCase {
    const char* name;
    bool two_d;
    size_t batch, h, w, c_in, c_out, kh, kw, groups;
    size_t stride_h, stride_w, dil_h, dil_w, pad_t, pad_l, pad_b, pad_r;
    bool reflect, bias;
    Sizes x_tile, w_tile, out_tile, b_tile;
    std::vector<Strategy> takes;  // strategies that must handle it
};

void PrintTo(const ConvCase& c, std::ostream* os) { *os << c.name; }

size_t outExtent(size_t in, size_t k, size_t stride, size_t dil, size_t lo, size_t hi) {
    return (in + lo + hi - dil * (k - 1) - 1) / stride + 1;
}

// Reference: out[b, oh, ow, oc] = bias + Σ w[kh, kw, ic, oc]·x[b, ih, iw, g·cig + ic].
std::vector<float> reference(const ConvCase& c, const std::vector<float>& x, const std::vector<float>& w,
                             const std::vector<float>& bias, size_t ho, size_t wo) {
    const size_t cig = c.c_in / c.groups, cog = c.c_out / c.groups;
    std::vector<float> out(c.batch * ho * wo * c.c_out);
    auto fold = [&](int64_t v, int64_t n) -> int64_t {
        if (v >= 0 && v < n) return v;
        if (!c.reflect) return -1;
        while (v < 0 || v >= n) v = v < 0 ? -v : 2 * n - 2 - v;
        return v;
    };
    for (size_t b = 0; b < c.batch; ++b)
        for (size_t oh = 0; oh < ho; ++oh)
            for (size_t ow = 0; ow < wo; ++ow)
                for (size_t oc = 0; oc < c.c_out; ++oc) {
                    const size_t g = oc / cog;
                    double acc = c.bias ? bias[oc] : 0.0;
                    for (size_t i = 0; i < c.kh; ++i)
                        for (size_t j = 0; j < c.kw; ++j) {
                            const int64_t ih = fold(int64_t(oh * c.stride_h + i * c.dil_h) - int64_t(c.pad_t), c.h);
                            const int64_t iw = fold(int64_t(ow * c.stride_w + j * c.dil_w) - int64_t(c.pad_l), c.w);
                            if (ih < 0 || iw < 0) continue;
                            for (size_t ic = 0; ic < cig; ++ic)
                                acc += double(w[((i * c.kw + j) * cig + ic) * c.c_out + oc]) *
                                       x[((b * c.h + ih) * c.w + iw) * c.c_in + g * cig + ic];
                        }
                    out[((b * ho + oh) * wo + ow) * c.c_out + oc] = float(acc);
                }
    return out;
}

Sizes tileOr(const Sizes& tile, const Sizes& shape) {
    if (tile.empty()) return shape;
    Sizes t = tile;
    for (size_t i = 0; i < t.size(); ++i)
        if (t[i] == 0) t[i] = shape[i];
    return t;
}

class ConvExecTest : public ExecTest {
protected:
    // The executor context for one tier at `threads` threads (the pool and
    // buffers ignore the machine's CPU count).
    ConvExecCtx ctxFor(const DispatchTable& t, size_t threads) {
        ConvExecCtx c;
        c.allocator = &alloc;
        c.pool = pool(threads);
        c.thread_count = threads;
        c.matmul_f32 = t.matmul[size_t(PackedVariantId::medium)];
        c.depthwise_conv1d = t.conv1d;
        c.depthwise_conv2d = t.conv2d;
        c.matmul_scratch = threads >= 2 ? scratch(threads) : MatmulScratch{};
        return c;
    }

    struct Built {
        uint32_t x, w, out;
        std::optional<uint32_t> bias;
        std::vector<float> expect;
    };

    Built build(const ConvCase& c, uint32_t seed) {
        const size_t ho = c.two_d ? outExtent(c.h, c.kh, c.stride_h, c.dil_h, c.pad_t, c.pad_b) : 1;
        const size_t wo = outExtent(c.w, c.kw, c.stride_w, c.dil_w, c.pad_l, c.pad_r);
        const Sizes xs = c.two_d ? Sizes{c.batch, c.h, c.w, c.c_in} : Sizes{c.batch, c.w, c.c_in};
        const Sizes ws = c.two_d ? Sizes{c.kh, c.kw, c.c_in / c.groups, c.c_out} : Sizes{c.kw, c.c_in / c.groups, c.c_out};
        const Sizes os = c.two_d ? Sizes{c.batch, ho, wo, c.c_out} : Sizes{c.batch, wo, c.c_out};
        const auto xv = randomValues(product(xs), seed);
        const auto wv = randomValues(product(ws), seed + 1);
        const auto bv = randomValues(c.c_out, seed + 2);
        Built b{tensor(DType::f32, xs, tileOr(c.x_tile, xs), xv), tensor(DType::f32, ws, tileOr(c.w_tile, ws), wv),
                make(DType::f32, os, tileOr(c.out_tile, os)), std::nullopt, reference(c, xv, wv, bv, ho, wo)};
        if (c.bias) b.bias = tensor(DType::f32, {c.c_out}, tileOr(c.b_tile, {c.c_out}), bv);
        return b;
    }

    StepConv1DTiled step1(const ConvCase& c, const Built& b) {
        StepConv1DTiled s;
        s.stride = c.stride_w;
        s.dilation = c.dil_w;
        s.pad_left = c.pad_l;
        s.pad_right = c.pad_r;
        s.groups = c.groups;
        s.out = b.out;
        s.x = b.x;
        s.w = b.w;
        s.bias = b.bias;
        s.pad_mode = c.reflect ? PadMode::reflect : PadMode::zero;
        return s;
    }
    StepConv2DTiled step2(const ConvCase& c, const Built& b) {
        StepConv2DTiled s;
        s.stride_h = c.stride_h;
        s.stride_w = c.stride_w;
        s.dilation_h = c.dil_h;
        s.dilation_w = c.dil_w;
        s.pad_top = c.pad_t;
        s.pad_bottom = c.pad_b;
        s.pad_left = c.pad_l;
        s.pad_right = c.pad_r;
        s.groups = c.groups;
        s.out = b.out;
        s.x = b.x;
        s.w = b.w;
        s.bias = b.bias;
        s.pad_mode = c.reflect ? PadMode::reflect : PadMode::zero;
        return s;
    }

    // Runs one strategy; false when it declined.
    Result<bool> runStrategy(const ConvExecCtx& ctx, const ConvCase& c, const Built& b, Strategy st) {
        TensorStore s = store();
        const TensorMeta om = TZ_TRY(s.meta(b.out)), xm = TZ_TRY(s.meta(b.x)), wm = TZ_TRY(s.meta(b.w));
        if (c.two_d) {
            const StepConv2DTiled p = step2(c, b);
            switch (st) {
                case Strategy::chain: TZ_TRY(execConv2DTiled(ctx, p, s)); return true;
                case Strategy::small_direct: return false;
                case Strategy::depthwise: return tryExecConv2DDepthwiseTileNative(ctx, p, om, xm, wm, s);
                case Strategy::gemm_tiles: return tryExecConv2DImplicitGemmTileNative(ctx, p, om, xm, wm, s);
                case Strategy::general: TZ_TRY(execConv2DGeneral(ctx, p, om, xm, wm, s)); return true;
            }
        }
        const StepConv1DTiled p = step1(c, b);
        switch (st) {
            case Strategy::chain: TZ_TRY(execConv1DTiled(ctx, p, s)); return true;
            case Strategy::small_direct: return tryExecConv1DSmallDirect(ctx, p, om, xm, wm, s);
            case Strategy::depthwise: return tryExecConv1DDepthwiseTileNative(ctx, p, om, xm, wm, s);
            case Strategy::gemm_tiles: return tryExecConv1DImplicitGemmTileNative(ctx, p, om, xm, wm, s);
            case Strategy::general: TZ_TRY(execConv1DGeneral(ctx, p, om, xm, wm, s)); return true;
        }
        return false;
    }

    void expectClose(const std::vector<float>& got, const std::vector<float>& want, const std::string& what) {
        ASSERT_EQ(got.size(), want.size()) << what;
        for (size_t i = 0; i < got.size(); ++i)
            ASSERT_NEAR(got[i], want[i], 1e-4f * (1.0f + std::fabs(want[i]))) << what << " at " << i;
    }
};

// Every case runs through every strategy: those listed in `takes` must handle
// it; any strategy that handles it must match the reference.
const ConvCase kCases[] = {
    // name 2d  N  H  W  Ci Co kh kw g  sh sw dh dw pt pl pb pr refl bias
    {"pointwise_1d", false, 2, 1, 9, 8, 12, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, false, true, {}, {}, {}, {},
     {Strategy::small_direct, Strategy::general}},
    {"k3_same_1d_tiled", false, 2, 1, 37, 5, 7, 1, 3, 1, 1, 1, 1, 1, 0, 1, 0, 1, false, true, {1, 16, 0}, {}, {1, 8, 0},
     {}, {Strategy::gemm_tiles, Strategy::general}},
    {"stride2_dilation3_1d", false, 1, 1, 40, 6, 10, 1, 4, 1, 1, 2, 1, 3, 0, 3, 0, 2, false, false, {}, {}, {}, {},
     {Strategy::gemm_tiles, Strategy::small_direct, Strategy::general}},
    {"grouped_1d", false, 3, 1, 17, 8, 6, 1, 3, 2, 1, 1, 1, 1, 0, 1, 0, 1, false, true, {}, {}, {}, {},
     {Strategy::general}},
    {"reflect_1d", false, 2, 1, 5, 3, 4, 1, 5, 1, 1, 1, 1, 1, 0, 2, 0, 2, true, true, {}, {}, {}, {},
     {Strategy::small_direct, Strategy::general}},
    {"depthwise_1d_tiled", false, 2, 1, 50, 24, 24, 1, 5, 24, 1, 1, 1, 1, 0, 2, 0, 2, false, true, {1, 16, 8}, {0, 1, 8},
     {1, 16, 8}, {8}, {Strategy::depthwise, Strategy::general}},
    {"depthwise_1d_reflect_stride2", false, 1, 1, 33, 16, 16, 1, 3, 16, 1, 2, 1, 1, 0, 1, 0, 1, true, false,
     {1, 0, 0}, {}, {1, 0, 0}, {}, {Strategy::depthwise, Strategy::general}},
    {"depthwise_1d_bias_tiled_apart", false, 1, 1, 20, 16, 16, 1, 3, 16, 1, 1, 1, 1, 0, 1, 0, 1, false, true,
     {1, 0, 8}, {0, 1, 8}, {1, 0, 8}, {4}, {Strategy::depthwise, Strategy::general}},
    // Weights split by taps and channels unlike the input's 16, 16, 8 channel tiles.
    {"depthwise_1d_weights_tiled_apart", false, 2, 1, 23, 40, 40, 1, 5, 40, 1, 1, 1, 1, 0, 2, 0, 2, false, true,
     {1, 0, 16}, {2, 1, 8}, {1, 0, 16}, {4}, {Strategy::depthwise, Strategy::general}},
    {"wide_1d_channels_over_nc", false, 1, 1, 30, 20, 300, 1, 3, 1, 1, 1, 1, 1, 0, 1, 0, 1, false, true, {}, {}, {}, {},
     {Strategy::general}},
    {"deep_k_1d", false, 1, 1, 21, 200, 9, 1, 3, 1, 1, 1, 1, 1, 0, 0, 0, 0, false, false, {1, 8, 64}, {}, {}, {},
     {Strategy::general}},
    // Input tiles splitting the channels (widths not multiples of the vector
    // width), weights and bias tiled unlike the output: the tile-native GEMM
    // gathers each row across channel tiles and cuts its own weight slabs.
    {"channel_split_input_1d", false, 2, 1, 37, 20, 24, 1, 3, 1, 1, 1, 1, 1, 0, 1, 0, 1, false, true, {1, 16, 7},
     {}, {1, 16, 8}, {}, {Strategy::gemm_tiles, Strategy::general}},
    {"channel_split_stride2_weights_split_1d", false, 1, 1, 30, 19, 21, 1, 3, 1, 1, 2, 1, 1, 0, 1, 0, 1, false, true,
     {1, 8, 16}, {1, 8, 8}, {1, 8, 8}, {5}, {Strategy::gemm_tiles, Strategy::general}},
    {"channel_split_reflect_deep_k_1d", false, 2, 1, 12, 130, 10, 1, 3, 1, 1, 1, 1, 1, 0, 2, 0, 1, true, false,
     {1, 5, 48}, {1, 64, 0}, {1, 4, 0}, {}, {Strategy::gemm_tiles, Strategy::general}},
    {"conv3x3_2d", true, 2, 9, 11, 5, 7, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, false, true, {1, 0, 0, 0}, {}, {1, 0, 0, 0}, {},
     {Strategy::gemm_tiles, Strategy::general}},
    {"conv3x3_2d_stride2_tiled", true, 1, 13, 10, 4, 9, 3, 3, 1, 2, 2, 1, 1, 1, 1, 1, 1, false, true, {1, 5, 4, 0}, {},
     {1, 3, 2, 0}, {}, {Strategy::gemm_tiles, Strategy::general}},
    {"grouped_2d_dilated", true, 1, 8, 8, 8, 6, 3, 2, 2, 1, 1, 2, 1, 2, 1, 2, 1, false, true, {}, {}, {}, {},
     {Strategy::general}},
    {"reflect_2d", true, 1, 5, 5, 3, 4, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, true, false, {}, {}, {}, {},
     {Strategy::gemm_tiles, Strategy::general}},
    {"reflect_2d_axis_of_two", true, 1, 2, 6, 2, 3, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, true, true, {}, {}, {}, {},
     {Strategy::gemm_tiles, Strategy::general}},
    {"depthwise_3x3_2d_tiled", true, 2, 10, 9, 32, 32, 3, 3, 32, 1, 1, 1, 1, 1, 1, 1, 1, false, true, {1, 4, 5, 16},
     {0, 0, 1, 16}, {1, 3, 4, 16}, {16}, {Strategy::depthwise, Strategy::general}},
    {"depthwise_2d_stride2_reflect", true, 1, 9, 7, 8, 8, 3, 3, 8, 2, 2, 1, 1, 1, 1, 1, 1, true, false, {1, 0, 0, 0}, {},
     {1, 0, 0, 0}, {}, {Strategy::depthwise, Strategy::general}},
    // Big enough that workers split tiles into row blocks.
    {"depthwise_1d_row_blocks", false, 1, 1, 400, 64, 64, 1, 5, 64, 1, 1, 1, 1, 0, 2, 0, 2, false, false, {1, 0, 0},
     {}, {1, 0, 0}, {}, {Strategy::depthwise, Strategy::general}},
    {"depthwise_2d_row_blocks", true, 1, 24, 24, 32, 32, 3, 3, 32, 1, 1, 1, 1, 1, 1, 1, 1, false, true, {1, 12, 0, 16},
     {0, 0, 1, 16}, {1, 12, 0, 16}, {16}, {Strategy::depthwise, Strategy::general}},
    {"depthwise_2d_channel_tilings_differ", true, 1, 6, 6, 16, 16, 3, 3, 16, 1, 1, 1, 1, 1, 1, 1, 1, false, false,
     {1, 0, 0, 8}, {}, {1, 0, 0, 16}, {}, {Strategy::general}},
    {"depthwise_2d_weights_tiled_apart", true, 1, 7, 6, 20, 20, 3, 3, 20, 1, 1, 1, 1, 1, 1, 1, 1, true, true, {},
     {2, 0, 1, 8}, {}, {4}, {Strategy::depthwise, Strategy::general}},
    {"conv3x3_2d_output_tiled_by_channels", true, 2, 7, 6, 5, 24, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, false, true, {}, {},
     {0, 0, 0, 8}, {}, {Strategy::general}},
    {"grouped_1d_output_tiled_by_channels", false, 2, 1, 15, 6, 8, 1, 3, 2, 1, 1, 1, 1, 0, 1, 0, 1, true, true, {}, {},
     {0, 0, 4}, {}, {Strategy::general}},
    {"grouped_1d_channel_tiles_straddle_groups", false, 1, 1, 15, 6, 12, 1, 3, 2, 1, 1, 1, 1, 0, 1, 0, 1, false, true, {},
     {}, {0, 0, 4}, {}, {Strategy::general}},
    {"pointwise_2d_wide", true, 1, 7, 7, 33, 270, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, false, true, {}, {}, {}, {},
     {Strategy::gemm_tiles, Strategy::general}},
    {"channel_tiles_1d_odd_edges", false, 2, 1, 45, 6, 40, 1, 3, 1, 1, 2, 1, 2, 0, 3, 0, 1, true, true, {1, 7, 0},
     {0, 0, 16}, {1, 5, 16}, {16}, {Strategy::gemm_tiles, Strategy::general}},
    {"channel_tiles_2d_split_input", true, 2, 11, 9, 5, 40, 3, 3, 1, 2, 1, 1, 2, 2, 1, 0, 3, false, true, {1, 4, 5, 0},
     {0, 0, 0, 16}, {1, 3, 4, 16}, {16}, {Strategy::gemm_tiles, Strategy::general}},
    {"reflect_2d_windows_cross_tiles", true, 1, 7, 8, 3, 5, 3, 3, 1, 1, 1, 1, 1, 2, 2, 2, 2, true, true, {1, 3, 3, 0}, {},
     {1, 4, 0, 0}, {}, {Strategy::gemm_tiles, Strategy::general}},
    // One tile an image, enough channels: A rows read in place through
    // pointers (AVX-512 sets) or, channels dividing kc, from a padded copy
    // (other sets); uneven pads, two images, and kernel rows whose runs cross
    // a K block.
    {"padded_copy_2d_uneven_pads", true, 2, 7, 6, 32, 24, 3, 3, 1, 1, 1, 1, 1, 1, 0, 2, 1, false, true, {1, 0, 0, 0},
     {}, {1, 0, 0, 0}, {},
     {Strategy::gemm_tiles, Strategy::general}},
    {"padded_copy_2d_runs_cross_k_blocks", true, 1, 4, 9, 64, 40, 3, 5, 1, 1, 1, 1, 1, 1, 2, 1, 2, false, false, {},
     {}, {}, {}, {Strategy::gemm_tiles, Strategy::general}},
    // Rows sharing their zero column: the last row's windows reach into the
    // next image (no top padding) and past the last one.
    {"padded_copy_2d_shared_columns", true, 3, 5, 7, 32, 16, 3, 3, 1, 1, 1, 1, 1, 0, 1, 0, 1, false, true, {1, 0, 0, 0},
     {}, {1, 0, 0, 0}, {}, {Strategy::gemm_tiles, Strategy::general}},
    // Padding on the left alone: each row's zero columns lead it.
    {"padded_copy_2d_left_pad_only", true, 2, 4, 5, 32, 8, 2, 3, 1, 1, 1, 1, 1, 1, 2, 0, 0, false, false, {1, 0, 0, 0},
     {}, {1, 0, 0, 0}, {}, {Strategy::gemm_tiles, Strategy::general}},
    // Enough positions for several items a worker: items start mid-row and
    // their padded stretches overlap the next item's.
    {"padded_copy_2d_items_per_worker", true, 1, 32, 32, 32, 16, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, false, true, {}, {},
     {}, {}, {Strategy::gemm_tiles, Strategy::general}},
    // Rows read through pointers at strides of 2, kernel rows dilated, and
    // channels that do not divide kc (the padded copy declines it).
    {"indirect_2d_stride2_dilated_rows", true, 2, 9, 10, 24, 40, 3, 3, 1, 2, 2, 2, 1, 2, 1, 1, 2, false, true,
     {1, 0, 0, 0}, {}, {1, 0, 0, 0}, {}, {Strategy::gemm_tiles, Strategy::general}},
    // An input narrower than the kernel: every output column's windows leave it.
    {"indirect_2d_every_column_an_edge", true, 1, 5, 2, 16, 20, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, false, true,
     {1, 0, 0, 0}, {}, {1, 0, 0, 0}, {}, {Strategy::gemm_tiles, Strategy::general}},
    // Two full K blocks of the default set and a tail of 3.
    {"pointwise_2d_deep_k", true, 1, 4, 5, 515, 8, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, false, true, {}, {}, {}, {},
     {Strategy::gemm_tiles, Strategy::general}},
    {"input_channels_split_2d", true, 1, 5, 5, 4, 3, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, false, false, {1, 0, 0, 2}, {}, {},
     {}, {Strategy::general}},
    {"bias_tiled_apart_2d", true, 1, 3, 4, 4, 16, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, false, true, {}, {0, 0, 0, 8},
     {0, 0, 0, 8}, {4}, {Strategy::general}},
};

class ConvCases : public ConvExecTest, public ::testing::WithParamInterface<ConvCase> {};

TEST_P(ConvCases, EveryStrategyThatTakesItMatchesTheReference) {
    const ConvCase& c = GetParam();
    constexpr Strategy kAll[] = {Strategy::chain, Strategy::small_direct, Strategy::depthwise, Strategy::gemm_tiles,
                                 Strategy::general};
    for (const tiertest::Tier& tier : tiertest::kTiers) {
        if (!tier.supported()) {
            std::printf("%s\n", tiertest::skipReason(tier).c_str());
            continue;
        }
        // A strategy's output at one worker; more workers must give the same bits.
        std::vector<float> first[std::size(kAll)];
        for (size_t threads : kThreadCounts) {
            const ConvExecCtx ctx = ctxFor(*tier.table(), threads);
            for (size_t si = 0; si < std::size(kAll); ++si) {
                const Strategy st = kAll[si];
                const Built b = build(c, uint32_t(7 + si));
                const std::string what = std::string(tier.name) + " " + strategyName(st) + " threads " +
                                         std::to_string(threads);
                auto r = runStrategy(ctx, c, b, st);
                ASSERT_TRUE(r.has_value()) << what << ": " << errorName(r.error());
                const bool must = std::find(c.takes.begin(), c.takes.end(), st) != c.takes.end();
                if (must) EXPECT_TRUE(*r) << what << " declined";
                const std::vector<float> got = read(b.out);
                if (!*r) {
                    EXPECT_EQ(got, std::vector<float>(b.expect.size(), 0.0f)) << what << " declined but wrote";
                    continue;
                }
                expectClose(got, b.expect, what);
                if (first[si].empty()) first[si] = got;
                else EXPECT_EQ(0, std::memcmp(got.data(), first[si].data(), got.size() * 4)) << what << " bits differ";
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Conv, ConvCases, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A channel tile wider than the kernel sets the tile-native GEMM may use
// leaves the step to the general path instead of failing it; 2-D may take a
// larger size class than the default, 1-D keeps the default blocking.
TEST_F(ConvExecTest, ChannelTileTooWideForItsKernelsIsLeftToAnotherStrategy) {
    struct WideCase {
        ConvCase c;
        bool taken;
    };
    const WideCase cases[] = {
        {{"oc200_1d", false, 1, 1, 20, 8, 200, 1, 3, 1, 1, 1, 1, 1, 0, 1, 0, 1, false, true, {}, {}, {}, {}, {}}, false},
        {{"oc200_2d", true, 1, 4, 5, 6, 200, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, false, true, {}, {}, {}, {}, {}}, true},
        {{"oc520_2d", true, 1, 4, 5, 6, 520, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, false, true, {}, {}, {}, {}, {}}, false},
    };
    for (const tiertest::Tier& tier : tiertest::kTiers) {
        if (!tier.supported()) {
            std::printf("%s\n", tiertest::skipReason(tier).c_str());
            continue;
        }
        for (const WideCase& wc : cases)
            for (size_t threads : {size_t(1), size_t(4)}) {
                ConvExecCtx ctx = ctxFor(*tier.table(), threads);
                ctx.matmul_f32 = tier.table()->matmul[size_t(PackedVariantId::small)];  // nc 128
                const std::string what = std::string(tier.name) + " " + wc.c.name + " threads " +
                                         std::to_string(threads);
                const Built b = build(wc.c, 5);
                auto r = runStrategy(ctx, wc.c, b, Strategy::gemm_tiles);
                ASSERT_TRUE(r.has_value()) << what << ": " << errorName(r.error());
                EXPECT_EQ(*r, wc.taken) << what;
                if (!*r) {
                    EXPECT_EQ(read(b.out), std::vector<float>(b.expect.size(), 0.0f)) << what << " declined but wrote";
                    ASSERT_TRUE(runStrategy(ctx, wc.c, b, Strategy::chain).has_value()) << what;
                }
                expectClose(read(b.out), b.expect, what);
            }
    }
}

// ---- refusals ---------------------------------------------------------------------

TEST_F(ConvExecTest, RefusesWhatCannotBeComputed) {
    const ConvExecCtx ctx = ctxFor(*tazu_cpu_kernels_v3(), 1);
    // Reflect padding on an axis with a single position: no second position to reflect to.
    {
        const uint32_t x = tensor(DType::f32, {1, 1, 4}, {1, 1, 4}, randomValues(4, 1));
        const uint32_t w = tensor(DType::f32, {3, 4, 2}, {3, 4, 2}, randomValues(24, 2));
        const uint32_t out = make(DType::f32, {1, 1, 2}, {1, 1, 2});
        StepConv1DTiled s;
        s.pad_left = s.pad_right = 1;
        s.out = out, s.x = x, s.w = w, s.pad_mode = PadMode::reflect;
        EXPECT_EQ(execConv1DTiled(ctx, s, store()).error(), Error::InvalidArgument);
        TensorStore st = store();
        EXPECT_EQ(execConv1DGeneral(ctx, s, *st.meta(out), *st.meta(x), *st.meta(w), st).error(),
                  Error::InvalidArgument);
    }
    // A 2-D step whose tensors lack the H, W, C axes.
    {
        const uint32_t x = tensor(DType::f32, {4, 3}, {4, 3}, randomValues(12, 3));
        const uint32_t w = tensor(DType::f32, {1, 1, 3, 2}, {1, 1, 3, 2}, randomValues(6, 4));
        const uint32_t out = make(DType::f32, {4, 2}, {4, 2});
        StepConv2DTiled s;
        s.out = out, s.x = x, s.w = w;
        EXPECT_EQ(execConv2DTiled(ctx, s, store()).error(), Error::InvalidArgument);
    }
    // Zero groups.
    {
        const uint32_t x = tensor(DType::f32, {1, 4, 2}, {1, 4, 2}, randomValues(8, 5));
        const uint32_t w = tensor(DType::f32, {1, 2, 2}, {1, 2, 2}, randomValues(4, 6));
        const uint32_t out = make(DType::f32, {1, 4, 2}, {1, 4, 2});
        StepConv1DTiled s;
        s.groups = 0;
        s.out = out, s.x = x, s.w = w;
        EXPECT_EQ(execConv1DTiled(ctx, s, store()).error(), Error::InvalidArgument);
    }
}

// A pool with more workers than the lent buffers must neither drop rows nor
// hand a worker someone else's buffer: every row is computed.
TEST_F(ConvExecTest, PoolWiderThanTheBuffersLosesNoRows) {
    ConvExecCtx ctx = ctxFor(*tazu_cpu_kernels_v3(), 4);
    const MatmulScratch all = ctx.matmul_scratch;
    ctx.thread_count = 2;  // two buffers lent; the pool runs four workers
    ctx.matmul_scratch = MatmulScratch(all.data(), 2);
    const ConvCase c{"big", false, 1, 1, 4000, 16, 16, 1, 3, 1, 1, 1, 1, 1, 0, 1, 0, 1, false, false, {}, {}, {}, {}, {}};
    for (Strategy st : {Strategy::gemm_tiles, Strategy::general}) {
        const Built b = build(c, 3);
        auto r = runStrategy(ctx, c, b, st);
        ASSERT_TRUE(r.has_value() && *r) << strategyName(st);
        expectClose(read(b.out), b.expect, strategyName(st));
    }
}

// ---- packed-weight cache ---------------------------------------------------------------

TEST_F(ConvExecTest, PackedWeightsFollowTheWeightData) {
    const ConvExecCtx ctx = ctxFor(*tazu_cpu_kernels_v3(), 1);
    const ConvCase c{"cached", false, 1, 1, 300, 16, 8, 1, 3, 1, 1, 1, 1, 1, 0, 1, 0, 1, false, false, {}, {}, {}, {}, {}};
    Built b = build(c, 11);
    TensorStore st = store();
    const StepConv1DTiled s = step1(c, b);
    auto run = [&] { return execConv1DGeneral(ctx, s, *st.meta(b.out), *st.meta(b.x), *st.meta(b.w), st); };
    ASSERT_TRUE(run());
    const size_t entries = packedWeightCacheStats().entries;
    ASSERT_TRUE(run());
    EXPECT_EQ(packedWeightCacheStats().entries, entries) << "a second run packs again";
    expectClose(read(b.out), b.expect, "second run");

    // New weights in the same tensor: the old packing must not be served.
    auto w2 = randomValues(3 * 16 * 8, 99);
    write(b.w, w2);
    std::vector<float> xv = read(b.x);
    ASSERT_TRUE(run());
    expectClose(read(b.out), reference(c, xv, w2, {}, 1, 300), "after rewriting the weights");
    EXPECT_EQ(packedWeightCacheStats().entries, entries) << "slabs of the old data are kept";

    // The store going away drops its entries.
    const size_t before = packedWeightCacheStats().entries;
    dropPackedWeightsOf(mgr.identity);
    EXPECT_LT(packedWeightCacheStats().entries, before);
}

// Two stores with equal tensor ids and geometry but different weights.
TEST_F(ConvExecTest, AnotherStoresWeightsAreNeverServed) {
    const ConvExecCtx ctx = ctxFor(*tazu_cpu_kernels_v3(), 1);
    const ConvCase c{"two", false, 1, 1, 200, 8, 8, 1, 3, 1, 1, 1, 1, 1, 0, 1, 0, 1, false, false, {}, {}, {}, {}, {}};
    const Built b = build(c, 21);
    TensorStore st = store();
    const StepConv1DTiled s = step1(c, b);
    ASSERT_TRUE(execConv1DGeneral(ctx, s, *st.meta(b.out), *st.meta(b.x), *st.meta(b.w), st));

    StorageManager other(alloc);
    auto mk = [&](Sizes shape, const std::vector<float>& v) {
        const uint32_t id = *other.createTiledTensor(DType::f32, shape, shape, {64, 0});
        EXPECT_TRUE(other.writeFromPackedScalar(id, {reinterpret_cast<const uint8_t*>(v.data()), v.size() * 4}));
        return id;
    };
    const auto xv = randomValues(200 * 8, 31), wv = randomValues(3 * 8 * 8, 32);
    const uint32_t x2 = mk({1, 200, 8}, xv), w2 = mk({3, 8, 8}, wv);
    const Sizes os{1, 200, 8};
    const uint32_t o2 = *other.createTiledTensor(DType::f32, os, os, {64, 0});
    ASSERT_EQ(x2, b.x);
    ASSERT_EQ(w2, b.w);
    ASSERT_EQ(o2, b.out);
    TensorStore st2 = other.tensorStore();
    ASSERT_TRUE(execConv1DGeneral(ctx, s, *st2.meta(o2), *st2.meta(x2), *st2.meta(w2), st2));
    std::vector<float> got(200 * 8);
    ASSERT_TRUE(other.readToPackedScalar(o2, {reinterpret_cast<uint8_t*>(got.data()), got.size() * 4}));
    expectClose(got, reference(c, xv, wv, {}, 1, 200), "second store");
    dropPackedWeightsOf(other.identity);
    dropPackedWeightsOf(mgr.identity);
    other.deinit();
}

TEST(PackedWeightCache, HeldBlocksOutliveTheirEntry) {
    const F32Kernels ks = tazu_cpu_kernels_v3()->matmul[0];
    PackedWeightKey key;
    key.k_dim = 5;
    key.c_out = 19;  // not a multiple of the panel width
    key.kc = ks.tuning.kc;
    key.nc = ks.tuning.nc;
    key.nr = ks.tuning.nr;
    key.store_identity = ~uint64_t(0) - 7;
    key.data_generation = 1;
    std::vector<float> w(5 * 19);
    for (size_t i = 0; i < w.size(); ++i) w[i] = float(i + 1);
    auto held = getOrCreatePackedWeights(ks, key, w.data(), w.size());
    ASSERT_TRUE(held.has_value());
    auto again = getOrCreatePackedWeights(ks, key, nullptr, 0);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->blocks(), held->blocks());
    dropPackedWeightsOf(key.store_identity);
    EXPECT_FALSE(findPackedWeights(key).has_value());
    // Still readable: row 4, column 18 sits in the last panel; its padding columns are zero.
    const size_t nr = ks.tuning.nr, last = 18 / nr;
    EXPECT_EQ(held->block(0)[last * nr * ks.tuning.kc + 4 * nr + 18 % nr], w[4 * 19 + 18]);
    EXPECT_EQ(held->block(0)[last * nr * ks.tuning.kc + 4 * nr + nr - 1], 0.0f);
    // A miss without weights is refused.
    EXPECT_EQ(getOrCreatePackedWeights(ks, key, nullptr, 0).error(), Error::InvalidArgument);
}

// New data of a tensor may be packed into the buffer of its old slab, but
// never while an execution still reads that slab.
TEST(PackedWeightCache, NewDataNeverOverwritesHeldBlocks) {
    const F32Kernels ks = tazu_cpu_kernels_v3()->matmul[0];
    PackedWeightKey key;
    key.k_dim = 7;
    key.c_out = 2 * ks.tuning.nr + 3;
    key.kc = ks.tuning.kc;
    key.nc = ks.tuning.nc;
    key.nr = ks.tuning.nr;
    key.store_identity = ~uint64_t(0) - 9;
    auto weightsOf = [&](float base) {
        std::vector<float> w(key.k_dim * key.c_out);
        for (size_t i = 0; i < w.size(); ++i) w[i] = base + float(i);
        return w;
    };
    auto firstValue = [](const PackedWeights& p) { return p.block(0)[0]; };
    for (bool keep_old : {true, false}) {
        SCOPED_TRACE(keep_old ? "old slab held" : "old slab free");
        key.data_generation = 1;
        const std::vector<float> w1 = weightsOf(1000.0f), w2 = weightsOf(2000.0f), w3 = weightsOf(3000.0f);
        std::optional<PackedWeights> old;
        {
            auto p = getOrCreatePackedWeights(ks, key, w1.data(), w1.size());
            ASSERT_TRUE(p.has_value());
            old = std::move(*p);
        }
        const std::vector<float> old_blocks(old->block(0), old->block(0) + old->blockElems());
        if (!keep_old) old.reset();
        key.data_generation = 2;
        auto p2 = getOrCreatePackedWeights(ks, key, w2.data(), w2.size());
        ASSERT_TRUE(p2.has_value());
        EXPECT_EQ(firstValue(*p2), 2000.0f);
        if (keep_old) {
            EXPECT_NE(p2->blocks(), old->blocks());
            EXPECT_TRUE(std::equal(old_blocks.begin(), old_blocks.end(), old->block(0))) << "held slab rewritten";
        }
        // A third generation while the second is held: packed apart again.
        key.data_generation = 3;
        auto p3 = getOrCreatePackedWeights(ks, key, w3.data(), w3.size());
        ASSERT_TRUE(p3.has_value());
        EXPECT_EQ(firstValue(*p3), 3000.0f);
        EXPECT_EQ(firstValue(*p2), 2000.0f);
        PackedWeightKey stale = key;
        stale.data_generation = 2;
        EXPECT_FALSE(findPackedWeights(stale).has_value()) << "the second generation is still served";
        dropPackedWeightsOf(key.store_identity);
    }
}

}  // namespace
}  // namespace tazu::cpu_test
