// Whole-tensor copies between tensors of one layout: the outputs of a taken
// If branch, and every Transfer step (both sides are in host memory on the
// CPU, so the placements play no part).
#include <cstring>

#include "backend/cpu/cpu_backend.h"
#include "backend/cpu/exec/control_flow.h"
#include "core/utils.h"

namespace tazu {

namespace {

Status copyTensorSameLayout(TensorStore store, uint32_t dst, uint32_t src) noexcept {
    const TensorMeta d = TZ_TRY(store.meta(dst));
    const TensorMeta s = TZ_TRY(store.meta(src));
    TZ_ENSURE(d.dtype == s.dtype && d.rank == s.rank && sameSizes(d.shape, s.shape) &&
                  sameSizes(d.tile_shape, s.tile_shape) && sameSizes(d.tile_counts, s.tile_counts),
              Error::InvalidArgument);
    size_t tiles = 1;
    for (size_t c : d.tile_counts) TZ_ENSURE(!__builtin_mul_overflow(tiles, c, &tiles), Error::InvalidArgument);

    for (size_t t = 0; t < tiles; ++t) {
        const TileRefConst from = TZ_TRY(store.acquireTileConstLinear(src, t));
        Result<TileRefMut> to = store.acquireTileMutLinear(dst, t);
        if (!to) {
            store.releaseConst(from.token);
            return fail(to.error());
        }
        if (to->bytes.size() != from.bytes.size()) {
            store.releaseMut(to->token);
            store.releaseConst(from.token);
            return fail(Error::InvalidArgument);
        }
        // memmove: a tensor copied onto itself lends the same bytes twice.
        if (!from.bytes.empty()) std::memmove(to->bytes.data(), from.bytes.data(), from.bytes.size());
        store.releaseMut(to->token);
        store.releaseConst(from.token);
    }
    return ok();
}

}  // namespace

Status CpuBackend::copyTensorLists(TensorStore store, std::span<const uint32_t> dst,
                                   std::span<const uint32_t> src) noexcept {
    TZ_ENSURE(dst.size() == src.size(), Error::InvalidArgument);
    for (size_t i = 0; i < dst.size(); ++i) TZ_TRY(copyTensorSameLayout(store, dst[i], src[i]));
    return ok();
}

namespace cpu {

Status execTransfer(const StepTransfer& step, TensorStore store) noexcept {
    const uint32_t dst[1] = {step.dst};
    const uint32_t src[1] = {step.src};
    return CpuBackend::copyTensorLists(store, dst, src);
}

}  // namespace cpu

}  // namespace tazu
