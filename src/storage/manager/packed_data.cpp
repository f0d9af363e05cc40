// Packed reads and writes, copies and zeroing of a manager's tensors, wherever
// their storage lives.
#include <cstring>

#include "core/utils.h"
#include "storage/manager/internal.h"
#include "storage/storage_manager.h"

namespace tazu {

using manager_detail::ScratchBytes;

namespace {

// Picks between the scalar and quantized readers and writers in the helpers below; a tensor's
// packed form depends on its dtype alone, not on where it lives.
bool isQuant(DType t) { return dtypeInfo(t).is_quantized; }

// A host tensor laid out like `t` (same geometry and alignment), to stage a
// device tensor's tiles through.
Status initHostTwin(Allocator& a, const TiledTensor& t, TiledTensor& out) {
    // Alignment and quantization axis are passed along with the shapes because tiles are copied
    // one for one between the twin and the device; a different tile length or offset would
    // misplace bytes.
    return out.init(a, t.dtype, t.shape, t.tile_shape, {t.tile_alignment, t.quant_axis});
}

// Reads host storage directly, so a device tensor has to be staged first, as gatherPacked does.
Status readHostPacked(const TiledTensor& t, std::span<uint8_t> out) {
    return isQuant(t.dtype) ? t.readToPackedQuant(out) : t.readToPackedScalar(out);
}

}  // namespace

Status StorageManager::reserveHostBacking(uint32_t id, size_t n, bool fault_in) noexcept {
    TiledTensor* t = TZ_TRY(getMut(id));
    return t->reserveHostBacking(n, fault_in);
}

// Gives a tensor without storage its host backing, writes through `write`
// and refreshes the views derived from it.
template <class Write>
Status StorageManager::writeHostPacked(uint32_t id, Write&& write) noexcept {
    // For an alias the bytes belong to its owner, so the test for existing storage looks at the
    // backing record and not at the tensor's own.
    TiledTensor* t = TZ_TRY(getMut(id));
    const TiledTensor* b = TZ_TRY(backingConst(id));
    if (!tensorHasBacking(*b)) TZ_TRY(reserveHostBacking(id, TZ_TRY(tensorLogicalBackingBytes(*t))));
    // Storage has to exist before the callback runs. A failed write returns here, before any
    // derived tensor is rebuilt from half-written contents.
    TZ_TRY(write(*t));
    return refreshDerivedFrom(id);
}

Status StorageManager::writeFromPackedScalar(uint32_t id, std::span<const uint8_t> packed) noexcept {
    return writeHostPacked(id, [&](TiledTensor& t) { return t.writeFromPackedScalar(packed); });
}

Status StorageManager::writeFromPackedQuant(uint32_t id, std::span<const uint8_t> packed) noexcept {
    return writeHostPacked(id, [&](TiledTensor& t) { return t.writeFromPackedQuant(packed); });
}

// Storage that already exists is not replaced, so rows outside the given range keep their
// contents.
Status StorageManager::writePackedRows(uint32_t id, size_t first_row, std::span<const uint8_t> rows) noexcept {
    return writeHostPacked(id, [&](TiledTensor& t) { return t.writePackedRows(first_row, rows); });
}

Status StorageManager::readToPackedScalar(uint32_t id, std::span<uint8_t> out) const noexcept {
    return TZ_TRY(getConst(id))->readToPackedScalar(out);
}

Status StorageManager::readToPackedQuant(uint32_t id, std::span<uint8_t> out) const noexcept {
    return TZ_TRY(getConst(id))->readToPackedQuant(out);
}

// Takes a record instead of an id, so it also serves callers holding a tensor pointer, such as
// moveTensor. The tensor itself stays where it is; only the temporary twin receives its tiles.
Status StorageManager::gatherPacked(const TiledTensor& t, std::span<uint8_t> out) const noexcept {
    if (!t.onDevice()) return readHostPacked(t, out);
    TZ_ENSURE(t.dev.has_value(), Error::InvalidArgument);
    TiledTensor staging;
    TZ_TRY(initHostTwin(*allocator, t, staging));
    TZ_TRY(t.copyTilesToHost(staging));
    return readHostPacked(staging, out);
}

Status StorageManager::scatterPacked(TiledTensor& t, std::span<const uint8_t> packed) noexcept {
    return isQuant(t.dtype) ? t.writeFromPackedQuant(packed) : t.writeFromPackedScalar(packed);
}

// The packed bytes are tiled on the host first and then copied into the tensor's existing device
// buffers, so its placement and handles stay as they are.
Status StorageManager::scatterPackedResident(TiledTensor& t, std::span<const uint8_t> packed) noexcept {
    if (!t.onDevice()) return scatterPacked(t, packed);
    TZ_ENSURE(t.dev.has_value(), Error::InvalidArgument);
    TiledTensor staging;
    TZ_TRY(initHostTwin(*allocator, t, staging));
    TZ_TRY(scatterPacked(staging, packed));
    return t.copyTilesFromHost(staging);
}

// Unlike writeHostPacked, this neither reserves storage nor refreshes derived tensors itself.
Status StorageManager::writePackedAtPlacement(uint32_t id, std::span<const uint8_t> packed) noexcept {
    return scatterPackedResident(*TZ_TRY(getMut(id)), packed);
}

// Tile shapes and devices may differ, since the data passes through the packed form: a [4, 8]
// tensor in one host tile can fill a [4, 8] tensor cut into [2, 8] tiles on a device.
Status StorageManager::copyTensorData(uint32_t dst, uint32_t src) noexcept {
    TiledTensor* d = TZ_TRY(getMut(dst));
    const TiledTensor* s = TZ_TRY(getConst(src));
    TZ_ENSURE(d->dtype == s->dtype && d->rank == s->rank && d->shape.size() == s->shape.size(),
              Error::InvalidArgument);
    for (size_t i = 0; i < s->shape.size(); ++i) TZ_ENSURE(d->shape[i] == s->shape[i], Error::InvalidArgument);
    // Equal dtype and shape make this length right for both sides.
    const size_t n = TZ_TRY(s->packedByteLen());
    ScratchBytes buf(*allocator);
    TZ_TRY(buf.allocZeroed(n));
    TZ_TRY(gatherPacked(*s, buf.span()));
    return scatterPackedResident(*d, buf.cspan());
}

Result<uint32_t> StorageManager::copyHostTensor(uint32_t src) noexcept {
    const TiledTensor* s = TZ_TRY(getConst(src));
    // The direct copy below reads the source's own host bytes, which an alias or a device tensor
    // does not hold.
    TZ_ENSURE(!s->onDevice() && !s->backing_owner && tensorHasBacking(*s), Error::InvalidArgument);
    const size_t n = TZ_TRY(tensorLogicalBackingBytes(*s));
    const uint32_t id =
        TZ_TRY(createTiledTensor(s->dtype, s->shape, s->tile_shape, {s->tile_alignment, s->quant_axis}));
    const TiledTensor& d = *tensors[id];
    const bool same_tiles = d.meta.size() == s->meta.size() &&
                            (d.meta.empty() || memcmp(d.meta.data(), s->meta.data(), d.meta.size_bytes()) == 0);
    // Same geometry and alignment give the same tile offsets: one copy of
    // the bytes, else through the packed form.
    Status st = ok();
    // Both buffers must cover n before the raw copy. With n = 1024 and 4096 bytes reserved in the
    // source, only the first 1024 are copied.
    if (same_tiles && n <= d.data.size() && n <= s->data.size())
        memcpy(d.data.data(), s->data.data(), n);
    else
        st = copyTensorData(id, src);
    // The caller never learns the new id on failure, so the tensor is dropped here or its slot
    // would stay taken.
    if (!st) {
        dropTensor(id);
        return fail(st.error());
    }
    markWritten(id);
    return id;
}

Status StorageManager::zeroTensorData(uint32_t id) noexcept {
    TiledTensor* t = TZ_TRY(getMut(id));
    if (!t->onDevice()) {
        if (!t->data.empty()) std::memset(t->data.data(), 0, t->data.size());
        return ok();
    }
    TZ_ENSURE(t->dev.has_value(), Error::InvalidArgument);
    // Each of the tensor's tiles has its buffer; a workspace owner may hold
    // more buffers than tiles, and those extra ones are no tile of this tensor.
    TZ_ENSURE(t->tile_handles.size() >= t->numTiles(), Error::InvalidArgument);
    const DeviceMemory dev = *t->dev;
    // Only the tile's length is cleared, not the whole capacity of its buffer. zeroDeviceRange
    // uploads zeros in chunks of at most 4 MiB, so a 10 MiB tile takes 4, 4 and 2. An error midway
    // leaves the earlier tiles already zeroed.
    for (size_t i = 0; i < t->numTiles(); ++i)
        TZ_TRY(grow::zeroDeviceRange(*this, dev, t->tile_handles[i], 0, t->tile_lens[i]));
    return ok();
}

}  // namespace tazu
