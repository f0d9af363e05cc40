// Sum and mean reductions: over every element (ReduceAll) or along one axis
// (ReduceAxis). Both accumulate in double precision, except the i32 sum over
// every element, which wraps; both walk the tensors tile by tile through the
// store. Along an axis other than the last, each output element still sums
// its inputs in axis order, but up to kRun neighbours along the last axis go
// side by side, so a tile is found once per run; an output of few tiles is
// cut into element ranges so that every thread takes part.
#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstring>

#include "backend/cpu/exec/executors.h"
#include "backend/cpu/exec/task.h"
#include "backend/cpu/exec/tile_access.h"
#include "backend/cpu/kernels/reduce_rows.h"
#include "core/utils.h"
#include "storage/half.h"

namespace tazu::cpu {

namespace rows = ::tazu::k_lib::reduce;

namespace {

// Row sum of `count` elements of a tile starting at element `start`.
Result<float> tileRunSum(DType dt, std::span<const uint8_t> bytes, size_t start, size_t count) noexcept {
    const size_t end = TZ_TRY(checkedAdd(start, count));
    float s = 0.0f;
    ErrCode rc;
    if (dt == DType::f32) rc = rows::sumF32Range(bytes.data(), bytes.size(), start, end, &s);
    else if (dt == DType::f16) rc = rows::sumF16RangeToF32(bytes.data(), bytes.size(), start, end, &s);
    else return fail(Error::InvalidArgument);
    TZ_TRY(fromCode(rc));
    return s;
}

// Elements of one whole borrowed tile of `dt`, checked against its bytes.
Result<size_t> wholeTileElems(const TileRefConst& t, DType dt) noexcept {
    TZ_ENSURE(t.dtype == dt && t.rank <= kMaxRank, Error::InvalidArgument);
    size_t n = 1;
    for (size_t d = 0; d < t.rank; ++d) n = TZ_TRY(checkedMul(n, t.shape_mem[d]));
    const size_t need = TZ_TRY(checkedMul(n, TZ_TRY(scalarElemBytes(dt))));
    TZ_ENSURE(t.bytes.size() >= need, Error::InvalidArgument);
    return n;
}

// Sum of one whole borrowed tile of an f32/f16 tensor.
Result<float> wholeTileSum(const TileRefConst& t, DType dt) noexcept {
    return tileRunSum(dt, t.bytes, 0, TZ_TRY(wholeTileElems(t, dt)));
}

// i32 sums wrap modulo 2^32, as the device's do: an exact result in any
// order of tiles, lanes and threads, so two vectors of lanes add 16 at a time.
Result<uint32_t> wholeTileSumI32(const TileRefConst& t) noexcept {
    const size_t n = TZ_TRY(wholeTileElems(t, DType::i32));
    const uint8_t* p = t.bytes.data();
    __m256i acc0 = _mm256_setzero_si256(), acc1 = _mm256_setzero_si256();
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        acc0 = _mm256_add_epi32(acc0, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i * 4)));
        acc1 = _mm256_add_epi32(acc1, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i * 4 + 32)));
    }
    uint32_t lanes[8];
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(lanes), _mm256_add_epi32(acc0, acc1));
    uint32_t s = 0;
    for (uint32_t lane : lanes) s += lane;
    for (; i < n; ++i) {
        uint32_t v;
        std::memcpy(&v, p + i * 4, 4);
        s += v;
    }
    return s;
}

// Wrapping i32 sum of tiles [start, end) of `a`; `errors`, when given, stops
// the walk once another worker failed.
Result<uint32_t> sumTilesI32(const TensorStore& store, uint32_t a, uint64_t start, uint64_t end,
                             const TaskErrors* errors) noexcept {
    uint32_t s = 0;
    for (uint64_t i = start; i < end; ++i) {
        if (errors && errors->stopped()) break;
        HeldConstTile tile(store);
        TZ_TRY(tile.acquireLinear(a, i));
        s += TZ_TRY(wholeTileSumI32(tile.ref()));
    }
    return s;
}

// ---- full reduction ------------------------------------------------------------

