// Sequence-cache state of a storage manager: per-tensor policies that map
// logical token positions to rows of axis 1, and the table of tile leases.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>

#include "core/allocator.h"
#include "core/errors.h"
#include "core/tensor_store.h"
#include "core/cache_policy.h"
#include "core/vec.h"

namespace tazu {

struct CacheConfig {
    size_t ram_budget_bytes = 0;  // must not be 0; nothing else reads it
    size_t max_live_leases = 0;   // 0: no limit
};

struct GrowablePolicy {
    size_t initial_capacity_tokens;
    size_t growth_numerator;
    size_t growth_denominator;
    size_t max_capacity_tokens;  // 0: no maximum
};

struct RollingPolicy {
    size_t history_tokens;
};

struct SequenceCachePolicy {
    CachePolicy tag = CachePolicy::none;
    union {
        GrowablePolicy growable;
        RollingPolicy rolling;
    };

    SequenceCachePolicy() noexcept : growable{} {}
    static SequenceCachePolicy none() noexcept { return {}; }
    static SequenceCachePolicy makeGrowable(GrowablePolicy g) noexcept {
        SequenceCachePolicy p;
        p.tag = CachePolicy::growable;
        p.growable = g;
        return p;
    }
    static SequenceCachePolicy makeRolling(RollingPolicy r) noexcept {
        SequenceCachePolicy p;
        p.tag = CachePolicy::rolling;
        p.rolling = r;
        return p;
    }
};

// Open-addressing map from lease token (never 0) to its record. Tokens grow
// monotonically, so a multiplicative hash spreads them well.
template <class V>
class TokenMap {
public:
    TokenMap() noexcept = default;
    explicit TokenMap(Allocator& a) noexcept : alloc_(&a) {}
    TokenMap(const TokenMap&) = delete;
    TokenMap& operator=(const TokenMap&) = delete;
    ~TokenMap() { reset(); }

    size_t size() const noexcept { return len_; }

    // For a map made without one (an array of them); the map holds no slots yet.
    void setAllocator(Allocator& a) noexcept { alloc_ = &a; }

    // OutOfMemory when the table cannot grow; the map is then unchanged.
    Status insert(size_t key, const V& v) noexcept {
        if ((len_ + 1) * 2 > cap_) TZ_TRY(rehash(cap_ ? cap_ * 2 : 16));
        size_t i = slotFor(key);
        while (slots_[i].key != 0 && slots_[i].key != key) i = (i + 1) & (cap_ - 1);
        if (slots_[i].key == 0) ++len_;
        slots_[i].key = key;
        slots_[i].value = v;
        return ok();
    }

    // Whether some value satisfies `pred`; visits every slot.
    template <class Pred>
    bool any(Pred&& pred) const noexcept {
        for (size_t i = 0; i < cap_; ++i)
            if (slots_[i].key != 0 && pred(slots_[i].value)) return true;
        return false;
    }

    const V* find(size_t key) const noexcept {
        if (!cap_ || key == 0) return nullptr;
        for (size_t i = slotFor(key);; i = (i + 1) & (cap_ - 1)) {
            if (slots_[i].key == key) return &slots_[i].value;
            if (slots_[i].key == 0) return nullptr;
        }
    }

    // Backward-shift deletion keeps probe chains intact without tombstones.
    bool erase(size_t key) noexcept {
        if (!cap_ || key == 0) return false;
        size_t i = slotFor(key);
        while (slots_[i].key != key) {
            if (slots_[i].key == 0) return false;
            i = (i + 1) & (cap_ - 1);
        }
        size_t hole = i;
        for (size_t j = (hole + 1) & (cap_ - 1); slots_[j].key != 0; j = (j + 1) & (cap_ - 1)) {
            size_t home = slotFor(slots_[j].key);
            // Move j into the hole when its home does not lie in (hole, j].
            bool between = hole <= j ? (home > hole && home <= j) : (home > hole || home <= j);
            if (!between) {
                slots_[hole] = slots_[j];
                hole = j;
            }
        }
        slots_[hole].key = 0;
        --len_;
        return true;
    }

    void reset() noexcept {
        if (slots_) alloc_->free(slots_, cap_);
        slots_ = nullptr;
        cap_ = len_ = 0;
    }

private:
    struct Slot {
        size_t key;
        V value;
    };

    size_t slotFor(size_t key) const noexcept { return (key * 0x9E3779B97F4A7C15ull) >> shift_; }

