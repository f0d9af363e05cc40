// Sequence-cache sites and their settling before each run: how many tokens
// each cache must hold after this run's append, a state slot carrying what the
// caller bound, and growth that keeps every token (growable) or the retained
// history in a ring (rolling).
#include <cstring>

#include "api/loaded_model.h"
#include "api/loaded_model/internal.h"
#include "core/utils.h"

namespace tazu {

namespace sequence_cache {

// Makes every sequence cache large enough for the tokens the coming run appends. The append sites
// are gathered once through collect and kept by SequenceState; before a run, settleSequenceCaches
// walks them, reads the row width and start positions from the bound tensors and takes the largest
// need over the batch. If the state slot is missing, stale or too small, settledStateSlot first
// brings in the caller's binding and growSequenceCache then enlarges it. The inputs must therefore
// be bound before settling starts.
uint32_t publicInputIndex(const TemplateViews& v, std::span<const uint32_t> inputs, uint32_t value) noexcept {
    if (value >= v.values.size() || v.values[value].source != ValueSource::public_input) return Model::kNone;
    for (size_t i = 0; i < inputs.size(); ++i)
        if (inputs[i] == value) return uint32_t(i);
    return Model::kNone;
}

Status collect(const TemplateViews& v, std::span<const uint32_t> inputs, Vec<Site>& out) noexcept {
    auto visit = [&](const Node& n) -> Status {
        // Operand 0 is the cache, 1 the rows to append and 2 the start positions, so a node with
        // fewer than three operands is passed over before they are indexed.
        if (n.op.tag != OpTag::SequenceAppend || n.inputs.size() < 3) return ok();
        const uint32_t cache = publicInputIndex(v, inputs, n.inputs[0]);
        // Without a model input as its cache there is no state slot to settle. Rows or starts that
        // come from elsewhere still give a site, with kNone in that field.
        if (cache == Model::kNone) return ok();
        return out.push(Site{cache, publicInputIndex(v, inputs, n.inputs[1]), publicInputIndex(v, inputs, n.inputs[2])});
    };
    for (const Node& n : v.nodes) TZ_TRY(visit(n));
    for (const Region& r : v.regions)
        for (const Node& n : r.nodes) TZ_TRY(visit(n));
    return ok();
}

std::optional<Site> settleableSite(std::span<const Site> sites, size_t input, bool has_tokens_role) noexcept {
    for (const Site& s : sites) {
        // The first site on the cache decides. If it lacks its starts, the answer is nullopt even
        // when a later site on the same cache has them.
        if (s.cache_input != input) continue;
        // The starts must be readable before the run, while a missing width can be replaced by the
        // length of the tokens input.
        if (s.start_input != Model::kNone && (s.width_input != Model::kNone || has_tokens_role)) return s;
        return std::nullopt;
    }
    return std::nullopt;
}

// Tokens this run leaves in a cache row that starts at `start`.
Result<size_t> requiredCapacity(const SequenceCachePolicy& p, size_t width, size_t start) noexcept {
    size_t kept = start;
    // A ring needs room only for the history it retains. With width 5, start 100 and 32 history
    // tokens it needs 37 places, where a growable cache needs 105.
    if (p.tag == CachePolicy::rolling && p.rolling.history_tokens < kept) kept = p.rolling.history_tokens;
    auto r = checkedAdd(width, kept);
    if (!r) return fail(Error::InvalidArgument);
    return *r;
}

}  // namespace sequence_cache

namespace {

constexpr size_t kInlineStarts = 64;

// The start positions of one run, read once for consecutive sites sharing
// their start input.
struct Starts {
    explicit Starts(Allocator& a) noexcept : alloc(&a) {}
    ~Starts() { freeHeap(); }
    // A copy would own the same heap buffer and free it a second time.
    Starts(const Starts&) = delete;
    Starts& operator=(const Starts&) = delete;

    void freeHeap() noexcept {
        if (heap) alloc->free(heap, heap_len);
        heap = nullptr;
        heap_len = 0;
    }

    Allocator* alloc;
    size_t inline_buf[kInlineStarts] = {};
    // Set only for batches above kInlineStarts; view() prefers it to inline_buf whenever it is
    // non-null.
    size_t* heap = nullptr;
    size_t heap_len = 0;
    size_t count = 0;  // starts held
    // Names the input whose starts are held, and stays kNone until a read has fully succeeded.
    uint32_t from_input = Model::kNone;

