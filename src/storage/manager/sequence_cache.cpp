// Sequence-cache policies, position mapping and tile leases.
#include "storage/manager/sequence_cache.h"

#include "core/utils.h"
#include "storage/storage_manager.h"

namespace tazu {

// ---------------------------------------------------------------------------
// Cache

Status Cache::checkConfig(const CacheConfig& cfg) noexcept {
    TZ_ENSURE(cfg.ram_budget_bytes != 0, Error::InvalidArgument);
    return ok();
}

Cache::Cache(Allocator& a, CacheConfig c) noexcept : allocator(&a), cfg(c), tensor_policies(a) {
    // The shards are built as an array, so their maps start without an allocator; each needs one
    // before its first insert, which allocates the slots.
    for (LeaseShard& sh : lease_shards_) sh.map.setAllocator(a);
}

Status Cache::registerTensorPolicy(uint32_t id, const SequenceCachePolicy& policy) noexcept {
    // Both ratio terms are needed by the growth step in mapLogicalTime, which multiplies by one
    // and divides by the other. The check runs before the table is resized, so a refused policy
    // changes nothing.
    if (policy.tag == CachePolicy::growable)
        TZ_ENSURE(policy.growable.growth_numerator != 0 && policy.growable.growth_denominator != 0,
                  Error::InvalidArgument);
    if (tensor_policies.size() <= id) {
        // The table is indexed directly by tensor id. Widening before the addition keeps the
        // largest 32-bit id from wrapping to a size of 0.
        if (!tensor_policies.resize(size_t(id) + 1)) return fail(Error::OutOfMemoryRam);
    }
    TensorPolicyRecord rec;
    rec.policy = policy;
    rec.state.tag = policy.tag;
    // Registering again replaces the whole record, so growth reached under an earlier policy is
    // forgotten. An initial capacity of 0 is accepted here and filled in from P by mapLogicalTime.
    if (policy.tag == CachePolicy::growable) rec.state.growable = {policy.growable.initial_capacity_tokens, 0};
    tensor_policies[id] = rec;
    return ok();
}

const Cache::TensorPolicyRecord* Cache::record(uint32_t id) const noexcept {
    // The pointer goes into the table, so don't hold it across registerTensorPolicy, which can
    // resize that table.
    return id < tensor_policies.size() ? &tensor_policies[id] : nullptr;
}

void Cache::forgetTensor(uint32_t id) noexcept {
    if (id < tensor_policies.size()) tensor_policies[id] = TensorPolicyRecord{};
}

std::optional<SequenceCachePolicy> Cache::tensorPolicy(uint32_t id) const noexcept {
    const TensorPolicyRecord* r = record(id);
    // An id beyond the table gives nullopt, while a forgotten one gives a policy whose tag is
    // none; callers must accept both as having no policy.
    if (!r) return std::nullopt;
    return r->policy;
}

SequenceCachePolicyInfo Cache::tensorPolicyInfo(uint32_t id) const noexcept {
    const TensorPolicyRecord* r = record(id);
    if (!r) return {};
    switch (r->policy.tag) {
        case CachePolicy::rolling: return {r->policy.rolling.history_tokens, CachePolicy::rolling};
        case CachePolicy::growable: return {0, CachePolicy::growable};
        case CachePolicy::none: break;
    }
    return {};
}

Result<size_t> Cache::mapLogicalTime(uint32_t id, size_t t, size_t P) noexcept {
    TZ_ENSURE(P != 0, Error::InvalidArgument);
    TensorPolicyRecord* r = id < tensor_policies.size() ? &tensor_policies[id] : nullptr;
    if (!r || r->policy.tag == CachePolicy::none) {
        // Without a policy nothing wraps or grows, so the position must already be a row.
        TZ_ENSURE(t < P, Error::CacheLimitExceeded);
        return t;
    }
    if (r->policy.tag == CachePolicy::rolling) {
        TZ_ENSURE(r->state.tag == CachePolicy::rolling, Error::InvalidArgument);
        // Positions wrap over the physical rows, not over history_tokens: with P = 8, positions 3,
        // 11 and 19 all land in row 3, the later replacing the earlier.
        return t % P;
    }
    TZ_ENSURE(r->state.tag == CachePolicy::growable, Error::InvalidArgument);
    const GrowablePolicy& g = r->policy.growable;
    GrowableState& st = r->state.growable;
    size_t end;
    // Capacities count tokens, so position t needs t + 1 of them; the largest size_t has no such
    // count and is refused.
    TZ_ENSURE(!__builtin_add_overflow(t, size_t(1), &end), Error::CacheLimitExceeded);
    TZ_ENSURE(g.max_capacity_tokens == 0 || end <= g.max_capacity_tokens, Error::CacheLimitExceeded);
    size_t cap = st.logical_capacity_tokens;
    // P matters to a growable policy only here, as the starting capacity when none was configured.
    // The row returned below is t itself, so making the tensor large enough is the job of
    // mapSequenceStep.
    if (cap == 0) cap = g.initial_capacity_tokens != 0 ? g.initial_capacity_tokens : P;
    st.logical_capacity_tokens = cap;
    // Grows by the ratio, rounded up, until the position fits. With ratio 3/2, capacity 4 and end
    // 10, it goes 4, 6, 9, 14. A ratio of 1 or less would stall, so a step adds at least one
    // token. The state is stored at each step, so an overflow failure leaves the last capacity
    // reached.
    while (cap < end) {
        TZ_ENSURE(g.growth_numerator != 0 && g.growth_denominator != 0, Error::InvalidArgument);
        size_t prod, sum;
        TZ_ENSURE(!__builtin_mul_overflow(cap, g.growth_numerator, &prod), Error::CacheLimitExceeded);
        TZ_ENSURE(!__builtin_add_overflow(prod, g.growth_denominator - 1, &sum), Error::CacheLimitExceeded);
        const size_t next = sum / g.growth_denominator;
        cap = next > cap + 1 ? next : cap + 1;  // cap < end, so cap + 1 cannot wrap
        st.logical_capacity_tokens = cap;
    }
    // The last step may overshoot the maximum: 14 becomes 12 when the maximum is 12. The position
    // still fits, because end was checked against the maximum before growing.
    if (g.max_capacity_tokens != 0 && cap > g.max_capacity_tokens) {
        cap = g.max_capacity_tokens;
        st.logical_capacity_tokens = cap;
    }
    // A high-water mark: mapping an earlier position again does not lower it.
    if (end > st.max_seen_end_tokens) st.max_seen_end_tokens = end;
    return t;
}

bool Cache::countLease() noexcept {
    if (cfg.max_live_leases == 0) {
        live_lease_count.fetch_add(1, std::memory_order_relaxed);
        return true;
    }
    size_t n = live_lease_count.load(std::memory_order_relaxed);
    // Test and increment must be one atomic step, or two lenders that both see one free place
    // would both take it. A failed exchange reloads n, so the limit is tested again on the fresh
    // count.
    do {
        if (n >= cfg.max_live_leases) return false;
    } while (!live_lease_count.compare_exchange_weak(n, n + 1, std::memory_order_relaxed));
    return true;
}

Result<size_t> Cache::acquireLease(uint32_t id, size_t tile_index, bool is_mut) noexcept {
    // The place is counted before the token and record exist, so both failure paths below have to
    // give it back.
    TZ_ENSURE(countLease(), Error::CacheLimitExceeded);
    size_t token = next_lease_token.load(std::memory_order_relaxed);
    do {
        // Token 0 marks an empty slot in TokenMap and means no lease to the store. Stopping at
        // SIZE_MAX keeps the counter from wrapping to 0 and handing out old tokens again.
        if (token == 0 || token == SIZE_MAX) {
            live_lease_count.fetch_sub(1, std::memory_order_relaxed);
            return fail(Error::CacheLimitExceeded);
        }
    } while (!next_lease_token.compare_exchange_weak(token, token + 1, std::memory_order_relaxed));
    LeaseShard& sh = shardOf(token);
    std::lock_guard<std::mutex> lock(sh.mu);
    if (!sh.map.insert(token, LeaseRecord{tile_index, id, is_mut})) {
        // The token stays used; the lease never went live.
        live_lease_count.fetch_sub(1, std::memory_order_relaxed);
        return fail(Error::OutOfMemoryRam);
    }
    return token;
}

void Cache::releaseLease(size_t token) noexcept {
    LeaseShard& sh = shardOf(token);
    std::lock_guard<std::mutex> lock(sh.mu);
    // The count drops only when a record was really erased, so releasing a token twice, or an
    // unknown one, leaves it correct.
    if (sh.map.erase(token)) live_lease_count.fetch_sub(1, std::memory_order_relaxed);
}

size_t Cache::liveLeaseCount() const noexcept {
    // May briefly include a lease still being acquired, since the count rises before the record is
    // inserted.
    return live_lease_count.load(std::memory_order_relaxed);
}

bool Cache::leases(uint32_t id) const noexcept {
    // Between runs no tile is lent: no shard needs its lock taken.
    if (live_lease_count.load(std::memory_order_relaxed) == 0) return false;
    // Shards are locked one after another, not together, so the answer is firm only while no other
    // thread is lending or releasing.
    for (const LeaseShard& sh : lease_shards_) {
        std::lock_guard<std::mutex> lock(sh.mu);
        if (sh.map.size() != 0 && sh.map.any([&](const LeaseRecord& r) { return r.tensor_id == id; })) return true;
    }
    return false;
}

std::optional<Cache::LeaseRecord> Cache::lease(size_t token) const noexcept {
    const LeaseShard& sh = shardOf(token);
    std::lock_guard<std::mutex> lock(sh.mu);
    const LeaseRecord* r = sh.map.find(token);
    if (!r) return std::nullopt;
    // Returns a copy, because a pointer into the map could be left stale by an insert or erase
    // once the lock is dropped.
    return *r;
}

// ---------------------------------------------------------------------------
// Storage manager side

Status StorageManager::configureCache(CacheConfig cfg) noexcept {
    // Check first: a refused configuration keeps the cache that exists.
    TZ_TRY(Cache::checkConfig(cfg));
    // The old policies and leases go with the old cache, and tokens start again from 1. A token
    // kept from before could match a new lease, so tiles should be returned first.
    cache.reset();
    cache.emplace(*allocator, cfg);
    return ok();
}

Status StorageManager::registerSequenceCachePolicy(uint32_t id, const SequenceCachePolicy& policy) noexcept {
    TZ_ENSURE(isLive(id) && cache.has_value(), Error::InvalidArgument);
    Status s = cache->registerTensorPolicy(id, policy);
    if (!s) return fail(s.error() == Error::OutOfMemoryRam ? Error::OutOfMemory : s.error());
    return ok();
}

std::optional<SequenceCachePolicy> StorageManager::sequenceCachePolicy(uint32_t id) const noexcept {
    if (!cache) return std::nullopt;
    return cache->tensorPolicy(id);
}

SequenceCachePolicyInfo StorageManager::sequenceCachePolicyInfo(uint32_t id) const noexcept {
    if (!cache) return {};
    return cache->tensorPolicyInfo(id);
}

Result<size_t> StorageManager::mapSequenceStep(uint32_t id, size_t t, size_t capacity) noexcept {
    if (!cache) {
        // With no cache there is no policy to consult, and the caller's capacity is the only
        // bound.
        TZ_ENSURE(t < capacity, Error::InvalidArgument);
        return t;
    }
    const Cache::TensorPolicyRecord* rec = cache->record(id);
    if (rec && rec->policy.tag == CachePolicy::growable) {
        const GrowablePolicy g = rec->policy.growable;
        TZ_ENSURE(id < tensors.size() && tensors[id]->rank == 4 && tensors[id]->shape.size() == 4,
                  Error::InvalidArgument);
        const size_t S = tensors[id]->shape[1];
        if (t >= S) {
            TZ_ENSURE(g.max_capacity_tokens == 0 || t < g.max_capacity_tokens, Error::InvalidArgument);
            // Growth starts from the larger of the present extent and the initial capacity: with S
            // = 8, an initial 16 and t = 10, the target is 16 without a growth step. Clamping to
            // the maximum still leaves room for t, which was checked to be below it.
            size_t target = S > g.initial_capacity_tokens ? S : g.initial_capacity_tokens;
            while (target <= t) target = TZ_TRY(growTarget(target, g.growth_numerator, g.growth_denominator));
            if (g.max_capacity_tokens != 0 && target > g.max_capacity_tokens) target = g.max_capacity_tokens;
            TZ_ENSURE(ensureTensorAxisCapacity(id, target).has_value(), Error::InvalidArgument);
        }
    } else {
        TZ_ENSURE(id < tensors.size(), Error::InvalidArgument);
    }
    const TiledTensor& tensor = *tensors[id];
    // Read after the growth above, so P is the extent axis 1 has now. A tensor of rank below 2 has
    // no such axis, and the caller's capacity is used.
    const size_t P = tensor.rank >= 2 ? tensor.shape[1] : capacity;
    auto row = cache->mapLogicalTime(id, t, P);
    // CacheLimitExceeded is reported as InvalidArgument here, so callers cannot tell a full cache
    // from a bad request.
    if (!row) return fail(row.error() == Error::OutOfMemoryRam ? Error::OutOfMemory : Error::InvalidArgument);
    return *row;
}

}  // namespace tazu
