// Softmax steps: out = exp(x − max) / Σ exp(x − max) along one axis. Every line
// is computed in three passes over the tiles it crosses (maximum; exponentials
// and their sum; normalisation). A rank-1 tensor goes to softmaxRank1; every
// other rank works per row tile (one tile coordinate on each axis but the
// softmax axis), the last axis with the contiguous row kernels and any other
// axis with the strided ones.
//
// The lines of a row tile are taken in chunks small enough to stay in cache
// across the three passes, and when a line crosses few tiles those are lent
// once for all passes; f32 lines along the last axis then run one at a time,
// each overlapped with its neighbours, and workers share out the lines of
// few row tiles in small runs. None of this changes a result: each line's
// arithmetic is the same whatever chunk, run or worker it falls to.
#include <algorithm>
#include <atomic>
#include <limits>

#include "backend/cpu/exec/executors.h"
#include "backend/cpu/exec/softmax_internal.h"
#include "backend/cpu/exec/tile_access.h"
#include "backend/cpu/exec/tile_loop.h"
#include "backend/cpu/exec/tile_shelf.h"
#include "backend/cpu/kernels/softmax.h"
#include "core/utils.h"

namespace tazu::cpu {

namespace sm = ::tazu::k_lib::softmax;

namespace {

constexpr size_t kMaxLines = 256;     // lines of one row tile (the statistics buffers)
constexpr size_t kChunkBytes = 524288; // input bytes of one chunk of lines

Result<size_t> normalizeAxis(int32_t axis, size_t rank) noexcept {
    const int64_t ax = axis < 0 ? int64_t(axis) + int64_t(rank) : int64_t(axis);
    TZ_ENSURE(ax >= 0 && ax < int64_t(rank), Error::InvalidArgument);
    return size_t(ax);
}

// Actual extent along `d` of tile coordinate `c`.
Result<size_t> tileDim(const TensorMeta& m, size_t c, size_t d) noexcept {
    TZ_ENSURE(d < m.shape.size() && d < m.tile_shape.size(), Error::InvalidArgument);
    const size_t start = TZ_TRY(checkedMul(c, m.tile_shape[d]));
    TZ_ENSURE(start < m.shape[d], Error::InvalidArgument);
    return std::min(m.tile_shape[d], m.shape[d] - start);
}

// The row-tile grid: every axis but the softmax axis.
struct Grid {
    TensorStore store;
    TensorMeta meta;
    uint32_t out, a;
    size_t rank, axis, elem;
    bool last;
    size_t row_dim_count;
    size_t row_dims[kMaxRank], row_strides[kMaxRank];
    size_t row_tiles, axis_tiles;
    bool stream;  // f32 lines store their results past the caches
    SoftmaxLinesF32Fn* lines;
};

// One row tile: its tile coordinates, the extents of its lines' axes and the
// packed strides of the lines over those axes.
struct RowTile {
    size_t coords[kMaxRank];
    size_t extents[kMaxRank];  // per axis; the softmax axis set per tile
    size_t line_strides[kMaxRank];
    size_t rows;
};

Status initRowTile(const Grid& g, size_t k, RowTile& rt) noexcept {
    size_t rem = k;
    rt.rows = 1;
    size_t sizes[kMaxRank];
    for (size_t i = 0; i < g.row_dim_count; ++i) {
        const size_t d = g.row_dims[i];
        rt.coords[d] = rem / g.row_strides[i];
        rem %= g.row_strides[i];
        rt.extents[d] = TZ_TRY(tileDim(g.meta, rt.coords[d], d));
        sizes[i] = rt.extents[d];
        rt.rows = TZ_TRY(checkedMul(rt.rows, sizes[i]));
    }
    TZ_ENSURE(rt.rows >= 1 && rt.rows <= kMaxLines, Error::InvalidArgument);
    return packedTileStrides(sizes, g.row_dim_count, rt.line_strides);
}

// A lent tile must have the extents the grid gives it, non-negative strides,
// and bytes for every element those describe.
template <class Ref>
Status checkTile(const Grid& g, const RowTile& rt, const Ref& t) noexcept {
    TZ_ENSURE(t.dtype == g.meta.dtype && t.rank == g.rank, Error::InvalidArgument);
    size_t elems = 1, last_byte = 0;
    for (size_t d = 0; d < g.rank; ++d) {
        TZ_ENSURE(t.shape_mem[d] == rt.extents[d] && t.strides_mem[d] >= 0, Error::InvalidArgument);
        elems = TZ_TRY(checkedMul(elems, rt.extents[d]));
        last_byte = TZ_TRY(checkedAdd(last_byte, TZ_TRY(checkedMul(rt.extents[d] - 1, size_t(t.strides_mem[d])))));
    }
    if (g.last) {
        // The contiguous kernels read rows × axis length packed elements.
        TZ_ENSURE(t.bytes.size() / g.elem >= elems, Error::InvalidArgument);
    } else {
        TZ_ENSURE(last_byte < t.bytes.size() && t.bytes.size() - last_byte >= g.elem, Error::InvalidArgument);
    }
    return ok();
}

// The tiles of `a` and `out` that one row tile's lines cross, kept for all
// passes when there are few of them.
class AxisTiles {
public:
    AxisTiles(const Grid& g, RowTile& rt) noexcept
        : g_(g),
          rt_(rt),
          a_(g.store, g.a, g.axis_tiles <= TileShelf<false>::kSlots),
          o_(g.store, g.out, g.axis_tiles <= TileShelf<true>::kSlots) {}

