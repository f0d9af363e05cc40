// The step loop of a CPU session: top-level steps in order, one trace line per
// step when TAZU_TRACE was on at context creation, and one profile span per
// step plus a "program" span when this execution falls in the profiling
// window. Steps inside If and Loop blocks are neither traced nor profiled.
// A product that ran early with a sibling (product_siblings.h) keeps its
// trace line and gets an empty span where it stands.
#include <atomic>
#include <optional>

#include "backend/cpu/cpu_backend.h"
#include "core/diag.h"
#include "core/error_note.h"
#include "core/utils.h"

namespace tazu {

namespace {

struct Profiling {
    profile::Session* session = nullptr;  // null: this run is not profiled
    std::optional<profile::TrackId> track;
};

// Bytes of every product's B, the blocks' included (saturating below the
// unknown mark).
uint64_t productBBytes(const ExecutableProgram& program, TensorStore store) noexcept {
    constexpr uint64_t kMost = UINT64_MAX - 1;
    uint64_t total = 0;
    const auto add = [&](std::span<const PlacedStep> steps) {
        for (const PlacedStep& ps : steps) {
            if (ps.op.tag != StepTag::MatMulTiled) continue;
            const Result<TensorMeta> b = store.meta(ps.op.matmul_tiled.b);
            if (!b) continue;
            size_t elems = 1;
            bool over = false;
            for (size_t d : b->shape) over |= __builtin_mul_overflow(elems, d, &elems);
            const Result<size_t> bytes = requiredBytesForElems(b->dtype, elems);
            if (over || !bytes || __builtin_add_overflow(total, uint64_t(*bytes), &total) || total > kMost)
                total = kMost;
        }
    };
    add({program.steps.data(), program.steps.size()});
    for (const Block& block : program.blocks) add({block.steps.data(), block.steps.size()});
    return total;
}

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

bool CpuBackend::streamsWeights(const ExecutableProgram& program) const noexcept {
    const uint64_t bytes = std::atomic_ref<uint64_t>(program.product_b_bytes).load(std::memory_order_relaxed);
    return l3_bytes != 0 && bytes != UINT64_MAX && bytes > l3_bytes;
}

Status CpuBackend::runProgram(const ExecutableProgram& program, TensorStore store) noexcept {
    // Workers that fell asleep since the last run wake while the first steps run.
    if (pool) pool->wakeWorkers();
    std::atomic_ref<uint64_t> b_bytes(program.product_b_bytes);
    if (b_bytes.load(std::memory_order_relaxed) == UINT64_MAX)
        b_bytes.store(productBBytes(program, store), std::memory_order_relaxed);
    const uint64_t invocation = profile::takeInvocation(profile_invocations);
    if (!profile_config.captures(invocation)) return runSteps(*this, program, store, {});

    profile::Session session = profile::Session::init(*allocator, profile_config, "CPU program");
    Profiling prof{&session, session.addTrack("CPU", profile::Clock::host)};
    Status s = runSteps(*this, program, store, prof);
    session.deinit();
    return s;
}

}  // namespace tazu
