// Weights a product needs in another tiling are re-tiled once and shared, not
// copied at every run: compiled and loaded models alike.
#include <unistd.h>

#include <cmath>

#include "model_fixture.h"
#include "storage/half.h"

using namespace tazu;
using namespace tazu::test;

namespace {

constexpr size_t kM = 4, kK = 1024, kN = 1024;

std::vector<float> ramp(size_t n, float scale) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = scale * float(int(i % 13) - 6);
    return v;
}

class WeightTilingTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(tazu_context_create_cpu(2, &ctx), TAZU_OK); }
    void TearDown() override {
        for (TazuLoadedModel* m : models) tazu_loaded_model_destroy(m);
        for (TazuTensor* t : tensors) tazu_tensor_destroy(t);
        tazu_builder_destroy(b);
        tazu_context_destroy(ctx);
        if (!path.empty()) ::unlink(path.c_str());
    }
    TazuTensor* tensor(const std::vector<size_t>& shape, const std::vector<float>& v) {
        TazuTensor* t = nullptr;
        std::vector<uint16_t> halves(v.size());
        for (size_t i = 0; i < v.size(); ++i) halves[i] = f32ToF16(v[i]);
        const void* values = dtype == TAZU_DTYPE_F16 ? static_cast<const void*>(halves.data()) : v.data();
        EXPECT_EQ(tazu_tensor_create(ctx, dtype, shape.size(), shape.data(), values, v.size(), &t), TAZU_OK);
        tensors.push_back(t);
        return t;
    }
    // y = x·W (or x·Wᵀ), with W a parameter, or a second input when `w_is_input`.
    void build(TazuOp op, bool w_is_input) {
        ASSERT_EQ(tazu_builder_create(ctx, &b), TAZU_OK);
        const size_t xs[3] = {batch, m_rows / batch, kK};
        const size_t ws[2] = {kK, kN};
        TazuValueId x = 0, w = 0, y = 0;
        ASSERT_EQ(tazu_builder_input(b, dtype, batch > 1 ? 3 : 2, batch > 1 ? xs : xs + 1, &x), TAZU_OK);
        ASSERT_EQ(tazu_builder_name(b, x, "x"), TAZU_OK);
        if (w_is_input) {
            ASSERT_EQ(tazu_builder_input(b, dtype, 2, ws, &w), TAZU_OK);
            ASSERT_EQ(tazu_builder_name(b, w, "w"), TAZU_OK);
        } else {
            ASSERT_EQ(tazu_builder_param(b, weight, &w), TAZU_OK);
        }
        const TazuValueId in[2] = {x, w};
        TazuOpSpec spec{};
        spec.op = op;
        spec.inputs = in;
        spec.inputs_len = 2;
        spec.attr.matmul = {1.0f, 0.0f};
        ASSERT_EQ(tazu_builder_op(b, &spec, &y), TAZU_OK);
        ASSERT_EQ(tazu_builder_mark_output(b, y, "y"), TAZU_OK);
    }
    TazuLoadedModel* compiled() {
        TazuLoadedModel* m = nullptr;
        EXPECT_EQ(tazu_builder_compile(b, TAZU_DEVICE_CPU, 0, &m), TAZU_OK);
        models.push_back(m);
        return m;
    }
    TazuLoadedModel* loaded() {
        path = testing::TempDir() + "/weights_" + std::to_string(::getpid()) + "_" + std::to_string(models.size()) +
               ".tazu";
        EXPECT_EQ(tazu_builder_export_path_absolute(b, path.c_str()), TAZU_OK);
        TazuLoadedModel* m = nullptr;
        EXPECT_EQ(tazu_loaded_model_load_path_absolute(ctx, path.c_str(), nullptr, &m), TAZU_OK);
        ::unlink(path.c_str());
        models.push_back(m);
        return m;
    }
    // A q8_0 weight with blocks of 32 along `axis`.
    TazuTensor* quantized(const std::vector<size_t>& shape, const std::vector<float>& v, size_t axis) {
        TazuTensor* t = nullptr;
        EXPECT_EQ(tazu_tensor_quantize(ctx, TAZU_DTYPE_Q8_0, shape.size(), shape.data(), axis, v.data(), v.size(), &t),
                  TAZU_OK);
        tensors.push_back(t);
        return t;
    }
    // Runs once; the number of re-tiling copies the step trace shows.
    size_t runCountingCopies(TazuLoadedModel* m) {
        StderrCapture cap;
        EXPECT_EQ(tazu_loaded_model_run(m), TAZU_OK);
        size_t copies = 0;
        for (const std::string& l : cap.lines("[tazu][exec] step "))
            copies += l.find("ReTileCopyScalar") != std::string::npos;
        return copies;
    }
    std::vector<float> output(TazuLoadedModel* m) {
        TazuTensor* y = nullptr;
        EXPECT_EQ(tazu_loaded_model_output_tensor(m, "y", &y), TAZU_OK);
        std::vector<float> out(m_rows * kN);
        std::vector<uint16_t> halves(dtype == TAZU_DTYPE_F16 ? out.size() : 0);
        void* dst = dtype == TAZU_DTYPE_F16 ? static_cast<void*>(halves.data()) : out.data();
        if (y) EXPECT_EQ(tazu_tensor_read(y, dtype, dst, out.size()), TAZU_OK);
        for (size_t i = 0; i < halves.size(); ++i) out[i] = f16ToF32(halves[i]);
        return out;
    }
    // The largest difference from x·W (or x·Wᵀ) in double precision, over
    // every `row_step`-th row.
    double error(const std::vector<float>& got, bool transposed, size_t row_step = 1) {
        double worst = 0;
        for (size_t i = 0; i < m_rows; i += row_step)
            for (size_t j = 0; j < kN; ++j) {
                double s = 0;
                for (size_t k = 0; k < kK; ++k)
                    s += double(xv[i * kK + k]) * double(transposed ? wv[j * kK + k] : wv[k * kN + j]);
                worst = std::max(worst, std::fabs(s - double(got[i * kN + j])));
            }
        return worst;
    }

    TazuContext* ctx = nullptr;
    TazuBuilder* b = nullptr;
    std::vector<TazuTensor*> tensors;
    std::vector<TazuLoadedModel*> models;
    std::string path;
    size_t m_rows = kM;  // of x
    size_t batch = 1;    // x is [batch, m_rows / batch, kK] when above 1
    std::vector<float> xv = ramp(kM * kK, 0.25f);
    std::vector<float> wv = ramp(kK * kN, 0.125f);
    TazuTensor* weight = nullptr;
    TazuDType dtype = TAZU_DTYPE_F32;  // of x, the weight and the product

    void keptTilingFollowsWrites(TazuOp op);
};

