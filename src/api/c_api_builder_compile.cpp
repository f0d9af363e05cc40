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
#include "package/export/export.h"
#include "package/tazu_file/input_roles.h"
#include "package/tazu_file/validate.h"
#include "graph/infer.h"
#include "graph/template.h"
#include "core/vec.h"

using namespace tazu;
using tazu_file::InputRole;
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
        const uint32_t iv = al.input.value, ov = al.output.value;
        const auto in = positionOf(parts.input_values, iv);
        const auto out = positionOf(parts.output_values, ov);
        if (!in) return failNoted(Error::InvalidArgument, "an output alias into value %u, which is not an input", iv);
        if (!out)
            return failNoted(Error::InvalidArgument, "an output alias from value %u, which is not a marked output", ov);
        const std::string_view iname = parts.inputs[*in].name, oname = parts.outputs[*out].name;
        const ValueRecord& vi = parts.values[iv];
        const ValueRecord& vo = parts.values[ov];
        if (vi.dtype != vo.dtype || vi.rank != vo.rank)
            return failNoted(Error::InvalidArgument,
                             "output '%.*s' aliased into input '%.*s': they differ in element type or rank",
                             int(oname.size()), oname.data(), int(iname.size()), iname.data());
        for (const IoAlias& earlier : parts.io_aliases)
            if (earlier.input == *in || earlier.output == *out)
                return failNoted(Error::InvalidArgument,
                                 "output '%.*s' aliased into input '%.*s': %s is in another alias too",
                                 int(oname.size()), oname.data(), int(iname.size()), iname.data(),
                                 earlier.input == *in ? "the input" : "the output");
        TZ_TRY(parts.io_aliases.push(IoAlias{*in, *out}));
    }
    return ok();
}

// Roles as signature positions, under the rules of a package's roles, so
// that a compiled model accepts exactly the roles an exported one would.
Status translateRoles(package_export::Parts& parts, std::span<const InputRoleDecl> roles) noexcept {
    uint8_t seen_kinds = 0;
    for (const InputRoleDecl& d : roles) {
        const uint32_t v = d.input.value;
        const auto in = positionOf(parts.input_values, v);
        if (!in) return failNoted(Error::InvalidArgument, "a role for value %u, which is not an input", v);
        const std::string_view name = parts.inputs[*in].name;
        const int len = int(name.size());
        // Capacity symbols are for exported packages only.
        if (d.capacity_symbol.has_value())
            return failNoted(Error::InvalidArgument,
                             "the role of input '%.*s' names a capacity symbol, which only an export takes", len,
                             name.data());
        for (const InputRole& earlier : parts.input_roles)
            if (earlier.input == *in)
                return failNoted(Error::InvalidArgument, "input '%.*s' is given a second role", len, name.data());
        const InputRole r = package_export::inputRoleOf(d, *in, tazu_file::kNone);
        bool aliased = false;
        for (const IoAlias& al : parts.io_aliases) aliased = aliased || al.input == *in;
        if (const char* why = tazu_file::inputRoleFault(r, parts.values[parts.input_values[*in]], aliased,
                                                        parts.dim_symbols.size(), seen_kinds))
            return failNoted(Error::InvalidArgument, "the role of input '%.*s': %s", len, name.data(), why);
        TZ_TRY(parts.input_roles.push(r));
    }
    return ok();
}

// A GPU model's plans move the weights they place to the device, in place.
// Weights a caller holds stay where the caller put them: the model reads its
// own copy of each host weight (one per distinct tensor), which the caller's
// CPU models, and other builders over the same tensor, never see. `copies`
// lists what was made, for the caller to drop once the model holds them.
Status copyHostWeights(StorageManager& store, Vec<uint32_t>& by_value, Vec<uint32_t>& copies) noexcept {
    Vec<uint32_t> origins(*copies.allocator());
    for (uint32_t& id : by_value) {
        if (id == kNoParam) continue;
        if (const auto k = positionOf(origins, id)) {
            id = copies[*k];
            continue;
        }
        const TiledTensor* t = TZ_TRY(store.getConst(id));
        if (t->onDevice() || t->backing_owner || !StorageManager::tensorHasBacking(*t)) continue;
        TZ_TRY(origins.reserveMore(1));
        TZ_TRY(copies.reserveMore(1));
        const uint32_t copy = TZ_TRY(store.copyHostTensor(id));
        (void)origins.push(id);
        (void)copies.push(copy);
        id = copy;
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

    // Each output keeps the name given when it was marked, as in an exported
    // package, so code reading outputs by name works on both.
    auto collected = package_export::collect(a, b.builder, marked, /*strict_naming=*/false);
    if (!collected)
        return fail(collected.error() == Error::OutOfMemory ? Error::OutOfMemory : Error::InvalidArgument);
    package_export::Parts parts = std::move(*collected);
    // Inputs and outputs are bound and read by name: a name used twice would
    // hand one of them another's tensor. Export refuses the same.
    size_t first = 0, second = 0;
    const bool distinct = TZ_TRY(tazu_file::signatureNamesDistinct(a, {parts.inputs.data(), parts.inputs.size()},
                                                                   {parts.outputs.data(), parts.outputs.size()},
                                                                   &first, &second));
    if (!distinct) {
        const std::string_view name = first < parts.inputs.size() ? parts.inputs[first].name
                                                                  : parts.outputs[first - parts.inputs.size()].name;
        return failNoted(Error::InvalidArgument, "two inputs or outputs are named '%.*s'", int(name.size()),
                         name.data());
    }

    TZ_TRY(translateAliases(parts, {b.aliases.data(), b.aliases.size()}));
    TZ_TRY(translateRoles(parts, {b.roles.data(), b.roles.size()}));

    Params params{Vec<uint32_t>(a)};
    TZ_TRY(params.by_value.appendSlice(parts.params.data(), parts.params.size()));
    Vec<uint32_t> copies(a);
    StorageManager& store = ctx.ctx.store;
    if (device.ref != kHostDevice) {
        if (Status s = copyHostWeights(store, params.by_value, copies); !s) {
            for (uint32_t id : copies) store.dropTensor(id);
            return fail(s.error());
        }
    }
    Result<Model> m = Model::init(a, device.backend, store, device.target(), TemplateOwner::fromParts(std::move(parts)),
                                  std::move(params), /*package_hash=*/0, LoadModelOptions{});
    // A model holds the copies; without one they go here.
    for (uint32_t id : copies) store.dropTensor(id);
    return m;
}

}  // namespace

extern "C" {

TAZU_API TazuStatus tazu_builder_compile(TazuBuilder* b_opt, TazuDeviceKind device_kind, uint32_t device_index,
                                         TazuLoadedModel** out_model) {
    if (!b_opt) return TAZU_INVALID_ARGUMENT;
    const capi::Entry entry(*b_opt->owner, "builder_compile");
    if (!entry) return TAZU_INVALID_ARGUMENT;
    TazuContext& ctx = *b_opt->owner;
    ctx.clearLastError();
    if (!out_model) return TAZU_INVALID_ARGUMENT;
    *out_model = nullptr;
    if (b_opt->outputs.empty()) return capi::failNoOutput(ctx, "builder_compile");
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
