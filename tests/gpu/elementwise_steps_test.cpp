// Element-wise binary, unary and cast steps on a real device against the CPU
// executors on the same program. Tolerances: 1e-5 relative for f32
// arithmetic and activations (the fast exp may round its last bits
// differently), one half-float step for f16 results, exact for i32 and for
// casts away from ties.
#include "cpu_reference.h"

using namespace tazu;
using namespace tazu::test;

namespace {

using Op = ElemwiseBinaryOp;
using Kind = ElementwiseBroadcastKind;

// A half float has 10 fraction bits, so neighbouring normal values differ by at most 2^-10 of
// their size, about 0.00098; 1e-3 therefore admits one step.
constexpr double kF32Rel = 1e-5, kF16Rel = 1e-3;

// Deterministic values in [lo, hi).
std::vector<float> values(size_t n, float lo, float hi, uint32_t seed) {
    std::vector<float> v(n);
    // Unsigned arithmetic wraps modulo 2^32 here and in the loop, so a seed yields the same
    // sequence on any platform.
    uint32_t s = seed * 2654435761u + 1;
    for (float& x : v) {
        s = s * 1664525u + 1013904223u;
        // The shift keeps the top 24 bits, which a float holds exactly; dividing by 2^24 then
        // gives a fraction from 0 up to but not including 1.
        x = lo + (hi - lo) * float(s >> 8) / float(1u << 24);
    }
    return v;
}

std::vector<int32_t> ints(size_t n, int32_t lo, int32_t hi, uint32_t seed) {
    std::vector<int32_t> v;
    // Floor rather than a plain cast, which would truncate toward zero, make 0 twice as likely and
    // almost never give lo. A range of -9 to 9 thus yields -9 to 8.
    for (float f : values(n, float(lo), float(hi), seed)) v.push_back(int32_t(std::floor(f)));
    return v;
}

TensorSpec f32Spec(Shape shape, Shape tile, float lo, float hi, uint32_t seed) {
    return {DType::f32, shape, tile, bytesOf(values(elemCount(shape), lo, hi, seed))};
}

// One program of a single binary step. The fields act and b serve the gate cases together; other
// operators leave act at its zero value. A rel of 0 asks for exact equality.
struct BinaryCase {
    const char* name;
    Op op;
    UnaryOp act;
    ElementwiseBroadcastPlan plan;
    TensorSpec a, b;
    DType out_dtype;
    Shape out, out_tile;
    double rel;
};

// Relies on the id order the callers set up: the inputs a and b first, then the output.
Step binaryStep(const BinaryCase& c, const std::vector<uint32_t>& ids) {
    return StepElemwiseBinaryTiled{.out = ids[2], .a = ids[0], .b = ids[1], .op = c.op, .act = c.act,
                                   .broadcast = c.plan};
}

// Bit i of a mask marks output axis i, counted from the outermost, as one along which that operand
// is repeated. Masks of 0 mean neither side is repeated.
ElementwiseBroadcastPlan plan(Kind k, uint8_t rank, uint8_t a_mask = 0, uint8_t b_mask = 0) {
    return {k, rank, a_mask, b_mask};
}

}  // namespace

class ElementwiseSteps : public CpuReferenceTest {
protected:
    // The output is declared with a type, shape and tile but no bytes, since the step fills it.
    // The order {a, b} followed by the output is what binaryStep indexes by.
    Outcome run(const BinaryCase& c) {
        return matchCpu({c.a, c.b}, {{c.out_dtype, c.out, c.out_tile, {}}},
                        [&c](auto& ids) { return binaryStep(c, ids); }, c.rel);
    }
};