    Status rehash(size_t new_cap) noexcept {
        Slot* ns = alloc_->alloc<Slot>(new_cap);
        if (!ns) return fail(Error::OutOfMemory);
        for (size_t i = 0; i < new_cap; ++i) ns[i].key = 0;
        Slot* old = slots_;
        size_t old_cap = cap_;
        slots_ = ns;
        cap_ = new_cap;
        shift_ = 64 - static_cast<unsigned>(__builtin_ctzll(new_cap));
        for (size_t i = 0; i < old_cap; ++i) {
            if (old[i].key == 0) continue;
            size_t j = slotFor(old[i].key);
            while (slots_[j].key != 0) j = (j + 1) & (cap_ - 1);
            slots_[j] = old[i];
        }
        if (old) alloc_->free(old, old_cap);
        return ok();
    }

    Allocator* alloc_ = nullptr;
    Slot* slots_ = nullptr;
    size_t cap_ = 0;  // a power of two, or 0
    size_t len_ = 0;
    unsigned shift_ = 64;
};

class Cache {
public:
    struct GrowableState {
        size_t logical_capacity_tokens;
        size_t max_seen_end_tokens;
    };
    struct PolicyState {
        CachePolicy tag;
        GrowableState growable;  // meaningful when tag is growable
    };
    // A zero-filled record means policy none.
    struct TensorPolicyRecord {
        SequenceCachePolicy policy;
        PolicyState state{};
    };
    struct LeaseRecord {
        size_t tile_index;
        uint32_t tensor_id;
        bool is_mut;
    };

    // A zero budget is InvalidArgument; check before building a cache.
    static Status checkConfig(const CacheConfig& cfg) noexcept;
    // Builds an empty cache; `cfg` must have passed checkConfig.
    Cache(Allocator& a, CacheConfig cfg) noexcept;
    Cache(const Cache&) = delete;
    Cache& operator=(const Cache&) = delete;

    // InvalidArgument for a growable policy with a zero ratio term;
    // OutOfMemoryRam when the record array cannot grow.
    Status registerTensorPolicy(uint32_t id, const SequenceCachePolicy& policy) noexcept;
    std::optional<SequenceCachePolicy> tensorPolicy(uint32_t id) const noexcept;
    SequenceCachePolicyInfo tensorPolicyInfo(uint32_t id) const noexcept;
    const TensorPolicyRecord* record(uint32_t id) const noexcept;
    // The tensor is gone: its policy goes back to none, so a later tensor
    // under the same id starts without one.
    void forgetTensor(uint32_t id) noexcept;

    // Physical row of logical position t in a cache of physical capacity P.
    // InvalidArgument or CacheLimitExceeded.
    Result<size_t> mapLogicalTime(uint32_t id, size_t t, size_t P) noexcept;

    // Lease bookkeeping is reached from every pool thread that lends tiles
    // (an attention step's workers each lend their head's keys and values at
    // the same moment). Tokens come from one counter, the records sit in
    // shards by token, each under its own lock, so lenders rarely wait on
    // one another; the live count keeps the limit exact.
    Result<size_t> acquireLease(uint32_t id, size_t tile_index, bool is_mut) noexcept;
    void releaseLease(size_t token) noexcept;
    size_t liveLeaseCount() const noexcept;
    // Some live lease lends a tile of tensor `id` (looks at every lease).
    bool leases(uint32_t id) const noexcept;
    std::optional<LeaseRecord> lease(size_t token) const noexcept;

    Allocator* allocator;
    CacheConfig cfg;
    Vec<TensorPolicyRecord> tensor_policies;
    // The next token and the live count, each advanced by every lender: a
    // cache line apiece.
    alignas(64) std::atomic<size_t> next_lease_token{1};
    alignas(64) std::atomic<size_t> live_lease_count{0};

private:
    static constexpr size_t kLeaseShards = 16;
    struct alignas(64) LeaseShard {
        mutable std::mutex mu;
        TokenMap<LeaseRecord> map;
    };
    LeaseShard& shardOf(size_t token) noexcept { return lease_shards_[token % kLeaseShards]; }
    const LeaseShard& shardOf(size_t token) const noexcept { return lease_shards_[token % kLeaseShards]; }
    // One more live lease, unless at the limit.
    bool countLease() noexcept;

    LeaseShard lease_shards_[kLeaseShards];
};

}  // namespace tazu
