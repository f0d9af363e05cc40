// The general convolution path: input, weights and bias read densely once,
// the product computed as an implicit GEMM (A packed per row chunk and K
// block straight from the input, never a whole im2col matrix) against packed
// weight slabs from the cache, and the dense result written back once.
#include <algorithm>

#include "backend/cpu/exec/conv_tile_gemm.h"
#include "backend/cpu/exec/task.h"
#include "backend/cpu/exec/tile_access.h"
#include "core/utils.h"

namespace tazu::cpu {

namespace {

// One filter per channel: no GEMM, the taps summed straight over channel
// vectors, rows of output pixels split over the pool.
struct DepthwiseDenseTask {
    const ConvGeometry* g;
    const float* x;
    const float* w;  // [k_h, k_w, c]
    const float* bias;
    float* out;

    // Each row is one output pixel numbered across the whole batch: with h_out 4 and w_out 5, row
    // 27 is image 1, pixel 7, so oh 1 and ow 2. A row writes just its own ch floats, so ranges
    // given to different workers do not overlap in the output.
    void rows(size_t start, size_t end) const noexcept {
        const ConvGeometry& c = *g;
        const size_t hw = c.h_out * c.w_out, ch = c.c_out;
        for (size_t row = start; row < end; ++row) {
            const size_t b = row / hw, p = row % hw, oh = p / c.w_out, ow = p % c.w_out;
            float* __restrict o = out + row * ch;
            for (size_t k = 0; k < ch; ++k) o[k] = 0.0f;
            for (size_t i = 0; i < c.k_h; ++i) {
                // Signed because a padded window starts before the input: oh 0, i 0 and pad_top 1
                // give -1.
                int64_t ih = int64_t(oh * c.stride_h + i * c.dil_h) - int64_t(c.pad_top);
                for (size_t j = 0; j < c.k_w; ++j) {
                    int64_t iw = int64_t(ow * c.stride_w + j * c.dil_w) - int64_t(c.pad_left);
                    // Copies, since reflectInto rewrites its arguments and ih is still needed
                    // unreflected for the next j.
                    int64_t h = ih, v = iw;
                    const bool inside = h >= 0 && v >= 0 && h < int64_t(c.h_in) && v < int64_t(c.w_in);
                    // A tap outside the input counts as zero and is skipped, unless reflect
                    // padding folds both coordinates back inside.
                    if (!inside && !(c.reflect && reflectInto(h, int64_t(c.h_in)) && reflectInto(v, int64_t(c.w_in))))
                        continue;
                    const float* __restrict xr = x + ((b * c.h_in + size_t(h)) * c.w_in + size_t(v)) * ch;
                    const float* __restrict wr = w + (i * c.k_w + j) * ch;
                    mulAddF32(o, xr, wr, ch);
                }
            }
            if (bias)
                for (size_t k = 0; k < ch; ++k) o[k] = o[k] + bias[k];
        }
    }
    static void run(void* ctx, uint64_t start, uint64_t end, uint64_t) {
        static_cast<const DepthwiseDenseTask*>(ctx)->rows(start, end);
    }
};

// Product of the shape, 1 for rank 0. Overflow gives SIZE_MAX, so a caller's comparison with a
// real element count fails instead of matching a wrapped value.
size_t elemCount(const TensorMeta& m) noexcept {
    size_t n = 1;
    for (size_t d : m.shape)
        if (__builtin_mul_overflow(n, d, &n)) return SIZE_MAX;
    return n;
}

// The input's values: its single dense tile in place, else a dense copy.
Result<const float*> denseInput(const TensorStore& store, const TensorMeta& m, uint32_t id, size_t count,
                                HeldConstTile& tile, Buf<float>& own) noexcept {
    // The pointer returned lies in `tile` or `own`, so the caller must keep both for as long as it
    // reads the values.
    if (m.tile_counts.size() == m.rank && elemCount(m) == count) {
        bool one = true;
        for (size_t t : m.tile_counts) one = one && t == 1;
        if (one) {
            TZ_TRY(tile.acquireLinear(id, 0));
            if (packedContiguousF32(m, tile.ref())) return reinterpret_cast<const float*>(tile.bytes().data());
            tile.release();
        }
    }
    TZ_TRY(own.init(pageAllocator(), count));
    TZ_TRY(readTensorPackedF32(store, m, id, own.span()));
    return own.data();
}

// Packed slabs of every output-channel tile of every group.
Status packSlabs(const ConvExecCtx& ctx, const ConvGeometry& c, const TensorMeta& w_m, const TensorStore& store,
                 size_t oc_tile_max, size_t tiles_per_group, OcSlabs& slabs) noexcept {
    const size_t c_in_g = c.c_in / c.groups, c_out_g = c.c_out / c.groups;
    const size_t n_tiles = TZ_TRY(checkedMul(tiles_per_group, c.groups));
    TZ_TRY(slabs.init(*ctx.allocator, n_tiles));
    for (size_t grp = 0; grp < c.groups; ++grp) {
        for (size_t t = 0; t < tiles_per_group; ++t) {
            ConvOcSlab& s = slabs[grp * tiles_per_group + t];
            // With 4 output channels per group, oc_tile_max 3 and 2 groups, the slabs cover
            // channels 0-2, 3, 4-6 and 7. The caller rounds tiles_per_group up, so oc0 stays below
            // c_out_g and the subtraction cannot wrap.
            const size_t oc0 = t * oc_tile_max;
            s.oc_count = std::min(oc_tile_max, c_out_g - oc0);
            s.oc_start = grp * c_out_g + oc0;
            // Equal for all slabs of a group, which sit next to each other; runRange finds a group
            // by this value and packs its input once.
            s.ch0 = grp * c_in_g;
            s.ks = ctx.matmul_f32;
        }
    }
    return packSlabsFromWeights(ctx, c, w_m, store, slabs.data(), n_tiles);
}

// Where the output is computed: its single dense tile in place, else a dense
// buffer written back at the end (`own` set).
Result<float*> denseOutput(const TensorMeta& m, uint32_t id, size_t count,
                           HeldMutTile& tile, Buf<float>& own) noexcept {
    if (m.tile_counts.size() == m.rank && elemCount(m) == count && m.dtype == DType::f32) {
        bool one = true;
        for (size_t t : m.tile_counts) one = one && t == 1;
        if (one) {
            TZ_TRY(tile.acquireLinear(id, 0));
            if (packedContiguousF32(m, tile.ref())) return reinterpret_cast<float*>(tile.bytes().data());
            tile.release();
        }
    }
    // Whoever gets this buffer must write every element, because all of it is written back.
    TZ_TRY(own.init(pageAllocator(), count));
    return own.data();
}

// An output split only along its channels, in tiles of `width` that no
// group straddles, is written tile by tile in place: returns the width, or 0.
size_t channelTileWidth(const TensorMeta& m, size_t c_out_g, size_t nc) noexcept {
    if (m.dtype != DType::f32 || m.tile_counts.size() != m.rank || m.rank < 2) return 0;
    for (size_t d = 0; d + 1 < m.rank; ++d)
        if (m.tile_counts[d] != 1) return 0;
    const size_t width = m.tile_shape[m.rank - 1];
    // Two groups of 6 channels accept width 3 but not 4, whose second tile would cover channels 4
    // to 7 and so both groups. A width above nc is more columns than one slab may have.
    if (m.tile_counts[m.rank - 1] < 2 || width == 0 || width > nc || c_out_g % width != 0) return 0;
    return width;
}

}  // namespace

// Looks up each slab in the cache first and reads the weights only at the first miss, so a run
// with every slab cached never reads them. Each slab must arrive with ks, oc_start and oc_count
// set, as they go into the key.
Status packSlabsFromWeights(const ConvExecCtx& ctx, const ConvGeometry& c, const TensorMeta& w_m,
                            const TensorStore& store, ConvOcSlab* slabs, size_t n) noexcept {
    const size_t k_g = c.k_h * c.k_w * (c.c_in / c.groups);
    HeldConstTile w_tile(store);
    SerialScratch sc;
    Buf<float> w_own, slab_own;
    // Stays null until a miss; later misses reuse the pointer, which is why w_tile and w_own are
    // declared outside the loop.
    const float* w_dense = nullptr;
    std::span<float> slab;
    for (size_t i = 0; i < n; ++i) {
        ConvOcSlab& s = slabs[i];
        const PackedWeightKey key = packedWeightKey(w_m, c.w, s.ks, s.oc_start, k_g, s.oc_count, c.groups);
        if (auto hit = findPackedWeights(key)) {
            s.packed = std::move(*hit);
            continue;
        }
        const size_t w_count = elemCount(w_m), k_all = TZ_TRY(checkedMul(k_g, c.c_out));
        if (!w_dense) {
            // SIZE_MAX is elemCount's overflow mark. Fewer than k_all values would let the packing
            // below read past the end.
            TZ_ENSURE(w_count != SIZE_MAX && w_count >= k_all, Error::InvalidArgument);
            w_dense = TZ_TRY(denseInput(store, w_m, c.w, w_count, w_tile, w_own));
        }
        // A slab of all output channels is the dense matrix itself, so no columns need gathering.
        if (s.oc_count == c.c_out) {
            s.packed = TZ_TRY(getOrCreatePackedWeights(s.ks, key, w_dense, k_all));
            continue;
        }
        const size_t n_slab = TZ_TRY(checkedMul(k_g, s.oc_count));
        // The block buffer is kept across slabs and replaced only when one needs more room: by the
        // scratch if that is large enough, else by pages of its own.
        if (slab.size() < n_slab) {
            const std::span<uint8_t> buf = TZ_TRY(sc.get(ctx));
            if (buf.size() / sizeof(float) >= n_slab) {
                slab = {reinterpret_cast<float*>(buf.data()), buf.size() / sizeof(float)};
            } else {
                TZ_TRY(slab_own.init(pageAllocator(), n_slab));
                slab = slab_own.span();
            }
        }
        const std::span<float> dst = slab.first(n_slab);
        TZ_TRY(fillWeightBlock(dst, {w_dense, w_count}, k_g, c.c_out, s.oc_start, s.oc_count));
        s.packed = TZ_TRY(getOrCreatePackedWeights(s.ks, key, dst.data(), dst.size()));
    }
    return ok();
}

Status checkReflectAxis(size_t len, size_t out, size_t stride, size_t k, size_t dil, size_t pad) noexcept {
    // No output means no window, and out - 1 below would wrap.
    if (out == 0) return ok();
    // Offset of the last tap of the last window, counted from the first window's start. With len
    // 1, out 2, stride 1, k 1 and pad 0 it is 1, which reaches len + pad, so the window leaves and
    // the axis is refused. k must be at least 1 or k - 1 wraps.
    const size_t reach = (out - 1) * stride + (k - 1) * dil;
    const bool leaves = pad > 0 || reach >= len + pad;
    TZ_ENSURE(!(leaves && len <= 1), Error::InvalidArgument);
    return ok();
}

// Runs in four steps: check the geometry, load input and bias, compute by depthwise sums or by
// GEMM, then write back if the result went to a private buffer. An output split by channels skips
// the last step, since its tiles are the GEMM's own targets.
Status convImplicitGemmDense(const ConvExecCtx& ctx, const ConvGeometry& c, const TensorMeta& out_m,
                             const TensorMeta& x_m, const TensorMeta& w_m, const TensorStore& store) noexcept {
    TZ_ENSURE(c.groups != 0 && c.c_in % c.groups == 0 && c.c_out % c.groups == 0, Error::InvalidArgument);
    // As 0 is divisible by any group count, this is what refuses c_out 0 and keeps c_out_g at
    // least 1.
    TZ_ENSURE(c.groups <= c.c_out, Error::InvalidArgument);
    // Must come before checkReflectAxis and packRow, which both compute k - 1.
    TZ_ENSURE(c.k_h != 0 && c.k_w != 0 && c.stride_h != 0 && c.stride_w != 0, Error::InvalidArgument);
    if (c.reflect) {
        TZ_TRY(checkReflectAxis(c.h_in, c.h_out, c.stride_h, c.k_h, c.dil_h, c.pad_top));
        TZ_TRY(checkReflectAxis(c.w_in, c.w_out, c.stride_w, c.k_w, c.dil_w, c.pad_left));
    }
    const F32Kernels& ks = ctx.matmul_f32;
    // A zero kc, for one, would leave the K loop in runRange standing still.
    TZ_ENSURE(ks.tuning.nc != 0 && ks.tuning.kc != 0 && ks.tuning.mc != 0 && ks.tuning.mr != 0, Error::InvalidArgument);
    const size_t c_in_g = c.c_in / c.groups, c_out_g = c.c_out / c.groups;
    const size_t k_g = TZ_TRY(checkedMul(TZ_TRY(checkedMul(c.k_h, c.k_w)), c_in_g));
    const size_t x_count = TZ_TRY(checkedMul(TZ_TRY(checkedMul(c.batch, c.h_in)), TZ_TRY(checkedMul(c.w_in, c.c_in))));
    const size_t rows = TZ_TRY(checkedMul(c.batch, TZ_TRY(checkedMul(c.h_out, c.w_out))));
    const size_t out_count = TZ_TRY(checkedMul(rows, c.c_out));

    // Operands held as one dense tile are used in place; others are copied.
    HeldConstTile x_tile(store);
    // The holders live to the end of the function because x, bias_p and out point into them.
    HeldMutTile out_tile(store);
    Buf<float> x_own, out_own, bias;
    const float* x = TZ_TRY(denseInput(store, x_m, c.x, x_count, x_tile, x_own));
    TZ_TRY(readBias(store, c.bias, c.c_out, bias, *ctx.allocator));
    const float* bias_p = c.bias ? bias.data() : nullptr;
    const bool depthwise = c_in_g == 1 && c_out_g == 1 && c.groups > 1;
    // With no rows or no taps the fallback below fills a dense output, so tiles are not taken one
    // by one in those cases.
    const size_t oc_tiled = depthwise || rows == 0 || k_g == 0 ? 0 : channelTileWidth(out_m, c_out_g, ks.tuning.nc);

    if (depthwise) {
        float* out = TZ_TRY(denseOutput(out_m, c.out, out_count, out_tile, out_own));
        // The weights in worker 0's GEMM buffer when they fit: no mapping per run.
        const size_t n_w = c.k_h * c.k_w * c.c_out;
        TZ_ENSURE(elemCount(w_m) == n_w, Error::InvalidArgument);
        SerialScratch sc;
        const std::span<uint8_t> buf = TZ_TRY(sc.get(ctx));
        Buf<float> w_own;
        std::span<float> w{reinterpret_cast<float*>(buf.data()), buf.size() / sizeof(float)};
        if (w.size() < n_w) {
            TZ_TRY(w_own.init(pageAllocator(), n_w));
            w = w_own.span();
        }
        w = w.first(n_w);
        TZ_TRY(readTensorPackedF32(store, w_m, c.w, w));
        DepthwiseDenseTask task{&c, x, w.data(), bias_p, out};
        const bool parallel = ctx.pool && ctx.thread_count >= 2 && rows >= 2;
        // About four chunks per worker: 1000 rows on 4 threads give chunks of 62. The max keeps
        // the chunk at 1 when there are few rows.
        runItems(ctx.pool, parallel, &task, rows, std::max<size_t>(1, rows / (4 * ctx.thread_count)),
                 DepthwiseDenseTask::run);
    } else {
        // For 100 channels per group and nc 64 this makes 2 tiles, of 64 and 36 columns.
        const size_t oc_tile_max = oc_tiled ? oc_tiled : std::min(c_out_g, size_t(ks.tuning.nc));
        const size_t tiles_per_group = oc_tile_max == 0 ? 0 : (c_out_g + oc_tile_max - 1) / oc_tile_max;
        OcSlabs slabs;
        TZ_TRY(packSlabs(ctx, c, w_m, store, oc_tile_max, tiles_per_group, slabs));
        // Where row 0 of each slab's columns goes, and the row stride there.
        Buf<float*> bases;
        TZ_TRY(bases.init(*ctx.allocator, std::max<size_t>(slabs.size(), 1)));
        HeldTiles out_tiles(store);
        float* out = nullptr;
        if (oc_tiled) {
            // Each column tile of the product is one output tile.
            TZ_TRY(out_tiles.init(*ctx.allocator, slabs.size()));
            for (size_t t = 0; t < slabs.size(); ++t) {
                TileRefMut ref;
                const size_t idx = slabs[t].oc_start / oc_tiled;
                bases[t] = TZ_TRY(out_tiles.takeMut(c.out, idx, rows * slabs[t].oc_count, &ref));
                // ldc is set from oc_count, so a tile of another width would put rows in the wrong
                // place.
                TZ_ENSURE(ref.rank == out_m.rank && ref.shape_mem[ref.rank - 1] == slabs[t].oc_count,
                          Error::InvalidArgument);
                slabs[t].ldc = slabs[t].oc_count;
            }
        } else {
            out = TZ_TRY(denseOutput(out_m, c.out, out_count, out_tile, out_own));
            for (size_t t = 0; t < slabs.size(); ++t) {
                // Slabs lie side by side in one dense matrix: each starts at its first channel and
                // steps a whole c_out per row.
                bases[t] = out + slabs[t].oc_start;
                slabs[t].ldc = c.c_out;
            }
        }
        for (size_t t = 0; t < slabs.size(); ++t) slabs[t].bias = bias_p ? bias_p + slabs[t].oc_start : nullptr;
        if (rows != 0 && k_g != 0 && oc_tile_max != 0) {
            // One place per image, the input's dense images as its tiles.
            const size_t hw = c.h_out * c.w_out, n_slabs = slabs.size();
            Buf<ConvInputTile> images;
            Buf<ConvOutPlace> places;
            Buf<float*> outs;
            TZ_TRY(images.init(*ctx.allocator, c.batch));
            TZ_TRY(places.init(*ctx.allocator, c.batch));
            TZ_TRY(outs.init(*ctx.allocator, TZ_TRY(checkedMul(c.batch, n_slabs))));
            for (size_t b = 0; b < c.batch; ++b) {
                images[b] = {x + b * c.h_in * c.w_in * c.c_in, c.h_in, c.w_in, c.c_in};
                places[b] = {b, 0, 0, c.h_out, c.w_out};
                // One line of the table per image, one entry per slab: with hw 20 and ldc 8, image
                // 1 starts 160 floats after the base.
                for (size_t t = 0; t < n_slabs; ++t) outs[b * n_slabs + t] = bases[t] + b * hw * slabs[t].ldc;
            }
            const ConvRowSource src{&c, images.data(), 1, 1, c.h_in, c.w_in, c_in_g};
            TileGemmTask task{.src = &src, .slabs = slabs.data(), .n_slabs = n_slabs, .places = places.data(),
                              .outs = outs.data(), .n_places = c.batch, .out_stride = n_slabs, .k_dim = k_g};
            task.block(ks.tuning.kc, ks.tuning.mr, ks.tuning.nc, ks.tuning.mc, rows, hw, ctx.thread_count);
            TZ_TRY(runTileGemm(ctx, task));
        } else {
            // An empty sum is zero, leaving just the bias. `out` is set here, as oc_tiled is 0
            // whenever rows or k_g is.
            std::memset(out, 0, out_count * sizeof(float));
            if (bias_p) addBiasRowsF32(out, 0, rows, c.c_out, c.c_out, bias_p);
        }
    }
    // The buffer exists only if denseOutput could not use the tile; otherwise the result is
    // already in the tensor's own tiles.
    if (!out_own.data()) return ok();
    return writeTensorPackedF32(store, out_m, c.out, out_own.span());
}

}  // namespace tazu::cpu
