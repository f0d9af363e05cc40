// CPU backend set-up and tear-down, its Backend interface, sessions and the
// FFT plan cache.
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>

#include "backend/cpu/cpu_backend.h"
#include "backend/cpu/cpu_session.h"
#include "backend/cpu/tuning/tier_choice.h"
#include "cpu_fixture.h"

using namespace tazu;
using namespace tazu::test;

namespace {

// Checks the state that deinit() must leave: the worker count goes back to 1 rather than 0, and
// the pool, the cached plan and all three scratch lists are empty. It reads fields only, so the
// tests also look at liveBlocks() to see that the memory was given back.
void expectTornDown(const CpuBackend& b) {
    EXPECT_EQ(b.thread_count, 1u);
    EXPECT_FALSE(b.pool.has_value());
    EXPECT_FALSE(b.fft_plan.has_value());
    EXPECT_TRUE(b.reduce_scratch_f32.empty());
    EXPECT_TRUE(b.softmax_scratch_f32.empty());
    EXPECT_TRUE(b.matmul_scratch_f32.empty());
}

}  // namespace

TEST(CpuBackendInit, ThreadsPoolCapsAndScratchPerWorker) {
    // One worker runs without a pool, two is the smallest count that starts one, and five shows
    // that the per-worker lists grow with the count.
    for (size_t threads : {1u, 2u, 5u}) {
        FailingAllocator fa(pageAllocator());
        auto r = CpuBackend::initWithProbe(fa, threads, hostProbe());
        ASSERT_TRUE(r.has_value()) << threads;
        CpuBackend& b = *r;
        EXPECT_EQ(b.thread_count, threads);
        EXPECT_EQ(b.pool.has_value(), threads >= 2);
        if (b.pool) EXPECT_EQ(b.pool->thread_count_total, threads);
        // 63 is binary 111111 and 61 is 111101, so the bit of value 2 is the only one that depends
        // on having a pool.
        EXPECT_EQ(CpuBackend::capsImpl(&b).bits, threads >= 2 ? 63u : 61u);
        EXPECT_EQ(b.reduce_scratch_f32.size(), threads);
        // Softmax takes two buffers per worker, so five threads give ten entries where the reduce
        // list has five.
        EXPECT_EQ(b.softmax_scratch_f32.size(), 2 * threads);
        ASSERT_EQ(b.matmul_scratch_f32.size(), threads);
        // One buffer per worker has to do for both the float and the quantized kernels, so its
        // size is the larger of their two needs, and never below the fixed minimum.
        const size_t want = std::max<size_t>({kMatmulScratchMinBytes, b.matmul_f32.scratch_bytes,
                                              b.matmul_qx0.scratch_bytes});
        for (std::span<uint8_t> buf : b.matmul_scratch_f32) {
            EXPECT_EQ(buf.size(), want);
            // 32 bytes is the width of a YMM register; aligned AVX loads and stores fault on an
            // address that is not a multiple of it.
            EXPECT_EQ(reinterpret_cast<uintptr_t>(buf.data()) % 32, 0u);
            buf[0] = 1;
            buf[buf.size() - 1] = 1;  // every byte is the worker's
        }
        EXPECT_EQ(b.profile_invocations, 0u);
        // Set-up builds no FFT plan; the first fftPlanFor() call does.
        EXPECT_FALSE(b.fft_plan.has_value());

        b.deinit();
        expectTornDown(b);
        EXPECT_EQ(fa.liveBlocks(), 0) << threads;
        b.deinit();  // a second tear-down finds nothing left
        expectTornDown(b);
    }
}

