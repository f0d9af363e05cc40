// The loop nest of a broadcast element-wise step over one output tile, so
// that its cost follows the elements whatever the tile grid: the output's
// axes of extent above 1 with each operand's element step along them (0 where
// it repeats), neighbouring axes merged wherever all three step evenly across
// them. The innermost axis is a run a vector kernel takes whole; the axis
// around it gives the kernel several runs in one call.
#pragma once
#include <cstddef>
#include <cstdint>

#include "backend/cpu/exec/tile_access.h"
#include "core/errors.h"

namespace tazu::cpu {

struct BroadcastWalk {
    size_t rank = 0;  // merged axes, outermost first; 0 for one element
    size_t ext[kMaxRank] = {};
    // Element steps of the output and of each operand along each axis.
    size_t o_step[kMaxRank] = {}, a_step[kMaxRank] = {}, b_step[kMaxRank] = {};
    size_t count = 1;  // elements of the output tile

    // Elements of one run (the innermost axis), and runs over the tile.
    size_t inner() const noexcept { return rank ? ext[rank - 1] : 1; }
    size_t runs() const noexcept { return inner() ? count / inner() : 0; }
    // Every run is packed in the output and each operand either moves along
    // it by one element or repeats one: the form the run kernels take.
    bool vectorRuns() const noexcept;
};

// The walk of output tile `o` over operand tiles `a` and `b` (aligned to the
// output's trailing axes; bit d of a mask: the operand repeats along output
// axis d) for elements of `elem` bytes. Checks every tile's reach against its
// bytes; an operand not matching the output on an axis it moves along, a
// stride that is negative or not a whole element, or an overflow is
// InvalidArgument.
Result<BroadcastWalk> broadcastWalk(const TileRefMut& o, const TileRefConst& a, uint8_t a_mask,
                                    const TileRefConst& b, uint8_t b_mask, size_t elem) noexcept;

// out[o] = a op b over runs [first, end) of a walk with vectorRuns(); the
// kernel takes (out, a, a_outer, a_inner, b, b_outer, b_inner, outer, inner,
// stream) in elements, as the two-level kernels do, and returns 0 or an error.
using TwoLevelFn = ErrCode (*)(ElemwiseBinaryOp, uint8_t*, const uint8_t*, size_t, size_t, const uint8_t*, size_t,
                               size_t, size_t, size_t, bool);
ErrCode runWalk(const BroadcastWalk& w, TwoLevelFn fn, ElemwiseBinaryOp op, size_t elem, uint8_t* out,
                const uint8_t* a, const uint8_t* b, size_t first, size_t end, bool stream) noexcept;

}  // namespace tazu::cpu
