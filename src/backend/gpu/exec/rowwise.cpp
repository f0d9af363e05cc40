/*
 * Gate checks and shape arithmetic run before a row-wise dispatch is recorded, turning an unusable
 * type, layout, binding or row count into an error or an empty result.
 */
#include "backend/gpu/exec/rowwise.h"

namespace tazu::gpu_exec {

Result<size_t> floatBytes(DType t) noexcept {
    if (t == DType::f32) return size_t(4);
    if (t == DType::f16) return size_t(2);
    return fail(Error::Unsupported);
}

Status requireF32(DType t) noexcept {
    TZ_ENSURE(t == DType::f32, Error::Unsupported);
    return ok();
}

Result<RowView> deviceRowViewDt(const DeviceStore::TileRef& t, DType dt) noexcept {
    const size_t e = TZ_TRY(floatBytes(dt));
    auto v = rowViewSized(t.shape_mem, t.strides_mem, t.rank, e);
    TZ_ENSURE(v.has_value(), Error::Unsupported);
    return *v;
}

Status bindableTiles(const Ctx& c, std::span<const LentTile* const> tiles) noexcept {
    // Every tile is checked for being held first, since the size check below dereferences it.
    for (const LentTile* t : tiles) TZ_ENSURE(t->held(), Error::ExecutionFailed);
    for (const LentTile* t : tiles) TZ_ENSURE(storageBindingFits(*c.gpu, (*t)->len), Error::Unsupported);
    return ok();
}

// With a limit of 65,535, 70,000 rows give a 65,535 by 2 grid; its surplus workgroups have no row.
std::optional<RowGrid> rowGrid(uint64_t rows) noexcept {
    if (rows == 0) return std::nullopt;
    const uint64_t gx = rows < kMaxGroupsPerDim ? rows : kMaxGroupsPerDim;
    const uint64_t gy = ceilDiv(rows, gx);
    if (gy > kMaxGroupsPerDim) return std::nullopt;
    return RowGrid{uint32_t(gx), uint32_t(gy)};
}

}  // namespace tazu::gpu_exec
