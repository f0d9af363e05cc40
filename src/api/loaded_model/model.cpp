// Model creation, the template owner, destruction and option conversion.
#include <utility>

#include "api/loaded_model.h"
#include "api/loaded_model/internal.h"
#include "core/env.h"

namespace tazu {

// ---- template owner -------------------------------------------------------------

TemplateOwner TemplateOwner::fromPackage(tazu_file::Package&& p) noexcept {
    TemplateOwner o;
    o.kind = Kind::package;
    o.package = std::move(p);
    return o;
}

TemplateOwner TemplateOwner::fromParts(package_export::Parts&& p) noexcept {
    TemplateOwner o;
    o.kind = Kind::parts;
    o.parts = std::move(p);
    return o;
}

namespace {

template <class T>
TemplateViews viewsOf(const T& p) noexcept {
    // The spans point into p's own tables, so they last only while those tables stay in place.
    // Package and Parts name their tables alike, which lets one template serve both.
    TemplateViews v;
    v.values = {p.values.data(), p.values.size()};
    v.nodes = {p.nodes.data(), p.nodes.size()};
    v.regions = {p.regions.data(), p.regions.size()};
    v.inputs = {p.inputs.data(), p.inputs.size()};
    v.outputs = {p.outputs.data(), p.outputs.size()};
    v.dim_symbol_count = p.dim_symbols.size();
    v.dim_exprs = {p.dim_exprs.data(), p.dim_exprs.size()};
    v.io_aliases = {p.io_aliases.data(), p.io_aliases.size()};
    v.input_roles = {p.input_roles.data(), p.input_roles.size()};
    return v;
}

}  // namespace

TemplateViews TemplateOwner::views() const noexcept {
    return kind == Kind::package ? viewsOf(package) : viewsOf(parts);
}

void TemplateOwner::deinit() noexcept {
    package.deinit();
    parts.deinit();
}

// ---- creation ---------------------------------------------------------------------

Result<Model> Model::init(Allocator& a, Backend backend, StorageManager& store, const Target& target,
                          TemplateOwner&& owner, Params&& params, uint64_t package_hash,
                          const LoadModelOptions& opts) noexcept {
    Model m;
    m.allocator_ = &a;
    m.store_ = &store;
    m.backend_ = backend;
    m.target_ = target;
    // The template keeps these spans after the owner has moved into the model, so moving a
    // TemplateOwner must leave its tables where they are in memory.
    const TemplateViews v = owner.views();

    TZ_TRY(m.signatures_.init(a, v));
    const std::span<const SignatureInfo> inputs = m.signatures_.inputs();
    const std::span<const SignatureInfo> outputs = m.signatures_.outputs();

    // The template reads the owner's tables; its input and output lists are
    // the model's own.
    m.template_inputs_ = Vec<uint32_t>(a);
    m.template_outputs_ = Vec<uint32_t>(a);
    TZ_TRY(m.template_inputs_.reserve(inputs.size()));
    TZ_TRY(m.template_outputs_.reserve(outputs.size()));
    for (const SignatureInfo& s : inputs) TZ_TRY(m.template_inputs_.push(s.value));
    for (const SignatureInfo& s : outputs) TZ_TRY(m.template_outputs_.push(s.value));
    m.template_.values = v.values;
    m.template_.nodes = v.nodes;
    m.template_.regions = v.regions;
    m.template_.dim_exprs = v.dim_exprs;
    m.template_.dim_symbol_count = uint32_t(v.dim_symbol_count);
    m.template_.inputs = {m.template_inputs_.data(), m.template_inputs_.size()};
    m.template_.outputs = {m.template_outputs_.data(), m.template_outputs_.size()};

    TZ_TRY(m.bindings_.init(a, inputs.size()));
    TZ_TRY(m.outputs_.init(a, outputs.size()));
    // Filled to full length before state_.init, which is handed a span over these elements.
    TZ_TRY(fillVec(m.symbol_defaults_, a, v.dim_symbol_count, std::optional<uint64_t>()));
    TZ_TRY(m.state_.init(a, store, v, inputs, m.template_.inputs, opts.cache, opts.auto_positions,
                         {m.symbol_defaults_.data(), m.symbol_defaults_.size()}));

    // Run scratch: the plan key has one dimension per input axis.
    size_t rank_sum = 0;
    // The shapes lie end to end in one flat list: inputs of rank 2 and 4 need 6 entries.
    for (const SignatureInfo& s : inputs) rank_sum += s.rank;
    TZ_TRY(fillVec(m.run_symbol_bindings_, a, v.dim_symbol_count, std::optional<uint64_t>()));
    TZ_TRY(fillVec(m.run_symbol_values_, a, v.dim_symbol_count, uint64_t(0)));
    TZ_TRY(fillVec(m.run_input_shapes_, a, rank_sum, size_t(0)));
    TZ_TRY(fillVec(m.run_direct_input_ids_, a, inputs.size(), kNone));
    m.plans_.init(a, store, opts.plan_cache_budget_bytes);
    m.abandoned_tids_ = Vec<uint32_t>(a);

    // Nothing after the session can fail.
    m.session_ = TZ_TRY(backend.createSession(store.tensorStore()));

    m.auto_init_inputs_ = opts.auto_init_inputs;
    m.package_hash_ = package_hash;
    m.trace_runs_ = env::flagEnabled("TAZU_TRACE");
    // The owner and the parameters are taken only here, past every step that can fail, so an
    // earlier failure leaves both with the caller and no parameter hold to undo.
    m.template_owner_ = std::move(owner);
    m.params_ = std::move(params);
    // The template reads its parameters' tensors for as long as it lives.
    for (uint32_t id : m.params_.by_value)
        if (id != kNoParam) store.holdTensor(id);
    m.live_ = LiveFlag(true);
    return m;
}

// Takes the model apart in dependency order: plans before the tensors they read, and the template
// before the tables it points into. Clearing live_ first makes a second call do nothing.
void Model::deinit() noexcept {
    if (!live_.on) return;
    live_.on = false;
    // The session retires its resources while the plans' tensors still exist, because
    // plans_.deinit drops them.
    session_.retireResources();
    plans_.deinit();
    session_.deinit();
    // Nothing reads the replaced tensors any more once the plans are gone.
    releaseAbandoned();
    // Needs the id lists of the bindings, the state and the outputs, so it runs before any of
    // those is ended.
    dropOwnTensors();
    // Pairs with the holds taken in init, so the ids must still be listed here.
    for (uint32_t id : params_.by_value)
        if (id != kNoParam) store_->unholdTensor(id);
    params_.by_value.reset();
    signatures_.deinit();
    bindings_.deinit();
    state_.deinit();
    outputs_.deinit();
    symbol_defaults_.reset();
    run_symbol_bindings_.reset();
    run_symbol_values_.reset();
    run_input_shapes_.reset();
    run_direct_input_ids_.reset();
    template_inputs_.reset();
    template_outputs_.reset();
    // Cleared before the owner goes, as its spans point into the owner's tables.
    template_ = Template{};
    template_owner_.deinit();
}

// ---- small services -----------------------------------------------------------------

Result<std::span<const size_t>> Model::storedShape(uint32_t id) const noexcept {
    const TiledTensor* t = TZ_TRY(store_->getConst(id));
    return t->shape;
}

// Returns the stored shape of the input's state slot, or an empty span when the plan key should
// use the bound shape itself. planDim takes extent 1 from it: a bound shape of 1x5x64 with a slot
// of 1x8x64 gives the key 1, 8, 64, and so does a bound 1x6x64, so both can use one plan.
Result<std::span<const size_t>> Model::capacityShape(size_t input) const noexcept {
    if (!state_.resizable(input) || state_.slot(input) == kNone) return std::span<const size_t>();
    std::span<const ShapeTerm> terms = TZ_TRY(template_.inputShapeTerms(input));
    // A constant on axis 1 leaves nothing to replace in the key.
    if (terms.size() <= 1 || !terms[1].isExpr()) return std::span<const size_t>();
    return storedShape(state_.slot(input));
}

// Lists a replaced tensor and tries at once to drop it. One that a plan or a binding still reads
// stays listed for a later pass, such as the one after an eviction.
void Model::abandonTensor(uint32_t id) noexcept {
    if (id == kNone) return;
    // Without room in the list the storage is simply kept.
    if (!abandoned_tids_.push(id)) return;
    releaseAbandoned();
}

// Packs the surviving ids to the front in place; kept never passes k, so no unread entry is
// overwritten. With 4, 7, 9 listed and only 7 still read, 4 and 9 are dropped, 7 moves to index 0
// and the tail is popped.
void Model::releaseAbandoned() noexcept {
    size_t kept = 0;
    for (size_t k = 0; k < abandoned_tids_.size(); ++k) {
        const uint32_t id = abandoned_tids_[k];
        const auto refs = store_->tensorProgramRefs(id);
        if (!refs) continue;  // not a tensor of the store: nothing to release
        // A cached plan still reading it, or a binding the model keeps.
        if (*refs != 0 || bindings_.reads(id)) {
            abandoned_tids_[kept++] = id;
        } else {
            store_->dropTensor(id);
        }
    }
    while (abandoned_tids_.size() > kept) abandoned_tids_.pop();
}

void Model::dropOwnTensors() noexcept {
    // Every list names the current tensor of its kind once; the replaced
    // ones are on the abandoned list.
    auto drop = [&](uint32_t id) {
        if (id != kNone) store_->dropTensor(id);
    };
    for (size_t i = 0; i < bindings_.size(); ++i) {
        drop(bindings_.roleTensor(i));
        drop(bindings_.autoTensor(i));
    }
    for (uint32_t id : state_.slots()) drop(id);
    for (uint32_t id : outputs_.mirrors()) drop(id);
    // Entries that releaseAbandoned had to keep, such as one a binding still reads, go with the
    // model.
    for (uint32_t id : abandoned_tids_) drop(id);
    abandoned_tids_.reset();
}

// ---- C options and the handle ---------------------------------------------------------

std::optional<LoadModelOptions> loadOptionsFromC(const TazuLoadModelOptions* c) noexcept {
    LoadModelOptions o;
    // A null pointer selects the defaults of LoadModelOptions; an unknown device kind gives no
    // options at all.
    if (!c) return o;
    switch (c->device_kind) {
        case TAZU_DEVICE_CPU: o.device = DeviceSelector::cpu(); break;
        case TAZU_DEVICE_GPU: o.device = DeviceSelector::gpu(c->device_index); break;
        default: return std::nullopt;
    }
    o.auto_init_inputs = c->auto_init_inputs != 0;
    o.auto_positions = c->auto_positions != 0;
    o.cache.capacity_tokens = c->cache_capacity_tokens;
    // Growth counts only with a nonzero capacity; otherwise growable stays as the defaults left it
    // and the other growth fields are ignored.
    if (c->cache_capacity_tokens != 0 && c->cache_growable != 0) {
        CacheGrowth g;
        g.initial_capacity_tokens = c->cache_initial_capacity_tokens != 0 ? c->cache_initial_capacity_tokens : 8;
        // The ratio is taken as a pair: if either part is zero, both are replaced, so 5 over 0
        // becomes 3 over 2, not 5 over 2.
        if (c->cache_growth_numerator != 0 && c->cache_growth_denominator != 0) {
            g.growth_numerator = c->cache_growth_numerator;
            g.growth_denominator = c->cache_growth_denominator;
        } else {
            g.growth_numerator = 3;
            g.growth_denominator = 2;
        }
        o.cache.growable = g;
    }
    o.plan_cache_budget_bytes =
        c->plan_cache_budget_bytes != 0 ? c->plan_cache_budget_bytes : kDefaultPlanCacheBudgetBytes;
    return o;
}

TazuLoadedModel* makeLoadedModelHandle(TazuContext& owner, Model&& model) noexcept {
    return owner.allocator->create<TazuLoadedModel>(&owner, std::move(model));
}

}  // namespace tazu
