// Roles, position counter, state slots and sequence-cache policies of a
// loaded model.
#include "api/loaded_model/sequence_state.h"

#include <algorithm>

#include "api/loaded_model/internal.h"
#include "core/error_note.h"
#include "storage/storage_manager.h"

namespace tazu {

using tazu_file::InputRole;
using tazu_file::InputRoleKind;

namespace {

// Turns the declared input roles into cache policies, capacity defaults and position tracking, and
// keeps the state of each input between runs. init sets up the tables, resolves the roles,
// collects the append sites and then refuses a policy that no run could settle. Later, each bind
// raises a version and each seeding records it, so a difference shows that a slot is stale. The
// position moves in two steps, expectAdvance and then commitAdvance, so a run that fails does not
// count. The tables are indexed directly, so init must have succeeded first.
constexpr CacheConfig kSequenceCacheConfig{SIZE_MAX, 0};

Status ensureSequenceCache(StorageManager& store) noexcept {
    // A cache already configured on the store is kept with its own settings.
    if (store.cache) return ok();
    return store.configureCache(kSequenceCacheConfig);
}

// No SequenceAppend (top level or in a region) takes its start positions
// from a value computed inside the graph.
bool appendPositionsAreExternal(const TemplateViews& v) noexcept {
    auto producedStart = [&](const Node& n) {
        if (n.op.tag != OpTag::SequenceAppend || n.inputs.size() < 3) return false;
        const uint32_t s = n.inputs[2];
        // Only a value computed in the graph counts against it. Starts from a public input or any
        // other source can be known before the run.
        return s < v.values.size() && v.values[s].source == ValueSource::produced;
    };
    for (const Node& n : v.nodes)
        if (producedStart(n)) return false;
    for (const Region& r : v.regions)
        for (const Node& n : r.nodes)
            if (producedStart(n)) return false;
    return true;
}

// Why input `i`, given a cache policy, has no site its runs can settle.
std::unexpected<Error> refuseUnsettleable(std::span<const sequence_cache::Site> sites, size_t i,
                                          std::string_view name) noexcept {
    // Stands if no site has this cache. Otherwise the first match picks the reason, the same site
    // that settleableSite judged by.
    const char* why = "no sequence append takes it as its cache operand";
    for (const sequence_cache::Site& s : sites) {
        if (s.cache_input != i) continue;
        why = s.start_input == Model::kNone ? "the sequence append on it takes its start positions from no input"
                                            : "the sequence append on it takes its rows from no input, and no input "
                                              "has the tokens role";
        break;
    }
    // The name is a view without a promised terminator, so the precision bounds the read, to 64
    // bytes at most.
    return failNoted(Error::InvalidArgument, "input '%.*s' is a sequence cache given a policy, but %s",
                     int(std::min<size_t>(name.size(), 64)), name.data(), why);
}

}  // namespace

Status SequenceState::init(Allocator& a, StorageManager& store, const TemplateViews& v,
                           std::span<const SignatureInfo> inputs, std::span<const uint32_t> input_values,
                           const CacheOptions& cache, bool auto_positions,
                           std::span<std::optional<uint64_t>> symbol_defaults) noexcept {
    const size_t n_in = inputs.size();
    // No input has a slot yet, and version 0 in both tables means no bind seen, so no reseed is
    // pending.
    TZ_TRY(fillVec(slots_, a, n_in, kNone));
    TZ_TRY(fillVec(bind_versions_, a, n_in, uint64_t(0)));
    TZ_TRY(fillVec(synced_versions_, a, n_in, uint64_t(0)));
    TZ_TRY(fillVec(policies_, a, n_in, std::optional<SequenceCachePolicy>()));
    TZ_TRY(fillVec(roles_, a, n_in, std::optional<InputRole>()));

    // A later role of the same input replaces an earlier one.
    for (const InputRole& r : v.input_roles) {
        TZ_ENSURE(r.input < n_in, Error::InvalidArgument);
        roles_[r.input] = r;
    }
    // Must run before the site check below, which reads the policies and the tokens input set
    // here.
    TZ_TRY(resolveRoles(store, v, inputs, cache, symbol_defaults));

    // Every input with a policy needs a settleable site.
    sites_ = Vec<sequence_cache::Site>(a);
    TZ_TRY(sequence_cache::collect(v, input_values, sites_));
    for (size_t i = 0; i < n_in; ++i) {
        const auto& p = policies_[i];
        if (!p || p->tag == CachePolicy::none) continue;
        if (!sequence_cache::settleableSite(sites(), i, tokens_.has_value()))
            return refuseUnsettleable(sites(), i, inputs[i].name);
    }

    // Automatic positions need the tokens input to measure the advance and at least one input that
    // receives a position; otherwise the request is quietly turned off.
    auto_positions_ = auto_positions && tokens_ && (write_index_ || visible_end_ || positions_);
    return ok();
}

// The inputs carrying each role, and the policy and capacity default of each
// sequence-cache input. Kinds outside 1..6 are ignored.
Status SequenceState::resolveRoles(StorageManager& store, const TemplateViews& v,
                                   std::span<const SignatureInfo> inputs, const CacheOptions& cache,
                                   std::span<std::optional<uint64_t>> symbol_defaults) noexcept {
    const bool external_positions = appendPositionsAreExternal(v);
    // Inputs are visited in index order, so when two of them carry the same single-input role, the
    // higher index wins.
    for (size_t i = 0; i < inputs.size(); ++i) {
        if (!roles_[i]) continue;
        const InputRole& r = *roles_[i];
        switch (r.kind) {
            case InputRoleKind::tokens: tokens_ = i; break;
            case InputRoleKind::positions: positions_ = i; break;
            case InputRoleKind::cache_write_index: write_index_ = i; break;
            case InputRoleKind::cache_visible_end: visible_end_ = i; break;
            case InputRoleKind::sequence_cache: {
                // Without a capacity symbol there is no size to choose, and the cache gets neither
                // policy nor default.
                if (r.capacity_symbol == tazu_file::kNone) break;
                TZ_ENSURE(r.capacity_symbol < v.dim_symbol_count, Error::InvalidArgument);
                const uint8_t rank = inputs[i].rank;
                // Retained history makes the cache rolling whatever the cache options say, even
                // with a capacity of 0.
                if (r.retained_history_tokens != 0) {
                    TZ_ENSURE(rank == 4 && r.axis == 1, Error::InvalidArgument);
                    TZ_TRY(ensureSequenceCache(store));
                    policies_[i] = SequenceCachePolicy::makeRolling(RollingPolicy{r.retained_history_tokens});
                    // The history plus one new token is the least a ring needs for a run of width
                    // 1: 32 retained tokens give 33. Wider runs grow it when they are settled.
                    symbol_defaults[r.capacity_symbol] = uint64_t(r.retained_history_tokens) + 1;
                    break;
                }
                const size_t cap = cache.capacity_tokens;
                // No capacity was asked for, so the symbol gets no default from this input.
                if (cap == 0) break;
                // Growth is settled before the run from the start positions, so they must not be
                // computed inside the graph. If any condition fails, the cache gets a fixed
                // capacity instead.
                if (cache.growable && (r.flags & tazu_file::kRoleAllowGrowable) && rank == 4 && r.axis == 1 &&
                    external_positions) {
                    if (!ensureSequenceCache(store)) return fail(Error::OutOfMemory);
                    const CacheGrowth& g = *cache.growable;
                    // The initial capacity is brought into 1..cap: 8 with a cap of 4 becomes 4,
                    // and 0 becomes 1.
                    size_t initial = g.initial_capacity_tokens < cap ? g.initial_capacity_tokens : cap;
                    if (initial < 1) initial = 1;
                    policies_[i] = SequenceCachePolicy::makeGrowable(
                        GrowablePolicy{initial, g.growth_numerator, g.growth_denominator, cap});
                    // The model starts at the small size; the full cap is kept only in the policy.
                    symbol_defaults[r.capacity_symbol] = initial;
                } else {
                    // Without a policy the slot is not resizable, so it gets the whole capacity
                    // from the start.
                    symbol_defaults[r.capacity_symbol] = cap;
                }
                break;
            }
            default: break;  // state, and kinds this model does not know
        }
    }
    return ok();
}

void SequenceState::deinit() noexcept {
    roles_.reset();
    slots_.reset();
    bind_versions_.reset();
    synced_versions_.reset();
    policies_.reset();
    sites_.reset();
}

// Adds the tokens announced by expectAdvance: position 10 with 5 pending becomes 15. Clearing the
// pending count makes a second call add nothing.
void SequenceState::commitAdvance() noexcept {
    if (!auto_positions_) return;
    position_ += pending_advance_;
    pending_advance_ = 0;
}

// The store is not told, so the caller has to dispose of the returned id, which is kNone if there
// was no slot. With the synced version at 0, an input that was ever bound becomes due for
// reseeding.
uint32_t SequenceState::dropSlot(size_t input) noexcept {
    const uint32_t old = slots_[input];
    slots_[input] = kNone;
    synced_versions_[input] = 0;
    return old;
}

void SequenceState::noteBind(size_t input) noexcept {
    uint64_t& v = bind_versions_[input];
    // On overflow the count skips 0, which is reserved for an input never bound.
    if (++v == 0) v = 1;
}

bool SequenceState::reseedPending(size_t input) const noexcept {
    const uint64_t v = bind_versions_[input];
    // Bind version 3 against synced 2 is pending, 3 against 3 is not, and an input never bound has
    // nothing to seed from.
    return v != 0 && v != synced_versions_[input];
}

bool SequenceState::resizable(size_t input) const noexcept {
    const auto& p = policies_[input];
    return p && p->tag != CachePolicy::none;
}

Status SequenceState::setPolicy(size_t input, const SequenceCachePolicy& policy) noexcept {
    // The same test as in init, made before the assignment, so settleSequenceCaches can count on a
    // first site with starts and a source of width. Policy none needs no site.
    if (policy.tag != CachePolicy::none)
        TZ_ENSURE(sequence_cache::settleableSite(sites(), input, tokens_.has_value()), Error::InvalidArgument);
    policies_[input] = policy;
    return ok();
}

}  // namespace tazu