TEST(CpuBackendInit, KernelSetsComeFromTheChosenTierAndClasses) {
    // An AVX-512 processor with a 2 MiB L2 gets the v4 table's large classes.
    // The sets are only copied here, never run, so any host will do.
    CpuBackend::Probe probe{4, {}};
    // A reference into the probe, so the flags set through it are what initWithProbe sees.
    cpu::CpuFeatures& f = probe.cpu.features;
    f.avx = f.avx2 = f.fma = f.f16c = f.osxsave = f.os_avx_state = true;
    f.avx512f = f.avx512cd = f.avx512bw = f.avx512dq = f.avx512vl = f.avx512_vnni = f.os_avx512_state = true;
    probe.cpu.l2_bytes = 2u << 20;
    FailingAllocator fa(pageAllocator());
    auto r = CpuBackend::initWithProbe(fa, 1, probe);
    ASSERT_TRUE(r.has_value());
    // (The v4 table, or what stands in for it in a build that left it out.)
    const DispatchTable* v4 = cpu::tierTable(cpu::KernelTier::v4);
    // Index 2 holds the large classes and index 1 the medium ones. The float and the quantized
    // sets must both follow the L2 size: 2u << 20 is 2097152 bytes and leads to index 2 here,
    // while an L2 of 0 leads to index 1 at the end of this test.
    EXPECT_EQ(0, std::memcmp(&r->matmul_f32, &v4->matmul[2], sizeof(F32Kernels)));
    EXPECT_EQ(0, std::memcmp(&r->matmul_qx0, &v4->matmul_q[2], sizeof(QuantKernels)));
    // For most of the remaining sets one member is compared in place of the whole set, which is
    // enough to tell which table it was copied from.
    EXPECT_EQ(r->matmul_nt.matmul_f32, v4->matmul_nt.matmul_f32);
    EXPECT_EQ(r->matvec.matvec_f32, v4->matvec.matvec_f32);
    EXPECT_EQ(r->attention_kernels.calc_scores_f32, v4->attention.calc_scores_f32);
    EXPECT_EQ(r->relpos_mha_kernels.calc_scores_f32, v4->relpos_mha.calc_scores_f32);
    EXPECT_EQ(r->depthwise_conv1d.run_items, v4->conv1d.run_items);
    EXPECT_EQ(r->depthwise_conv2d.run_items, v4->conv2d.run_items);
    EXPECT_EQ(r->fft.process_group, v4->fft.process_group);
    EXPECT_EQ(r->fft.lanes, v4->fft.lanes);
    EXPECT_EQ(0, std::memcmp(&r->activations, &v4->activation, sizeof(ActivationKernels)));
    r->deinit();

    // An AVX2 Zen 3 gets the v3 table's in-order matrix-vector set.
    CpuBackend::Probe zen{4, {}};
    zen.cpu.features = f;
    // The features were copied by value, so clearing these two leaves the first probe alone. The
    // other AVX-512 flags, such as avx512bw, stay set, and the v3 table must be chosen all the
    // same.
    zen.cpu.features.avx512f = zen.cpu.features.avx512_vnni = false;
    zen.cpu.vendor = cpu::CpuVendor::amd;
    zen.cpu.family = 0x19;
    auto z = CpuBackend::initWithProbe(fa, 1, zen);
    ASSERT_TRUE(z.has_value());
    const DispatchTable* v3 = tazu_cpu_kernels_v3();
    EXPECT_EQ(z->tier_table, v3);
    // The v3 table carries two matrix-vector sets, matvec and matvec_in_order, so checking
    // tier_table alone would not show which of them was taken.
    EXPECT_EQ(0, std::memcmp(&z->matvec, &v3->matvec_in_order, sizeof(MatvecKernels)));
    z->deinit();

    // Unknown L2 on the host's tier: the medium classes.
    auto h = CpuBackend::initWithProbe(fa, 1, {1, {cpu::detect().features, 0}});
    ASSERT_TRUE(h.has_value());
    // The expected table comes from the same tier choice applied to the host's features. The
    // assertion above ends the test if set-up failed, so the result of selectTier is not
    // dereferenced on a host without a usable tier.
    const DispatchTable* t = cpu::tierTable(*cpu::selectTier(cpu::detect().features));
    EXPECT_EQ(0, std::memcmp(&h->matmul_f32, &t->matmul[1], sizeof(F32Kernels)));
    EXPECT_EQ(0, std::memcmp(&h->matmul_qx0, &t->matmul_q[1], sizeof(QuantKernels)));
    h->deinit();
    EXPECT_EQ(fa.liveBlocks(), 0);
}

