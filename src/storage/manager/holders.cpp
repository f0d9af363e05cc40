// Holders of tensors, the release of their storage when the last holder
// goes, and the freeing of slots nothing names any more.
#include "core/utils.h"
#include "storage/manager/internal.h"
#include "storage/storage_manager.h"

namespace tazu {

void StorageManager::holdTensor(uint32_t id) noexcept {
    if (!isLive(id)) return;
    // A count that would wrap stays at its maximum: the storage is then kept.
    if (tensors[id]->holders != UINT32_MAX) ++tensors[id]->holders;
}

void StorageManager::unholdTensor(uint32_t id) noexcept {
    if (!isLive(id)) return;
    TiledTensor& t = *tensors[id];
    if (t.holders == 0 || t.holders == UINT32_MAX) return;
    if (--t.holders == 0 && releaseIfUnheld(id)) collectDerived();
}

void StorageManager::releaseWhenUnheld(uint32_t id) noexcept {
    if (isLive(id)) tensors[id]->release_unheld = true;
}

void StorageManager::dropTensor(uint32_t id) noexcept {
    if (!isLive(id)) return;
    tensors[id]->release_unheld = true;
    if (releaseIfUnheld(id)) collectDerived();
}

uint32_t StorageManager::tensorHolders(uint32_t id) const noexcept {
    return isLive(id) ? tensors[id]->holders : 0;
}

bool StorageManager::borrowedFrom(uint32_t id) const noexcept {
    // Only a borrower something still reads counts: one left behind by a
    // destroyed plan never looks at the bytes again.
    for (uint32_t b = links[id].first_borrower; b != kNoLink; b = links[b].next) {
        const TiledTensor& t = *tensors[b];
        if (t.program_refs != 0 || t.holders != 0) return true;
    }
    return false;
}

bool StorageManager::releaseIfUnheld(uint32_t id) noexcept {
    if (!isLive(id)) return false;
    const TiledTensor& t = *tensors[id];
    if (!t.release_unheld || t.holders != 0 || t.program_refs != 0) return false;
    // Another record reading these bytes keeps them, as does a tile of them
    // still lent out (tiles are lent and returned within a step, so none is
    // out between calls).
    if (borrowedFrom(id) || (cache && cache->leases(id))) return false;
    releaseTensorData(id);
    freeIfUnused(id);
    return true;
}

void StorageManager::linkBorrower(uint32_t id, uint32_t owner) noexcept {
    links[id].next = links[owner].first_borrower;
    links[owner].first_borrower = id;
}

void StorageManager::unlinkBorrower(uint32_t id) noexcept {
    const std::optional<uint32_t> owner = tensors[id]->backing_owner;
    if (!owner || *owner >= links.size()) return;
    for (uint32_t* at = &links[*owner].first_borrower; *at != kNoLink; at = &links[*at].next) {
        if (*at != id) continue;
        *at = links[id].next;
        links[id].next = kNoLink;
        return;
    }
}

void StorageManager::freeIfUnused(uint32_t id) noexcept {
    if (!isLive(id)) return;
    TiledTensor& t = *tensors[id];
    if (!t.release_unheld || t.holders != 0 || t.program_refs != 0) return;
    if (links[id].first_borrower != kNoLink || links[id].derived_refs != 0) return;
    if (cache && cache->leases(id)) return;
    const std::optional<uint32_t> owner = t.backing_owner;
    unlinkBorrower(id);
    t.deinit();
    t.holders = 0;
    t.program_refs = 0;
    t.release_unheld = false;
    t.workspace_owned = false;
    if (cache) cache->forgetTensor(id);
    links[id] = Link{.first_borrower = kNoLink, .next = free_head, .derived_refs = 0, .free = true};
    free_head = id;
    ++free_count;
    if (owner) releaseIfUnheld(*owner);
}

Status StorageManager::relayoutUnseen(uint32_t id, DType dtype, std::span<const size_t> shape,
                                      std::span<const size_t> tile_shape, TiledTensor::InitOptions opts) noexcept {
    const TiledTensor* t = TZ_TRY(getConst(id));
    TZ_ENSURE(t->holders == 0 && t->program_refs == 0 && !t->backing_owner, Error::InvalidArgument);
    TZ_ENSURE(links[id].first_borrower == kNoLink && links[id].derived_refs == 0, Error::InvalidArgument);
    TiledTensor fresh;
    TZ_TRY(fresh.init(*allocator, dtype, shape, tile_shape, opts));
    manager_detail::replaceRecord(*tensors[id], std::move(fresh));
    markWritten(id);
    return ok();
}

}  // namespace tazu
