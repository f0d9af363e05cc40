// The decoding state of a loaded model: the input roles, the position
// counter, the state slots of aliased inputs with their bind versions, and
// the sequence caches (policies and append sites).
//
// The position counter moves only by a successful run with automatic
// positions (by that run's tokens) or by the caller. A state slot is seeded
// from the caller's binding whenever the binding changed since the last seed:
// bind versions count binds and never return to 0, and a replaced slot has
// seen no bind at all. Every input with a policy has a settleable site.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "api/loaded_model/signatures.h"
#include "core/allocator.h"
#include "core/errors.h"
#include "core/vec.h"
#include "package/tazu_file/format.h"
#include "storage/manager/sequence_cache.h"

namespace tazu {

class StorageManager;

namespace test {
struct ModelInternals;
}

struct CacheGrowth {
    size_t initial_capacity_tokens = 8;
    size_t growth_numerator = 3;
    size_t growth_denominator = 2;
};

struct CacheOptions {
    size_t capacity_tokens = 0;  // 0: no sequence-cache capacity
    std::optional<CacheGrowth> growable;
};

namespace sequence_cache {
// One SequenceAppend whose cache operand is a model input; input indices,
// 0xFFFFFFFF for an operand that is not a model input.
struct Site {
    uint32_t cache_input = 0xFFFFFFFFu;
    uint32_t width_input = 0xFFFFFFFFu;
    uint32_t start_input = 0xFFFFFFFFu;
};
}  // namespace sequence_cache

class SequenceState {
public:
    static constexpr uint32_t kNone = 0xFFFFFFFFu;

    // Roles from the owner (a later role of an input replaces an earlier
    // one), the policies and capacity-symbol defaults (into
    // `symbol_defaults`) they imply under `cache`, and the append sites.
    // InvalidArgument for a role beyond the inputs, a capacity symbol beyond
    // the symbols, a rolling cache that is not rank 4 with axis 1 and a policy
    // without a settleable site; OutOfMemory.
    Status init(Allocator& a, StorageManager& store, const TemplateViews& v, std::span<const SignatureInfo> inputs,
                std::span<const uint32_t> input_values, const CacheOptions& cache, bool auto_positions,
                std::span<std::optional<uint64_t>> symbol_defaults) noexcept;
    void deinit() noexcept;

    // ---- roles ------------------------------------------------------------------
    const std::optional<tazu_file::InputRole>& role(size_t input) const noexcept { return roles_[input]; }
    std::optional<size_t> tokensInput() const noexcept { return tokens_; }
    std::optional<size_t> positionsInput() const noexcept { return positions_; }
    std::optional<size_t> writeIndexInput() const noexcept { return write_index_; }
    std::optional<size_t> visibleEndInput() const noexcept { return visible_end_; }

    // ---- position counter ---------------------------------------------------------
    bool autoPositions() const noexcept { return auto_positions_; }
    uint64_t position() const noexcept { return position_; }
    // Moved by the caller: a pending advance is dropped.
    void setPosition(uint64_t value) noexcept {
        position_ = value;
        pending_advance_ = 0;
    }
    // The tokens of the run in progress.
    void expectAdvance(uint64_t tokens) noexcept { pending_advance_ = tokens; }
    // The run succeeded.
    void commitAdvance() noexcept;

    // ---- state slots and bind versions ------------------------------------------------
    uint32_t slot(size_t input) const noexcept { return slots_[input]; }
    std::span<const uint32_t> slots() const noexcept { return {slots_.data(), slots_.size()}; }
    void setSlot(size_t input, uint32_t id) noexcept { slots_[input] = id; }
    // Forgets the slot of `input`, which has then seen no bind; the old id.
    uint32_t dropSlot(size_t input) noexcept;
    // The caller bound the aliased input anew.
    void noteBind(size_t input) noexcept;
    // The slot does not yet hold the latest binding.
    bool reseedPending(size_t input) const noexcept;
    void markSeeded(size_t input) noexcept { synced_versions_[input] = bind_versions_[input]; }

    // ---- sequence caches ------------------------------------------------------------------
    const std::optional<SequenceCachePolicy>& policy(size_t input) const noexcept { return policies_[input]; }
    // A policy other than none: the slot may grow along axis 1.
    bool resizable(size_t input) const noexcept;
    // InvalidArgument, with nothing changed, for a policy other than none
    // without a settleable site.
    Status setPolicy(size_t input, const SequenceCachePolicy& policy) noexcept;
    std::span<const sequence_cache::Site> sites() const noexcept { return {sites_.data(), sites_.size()}; }

private:
    friend struct test::ModelInternals;
    Status resolveRoles(StorageManager& store, const TemplateViews& v, std::span<const SignatureInfo> inputs,
                        const CacheOptions& cache, std::span<std::optional<uint64_t>> symbol_defaults) noexcept;

    Vec<std::optional<tazu_file::InputRole>> roles_;
    std::optional<size_t> tokens_;
    std::optional<size_t> positions_;
    std::optional<size_t> write_index_;
    std::optional<size_t> visible_end_;

    bool auto_positions_ = false;
    uint64_t position_ = 0;         // tokens consumed by earlier runs
    uint64_t pending_advance_ = 0;  // tokens of the run in progress

    Vec<uint32_t> slots_;
    Vec<uint64_t> bind_versions_;
    Vec<uint64_t> synced_versions_;

    Vec<std::optional<SequenceCachePolicy>> policies_;
    Vec<sequence_cache::Site> sites_;
};

}  // namespace tazu
