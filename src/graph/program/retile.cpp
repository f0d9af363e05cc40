#include "graph/program/retile.h"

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

}  // namespace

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
    if (r >= 3) {
        uint64_t n = 1;
        for (uint64_t d : shape)
            if (__builtin_mul_overflow(n, d, &n)) return fail(Error::InvalidArgument);
        if (n > policy.retile_last2d_change_max_elems && n > policy.small_tensor_threshold) {
            if (cur->tile_shape[r - 1] != want[r - 1]) {
                traceRefusal("large tensor last-dim tile change", dtype, shape, cur->tile_shape, want);
                return fail(Error::InvalidArgument);
            }
            if (cur->tile_shape[r - 2] != want[r - 2]) {
                traceRefusal("large tensor 2nd-last-dim tile change", dtype, shape, cur->tile_shape, want);
                return fail(Error::InvalidArgument);
            }
        }
        uint64_t g = 1;
        for (size_t i = 0; i + 2 < r; ++i)
            if (__builtin_mul_overflow(g, uint64_t(cur->tile_counts[i]), &g)) return fail(Error::InvalidArgument);
        if (g > policy.batch_retile_max_tiles) {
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

    const uint32_t copy = TZ_TRY(ctx.allocTensor(dtype, shape, want));
    TZ_TRY(allocation::appendStepChecked(allocator, mgr, steps, Step(StepReTileCopyScalar{.dst = copy, .src = cur_id})));
    TZ_TRY(ctx.setValueTensor(value, copy));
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
