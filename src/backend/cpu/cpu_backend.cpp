/*
 * Sets up and tears down the state that CPU steps run on, and exposes it through the Backend
 * table. Set-up settles the thread count first, then copies kernels out of one tier table, and
 * only then starts the pool and allocates scratch, because the buffer size depends on the kernels
 * chosen. Sessions made here keep a pointer to the backend and borrow its allocator, so they have
 * to be released before it. The FFT plan is the one part built later, on first demand.
 */
#include "backend/cpu/cpu_backend.h"

#include <cstdlib>
#include <new>

#include "backend/cpu/cpu_session.h"
#include "backend/cpu/tuning/tier_choice.h"
#include "core/diag.h"
#include "core/env.h"

namespace tazu {

namespace kfft = ::tazu::k_lib::fft;

constinit const Backend::VTable CpuBackend::vtable = {
    CpuBackend::kindImpl, CpuBackend::nameImpl, CpuBackend::capsImpl, CpuBackend::deinitImpl,
    CpuBackend::createSessionImpl,
};

// Runs before any kernel entry of the table is read, since with another layout those entries would
// sit at other offsets.
void checkDispatchAbi(const DispatchTable& table) noexcept {
    if (table.abi_version == ABI_VERSION) return;
    static constexpr char kMsg[] = "tazu: kernel dispatch ABI version mismatch (rebuild tier objects)\n";
    diag::writeLocked(kMsg, sizeof kMsg - 1);
    std::abort();
}

namespace {

// Per-worker scratch: reduce partial sums, softmax pairs, then one GEMM
// buffer per worker. On failure the caller's deinit frees what was made.
Status allocScratch(CpuBackend& b) noexcept {
    Allocator& a = *b.allocator;
    const size_t n = b.thread_count;
    size_t softmax_n;
    // The softmax count is checked before anything is allocated, so an overflow leaves nothing to
    // free.
    if (__builtin_mul_overflow(n, size_t(2), &softmax_n)) return fail(Error::OutOfMemory);

    float* reduce = a.alloc<float>(n);
    if (!reduce) return fail(Error::OutOfMemory);
    // Each span is stored in the backend as soon as it exists; deinit finds what to free through
    // these spans alone.
    b.reduce_scratch_f32 = {reduce, n};

    float* softmax = a.alloc<float>(softmax_n);
    if (!softmax) return fail(Error::OutOfMemory);
    b.softmax_scratch_f32 = {softmax, softmax_n};

    auto* list = a.alloc<std::span<uint8_t>>(n);
    if (!list) return fail(Error::OutOfMemory);
    // All entries start empty, so if buffer 3 of 8 fails, deinit frees the ones before it and
    // skips the rest.
    for (size_t i = 0; i < n; ++i) new (&list[i]) std::span<uint8_t>();
    b.matmul_scratch_f32 = {list, n};

    // One size serves both kernel families: the largest of the minimum and the two requests.
    // Requests of 1000000 and 3000000 give every worker 3000000 bytes.
    size_t bytes = kMatmulScratchMinBytes;
    if (b.matmul_f32.scratch_bytes > bytes) bytes = size_t(b.matmul_f32.scratch_bytes);
    if (b.matmul_qx0.scratch_bytes > bytes) bytes = size_t(b.matmul_qx0.scratch_bytes);
    for (size_t i = 0; i < n; ++i) {
        uint8_t* p = a.alloc<uint8_t>(bytes, kMatmulScratchAlignment);
        if (!p) return fail(Error::OutOfMemory);
        list[i] = {p, bytes};
    }
    return ok();
}

}  // namespace

Result<CpuBackend> CpuBackend::initWithOptions(Allocator& allocator, size_t requested_threads) noexcept {
    return initWithProbe(allocator, requested_threads, Probe{cpu::usableCpuCount(), cpu::detect()});
}

Result<CpuBackend> CpuBackend::initWithProbe(Allocator& allocator, size_t requested_threads,
                                             const Probe& probe) noexcept {
    TZ_ENSURE(requested_threads != 0, Error::InvalidArgument);
    CpuBackend b;
    b.allocator = &allocator;
    b.thread_count = cpu::effectiveThreadCount(requested_threads, probe.usable_cpus);
    b.trace_exec = env::flagEnabled("TAZU_TRACE");
    b.profile_config = profile::Config::fromEnv();
    b.profile_invocations = 0;

    // A refusal here can return directly, as the backend holds no memory or threads yet.
    const cpu::KernelTier tier = TZ_TRY(cpu::selectTier(probe.cpu.features, cpu::tierCapFromEnv()));
    const DispatchTable* table = cpu::tierTable(tier);
    checkDispatchAbi(*table);
    b.tier_table = table;
    const uint64_t l2 = probe.cpu.l2_bytes;
    // The pick functions give an index into the tier's size classes, judged by the level-2 cache
    // size.
    b.matmul_f32 = table->matmul[size_t(cpu::pickMatmul(table->matmul, l2))];
    b.matmul_qx0 = table->matmul_q[size_t(cpu::pickQuant(table->matmul_q, l2))];
    b.matmul_nt = table->matmul_nt;
    b.matvec = cpu::pickMatvec(*table, probe.cpu);
    b.l3_bytes = probe.cpu.l3_bytes;
    b.attention_kernels = table->attention;
    b.relpos_mha_kernels = table->relpos_mha;
    b.depthwise_conv1d = table->conv1d;
    b.depthwise_conv2d = table->conv2d;
    b.fft = table->fft;
    b.activations = table->activation;

    if (b.thread_count >= 2) {
        auto pool = ThreadPool::init(allocator, b.thread_count);
        if (!pool) return fail(pool.error());
        b.pool.emplace(std::move(*pool));
    }
    if (!allocScratch(b)) {
        // The spans do not own their memory, so dropping `b` without this call would leak the
        // buffers already made.
        b.deinit();
        return fail(Error::OutOfMemory);
    }
    return b;
}

void CpuBackend::deinit() noexcept {
    if (pool) {
        // Workers are joined before the scratch they use is freed.
        pool->deinit();
        pool.reset();
    }
    if (fft_plan) {
        kfft::planDeinit(&*fft_plan);
        fft_plan.reset();
    }
    if (!matmul_scratch_f32.empty()) {
        // The buffers go before the list that holds their addresses and sizes.
        for (std::span<uint8_t>& buf : matmul_scratch_f32)
            if (!buf.empty()) allocator->free(buf.data(), buf.size(), kMatmulScratchAlignment);
        allocator->free(matmul_scratch_f32.data(), matmul_scratch_f32.size());
        matmul_scratch_f32 = {};
    }
    matmul_pack.release(*allocator);
    if (!reduce_scratch_f32.empty()) {
        allocator->free(reduce_scratch_f32.data(), reduce_scratch_f32.size());
        reduce_scratch_f32 = {};
    }
    if (!softmax_scratch_f32.empty()) {
        allocator->free(softmax_scratch_f32.data(), softmax_scratch_f32.size());
        softmax_scratch_f32 = {};
    }
    // Keeps the count in step with the pool, which is now gone.
    thread_count = 1;
}

BackendKind CpuBackend::kindImpl(void*) noexcept { return BackendKind::cpu; }

std::string_view CpuBackend::nameImpl(void*) noexcept { return kCpuBackendName; }

BackendCaps CpuBackend::capsImpl(void* ctx) noexcept {
    const auto* b = static_cast<const CpuBackend*>(ctx);
    // The two masks differ only in the bit of value 2, set when there is a pool.
    return {b->thread_count >= 2 ? uint64_t(63) : uint64_t(61)};
}

void CpuBackend::deinitImpl(void* ctx) noexcept { static_cast<CpuBackend*>(ctx)->deinit(); }

Result<Session> CpuBackend::createSessionImpl(void* ctx, TensorStore store) noexcept {
    auto* b = static_cast<CpuBackend*>(ctx);
    void* mem = b->allocator->rawAlloc(sizeof(CpuSession), 8);
    if (!mem) return fail(Error::OutOfMemory);
    auto* s = new (mem) CpuSession{b, store};
    return Session{s, &CpuSession::session_vtable};
}

// Holds one plan at a time, so asking for 512, 1024 and 512 builds three. The returned pointer is
// into the cache and stops being valid once another size is requested.
Result<const ::tazu::fft::Plan*> CpuBackend::fftPlanFor(uint64_t n_fft) noexcept {
    if (fft_plan && fft_plan->n_fft == n_fft) return &*fft_plan;
    if (fft_plan) {
        kfft::planDeinit(&*fft_plan);
        fft_plan.reset();
    }
    ::tazu::fft::Plan plan{};
    // Built in a local and stored only on success, so a failed build is never cached.
    if (ErrCode c = kfft::planInit(*allocator, n_fft, &plan); c != kOk) return fail(Error(c));
    fft_plan = plan;
    return &*fft_plan;
}

}  // namespace tazu
