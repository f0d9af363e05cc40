// The compiled plans of a loaded model, keyed by the symbol values and the
// input shapes they were specialised for. The cache owns its entries and
// keeps three things true: the workspace bytes of its entries add up to
// workspaceBytes(); every hit and every build takes the next tick of one
// clock; and a new entry is admitted after the least recently used entries
// have been evicted until it fits the budget, alone over the budget when
// nothing is left to evict.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/allocator.h"
#include "core/errors.h"
#include "core/vec.h"
#include "runtime/executable_program.h"

namespace tazu {

class StorageManager;

namespace test {
struct ModelInternals;
}

inline constexpr size_t kDefaultPlanCacheBudgetBytes = 268435456;  // 256 MiB

// One compiled plan of the plan cache.
struct CacheEntry {
    Vec<uint64_t> symbol_values;      // key, first half
    Vec<size_t> input_shapes;         // key, second half
    Vec<uint32_t> input_slots;        // tensor the program reads per input
    Vec<uint32_t> direct_input_ids;   // caller tensor per non-aliased input
    Vec<uint32_t> owned_input_slots;  // device copies of inputs made for the plan
    ExecutableProgram program;
    size_t workspace_bytes = 0;
    uint64_t last_used = 0;
};

class PlanCache {
public:
    void init(Allocator& a, StorageManager& store, size_t budget_bytes) noexcept;
    // Destroys every entry in list order.
    void deinit() noexcept;

    // Entries are lent out to be run and to have their inputs rebound; their
    // keys, clock stamps and bytes are the cache's.
    size_t size() const noexcept { return entries_.size(); }
    CacheEntry& operator[](size_t k) noexcept { return entries_[k]; }
    const CacheEntry& operator[](size_t k) const noexcept { return entries_[k]; }
    bool keyIs(size_t k, std::span<const uint64_t> symbol_values, std::span<const size_t> input_shapes) const noexcept;

    // A hit on entry `k`.
    void touch(size_t k) noexcept { entries_[k].last_used = ++clock_; }
    // A new entry, not yet admitted.
    void stampBuilt(CacheEntry& fresh) noexcept {
        fresh.last_used = ++clock_;
        ++builds_;
    }
    // Evicts least recently used entries until `fresh` fits the budget or
    // nothing is left; `before_first()` runs before the first eviction (work
    // in flight may still use the plans), `evicted(k)` after each, with the
    // index the entry had. The number of entries evicted.
    template <class BeforeFirst, class Evicted>
    size_t makeRoomFor(const CacheEntry& fresh, BeforeFirst&& before_first, Evicted&& evicted) noexcept {
        size_t n = 0;
        while (needsRoomFor(fresh)) {
            if (n++ == 0) before_first();
            evicted(evictLeastRecent());
        }
        return n;
    }
    // Takes `fresh` in as the last entry; its index. OutOfMemory, with
    // `fresh` destroyed, when the list cannot grow.
    Result<size_t> admit(CacheEntry&& fresh) noexcept;
    // Releases everything an entry holds (its leases, slots and program).
    void destroy(CacheEntry& e) noexcept;

    uint64_t builds() const noexcept { return builds_; }
    uint64_t evictions() const noexcept { return evictions_; }
    size_t workspaceBytes() const noexcept { return bytes_; }
    size_t budgetBytes() const noexcept { return budget_; }

private:
    friend struct test::ModelInternals;
    bool needsRoomFor(const CacheEntry& fresh) const noexcept;
    size_t evictLeastRecent() noexcept;

    StorageManager* store_ = nullptr;
    Vec<CacheEntry> entries_;
    size_t budget_ = kDefaultPlanCacheBudgetBytes;
    size_t bytes_ = 0;
    uint64_t clock_ = 0;
    uint64_t builds_ = 0;
    uint64_t evictions_ = 0;
};

}  // namespace tazu
