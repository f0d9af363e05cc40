// Shared pieces of the stand-in tests: the stand-in's state, contexts whose
// GPU device opens on it, device tensors, hand-built programs, and runs in a
// child process for what a failed (and final) library load would spoil.
#pragma once
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "api/context.h"
#include "backend/gpu/gpu_device.h"
#include "runtime/executable_program.h"
#include "standin/standin.h"
#include "tazu.h"

namespace tazu::test {

inline standin::State& standinState() {
    static standin::State* s = [] {
        void* lib = dlopen(STANDIN_LIB, RTLD_NOW);
        auto fn = lib ? reinterpret_cast<standin::StateFn>(dlsym(lib, "standin_state")) : nullptr;
        return fn ? fn() : nullptr;
    }();
    return *s;
}

// For tests that need a process that has not loaded the library yet: in the
// test process this runs the current test again in a fresh process of this
// program and returns its exit status; in that fresh process it returns -1,
// and the test's body runs there.
inline int inFreshProcess() {
    if (getenv("STANDIN_FRESH")) return -1;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        setenv("STANDIN_FRESH", "1", 1);
        execl("/proc/self/exe", "test_gpu_standin", filter.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

inline TazuGpuOptions gpuOptions(int32_t adapter_index = -1) {
    return TazuGpuOptions{TAZU_GPU_POWER_DEFAULT, TAZU_GPU_BACKEND_ANY, adapter_index};
}

class StandinTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { setenv("TAZU_WGPU_LIB", STANDIN_LIB, 1); }
    void SetUp() override { state().reset(); }
    void TearDown() override {
        if (ctx) tazu_context_destroy(ctx);
    }

    standin::State& state() { return standinState(); }

    // A context with one GPU device on the stand-in; the log starts after it.
    TazuStatus open(TazuGpuOptions o = gpuOptions()) {
        TazuStatus s = tazu_context_create(1, &o, 1, &ctx);
        return s;
    }
    GpuDevice& device() { return *ctx->ctx.gpu_devices[0]; }
    GpuBackend& backend() { return device().backend; }
    StorageManager& store() { return ctx->ctx.store; }

    // A tensor of the given layout filled from `bytes`, moved onto the device.
    uint32_t deviceTensor(DType dt, std::vector<size_t> shape, std::vector<size_t> tile,
                          const std::vector<uint8_t>& bytes) {
        auto id = store().createTiledTensor(dt, shape, tile, {64, 0, true});
        EXPECT_TRUE(id.has_value());
        EXPECT_TRUE(store().writeFromPackedScalar(*id, bytes).has_value());
        EXPECT_TRUE(store().moveTensor(*id, deviceRefFor(0), backend().devmem.iface(), tile, 64).has_value());
        return *id;
    }
    std::vector<uint8_t> readBack(uint32_t id, size_t n) {
        std::vector<uint8_t> out(n);
        EXPECT_TRUE(store().readPackedAtPlacement(id, out).has_value());
        return out;
    }
    // A program for the device from the given steps.
    ExecutableProgram program(const std::vector<Step>& steps, BackendKind target = BackendKind::webgpu) {
        ExecutableProgram p(*ctx->allocator);
        for (const Step& s : steps) EXPECT_TRUE(p.steps.push(PlacedStep{0, s, Placement{BackendKind::webgpu}}));
        p.target = Placement{target};
        return p;
    }
    Session session() {
        auto s = backend().iface().createSession(store().tensorStore());
        EXPECT_TRUE(s.has_value());
        return *s;
    }

    TazuContext* ctx = nullptr;
};

}  // namespace tazu::test
