// A model of matrix products built through the C interface and compiled for
// the CPU and for the GPU: the compiler's GPU tiling, the optimizer passes
// of a GPU target and the executors together give the CPU's outputs.
#include <cmath>
#include <string>

#include "gpu_fixture.h"

using namespace tazu;
using namespace tazu::test;

namespace {

std::vector<float> ramp(size_t n, float scale, float shift) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = scale * float(int(i * 37 % 101) - 50) / 50.0f + shift;
    return v;
}

}  // namespace

class MatmulModel : public GpuTest {
protected:
    TazuValueId op(TazuBuilder* b, TazuOp kind, std::vector<TazuValueId> ins) {
        TazuOpSpec spec{};
        spec.op = kind;
        spec.inputs = ins.data();
        spec.inputs_len = ins.size();
        spec.attr.matmul = {1.0f, 0.0f};
        TazuValueId v = 0;
        EXPECT_EQ(tazu_builder_op(b, &spec, &v), TAZU_OK);
        return v;
    }
    TazuValueId param(TazuBuilder* b, TazuTensor* t) {
        TazuValueId v = 0;
        EXPECT_EQ(tazu_builder_param(b, keep(t), &v), TAZU_OK);
        return v;
    }
    TazuTensor* f32(std::vector<size_t> shape, const std::vector<float>& v) {
        TazuTensor* t = nullptr;
        EXPECT_EQ(tazu_tensor_create(ctx, TAZU_DTYPE_F32, shape.size(), shape.data(), v.data(), v.size(), &t), TAZU_OK);
        return t;
    }
};

// x [6, 64] through f32 weights, a q8_0 weight and an f32
// weight stored transposed; two products of x share their input (a fusion
// candidate on GPU targets).
TEST_F(MatmulModel, ProductsGiveTheCpuOutputs) {
    const size_t m = 6, k = 64;
    TazuBuilder* b = nullptr;
    ASSERT_EQ(tazu_builder_create(ctx, &b), TAZU_OK);
    const size_t xs[2] = {m, k};
    TazuValueId x = 0;
    ASSERT_EQ(tazu_builder_input(b, TAZU_DTYPE_F32, 2, xs, &x), TAZU_OK);
    ASSERT_EQ(tazu_builder_name(b, x, "x"), TAZU_OK);
    TazuTensor* q8 = nullptr;
    const size_t qs[2] = {k, 40};
    const auto qv = ramp(k * 40, 1.0f, 0.1f);
    ASSERT_EQ(tazu_tensor_quantize(ctx, TAZU_DTYPE_Q8_0, 2, qs, 0, qv.data(), qv.size(), &q8), TAZU_OK);
    const TazuValueId outs[] = {
        op(b, TAZU_OP_MATMUL, {x, param(b, f32({k, 48}, ramp(k * 48, 0.5f, 0.0f)))}),
        op(b, TAZU_OP_MATMUL, {x, param(b, f32({k, 20}, ramp(k * 20, 0.25f, 0.2f)))}),
        op(b, TAZU_OP_MATMUL, {x, param(b, q8)}),
        op(b, TAZU_OP_MATMUL_NT, {x, param(b, f32({24, k}, ramp(24 * k, 0.75f, -0.1f)))}),
    };
    const char* names[] = {"f32", "f32_narrow", "q8", "nt"};
    for (size_t i = 0; i < 4; ++i) ASSERT_EQ(tazu_builder_mark_output(b, outs[i], names[i]), TAZU_OK);
    TazuLoadedModel* models[2] = {};
    ASSERT_EQ(tazu_builder_compile(b, TAZU_DEVICE_CPU, 0, &models[0]), TAZU_OK);
    ASSERT_EQ(tazu_builder_compile(b, TAZU_DEVICE_GPU, 0, &models[1]), TAZU_OK);
    tazu_builder_destroy(b);
    TazuTensor* xt = keep(f32({m, k}, ramp(m * k, 1.0f, 0.05f)));
    std::vector<float> got[2][4];
    for (int d = 0; d < 2; ++d) {
        ASSERT_EQ(tazu_loaded_model_bind_input(models[d], "x", xt), TAZU_OK);
        ASSERT_EQ(tazu_loaded_model_run(models[d]), TAZU_OK) << (d ? "gpu" : "cpu");
        for (size_t i = 0; i < 4; ++i) {
            TazuTensor* t = nullptr;
            ASSERT_EQ(tazu_loaded_model_output_tensor(models[d], names[i], &t), TAZU_OK);
            size_t shape[2] = {};
            ASSERT_EQ(tazu_tensor_shape(t, shape, 2), TAZU_OK);
            got[d][i].resize(shape[0] * shape[1]);
            ASSERT_EQ(tazu_tensor_read(t, TAZU_DTYPE_F32, got[d][i].data(), got[d][i].size()), TAZU_OK);
            tazu_tensor_destroy(t);
        }
    }
    for (size_t i = 0; i < 4; ++i) {
        ASSERT_EQ(got[0][i].size(), got[1][i].size()) << names[i];
        // The CPU's quantized product rounds A to int8 first: its error is a
        // share of the output's largest magnitude, not of each element.
        double scale = 1.0;
        for (float c : got[0][i]) scale = std::fmax(scale, std::fabs(c));
        for (size_t e = 0; e < got[0][i].size(); ++e) {
            const double g = got[1][i][e], c = got[0][i][e];
            const double tol = i == 2 ? 1e-2 * scale : 1e-4 * std::fmax(1.0, std::fabs(c));
            ASSERT_LE(std::fabs(g - c), tol) << names[i] << " element " << e;
        }
    }
    for (TazuLoadedModel* mdl : models) tazu_loaded_model_destroy(mdl);
}

