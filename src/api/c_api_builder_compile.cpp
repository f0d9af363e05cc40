// Compilation of a builder into a loaded model: the graph is inferred again,
// collected into template parts (the model takes them over), the declared
// aliases and roles become signature positions, and the model is made for
// the chosen device with the default load options. Plans are compiled at the
// first run.
#include <span>

#include "api/builder_handle.h"
#include "api/c_api_common.h"
#include "api/c_enum.h"
#include "api/loaded_model.h"
#include "package/export/collect.h"
#include "graph/infer.h"
#include "graph/template.h"
#include "core/vec.h"

using namespace tazu;
using tazu_file::InputRole;
using tazu_file::InputRoleKind;
using tazu_file::IoAlias;

namespace {

// Position of the first entry equal to `value`.
std::optional<uint32_t> positionOf(const Vec<uint32_t>& ids, uint32_t value) noexcept {
    for (size_t i = 0; i < ids.size(); ++i)
        if (ids[i] == value) return uint32_t(i);
    return std::nullopt;
}

// Every marked output must be a value with a dtype and a shape.
Status checkOutputs(const Graph& g, std::span<const NamedTensorRef> outputs) noexcept {
    for (const NamedTensorRef& o : outputs) {
        TZ_ENSURE(o.tensor.value < g.values.size(), Error::InvalidGraph);
        const Value& v = g.values[o.tensor.value];
        TZ_ENSURE(v.dtype && !v.shape.empty(), Error::InvalidGraph);
    }
    return ok();
}

// Aliases as signature positions. An input or output may take part in one
// alias only, and both sides must agree in dtype and rank: the state output
// is copied into the input after every run.
Status translateAliases(package_export::Parts& parts, std::span<const OutputAlias> aliases) noexcept {
    for (const OutputAlias& al : aliases) {
        const auto in = positionOf(parts.input_values, al.input.value);
        const auto out = positionOf(parts.output_values, al.output.value);
        TZ_ENSURE(in && out, Error::InvalidArgument);
        const ValueRecord& vi = parts.values[al.input.value];
        const ValueRecord& vo = parts.values[al.output.value];
        TZ_ENSURE(vi.dtype == vo.dtype && vi.rank == vo.rank, Error::InvalidArgument);
        for (const IoAlias& earlier : parts.io_aliases)
            TZ_ENSURE(earlier.input != *in && earlier.output != *out, Error::InvalidArgument);
        TZ_TRY(parts.io_aliases.push(IoAlias{*in, *out}));
    }
    return ok();
}

// The rules a package's roles obey, so that a compiled model accepts exactly
// the roles an exported one would.
Status checkRole(const package_export::Parts& parts, const InputRole& r, bool aliased, uint8_t& seen_kinds) noexcept {
    const ValueRecord& v = parts.values[parts.input_values[r.input]];
    const bool axis_ok = r.axis != tazu_file::kNoAxis && r.axis < v.rank;
    switch (r.kind) {
        case InputRoleKind::cache_write_index:
        case InputRoleKind::cache_visible_end:
        case InputRoleKind::positions:
        case InputRoleKind::tokens: {
            const uint8_t bit = uint8_t(1u << uint8_t(r.kind));
            TZ_ENSURE(!(seen_kinds & bit), Error::InvalidArgument);
            seen_kinds |= bit;
            TZ_ENSURE(v.dtype == DType::i32 && r.retained_history_tokens == 0, Error::InvalidArgument);
            if (r.kind == InputRoleKind::positions || r.kind == InputRoleKind::tokens)
                TZ_ENSURE(axis_ok, Error::InvalidArgument);
            return ok();
        }
        case InputRoleKind::sequence_cache:
            // Without a capacity symbol there is no history to retain.
            TZ_ENSURE(aliased && axis_ok && r.retained_history_tokens == 0, Error::InvalidArgument);
            return ok();
        case InputRoleKind::state:
            TZ_ENSURE(aliased, Error::InvalidArgument);
            return ok();
    }
    return fail(Error::InvalidArgument);
}

Status translateRoles(package_export::Parts& parts, std::span<const InputRoleDecl> roles) noexcept {
    uint8_t seen_kinds = 0;
    for (const InputRoleDecl& d : roles) {
        // Capacity symbols are for exported packages only.
        TZ_ENSURE(!d.capacity_symbol.has_value(), Error::InvalidArgument);
        const auto in = positionOf(parts.input_values, d.input.value);
        TZ_ENSURE(in.has_value(), Error::InvalidArgument);
        for (const InputRole& earlier : parts.input_roles) TZ_ENSURE(earlier.input != *in, Error::InvalidArgument);
        InputRole r;
        r.input = *in;
        r.capacity_symbol = tazu_file::kNone;
        r.retained_history_tokens = d.retained_history_tokens;
        r.kind = d.kind;
        r.axis = d.axis.value_or(tazu_file::kNoAxis);
        r.flags = uint8_t((d.zero_init ? tazu_file::kRoleZeroInit : 0) |
                          (d.allow_growable ? tazu_file::kRoleAllowGrowable : 0));
        bool aliased = false;
        for (const IoAlias& al : parts.io_aliases) aliased = aliased || al.input == *in;
        TZ_TRY(checkRole(parts, r, aliased, seen_kinds));
        TZ_TRY(parts.input_roles.push(r));
    }
    return ok();
}

Result<Model> compileModel(TazuBuilder& b, DeviceSelector sel) noexcept {
    TazuContext& ctx = *b.owner;
    Allocator& a = *ctx.allocator;
    const Device device = TZ_TRY(ctx.ctx.resolveDevice(sel));
    const std::span<const NamedTensorRef> marked(b.outputs.data(), b.outputs.size());

    TZ_TRY(infer(b.builder.graph));
    TZ_TRY(checkOutputs(b.builder.graph, marked));

    // Each output is called by its value's current name, which a later
    // tazu_builder_name may have changed since it was marked.
    Vec<NamedTensorRef> outputs(a);
    TZ_TRY(outputs.reserve(marked.size()));
    for (const NamedTensorRef& o : marked)
        TZ_TRY(outputs.push(NamedTensorRef{b.builder.valueName(o.tensor.value).value_or(o.name), o.tensor}));

    auto collected =
        package_export::collect(a, b.builder, {outputs.data(), outputs.size()}, /*strict_naming=*/false);
    if (!collected)
        return fail(collected.error() == Error::OutOfMemory ? Error::OutOfMemory : Error::InvalidArgument);
    package_export::Parts parts = std::move(*collected);

    TZ_TRY(translateAliases(parts, {b.aliases.data(), b.aliases.size()}));
    TZ_TRY(translateRoles(parts, {b.roles.data(), b.roles.size()}));

    Params params{Vec<uint32_t>(a)};
    TZ_TRY(params.by_value.appendSlice(parts.params.data(), parts.params.size()));

    return Model::init(a, device.backend, ctx.ctx.store, device.target(), TemplateOwner::fromParts(std::move(parts)),
                       std::move(params), /*package_hash=*/0, LoadModelOptions{});
}

}  // namespace

extern "C" {

TAZU_API TazuStatus tazu_builder_compile(TazuBuilder* b_opt, TazuDeviceKind device_kind, uint32_t device_index,
                                         TazuLoadedModel** out_model) {
    if (!b_opt) return TAZU_INVALID_ARGUMENT;
    TazuContext& ctx = *b_opt->owner;
    ctx.clearLastError();
    if (!out_model) return TAZU_INVALID_ARGUMENT;
    *out_model = nullptr;
    if (b_opt->outputs.empty()) return TAZU_INVALID_ARGUMENT;
    // Any kind but the CPU's names a GPU device.
    const DeviceSelector sel =
        capi::cEnumValue(device_kind) == TAZU_DEVICE_CPU ? DeviceSelector::cpu() : DeviceSelector::gpu(device_index);
    auto model = compileModel(*b_opt, sel);
    if (!model) return capi::failWith(ctx, "builder_compile", model.error());
    TazuLoadedModel* h = makeLoadedModelHandle(ctx, std::move(*model));
    if (!h) return capi::failWith(ctx, "loaded_model_handle_alloc", Error::OutOfMemory);
    *out_model = h;
    return TAZU_OK;
}

}  // extern "C"
