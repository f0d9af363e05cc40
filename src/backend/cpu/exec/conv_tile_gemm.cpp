/*
 * Computes a convolution as products of input windows, packed on the fly, with packed weight slabs
 * that each cover a range of output channels. Slabs are planned, then given weights and bias, and
 * input tiles are checked against their grid; runTileGemm then works through row blocks of each
 * output place. For a block, runRange has packRow copy the windows' values, multiplies them with
 * each slab and adds the bias last. Workers share a claim counter and an error state but pack into
 * separate scratch buffers. Slabs must be packed and block sizes set before the run.
 */
#include "backend/cpu/exec/conv_tile_gemm.h"

#include <algorithm>

#include "backend/cpu/registry/matmul_registry.h"
#include "core/utils.h"

namespace tazu::cpu {

// Writes kd values of one flattened window, starting at k0 in (kh, kw, channel) order, as runs
// that are each a memcpy or a zero fill. Tile sizes are not tested here; takeInputTiles does that
// beforehand.
void ConvRowSource::packRow(float* dst, size_t b, size_t oh, size_t ow, size_t ch0, size_t k0,
                            size_t kd) const noexcept {
    const ConvGeometry& c = *g;
    const int64_t ih0 = int64_t(oh * c.stride_h) - int64_t(c.pad_top);
    const int64_t iw0 = int64_t(ow * c.stride_w) - int64_t(c.pad_left);
    const bool single = htc == 1 && wtc == 1;
    // The whole window inside the input: no bounds tests at all.
    const bool valid = ih0 >= 0 && iw0 >= 0 && ih0 + int64_t((c.k_h - 1) * c.dil_h) < int64_t(c.h_in) &&
                       iw0 + int64_t((c.k_w - 1) * c.dil_w) < int64_t(c.w_in);
    // Adjacent taps over every channel of one input row are one contiguous run.
    const bool merge = valid && wtc == 1 && ctc == 1 && c.dil_w == 1 && c_in_g == c.c_in;
    // Position of k0 in (kh, kw, channel); a run ends at a tap's or a channel tile's last channel.
    size_t ic = k0 % c_in_g, kw = k0 / c_in_g % c.k_w, kh = k0 / c_in_g / c.k_w;
    // With c_in_g 8, k_w 3 and k0 42 the start is channel 2 of tap (1, 2), so a K block may begin
    // in the middle of a tap.
    for (size_t left = kd; left > 0;) {
        size_t room = merge ? (c.k_w - kw) * c_in_g - ic : c_in_g - ic;
        // No run may cross into the next channel tile: with tc 4 and channel 6, at most 2 values
        // are left.
        if (ctc > 1) room = std::min(room, tc - (ch0 + ic) % tc);
        const size_t run = std::min(left, room);
        int64_t ih = ih0 + int64_t(kh * c.dil_h), iw = iw0 + int64_t(kw * c.dil_w);
        bool take = valid;
        if (!take) {
            take = ih >= 0 && iw >= 0 && ih < int64_t(c.h_in) && iw < int64_t(c.w_in);
            if (!take && c.reflect) take = reflectInto(ih, int64_t(c.h_in)) && reflectInto(iw, int64_t(c.w_in));
        }
        if (!take) {
            // Padding must be written out, since the buffer may still hold values of earlier
            // blocks.
            std::memset(dst, 0, run * sizeof(float));
        } else {
            size_t lh = size_t(ih), lw = size_t(iw), ch = ch0 + ic, at = b;
            if (!single) {
                at = (b * htc + lh / th) * wtc + lw / tw;
                lh %= th;
                lw %= tw;
            }
            if (ctc > 1) {
                at = at * ctc + ch / tc;
                ch %= tc;
            }
            const ConvInputTile& t = tiles[at];
            std::memcpy(dst, t.vals + (lh * t.w_mem + lw) * t.c_mem + ch, run * sizeof(float));
        }
        dst += run;
        left -= run;
        ic += run;
        // A merged run stops short of the kernel row's end only when nothing is left, so otherwise
        // a new kernel row starts here.
        if (merge) {
            ic = kw = 0;
            ++kh;
        } else if (ic == c_in_g) {
            ic = 0;
            if (++kw == c.k_w) {
                kw = 0;
                ++kh;
            }
        }
    }
}

Status takeInputTiles(HeldTiles& held, const TensorMeta& x_m, bool two_d, const ConvRowSource& src,
                      ConvInputTile* out) noexcept {
    const ConvGeometry& g = *src.g;
    // Every position must lie in some tile: rows are located by division.
    const size_t tc = src.ctc == 1 ? g.c_in : src.tc;
    TZ_ENSURE(src.th != 0 && src.tw != 0 && src.htc * src.th >= g.h_in && src.wtc * src.tw >= g.w_in,
              Error::InvalidArgument);
    // The last channel tile must also start inside c_in, or c_in - ct * tc below would wrap.
    TZ_ENSURE(src.ctc != 0 && tc != 0 && src.ctc * tc >= g.c_in && (src.ctc - 1) * tc < g.c_in,
              Error::InvalidArgument);
    for (size_t b = 0; b < g.batch; ++b)
        for (size_t ht = 0; ht < src.htc; ++ht)
            for (size_t wt = 0, i = (b * src.htc + ht) * src.wtc * src.ctc; wt < src.wtc; ++wt)
                for (size_t ct = 0; ct < src.ctc; ++ct, ++i) {
                const size_t c4[4] = {b, ht, wt, ct}, c3[3] = {b, wt, ct};
                const std::span<const size_t> coords = two_d ? std::span<const size_t>(c4) : std::span<const size_t>(c3);
                TileRefConst ref;
                const float* v = TZ_TRY(held.takeConst(g.x, TZ_TRY(encodeTileIndex(x_m, coords)), 0, &ref));
                const size_t hm = two_d ? ref.shape_mem[1] : 1;
                const size_t wm = ref.shape_mem[two_d ? 2 : 1], cm = ref.shape_mem[two_d ? 3 : 2];
                // Rows are read without bounds tests: each tile must be where the grid says.
                TZ_ENSURE(ref.rank == (two_d ? 4 : 3) && ref.shape_mem[0] == 1, Error::InvalidArgument);
                // Only edge tiles may be smaller: 20 rows in tiles of 16 need a second tile of
                // exactly 4.
                TZ_ENSURE(hm == std::min(src.th, g.h_in - ht * src.th) && wm == std::min(src.tw, g.w_in - wt * src.tw) &&
                              cm == std::min(tc, g.c_in - ct * tc),
                          Error::InvalidArgument);
                TZ_ENSURE(ref.bytes.size() / sizeof(float) >= hm * wm * cm, Error::InvalidArgument);
                out[i] = {v, hm, wm, cm};
            }
    return ok();
}

// Empty when no kernel set takes oc columns. runRange packs A once for all slabs of a group, so
// their kc and mr must agree, which same_blocking ensures.
std::optional<F32Kernels> convOcTileKernels(const F32Kernels& def, size_t oc, bool same_blocking) noexcept {
    // The context's own set whenever it covers the tile: the registry's
    // variants of the same blocking are the library build's, not the tier's.
    if (oc != 0 && oc <= def.tuning.nc && def.tuning.kc != 0 && def.tuning.mr != 0) return def;
    F32Kernels s = selectForConvOcTile(def, oc);
    if (same_blocking &&
        (s.tuning.kc != def.tuning.kc || s.tuning.mr != def.tuning.mr || s.tuning.nr != def.tuning.nr))
        s = def;
    if (s.tuning.kc == 0 || s.tuning.mr == 0 || oc > s.tuning.nc) return std::nullopt;
    return s;
}

Result<bool> planOcSlabs(Allocator& a, const F32Kernels& def, size_t c_out, size_t width, size_t count,
                         bool same_blocking, OcSlabs& slabs) noexcept {
    TZ_TRY(slabs.init(a, count));
    TZ_ENSURE(width != 0 && width * count >= c_out, Error::InvalidArgument);
    for (size_t t = 0; t < count; ++t) {
        ConvOcSlab& s = slabs[t];
        s.oc_start = t * width;
        // For c_out 10 and width 4, a count of 3 gives slabs of 4, 4 and 2; a count of 4 is
        // refused, since the last would start at 12.
        TZ_ENSURE(s.oc_start < c_out, Error::InvalidArgument);
        s.oc_count = std::min(width, c_out - s.oc_start);
        const auto ks = convOcTileKernels(def, s.oc_count, same_blocking);
        if (!ks) return false;
        s.ks = *ks;
    }
    return true;
}

// Slab t takes weight tile t along the last axis and bias tile t. It keeps raw pointers to both,
// so `held` must outlive their use. k_dim spans all of c_in, which fits a single group, and w_m's
// rank may be at most 4, the size of coords.
Status takeOcSlabs(HeldTiles& held, const ConvGeometry& g, const TensorMeta& w_m,
                   const std::optional<TensorMeta>& b_m, ConvOcSlab* slabs, size_t n, bool pack) noexcept {
    const size_t k_dim = g.k_h * g.k_w * g.c_in;
    const size_t last = w_m.rank - 1;
    for (size_t t = 0; t < n; ++t) {
        ConvOcSlab& s = slabs[t];
        size_t coords[4] = {0, 0, 0, 0};
        coords[last] = t;
        TileRefConst ref;
        s.w = TZ_TRY(held.takeConst(g.w, TZ_TRY(encodeTileIndex(w_m, {coords, w_m.rank})),
                                    TZ_TRY(checkedMul(k_dim, s.oc_count)), &ref));
        TZ_ENSURE(ref.rank == w_m.rank && ref.shape_mem[last] == s.oc_count, Error::InvalidArgument);
        s.ldc = s.oc_count;
        if (b_m) {
            const size_t bc[1] = {t};
            s.bias = TZ_TRY(held.takeConst(*g.bias, TZ_TRY(encodeTileIndex(*b_m, bc)), s.oc_count));
        }
    }
    return pack ? packOcSlabs(g, w_m, slabs, n) : ok();
}

Status packOcSlabs(const ConvGeometry& g, const TensorMeta& w_m, ConvOcSlab* slabs, size_t n) noexcept {
    const size_t k_dim = g.k_h * g.k_w * g.c_in;
    for (size_t t = 0; t < n; ++t) {
        ConvOcSlab& s = slabs[t];
        const PackedWeightKey key = packedWeightKey(w_m, g.w, s.ks, s.oc_start, k_dim, s.oc_count, 1);
        s.packed = TZ_TRY(getOrCreatePackedWeights(s.ks, key, s.w, k_dim * s.oc_count));
    }
    return ok();
}

Status TileGemmTask::runRange(std::span<uint8_t> buf, size_t start, size_t end) noexcept {
    // Rows rounded up to whole micro-panels: m_blk 10, mr 4 and kc 256 need 12 * 256 floats.
    const size_t a_floats = (m_blk + mr - 1) / mr * mr * kc;
    TZ_ENSURE(buf.size() / sizeof(float) >= a_off + a_floats, Error::InvalidArgument);
    float* a = reinterpret_cast<float*>(buf.data()) + a_off;
    for (size_t item = start; item < end; ++item) {
        // After another worker's failure this returns ok; runTileGemm reports the error itself.
        if (errors.stopped()) return ok();
        const size_t pi = item / blocks_per_place;
        const ConvOutPlace& p = places[pi];
        const size_t rows = p.h * p.w, r0 = item % blocks_per_place * m_blk;
        // blocks_per_place is the same for every place, so a smaller one can have blocks past its
        // last row.
        if (r0 >= rows) continue;
        const size_t m = std::min(m_blk, rows - r0);
        float* const* out = outs + pi * out_stride;
        // Slabs of one group are adjacent; each K block of a group is packed once.
        for (size_t g0 = 0, g1; g0 < n_slabs; g0 = g1) {
            for (g1 = g0 + 1; g1 < n_slabs && slabs[g1].ch0 == slabs[g0].ch0;) ++g1;
            for (size_t k0 = 0, bi = 0; k0 < k_dim; k0 += kc, ++bi) {
                const size_t kd = std::min(kc, k_dim - k0);
                for (size_t r = 0; r < m; ++r) {
                    const size_t pix = r0 + r;
                    src->packRow(a + r * kc, p.b, p.oh0 + pix / p.w, p.ow0 + pix % p.w, slabs[g0].ch0, k0, kd);
                }
                for (size_t t = g0; t < g1; ++t) {
                    const ConvOcSlab& s = slabs[t];
                    float* c = out[t] + r0 * s.ldc;
                    // The first K block overwrites the output and later ones add to it, so the
                    // blocks must run in order: k_dim 600 with kc 256 takes 256, 256 and 88.
                    const MatMulParams mp{m, s.oc_count, kd, s.ldc, 1.0f, bi == 0 ? 0.0f : 1.0f};
                    // The last row counts only its own columns, since a full ldc could pass the
                    // end of a dense output: m 3, ldc 8 and oc_count 4 give 20 floats.
                    const size_t c_len = ((m - 1) * s.ldc + s.oc_count) * sizeof(float);
                    TZ_TRY(fromCode(s.ks.matmul_packed_ab(a, a_floats, s.packed.block(bi), s.packed.blockElems(), mp,
                                                          reinterpret_cast<uint8_t*>(c), c_len)));
                }
            }
        }
        // After all K blocks, because the first one would overwrite it.
        for (size_t t = 0; t < n_slabs; ++t)
            if (slabs[t].bias) addBiasRowsF32(out[t], r0, m, slabs[t].ldc, slabs[t].oc_count, slabs[t].bias);
    }
    return ok();
}

void TileGemmTask::claimItems(void* ctx, uint64_t, uint64_t, uint64_t worker) {
    auto& t = *static_cast<TileGemmTask*>(ctx);
    // Without a buffer a worker takes nothing; the others run every item.
    if (worker >= t.scratch.size()) return;
    while (!t.errors.stopped()) {
        // Each index goes out once, so no two workers compute the same row block; the counter
        // orders nothing else, so relaxed is enough.
        const size_t i = t.next.fetch_add(1, std::memory_order_relaxed);
        if (i >= t.items) return;
        if (Status s = t.runRange(t.scratch[worker], i, i + 1); !s) return t.errors.fail(s.error());
    }
}

Status runTileGemm(const ConvExecCtx& ctx, TileGemmTask& t) noexcept {
    t.items = t.n_places * t.blocks_per_place;
    // With k_dim 0 nothing is written, so the caller has to fill the output.
    if (t.items == 0 || t.k_dim == 0) return ok();
    t.scratch = ctx.matmul_scratch;
    if (gemmLoopParallel(ctx, t.items)) {
        ctx.pool->parallelForAny(&t, std::min(t.items, ctx.thread_count), 1, TileGemmTask::claimItems);
        // Asked first, as a failure also leaves items unclaimed and its own error is the one to
        // return.
        TZ_TRY(t.errors.result());
        // Worker 0 always has a buffer and claims until none are left.
        TZ_ENSURE(t.next.load(std::memory_order_relaxed) >= t.items, Error::ExecutionFailed);
        return ok();
    }
    SerialScratch own;
    return t.runRange(TZ_TRY(own.get(ctx)), 0, t.items);
}

// For 1000 rows, 4 threads, mr 6 and m_cap 96, 63 rows a block are rounded up to 66. For 100 rows,
// 7 becomes 12 and is then raised to 24.
size_t tileGemmRowBlock(size_t m_cap, size_t mr, size_t rows, size_t threads) noexcept {
    if (threads < 2) return m_cap;
    // Four blocks a worker evens out the load; fewer than four micro-panels
    // a block would cost more in calls than it gains.
    size_t want = (rows + 4 * threads - 1) / (4 * threads);
    want = (want + mr - 1) / mr * mr;
    // std::clamp needs its lower bound at or below the upper one, hence the min.
    return std::clamp(want, std::min(m_cap, 4 * mr), m_cap);
}

}  // namespace tazu::cpu