// Every operator and path (plain, suffix, generic broadcast of either side)
// over odd tile edges, for f32, f16 and i32.
TEST_F(ElementwiseSteps, BinaryMatchesTheCpu) {
    const DType f32 = DType::f32, f16 = DType::f16, i32 = DType::i32;
    // Neither 2 into 5 nor 4 into 7 divides evenly: the grid is 3 by 2 tiles, the last row of
    // tiles 1 high and the last column 3 wide.
    const Shape s{5, 7}, t{2, 4};
    // The second float operand starts at 0.5, which keeps division away from zero and its
    // quotients bounded.
    const TensorSpec a = f32Spec(s, t, -3, 3, 1), b = f32Spec(s, t, 0.5f, 4, 2);
    const TensorSpec ah{f16, s, t, halves(values(35, -3, 3, 3))}, bh{f16, s, t, halves(values(35, 0.5f, 4, 4))};
    // The divisor range of -3 to 3 takes in zero and negative values, which the integer division
    // case is there to meet.
    const TensorSpec ai{i32, s, t, bytesOf(ints(35, -9, 9, 5))}, bi{i32, s, t, bytesOf(ints(35, -3, 4, 6))};
    // b is one row repeated down the output (suffix) or one value (scalar);
    // a is tiled like the output, by whole rows.
    const Shape rt{2, 7};
    TensorSpec ar = a, ahr = ah, air = ai;
    // Only the tile shape changes; the copies keep the same element data. Full-width tiles let the
    // 7-element row line up with each tile row.
    ar.tile = ahr.tile = air.tile = rt;
    const TensorSpec row = f32Spec({7}, {7}, 0.5f, 2, 7), one = f32Spec({1}, {1}, 1.5f, 2, 8);
    const TensorSpec rowh{f16, {7}, {7}, halves(values(7, 0.5f, 2, 9))};
    const TensorSpec rowi{i32, {7}, {7}, bytesOf(ints(7, 1, 5, 10))};
    // [4,1,5] with [3,1] into [4,3,5]: each side broadcast on other axes.
    const TensorSpec ga = f32Spec({4, 1, 5}, {2, 1, 3}, -2, 2, 11), gb = f32Spec({3, 1}, {2, 1}, -2, 2, 12);
    const TensorSpec gai{i32, {4, 1, 5}, {2, 1, 3}, bytesOf(ints(20, -3, 3, 13))};
    const TensorSpec gbi{i32, {3, 1}, {2, 1}, bytesOf(ints(3, -3, 3, 14))};
    // The masks follow from the shapes. A row of 7 under [5,7] repeats along axis 0, giving 1; a
    // single value repeats along both axes, giving 3. In the generic plan a repeats along axis 1,
    // giving 2, and b along axes 0 and 2, giving 1 + 4 = 5.
    const ElementwiseBroadcastPlan same = plan(Kind::identical, 2), suffix_b = plan(Kind::contiguous_suffix_b, 2, 0, 1),
                                   scalar_b = plan(Kind::scalar_b, 2, 0, 3), suffix_a = plan(Kind::contiguous_suffix_a, 2, 1, 0),
                                   generic = plan(Kind::generic, 3, 2, 5);
    const Shape g{4, 3, 5}, gt{2, 2, 3};
    // The broadcasts use sub and div as well as add and mul, because operands taken in the wrong
    // order would go unnoticed in a commutative operator.
    std::vector<BinaryCase> cases = {
        {"f32 add", Op::add, {}, same, a, b, f32, s, t, kF32Rel},
        {"f32 sub", Op::sub, {}, same, a, b, f32, s, t, kF32Rel},
        {"f32 mul", Op::mul, {}, same, a, b, f32, s, t, kF32Rel},
        {"f32 div", Op::div, {}, same, a, b, f32, s, t, kF32Rel},
        {"f32 suffix div", Op::div, {}, suffix_b, ar, row, f32, s, rt, kF32Rel},
        {"f32 scalar mul", Op::mul, {}, scalar_b, ar, one, f32, s, rt, kF32Rel},
        {"f32 suffix of a takes the broadcast kernel", Op::sub, {}, suffix_a, row, ar, f32, s, rt, kF32Rel},
        {"f32 generic add", Op::add, {}, generic, ga, gb, f32, g, gt, kF32Rel},
        {"f16 add", Op::add, {}, same, ah, bh, f16, s, t, kF16Rel},
        {"f16 div", Op::div, {}, same, ah, bh, f16, s, t, kF16Rel},
        {"f16 suffix mul", Op::mul, {}, suffix_b, ahr, rowh, f16, s, rt, kF16Rel},
        {"i32 add", Op::add, {}, same, ai, bi, i32, s, t, 0},
        {"i32 div by zero and negatives", Op::div, {}, same, ai, bi, i32, s, t, 0},
        {"i32 suffix sub", Op::sub, {}, suffix_b, air, rowi, i32, s, rt, 0},
        {"i32 generic mul", Op::mul, {}, generic, gai, gbi, i32, g, gt, 0},
    };
    // Comparisons run on i32 only, since a float output is refused. The small value ranges make
    // equal pairs likely, so eq, le and ge can differ from ne, lt and gt.
    for (Op cmp : {Op::eq, Op::ne, Op::lt, Op::gt, Op::le, Op::ge}) {
        cases.push_back({"i32 comparison", cmp, {}, same, ai, bi, i32, s, t, 0});
        cases.push_back({"i32 broadcast comparison", cmp, {}, generic, gai, gbi, i32, g, gt, 0});
    }
    // Strictly positive input for sqrt and log, which would give NaN below zero and, for log,
    // minus infinity at zero.
    const TensorSpec pos = f32Spec(s, t, 0.05f, 3, 15);
    for (UnaryOp act : {UnaryOp::relu, UnaryOp::gelu, UnaryOp::silu, UnaryOp::sigmoid, UnaryOp::tanh, UnaryOp::sqrt,
                        UnaryOp::log}) {
        const bool positive = act == UnaryOp::sqrt || act == UnaryOp::log;
        cases.push_back({"gate", Op::gate, act, same, positive ? pos : a, b, f32, s, t, kF32Rel});
    }
    for (const BinaryCase& c : cases) {
        // Several cases share one name, such as "gate" for seven activations, so the operator and
        // activation numbers are needed to tell which one failed.
        SCOPED_TRACE(std::string(c.name) + " op " + std::to_string(int(c.op)) + " act " + std::to_string(int(c.act)));
        EXPECT_EQ(run(c).error, Error{});
    }
}

