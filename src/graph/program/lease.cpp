/*
 * Takes and drops a plan's program counts on its placed tensors, collecting derived tensors after
 * each change.
 */
#include "graph/program/lease.h"

#include "storage/storage_manager.h"

namespace tazu::lease {

Status acquire(StorageManager& mgr, std::span<const TensorPlacement> placements) noexcept {
    for (const TensorPlacement& p : placements) {
        TZ_ENSURE(p.id < mgr.tensorCount(), Error::InvalidArgument);
        // An alias's contents are its owner's; restore those.
        const uint32_t owner = TZ_TRY(mgr.backingId(p.id));
        Status s = mgr.unfoldTensor(owner);
        if (!s) return fail(s.error() == Error::OutOfMemory ? Error::OutOfMemory : Error::InvalidArgument);
    }
    // Counting starts only once every restore has succeeded, so a failed acquire adds no counts;
    // it precedes collection so that the new counts are seen there.
    for (const TensorPlacement& p : placements) mgr.retainTensor(p.id);
    mgr.collectDerived();
    return ok();
}

void release(StorageManager& mgr, std::span<const TensorPlacement> placements) noexcept {
    for (const TensorPlacement& p : placements) mgr.releaseTensor(p.id);
    mgr.collectDerived();
}

}  // namespace tazu::lease
