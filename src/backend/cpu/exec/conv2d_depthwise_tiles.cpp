// Depthwise 2-D convolution straight on the tiles: every tile is borrowed
// once, the tier's depthwise kernel computes output tiles (or row blocks of
// them when tiles are few); stride-1 zero-padded runs get row and column
// maps so the kernel's inner loops need no divisions.
#include "backend/cpu/exec/conv_internal.h"
#include "backend/cpu/kernels/depthwise_conv.h"
#include "core/utils.h"

namespace tazu::cpu {

namespace {

// Position → (tile, offset) maps of one axis; false when they do not fit 16 bits.
Status buildMap(Allocator& a, size_t n, size_t tile, Buf<uint16_t>& ti, Buf<uint16_t>& off) noexcept {
    // At least one element is requested so an empty axis never asks the allocator for a
    // zero-length buffer; the loop then writes nothing.
    TZ_TRY(ti.init(a, std::max<size_t>(n, 1)));
    TZ_TRY(off.init(a, std::max<size_t>(n, 1)));
    for (size_t i = 0; i < n; ++i) {
        // With tile = 32, position 70 maps to tile 2, offset 6. The narrowing cast has no check of
        // its own: the caller builds maps only when tile counts and tile extents are both below
        // 65536.
        ti[i] = uint16_t(i / tile);
        off[i] = uint16_t(i % tile);
    }
    return ok();
}

}  // namespace

// Returns false when the shapes or tilings do not suit this path, so the caller tries its next
// strategy, and an error when the step itself is invalid. Each false return comes before an output
// tile is taken, so a declined step leaves the output untouched. After that it gathers tile
// pointers into flat arrays, describes them in one task and runs it.
Result<bool> tryExecConv2DDepthwiseTileNative(const ConvExecCtx& ctx, const StepConv2DTiled& s,
                                              const TensorMeta& out_m, const TensorMeta& x_m, const TensorMeta& w_m,
                                              const TensorStore& store) noexcept {
    if (out_m.rank != 4 || x_m.rank != 4 || w_m.rank != 4) return false;
    if (out_m.tile_counts.size() != 4 || x_m.tile_counts.size() != 4 || w_m.tile_counts.size() != 4) return false;
    TZ_ENSURE(s.groups != 0, Error::InvalidArgument);
    const size_t c = s.groups;
    // Depthwise here means one filter per channel: groups, input channels and output channels are
    // all equal, and the weight's input-channel axis is 1.
    if (x_m.shape[3] != c || out_m.shape[3] != c || w_m.shape[2] != 1 || w_m.shape[3] != c) return false;
    if (out_m.dtype != DType::f32 || x_m.dtype != DType::f32 || w_m.dtype != DType::f32) return false;
    const size_t n = out_m.shape[0], h_out = out_m.shape[1], w_out = out_m.shape[2];
    const size_t h_in = x_m.shape[1], w_in = x_m.shape[2], kh = w_m.shape[0], kw = w_m.shape[1];
    if (x_m.shape[0] != n) return false;
    TZ_ENSURE(n && h_out && w_out && h_in && w_in && kh && kw, Error::InvalidArgument);
    TZ_ENSURE(s.stride_h && s.stride_w && s.dilation_h && s.dilation_w, Error::InvalidArgument);
    // One image per tile lets the loops below use the batch index directly as the tile coordinate.
    if (x_m.tile_shape[0] != 1 || out_m.tile_shape[0] != 1) return false;
    // Channel tile ct of the output is then computed from channel tile ct of the input alone, and
    // one ctc serves both sides.
    if (!sameTiling(x_m, 3, out_m, 3)) return false;
    std::optional<TensorMeta> b_m;
    // Weights or bias tiled apart from the input are laid out again per input
    // channel tile (small: taps × channels).
    SerialScratch sc;
    DepthwiseRetiled re;
    // The stored weight tiles serve as they are only if axis 2 adds neither tiles nor extent, and
    // weight and bias split channels exactly as the input does. One mismatch, even in the bias
    // alone, sends both through the retiled copy.
    const bool own_w = w_m.tile_counts[2] != 1 || w_m.tile_shape[2] != 1 || !sameTiling(w_m, 3, x_m, 3) ||
                       !TZ_TRY(biasTiledLike(store, s.bias, c, out_m, 3, b_m));
    if (own_w && !TZ_TRY(retileDepthwise(ctx, store, w_m, s.w, s.bias, TZ_TRY(checkedMul(kh, kw)), c,
                                         x_m.tile_shape[3], sc, re)))
        return false;
    const bool reflect = s.pad_mode == PadMode::reflect;
    if (reflect) {
        TZ_TRY(checkReflectAxis(h_in, h_out, s.stride_h, kh, s.dilation_h, s.pad_top));
        TZ_TRY(checkReflectAxis(w_in, w_out, s.stride_w, kw, s.dilation_w, s.pad_left));
    }
    const size_t x_htc = x_m.tile_counts[1], x_wtc = x_m.tile_counts[2], ctc = x_m.tile_counts[3];
    const size_t o_htc = out_m.tile_counts[1], o_wtc = out_m.tile_counts[2];
    // A retiled weight counts as a single spatial tile covering the whole kernel, so n_w below
    // becomes one entry per channel tile.
    const size_t w_khtc = own_w ? 1 : w_m.tile_counts[0], w_kwtc = own_w ? 1 : w_m.tile_counts[1];
    TZ_ENSURE(x_htc && x_wtc && ctc && o_htc && o_wtc && w_khtc && w_kwtc, Error::InvalidArgument);

    Allocator& a = *ctx.allocator;
    const size_t n_x = n * x_htc * x_wtc * ctc, n_w = ctc * w_khtc * w_kwtc, n_out = n * o_htc * o_wtc * ctc;
    const size_t n_b = b_m || re.bias ? ctc : 0, n_pos = n * o_htc * o_wtc;
    HeldTiles held(store);
    // This is an upper bound: with retiled weights no weight or bias tile is taken, and their
    // slots stay unused.
    TZ_TRY(held.init(a, n_x + n_w + n_out + n_b));
    Buf<DepthwiseConv2DTask::XTile> xs;
    Buf<DepthwiseConv2DTask::WTile> ws;
    Buf<DepthwiseConvValues> outs;
    Buf<DepthwiseConvConstValues> biases;
    Buf<uint64_t> h_mems, w_mems;
    TZ_TRY(xs.init(a, n_x));
    TZ_TRY(ws.init(a, n_w));
    TZ_TRY(outs.init(a, n_out));
    TZ_TRY(biases.init(a, std::max<size_t>(n_b, 1)));
    TZ_TRY(h_mems.init(a, n_pos));
    TZ_TRY(w_mems.init(a, n_pos));

    size_t i = 0;
    // Channel tiles vary fastest, giving index ((b * x_htc + ht) * x_wtc + wt) * ctc + ct. With
    // counts 2, 3 and 4, tile (1, 1, 2, 3) lands at 47.
    for (size_t b = 0; b < n; ++b)
        for (size_t ht = 0; ht < x_htc; ++ht)
            for (size_t wt = 0; wt < x_wtc; ++wt)
                for (size_t ct = 0; ct < ctc; ++ct, ++i) {
                    const size_t coords[4] = {b, ht, wt, ct};
                    TileRefConst ref;
                    TZ_TRY(held.takeConst(s.x, TZ_TRY(encodeTileIndex(x_m, coords)), 0, &ref));
                    const size_t hm = ref.shape_mem[1], wm = ref.shape_mem[2], cm = ref.shape_mem[3];
                    TZ_ENSURE(ref.bytes.size() / 4 >= hm * wm * cm, Error::InvalidArgument);
                    // The last value is the distance in floats from one row to the next, taken
                    // from the extents in memory.
                    xs[i] = {reinterpret_cast<const float*>(ref.bytes.data()), hm * wm * cm, hm, wm, cm, wm * cm};
                }
    const size_t tc = x_m.tile_shape[3];
    for (size_t ct = 0; own_w && ct < ctc; ++ct) {
        // The last channel tile may be narrower: c = 70 and tc = 32 give 6 for ct = 2. The inner
        // min keeps the unsigned subtraction from wrapping.
        const size_t cm = std::min(tc, c - std::min(c, ct * tc));
        // Earlier channel tiles are all full, so tile ct starts after kh * kw * ct * tc floats:
        // 576 for a 3x3 kernel, ct = 2 and tc = 32.
        ws[ct] = {re.w + kh * kw * ct * tc, kh * kw * cm, kh, kw, cm, kw * cm};
        if (re.bias) biases[ct] = {re.bias + ct * tc, cm};
    }
    i = 0;
    // Unlike the input order, the channel tile is outermost, which keeps all kernel tiles of one
    // channel tile adjacent. The store coordinates remain in HWIO order.
    for (size_t ct = 0; !own_w && ct < ctc; ++ct)
        for (size_t ht = 0; ht < w_khtc; ++ht)
            for (size_t wt = 0; wt < w_kwtc; ++wt, ++i) {
                const size_t coords[4] = {ht, wt, 0, ct};
                TileRefConst ref;
                TZ_TRY(held.takeConst(s.w, TZ_TRY(encodeTileIndex(w_m, coords)), 0, &ref));
                const size_t hm = ref.shape_mem[0], wm = ref.shape_mem[1], cm = ref.shape_mem[3];
                TZ_ENSURE(ref.bytes.size() / 4 >= hm * wm * cm, Error::InvalidArgument);
                ws[i] = {reinterpret_cast<const float*>(ref.bytes.data()), hm * wm * cm, hm, wm, cm, wm * cm};
            }
    for (size_t ct = 0; !own_w && ct < n_b; ++ct) {
        const size_t coords[1] = {ct};
        TileRefConst ref;
        TZ_TRY(held.takeConst(*s.bias, TZ_TRY(encodeTileIndex(*b_m, coords)), 0, &ref));
        TZ_ENSURE(ref.bytes.size() / 4 >= ref.shape_mem[0], Error::InvalidArgument);
        biases[ct] = {reinterpret_cast<const float*>(ref.bytes.data()), ref.shape_mem[0]};
    }
    i = 0;
    for (size_t b = 0; b < n; ++b)
        for (size_t ht = 0; ht < o_htc; ++ht)
            for (size_t wt = 0; wt < o_wtc; ++wt)
                for (size_t ct = 0; ct < ctc; ++ct, ++i) {
                    const size_t coords[4] = {b, ht, wt, ct};
                    TileRefMut ref;
                    TZ_TRY(held.takeMut(s.out, TZ_TRY(encodeTileIndex(out_m, coords)), 0, &ref));
                    const size_t hm = ref.shape_mem[1], wm = ref.shape_mem[2], cm = ref.shape_mem[3];
                    TZ_ENSURE(ref.bytes.size() / 4 >= hm * wm * cm, Error::InvalidArgument);
                    // The position index leaves out the channel tile, since height and width are
                    // stored once per position. Channel tile 0 records them and the others must
                    // agree, or the step fails.
                    const size_t pos = (b * o_htc + ht) * o_wtc + wt;
                    if (ct == 0) {
                        h_mems[pos] = hm;
                        w_mems[pos] = wm;
                    }
                    TZ_ENSURE(h_mems[pos] == hm && w_mems[pos] == wm, Error::InvalidArgument);
                    outs[i] = {reinterpret_cast<float*>(ref.bytes.data()), hm * wm * cm};
                }

    DepthwiseConv2DTask t{};
    // Dilation must be 1 as well. Reflection is excluded because the maps cover only real input
    // rows and columns, with no entry for a padding position.
    const bool stride1 = !reflect && s.stride_h == 1 && s.stride_w == 1 && s.dilation_h == 1 && s.dilation_w == 1;
    // The task keeps raw pointers into these buffers, so they must live until the run below
    // returns, not just inside the if.
    Buf<uint16_t> ih_ti, ih_off, iw_ti, iw_off;
    const size_t x_th = x_m.tile_shape[1], x_tw = x_m.tile_shape[2];
    if (stride1 && x_htc < 65536 && x_wtc < 65536 && x_th < 65536 && x_tw < 65536) {
        TZ_TRY(buildMap(a, h_in, x_th, ih_ti, ih_off));
        TZ_TRY(buildMap(a, w_in, x_tw, iw_ti, iw_off));
        t.ih_to_xhti = ih_ti.data();
        t.ih_to_xhti_len = h_in;
        t.ih_to_ihl = ih_off.data();
        t.ih_to_ihl_len = h_in;
        t.iw_to_xwti = iw_ti.data();
        t.iw_to_xwti_len = w_in;
        t.iw_to_iwl = iw_off.data();
        t.iw_to_iwl_len = w_in;
        t.use_stride1_maps = true;
    }
    t.batch = n;
    t.h_in = h_in;
    t.w_in = w_in;
    t.h_out = h_out;
    t.w_out = w_out;
    t.c = c;
    t.k_h = kh;
    t.k_w = kw;
    t.out_htc = o_htc;
    t.out_wtc = o_wtc;
    t.out_ctc = ctc;
    t.out_th = out_m.tile_shape[1];
    t.out_tw = out_m.tile_shape[2];
    t.out_tc = out_m.tile_shape[3];
    t.out_h_mems = h_mems.data();
    t.out_h_mems_len = n_pos;
    t.out_w_mems = w_mems.data();
    t.out_w_mems_len = n_pos;
    t.out_tiles_all = outs.data();
    t.out_tiles_all_len = n_out;
    t.x_htc = x_htc;
    t.x_wtc = x_wtc;
    t.x_ctc = ctc;
    t.x_th = x_th;
    t.x_tw = x_tw;
    t.x_tiles = xs.data();
    t.x_tiles_len = n_x;
    t.w_tiles = ws.data();
    t.w_tiles_len = n_w;
    t.w_khtc = w_khtc;
    t.w_kwtc = w_kwtc;
    // The tile extent equals the whole kernel for retiled weights, matching the tile counts of 1
    // chosen above.
    t.w_tkh = own_w ? kh : w_m.tile_shape[0];
    t.w_tkw = own_w ? kw : w_m.tile_shape[1];
    t.p = {s.stride_h, s.stride_w, s.dilation_h, s.dilation_w, s.pad_top, s.pad_left, reflect};
    // The biases buffer has a slot even without a bias, so a null pointer is passed explicitly in
    // that case.
    t.bias_slices = n_b ? biases.data() : nullptr;
    t.bias_slices_len = n_b;
    // With one spatial tile for the input and one for the kernel, no window crosses a tile
    // boundary.
    t.fast_stride1_dil1 = stride1 && x_htc == 1 && x_wtc == 1 && w_khtc == 1 && w_kwtc == 1;
    // The last argument is the total of multiply-adds, formed in double so the product cannot
    // wrap: 1x112x112x32 output with a 3x3 kernel gives 3612672.
    runDepthwiseItems(ctx, t, ctx.depthwise_conv2d, n_out, t.out_th,
                      double(n) * double(h_out) * double(w_out) * double(c) * double(kh) * double(kw));
    return true;
}

}  // namespace tazu::cpu
