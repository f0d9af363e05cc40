// The plan cache: hits and builds by key, input preparation, LRU eviction
// under the workspace budget, memory accounting lines, and the storage of
// tensors a model stops using.
#include <algorithm>

#include "model_fixture.h"

using namespace tazu;
using namespace tazu::test;
using tazu_file::InputRoleKind;

namespace {

class PlanCacheTest : public ModelTest {
protected:
    // y = x @ w, x [n, 4] with n symbolic (or fixed [2, 4]).
    TazuLoadedModel* matmulModel(ProbeBackend* probe = nullptr, bool symbolic = true) {
        Net net(ctx);
        const uint32_t x = net.input("x", DType::f32, {2, 4});
        if (symbolic) net.symbol(x, 0, "n");
        net.output("y", *net.b.matmul(x, net.param(f32({4, 3}, iota(12))), 1.0f, 0.0f));
        return make(net, {}, probe);
    }
    void runRows(TazuLoadedModel* m, size_t rows) {
        ASSERT_EQ(tazu_loaded_model_bind_input(m, "x", f32({rows, 4}, iota(rows * 4))), TAZU_OK);
        ASSERT_EQ(tazu_loaded_model_run(m), TAZU_OK) << lastError(ctx);
    }
    // Builds (or finds) the plan for `rows` directly, without running it.
    size_t planFor(TazuLoadedModel* m, size_t rows) {
        TazuTensor* x = f32({rows, 4}, iota(rows * 4));
        const uint64_t sym[] = {rows};
        const size_t shapes[] = {rows, 4};
        const uint32_t direct[] = {x->tensor.id};
        model(m).bound_inputs[0] = BoundTensor{&store(), x->tensor.id, DType::f32, 2};
        auto r = model(m).ensureCacheEntry(sym, shapes, direct);
        EXPECT_TRUE(r.has_value());
        return r ? *r : SIZE_MAX;
    }
    std::vector<size_t> keysRows(TazuLoadedModel* m) {
        std::vector<size_t> out;
        for (const CacheEntry& e : model(m).cache_entries) out.push_back(e.symbol_values[0]);
        return out;
    }
};

}  // namespace

TEST_F(PlanCacheTest, SameKeyHitsDifferentKeyBuilds) {
    TazuLoadedModel* m = matmulModel();
    runRows(m, 2);
    const uint64_t first = model(m).cache_entries[0].last_used;
    runRows(m, 2);
    EXPECT_EQ(model(m).cache_build_count, 1u);
    EXPECT_GT(model(m).cache_entries[0].last_used, first);
    runRows(m, 3);
    EXPECT_EQ(model(m).cache_build_count, 2u);
    EXPECT_EQ(keysRows(m), (std::vector<size_t>{2, 3}));
    EXPECT_EQ(model(m).cache_workspace_bytes,
              model(m).cache_entries[0].workspace_bytes + model(m).cache_entries[1].workspace_bytes);
}

TEST_F(PlanCacheTest, DeclinedLayoutBuildsAPlanBesideIt) {
    TazuLoadedModel* m = matmulModel();
    runRows(m, 4);
    // Same shape, another tiling: the plan cannot read it in place.
    TazuTensor* odd = nullptr;
    const size_t shape[] = {4, 4}, tile[] = {1, 4};
    ASSERT_EQ(tazu_tensor_create_empty_tiled(ctx, TAZU_DTYPE_F32, 2, shape, tile, &odd), TAZU_OK);
    keep(odd);
    ASSERT_EQ(tazu_loaded_model_bind_input(m, "x", odd), TAZU_OK);
    ASSERT_EQ(tazu_loaded_model_run(m), TAZU_OK) << lastError(ctx);
    EXPECT_EQ(model(m).cache_build_count, 2u);
    EXPECT_EQ(keysRows(m), (std::vector<size_t>{4, 4}));
    EXPECT_EQ(*model(m).last_run_cache_index, 1u);
}

