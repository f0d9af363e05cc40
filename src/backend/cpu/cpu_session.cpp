/*
 * Passes a session's calls on to the backend it was created from, adding only the tensor store it
 * was bound to.
 */
#include "backend/cpu/cpu_session.h"

#include "backend/cpu/cpu_backend.h"

namespace tazu {

constinit const Session::VTable CpuSession::session_vtable = {
    CpuSession::execute,
    CpuSession::retireResources,
    CpuSession::deinitSession,
};

Status CpuSession::execute(void* ctx, const ExecutableProgram& program) noexcept {
    auto* s = static_cast<CpuSession*>(ctx);
    return s->cpu->runProgram(program, s->store);
}

void CpuSession::retireResources(void*) noexcept {}

void CpuSession::deinitSession(void* ctx) noexcept {
    auto* s = static_cast<CpuSession*>(ctx);
    // Size and alignment must match the rawAlloc in CpuBackend::createSessionImpl.
    s->cpu->allocator->rawFree(s, sizeof(CpuSession), 8);
}

}  // namespace tazu