TEST_F(WeightTilingTest, RunsCopyOnlyWhatTheyBind) {
    ScopedEnv trace("TAZU_TRACE", "1");
    tazu_context_destroy(ctx);  // the step trace is switched when the context is made
    ASSERT_EQ(tazu_context_create_cpu(2, &ctx), TAZU_OK);
    weight = tensor({kK, kN}, wv);
    TazuTensor* x = tensor({kM, kK}, xv);

    struct Case {
        const char* name;
        TazuOp op;
        bool from_package;
    } cases[] = {
        {"product, compiled", TAZU_OP_MATMUL, false},
        {"product, loaded", TAZU_OP_MATMUL, true},
        {"product with B transposed, compiled", TAZU_OP_MATMUL_NT, false},
        {"product with B transposed, loaded", TAZU_OP_MATMUL_NT, true},
    };
    size_t plain_copies = 0;  // of a run of the plain product on the weight
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool nt = c.op == TAZU_OP_MATMUL_NT;
        // The same product with the weight bound as an input copies it per run.
        build(c.op, true);
        TazuLoadedModel* per_run = compiled();
        ASSERT_EQ(tazu_loaded_model_bind_input(per_run, "x", x), TAZU_OK);
        ASSERT_EQ(tazu_loaded_model_bind_input(per_run, "w", weight), TAZU_OK);
        const size_t bound_copies = runCountingCopies(per_run);
        tazu_builder_destroy(b);

        build(c.op, false);
        TazuLoadedModel* m = c.from_package ? loaded() : compiled();
        ASSERT_EQ(tazu_loaded_model_bind_input(m, "x", x), TAZU_OK);
        // A weight kept in rows is read as the plain product reads its weight,
        // which a bound B in rows of a few rows is not.
        if (!nt) plain_copies = bound_copies - 1;
        for (int run = 0; run < 2; ++run) {
            EXPECT_EQ(runCountingCopies(m), plain_copies) << "run " << run;
            EXPECT_LT(error(output(m), nt), 1e-2);
        }
        tazu_builder_destroy(b);
        b = nullptr;
    }
}

