// Export entry points: the built graph with the data of its parameters
// written as a model package file.
#include <span>

#include "api/builder_handle.h"
#include "api/c_api_common.h"
#include "core/error_note.h"
#include "package/export/export.h"

using namespace tazu;

namespace {

// A package knows its inputs by name: the first unnamed graph input is
// refused with its id.
Status checkInputsNamed(const Builder& b) noexcept {
    const Graph& g = b.graph;
    for (uint32_t id = 0; id < g.values.size(); ++id) {
        const Value& v = g.values[id];
        if (v.producer || v.external || b.valueName(id)) continue;
        return failNoted(Error::InvalidArgument, "input value %u has no name: a package names every input; "
                         "name it with tazu_builder_name", id);
    }
    return ok();
}

TazuStatus builderExportImpl(TazuBuilder* b_opt, const char* path) noexcept {
    if (!b_opt) return TAZU_INVALID_ARGUMENT;
    TazuBuilder& b = *b_opt;
    TazuContext& ctx = *b.owner;
    const capi::Entry entry(ctx, "builder_export");
    if (!entry) return TAZU_INVALID_ARGUMENT;
    ctx.clearLastError();
    if (!path) return TAZU_INVALID_ARGUMENT;
    constexpr const char* op = "builder_export";
    if (b.outputs.empty()) return capi::failNoOutput(ctx, op);
    // No file can be created under the empty name.
    if (path[0] == '\0') {
        noteError(Error::IoFailure, "the path is empty");
        return capi::failWith(ctx, op, Error::IoFailure);
    }
    if (Status named = checkInputsNamed(b.builder); !named) return capi::failWith(ctx, op, named.error());
    const package_export::ExportModelOptions opts{
        std::span<const Metadata>(b.metadata.data(), b.metadata.size()),
        std::span<const OutputAlias>(b.aliases.data(), b.aliases.size()),
        std::span<const InputRoleDecl>(b.roles.data(), b.roles.size()),
    };
    // The path is opened as given: relative to the working directory unless
    // it begins with "/".
    const Status s = package_export::exportModelToPath(*ctx.allocator, ctx.ctx.store, path, b.builder,
                                                       {b.outputs.data(), b.outputs.size()}, opts);
    if (!s) return capi::failWith(ctx, op, s.error());
    return TAZU_OK;
}

}  // namespace

extern "C" {

TAZU_API TazuStatus tazu_builder_export_path(TazuBuilder* b_opt, const char* path) {
    return builderExportImpl(b_opt, path);
}

TAZU_API TazuStatus tazu_builder_export_path_absolute(TazuBuilder* b_opt, const char* path) {
    return builderExportImpl(b_opt, path);
}

}  // extern "C"
