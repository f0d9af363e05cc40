/*
 * Checks the element-wise binary kernels for f32, f16 and i32 against plain scalar oracles. The
 * sweeps pack operand vectors into byte buffers, run a kernel, then recompute the expected element
 * with fRef or iRef and compare bit patterns or integers. Kernels are grouped by how the operands
 * are laid out: equal shapes, one row repeated over many, strided broadcasts, and two-level runs
 * with cached or streamed stores. Refusal tests depend on a new output buffer reading 0xCD, so
 * that a byte written by a refused call shows up.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <vector>

#include "backend/cpu/kernels/elementwise.h"
#include "kernels/row_test_util.h"

using namespace tazu;
using namespace tazu::k_lib::elemwise;
using namespace rowtest;
using Op = ElemwiseBinaryOp;

namespace {

const ErrCode kInvalidArg = code(Error::InvalidArgument);
// The float sweeps stop at these four because the f32 and f16 kernels refuse comparisons, as
// RefusalsWriteNothing checks with eq and ge.
const Op kArith[] = {Op::add, Op::sub, Op::mul, Op::div};
// Only i32 supports the comparisons, which store 0 or 1 as an ordinary element. Op::gate is left
// out because the kernels refuse it.
const Op kAllI32[] = {Op::add, Op::sub, Op::mul, Op::div, Op::eq, Op::ne, Op::lt, Op::gt, Op::le, Op::ge};

// Pass only operations from kArith: whatever is not add, sub or mul falls into the default and
// divides. The f16 tests use it too, by widening both halves, computing in float and narrowing the
// result once.
float fRef(Op op, float a, float b) {
    switch (op) {
        case Op::add: return a + b;
        case Op::sub: return a - b;
        case Op::mul: return a * b;
        default: return a / b;
    }
}
// Written with 64-bit arithmetic and explicit wrapping, independent of the kernel.
int32_t iRef(Op op, int32_t a, int32_t b) {
    // Keeps the low 32 bits and reads them as signed. INT_MAX + 1 is 2147483648 in 64 bits,
    // 0x80000000 after the cut, and so INT_MIN; 65536 * 65536 is 2^32 and becomes 0.
    auto wrap = [](int64_t v) { return int32_t(uint32_t(uint64_t(v))); };
    switch (op) {
        case Op::add: return wrap(int64_t(a) + b);
        case Op::sub: return wrap(int64_t(a) - b);
        case Op::mul: return wrap(int64_t(a) * b);
        // A zero divisor yields 0 instead of trapping. The 64-bit quotient also makes INT_MIN / -1
        // well defined: it is 2^31, which wrap turns back into INT_MIN. Other quotients truncate
        // toward zero, so -7 / 2 is -3.
        case Op::div: return b == 0 ? 0 : wrap(int64_t(a) / b);
        case Op::eq: return a == b;
        case Op::ne: return a != b;
        case Op::lt: return a < b;
        case Op::gt: return a > b;
        case Op::le: return a <= b;
        // Stands for ge, but an unsupported operation would land here as well, so callers must
        // stay within kAllI32.
        default: return a >= b;
    }
}

// Mixes edge values with random ones. Every third slot takes the next special, so 31 elements are
// needed to see all eleven, and element 0 is always 0. The random values reach about a million in
// size, so their products often exceed 32 bits and exercise wrapping too.
std::vector<int32_t> intData(Rng& rng, size_t n) {
    std::vector<int32_t> v(n);
    const int32_t specials[] = {0, 1, -1, 2, -2, 7, -7, INT_MAX, INT_MIN, 65536, -65536};
    for (size_t i = 0; i < n; ++i) v[i] = (i % 3 == 0) ? specials[(i / 3) % 11] : int32_t(rng.uniform(-1e6f, 1e6f));
    return v;
}

// ---- identical layout -----------------------------------------------------------

TEST(ElementwiseIdentical, F32AndF16MatchOracleAtEveryLength) {
    Rng rng;
    for (Op op : kArith) {
        // The lengths sit around multiples of eight: nothing at all, a short remainder only,
        // exactly one group of eight, and one, two or four groups with a single element left over.
        for (size_t n : {size_t(0), size_t(1), size_t(7), size_t(8), size_t(9), size_t(17), size_t(33)}) {
            // The second operand starts at 0.5 so that division stays finite; division by zero has
            // its own test below.
            std::vector<float> a = rng.vec(n, -10, 10), b = rng.vec(n, 0.5f, 10);
            // The output has room for one extra float, and its full length is passed to the
            // kernel. The kernel must therefore stop at n, not at the end of the buffer.
            Bytes ab = f32Bytes(a), bb = f32Bytes(b), out(n * 4 + 4);
            ASSERT_EQ(elemwiseBinaryF32(op, out.data(), out.len, ab.data(), ab.len, bb.data(), bb.len, n), kOk);
            // Comparing bits is stricter than comparing floats: it tells -0 from +0 and accepts no
            // rounding difference.
            for (size_t i = 0; i < n; ++i) ASSERT_EQ(bits(f32At(out, i)), bits(fRef(op, a[i], b[i]))) << i;
            EXPECT_EQ(out.data()[n * 4], 0xCD);  // nothing past elem_count

            // The f16 reference starts from the stored halves, not from a[i] and b[i], because
            // packing has already rounded those. Using the original floats would give a different
            // expected value for many elements.
            Bytes ah = f16Bytes(a), bh = f16Bytes(b), oh(n * 2);
            ASSERT_EQ(elemwiseBinaryF16(op, oh.data(), oh.len, ah.data(), ah.len, bh.data(), bh.len, n), kOk);
            for (size_t i = 0; i < n; ++i)
                ASSERT_EQ(u16At(oh, i), f2h(fRef(op, h2f(u16At(ah, i)), h2f(u16At(bh, i))))) << i;
        }
    }
}

TEST(ElementwiseIdentical, I32MatchesWrappingOracleInBodyAndTail) {
    Rng rng;
    for (Op op : kAllI32) {
        for (size_t n : {size_t(1), size_t(8), size_t(17), size_t(40)}) {
            std::vector<int32_t> a = intData(rng, n), b = intData(rng, n);
            // Without the reversal both operands would hold the same special at the same index.
            // With it, the 40-element case pairs different ones: index 6 has -1 in a, while b gets
            // its old element 33, which is 0, so division by zero is hit with a nonzero dividend.
            std::reverse(b.begin(), b.end());
            Bytes ab = i32Bytes(a), bb = i32Bytes(b), out(n * 4);
            ASSERT_EQ(elemwiseBinaryI32(op, out.data(), out.len, ab.data(), ab.len, bb.data(), bb.len, n), kOk);
            for (size_t i = 0; i < n; ++i)
                ASSERT_EQ(i32At(out, i), iRef(op, a[i], b[i])) << int(op) << " " << a[i] << " " << b[i];
        }
    }
}

// Stated i32 cases, plus INT_MIN / -1 which must neither trap nor be undefined:
// it wraps to INT_MIN.
TEST(ElementwiseIdentical, I32EdgeCases) {
    struct Case { Op op; int32_t a, b, want; } cases[] = {
        {Op::add, INT_MAX, 1, INT_MIN}, {Op::sub, INT_MIN, 1, INT_MAX}, {Op::mul, 65536, 65536, 0},
        {Op::mul, INT_MIN, -1, INT_MIN}, {Op::div, 7, 0, 0},          {Op::div, -7, 2, -3},
        {Op::div, 7, -2, -3},           {Op::div, INT_MIN, -1, INT_MIN}, {Op::div, INT_MIN, 1, INT_MIN},
        {Op::lt, -1, 0, 1},             {Op::eq, 5, 5, 1},             {Op::ne, 5, 5, 0},
        {Op::ge, INT_MIN, INT_MAX, 0},  {Op::le, 3, 3, 1},             {Op::gt, 0, -1, 1},
    };
    for (const Case& c : cases) {
        // The scalar helper is checked first on its own, so a failure here separates a wrong rule
        // from a wrong vector path.
        EXPECT_EQ(scalarBinaryI32(c.op, c.a, c.b), c.want) << int(c.op) << " " << c.a << " " << c.b;
        // The same case in the vector body (index 2) and the tail (index 9).
        std::vector<int32_t> a(10, 1), b(10, 1);
        // All other elements compute 1 op 1, so just the two planted positions carry the edge
        // case. Ten elements make one group of eight plus a remainder of two, which puts index 2
        // and index 9 on different paths.
        a[2] = a[9] = c.a;
        b[2] = b[9] = c.b;
        Bytes ab = i32Bytes(a), bb = i32Bytes(b), out(40);
        ASSERT_EQ(elemwiseBinaryI32(c.op, out.data(), 40, ab.data(), 40, bb.data(), 40, 10), kOk);
        EXPECT_EQ(i32At(out, 2), c.want) << int(c.op) << " body";
        EXPECT_EQ(i32At(out, 9), c.want) << int(c.op) << " tail";
    }
}

TEST(ElementwiseIdentical, IeeeSpecialResults) {
    // Covers 1/0, -1/0 and 0/0, which IEEE arithmetic defines as +infinity, -infinity and NaN.
    // Unlike the i32 kernel, the float kernel must not replace them with 0.
    std::vector<float> a = {1, -1, 0}, b = {0, 0, 0};
    Bytes ab = f32Bytes(a), bb = f32Bytes(b), out(12);
    ASSERT_EQ(elemwiseBinaryF32(Op::div, out.data(), 12, ab.data(), 12, bb.data(), 12, 3), kOk);
    EXPECT_EQ(f32At(out, 0), INFINITY);
    EXPECT_EQ(f32At(out, 1), -INFINITY);
    // NaN is unequal to itself, so an equality check could not pass here.
    EXPECT_TRUE(std::isnan(f32At(out, 2)));
    // 60000 is exact as a half, but the sum 120000 lies above the largest finite half, 65504, so
    // narrowing must give +infinity, whose bits are 0x7C00.
    Bytes h = f16Bytes({60000, 60000}), oh(4);
    ASSERT_EQ(elemwiseBinaryF16(Op::add, oh.data(), 4, h.data(), 4, h.data(), 4, 2), kOk);
    EXPECT_EQ(u16At(oh, 0), 0x7C00);
}

// The gated and residual uses pass the output as the first operand.
TEST(ElementwiseIdentical, OutputMayBeFirstOperand) {
    Rng rng;
    std::vector<float> a = rng.vec(19, -3, 3), b = rng.vec(19, -3, 3);
    Bytes io = f32Bytes(a), bb = f32Bytes(b);
    ASSERT_EQ(elemwiseBinaryF32(Op::mul, io.data(), io.len, io.data(), io.len, bb.data(), bb.len, 19), kOk);
    // The expected product comes from the vector a, since the call has overwritten the first
    // operand's bytes in io. Nineteen elements cover two groups of eight and a remainder of three.
    for (size_t i = 0; i < 19; ++i) EXPECT_EQ(f32At(io, i), a[i] * b[i]);
}

TEST(ElementwiseIdentical, RefusalsWriteNothing) {
    Bytes a = f32Bytes(std::vector<float>(9, 1.0f)), b = a, out(36);
    Bytes ai = i32Bytes(std::vector<int32_t>(9, 1)), bi = ai;
    // All calls run while this table is built and share one output, so a single scan afterwards
    // covers them all. Nine f32 or i32 elements need 36 bytes: 35 is one byte short, and 32 would
    // satisfy a full group of eight but not the ninth element. Nine halves need 18 bytes, so 17 is
    // refused.
    struct Case { const char* what; ErrCode got; } cases[] = {
        {"f32 out short", elemwiseBinaryF32(Op::add, out.data(), 35, a.data(), 36, b.data(), 36, 9)},
        {"f32 a short", elemwiseBinaryF32(Op::add, out.data(), 36, a.data(), 32, b.data(), 36, 9)},
        {"f32 b short", elemwiseBinaryF32(Op::add, out.data(), 36, a.data(), 36, b.data(), 4, 9)},
        {"f32 eq", elemwiseBinaryF32(Op::eq, out.data(), 36, a.data(), 36, b.data(), 36, 9)},
        {"f32 gate", elemwiseBinaryF32(Op::gate, out.data(), 36, a.data(), 36, b.data(), 36, 9)},
        {"f16 ge", elemwiseBinaryF16(Op::ge, out.data(), 36, a.data(), 36, b.data(), 36, 9)},
        {"f16 short", elemwiseBinaryF16(Op::add, out.data(), 17, a.data(), 36, b.data(), 36, 9)},
        {"i32 gate", elemwiseBinaryI32(Op::gate, out.data(), 36, ai.data(), 36, bi.data(), 36, 9)},
        {"i32 unknown op", elemwiseBinaryI32(Op(11), out.data(), 36, ai.data(), 36, bi.data(), 36, 9)},
        {"i32 short", elemwiseBinaryI32(Op::add, out.data(), 36, ai.data(), 35, bi.data(), 36, 9)},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, kInvalidArg) << c.what;
    for (size_t i = 0; i < 36; ++i) ASSERT_EQ(out.data()[i], 0xCD);
}

// ---- contiguous suffix ------------------------------------------------------------

using SuffixF = ElemwiseSuffixFn*;
// The operation is a template argument of the f32 suffix kernel, so a loop over run-time
// operations needs this mapping to an instantiation. Anything outside kArith would silently select
// division.
SuffixF suffixF32(Op op) {
    switch (op) {
        case Op::add: return contiguousSuffixBinaryF32Packed<Op::add>;
        case Op::sub: return contiguousSuffixBinaryF32Packed<Op::sub>;
        case Op::mul: return contiguousSuffixBinaryF32Packed<Op::mul>;
        default: return contiguousSuffixBinaryF32Packed<Op::div>;
    }
}
// Same mapping for halves, with the same restriction to kArith.
SuffixF suffixF16(Op op) {
    switch (op) {
        case Op::add: return contiguousSuffixBinaryF16Packed<Op::add>;
        case Op::sub: return contiguousSuffixBinaryF16Packed<Op::sub>;
        case Op::mul: return contiguousSuffixBinaryF16Packed<Op::mul>;
        default: return contiguousSuffixBinaryF16Packed<Op::div>;
    }
}

TEST(ElementwiseSuffix, RowsRepeatTheSecondOperand) {
    Rng rng;
    // Column counts fall below, on and above multiples of eight, because the remainder is met at
    // the end of every row rather than once per call. One column makes b a single repeated value,
    // and one row is the plain equal-length case.
    struct Shape { size_t rows, cols; } shapes[] = {{4, 3}, {3, 1}, {2, 8}, {3, 17}, {1, 9}, {5, 24}};
    for (Op op : kArith) {
        for (Shape s : shapes) {
            const size_t n = s.rows * s.cols;
            std::vector<float> a = rng.vec(n, -5, 5), b = rng.vec(s.cols, 0.5f, 4);
            Bytes ab = f32Bytes(a), bb = f32Bytes(b), out(n * 4);
            ASSERT_EQ(suffixF32(op)(out.data(), out.len, ab.data(), ab.len, bb.data(), bb.len, n, s.cols), kOk);
            // The index modulo the column count picks the element of b. In the 4 by 3 shape,
            // element 7 is row 2, column 1, and pairs with b[1].
            for (size_t i = 0; i < n; ++i) ASSERT_EQ(bits(f32At(out, i)), bits(fRef(op, a[i], b[i % s.cols])));

            Bytes ah = f16Bytes(a), bh = f16Bytes(b), oh(n * 2);
            ASSERT_EQ(suffixF16(op)(oh.data(), oh.len, ah.data(), ah.len, bh.data(), bh.len, n, s.cols), kOk);
            for (size_t i = 0; i < n; ++i)
                ASSERT_EQ(u16At(oh, i), f2h(fRef(op, h2f(u16At(ah, i)), h2f(u16At(bh, i % s.cols)))));
        }
    }
    // The i32 kernel takes the operation at run time, so no selector is needed. Since intData puts
    // 0 first, column 0 of every row divides by zero in the div case.
    for (Op op : kAllI32) {
        for (Shape s : shapes) {
            const size_t n = s.rows * s.cols;
            std::vector<int32_t> a = intData(rng, n), b = intData(rng, s.cols);
            Bytes ab = i32Bytes(a), bb = i32Bytes(b), out(n * 4);
            ASSERT_EQ(contiguousSuffixBinaryI32Packed(op, out.data(), out.len, ab.data(), ab.len, bb.data(),
                                                      bb.len, n, s.cols),
                      kOk);
            for (size_t i = 0; i < n; ++i) ASSERT_EQ(i32At(out, i), iRef(op, a[i], b[i % s.cols])) << int(op);
        }
    }
}

TEST(ElementwiseSuffix, RowSplitAndLengthRefusals) {
    Bytes a = f32Bytes(std::vector<float>(12, 1.0f)), b = f32Bytes({1, 2, 3}), out(48);
    Bytes ai = i32Bytes(std::vector<int32_t>(12, 1)), bi = i32Bytes({1, 2, 3});
    auto add32 = contiguousSuffixBinaryF32Packed<Op::add>;
    auto add16 = contiguousSuffixBinaryF16Packed<Op::add>;
    // The element count must split into whole rows, and a column count of 0 is refused even when
    // there are no elements. Each short length misses by little: 44 bytes hold 11 of 12 floats, 47
    // and 11 lack one byte, and 5 bytes cannot hold three halves. Empty work with a valid column
    // count succeeds.
    struct Case { const char* what; ErrCode got; ErrCode want; } cases[] = {
        {"10 not a multiple of 3", add32(out.data(), 48, a.data(), 48, b.data(), 12, 10, 3), kInvalidArg},
        {"col_count 0", add32(out.data(), 48, a.data(), 48, b.data(), 12, 12, 0), kInvalidArg},
        {"col_count 0, nothing to do", add32(out.data(), 48, a.data(), 48, b.data(), 12, 0, 0), kInvalidArg},
        {"out short", add32(out.data(), 44, a.data(), 48, b.data(), 12, 12, 3), kInvalidArg},
        {"a short", add32(out.data(), 48, a.data(), 47, b.data(), 12, 12, 3), kInvalidArg},
        {"b short", add32(out.data(), 48, a.data(), 48, b.data(), 11, 12, 3), kInvalidArg},
        {"f16 b short", add16(out.data(), 48, a.data(), 48, b.data(), 5, 12, 3), kInvalidArg},
        {"i32 10 by 3", contiguousSuffixBinaryI32Packed(Op::add, out.data(), 48, ai.data(), 48, bi.data(), 12, 10, 3),
         kInvalidArg},
        {"i32 gate", contiguousSuffixBinaryI32Packed(Op::gate, out.data(), 48, ai.data(), 48, bi.data(), 12, 12, 3),
         kInvalidArg},
        {"empty with col_count 1", add32(out.data(), 0, a.data(), 0, b.data(), 4, 0, 1), kOk},
        {"i32 empty", contiguousSuffixBinaryI32Packed(Op::div, out.data(), 0, ai.data(), 0, bi.data(), 12, 0, 3), kOk},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
    // The two successful calls are included: with zero elements they too must leave the output
    // alone.
    for (size_t i = 0; i < 48; ++i) ASSERT_EQ(out.data()[i], 0xCD);
}

// ---- broadcast ---------------------------------------------------------------------

TEST(ElementwiseBroadcast, ElementIndexOfTheStatedCase) {
    View out = packed({2, 3}, 4);
    View b = packed({3}, 4);
    // Starts at a value no case expects, so a call that returned kOk without storing an index
    // would fail.
    uint64_t idx = 99;
    // Linear position 4 in a [2, 3] output is row 1, column 1. The rank-1 operand lines up with
    // the last axis, so only the column counts and the index is 1.
    ASSERT_EQ(broadcastElementIndex(out.layout(), b.layout(), 4, 0, 4, &idx), kOk);
    EXPECT_EQ(idx, 1u);
    for (uint64_t linear = 0; linear < 6; ++linear) {
        // Bit k of the mask marks output axis k as broadcast. Bit 1 drops the column, the only
        // coordinate this operand has, so every position maps to element 0.
        ASSERT_EQ(broadcastElementIndex(out.layout(), b.layout(), linear, 0b10, 4, &idx), kOk);
        EXPECT_EQ(idx, 0u) << linear;
    }
    // A column operand [2, 1] broadcast along axis 1.
    View col = packed({2, 1}, 4);
    // Position 5 is row 1, column 2. The column is masked out, leaving one step of the 4-byte row
    // stride, hence element 1.
    ASSERT_EQ(broadcastElementIndex(out.layout(), col.layout(), 5, 0b10, 4, &idx), kOk);
    EXPECT_EQ(idx, 1u);
}

TEST(ElementwiseBroadcast, ElementIndexRefusals) {
    View out = packed({2, 3}, 4);
    View b = packed({3}, 4);
    View rank3 = packed({1, 2, 3}, 4);
    View nine = packed({1, 1, 1, 1, 1, 1, 1, 1, 1}, 4);
    View zero = packed({2, 0}, 4);
    View neg = packed({3}, 4);
    // Tested at position 0, where the byte offset would still be 0, so the refusal must come from
    // the stride itself and not from a negative result.
    neg.strides[0] = -4;
    View odd = packed({3}, 4);
    // Position 1 lands on byte 6, which is no multiple of the 4-byte element size.
    odd.strides[0] = 6;
    View huge = packed({3}, 4);
    huge.strides[0] = INT64_MAX;
    // Five columns let the coordinate reach 3. With a stride of 2^63 - 1, twice the stride still
    // fits in 64 unsigned bits, but three times does not.
    View wide = packed({2, 5}, 4);
    // Position 8 is row 2, column 2: the row offset 2^64 - 8 plus 8 bytes for the column is
    // exactly 2^64, so each product fits and only the sum overflows.
    View big_out = packed({3, 3}, 4);
    View big_rows = packed({3, 3}, 4);
    big_rows.strides = {INT64_MAX - 3, 4};  // row 2 starts at 2^64 - 8
    tazu::Layout empty{nullptr, nullptr, 0};
    uint64_t idx;
    struct Case { const char* what; tazu::Layout o, p; uint64_t linear; } cases[] = {
        {"output rank 0", empty, b.layout(), 0},
        {"output rank 9", nine.layout(), b.layout(), 0},
        {"operand rank 0", out.layout(), empty, 0},
        {"operand rank above output", out.layout(), rank3.layout(), 0},
        {"zero output extent", zero.layout(), b.layout(), 0},
        {"negative stride", out.layout(), neg.layout(), 0},
        {"offset not a whole element", out.layout(), odd.layout(), 1},
        {"product overflow", wide.layout(), huge.layout(), 3},
        {"sum overflow", big_out.layout(), big_rows.layout(), 8},
    };
    for (const Case& c : cases)
        EXPECT_EQ(broadcastElementIndex(c.o, c.p, c.linear, 0, 4, &idx), kInvalidArg) << c.what;
    // One element before each overflow is still addressable.
    ASSERT_EQ(broadcastElementIndex(big_out.layout(), big_rows.layout(), 7, 0, 4, &idx), kOk);
    // Position 7 is row 2, column 1, at byte 2^64 - 4. Dividing by 4 gives 2^62 - 1, written here
    // as the row's first element plus one to avoid overflow in the test.
    EXPECT_EQ(idx, (UINT64_MAX - 7) / 4 + 1);
}

// out[i, j, k] = a[i, j, k] op b[j, k]-style tables across the three element types.
TEST(ElementwiseBroadcast, GenericLayoutsMatchIndexOracle) {
    Rng rng;
    // out [2, 3, 4]; a [2, 1, 4] broadcast on axis 1; b [4] (rank 1, trailing).
    View out = packed({2, 3, 4}, 4), a = packed({2, 1, 4}, 4), b = packed({4}, 4);
    // Strides are in bytes, so halves need views of their own with an element size of 2.
    View out16 = packed({2, 3, 4}, 2), a16 = packed({2, 1, 4}, 2), b16 = packed({4}, 2);
    std::vector<float> av = rng.vec(8, -4, 4), bv = rng.vec(4, 1, 3);
    // Drops the middle axis of the output position. Position 17 is (1, 1, 1): 17 / 12 gives block
    // 1, worth 4 elements, and 17 % 4 adds 1, so a is read at 5.
    auto aIndex = [](size_t linear) { return (linear / 12) * 4 + linear % 4; };
    for (Op op : kArith) {
        Bytes ab = f32Bytes(av), bb = f32Bytes(bv), ob(24 * 4);
        // The first mask belongs to a and marks axis 1. The mask for b is 0 because its missing
        // leading axes repeat through its lower rank alone.
        ASSERT_EQ(elemwiseBroadcastF32(op, mview(ob, out, DType::f32), cview(ab, a, DType::f32),
                                       cview(bb, b, DType::f32), 0b010, 0),
                  kOk);
        for (size_t i = 0; i < 24; ++i) ASSERT_EQ(bits(f32At(ob, i)), bits(fRef(op, av[aIndex(i)], bv[i % 4])));

        Bytes ah = f16Bytes(av), bh = f16Bytes(bv), oh(24 * 2);
        ASSERT_EQ(elemwiseBroadcastF16(op, mview(oh, out16, DType::f16), cview(ah, a16, DType::f16),
                                       cview(bh, b16, DType::f16), 0b010, 0),
                  kOk);
        for (size_t i = 0; i < 24; ++i)
            ASSERT_EQ(u16At(oh, i), f2h(fRef(op, h2f(u16At(ah, aIndex(i))), h2f(u16At(bh, i % 4)))));
    }
    std::vector<int32_t> ai = intData(rng, 8), bi = intData(rng, 4);
    for (Op op : kAllI32) {
        Bytes ab = i32Bytes(ai), bb = i32Bytes(bi), ob(24 * 4);
        ASSERT_EQ(elemwiseBroadcastI32(op, mview(ob, out, DType::i32), cview(ab, a, DType::i32),
                                       cview(bb, b, DType::i32), 0b010, 0),
                  kOk);
        for (size_t i = 0; i < 24; ++i) ASSERT_EQ(i32At(ob, i), iRef(op, ai[aIndex(i)], bi[i % 4])) << int(op);
    }
}

// A transposed operand read through its byte strides: out[i, j] = a[i, j] - at[j, i].
TEST(ElementwiseBroadcast, StridesAddressAnyLayout) {
    View out = packed({2, 3}, 4);
    View at = packed({2, 3}, 4);
    at.strides = {4, 8};  // element (i, j) at i + 2 j of a [3, 2] buffer
    // The buffer is laid out so that the strided walk reads 10, 20, 30, 40, 50, 60. Element (0, 1)
    // is at index 2 and holds 20; element (1, 0) is at index 1 and holds 40. Ignoring the strides
    // would give 40 for the second element.
    std::vector<float> a = {1, 2, 3, 4, 5, 6}, t = {10, 40, 20, 50, 30, 60};
    Bytes ab = f32Bytes(a), tb = f32Bytes(t), ob(24);
    ASSERT_EQ(elemwiseBroadcastF32(Op::sub, mview(ob, out, DType::f32), cview(ab, out, DType::f32),
                                   cview(tb, at, DType::f32), 0, 0),
              kOk);
    for (size_t i = 0; i < 6; ++i) EXPECT_EQ(f32At(ob, i), a[i] - 10.0f * float(i + 1));
}

TEST(ElementwiseBroadcast, FailuresStopAtTheOffendingElement) {
    View out = packed({2, 3}, 4), b = packed({3}, 4), rank3 = packed({1, 2, 3}, 4);
    Bytes a = f32Bytes({1, 2, 3, 4, 5, 6});
    Bytes b_short = f32Bytes({10, 20});  // element 2 is missing
    {
        Bytes ob(24);
        // Operand bounds are met during the walk, so this failure leaves partial output: 1 + 10
        // and 2 + 20 are stored, then column 2 of the first row has no operand. A caller cannot
        // assume an unchanged output after this error.
        EXPECT_EQ(elemwiseBroadcastF32(Op::add, mview(ob, out, DType::f32), cview(a, out, DType::f32),
                                       cview(b_short, b, DType::f32), 0, 0),
                  kInvalidArg);
        EXPECT_EQ(f32At(ob, 0), 11.0f);
        EXPECT_EQ(f32At(ob, 1), 22.0f);
        for (size_t i = 8; i < 24; ++i) EXPECT_EQ(ob.data()[i], 0xCD);
    }
    // These are refused before the first element, so unlike the short operand above they leave the
    // whole output untouched.
    struct Case { const char* what; Op op; const View* bview; } cases[] = {
        {"comparison on f32", Op::lt, &b},
        {"gate on f32", Op::gate, &b},
        {"operand rank above output", Op::add, &rank3},
    };
    // Six elements are enough for either operand view, which rules out a short buffer as the cause
    // of the refusals.
    Bytes bb = f32Bytes({1, 2, 3, 4, 5, 6});
    for (const Case& c : cases) {
        Bytes ob(24);
        EXPECT_EQ(elemwiseBroadcastF32(c.op, mview(ob, out, DType::f32), cview(a, out, DType::f32),
                                       cview(bb, *c.bview, DType::f32), 0, 0),
                  kInvalidArg)
            << c.what;
        for (size_t i = 0; i < 24; ++i) ASSERT_EQ(ob.data()[i], 0xCD) << c.what;
    }
    Bytes ai = i32Bytes({1, 2, 3, 4, 5, 6}), oi(24);
    EXPECT_EQ(elemwiseBroadcastI32(Op::gate, mview(oi, out, DType::i32), cview(ai, out, DType::i32),
                                   cview(ai, out, DType::i32), 0, 0),
              kInvalidArg);
    // An empty output succeeds at once, whatever the layouts say.
    Bytes none(0);
    tazu::BufferViewMut empty_out{none.data(), 0, tazu::Layout{nullptr, nullptr, 0}, DType::f32};
    // The null rank-0 output layout and the operand of higher rank would each be refused for a
    // nonempty output; the zero length has to be noticed first.
    EXPECT_EQ(elemwiseBroadcastF32(Op::add, empty_out, cview(a, out, DType::f32), cview(bb, rank3, DType::f32), 0, 0),
              kOk);
}

// ---- two-level runs, cached and streamed ------------------------------------------

// One element type of the two-level walk: its operations, kernel, operands
// (b's away from zero for the float divisions) and oracle.
struct TwoLevelType {
    const char* name;
    std::vector<Op> ops;
    // One pointer type serves both kernels, so the f32 and i32 versions must keep the same
    // signature.
    decltype(&twoLevelBinaryF32) run;
    Bytes a, b;
    // Takes element indices and returns raw bits, which lets one comparison loop serve both
    // element types.
    uint32_t (*want)(Op, const Bytes&, size_t, const Bytes&, size_t);
};

// Loads element i of a and element j of b, applies the oracle and returns the result's bits. T
// must be four bytes wide; memcpy avoids any alignment or aliasing assumption about the byte
// buffers.
template <class T, class Ref>
uint32_t bitsOf(Ref ref, Op op, const Bytes& a, size_t i, const Bytes& b, size_t j) {
    T x, y;
    std::memcpy(&x, a.data() + 4 * i, 4);
    std::memcpy(&y, b.data() + 4 * j, 4);
    const T r = ref(op, x, y);
    uint32_t bits;
    std::memcpy(&bits, &r, 4);
    return bits;
}

// Both store forms of one two-level case at every output offset 0 .. 34
// (also off the element grid, where streaming is not possible): the oracle's
// bits, and nothing written outside the output.
void expectTwoLevel(const TwoLevelType& ty, Op op, size_t outer, size_t inner, size_t ai, size_t bi) {
    // Steps between runs, in elements. With inner 7, run 2 of a moving operand starts at element
    // 14; a repeated a uses element 2 for that whole run, and a repeated b stays at element 0.
    const size_t ao = ai ? inner : 1, bo = bi ? inner : 0;
    std::vector<uint32_t> want(outer * inner);
    for (size_t o = 0; o < outer; ++o)
        for (size_t i = 0; i < inner; ++i) want[o * inner + i] = ty.want(op, ty.a, o * ao + i * ai, ty.b, o * bo + i * bi);
    // Goes 0, 4, ... 28 and then jumps by 6 to 34, the one offset that is not a multiple of 4.
    for (size_t offset = 0; offset <= 34; offset += offset == 28 ? 6 : 4)
        for (bool stream : {false, true}) {
            SCOPED_TRACE(testing::Message() << ty.name << " op " << int(op) << " " << outer << "x" << inner
                                            << " steps " << ai << bi << " offset " << offset << " stream " << stream);
            // The 64-byte alignment makes offset the real misalignment of the output. The largest
            // case writes 804 bytes, so even at offset 34 there are 30 guard bytes behind it.
            alignas(64) uint8_t buf[3 * 67 * 4 + 64];
            // Refilled for each store form, otherwise the cached pass's results could hide
            // elements the streamed pass failed to write.
            std::memset(buf, 0xCD, sizeof buf);
            ASSERT_EQ(ty.run(op, buf + offset, ty.a.data(), ao, ai, ty.b.data(), bo, bi, outer, inner, stream), kOk);
            for (size_t i = 0; i < want.size(); ++i) {
                uint32_t got;
                std::memcpy(&got, buf + offset + 4 * i, 4);
                ASSERT_EQ(got, want[i]) << i;
            }
            for (size_t i = offset + 4 * want.size(); i < sizeof buf; ++i) ASSERT_EQ(buf[i], 0xCD);
            for (size_t i = 0; i < offset; ++i) ASSERT_EQ(buf[i], 0xCD);
        }
}

// Every operand moving along the run or repeating (a repeated a moves one
// element per run, a column; a repeated b stays put): same shape, row,
// column, column op row and scalar forms, for f32 and every i32 operation.
TEST(ElementwiseTwoLevel, StreamedAndCachedStoresGiveTheSameBits) {
    Rng rng;
    std::vector<int32_t> ia = intData(rng, 3 * 67), ib = intData(rng, 3 * 67);
    std::reverse(ib.begin(), ib.end());  // the specials meet one another, not only themselves
    const TwoLevelType types[] = {
        {"f32", {std::begin(kArith), std::end(kArith)}, twoLevelBinaryF32, f32Bytes(rng.vec(3 * 67, -10, 10)),
         f32Bytes(rng.vec(3 * 67, 0.5f, 10)),
         [](Op op, const Bytes& a, size_t i, const Bytes& b, size_t j) { return bitsOf<float>(fRef, op, a, i, b, j); }},
        {"i32", {std::begin(kAllI32), std::end(kAllI32)}, twoLevelBinaryI32, i32Bytes(ia), i32Bytes(ib),
         [](Op op, const Bytes& a, size_t i, const Bytes& b, size_t j) { return bitsOf<int32_t>(iRef, op, a, i, b, j); }},
    };
    // Run lengths cover less than a vector, whole vectors only at 64, and leftovers at 9 and 67.
    // Three runs of odd length also shift the output alignment from one run to the next.
    for (const TwoLevelType& ty : types)
        for (Op op : ty.ops)
            for (size_t outer : {size_t(1), size_t(3)})
                for (size_t inner : {size_t(1), size_t(7), size_t(9), size_t(64), size_t(67)})
                    for (size_t ai : {0, 1})
                        for (size_t bi : {0, 1}) expectTwoLevel(ty, op, outer, inner, ai, bi);
}

}  // namespace
