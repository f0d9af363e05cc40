// Growth of a tensor along axis 1 (the token axis of a sequence cache), on the
// host and on a device, keeping contents and zeroing new rows; re-layout of a
// rolling cache whose ring grows; zeroing of device buffers.
#include <cstring>

#include "core/utils.h"
#include "core/small_vec.h"
#include "storage/manager/internal.h"
#include "storage/storage_manager.h"

namespace tazu {

using manager_detail::ScratchBytes;

namespace {

constexpr size_t kZeroChunkBytes = size_t(4) << 20;

// Product of shape[from ..] times the element size: the bytes of one step
// along axis from − 1.
Result<size_t> trailingBytes(const TiledTensor& t, size_t from) {
    size_t n = dtypeInfo(t.dtype).block_bytes;
    for (size_t i = from; i < t.shape.size(); ++i) n = TZ_TRY(checkedMul(n, t.shape[i]));
    return n;
}

// A single-tile device tensor grows on the device: one new buffer, zeroed,
// and one device-to-device copy per batch row. Returns false (without error)
// when the layout does not allow it.
Result<bool> growOnDevice(StorageManager& mgr, TiledTensor& t, size_t m) {
    const DTypeInfo info = dtypeInfo(t.dtype);
    if (info.is_quantized || t.numTiles() != 1 || t.tile_handles.size() != 1) return false;
    for (size_t i = 0; i < t.shape.size(); ++i)
        if (t.tile_shape[i] != t.shape[i]) return false;
    const size_t trailing = TZ_TRY(trailingBytes(t, 2));
    const size_t old_run = TZ_TRY(checkedMul(t.shape[1], trailing));
    const size_t new_run = TZ_TRY(checkedMul(m, trailing));
    if (old_run % 4 != 0 || new_run % 4 != 0) return false;

    SmallVec new_shape = TZ_TRY(SmallVec::initFromSlice(*mgr.allocator, t.shape));
    new_shape[1] = m;
    // Geometry only: a host buffer the size of the grown cache is never needed.
    TiledTensor staging;
    TZ_TRY(staging.init(*mgr.allocator, t.dtype, new_shape.constSlice(), new_shape.constSlice(),
                        {t.tile_alignment, 0, false}));
    const size_t total = staging.tile_lens[0];

    const DeviceMemory dev = *t.dev;
    auto h = dev.alloc(total, 64);
    if (!h) return fail(Error::OutOfMemory);
    auto undo = [&](Error e) {
        dev.free(*h);
        return fail(e);
    };
    if (Status s = grow::zeroDeviceRange(mgr, dev, *h, 0, total); !s) return undo(s.error());
    const DeviceHandle old = t.tile_handles[0];
    for (size_t b = 0; b < t.shape[0]; ++b) {
        // b < shape[0], so these offsets lie inside buffers whose sizes were checked.
        if (!dev.copyD2D(*h, b * new_run, old, b * old_run, old_run)) return undo(Error::InvalidArgument);
    }
    DeviceHandle* handles = mgr.allocator->alloc<DeviceHandle>(1);
    if (!handles) return undo(Error::OutOfMemory);
    handles[0] = *h;
    staging.device = t.device;
    staging.tile_handles = {handles, 1};
    staging.dev = dev;
    staging.owns_data = false;
    staging.backing_bytes = total;
    manager_detail::replaceRecord(t, std::move(staging));
    return true;
}

}  // namespace

Status growAxisPreserveScalar(TiledTensor& t, size_t axis, size_t n) noexcept {
    TZ_ENSURE(t.rank >= 2 && t.shape.size() == t.rank && axis < t.rank, Error::InvalidArgument);
    TZ_ENSURE(!dtypeInfo(t.dtype).is_quantized && !t.onDevice() && t.allocator, Error::InvalidArgument);
    const size_t old = t.shape[axis];
    TZ_ENSURE(n >= old, Error::InvalidArgument);
    if (n == old) return ok();
    Allocator& a = *t.allocator;

    const size_t old_len = TZ_TRY(t.packedByteLen());
    ScratchBytes src(a);
    TZ_TRY(src.allocZeroed(old_len));
    TZ_TRY(t.readToPackedScalar(src.span()));

    SmallVec shape = TZ_TRY(SmallVec::initFromSlice(a, t.shape));
    SmallVec tiles = TZ_TRY(SmallVec::initFromSlice(a, t.tile_shape));
    shape[axis] = n;
    if (tiles[axis] < n) tiles[axis] = n;
    size_t elems = TZ_TRY(elemCount(shape.constSlice()));
    const size_t new_len = TZ_TRY(requiredBytesForElems(t.dtype, elems));
    ScratchBytes dst(a);
    TZ_TRY(dst.allocZeroed(new_len));

    // Every element keeps its coordinates: each run over the axes from `axis`
    // on moves as a whole, into a longer run.
    const size_t inner = TZ_TRY(trailingBytes(t, axis + 1));
    const size_t old_run = TZ_TRY(checkedMul(old, inner));
    const size_t new_run = TZ_TRY(checkedMul(n, inner));
    const size_t outer = old_run ? old_len / old_run : 0;
    for (size_t o = 0; o < outer; ++o) std::memcpy(dst.data() + o * new_run, src.data() + o * old_run, old_run);

    TiledTensor fresh;
    TZ_TRY(fresh.init(a, t.dtype, shape.constSlice(), tiles.constSlice(), {t.tile_alignment, 0}));
    TZ_TRY(fresh.writeFromPackedScalar(dst.cspan()));
    manager_detail::replaceRecord(t, std::move(fresh));
    return ok();
}

Status grow::zeroDeviceRange(StorageManager& mgr, const DeviceMemory& dev, DeviceHandle handle, size_t offset,
                             size_t n) noexcept {
    if (n == 0) return ok();
    TZ_TRY(checkedAdd(offset, n));
    const size_t chunk = n < kZeroChunkBytes ? n : kZeroChunkBytes;
    ScratchBytes zeros(*mgr.allocator);
    TZ_TRY(zeros.allocZeroed(chunk));
    for (size_t done = 0; done < n;) {
        const size_t k = chunk < n - done ? chunk : n - done;
        TZ_ENSURE(dev.copyH2D(handle, offset + done, zeros.cspan().subspan(0, k)).has_value(), Error::InvalidArgument);
        done += k;
    }
    return ok();
}

Status grow::ensureTensorAxisCapacity(StorageManager& mgr, uint32_t id, size_t axis, size_t m) noexcept {
    TiledTensor* t = TZ_TRY(mgr.getMut(id));
    TZ_ENSURE(t->rank >= 2 && t->shape.size() == t->rank && axis < t->rank, Error::InvalidArgument);
    if (t->shape[axis] >= m) return ok();
    if (!t->onDevice()) return growAxisPreserveScalar(*t, axis, m);

    TZ_ENSURE(t->dev.has_value(), Error::InvalidArgument);
    if (axis == 1 && TZ_TRY(growOnDevice(mgr, *t, m))) return ok();

    // Any other layout goes through host memory as one tile. The grown tensor
    // is built and uploaded beside the old one, which is replaced only once
    // the upload has succeeded: a failure leaves it where and as it was.
    TiledTensor grown;
    TZ_TRY(grown.init(*mgr.allocator, t->dtype, t->shape, t->shape, {t->tile_alignment, t->quant_axis}));
    {
        ScratchBytes packed(*mgr.allocator);
        TZ_TRY(packed.allocZeroed(TZ_TRY(t->packedByteLen())));
        TZ_TRY(mgr.gatherPacked(*t, packed.span()));
        TZ_TRY(StorageManager::scatterPacked(grown, packed.cspan()));
    }
    TZ_TRY(growAxisPreserveScalar(grown, axis, m));
    TZ_TRY(grown.moveTilesToDevice(t->device, *t->dev));
    manager_detail::replaceRecord(*t, std::move(grown));
    return ok();
}

Status StorageManager::ensureTensorAxisCapacity(uint32_t id, size_t m) noexcept {
    return grow::ensureTensorAxisCapacity(*this, id, 1, m);
}

Result<size_t> StorageManager::growTarget(size_t c, size_t numerator, size_t denominator) noexcept {
    TZ_ENSURE(c != 0 && numerator != 0 && denominator != 0, Error::InvalidArgument);
    const size_t next = TZ_TRY(checkedAdd(TZ_TRY(checkedMul(c, numerator)), denominator - 1)) / denominator;
    if (next > c) return next;
    return checkedAdd(c, 1);
}

Status StorageManager::ensureRollingCacheCapacity(uint32_t id, size_t m, size_t h,
                                                  std::span<const size_t> ends) noexcept {
    const TiledTensor* t = TZ_TRY(getConst(id));
    // The ring is [batch, ring, heads, head size]; other ranks have no such rows.
    TZ_ENSURE(t->rank == 4 && t->shape.size() == 4, Error::InvalidArgument);
    TZ_ENSURE(!dtypeInfo(t->dtype).is_quantized && ends.size() == t->shape[0], Error::InvalidArgument);
    const size_t old = t->shape[1];
    if (old >= m) return ok();

    ScratchBytes before(*allocator);
    TZ_TRY(before.allocZeroed(TZ_TRY(t->packedByteLen())));
    TZ_TRY(readPackedAtPlacement(id, before.span()));
    // The new ring's buffer is taken before the tensor grows: a grown tensor
    // still in the old ring's layout would keep its positions in the wrong
    // rows, and a retry would find nothing left to grow.
    const size_t row = TZ_TRY(trailingBytes(*t, 2));
    ScratchBytes after(*allocator);
    TZ_TRY(after.allocZeroed(TZ_TRY(checkedMul(TZ_TRY(checkedMul(t->shape[0], m)), row))));

    TZ_TRY(ensureTensorAxisCapacity(id, m));
    t = tensors[id];
    const size_t grown = t->shape[1];
    TZ_ENSURE(after.size() == TZ_TRY(t->packedByteLen()), Error::InvalidArgument);

    // Row indices stay below batch × ring of their buffer, whose byte size
    // was computed with overflow checks, so these products cannot wrap.
    for (size_t b = 0; b < ends.size(); ++b) {
        const size_t e = ends[b];
        size_t kept = e < h ? e : h;
        if (kept > old) kept = old;
        for (size_t p = e - kept; p < e; ++p) {
            std::memcpy(after.data() + (b * grown + p % grown) * row, before.data() + (b * old + p % old) * row, row);
        }
    }
    return writePackedAtPlacement(id, after.cspan());
}

}  // namespace tazu