TEST_F(PlanCacheTest, StaticTemplateTakesTheFirstAcceptingPlan) {
    TazuLoadedModel* m = matmulModel(nullptr, /*symbolic=*/false);
    runRows(m, 2);
    TazuTensor* odd = nullptr;
    const size_t shape[] = {2, 4}, tile[] = {1, 4};
    ASSERT_EQ(tazu_tensor_create_empty_tiled(ctx, TAZU_DTYPE_F32, 2, shape, tile, &odd), TAZU_OK);
    keep(odd);
    ASSERT_EQ(tazu_loaded_model_bind_input(m, "x", odd), TAZU_OK);
    ASSERT_EQ(tazu_loaded_model_run(m), TAZU_OK);
    ASSERT_EQ(model(m).cache_build_count, 2u);
    // A tensor laid out like the first one is taken by the first plan.
    const uint64_t before = model(m).cache_entries[0].last_used;
    runRows(m, 2);
    EXPECT_EQ(model(m).cache_build_count, 2u);
    EXPECT_EQ(*model(m).last_run_cache_index, 0u);
    EXPECT_GT(model(m).cache_entries[0].last_used, before);
}

TEST_F(PlanCacheTest, FirstPlanOverBudgetIsAdmittedWithoutRetiring) {
    ProbeBackend& probe = newProbe();
    TazuLoadedModel* m = matmulModel(&probe);
    model(m).cache_workspace_budget_bytes = 1;
    runRows(m, 2);
    EXPECT_EQ(probe.retire_calls, 0);
    EXPECT_EQ(model(m).cache_entries.size(), 1u);
    EXPECT_GT(model(m).cache_workspace_bytes, 1u);
    // The next plan empties the cache and is admitted alone.
    runRows(m, 3);
    EXPECT_EQ(probe.retire_calls, 1);
    EXPECT_EQ(model(m).cache_eviction_count, 1u);
    EXPECT_EQ(keysRows(m), std::vector<size_t>{3});
    EXPECT_EQ(model(m).cache_workspace_bytes, model(m).cache_entries[0].workspace_bytes);
}

