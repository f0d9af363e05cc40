// Ungrouped 2-D convolution (NHWC, HWIO) as an implicit GEMM straight on the
// tiles: the input keeps every channel in one tile, the weight is tiled only
// along its output channels like the output, so A rows are packed from the
// input tiles and each weight tile is the source of one packed slab. Work
// items are row blocks of output tiles over every channel tile at once.
#include "backend/cpu/exec/conv_tile_gemm.h"
#include "core/utils.h"

namespace tazu::cpu {

namespace {

// Rows of A packed at once for a channel tile: narrow tiles take smaller blocks.
size_t rowCap(const F32Kernels& ks, size_t oc) noexcept {
    const size_t mc = ks.tuning.mc;
    return mc > 144 && oc <= 128 ? 144 : mc;
}

}  // namespace

Result<bool> tryExecConv2DImplicitGemmTileNative(const ConvExecCtx& ctx, const StepConv2DTiled& s,
                                                 const TensorMeta& out_m, const TensorMeta& x_m,
                                                 const TensorMeta& w_m, const TensorStore& store) noexcept {
    if (out_m.rank != 4 || x_m.rank != 4 || w_m.rank != 4 || s.groups != 1) return false;
    if (out_m.tile_counts.size() != 4 || x_m.tile_counts.size() != 4 || w_m.tile_counts.size() != 4) return false;
    if (out_m.dtype != DType::f32 || x_m.dtype != DType::f32 || w_m.dtype != DType::f32) return false;
    if (x_m.tile_shape[0] != 1 || out_m.tile_shape[0] != 1 || x_m.tile_counts[3] != 1) return false;
    if (w_m.tile_counts[0] != 1 || w_m.tile_counts[1] != 1 || w_m.tile_counts[2] != 1) return false;
    if (!sameTiling(w_m, 3, out_m, 3)) return false;
    ConvGeometry g;
    takeOperands(g, s);
    g.batch = out_m.shape[0];
    g.h_in = x_m.shape[1];
    g.w_in = x_m.shape[2];
    g.c_in = x_m.shape[3];
    g.h_out = out_m.shape[1];
    g.w_out = out_m.shape[2];
    g.c_out = out_m.shape[3];
    g.k_h = w_m.shape[0];
    g.k_w = w_m.shape[1];
    g.stride_h = s.stride_h;
    g.stride_w = s.stride_w;
    g.dil_h = s.dilation_h;
    g.dil_w = s.dilation_w;
    g.pad_top = s.pad_top;
    if (x_m.shape[0] != g.batch || w_m.shape[2] != g.c_in || w_m.shape[3] != g.c_out) return false;
    // Nothing to multiply: the general path writes the bias alone.
    if (g.batch == 0 || g.h_out == 0 || g.w_out == 0 || g.c_out == 0 || g.c_in == 0 || g.k_h == 0 || g.k_w == 0)
        return false;
    std::optional<TensorMeta> b_m;
    if (!TZ_TRY(biasTiledLike(store, s.bias, g.c_out, out_m, 3, b_m))) return false;
    const F32Kernels& def = ctx.matmul_f32;
    TZ_ENSURE(def.tuning.kc != 0 && def.tuning.mc != 0 && def.tuning.nc != 0, Error::InvalidArgument);
    const size_t x_htc = x_m.tile_counts[1], x_wtc = x_m.tile_counts[2];
    const size_t o_htc = out_m.tile_counts[1], o_wtc = out_m.tile_counts[2], oc_tiles = out_m.tile_counts[3];
    TZ_ENSURE(x_htc && x_wtc && o_htc && o_wtc && oc_tiles, Error::InvalidArgument);
    TZ_ENSURE(s.stride_h && s.stride_w, Error::InvalidArgument);
    if (g.reflect) {
        TZ_TRY(checkReflectAxis(g.h_in, g.h_out, s.stride_h, g.k_h, s.dilation_h, s.pad_top));
        TZ_TRY(checkReflectAxis(g.w_in, g.w_out, s.stride_w, g.k_w, s.dilation_w, s.pad_left));
    }

    // Kernels per channel tile, chosen before anything is taken: a tile no
    // set can take leaves the step to the general path.
    Allocator& a = *ctx.allocator;
    OcSlabs slabs;
    if (!TZ_TRY(planOcSlabs(a, def, g.c_out, out_m.tile_shape[3], oc_tiles, false, slabs))) return false;

    const size_t n_x = g.batch * x_htc * x_wtc, n_places = g.batch * o_htc * o_wtc, n_out = n_places * oc_tiles;
    HeldTiles held(store);
    TZ_TRY(held.init(a, n_x + oc_tiles * (b_m ? 2 : 1) + n_out));
    Buf<ConvInputTile> xs;
    TZ_TRY(xs.init(a, n_x));
    ConvRowSource src{&g, xs.data(), x_htc, x_wtc, x_m.tile_shape[1], x_m.tile_shape[2], g.c_in};
    TZ_TRY(takeInputTiles(held, x_m, true, src, xs.data()));
    // One tile an image on both sides and one channel slab: A rows read in
    // place through pointers where the kernels can, else straight out of a
    // padded copy of the input (the weights packed in that path's own K
    // order); nothing packed per row either way.
    const bool whole = oc_tiles == 1 && x_htc == 1 && x_wtc == 1 && o_htc == 1 && o_wtc == 1;
    const bool indirect = whole && indirectGemmFits(g, slabs[0]);
    const bool padded = whole && !indirect && paddedGemmFits(g, slabs[0]);
    TZ_TRY(takeOcSlabs(held, g, w_m, b_m, slabs.data(), oc_tiles, !padded));

    Buf<ConvOutPlace> places;
    Buf<float*> outs;
    TZ_TRY(places.init(a, n_places));
    TZ_TRY(outs.init(a, n_out));
    const size_t o_th = out_m.tile_shape[1], o_tw = out_m.tile_shape[2];
    TZ_ENSURE(o_th * o_htc >= g.h_out && o_tw * o_wtc >= g.w_out, Error::InvalidArgument);
    size_t largest = 0;
    for (size_t b = 0; b < g.batch; ++b)
        for (size_t ht = 0; ht < o_htc; ++ht)
            for (size_t wt = 0; wt < o_wtc; ++wt) {
                const size_t pi = (b * o_htc + ht) * o_wtc + wt;
                TZ_ENSURE(ht * o_th < g.h_out && wt * o_tw < g.w_out, Error::InvalidArgument);
                const size_t hm = std::min(o_th, g.h_out - ht * o_th), wm = std::min(o_tw, g.w_out - wt * o_tw);
                places[pi] = {b, ht * o_th, wt * o_tw, hm, wm};
                largest = std::max(largest, hm * wm);
                for (size_t t = 0; t < oc_tiles; ++t) {
                    const size_t coords[4] = {b, ht, wt, t};
                    TileRefMut ref;
                    const size_t elems = hm * wm * slabs[t].oc_count;
                    outs[pi * oc_tiles + t] =
                        TZ_TRY(held.takeMut(g.out, TZ_TRY(encodeTileIndex(out_m, coords)), elems, &ref));
                    TZ_ENSURE(ref.shape_mem[1] == hm && ref.shape_mem[2] == wm &&
                                  ref.shape_mem[3] == slabs[t].oc_count,
                              Error::InvalidArgument);
                }
            }

    if (indirect && TZ_TRY(runIndirectGemm(ctx, g, slabs[0], xs.data(), outs.data()))) return true;
    if (padded) {
        if (TZ_TRY(runPaddedGemm(ctx, g, w_m, slabs[0], xs.data(), outs.data()))) return true;
        TZ_TRY(packOcSlabs(g, w_m, slabs.data(), oc_tiles));
    }

    // Channel tiles of one blocking share each packed A; a narrower last tile
    // of another size class runs in a pass of its own.
    const size_t rows = g.batch * g.h_out * g.w_out;
    for (size_t first = 0; first < oc_tiles;) {
        const F32Kernels& ks = slabs[first].ks;
        size_t end = first, max_nc = 0, m_cap = SIZE_MAX;
        for (; end < oc_tiles && slabs[end].ks.tuning.kc == ks.tuning.kc && slabs[end].ks.tuning.mr == ks.tuning.mr;
             ++end) {
            max_nc = std::max<size_t>(max_nc, slabs[end].ks.tuning.nc);
            m_cap = std::min(m_cap, rowCap(slabs[end].ks, slabs[end].oc_count));
        }
        TZ_ENSURE(m_cap != 0, Error::InvalidArgument);
        TileGemmTask task{.src = &src, .slabs = slabs.data() + first, .n_slabs = end - first,
                          .places = places.data(), .outs = outs.data() + first, .n_places = n_places,
                          .out_stride = oc_tiles, .k_dim = g.k_h * g.k_w * g.c_in};
        task.block(ks.tuning.kc, ks.tuning.mr, max_nc, m_cap, rows, largest, ctx.thread_count);
        TZ_TRY(runTileGemm(ctx, task));
        first = end;
    }
    return true;
}

}  // namespace tazu::cpu
