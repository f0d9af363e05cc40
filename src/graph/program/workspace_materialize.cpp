/*
 * Carries out a finished workspace plan in two passes: first each slot's storage is created
 * through its owner, then device-placed tensors not yet on the device are moved there. The first
 * failure stops the work, and nothing done before it is undone here.
 */
#include "graph/program/workspace_materialize.h"

#include "core/small_vec.h"
#include "storage/storage_manager.h"

namespace tazu {

namespace {

// Keeps success and OutOfMemory and folds every other storage error into InvalidArgument, so
// callers have two codes to handle.
Status asMaterializeError(Status s) noexcept {
    if (s) return s;
    return fail(s.error() == Error::OutOfMemory ? Error::OutOfMemory : Error::InvalidArgument);
}

Status materializeAll(StorageManager& mgr, const ExecutableProgram& prog, DeviceRef device,
                      const DeviceMemory& mem) noexcept {
    for (const WorkspaceSlot& slot : prog.workspace_slots) {
        const bool on_device = slot.placement.backend != BackendKind::cpu;
        const DeviceRef target = on_device ? device : kHostDevice;
        // Device memory is handed over only for device slots; a CPU slot gets none and targets the
        // host.
        const std::optional<DeviceMemory> dev = on_device ? std::optional<DeviceMemory>(mem) : std::nullopt;
        TZ_TRY(mgr.materializeWorkspaceSlot(slot.owner, target, slot.host_bytes, slot.preserve_contents,
                                            {slot.tile_capacities.data(), slot.tile_capacities.size()}, dev));
    }
    for (const TensorPlacement& p : prog.tensor_placements) {
        if (p.placement.backend == BackendKind::cpu) continue;
        TZ_TRY(mgr.backingId(p.id));  // refuses an alias of an alias
        const TiledTensor* t = TZ_TRY(mgr.getConst(p.id));
        // A borrower has no storage of its own to move, and a tensor already on the device needs
        // no move.
        if (t->backing_owner || t->device == device) continue;
        TZ_ENSURE(StorageManager::tensorHasBacking(*t), Error::InvalidArgument);
        // The move rebuilds the record the tile shape lives in.
        const SmallVec tiles = TZ_TRY(SmallVec::initFromSlice(*mgr.allocator, t->tile_shape));
        TZ_TRY(mgr.moveTensor(p.id, device, mem, tiles.constSlice(), t->tile_alignment));
    }
    return ok();
}

}  // namespace

Status materializePlacements(StorageManager& mgr, const ExecutableProgram& prog, DeviceRef device,
                             const DeviceMemory& mem) noexcept {
    return asMaterializeError(materializeAll(mgr, prog, device, mem));
}

}  // namespace tazu
