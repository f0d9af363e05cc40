// When a caller's tensor gives its memory back: handles, builder parameters,
// models and input bindings each hold it, and its storage goes with the last
// of them; host copies of outputs follow shape changes without adding
// records.
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <vector>

#include "model_fixture.h"
#include "support/resident_memory.h"
#include "support/sanitizers.h"

namespace tazu::test {
namespace {

class LifetimeTest : public ModelTest {
protected:
    static void expectNear(const std::vector<float>& got, const std::vector<float>& want) {
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-3 * (1.0 + std::fabs(want[i]))) << i;
    }
    // A tensor given back entirely has no storage either.
    bool hasStorage(uint32_t id) {
        return store().isLive(id) && StorageManager::tensorHasBacking(**store().getConst(id));
    }

    TazuTensor* made(std::vector<size_t> shape, const std::vector<float>& v) {
        TazuTensor* t = nullptr;
        EXPECT_EQ(tazu_tensor_create(ctx, TAZU_DTYPE_F32, shape.size(), shape.data(), v.data(), v.size(), &t),
                  TAZU_OK);
        return t;
    }

    // y = x[2,k] · W through the C builder, with `w` (k rows) as the parameter.
    TazuBuilder* productBuilder(TazuTensor* w, size_t k = 4) {
        TazuValueId y = 0;
        TazuBuilder* b = productOfInput(ctx, w, 2, k, &y);
        EXPECT_EQ(tazu_builder_mark_output(b, y, "y"), TAZU_OK);
        return b;
    }