// Known answers: i32 division truncates toward zero and gives 0 for a zero
// divisor; comparisons write 1 or 0.
TEST_F(ElementwiseSteps, I32DivisionAndComparisonValues) {
    const TensorSpec a{DType::i32, {4}, {4}, bytesOf(std::vector<int32_t>{-7, 7, 5, 3})};
    const TensorSpec b{DType::i32, {4}, {4}, bytesOf(std::vector<int32_t>{2, 0, 5, 4})};
    const TensorSpec out{DType::i32, {4}, {4}, {}};
    // Worked by element: -7 / 2 is -3, where rounding down would give -4; 7 / 0 is 0; 5 / 5 is 1;
    // 3 / 4 is 0. For lt, 5 < 5 is false, so only the first and last pairs give 1.
    for (auto [op, want] : {std::pair{Op::div, std::vector<int32_t>{-3, 0, 1, 0}},
                            std::pair{Op::lt, std::vector<int32_t>{1, 0, 0, 1}}}) {
        const BinaryCase c{"", op, {}, plan(Kind::identical, 1), a, b, DType::i32, {4}, {4}, 0};
        // Runs the device alone and compares with literal answers, so an error shared by both
        // executors would still show.
        const Outcome o = runOn(true, {a, b}, {out}, [&c](auto& ids) { return binaryStep(c, ids); });
        ASSERT_EQ(o.error, Error{});
        EXPECT_EQ(o.outs[0], bytesOf(want));
    }
}

// The refusals: gates beyond f32 and identical operands, comparisons into
// floats, operands of another type than the output, and a suffix operand
// whose length does not divide the tile.
TEST_F(ElementwiseSteps, UnsupportedFormsAreRefusedOnTheDevice) {
    const DType f32 = DType::f32, f16 = DType::f16;
    // The tile equals the whole shape, so uneven tile edges play no part in a refusal.
    const Shape s{2, 6};
    const TensorSpec a = f32Spec(s, s, -1, 1, 1), b = f32Spec(s, s, 1, 2, 2);
    const TensorSpec ah{f16, s, s, halves(values(12, -1, 1, 3))};
    // The output tile is 6 wide and 5 does not divide it, so the row cannot repeat a whole number
    // of times.
    const TensorSpec row5 = f32Spec({5}, {5}, 1, 2, 4);
    // Apart from the suffix case, operands and output have equal shapes. The broadcasting gate
    // differs from an accepted one by its plan kind alone, its masks being 0.
    const BinaryCase cases[] = {
        {"gate into f16", Op::gate, UnaryOp::relu, plan(Kind::identical, 2), ah, ah, f16, s, s, 0},
        {"gate with broadcasting", Op::gate, UnaryOp::relu, plan(Kind::generic, 2), a, b, f32, s, s, 0},
        {"comparison into f32", Op::eq, {}, plan(Kind::identical, 2), a, b, f32, s, s, 0},
        {"f16 operand into f32", Op::add, {}, plan(Kind::identical, 2), ah, b, f32, s, s, 0},
        {"f32 operand into f16", Op::add, {}, plan(Kind::identical, 2), ah, a, f16, s, s, 0},
        {"suffix not dividing the tile", Op::add, {}, plan(Kind::contiguous_suffix_b, 2, 0, 1), a, row5, f32, s, s, 0},
    };
    for (const BinaryCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome o = runOn(true, {c.a, c.b}, {{c.out_dtype, c.out, c.out_tile, {}}},
                                [&c](auto& ids) { return binaryStep(c, ids); });
        EXPECT_EQ(o.error, Error::Unsupported) << errorName(o.error);
    }
}