// A caller's matrix of many rows, in the tiling a context gives it, is read by
// the product as it lies: no run copies it into the product's tiles, whichever
// way the model was made. A matrix the plan makes itself (a reshape's) is
// still made in the product's tiling, which the residual sum beside it
// shares: that takes no copy either.
TEST_F(WeightTilingTest, ManyRowsOfACallersMatrixAreNotCopied) {
    ScopedEnv trace("TAZU_TRACE", "1");
    tazu_context_destroy(ctx);  // the step trace is switched when the context is made
    ASSERT_EQ(tazu_context_create_cpu(2, &ctx), TAZU_OK);
    m_rows = 300;
    xv = ramp(m_rows * kK, 0.25f);
    weight = tensor({kK, kN}, wv);
    TazuTensor* x = tensor({m_rows, kK}, xv);
    for (bool from_package : {false, true}) {
        SCOPED_TRACE(from_package ? "loaded" : "compiled");
        build(TAZU_OP_MATMUL, false);
        TazuLoadedModel* m = from_package ? loaded() : compiled();
        ASSERT_EQ(tazu_loaded_model_bind_input(m, "x", x), TAZU_OK);
        for (int run = 0; run < 2; ++run) {
            EXPECT_EQ(runCountingCopies(m), 0u) << "run " << run;
            EXPECT_LT(error(output(m), false, 7), 1e-2);
        }
        tazu_builder_destroy(b);
        b = nullptr;
    }

    // y = h + h·W with h = x reshaped from [2, m/2, K].
    static_assert(kK == kN);
    ASSERT_EQ(tazu_builder_create(ctx, &b), TAZU_OK);
    const size_t xs[3] = {2, m_rows / 2, kK}, hs[2] = {m_rows, kK};
    TazuValueId x3 = 0, h = 0, w = 0, hw = 0, y = 0;
    ASSERT_EQ(tazu_builder_input(b, dtype, 3, xs, &x3), TAZU_OK);
    ASSERT_EQ(tazu_builder_name(b, x3, "x"), TAZU_OK);
    ASSERT_EQ(tazu_builder_param(b, weight, &w), TAZU_OK);
    auto op = [&](TazuOp kind, std::initializer_list<TazuValueId> in, const TazuOpAttr& attr, TazuValueId* out) {
        TazuOpSpec spec{};
        spec.op = kind;
        spec.inputs = in.begin();
        spec.inputs_len = in.size();
        spec.attr = attr;
        ASSERT_EQ(tazu_builder_op(b, &spec, out), TAZU_OK);
    };
    TazuOpAttr attr{};
    attr.reshape = {hs, 2, nullptr};
    op(TAZU_OP_RESHAPE, {x3}, attr, &h);
    attr.matmul = {1.0f, 0.0f};
    op(TAZU_OP_MATMUL, {h, w}, attr, &hw);
    attr.elemwise = {TAZU_BINARY_ADD};
    op(TAZU_OP_ELEMWISE, {h, hw}, attr, &y);
    ASSERT_EQ(tazu_builder_mark_output(b, y, "y"), TAZU_OK);
    TazuLoadedModel* m = compiled();
    ASSERT_EQ(tazu_loaded_model_bind_input(m, "x", tensor({2, m_rows / 2, kK}, xv)), TAZU_OK);
    EXPECT_EQ(runCountingCopies(m), 0u);
    std::vector<float> got = output(m);
    for (size_t i = 0; i < got.size(); ++i) got[i] -= xv[i];
    EXPECT_LT(error(got, false, 7), 1e-2);
}