// TAZU_CPU_TIER, read at set-up, caps the table on an invented AVX-512
// processor without VNNI: a cap above what it runs changes nothing, an
// unknown value is said on standard error and caps nothing.
TEST(CpuBackendInit, TierCapFromTheEnvironment) {
    CpuBackend::Probe probe{1, {}};
    cpu::CpuFeatures& f = probe.cpu.features;
    f.avx = f.avx2 = f.fma = f.f16c = f.osxsave = f.os_avx_state = true;
    f.avx512f = f.avx512cd = f.avx512bw = f.avx512dq = f.avx512vl = f.os_avx512_state = true;
    // One setting with the table it must lead to and whether a message is expected. The v3_vnni
    // row expects the plain v3 table because the probe does not set avx_vnni either, so the choice
    // goes one step further down than the cap.
    struct Case {
        const char* value;  // nullptr: unset
        const DispatchTable* table;
        bool complaint;
    } cases[] = {
        {nullptr, cpu::tierTable(cpu::KernelTier::v4_novnni), false},
        {"", cpu::tierTable(cpu::KernelTier::v4_novnni), false},
        {"v4", cpu::tierTable(cpu::KernelTier::v4_novnni), false},
        {"v4_novnni", cpu::tierTable(cpu::KernelTier::v4_novnni), false},
        {"v3_vnni", tazu_cpu_kernels_v3(), false},
        {"v3", tazu_cpu_kernels_v3(), false},
        {"avx512", cpu::tierTable(cpu::KernelTier::v4_novnni), true},
    };
    for (const Case& c : cases) {
        if (c.value) setenv("TAZU_CPU_TIER", c.value, 1);
        else unsetenv("TAZU_CPU_TIER");
        ::testing::internal::CaptureStderr();
        FailingAllocator fa(pageAllocator());
        auto r = CpuBackend::initWithProbe(fa, 1, probe);
        // The capture is ended before the first assertion that can leave the test. GoogleTest
        // allows one capture of standard error at a time, so one left open would break the next.
        const std::string err = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->tier_table, c.table) << (c.value ? c.value : "unset");
        EXPECT_EQ(r->matvec.matvec_f32, c.table->matvec.matvec_f32);
        // Rows without a complaint need wholly empty output, so any other message printed during
        // set-up fails them too.
        if (c.complaint)
            EXPECT_NE(err.find("TAZU_CPU_TIER=\"avx512\" is not a tier"), std::string::npos) << err;
        else
            EXPECT_EQ(err, "") << (c.value ? c.value : "unset");
        r->deinit();
    }
    // The environment belongs to the whole process, so a cap left behind would change the table
    // chosen by later tests.
    unsetenv("TAZU_CPU_TIER");
}

TEST(CpuBackendInit, ProcessorWithoutTheBaselineIsUnsupportedBeforeAnyAllocation) {
    CpuBackend::Probe probe = hostProbe();
    probe.cpu.features.avx2 = false;
    // A newer flag must not make up for the missing AVX2.
    probe.cpu.features.avx_vnni = true;
    FailingAllocator fa(pageAllocator());
    auto r = CpuBackend::initWithProbe(fa, 4, probe);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), Error::Unsupported);
    // Four threads were asked for, yet nothing was allocated, so the processor check has to stay
    // ahead of the pool start and the scratch blocks.
    EXPECT_EQ(fa.allocations(), 0);

    // Starts again from the host's probe, so that the OS flag is the only thing taken away this
    // time.
    probe = hostProbe();
    probe.cpu.features.os_avx_state = false;  // the OS does not save YMM registers
    EXPECT_EQ(CpuBackend::initWithProbe(fa, 1, probe).error(), Error::Unsupported);
}

TEST(CpuBackendInit, EveryFailedAllocationLeavesNothing) {
    // Walk the failure point through the pool start and every scratch block.
    for (long k = 0;; ++k) {
        // The allocator lets k requests through and fails the next, so k = 0 fails the very first
        // one. The loop ends at the first k that is large enough for set-up to finish.
        FailingAllocator fa(pageAllocator(), k);
        auto r = CpuBackend::initWithProbe(fa, 3, hostProbe());
        if (r) {
            EXPECT_GE(k, 5);  // reduce, softmax, list and three buffers at least
            r->deinit();
            EXPECT_EQ(fa.liveBlocks(), 0);
            break;
        }
        EXPECT_EQ(r.error(), Error::OutOfMemory) << "failure after " << k;
        EXPECT_EQ(fa.liveBlocks(), 0) << "failure after " << k;
        // Ends the walk if set-up never succeeds; the EXPECT checks above do not stop the loop.
        ASSERT_LT(k, 100);
    }
}

TEST(CpuBackendInit, ThreadCountCappedByTheAffinityMask) {
    cpu_set_t old;
    ASSERT_EQ(sched_getaffinity(0, sizeof old, &old), 0);
    if (CPU_COUNT(&old) < 2) GTEST_SKIP() << "needs two CPUs";
    cpu_set_t two;
    CPU_ZERO(&two);
    int taken = 0;
    // Takes the first two CPUs of the current mask rather than CPUs 0 and 1, which this process
    // may not be allowed to use.
    for (int c = 0; c < CPU_SETSIZE && taken < 2; ++c)
        if (CPU_ISSET(c, &old)) {
            CPU_SET(c, &two);
            ++taken;
        }
    ASSERT_EQ(sched_setaffinity(0, sizeof two, &two), 0);
    FailingAllocator fa(pageAllocator());
    // The worker count is the smaller of the request and the CPUs allowed: 64 against 2 gives 2,
    // and 1 against 2 gives 1. Both backends must be made while the narrow mask is in force.
    auto wide = CpuBackend::initWithOptions(fa, 64);
    auto one = CpuBackend::initWithOptions(fa, 1);
    // The old mask goes back before any assertion on the results, since a failed ASSERT returns at
    // once and would leave later tests confined to two CPUs.
    sched_setaffinity(0, sizeof old, &old);
    ASSERT_TRUE(wide.has_value());
    ASSERT_TRUE(one.has_value());
    EXPECT_EQ(wide->thread_count, 2u);  // never above the CPUs allowed
    EXPECT_EQ(CpuBackend::capsImpl(&*wide).bits, 63u);
    EXPECT_EQ(one->thread_count, 1u);  // never above the request
    EXPECT_FALSE(one->pool.has_value());
    wide->deinit();
    one->deinit();
    EXPECT_EQ(fa.liveBlocks(), 0);
}

