// Package load entry points: option conversion, the file opened as given
// (relative to the working directory unless absolute), Context.loadModel and
// the handle.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "api/c_api_common.h"
#include "api/loaded_model.h"
#include "core/error_note.h"
#include "package/load.h"
#include "package/tazu_file/reader.h"
#include "tazu.h"

namespace tazu {

Result<Model> loadModel(Context& ctx, int fd, const LoadModelOptions& opts) noexcept {
    const Device dev = TZ_TRY(ctx.resolveDevice(opts.device));
    Allocator& a = *ctx.allocator;
    package_load::LoadedPackage lp = TZ_TRY(package_load::loadPackage(a, fd, ctx.store, dev.policy, ctx.cpu.poolPtr()));
    Target target = dev.target();
    if (opts.passes) target = target.withPasses(*opts.passes);
    // The weights are held across the model's creation: a model that holds
    // them keeps them, and when none is made they go here.
    Vec<uint32_t> weights(a);
    if (Status s = weights.appendSlice(lp.params_by_value.data(), lp.params_by_value.size()); !s) {
        for (uint32_t id : lp.params_by_value) ctx.store.dropTensor(id);
        return fail(s.error());
    }
    for (uint32_t id : weights) ctx.store.holdTensor(id);
    Params params{std::move(lp.params_by_value)};
    TemplateOwner owner = TemplateOwner::fromPackage(std::move(lp.package));
    // On failure the package and the parameter map are released here.
    Result<Model> m = Model::init(a, dev.backend, ctx.store, target, std::move(owner), std::move(params),
                                  lp.package_hash, opts);
    for (uint32_t id : weights) ctx.store.unholdTensor(id);
    return m;
}

}  // namespace tazu

namespace {

// Bytes of a path an I/O refusal shows: a longer one keeps its end, which
// names the file.
constexpr size_t kShownPath = 160;

// An I/O failure says which file: "path": why (the reader's note).
void notePath(const char* path, tazu::Error e) noexcept {
    if (e != tazu::Error::IoFailure) return;
    char why[tazu::kErrorNoteCap];
    const char* note = tazu::errorNote(e);
    std::snprintf(why, sizeof why, "%s", note ? note : "cannot be read");
    const size_t len = std::strlen(path);
    const bool cut = len > kShownPath;
    tazu::noteError(e, "\"%s%s\": %s", cut ? "..." : "", path + (cut ? len - (kShownPath - 3) : 0), why);
}

TazuStatus loadPath(TazuContext* ctx, const char* path, const TazuLoadModelOptions* opts, TazuLoadedModel** out,
                    const char* op) noexcept {
    if (!ctx) return TAZU_INVALID_ARGUMENT;
    const tazu::capi::Entry entry(*ctx, op);
    if (!entry) return TAZU_INVALID_ARGUMENT;
    ctx->clearLastError();
    if (!out) return TAZU_INVALID_ARGUMENT;
    *out = nullptr;
    // Options that name no device get the call's own message, not an old one.
    const auto converted = tazu::loadOptionsFromC(opts);
    if (!converted) return tazu::capi::failWith(*ctx, op, tazu::Error::InvalidArgument);
    if (!path) return TAZU_INVALID_ARGUMENT;

    // Only a regular file is read; anything else cannot be opened as a package.
    const auto fd = tazu::tazu_file::openPackageFile(path);
    if (!fd) {
        notePath(path, fd.error());
        return tazu::capi::failWith(*ctx, op, fd.error());
    }
    auto model = tazu::loadModel(ctx->ctx, *fd, *converted);
    (void)::close(*fd);
    if (!model) {
        notePath(path, model.error());
        return tazu::capi::failWith(*ctx, op, model.error());
    }
    TazuLoadedModel* h = tazu::makeLoadedModelHandle(*ctx, std::move(*model));
    if (!h) return tazu::capi::failWith(*ctx, "loaded_model_handle_alloc", tazu::Error::OutOfMemory);
    *out = h;
    return TAZU_OK;
}

}  // namespace

extern "C" {

TAZU_API TazuStatus tazu_loaded_model_load_path(TazuContext* ctx, const char* path, const TazuLoadModelOptions* opts,
                                                TazuLoadedModel** out) {
    return loadPath(ctx, path, opts, out, "load_model_path");
}

TAZU_API TazuStatus tazu_loaded_model_load_path_absolute(TazuContext* ctx, const char* path,
                                                         const TazuLoadModelOptions* opts, TazuLoadedModel** out) {
    return loadPath(ctx, path, opts, out, "load_model_path_absolute");
}

}  // extern "C"
