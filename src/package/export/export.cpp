/*
 * Turns a built graph and the weights bound to its parameters into a Package, then writes that to
 * a descriptor or a path. buildPackage sets the order: infer, collect into Parts, export the bound
 * tensors, move the Parts tables into the Package, and only then resolve aliases and roles, which
 * look up positions in those moved tables. Both export functions hold the whole package in memory
 * before writing starts, so a failure while building it leaves the destination untouched.
 */
#include "package/export/export.h"

#include "package/export/collect.h"
#include "package/export/replace_file.h"
#include "package/shape_check.h"
#include "core/utils.h"
#include "graph/infer.h"
#include "graph/template.h"
#include "storage/storage_manager.h"
#include "package/tazu_file/writer.h"

namespace tazu::package_export {

using tazu_file::Initializer;
using tazu_file::kNone;
using tazu_file::Package;

Result<Initializer> exportInitializer(Allocator& a, const StorageManager& store, uint32_t tensor) noexcept {
    const TiledTensor* t = TZ_TRY(store.getConst(tensor));
    // Starting from 1 gives a tensor without axes one element; a zero extent brings the count to
    // 0.
    size_t count = 1;
    for (size_t e : t->shape) count = TZ_TRY(checkedMul(count, e));
    const DTypeInfo info = dtypeInfo(t->dtype);
    // Quantized data is stored in whole blocks: with 32 elements per block, a 2×64 shape (128
    // elements, 4 blocks) passes and a 2×40 one (80) is refused.
    TZ_ENSURE(!info.is_quantized || count % info.block_elems == 0, Error::InvalidArgument);
    const size_t bytes = TZ_TRY(requiredBytesForElems(t->dtype, count));

    Initializer init;
    if (info.is_quantized) {
        init.encoding.kind = tazu_file::TensorEncoding::Kind::quantized;
        tazu_file::QuantizedEncoding& q = init.encoding.quantized;
        q.block_elems = uint32_t(info.block_elems);
        q.block_bytes = uint32_t(info.block_bytes);
        q.quant_axis = t->quant_axis;
        q.logical_dtype = DType::f32;
    } else {
        init.encoding = tazu_file::TensorEncoding::plainOf(t->dtype);
    }
    // With no bytes to store nothing is allocated, so a null pointer means exhaustion only when
    // `bytes` is not zero.
    uint8_t* data = bytes ? a.alloc<uint8_t>(bytes) : nullptr;
    TZ_ENSURE(bytes == 0 || data != nullptr, Error::OutOfMemory);
    const std::span<uint8_t> out(data, bytes);
    // The status is kept rather than returned at once, because nothing owns `data` yet and the
    // failure branch below has to free it.
    const Status read = info.is_quantized ? store.readToPackedQuant(tensor, out) : store.readToPackedScalar(tensor, out);
    Result<std::string_view> scheme = std::string_view();
    // A plain tensor keeps the successful empty view, so the shared check below passes. Every
    // quantized type other than q4_0 takes the second name.
    if (read && info.is_quantized) scheme = tazu_file::dupString(a, t->dtype == DType::q4_0 ? "q4_0" : "q8_0");
    if (!read || !scheme) {
        a.free(data, bytes);
        return fail(!read ? read.error() : scheme.error());
    }
    init.encoding.quantized.scheme = *scheme;
    // From here the initializer carries the buffer, and no later step in this function can fail.
    init.data = {data, bytes};
    return init;
}

namespace {

// One initializer per distinct tensor, in order of first use by value id.
Status collectInitializers(Allocator& a, const StorageManager& store, Parts& parts, Package& pkg) noexcept {
    Vec<uint32_t> by_tensor(a);  // tensor id -> initializer index
    TZ_TRY(by_tensor.resize(store.tensorCount()));
    for (uint32_t& i : by_tensor) i = kNone;
    // Room first, so that a new initializer's bytes always land in the package.
    size_t bound = 0;
    // Counts bound values, not distinct tensors, so it is an upper bound: tensors 5, 9, 5 reserve
    // three places and fill two.
    for (uint32_t t : parts.params) bound += t != kNoParam ? 1 : 0;
    TZ_TRY(pkg.initializers.reserve(bound));
    for (size_t v = 0; v < parts.values.size(); ++v) {
        const uint32_t t = parts.params[v];
        if (t == kNoParam) continue;
        TZ_ENSURE(t < by_tensor.size(), Error::InvalidArgument);
        // For values bound to tensors 5, 9, 5, the first two export initializers 0 and 1, and the
        // third reuses index 0 without copying the bytes again.
        if (by_tensor[t] == kNone) {
            // An index equal to kNone would read as "not exported yet" in the table.
            TZ_ENSURE(pkg.initializers.size() < kNone, Error::InvalidArgument);
            TZ_TRY(pkg.initializers.push(TZ_TRY(exportInitializer(a, store, t))));
            by_tensor[t] = uint32_t(pkg.initializers.size() - 1);
        }
        parts.values[v].initializer_index = by_tensor[t];
    }
    return ok();
}

Status collectMetadata(Allocator& a, std::span<const Metadata> list, Package& pkg) noexcept {
    TZ_TRY(pkg.metadata.reserve(list.size()));
    for (const Metadata& m : list) {
        const std::string_view key = TZ_TRY(tazu_file::dupString(a, m.key));
        Result<std::string_view> value = tazu_file::dupString(a, m.value);
        if (!value) {
            // The key belongs to no package entry until the push, so it is freed by hand when
            // copying the value fails.
            tazu_file::freeString(a, key);
            return fail(value.error());
        }
        TZ_TRY(pkg.metadata.push({key, *value}));
    }
    return ok();
}

// Position of the first entry naming `value`.
Result<uint32_t> findNamedValueByValueId(const Vec<tazu_file::NamedValue>& list, uint32_t value) noexcept {
    for (size_t i = 0; i < list.size(); ++i)
        if (list[i].value == value) return uint32_t(i);
    return fail(Error::InvalidArgument);
}

// Aliases are stored as positions in the signature, not as value ids: if the public inputs are
// values 4 and 7, an alias of value 7 gets input 1. A value that is not in the list fails the
// export.
Status collectIoAliases(std::span<const OutputAlias> aliases, Package& pkg) noexcept {
    TZ_TRY(pkg.io_aliases.reserve(aliases.size()));
    for (const OutputAlias& al : aliases) {
        tazu_file::IoAlias out;
        out.input = TZ_TRY(findNamedValueByValueId(pkg.inputs, al.input.value));
        out.output = TZ_TRY(findNamedValueByValueId(pkg.outputs, al.output.value));
        TZ_TRY(pkg.io_aliases.push(out));
    }
    return ok();
}

Status collectInputRoles(std::span<const InputRoleDecl> roles, Package& pkg) noexcept {
    TZ_TRY(pkg.input_roles.reserve(roles.size()));
    for (const InputRoleDecl& d : roles) {
        const uint32_t input = TZ_TRY(findNamedValueByValueId(pkg.inputs, d.input.value));
        uint32_t capacity_symbol = kNone;
        if (d.capacity_symbol) {
            std::optional<uint32_t> index;
            // Stops at the first symbol with the declared name. A name that matches none is an
            // error, while a role declared without one keeps kNone.
            for (size_t i = 0; i < pkg.dim_symbols.size() && !index; ++i)
                if (pkg.dim_symbols[i].name == *d.capacity_symbol) index = uint32_t(i);
            TZ_ENSURE(index.has_value(), Error::InvalidArgument);
            capacity_symbol = *index;
        }
        TZ_TRY(pkg.input_roles.push(inputRoleOf(d, input, capacity_symbol)));
    }
    return ok();
}

}  // namespace

tazu_file::InputRole inputRoleOf(const InputRoleDecl& d, uint32_t input, uint32_t capacity_symbol) noexcept {
    tazu_file::InputRole r;
    r.input = input;
    r.capacity_symbol = capacity_symbol;
    r.retained_history_tokens = d.retained_history_tokens;
    r.kind = d.kind;
    // An undeclared axis becomes the kNoAxis marker, since the stored record has no optional
    // field.
    r.axis = d.axis.value_or(tazu_file::kNoAxis);
    r.flags = uint8_t((d.zero_init ? tazu_file::kRoleZeroInit : 0) |
                      (d.allow_growable ? tazu_file::kRoleAllowGrowable : 0));
    return r;
}

Result<Package> buildPackage(Allocator& a, const StorageManager& store, Builder& b,
                             std::span<const NamedTensorRef> outputs, const ExportModelOptions& opts) noexcept {
    // Must come before collect, which copies shapes and dtypes out of the graph and refuses a
    // value without a dtype.
    TZ_TRY(infer(b.graph));
    Parts parts = TZ_TRY(collect(a, b, outputs, /*strict_naming=*/true));
    Package pkg(a);
    // Writes initializer indices into parts.values, so it has to run before that table is moved
    // into the package.
    TZ_TRY(collectInitializers(a, store, parts, pkg));
    pkg.values = std::move(parts.values);
    pkg.nodes = parts.nodes;
    // `nodes` is a plain span, so assigning it leaves two holders; clearing this one keeps the
    // deinit below from releasing nodes the package now holds.
    parts.nodes = {};
    pkg.regions = std::move(parts.regions);
    pkg.inputs = std::move(parts.inputs);
    pkg.outputs = std::move(parts.outputs);
    pkg.dim_symbols = std::move(parts.dim_symbols);
    pkg.dim_exprs = std::move(parts.dim_exprs);
    pkg.debug_names = std::move(parts.debug_names);
    parts.deinit();
    TZ_TRY(collectMetadata(a, opts.metadata, pkg));
    TZ_TRY(collectIoAliases(opts.output_aliases, pkg));
    TZ_TRY(collectInputRoles(opts.input_roles, pkg));
    // What the loader would refuse is not written.
    TZ_TRY(pkg.validate());
    TZ_TRY(package_load::checkStoredShapes(a, pkg));
    return pkg;
}

Status exportModel(Allocator& a, const StorageManager& store, int fd, Builder& b,
                   std::span<const NamedTensorRef> outputs, const ExportModelOptions& opts) noexcept {
    // Writes straight to the caller's descriptor, without the temporary file and rename that
    // exportModelToPath gets from replaceFile.
    const Package pkg = TZ_TRY(buildPackage(a, store, b, outputs, opts));
    return tazu_file::writeFile(fd, pkg);
}

namespace {

// Adapts the package writer to WriteFn. The cast is unchecked, so `pkg` must point to a Package.
Status writePackage(int fd, const void* pkg) noexcept {
    return tazu_file::writeFile(fd, *static_cast<const Package*>(pkg));
}

}  // namespace

Status exportModelToPath(Allocator& a, const StorageManager& store, const char* path, Builder& b,
                         std::span<const NamedTensorRef> outputs, const ExportModelOptions& opts) noexcept {
    // Checked first, so that a missing path is refused before the graph is re-inferred or any
    // weight is copied.
    TZ_ENSURE(path != nullptr && path[0] != '\0', Error::InvalidArgument);
    const Package pkg = TZ_TRY(buildPackage(a, store, b, outputs, opts));
    return replaceFile(a, path, &writePackage, &pkg);
}

}  // namespace tazu::package_export
