/*
 * Computes depthwise convolution outputs tile by tile, first for one spatial dimension and then
 * for two. runItems hands its range to runItemRange, which turns each item number into a batch, an
 * output tile and a block of rows; runItem then walks those rows, doing the channels in vectors of
 * L and the remainder singly through Scalar. Each output comes from a taps function chosen at
 * compile time: a direct one for a single input and weight tile, one using lookup maps (2-D), or
 * one searching the tile grids. All of them read the shared task record and add taps in the same
 * order, which keeps the rounding equal between paths. A tap that falls outside the input or a
 * tile is skipped and so counts as zero.
 */
#include "backend/cpu/kernels/depthwise_conv.h"
#include <algorithm>

#include "backend/cpu/kernels/simd.h"

namespace tazu::TAZU_KNS {

// Rewrites i in place and leaves it alone when it is already in range. With n = 5 the period is 8:
// i = -2 gives 2, i = 6 gives 8 - 6 = 2, and i = -9 gives 9 % 8 = 1.
bool reflectIndex(int64_t& i, uint64_t n) {
    if (n == 0) return false;
    // The fold 1 -> -1 -> 1 never reaches 0 on an extent of 1; 0 is the only
    // position there.
    if (n == 1) {
        i = 0;
        return true;
    }
    // A negative i becomes a huge unsigned value, so the one comparison below rejects both ends of
    // the range.
    const uint64_t u = static_cast<uint64_t>(i);
    if (u < n) return true;
    // |i| taken in unsigned arithmetic (the most negative value included), then
    // folded with the period 2n - 2 of the reflection: the same position the
    // step-by-step fold reaches, in bounded time whatever the padding.
    const uint64_t a = i < 0 ? uint64_t{0} - u : u;
    if (a < n) {
        i = static_cast<int64_t>(a);
        return true;
    }
    // n is at least 2 here, so the period is at least 2 and the modulo cannot divide by zero.
    const uint64_t period = 2 * n - 2;
    uint64_t j = a % period;
    // j lies in [0, 2n - 3]; the part from n upwards is the descending half of the reflection and
    // maps to 1 … n - 2.
    if (j >= n) j = period - j;
    i = static_cast<int64_t>(j);
    return true;
}

namespace {


// One channel at a time, with the vector blocks' interface.
struct Scalar {
    using F = float;
    // The tap functions test c + O::W against a tile's channel count, so a width of 1 turns that
    // into a test of the single channel c.
    static constexpr size_t W = 1;
    static TZ_INLINE F zero() { return 0.0f; }
    static TZ_INLINE F load(const float* p) { return ldf(p); }
    static TZ_INLINE void store(float* p, F v) { stf(p, v); }
    static TZ_INLINE F add(F a, F b) { return a + b; }
    static TZ_INLINE F mul(F a, F b) { return a * b; }
};

// Gives Vf<L> the same names as Scalar, so each tap function is written once and serves both the
// vector loop and the channel remainder. mul and add stay separate calls because tap needs the
// product rounded before the sum.
template <int L>
struct Vec {
    using B = Vf<L>;
    using F = typename B::F;
    static constexpr size_t W = L;
    static TZ_INLINE F zero() { return B::zero(); }
    static TZ_INLINE F load(const float* p) { return B::loadu(p); }
    static TZ_INLINE void store(float* p, F v) { B::storeu(p, v); }
    static TZ_INLINE F add(F a, F b) { return B::add(a, b); }
    static TZ_INLINE F mul(F a, F b) { return B::mul(a, b); }
};

// acc + x·w, the product rounded first.
template <class O>
TZ_INLINE typename O::F tap(typename O::F acc, const float* x, const float* w) {
    return O::add(acc, O::mul(O::load(x), O::load(w)));
}

// Position arithmetic in two's complement: lo·stride + kk·dilation − pad.
TZ_INLINE int64_t signedPos(uint64_t base, uint64_t off, uint64_t pad) {
    // The unsigned sum may wrap below zero and the cast brings the sign back: base 0, off 1, pad 3
    // gives -2, which callers then reflect or reject.
    return static_cast<int64_t>(base + off - pad);
}

}  // namespace

// ===========================================================================
// 1-D

namespace conv1d {

namespace {

using Task = DepthwiseConv1DTask;

// Fast path: every tap in one input tile and one weight tile.
template <class O, bool Unroll>
TZ_INLINE typename O::F fastTaps(const Task& t, const Task::XTile& xt, const Task::WTile& wt,
                                    uint64_t lo, size_t c) {
    // Stride and dilation are taken as 1 and p.reflect is not consulted, so taps in the padding
    // contribute nothing. The caller must choose this path only when that is what the task asks
    // for.
    const uint64_t k = t.k;
    const uint64_t pad = t.p.pad_left;
    const size_t rs = xt.row_stride;
    const size_t wc = wt.c_mem;
    typename O::F acc = O::zero();
    // True when the whole window lies inside the input. The order matters: lo >= pad guards the
    // first subtraction, and lo - pad < l_in guards the second. With l_in = 10, k = 3 and pad = 1
    // it holds for lo = 1 … 8; at lo = 9 the last test is 2 < 2 and fails.
    const bool interior = k > 0 && lo >= pad && lo - pad < t.l_in && k - 1 < t.l_in - (lo - pad);
    if (interior) {
        // From here the taps are read without comparing against l_mem, so the tile has to hold all
        // l_in rows.
        const float* x = xt.vals + (lo - pad) * rs + c;
        const float* w = wt.vals + c;
        if constexpr (Unroll) {
            // The taps are written out in the same order as the loop below, so the sum has the
            // same rounding.
            if (k == 3) {
                acc = tap<O>(acc, x, w);
                acc = tap<O>(acc, x + rs, w + wc);
                acc = tap<O>(acc, x + 2 * rs, w + 2 * wc);
                return acc;
            }
        }
        // A single channel with a kernel not unrolled above falls through to the checked loop,
        // which adds the taps in the same order.
        if constexpr (O::W > 1) {
            for (uint64_t kk = 0; kk < k; ++kk) acc = tap<O>(acc, x + kk * rs, w + kk * wc);
            return acc;
        }
    }
    for (uint64_t kk = 0; kk < k; ++kk) {
        // Tested before the subtraction, which would otherwise wrap to a huge index.
        if (lo + kk < pad) continue;
        const uint64_t i = lo + kk - pad;
        if (i >= t.l_in || i >= xt.l_mem) continue;
        acc = tap<O>(acc, xt.vals + i * rs + c, wt.vals + kk * wc + c);
    }
    return acc;
}

// General path: each tap's tile found through the tile grids.
template <class O>
TZ_INLINE typename O::F generalTaps(const Task& t, uint64_t b, uint64_t cti, uint64_t lo,
                                       size_t c) {
    // Recomputes the tile of every tap, so it handles any stride, dilation or reflection and
    // windows that cross tile borders.
    typename O::F acc = O::zero();
    for (uint64_t kk = 0; kk < t.k; ++kk) {
        int64_t pos = signedPos(lo * t.p.stride, kk * t.p.dilation, t.p.pad_left);
        // reflectIndex changes pos in place and fails only for an empty input; without reflection,
        // a position outside [0, l_in) is dropped as zero padding.
        if (t.p.reflect) {
            if (!reflectIndex(pos, t.l_in)) continue;
        } else if (pos < 0 || static_cast<uint64_t>(pos) >= t.l_in) {
            continue;
        }
        const uint64_t upos = static_cast<uint64_t>(pos);
        // Splits the position into tile and row within it: position 70 with tiles of 32 rows is
        // row 6 of tile 2.
        const uint64_t xlti = upos / t.x_tl;
        const uint64_t xl = upos % t.x_tl;
        if (xlti >= t.x_ltc) continue;
        const Task::XTile& xt = t.x_tiles[(b * t.x_ltc + xlti) * t.x_ctc + cti];
        // The channel test drops the whole vector when it would run past the tile's channels, so
        // no lane reads beyond a row.
        if (xl >= xt.l_mem || c + O::W > xt.c_mem) continue;
        // A w_tk of 0 stands for an undivided kernel: the tile index stays 0 and kl below equals
        // kk.
        const uint64_t wkti = t.w_tk != 0 ? kk / t.w_tk : 0;
        if (wkti >= t.w_ktc) continue;
        const uint64_t kl = kk - wkti * t.w_tk;
        const Task::WTile& wt = t.w_tiles[cti * t.w_ktc + wkti];
        if (kl >= wt.k_mem || c + O::W > wt.c_mem) continue;
        acc = tap<O>(acc, xt.vals + xl * xt.row_stride + c, wt.vals + kl * wt.c_mem + c);
    }
    return acc;
}

// Fills rows [r_begin, r_end) of one output tile. Fast is a template argument so that the choice
// of path costs nothing inside the channel loops.
template <int L, bool Unroll, bool Fast>
void runItem(const Task& t, uint64_t b, uint64_t lti, uint64_t cti, uint64_t r_begin, uint64_t r_end,
             bool has_bias) {
    using VO = Vec<L>;
    const uint64_t l_mem = std::min(t.out_l_mems[b * t.out_ltc + lti], r_end);
    // Covers a block that starts past the end of a short tile. It also returns for a tile with no
    // rows, before the division by the row count below.
    if (l_mem <= r_begin) return;
    const DepthwiseConvValues& out = t.out_tiles_all[(b * t.out_ltc + lti) * t.out_ctc + cti];
    // The channel count is derived from the tile's full row count, not from the clipped l_mem: 96
    // values in 12 rows are 8 channels, even if this block covers just 4 of the rows.
    const size_t c_mem = out.len / t.out_l_mems[b * t.out_ltc + lti];
    const float* bias = has_bias ? t.bias_slices[cti].vals : nullptr;
    const size_t bias_len = has_bias ? t.bias_slices[cti].len : 0;
    // The fast path reads the first length tile of this batch and the first kernel tile, both for
    // channel tile cti.
    const Task::XTile* fx = Fast ? &t.x_tiles[b * t.x_ltc * t.x_ctc + cti] : nullptr;
    const Task::WTile* fw = Fast ? &t.w_tiles[cti * t.w_ktc] : nullptr;
    for (uint64_t r = r_begin; r < l_mem; ++r) {
        const uint64_t lo = lti * t.out_tl + r;
        // lo grows with r, so once one row is past the output's end the rest are too.
        if (lo >= t.l_out) break;
        float* row = out.vals + r * c_mem;
        size_t c = 0;
        for (; c + L <= c_mem; c += L) {
            typename VO::F acc;
            if constexpr (Fast) {
                acc = fastTaps<VO, Unroll>(t, *fx, *fw, lo, c);
            } else {
                acc = generalTaps<VO>(t, b, cti, lo, c);
            }
            if (has_bias) acc = VO::add(acc, VO::load(bias + c));
            VO::store(row + c, acc);
        }
        // Channels left over after the vectors: with c_mem = 19 and L = 8, vectors start at 0 and
        // 8 and channels 16 to 18 are done here.
        for (; c < c_mem; ++c) {
            float s;
            if constexpr (Fast) {
                s = fastTaps<Scalar, Unroll>(t, *fx, *fw, lo, c);
            } else {
                s = generalTaps<Scalar>(t, b, cti, lo, c);
            }
            if (has_bias && c < bias_len) s = s + ldf(bias + c);
            stf(row + c, s);
        }
    }
}

}  // namespace

// Items number the row blocks fastest, then channel tiles, then length tiles, then batches.
// Distinct items therefore cover distinct rows or tiles of the output, and a range can be split at
// any item.
template <DepthwiseConv1DTuning T>
void Kernel<T>::runItemRange(const DepthwiseConv1DTask* tp, size_t start, size_t end) {
    constexpr int L = static_cast<int>(T.lanes);
    const Task& t = *tp;
    const bool has_bias = t.bias_slices_len != 0;
    const uint64_t rows = t.rows_per_item ? t.rows_per_item : t.out_tl;
    // Rounds up so that the last, shorter block is counted. With out_tl = 32 and rows_per_item =
    // 10 there are 4 blocks per tile; item 6 is then tile 1, block 2, starting at row 20.
    const uint64_t blocks = t.rows_per_item ? (t.out_tl + rows - 1) / rows : 1;
    const uint64_t per_batch = t.out_ltc * t.out_ctc;
    // Both values are divisors below. blocks is 0 when out_tl is 0 and rows_per_item is set; a
    // nonzero per_batch also means that out_ctc is nonzero.
    if (per_batch == 0 || blocks == 0) return;
    for (size_t item = start; item < end; ++item) {
        const uint64_t tile = item / blocks, r0 = (item % blocks) * rows;
        const uint64_t b = tile / per_batch;
        if (b >= t.batch) continue;
        const uint64_t rem = tile % per_batch;
        const uint64_t lti = rem / t.out_ctc;
        const uint64_t cti = rem % t.out_ctc;
        // r0 + rows may exceed the tile's real row count; runItem clips it.
        if (t.fast_stride1_dil1) {
            runItem<L, T.unroll_k3, true>(t, b, lti, cti, r0, r0 + rows, has_bias);
        } else {
            runItem<L, T.unroll_k3, false>(t, b, lti, cti, r0, r0 + rows, has_bias);
        }
    }
}

// Adapter with an untyped context: ctx_any must point to a DepthwiseConv1DTask, and the last
// argument is ignored.
template <DepthwiseConv1DTuning T>
void Kernel<T>::runItems(void* ctx_any, size_t start, size_t end, size_t) {
    runItemRange(static_cast<const DepthwiseConv1DTask*>(ctx_any), start, end);
}

// The member bodies live in this source file, so other sources can link only against the tuning
// instantiated here.
template struct Kernel<kBuildTuning>;

}  // namespace conv1d

// ===========================================================================
// 2-D

namespace conv2d {

namespace {

using Task = DepthwiseConv2DTask;

// Chosen once per item and passed as a template argument, so the per-channel code holds no branch
// on the path.
enum class Path { fast, maps, general };

// Fast path: every tap in one input tile and one weight tile.
template <class O, bool Unroll>
TZ_INLINE typename O::F fastTaps(const Task& t, const Task::XTile& xt, const Task::WTile& wt,
                                    uint64_t oh, uint64_t ow, size_t c) {
    // Window corner in input coordinates, kept signed because outputs over the top or left padding
    // have a negative corner. As in 1-D, stride and dilation are taken as 1 and p.reflect is not
    // read.
    const int64_t ih0 = static_cast<int64_t>(oh) - static_cast<int64_t>(t.p.pad_top);
    const int64_t iw0 = static_cast<int64_t>(ow) - static_cast<int64_t>(t.p.pad_left);
    const int64_t kh_n = static_cast<int64_t>(t.k_h);
    const int64_t kw_n = static_cast<int64_t>(t.k_w);
    const size_t rs = xt.row_stride;
    const size_t xc = xt.c_mem;
    const size_t ks = wt.kh_stride;
    const size_t wc = wt.c_mem;
    typename O::F acc = O::zero();
    // With h_in = 8, a kernel height of 3 and pad_top = 1, rows oh = 1 … 6 pass; at oh = 7 the
    // last tap would be row 8. Columns work the same way.
    const bool interior = kh_n > 0 && kw_n > 0 && ih0 >= 0 && iw0 >= 0 &&
                          ih0 + kh_n - 1 < static_cast<int64_t>(t.h_in) &&
                          iw0 + kw_n - 1 < static_cast<int64_t>(t.w_in);
    if (interior) {
        const float* x = xt.vals + static_cast<size_t>(ih0) * rs + static_cast<size_t>(iw0) * xc + c;
        const float* w = wt.vals + c;
        if constexpr (Unroll) {
            // Nine taps, row by row, in the order of the loop below; reordering them would change
            // the rounding.
            if (kh_n == 3 && kw_n == 3) {
                acc = tap<O>(acc, x, w);
                acc = tap<O>(acc, x + xc, w + wc);
                acc = tap<O>(acc, x + 2 * xc, w + 2 * wc);
                acc = tap<O>(acc, x + rs, w + ks);
                acc = tap<O>(acc, x + rs + xc, w + ks + wc);
                acc = tap<O>(acc, x + rs + 2 * xc, w + ks + 2 * wc);
                acc = tap<O>(acc, x + 2 * rs, w + 2 * ks);
                acc = tap<O>(acc, x + 2 * rs + xc, w + 2 * ks + wc);
                acc = tap<O>(acc, x + 2 * rs + 2 * xc, w + 2 * ks + 2 * wc);
                return acc;
            }
        }
        if constexpr (O::W > 1) {
            for (int64_t kh = 0; kh < kh_n; ++kh)
                for (int64_t kw = 0; kw < kw_n; ++kw)
                    acc = tap<O>(acc, x + kh * rs + kw * xc, w + kh * ks + kw * wc);
            return acc;
        }
    }
    for (int64_t kh = 0; kh < kh_n; ++kh) {
        const int64_t ih = ih0 + kh;
        // Each input row is tested once, before its columns. The tests against h_mem and w_mem
        // keep reads inside the tile even where the input is larger.
        if (ih < 0 || ih >= static_cast<int64_t>(t.h_in) || ih >= static_cast<int64_t>(xt.h_mem)) continue;
        for (int64_t kw = 0; kw < kw_n; ++kw) {
            const int64_t iw = iw0 + kw;
            if (iw < 0 || iw >= static_cast<int64_t>(t.w_in) || iw >= static_cast<int64_t>(xt.w_mem)) continue;
            acc = tap<O>(acc, xt.vals + ih * rs + iw * xc + c, wt.vals + kh * ks + kw * wc + c);
        }
    }
    return acc;
}

// Stride-1 map path: rows and columns find their input tile through the
// 16-bit maps. Check is false at interior positions.
template <class O, bool Check>
TZ_INLINE typename O::F mapTaps(const Task& t, uint64_t b, uint64_t cti, uint64_t oh, uint64_t ow,
                                   size_t c) {
    // Check = false removes every range test, so the caller must have shown that the whole window
    // is inside the input, and the maps and tiles must cover it.
    typename O::F acc = O::zero();
    const uint64_t pt = t.p.pad_top;
    const uint64_t pl = t.p.pad_left;
    for (uint64_t kh = 0; kh < t.k_h; ++kh) {
        // Comes before the subtraction, and the h_in test comes before the map lookups, since both
        // maps are indexed by ih.
        if (Check && oh + kh < pt) continue;
        const uint64_t ih = oh + kh - pt;
        if (Check && ih >= t.h_in) continue;
        // The lookups replace a division and a modulo per tap. They work on oh + kh - pt directly,
        // which is right only for stride 1 and dilation 1.
        const uint64_t xhti = t.ih_to_xhti[ih];
        const uint64_t ihl = t.ih_to_ihl[ih];
        if (Check && xhti >= t.x_htc) continue;
        // As in 1-D, a kernel tile size of 0 means a single tile, with khl equal to kh.
        const uint64_t khti = t.w_tkh != 0 ? kh / t.w_tkh : 0;
        const uint64_t khl = kh - khti * t.w_tkh;
        for (uint64_t kw = 0; kw < t.k_w; ++kw) {
            if (Check && ow + kw < pl) continue;
            const uint64_t iw = ow + kw - pl;
            if (Check && iw >= t.w_in) continue;
            const uint64_t xwti = t.iw_to_xwti[iw];
            const uint64_t iwl = t.iw_to_iwl[iw];
            if (Check && xwti >= t.x_wtc) continue;
            const Task::XTile& xt = t.x_tiles[((b * t.x_htc + xhti) * t.x_wtc + xwti) * t.x_ctc + cti];
            if (Check && (ihl >= xt.h_mem || iwl >= xt.w_mem || c + O::W > xt.c_mem)) continue;
            const uint64_t kwti = t.w_tkw != 0 ? kw / t.w_tkw : 0;
            const uint64_t kwl = kw - kwti * t.w_tkw;
            if (Check && (khti >= t.w_khtc || kwti >= t.w_kwtc)) continue;
            const Task::WTile& wt = t.w_tiles[(cti * t.w_khtc + khti) * t.w_kwtc + kwti];
            if (Check && (khl >= wt.kh_mem || kwl >= wt.kw_mem || c + O::W > wt.c_mem)) continue;
            acc = tap<O>(acc, xt.vals + ihl * xt.row_stride + iwl * xt.c_mem + c,
                         wt.vals + khl * wt.kh_stride + kwl * wt.c_mem + c);
        }
    }
    return acc;
}

// General path: each tap's tiles found through the tile grids.
template <class O>
TZ_INLINE typename O::F generalTaps(const Task& t, uint64_t b, uint64_t cti, uint64_t oh,
                                       uint64_t ow, size_t c) {
    // Resolves the input row and kernel row once per kh and the columns for every tap. Reflection
    // is applied to each axis on its own, so a corner tap is folded twice.
    typename O::F acc = O::zero();
    for (uint64_t kh = 0; kh < t.k_h; ++kh) {
        int64_t ih = signedPos(oh * t.p.stride_h, kh * t.p.dilation_h, t.p.pad_top);
        if (t.p.reflect) {
            if (!reflectIndex(ih, t.h_in)) continue;
        } else if (ih < 0 || static_cast<uint64_t>(ih) >= t.h_in) {
            continue;
        }
        const uint64_t xhti = static_cast<uint64_t>(ih) / t.x_th;
        const uint64_t ihl = static_cast<uint64_t>(ih) % t.x_th;
        if (xhti >= t.x_htc) continue;
        const uint64_t khti = t.w_tkh != 0 ? kh / t.w_tkh : 0;
        const uint64_t khl = kh - khti * t.w_tkh;
        for (uint64_t kw = 0; kw < t.k_w; ++kw) {
            int64_t iw = signedPos(ow * t.p.stride_w, kw * t.p.dilation_w, t.p.pad_left);
            if (t.p.reflect) {
                if (!reflectIndex(iw, t.w_in)) continue;
            } else if (iw < 0 || static_cast<uint64_t>(iw) >= t.w_in) {
                continue;
            }
            const uint64_t xwti = static_cast<uint64_t>(iw) / t.x_tw;
            const uint64_t iwl = static_cast<uint64_t>(iw) % t.x_tw;
            if (xwti >= t.x_wtc) continue;
            const Task::XTile& xt = t.x_tiles[((b * t.x_htc + xhti) * t.x_wtc + xwti) * t.x_ctc + cti];
            // A tile at the edge of the grid may hold less than the nominal x_th by x_tw, so the
            // offsets are compared with the sizes it really has.
            if (ihl >= xt.h_mem || iwl >= xt.w_mem || c + O::W > xt.c_mem) continue;
            const uint64_t kwti = t.w_tkw != 0 ? kw / t.w_tkw : 0;
            if (khti >= t.w_khtc || kwti >= t.w_kwtc) continue;
            const uint64_t kwl = kw - kwti * t.w_tkw;
            const Task::WTile& wt = t.w_tiles[(cti * t.w_khtc + khti) * t.w_kwtc + kwti];
            if (khl >= wt.kh_mem || kwl >= wt.kw_mem || c + O::W > wt.c_mem) continue;
            acc = tap<O>(acc, xt.vals + ihl * xt.row_stride + iwl * xt.c_mem + c,
                         wt.vals + khl * wt.kh_stride + kwl * wt.c_mem + c);
        }
    }
    return acc;
}

// Single entry point for pixel. fx and fw are dereferenced only for Path::fast and are null
// otherwise; map_interior matters only for Path::maps.
template <class O, bool Unroll, Path P>
TZ_INLINE typename O::F taps(const Task& t, const Task::XTile* fx, const Task::WTile* fw,
                                uint64_t b, uint64_t cti, uint64_t oh, uint64_t ow, size_t c,
                                bool map_interior) {
    if constexpr (P == Path::fast) {
        return fastTaps<O, Unroll>(t, *fx, *fw, oh, ow, c);
    } else if constexpr (P == Path::maps) {
        return map_interior ? mapTaps<O, false>(t, b, cti, oh, ow, c) : mapTaps<O, true>(t, b, cti, oh, ow, c);
    } else {
        return generalTaps<O>(t, b, cti, oh, ow, c);
    }
}

// Outputs of one row whose 3×3 windows lie inside the input, for the
// channel vectors [0, cv): the nine weight vectors stay in registers and four
// outputs run side by side, so the chains of adds overlap. Each output is the
// chain fastTaps builds, taps in the same order. x is the window corner of
// the first output, out its first channel; outputs are oc floats apart.
template <class O>
TZ_INLINE void interiorRow3x3(const float* x, size_t rs, size_t xc, const float* w, size_t ks, size_t wc,
                              const float* bias, float* out, size_t oc, size_t n, size_t cv) {
    using F = typename O::F;
    constexpr size_t kPix = 4;
    // Channel vectors form the outer loop so that the nine weights are loaded once and reused for
    // all n outputs.
    for (size_t c = 0; c < cv; c += O::W) {
        F wv[9];
#pragma GCC unroll 9
        // k counts the taps in row order: k = 5 is kernel row 1, column 2.
        for (size_t k = 0; k < 9; ++k) wv[k] = O::load(w + (k / 3) * ks + (k % 3) * wc + c);
        const float* xb = x + c;
        float* ob = out + c;
        size_t p = 0;
        for (; p + kPix <= n; p += kPix) {
            F acc[kPix];
#pragma GCC unroll 4
            for (size_t j = 0; j < kPix; ++j) acc[j] = O::zero();
#pragma GCC unroll 9
            // Taps outside, outputs inside: each acc[j] still receives taps 0 to 8 in order, while
            // the four independent sums advance together.
            for (size_t k = 0; k < 9; ++k)
#pragma GCC unroll 4
                for (size_t j = 0; j < kPix; ++j)
                    acc[j] = O::add(acc[j], O::mul(O::load(xb + (k / 3) * rs + (p + j + k % 3) * xc), wv[k]));
#pragma GCC unroll 4
            for (size_t j = 0; j < kPix; ++j) {
                if (bias) acc[j] = O::add(acc[j], O::load(bias + c));
                O::store(ob + (p + j) * oc, acc[j]);
            }
        }
        // The last n % 4 outputs, one at a time: n = 10 leaves two. The order of operations per
        // output is unchanged.
        for (; p < n; ++p) {
            F acc = O::zero();
#pragma GCC unroll 9
            for (size_t k = 0; k < 9; ++k)
                acc = O::add(acc, O::mul(O::load(xb + (k / 3) * rs + (p + k % 3) * xc), wv[k]));
            if (bias) acc = O::add(acc, O::load(bias + c));
            O::store(ob + p * oc, acc);
        }
    }
}

// Fills rows [r_begin, r_end) of one output tile. On the fast path with a 3×3 kernel, a row is
// split into a middle part for interiorRow3x3 and the two ends for pixel; other rows go through
// pixel entirely.
template <int L, bool Unroll, Path P>
void runItem(const Task& t, uint64_t b, uint64_t hti, uint64_t wti, uint64_t cti, uint64_t r_begin,
             uint64_t r_end, bool has_bias) {
    using VO = Vec<L>;
    const uint64_t hw = (b * t.out_htc + hti) * t.out_wtc + wti;
    const uint64_t h_mem = t.out_h_mems[hw];
    const uint64_t w_mem = t.out_w_mems[hw];
    // Must precede the channel count below, which divides by h_mem * w_mem.
    if (h_mem == 0 || w_mem == 0) return;
    const DepthwiseConvValues& out = t.out_tiles_all[hw * t.out_ctc + cti];
    const size_t c_mem = out.len / (h_mem * w_mem);
    const float* bias = has_bias ? t.bias_slices[cti].vals : nullptr;
    const size_t bias_len = has_bias ? t.bias_slices[cti].len : 0;
    const Task::XTile* fx = nullptr;
    const Task::WTile* fw = nullptr;
    if constexpr (P == Path::fast) {
        fx = &t.x_tiles[b * t.x_htc * t.x_wtc * t.x_ctc + cti];
        fw = &t.w_tiles[cti * t.w_khtc * t.w_kwtc];
    }
    const uint64_t kh = t.k_h, kw = t.k_w, pt = t.p.pad_top, pl = t.p.pad_left;
    const uint64_t ow0 = wti * t.out_tw;
    // Number of this tile's columns that lie inside the output; the comparison keeps the
    // subtraction from wrapping when the tile starts beyond w_out.
    const uint64_t s_end = t.w_out > ow0 ? std::min<uint64_t>(w_mem, t.w_out - ow0) : 0;
    // Output (r, s), channels from c0 on.
    auto pixel = [&](uint64_t r, uint64_t oh, uint64_t s, size_t c0) {
        const uint64_t ow = ow0 + s;
        bool map_interior = false;
        if constexpr (P == Path::maps) {
            // Padding is added on the right instead of subtracted on the left, so nothing drops
            // below zero in unsigned arithmetic.
            map_interior = kh > 0 && kw > 0 && oh >= pt && ow >= pl && oh + kh - 1 < pt + t.h_in &&
                           ow + kw - 1 < pl + t.w_in;
        }
        float* px = out.vals + (r * w_mem + s) * c_mem;
        // Starting at c0 lets the caller request only the channels that interiorRow3x3 left over.
        size_t c = c0;
        for (; c + L <= c_mem; c += L) {
            typename VO::F acc = taps<VO, Unroll, P>(t, fx, fw, b, cti, oh, ow, c, map_interior);
            if (has_bias) acc = VO::add(acc, VO::load(bias + c));
            VO::store(px + c, acc);
        }
        for (; c < c_mem; ++c) {
            float v = taps<Scalar, Unroll, P>(t, fx, fw, b, cti, oh, ow, c, map_interior);
            if (has_bias && c < bias_len) v = v + ldf(bias + c);
            stf(px + c, v);
        }
    };
    for (uint64_t r = r_begin; r < std::min(h_mem, r_end); ++r) {
        const uint64_t oh = hti * t.out_th + r;
        if (oh >= t.h_out) break;
        uint64_t s_lo = 0, s_hi = 0;  // the row's outputs taken by interiorRow3x3
        if constexpr (P == Path::fast && Unroll) {
            // Channels that fill whole vectors: 19 channels with L = 8 give cv = 16.
            const size_t cv = c_mem / L * L;
            // The three input rows must all exist. w_in >= 3 also keeps pl + w_in - 2 below from
            // wrapping.
            if (kh == 3 && kw == 3 && cv && oh >= pt && oh - pt + 2 < t.h_in && t.w_in >= 3) {
                // First column whose window does not start in the left padding, limited to s_end.
                s_lo = std::min(s_end, pl > ow0 ? pl - ow0 : 0);
                // One past the last column whose window ends inside the input; max keeps the range
                // from being inverted. With w_in = 10, pl = 1, ow0 = 0 and s_end = 10, s_lo is 1
                // and s_hi is 9, so columns 1 to 8 are taken.
                s_hi = std::max(s_lo, std::min(s_end, pl + t.w_in - 2 > ow0 ? pl + t.w_in - 2 - ow0 : 0));
                const Task::XTile& xt = *fx;
                const Task::WTile& wt = *fw;
                // A nonempty range also means s_lo was not cut off by s_end, so ow0 + s_lo - pl
                // below cannot go negative.
                if (s_hi > s_lo) {
                    const float* x = xt.vals + (oh - pt) * xt.row_stride + (ow0 + s_lo - pl) * xt.c_mem;
                    interiorRow3x3<VO>(x, xt.row_stride, xt.c_mem, wt.vals, wt.kh_stride, wt.c_mem,
                                       has_bias ? bias : nullptr, out.vals + (r * w_mem + s_lo) * c_mem, c_mem,
                                       s_hi - s_lo, cv);
                    // The middle columns still lack their channels from cv on; pixel adds them
                    // without touching those already stored.
                    if (cv < c_mem)
                        for (uint64_t s = s_lo; s < s_hi; ++s) pixel(r, oh, s, cv);
                }
            }
        }
        // Columns left and right of the middle part, with all their channels. If the middle part
        // was not used, s_lo and s_hi are both 0 and the second loop does the whole row.
        for (uint64_t s = 0; s < s_lo; ++s) pixel(r, oh, s, 0);
        for (uint64_t s = s_hi; s < s_end; ++s) pixel(r, oh, s, 0);
    }
}

}  // namespace

// The 2-D counterpart, with items numbered by row block, then channel, width, height and batch.
// With out_htc = 2, out_wtc = 3 and out_ctc = 2, a batch has 12 tiles; tile 17 is batch 1,
// remainder 5, hence hti 0, wti 2, cti 1.
template <DepthwiseConv2DTuning T>
void Kernel<T>::runItemRange(const DepthwiseConv2DTask* tp, size_t start, size_t end) {
    constexpr int L = static_cast<int>(T.lanes);
    const Task& t = *tp;
    const bool has_bias = t.bias_slices_len != 0;
    const uint64_t rows = t.rows_per_item ? t.rows_per_item : t.out_th;
    const uint64_t blocks = t.rows_per_item ? (t.out_th + rows - 1) / rows : 1;
    const uint64_t per_row = t.out_wtc * t.out_ctc;
    const uint64_t per_batch = t.out_htc * per_row;
    // A nonzero per_batch implies that per_row and out_ctc are nonzero too, so all the divisions
    // below are defined.
    if (per_batch == 0 || blocks == 0) return;
    for (size_t item = start; item < end; ++item) {
        const uint64_t tile = item / blocks, r0 = (item % blocks) * rows;
        const uint64_t b = tile / per_batch;
        if (b >= t.batch) continue;
        const uint64_t rem = tile % per_batch;
        const uint64_t hti = rem / per_row;
        const uint64_t rem2 = rem % per_row;
        const uint64_t wti = rem2 / t.out_ctc;
        const uint64_t cti = rem2 % t.out_ctc;
        // The fast path takes precedence when both flags are set; the maps are then not read.
        if (t.fast_stride1_dil1) {
            runItem<L, T.unroll_3x3, Path::fast>(t, b, hti, wti, cti, r0, r0 + rows, has_bias);
        } else if (t.use_stride1_maps) {
            runItem<L, T.unroll_3x3, Path::maps>(t, b, hti, wti, cti, r0, r0 + rows, has_bias);
        } else {
            runItem<L, T.unroll_3x3, Path::general>(t, b, hti, wti, cti, r0, r0 + rows, has_bias);
        }
    }
}

// ctx_any must point to a DepthwiseConv2DTask here; passing the 1-D record would be misread, as
// nothing checks the type.
template <DepthwiseConv2DTuning T>
void Kernel<T>::runItems(void* ctx_any, size_t start, size_t end, size_t) {
    runItemRange(static_cast<const DepthwiseConv2DTask*>(ctx_any), start, end);
}

template struct Kernel<kBuildTuning>;

}  // namespace conv2d

}  // namespace tazu::TAZU_KNS