struct ReduceAllTask {
    TensorStore store;
    TensorMeta a_meta;
    std::span<float> partials;
    uint32_t a_id;
    DType dtype;
    TaskErrors errors;

    static void runTiles(void* ctx, uint64_t start, uint64_t end, uint64_t worker) {
        auto& t = *static_cast<ReduceAllTask*>(ctx);
        if (worker >= t.partials.size()) {
            // A worker without a partial slot would lose its tiles.
            t.errors.fail(Error::InvalidArgument);
            return;
        }
        float sum = 0.0f;
        for (uint64_t i = start; i < end; ++i) {
            if (t.errors.stopped()) return;
            HeldConstTile tile(t.store);
            if (auto s = tile.acquireLinear(t.a_id, i); !s) {
                t.errors.fail(s.error());
                return;
            }
            auto ts = wholeTileSum(tile.ref(), t.dtype);
            if (!ts) {
                t.errors.fail(ts.error());
                return;
            }
            sum = sum + *ts;
        }
        t.partials[worker] = t.partials[worker] + sum;
    }
};

// Tiles per chunk of the full reduction: about 256 KiB of input each.
size_t reduceAllGrain(const TensorMeta& a_meta, size_t tiles) noexcept {
    const size_t tb = tileByteSize(a_meta);
    return std::min(tb == 0 ? 32 : std::max<size_t>(1, 262144 / tb), tiles);
}

struct ReduceAllI32Task {
    TensorStore store;
    uint32_t a_id;
    std::atomic<uint32_t> total{0};
    TaskErrors errors;

    static void runTiles(void* ctx, uint64_t start, uint64_t end, uint64_t /*worker*/) {
        auto& t = *static_cast<ReduceAllI32Task*>(ctx);
        const Result<uint32_t> s = sumTilesI32(t.store, t.a_id, start, end, &t.errors);
        if (!s) t.errors.fail(s.error());
        else t.total.fetch_add(*s, std::memory_order_relaxed);
    }
};

// Element 0 of the output's first tile: `n` bytes of the output's type.
Status storeScalar(const TensorStore& store, uint32_t out_id, DType dt, const void* value, size_t n) noexcept {
    HeldMutTile out(store);
    TZ_TRY(out.acquireLinear(out_id, 0));
    auto bytes = out.bytes();
    TZ_ENSURE(out.ref().dtype == dt && bytes.size() >= n, Error::InvalidArgument);
    std::memcpy(bytes.data(), value, n);
    return ok();
}

Status storeFloatScalar(const TensorStore& store, uint32_t out_id, DType dt, double total) noexcept {
    const float v = float(total);
    if (dt == DType::f32) return storeScalar(store, out_id, dt, &v, 4);
    const uint16_t h = f32ToF16(v);
    return storeScalar(store, out_id, dt, &h, 2);
}

// The full i32 sum: tiles split over the pool like the float sums, each
// worker's wrapped total added into one word.
Status reduceAllI32(ThreadPool* pool, size_t thread_count, const StepReduceAll& step, const TensorMeta& a_meta,
                    TensorStore store) noexcept {
    TZ_ENSURE(step.op == ReduceOp::sum, Error::InvalidArgument);
    const size_t tiles = TZ_TRY(elemCount(a_meta.tile_counts.first(a_meta.rank)));
    uint32_t total;
    if (pool && thread_count >= 2 && tiles >= 2) {
        ReduceAllI32Task task{store, step.a, {0}, {}};
        pool->parallelForAny(&task, tiles, reduceAllGrain(a_meta, tiles), &ReduceAllI32Task::runTiles);
        TZ_TRY(task.errors.result());
        total = task.total.load(std::memory_order_relaxed);
    } else {
        total = TZ_TRY(sumTilesI32(store, step.a, 0, tiles, nullptr));
    }
    return storeScalar(store, step.out, DType::i32, &total, 4);
}

// ---- axis reduction --------------------------------------------------------------

// Output elements summed side by side along the last axis.
constexpr size_t kRun = 64;
// Inputs below this size are reduced on the calling thread.
constexpr size_t kParallelReduceBytes = size_t(256) << 10;

