#include "graph/program/retile.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/error_note.h"
#include "core/shape_text.h"
#include "storage/storage_manager.h"

namespace tazu {
namespace {

bool isQuantized(DType t) noexcept { return t == DType::q4_0 || t == DType::q8_0; }

bool sameTile(std::span<const size_t> have, std::span<const uint64_t> want) noexcept {
    if (have.size() != want.size()) return false;
    for (size_t i = 0; i < want.size(); ++i)
        if (have[i] != want[i]) return false;
    return true;
}

// The caller's note: which copy the policy refuses, and by which limit.
void noteRefusal(const TilePolicy& policy, RetileLimit limit, uint64_t batch_tiles, DType dtype,
                 std::span<const uint64_t> shape, std::span<const size_t> cur,
                 std::span<const uint64_t> want) noexcept {
    char why[112];
    const auto big = (unsigned long long)policy.retile_last2d_change_max_elems;
    if (limit == RetileLimit::batch_grid)
        std::snprintf(why, sizeof why, "walks %llu batch tiles, past the %llu a copy may", (unsigned long long)batch_tiles,
                      (unsigned long long)policy.batch_retile_max_tiles);
    else
        std::snprintf(why, sizeof why, "changes the tiles of its %s axis, which no copy of over %llu elements may",
                      limit == RetileLimit::last_axis ? "last" : "second-to-last", big);
    noteError(Error::InvalidArgument, "%s%s %s from tiles %s into tiles %s %s", kCopyRefusalNote, dtypeName(dtype),
              ShapeText(shape).c_str(), ShapeText(cur).c_str(), ShapeText(want).c_str(), why);
}

void traceRefusal(const char* reason, DType dtype, std::span<const uint64_t> shape, std::span<const size_t> cur,
                  std::span<const uint64_t> want) noexcept {
    if (!allocation::traceEnabled()) return;
    allocation::TraceLine()
        .text("[tazu][compile] retile rejected: ")
        .text(reason)
        .text(" (dtype=")
        .text(dtypeName(dtype))
        .text(" shape=")
        .extents(shape)
        .text(" cur_tile=")
        .extents(cur)
        .text(" want_tile=")
        .extents(want)
        .text(")\n")
        .write();
}

// Whether `retileDirect` can copy between the two records.
bool directCopyFits(const TiledTensor& s, const TiledTensor& d) noexcept {
    const bool plain = s.dtype == DType::f32 || s.dtype == DType::f16;
    return plain && s.dtype == d.dtype && s.rank == 2 && d.rank == 2 && !s.onDevice() && !d.onDevice() &&
           !s.backing_owner && !d.backing_owner && !s.data.empty() && !d.data.empty() &&
           s.tile_offsets.size() == s.numTiles() && d.tile_offsets.size() == d.numTiles();
}

// The elements of a host matrix into another tiling of it, row by row from
// tile to tile: no packed copy of the whole matrix in between.
Status retileDirect(const TiledTensor& s, TiledTensor& d) noexcept {
    const size_t esz = dtypeInfo(s.dtype).block_bytes;
    TZ_ENSURE(s.shape[0] == d.shape[0] && s.shape[1] == d.shape[1], Error::InvalidArgument);
    for (size_t ti = 0; ti < d.tile_counts[0]; ++ti) {
        for (size_t tj = 0; tj < d.tile_counts[1]; ++tj) {
            const TileDims dd = TZ_TRY(d.tileDims(ti, tj));
            const size_t di = TZ_TRY(d.tileIndex(ti, tj));
            TZ_ENSURE(d.tile_lens[di] >= dd.rows * dd.cols * esz && d.tile_offsets[di] + d.tile_lens[di] <= d.data.size(),
                      Error::InvalidArgument);
            uint8_t* dst = d.data.data() + d.tile_offsets[di];
            for (size_t r = 0; r < dd.rows; ++r) {
                const size_t row = ti * d.tile_shape[0] + r;
                for (size_t c = 0; c < dd.cols;) {
                    const size_t col = tj * d.tile_shape[1] + c;
                    const size_t si = TZ_TRY(s.tileIndex(row / s.tile_shape[0], col / s.tile_shape[1]));
                    const TileDims sd = TZ_TRY(s.tileDims(row / s.tile_shape[0], col / s.tile_shape[1]));
                    const size_t sr = row % s.tile_shape[0], sc = col % s.tile_shape[1];
                    const size_t n = std::min(dd.cols - c, sd.cols - sc);
                    const size_t from = s.tile_offsets[si] + (sr * sd.cols + sc) * esz;
                    TZ_ENSURE(from + n * esz <= s.data.size(), Error::InvalidArgument);
                    std::memcpy(dst + (r * dd.cols + c) * esz, s.data.data() + from, n * esz);
                    c += n;
                }
            }
        }
    }
    return ok();
}

// The derived tensor `id` filled with the contents of `src` (`bytes` packed).
Status fillRetiled(StorageManager& mgr, const allocation::Context& ctx, uint32_t src, uint32_t id,
                   size_t bytes) noexcept {
    const TiledTensor* s = TZ_TRY(mgr.getConst(src));
    TiledTensor* d = TZ_TRY(mgr.getMut(id));
    if (directCopyFits(*s, *d)) return retileDirect(*s, *d);
    Vec<uint8_t> packed(*ctx.allocator);
    TZ_TRY(packed.resize(bytes));
    TZ_TRY(mgr.readPackedAtPlacement(src, {packed.data(), packed.size()}));
    return mgr.scatterPackedResident(*d, {packed.data(), packed.size()});
}

// The derived tensor `id`, filled from `whole.tid` with status `filled`, put
// in the table; dropped when either failed.
Result<uint32_t> recordFilled(StorageManager& mgr, const allocation::Context& ctx, const derived::Source& whole,
                              uint32_t id, std::span<const size_t> tiles, bool keep, Status filled) noexcept {
    Status st = filled;
    if (st) st = mgr.derivedRecord(tiles, {&whole, 1}, id, ctx.device, /*keep_sources=*/keep);
    if (!st) {
        mgr.dropTensor(id);
        return fail(st.error());
    }
    // Given back at once rather than after the compilation, so that re-tiling
    // a model's weights never holds more than one of them twice; a plan that
    // places the original restores it when leased.
    if (!keep && TZ_TRY(mgr.getConst(whole.tid))->program_refs == 0) mgr.releaseTensorData(whole.tid);
    return id;
}

// A weight in another tiling, made once and kept in the derived table, where
// every later compilation for the same device finds it. The copy replaces the
// stored weight: while no plan places the original, its storage is given back
// and its contents are read from the copy (a plan that needs it restores it),
// so a model holds each weight once. Only a package's weight is replaced: a
// caller's tensor, which the caller may still read or write, keeps its own
// storage, and so does a device's tensor, which could not be restored; such a
// copy goes with the last plan that places it.
Result<uint32_t> derivedTiling(StorageManager& mgr, const allocation::Context& ctx, uint32_t src,
                               std::span<const uint64_t> want) noexcept {
    size_t tiles[8];
    TZ_ENSURE(want.size() <= 8, Error::InvalidArgument);
    for (size_t i = 0; i < want.size(); ++i) tiles[i] = size_t(want[i]);
    const std::span<const size_t> tile_span(tiles, want.size());
    const uint32_t ids[1] = {src};
    if (auto found = mgr.derivedFind(ids, tile_span, ctx.device)) return *found;

    const TiledTensor* s = TZ_TRY(mgr.getConst(src));
    const size_t bytes = TZ_TRY(s->packedByteLen());
    const size_t bb = dtypeInfo(s->dtype).block_bytes;
    const bool keep = !s->package_weight || s->onDevice();
    TZ_ENSURE(bytes % bb == 0, Error::InvalidArgument);

    TiledTensor::InitOptions opts;
    opts.tile_alignment = ctx.policy.tile_alignment ? size_t(ctx.policy.tile_alignment) : kDataAlignment;
    opts.quant_axis = s->quant_axis;
    const uint32_t id = TZ_TRY(mgr.createTiledTensor(s->dtype, s->shape, tile_span, opts));
    const derived::Source whole{{1, bytes / bb, 0, bytes / bb, bb}, src};
    return recordFilled(mgr, ctx, whole, id, tile_span, keep, fillRetiled(mgr, ctx, src, id, bytes));
}

}  // namespace

Result<uint32_t> transposedWeight(StorageManager& mgr, const allocation::Context& ctx, uint32_t src,
                                  std::span<const uint64_t> want) noexcept {
    size_t tiles[2];
    TZ_ENSURE(want.size() == 2, Error::InvalidArgument);
    for (size_t i = 0; i < 2; ++i) tiles[i] = size_t(want[i]);
    const std::span<const size_t> tile_span(tiles, 2);
    const std::optional<uint32_t> weight = storedWeight(mgr, src);
    TZ_ENSURE(weight.has_value(), Error::InvalidArgument);
    src = *weight;
    const uint32_t ids[1] = {src};
    if (auto found = mgr.derivedFind(ids, tile_span, ctx.device, /*transposed=*/true)) return *found;

    const TiledTensor* s = TZ_TRY(mgr.getConst(src));
    TZ_ENSURE(s->shape.size() == 2, Error::InvalidArgument);
    const DTypeInfo info = dtypeInfo(s->dtype);
    const size_t rows = s->shape[0];
    const size_t len = info.is_quantized ? s->shape[1] / info.block_elems : s->shape[1];
    const bool keep = !s->package_weight || s->onDevice();
    const size_t shape[2] = {s->shape[1], s->shape[0]};

    TiledTensor::InitOptions opts;
    opts.tile_alignment = ctx.policy.tile_alignment ? size_t(ctx.policy.tile_alignment) : kDataAlignment;
    opts.quant_axis = 0;
    const uint32_t id = TZ_TRY(mgr.createTiledTensor(s->dtype, {shape, 2}, tile_span, opts));
    derived::Source whole{{rows, len, 0, len, info.block_bytes}, src};
    whole.view.transposed = true;
    return recordFilled(mgr, ctx, whole, id, tile_span, keep, mgr.fillTransposed(id, src));
}

std::optional<uint32_t> storedWeight(const StorageManager& mgr, uint32_t tensor) noexcept {
    for (const derived::Entry& e : mgr.derived.entries) {
        if (e.result != tensor) continue;
        if (e.sources.size() != 1) return std::nullopt;
        const derived::View& v = e.sources[0].view;
        const bool whole = v.rows == 1 && v.offset == 0 && v.len == v.row_stride && !v.transposed;
        return whole ? std::optional<uint32_t>(e.sources[0].tid) : std::nullopt;
    }
    return tensor;
}

namespace {

// The stored weight a kept tiling of the value is made from: the value's
// tensor, or the weight a kept tiling it holds already was made from (a
// weight two products read in two tilings). A copy the plan makes (a tensor
// it owns, filled only by a run) has none.
std::optional<uint32_t> keptSource(const StorageManager& mgr, const allocation::Context& ctx, uint32_t value,
                                   uint32_t tensor) noexcept {
    if (!ctx.isConstant(value) || ctx.owns(tensor)) return std::nullopt;
    const std::optional<uint32_t> weight = storedWeight(mgr, tensor);
    if (!weight || mgr.derived.isDerived(*weight)) return std::nullopt;
    return weight;
}

Result<uint32_t> retileWeight(StorageManager& mgr, allocation::Context& ctx, uint32_t value, uint32_t src,
                              std::span<const uint64_t> want) noexcept {
    const uint32_t id = TZ_TRY(derivedTiling(mgr, ctx, src, want));
    TZ_TRY(ctx.setValueTensor(value, id));
    return id;
}

bool namesTensor(const Step& step, uint32_t id) noexcept {
    for (const ConstTensorUse& u : tensorUses(step))
        if (*u.id == id) return true;
    return false;
}

// A reshape's output that this compilation made and that no step but the
// reshape names yet, nor an operand of the node being lowered holds: the
// reshape writes the wanted tiling directly (it takes any tiling), so the
// consumer needs no copy of it. Control flow after the reshape may hold
// blocks that read it, so it stops the search.
bool retargetReshape(StorageManager& mgr, const allocation::Context& ctx, const Vec<PlacedStep>& steps,
                     uint32_t id, std::span<const uint64_t> want) noexcept {
    if (!ctx.owns(id) || ctx.pins.pinned(id)) return false;
    const TiledTensor* cur = *mgr.getConst(id);
    if (StorageManager::tensorHasBacking(*cur) || cur->backing_owner) return false;
    // From the end: the first step naming it must be the reshape, with no
    // control flow after it, so most values are refused after a few steps.
    // The reshape made the tensor for its output, so no step before it names
    // it and the walk stops there (walking on made lowering quadratic).
    bool producer = false;
    for (size_t i = steps.size(); i-- > 0 && !producer;) {
        const Step& st = steps[i].op;
        if (st.tag == StepTag::If || st.tag == StepTag::Loop) return false;
        if (!namesTensor(st, id)) continue;
        if (st.tag != StepTag::ReshapeScalar || st.reshape_scalar.dst != id) return false;
        producer = true;
    }
    if (!producer) return false;
    size_t tiles[8];
    for (size_t i = 0; i < want.size() && i < 8; ++i) tiles[i] = size_t(want[i]);
    TiledTensor::InitOptions opts;
    opts.tile_alignment = size_t(ctx.policy.tile_alignment);
    opts.quant_axis = cur->quant_axis;
    auto fresh = mgr.createTiledTensorMetadata(cur->dtype, cur->shape, {tiles, want.size()}, opts);
    if (!fresh) return false;
    // The id keeps naming the reshape's output; the old geometry is left
    // behind under the new id, which nothing uses. Callers may still look at
    // the old record, so it goes with the plan's own tensors.
    std::swap(mgr.tensors[id], mgr.tensors[*fresh]);
    // Without room in the list the record is simply kept.
    (void)ctx.owned_tensors->push(*fresh);
    return true;
}

}  // namespace

namespace {

// The tiles of the batch axes (all but the last two) of `cur`; false on overflow.
bool batchTiles(const TiledTensor& cur, size_t r, uint64_t& g) noexcept {
    g = 1;
    for (size_t i = 0; i + 2 < r; ++i)
        if (__builtin_mul_overflow(g, uint64_t(cur.tile_counts[i]), &g)) return false;
    return true;
}

}  // namespace

RetileLimit retileLimit(const TilePolicy& policy, std::span<const uint64_t> shape, const TiledTensor& cur,
                        std::span<const uint64_t> want) noexcept {
    const size_t r = shape.size();
    if (r < 3) return RetileLimit::none;
    if (cur.tile_shape.size() != r || cur.tile_counts.size() != r || want.size() != r) return RetileLimit::overflow;
    uint64_t n = 1;
    for (uint64_t d : shape)
        if (__builtin_mul_overflow(n, d, &n)) return RetileLimit::overflow;
    if (n > policy.retile_last2d_change_max_elems && n > policy.small_tensor_threshold) {
        if (cur.tile_shape[r - 1] != want[r - 1]) return RetileLimit::last_axis;
        if (cur.tile_shape[r - 2] != want[r - 2]) return RetileLimit::second_last_axis;
    }
    uint64_t g = 0;
    if (!batchTiles(cur, r, g)) return RetileLimit::overflow;
    return g > policy.batch_retile_max_tiles ? RetileLimit::batch_grid : RetileLimit::none;
}

Result<uint32_t> ensureTilingScalarMaybeRetile(Allocator& allocator, Vec<PlacedStep>& steps, StorageManager& mgr,
                                               const TilePolicy& policy, allocation::Context& ctx, uint32_t value,
                                               DType dtype, std::span<const uint64_t> shape,
                                               std::span<const uint64_t> want) noexcept {
    const uint32_t cur_id = TZ_TRY(allocation::ensureAnyTensor(ctx, value));
    const TiledTensor* cur = TZ_TRY(mgr.getConst(cur_id));
    TZ_ENSURE(cur->tile_shape.size() == want.size(), Error::InvalidArgument);
    if (sameTile(cur->tile_shape, want)) return cur_id;
    TZ_ENSURE(shape.size() == want.size(), Error::InvalidArgument);

    const size_t r = shape.size();
    switch (retileLimit(policy, shape, *cur, want)) {
        case RetileLimit::none: break;
        case RetileLimit::overflow: return fail(Error::InvalidArgument);
        case RetileLimit::last_axis:
            noteRefusal(policy, RetileLimit::last_axis, 0, dtype, shape, cur->tile_shape, want);
            traceRefusal("large tensor last-dim tile change", dtype, shape, cur->tile_shape, want);
            return fail(Error::InvalidArgument);
        case RetileLimit::second_last_axis:
            noteRefusal(policy, RetileLimit::second_last_axis, 0, dtype, shape, cur->tile_shape, want);
            traceRefusal("large tensor 2nd-last-dim tile change", dtype, shape, cur->tile_shape, want);
            return fail(Error::InvalidArgument);
        case RetileLimit::batch_grid: {
            uint64_t g = 0;
            batchTiles(*cur, r, g);
            noteRefusal(policy, RetileLimit::batch_grid, g, dtype, shape, cur->tile_shape, want);
            if (allocation::traceEnabled()) {
                allocation::TraceLine()
                    .text("[tazu][compile] retile rejected: batch tile grid too large (tiles=")
                    .num(g)
                    .text(" max=")
                    .num(policy.batch_retile_max_tiles)
                    .text(") dtype=")
                    .text(dtypeName(dtype))
                    .text(" shape=")
                    .extents(shape)
                    .text(" cur_tile=")
                    .extents(cur->tile_shape)
                    .text(" want_tile=")
                    .extents(want)
                    .text("\n")
                    .write();
            }
            return fail(Error::InvalidArgument);
        }
    }

    if (const std::optional<uint32_t> w = keptSource(mgr, ctx, value, cur_id))
        return retileWeight(mgr, ctx, value, *w, want);
    if (retargetReshape(mgr, ctx, steps, cur_id, want)) return cur_id;
    // An output whose copy is a view on the host (both tilings packed
    // row-major) keeps naming its producer's tensor: view elision never makes
    // an output a view, but drops a copy reading one. The copy is remembered
    // apart, so a second operand wanting that tiling shares it: two copies
    // of one output in a step would become two views of one storage.
    const bool view_of_output = ctx.output_views && policy.isCpu() && ctx.isOutput(value) &&
                                tilesPackRowMajor(policy, dtype, shape, cur->tile_shape) &&
                                tilesPackRowMajor(policy, dtype, shape, want);
    if (view_of_output) {
        if (const std::optional<uint32_t> seen = ctx.output_views->get(value)) {
            if (sameTile(TZ_TRY(mgr.getConst(*seen))->tile_shape, want)) return *seen;
        }
    }
    const uint32_t copy = TZ_TRY(ctx.allocTensor(dtype, shape, want));
    TZ_TRY(allocation::appendStepChecked(allocator, mgr, steps, Step(StepReTileCopyScalar{.dst = copy, .src = cur_id})));
    if (view_of_output) TZ_TRY(ctx.output_views->put(value, copy));
    else TZ_TRY(ctx.setValueTensor(value, copy));
    return copy;
}

Result<uint32_t> ensureTilingMaybeRetile(Allocator& allocator, Vec<PlacedStep>& steps, StorageManager& mgr,
                                         const TilePolicy& policy, allocation::Context& ctx, uint32_t value,
                                         DType dtype, std::span<const uint64_t> shape,
                                         std::span<const uint64_t> want) noexcept {
    if (!isQuantized(dtype))
        return ensureTilingScalarMaybeRetile(allocator, steps, mgr, policy, ctx, value, dtype, shape, want);
    const uint32_t id = TZ_TRY(allocation::ensureAnyTensor(ctx, value));
    const TiledTensor* t = TZ_TRY(mgr.getConst(id));
    if (sameTile(t->tile_shape, want)) return id;
    if (const std::optional<uint32_t> w = keptSource(mgr, ctx, value, id); w && t->tile_shape.size() == want.size())
        return retileWeight(mgr, ctx, value, *w, want);
    if (allocation::traceEnabled()) {
        allocation::TraceLine()
            .text("[tazu][compile] quant operand tiling mismatch: dtype=")
            .text(dtypeName(dtype))
            .text(" shape=")
            .extents(shape)
            .text(" have=")
            .extents(t->tile_shape)
            .text(" want=")
            .extents(want)
            .text("\n")
            .write();
    }
    return fail(Error::InvalidArgument);
}

}  // namespace tazu
