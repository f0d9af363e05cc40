// Re-tiling of operands: accepted as they are, copied into a new tiling, or
// refused by the tile policy's limits and for quantized operands.
#include <gtest/gtest.h>

#include "graph/program/retile.h"
#include "lowering_fixture.h"

namespace tazu::test {
namespace {

// Gives values a tensor with a known tiling, then asks for another one. The tests look at the
// returned tensor id, the steps appended, the owned list and the trace text.
class RetileTest : public LoweringTest {
protected:
    // Tests use value ids below 8; id 100 serves as one outside the tables.
    RetileTest() { bindTables(8); }

    // Value v gets a new metadata-only tensor.
    uint32_t give(uint32_t v, DType dt, Extents shape, Extents tile) {
        auto id = mgr.createTiledTensorMetadata(dt, shape, tile, {64, 0});
        EXPECT_TRUE(id.has_value());
        // Calling this again for the same value replaces its tensor, which the table test relies
        // on by reusing value 1 for each case.
        EXPECT_TRUE(ctx.setValueTensor(v, *id).has_value());
        return *id;
    }
    // Requests go by value id, not tensor id, so the answer depends on the tensor the value is
    // bound to at the time of the call.
    Result<uint32_t> scalar(uint32_t v, DType dt, const Extents& shape, const Extents& want) {
        return ensureTilingScalarMaybeRetile(alloc, steps, mgr, policy, ctx, v, dt, shape, want);
    }
    // Takes the same arguments as scalar() but also accepts quantized types, which it refuses to
    // copy.
    Result<uint32_t> maybeQuant(uint32_t v, DType dt, const Extents& shape, const Extents& want) {
        return ensureTilingMaybeRetile(alloc, steps, mgr, policy, ctx, v, dt, shape, want);
    }
};

// When the current tile equals the wanted one, the value's own tensor comes back, with no step and
// no new owned tensor.
TEST_F(RetileTest, SameTilingIsKeptWithoutStep) {
    const uint32_t t = give(0, DType::f32, {4, 8}, {2, 8});
    auto r = scalar(0, DType::f32, {4, 8}, {2, 8});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, t);
    EXPECT_TRUE(steps.empty());
    EXPECT_TRUE(owned.empty());
}

TEST_F(RetileTest, CopyIsMadeOnceAndLaterRequestsReadIt) {
    const uint32_t t = give(0, DType::f32, {4, 8}, {2, 8});
    auto r = scalar(0, DType::f32, {4, 8}, {4, 4});
    ASSERT_TRUE(r.has_value());
    ASSERT_NE(*r, t);
    ASSERT_EQ(steps.size(), 1u);
    EXPECT_EQ(steps[0].op.tag, StepTag::ReTileCopyScalar);
    EXPECT_EQ(steps[0].op.retile_copy_scalar.dst, *r);
    EXPECT_EQ(steps[0].op.retile_copy_scalar.src, t);
    EXPECT_EQ(tileOfTensor(*r), (Extents{4, 4}));
    EXPECT_TRUE(rec(*r).data.empty()) << "copies carry geometry only";
    ASSERT_EQ(owned.size(), 1u);
    EXPECT_EQ(owned[0], *r);
    EXPECT_EQ(tileOfTensor(t), (Extents{2, 8})) << "the source is left as it was";

    // The same request by value id must now yield the copy and not t. If it started from the {2,
    // 8} source again, a second copy step would appear.
    auto again = scalar(0, DType::f32, {4, 8}, {4, 4});
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *r);
    EXPECT_EQ(steps.size(), 1u);
}

