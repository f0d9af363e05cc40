// Shared pieces of the C interface tests: a CPU context, the last-error text,
// and tensor helpers.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "api/context.h"
#include "tazu.h"

namespace tazu::test {

inline std::string lastError(const TazuContext* ctx) {
    char buf[600];
    size_t len = 0;
    EXPECT_EQ(tazu_context_last_error_message(ctx, buf, sizeof buf, &len), TAZU_OK);
    return std::string(buf, len);
}

// Leaves a known message in the context ("tensor_to: InvalidArgument"), so a
// test can tell whether a later call cleared or kept it.
inline void plantMessage(TazuContext* ctx) {
    const size_t shape[] = {1};
    TazuTensor* t = nullptr;
    ASSERT_EQ(tazu_tensor_create_empty(ctx, TAZU_DTYPE_F32, 1, shape, &t), TAZU_OK);
    ASSERT_EQ(tazu_tensor_to(t, TAZU_DEVICE_GPU, 300), TAZU_INVALID_ARGUMENT);
    tazu_tensor_destroy(t);
    ASSERT_EQ(lastError(ctx), "tensor_to: InvalidArgument");
}
inline constexpr const char* kPlanted = "tensor_to: InvalidArgument";

// A builder holding y = x[rows, k] · W, with input "x" and `w` (k rows) as
// the parameter; y is not marked as an output yet.
inline TazuBuilder* productOfInput(TazuContext* ctx, TazuTensor* w, size_t rows, size_t k, TazuValueId* y) {
    TazuBuilder* b = nullptr;
    EXPECT_EQ(tazu_builder_create(ctx, &b), TAZU_OK);
    const size_t xs[] = {rows, k};
    TazuValueId x = 0, p = 0;
    EXPECT_EQ(tazu_builder_input(b, TAZU_DTYPE_F32, 2, xs, &x), TAZU_OK);
    EXPECT_EQ(tazu_builder_name(b, x, "x"), TAZU_OK);
    EXPECT_EQ(tazu_builder_param(b, w, &p), TAZU_OK);
    const TazuValueId in[] = {x, p};
    TazuOpSpec spec{};
    spec.op = TAZU_OP_MATMUL;
    spec.inputs = in;
    spec.inputs_len = 2;
    spec.attr.matmul.alpha = 1.0f;
    EXPECT_EQ(tazu_builder_op(b, &spec, y), TAZU_OK);
    return b;
}

class ApiTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(tazu_context_create_cpu(2, &ctx), TAZU_OK); }
    void TearDown() override {
        for (TazuTensor* t : owned) tazu_tensor_destroy(t);
        tazu_context_destroy(ctx);
    }

    // An f32 host tensor holding `values`; destroyed with the fixture.
    TazuTensor* f32(std::vector<size_t> shape, const std::vector<float>& values) {
        TazuTensor* t = nullptr;
        EXPECT_EQ(tazu_tensor_create(ctx, TAZU_DTYPE_F32, shape.size(), shape.data(), values.data(), values.size(),
                                     &t),
                  TAZU_OK);
        owned.push_back(t);
        return t;
    }
    TazuTensor* keep(TazuTensor* t) {
        owned.push_back(t);
        return t;
    }
    StorageManager& store() { return ctx->ctx.store; }
    const TiledTensor& stored(const TazuTensor* t) { return **store().getConst(t->tensor.id); }

    TazuContext* ctx = nullptr;
    std::vector<TazuTensor*> owned;
};

}  // namespace tazu::test
