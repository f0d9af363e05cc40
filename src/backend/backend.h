// Backends and their sessions, as the context and the loaded model see them:
// an opaque context plus a constant table of entry points.
#pragma once
#include <string_view>

#include "core/types.h"
#include "core/errors.h"
#include "core/tensor_store.h"

namespace tazu {

struct ExecutableProgram;

// One session per loaded model, bound to the context's tensor store.
struct Session {
    struct VTable {
        // ExecutionFailed, InvalidArgument, OutOfMemory or Unsupported.
        Status (*execute)(void* ctx, const ExecutableProgram& program);
        void (*retireResources)(void* ctx);
        void (*deinit)(void* ctx);
    };

    void* ctx = nullptr;
    const VTable* vtable = nullptr;

    Status execute(const ExecutableProgram& program) const { return vtable->execute(ctx, program); }
    void retireResources() const { vtable->retireResources(ctx); }
    void deinit() const { vtable->deinit(ctx); }
};

struct Backend {
    struct VTable {
        BackendKind (*kind)(void* ctx);
        std::string_view (*name)(void* ctx);
        BackendCaps (*caps)(void* ctx);
        void (*deinit)(void* ctx);
        // InvalidArgument or OutOfMemory.
        Result<Session> (*createSession)(void* ctx, TensorStore store);
    };

    void* ctx = nullptr;
    const VTable* vtable = nullptr;

    Result<Session> createSession(TensorStore store) const { return vtable->createSession(ctx, store); }
};

}  // namespace tazu
