// 1-D and 2-D channel-last convolutions in f32 on a GPU: grouped, strided,
// dilated, with zero or reflect padding; one dispatch per output tile, over
// its batch rows. An input split along a non-batch axis is first gathered
// into scratch.
#include "backend/gpu/exec/conv_kernels.h"
#include "backend/gpu/exec/executors.h"
#include "backend/gpu/exec/lent_tile.h"
#include "backend/gpu/exec/view_kernels.h"

namespace tazu::gpu_exec {

namespace {

struct Geometry {
    size_t h_in, w_in, c_in, kh, kw, groups, stride_h, stride_w, dil_h, dil_w, pad_top, pad_left;
    PadMode pad_mode;
};

struct Materialized {
    BufRef buf;
    uint64_t len = 0;
};

bool packed4(const LentTile& t) noexcept { return tileElems(*t, 4).has_value(); }

// Copies every tile of x, split along exactly one axis, into the scratch
// buffer as one packed tensor.
Result<Materialized> materializeX(const Ctx& c, Frame& f, uint32_t id, const TensorMeta& m) noexcept {
    std::optional<size_t> split;
    for (size_t d = 0; d < m.rank; ++d)
        if (m.tile_counts[d] != 1) {
            TZ_ENSURE(!split, Error::Unsupported);
            split = d;
        }
    TZ_ENSURE(split.has_value(), Error::Unsupported);
    const size_t d = *split;
    uint64_t total = 4, outer = 1, inner = 4;
    for (size_t k = 0; k < m.rank; ++k) {
        TZ_ENSURE(!__builtin_mul_overflow(total, m.shape[k], &total), Error::Unsupported);
        if (k < d) outer *= m.shape[k];
        if (k > d) inner *= m.shape[k];
    }
    TZ_ENSURE(storageBindingFits(*c.gpu, total) && m.tile_shape[d] != 0, Error::Unsupported);
    const BufRef scratch = TZ_TRY(c.scratch->ensure(*c.gpu, total));
    const size_t ts = m.tile_shape[d];
    for (size_t t = 0; t < m.tile_counts[d]; ++t) {
        const size_t lo = t * ts, rows = ts < m.shape[d] - lo ? ts : m.shape[d] - lo;
        const LentTile tile(c, id, t, false);
        TZ_ENSURE(tile.held(), Error::ExecutionFailed);
        TZ_ENSURE(storageBindingFits(*c.gpu, tile->len), Error::Unsupported);
        const uint64_t run = rows * inner;
        for (uint64_t o = 0; o < outer; ++o) {
            TZ_ENSURE((o + 1) * run <= tile->len, Error::ExecutionFailed);
            TZ_TRY(recordContiguousCopy(c, f, tile.ref(), o * run, scratch, o * m.shape[d] * inner + lo * inner, run));
        }
    }
    return Materialized{scratch, total};
}

// The input an output tile's batch rows read: the buffer bound, its bytes and
// the batch row of the buffer's block that the tile's first row reads.
struct TileInput {
    BufRef buf;
    uint64_t len = 0, row = 0;
};

// The batch tile of x holding rows [b0, b0 + rows), lent into `lent`, or the
// gathered copy; a tile's rows must lie in one batch tile of x.
Result<TileInput> inputRows(const Ctx& c, uint32_t x, const TensorMeta& xm, const std::optional<Materialized>& mx,
                            size_t b0, size_t rows, std::optional<LentTile>& lent) noexcept {
    if (mx) return TileInput{mx->buf, mx->len, b0};
    const size_t extent = xm.tile_shape[0];
    TZ_ENSURE(extent != 0, Error::Unsupported);
    lent.emplace(c, x, b0 / extent, false);
    TZ_ENSURE(lent->held(), Error::ExecutionFailed);
    const DeviceStore::TileRef& t = **lent;
    TZ_ENSURE(storageBindingFits(*c.gpu, t.len) && packed4(*lent), Error::Unsupported);
    TZ_ENSURE(b0 % extent + rows <= t.shape_mem[0], Error::Unsupported);
    for (size_t d = 1; d < xm.rank; ++d) TZ_ENSURE(t.shape_mem[d] == xm.shape[d], Error::Unsupported);
    return TileInput{lent->ref(), t.len, b0 % extent};
}

struct ConvKernels {
    Built plain;
    std::optional<Built> dw;
    const DwForm* form = nullptr;
};

// Dispatches over `rows` batch rows of one output tile, at most a grid
// dimension's worth of rows at a time.
Status recordRows(Frame& f, const ConvKernels& k, ConvParams p, uint64_t rows, std::span<const BufRef> bufs,
                  std::span<const uint64_t> sizes) noexcept {
    // The depthwise kernel stores four channels at a time: tiles whose
    // channels do not start and end on a multiple of 4 take the plain one.
    const uint64_t gx = ceilDiv(p.c_cnt, 256), gy = k.form ? ceilDiv(p.oh_cnt, k.form->outs) : 0;
    const bool dw = k.dw && p.c_cnt % 4 == 0 && p.base_c % 4 == 0 && gx <= kMaxGroupsPerDim && gy <= kMaxGroupsPerDim;
    const uint32_t x0 = p.x_base;
    for (uint64_t r = 0; r < rows; r += kMaxGroupsPerDim) {
        const uint32_t n = uint32_t(rows - r < kMaxGroupsPerDim ? rows - r : kMaxGroupsPerDim);
        p.x_base = x0 + uint32_t(r) * p.x_bstride;
        p.o_base = uint32_t(r) * p.total;
        const std::span<const uint8_t> uniform{reinterpret_cast<const uint8_t*>(&p), sizeof p};
        const uint32_t dw_groups[3] = {uint32_t(gx), uint32_t(gy), n}, groups[3] = {groups1D(p.total), n, 1};
        TZ_TRY(f.recordCompute(dw ? *k.dw : k.plain, bufs, sizes, uniform, dw ? dw_groups : groups));
    }
    return ok();
}

Status execConv(const Ctx& c, Frame& f, uint32_t out, uint32_t x, uint32_t w, OptId bias, Geometry g,
                size_t rank) noexcept {
    auto om = c.store.meta(out);
    auto xm = c.store.meta(x);
    auto wm = c.store.meta(w);
    TZ_ENSURE(om && xm && wm, Error::ExecutionFailed);
    TZ_ENSURE(om->rank == rank && xm->rank == rank && wm->rank == rank, Error::Unsupported);
    TZ_ENSURE(om->dtype == DType::f32 && xm->dtype == DType::f32 && wm->dtype == DType::f32, Error::Unsupported);
    const bool two_d = rank == 4;
    g.kh = wm->shape[0];
    g.kw = two_d ? wm->shape[1] : 1;
    const size_t c_out = wm->shape[rank - 1], c_in_g = wm->shape[rank - 2];
    TZ_ENSURE(om->shape[rank - 1] == c_out && g.groups != 0 && c_out % g.groups == 0 && c_in_g * g.groups == g.c_in,
              Error::Unsupported);
    const bool reflect = g.pad_mode == PadMode::reflect;
    TZ_ENSURE(!reflect || (g.h_in >= 2 && (!two_d || g.w_in >= 2)), Error::Unsupported);
    for (size_t v : {g.h_in, g.w_in, g.c_in, g.kh, g.kw, c_out, g.stride_h, g.stride_w, g.dil_h, g.dil_w, g.pad_top,
                     g.pad_left})
        TZ_ENSURE(fitsU32(v), Error::Unsupported);
    std::optional<Materialized> mx;
    for (size_t d = 1; d < rank; ++d)
        if (xm->tile_counts[d] != 1) {
            mx = TZ_TRY(materializeX(c, f, x, *xm));
            break;
        }
    TZ_ENSURE(totalTiles(*wm).value_or(0) == 1, Error::Unsupported);
    if (bias) {
        auto bm = c.store.meta(*bias);
        TZ_ENSURE(bm, Error::ExecutionFailed);
        TZ_ENSURE(bm->rank == 1 && bm->dtype == DType::f32 && bm->shape[0] >= c_out && totalTiles(*bm).value_or(0) == 1,
                  Error::Unsupported);
    }
    const LentTile bt(c, bias ? *bias : w, 0, false), wt(c, w, 0, false);
    TZ_ENSURE(bt.held() && wt.held(), Error::ExecutionFailed);
    TZ_ENSURE(packed4(bt) && packed4(wt) && storageBindingFits(*c.gpu, wt->len) && storageBindingFits(*c.gpu, bt->len),
              Error::Unsupported);
    // Depthwise 1-D with zero padding takes the shared-memory kernel in the
    // form whose input window fits the device's workgroup memory, if any.
    const bool depthwise =
        rank == 3 && !reflect && c_in_g == 1 && g.groups == g.c_in && c_out == g.c_in && c_out % 4 == 0;
    ConvKernels k;
    k.form = depthwise ? pickDwForm(c.gpu->limits.max_shared_bytes, g.stride_h, g.kh, g.dil_h) : nullptr;
    if (k.form) k.dw = TZ_TRY(c.pipes->get(*k.form->kernel, "conv_dw_f32"));
    k.plain = TZ_TRY(c.pipes->get(conv_kernel, !depthwise && c_in_g % 4 == 0 ? "conv_f32_vec4c" : "conv_f32"));
    const uint64_t per_batch = uint64_t(g.h_in) * g.w_in * g.c_in;
    const size_t tiles = totalTiles(*om).value_or(0);
    for (size_t ti = 0; ti < tiles; ++ti) {
        size_t coords[4];
        TZ_ENSURE(decodeTileCoords(*om, ti, {coords, rank}).has_value(), Error::ExecutionFailed);
        const LentTile o(c, out, ti, true);
        TZ_ENSURE(o.held(), Error::ExecutionFailed);
        TZ_ENSURE(storageBindingFits(*c.gpu, o->len) && packed4(o), Error::Unsupported);
        const uint64_t rows = o->shape_mem[0], oh = o->shape_mem[1], ow = two_d ? o->shape_mem[2] : 1,
                       cc = o->shape_mem[rank - 1];
        const uint64_t total = oh * ow * cc;
        if (rows == 0 || total == 0) continue;
        std::optional<LentTile> lent;
        const TileInput in = TZ_TRY(inputRows(c, x, *xm, mx, coords[0] * om->tile_shape[0], rows, lent));
        // Every index a dispatch forms stays in 32 bits.
        TZ_ENSURE(fitsU32((in.row + rows) * per_batch) && fitsU32(rows * total), Error::Unsupported);
        ConvParams p;
        p.x_base = uint32_t(in.row * per_batch);
        p.x_bstride = uint32_t(per_batch);
        p.h_in = uint32_t(g.h_in);
        p.w_in = uint32_t(g.w_in);
        p.c_in = uint32_t(g.c_in);
        p.kh = uint32_t(g.kh);
        p.kw = uint32_t(g.kw);
        p.c_in_g = uint32_t(c_in_g);
        p.c_out_g = uint32_t(c_out / g.groups);
        p.c_out = uint32_t(c_out);
        p.stride_h = uint32_t(g.stride_h);
        p.stride_w = uint32_t(g.stride_w);
        p.dil_h = uint32_t(g.dil_h);
        p.dil_w = uint32_t(g.dil_w);
        p.pad_top = uint32_t(g.pad_top);
        p.pad_left = uint32_t(g.pad_left);
        p.base_h = uint32_t(om->tile_shape[1] * coords[1]);
        p.base_w = two_d ? uint32_t(om->tile_shape[2] * coords[2]) : 0;
        p.base_c = uint32_t(om->tile_shape[rank - 1] * coords[rank - 1]);
        p.oh_cnt = uint32_t(oh);
        p.ow_cnt = uint32_t(ow);
        p.c_cnt = uint32_t(cc);
        p.total = uint32_t(total);
        p.reflect = reflect ? 1 : 0;
        p.has_bias = bias ? 1 : 0;
        const BufRef bufs[4] = {in.buf, wt.ref(), bt.ref(), o.ref()};
        const uint64_t sizes[4] = {in.len, wt->len, bt->len, o->len};
        TZ_TRY(recordRows(f, k, p, rows, bufs, sizes));
    }
    return ok();
}

}  // namespace

Status execConv1D(const Ctx& c, Frame& f, const StepConv1DTiled& s) noexcept {
    auto xm = c.store.meta(s.x);
    TZ_ENSURE(xm, Error::ExecutionFailed);
    TZ_ENSURE(xm->rank == 3, Error::Unsupported);
    const Geometry g{xm->shape[1], 1, xm->shape[2], 0, 1, s.groups, s.stride, 1, s.dilation, 1, s.pad_left, 0,
                     s.pad_mode};
    return execConv(c, f, s.out, s.x, s.w, s.bias, g, 3);
}

Status execConv2D(const Ctx& c, Frame& f, const StepConv2DTiled& s) noexcept {
    auto xm = c.store.meta(s.x);
    TZ_ENSURE(xm, Error::ExecutionFailed);
    TZ_ENSURE(xm->rank == 4, Error::Unsupported);
    const Geometry g{xm->shape[1], xm->shape[2], xm->shape[3], 0,          0,           s.groups,   s.stride_h,
                     s.stride_w,   s.dilation_h, s.dilation_w, s.pad_top, s.pad_left, s.pad_mode};
    return execConv(c, f, s.out, s.x, s.w, s.bias, g, 4);
}

}  // namespace tazu::gpu_exec
