// The step loop of a CPU session: top-level steps in order, one trace line per
// step when TAZU_TRACE was on at context creation, and one profile span per
// step plus a "program" span when this execution falls in the profiling
// window. Steps inside If and Loop blocks are neither traced nor profiled.
// A product that ran early with a sibling (product_siblings.h) keeps its
// trace line and gets an empty span where it stands.
#include <optional>

#include "backend/cpu/cpu_backend.h"
#include "core/diag.h"
#include "core/error_note.h"

namespace tazu {

namespace {

struct Profiling {
    profile::Session* session = nullptr;  // null: this run is not profiled
    std::optional<profile::TrackId> track;
};

Status runSteps(CpuBackend& b, const ExecutableProgram& program, TensorStore store, Profiling prof) noexcept {
    const bool trace = b.trace_exec;
    const size_t n = program.steps.size();
    const uint64_t run_start = prof.session ? profile::nowNs() : 0;
    const std::span<const PlacedStep> steps{program.steps.data(), n};
    RanEarly ran;
    for (size_t i = 0; i < n; ++i) {
        const Step& step = steps[i].op;
        const char* name = stepTagName(step.tag);
        // Taken before the trace line, so writing it counts in the step's time.
        const uint64_t start = prof.session ? profile::nowNs() : 0;
        if (trace) diag::printf("[tazu][exec] step %zu/%zu: %s\n", i, n, name);
        Status s = b.execStepAt(program, steps, i, store, ran);
        if (!s) {
            if (trace) {
                const char* why = errorNote(s.error());
                diag::printf("[tazu][exec] step %zu failed: %s err=%s%s%s%s\n", i, name, errorName(s.error()),
                             why ? " (" : "", why ? why : "", why ? ")" : "");
            }
            return s;
        }
        if (prof.session && prof.track)
            prof.session->recordSpan(*prof.track, name, profile::Category::operation, start, profile::nowNs());
    }
    if (prof.session) {
        if (prof.track)
            prof.session->recordSpan(*prof.track, "program", profile::Category::phase, run_start, profile::nowNs());
        prof.session->report();
    }
    return ok();
}

}  // namespace

Status CpuBackend::runProgram(const ExecutableProgram& program, TensorStore store) noexcept {
    // Workers that fell asleep since the last run wake while the first steps run.
    if (pool) pool->wakeWorkers();
    const uint64_t invocation = profile::takeInvocation(profile_invocations);
    if (!profile_config.captures(invocation)) return runSteps(*this, program, store, {});

    profile::Session session = profile::Session::init(*allocator, profile_config, "CPU program");
    Profiling prof{&session, session.addTrack("CPU", profile::Clock::host)};
    Status s = runSteps(*this, program, store, prof);
    session.deinit();
    return s;
}

}  // namespace tazu