    // Binds a new [2, k] input whose handle is destroyed at once, runs, and
    // reads the [2, n] output.
    std::vector<float> runProduct(TazuLoadedModel* m, const std::vector<float>& x, size_t n = 3) {
        TazuTensor* xt = made({2, x.size() / 2}, x);
        EXPECT_EQ(tazu_loaded_model_bind_input(m, "x", xt), TAZU_OK);
        tazu_tensor_destroy(xt);
        EXPECT_EQ(tazu_loaded_model_run(m), TAZU_OK) << lastError(ctx);
        std::vector<float> y(2 * n);
        EXPECT_EQ(tazu_loaded_model_output_read(m, 0, TAZU_DTYPE_F32, y.data(), y.size()), TAZU_OK);
        return y;
    }
};

TEST_F(LifetimeTest, DestroyingTheOnlyHandleGivesTheTensorBack) {
    TazuTensor* a = made({3}, {1, 2, 3});
    const uint32_t id = a->tensor.id;
    ASSERT_TRUE(hasStorage(id));
    const size_t table = store().tensorCount();
    tazu_tensor_destroy(a);
    EXPECT_FALSE(store().isLive(id));
    // The next tensor takes the freed slot: the table does not grow.
    TazuTensor* b = keep(made({3}, {4, 5, 6}));
    EXPECT_EQ(b->tensor.id, id);
    EXPECT_EQ(store().tensorCount(), table);
    EXPECT_EQ(readF32(b), (std::vector<float>{4, 5, 6}));
}

TEST_F(LifetimeTest, BuilderAndModelKeepTheirParameterAfterTheHandleGoes) {
    // A 128 × 128 weight has four default tiles: the product reads a
    // re-tiled copy of it, which must go with it.
    const size_t k = 128;
    const std::vector<float> w = iota(k * k, -3.0f, 1.0f / 1024);
    TazuTensor* wt = made({k, k}, w);
    const uint32_t id = wt->tensor.id;
    TazuBuilder* b = productBuilder(wt, k);
    tazu_tensor_destroy(wt);
    ASSERT_TRUE(hasStorage(id));

    TazuLoadedModel* m = nullptr;
    ASSERT_EQ(tazu_builder_compile(b, TAZU_DEVICE_CPU, 0, &m), TAZU_OK) << lastError(ctx);
    expectNear(runProduct(m, iota(2 * k), k), matmulRef(iota(2 * k), w, 2, k, k));
    tazu_builder_destroy(b);
    ASSERT_TRUE(hasStorage(id));
    expectNear(runProduct(m, iota(2 * k, 1.0f), k), matmulRef(iota(2 * k, 1.0f), w, 2, k, k));
    ASSERT_EQ(store().derived.entries.size(), 1u);
    const uint32_t retiled = store().derived.entries[0].result;
    tazu_loaded_model_destroy(m);
    EXPECT_FALSE(hasStorage(id));
    EXPECT_FALSE(hasStorage(retiled));
    EXPECT_EQ(store().derived.entries.size(), 0u);

    // A builder destroyed without compiling lets go as well.
    TazuTensor* w2 = made({4, 3}, iota(12));
    const uint32_t id2 = w2->tensor.id;
    tazu_builder_destroy(productBuilder(w2));
    ASSERT_TRUE(hasStorage(id2));
    tazu_tensor_destroy(w2);
    EXPECT_FALSE(hasStorage(id2));
}

TEST_F(LifetimeTest, ABoundInputIsKeptUntilNothingReadsIt) {
    const std::vector<float> w = iota(12);
    TazuTensor* wt = made({4, 3}, w);
    TazuBuilder* b = productBuilder(wt);
    tazu_tensor_destroy(wt);
    TazuLoadedModel* m = nullptr;
    ASSERT_EQ(tazu_builder_compile(b, TAZU_DEVICE_CPU, 0, &m), TAZU_OK);
    tazu_builder_destroy(b);
    models.push_back(m);

    TazuTensor* x1 = made({2, 4}, iota(8));
    const uint32_t id1 = x1->tensor.id;
    ASSERT_EQ(tazu_loaded_model_bind_input(m, "x", x1), TAZU_OK);
    tazu_tensor_destroy(x1);
    ASSERT_TRUE(hasStorage(id1));
    ASSERT_EQ(tazu_loaded_model_run(m), TAZU_OK);

    // Rebinding lets go of the binding's hold; the plan read x1 last and lets
    // go at the next run, which reads the new tensor.
    TazuTensor* x2 = keep(made({2, 4}, iota(8, 5.0f)));
    ASSERT_EQ(tazu_loaded_model_bind_input(m, "x", x2), TAZU_OK);
    ASSERT_EQ(tazu_loaded_model_run(m), TAZU_OK);
    EXPECT_FALSE(hasStorage(id1));
    EXPECT_EQ(readF32(output(m, "y")), matmulRef(iota(8, 5.0f), w, 2, 4, 3));
    // Binding the same tensor again keeps it.
    ASSERT_EQ(tazu_loaded_model_bind_input(m, "x", x2), TAZU_OK);
    EXPECT_TRUE(hasStorage(x2->tensor.id));
}

TEST_F(LifetimeTest, ResidentMemoryStaysFlatOverCreateDestroyPairs) {
    const size_t shape[] = {64 * 1024};  // 256 KiB of f32
    std::vector<float> v(shape[0], 1.5f);
    auto pair = [&] {
        TazuTensor* t = nullptr;
        ASSERT_EQ(tazu_tensor_create(ctx, TAZU_DTYPE_F32, 1, shape, v.data(), v.size(), &t), TAZU_OK);
        tazu_tensor_destroy(t);
    };
    for (int i = 0; i < 50; ++i) pair();
    const long before = residentKiB();
    ASSERT_GT(before, 0);
    for (int i = 0; i < 2000; ++i) pair();
    // 500 MB when the storage was kept; what is left is one small record per
    // tensor (the sanitizers' quarantine, shadow and tables add a few MB more).
#if TAZU_TEST_ASAN || TAZU_TEST_TSAN
    constexpr long kBoundKiB = 32 * 1024;
#else
    constexpr long kBoundKiB = 4 * 1024;
#endif
    EXPECT_LT(residentKiB() - before, kBoundKiB);
}

// An output copied to the host (it lives in the plan's workspace) keeps one
// record while its shape changes, as long as no handle on it is alive.
TEST_F(LifetimeTest, OutputCopiesFollowShapeChangesUnderOneRecord) {
    const std::vector<float> w = iota(12);
    Net net(ctx);
    const uint32_t x = net.input("x", DType::f32, {2, 4});
    net.symbol(x, 0, "n");
    net.output("y", *net.b.matmul(x, net.param(f32({4, 3}, w)), 1.0f, 0.0f));
    TazuLoadedModel* m = make(net);
    std::vector<TazuTensor*> inputs;
    for (size_t rows : {1u, 2u, 5u}) inputs.push_back(f32({rows, 4}, iota(rows * 4)));

    size_t records = 0;
    uint32_t copy = Model::kNone;
    for (int i = 0; i < 30; ++i) {
        const size_t rows = i % 3 == 0 ? 1 : i % 3 == 1 ? 2 : 5;
        ASSERT_EQ(tazu_loaded_model_bind_input(m, "x", inputs[size_t(i % 3)]), TAZU_OK);
        ASSERT_EQ(tazu_loaded_model_run(m), TAZU_OK);
        TazuTensor* y = nullptr;
        ASSERT_EQ(tazu_loaded_model_output_tensor(m, "y", &y), TAZU_OK);
        EXPECT_EQ(readF32(y), matmulRef(iota(rows * 4), w, rows, 4, 3));
        if (i == 3) {
            records = store().tensorCount();
            copy = y->tensor.id;
        }
        if (i > 3) {
            EXPECT_EQ(y->tensor.id, copy);
            EXPECT_EQ(store().tensorCount(), records);
        }
        tazu_tensor_destroy(y);
    }
}

}  // namespace
}  // namespace tazu::test
