// A storage manager with a one-thread CPU backend over leak-counting
// allocators, the counting tensor store, and helpers to build small programs
// by hand.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "backend/cpu/cpu_backend.h"
#include "backend/cpu/tuning/cpu_probe.h"
#include "counting_store.h"
#include "runtime/executable_program.h"
#include "storage/storage_manager.h"
#include "support/failing_allocator.h"
#include "support/scoped_env.h"

namespace tazu::test {

using Sizes = std::vector<size_t>;

inline std::vector<float> iota(size_t n, float start = 1.0f) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = start + float(i);
    return v;
}

// This machine, with the CPU count pinned so thread counts do not depend on it.
inline CpuBackend::Probe hostProbe(size_t cpus = 64) { return {cpus, cpu::detect()}; }

// Tests create tensors in `mgr`, push steps into `prog` with `top` and `block`, then call `run`.
// The backend is optional, so a test that only needs storage or a program can skip `initBackend`.
class CpuTest : public ::testing::Test {
protected:
    CpuTest() : alloc(pageAllocator()), mgr(alloc) {}
    // Everything is released by explicit `deinit` calls, because the leak count is read in this
    // body, before the member destructors run. A member that takes blocks from `alloc` must
    // therefore be released above the check.
    ~CpuTest() override {
        if (backend) backend->deinit();
        prog.deinit();
        mgr.deinit();
        EXPECT_EQ(alloc.liveBlocks(), 0) << "allocator blocks leaked";
    }

    // Must succeed before `run`, which dereferences `backend` unchecked. A failed ASSERT leaves
    // only this function, so the calling test carries on unless it checks for fatal failures.
    void initBackend(size_t threads = 1) {
        auto r = CpuBackend::initWithProbe(alloc, threads, hostProbe());
        ASSERT_TRUE(r.has_value());
        backend.emplace(std::move(*r));
    }

    uint32_t f32(Sizes shape, Sizes tile, std::vector<float> values) {
        auto id = mgr.createTiledTensor(DType::f32, shape, tile, {64, 0});
        EXPECT_TRUE(id.has_value());
        // Empty `values` skips the write, which suits a tensor that a step will fill, such as an
        // output.
        if (!values.empty())
            EXPECT_TRUE(mgr.writeFromPackedScalar(
                *id, {reinterpret_cast<const uint8_t*>(values.data()), values.size() * sizeof(float)}));
        return id.value_or(0);
    }
    uint32_t i32Scalar(int32_t v) { return i32({1}, {1}, {v}); }
    uint32_t i32(Sizes shape, Sizes tile, std::vector<int32_t> values) {
        auto id = mgr.createTiledTensor(DType::i32, shape, tile, {64, 0});
        EXPECT_TRUE(id.has_value());
        EXPECT_TRUE(mgr.writeFromPackedScalar(
            *id, {reinterpret_cast<const uint8_t*>(values.data()), values.size() * sizeof(int32_t)}));
        return id.value_or(0);
    }
    void setI32(uint32_t id, int32_t v) {
        ASSERT_TRUE(mgr.writeFromPackedScalar(id, {reinterpret_cast<const uint8_t*>(&v), sizeof v}));
    }
    std::vector<float> readF32(uint32_t id) {
        const TiledTensor* t = *mgr.getConst(id);
        size_t n = 1;
        // The element count is the product of the dimensions: shape {2, 3} gives 6 floats, so 24
        // bytes are read. The tensor must be f32, as its dtype is not checked here.
        for (size_t d : t->shape) n *= d;
        std::vector<float> v(n);
        EXPECT_TRUE(mgr.readToPackedScalar(id, {reinterpret_cast<uint8_t*>(v.data()), n * sizeof(float)}));
        return v;
    }

    static PlacedStep placed(Step s) { return PlacedStep{0, s, {}}; }
    void top(Step s) { ASSERT_TRUE(prog.steps.push(placed(s))); }
    // A new block holding `steps`; returns its index.
    uint32_t block(std::vector<Step> steps) {
        EXPECT_TRUE(prog.blocks.push(Block(alloc)));
        Block& b = prog.blocks.back();
        for (const Step& s : steps) EXPECT_TRUE(b.steps.push(placed(s)));
        // The new block is last, so the first call returns 0 and the second 1.
        return uint32_t(prog.blocks.size() - 1);
    }
    static Step transfer(uint32_t dst, uint32_t src) { return StepTransfer{dst, src, {}, {}}; }

    Status run(TensorStore store) { return backend->runProgram(prog, store); }
    Status run() { return run(mgr.tensorStore()); }

    // Declared first because `mgr` and `prog` are constructed from it, and members are initialised
    // in declaration order.
    FailingAllocator alloc;
    StorageManager mgr;
    ExecutableProgram prog{alloc};
    std::optional<CpuBackend> backend;
};

}  // namespace tazu::test
