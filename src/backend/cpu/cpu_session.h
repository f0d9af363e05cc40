// A CPU session: one loaded model's binding of the CPU backend to the tensor
// store its programs read and write. Owns nothing but its own record.
#pragma once
#include "backend/backend.h"
#include "core/tensor_store.h"

namespace tazu {

struct CpuBackend;
struct ExecutableProgram;

struct CpuSession {
    CpuBackend* cpu = nullptr;  // not owned; must outlive the session
    TensorStore store;          // not owned

    static const Session::VTable session_vtable;
    // Runs one program; ExecutionFailed, InvalidArgument, OutOfMemory or Unsupported.
    static Status execute(void* ctx, const ExecutableProgram& program) noexcept;
    // The CPU keeps no per-plan resources.
    static void retireResources(void* ctx) noexcept;
    // Frees the record through the backend's allocator.
    static void deinitSession(void* ctx) noexcept;
};

}  // namespace tazu
