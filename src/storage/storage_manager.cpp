#include "storage/storage_manager.h"

#include <algorithm>
#include <atomic>

#include "core/utils.h"

namespace tazu {

namespace {
// Names storage managers process-wide, so data from one can never be taken
// for another's even when a later manager reuses an address or tensor ids.
std::atomic<uint64_t> g_next_manager_identity{1};
}  // namespace

StorageManager::StorageManager(Allocator& a) noexcept
    : allocator(&a),
      tensors(a),
      derived(a),
      identity(g_next_manager_identity.fetch_add(1, std::memory_order_relaxed)),
      links(a) {}

namespace {

std::atomic_ref<uint64_t> generationOf(TiledTensor* t) noexcept {
    return std::atomic_ref<uint64_t>(t->data_generation);
}

}  // namespace

void StorageManager::markWritten(uint32_t id) noexcept {
    if (id >= tensors.size()) return;
    // Pool threads mark a tensor on every tile they lend for writing. When it
    // (and its backing record) already holds the newest generation, no one
    // has asked for it since (dataGeneration moves the serial past what it
    // hands out), so a new one would change nothing a reader can see; the
    // shared counter is left alone instead of bouncing between the cores.
    const uint64_t newest = std::atomic_ref<uint64_t>(write_serial).load(std::memory_order_relaxed);
    const auto& owner = tensors[id]->backing_owner;
    if (generationOf(tensors[id]).load(std::memory_order_relaxed) == newest &&
        (!owner || *owner >= tensors.size() ||
         generationOf(tensors[*owner]).load(std::memory_order_relaxed) == newest))
        return;
    newGeneration(id);
}

void StorageManager::newGeneration(uint32_t id) noexcept {
    if (id >= tensors.size()) return;
    const uint64_t g = std::atomic_ref<uint64_t>(write_serial).fetch_add(1, std::memory_order_relaxed) + 1;
    generationOf(tensors[id]).store(g, std::memory_order_relaxed);
    const auto& owner = tensors[id]->backing_owner;
    if (owner && *owner < tensors.size()) generationOf(tensors[*owner]).store(g, std::memory_order_relaxed);
}

uint64_t StorageManager::dataGeneration(uint32_t id) noexcept {
    if (id >= tensors.size()) return 0;
    uint64_t g = generationOf(tensors[id]).load(std::memory_order_relaxed);
    const auto& owner = tensors[id]->backing_owner;
    if (owner && *owner < tensors.size())
        g = std::max(g, generationOf(tensors[*owner]).load(std::memory_order_relaxed));
    // A generation handed out is never kept by a later write: when it is the
    // newest, the serial moves past it, so the next mark takes a new one.
    std::atomic_ref<uint64_t> serial(write_serial);
    uint64_t newest = serial.load(std::memory_order_relaxed);
    while (g == newest && !serial.compare_exchange_weak(newest, newest + 1, std::memory_order_relaxed)) {
    }
    return g;
}

void StorageManager::deinit() noexcept {
    cache.reset();
    derived.deinit();
    for (TiledTensor* t : tensors) allocator->destroy(t);
    tensors.reset();
    links.reset();
    free_head = kNoLink;
    free_count = 0;
}

Result<uint32_t> StorageManager::appendRecord(DType dtype, std::span<const size_t> shape,
                                              std::span<const size_t> tile_shape, TiledTensor::InitOptions opts,
                                              bool metadata_only) noexcept {
    if (metadata_only) opts.with_data = false;
    if (free_head != kNoLink) {
        // A free slot's record is empty; a failed init leaves it so.
        const uint32_t id = free_head;
        TZ_TRY(tensors[id]->init(*allocator, dtype, shape, tile_shape, opts));
        if (metadata_only) tensors[id]->releaseData();
        free_head = links[id].next;
        links[id] = Link{};
        --free_count;
        newGeneration(id);
        return id;
    }
    // Ids are 32-bit (one value marks the end of a list); a table that would
    // outgrow them is refused.
    TZ_ENSURE(tensors.size() < kNoLink, Error::InvalidArgument);
    TZ_TRY(links.reserveMore(1));
    TiledTensor* rec = allocator->create<TiledTensor>();
    if (!rec) return fail(Error::OutOfMemory);
    if (Status s = rec->init(*allocator, dtype, shape, tile_shape, opts); !s) {
        allocator->destroy(rec);
        return fail(s.error());
    }
    if (metadata_only) rec->releaseData();
    const uint32_t id = static_cast<uint32_t>(tensors.size());
    if (!tensors.push(rec)) {
        allocator->destroy(rec);
        return fail(Error::OutOfMemory);
    }
    (void)links.push(Link{});  // room reserved above
    newGeneration(id);
    return id;
}

Result<uint32_t> StorageManager::createTiledTensor(DType dtype, std::span<const size_t> shape,
                                                   std::span<const size_t> tile_shape,
                                                   TiledTensor::InitOptions opts) noexcept {
    return appendRecord(dtype, shape, tile_shape, opts, false);
}

Result<uint32_t> StorageManager::createTiledTensorMetadata(DType dtype, std::span<const size_t> shape,
                                                           std::span<const size_t> tile_shape,
                                                           TiledTensor::InitOptions opts) noexcept {
    return appendRecord(dtype, shape, tile_shape, opts, true);
}

Result<const TiledTensor*> StorageManager::getConst(uint32_t id) const noexcept {
    TZ_ENSURE(isLive(id), Error::InvalidArgument);
    return tensors[id];
}

Result<TiledTensor*> StorageManager::getMut(uint32_t id) noexcept {
    TZ_ENSURE(isLive(id), Error::InvalidArgument);
    markWritten(id);
    return tensors[id];
}

Result<uint32_t> StorageManager::backingId(uint32_t id) const noexcept {
    TZ_ENSURE(isLive(id), Error::InvalidArgument);
    const TiledTensor* t = tensors[id];
    if (!t->backing_owner) return id;
    const uint32_t owner = *t->backing_owner;
    TZ_ENSURE(isLive(owner), Error::InvalidArgument);
    TZ_ENSURE(!tensors[owner]->backing_owner, Error::InvalidArgument);
    return owner;
}

Result<const TiledTensor*> StorageManager::backingConst(uint32_t id) const noexcept {
    return tensors[TZ_TRY(backingId(id))];
}

Result<TiledTensor*> StorageManager::backingMut(uint32_t id) noexcept {
    const uint32_t b = TZ_TRY(backingId(id));
    markWritten(b);
    return tensors[b];
}

Result<TilePolicy> StorageManager::policyFor(DeviceRef device) const noexcept {
    if (device == kHostDevice) return cpu_policy;
    const size_t index = deviceIndexOf(device);
    TZ_ENSURE(index < device_registry.size(), Error::InvalidArgument);
    return device_registry[index].policy;
}

Result<std::optional<DeviceMemory>> StorageManager::deviceMemoryFor(DeviceRef device) const noexcept {
    if (device == kHostDevice) return std::optional<DeviceMemory>{};
    const size_t index = deviceIndexOf(device);
    TZ_ENSURE(index < device_registry.size(), Error::InvalidArgument);
    return std::optional<DeviceMemory>(device_registry[index].mem);
}

Result<DeviceRef> StorageManager::tensorDevice(uint32_t id) const noexcept {
    return TZ_TRY(backingConst(id))->device;
}

bool StorageManager::tensorHasBacking(const TiledTensor& t) noexcept {
    if (t.device == kHostDevice) return !t.data.empty();
    return !t.tile_handles.empty();
}

Result<size_t> StorageManager::tensorLogicalBackingBytes(const TiledTensor& t) noexcept {
    size_t end = 0;
    for (size_t i = 0; i < t.tile_offsets.size(); ++i) {
        const size_t e = TZ_TRY(checkedAdd(t.tile_offsets[i], t.tile_lens[i]));
        if (e > end) end = e;
    }
    return end;
}

Result<size_t> StorageManager::tensorBackingBytes(uint32_t id) const noexcept {
    const TiledTensor* t = TZ_TRY(getConst(id));
    return t->backing_owner ? size_t(0) : t->backing_bytes;
}

Result<uint32_t> StorageManager::tensorProgramRefs(uint32_t id) const noexcept {
    return TZ_TRY(getConst(id))->program_refs;
}

void StorageManager::retainTensor(uint32_t id) noexcept {
    if (!isLive(id)) return;
    // A count that would wrap stays at its maximum rather than drop to 0.
    if (tensors[id]->program_refs != UINT32_MAX) ++tensors[id]->program_refs;
}

void StorageManager::releaseTensor(uint32_t id) noexcept {
    if (!isLive(id)) return;
    TiledTensor& t = *tensors[id];
    if (t.program_refs == 0 || --t.program_refs != 0) return;
    // The owner of an alias nothing reads any more may go with it.
    const std::optional<uint32_t> owner = t.backing_owner;
    releaseIfUnheld(id);
    if (owner) releaseIfUnheld(*owner);
}

Status StorageManager::markWorkspaceTensor(uint32_t id) noexcept {
    TZ_TRY(getMut(id))->workspace_owned = true;
    return ok();
}

void StorageManager::releaseTensorData(uint32_t id) noexcept {
    if (!isLive(id)) return;
    newGeneration(id);
    tensors[id]->releaseData();
}

}  // namespace tazu
