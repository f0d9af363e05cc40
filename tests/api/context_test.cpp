// Context creation, tear-down and device resolution.
#include <cstring>
#include <vector>

#include "api/c_api_common.h"
#include "api_fixture.h"
#include "backend/cpu/tuning/cpu_probe.h"
#include "support/context_oom.h"

using namespace tazu;

namespace {

TazuContext* const kPoison = reinterpret_cast<TazuContext*>(uintptr_t(0x1234));

// Stores a number into a C enumeration field as a C caller may: any int.
template <class E>
void storeRaw(E& field, uint32_t v) {
    std::memcpy(&field, &v, sizeof v);
}

std::vector<TazuGpuOptions> gpuRecords(size_t n) {
    return std::vector<TazuGpuOptions>(n, TazuGpuOptions{TAZU_GPU_POWER_DEFAULT, TAZU_GPU_BACKEND_ANY, -1});
}

}  // namespace

TEST(ContextCreate, RefusalsLeaveTheOutPointerNull) {
    auto one = gpuRecords(1);
    one[0].adapter_index = 1000;  // no machine has that many adapters
    auto many = gpuRecords(17);
    // Numbers just past the enumerations, and ones no enum object can hold
    // (read as the enum type, 9 is undefined behaviour the sanitizers report).
    auto bad_power = gpuRecords(2);
    storeRaw(bad_power[1].power, 3);
    auto bad_backend = gpuRecords(1);
    storeRaw(bad_backend[0].backend, 5);
    auto power9 = gpuRecords(1);
    storeRaw(power9[0].power, 9);
    auto backend9 = gpuRecords(2);
    storeRaw(backend9[1].backend, 9);
    auto backend_max = gpuRecords(1);
    storeRaw(backend_max[0].backend, 0xFFFFFFFFu);
    struct Case {
        const char* name;
        size_t threads;
        const TazuGpuOptions* gpus;
        size_t count;
        TazuStatus want;
    } cases[] = {
        {"thread count 0", 0, nullptr, 0, TAZU_INVALID_ARGUMENT},
        {"17 GPU records", 1, many.data(), 17, TAZU_INVALID_ARGUMENT},
        {"GPU count 1 without records", 1, nullptr, 1, TAZU_INVALID_ARGUMENT},
        {"power outside the enumeration", 1, bad_power.data(), 2, TAZU_INVALID_ARGUMENT},
        {"backend outside the enumeration", 1, bad_backend.data(), 1, TAZU_INVALID_ARGUMENT},
        {"power 9", 1, power9.data(), 1, TAZU_INVALID_ARGUMENT},
        {"backend 9", 1, backend9.data(), 2, TAZU_INVALID_ARGUMENT},
        {"backend 2^32-1", 1, backend_max.data(), 1, TAZU_INVALID_ARGUMENT},
        {"a GPU device that cannot be opened", 1, one.data(), 1, TAZU_UNSUPPORTED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TazuContext* out = kPoison;
        EXPECT_EQ(tazu_context_create(c.threads, c.gpus, c.count, &out), c.want);
        EXPECT_EQ(out, nullptr);
    }
    EXPECT_EQ(tazu_context_create(1, nullptr, 0, nullptr), TAZU_INVALID_ARGUMENT);
    TazuContext* out = kPoison;
    EXPECT_EQ(tazu_context_create_cpu(0, &out), TAZU_INVALID_ARGUMENT);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(tazu_context_create_cpu(1, nullptr), TAZU_INVALID_ARGUMENT);
    tazu_context_destroy(nullptr);
}

TEST(ContextCreate, CpuOnlyContexts) {
    // gpu_count 0 with no records is a CPU-only context, like create_cpu.
    TazuContext* a = nullptr;
    TazuContext* b = nullptr;
    ASSERT_EQ(tazu_context_create(2, nullptr, 0, &a), TAZU_OK);
    ASSERT_EQ(tazu_context_create_cpu(2, &b), TAZU_OK);
    for (TazuContext* c : {a, b}) {
        EXPECT_EQ(c->ctx.gpuCount(), 0u);
        EXPECT_TRUE(c->ctx.store.device_registry.empty());
        EXPECT_EQ(c->ctx.store.cpu_policy.base_square_2d, 64u);
        EXPECT_EQ(c->ctx.policy.tile_alignment, 64u);
        EXPECT_EQ(test::lastError(c), "");
    }
    tazu_context_destroy(a);
    tazu_context_destroy(b);

    // A thread count above the usable CPUs is lowered, not refused.
    TazuContext* big = nullptr;
    ASSERT_EQ(tazu_context_create_cpu(100000, &big), TAZU_OK);
    if (auto cpus = cpu::usableCpuCount()) EXPECT_EQ(big->ctx.cpu.thread_count, *cpus);
    tazu_context_destroy(big);
}

TEST(ContextCreate, FailedSetUpReleasesEverything) {
    test::FailingAllocator fa(pageAllocator());
    // A GPU device that cannot be opened (no machine has that adapter): the
    // CPU backend made before it goes.
    GpuOptions gpu{};
    gpu.adapter_index = 1000;
    auto r = createContext(&fa, 2, {&gpu, 1});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Error::BackendUnavailable);
    EXPECT_EQ(fa.liveBlocks(), 0);

    // Memory running out at every allocation of set-up.
    test::expectContextOomSweep(fa, {}, 200);
}

TEST(ContextResolveDevice, CpuAndGpuIndices) {
    TazuContext* c = nullptr;
    ASSERT_EQ(tazu_context_create_cpu(1, &c), TAZU_OK);
    auto cpu_dev = c->ctx.resolveDevice(DeviceSelector::cpu());
    ASSERT_TRUE(cpu_dev);
    EXPECT_EQ(cpu_dev->ref, kHostDevice);
    EXPECT_EQ(cpu_dev->backend.ctx, &c->ctx.cpu);
    EXPECT_EQ(cpu_dev->policy.base_square_2d, 64u);
    EXPECT_FALSE(cpu_dev->device_memory);
    EXPECT_EQ(cpu_dev->target().passes, PassSet::defaults(BackendKind::cpu));
    for (size_t i : {size_t(0), size_t(1), size_t(256)}) {
        auto g = c->ctx.resolveDevice(DeviceSelector::gpu(i));
        ASSERT_FALSE(g) << i;
        EXPECT_EQ(g.error(), Error::InvalidArgument);
    }
    tazu_context_destroy(c);
}

TEST(ContextFromC, DeviceKindsOutsideTheEnumerationAreRefused) {
    EXPECT_EQ(capi::deviceFromC(TAZU_DEVICE_CPU, 5)->tag, DeviceSelector::Tag::cpu);
    auto g = capi::deviceFromC(TAZU_DEVICE_GPU, 3);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->tag, DeviceSelector::Tag::gpu);
    EXPECT_EQ(g->index, 3u);
    EXPECT_FALSE(capi::deviceFromC(static_cast<TazuDeviceKind>(2), 0));
    EXPECT_FALSE(capi::deviceFromC(static_cast<TazuDeviceKind>(0xFFFFFFFFu), 0));
    for (uint32_t v = 0; v < 8; ++v) EXPECT_EQ(capi::dtypeFromC(static_cast<TazuDType>(v)).has_value(), v <= 5) << v;
}