    // Calls f(a tile or null, out tile or null, axis extent) for tile `ti`.
    template <class F>
    Status with(size_t ti, bool need_a, bool need_out, const F& f) noexcept {
        rt_.coords[g_.axis] = ti;
        const bool cached = ti < kSlots && known_[ti];
        const size_t len = cached ? len_[ti] : TZ_TRY(tileDim(g_.meta, ti, g_.axis));
        rt_.extents[g_.axis] = len;
        const size_t index =
            cached ? index_[ti] : TZ_TRY(encodeTileIndex(g_.meta, std::span<const size_t>(rt_.coords, g_.rank)));
        if (ti < kSlots && !cached) {
            len_[ti] = len;
            index_[ti] = index;
            known_[ti] = true;
        }
        bool fresh = false;
        const TileRefMut* o = nullptr;
        if (need_out) {
            o = TZ_TRY(o_.get(ti, index, &fresh));
            if (fresh) TZ_TRY(checkTile(g_, rt_, *o));
        }
        const TileRefConst* a = nullptr;
        if (need_a) {
            a = TZ_TRY(a_.get(ti, index, &fresh));
            if (fresh) TZ_TRY(checkTile(g_, rt_, *a));
        }
        return f(a, o, len);
    }

private:
    static constexpr size_t kSlots = TileShelf<false>::kSlots;
    const Grid& g_;
    RowTile& rt_;
    // Extent and linear index of the first tiles, worked out once per row tile.
    size_t len_[kSlots], index_[kSlots];
    bool known_[kSlots] = {};
    TileLender<false> a_;
    TileLender<true> o_;
};

// Byte offsets, inside one tile, of the first element of lines [r0, r0 + n).
void lineOffsets(const Grid& g, const RowTile& rt, const int64_t* strides, size_t r0, size_t n,
                 uint64_t* offsets) noexcept {
    for (size_t r = 0; r < n; ++r) {
        size_t rem = r0 + r;
        uint64_t off = 0;
        for (size_t i = 0; i < g.row_dim_count; ++i) {
            const size_t c = rem / rt.line_strides[i];
            rem %= rt.line_strides[i];
            off += uint64_t(c) * uint64_t(strides[g.row_dims[i]]);
        }
        offsets[r] = off;
    }
}

// Lines [r0, r0 + n) of a contiguous tile whose lines hold `len` elements.
struct Dense {
    size_t shape[2];
    int64_t strides[2];
    size_t offset, bytes;
    Dense(const Grid& g, size_t r0, size_t n, size_t len) noexcept
        : shape{n, len},
          strides{int64_t(len * g.elem), int64_t(g.elem)},
          offset(r0 * len * g.elem),
          bytes(n * len * g.elem) {}
    BufferViewConst in(const Grid& g, const TileRefConst& t) const noexcept {
        return {t.bytes.data() + offset, bytes, Layout{shape, strides, 2}, g.meta.dtype};
    }
    BufferViewMut out(const Grid& g, const TileRefMut& t) const noexcept {
        return {t.bytes.data() + offset, bytes, Layout{shape, strides, 2}, g.meta.dtype};
    }
};

Status okCode(ErrCode rc) noexcept {
    TZ_ENSURE(rc == 0, Error::InvalidArgument);
    return ok();
}

// The three passes over lines [r0, r0 + n) of one row tile.
Status chunkPasses(const Grid& g, RowTile& rt, AxisTiles& tiles, size_t r0, size_t n) noexcept {
    float max_buf[kMaxLines], sum_buf[kMaxLines];
    uint64_t off_in[kMaxLines], off_out[kMaxLines];
    std::fill_n(max_buf, n, -std::numeric_limits<float>::infinity());
    std::fill_n(sum_buf, n, 0.0f);
    const bool f16 = g.meta.dtype == DType::f16;
    for (size_t ti = 0; ti < g.axis_tiles; ++ti) {
        TZ_TRY(tiles.with(ti, true, false, [&](const TileRefConst* a, const TileRefMut*, size_t len) -> Status {
            if (g.last) {
                const Dense d(g, r0, n, len);
                if (f16) sm::updateMaxF16(d.in(g, *a), max_buf, 2);
                else sm::updateMaxF32(d.in(g, *a), max_buf, 2);
                return ok();
            }
            lineOffsets(g, rt, a->strides_mem, r0, n, off_in);
            const size_t st = size_t(a->strides_mem[g.axis]);
            if (f16) return okCode(sm::updateMaxStridedRowsF16(max_buf, n, a->bytes.data(), len, st, off_in, n));
            return okCode(sm::updateMaxStridedRowsF32(max_buf, n, a->bytes.data(), len, st, off_in, n));
        }));
    }
    for (size_t ti = 0; ti < g.axis_tiles; ++ti) {
        TZ_TRY(tiles.with(ti, true, !f16, [&](const TileRefConst* a, const TileRefMut* o, size_t len) -> Status {
            if (g.last) {
                const Dense d(g, r0, n, len);
                if (f16) sm::sumExpF16(d.in(g, *a), max_buf, sum_buf, 2);
                else sm::expSumStoreF32(d.in(g, *a), d.out(g, *o), max_buf, sum_buf, 2);
                return ok();
            }
            lineOffsets(g, rt, a->strides_mem, r0, n, off_in);
            const size_t st_in = size_t(a->strides_mem[g.axis]);
            if (f16)
                return okCode(sm::sumExpStridedRowsF16(sum_buf, n, a->bytes.data(), len, st_in, off_in, n, max_buf, n));
            lineOffsets(g, rt, o->strides_mem, r0, n, off_out);
            return okCode(sm::expSumStoreStridedRowsF32(sum_buf, n, o->bytes.data(), a->bytes.data(), len, st_in,
                                                        size_t(o->strides_mem[g.axis]), off_in, n, off_out, n,
                                                        max_buf, n));
        }));
    }
    if (!g.last)
        for (size_t r = 0; r < n; ++r)
            TZ_ENSURE(sum_buf[r] > 0.0f && sum_buf[r] <= std::numeric_limits<float>::max(), Error::InvalidArgument);
    for (size_t ti = 0; ti < g.axis_tiles; ++ti) {
        TZ_TRY(tiles.with(ti, f16, true, [&](const TileRefConst* a, const TileRefMut* o, size_t len) -> Status {
            if (g.last) {
                const Dense d(g, r0, n, len);
                if (f16) sm::expNormalizeStoreF16(d.out(g, *o), d.in(g, *a), max_buf, sum_buf, 2);
                else sm::normalizeF32(d.out(g, *o), sum_buf, 2);
                return ok();
            }
            lineOffsets(g, rt, o->strides_mem, r0, n, off_out);
            const size_t st_out = size_t(o->strides_mem[g.axis]);
            if (!f16) return okCode(sm::normalizeStridedRowsF32(o->bytes.data(), len, st_out, off_out, n, sum_buf, n));
            lineOffsets(g, rt, a->strides_mem, r0, n, off_in);
            return okCode(sm::expNormalizeStoreStridedRowsF16(o->bytes.data(), a->bytes.data(), len,
                                                              size_t(a->strides_mem[g.axis]), st_out, off_in, n,
                                                              off_out, n, max_buf, n, sum_buf, n));
        }));
    }
    return ok();
}

// The runs of one row tile's lines, f32 along the last axis, with every tile
// of the row tile lent at once.
struct LentRow {
    static constexpr size_t kSlots = TileShelf<false>::kSlots;
    const uint8_t* in_base[kSlots];
    uint8_t* out_base[kSlots];
    size_t lens[kSlots], row_bytes[kSlots];
};

Status lendRow(const Grid& g, AxisTiles& tiles, LentRow& row) noexcept {
    for (size_t ti = 0; ti < g.axis_tiles; ++ti)
        TZ_TRY(tiles.with(ti, true, true, [&](const TileRefConst* a, const TileRefMut* o, size_t len) -> Status {
            row.in_base[ti] = a->bytes.data();
            row.out_base[ti] = o->bytes.data();
            row.lens[ti] = len;
            row.row_bytes[ti] = len * g.elem;
            return ok();
        }));
    return ok();
}

// Lines [first, end) of a lent row tile: the line kernel runs the three
// passes line by line, so a line stays in cache between them instead of a
// chunk of lines in L2, and overlaps neighbouring lines. Each line's
// arithmetic is the one the tile-wise passes do.
void runLines(const Grid& g, const LentRow& row, size_t first, size_t end) noexcept {
    g.lines(row.in_base, row.out_base, row.lens, row.row_bytes, g.axis_tiles, first, end, g.stream);
}

// f32 lines along the last axis over few tiles: run one at a time.
bool lineWise(const Grid& g) noexcept {
    return g.last && g.meta.dtype == DType::f32 && g.axis_tiles <= TileShelf<false>::kSlots;
}

// Block b of `blocks` of row tile k's lines (line-wise grids only; others
// run whole row tiles, blocks = 1).
Status runRowTile(const Grid& g, size_t k, size_t b, size_t blocks) noexcept {
    RowTile rt;
    TZ_TRY(initRowTile(g, k, rt));
    AxisTiles tiles(g, rt);
    if (lineWise(g)) {
        const LineBlock lines = lineBlock(rt.rows, b, blocks);
        if (lines.first == lines.end) return ok();
        LentRow row;
        TZ_TRY(lendRow(g, tiles, row));
        const StreamFence fence{g.stream};
        runLines(g, row, lines.first, lines.end);
        return ok();
    }
    // Lines per chunk: about kChunkBytes of input over the whole line.
    const size_t line_bytes = std::max<size_t>(1, g.meta.shape[g.axis] * g.elem);
    const size_t chunk = std::clamp<size_t>(kChunkBytes / line_bytes, 1, kMaxLines);
    for (size_t r0 = 0; r0 < rt.rows; r0 += chunk) TZ_TRY(chunkPasses(g, rt, tiles, r0, std::min(chunk, rt.rows - r0)));
    return ok();
}

// Line-wise grids of few row tiles share their lines out instead: every
// worker lends a row tile once and takes kShareLines of its lines at a time
// from the row tile's counter until none is left, then moves on to the next
// row tile with lines left. Lending a row tile (two tensors' tiles across the
// line) costs about as much as a few lines, so this lends less than fixed
// blocks would while the last lines still go out in small runs.
constexpr size_t kSharedRowTiles = 64;
constexpr size_t kShareLines = 32;

struct SharedLines {
    std::atomic<size_t> next[kSharedRowTiles] = {};
    std::atomic<bool> failed{false};
};

Status drainRowTile(const Grid& g, size_t k, SharedLines& shared) noexcept {
    RowTile rt;
    TZ_TRY(initRowTile(g, k, rt));
    std::atomic<size_t>& next = shared.next[k];
    if (next.load(std::memory_order_relaxed) >= rt.rows) return ok();
    AxisTiles tiles(g, rt);
    LentRow row;
    bool lent = false;
    const StreamFence fence{g.stream};
    while (!shared.failed.load(std::memory_order_relaxed)) {
        const size_t first = next.fetch_add(kShareLines, std::memory_order_relaxed);
        if (first >= rt.rows) break;
        if (!lent) TZ_TRY(lendRow(g, tiles, row));
        lent = true;
        runLines(g, row, first, std::min(rt.rows, first + kShareLines));
    }
    return ok();
}

// Worker w of `workers` starts at its share of the row tiles and goes round.
Status drainFrom(const Grid& g, size_t w, size_t workers, SharedLines& shared) noexcept {
    const size_t k0 = w * g.row_tiles / workers;
    for (size_t j = 0; j < g.row_tiles; ++j)
        if (Status s = drainRowTile(g, (k0 + j) % g.row_tiles, shared); !s) {
            shared.failed.store(true, std::memory_order_relaxed);
            return s;
        }
    return ok();
}

Status softmaxRowTiles(ThreadPool* pool, size_t thread_count, const Grid& g) noexcept {
    size_t tile_total = 1;
    for (size_t c : g.meta.tile_counts) tile_total = TZ_TRY(checkedMul(tile_total, c));
    const size_t tile_bytes = TZ_TRY(checkedMul(tileElemCount(g.meta), g.elem));
    const bool pays = shouldParallelTiles(thread_count, tile_total, tile_bytes);
    if (lineWise(g) && g.row_tiles <= kSharedRowTiles) {
        SharedLines shared;
        const size_t workers = pays ? std::max<size_t>(thread_count, 1) : 1;
        return forEachItem(pool, workers >= 2, workers, 1,
                           [&](size_t w, size_t) { return drainFrom(g, w, workers, shared); });
    }
    const size_t blocks = lineWise(g) ? lineBlocks(thread_count, g.row_tiles, pays) : 1;
    const size_t items = TZ_TRY(checkedMul(g.row_tiles, blocks));
    return forEachItem(pool, pays && items >= 2, items, 1,
                       [&](size_t i, size_t) { return runRowTile(g, i / blocks, i % blocks, blocks); });
}

}  // namespace

Status execSoftmaxTiled(ThreadPool* pool, size_t thread_count, std::span<float> scratch, const StepSoftmaxTiled& step,
                        TensorStore store, SoftmaxLinesF32Fn* lines) noexcept {
    const TensorMeta out_meta = TZ_TRY(store.meta(step.out));
    TZ_ENSURE(out_meta.dtype == DType::f32 || out_meta.dtype == DType::f16, Error::InvalidArgument);
    const TensorMeta a_meta = TZ_TRY(store.meta(step.a));
    // `a` is lent by `out`'s tile grid, so it must share it exactly.
    TZ_ENSURE(a_meta.dtype == out_meta.dtype && a_meta.rank == out_meta.rank, Error::InvalidArgument);
    TZ_ENSURE(sameSizes(a_meta.shape, out_meta.shape) && sameSizes(a_meta.tile_shape, out_meta.tile_shape) &&
                  sameSizes(a_meta.tile_counts, out_meta.tile_counts) &&
                  sameSizes(a_meta.tile_strides, out_meta.tile_strides),
              Error::InvalidArgument);
    const size_t rank = out_meta.rank;
    TZ_ENSURE(rank >= 1 && rank <= kMaxRank, Error::InvalidArgument);
    TZ_ENSURE(out_meta.shape.size() == rank && out_meta.tile_shape.size() == rank &&
                  out_meta.tile_counts.size() == rank && out_meta.tile_strides.size() == rank,
              Error::InvalidArgument);
    const size_t axis = TZ_TRY(normalizeAxis(step.axis, rank));
    if (rank == 1) return softmaxRank1(pool, thread_count, scratch, store, out_meta, step.out, step.a);

    Grid g{};
    g.store = store;
    g.meta = out_meta;
    g.out = step.out;
    g.a = step.a;
    g.rank = rank;
    g.axis = axis;
    g.elem = out_meta.dtype == DType::f16 ? 2 : 4;
    g.lines = lines ? lines : &sm::linesF32;
    g.last = axis + 1 == rank;
    g.stream = streamsOutput(out_meta);
    g.axis_tiles = out_meta.tile_counts[axis];
    TZ_ENSURE(g.last || g.axis_tiles != 0, Error::InvalidArgument);
    size_t counts[kMaxRank];
    for (size_t d = 0; d < rank; ++d)
        if (d != axis) {
            g.row_dims[g.row_dim_count] = d;
            counts[g.row_dim_count++] = out_meta.tile_counts[d];
        }
    TZ_TRY(packedTileStrides(counts, g.row_dim_count, g.row_strides));
    g.row_tiles = 1;
    for (size_t i = 0; i < g.row_dim_count; ++i) g.row_tiles = TZ_TRY(checkedMul(g.row_tiles, counts[i]));
    return softmaxRowTiles(pool, thread_count, g);
}

}  // namespace tazu::cpu
