// Input binding, state policy and reset, output retrieval, role tensors,
// state slots and tensor copies.
#include <cstring>

#include "api/loaded_model.h"
#include "api/loaded_model/internal.h"
#include "core/shape_text.h"
#include "api/tensor.h"
#include "core/error_note.h"
#include "core/utils.h"
#include "graph/tiling_defaults.h"

namespace tazu {

// The name, the store, the dtype and the rank are checked in that order before any state changes,
// so a call refused by them leaves the previous binding in place. Only the rank is compared with
// the signature here, not the axis sizes.
Status Model::bindInput(std::string_view name, const Tensor& t) noexcept {
    // A string_view need not end in NUL, so the messages print the name with an explicit length,
    // which %.*s takes as an int.
    const int len = int(name.size());
    const auto i = signatures_.findInput(name);
    if (!i) return failNoted(Error::InvalidArgument, "the model has no input named '%.*s'", len, name.data());
    const SignatureInfo& sig = signatures_.inputs()[*i];
    if (t.store != store_)
        return failNoted(Error::InvalidArgument, "input '%.*s': the tensor belongs to another context", len,
                         name.data());
    if (t.dtype != sig.dtype || t.shape.size() != sig.rank)
        return failNoted(Error::InvalidArgument, "input '%.*s' takes %s of rank %u; the tensor is %s %s", len,
                         name.data(), dtypeName(sig.dtype), unsigned(sig.rank), dtypeName(t.dtype),
                         ShapeText(t.shape).c_str());
    TZ_TRY(bindings_.bindCaller(*i, signatures_.inputs()[*i], *store_, t));
    // Reached only once the binding has succeeded, so the sequence state never notes a bind that
    // was refused.
    if (signatures_.inputIsAliased(*i)) state_.noteBind(*i);
    return ok();
}

Status Model::setStateInputPolicy(std::string_view name, const SequenceCachePolicy& policy) noexcept {
    const auto i = signatures_.findInput(name);
    TZ_ENSURE(i.has_value(), Error::InvalidArgument);
    // A store without a cache configuration gets one here, before any policy is registered; a
    // configuration already present is left as it is.
    if (!store_->cache) TZ_TRY(store_->configureCache(CacheConfig{SIZE_MAX, 0}));
    TZ_TRY(state_.setPolicy(*i, policy));
    // With a slot already made, the policy is registered on it at once. Otherwise it waits in
    // state_ until ensureAliasedStateSlot creates the slot and registers it there.
    if (state_.slot(*i) != kNone)
        TZ_ENSURE(store_->registerSequenceCachePolicy(state_.slot(*i), policy).has_value(), Error::InvalidArgument);
    return ok();
}

// Slots are zeroed in place and keep their tensor ids. The position returns to 0 only after every
// slot is cleared, so a failure midway leaves the counter unchanged while earlier slots are
// already zero.
Status Model::resetState() noexcept {
    for (uint32_t slot : state_.slots()) {
        if (slot == kNone) continue;
        TZ_ENSURE(store_->zeroTensorData(slot).has_value(), Error::InvalidArgument);
    }
    state_.setPosition(0);
    return ok();
}

namespace {

std::unexpected<Error> failNoRun() noexcept {
    return failNoted(Error::InvalidArgument, "no outputs to read: the model has not run, or its last run failed");
}

Result<uint32_t> lastRunOutputId(const Outputs& outputs, const PlanCache& plans, size_t index) noexcept {
    const std::optional<size_t> last = outputs.lastRun();
    // The last run is remembered as an index into the plan cache, so it is checked against the
    // current number of plans before use.
    if (!last || *last >= plans.size()) return failNoRun();
    const ExecutableProgram& prog = plans[*last].program;
    // The message computes size() - 1, which would wrap for an empty list; that case falls through
    // to the plain check below.
    if (index >= prog.outputs.size() && !prog.outputs.empty())
        return failNoted(Error::InvalidArgument, "output %zu is past the last output, %zu", index,
                         prog.outputs.size() - 1);
    TZ_ENSURE(index < prog.outputs.size(), Error::InvalidArgument);
    return prog.outputs[index];
}

}  // namespace

Result<uint32_t> Model::outputTensor(std::string_view name) noexcept {
    const auto out = signatures_.findOutput(name);
    if (!out)
        return failNoted(Error::InvalidArgument, "the model has no output named '%.*s'", int(name.size()), name.data());
    if (!outputs_.lastRun()) return failNoRun();
    const uint32_t tid = TZ_TRY(lastRunOutputId(outputs_, plans_, *out));
    const TiledTensor* t = TZ_TRY(store_->getConst(tid));
    const DeviceRef dev = TZ_TRY(store_->tensorDevice(tid));
    // A tensor on a device or owned by a workspace is not handed out itself: the caller gets a
    // host copy, made for this output index. Any other output is returned under the plan's own
    // tensor id, without copying.
    if (dev != kHostDevice || t->workspace_owned)
        return outputs_.hostCopy(*allocator_, *store_, target_.tiles.tile_alignment, *out, tid);
    return tid;
}

Result<std::span<const size_t>> Model::lastRunOutputShape(size_t index) const noexcept {
    return storedShape(TZ_TRY(lastRunOutputId(outputs_, plans_, index)));
}

Status Model::readLastRunOutput(size_t index, DType dtype, std::span<uint8_t> out,
                               CopyWorkers workers) const noexcept {
    const uint32_t id = TZ_TRY(lastRunOutputId(outputs_, plans_, index));
    const TiledTensor* t = TZ_TRY(store_->getConst(id));
    if (t->dtype != dtype || dtypeInfo(dtype).is_quantized)
        return failNoted(Error::InvalidArgument, "output %zu is read as %s, its own type; asked for %s", index,
                         dtypeName(t->dtype), dtypeName(dtype));
    // The size must match exactly. For an f32 output of shape [2, 3], want is 24 bytes; a 16-byte
    // buffer is refused with a message saying 6 values against 4.
    if (const size_t want = TZ_TRY(t->packedByteLen()); out.size() != want) {
        const size_t elem = dtypeInfo(dtype).block_bytes;
        return failNoted(Error::InvalidArgument, "output %zu is %s, %zu values; the buffer takes %zu", index,
                         ShapeText(t->shape).c_str(), want / elem, out.size() / elem);
    }
    return readPackedShared(*store_, id, out, workers);
}

Status Model::bindRoleTensor(size_t input, std::span<const size_t> shape, std::span<const int32_t> values) noexcept {
    if (!bindings_.roleMayGenerate(input)) return ok();
    const uint32_t old = bindings_.roleTensor(input);
    uint32_t tid = old;
    bool reuse = false;
    if (tid != kNone) {
        // An id the store no longer knows counts as no match, so a fresh tensor is made instead of
        // failing the call.
        if (auto t = store_->getConst(tid); t && sameSizes((*t)->shape, shape)) reuse = true;
    }
    if (!reuse) {
        // The bound of 8 matches the tile array below, which fillDefaultTileShape fills with one
        // entry per axis.
        TZ_ENSURE(shape.size() >= 1 && shape.size() <= 8, Error::OutOfMemory);
        size_t tile[8];
        if (!fillDefaultTileShape(target_.tiles, DType::i32, shape, {tile, shape.size()}))
            return fail(Error::OutOfMemory);
        auto made = store_->createTiledTensor(
            DType::i32, shape, {tile, shape.size()},
            TiledTensor::InitOptions{.tile_alignment = size_t(target_.tiles.tile_alignment), .quant_axis = 0});
        if (!made) return fail(Error::OutOfMemory);
        tid = *made;
        bindings_.adoptRoleTensor(input, tid);
    }
    const size_t elems = TZ_TRY(elemCount(shape));
    // The values must fill the shape exactly: shape [1, 4] needs 4 of them.
    TZ_ENSURE(elems == values.size(), Error::InvalidArgument);
    const auto bytes = std::as_bytes(values);
    TZ_ENSURE(store_->writeFromPackedScalar(tid, {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()})
                  .has_value(),
              Error::InvalidArgument);
    bindings_.bindRoleTensor(input, BoundTensor{store_, tid, DType::i32, uint8_t(shape.size())});
    // The old tensor is given up only after the binding names its replacement. On the first call
    // old is kNone.
    if (!reuse) abandonTensor(old);
    return ok();
}

// Returns the current slot if it still fits the shape, otherwise replaces it. A replacement starts
// zero-filled; the old slot's contents are not carried over.
Result<uint32_t> Model::ensureAliasedStateSlot(size_t input, std::span<const size_t> shape) noexcept {
    const DType dtype = signatures_.inputs()[input].dtype;
    const bool resizable = state_.resizable(input);
    const size_t r = shape.size();
    const uint32_t current = state_.slot(input);
    if (current != kNone) {
        const TiledTensor* t = TZ_TRY(store_->getConst(current));
        bool keep;
        if (t->shape.size() != r) {
            keep = false;
        } else if (resizable && r == 4) {
            // Axis 1 is a capacity, so a larger slot still serves while the other axes must match.
            // A slot of [1, 128, 8, 64] is kept for a request of [1, 96, 8, 64] but replaced for
            // [1, 256, 8, 64].
            keep = t->shape[0] == shape[0] && t->shape[2] == shape[2] && t->shape[3] == shape[3] &&
                   t->shape[1] >= shape[1];
        } else {
            keep = sameSizes(t->shape, shape);
        }
        if (keep) return current;
        // The slot is cleared before the new tensor exists; if creation then fails, the input has
        // no slot and the next call starts afresh.
        abandonTensor(state_.dropSlot(input));
    }
    const uint32_t slot =
        TZ_TRY(initializers::createTensorSingleTile(*store_, dtype, shape, target_.tiles.tile_alignment));
    if (const auto& p = state_.policy(input))
        TZ_ENSURE(store_->registerSequenceCachePolicy(slot, *p).has_value(), Error::InvalidArgument);
    migrateStateSlotToDevice(slot, dtype, shape);
    state_.setSlot(input, slot);
    return slot;
}

// Migration is optional, hence no status: each early return leaves the slot usable in host memory.
void Model::migrateStateSlotToDevice(uint32_t slot, DType dtype, std::span<const size_t> shape) noexcept {
    if (target_.device == kHostDevice) return;
    const size_t index = deviceIndexOf(target_.device);
    if (index >= store_->device_registry.size()) return;
    const DTypeInfo info = dtypeInfo(dtype);
    if (info.is_quantized) return;
    const auto elems = elemCount(shape);
    if (!elems) return;
    const auto bytes = checkedMul(*elems, info.block_bytes);
    if (!bytes) return;
    const StorageManager::DeviceEntry& dev = store_->device_registry[index];
    // A slot larger than the device's binding limit stays on the host. An f32 slot of [1, 2048, 8,
    // 64] counts as 1048576 * 4 = 4194304 bytes. Without a reported limit the move is attempted.
    if (const auto limit = dev.mem.maxBindingBytes(); limit && *bytes > *limit) return;
    // A failed move leaves the slot in host memory, where it still works.
    (void)store_->moveTensor(slot, target_.device, dev.mem, shape, size_t(dev.policy.tile_alignment));
}

Status Model::copyTensorInto(uint32_t dst, const BoundTensor& src) noexcept {
    TZ_TRY(store_->getConst(dst));
    // A destination on a device is left entirely to the store; the dtype and shape comparison
    // below covers host destinations only.
    if (TZ_TRY(store_->tensorDevice(dst)) != kHostDevice) return store_->copyTensorData(dst, src.id);
    const TiledTensor* d = TZ_TRY(store_->getConst(dst));
    const TiledTensor* s = TZ_TRY(store_->getConst(src.id));
    TZ_ENSURE(d->dtype == s->dtype && d->dtype == src.dtype && sameSizes(d->shape, s->shape), Error::InvalidArgument);
    // A source held on a device is gathered by the store.
    if (TZ_TRY(store_->tensorDevice(src.id)) != kHostDevice) return store_->copyTensorData(dst, src.id);

    // Copying the bytes directly is valid only when both tensors hold their own data and every
    // tile has the same shape, offset and length, so that each byte means the same element on both
    // sides.
    const bool raw = !d->backing_owner && !s->backing_owner && !d->data.empty() && d->rank == s->rank &&
                     sameSizes(d->tile_shape, s->tile_shape) && sameSizes(d->tile_counts, s->tile_counts) &&
                     sameSizes(d->tile_offsets, s->tile_offsets) && sameSizes(d->tile_lens, s->tile_lens) &&
                     d->data.size() == s->data.size();
    if (raw) {
        std::memcpy(d->data.data(), s->data.data(), d->data.size());
        return ok();
    }

    // With differing layouts the data goes through a packed buffer: the read undoes the source's
    // tiling and the write applies the destination's.
    const size_t elems = TZ_TRY(elemCount(d->shape));
    const DTypeInfo info = dtypeInfo(d->dtype);
    size_t len;
    if (info.is_quantized) {
        // Quantized data is sized in blocks of 32 elements: 96 elements make 3 blocks, while 100
        // are refused.
        TZ_ENSURE(elems % 32 == 0, Error::InvalidArgument);
        len = TZ_TRY(checkedMul(elems / 32, info.block_bytes));
    } else {
        len = TZ_TRY(checkedMul(elems, info.block_bytes));
    }
    alignas(64) uint8_t stack[4096];
    uint8_t* buf = stack;
    // Small copies avoid the allocator: 1024 f32 values take exactly 4096 bytes and stay on the
    // stack, 1025 go to the heap.
    if (len > sizeof stack) {
        buf = allocator_->alloc<uint8_t>(len, 64);
        if (!buf) return fail(Error::OutOfMemory);
    }
    Status st;
    if (info.is_quantized) {
        st = store_->readToPackedQuant(src.id, {buf, len});
        // Skipped when the read failed, so the destination is not overwritten with an incomplete
        // buffer.
        if (st) st = store_->writeFromPackedQuant(dst, {buf, len});
    } else {
        st = store_->readToPackedScalar(src.id, {buf, len});
        if (st) st = store_->writeFromPackedScalar(dst, {buf, len});
    }
    // The transfer's error is kept in st rather than returned at once, so the heap buffer is freed
    // on failure too, with the length and alignment it was allocated with.
    if (buf != stack) allocator_->free(buf, len, 64);
    return st;
}

}  // namespace tazu
