// Layer and RMS normalisation steps: every row of `x` (one index over the
// leading axes) is normalised over the trailing axes that `gamma` covers,
// scaled by gamma and shifted by beta; an RMS step may add a residual tensor
// to the result. Work items are row tiles; a row tile's rows are taken in
// chunks small enough to stay in cache through the passes over its norm tiles,
// or, for f32 whose norm tiles are all lent at once, one row at a time.
//
// Layer normalisation takes the variance as the mean of squared deviations
// from the row mean, in a pass of its own, so that rows whose mean is large
// against their spread keep it. Every operand's geometry is checked against
// what is read of it before anything is written.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>

#include "backend/cpu/exec/executors.h"
#include "backend/cpu/exec/tile_access.h"
#include "backend/cpu/exec/tile_loop.h"
#include "backend/cpu/exec/tile_shelf.h"
#include "backend/cpu/kernels/elementwise.h"
#include "backend/cpu/kernels/norm.h"
#include "core/error_note.h"
#include "core/utils.h"

namespace tazu::cpu {

namespace ln = ::tazu::k_lib::layernorm;
using Mode = ln::Mode;

namespace {

constexpr size_t kMaxRows = 256;       // rows of one chunk (the statistics buffers)
constexpr size_t kChunkBytes = 524288;  // bytes of x in one chunk of rows

struct Norm {
    TensorStore store;
    TensorMeta out_meta, g_meta, b_meta;
    uint32_t out, x, gamma, beta;
    OptId residual;
    float eps, inv_denom;
    Mode mode;
    size_t rank, norm_rank, elem, row_bytes;
    size_t row_strides[kMaxRank], norm_strides[kMaxRank];
    size_t row_tiles, norm_tiles;
};

Result<size_t> tileDim(const TensorMeta& m, size_t c, size_t d) noexcept {
    const size_t start = TZ_TRY(checkedMul(c, m.tile_shape[d]));
    TZ_ENSURE(start < m.shape[d], Error::InvalidArgument);
    return std::min(m.tile_shape[d], m.shape[d] - start);
}

bool sameGrid(const TensorMeta& x, const TensorMeta& y) noexcept {
    return sameSizes(x.shape, y.shape) && sameSizes(x.tile_shape, y.tile_shape) &&
           sameSizes(x.tile_counts, y.tile_counts) && sameSizes(x.tile_strides, y.tile_strides);
}

// The tiles one row tile's chunks walk through, with what each must hold.
struct RowWalk {
    const Norm& n;
    size_t coords[kMaxRank];
    size_t rows;
    TileLender<false> x, gamma, beta, residual;
    TileLender<true> out;

    RowWalk(const Norm& nm, bool keep) noexcept
        : n(nm),
          x(nm.store, nm.x, keep),
          gamma(nm.store, nm.gamma, keep),
          beta(nm.store, nm.beta, keep),
          residual(nm.store, nm.residual.value_or(0), keep),
          out(nm.store, nm.out, keep) {}

    // Coordinates of norm tile nt placed after the row coordinates; returns
    // the elements of one row inside that tile and the tile's linear index.
    struct Spot {
        size_t cols, index, g_index, b_index;
    };
    Result<Spot> spot(size_t nt) noexcept {
        if (nt < kKnown && known[nt]) return spots[nt];
        const Spot s = TZ_TRY(findSpot(nt));
        if (nt < kKnown) {
            spots[nt] = s;
            known[nt] = true;
        }
        return s;
    }
    static constexpr size_t kKnown = TileShelf<false>::kSlots;
    Spot spots[kKnown];
    bool known[kKnown] = {};