struct ReduceAxisTask {
    TensorStore store;
    size_t axis;
    size_t axis_len;
    TensorMeta out_meta;
    TensorMeta a_meta;
    size_t in_rank;
    size_t out_rank;
    size_t elem_bytes;
    size_t out_tile_count_strides[kMaxRank];
    uint32_t out_id;
    uint32_t a_id;
    ReduceOp op;
    TaskErrors errors;
    size_t pieces = 1;  // element ranges per output tile

    static void runTiles(void* ctx, uint64_t start, uint64_t end, uint64_t /*worker*/) {
        auto& t = *static_cast<ReduceAxisTask*>(ctx);
        TileCacheConstND in_cache;
        CacheGuard<TileCacheConstND> guard(in_cache, t.store);
        for (uint64_t i = start; i < end; ++i) {
            if (t.errors.stopped()) return;
            if (auto s = t.runTile(i / t.pieces, i % t.pieces, in_cache); !s) {
                t.errors.fail(s.error());
                return;
            }
        }
    }

    Status storeTotal(uint8_t* dst, double total) const noexcept {
        const DType dt = a_meta.dtype;
        if (op == ReduceOp::mean) total = total / double(axis_len);
        if (dt == DType::f32) {
            const float v = float(total);
            std::memcpy(dst, &v, 4);
        } else if (dt == DType::f16) {
            const uint16_t h = f32ToF16(float(total));
            std::memcpy(dst, &h, 2);
        } else {
            int32_t v = INT32_MIN;
            const double tr = std::trunc(total);
            if (tr >= -2147483648.0 && tr <= 2147483647.0) v = int32_t(tr);
            std::memcpy(dst, &v, 4);
        }
        return ok();
    }

    Status runTile(size_t index, size_t piece, TileCacheConstND& in_cache) const noexcept {
        const DType dt = a_meta.dtype;
        TZ_ENSURE(dt == DType::f32 || dt == DType::f16 || dt == DType::i32, Error::InvalidArgument);
        size_t tc[kMaxRank];
        size_t rem = index;
        for (size_t d = 0; d < out_rank; ++d) {
            TZ_ENSURE(out_tile_count_strides[d] != 0, Error::InvalidArgument);
            tc[d] = rem / out_tile_count_strides[d];
            rem %= out_tile_count_strides[d];
            TZ_ENSURE(tc[d] < out_meta.tile_counts[d], Error::InvalidArgument);
        }
        HeldMutTile out(store);
        TZ_TRY(out.acquireLinear(out_id, index));
        const TileRefMut& ot = out.ref();
        TZ_ENSURE(ot.rank == out_rank && ot.dtype == dt, Error::InvalidArgument);
        size_t ostr[kMaxRank];
        TZ_TRY(packedTileStrides(ot.shape_mem, out_rank, ostr));
        const size_t elems = TZ_TRY(checkedMul(ostr[0], ot.shape_mem[0]));
        const size_t need = TZ_TRY(checkedMul(elems, elem_bytes));
        TZ_ENSURE(ot.bytes.size() >= need, Error::InvalidArgument);

        size_t within[kMaxRank] = {};
        size_t in_coord[kMaxRank];
        const size_t e_end = size_t((unsigned __int128)elems * (piece + 1) / pieces);
        for (size_t e = size_t((unsigned __int128)elems * piece / pieces); e < e_end;) {
            // Output coordinate, then the input's with the reduced axis inserted.
            size_t r = e;
            for (size_t d = 0; d < out_rank; ++d) {
                within[d] = r / ostr[d];
                r %= ostr[d];
            }
            if (in_rank == 1) {
                in_coord[0] = 0;
            } else {
                for (size_t d = 0, o = 0; d < in_rank; ++d) {
                    if (d == axis) {
                        in_coord[d] = 0;
                        continue;
                    }
                    in_coord[d] = tc[o] * out_meta.tile_shape[o] + within[o];
                    ++o;
                }
            }
            // Neighbours along the last axis that share the output tile row
            // and the input tiles go as one run.
            size_t w = 1;
            if (in_rank >= 2 && axis + 1 < in_rank) {
                const size_t last = in_rank - 1, in_ts = a_meta.tile_shape[last];
                w = std::min({kRun, e_end - e, ot.shape_mem[out_rank - 1] - within[out_rank - 1],
                              in_ts - in_coord[last] % in_ts, a_meta.shape[last] - in_coord[last]});
            }
            double totals[kRun];
            if (w > 1) TZ_TRY(sumRunAlongAxis(in_coord, w, in_cache, totals));
            else totals[0] = TZ_TRY(sumAlongAxis(in_coord, in_cache));
            for (size_t j = 0; j < w; ++j) TZ_TRY(storeTotal(ot.bytes.data() + (e + j) * elem_bytes, totals[j]));
            e += w;
        }
        return ok();
    }

