// The tensor store over a storage manager: what executors see of it.
// Lending runs on every pool thread at once; it only reads the table and the
// records, except for lease bookkeeping, which the cache serialises.
#include <type_traits>

#include "core/utils.h"
#include "storage/storage_manager.h"

namespace tazu {

// Turns calls on a tensor store into tile views, leases and device handles of the storage manager
// behind it. tensorStore pairs the manager's address with one constant function table, and the
// functions cast that address back. The lending paths resolve an id to its tensor and to the
// record holding the bytes, cut the view, and mark the tensor written if the tile is mutable. The
// lease comes last, so an earlier failure leaves none to return; its token travels in the
// reference and comes back through release.
static_assert(kTileRefRank == kMaxTileRank, "a lent view must fit a tile reference");

namespace {

StorageManager& mgrOf(void* ctx) { return *static_cast<StorageManager*>(ctx); }

// Cache failures never leave the store as themselves.
Error storeError(Error e) {
    // A lease refused at the limit therefore reaches executors as InvalidArgument; only the two
    // memory errors stay distinct from it.
    return e == Error::OutOfMemoryRam || e == Error::OutOfMemory ? Error::OutOfMemory : Error::InvalidArgument;
}

// The tensor and the record whose host bytes its tiles are cut from.
struct Lendable {
    const TiledTensor* tensor;
    TiledTensor* backing;
};

Result<Lendable> resolve(StorageManager& m, uint32_t id) {
    // backingId checks that the id is live and that an alias has a live owner which is not itself
    // an alias, so both lookups below are in range. For a tensor that is not an alias, both
    // pointers name the same record.
    auto b = m.backingId(id);
    TZ_ENSURE(b.has_value(), Error::InvalidArgument);
    return Lendable{m.tensors[id], m.tensors[*b]};
}

// Records a lease for tensors with a sequence-cache policy; 0 otherwise.
Result<size_t> leaseFor(StorageManager& m, uint32_t id, size_t tile, bool is_mut) {
    // Tokens start at 1, so 0 is free to mean that nothing was recorded. Tensors without a policy
    // take this way out and never touch the shared lease counters.
    if (!m.cache) return size_t(0);
    const Cache::TensorPolicyRecord* rec = m.cache->record(id);
    if (!rec || rec->policy.tag == CachePolicy::none) return size_t(0);
    auto token = m.cache->acquireLease(id, tile, is_mut);
    if (!token) return fail(storeError(token.error()));
    return *token;
}

template <class Ref, class View>
Ref toRef(const View& v, size_t token) {
    Ref r;
    r.bytes = v.bytes;
    // Copies the whole arrays, not just the first rank entries; the static_assert above keeps the
    // two lengths equal.
    for (size_t i = 0; i < kTileRefRank; ++i) {
        r.shape_mem[i] = v.shape_mem[i];
        r.strides_mem[i] = v.strides_mem[i];
    }
    r.token = token;
    r.dtype = v.dtype;
    r.rank = v.rank;
    return r;
}

Result<TensorMeta> storeMeta(void* ctx, uint32_t id) {
    StorageManager& m = mgrOf(ctx);
    TZ_ENSURE(m.isLive(id), Error::InvalidArgument);
    const TiledTensor& t = *m.tensors[id];
    // Asking for the generation has an effect: if it is the newest, dataGeneration moves the
    // serial on, so the next tile lent for writing gives the tensor a different one.
    return TensorMeta{t.shape, t.tile_shape, t.tile_counts, t.tile_strides, t.dtype, t.rank, m.identity,
                      m.dataGeneration(id)};
}

Result<TileRefConst> acquireConst(void* ctx, uint32_t id, size_t row_tile, size_t col_tile) {
    StorageManager& m = mgrOf(ctx);
    Lendable l = TZ_TRY(resolve(m, id));
    // The layout comes from the tensor and the bytes from its backing record, which differ when
    // the tensor is an alias.
    auto v = l.tensor->acquireTileConstFrom(l.backing->data, row_tile, col_tile);
    TZ_ENSURE(v.has_value(), Error::InvalidArgument);
    const size_t tile = TZ_TRY(l.tensor->tileIndex(row_tile, col_tile));
    return toRef<TileRefConst>(*v, TZ_TRY(leaseFor(m, id, tile, false)));
}

Result<TileRefMut> acquireMut(void* ctx, uint32_t id, size_t row_tile, size_t col_tile) {
    StorageManager& m = mgrOf(ctx);
    Lendable l = TZ_TRY(resolve(m, id));
    auto v = l.tensor->acquireTileMutFrom(l.backing->data, row_tile, col_tile);
    TZ_ENSURE(v.has_value(), Error::InvalidArgument);
    // The mark is made when the tile is lent, not when it comes back. If the lease is then refused
    // the tensor stays marked, which at worst makes unchanged data look new.
    m.markWritten(id);
    const size_t tile = TZ_TRY(l.tensor->tileIndex(row_tile, col_tile));
    return toRef<TileRefMut>(*v, TZ_TRY(leaseFor(m, id, tile, true)));
}

// Tile `tile` of `id` into a reference's own fields.
template <class Ref>
Status lendInto(StorageManager& m, uint32_t id, size_t tile, Ref& r) {
    constexpr bool is_mut = std::is_same_v<Ref, TileRefMut>;
    Lendable l = TZ_TRY(resolve(m, id));
    // Takes the type of the reference's own field, so one template serves both read-only and
    // writable tiles.
    const decltype(Ref::bytes) bytes = l.backing->data;
    // Writes straight into r, so r is meaningful only on success: a lease refused further down
    // leaves the view filled in but the token as it was.
    TZ_ENSURE(l.tensor->lendLinear(bytes, tile, r.bytes, r.shape_mem, r.strides_mem), Error::InvalidArgument);
    r.dtype = l.tensor->dtype;
    r.rank = l.tensor->rank;
    if constexpr (is_mut) m.markWritten(id);
    r.token = TZ_TRY(leaseFor(m, id, tile, is_mut));
    return ok();
}

// A tile by linear index, built in the caller's result (every path returns
// the one object): a streamed product borrows a tile per step, and copies
// of a reference on the way cost more than finding the tile.
template <class Ref>
Result<Ref> lendLinear(void* ctx, uint32_t id, size_t tile) {
    Result<Ref> r(std::in_place);
    if (Status st = lendInto(mgrOf(ctx), id, tile, *r); !st) r = fail(st.error());
    return r;
}

Result<TileRefConst> acquireConstLinear(void* ctx, uint32_t id, size_t tile) {
    return lendLinear<TileRefConst>(ctx, id, tile);
}

Result<TileRefMut> acquireMutLinear(void* ctx, uint32_t id, size_t tile) {
    return lendLinear<TileRefMut>(ctx, id, tile);
}

Status lendConstLinear(void* ctx, uint32_t id, size_t tile, TileRefConst& out) {
    // The token already in out is overwritten, not released, so a caller reusing one reference
    // must return its lease first.
    return lendInto(mgrOf(ctx), id, tile, out);
}

Status lendMutLinear(void* ctx, uint32_t id, size_t tile, TileRefMut& out) {
    return lendInto(mgrOf(ctx), id, tile, out);
}

void release(void* ctx, size_t token) {
    StorageManager& m = mgrOf(ctx);
    // Token 0 stands for a tile lent without a lease, and needs no bookkeeping.
    if (token == 0 || !m.cache) return;
    m.cache->releaseLease(token);
}

SequenceCachePolicyInfo policyInfo(void* ctx, uint32_t id) { return mgrOf(ctx).sequenceCachePolicyInfo(id); }

Result<size_t> mapStep(void* ctx, uint32_t id, size_t t, size_t capacity) {
    // More than a lookup: under a growable policy it can enlarge axis 1, so a shape read earlier
    // may be out of date.
    return mgrOf(ctx).mapSequenceStep(id, t, capacity);
}

void touch(std::span<const uint8_t> bytes) {
    // The arguments ask for a read with high temporal locality. Only the cache line at the start
    // of the tile is requested, not the whole tile.
    if (!bytes.empty()) __builtin_prefetch(bytes.data(), 0, 3);
}

void prefetchTile(void* ctx, uint32_t id, size_t row_tile, size_t col_tile) {
    StorageManager& m = mgrOf(ctx);
    auto l = resolve(m, id);
    // A prefetch is only a hint, so failures are dropped. It takes no lease and does not mark the
    // tensor written.
    if (!l) return;
    if (auto v = l->tensor->acquireTileConstFrom(l->backing->data, row_tile, col_tile)) touch(v->bytes);
}

void prefetchTileLinear(void* ctx, uint32_t id, size_t tile) {
    StorageManager& m = mgrOf(ctx);
    auto l = resolve(m, id);
    if (!l) return;
    if (auto v = l->tensor->acquireTileConstLinearFrom(l->backing->data, tile)) touch(v->bytes);
}

Status swap(void* ctx, uint32_t a, uint32_t b) {
    StorageManager& m = mgrOf(ctx);
    TZ_ENSURE(m.isLive(a) && m.isLive(b), Error::InvalidArgument);
    TiledTensor& x = *m.tensors[a];
    TiledTensor& y = *m.tensors[b];
    // Only storage changes hands below; shapes and tile tables stay with their records. The two
    // layouts must therefore agree, or a record would describe bytes arranged in another way.
    TZ_ENSURE(x.dtype == y.dtype && x.rank == y.rank && x.quant_axis == y.quant_axis, Error::InvalidArgument);
    TZ_ENSURE(sameSizes(x.shape, y.shape) && sameSizes(x.tile_shape, y.tile_shape) &&
                  sameSizes(x.tile_counts, y.tile_counts) && sameSizes(x.tile_strides, y.tile_strides),
              Error::InvalidArgument);
    TZ_ENSURE(x.tile_offsets.size() == y.tile_offsets.size() && x.tile_lens.size() == y.tile_lens.size() &&
                  x.tile_alignment == y.tile_alignment,
              Error::InvalidArgument);
    // These fields together say where the bytes live and who owns them, so they move as a group;
    // owns_data in particular must follow its buffer. Sequence-cache policies are kept by id and
    // do not move.
    std::swap(x.data, y.data);
    std::swap(x.owns_data, y.owns_data);
    std::swap(x.device, y.device);
    std::swap(x.tile_handles, y.tile_handles);
    std::swap(x.dev, y.dev);
    // No byte was written, but the contents seen under both ids have changed, so both need a new
    // generation.
    m.markWritten(a);
    m.markWritten(b);
    return ok();
}

Result<std::optional<DeviceTileRef>> deviceTile(void* ctx, uint32_t id, size_t tile) {
    StorageManager& m = mgrOf(ctx);
    Lendable l = TZ_TRY(resolve(m, id));
    // A tensor in host memory is not an error: the call succeeds with an empty optional, and the
    // caller can use the host path.
    if (!l.backing->onDevice()) return std::optional<DeviceTileRef>{};
    // The handle is read from the backing record and the length from the tensor, so the index must
    // be within both. The rank check keeps the layout within the reference's fixed arrays.
    TZ_ENSURE(tile < l.backing->tile_handles.size() && tile < l.tensor->numTiles() && l.tensor->rank <= kTileRefRank,
              Error::InvalidArgument);
    auto layout = l.tensor->tileLayoutLinear(tile);
    TZ_ENSURE(layout.has_value(), Error::InvalidArgument);
    DeviceTileRef r;
    r.handle = l.backing->tile_handles[tile];
    r.len = l.tensor->tile_lens[tile];
    for (size_t i = 0; i < kTileRefRank; ++i) {
        r.shape_mem[i] = layout->shape_mem[i];
        r.strides_mem[i] = layout->strides_mem[i];
    }
    r.dtype = layout->dtype;
    r.rank = layout->rank;
    return std::optional<DeviceTileRef>(r);
}

Result<uint32_t> storageOf(void* ctx, uint32_t id) {
    // An alias gives its owner's id, so two ids with the same answer share storage.
    auto b = mgrOf(ctx).backingId(id);
    TZ_ENSURE(b.has_value(), Error::InvalidArgument);
    return *b;
}

constexpr TensorStore::VTable kStoreVTable = {
    .meta = storeMeta,
    .acquireTileConst = acquireConst,
    .acquireTileMut = acquireMut,
    .acquireTileConstLinear = acquireConstLinear,
    .acquireTileMutLinear = acquireMutLinear,
    .releaseConst = release,
    .releaseMut = release,
    .sequenceCachePolicyInfo = policyInfo,
    .mapSequenceStep = mapStep,
    .prefetch = prefetchTile,
    .prefetchLinear = prefetchTileLinear,
    .swapTensors = swap,
    .deviceTile = deviceTile,
    .lendTileConstLinear = lendConstLinear,
    .lendTileMutLinear = lendMutLinear,
    .storageOf = storageOf,
};

}  // namespace

// The store only borrows the manager, which must outlive it and stay at the same address.
TensorStore StorageManager::tensorStore() noexcept { return TensorStore{this, &kStoreVTable}; }

}  // namespace tazu
