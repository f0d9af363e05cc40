// The general convolution path: input, weights and bias read densely once,
// the product computed as an implicit GEMM (A packed per row chunk and K
// block straight from the input, never a whole im2col matrix) against packed
// weight slabs from the cache, and the dense result written back once.
#include <algorithm>

#include "backend/cpu/exec/conv_internal.h"
#include "backend/cpu/exec/task.h"
#include "backend/cpu/exec/tile_access.h"
#include "core/utils.h"

namespace tazu::cpu {

namespace {

struct OcTile {
    size_t oc_start = 0, oc_count = 0;
    PackedWeights packed;
    float* c = nullptr;  // where the tile's columns of row 0 go
    size_t ldc = 0;      // floats between rows there
};

struct DenseTask {
    const ConvGeometry* g;
    MatmulPackedABFn* gemm;
    const float* x;
    const float* bias;
    OcTile* tiles;
    size_t tiles_per_group, kc, nc, mr, m_cap, k_g, c_in_g;
    MatmulScratch scratch;
    TaskErrors errors;

    // Row `r` of packed A for output pixel (b, oh, ow), group `grp`, K [k0, k0 + kd).
    void packRow(float* dst, size_t b, size_t oh, size_t ow, size_t grp, size_t k0, size_t kd) const noexcept {
        const ConvGeometry& c = *g;
        const int64_t ih0 = int64_t(oh * c.stride_h) - int64_t(c.pad_top);
        const int64_t iw0 = int64_t(ow * c.stride_w) - int64_t(c.pad_left);
        const float* xb = x + b * c.h_in * c.w_in * c.c_in + grp * c_in_g;
        size_t k = k0;
        const size_t kend = k0 + kd;
        while (k < kend) {
            const size_t ic = k % c_in_g;
            const size_t t = k / c_in_g;
            const size_t kw = t % c.k_w, kh = t / c.k_w;
            const size_t run = std::min(kend - k, c_in_g - ic);
            int64_t ih = ih0 + int64_t(kh * c.dil_h), iw = iw0 + int64_t(kw * c.dil_w);
            const bool inside = ih >= 0 && iw >= 0 && ih < int64_t(c.h_in) && iw < int64_t(c.w_in);
            if (inside || (c.reflect && reflectInto(ih, int64_t(c.h_in)) && reflectInto(iw, int64_t(c.w_in)))) {
                std::memcpy(dst, xb + (size_t(ih) * c.w_in + size_t(iw)) * c.c_in + ic, run * sizeof(float));
            } else {
                std::memset(dst, 0, run * sizeof(float));
            }
            dst += run;
            k += run;
        }
    }

    Status runRange(std::span<uint8_t> scratch_buf, size_t start, size_t end) noexcept {
        const ConvGeometry& c = *g;
        const size_t a_floats = (m_cap + mr - 1) / mr * mr * kc;
        TZ_ENSURE(scratch_buf.size() / sizeof(float) >= kc * nc + a_floats, Error::InvalidArgument);
        float* a = reinterpret_cast<float*>(scratch_buf.data()) + kc * nc;
        const size_t hw = c.h_out * c.w_out;
        for (size_t row0 = start; row0 < end; row0 += m_cap) {
            if (errors.stopped()) return ok();
            const size_t m = std::min(m_cap, end - row0);
            for (size_t grp = 0; grp < c.groups; ++grp) {
                for (size_t k0 = 0, bi = 0; k0 < k_g; k0 += kc, ++bi) {
                    const size_t kd = std::min(kc, k_g - k0);
                    for (size_t r = 0; r < m; ++r) {
                        const size_t row = row0 + r;
                        const size_t b = row / hw, p = row % hw;
                        packRow(a + r * kc, b, p / c.w_out, p % c.w_out, grp, k0, kd);
                    }
                    for (size_t t = 0; t < tiles_per_group; ++t) {
                        const OcTile& tile = tiles[grp * tiles_per_group + t];
                        float* cp = tile.c + row0 * tile.ldc;
                        const MatMulParams mp{m, tile.oc_count, kd, tile.ldc, 1.0f, bi == 0 ? 0.0f : 1.0f};
                        const size_t c_len = ((m - 1) * tile.ldc + tile.oc_count) * sizeof(float);
                        TZ_TRY(fromCode(gemm(a, a_floats, tile.packed.block(bi), tile.packed.blockElems(), mp,
                                             reinterpret_cast<uint8_t*>(cp), c_len)));
                    }
                }
            }
            if (bias)
                for (size_t t = 0; t < c.groups * tiles_per_group; ++t)
                    addBiasRowsF32(tiles[t].c, row0, m, tiles[t].ldc, tiles[t].oc_count, bias + tiles[t].oc_start);
        }
        return ok();
    }

