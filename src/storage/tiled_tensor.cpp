/*
 * Lays an n-dimensional array out as row-major tiles, each starting on an aligned offset of one
 * byte buffer, and moves those tiles between host memory and per-tile device buffers.
 * Initialization works out tile counts and strides, predicts the total byte size, and then fills
 * one table of offsets and lengths that later lookups rely on. Lookups turn a tile index or a row
 * and column into extents, strides and a byte range cut from a buffer the caller supplies. Storage
 * is either one host buffer or a list of device handles, and the release paths return each through
 * the allocator or device memory recorded with it.
 */
#include "storage/tiled_tensor.h"

#include <cstring>

#include "core/utils.h"

namespace tazu {

namespace {

// Clearing the lowest set bit leaves zero for a power of two: 8 & 7 is 0, but 12 & 11 is 8. Zero
// is excluded by hand, because 0 & anything is also 0.
bool isPowerOfTwo(size_t v) { return v != 0 && (v & (v - 1)) == 0; }

// Requires a power-of-two align, which init checks before any layout work.
Result<size_t> alignUp(size_t v, size_t align) {
    // With v = 70 and align = 64 the sum is 133, and masking off the low six bits gives 128. The
    // checked add refuses a v so close to the maximum that rounding would wrap to a small offset.
    size_t r = TZ_TRY(checkedAdd(v, align - 1));
    return r & ~(align - 1);
}

// Bytes [offset, offset + len) must lie inside an array of `size` bytes.
bool fitsIn(size_t offset, size_t len, size_t size) {
    size_t end;
    // A wrapped sum could look like a small, valid end, so overflow counts as not fitting. An
    // empty range at offset == size does fit.
    return !__builtin_add_overflow(offset, len, &end) && end <= size;
}

// A device tensor and a host tensor laid out like it: same tile count and
// lengths. The device tensor may hold more buffers than tiles (the owner of a
// workspace slot gets one per tile of its largest member); its tile t is
// buffer t.
Status checkHostTwin(const TiledTensor& device, const TiledTensor& host) {
    // The copies that follow dereference device.dev without another test, so its presence is
    // settled here.
    TZ_ENSURE(device.onDevice() && device.dev && !host.onDevice(), Error::InvalidArgument);
    TZ_ENSURE(host.numTiles() == device.numTiles() && device.tile_handles.size() >= device.numTiles(),
              Error::InvalidArgument);
    for (size_t t = 0; t < device.numTiles(); ++t) {
        // Offsets are not compared: each device tile starts at 0 of its own buffer, while the host
        // tile sits at the host tensor's own offset.
        TZ_ENSURE(host.tile_lens[t] == device.tile_lens[t], Error::InvalidArgument);
        // Bounds every later subspan of host.data, which does no range check itself.
        TZ_ENSURE(fitsIn(host.tile_offsets[t], host.tile_lens[t], host.data.size()), Error::InvalidArgument);
    }
    return ok();
}

}  // namespace

// ---------------------------------------------------------------------------
// Coordinate helpers

Result<size_t> mulAll(std::span<const size_t> xs) noexcept {
    // An empty product would come out as 1 and pass for a real size, so a list without extents is
    // refused.
    TZ_ENSURE(!xs.empty(), Error::InvalidArgument);
    size_t p = 1;
    for (size_t x : xs) p = TZ_TRY(checkedMul(p, x));
    return p;
}

// Inverts tileIndexFromCoords for row-major strides. With counts {2, 3} and strides {3, 1}, t = 5
// gives 5 / 3 % 2 = 1 and 5 / 1 % 3 = 2. t is not checked against the tile count: 6 wraps round to
// {0, 0}, so the caller must bound it.
Status decodeTileCoords(size_t t, std::span<const size_t> tile_strides, std::span<const size_t> tile_counts,
                        std::span<size_t> out) noexcept {
    TZ_ENSURE(tile_strides.size() == tile_counts.size() && out.size() == tile_counts.size(), Error::InvalidArgument);
    for (size_t i = 0; i < out.size(); ++i) {
        TZ_ENSURE(tile_strides[i] != 0 && tile_counts[i] != 0, Error::InvalidArgument);
        out[i] = (t / tile_strides[i]) % tile_counts[i];
    }
    return ok();
}

namespace {

// Extent along an axis of n of the tile at `coord` of tiles ts long.
inline Result<size_t> axisExtent(size_t n, size_t ts, size_t coord) noexcept {
    const size_t start = TZ_TRY(checkedMul(coord, ts));
    // Keeps the subtraction below from wrapping. For n = 10 and ts = 4, coord 2 starts at 8 and
    // leaves an extent of 2, while coord 3 would start at 12 and is refused.
    TZ_ENSURE(start < n, Error::InvalidArgument);
    return ts < n - start ? ts : n - start;
}

}  // namespace

// Entries of out are written as they are computed, so after a failure the leading ones may already
// have changed.
Status computeTileDimsND(std::span<const size_t> shape, std::span<const size_t> tile_shape,
                         std::span<const size_t> coords, std::span<size_t> out) noexcept {
    TZ_ENSURE(tile_shape.size() == shape.size() && coords.size() == shape.size() && out.size() == shape.size(),
              Error::InvalidArgument);
    for (size_t i = 0; i < shape.size(); ++i) out[i] = TZ_TRY(axisExtent(shape[i], tile_shape[i], coords[i]));
    return ok();
}

// Sums coordinate times stride with overflow checks: {1, 2} over strides {3, 1} gives 5. It knows
// no tile counts, so a coordinate beyond its axis is not caught here and may name another tile.
Result<size_t> tileIndexFromCoords(std::span<const size_t> coords, std::span<const size_t> tile_strides) noexcept {
    TZ_ENSURE(coords.size() == tile_strides.size(), Error::InvalidArgument);
    size_t idx = 0;
    for (size_t i = 0; i < coords.size(); ++i) idx = TZ_TRY(checkedAdd(idx, TZ_TRY(checkedMul(coords[i], tile_strides[i]))));
    return idx;
}

// ---------------------------------------------------------------------------
// Record lifecycle

TiledTensor::TiledTensor(TiledTensor&& o) noexcept { takeFrom(o); }

TiledTensor& TiledTensor::operator=(TiledTensor&& o) noexcept {
    // Without this test a self-assignment would free the storage and then take over the emptied
    // record.
    if (this != &o) {
        // takeFrom overwrites the fields without freeing anything, so what this record holds has
        // to go first.
        deinit();
        takeFrom(o);
    }
    return *this;
}

// The four spans point into this record's own storage vectors. They must be taken again whenever
// those vectors are assigned, as a moved vector's elements need not stay at the same address.
void TiledTensor::retakeViews() noexcept {
    shape = shape_storage.constSlice();
    tile_shape = tile_shape_storage.constSlice();
    tile_counts = tile_counts_storage.constSlice();
    tile_strides = tile_strides_storage.constSlice();
}

// Expects this record to own nothing, as in a fresh object or after deinit. Ownership of the
// table, host buffer and handles passes by copying their spans, so the source must be emptied
// afterwards or both would free them.
void TiledTensor::takeFrom(TiledTensor& o) noexcept {
    meta = o.meta;
    shape_storage = std::move(o.shape_storage);
    tile_shape_storage = std::move(o.tile_shape_storage);
    tile_counts_storage = std::move(o.tile_counts_storage);
    tile_strides_storage = std::move(o.tile_strides_storage);
    retakeViews();
    allocator = o.allocator;
    // Copying these spans is enough, unlike the shape views: they point into the meta allocation,
    // which stays where it is.
    tile_offsets = o.tile_offsets;
    tile_lens = o.tile_lens;
    uniform_len = o.uniform_len;
    uniform_pitch = o.uniform_pitch;
    data = o.data;
    tile_alignment = o.tile_alignment;
    tile_handles = o.tile_handles;
    dev = o.dev;
    backing_bytes = o.backing_bytes;
    backing_owner = o.backing_owner;
    program_refs = o.program_refs;
    holders = o.holders;
    release_unheld = o.release_unheld;
    device = o.device;
    dtype = o.dtype;
    rank = o.rank;
    quant_axis = o.quant_axis;
    owns_data = o.owns_data;
    workspace_owned = o.workspace_owned;

    // Leave `o` as an empty record that owns nothing.
    o.meta = {};
    o.shape = o.tile_shape = o.tile_counts = o.tile_strides = {};
    o.tile_offsets = o.tile_lens = {};
    o.uniform_len = o.uniform_pitch = 0;
    o.data = {};
    o.tile_handles = {};
    o.dev.reset();
    o.backing_bytes = 0;
    o.backing_owner.reset();
    o.program_refs = 0;
    o.holders = 0;
    o.release_unheld = false;
    o.device = kHostDevice;
    o.rank = 0;
    // True with an empty data span is the same resting state deinit leaves; nothing is freed for
    // it.
    o.owns_data = true;
    o.workspace_owned = false;
}

namespace {

// End of the last tile of a layout without walking its tiles. Along an axis
// whose extent is not a multiple of its tile, a tile is either whole
// (count − 1 of them) or the edge tile; every other axis has one tile length.
// So the tiles fall into 2^(such axes) kinds of equal length. Every tile but
// the last is padded to the alignment; the last is the edge tile of every
// axis.
Result<size_t> layoutEnd(DType dt, std::span<const size_t> shape, std::span<const size_t> tile_shape,
                         std::span<const size_t> counts, size_t alignment) noexcept {
    const size_t r = shape.size();
    // Also limits the loop over kinds to 2^16 rounds.
    size_t mixed[16];
    size_t m = 0, base_tiles = 1, base_elems = 1;
    for (size_t i = 0; i < r; ++i) {
        // The count is the extent divided by the tile length and rounded up, so the product is
        // below the extent and the subtraction cannot wrap.
        const size_t edge = shape[i] - (counts[i] - 1) * tile_shape[i];
        // An axis with a single tile has one length even if the tile is shorter than tile_shape,
        // so it goes into the base product with its edge extent.
        if (counts[i] > 1 && edge != tile_shape[i]) {
            TZ_ENSURE(m < 16, Error::InvalidArgument);
            mixed[m++] = i;
            continue;
        }
        base_tiles = TZ_TRY(checkedMul(base_tiles, counts[i]));
        base_elems = TZ_TRY(checkedMul(base_elems, edge));
    }
    size_t padded = 0, last_len = 0;
    // Each bit of kind picks the edge tile (1) or the whole tiles (0) of one mixed axis, so the
    // kinds cover every tile once.
    for (size_t kind = 0; kind < (size_t(1) << m); ++kind) {
        size_t tiles = base_tiles, elems = base_elems;
        for (size_t j = 0; j < m; ++j) {
            const size_t i = mixed[j];
            const bool edge = (kind >> j) & 1u;
            tiles = TZ_TRY(checkedMul(tiles, edge ? size_t(1) : counts[i] - 1));
            elems = TZ_TRY(checkedMul(elems, edge ? shape[i] - (counts[i] - 1) * tile_shape[i] : tile_shape[i]));
        }
        const size_t len = TZ_TRY(requiredBytesForElems(dt, elems));
        last_len = len;  // the last kind is the edge of every mixed axis
        padded = TZ_TRY(checkedAdd(padded, TZ_TRY(checkedMul(tiles, TZ_TRY(alignUp(len, alignment))))));
    }
    // Takes back the padding after the last tile. Five 4-byte elements in tiles of 2, aligned to
    // 64, give two tiles of 8 bytes and one of 4: padded is 128 + 64 = 192, and 192 - 64 + 4 =
    // 132. Walking the tiles gives offsets 0, 64 and 128 and the same end.
    return padded - TZ_TRY(alignUp(last_len, alignment)) + last_len;
}

}  // namespace

// Releases whatever the record held, then builds the geometry, the optional zeroed host buffer and
// the tile table. A failure at any step leaves an empty record, not the previous contents.
Status TiledTensor::init(Allocator& a, DType dt, std::span<const size_t> shape_in,
                         std::span<const size_t> tile_shape_in, InitOptions opts) noexcept {
    deinit();
    const size_t r = shape_in.size();
    TZ_ENSURE(r != 0 && tile_shape_in.size() == r, Error::InvalidArgument);
    // rank is stored in a uint8_t, and a larger value would be cut off silently.
    TZ_ENSURE(r <= UINT8_MAX, Error::InvalidArgument);
    // Offsets are rounded with a mask, which only works for a power of two.
    TZ_ENSURE(isPowerOfTwo(opts.tile_alignment), Error::InvalidArgument);

    // The vectors are built in locals first, so a failed allocation returns before any member has
    // been set.
    auto shape_v = SmallVec::initFromSlice(a, shape_in);
    if (!shape_v) return fail(shape_v.error());
    auto tile_shape_v = SmallVec::initFromSlice(a, tile_shape_in);
    if (!tile_shape_v) return fail(tile_shape_v.error());
    auto counts_v = SmallVec::initWithLen(a, r);
    if (!counts_v) return fail(counts_v.error());
    auto strides_v = SmallVec::initWithLen(a, r);
    if (!strides_v) return fail(strides_v.error());

    // Set before the build below, because deinit needs it to return partial allocations.
    allocator = &a;
    dtype = dt;
    rank = uint8_t(r);
    quant_axis = opts.quant_axis;
    tile_alignment = opts.tile_alignment;
    owns_data = true;
    device = kHostDevice;
    workspace_owned = false;
    dev.reset();
    backing_bytes = 0;
    backing_owner.reset();
    program_refs = 0;
    holders = 0;
    release_unheld = false;
    shape_storage = std::move(*shape_v);
    tile_shape_storage = std::move(*tile_shape_v);
    tile_counts_storage = std::move(*counts_v);
    tile_strides_storage = std::move(*strides_v);
    retakeViews();

    // Running the build in a lambda gives its many early returns one exit, where the cleanup
    // happens.
    auto built = [&]() -> Status {
        size_t* counts = tile_counts_storage.data();
        size_t* strides = tile_strides_storage.data();
        for (size_t i = 0; i < r; ++i) {
            TZ_ENSURE(shape[i] != 0 && tile_shape[i] != 0, Error::InvalidArgument);
            // Division rounded up: extent 10 in tiles of 4 gives 13 / 4 = 3 tiles. The checked add
            // refuses a tile length so large that the rounding would wrap.
            counts[i] = TZ_TRY(checkedAdd(shape[i], tile_shape[i] - 1)) / tile_shape[i];
        }
        size_t n = 1;
        // Runs from the last axis back, so the last varies fastest: counts {3, 2} give strides {2,
        // 1}, and n ends as the tile count, 6.
        for (size_t i = r; i-- > 0;) {
            strides[i] = n;
            n = TZ_TRY(checkedMul(n, counts[i]));
        }
        const DTypeInfo info = dtypeInfo(dt);
        if (info.is_quantized) {
            TZ_ENSURE(opts.quant_axis < r, Error::InvalidArgument);
            // Both the extent and the tile length must be whole blocks on this axis; then an edge
            // tile, being their remainder, is whole blocks too and no block is split between
            // tiles.
            TZ_ENSURE(shape[opts.quant_axis] % info.block_elems == 0 &&
                          tile_shape[opts.quant_axis] % info.block_elems == 0,
                      Error::InvalidArgument);
        }

        // The byte size is known from the geometry alone: a tensor too large
        // to hold is refused before a table proportional to its tile count
        // is built.
        const size_t data_end = TZ_TRY(layoutEnd(dt, shape, tile_shape, tile_counts, opts.tile_alignment));
        // Without data the record still has its full geometry and offsets, which can be applied to
        // a byte buffer passed in by the caller.
        if (opts.with_data) {
            uint8_t* d = a.allocZeroed<uint8_t>(data_end, kDataAlignment);
            TZ_ENSURE(d, Error::OutOfMemory);
            data = {d, data_end};
            backing_bytes = data_end;
            owns_data = true;
        }

        // One allocation holds both lists, n offsets followed by n lengths, so deinit has a single
        // block to free.
        const size_t meta_len = TZ_TRY(checkedMul(n, 2));
        size_t* m = a.alloc<size_t>(meta_len);
        TZ_ENSURE(m, Error::OutOfMemory);
        meta = {m, meta_len};
        tile_offsets = meta.subspan(0, n);
        tile_lens = meta.subspan(n, n);

        auto coords_v = SmallVec::initWithLen(a, r);
        if (!coords_v) return fail(coords_v.error());
        auto dims_v = SmallVec::initWithLen(a, r);
        if (!dims_v) return fail(dims_v.error());
        std::span<size_t> coords = coords_v->slice(), dims = dims_v->slice();
        size_t end = 0;
        bool uniform = true;
        for (size_t t = 0; t < n; ++t) {
            TZ_TRY(decodeTileCoords(t, tile_strides, tile_counts, coords));
            TZ_TRY(computeTileDimsND(shape, tile_shape, coords, dims));
            size_t elems = TZ_TRY(mulAll(dims));
            size_t bytes = TZ_TRY(requiredBytesForElems(dt, elems));
            // Only the start of a tile is aligned; end stays at the last real byte, so nothing is
            // added after the final tile.
            size_t off = TZ_TRY(alignUp(end, opts.tile_alignment));
            tile_offsets[t] = off;
            tile_lens[t] = bytes;
            uniform = uniform && bytes == tile_lens[0];
            end = TZ_TRY(checkedAdd(off, bytes));
        }
        // Equal lengths from offset 0 on: every offset is t × the first
        // tile's length rounded up to the alignment.
        if (uniform && n > 1) {
            // Tiles of 100 bytes aligned to 64 get length 100 and pitch 128, so tile 3 lies at
            // 384. The test for n > 1 guards the read of entry 1; otherwise the pitch stays 0,
            // which sends tileBytes to the lists.
            uniform_len = tile_lens[0];
            uniform_pitch = tile_offsets[1];
        }

        // The buffer was sized from the prediction, so the walk over the tiles must end at exactly
        // the same byte or the table would not match it.
        TZ_ENSURE(end == data_end, Error::InvalidArgument);
        return ok();
    }();
    if (!built) {
        deinit();
        return built;
    }
    return ok();
}

// Needs dev still set to give the buffers back, so callers must run it before they reset dev. The
// handle array itself came from the allocator and returns there.
void TiledTensor::freeHandles() noexcept {
    if (tile_handles.empty()) return;
    if (dev) {
        for (DeviceHandle h : tile_handles) dev->free(h);
    }
    if (allocator) allocator->free(tile_handles.data(), tile_handles.size());
    tile_handles = {};
}

// Drops the bytes but keeps shape, tile table and allocator, so the tensor can be given new
// storage without another init.
void TiledTensor::releaseData() noexcept {
    // Storage kept by a backing owner is not this record's to release, and the call changes
    // nothing.
    if (backing_owner) return;
    freeHandles();
    dev.reset();
    device = kHostDevice;
    // The size and alignment passed here must match the allocation, which is why data has to span
    // the whole buffer.
    if (!data.empty() && owns_data && allocator) allocator->free(data.data(), data.size(), kDataAlignment);
    data = {};
    backing_bytes = 0;
}

// Unlike releaseData this also drops the geometry and the reference to a backing owner. The
// allocator pointer remains. Handles, table and data are emptied once freed, so a later call does
// not free them twice.
void TiledTensor::deinit() noexcept {
    freeHandles();
    dev.reset();
    device = kHostDevice;
    if (!meta.empty() && allocator) allocator->free(meta.data(), meta.size());
    meta = {};
    tile_offsets = tile_lens = {};
    uniform_len = uniform_pitch = 0;
    if (!data.empty() && owns_data && allocator) allocator->free(data.data(), data.size(), kDataAlignment);
    data = {};
    owns_data = true;
    backing_bytes = 0;
    backing_owner.reset();
    shape_storage.deinit();
    tile_shape_storage.deinit();
    tile_counts_storage.deinit();
    tile_strides_storage.deinit();
    shape = tile_shape = tile_counts = tile_strides = {};
    rank = 0;
}

// ---------------------------------------------------------------------------
// Storage helpers

Status TiledTensor::reserveHostBacking(size_t n, bool fault_in) noexcept {
    TZ_ENSURE(!backing_owner && !onDevice() && allocator, Error::InvalidArgument);
    // Grows but never shrinks. When a new buffer is taken, the old bytes are not copied into it.
    if (data.size() < n) {
        // Take the new buffer before letting go of the old one, so a refusal
        // leaves the tensor with its contents.
        uint8_t* d = static_cast<uint8_t*>(fault_in ? allocator->rawAllocZeroed(n, kDataAlignment)
                                                    : allocator->rawAllocZeroedLazy(n, kDataAlignment));
        TZ_ENSURE(d, Error::OutOfMemory);
        // A borrowed buffer is merely let go, since its memory belongs to someone else.
        if (!data.empty() && owns_data) allocator->free(data.data(), data.size(), kDataAlignment);
        data = {d, n};
        owns_data = true;
    }
    // Records the real buffer length, which may exceed n when the existing one was already large
    // enough.
    backing_bytes = data.size();
    return ok();
}

// Gives each tile its own device buffer and fills it from the host bytes. The host storage is
// released after the last copy has succeeded, so any failure leaves the tensor on the host with
// its data.
Status TiledTensor::moveTilesToDevice(DeviceRef target, const DeviceMemory& device_mem) noexcept {
    TZ_ENSURE(isDeviceRef(target) && !backing_owner && !onDevice() && !data.empty() && allocator,
              Error::InvalidArgument);
    const size_t n = numTiles();
    // Checked for all tiles before anything is allocated, so the subspans in the copy loop stay
    // within data.
    for (size_t t = 0; t < n; ++t) TZ_ENSURE(fitsIn(tile_offsets[t], tile_lens[t], data.size()), Error::InvalidArgument);
    DeviceHandle* handles = allocator->alloc<DeviceHandle>(n);
    TZ_ENSURE(handles, Error::OutOfMemory);
    // made is the number of handles to free: t when the allocation for tile t failed, t + 1 once
    // that tile has its buffer.
    auto undo = [&](size_t made, Error e) {
        for (size_t i = 0; i < made; ++i) device_mem.free(handles[i]);
        allocator->free(handles, n);
        return fail(e);
    };
    size_t total = 0;
    for (size_t t = 0; t < n; ++t) {
        auto h = device_mem.alloc(tile_lens[t], kDataAlignment);
        if (!h) return undo(t, Error::OutOfMemory);
        handles[t] = *h;
        if (!device_mem.copyH2D(*h, 0, data.subspan(tile_offsets[t], tile_lens[t]))) return undo(t + 1, Error::InvalidArgument);
        auto sum = checkedAdd(total, tile_lens[t]);
        if (!sum) return undo(t + 1, Error::InvalidArgument);
        total = *sum;
    }
    // Must precede the assignments below, because it resets the device, the handles and the byte
    // count.
    releaseData();
    device = target;
    tile_handles = {handles, n};
    dev = device_mem;
    // Refers to the host span, which is now empty; the device buffers are freed through the
    // handles whatever this flag says.
    owns_data = false;
    // The sum of the tile lengths, without the alignment gaps of the host layout.
    backing_bytes = total;
    return ok();
}

// Allocates one buffer per capacity and copies nothing into them. The number of capacities is not
// compared with numTiles, so a tensor can hold more buffers than it has tiles.
Status TiledTensor::allocDeviceTiles(DeviceRef target, const DeviceMemory& device_mem,
                                     std::span<const size_t> capacities) noexcept {
    TZ_ENSURE(isDeviceRef(target) && !backing_owner && allocator, Error::InvalidArgument);
    size_t total = 0;
    // Summed before the old storage goes, so an overflowing request is refused with the tensor
    // unchanged.
    for (size_t c : capacities) total = TZ_TRY(checkedAdd(total, c));
    // From here on the old contents are gone: if an allocation below fails, the tensor keeps its
    // geometry but has no storage.
    releaseData();
    const size_t n = capacities.size();
    DeviceHandle* handles = allocator->alloc<DeviceHandle>(n);
    TZ_ENSURE(handles, Error::OutOfMemory);
    for (size_t t = 0; t < n; ++t) {
        auto h = device_mem.alloc(capacities[t], kDataAlignment);
        if (!h) {
            for (size_t i = 0; i < t; ++i) device_mem.free(handles[i]);
            allocator->free(handles, n);
            return fail(Error::OutOfMemory);
        }
        handles[t] = *h;
    }
    device = target;
    tile_handles = {handles, n};
    dev = device_mem;
    owns_data = false;
    backing_bytes = total;
    return ok();
}

Status TiledTensor::copyTilesToHost(TiledTensor& host) const noexcept {
    // Establishes what the loop takes for granted: dev is set, a handle exists for each tile and
    // each host range is in bounds.
    TZ_TRY(checkHostTwin(*this, host));
    for (size_t t = 0; t < numTiles(); ++t) {
        // A failure partway leaves the earlier tiles already overwritten in host.
        if (!dev->copyD2H(host.data.subspan(host.tile_offsets[t], host.tile_lens[t]), tile_handles[t], 0))
            return fail(Error::InvalidArgument);
    }
    return ok();
}

// Mirror of copyTilesToHost with the same twin check. The device buffers must already exist; a
// failed copy leaves the earlier tiles updated.
Status TiledTensor::copyTilesFromHost(const TiledTensor& host) noexcept {
    TZ_TRY(checkHostTwin(*this, host));
    for (size_t t = 0; t < numTiles(); ++t) {
        if (!dev->copyH2D(tile_handles[t], 0, host.data.subspan(host.tile_offsets[t], host.tile_lens[t])))
            return fail(Error::InvalidArgument);
    }
    return ok();
}

// ---------------------------------------------------------------------------
// Geometry and lending

Result<size_t> TiledTensor::tileIndex(size_t row_tile, size_t col_tile) const noexcept {
    if (rank == 1 && tile_counts.size() == 1) {
        // A vector is treated as a single column of tiles, so any other column is an error.
        TZ_ENSURE(col_tile == 0 && row_tile < tile_counts[0], Error::InvalidArgument);
        return checkedMul(row_tile, tile_strides[0]);
    }
    if (rank == 2 && tile_counts.size() == 2) {
        // Without the range check, column 3 of a grid three tiles wide would quietly give the
        // first tile of the next row.
        TZ_ENSURE(row_tile < tile_counts[0] && col_tile < tile_counts[1], Error::InvalidArgument);
        size_t a = TZ_TRY(checkedMul(row_tile, tile_strides[0]));
        size_t b = TZ_TRY(checkedMul(col_tile, tile_strides[1]));
        return checkedAdd(a, b);
    }
    // Higher ranks have no row and column form and are reached by linear tile index instead.
    return fail(Error::InvalidArgument);
}

Result<TileDims> TiledTensor::tileDims(size_t row_tile, size_t col_tile) const noexcept {
    TZ_ENSURE((rank == 1 || rank == 2) && shape.size() == rank && tile_shape.size() == rank, Error::InvalidArgument);
    size_t coords[2] = {row_tile, col_tile};
    // The 1 stands for rank 1, where the second entry is not computed and the tile reads as rows
    // by one column.
    size_t dims[2] = {0, 1};
    TZ_ENSURE(rank == 2 || col_tile == 0, Error::InvalidArgument);
    // Both spans are cut to the rank so that their lengths match shape.
    TZ_TRY(computeTileDimsND(shape, tile_shape, std::span<const size_t>(coords, rank), std::span<size_t>(dims, rank)));
    return TileDims{dims[0], dims[1]};
}

namespace {

// Row-major byte strides over `dims` into kMaxTileRank entries, 0 beyond
// the rank (and all 0 for a quantized type: the consumer walks the blocks
// itself).
void fillStrides(const TiledTensor& t, const size_t* dims, int64_t* strides) {
    // All entries first: a fixed count is a few wide stores, a count known
    // only at run time a string instruction slow to start.
    for (size_t i = 0; i < kMaxTileRank; ++i) strides[i] = 0;
    const DTypeInfo info = dtypeInfo(t.dtype);
    // Bounded by the tile's byte length, which init checked for overflow.
    int64_t s = info.is_quantized ? 0 : int64_t(info.block_bytes);
    // Dims {3, 4} of a 4-byte type give strides {16, 4}. For a quantized type s starts at 0 and
    // every product keeps it there.
    for (size_t i = t.rank; i-- > 0;) {
        strides[i] = s;
        s *= int64_t(dims[i]);
    }
}

// Extents and row-major byte strides of a view.
template <class View>
void fillLayout(View& v, const TiledTensor& t, const size_t* dims) {
    // Leaves the view's bytes alone: cutView sets them itself, and tileLayoutLinear wants the
    // layout without them.
    v.dtype = t.dtype;
    v.rank = t.rank;
    for (size_t i = 0; i < t.rank; ++i) v.shape_mem[i] = dims[i];
    fillStrides(t, dims, v.strides_mem);
}

// Extents of tile idx. Along an axis the tiles divide evenly every tile is
// full, so its extent needs no coordinate: a weight's tiles are found
// without a division.
Status linearDims(const TiledTensor& t, size_t idx, size_t* dims) {
    const size_t r = t.rank;
    // The rank bound protects dims, which callers size at kMaxTileRank entries.
    TZ_ENSURE(idx < t.numTiles() && r <= kMaxTileRank && r != 0, Error::InvalidArgument);
    TZ_ENSURE(t.shape.size() == r && t.tile_shape.size() == r && t.tile_counts.size() == r &&
                  t.tile_strides.size() == r,
              Error::InvalidArgument);
    for (size_t i = 0; i < r; ++i) {
        const size_t n = t.shape[i], ts = t.tile_shape[i], count = t.tile_counts[i];
        size_t whole;
        // Extent 8 in tiles of 4 has 2 × 4 = 8 and takes this path. Extent 10 has 3 × 4 = 12, so
        // the coordinate is needed: on the last axis idx 5 gives 5 % 3 = 2 and an extent of 2.
        if (!__builtin_mul_overflow(count, ts, &whole) && whole == n && n != 0) {
            dims[i] = ts;
            continue;
        }
        TZ_ENSURE(t.tile_strides[i] != 0 && count != 0, Error::InvalidArgument);
        dims[i] = TZ_TRY(axisExtent(n, ts, (idx / t.tile_strides[i]) % count));
    }
    return ok();
}

// Tile idx's bytes cut from `bytes` (idx < numTiles). An evenly tiled
// tensor's tile lies at idx × its pitch: no entry of the offset and length
// lists is read.
template <class Bytes>
Result<Bytes> tileBytes(const TiledTensor& t, Bytes bytes, size_t idx) {
    // idx < numTiles: the product stays below the end init summed.
    const size_t off = t.uniform_pitch ? idx * t.uniform_pitch : t.tile_offsets[idx];
    // Must test the same field as the offset above, so that both values come from the same source.
    const size_t len = t.uniform_pitch ? t.uniform_len : t.tile_lens[idx];
    // bytes may be a buffer other than the tensor's own data, so its size is checked on each call.
    TZ_ENSURE(fitsIn(off, len, bytes.size()), Error::InvalidArgument);
    return bytes.subspan(off, len);
}

// Used by the row and column lookups, which have already worked out the extents. idx must be below
// numTiles, as tileBytes does not check it.
template <class View, class Bytes>
Result<View> cutView(const TiledTensor& t, Bytes bytes, size_t idx, const size_t* dims) {
    View v;
    v.bytes = TZ_TRY(tileBytes(t, bytes, idx));
    fillLayout(v, t, dims);
    return v;
}

template <class Bytes>
Status lendFrom(const TiledTensor& t, Bytes bytes, size_t idx, Bytes& out, size_t* shape, int64_t* strides) {
    // The extents go straight into `shape`: read back from a copy wider
    // than they were written, they would wait on the stores.
    for (size_t i = 0; i < kMaxTileRank; ++i) shape[i] = 0;
    // Has to come before tileBytes, because this is where idx is checked against the tile count.
    TZ_TRY(linearDims(t, idx, shape));
    // If this fails, shape has been filled already but out and strides are untouched.
    out = TZ_TRY(tileBytes(t, bytes, idx));
    fillStrides(t, shape, strides);
    return ok();
}

// Hands the view's own arrays to lendFrom, so extents and strides are written once, in place.
template <class View, class Bytes>
Result<View> lendView(const TiledTensor& t, Bytes bytes, size_t idx) {
    View v;
    TZ_TRY(lendFrom(t, bytes, idx, v.bytes, v.shape_mem, v.strides_mem));
    v.dtype = t.dtype;
    v.rank = t.rank;
    return v;
}

}  // namespace

// The range is cut from the bytes passed in, not from data, so the same geometry can serve a
// buffer held elsewhere. shape and strides must each have room for kMaxTileRank entries.
Status TiledTensor::lendLinear(std::span<const uint8_t> bytes, size_t t, std::span<const uint8_t>& out, size_t* shape,
                               int64_t* strides) const noexcept {
    return lendFrom(*this, bytes, t, out, shape, strides);
}

// Same path as the const overload; the method is const because it changes the caller's bytes at
// most, not the record.
Status TiledTensor::lendLinear(std::span<uint8_t> bytes, size_t t, std::span<uint8_t>& out, size_t* shape,
                               int64_t* strides) const noexcept {
    return lendFrom(*this, bytes, t, out, shape, strides);
}

// Works for any rank up to kMaxTileRank, while the row and column forms stop at 2.
Result<TileViewConst> TiledTensor::acquireTileConstLinearFrom(std::span<const uint8_t> bytes, size_t t) const noexcept {
    return lendView<TileViewConst>(*this, bytes, t);
}

Result<TileViewMut> TiledTensor::acquireTileMutLinearFrom(std::span<uint8_t> bytes, size_t t) const noexcept {
    return lendView<TileViewMut>(*this, bytes, t);
}

Result<TileViewConst> TiledTensor::acquireTileConstFrom(std::span<const uint8_t> bytes, size_t row_tile,
                                                        size_t col_tile) const noexcept {
    TZ_ENSURE(rank == 1 || rank == 2, Error::InvalidArgument);
    // Range-checks both coordinates, which gives cutView the valid index it relies on.
    size_t idx = TZ_TRY(tileIndex(row_tile, col_tile));
    TileDims d = TZ_TRY(tileDims(row_tile, col_tile));
    size_t dims[2] = {d.rows, d.cols};
    return cutView<TileViewConst>(*this, bytes, idx, dims);
}

// Writable counterpart of acquireTileConstFrom, with the same rank limit and checks.
Result<TileViewMut> TiledTensor::acquireTileMutFrom(std::span<uint8_t> bytes, size_t row_tile,
                                                    size_t col_tile) const noexcept {
    TZ_ENSURE(rank == 1 || rank == 2, Error::InvalidArgument);
    size_t idx = TZ_TRY(tileIndex(row_tile, col_tile));
    TileDims d = TZ_TRY(tileDims(row_tile, col_tile));
    size_t dims[2] = {d.rows, d.cols};
    return cutView<TileViewMut>(*this, bytes, idx, dims);
}

// Needs no host bytes, so it also describes a tile whose contents are on a device. The bytes of
// the returned view are not set.
Result<TileViewConst> TiledTensor::tileLayoutLinear(size_t t) const noexcept {
    size_t dims[kMaxTileRank];
    TZ_TRY(linearDims(*this, t, dims));
    TileViewConst v;
    fillLayout(v, *this, dims);
    return v;
}

// Counts elements without the alignment gaps, so it can be less than the tiled size: five 4-byte
// elements are 20 bytes packed but end at 132 in tiles of 2 aligned to 64. A record without a
// shape fails in mulAll.
Result<size_t> TiledTensor::packedByteLen() const noexcept {
    size_t elems = TZ_TRY(mulAll(shape));
    return requiredBytesForElems(dtype, elems);
}

}  // namespace tazu