    // Lends the input tile holding `coord` into `cache` and gives the
    // element's offset within it, in elements.
    Result<size_t> lendElement(const size_t* coord, TileCacheConstND& cache) const noexcept {
        size_t tcoord[kMaxRank];
        for (size_t d = 0; d < in_rank; ++d) tcoord[d] = coord[d] / a_meta.tile_shape[d];
        const size_t tile = TZ_TRY(encodeTileIndex(a_meta, std::span<const size_t>(tcoord, in_rank)));
        TZ_TRY(ensureConstTileLinear(cache, store, a_id, tile, in_rank));
        TZ_ENSURE(cache.tile.dtype == a_meta.dtype, Error::InvalidArgument);
        size_t off = 0;
        for (size_t d = 0; d < in_rank; ++d) {
            size_t term;
            if (__builtin_mul_overflow(coord[d] % a_meta.tile_shape[d], cache.strides[d], &term) ||
                __builtin_add_overflow(off, term, &off))
                return fail(Error::Overflow);
        }
        return off;
    }

    // The sums of sumAlongAxis for w neighbours along the last axis (not the
    // reduced one), each in axis order. A tile is lent once for all its rows
    // along the axis, which lie a stride apart: finding it again for every
    // row cost divisions that outweighed the additions.
    Status sumRunAlongAxis(size_t* coord, size_t w, TileCacheConstND& cache, double* totals) const noexcept {
        const DType dt = a_meta.dtype;
        const size_t last = in_rank - 1, ts = a_meta.tile_shape[axis];
        for (size_t j = 0; j < w; ++j) totals[j] = 0.0;
        for (size_t k = 0; k < axis_len;) {
            coord[axis] = k;
            const size_t off = TZ_TRY(lendElement(coord, cache));
            TZ_ENSURE(cache.strides[last] == 1, Error::InvalidArgument);
            const size_t rows = std::min(ts - k % ts, axis_len - k), step = cache.strides[axis];
            const size_t last_off = TZ_TRY(checkedAdd(off, TZ_TRY(checkedMul(rows - 1, step))));
            const size_t end = TZ_TRY(checkedMul(TZ_TRY(checkedAdd(last_off, w)), elem_bytes));
            TZ_ENSURE(end <= cache.tile.bytes.size(), Error::InvalidArgument);
            for (size_t r = 0; r < rows; ++r)
                addRow(dt, cache.tile.bytes.data() + (off + r * step) * elem_bytes, w, totals);
            k += rows;
        }
        return ok();
    }

    // totals[j] += element j of the row, for j < w; f32 rows four lanes at a
    // time (a widening is exact and the additions stay one per element).
    static void addRow(DType dt, const uint8_t* p, size_t w, double* totals) noexcept {
        size_t j = 0;
        if (dt == DType::f32) {
            for (; j + 4 <= w; j += 4) {
                const __m256d v = _mm256_cvtps_pd(_mm_loadu_ps(reinterpret_cast<const float*>(p + j * 4)));
                _mm256_storeu_pd(totals + j, _mm256_add_pd(_mm256_loadu_pd(totals + j), v));
            }
        }
        for (; j < w; ++j) {
            double v;
            if (dt == DType::f32) {
                float f;
                std::memcpy(&f, p + j * 4, 4);
                v = f;
            } else if (dt == DType::f16) {
                uint16_t h;
                std::memcpy(&h, p + j * 2, 2);
                v = f16ToF32(h);
            } else {
                int32_t i;
                std::memcpy(&i, p + j * 4, 4);
                v = i;
            }
            totals[j] += v;
        }
    }

