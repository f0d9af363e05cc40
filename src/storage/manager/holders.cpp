// Holders of caller tensors, and the release of their storage when the last
// holder goes.
#include "core/utils.h"
#include "storage/manager/internal.h"
#include "storage/storage_manager.h"

namespace tazu {

void StorageManager::holdTensor(uint32_t id) noexcept {
    if (id >= tensors.size()) return;
    // A count that would wrap stays at its maximum: the storage is then kept.
    if (tensors[id]->holders != UINT32_MAX) ++tensors[id]->holders;
}

void StorageManager::unholdTensor(uint32_t id) noexcept {
    if (id >= tensors.size()) return;
    TiledTensor& t = *tensors[id];
    if (t.holders == 0 || t.holders == UINT32_MAX) return;
    if (--t.holders == 0 && releaseIfUnheld(id)) collectDerived();
}

void StorageManager::releaseWhenUnheld(uint32_t id) noexcept {
    if (id < tensors.size()) tensors[id]->release_unheld = true;
}

uint32_t StorageManager::tensorHolders(uint32_t id) const noexcept {
    return id < tensors.size() ? tensors[id]->holders : 0;
}

bool StorageManager::borrowedFrom(uint32_t id) const noexcept {
    // Only a borrower something still reads counts: one left behind by a
    // destroyed plan never looks at the bytes again.
    for (const TiledTensor* t : tensors)
        if (t->backing_owner && *t->backing_owner == id && (t->program_refs != 0 || t->holders != 0)) return true;
    return false;
}

bool StorageManager::releaseIfUnheld(uint32_t id) noexcept {
    const TiledTensor& t = *tensors[id];
    if (!t.release_unheld || t.holders != 0 || t.program_refs != 0) return false;
    // Another record reading these bytes keeps them.
    if (borrowedFrom(id)) return false;
    releaseTensorData(id);
    return true;
}

Status StorageManager::relayoutUnseen(uint32_t id, DType dtype, std::span<const size_t> shape,
                                      std::span<const size_t> tile_shape, TiledTensor::InitOptions opts) noexcept {
    const TiledTensor* t = TZ_TRY(getConst(id));
    TZ_ENSURE(t->holders == 0 && t->program_refs == 0 && !t->backing_owner, Error::InvalidArgument);
    TZ_ENSURE(!borrowedFrom(id) && !derived.isDerived(id) && !derived.locate(id).next(), Error::InvalidArgument);
    TiledTensor fresh;
    TZ_TRY(fresh.init(*allocator, dtype, shape, tile_shape, opts));
    manager_detail::replaceRecord(*tensors[id], std::move(fresh));
    markWritten(id);
    return ok();
}

}  // namespace tazu
