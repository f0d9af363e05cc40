// Depthwise 1-D convolution straight on the tiles: every input, weight, bias
// and output tile is borrowed once and the tier's depthwise kernel computes
// output tiles, or row blocks of them when the tiles are too few to keep
// the workers busy.
#include "backend/cpu/exec/conv_internal.h"
#include "backend/cpu/kernels/depthwise_conv.h"
#include "core/utils.h"

namespace tazu::cpu {

// Returns false to leave the step to the next strategy and an error only for input that is
// invalid. The work goes in order: check shapes and tiling, borrow all tiles into flat tables,
// fill the task, then run it.
Result<bool> tryExecConv1DDepthwiseTileNative(const ConvExecCtx& ctx, const StepConv1DTiled& s,
                                              const TensorMeta& out_m, const TensorMeta& x_m, const TensorMeta& w_m,
                                              const TensorStore& store) noexcept {
    if (out_m.rank != 3 || x_m.rank != 3 || w_m.rank != 3) return false;
    if (out_m.tile_counts.size() != 3 || x_m.tile_counts.size() != 3 || w_m.tile_counts.size() != 3) return false;
    TZ_ENSURE(s.groups != 0, Error::InvalidArgument);
    const size_t c = s.groups;
    // Depthwise means one group per channel: groups, input channels and output channels are all
    // equal, and a weight holds a single input channel.
    if (x_m.shape[2] != c || out_m.shape[2] != c || w_m.shape[1] != 1 || w_m.shape[2] != c) return false;
    if (out_m.dtype != DType::f32 || x_m.dtype != DType::f32 || w_m.dtype != DType::f32) return false;
    const size_t batch = out_m.shape[0], l_out = out_m.shape[1], l_in = x_m.shape[1], k = w_m.shape[0];
    if (x_m.shape[0] != batch) return false;
    TZ_ENSURE(l_out != 0 && l_in != 0 && k != 0 && s.stride != 0 && s.dilation != 0, Error::InvalidArgument);
    // With tiles of one batch entry, the tile coordinate on axis 0 is the batch index itself,
    // which the loops below rely on.
    if (x_m.tile_shape[0] != 1 || out_m.tile_shape[0] != 1) return false;
    // Channel tile ct must cover the same channels in input and output, since a single ct indexes
    // both tables.
    if (!sameTiling(x_m, 2, out_m, 2)) return false;
    std::optional<TensorMeta> b_m;
    // Weights or bias tiled apart from the input are laid out again per input
    // channel tile (small: taps × channels).
    SerialScratch sc;
    DepthwiseRetiled re;
    // The bias test runs only when the weights already line up. Otherwise b_m stays empty and the
    // bias, if there is one, comes from the retiled copy.
    const bool own_w = w_m.tile_counts[1] != 1 || !sameTiling(w_m, 2, x_m, 2) ||
                       !TZ_TRY(biasTiledLike(store, s.bias, c, x_m, 2, b_m));
    if (own_w && !TZ_TRY(retileDepthwise(ctx, store, w_m, s.w, s.bias, w_m.shape[0], c, x_m.tile_shape[2], sc, re)))
        return false;
    const bool reflect = s.pad_mode == PadMode::reflect;
    if (reflect) TZ_TRY(checkReflectAxis(l_in, l_out, s.stride, k, s.dilation, s.pad_left));
    const size_t x_ltc = x_m.tile_counts[1], ctc = x_m.tile_counts[2];
    // The retiled weights keep all taps together, so they count as one tap tile per channel tile.
    const size_t out_ltc = out_m.tile_counts[1], w_ktc = own_w ? 1 : w_m.tile_counts[0];
    TZ_ENSURE(x_ltc != 0 && ctc != 0 && out_ltc != 0 && w_ktc != 0, Error::InvalidArgument);

    Allocator& a = *ctx.allocator;
    const size_t n_x = batch * x_ltc * ctc, n_w = w_ktc * ctc, n_out = batch * out_ltc * ctc;
    const size_t n_b = b_m || re.bias ? ctc : 0;
    // The tables built below store raw pointers into the borrowed tiles, so this holder has to
    // outlive runDepthwiseItems.
    HeldTiles held(store);
    TZ_TRY(held.init(a, n_x + n_w + n_out + n_b));
    Buf<DepthwiseConv1DTask::XTile> xs;
    Buf<DepthwiseConv1DTask::WTile> ws;
    Buf<DepthwiseConvValues> outs;
    Buf<DepthwiseConvConstValues> biases;
    Buf<uint64_t> l_mems;
    TZ_TRY(xs.init(a, n_x));
    TZ_TRY(ws.init(a, n_w));
    TZ_TRY(outs.init(a, n_out));
    TZ_TRY(biases.init(a, std::max<size_t>(n_b, 1)));
    TZ_TRY(l_mems.init(a, batch * out_ltc));

    for (size_t b = 0; b < batch; ++b)
        for (size_t lt = 0; lt < x_ltc; ++lt)
            for (size_t ct = 0; ct < ctc; ++ct) {
                const size_t coords[3] = {b, lt, ct};
                TileRefConst ref;
                const size_t idx = TZ_TRY(encodeTileIndex(x_m, coords));
                TZ_TRY(held.takeConst(s.x, idx, 0, &ref));
                const size_t lm = ref.shape_mem[1], cm = ref.shape_mem[2];
                TZ_ENSURE(ref.bytes.size() / 4 >= lm * cm, Error::InvalidArgument);
                // Tiles are stored by batch, then length tile, then channel tile. With 2 length
                // tiles and 3 channel tiles, batch 1, lt 1, ct 2 lands at (1 * 2 + 1) * 3 + 2 =
                // 11.
                xs[(b * x_ltc + lt) * ctc + ct] = {reinterpret_cast<const float*>(ref.bytes.data()), lm * cm, lm, cm,
                                                   cm};
            }
    const size_t tc = x_m.tile_shape[2];
    for (size_t ct = 0; own_w && ct < ctc; ++ct) {
        // The last channel tile may be narrower: 10 channels in tiles of 4 give widths 4, 4 and 2.
        // The inner min keeps the subtraction from wrapping.
        const size_t cm = std::min(tc, c - std::min(c, ct * tc));
        // A channel tile's weights follow those of all channels before it, k taps for each: with k
        // = 3 and tiles of 4, tile 2 starts at float 24.
        ws[ct] = {re.w + k * ct * tc, k * cm, k, cm};
        if (re.bias) biases[ct] = {re.bias + ct * tc, cm};
    }
    for (size_t ct = 0; !own_w && ct < ctc; ++ct)
        for (size_t kt = 0; kt < w_ktc; ++kt) {
            const size_t coords[3] = {kt, 0, ct};
            TileRefConst ref;
            TZ_TRY(held.takeConst(s.w, TZ_TRY(encodeTileIndex(w_m, coords)), 0, &ref));
            const size_t km = ref.shape_mem[0], cm = ref.shape_mem[2];
            TZ_ENSURE(ref.bytes.size() / 4 >= km * cm, Error::InvalidArgument);
            // Channel tile comes first here, though the tile coordinates begin with the tap tile,
            // so all tap tiles of one channel tile sit side by side.
            ws[ct * w_ktc + kt] = {reinterpret_cast<const float*>(ref.bytes.data()), km * cm, km, cm};
        }
    // With own_w false, biasTiledLike has returned true, so a bias seen here has its meta in b_m
    // and one tile for each channel tile.
    for (size_t ct = 0; !own_w && ct < n_b; ++ct) {
        const size_t coords[1] = {ct};
        TileRefConst ref;
        TZ_TRY(held.takeConst(*s.bias, TZ_TRY(encodeTileIndex(*b_m, coords)), 0, &ref));
        TZ_ENSURE(ref.bytes.size() / 4 >= ref.shape_mem[0], Error::InvalidArgument);
        biases[ct] = {reinterpret_cast<const float*>(ref.bytes.data()), ref.shape_mem[0]};
    }
    for (size_t b = 0; b < batch; ++b)
        for (size_t lt = 0; lt < out_ltc; ++lt)
            for (size_t ct = 0; ct < ctc; ++ct) {
                const size_t coords[3] = {b, lt, ct};
                TileRefMut ref;
                TZ_TRY(held.takeMut(s.out, TZ_TRY(encodeTileIndex(out_m, coords)), 0, &ref));
                const size_t lm = ref.shape_mem[1], cm = ref.shape_mem[2];
                TZ_ENSURE(ref.bytes.size() / 4 >= lm * cm, Error::InvalidArgument);
                // The task keeps one row count per batch and length tile. The first channel tile
                // sets it and the others must agree, or the step fails before any output is
                // computed.
                if (ct == 0) l_mems[b * out_ltc + lt] = lm;
                TZ_ENSURE(l_mems[b * out_ltc + lt] == lm, Error::InvalidArgument);
                outs[(b * out_ltc + lt) * ctc + ct] = {reinterpret_cast<float*>(ref.bytes.data()), lm * cm};
            }

    DepthwiseConv1DTask t{};
    t.p = {s.stride, s.dilation, s.pad_left, reflect};
    t.batch = batch;
    t.l_in = l_in;
    t.l_out = l_out;
    t.c = c;
    t.k = k;
    t.out_ltc = out_ltc;
    t.out_ctc = ctc;
    t.out_tl = out_m.tile_shape[1];
    t.out_tc = out_m.tile_shape[2];
    t.out_l_mems = l_mems.data();
    t.out_l_mems_len = l_mems.size();
    t.x_ltc = x_ltc;
    t.x_ctc = ctc;
    t.x_tl = x_m.tile_shape[1];
    t.x_tiles = xs.data();
    t.x_tiles_len = n_x;
    t.w_tiles = ws.data();
    t.w_tiles_len = n_w;
    t.w_ktc = w_ktc;
    t.w_tk = own_w ? k : w_m.tile_shape[0];
    t.out_tiles_all = outs.data();
    t.out_tiles_all_len = n_out;
    t.bias_slices = n_b ? biases.data() : nullptr;
    t.bias_slices_len = n_b;
    // Needs the whole input length in one tile and all taps in one tile, besides unit stride and
    // dilation and no reflection, so a window never crosses a tile edge.
    t.fast_stride1_dil1 = s.stride == 1 && s.dilation == 1 && x_ltc == 1 && w_ktc == 1 && !reflect;
    // The last argument is the multiply-add count, taken in double so that large extents cannot
    // wrap: batch 1, 100 outputs, 8 channels and 3 taps give 2400.
    runDepthwiseItems(ctx, t, ctx.depthwise_conv1d, n_out, t.out_tl,
                      double(batch) * double(l_out) * double(c) * double(k));
    return true;
}

}  // namespace tazu::cpu
