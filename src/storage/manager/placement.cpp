// Where a tensor's storage lives: moves between host and devices (re-tiling on
// the way), aliases, and the storage of a plan's workspace slots.
#include "core/utils.h"
#include "core/small_vec.h"
#include "storage/manager/internal.h"
#include "storage/storage_manager.h"

namespace tazu {

using manager_detail::ScratchBytes;

Status StorageManager::moveTensor(uint32_t id, DeviceRef target, std::optional<DeviceMemory> dev,
                                  std::span<const size_t> tile_shape, size_t tile_alignment) noexcept {
    TiledTensor* t = TZ_TRY(getMut(id));
    if (t->device == target) return ok();
    const bool to_device = target != kHostDevice;
    if (to_device) TZ_ENSURE(dev.has_value(), Error::InvalidArgument);

    // Host tensor already tiled as asked: upload the tiles as they are.
    if (to_device && !t->onDevice() && !t->backing_owner && t->owns_data && !t->data.empty() &&
        sameSizes(t->tile_shape, tile_shape)) {
        return t->moveTilesToDevice(target, *dev);
    }

    // Everything else goes through one packed copy on the host.
    const size_t n = TZ_TRY(t->packedByteLen());
    ScratchBytes buf(*allocator);
    TZ_TRY(buf.allocZeroed(n));
    TZ_TRY(gatherPacked(*t, buf.span()));
    TiledTensor fresh;
    TZ_TRY(fresh.init(*allocator, t->dtype, t->shape, tile_shape, {tile_alignment, t->quant_axis}));
    TZ_TRY(scatterPacked(fresh, buf.cspan()));
    if (to_device) TZ_TRY(fresh.moveTilesToDevice(target, *dev));
    manager_detail::replaceRecord(*t, std::move(fresh));
    return ok();
}

Status StorageManager::aliasTensorBacking(uint32_t id, uint32_t owner) noexcept {
    if (id == owner) return ok();
    TZ_ENSURE(isLive(owner), Error::InvalidArgument);
    // Aliases are never chained: the owner must hold its own storage ...
    TZ_ENSURE(TZ_TRY(backingId(owner)) == owner, Error::InvalidArgument);
    TiledTensor* t = TZ_TRY(getMut(id));
    // ... and a tensor that others already borrow from cannot start borrowing
    // itself, or those others would end up behind two levels.
    TZ_ENSURE(links[id].first_borrower == kNoLink, Error::InvalidArgument);
    t->releaseData();
    unlinkBorrower(id);
    t->backing_owner = owner;
    linkBorrower(id, owner);
    return ok();
}

Status StorageManager::materializeWorkspaceSlot(uint32_t owner, DeviceRef target, size_t host_bytes, bool preserve,
                                                std::span<const size_t> capacities,
                                                std::optional<DeviceMemory> dev) noexcept {
    TiledTensor* t = TZ_TRY(getMut(owner));
    TZ_ENSURE(!t->backing_owner, Error::InvalidArgument);
    if (target == kHostDevice) return reserveHostBacking(owner, host_bytes);
    if (t->device == target && t->tile_handles.size() == capacities.size()) return ok();
    TZ_ENSURE(dev.has_value(), Error::InvalidArgument);
    if (preserve) {
        // The tile shape lives in the record that the move replaces.
        SmallVec tiles = TZ_TRY(SmallVec::initFromSlice(*allocator, t->tile_shape));
        return moveTensor(owner, target, dev, tiles.constSlice(), t->tile_alignment);
    }
    return t->allocDeviceTiles(target, *dev, capacities);
}

}  // namespace tazu
