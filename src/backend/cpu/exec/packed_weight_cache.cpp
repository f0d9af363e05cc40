// The process-wide cache of packed convolution weights. An entry names the
// exact weight data it was packed from (store identity, tensor id, data
// generation), so a stale or foreign slab is never served; entries are
// reference-counted so that eviction (least recently used beyond the byte
// bound) or a context's teardown never frees blocks an execution still reads.
#include <algorithm>
#include <mutex>

#include "backend/cpu/exec/conv_utils.h"
#include "core/utils.h"

namespace tazu::cpu {

struct PackedWeightRecord {
    PackedWeightKey key;
    float* blocks = nullptr;
    size_t floats = 0;      // of the blocks
    size_t alloc_floats = 0;  // of the buffer (the packer's room after the last block)
    size_t block_count = 0;
    size_t block_elems = 0;
    size_t holders = 0;    // executions holding the blocks (plus 1 while cached)
    uint64_t last_use = 0;
};

struct PackedWeightAccess {
    // A new hold on a record; called under the mutex.
    static PackedWeights hold(PackedWeightRecord* r, uint64_t now) noexcept {
        ++r->holders;
        r->last_use = now;
        PackedWeights p;
        p.rec_ = r;
        p.blocks_ = r->blocks;
        p.block_count_ = r->block_count;
        p.block_elems_ = r->block_elems;
        return p;
    }
};

namespace {

constexpr size_t kBlockAlign = 64;

std::mutex g_packed_w_mutex;
// Cached records, touched only under the mutex; a plain array from the page
// allocator, made on first use (no static constructor or destructor).
PackedWeightRecord** g_packed_w_list = nullptr;
size_t g_packed_w_len = 0;
size_t g_packed_w_cap = 0;
size_t g_packed_w_bytes = 0;
uint64_t g_packed_w_clock = 0;

size_t ceilDiv(size_t a, size_t b) noexcept { return a / b + (a % b != 0); }

bool pushRecord(PackedWeightRecord* r) noexcept {
    if (g_packed_w_len == g_packed_w_cap) {
        const size_t cap = g_packed_w_cap ? g_packed_w_cap * 2 : 64;
        auto* grown = pageAllocator().alloc<PackedWeightRecord*>(cap);
        if (!grown) return false;
        if (g_packed_w_len) std::memcpy(grown, g_packed_w_list, g_packed_w_len * sizeof(*grown));
        pageAllocator().free(g_packed_w_list, g_packed_w_cap);
        g_packed_w_list = grown;
        g_packed_w_cap = cap;
    }
    g_packed_w_list[g_packed_w_len++] = r;
    return true;
}

bool sameKey(const PackedWeightKey& a, const PackedWeightKey& b) noexcept {
    return a.oc_start == b.oc_start && a.k_dim == b.k_dim && a.c_out == b.c_out && a.groups == b.groups &&
           a.kc == b.kc && a.nc == b.nc && a.nr == b.nr && a.w_id == b.w_id &&
           a.store_identity == b.store_identity && a.data_generation == b.data_generation;
}

void freeRecord(PackedWeightRecord* r) noexcept {
    if (r->blocks) pageAllocator().rawFree(r->blocks, r->alloc_floats * sizeof(float), kBlockAlign);
    pageAllocator().destroy(r);
}

// Drops one hold; the last one frees the record. Called under the mutex.
void unhold(PackedWeightRecord* r) noexcept {
    if (--r->holders == 0) freeRecord(r);
}

// Takes entry i out of the cache. Called under the mutex.
void evictAt(size_t i) noexcept {
    PackedWeightRecord* r = g_packed_w_list[i];
    g_packed_w_bytes -= r->floats * sizeof(float);
    g_packed_w_list[i] = g_packed_w_list[--g_packed_w_len];
    unhold(r);
}

// Evicts the least recently used entries until `incoming` more bytes fit.
void makeRoom(size_t incoming) noexcept {
    while (g_packed_w_len != 0 && g_packed_w_bytes + incoming > kPackedWeightCacheBytes) {
        size_t oldest = 0;
        for (size_t i = 1; i < g_packed_w_len; ++i)
            if (g_packed_w_list[i]->last_use < g_packed_w_list[oldest]->last_use) oldest = i;
        evictAt(oldest);
    }
}

// Packs `weights` into r's buffer, block by block, in place: the packer's
// scratch is the buffer from that block on, and the room it asks for past the
// last block is never written, so its pages are never touched.
ErrCode packInto(const F32Kernels& ks, PackedWeightRecord* r, const float* weights) noexcept {
    const PackedWeightKey& key = r->key;
    for (size_t bi = 0; bi < r->block_count; ++bi) {
        const size_t k_sub = std::min(key.kc, key.k_dim - bi * key.kc);
        const float* src = weights + bi * key.kc * key.c_out;
        float* dst = r->blocks + bi * r->block_elems;
        const ErrCode e = ks.pack_b_tile(reinterpret_cast<uint8_t*>(dst), (r->alloc_floats - bi * r->block_elems) * 4,
                                         k_sub, key.c_out, reinterpret_cast<const uint8_t*>(src),
                                         k_sub * key.c_out * sizeof(float));
        if (e != kOk) return e;
    }
    return kOk;
}

// A new record packed from `weights`; OutOfMemory or the packer's error.
Result<PackedWeightRecord*> packRecord(const F32Kernels& ks, const PackedWeightKey& key,
                                       const float* weights) noexcept {
    const size_t kc = key.kc, nr = key.nr;
    const size_t block_count = key.k_dim == 0 ? 0 : ceilDiv(key.k_dim, kc);
    const size_t panels = ceilDiv(key.c_out, nr);
    const size_t block_elems = TZ_TRY(checkedMul(TZ_TRY(checkedMul(kc, nr)), panels));
    const size_t floats = TZ_TRY(checkedMul(block_elems, block_count));
    const size_t room = std::max(block_elems, ceilDiv(size_t(ks.scratch_bytes), sizeof(float)));
    const size_t alloc_floats = floats == 0 ? 0 : TZ_TRY(checkedAdd(floats - block_elems, room));
    PackedWeightRecord* r = pageAllocator().create<PackedWeightRecord>();
    if (!r) return fail(Error::OutOfMemory);
    r->key = key;
    r->block_count = block_count;
    r->block_elems = block_elems;
    if (floats != 0) {
        r->blocks = static_cast<float*>(pageAllocator().rawAlloc(alloc_floats * sizeof(float), kBlockAlign));
        if (!r->blocks) {
            freeRecord(r);
            return fail(Error::OutOfMemory);
        }
        r->floats = floats;
        r->alloc_floats = alloc_floats;
    }
    if (const ErrCode e = packInto(ks, r, weights); e != kOk) {
        freeRecord(r);
        return fail(static_cast<Error>(e));
    }
    return r;
}

// The cached record of the same slab of the tensor's earlier data that no
// execution holds, taken out of the cache; null when there is none. New data
// of a tensor is packed into its buffer: no unmapping and mapping again
// (which interrupts every core the process runs on) and no fresh pages to
// fault in. Called under the mutex.
PackedWeightRecord* takeStaleSlab(const PackedWeightKey& key, size_t scratch_bytes) noexcept {
    for (size_t i = 0; i < g_packed_w_len; ++i) {
        PackedWeightRecord* r = g_packed_w_list[i];
        PackedWeightKey k = r->key;
        k.data_generation = key.data_generation;
        if (r->holders != 1 || r->key.data_generation >= key.data_generation || !sameKey(k, key)) continue;
        const size_t room = std::max(r->block_elems, ceilDiv(scratch_bytes, sizeof(float)));
        if (r->floats == 0 || r->alloc_floats != r->floats - r->block_elems + room) continue;
        g_packed_w_bytes -= r->floats * sizeof(float);
        g_packed_w_list[i] = g_packed_w_list[--g_packed_w_len];
        return r;
    }
    return nullptr;
}

PackedWeightRecord* lookup(const PackedWeightKey& key) noexcept {
    if (key.store_identity == 0) return nullptr;
    for (size_t i = 0; i < g_packed_w_len; ++i)
        if (sameKey(g_packed_w_list[i]->key, key)) return g_packed_w_list[i];
    return nullptr;
}

}  // namespace

std::optional<PackedWeights> findPackedWeights(const PackedWeightKey& key) noexcept {
    std::lock_guard<std::mutex> lock(g_packed_w_mutex);
    PackedWeightRecord* r = lookup(key);
    if (!r) return std::nullopt;
    return PackedWeightAccess::hold(r, ++g_packed_w_clock);
}

PackedWeightKey packedWeightKey(const TensorMeta& w_meta, uint32_t w_id, const F32Kernels& ks, size_t oc_start,
                                size_t k_dim, size_t c_out, size_t groups) noexcept {
    PackedWeightKey k;
    k.oc_start = oc_start;
    k.k_dim = k_dim;
    k.c_out = c_out;
    k.groups = groups;
    k.kc = ks.tuning.kc;
    k.nc = ks.tuning.nc;
    k.nr = ks.tuning.nr;
    k.w_id = w_id;
    k.store_identity = w_meta.store_identity;
    k.data_generation = w_meta.data_generation;
    return k;
}

PackedWeights& PackedWeights::operator=(PackedWeights&& o) noexcept {
    if (this != &o) {
        release();
        rec_ = o.rec_;
        blocks_ = o.blocks_;
        block_count_ = o.block_count_;
        block_elems_ = o.block_elems_;
        o.rec_ = nullptr;
        o.blocks_ = nullptr;
        o.block_count_ = o.block_elems_ = 0;
    }
    return *this;
}

void PackedWeights::release() noexcept {
    if (rec_) {
        std::lock_guard<std::mutex> lock(g_packed_w_mutex);
        unhold(rec_);
    }
    rec_ = nullptr;
    blocks_ = nullptr;
    block_count_ = block_elems_ = 0;
}

Result<PackedWeights> getOrCreatePackedWeights(const F32Kernels& ks, const PackedWeightKey& key, const float* weights,
                                               size_t weights_len) noexcept {
    std::lock_guard<std::mutex> lock(g_packed_w_mutex);
    auto hold = [&](PackedWeightRecord* r) { return PackedWeightAccess::hold(r, ++g_packed_w_clock); };
    if (PackedWeightRecord* r = lookup(key)) return hold(r);
    TZ_ENSURE(weights != nullptr, Error::InvalidArgument);
    TZ_ENSURE(weights_len >= TZ_TRY(checkedMul(key.k_dim, key.c_out)), Error::InvalidArgument);
    TZ_ENSURE(key.nr != 0 && key.kc != 0, Error::InvalidArgument);
    // Data that cannot be named is packed for this execution only.
    if (key.store_identity == 0) return hold(TZ_TRY(packRecord(ks, key, weights)));
    PackedWeightRecord* r = takeStaleSlab(key, size_t(ks.scratch_bytes));
    if (r) {
        r->key = key;
        if (const ErrCode e = packInto(ks, r, weights); e != kOk) {
            freeRecord(r);
            return fail(static_cast<Error>(e));
        }
    } else {
        r = TZ_TRY(packRecord(ks, key, weights));
    }
    // Slabs of the tensor's earlier data can never be asked for again; those
    // of the same shape stay until the tensor's other slabs are packed into
    // them (or the byte bound evicts them).
    for (size_t i = g_packed_w_len; i-- > 0;) {
        const PackedWeightRecord* o = g_packed_w_list[i];
        PackedWeightKey k = o->key;
        if (k.store_identity != key.store_identity || k.w_id != key.w_id || k.data_generation >= key.data_generation)
            continue;
        k.oc_start = key.oc_start;
        k.data_generation = key.data_generation;
        if (o->holders != 1 || !sameKey(k, key)) evictAt(i);
    }
    makeRoom(r->floats * sizeof(float));
    if (!pushRecord(r)) {
        freeRecord(r);
        return fail(Error::OutOfMemory);
    }
    r->holders = 1;  // the cache's own hold
    g_packed_w_bytes += r->floats * sizeof(float);
    return hold(r);
}

void dropPackedWeightsOf(uint64_t store_identity) noexcept {
    std::lock_guard<std::mutex> lock(g_packed_w_mutex);
    for (size_t i = g_packed_w_len; i-- > 0;)
        if (g_packed_w_list[i]->key.store_identity == store_identity) evictAt(i);
    if (g_packed_w_len == 0 && g_packed_w_list) {
        pageAllocator().free(g_packed_w_list, g_packed_w_cap);
        g_packed_w_list = nullptr;
        g_packed_w_cap = 0;
    }
}

PackedWeightCacheStats packedWeightCacheStats() noexcept {
    std::lock_guard<std::mutex> lock(g_packed_w_mutex);
    return {g_packed_w_len, g_packed_w_bytes};
}

Status fillWeightBlock(std::span<float> dst, std::span<const float> weights, size_t k_dim, size_t c_out,
                       size_t oc_start, size_t oc_count) noexcept {
    TZ_ENSURE(oc_start <= c_out && oc_count <= c_out - oc_start, Error::InvalidArgument);
    TZ_ENSURE(dst.size() >= TZ_TRY(checkedMul(k_dim, oc_count)), Error::InvalidArgument);
    TZ_ENSURE(weights.size() >= TZ_TRY(checkedMul(k_dim, c_out)), Error::InvalidArgument);
    for (size_t r = 0; r < k_dim; ++r)
        std::memcpy(dst.data() + r * oc_count, weights.data() + r * c_out + oc_start, oc_count * sizeof(float));
    return ok();
}

}  // namespace tazu::cpu
