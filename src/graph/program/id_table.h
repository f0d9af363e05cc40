// Tables keyed by tensor id. Ids are dense indices into the storage manager,
// so a flat array indexed by id serves as map and set; arrays grow on insert
// and a lookup beyond the end is simply "absent".
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>

#include "core/allocator.h"
#include "core/errors.h"
#include "core/vec.h"

namespace tazu {

// Room for `n` elements, at least doubling the capacity when it grows: ids
// arrive one above another, and exact growth copies the table per insert.
template <class T>
Status reserveGrowing(Vec<T>& v, size_t n) noexcept {
    if (n <= v.capacity()) return ok();
    const size_t doubled = v.capacity() > SIZE_MAX / 2 ? SIZE_MAX : v.capacity() * 2;
    return v.reserve(n > doubled ? n : doubled);
}

class IdSet {
public:
    IdSet() noexcept = default;
    explicit IdSet(Allocator& a) noexcept : bits_(a) {}

    bool contains(uint32_t id) const noexcept { return id < bits_.size() && bits_[id] != 0; }
    Status insert(uint32_t id) noexcept {
        if (id >= bits_.size()) {
            TZ_TRY(reserveGrowing(bits_, size_t(id) + 1));
            TZ_TRY(bits_.resize(size_t(id) + 1));
        }
        bits_[id] = 1;
        return ok();
    }
    // Every id below the bound, ascending.
    size_t bound() const noexcept { return bits_.size(); }

private:
    Vec<uint8_t> bits_;
};

// Tensor id → 32-bit value.
class IdMap {
public:
    IdMap() noexcept = default;
    explicit IdMap(Allocator& a) noexcept : vals_(a), present_(a) {}

    std::optional<uint32_t> get(uint32_t id) const noexcept {
        if (id >= present_.size() || !present_[id]) return std::nullopt;
        return vals_[id];
    }
    bool contains(uint32_t id) const noexcept { return id < present_.size() && present_[id] != 0; }
    Status put(uint32_t id, uint32_t value) noexcept {
        if (id >= present_.size()) {
            TZ_TRY(reserveGrowing(vals_, size_t(id) + 1));
            TZ_TRY(reserveGrowing(present_, size_t(id) + 1));
            TZ_TRY(present_.resize(size_t(id) + 1));
            TZ_TRY(vals_.resize(size_t(id) + 1));  // cannot fail after the reserve
        }
        vals_[id] = value;
        present_[id] = 1;
        return ok();
    }
    size_t bound() const noexcept { return present_.size(); }

private:
    Vec<uint32_t> vals_;
    Vec<uint8_t> present_;
};

// Which tensors share storage after view elision: key (the elided view's
// destination) → the tensor whose storage it uses. Keeps insertion order,
// which is the order workspace planning adds view members to slots.
class TensorAliasMap {
public:
    struct Entry {
        uint32_t key = 0;
        uint32_t value = 0;
    };

    TensorAliasMap() noexcept = default;
    explicit TensorAliasMap(Allocator& a) noexcept : entries_(a), index_(a) {}

    std::optional<uint32_t> get(uint32_t key) const noexcept {
        auto at = index_.get(key);
        if (!at) return std::nullopt;
        return entries_[*at].value;
    }
    bool contains(uint32_t key) const noexcept { return index_.contains(key); }
    // A key already present has its value replaced in place.
    Status put(uint32_t key, uint32_t value) noexcept {
        if (auto at = index_.get(key)) {
            entries_[*at].value = value;
            return ok();
        }
        TZ_TRY(reserveGrowing(entries_, entries_.size() + 1));
        TZ_TRY(index_.put(key, uint32_t(entries_.size())));
        TZ_TRY(entries_.push({key, value}));  // capacity reserved above
        return ok();
    }
    size_t size() const noexcept { return entries_.size(); }
    bool empty() const noexcept { return entries_.empty(); }
    const Entry* begin() const noexcept { return entries_.begin(); }
    const Entry* end() const noexcept { return entries_.end(); }

private:
    Vec<Entry> entries_;
    IdMap index_;
};

}  // namespace tazu
