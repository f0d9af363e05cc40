// Tests on a real WebGPU device: a context with one GPU device, or a skip
// with the reason "no WebGPU adapter" where none can be opened (a failure
// instead when TAZU_REQUIRE_GPU is on, as in CI, which has one).
#pragma once
#include <gtest/gtest.h>

#include <vector>

#include "api/context.h"
#include "backend/gpu/gpu_device.h"
#include "core/env.h"
#include "tazu.h"

namespace tazu::test {

class GpuTest : public ::testing::Test {
protected:
    void SetUp() override {
        TazuGpuOptions o{TAZU_GPU_POWER_DEFAULT, TAZU_GPU_BACKEND_ANY, -1};
        if (tazu_context_create(2, &o, 1, &ctx) != TAZU_OK) {
            ctx = nullptr;
            if (env::flagEnabled("TAZU_REQUIRE_GPU")) FAIL() << "no WebGPU adapter (TAZU_REQUIRE_GPU is on)";
            GTEST_SKIP() << "no WebGPU adapter";
        }
    }
    void TearDown() override {
        for (TazuTensor* t : owned) tazu_tensor_destroy(t);
        if (ctx) tazu_context_destroy(ctx);
    }
    TazuTensor* keep(TazuTensor* t) {
        owned.push_back(t);
        return t;
    }
    GpuDevice& device() { return *ctx->ctx.gpu_devices[0]; }

    TazuContext* ctx = nullptr;
    std::vector<TazuTensor*> owned;
};

}  // namespace tazu::test
