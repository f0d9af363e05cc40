// Owner of every tensor of a context. A tensor is named by a 32-bit id, its
// index in the table, and a record's address never changes (tile lending
// keeps pointers into records). A tensor given up by whoever made it is
// freed once nothing holds or reads it; its slot (id and record) then serves
// the next tensor made, so the table stays as large as the most tensors
// alive at once. The manager also holds the device registry, the
// sequence-cache state with its leases and the derived-tensor table, and
// implements the tensor store for executors.
//
// Not thread-safe, except for what the tensor store's lending slots touch:
// records are only read there, and lease bookkeeping has its own lock.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "core/allocator.h"
#include "core/types.h"
#include "core/errors.h"
#include "core/tile_policy.h"
#include "core/device_memory.h"
#include "core/tensor_store.h"
#include "storage/manager/derived.h"
#include "storage/manager/sequence_cache.h"
#include "storage/tiled_tensor.h"
#include "core/vec.h"

namespace tazu {

class StorageManager {
public:
    struct DeviceEntry {
        DeviceMemory mem;
        TilePolicy policy;
    };

    explicit StorageManager(Allocator& a) noexcept;
    StorageManager(const StorageManager&) = delete;
    StorageManager& operator=(const StorageManager&) = delete;
    ~StorageManager() { deinit(); }
    // Frees the cache, the derived table and every tensor; safe to repeat.
    void deinit() noexcept;

    // ---- creation ---------------------------------------------------------
    Result<uint32_t> createTiledTensor(DType dtype, std::span<const size_t> shape,
                                       std::span<const size_t> tile_shape, TiledTensor::InitOptions opts) noexcept;
    // Geometry only, no storage.
    Result<uint32_t> createTiledTensorMetadata(DType dtype, std::span<const size_t> shape,
                                               std::span<const size_t> tile_shape,
                                               TiledTensor::InitOptions opts) noexcept;
    TensorStore tensorStore() noexcept;
    // Length of the table: every id below it has a slot, in use or free.
    size_t tensorCount() const noexcept { return tensors.size(); }
    // Slots holding a tensor.
    size_t liveTensorCount() const noexcept { return tensors.size() - free_count; }
    // The id names a tensor, not a free slot.
    bool isLive(uint32_t id) const noexcept { return id < links.size() && !links[id].free; }

    // ---- lookup -------------------------------------------------------------
    Result<const TiledTensor*> getConst(uint32_t id) const noexcept;
    // Mutable access counts as a write of the tensor's data (see markWritten).
    Result<TiledTensor*> getMut(uint32_t id) noexcept;
    // The tensor itself, or the owner of an alias (which must not be an alias).
    Result<uint32_t> backingId(uint32_t id) const noexcept;
    Result<uint32_t> physicalBackingId(uint32_t id) const noexcept { return backingId(id); }
    Result<const TiledTensor*> backingConst(uint32_t id) const noexcept;
    Result<TiledTensor*> backingMut(uint32_t id) noexcept;
    Result<TilePolicy> policyFor(DeviceRef device) const noexcept;
    Result<std::optional<DeviceMemory>> deviceMemoryFor(DeviceRef device) const noexcept;
    Result<DeviceRef> tensorDevice(uint32_t id) const noexcept;
    static bool tensorHasBacking(const TiledTensor& t) noexcept;
    // Largest tile end over all tiles; 0 without tiles.
    static Result<size_t> tensorLogicalBackingBytes(const TiledTensor& t) noexcept;
    Result<size_t> tensorBackingBytes(uint32_t id) const noexcept;
    Result<uint32_t> tensorProgramRefs(uint32_t id) const noexcept;

