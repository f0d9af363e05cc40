// Loading the WebGPU library, choosing the adapter and requesting the device,
// against the recording stand-in.
#include <string>

#include "backend/gpu/load_note.h"
#include "backend/gpu/wgpu_api.h"
#include "standin_fixture.h"
#include "support/context_oom.h"
#include "support/scoped_env.h"
#include "support/stderr_capture.h"

using namespace tazu;
using namespace tazu::test;

namespace {

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

}  // namespace

TEST_F(StandinTest, LoadResolvesEveryEntryPointAndOpensTheDevice) {
    ASSERT_EQ(open(), TAZU_OK);
    EXPECT_EQ(wgpu::loadState(), wgpu::LoadState::ok);
    // Reads the table of entry points as a plain array, which holds only while it consists of
    // kProcCount pointers laid out in the order of kProcNames.
    const auto* slots = reinterpret_cast<const void* const*>(&wgpu::procs);
    for (size_t i = 0; i < wgpu::kProcCount; ++i) EXPECT_NE(slots[i], nullptr) << wgpu::kProcNames[i];
    // One request asks for shader-f16 and timestamps, with the adapter's
    // limits, the native device extras and our error callback.
    EXPECT_EQ(state().count("wgpuAdapterRequestDevice features=2 limits=1 chain=0x30001 error_cb=1"), 1u);
    EXPECT_TRUE(device().gpu.timestamp_query);
    EXPECT_EQ(device().policy.max_binding_bytes, 134217728u) << "undefined limit takes the default";
    EXPECT_EQ(device().policy.target_kind, BackendKind::webgpu);
}

// An index picks among enumerated adapters and -1 asks the instance for one. Device requests are
// tried up to four times, the first two with timestamps: one refusal still opens with them on the
// second request, refusing timestamps opens without them on the third, and refusing everything
// ends after the fourth.
TEST_F(StandinTest, AdapterChoiceAndDeviceAttempts) {
    struct Case {
        const char* name;
        standin::Config cfg;
        int32_t index;
        bool opens;
        const char* trace;  // the cause line when it does not open
        size_t requests;    // device requests made
        bool timestamps;
    } cases[] = {
        {"index within 20 adapters", {.adapters = 20}, 3, true, nullptr, 1, true},
        {"index 16 of 20: only 16 count", {.adapters = 20}, 16, false, "adapter index out of range", 0, false},
        {"index equal to the count", {.adapters = 2}, 2, false, "adapter index out of range", 0, false},
        {"no adapter enumerated", {.adapters = 0}, 0, false, "no WebGPU adapter", 0, false},
        {"no adapter offered", {.adapters = 0}, -1, false, "no WebGPU adapter", 0, false},
        {"adapter without shader-f16", {.shader_f16 = false}, -1, false, "adapter without shader-f16", 0, false},
        {"timestamps refused", {.refuse_timestamp_devices = true}, -1, true, nullptr, 3, false},
        {"first request refused", {.refuse_first_devices = 1}, -1, true, nullptr, 2, true},
        {"every request refused", {.refuse_all_devices = true}, -1, false, "every device request was refused", 4,
         false},
    };
    ScopedEnv trace("TAZU_TRACE", "1");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        state().reset();
        // The config must be in place before the context is created below, and every case starts
        // from a reset state so its counts are its own.
        state().cfg = c.cfg;
        StderrCapture err;
        TazuGpuOptions o = gpuOptions(c.index);
        TazuContext* made = nullptr;
        const TazuStatus s = tazu_context_create(1, &o, 1, &made);
        const std::string text = err.text();
        EXPECT_EQ(s, c.opens ? TAZU_OK : TAZU_UNSUPPORTED);
        EXPECT_EQ(state().count("wgpuAdapterRequestDevice"), c.requests);
        if (c.opens) {
            EXPECT_EQ(made->ctx.gpu_devices[0]->gpu.timestamp_query, c.timestamps);
            tazu_context_destroy(made);
        } else {
            // The whole captured text is compared, so a failed open has to write exactly this one
            // line.
            EXPECT_EQ(text, std::string("[gpu] device unavailable: ") + c.trace + "\n");
            EXPECT_EQ(state().count("wgpuInstanceRelease"), 1u) << "the instance is released";
        }
        // Every enumerated adapter but the chosen one is released at once;
        // all of them when none is chosen.
        if (c.index >= 0 && c.cfg.adapters > 0)
            EXPECT_EQ(state().count("wgpuAdapterRelease"), c.cfg.adapters);
    }
}

TEST_F(StandinTest, DeviceRequestsWithoutAdapterLimitsAskForNone) {
    state().cfg.adapter_limits_fail = true;
    // Refusing the first request forces a second one, which shows that the retry carries no limits
    // either.
    state().cfg.refuse_first_devices = 1;
    ASSERT_EQ(open(), TAZU_OK);
    EXPECT_EQ(state().count("wgpuAdapterRequestDevice features=2 limits=0"), 2u);
}