    std::span<const size_t> view() const noexcept { return {heap ? heap : inline_buf, count}; }
};

// Gives 1 for 0. The argument must not exceed 2^63, since p would otherwise shift to 0 and the
// loop would not end.
size_t nextPow2(size_t x) noexcept {
    size_t p = 1;
    while (p < x) p <<= 1;
    return p;
}

}  // namespace

// Returns the slot of a bound input, creating it if needed and copying the binding in only when
// the caller has bound anew since the last seeding.
Result<uint32_t> Model::settledStateSlot(size_t input) noexcept {
    TZ_ENSURE(bindings_[input].has_value(), Error::InvalidArgument);
    const BoundTensor t = *bindings_[input];
    if (state_.slot(input) == kNone) {
        std::span<const size_t> shape = TZ_TRY(storedShape(t.id));
        TZ_TRY(ensureAliasedStateSlot(input, shape));
    }
    uint32_t slot = state_.slot(input);
    // When the slot is the bound tensor itself, there is nothing to copy.
    if (slot == t.id) return slot;
    // With no new bind, the slot holds the state of earlier runs, which a copy would overwrite.
    if (!state_.reseedPending(input)) return slot;
    {
        std::span<const size_t> want = TZ_TRY(storedShape(t.id));
        std::span<const size_t> have = TZ_TRY(storedShape(slot));
        // A slot that has grown, or a binding of another size, no longer matches, so the slot is
        // replaced by one with the binding's shape before the copy.
        if (!sameSizes(want, have)) {
            abandonTensor(state_.dropSlot(input));
            slot = TZ_TRY(ensureAliasedStateSlot(input, want));
        }
    }
    TZ_TRY(copyTensorInto(slot, t));
    // Marked only after the copy succeeded, so a failed copy leaves the reseed pending for the
    // next attempt.
    state_.markSeeded(input);
    return slot;
}

namespace {

// Growth of a slot of capacity `cap` that must hold `required` tokens.
// Running out of memory is OutOfMemory; every other failure InvalidArgument.
Status growSequenceCache(StorageManager& store, uint32_t slot, const SequenceCachePolicy& p, size_t cap,
                         size_t required, std::span<const size_t> starts) noexcept {
    // Rolling caches have no growth factor of their own and use this 2/1.
    size_t num = 2, den = 1;
    if (p.tag == CachePolicy::growable) {
        num = p.growable.growth_numerator;
        den = p.growable.growth_denominator;
        TZ_ENSURE(num != 0 && den != 0, Error::InvalidArgument);
    }
    // Keeps 4 * cap below from overflowing.
    TZ_ENSURE(cap < (size_t(1) << 62), Error::InvalidArgument);
    size_t target = cap;
    while (target < required) {
        auto next = StorageManager::growTarget(target, num, den);
        TZ_ENSURE(next.has_value(), Error::InvalidArgument);
        target = *next;
    }
    // Keeps the argument of nextPow2 within the range where it ends.
    TZ_ENSURE(target <= (size_t(1) << 63), Error::InvalidArgument);
    size_t new_cap = nextPow2(target);
    // Growing at least fourfold makes regrowth rare. From cap 8, a target of 12 rounds to 16 and
    // is raised to 32, while a target of 40 rounds to 64 and stays.
    if (new_cap < 4 * cap) new_cap = 4 * cap;

    Status s;
    if (p.tag == CachePolicy::growable) {
        const size_t max = p.growable.max_capacity_tokens;
        if (max != 0) {
            TZ_ENSURE(required <= max, Error::InvalidArgument);
            // Cutting back to the maximum still leaves enough room, because required was checked
            // against it just before.
            if (new_cap > max) new_cap = max;
        }
        s = store.ensureTensorAxisCapacity(slot, new_cap);
    } else if (new_cap > cap) {
        s = store.ensureRollingCacheCapacity(slot, new_cap, p.rolling.history_tokens, starts);
    }
    if (!s) return fail(s.error() == Error::OutOfMemory ? Error::OutOfMemory : Error::InvalidArgument);
    return ok();
}

}  // namespace

Status Model::settleSequenceCaches() noexcept {
    if (state_.sites().empty()) return ok();

    std::optional<size_t> token_width;
    // The width for sites whose rows are no model input. An unusable axis leaves it empty, which
    // is an error only once a site needs it.
    if (const std::optional<size_t> tokens = state_.tokensInput(); tokens && bindings_[*tokens]) {
        const BoundTensor& tok = *bindings_[*tokens];
        const uint8_t axis = state_.role(*tokens)->axis;
        std::span<const size_t> shape = TZ_TRY(storedShape(tok.id));
        if (axis != tazu_file::kNoAxis && axis < shape.size()) token_width = shape[axis];
    }

    Starts starts(*allocator_);
    for (const sequence_cache::Site& site : state_.sites()) {
        const size_t ci = site.cache_input;
        const auto& policy = state_.policy(ci);
        if (!policy || policy->tag == CachePolicy::none) continue;
        // The policy was accepted on the first site of this cache; a further site on it may still
        // lack its starts and is refused here.
        TZ_ENSURE(site.start_input != kNone, Error::InvalidArgument);

        size_t width;
        if (site.width_input != kNone) {
            const auto& w = bindings_[site.width_input];
            TZ_ENSURE(w.has_value(), Error::InvalidArgument);
            std::span<const size_t> ws = TZ_TRY(storedShape(w->id));
            TZ_ENSURE(ws.size() == 4, Error::InvalidArgument);
            width = ws[1];
        } else {
            TZ_ENSURE(token_width.has_value(), Error::InvalidArgument);
            width = *token_width;
        }
        // Nothing is appended, so the slot is left as it is and a pending reseed stays pending.
        if (width == 0) continue;

        const auto& cache = bindings_[ci];
        TZ_ENSURE(cache.has_value(), Error::InvalidArgument);
        std::span<const size_t> cs = TZ_TRY(storedShape(cache->id));
        TZ_ENSURE(cs.size() == 4, Error::InvalidArgument);
        const size_t batch = cs[0];
        TZ_ENSURE(batch != 0, Error::InvalidArgument);

        // Starts are reused only for the same input and batch size, as count covers just the batch
        // they were read for.
        if (!(starts.from_input == site.start_input && starts.count == batch)) {
            starts.from_input = kNone;
            starts.count = 0;
            // A buffer left from a larger batch would be picked by view() even when the new starts
            // go inline.
            starts.freeHeap();
            const auto& sb = bindings_[site.start_input];
            TZ_ENSURE(sb.has_value() && sb->dtype == DType::i32, Error::InvalidArgument);
            std::span<const size_t> ss = TZ_TRY(storedShape(sb->id));
            const size_t elems = ss.empty() ? 1 : TZ_TRY(elemCount(ss));
            TZ_ENSURE(elems >= batch, Error::InvalidArgument);
            // The whole tensor is read; only the first batch values count.
            int32_t inline_vals[kInlineStarts];
            int32_t* vals = inline_vals;
            // The two buffers are chosen separately: 100 elements with a batch of 4 are read
            // through the heap, but their starts are kept inline.
            if (elems > kInlineStarts) {
                vals = allocator_->alloc<int32_t>(elems);
                if (!vals) return fail(Error::OutOfMemory);
            }
            if (batch > kInlineStarts) {
                starts.heap = allocator_->alloc<size_t>(batch);
                if (!starts.heap) {
                    if (vals != inline_vals) allocator_->free(vals, elems);
                    return fail(Error::OutOfMemory);
                }
                starts.heap_len = batch;
            }
            Status rs = store_->readToPackedScalar(sb->id, {reinterpret_cast<uint8_t*>(vals), elems * 4});
            bool negative = false;
            size_t* dst = starts.heap ? starts.heap : starts.inline_buf;
            if (rs) {
                for (size_t b = 0; b < batch; ++b) {
                    if (vals[b] < 0) negative = true;
                    // The 0 only stands in for a negative start until the whole run is refused
                    // below.
                    dst[b] = size_t(vals[b] < 0 ? 0 : vals[b]);
                }
            }
            if (vals != inline_vals) allocator_->free(vals, elems);
            // The read status is checked only now so that vals is freed on the failure path too.
            TZ_TRY(rs);
            TZ_ENSURE(!negative, Error::InvalidArgument);
            starts.count = batch;
            starts.from_input = site.start_input;
        }

        size_t required = 0;
        for (size_t start : starts.view()) {
            // The slot has one capacity for all rows, so the largest need counts. Starts 3 and 10
            // with width 4 need 7 and 14 in a growable cache, giving 14.
            const size_t r = TZ_TRY(sequence_cache::requiredCapacity(*policy, width, start));
            if (r > required) required = r;
        }

        const uint32_t current = state_.slot(ci);
        // A slot awaiting a reseed may be replaced by one of another size, so its present capacity
        // proves nothing.
        if (current != kNone && !state_.reseedPending(ci)) {
            std::span<const size_t> sl = TZ_TRY(storedShape(current));
            TZ_ENSURE(sl.size() >= 2, Error::InvalidArgument);
            if (sl[1] >= required) continue;
        }

        // Seeding comes before growth, so that growth works on the caller's tokens; the seeded
        // slot may already be large enough.
        const uint32_t slot = TZ_TRY(settledStateSlot(ci));
        std::span<const size_t> sl = TZ_TRY(storedShape(slot));
        TZ_ENSURE(sl.size() == 4 && sl[0] == batch && sl[1] != 0, Error::InvalidArgument);
        const size_t cap = sl[1];
        if (required <= cap) continue;
        TZ_TRY(growSequenceCache(*store_, slot, *policy, cap, required, starts.view()));
    }
    return ok();
}

}  // namespace tazu