    // ---- storage and data -------------------------------------------------
    Status reserveHostBacking(uint32_t id, size_t n, bool fault_in = true) noexcept;
    Status writeFromPackedScalar(uint32_t id, std::span<const uint8_t> packed) noexcept;
    Status writeFromPackedQuant(uint32_t id, std::span<const uint8_t> packed) noexcept;
    // Whole rows of axis 0 from `first_row` on (TiledTensor::writePackedRows).
    Status writePackedRows(uint32_t id, size_t first_row, std::span<const uint8_t> rows) noexcept;
    Status readToPackedScalar(uint32_t id, std::span<uint8_t> out) const noexcept;
    Status readToPackedQuant(uint32_t id, std::span<uint8_t> out) const noexcept;
    // Packed bytes of a host or device tensor.
    Status gatherPacked(const TiledTensor& t, std::span<uint8_t> out) const noexcept;
    // Host tensors only.
    static Status scatterPacked(TiledTensor& t, std::span<const uint8_t> packed) noexcept;
    // Host or device tensor.
    Status scatterPackedResident(TiledTensor& t, std::span<const uint8_t> packed) noexcept;
    Status writePackedAtPlacement(uint32_t id, std::span<const uint8_t> packed) noexcept;
    // Reads through the derived table when the tensor has no storage.
    Status readPackedAtPlacement(uint32_t id, std::span<uint8_t> out) noexcept;
    Status copyTensorData(uint32_t dst, uint32_t src) noexcept;
    // A new tensor with the geometry and a copy of the data of host tensor
    // `src` (not an alias); the caller makes it and must drop it.
    Result<uint32_t> copyHostTensor(uint32_t src) noexcept;
    Status zeroTensorData(uint32_t id) noexcept;
    // An id out of range is ignored.
    void releaseTensorData(uint32_t id) noexcept;
    Status moveTensor(uint32_t id, DeviceRef target, std::optional<DeviceMemory> dev,
                      std::span<const size_t> tile_shape, size_t tile_alignment) noexcept;
    Status aliasTensorBacking(uint32_t id, uint32_t owner) noexcept;
    Status materializeWorkspaceSlot(uint32_t owner, DeviceRef target, size_t host_bytes, bool preserve,
                                    std::span<const size_t> capacities, std::optional<DeviceMemory> dev) noexcept;

    // ---- plan bookkeeping ---------------------------------------------------
    void retainTensor(uint32_t id) noexcept;
    // The last plan count of an unheld caller tensor gives its storage back.
    void releaseTensor(uint32_t id) noexcept;

    // ---- holders ----------------------------------------------------------------
    // Handles, builders, models and bindings hold the tensors they name. A
    // tensor marked `releaseWhenUnheld` (made for a caller, or given up by
    // whoever made it) gives its storage, and derived tensors kept only for
    // it, back as soon as nothing holds it and no plan reads it; once no alias
    // and no derived tensor names it either, its slot is freed for the next
    // tensor. Ids out of range or of free slots are ignored.
    void holdTensor(uint32_t id) noexcept;
    void unholdTensor(uint32_t id) noexcept;
    void releaseWhenUnheld(uint32_t id) noexcept;
    // The maker of tensor `id` (a plan, a model, the loader) gives it up:
    // marked releaseWhenUnheld, and released at once when nothing holds or
    // reads it. A tensor a caller still holds stays until the caller lets go.
    void dropTensor(uint32_t id) noexcept;
    uint32_t tensorHolders(uint32_t id) const noexcept;
    // Gives tensor `id` a new geometry with fresh zeroed host storage under
    // the same id. Only for a tensor nothing else can see: InvalidArgument,
    // with nothing changed, when it is held, read by a plan, an alias, borrowed
    // from, or part of a derived tensor; OutOfMemory.
    Status relayoutUnseen(uint32_t id, DType dtype, std::span<const size_t> shape,
                          std::span<const size_t> tile_shape, TiledTensor::InitOptions opts) noexcept;
    Status markWorkspaceTensor(uint32_t id) noexcept;

    // ---- sequence caches ----------------------------------------------------
    // A refused configuration leaves any existing cache as it was.
    Status configureCache(CacheConfig cfg) noexcept;
    Status registerSequenceCachePolicy(uint32_t id, const SequenceCachePolicy& policy) noexcept;
    std::optional<SequenceCachePolicy> sequenceCachePolicy(uint32_t id) const noexcept;
    SequenceCachePolicyInfo sequenceCachePolicyInfo(uint32_t id) const noexcept;
    // Grows axis 1 to at least m, keeping contents; new rows are zero.
    Status ensureTensorAxisCapacity(uint32_t id, size_t m) noexcept;
    // Grows a rolling [batch, ring, heads, head size] cache to at least m rows,
    // keeping each batch row's last min(end, h, old) positions in their ring
    // slots of the new size.
    Status ensureRollingCacheCapacity(uint32_t id, size_t m, size_t h, std::span<const size_t> ends) noexcept;
    static Result<size_t> growTarget(size_t c, size_t numerator, size_t denominator) noexcept;
    // The tensor store's mapping of a logical position to a physical row; may
    // grow a growable cache along axis 1.
    Result<size_t> mapSequenceStep(uint32_t id, size_t t, size_t capacity) noexcept;