// Weights shared by CPU and GPU models (one builder compiled for both, and a
// second builder over the same tensors, one of them bound twice) stay on the
// host where the caller made them: every model gives the same outputs in
// any order, again and again, and the GPU models' own copies go with them.
TEST_F(MatmulModel, WeightsSharedWithTheCpuStayOnTheHost) {
    const size_t m = 3, k = 32;
    TazuTensor* w = keep(f32({k, 16}, ramp(k * 16, 0.5f, 0.0f)));
    TazuTensor* q8 = nullptr;
    const size_t qs[2] = {k, 8};
    const auto qv = ramp(k * 8, 1.0f, 0.1f);
    ASSERT_EQ(tazu_tensor_quantize(ctx, TAZU_DTYPE_Q8_0, 2, qs, 0, qv.data(), qv.size(), &q8), TAZU_OK);
    keep(q8);
    const size_t tensors_before = ctx->ctx.store.liveTensorCount();
    auto build = [&] {
        TazuBuilder* b = nullptr;
        EXPECT_EQ(tazu_builder_create(ctx, &b), TAZU_OK);
        const size_t xs[2] = {m, k};
        TazuValueId x = 0;
        EXPECT_EQ(tazu_builder_input(b, TAZU_DTYPE_F32, 2, xs, &x), TAZU_OK);
        EXPECT_EQ(tazu_builder_name(b, x, "x"), TAZU_OK);
        TazuValueId pw = 0, pw2 = 0, pq = 0;
        EXPECT_EQ(tazu_builder_param(b, w, &pw), TAZU_OK);
        EXPECT_EQ(tazu_builder_param(b, w, &pw2), TAZU_OK);
        EXPECT_EQ(tazu_builder_param(b, q8, &pq), TAZU_OK);
        EXPECT_EQ(tazu_builder_mark_output(b, op(b, TAZU_OP_MATMUL, {x, pw}), "y"), TAZU_OK);
        EXPECT_EQ(tazu_builder_mark_output(b, op(b, TAZU_OP_MATMUL, {x, pq}), "q"), TAZU_OK);
        EXPECT_EQ(tazu_builder_mark_output(b, op(b, TAZU_OP_MATMUL, {x, pw2}), "y2"), TAZU_OK);
        return b;
    };
    TazuBuilder* one = build();
    TazuBuilder* two = build();
    TazuLoadedModel* models[3] = {};
    ASSERT_EQ(tazu_builder_compile(one, TAZU_DEVICE_GPU, 0, &models[0]), TAZU_OK);
    ASSERT_EQ(tazu_builder_compile(one, TAZU_DEVICE_CPU, 0, &models[1]), TAZU_OK);
    ASSERT_EQ(tazu_builder_compile(two, TAZU_DEVICE_GPU, 0, &models[2]), TAZU_OK);
    tazu_builder_destroy(one);
    tazu_builder_destroy(two);
    std::vector<float> want[3];
    for (int round = 0; round < 2; ++round) {
        for (int i : {0, 1, 2, 1, 0}) {
            SCOPED_TRACE("round " + std::to_string(round) + " model " + std::to_string(i));
            TazuTensor* xt = f32({m, k}, ramp(m * k, 1.0f, 0.05f * float(round)));
            ASSERT_EQ(tazu_loaded_model_bind_input(models[i], "x", xt), TAZU_OK);
            tazu_tensor_destroy(xt);
            ASSERT_EQ(tazu_loaded_model_run(models[i]), TAZU_OK);
            for (int o = 0; o < 3; ++o) {
                std::vector<float> got(o == 1 ? m * 8 : m * 16);
                ASSERT_EQ(tazu_loaded_model_output_read(models[i], o, TAZU_DTYPE_F32, got.data(), got.size()),
                          TAZU_OK);
                if (i == 0) want[o] = got;
                double scale = 1.0;
                for (float c : want[o]) scale = std::fmax(scale, std::fabs(c));
                for (size_t e = 0; e < got.size(); ++e) ASSERT_NEAR(got[e], want[o][e], 1e-2 * scale) << e;
            }
        }
    }
    for (TazuTensor* t : {w, q8}) {
        TazuDeviceKind kind = TAZU_DEVICE_GPU;
        uint32_t index = 9;
        ASSERT_EQ(tazu_tensor_device(t, &kind, &index), TAZU_OK);
        EXPECT_EQ(kind, TAZU_DEVICE_CPU);
    }
    for (TazuLoadedModel* mdl : models) tazu_loaded_model_destroy(mdl);
    EXPECT_EQ(ctx->ctx.store.liveTensorCount(), tensors_before) << "the GPU models' copies are gone";
}