    Result<Spot> findSpot(size_t nt) noexcept {
        const size_t lead = n.rank - n.norm_rank;
        size_t rem = nt, cols = 1;
        for (size_t i = 0; i < n.norm_rank; ++i) {
            coords[lead + i] = rem / n.norm_strides[i];
            rem %= n.norm_strides[i];
            cols = TZ_TRY(checkedMul(cols, TZ_TRY(tileDim(n.out_meta, coords[lead + i], lead + i))));
        }
        Spot s{cols, 0, 0, 0};
        s.index = TZ_TRY(encodeTileIndex(n.out_meta, std::span<const size_t>(coords, n.rank)));
        const std::span<const size_t> nc(coords + lead, n.norm_rank);
        s.g_index = TZ_TRY(encodeTileIndex(n.g_meta, nc));
        s.b_index = TZ_TRY(encodeTileIndex(n.b_meta, nc));
        return s;
    }
};

// A view of rows [r0, r0 + count) of a tile of rows × cols packed elements.
struct Rows {
    size_t shape[2];
    int64_t strides[2];
    size_t offset, bytes, end;
    Rows(const Norm& n, size_t r0, size_t count, size_t cols) noexcept
        : shape{count, cols},
          strides{int64_t(cols * n.elem), int64_t(n.elem)},
          offset(r0 * cols * n.elem),
          bytes(count * cols * n.elem),
          end(offset + bytes) {}
    BufferViewConst in(const Norm& n, const TileRefConst& t) const noexcept {
        return {t.bytes.data() + offset, bytes, Layout{shape, strides, 2}, n.out_meta.dtype};
    }
    BufferViewMut out(const Norm& n, const TileRefMut& t) const noexcept {
        return {t.bytes.data() + offset, bytes, Layout{shape, strides, 2}, n.out_meta.dtype};
    }
};

// A lent tile must be of the type it is read as and hold `need` bytes.
template <class Ref>
Status checkTile(const Ref* t, DType dt, size_t need) noexcept {
    TZ_ENSURE(t->dtype == dt && t->bytes.size() >= need, Error::InvalidArgument);
    return ok();
}

// The x rows of one chunk under norm tile nt, checked.
Result<BufferViewConst> xRows(RowWalk& w, size_t nt, const Rows& r, const RowWalk::Spot& s) noexcept {
    bool fresh = false;
    const TileRefConst* t = TZ_TRY(w.x.get(nt, s.index, &fresh));
    TZ_TRY(checkTile(t, w.n.out_meta.dtype, r.end));
    return r.in(w.n, *t);
}

// Refuses row `r` of the row tile at `coords` (rows counted over the tile's
// leading extents, row-major), naming it by its leading coordinates.
__attribute__((cold, noinline)) std::unexpected<Error> refuseRow(const Norm& n, const size_t* coords, size_t r,
                                                                  float var) noexcept {
    const size_t lead = n.rank - n.norm_rank;
    size_t at[kMaxRank];
    for (size_t d = lead; d-- > 0;) {
        const size_t first = coords[d] * n.out_meta.tile_shape[d];
        const size_t extent = std::min(n.out_meta.tile_shape[d], n.out_meta.shape[d] - first);
        at[d] = first + r % extent;
        r /= extent;
    }
    char row[160] = "the row";
    for (size_t d = 0, len = 0; d < lead && len < sizeof row; ++d)
        len += size_t(std::snprintf(row + len, sizeof row - len, "%s%zu%s", d ? ", " : "row [", at[d],
                                    d + 1 == lead ? "]" : ""));
    const char* op = n.mode == Mode::rmsnorm ? "rms_norm" : "layer_norm";
    if (std::isnan(var)) return failNoted(Error::InvalidArgument, "%s: %s holds a NaN", op, row);
    const char* what = n.mode == Mode::rmsnorm ? "mean square" : "variance";
    return failNoted(Error::InvalidArgument, "%s: the %s of %s is infinite", op, what, row);
}

// 1 / sqrt(eps + variance) of row `r` of the row tile at `coords`, whose sum
// of squares (centred for layer norm) is sumsq.
Result<float> invStd(const Norm& n, const size_t* coords, size_t r, float sumsq) noexcept {
    float var = sumsq * n.inv_denom;
    if (n.mode == Mode::layernorm && !(var > 0.0f)) var = 0.0f;  // NaN rows pass and give NaN
    const float d = n.eps + var;
    if (!(d > 0.0f && std::isfinite(d))) [[unlikely]]
        return refuseRow(n, coords, r, var);
    return 1.0f / std::sqrt(d);
}

Status chunk(RowWalk& w, size_t r0, size_t count) noexcept {
    const Norm& n = w.n;
    float sum[kMaxRows] = {}, sumsq[kMaxRows] = {}, mean[kMaxRows], inv[kMaxRows];
    for (size_t nt = 0; nt < n.norm_tiles; ++nt) {
        const RowWalk::Spot s = TZ_TRY(w.spot(nt));
        const Rows rows(n, r0, count, s.cols);
        const BufferViewConst v = TZ_TRY(xRows(w, nt, rows, s));
        ln::accumulateStats(v, sum, sumsq);
    }
    for (size_t r = 0; r < count; ++r) mean[r] = sum[r] * n.inv_denom;
    if (n.mode == Mode::layernorm) {
        std::fill_n(sumsq, count, 0.0f);
        for (size_t nt = 0; nt < n.norm_tiles; ++nt) {
            const RowWalk::Spot s = TZ_TRY(w.spot(nt));
            const Rows rows(n, r0, count, s.cols);
            const BufferViewConst v = TZ_TRY(xRows(w, nt, rows, s));
            ln::accumulateCentredSq(v, mean, sumsq);
        }
    }
    for (size_t r = 0; r < count; ++r) inv[r] = TZ_TRY(invStd(n, w.coords, r0 + r, sumsq[r]));
    const DType dt = n.out_meta.dtype;
    for (size_t nt = 0; nt < n.norm_tiles; ++nt) {
        const RowWalk::Spot s = TZ_TRY(w.spot(nt));
        const Rows rows(n, r0, count, s.cols);
        bool fresh = false;
        const TileRefMut* o = TZ_TRY(w.out.get(nt, s.index, &fresh));
        TZ_TRY(checkTile(o, dt, rows.end));
        const BufferViewConst xv = TZ_TRY(xRows(w, nt, rows, s));
        const size_t gb_bytes = s.cols * n.elem;
        const TileRefConst* g = TZ_TRY(w.gamma.get(nt, s.g_index, &fresh));
        TZ_TRY(checkTile(g, dt, gb_bytes));
        const TileRefConst* b = TZ_TRY(w.beta.get(nt, s.b_index, &fresh));
        TZ_TRY(checkTile(b, dt, gb_bytes));
        const BufferViewMut ov = rows.out(n, *o);
        ln::applyNorm(n.mode, mean, count, inv, count, ov, xv.bytes, g->bytes.data(), b->bytes.data());
        if (n.residual) {
            const TileRefConst* res = TZ_TRY(w.residual.get(nt, s.index, &fresh));
            TZ_TRY(checkTile(res, DType::f32, rows.end));
            const uint8_t* rb = res->bytes.data() + rows.offset;
            const ErrCode rc = ::tazu::k_lib::elemwise::elemwiseBinaryF32(
                ElemwiseBinaryOp::add, ov.bytes, ov.len, ov.bytes, ov.len, rb, rows.bytes, count * s.cols);
            TZ_ENSURE(rc == 0, Error::InvalidArgument);
        }
    }
    return ok();
}

// Rows `lines` of a row tile of `rows`, f32, with every tile of the row tile
// lent at once (all checked first): the passes run row by row, so a row stays in L1 between them instead of a chunk
// of rows in L2, and the rows a few ahead are fetched meanwhile. Each row's
// arithmetic is the one the chunked passes do.
Status rowByRow(RowWalk& w, size_t rows, LineBlock lines) noexcept {
    constexpr size_t kSlots = TileShelf<false>::kSlots;
    constexpr size_t kAhead = 2;  // rows fetched ahead
    const Norm& n = w.n;
    const uint8_t *x_base[kSlots], *res_base[kSlots], *g[kSlots], *b[kSlots];
    uint8_t* out_base[kSlots];
    size_t lens[kSlots], row_bytes[kSlots];
    for (size_t nt = 0; nt < n.norm_tiles; ++nt) {
        const RowWalk::Spot s = TZ_TRY(w.spot(nt));
        const Rows all(n, 0, rows, s.cols);
        bool fresh = false;
        const TileRefMut* o = TZ_TRY(w.out.get(nt, s.index, &fresh));
        TZ_TRY(checkTile(o, DType::f32, all.end));
        out_base[nt] = o->bytes.data();
        x_base[nt] = TZ_TRY(xRows(w, nt, all, s)).bytes;
        const size_t gb_bytes = s.cols * n.elem;
        const TileRefConst* gt = TZ_TRY(w.gamma.get(nt, s.g_index, &fresh));
        TZ_TRY(checkTile(gt, DType::f32, gb_bytes));
        const TileRefConst* bt = TZ_TRY(w.beta.get(nt, s.b_index, &fresh));
        TZ_TRY(checkTile(bt, DType::f32, gb_bytes));
        g[nt] = gt->bytes.data();
        b[nt] = bt->bytes.data();
        if (n.residual) {
            const TileRefConst* res = TZ_TRY(w.residual.get(nt, s.index, &fresh));
            TZ_TRY(checkTile(res, DType::f32, all.end));
            res_base[nt] = res->bytes.data();
        }
        lens[nt] = s.cols;
        row_bytes[nt] = s.cols * n.elem;
    }
    const uint8_t *x[kSlots], *fetch_x[kSlots];
    uint8_t *out[kSlots], *fetch_out[kSlots];
    // The residual is added to the output once written, so it must stay cached.
    ln::LineRuns line{x, out, g, b, lens, n.norm_tiles, fetch_x, fetch_out, streamsOutput(n.out_meta) && !n.residual};
    const StreamFence fence{line.stream};
    for (size_t r = lines.first; r < lines.end; ++r) {
        const bool fetch = r + kAhead < lines.end;
        line.fetch_x = fetch ? fetch_x : nullptr;
        rowsAt(x_base, out_base, row_bytes, n.norm_tiles, r, x, out);
        if (fetch) rowsAt(x_base, out_base, row_bytes, n.norm_tiles, r + kAhead, fetch_x, fetch_out);
        float sum = 0.0f, sumsq = 0.0f, mean = 0.0f;
        if (n.mode == Mode::layernorm) {
            ln::lineSumF32(line, &sum);
            mean = sum * n.inv_denom;
            ln::lineCentredSqF32(line, mean, &sumsq);
        } else {
            ln::lineSumSqF32(line, &sumsq);
        }
        ln::lineApplyF32(n.mode, mean, TZ_TRY(invStd(n, w.coords, r, sumsq)), line);
        if (!n.residual) continue;
        for (size_t nt = 0; nt < n.norm_tiles; ++nt) {
            const ErrCode rc = ::tazu::k_lib::elemwise::elemwiseBinaryF32(
                ElemwiseBinaryOp::add, out[nt], row_bytes[nt], out[nt], row_bytes[nt],
                res_base[nt] + r * row_bytes[nt], row_bytes[nt], lens[nt]);
            TZ_ENSURE(rc == 0, Error::InvalidArgument);
        }
    }
    return ok();
}

// f32 rows over few tiles: run one at a time.
bool rowWise(const Norm& n) noexcept {
    return n.out_meta.dtype == DType::f32 && n.norm_tiles <= TileShelf<false>::kSlots;
}

// Block b of `blocks` of row tile k's rows.
Status rowTile(const Norm& n, size_t k, size_t b, size_t blocks) noexcept {
    RowWalk w(n, n.norm_tiles <= TileShelf<false>::kSlots);
    const size_t lead = n.rank - n.norm_rank;
    size_t rem = k, rows = 1;
    for (size_t d = 0; d < lead; ++d) {
        w.coords[d] = rem / n.row_strides[d];
        rem %= n.row_strides[d];
        rows = TZ_TRY(checkedMul(rows, TZ_TRY(tileDim(n.out_meta, w.coords[d], d))));
    }
    TZ_ENSURE(rows != 0, Error::InvalidArgument);
    const LineBlock lines = lineBlock(rows, b, blocks);
    if (lines.first == lines.end) return ok();
    if (rowWise(n)) return rowByRow(w, rows, lines);
    // Chunks of rows small enough for their x to stay in cache.
    const size_t step = std::clamp<size_t>(kChunkBytes / std::max<size_t>(1, n.row_bytes), 1, kMaxRows);
    for (size_t r0 = lines.first; r0 < lines.end; r0 += step) TZ_TRY(chunk(w, r0, std::min(step, lines.end - r0)));
    return ok();
}

// Everything a step reads is checked here, before a byte is written.
Status prepare(Norm& n, const TensorStore& store) noexcept {
    const uint32_t bits = std::bit_cast<uint32_t>(n.eps);
    if (!(n.eps > 0.0f && bits < 0x7F800000u))
        return failNoted(Error::InvalidArgument, "%s: eps %g is not a positive finite number",
                         n.mode == Mode::rmsnorm ? "rms_norm" : "layer_norm", double(n.eps));
    n.out_meta = TZ_TRY(store.meta(n.out));
    const TensorMeta x_meta = TZ_TRY(store.meta(n.x));
    n.g_meta = TZ_TRY(store.meta(n.gamma));
    n.b_meta = TZ_TRY(store.meta(n.beta));
    const TensorMeta& o = n.out_meta;
    n.rank = o.rank;
    TZ_ENSURE(n.rank >= 1 && n.rank <= kMaxRank && x_meta.rank == n.rank, Error::InvalidArgument);
    TZ_ENSURE(o.shape.size() == n.rank && o.tile_shape.size() == n.rank && o.tile_counts.size() == n.rank &&
                  o.tile_strides.size() == n.rank,
              Error::InvalidArgument);
    TZ_ENSURE(o.dtype == DType::f32 || o.dtype == DType::f16, Error::InvalidArgument);
    TZ_ENSURE(x_meta.dtype == o.dtype && n.g_meta.dtype == o.dtype && n.b_meta.dtype == o.dtype,
              Error::InvalidArgument);
    n.norm_rank = n.g_meta.rank;
    TZ_ENSURE(n.norm_rank >= 1 && n.norm_rank <= n.rank && n.b_meta.rank == n.norm_rank, Error::InvalidArgument);
    // x is lent by out's tile grid; gamma and beta by the grid of out's trailing axes.
    TZ_ENSURE(sameGrid(x_meta, o), Error::InvalidArgument);
    const size_t lead = n.rank - n.norm_rank;
    for (const TensorMeta* p : {&n.g_meta, &n.b_meta}) {
        TZ_ENSURE(p->shape.size() == n.norm_rank && p->tile_shape.size() == n.norm_rank &&
                      p->tile_counts.size() == n.norm_rank,
                  Error::InvalidArgument);
        for (size_t i = 0; i < n.norm_rank; ++i)
            TZ_ENSURE(p->shape[i] == o.shape[lead + i] && p->tile_shape[i] == o.tile_shape[lead + i],
                      Error::InvalidArgument);
    }
    if (n.residual) {
        const TensorMeta r = TZ_TRY(store.meta(*n.residual));
        TZ_ENSURE(o.dtype == DType::f32 && r.dtype == DType::f32 && r.rank == n.rank && sameGrid(r, o),
                  Error::InvalidArgument);
    }
    size_t norm_elems = 1;
    for (size_t i = 0; i < n.norm_rank; ++i) norm_elems = TZ_TRY(checkedMul(norm_elems, o.shape[lead + i]));
    TZ_ENSURE(norm_elems != 0, Error::InvalidArgument);
    n.inv_denom = 1.0f / float(norm_elems);
    n.elem = o.dtype == DType::f16 ? 2 : 4;
    n.row_bytes = TZ_TRY(checkedMul(norm_elems, n.elem));
    TZ_TRY(packedTileStrides(o.tile_counts.data(), lead, n.row_strides));
    TZ_TRY(packedTileStrides(o.tile_counts.data() + lead, n.norm_rank, n.norm_strides));
    n.row_tiles = 1;
    for (size_t d = 0; d < lead; ++d) n.row_tiles = TZ_TRY(checkedMul(n.row_tiles, o.tile_counts[d]));
    n.norm_tiles = 1;
    for (size_t i = 0; i < n.norm_rank; ++i) n.norm_tiles = TZ_TRY(checkedMul(n.norm_tiles, o.tile_counts[lead + i]));
    return ok();
}

Status execNorm(ThreadPool* pool, size_t thread_count, Norm& n) noexcept {
    TZ_TRY(prepare(n, n.store));
    size_t tiles = 1;
    for (size_t c : n.out_meta.tile_counts) tiles = TZ_TRY(checkedMul(tiles, c));
    const bool pays = shouldParallelLight(thread_count, tiles, tileByteSize(n.out_meta));
    // Row tiles cut into blocks of rows: a prompt's few tall row tiles would
    // leave most workers idle, and an f16 norm at eight threads took longer
    // than at one.
    const size_t blocks = lineBlocks(thread_count, n.row_tiles, pays);
    const size_t items = TZ_TRY(checkedMul(n.row_tiles, blocks));
    return forEachItem(pool, pays && items >= 2, items, 1,
                       [&](size_t i, size_t) { return rowTile(n, i / blocks, i % blocks, blocks); });
}

Status runNorm(ThreadPool* pool, size_t thread_count, TensorStore store, const StepLayerNormTiled& s, OptId residual,
               Mode mode) noexcept {
    Norm n{};
    n.store = store;
    n.out = s.out;
    n.x = s.x;
    n.gamma = s.gamma;
    n.beta = s.beta;
    n.eps = s.eps;
    n.residual = residual;
    n.mode = mode;
    return execNorm(pool, thread_count, n);
}

}  // namespace

Status execLayerNormTiled(ThreadPool* pool, size_t thread_count, const StepLayerNormTiled& step,
                          TensorStore store) noexcept {
    return runNorm(pool, thread_count, store, step, std::nullopt, Mode::layernorm);
}

Status execRMSNormTiled(ThreadPool* pool, size_t thread_count, const StepRMSNormTiled& step,
                        TensorStore store) noexcept {
    const StepLayerNormTiled norm{step.out, step.x, step.gamma, step.beta, step.eps};
    return runNorm(pool, thread_count, store, norm, step.residual, Mode::rmsnorm);
}

}  // namespace tazu::cpu
