// Model creation, the template owner, destruction and option conversion.
#include <utility>

#include "api/loaded_model.h"
#include "api/loaded_model/internal.h"
#include "core/env.h"

namespace tazu {

using tazu_file::InputRole;
using tazu_file::InputRoleKind;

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

namespace {

constexpr CacheConfig kSequenceCacheConfig{SIZE_MAX, 0};

Status ensureSequenceCache(StorageManager& store) noexcept {
    if (store.cache) return ok();
    return store.configureCache(kSequenceCacheConfig);
}

Status buildSignatures(Allocator& a, const TemplateViews& v, std::span<const tazu_file::NamedValue> named,
                       Vec<SignatureInfo>& out) noexcept {
    out = Vec<SignatureInfo>(a);
    TZ_TRY(out.reserve(named.size()));
    for (const tazu_file::NamedValue& n : named) {
        TZ_ENSURE(n.value < v.values.size(), Error::InvalidArgument);
        const ValueRecord& rec = v.values[n.value];
        TZ_TRY(out.push(SignatureInfo{n.name, n.value, rec.dtype, rec.rank}));
    }
    return ok();
}

// No SequenceAppend (top level or in a region) takes its start positions
// from a value computed inside the graph.
bool appendPositionsAreExternal(const TemplateViews& v) noexcept {
    auto producedStart = [&](const Node& n) {
        if (n.op.tag != OpTag::SequenceAppend || n.inputs.size() < 3) return false;
        const uint32_t s = n.inputs[2];
        return s < v.values.size() && v.values[s].source == ValueSource::produced;
    };
    for (const Node& n : v.nodes)
        if (producedStart(n)) return false;
    for (const Region& r : v.regions)
        for (const Node& n : r.nodes)
            if (producedStart(n)) return false;
    return true;
}

}  // namespace

Result<Model> Model::init(Allocator& a, Backend backend, StorageManager& store, const Target& target,
                          TemplateOwner&& owner, Params&& params, uint64_t package_hash,
                          const LoadModelOptions& opts) noexcept {
    Model m;
    m.allocator = &a;
    m.store = &store;
    m.backend = backend;
    m.target = target;
    const TemplateViews v = owner.views();

    // 1. Signatures.
    TZ_TRY(buildSignatures(a, v, v.inputs, m.input_signatures));
    TZ_TRY(buildSignatures(a, v, v.outputs, m.output_signatures));
    const size_t n_in = m.input_signatures.size();
    const size_t n_out = m.output_signatures.size();

    // 2. Template: the owner's tables; inputs and outputs are the model's.
    m.template_inputs = Vec<uint32_t>(a);
    m.template_outputs = Vec<uint32_t>(a);
    TZ_TRY(m.template_inputs.reserve(n_in));
    TZ_TRY(m.template_outputs.reserve(n_out));
    for (const SignatureInfo& s : m.input_signatures) TZ_TRY(m.template_inputs.push(s.value));
    for (const SignatureInfo& s : m.output_signatures) TZ_TRY(m.template_outputs.push(s.value));
    m.template_.values = v.values;
    m.template_.nodes = v.nodes;
    m.template_.regions = v.regions;
    m.template_.dim_exprs = v.dim_exprs;
    m.template_.dim_symbol_count = uint32_t(v.dim_symbol_count);
    m.template_.inputs = {m.template_inputs.data(), m.template_inputs.size()};
    m.template_.outputs = {m.template_outputs.data(), m.template_outputs.size()};

    // 3-5. Aliases: mismatched ones are dropped, clashing accepted ones refused.
    auto accepted = [&](const tazu_file::IoAlias& al) {
        return al.input < n_in && al.output < n_out &&
               m.input_signatures[al.input].dtype == m.output_signatures[al.output].dtype &&
               m.input_signatures[al.input].rank == m.output_signatures[al.output].rank;
    };
    size_t n_alias = 0;
    for (const tazu_file::IoAlias& al : v.io_aliases) n_alias += accepted(al) ? 1 : 0;
    m.output_aliases = Vec<IoAliasInfo>(a);
    TZ_TRY(m.output_aliases.reserve(n_alias));
    TZ_TRY(fillVec(m.input_alias_output_indices, a, n_in, kNone));
    TZ_TRY(fillVec(m.output_alias_input_indices, a, n_out, kNone));
    TZ_TRY(fillVec(m.output_host_mirror_tids, a, n_out, kNone));
    for (const tazu_file::IoAlias& al : v.io_aliases) {
        if (!accepted(al)) continue;
        TZ_ENSURE(m.input_alias_output_indices[al.input] == kNone && m.output_alias_input_indices[al.output] == kNone,
                  Error::InvalidArgument);
        m.input_alias_output_indices[al.input] = al.output;
        m.output_alias_input_indices[al.output] = al.input;
        TZ_TRY(m.output_aliases.push(IoAliasInfo{m.input_signatures[al.input].name,
                                                 m.output_signatures[al.output].name, al.input, al.output}));
    }

    // 6. Per-input state.
    TZ_TRY(fillVec(m.bound_inputs, a, n_in, std::optional<BoundTensor>()));
    TZ_TRY(fillVec(m.aliased_input_bind_versions, a, n_in, uint64_t(0)));
    TZ_TRY(fillVec(m.auto_input_tids, a, n_in, kNone));
    TZ_TRY(fillVec(m.aliased_state_tids, a, n_in, kNone));
    TZ_TRY(fillVec(m.aliased_state_synced_versions, a, n_in, uint64_t(0)));
    TZ_TRY(fillVec(m.state_input_policies, a, n_in, std::optional<SequenceCachePolicy>()));
    TZ_TRY(fillVec(m.input_roles, a, n_in, std::optional<InputRole>()));

    // 7. Roles; a later role of the same input replaces an earlier one.
    for (const InputRole& r : v.input_roles) {
        TZ_ENSURE(r.input < n_in, Error::InvalidArgument);
        m.input_roles[r.input] = r;
    }

    // 8.
    TZ_TRY(fillVec(m.role_input_tids, a, n_in, kNone));
    TZ_TRY(fillVec(m.role_auto_bound, a, n_in, uint8_t(0)));
    TZ_TRY(fillVec(m.symbol_defaults, a, v.dim_symbol_count, std::optional<uint64_t>()));

    // 9. Role resolution. Kinds outside 1..6 are ignored.
    const bool external_positions = appendPositionsAreExternal(v);
    for (size_t i = 0; i < n_in; ++i) {
        if (!m.input_roles[i]) continue;
        const InputRole& r = *m.input_roles[i];
        switch (r.kind) {
            case InputRoleKind::tokens: m.role_tokens_index = i; break;
            case InputRoleKind::positions: m.role_positions_index = i; break;
            case InputRoleKind::cache_write_index: m.role_write_index_index = i; break;
            case InputRoleKind::cache_visible_end: m.role_visible_end_index = i; break;
            case InputRoleKind::sequence_cache: {
                if (r.capacity_symbol == tazu_file::kNone) break;
                TZ_ENSURE(r.capacity_symbol < v.dim_symbol_count, Error::InvalidArgument);
                const uint8_t rank = m.input_signatures[i].rank;
                if (r.retained_history_tokens != 0) {
                    TZ_ENSURE(rank == 4 && r.axis == 1, Error::InvalidArgument);
                    TZ_TRY(ensureSequenceCache(store));
                    m.state_input_policies[i] =
                        SequenceCachePolicy::makeRolling(RollingPolicy{r.retained_history_tokens});
                    m.symbol_defaults[r.capacity_symbol] = uint64_t(r.retained_history_tokens) + 1;
                    break;
                }
                const size_t cap = opts.cache.capacity_tokens;
                if (cap == 0) break;
                if (opts.cache.growable && (r.flags & tazu_file::kRoleAllowGrowable) && rank == 4 && r.axis == 1 &&
                    external_positions) {
                    if (!ensureSequenceCache(store)) return fail(Error::OutOfMemory);
                    const CacheGrowth& g = *opts.cache.growable;
                    size_t initial = g.initial_capacity_tokens < cap ? g.initial_capacity_tokens : cap;
                    if (initial < 1) initial = 1;
                    m.state_input_policies[i] = SequenceCachePolicy::makeGrowable(
                        GrowablePolicy{initial, g.growth_numerator, g.growth_denominator, cap});
                    m.symbol_defaults[r.capacity_symbol] = initial;
                } else {
                    m.symbol_defaults[r.capacity_symbol] = cap;
                }
                break;
            }
            default: break;  // state, and kinds this model does not know
        }
    }

    // 10-11. Cache sites; every input with a policy needs a settleable one.
    m.cache_sites = Vec<sequence_cache::Site>(a);
    TZ_TRY(sequence_cache::collect(v, {m.template_inputs.data(), n_in}, m.cache_sites));
    for (size_t i = 0; i < n_in; ++i) {
        const auto& p = m.state_input_policies[i];
        if (!p || p->tag == CachePolicy::none) continue;
        TZ_ENSURE(sequence_cache::settleableSite({m.cache_sites.data(), m.cache_sites.size()}, i,
                                                 m.role_tokens_index.has_value()),
                  Error::InvalidArgument);
    }

    // 12.
    m.auto_positions_enabled = opts.auto_positions && m.role_tokens_index &&
                               (m.role_write_index_index || m.role_visible_end_index || m.role_positions_index);

    // 13. Run scratch.
    size_t rank_sum = 0;
    for (const SignatureInfo& s : m.input_signatures) rank_sum += s.rank;
    TZ_TRY(fillVec(m.run_symbol_bindings, a, v.dim_symbol_count, std::optional<uint64_t>()));
    TZ_TRY(fillVec(m.run_symbol_values, a, v.dim_symbol_count, uint64_t(0)));
    TZ_TRY(fillVec(m.run_input_shapes, a, rank_sum, size_t(0)));
    TZ_TRY(fillVec(m.run_direct_input_ids, a, n_in, kNone));
    m.cache_entries = Vec<CacheEntry>(a);
    m.abandoned_tids = Vec<uint32_t>(a);

    // 14. Session; nothing after it can fail.
    m.session = TZ_TRY(backend.createSession(store.tensorStore()));

    // 15.
    m.auto_init_inputs = opts.auto_init_inputs;
    m.cache_workspace_budget_bytes = opts.plan_cache_budget_bytes;
    m.package_hash = package_hash;
    m.trace_runs = env::flagEnabled("TAZU_TRACE");
    m.template_owner = std::move(owner);
    m.params = std::move(params);
    m.live = LiveFlag(true);
    return m;
}

void Model::deinit() noexcept {
    if (!live.on) return;
    live.on = false;
    session.retireResources();
    for (CacheEntry& e : cache_entries) destroyCacheEntry(e);
    cache_entries.reset();
    session.deinit();
    // Nothing reads the replaced tensors any more once the plans are gone.
    releaseAbandoned();
    abandoned_tids.reset();
    params.by_value.reset();
    input_signatures.reset();
    output_signatures.reset();
    output_aliases.reset();
    input_alias_output_indices.reset();
    output_alias_input_indices.reset();
    output_host_mirror_tids.reset();
    bound_inputs.reset();
    aliased_input_bind_versions.reset();
    auto_input_tids.reset();
    aliased_state_tids.reset();
    aliased_state_synced_versions.reset();
    state_input_policies.reset();
    input_roles.reset();
    cache_sites.reset();
    role_input_tids.reset();
    role_auto_bound.reset();
    symbol_defaults.reset();
    run_symbol_bindings.reset();
    run_symbol_values.reset();
    run_input_shapes.reset();
    run_direct_input_ids.reset();
    template_inputs.reset();
    template_outputs.reset();
    template_ = Template{};
    template_owner.deinit();
}

// ---- small services -----------------------------------------------------------------

std::optional<size_t> Model::findInputIndex(std::string_view name) const noexcept {
    for (size_t i = 0; i < input_signatures.size(); ++i)
        if (input_signatures[i].name == name) return i;
    return std::nullopt;
}

std::optional<size_t> Model::findOutputIndex(std::string_view name) const noexcept {
    for (size_t i = 0; i < output_signatures.size(); ++i)
        if (output_signatures[i].name == name) return i;
    return std::nullopt;
}

Result<std::span<const size_t>> Model::storedShape(uint32_t id) const noexcept {
    const TiledTensor* t = TZ_TRY(store->getConst(id));
    return t->shape;
}

void Model::abandonTensor(uint32_t id) noexcept {
    if (id == kNone) return;
    // Without room in the list the storage is simply kept.
    if (!abandoned_tids.push(id)) return;
    releaseAbandoned();
}

void Model::releaseAbandoned() noexcept {
    size_t kept = 0;
    for (size_t k = 0; k < abandoned_tids.size(); ++k) {
        const uint32_t id = abandoned_tids[k];
        const auto refs = store->tensorProgramRefs(id);
        if (!refs) continue;  // not a tensor of the store: nothing to release
        // A cached plan still reading it, or a binding the model keeps.
        bool in_use = *refs != 0;
        for (const auto& b : bound_inputs)
            if (b && b->id == id) in_use = true;
        if (in_use) {
            abandoned_tids[kept++] = id;
        } else {
            store->releaseTensorData(id);
        }
    }
    while (abandoned_tids.size() > kept) abandoned_tids.pop();
}

// ---- C options and the handle ---------------------------------------------------------

std::optional<LoadModelOptions> loadOptionsFromC(const TazuLoadModelOptions* c) noexcept {
    LoadModelOptions o;
    if (!c) return o;
    switch (c->device_kind) {
        case TAZU_DEVICE_CPU: o.device = DeviceSelector::cpu(); break;
        case TAZU_DEVICE_GPU: o.device = DeviceSelector::gpu(c->device_index); break;
        default: return std::nullopt;
    }
    o.auto_init_inputs = c->auto_init_inputs != 0;
    o.auto_positions = c->auto_positions != 0;
    o.cache.capacity_tokens = c->cache_capacity_tokens;
    if (c->cache_capacity_tokens != 0 && c->cache_growable != 0) {
        CacheGrowth g;
        g.initial_capacity_tokens = c->cache_initial_capacity_tokens != 0 ? c->cache_initial_capacity_tokens : 8;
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