TEST(CpuBackendInit, SettingsReadFromTheEnvironmentOnce) {
    FailingAllocator fa(pageAllocator());
    {
        // Blanks and the newline around the 1 do not keep tracing from being switched on, and the
        // capital in Timeline below is accepted as well.
        ScopedEnv trace("TAZU_TRACE", " 1\n");
        ScopedEnv prof("TAZU_PROFILE", "Timeline");
        ScopedEnv skip("TAZU_PROFILE_SKIP", "3");
        auto r = CpuBackend::initWithProbe(fa, 1, hostProbe());
        ASSERT_TRUE(r.has_value());
        EXPECT_TRUE(r->trace_exec);
        EXPECT_EQ(r->profile_config.mode, profile::Mode::timeline);
        EXPECT_EQ(r->profile_config.skip, 3u);
        r->deinit();
    }
    // The value counts, not just the variable's presence: "false" leaves tracing off. This second
    // backend reads the environment anew at its own set-up.
    ScopedEnv trace("TAZU_TRACE", "false");
    auto r = CpuBackend::initWithProbe(fa, 1, hostProbe());
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->trace_exec);
    r->deinit();
}

TEST(CpuBackendInitDeathTest, AbiMismatchStopsTheProcess) {
    // A copy, so that changing the version below does not touch the table the other tests use.
    DispatchTable t = *tazu_cpu_kernels_v3();
    checkDispatchAbi(t);  // the built tables carry the current version
    t.abi_version = 3;
    // The pattern is anchored at both ends, so this one line must be all that the dying process
    // writes to standard error.
    EXPECT_DEATH(checkDispatchAbi(t), "^tazu: kernel dispatch ABI version mismatch \\(rebuild tier objects\\)\n$");
}

TEST(CpuBackendInterface, KindNameCapsAndDefaultTiling) {
    FailingAllocator fa(pageAllocator());
    auto r = CpuBackend::initWithProbe(fa, 1, hostProbe());
    ASSERT_TRUE(r.has_value());
    Backend be = r->backend();
    // The interface's context is the backend object itself, not a copy, so the backend must stay
    // in place for as long as the interface is used.
    EXPECT_EQ(be.ctx, &*r);
    EXPECT_EQ(be.vtable->kind(be.ctx), BackendKind::cpu);
    std::string_view name = be.vtable->name(be.ctx);
    // The 16 characters of the name, with no terminating zero counted in.
    EXPECT_EQ(name.size(), 16u);
    EXPECT_EQ(name, "Tazu CPU Backend");
    EXPECT_EQ(be.vtable->caps(be.ctx).bits, 61u);
    // Tear-down through the interface must leave the same state as calling deinit() directly.
    be.vtable->deinit(be.ctx);
    expectTornDown(*r);
    EXPECT_EQ(fa.liveBlocks(), 0);

    const TilePolicy p = cpuDefaultTilePolicy();
    const uint64_t want[] = {64, 4096, 4096, 4096, 256, 32, 64, 0, 8192, 131072, 33554432, 256};
    // Paired with the list above by position, so both must keep the same order and length. A
    // failure at field 5, for example, means quant_k_block, which should be 32.
    const uint64_t got[] = {p.base_square_2d,         p.matmul_mn_tile_cap,     p.matmul_k_tile_cap,
                            p.matmul_quant_tile_cap,  p.base_1d,                p.quant_k_block,
                            p.tile_alignment,         p.max_binding_bytes,      p.batch_retile_max_tiles,
                            p.small_tensor_threshold, p.retile_last2d_change_max_elems, p.softmax_row_cap};
    for (size_t i = 0; i < std::size(want); ++i) EXPECT_EQ(got[i], want[i]) << "field " << i;
    EXPECT_EQ(p.target_kind, BackendKind::cpu);
}

