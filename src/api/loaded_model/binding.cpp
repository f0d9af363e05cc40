// Input binding, state policy and reset, the position counter, output
// retrieval with host mirrors, role tensors, state slots and tensor copies.
#include <cstring>

#include "api/loaded_model.h"
#include "api/loaded_model/internal.h"
#include "api/tensor.h"
#include "core/utils.h"
#include "graph/tiling_defaults.h"
#include "core/small_vec.h"

namespace tazu {

namespace {

void bumpVersion(uint64_t& v) noexcept {
    ++v;
    if (v == 0) v = 1;
}

}  // namespace

Status Model::bindInput(std::string_view name, const Tensor& t) noexcept {
    const auto i = findInputIndex(name);
    TZ_ENSURE(i.has_value(), Error::InvalidArgument);
    const SignatureInfo& sig = input_signatures[*i];
    TZ_ENSURE(t.store == store && t.dtype == sig.dtype && t.shape.size() == sig.rank, Error::InvalidArgument);
    bound_inputs[*i] = BoundTensor{store, t.id, t.dtype, uint8_t(t.shape.size())};
    role_auto_bound[*i] = 0;
    if (isAliasedInput(*i)) bumpVersion(aliased_input_bind_versions[*i]);
    return ok();
}

Status Model::setStateInputPolicy(std::string_view name, const SequenceCachePolicy& policy) noexcept {
    const auto i = findInputIndex(name);
    TZ_ENSURE(i.has_value(), Error::InvalidArgument);
    if (!store->cache) TZ_TRY(store->configureCache(CacheConfig{SIZE_MAX, 0}));
    if (policy.tag != CachePolicy::none) {
        TZ_ENSURE(sequence_cache::settleableSite({cache_sites.data(), cache_sites.size()}, *i,
                                                 role_tokens_index.has_value()),
                  Error::InvalidArgument);
    }
    state_input_policies[*i] = policy;
    if (aliased_state_tids[*i] != kNone)
        TZ_ENSURE(store->registerSequenceCachePolicy(aliased_state_tids[*i], policy).has_value(),
                  Error::InvalidArgument);
    return ok();
}

Status Model::resetState() noexcept {
    for (uint32_t slot : aliased_state_tids) {
        if (slot == kNone) continue;
        TZ_ENSURE(store->zeroTensorData(slot).has_value(), Error::InvalidArgument);
    }
    position_tokens = 0;
    pending_position_advance = 0;
    return ok();
}

void Model::setPosition(uint64_t value) noexcept {
    position_tokens = value;
    pending_position_advance = 0;
}

bool Model::outputIsAliasedState(size_t index) const noexcept { return output_alias_input_indices[index] != kNone; }

Result<uint32_t> Model::outputTensor(std::string_view name) noexcept {
    TZ_ENSURE(last_run_cache_index.has_value() && *last_run_cache_index < cache_entries.size(),
              Error::InvalidArgument);
    const auto out = findOutputIndex(name);
    TZ_ENSURE(out.has_value(), Error::InvalidArgument);
    const ExecutableProgram& prog = cache_entries[*last_run_cache_index].program;
    TZ_ENSURE(*out < prog.outputs.size(), Error::InvalidArgument);
    const uint32_t tid = prog.outputs[*out];
    const TiledTensor* t = TZ_TRY(store->getConst(tid));
    const DeviceRef dev = TZ_TRY(store->tensorDevice(tid));
    if (dev != kHostDevice || t->workspace_owned) return mirrorOutputToHost(*out, tid);
    return tid;
}

Result<uint32_t> Model::mirrorOutputToHost(size_t output, uint32_t tid) noexcept {
    const TiledTensor* t = TZ_TRY(store->getConst(tid));
    uint32_t mirror = output_host_mirror_tids[output];
    bool reuse = false;
    if (mirror != kNone) {
        if (auto m = store->getConst(mirror); m && (*m)->dtype == t->dtype && sameSizes((*m)->shape, t->shape))
            reuse = true;
    }
    if (!reuse) {
        // A handle on the old mirror then reads nothing rather than stale bytes.
        if (mirror != kNone) store->releaseTensorData(mirror);
        output_host_mirror_tids[output] = kNone;
        const SmallVec shape = TZ_TRY(SmallVec::initFromSlice(*allocator, t->shape));
        mirror = TZ_TRY(
            initializers::createTensorSingleTile(*store, t->dtype, shape.constSlice(), target.tiles.tile_alignment));
        output_host_mirror_tids[output] = mirror;
    }
    TZ_TRY(store->copyTensorData(mirror, tid));
    return mirror;
}

Status Model::bindRoleTensor(size_t input, std::span<const size_t> shape, std::span<const int32_t> values) noexcept {
    if (bound_inputs[input] && !role_auto_bound[input]) return ok();
    const uint32_t old = role_input_tids[input];
    uint32_t tid = old;
    bool reuse = false;
    if (tid != kNone) {
        if (auto t = store->getConst(tid); t && sameSizes((*t)->shape, shape)) reuse = true;
    }
    if (!reuse) {
        TZ_ENSURE(shape.size() >= 1 && shape.size() <= 8, Error::OutOfMemory);
        size_t tile[8];
        if (!fillDefaultTileShape(target.tiles, DType::i32, shape, {tile, shape.size()}))
            return fail(Error::OutOfMemory);
        auto made = store->createTiledTensor(
            DType::i32, shape, {tile, shape.size()},
            TiledTensor::InitOptions{.tile_alignment = size_t(target.tiles.tile_alignment), .quant_axis = 0});
        if (!made) return fail(Error::OutOfMemory);
        tid = *made;
        role_input_tids[input] = tid;
    }
    const size_t elems = TZ_TRY(elemCount(shape));
    TZ_ENSURE(elems == values.size(), Error::InvalidArgument);
    const auto bytes = std::as_bytes(values);
    TZ_ENSURE(store->writeFromPackedScalar(tid, {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()})
                  .has_value(),
              Error::InvalidArgument);
    bound_inputs[input] = BoundTensor{store, tid, DType::i32, uint8_t(shape.size())};
    role_auto_bound[input] = 1;
    if (!reuse) abandonTensor(old);
    return ok();
}

Result<uint32_t> Model::ensureAliasedStateSlot(size_t input, std::span<const size_t> shape) noexcept {
    const DType dtype = input_signatures[input].dtype;
    const bool resizable = stateInputResizable(input);
    const size_t r = shape.size();
    const uint32_t current = aliased_state_tids[input];
    if (current != kNone) {
        const TiledTensor* t = TZ_TRY(store->getConst(current));
        bool keep;
        if (t->shape.size() != r) {
            keep = false;
        } else if (resizable && r == 4) {
            keep = t->shape[0] == shape[0] && t->shape[2] == shape[2] && t->shape[3] == shape[3] &&
                   t->shape[1] >= shape[1];
        } else {
            keep = sameSizes(t->shape, shape);
        }
        if (keep) return current;
        aliased_state_tids[input] = kNone;
        aliased_state_synced_versions[input] = 0;
        abandonTensor(current);
    }
    const uint32_t slot = TZ_TRY(initializers::createTensorSingleTile(*store, dtype, shape, target.tiles.tile_alignment));
    if (const auto& p = state_input_policies[input])
        TZ_ENSURE(store->registerSequenceCachePolicy(slot, *p).has_value(), Error::InvalidArgument);
    migrateStateSlotToDevice(slot, dtype, shape);
    aliased_state_tids[input] = slot;
    return slot;
}

void Model::migrateStateSlotToDevice(uint32_t slot, DType dtype, std::span<const size_t> shape) noexcept {
    if (target.device == kHostDevice) return;
    const size_t index = deviceIndexOf(target.device);
    if (index >= store->device_registry.size()) return;
    const DTypeInfo info = dtypeInfo(dtype);
    if (info.is_quantized) return;
    const auto elems = elemCount(shape);
    if (!elems) return;
    const auto bytes = checkedMul(*elems, info.block_bytes);
    if (!bytes) return;
    const StorageManager::DeviceEntry& dev = store->device_registry[index];
    if (const auto limit = dev.mem.maxBindingBytes(); limit && *bytes > *limit) return;
    // A failed move leaves the slot in host memory, where it still works.
    (void)store->moveTensor(slot, target.device, dev.mem, shape, size_t(dev.policy.tile_alignment));
}

Status Model::copyTensorInto(uint32_t dst, const BoundTensor& src) noexcept {
    TZ_TRY(store->getConst(dst));
    if (TZ_TRY(store->tensorDevice(dst)) != kHostDevice) return store->copyTensorData(dst, src.id);
    const TiledTensor* d = TZ_TRY(store->getConst(dst));
    const TiledTensor* s = TZ_TRY(store->getConst(src.id));
    TZ_ENSURE(d->dtype == s->dtype && d->dtype == src.dtype && sameSizes(d->shape, s->shape), Error::InvalidArgument);
    // A source held on a device is gathered by the store.
    if (TZ_TRY(store->tensorDevice(src.id)) != kHostDevice) return store->copyTensorData(dst, src.id);

    const bool raw = !d->backing_owner && !s->backing_owner && !d->data.empty() && d->rank == s->rank &&
                     sameSizes(d->tile_shape, s->tile_shape) && sameSizes(d->tile_counts, s->tile_counts) &&
                     sameSizes(d->tile_offsets, s->tile_offsets) && sameSizes(d->tile_lens, s->tile_lens) &&
                     d->data.size() == s->data.size();
    if (raw) {
        std::memcpy(d->data.data(), s->data.data(), d->data.size());
        return ok();
    }

    const size_t elems = TZ_TRY(elemCount(d->shape));
    const DTypeInfo info = dtypeInfo(d->dtype);
    size_t len;
    if (info.is_quantized) {
        TZ_ENSURE(elems % 32 == 0, Error::InvalidArgument);
        len = TZ_TRY(checkedMul(elems / 32, info.block_bytes));
    } else {
        len = TZ_TRY(checkedMul(elems, info.block_bytes));
    }
    alignas(64) uint8_t stack[4096];
    uint8_t* buf = stack;
    if (len > sizeof stack) {
        buf = allocator->alloc<uint8_t>(len, 64);
        if (!buf) return fail(Error::OutOfMemory);
    }
    Status st;
    if (info.is_quantized) {
        st = store->readToPackedQuant(src.id, {buf, len});
        if (st) st = store->writeFromPackedQuant(dst, {buf, len});
    } else {
        st = store->readToPackedScalar(src.id, {buf, len});
        if (st) st = store->writeFromPackedScalar(dst, {buf, len});
    }
    if (buf != stack) allocator->free(buf, len, 64);
    return st;
}

}  // namespace tazu
