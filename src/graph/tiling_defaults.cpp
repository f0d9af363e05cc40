/*
 * Builds a default tile in two stages: a starting tile from the small-tensor shortcut or the
 * choosers of tile_policy, then a reduction against three quarters of the binding limit. The
 * second stage is skipped for a policy without a limit and for types that shrinkElemBytes maps to
 * 0.
 */
#include "graph/tiling_defaults.h"

namespace tazu {

namespace {

// Element bytes for the binding-limit shrink; 0 for types that skip it.
uint64_t shrinkElemBytes(DType t) noexcept {
    switch (t) {
        case DType::f32:
        case DType::i32: return 4;
        case DType::f16: return 2;
        case DType::i8: return 1;
        default: return 0;
    }
}

// Rounds up without the overflow of v + 1: 5 gives 3.
uint64_t halfUp(uint64_t v) noexcept { return v / 2 + (v & 1); }

}  // namespace

Status fillDefaultTileShape(const TilePolicy& p, DType dtype, std::span<const uint64_t> shape,
                            std::span<uint64_t> tile) noexcept {
    const size_t rank = shape.size();
    TZ_ENSURE(rank >= 1 && rank <= 8 && tile.size() == rank, Error::InvalidArgument);

    // An element count that overflows counts as large.
    uint64_t count = 1;
    bool overflow = false;
    for (uint64_t e : shape) overflow = overflow || __builtin_mul_overflow(count, e, &count);
    // A quantized tensor goes through the choosers however small it is.
    if (!dtypeInfo(dtype).is_quantized && !overflow && count <= p.small_tensor_threshold) {
        for (size_t i = 0; i < rank; ++i) tile[i] = shape[i];
        return ok();
    }

    if (rank == 1) {
        tile[0] = chooseTileShape1D(p, shape[0]);
    } else {
        // Axes before the last two are cut into single elements on the CPU and kept whole on a
        // GPU, where the loop at the end may halve them.
        for (size_t i = 0; i + 2 < rank; ++i) tile[i] = p.isCpu() ? 1 : shape[i];
        const RowTiles last = chooseTileShape2DSquare(p, shape[rank - 2], shape[rank - 1]);
        tile[rank - 2] = last.tm;
        tile[rank - 1] = last.tn;
    }

    const uint64_t eb = shrinkElemBytes(dtype);
    if (p.max_binding_bytes == 0 || eb == 0) return ok();
    const uint64_t budget = p.max_binding_bytes / 4 * 3;
    if (rank == 1) {
        while (tile[0] > 2 && tile[0] > budget / eb) tile[0] = halfUp(tile[0]);
        return ok();
    }
    // Halves the outermost axis that is still at least 2, so inner axes shrink last. An f32 tile
    // of [8, 512, 512] takes 8 MiB; a 4 MiB limit leaves a budget of 3 MiB, and two halvings give
    // [2, 512, 512] at 2 MiB.
    for (;;) {
        uint64_t bytes = eb;
        bool too_big = false;
        for (size_t i = 0; i < rank && !too_big; ++i) too_big = __builtin_mul_overflow(bytes, tile[i], &bytes);
        if (too_big || bytes <= budget) return ok();
        size_t axis = rank;
        for (size_t i = 0; i < rank; ++i) {
            if (tile[i] >= 2) {
                axis = i;
                break;
            }
        }
        if (axis == rank) return ok();
        tile[axis] = halfUp(tile[axis]);
    }
}

}  // namespace tazu
