// Single-group 1-D convolution as an implicit GEMM straight on the tiles:
// A rows are packed from the input tiles (a row's channels gathered across
// channel tiles), the weight tiles are the packed slabs' sources when each
// holds one output tile's columns whole (else the slabs are cut once from
// the weights and cached), and every output tile is computed in place.
#include "backend/cpu/exec/conv_tile_gemm.h"
#include "core/utils.h"

namespace tazu::cpu {

Result<bool> tryExecConv1DImplicitGemmTileNative(const ConvExecCtx& ctx, const StepConv1DTiled& s,
                                                 const TensorMeta& out_m, const TensorMeta& x_m,
                                                 const TensorMeta& w_m, const TensorStore& store) noexcept {
    if (out_m.rank != 3 || x_m.rank != 3 || w_m.rank != 3 || s.groups != 1) return false;
    if (out_m.tile_counts.size() != 3 || x_m.tile_counts.size() != 3 || w_m.tile_counts.size() != 3) return false;
    if (out_m.dtype != DType::f32 || x_m.dtype != DType::f32 || w_m.dtype != DType::f32) return false;
    if (x_m.tile_shape[0] != 1 || out_m.tile_shape[0] != 1) return false;
    ConvGeometry g;
    takeOperands(g, s);
    g.batch = out_m.shape[0];
    g.h_in = g.h_out = g.k_h = 1;
    g.w_in = x_m.shape[1];
    g.c_in = x_m.shape[2];
    g.w_out = out_m.shape[1];
    g.c_out = out_m.shape[2];
    g.k_w = w_m.shape[0];
    g.stride_w = s.stride;
    g.dil_w = s.dilation;
    if (x_m.shape[0] != g.batch || w_m.shape[1] != g.c_in || w_m.shape[2] != g.c_out) return false;
    // Nothing to multiply: the general path writes the bias alone.
    if (g.batch == 0 || g.w_out == 0 || g.c_out == 0 || g.c_in == 0 || g.k_w == 0) return false;
    const F32Kernels& def = ctx.matmul_f32;
    TZ_ENSURE(def.tuning.kc != 0 && def.tuning.mc != 0, Error::InvalidArgument);
    std::optional<TensorMeta> b_m;
    const bool bias_tiled = TZ_TRY(biasTiledLike(store, s.bias, g.c_out, out_m, 2, b_m));
    const bool w_tiled = w_m.tile_counts[0] == 1 && w_m.tile_counts[1] == 1 && sameTiling(w_m, 2, out_m, 2);
    const size_t x_ltc = x_m.tile_counts[1], x_ctc = x_m.tile_counts[2];
    const size_t out_ltc = out_m.tile_counts[1], oc_tiles = out_m.tile_counts[2];
    TZ_ENSURE(x_ltc != 0 && x_ctc != 0 && out_ltc != 0 && oc_tiles != 0 && s.stride != 0, Error::InvalidArgument);
    if (g.reflect) TZ_TRY(checkReflectAxis(g.w_in, g.w_out, s.stride, g.k_w, s.dilation, s.pad_left));

    // Every channel tile keeps the default blocking, so one packed A serves
    // them all; a tile wider than that set takes leaves the step to another
    // strategy before anything is taken.
    Allocator& a = *ctx.allocator;
    OcSlabs slabs;
    if (!TZ_TRY(planOcSlabs(a, def, g.c_out, out_m.tile_shape[2], oc_tiles, true, slabs))) return false;
    size_t max_nc = 0;
    for (size_t t = 0; t < oc_tiles; ++t) max_nc = std::max<size_t>(max_nc, slabs[t].ks.tuning.nc);

    const size_t n_x = TZ_TRY(checkedMul(g.batch * x_ltc, x_ctc)), n_places = g.batch * out_ltc;
    const size_t n_out = n_places * oc_tiles;
    HeldTiles held(store);
    TZ_TRY(held.init(a, n_x + oc_tiles * 2 + n_out));
    Buf<ConvInputTile> xs;
    TZ_TRY(xs.init(a, n_x));
    ConvRowSource src{&g, xs.data(), 1, x_ltc, 1, x_m.tile_shape[1], g.c_in, x_ctc, x_m.tile_shape[2]};
    TZ_TRY(takeInputTiles(held, x_m, false, src, xs.data()));
    Buf<float> bias;
    if (w_tiled) {
        TZ_TRY(takeOcSlabs(held, g, w_m, bias_tiled ? b_m : std::nullopt, slabs.data(), oc_tiles));
    } else {
        TZ_TRY(packSlabsFromWeights(ctx, g, w_m, store, slabs.data(), oc_tiles));
        for (size_t t = 0; t < oc_tiles; ++t) slabs[t].ldc = slabs[t].oc_count;
    }
    if (s.bias && !bias_tiled) {
        // Small: one read a call into the step's own arena.
        TZ_TRY(readBias(store, s.bias, g.c_out, bias, a));
        for (size_t t = 0; t < oc_tiles; ++t) slabs[t].bias = bias.data() + slabs[t].oc_start;
    } else if (s.bias && !w_tiled) {
        for (size_t t = 0; t < oc_tiles; ++t) {
            const size_t bc[1] = {t};
            slabs[t].bias = TZ_TRY(held.takeConst(*g.bias, TZ_TRY(encodeTileIndex(*b_m, bc)), slabs[t].oc_count));
        }
    }

    Buf<ConvOutPlace> places;
    Buf<float*> outs;
    TZ_TRY(places.init(a, n_places));
    TZ_TRY(outs.init(a, n_out));
    const size_t out_tl = out_m.tile_shape[1];
    TZ_ENSURE(out_tl * out_ltc >= g.w_out, Error::InvalidArgument);
    size_t widest = 0;
    for (size_t b = 0; b < g.batch; ++b)
        for (size_t lt = 0; lt < out_ltc; ++lt) {
            const size_t pi = b * out_ltc + lt;
            TZ_ENSURE(lt * out_tl < g.w_out, Error::InvalidArgument);
            const size_t lm = std::min(out_tl, g.w_out - lt * out_tl);
            places[pi] = {b, 0, lt * out_tl, 1, lm};
            widest = std::max(widest, lm);
            for (size_t t = 0; t < oc_tiles; ++t) {
                const size_t coords[3] = {b, lt, t};
                TileRefMut ref;
                outs[pi * oc_tiles + t] = TZ_TRY(
                    held.takeMut(g.out, TZ_TRY(encodeTileIndex(out_m, coords)), lm * slabs[t].oc_count, &ref));
                TZ_ENSURE(ref.shape_mem[1] == lm && ref.shape_mem[2] == slabs[t].oc_count, Error::InvalidArgument);
            }
        }

    TileGemmTask task{.src = &src, .slabs = slabs.data(), .n_slabs = oc_tiles, .places = places.data(),
                      .outs = outs.data(), .n_places = n_places, .out_stride = oc_tiles, .k_dim = g.k_w * g.c_in};
    task.block(def.tuning.kc, def.tuning.mr, max_nc, def.tuning.mc, g.batch * g.w_out, widest, ctx.thread_count);
    TZ_TRY(runTileGemm(ctx, task));
    return true;
}

}  // namespace tazu::cpu