// A package stores its f32 and f16 matrices in the tiling products ask for:
// a loaded model's product runs on the stored weight, with no re-tiled copy.
TEST_F(WeightTilingTest, LoadedMatricesNeedNoRetiledCopy) {
    for (TazuDType dt : {TAZU_DTYPE_F32, TAZU_DTYPE_F16}) {
        SCOPED_TRACE(dt == TAZU_DTYPE_F16 ? "f16" : "f32");
        dtype = dt;
        weight = tensor({kK, kN}, wv);
        TazuTensor* x = tensor({kM, kK}, xv);
        build(TAZU_OP_MATMUL, false);
        TazuLoadedModel* m = loaded();
        ASSERT_EQ(tazu_loaded_model_bind_input(m, "x", x), TAZU_OK);
        ASSERT_EQ(tazu_loaded_model_run(m), TAZU_OK);
        EXPECT_TRUE(ctx->ctx.store.derived.entries.empty()) << "a weight was re-tiled";
        // Sums of up to about 400 in f16: a few units in the last place.
        EXPECT_LT(error(output(m), false), dt == TAZU_DTYPE_F16 ? 1.0 : 1e-2);
        tazu_builder_destroy(b);
        b = nullptr;
    }
}

// A product by a weight kept in rows, W [N, K], gives the plain product's
// bits on the same weight stored [K, N]: compiled or loaded, f32 or q8_0, and
// an f32 B bound in rows over many rows. A loaded weight is then held only in
// the layout the product reads.
TEST_F(WeightTilingTest, ProductByRowsGivesThePlainProduct) {
    struct Case {
        const char* name;
        TazuDType w_dt;
        bool from_package, w_is_input;
        size_t rows, batch = 1;
    } cases[] = {
        {"f32, compiled", TAZU_DTYPE_F32, false, false, kM},
        {"f32, loaded", TAZU_DTYPE_F32, true, false, 300},
        {"q8_0, compiled", TAZU_DTYPE_Q8_0, false, false, 300},
        {"q8_0, loaded", TAZU_DTYPE_Q8_0, true, false, 1},
        {"f32 bound, many rows", TAZU_DTYPE_F32, false, true, 64},
        {"f32, batched rows", TAZU_DTYPE_F32, false, false, 300, 3},
        {"q8_0, loaded, batched rows", TAZU_DTYPE_Q8_0, true, false, 300, 2},
        {"f32 bound, batched rows", TAZU_DTYPE_F32, false, true, 128, 2},
    };
    wv = ramp(kK * kN, 0.117f);  // sums that round, so the order of the terms shows
    std::vector<float> columns(kK * kN);  // wv is W in rows; this is W [K, N]
    for (size_t j = 0; j < kN; ++j)
        for (size_t k = 0; k < kK; ++k) columns[k * kN + j] = wv[j * kK + k];
    StorageManager& store = ctx->ctx.store;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_rows = c.rows;
        batch = c.batch;
        xv = ramp(m_rows * kK, 0.31f);
        TazuTensor* x = batch > 1 ? tensor({batch, m_rows / batch, kK}, xv) : tensor({m_rows, kK}, xv);
        auto product = [&](TazuOp op, const std::vector<float>& w) {
            const size_t axis = op == TAZU_OP_MATMUL_NT ? 1 : 0;
            weight = c.w_dt == TAZU_DTYPE_Q8_0 ? quantized({kK, kN}, w, axis) : tensor({kK, kN}, w);
            build(op, c.w_is_input);
            TazuLoadedModel* m = c.from_package ? loaded() : compiled();
            EXPECT_EQ(tazu_loaded_model_bind_input(m, "x", x), TAZU_OK);
            if (c.w_is_input) EXPECT_EQ(tazu_loaded_model_bind_input(m, "w", weight), TAZU_OK);
            EXPECT_EQ(tazu_loaded_model_run(m), TAZU_OK);
            tazu_builder_destroy(b);
            b = nullptr;
            return output(m);
        };
        const std::vector<float> plain = product(TAZU_OP_MATMUL, columns);
        const std::vector<float> rows = product(TAZU_OP_MATMUL_NT, wv);
        EXPECT_EQ(rows, plain);
        if (c.w_dt == TAZU_DTYPE_F32) EXPECT_LT(error(rows, true), 1e-2);
        if (c.from_package) {
            ASSERT_FALSE(store.derived.entries.empty());
            const derived::Source& src = store.derived.entries.back().sources[0];
            EXPECT_TRUE(src.view.transposed);
            EXPECT_FALSE(StorageManager::tensorHasBacking(**store.getConst(src.tid))) << "the weight is held twice";
        }
    }
}