    static void runRows(void* ctx, uint64_t start, uint64_t end, uint64_t worker) {
        auto& t = *static_cast<DenseTask*>(ctx);
        if (start >= end || t.errors.stopped()) return;
        // Rows of a worker without a buffer would be lost: that fails the step.
        if (worker >= t.scratch.size()) return t.errors.fail(Error::InvalidArgument);
        if (Status s = t.runRange(t.scratch[worker], start, end); !s) t.errors.fail(s.error());
    }
};

// One filter per channel: no GEMM, the taps summed straight over channel
// vectors, rows of output pixels split over the pool.
struct DepthwiseDenseTask {
    const ConvGeometry* g;
    const float* x;
    const float* w;  // [k_h, k_w, c]
    const float* bias;
    float* out;

    void rows(size_t start, size_t end) const noexcept {
        const ConvGeometry& c = *g;
        const size_t hw = c.h_out * c.w_out, ch = c.c_out;
        for (size_t row = start; row < end; ++row) {
            const size_t b = row / hw, p = row % hw, oh = p / c.w_out, ow = p % c.w_out;
            float* __restrict o = out + row * ch;
            for (size_t k = 0; k < ch; ++k) o[k] = 0.0f;
            for (size_t i = 0; i < c.k_h; ++i) {
                int64_t ih = int64_t(oh * c.stride_h + i * c.dil_h) - int64_t(c.pad_top);
                for (size_t j = 0; j < c.k_w; ++j) {
                    int64_t iw = int64_t(ow * c.stride_w + j * c.dil_w) - int64_t(c.pad_left);
                    int64_t h = ih, v = iw;
                    const bool inside = h >= 0 && v >= 0 && h < int64_t(c.h_in) && v < int64_t(c.w_in);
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

// Packed slabs of every output-channel tile of every group; the dense weight
// copy is read only when some slab is not cached.
Status packTiles(const ConvExecCtx& ctx, const ConvGeometry& c, const TensorMeta& w_m, const TensorStore& store,
                 size_t k_g, size_t oc_tile_max, size_t tiles_per_group, Buf<OcTile>& tiles) noexcept {
    const size_t c_out_g = c.c_out / c.groups;
    const size_t n_tiles = TZ_TRY(checkedMul(tiles_per_group, c.groups));
    TZ_TRY(tiles.init(*ctx.allocator, n_tiles));
    for (size_t i = 0; i < n_tiles; ++i) new (&tiles[i]) OcTile();
    Buf<float> w_dense, slab;
    for (size_t grp = 0; grp < c.groups; ++grp) {
        for (size_t t = 0; t < tiles_per_group; ++t) {
            OcTile& tile = tiles[grp * tiles_per_group + t];
            const size_t oc0 = t * oc_tile_max;
            tile.oc_count = std::min(oc_tile_max, c_out_g - oc0);
            tile.oc_start = grp * c_out_g + oc0;
            const PackedWeightKey key =
                packedWeightKey(w_m, c.w, ctx.matmul_f32, tile.oc_start, k_g, tile.oc_count, c.groups);
            if (auto hit = findPackedWeights(key)) {
                tile.packed = std::move(*hit);
                continue;
            }
            if (!w_dense.data()) {
                size_t w_count = 1;
                for (size_t d : w_m.shape) w_count = TZ_TRY(checkedMul(w_count, d));
                TZ_ENSURE(w_count >= TZ_TRY(checkedMul(k_g, c.c_out)), Error::InvalidArgument);
                TZ_TRY(w_dense.init(pageAllocator(), w_count));
                TZ_TRY(readTensorPackedF32(store, w_m, c.w, w_dense.span()));
                TZ_TRY(slab.init(pageAllocator(), TZ_TRY(checkedMul(k_g, oc_tile_max))));
            }
            TZ_TRY(fillWeightBlock(slab.span(), w_dense.span(), k_g, c.c_out, tile.oc_start, tile.oc_count));
            tile.packed = TZ_TRY(getOrCreatePackedWeights(ctx.matmul_f32, key, slab.data(), slab.size()));
        }
    }
    return ok();
}

size_t elemCount(const TensorMeta& m) noexcept {
    size_t n = 1;
    for (size_t d : m.shape)
        if (__builtin_mul_overflow(n, d, &n)) return SIZE_MAX;
    return n;
}

// The input's values: its single dense tile in place, else a dense copy.
Result<const float*> denseInput(const TensorStore& store, const TensorMeta& m, uint32_t id, size_t count,
                                HeldConstTile& tile, Buf<float>& own) noexcept {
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
    if (m.tile_counts[m.rank - 1] < 2 || width == 0 || width > nc || c_out_g % width != 0) return 0;
    return width;
}

void dropTiles(Buf<OcTile>& tiles) noexcept {
    for (size_t i = 0; i < tiles.size(); ++i) tiles[i].~OcTile();
    tiles.reset();
}

}  // namespace

Status checkReflectAxis(size_t len, size_t out, size_t stride, size_t k, size_t dil, size_t pad) noexcept {
    if (out == 0) return ok();
    const size_t reach = (out - 1) * stride + (k - 1) * dil;
    const bool leaves = pad > 0 || reach >= len + pad;
    TZ_ENSURE(!(leaves && len <= 1), Error::InvalidArgument);
    return ok();
}

Status convImplicitGemmDense(const ConvExecCtx& ctx, const ConvGeometry& c, const TensorMeta& out_m,
                             const TensorMeta& x_m, const TensorMeta& w_m, const TensorStore& store) noexcept {
    TZ_ENSURE(c.groups != 0 && c.c_in % c.groups == 0 && c.c_out % c.groups == 0, Error::InvalidArgument);
    TZ_ENSURE(c.groups <= c.c_out, Error::InvalidArgument);
    TZ_ENSURE(c.k_h != 0 && c.k_w != 0 && c.stride_h != 0 && c.stride_w != 0, Error::InvalidArgument);
    if (c.reflect) {
        TZ_TRY(checkReflectAxis(c.h_in, c.h_out, c.stride_h, c.k_h, c.dil_h, c.pad_top));
        TZ_TRY(checkReflectAxis(c.w_in, c.w_out, c.stride_w, c.k_w, c.dil_w, c.pad_left));
    }
    const F32Kernels& ks = ctx.matmul_f32;
    TZ_ENSURE(ks.tuning.nc != 0 && ks.tuning.kc != 0 && ks.tuning.mc != 0 && ks.tuning.mr != 0, Error::InvalidArgument);
    const size_t c_in_g = c.c_in / c.groups, c_out_g = c.c_out / c.groups;
    const size_t k_g = TZ_TRY(checkedMul(TZ_TRY(checkedMul(c.k_h, c.k_w)), c_in_g));
    const size_t x_count = TZ_TRY(checkedMul(TZ_TRY(checkedMul(c.batch, c.h_in)), TZ_TRY(checkedMul(c.w_in, c.c_in))));
    const size_t rows = TZ_TRY(checkedMul(c.batch, TZ_TRY(checkedMul(c.h_out, c.w_out))));
    const size_t out_count = TZ_TRY(checkedMul(rows, c.c_out));

    // Operands held as one dense tile are used in place; others are copied.
    HeldConstTile x_tile(store);
    HeldMutTile out_tile(store);
    Buf<float> x_own, out_own, bias;
    const float* x = TZ_TRY(denseInput(store, x_m, c.x, x_count, x_tile, x_own));
    TZ_TRY(readBias(store, c.bias, c.c_out, bias, pageAllocator()));
    const float* bias_p = c.bias ? bias.data() : nullptr;
    const bool depthwise = c_in_g == 1 && c_out_g == 1 && c.groups > 1;
    const size_t oc_tiled = depthwise || rows == 0 || k_g == 0 ? 0 : channelTileWidth(out_m, c_out_g, ks.tuning.nc);

    if (depthwise) {
        float* out = TZ_TRY(denseOutput(out_m, c.out, out_count, out_tile, out_own));
        Buf<float> w;
        TZ_ENSURE(elemCount(w_m) == c.k_h * c.k_w * c.c_out, Error::InvalidArgument);
        TZ_TRY(w.init(pageAllocator(), c.k_h * c.k_w * c.c_out));
        TZ_TRY(readTensorPackedF32(store, w_m, c.w, w.span()));
        DepthwiseDenseTask task{&c, x, w.data(), bias_p, out};
        const bool parallel = ctx.pool && ctx.thread_count >= 2 && rows >= 2;
        runItems(ctx.pool, parallel, &task, rows, std::max<size_t>(1, rows / (4 * ctx.thread_count)),
                 DepthwiseDenseTask::run);
    } else {
        const size_t oc_tile_max = oc_tiled ? oc_tiled : std::min(c_out_g, size_t(ks.tuning.nc));
        const size_t tiles_per_group = oc_tile_max == 0 ? 0 : (c_out_g + oc_tile_max - 1) / oc_tile_max;
        Buf<OcTile> tiles;
        ScopeExit drop([&] { dropTiles(tiles); });
        TZ_TRY(packTiles(ctx, c, w_m, store, k_g, oc_tile_max, tiles_per_group, tiles));
        HeldTiles out_tiles(store);
        float* out = nullptr;
        if (oc_tiled) {
            // Each column tile of the product is one output tile.
            TZ_TRY(out_tiles.init(*ctx.allocator, tiles.size()));
            for (size_t t = 0; t < tiles.size(); ++t) {
                TileRefMut ref;
                const size_t idx = tiles[t].oc_start / oc_tiled;
                tiles[t].c = TZ_TRY(out_tiles.takeMut(c.out, idx, rows * tiles[t].oc_count, &ref));
                TZ_ENSURE(ref.rank == out_m.rank && ref.shape_mem[ref.rank - 1] == tiles[t].oc_count,
                          Error::InvalidArgument);
                tiles[t].ldc = tiles[t].oc_count;
            }
        } else {
            out = TZ_TRY(denseOutput(out_m, c.out, out_count, out_tile, out_own));
            for (size_t t = 0; t < tiles.size(); ++t) {
                tiles[t].c = out + tiles[t].oc_start;
                tiles[t].ldc = c.c_out;
            }
        }
        if (rows != 0 && k_g != 0 && oc_tile_max != 0) {
            DenseTask task{&c, ks.matmul_packed_ab, x, bias_p, tiles.data(), tiles_per_group, ks.tuning.kc,
                           ks.tuning.nc, ks.tuning.mr, ks.tuning.mc, k_g, c_in_g, ctx.matmul_scratch, {}};
            if (gemmLoopParallel(ctx, rows)) {
                const size_t grain = std::max<size_t>({1, task.m_cap, rows / (4 * ctx.thread_count)});
                ctx.pool->parallelForAny(&task, rows, grain, DenseTask::runRows);
                TZ_TRY(task.errors.result());
            } else {
                SerialScratch own;
                TZ_TRY(task.runRange(TZ_TRY(own.get(ctx)), 0, rows));
            }
        } else {
            std::memset(out, 0, out_count * sizeof(float));
            if (bias_p) addBiasRowsF32(out, 0, rows, c.c_out, c.c_out, bias_p);
        }
    }
    if (!out_own.data()) return ok();
    return writeTensorPackedF32(store, out_m, c.out, out_own.span());
}

}  // namespace tazu::cpu