    // ---- derived tensors ----------------------------------------------------
    std::optional<uint32_t> derivedFind(std::span<const uint32_t> source_ids, std::span<const size_t> tiles,
                                        DeviceRef device, bool transposed = false) const noexcept {
        return derived.find(source_ids, tiles, device, transposed);
    }
    // Also counts the entry against the result and every source.
    Status derivedRecord(std::span<const size_t> tiles, std::span<const derived::Source> sources, uint32_t result,
                         DeviceRef device, bool keep_sources = false) noexcept;
    // After a source was written: every tensor derived from it alone is
    // rebuilt from the new contents.
    Status refreshDerivedFrom(uint32_t id) noexcept;
    // A 2-D result filled with the 2-D source transposed, quantized blocks
    // moved whole (they run along the source's rows, the result's columns).
    Status fillTransposed(uint32_t result, uint32_t src) noexcept;
    derived::Table::Locations derivedLocate(uint32_t id) const noexcept { return derived.locate(id); }
    Status readDerivedSource(uint32_t id) noexcept;
    Status unfoldTensor(uint32_t id) noexcept;
    void collectDerived() noexcept;

    // ---- data generations ---------------------------------------------------
    // Gives the tensor (and the record whose storage it uses) a generation
    // other than any dataGeneration has handed out for it; safe from pool
    // threads. Every path that may change a tensor's bytes calls it.
    void markWritten(uint32_t id) noexcept;
    // A generation newer than every one so far, always (a record made, laid
    // out anew or emptied).
    void newGeneration(uint32_t id) noexcept;
    // The larger of the tensor's and its backing record's generations; no
    // later write leaves the tensor at this value.
    uint64_t dataGeneration(uint32_t id) noexcept;

    // ---- state (fields in order) ------------------------------------------
    Allocator* allocator;
    Vec<TiledTensor*> tensors;
    std::optional<Cache> cache;
    derived::Table derived;
    std::span<const DeviceEntry> device_registry;  // borrowed from the context
    TilePolicy cpu_policy;
    // Process-wide name of this manager, never reused (never 0).
    uint64_t identity = 0;
    // Counts writes; every tensor record keeps its value at its last write.
    // On a cache line of its own: pool threads read it on every tile they
    // lend for writing, and the fields around it are read on every lend.
    alignas(64) uint64_t write_serial = 0;
    char write_serial_line_[64 - sizeof(uint64_t)] = {};
    // Per slot, beside its record: the aliases borrowing the tensor's storage
    // as a list threaded through the borrowers' own entries, the derived
    // entries naming the tensor, and whether the slot is free (free slots
    // form a list through `next`).
    static constexpr uint32_t kNoLink = UINT32_MAX;
    struct Link {
        uint32_t first_borrower = kNoLink;
        uint32_t next = kNoLink;  // next borrower of the same owner, or next free slot
        uint32_t derived_refs = 0;
        bool free = false;
    };
    Vec<Link> links;
    uint32_t free_head = kNoLink;
    size_t free_count = 0;

private:
    Result<uint32_t> appendRecord(DType dtype, std::span<const size_t> shape, std::span<const size_t> tile_shape,
                                  TiledTensor::InitOptions opts, bool metadata_only) noexcept;
    // Nothing holds the caller tensor `id` and nothing reads it: its storage
    // is released. Whether it was.
    bool releaseIfUnheld(uint32_t id) noexcept;
    // Some record that a plan or holder still reads borrows the storage.
    bool borrowedFrom(uint32_t id) const noexcept;
    // Frees the slot of a given-up tensor that nothing holds, reads, borrows
    // from or derives from; an alias freed this way may let its owner go.
    void freeIfUnused(uint32_t id) noexcept;
    void linkBorrower(uint32_t id, uint32_t owner) noexcept;
    void countDerived(uint32_t id, int step) noexcept;
    void unlinkBorrower(uint32_t id) noexcept;
    template <class Write>
    Status writeHostPacked(uint32_t id, Write&& write) noexcept;
};

namespace grow {
Status ensureTensorAxisCapacity(StorageManager& mgr, uint32_t id, size_t axis, size_t m) noexcept;
// Zeroes n bytes of a device buffer from `offset`, uploading one reused zero
// buffer of at most 4 MiB per chunk.
Status zeroDeviceRange(StorageManager& mgr, const DeviceMemory& dev, DeviceHandle handle, size_t offset,
                       size_t n) noexcept;
}  // namespace grow

// Grows axis 1 of a host tensor of an unquantized type to n, keeping every
// element at its coordinates; new positions are zero and axis 1 becomes one
// tile. The plan counts and ownership fields stay with the tensor.
Status growAxisPreserveScalar(TiledTensor& t, size_t axis, size_t n) noexcept;

namespace fold {
// The packed bytes of one source, cut out of its derived tensor.
Status readDerivedPacked(StorageManager& mgr, const derived::Located& located, std::span<uint8_t> out) noexcept;
}  // namespace fold

}  // namespace tazu