TEST_F(PlanCacheTest, EvictionTakesTheLeastRecentlyUsedFirst) {
    struct Case {
        const char* name;
        bool drop_both;
        std::vector<size_t> left;
    } cases[] = {
        {"one eviction makes room", false, {2, 4}},
        {"the second goes only when the first was not enough", true, {4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProbeBackend& probe = newProbe();
        TazuLoadedModel* m = matmulModel(&probe);
        runRows(m, 2);
        runRows(m, 3);
        runRows(m, 2);  // rows 3 is now the least recently used
        auto mm = model(m);
        const size_t a = mm.cache_entries[0].workspace_bytes, b = mm.cache_entries[1].workspace_bytes;
        // The rows-4 plan: measure it in a throw-away model.
        TazuLoadedModel* probe_model = matmulModel();
        runRows(probe_model, 4);
        const size_t n = model(probe_model).cache_entries[0].workspace_bytes;
        mm.cache_workspace_budget_bytes = c.drop_both ? n + std::min(a, b) - 1 : a + n;
        runRows(m, 4);
        EXPECT_EQ(probe.retire_calls, 1);
        EXPECT_EQ(keysRows(m), c.left);
        EXPECT_EQ(mm.cache_eviction_count, c.drop_both ? 2u : 1u);
    }
}

TEST_F(PlanCacheTest, EvictionKeepsTheLastRunRecordOnItsEntry) {
    struct Case {
        const char* name;
        size_t last_run;
        std::optional<size_t> after;
    } cases[] = {
        {"before the evicted entry: unchanged", 0, 0},
        {"the evicted entry: cleared", 1, std::nullopt},
        {"after the evicted entry: shifted down", 2, 1},
    };
    constexpr size_t kBig = size_t(1) << 40;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TazuLoadedModel* m = matmulModel();
        auto mm = model(m);
        for (size_t rows : {2, 3, 4}) planFor(m, rows);
        // Three equally large plans with the middle one the oldest; room
        // for two of them and the new one.
        for (CacheEntry& e : mm.cache_entries) e.workspace_bytes = kBig;
        mm.cache_workspace_bytes = 3 * kBig;
        mm.cache_entries[1].last_used = 0;
        mm.cache_workspace_budget_bytes = 2 * kBig + (size_t(1) << 30);
        mm.last_run_cache_index = c.last_run;
        ASSERT_EQ(planFor(m, 5), 2u);
        EXPECT_EQ(keysRows(m), (std::vector<size_t>{2, 4, 5}));
        EXPECT_EQ(mm.cache_eviction_count, 1u);
        EXPECT_EQ(mm.last_run_cache_index, c.after);
    }
}

// Outputs fetched before their plan was evicted read what the fetch copied,
// never freed memory, and the model no longer hands out outputs.
TEST_F(PlanCacheTest, HandlesOfEvictedPlansStaySafe) {
    TazuLoadedModel* m = matmulModel();
    runRows(m, 2);
    TazuTensor* y = output(m, "y");
    const std::vector<float> want = matmulRef(iota(8), iota(12), 2, 4, 3);
    ASSERT_EQ(readF32(y), want);
    const uint32_t program_out = model(m).cache_entries[0].program.outputs[0];
    model(m).cache_workspace_budget_bytes = 1;
    planFor(m, 7);
    ASSERT_EQ(keysRows(m), std::vector<size_t>{7});
    EXPECT_FALSE(model(m).last_run_cache_index.has_value());
    TazuTensor* t = nullptr;
    EXPECT_EQ(tazu_loaded_model_output_tensor(m, "y", &t), TAZU_INVALID_ARGUMENT);
    EXPECT_EQ(readF32(y), want);
    // The plan's own output was given back.
    EXPECT_FALSE(store().isLive(program_out));
}

TEST_F(PlanCacheTest, MemoryAccountingLines) {
    struct Case {
        const char* value;
        size_t build_lines;
    } cases[] = {{"1", 2}, {"0", 0}, {nullptr, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "unset");
        TazuLoadedModel* m = matmulModel();
        ScopedEnv env("TAZU_TRACE_MEMORY", c.value);
        {
            StderrCapture cap;
            runRows(m, 2);
            const auto lines = cap.lines("[tazu][storage] ");
            ASSERT_EQ(lines.size(), c.build_lines);
            if (c.build_lines) {
                EXPECT_EQ(lines[0].rfind("[tazu][storage] leased cpu_backing=", 0), 0u) << lines[0];
                EXPECT_NE(lines[0].find(" gpu_backing=0"), std::string::npos);
                EXPECT_EQ(lines[1], "[tazu][storage] breakdown init=0 workspace=0 (n=0) slots=0 other=0");
            }
        }
        StderrCapture hit;
        runRows(m, 2);
        EXPECT_TRUE(hit.lines("[tazu][storage] ").empty());
    }
}

// State slots and role tensors left behind by shape changes are given back
// once no cached plan reads them: the next ones take their slots.
TEST_F(PlanCacheTest, AbandonedTensorsReleaseTheirStorage) {
    std::vector<float> eye(16, 0.0f);
    for (size_t i = 0; i < 4; ++i) eye[i * 5] = 1.0f;
    Net net(ctx);
    const uint32_t s = net.input("s", DType::f32, {1, 4});
    net.symbol(s, 0, "n");
    const uint32_t t = net.input("tokens", DType::i32, {1, 3});
    net.symbol(t, 1, "t");
    const uint32_t p = net.input("positions", DType::i32, {1, 3});
    net.symbol(p, 1, "t");
    net.output("s_next", *net.b.matmul(s, net.param(f32({4, 4}, eye)), 1.0f, 0.0f));
    net.output("pz", *net.b.concat(std::vector<uint32_t>{p, t}, 1));
    net.alias(0, 0);
    net.role(1, InputRoleKind::tokens, 1);
    net.role(2, InputRoleKind::positions);
    TazuLoadedModel* m = make(net);
    ASSERT_NE(m, nullptr);
    auto mm = model(m);
    mm.cache_workspace_budget_bytes = 1;  // every new plan evicts the others

    std::vector<size_t> live, table;
    std::vector<uint32_t> slots, roles;
    for (size_t n = 1; n <= 4; ++n) {
        SCOPED_TRACE(n);
        ASSERT_EQ(tazu_loaded_model_bind_input(m, "s", f32({n, 4}, iota(n * 4, 1.0f))), TAZU_OK);
        ASSERT_EQ(tazu_loaded_model_bind_input(m, "tokens", i32({1, n}, std::vector<int32_t>(n, 1))), TAZU_OK);
        ASSERT_EQ(tazu_loaded_model_run(m), TAZU_OK) << lastError(ctx);
        slots.push_back(mm.aliased_state_tids[0]);
        roles.push_back(mm.role_input_tids[2]);
        EXPECT_EQ(shapeOf(slots.back()), (std::vector<size_t>{n, 4}));
        EXPECT_EQ(shapeOf(roles.back()), (std::vector<size_t>{1, n}));
        // The bound caller tensors stay with the fixture; what the model
        // replaced does not.
        live.push_back(store().liveTensorCount() - owned.size());
        table.push_back(store().tensorCount() - owned.size());
    }
    for (size_t k = 2; k < live.size(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(live[k], live[1]);
        EXPECT_EQ(table[k], table[1]);
    }
}
