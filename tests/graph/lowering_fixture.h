// A storage manager, a builder over it and the lowering context a compiler
// driver would set up, for tests that lower nodes one at a time and look at
// the steps and tensors that come out.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "graph/builder.h"
#include "graph/program/lower.h"
#include "storage/storage_manager.h"
#include "support/failing_allocator.h"

namespace tazu::test {

using Extents = std::vector<uint64_t>;

inline Extents extentsOf(std::span<const size_t> s) { return Extents(s.begin(), s.end()); }

// The value of a result that must succeed (a default value, after a test
// failure, when it does not).
template <class T>
T must(Result<T> r) {
    EXPECT_TRUE(r.has_value()) << errorName(r.error());
    return r.has_value() ? std::move(*r) : T{};
}

// Sets TAZU_TRACE for the lifetime of the guard and captures standard error.
class TraceCapture {
public:
    explicit TraceCapture(bool on = true) {
        if (on) setenv("TAZU_TRACE", "1", 1);
        else unsetenv("TAZU_TRACE");
        ::testing::internal::CaptureStderr();
    }
    std::string text() {
        if (!done_) {
            text_ = ::testing::internal::GetCapturedStderr();
            done_ = true;
        }
        return text_;
    }
    ~TraceCapture() {
        text();
        unsetenv("TAZU_TRACE");
    }

private:
    std::string text_;
    bool done_ = false;
};

class LoweringTest : public ::testing::Test {
protected:
    LoweringTest() : alloc(pageAllocator()), mgr(alloc), b(alloc, mgr), owned(alloc), steps(alloc), blocks(alloc) {
        mgr.cpu_policy = policy;
    }
    ~LoweringTest() override {
        b.deinit();
        steps.reset();
        blocks.reset();
        owned.reset();
        owned_marks.reset();
        mgr.deinit();
        EXPECT_EQ(alloc.liveBlocks(), 0) << "allocator blocks leaked";
    }

    Graph& g() { return b.graph; }

    // A stored tensor (with zeroed data) bound to a new parameter value.
    uint32_t param(DType dt, Extents shape, Extents tile, uint8_t quant_axis = 0) {
        auto id = mgr.createTiledTensor(dt, shape, tile, {64, quant_axis});
        EXPECT_TRUE(id.has_value());
        TensorHandle h;
        h.manager = &mgr;
        h.id = id.value_or(0);
        h.dtype = dt;
        h.rank = uint8_t(shape.size());
        for (size_t i = 0; i < shape.size(); ++i) h.shape_mem[i] = shape[i];
        auto v = b.param(h);
        EXPECT_TRUE(v.has_value());
        return v.value_or(0);
    }
    // A parameter tiled by the policy's default rule.
    uint32_t paramDefault(DType dt, Extents shape) {
        Extents tile(shape.size());
        EXPECT_TRUE(fillTileShapeDefault(policy, dt, shape, tile).has_value());
        return param(dt, shape, tile);
    }
    uint32_t input(DType dt, Extents shape) {
        auto v = b.input(dt, shape);
        EXPECT_TRUE(v.has_value());
        return v.value_or(0);
    }

    // The driver's value tables, sized to the graph now, with every external
    // tensor bound.
    void bind() { bindTables(g().values.size()); }
    // Value tables of n entries with only the graph's external tensors bound
    // (values beyond the graph stay unbound).
    void bindTables(size_t n) {
        vt.assign(n, 0);
        vh.reset(new bool[n]());
        for (size_t v = 0; v < n && v < g().values.size(); ++v) {
            if (g().values[v].external) {
                vt[v] = *g().values[v].external;
                vh[v] = true;
            }
        }
        ctx.allocator = &alloc;
        ctx.mgr = &mgr;
        ctx.policy = policy;
        ctx.value_tensor = std::span<uint32_t>(vt.data(), n);
        ctx.value_has_tensor = std::span<bool>(vh.get(), n);
        ctx.owned_tensors = &owned;
        ctx.owned_marks = &owned_marks;  // as the compiler sets it
    }

    Status lower(const Node& n) { return lowerTraced(alloc, g(), n, mgr, policy, ctx, steps, blocks); }
    // Binds and lowers every top-level node in order; the first error wins.
    Status lowerAll() {
        bind();
        for (const Node& n : g().nodes) {
            Status s = lower(n);
            if (!s) return s;
        }
        return ok();
    }
    // Binds and lowers the last top-level node only (earlier ones must not be needed).
    Status lowerLast() {
        bind();
        return lower(g().nodes.back());
    }

    bool hasTensor(uint32_t value) const { return ctx.tensorOf(value).has_value(); }
    uint32_t tensorOf(uint32_t value) const {
        auto t = ctx.tensorOf(value);
        EXPECT_TRUE(t.has_value()) << "value " << value << " has no tensor";
        return t.value_or(0);
    }
    const TiledTensor& rec(uint32_t tensor) const { return **mgr.getConst(tensor); }
    Extents tileOfTensor(uint32_t tensor) const { return extentsOf(rec(tensor).tile_shape); }
    Extents tileOfValue(uint32_t value) const { return tileOfTensor(tensorOf(value)); }

    std::vector<StepTag> tags(const Vec<PlacedStep>& list) const {
        std::vector<StepTag> out;
        for (const PlacedStep& s : list) out.push_back(s.op.tag);
        return out;
    }
    std::vector<StepTag> tags() const { return tags(steps); }

    TilePolicy policy = TilePolicy::cpuDefault();
    FailingAllocator alloc;
    StorageManager mgr;
    Builder b;
    Vec<uint32_t> owned;
    Vec<uint8_t> owned_marks{alloc};
    Vec<PlacedStep> steps;
    Vec<Block> blocks;
    std::vector<uint32_t> vt;
    std::unique_ptr<bool[]> vh;
    allocation::Context ctx;
};

}  // namespace tazu::test
