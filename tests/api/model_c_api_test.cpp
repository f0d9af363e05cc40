// Models built, compiled and run through the C interface alone, against C++
// references: products, views, slices, concatenations, reductions, state
// outputs and automatic positions.
#include "model_fixture.h"

using namespace tazu;
using namespace tazu::test;

namespace {

// Holds one builder per test, made on the fixture's ctx. The helpers wrap single C calls and check
// them with EXPECT, because gtest's ASSERT macros work only in functions returning void. A failed
// call is recorded and the test goes on with whatever id came back, 0 if none was written.
class CApiModelTest : public ModelTest {
protected:
    void SetUp() override {
        ModelTest::SetUp();
        ASSERT_EQ(tazu_builder_create(ctx, &b), TAZU_OK);
    }
    // Reverse order of SetUp: the builder was made from ctx, so it goes before the base class
    // tears down its own part.
    void TearDown() override {
        tazu_builder_destroy(b);
        ModelTest::TearDown();
    }

    TazuValueId input(const char* name, TazuDType dt, std::vector<size_t> shape) {
        TazuValueId v = 0;
        EXPECT_EQ(tazu_builder_input(b, dt, shape.size(), shape.data(), &v), TAZU_OK);
        EXPECT_EQ(tazu_builder_name(b, v, name), TAZU_OK);
        return v;
    }
    TazuValueId param(TazuTensor* t) {
        TazuValueId v = 0;
        EXPECT_EQ(tazu_builder_param(b, t, &v), TAZU_OK);
        return v;
    }
    // ins is taken by value, so the pointer in spec stays good for the whole call. Pointers inside
    // attr, such as slice starts or a reshape shape, still belong to the caller and must live
    // until this returns.
    TazuValueId op(TazuOp kind, std::vector<TazuValueId> ins, TazuOpAttr attr = {}) {
        TazuOpSpec spec{};
        spec.op = kind;
        spec.inputs = ins.data();
        spec.inputs_len = ins.size();
        spec.attr = attr;
        TazuValueId v = 0;
        EXPECT_EQ(tazu_builder_op(b, &spec, &v), TAZU_OK) << lastError(ctx);
        return v;
    }
    // Returns null when compiling fails, and EXPECT does not stop the test, so callers assert on
    // the result before using it.
    TazuLoadedModel* compile() {
        TazuLoadedModel* m = nullptr;
        EXPECT_EQ(tazu_builder_compile(b, TAZU_DEVICE_CPU, 0, &m), TAZU_OK) << lastError(ctx);
        if (m) models.push_back(m);
        return m;
    }

    TazuBuilder* b = nullptr;
};

}  // namespace

TEST_F(CApiModelTest, ProductViewsSlicesConcatAndReduce) {
    const std::vector<float> w = iota(24, -3.0f, 0.25f);
    const TazuValueId x = input("x", TAZU_DTYPE_F32, {3, 4});
    TazuOpAttr mm{};
    mm.matmul = {1.0f, 0.0f};
    const TazuValueId h = op(TAZU_OP_MATMUL, {x, param(f32({4, 6}, w))}, mm);  // [3, 6]
    const TazuValueId t = op(TAZU_OP_TRANSPOSE2D, {h});                         // [6, 3]
    // Rows 0 and 5 of the [6, 3] transpose are left out and all three columns stay, so a wrong row
    // offset shows up in the values.
    const size_t starts[] = {1, 0}, lens[] = {4, 3};
    TazuOpAttr sl{};
    sl.slice = {starts, lens, 2, nullptr};
    const TazuValueId s = op(TAZU_OP_SLICE, {t}, sl);  // [4, 3]: rows 1..4 of t
    TazuOpAttr cat{};
    cat.concat.axis = 1;
    // The same value is passed twice, so columns 3..5 of c repeat columns 0..2. c then has two
    // consumers, the reduction and the reshape.
    const TazuValueId c = op(TAZU_OP_CONCAT, {s, s}, cat);  // [4, 6]
    TazuOpAttr red{};
    red.reduce = {TAZU_REDUCE_SUM, 1, 1};
    const TazuValueId r = op(TAZU_OP_REDUCE, {c}, red);  // [4]
    const size_t flat[] = {24};
    TazuOpAttr rs{};
    rs.reshape = {flat, 1, nullptr};
    const TazuValueId f = op(TAZU_OP_RESHAPE, {c}, rs);  // [24]
    ASSERT_EQ(tazu_builder_mark_output(b, r, "row_sums"), TAZU_OK);
    ASSERT_EQ(tazu_builder_mark_output(b, f, "flat"), TAZU_OK);
    TazuLoadedModel* m = compile();
    ASSERT_NE(m, nullptr);

    const std::vector<float> xs = iota(12, 1.0f, 0.5f);
    ASSERT_EQ(tazu_loaded_model_bind_input(m, "x", f32({3, 4}, xs)), TAZU_OK);
    ASSERT_EQ(tazu_loaded_model_run(m), TAZU_OK) << lastError(ctx);

    const std::vector<float> hr = matmulRef(xs, w, 3, 4, 6);
    std::vector<float> cr(24), rr(4, 0.0f);
    for (size_t i = 0; i < 4; ++i)
        for (size_t j = 0; j < 6; ++j) {
            // j % 3 undoes the doubled concat and i + 1 the slice start. For i = 2, j = 4 this
            // reads t[3][1] = h[1][3], which is hr[1 * 6 + 3] = hr[9].
            const float v = hr[(j % 3) * 6 + (i + 1)];  // t[i + 1][j % 3] = h[j % 3][i + 1]
            cr[i * 6 + j] = v;
            rr[i] += v;
        }
    EXPECT_EQ(readF32(output(m, "flat")), cr);
    const std::vector<float> sums = readF32(output(m, "row_sums"));
    ASSERT_EQ(sums.size(), 4u);
    // Sums get a tolerance that grows with their size: 1e-4 near zero, 1.1e-3 for a sum of 10. The
    // unreduced values above must match exactly.
    for (size_t i = 0; i < 4; ++i) EXPECT_NEAR(sums[i], rr[i], 1e-4f * (1.0f + std::abs(rr[i])));
}