// Past 32,768 workgroups of 64 the kernels loop with the grid stride: every
// element of a 2.2-million-element broadcast tile is written.
TEST_F(ElementwiseSteps, GridStrideCoversALargeTile) {
    // 32,768 * 64 is 2,097,152 elements, and 1100 * 2000 is 2,200,000, so 102,848 lie past that
    // bound. Using the shape as the tile keeps them in a single tile; smaller tiles would never
    // reach the stride.
    const Shape s{1100, 2000};
    const TensorSpec a{DType::i32, s, s, bytesOf(ints(1100 * 2000, -50, 50, 1))};
    const TensorSpec b{DType::i32, {2000}, {2000}, bytesOf(ints(2000, -50, 50, 2))};
    // A repeated row could also be planned as a suffix; the generic kind is chosen so that the
    // broadcast kernel runs. The exact i32 comparison exposes skipped elements.
    const BinaryCase c{"", Op::add, {}, plan(Kind::generic, 2, 0, 1), a, b, DType::i32, s, s, 0};
    EXPECT_EQ(run(c).error, Error{});
}

TEST_F(ElementwiseSteps, UnaryMatchesTheCpu) {
    const Shape s{5, 7}, t{2, 4};
    for (DType dt : {DType::f32, DType::f16})
        for (UnaryOp op : {UnaryOp::relu, UnaryOp::gelu, UnaryOp::silu, UnaryOp::sigmoid, UnaryOp::tanh,
                           UnaryOp::sqrt, UnaryOp::log}) {
            SCOPED_TRACE(std::to_string(int(op)) + (dt == DType::f16 ? " f16" : " f32"));
            const bool positive = op == UnaryOp::sqrt || op == UnaryOp::log;
            // The seed depends on the operator but not the type, so the f32 and f16 runs of one
            // operator start from the same values. Sqrt and log again need positive input.
            const std::vector<float> v = values(35, positive ? 0.05f : -6, 6, uint32_t(op) + 1);
            const TensorSpec in{dt, s, t, dt == DType::f16 ? halves(v) : bytesOf(v)};
            const Outcome o = matchCpu({in}, {{dt, s, t, {}}},
                                       [op](auto& ids) { return StepUnaryTiled{.out = ids[1], .a = ids[0], .op = op}; },
                                       dt == DType::f16 ? kF16Rel : kF32Rel);
            EXPECT_EQ(o.error, Error{});
        }
    const TensorSpec in = f32Spec(s, t, -1, 1, 1);
    const Outcome o = runOn(true, {in}, {{DType::f16, s, t, {}}},
                            [](auto& ids) { return StepUnaryTiled{.out = ids[1], .a = ids[0], .op = UnaryOp::relu}; });
    EXPECT_EQ(o.error, Error::Unsupported) << "an input of another type than the output";
}

TEST_F(ElementwiseSteps, CastsMatchTheCpu) {
    const Shape s{5, 7}, t{2, 4};
    // Stays within 100 of zero, well inside the half-float range, so the casts to f16 do not
    // overflow.
    const std::vector<float> v = values(35, -100, 100, 1);
    // A separate copy, so that the planted halves reach only the cast to i32.
    std::vector<float> ties = v;
    // Halves round away from zero; just below a half rounds toward zero.
    const float special[] = {2.5f, -2.5f, 0.5f, -0.5f, 1.5f, 0.49999997f, -0.49999997f};
    // Seven values at a stride of 5 end at index 30 of 35. In rows of 7 they fall in seven
    // different columns, and so in both full and partial tiles.
    for (size_t i = 0; i < std::size(special); ++i) ties[i * 5] = special[i];
    struct CastCase {
        DType from, to;
        std::vector<uint8_t> bytes;
    };
    // The integers going to f32 are multiples of 128 no larger than 2^30 in magnitude, so they fit
    // a float's 24 significant bits and convert without rounding.
    const CastCase cases[] = {
        {DType::f32, DType::f16, bytesOf(v)},
        {DType::f16, DType::f32, halves(v)},
        {DType::f32, DType::i32, bytesOf(ties)},
        {DType::i32, DType::f32, bytesOf(ints(35, -1 << 30, 1 << 30, 2))},
    };
    for (const CastCase& c : cases) {
        SCOPED_TRACE(std::to_string(int(c.from)) + " to " + std::to_string(int(c.to)));
        const Outcome o = matchCpu({{c.from, s, t, c.bytes}}, {{c.to, s, t, {}}},
                                   [&c](auto& ids) { return StepCastTiled{.out = ids[1], .x = ids[0], .to_dtype = c.to}; },
                                   0);
        EXPECT_EQ(o.error, Error{});
    }
    // A cast to the type the input already has is refused, so a program must not contain one as a
    // plain copy.
    const Outcome same = runOn(true, {{DType::f32, s, t, bytesOf(v)}}, {{DType::f32, s, t, {}}}, [](auto& ids) {
        return StepCastTiled{.out = ids[1], .x = ids[0], .to_dtype = DType::f32};
    });
    EXPECT_EQ(same.error, Error::Unsupported);
}