TEST_F(CpuTest, SessionsShareTheBackendAndFreeOnlyThemselves) {
    initBackend(2);
    Backend be = backend->backend();
    auto s1 = be.createSession(mgr.tensorStore());
    auto s2 = be.createSession(mgr.tensorStore());
    ASSERT_TRUE(s1 && s2);
    auto* rec = static_cast<CpuSession*>(s1->ctx);
    // Both sessions point at the one backend instead of owning a copy, so it has to outlive them.
    EXPECT_EQ(rec->cpu, &*backend);
    EXPECT_EQ(rec->store.ctx, mgr.tensorStore().ctx);
    EXPECT_EQ(s1->vtable, &CpuSession::session_vtable);

    // Executions count over all sessions of the backend.
    ASSERT_TRUE(s1->execute(prog));
    ASSERT_TRUE(s2->execute(prog));
    // Retiring resources neither ends the session nor resets the count: s1, s2 and s1 again make
    // three.
    s1->retireResources();
    ASSERT_TRUE(s1->execute(prog));
    EXPECT_EQ(backend->profile_invocations, 3u);

    // Taken after the executions, so that the difference below is only what the two deinit() calls
    // free: one block for each session.
    const long live = alloc.liveBlocks();
    s1->deinit();
    s2->deinit();
    EXPECT_EQ(alloc.liveBlocks(), live - 2);

    alloc.failAfter(0);
    auto s3 = be.createSession(mgr.tensorStore());
    // Failures are switched off before the checks, so that a failed assertion cannot leave the
    // allocator refusing requests.
    alloc.failAfter(-1);
    ASSERT_FALSE(s3.has_value());
    EXPECT_EQ(s3.error(), Error::OutOfMemory);
    EXPECT_EQ(alloc.liveBlocks(), live - 2);
    // Ending the sessions must not tear down the backend, which would have set the count back to
    // 1.
    EXPECT_EQ(backend->thread_count, 2u);
}

TEST_F(CpuTest, FftPlanCacheKeepsOnePlan) {
    initBackend();
    const long base = alloc.liveBlocks();
    // Returns how many allocations a call made. Zero means the plan came from the cache, anything
    // above zero that one was built.
    auto builds = [&](auto&& call) {
        const long before = alloc.allocations();
        call();
        return alloc.allocations() - before;
    };

    const ::tazu::fft::Plan* first = nullptr;
    EXPECT_GT(builds([&] { first = *backend->fftPlanFor(512); }), 0);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->n_fft, 512u);
    // A real transform of 512 points has 512 / 2 + 1 = 257 distinct bins.
    EXPECT_EQ(first->bins, 257u);
    EXPECT_EQ(builds([&] { EXPECT_EQ(*backend->fftPlanFor(512), first); }), 0);  // cached

    // 512, 1024, 512: three builds, one plan alive at a time.
    const long one_plan = alloc.liveBlocks();
    // Asking for another length replaces the plan, so the pointer in `first` must not be read from
    // here on.
    EXPECT_GT(builds([&] { EXPECT_EQ((*backend->fftPlanFor(1024))->n_fft, 1024u); }), 0);
    EXPECT_EQ(alloc.liveBlocks(), one_plan);
    EXPECT_GT(builds([&] { EXPECT_EQ((*backend->fftPlanFor(512))->n_fft, 512u); }), 0);
    EXPECT_EQ(alloc.liveBlocks(), one_plan);

    // A bad length drops the cached plan and caches nothing.
    for (uint64_t bad : {6u, 2u, 0u}) {
        auto r = backend->fftPlanFor(bad);
        ASSERT_FALSE(r.has_value()) << bad;
        EXPECT_EQ(r.error(), Error::InvalidArgument) << bad;
        EXPECT_FALSE(backend->fft_plan.has_value()) << bad;
    }
    EXPECT_EQ(alloc.liveBlocks(), base);

    // Memory running out part-way through the tables.
    alloc.failAfter(2);
    // Two allocations succeed and the third fails. The live count back at its starting value shows
    // that the finished part of the plan was freed as well.
    auto oom = backend->fftPlanFor(256);
    alloc.failAfter(-1);
    ASSERT_FALSE(oom.has_value());
    EXPECT_EQ(oom.error(), Error::OutOfMemory);
    EXPECT_FALSE(backend->fft_plan.has_value());
    EXPECT_EQ(alloc.liveBlocks(), base);

    // Tear-down frees a cached plan.
    ASSERT_TRUE(backend->fftPlanFor(64));
    backend->deinit();
    EXPECT_FALSE(backend->fft_plan.has_value());
}