TEST_F(CApiModelTest, StateOutputFeedsItsInput) {
    // s_next = s @ w; each run applies w once more.
    const std::vector<float> w = {0, 1, 1, 0};  // swaps the two columns
    const TazuValueId s = input("s", TAZU_DTYPE_F32, {1, 2});
    TazuOpAttr mm{};
    mm.matmul = {1.0f, 0.0f};
    const TazuValueId next = op(TAZU_OP_MATMUL, {s, param(f32({2, 2}, w))}, mm);
    TazuOpAttr rs{};
    const size_t shape[] = {1, 2};
    rs.reshape = {shape, 2, nullptr};
    // A second output with the same values as next. The loop below reads this one, while s_next
    // serves as the state.
    const TazuValueId shown = op(TAZU_OP_RESHAPE, {next}, rs);
    ASSERT_EQ(tazu_builder_mark_output(b, next, "s_next"), TAZU_OK);
    ASSERT_EQ(tazu_builder_mark_output(b, shown, "shown"), TAZU_OK);
    ASSERT_EQ(tazu_builder_add_output_alias(b, s, next), TAZU_OK);
    TazuLoadedModel* m = compile();
    ASSERT_NE(m, nullptr);
    uint8_t st = 0;
    // Index 0 is s_next, the first output marked. st starts at 0, so a 1 can only come from the
    // call.
    ASSERT_EQ(tazu_loaded_model_output_is_state(m, 0, &st), TAZU_OK);
    EXPECT_EQ(st, 1);

    ASSERT_EQ(tazu_loaded_model_bind_input(m, "s", f32({1, 2}, {3, 5})), TAZU_OK);
    // The input is bound once, before the loop. Swapping columns gives [3, 5] -> [5, 3] -> [3, 5]
    // -> [5, 3]; without the feedback every run would yield [5, 3] and the second comparison would
    // fail.
    const std::vector<float> want[] = {{5, 3}, {3, 5}, {5, 3}};
    for (const auto& v : want) {
        ASSERT_EQ(tazu_loaded_model_run(m), TAZU_OK) << lastError(ctx);
        EXPECT_EQ(readF32(output(m, "shown")), v);
    }
}

TEST_F(CApiModelTest, TokensRoleDrivesPositions) {
    const TazuValueId tokens = input("tokens", TAZU_DTYPE_I32, {1, 4});
    const TazuValueId positions = input("positions", TAZU_DTYPE_I32, {1, 4});
    TazuOpAttr cat{};
    cat.concat.axis = 0;
    // Concat passes both inputs through unchanged, so the second output row shows exactly which
    // positions the run used.
    const TazuValueId both = op(TAZU_OP_CONCAT, {tokens, positions}, cat);  // [2, 4]
    ASSERT_EQ(tazu_builder_mark_output(b, both, "both"), TAZU_OK);
    ASSERT_EQ(tazu_builder_add_input_role(b, tokens, TAZU_ROLE_TOKENS, 1, 1, nullptr, 0, 0, 0), TAZU_OK);
    ASSERT_EQ(tazu_builder_add_input_role(b, positions, TAZU_ROLE_POSITIONS, 1, 1, nullptr, 0, 0, 0), TAZU_OK);
    TazuLoadedModel* m = compile();
    ASSERT_NE(m, nullptr);
    // Only tokens is bound. The positions input is left to the model, which fills it because of
    // its role.
    ASSERT_EQ(tazu_loaded_model_bind_input(m, "tokens", i32({1, 4}, {9, 8, 7, 6})), TAZU_OK);
    // Each run takes 4 tokens, so the first sees positions 0..3 and the second 4..7, although the
    // bound tokens stay the same.
    for (int32_t start : {0, 4}) {
        ASSERT_EQ(tazu_loaded_model_run(m), TAZU_OK) << lastError(ctx);
        TazuTensor* out = output(m, "both");
        std::vector<int32_t> got(8);
        ASSERT_EQ(tazu_tensor_read(out, TAZU_DTYPE_I32, got.data(), got.size()), TAZU_OK);
        EXPECT_EQ(got, (std::vector<int32_t>{9, 8, 7, 6, start, start + 1, start + 2, start + 3}));
    }
    uint64_t pos = 0;
    ASSERT_EQ(tazu_loaded_model_position(m, &pos), TAZU_OK);
    // Two runs of 4 tokens leave the position at 8, the one after the last used.
    EXPECT_EQ(pos, 8u);
}