// A weight re-tiled, or kept in rows and laid out in columns, once for every
// plan: writes reach it, and it goes with the last plan.
TEST_F(WeightTilingTest, KeptTilingFollowsWritesAndGoesWithTheLastPlan) {
    for (TazuOp op : {TAZU_OP_MATMUL, TAZU_OP_MATMUL_NT}) {
        SCOPED_TRACE(op == TAZU_OP_MATMUL ? "plain" : "in rows");
        wv = ramp(kK * kN, 0.125f);
        keptTilingFollowsWrites(op);
    }
}

void WeightTilingTest::keptTilingFollowsWrites(TazuOp op) {
    const bool nt = op == TAZU_OP_MATMUL_NT;
    weight = tensor({kK, kN}, wv);
    TazuTensor* x = tensor({kM, kK}, xv);
    build(op, false);
    TazuLoadedModel* first = compiled();
    TazuLoadedModel* second = compiled();
    for (TazuLoadedModel* m : {first, second}) {
        ASSERT_EQ(tazu_loaded_model_bind_input(m, "x", x), TAZU_OK);
        ASSERT_EQ(tazu_loaded_model_run(m), TAZU_OK);
    }
    StorageManager& store = ctx->ctx.store;
    ASSERT_EQ(store.derived.entries.size(), 1u) << "both plans share one re-tiled weight";
    const uint32_t kept = store.derived.entries[0].result;
    EXPECT_FALSE((*store.getConst(kept))->data.empty());
    EXPECT_FALSE((*store.getConst(weight->tensor.id))->data.empty()) << "the caller's tensor keeps its contents";

    // A write to the weight reaches the next run.
    for (float& v : wv) v = -v;
    ASSERT_EQ(tazu_tensor_write(weight, TAZU_DTYPE_F32, wv.data(), wv.size()), TAZU_OK);
    ASSERT_EQ(tazu_loaded_model_run(first), TAZU_OK);
    EXPECT_LT(error(output(first), nt), 1e-2);

    tazu_loaded_model_destroy(first);
    models.erase(models.begin());
    EXPECT_FALSE((*store.getConst(kept))->data.empty()) << "still used by the second plan";
    tazu_loaded_model_destroy(second);
    models.clear();
    EXPECT_TRUE(store.derived.entries.empty());
    EXPECT_FALSE(store.isLive(kept)) << "the re-tiled copy goes with its slot";
    tazu_builder_destroy(b);
    b = nullptr;
}

}  // namespace