    // Double-precision sum over the reduced axis at `coord` (its axis entry
    // is overwritten).
    Result<double> sumAlongAxis(size_t* coord, TileCacheConstND& cache) const noexcept {
        const DType dt = a_meta.dtype;
        const size_t ts = a_meta.tile_shape[axis];
        const bool last = axis + 1 == in_rank;
        double total = 0.0;
        size_t k = 0;
        while (k < axis_len) {
            coord[axis] = k;
            const size_t off = TZ_TRY(lendElement(coord, cache));
            const std::span<const uint8_t> bytes = cache.tile.bytes;
            if (last) {
                const size_t run = std::min(ts - k % ts, axis_len - k);
                if (dt == DType::i32) {
                    const size_t end = TZ_TRY(checkedMul(TZ_TRY(checkedAdd(off, run)), 4));
                    TZ_ENSURE(end <= bytes.size(), Error::InvalidArgument);
                    int64_t s = 0;
                    for (size_t j = 0; j < run; ++j) {
                        int32_t v;
                        std::memcpy(&v, bytes.data() + (off + j) * 4, 4);
                        s += v;
                    }
                    total += double(s);
                } else {
                    total += double(TZ_TRY(tileRunSum(dt, bytes, off, run)));
                }
                k += run;
                continue;
            }
            const size_t b = TZ_TRY(checkedMul(off, elem_bytes));
            TZ_ENSURE(b + elem_bytes <= bytes.size(), Error::InvalidArgument);
            const uint8_t* p = bytes.data() + b;
            if (dt == DType::f32) {
                float v;
                std::memcpy(&v, p, 4);
                total += double(v);
            } else if (dt == DType::f16) {
                uint16_t h;
                std::memcpy(&h, p, 2);
                total += double(f16ToF32(h));
            } else {
                int32_t v;
                std::memcpy(&v, p, 4);
                total += double(v);
            }
            ++k;
        }
        return total;
    }
};

}  // namespace

Status reduceAllScalar(ThreadPool* pool, size_t thread_count, std::span<float> scratch, const StepReduceAll& step,
                       TensorStore store) noexcept {
    const TensorMeta out_meta = TZ_TRY(store.meta(step.out));
    const TensorMeta a_meta = TZ_TRY(store.meta(step.a));
    TZ_ENSURE(out_meta.dtype == a_meta.dtype, Error::InvalidArgument);
    const DType dt = a_meta.dtype;
    TZ_ENSURE(a_meta.shape.size() >= a_meta.rank && a_meta.tile_counts.size() >= a_meta.rank, Error::InvalidArgument);
    if (dt == DType::i32) return reduceAllI32(pool, thread_count, step, a_meta, store);
    TZ_ENSURE(dt == DType::f32 || dt == DType::f16, Error::InvalidArgument);
    const size_t count = TZ_TRY(elemCount(a_meta.shape.first(a_meta.rank)));
    const size_t tiles = TZ_TRY(elemCount(a_meta.tile_counts.first(a_meta.rank)));

    double total = 0.0;
    if (pool && thread_count >= 2 && scratch.size() >= thread_count && tiles >= 2) {
        std::span<float> partials = scratch.first(thread_count);
        for (float& p : partials) p = 0.0f;
        ReduceAllTask task{store, a_meta, partials, step.a, dt, {}};
        pool->parallelForAny(&task, tiles, reduceAllGrain(a_meta, tiles), &ReduceAllTask::runTiles);
        TZ_TRY(task.errors.result());
        for (float p : partials) total += double(p);
    } else {
        for (size_t i = 0; i < tiles; ++i) {
            HeldConstTile tile(store);
            TZ_TRY(tile.acquireLinear(step.a, i));
            total += double(TZ_TRY(wholeTileSum(tile.ref(), dt)));
        }
    }
    if (step.op == ReduceOp::mean) {
        TZ_ENSURE(count != 0, Error::InvalidArgument);
        total = total / double(count);
    }
    return storeFloatScalar(store, step.out, dt, total);
}