TEST_F(StandinTest, AdapterRequestCarriesPowerAndBackend) {
    // Index -1 leads to the adapter request, where power and backend are passed on.
    TazuGpuOptions o{TAZU_GPU_POWER_HIGH, TAZU_GPU_BACKEND_VULKAN, -1};
    ASSERT_EQ(open(o), TAZU_OK);
    EXPECT_EQ(state().count("wgpuInstanceRequestAdapter power=2 backend=6"), 1u);
}

TEST_F(StandinTest, DestroyReleasesQueueDeviceAdapterInstanceInOrder) {
    ASSERT_EQ(open(), TAZU_OK);
    state().log.clear();
    tazu_context_destroy(ctx);
    // Cleared because the context is gone and the fixture's pointer must not be used again.
    ctx = nullptr;
    std::vector<std::string> releases;
    // Any call that names the queue is kept, not just its release, so a submit or write during
    // teardown would also break the expected list. Cutting at the first space drops the logged
    // arguments.
    for (const auto& l : state().log)
        if (contains(l, "Queue") || contains(l, "DeviceRelease") || contains(l, "AdapterRelease") ||
            contains(l, "InstanceRelease"))
            releases.push_back(l.substr(0, l.find(' ')));
    EXPECT_EQ(releases, (std::vector<std::string>{"wgpuQueueRelease", "wgpuDeviceRelease", "wgpuAdapterRelease",
                                                  "wgpuInstanceRelease"}));
}

// A failed load is final for the process, so each case runs in a process of
// its own (selected by STANDIN_CASE).
TEST(StandinLoad, FailedLoadsAreFinalAndTraced) {
    struct Case {
        const char* name;
        std::string lib;
        const char* trace;  // expected in the captured text; null: nothing written
        const char* tried;  // the library the cause line names
    } cases[] = {
        {"library lacking wgpuSetLogLevel", STANDIN_PARTIAL_LIB, "which lacks wgpuSetLogLevel", STANDIN_PARTIAL_LIB},
        {"path that cannot be opened", "/nonexistent/libwgpu.so",
         "[gpu] TAZU_WGPU_LIB \"/nonexistent/libwgpu.so\" could not be opened", "\"libwgpu_native.so\""},
        {"path of 4096 bytes", std::string(4096, 'x'), "[gpu] TAZU_WGPU_LIB is too long; falling back to",
         "\"libwgpu_native.so\""},
        {"untraced failure", "/nonexistent/libwgpu.so", nullptr, nullptr},
    };
    // Unset in the parent, which sets it to each case number in turn and starts a fresh process.
    // That process runs this same test, skips every other case and does the real work for its own.
    const char* only = getenv("STANDIN_CASE");
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        if (!only) {
            setenv("STANDIN_CASE", std::to_string(i).c_str(), 1);
            EXPECT_EQ(inFreshProcess(), 0);
            unsetenv("STANDIN_CASE");
            continue;
        }
        if (std::to_string(i) != only) continue;
        setenv("TAZU_WGPU_LIB", c.lib.c_str(), 1);
        if (c.trace) setenv("TAZU_TRACE", "1", 1);
        TazuGpuOptions o = gpuOptions();
        TazuContext* made = nullptr;
        StderrCapture err;
        // A path that is too long or cannot be opened falls back to libwgpu_native.so, so those
        // cases also need that library to be unavailable on the machine running them.
        EXPECT_EQ(tazu_context_create(1, &o, 1, &made), TAZU_UNSUPPORTED);
        // Naming the good library now changes nothing: there is no second attempt.
        setenv("TAZU_WGPU_LIB", STANDIN_LIB, 1);
        EXPECT_EQ(tazu_context_create(1, &o, 1, &made), TAZU_UNSUPPORTED);
        EXPECT_EQ(made, nullptr);
        EXPECT_EQ(wgpu::loadState(), wgpu::LoadState::failed);
        const std::string text = err.text();
        if (!c.trace) {
            EXPECT_EQ(text, "");
            continue;
        }
        EXPECT_TRUE(contains(text, c.trace)) << text;
        EXPECT_TRUE(contains(text, "[gpu] device unavailable: WebGPU library not loaded (tried ")) << text;
        EXPECT_TRUE(contains(text, c.tried)) << text;
    }
}

TEST_F(StandinTest, ContextsWithADeviceReleaseEverythingWhenMemoryRunsOut) {
    test::FailingAllocator fa(pageAllocator());
    // Covers both ways to an adapter: requested from the instance, and chosen by index among three
    // enumerated ones, where the other two have to be released as well.
    for (const int32_t index : {-1, 1}) {
        SCOPED_TRACE(index);
        state().cfg.adapters = 3;
        GpuOptions gpu{};
        if (index >= 0) gpu.adapter_index = size_t(index);
        test::expectContextOomSweep(fa, {&gpu, 1}, 400);
    }
}
