// Sum and mean reductions on a GPU: along the last axis (one result per row)
// and over a whole tensor (one scalar). A row or a tensor spread over several
// tiles is summed tile by tile into f32 partials in the shared scratch
// buffer, which a second dispatch of the same frame folds; a whole tensor of
// more than 16,384 elements is spread over up to 1,024 workgroups even in one
// tile, so a large sum does not leave the device idle.
#include <algorithm>

#include "backend/gpu/exec/executors.h"
#include "backend/gpu/exec/reduce_kernels.h"
#include "backend/gpu/exec/row_dispatch.h"
#include "backend/gpu/exec/rowwise.h"

namespace tazu::gpu_exec {

namespace {

constexpr uint64_t kOneGroupElems = 16384;
constexpr uint64_t kElemsPerGroup = 8192;  // about 32 per invocation
constexpr uint64_t kMaxPartialGroups = 1024;

uint32_t partialGroups(uint64_t n) noexcept {
    return uint32_t(std::min(ceilDiv(n, kElemsPerGroup), kMaxPartialGroups));
}

struct Entry {
    const KernelDesc* kernel;
    const char* name;
};

// One dispatch over a whole row in the data's own type.
Entry rowEntry(ReduceOp op, DType dt) noexcept {
    const bool mean = op == ReduceOp::mean;
    if (dt == DType::f16) return {&reduce_h2h_kernel, mean ? "reduce_mean_row_h2h" : "reduce_sum_row_h2h"};
    return {&reduce_kernel, mean ? "reduce_mean_row" : "reduce_sum_row"};
}

// Row sums of one tile into f32 partials.
Entry partialEntry(DType dt) noexcept {
    return dt == DType::f16 ? Entry{&reduce_h2f_kernel, "reduce_sum_row_h2f"} : Entry{&reduce_kernel, "reduce_sum_row"};
}

Entry partsFoldEntry(ReduceOp op, DType dt) noexcept {
    const bool mean = op == ReduceOp::mean;
    if (dt == DType::f16) return {&reduce_f2h_kernel, mean ? "reduce_parts_mean_f2h" : "reduce_parts_sum_f2h"};
    return {&reduce_kernel, mean ? "reduce_parts_mean" : "reduce_parts_sum"};
}

Entry stridePartialEntry(DType dt) noexcept {
    return dt == DType::f16 ? Entry{&reduce_h2f_kernel, "reduce_all_partial_h2f"}
                            : Entry{&reduce_kernel, "reduce_all_partial"};
}

// Folds whole-tensor partials into the scalar.
Entry wholeFoldEntry(ReduceOp op, DType dt) noexcept {
    const bool mean = op == ReduceOp::mean;
    if (dt == DType::f16) return {&reduce_f2h_kernel, mean ? "reduce_mean_finish_f2h" : "reduce_sum_row_f2h"};
    return {&reduce_kernel, mean ? "reduce_mean_finish" : "reduce_sum_row"};
}

Status record(const Ctx& c, Frame& f, const Entry& e, Bound in, Bound out, const ReduceParams& p,
              uint32_t groups) noexcept {
    return recordRows(c, f, *e.kernel, e.name, {in, out}, p, groups);
}

// A lent tile that may be bound whole, packed with `e`-byte elements; its
// element count.
Result<uint64_t> packedCount(const Ctx& c, const LentTile& t, size_t e) noexcept {
    TZ_ENSURE(t.held(), Error::ExecutionFailed);
    const auto n = tileElems(*t, e);
    TZ_ENSURE(n && fitsU32(*n) && storageBindingFits(*c.gpu, t->len), Error::Unsupported);
    return uint64_t(*n);
}

// The row is split over `parts` tiles along the last axis; each group of
// `parts` consecutive input tiles makes one output tile.
Status reduceAxisCrossTile(const Ctx& c, Frame& f, const StepReduceAxis& s, const TensorMeta& am,
                           const TensorMeta& om, size_t in_tiles, size_t out_tiles) noexcept {
    const size_t rank = am.rank;
    const size_t parts = am.tile_counts[rank - 1];
    TZ_ENSURE(parts >= 2 && in_tiles % parts == 0 && out_tiles == in_tiles / parts, Error::Unsupported);
    TZ_ENSURE(om.rank == (rank == 1 ? 1 : rank - 1), Error::Unsupported);
    for (size_t d = 0; d + 1 < rank; ++d) TZ_ENSURE(om.tile_counts[d] == am.tile_counts[d], Error::Unsupported);
    const uint64_t width = am.shape[rank - 1];
    TZ_ENSURE(fitsU32(parts) && fitsU32(width), Error::Unsupported);
    const size_t e = TZ_TRY(floatBytes(am.dtype));
    for (size_t g = 0; g < out_tiles; ++g) {
        const LentTile o(c, s.out, g, true);
        const uint64_t rows = TZ_TRY(packedCount(c, o, e));
        TZ_ENSURE(rows >= 1 && rows <= kMaxGroupsPerDim, Error::Unsupported);
        const Bound scratch = TZ_TRY(boundScratch(c, 4 * rows * parts));
        for (size_t p = 0; p < parts; ++p) {
            const LentTile x(c, s.a, g * parts + p, false);
            const RowView rv = TZ_TRY(boundRows(c, x, e));
            TZ_ENSURE(rv.rows == rows, Error::Unsupported);
            const ReduceParams rp{uint32_t(rows), rv.cols, rv.row_stride, uint32_t(p * rows)};
            TZ_TRY(record(c, f, partialEntry(am.dtype), bound(x), scratch, rp, uint32_t(rows)));
        }
        const ReduceParams fp{uint32_t(rows), uint32_t(parts), uint32_t(rows), uint32_t(width)};
        TZ_TRY(record(c, f, partsFoldEntry(s.op, am.dtype), scratch, bound(o), fp, uint32_t(rows)));
    }
    return ok();
}

// Every tile swept by min(ceil(n / 8,192), 1,024) workgroups into one run
// of partials, in linear tile order, then folded into the output scalar.
Status reduceAllCrossTile(const Ctx& c, Frame& f, const StepReduceAll& s, const TensorMeta& am,
                          size_t tiles) noexcept {
    TZ_ENSURE(tiles != 0, Error::Unsupported);
    const size_t e = TZ_TRY(floatBytes(am.dtype));
    // Sized (and every tile checked) before anything is recorded.
    uint64_t partials = 0, total = 0;
    for (size_t t = 0; t < tiles; ++t) {
        const LentTile x(c, s.a, t, false);
        const uint64_t n = TZ_TRY(packedCount(c, x, e));
        partials += partialGroups(n);
        total += n;
        TZ_ENSURE(fitsU32(partials) && fitsU32(total), Error::Unsupported);
    }
    TZ_ENSURE(partials != 0 && total != 0, Error::Unsupported);
    const Bound scratch = TZ_TRY(boundScratch(c, 4 * partials));
    uint64_t base = 0;
    for (size_t t = 0; t < tiles; ++t) {
        const LentTile x(c, s.a, t, false);
        const uint64_t n = TZ_TRY(packedCount(c, x, e));
        const uint32_t groups = partialGroups(n);
        TZ_ENSURE(base + groups <= partials, Error::Unsupported);
        const ReduceParams p{1, uint32_t(n), 0, uint32_t(base)};
        TZ_TRY(record(c, f, stridePartialEntry(am.dtype), bound(x), scratch, p, groups));
        base += groups;
    }
    const LentTile o(c, s.out, 0, true);
    TZ_ENSURE(TZ_TRY(packedCount(c, o, e)) >= 1, Error::Unsupported);
    const ReduceParams fp{1, uint32_t(partials), uint32_t(total), 0};
    return record(c, f, wholeFoldEntry(s.op, am.dtype), scratch, bound(o), fp, 1);
}

}  // namespace

Status execReduceAxis(const Ctx& c, Frame& f, const StepReduceAxis& s) noexcept {
    const TensorMeta am = TZ_TRY(metaOf(c, s.a));
    const TensorMeta om = TZ_TRY(metaOf(c, s.out));
    const DType dt = am.dtype;
    const bool i32 = dt == DType::i32;
    TZ_ENSURE(om.dtype == dt, Error::Unsupported);
    TZ_ENSURE(floatData(dt) || (i32 && s.op == ReduceOp::sum), Error::Unsupported);
    TZ_ENSURE(am.rank >= 1 && s.axis + 1 == am.rank, Error::Unsupported);
    const size_t in_tiles = totalTiles(am).value_or(0), out_tiles = totalTiles(om).value_or(0);
    if (in_tiles != 1) {
        TZ_ENSURE(!i32, Error::Unsupported);
        return reduceAxisCrossTile(c, f, s, am, om, in_tiles, out_tiles);
    }
    TZ_ENSURE(out_tiles == 1, Error::Unsupported);
    const size_t e = i32 ? 4 : TZ_TRY(floatBytes(dt));
    const Entry entry = i32 ? Entry{&reduce_i32_kernel, "reduce_sum_row"} : rowEntry(s.op, dt);
    const LentTile x(c, s.a, 0, false), o(c, s.out, 0, true);
    TZ_ENSURE(x.held() && o.held(), Error::ExecutionFailed);
    const RowView rv = TZ_TRY(boundRows(c, x, e));
    const uint64_t outs = TZ_TRY(packedCount(c, o, e));
    TZ_ENSURE(outs == rv.rows && rv.rows <= kMaxGroupsPerDim, Error::Unsupported);
    const ReduceParams p{rv.rows, rv.cols, rv.row_stride, 0};
    return record(c, f, entry, bound(x), bound(o), p, rv.rows);
}

Status execReduceAll(const Ctx& c, Frame& f, const StepReduceAll& s) noexcept {
    const TensorMeta am = TZ_TRY(metaOf(c, s.a));
    const DType dt = am.dtype;
    TZ_ENSURE(floatData(dt), Error::Unsupported);
    const TensorMeta om = TZ_TRY(metaOf(c, s.out));
    TZ_ENSURE(om.dtype == dt && totalTiles(om).value_or(0) == 1, Error::Unsupported);
    const size_t tiles = totalTiles(am).value_or(0);
    if (tiles != 1) return reduceAllCrossTile(c, f, s, am, tiles);
    const size_t e = TZ_TRY(floatBytes(dt));
    const LentTile x(c, s.a, 0, false), o(c, s.out, 0, true);
    TZ_ENSURE(x.held() && o.held(), Error::ExecutionFailed);
    const uint64_t n = TZ_TRY(packedCount(c, x, e));
    TZ_ENSURE(TZ_TRY(packedCount(c, o, e)) >= 1, Error::Unsupported);
    const ReduceParams whole{1, uint32_t(n), 0, 0};
    if (n <= kOneGroupElems) return record(c, f, rowEntry(s.op, dt), bound(x), bound(o), whole, 1);
    const uint32_t groups = partialGroups(n);
    const Bound scratch = TZ_TRY(boundScratch(c, 4 * uint64_t(groups)));
    TZ_TRY(record(c, f, stridePartialEntry(dt), bound(x), scratch, whole, groups));
    const ReduceParams fp{1, groups, uint32_t(n), 0};
    return record(c, f, wholeFoldEntry(s.op, dt), scratch, bound(o), fp, 1);
}

}  // namespace tazu::gpu_exec