Status reduceAxisScalar(ThreadPool* pool, size_t thread_count, size_t scratch_len, const StepReduceAxis& step,
                        TensorStore store) noexcept {
    const TensorMeta out_meta = TZ_TRY(store.meta(step.out));
    const TensorMeta a_meta = TZ_TRY(store.meta(step.a));
    const DType dt = a_meta.dtype;
    TZ_ENSURE(out_meta.dtype == dt, Error::InvalidArgument);
    const size_t in_rank = a_meta.rank;
    TZ_ENSURE(in_rank >= 1 && in_rank <= kMaxRank && step.axis < in_rank, Error::InvalidArgument);
    const size_t out_rank = in_rank == 1 ? 1 : in_rank - 1;
    TZ_ENSURE(out_meta.rank == out_rank, Error::InvalidArgument);
    TZ_ENSURE(a_meta.shape.size() == in_rank && a_meta.tile_shape.size() == in_rank &&
                  out_meta.shape.size() == out_rank && out_meta.tile_shape.size() == out_rank &&
                  out_meta.tile_counts.size() == out_rank,
              Error::InvalidArgument);
    const size_t axis_len = a_meta.shape[step.axis];
    TZ_ENSURE(axis_len != 0, Error::InvalidArgument);
    TZ_ENSURE(dt == DType::f32 || dt == DType::f16 || dt == DType::i8 || dt == DType::i32, Error::InvalidArgument);
    // The output must be the input without the reduced axis, or every output
    // coordinate would not name an input row.
    if (in_rank == 1) {
        TZ_ENSURE(out_meta.shape[0] == 1, Error::InvalidArgument);
    } else {
        for (size_t d = 0, o = 0; d < in_rank; ++d) {
            if (d == step.axis) continue;
            TZ_ENSURE(out_meta.shape[o] == a_meta.shape[d], Error::InvalidArgument);
            ++o;
        }
    }
    for (size_t d = 0; d < in_rank; ++d) TZ_ENSURE(a_meta.tile_shape[d] != 0, Error::InvalidArgument);
    for (size_t d = 0; d < out_rank; ++d) TZ_ENSURE(out_meta.tile_shape[d] != 0, Error::InvalidArgument);

    ReduceAxisTask task{store,   step.axis, axis_len, out_meta, a_meta, in_rank, out_rank, 0, {},
                        step.out, step.a,   step.op,  {}};
    task.elem_bytes = TZ_TRY(scalarElemBytes(dt));
    const size_t tiles = TZ_TRY(elemCount(out_meta.tile_counts));
    size_t s = 1;
    for (size_t d = out_rank; d-- > 0;) {
        task.out_tile_count_strides[d] = s;
        s = TZ_TRY(checkedMul(s, out_meta.tile_counts[d]));
    }
    // A large input over few output tiles (a pooled mean): each tile's
    // elements are cut into ranges, two per thread in all.
    const size_t in_bytes = TZ_TRY(checkedMul(TZ_TRY(elemCount(a_meta.shape)), task.elem_bytes));
    const bool heavy = pool && thread_count >= 2 && scratch_len >= thread_count && in_bytes >= kParallelReduceBytes;
    if (heavy && tiles < 2 * thread_count) task.pieces = (2 * thread_count + tiles - 1) / tiles;
    const size_t items = TZ_TRY(checkedMul(tiles, task.pieces));
    const bool parallel = pool && thread_count >= 2 && scratch_len >= thread_count && items >= 2 &&
                          (task.pieces > 1 || shouldParallelTiles(thread_count, tiles, tileByteSize(out_meta)));
    const size_t grain = std::max<size_t>(1, items / (4 * std::max<size_t>(1, thread_count)));
    runItems(pool, parallel, &task, items, grain, &ReduceAxisTask::runTiles);
    return task.errors.result();
}

}  // namespace tazu::cpu