// The size rule counts elements: 2 x 4096 x 8192 is 67108864 and is refused, while 1 x 4096 x 8192
// is 33554432 and passes. An 8192 x 8192 matrix has the larger count too, but its rank is 2, so it
// is copied. The batch rule counts tiles on the leading axis: 9000 / 1 exceeds 8192, while exactly
// 8192 passes. A tile that already matches is accepted before either limit matters.
TEST_F(RetileTest, LimitsApplyFromRankThree) {
    struct Case {
        const char* name;
        Extents shape, have, want;
        // True when a new tensor and one step are expected. False with a null line means the
        // tensor is kept as it is; false with a line means refusal.
        bool copied;
        const char* line;  // refusal trace, or null
    } cases[] = {
        {"rank 2 of any size", {8192, 8192}, {64, 64}, {256, 256}, true, nullptr},
        {"last axis of a large tensor", {2, 4096, 8192}, {1, 64, 64}, {1, 64, 128}, false,
         "[tazu][compile] retile rejected: large tensor last-dim tile change (dtype=f32 "
         "shape={ 2, 4096, 8192 } cur_tile={ 1, 64, 64 } want_tile={ 1, 64, 128 })\n"},
        {"at the element limit", {1, 4096, 8192}, {1, 64, 64}, {1, 64, 128}, true, nullptr},
        {"second-last axis of a large tensor", {2, 4096, 8192}, {1, 64, 64}, {1, 128, 64}, false,
         "[tazu][compile] retile rejected: large tensor 2nd-last-dim tile change (dtype=f32 "
         "shape={ 2, 4096, 8192 } cur_tile={ 1, 64, 64 } want_tile={ 1, 128, 64 })\n"},
        {"batch grid too large", {9000, 4, 4}, {1, 4, 4}, {1, 4, 2}, false,
         "[tazu][compile] retile rejected: batch tile grid too large (tiles=9000 max=8192) dtype=f32 "
         "shape={ 9000, 4, 4 } cur_tile={ 1, 4, 4 } want_tile={ 1, 4, 2 }\n"},
        {"batch grid too large but tiled as wanted", {9000, 4, 4}, {1, 4, 4}, {1, 4, 4}, false, nullptr},
        {"batch grid at the limit", {8192, 4, 4}, {1, 4, 4}, {1, 4, 2}, true, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the previous case's steps, so that the count at the end of the loop body belongs
        // to this case alone.
        steps.clear();
        const uint32_t t = give(1, DType::f32, c.shape, c.have);
        TraceCapture trace;
        auto r = scalar(1, DType::f32, c.shape, c.want);
        if (c.line) {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error(), Error::InvalidArgument);
            EXPECT_EQ(trace.text(), c.line);
            // The entry must still name the source, so a later request with an acceptable tile can
            // start from it.
            EXPECT_EQ(tensorOf(1), t) << "a refusal leaves the value's entry";
        } else {
            ASSERT_TRUE(r.has_value());
            EXPECT_EQ(trace.text(), "");
            EXPECT_EQ(*r != t, c.copied);
            EXPECT_EQ(tileOfTensor(*r), c.want);
        }
        // Holds for refusals too: they must not leave a copy step behind.
        EXPECT_EQ(steps.size(), c.copied ? 1u : 0u);
    }
}

// The trace setting affects only the text. The request from the table's large tensor case still
// fails with the same error.
TEST_F(RetileTest, RefusalWritesNothingWithTraceOff) {
    give(1, DType::f32, {2, 4096, 8192}, {1, 64, 64});
    TraceCapture quiet(false);
    auto r = scalar(1, DType::f32, {2, 4096, 8192}, {1, 64, 128});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), Error::InvalidArgument);
    EXPECT_EQ(quiet.text(), "");
}

// A quantized operand is accepted only if its tile already matches. {32, 64} against a wanted {64,
// 32} is an error with a trace line, where an f32 operand of this rank would be copied.
TEST_F(RetileTest, QuantizedOperandIsNeverCopied) {
    const uint32_t t = give(2, DType::q8_0, {64, 64}, {32, 64});
    {
        TraceCapture trace;
        auto r = maybeQuant(2, DType::q8_0, {64, 64}, {64, 32});
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), Error::InvalidArgument);
        EXPECT_EQ(trace.text(), "[tazu][compile] quant operand tiling mismatch: dtype=q8_0 shape={ 64, 64 } "
                                "have={ 32, 64 } want={ 64, 32 }\n");
    }
    EXPECT_TRUE(steps.empty());
    // Asking for the existing tile after the refusal still returns the original tensor, so the
    // failed request changed nothing.
    auto same = maybeQuant(2, DType::q8_0, {64, 64}, {32, 64});
    ASSERT_TRUE(same.has_value());
    EXPECT_EQ(*same, t);

    // An unquantized operand goes through the ordinary path.
    give(3, DType::f32, {4, 8}, {2, 8});
    // From {2, 8} to {4, 8} is a real change, so this adds the first and only step of the test.
    auto f = maybeQuant(3, DType::f32, {4, 8}, {4, 8});
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(steps.size(), 1u);
}

TEST_F(RetileTest, Refusals) {
    give(4, DType::f32, {4, 8}, {2, 8});
    TraceCapture trace;
    // The wanted tile has one extent for a shape of rank 2.
    auto rank = scalar(4, DType::f32, {4, 8}, {4});
    ASSERT_FALSE(rank.has_value());
    EXPECT_EQ(rank.error(), Error::InvalidArgument);
    // Value 5 is inside the tables but was never given a tensor.
    auto none = scalar(5, DType::f32, {4, 8}, {4, 8});
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error(), Error::InvalidArgument);
    // Only the failure is checked here, not which error it carries.
    auto outside = scalar(100, DType::f32, {4, 8}, {4, 8});
    ASSERT_FALSE(outside.has_value());
    vt[6] = 9999;
    vh[6] = true;
    auto unknown = scalar(6, DType::f32, {4, 8}, {4, 8});
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error(), Error::InvalidArgument);
    EXPECT_EQ(trace.text(), "") << "a rank mismatch is refused without a trace line";
    // Every refusal must come before a step is appended.
    EXPECT_TRUE(steps.empty());
}

}  // namespace
}  // namespace tazu::test
