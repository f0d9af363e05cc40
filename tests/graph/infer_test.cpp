/*
 * Checks how shapes, element types and dimension symbols are inferred for graph nodes, and which
 * error comes back when they cannot be. The table tests pass rows of input types and shapes, a
 * lambda that adds one node, and an expected result to runCases. The other tests add nodes
 * themselves, call inferNode, setInferred or infer, and read the outcome from g.values. Adding a
 * node and inferring it are separate steps there: an output has no dtype until inference succeeds.
 * Results stored by one call are compared with, not replaced by, those of a later call, so several
 * tests run inference twice on the same graph.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/allocator.h"
#include "graph/graph.h"
#include "graph/infer.h"
#include "graph_fixture.h"
#include "support/failing_allocator.h"

using namespace tazu;
using namespace tazu::test;

namespace {

constexpr DType F32 = DType::f32, F16 = DType::f16, I32 = DType::i32, I8 = DType::i8, Q8 = DType::q8_0,
                Q4 = DType::q4_0;
using Ids = std::vector<uint32_t>;
using E = Error;

// A value with neither shape nor dtype, as a produced value before inference.
uint32_t untyped(Graph& g) { return *g.addValue(); }

// Adds a node straight from an Op and an input list, bypassing the typed add methods. Rows use it
// to form nodes such as a LayerNorm with no normalized_shape set or a TopK with a single output.
Result<uint32_t> addOp(Graph& g, const Op& op, std::vector<uint32_t> ins) { return g.addNodeInternal(op, ins); }

// ---------------------------------------------------------------------------
// Per-family tables: accepted and refused shapes and element types.

TEST(InferTable, MatrixProducts) {
    // A is [..., M, K] and B is [..., K, N]; the leading batch axes broadcast. With {3, 1, 4, 8}
    // and {5, 8, 16}, K is 8 on both sides, batches {3, 1} and {5} give {3, 5}, and the result is
    // {3, 5, 4, 16}.
    auto mm = [](Graph& g, const Ids& v) { return g.addMatMul(v[0], v[1], 1.0f, 0.0f); };
    // Here B is given as [N, K] and must have rank 2, so the last extents of A and B have to
    // agree: {2, 4, 8} with {16, 8} gives {2, 4, 16}.
    auto nt = [](Graph& g, const Ids& v) { return g.addMatMulNT(v[0], v[1], 1.0f, 0.0f); };
    // Some rows carry two faults to pin the order of checks. "shape before dtype" has K of 8
    // against 9 as well as f32 against f16, and must report the shape. A q8_0 weight can also be
    // refused with matching K: 48 on both sides fails because it is not a multiple of 32.
    runCases({
        {"2d", {{F32, {4, 8}}, {F32, {8, 16}}}, mm, gives(F32, {4, 16})},
        {"batch broadcast", {{F32, {3, 1, 4, 8}}, {F32, {5, 8, 16}}}, mm, gives(F32, {3, 5, 4, 16})},
        {"B batch 1", {{F32, {3, 4, 8}}, {F32, {1, 8, 16}}}, mm, gives(F32, {3, 4, 16})},
        {"q8_0 weight", {{F32, {4, 32}}, {Q8, {32, 16}}}, mm, gives(F32, {4, 16})},
        {"q4_0 weight", {{F32, {4, 32}}, {Q4, {32, 16}}}, mm, gives(F32, {4, 16})},
        {"f16 untyped output", {{F16, {4, 8}}, {F16, {8, 16}}}, mm, gives(F16, {4, 16})},
        {"f32 by f16", {{F32, {4, 8}}, {F16, {8, 16}}}, mm, refuses(E::DTypeMismatch)},
        {"f16 by q8_0", {{F16, {4, 32}}, {Q8, {32, 16}}}, mm, refuses(E::DTypeMismatch)},
        {"i32", {{I32, {4, 8}}, {I32, {8, 16}}}, mm, refuses(E::Unsupported)},
        {"i8 weight", {{F32, {4, 8}}, {I8, {8, 16}}}, mm, refuses(E::Unsupported)},
        {"A rank below B", {{F32, {4, 8}}, {F32, {2, 8, 16}}}, mm, refuses(E::RankMismatch)},
        {"rank 1", {{F32, {8}}, {F32, {8, 4}}}, mm, refuses(E::InvalidGraph)},
        {"K differs", {{F32, {4, 8}}, {F32, {9, 16}}}, mm, refuses(E::ShapeMismatch)},
        {"batch differs", {{F32, {2, 4, 8}}, {F32, {3, 8, 16}}}, mm, refuses(E::ShapeMismatch)},
        {"shape before dtype", {{F32, {4, 8}}, {F16, {9, 16}}}, mm, refuses(E::ShapeMismatch)},
        {"untyped B", {{F32, {4, 8}}},
         [](Graph& g, const Ids& v) { return g.addMatMul(v[0], untyped(g), 1, 0); }, refuses(E::InvalidGraph)},
        {"B id out of range", {{F32, {4, 8}}},
         [](Graph& g, const Ids& v) { return g.addMatMul(v[0], 1000, 1, 0); }, refuses(E::InvalidGraph)},

        {"nt", {{F32, {2, 4, 8}}, {F32, {16, 8}}}, nt, gives(F32, {2, 4, 16})},
        {"nt q8_0", {{F32, {4, 64}}, {Q8, {16, 64}}}, nt, gives(F32, {4, 16})},
        {"nt q8_0 K not 32-aligned", {{F32, {4, 48}}, {Q8, {16, 48}}}, nt, refuses(E::Unsupported)},
        {"nt A f16", {{F16, {4, 8}}, {F32, {16, 8}}}, nt, refuses(E::Unsupported)},
        {"nt B q4_0", {{F32, {4, 32}}, {Q4, {16, 32}}}, nt, refuses(E::Unsupported)},
        {"nt B rank 3", {{F32, {4, 8}}, {F32, {1, 16, 8}}}, nt, refuses(E::InvalidGraph)},
        {"nt K differs", {{F32, {4, 8}}, {F32, {16, 9}}}, nt, refuses(E::ShapeMismatch)},
        {"nt alpha not finite", {{F32, {4, 8}}, {F32, {16, 8}}},
         [](Graph& g, const Ids& v) { return g.addMatMulNT(v[0], v[1], NAN, 0); }, refuses(E::InvalidGraph)},
        {"nt beta infinite", {{F32, {4, 8}}, {F32, {16, 8}}},
         [](Graph& g, const Ids& v) { return g.addMatMulNT(v[0], v[1], 1, INFINITY); }, refuses(E::InvalidGraph)},
    });
}

TEST(InferTable, ElementWise) {
    // Builds the row's lambda for a given operator. The operator is captured by value because the
    // lambda runs after bin has returned.
    auto bin = [](ElemwiseBinaryOp op) {
        return [op](Graph& g, const Ids& v) { return g.addElemwiseBinary(op, v[0], v[1]); };
    };
    // add works on floats and on i32, while the comparison lt refuses f32 and gives i32 for i32
    // operands.
    auto add = bin(ElemwiseBinaryOp::add), lt = bin(ElemwiseBinaryOp::lt);
    // Axes are aligned from the last one. For {4, 1, 8} and {3, 1}: 8 against 1 gives 8, 1 against
    // 3 gives 3, and 4 against a missing axis gives 4, hence {4, 3, 8}. In contrast to the matrix
    // products, a row with both faults must report the element type before the shape.
    runCases({
        {"broadcast", {{F32, {4, 1, 8}}, {F32, {3, 1}}}, add, gives(F32, {4, 3, 8})},
        {"broadcast right", {{F16, {3}}, {F16, {2, 3}}}, bin(ElemwiseBinaryOp::mul), gives(F16, {2, 3})},
        {"incompatible", {{F32, {4, 2}}, {F32, {3}}}, add, refuses(E::ShapeMismatch)},
        {"add i32", {{I32, {2}}, {I32, {2}}}, add, gives(I32, {2})},
        {"lt f32", {{F32, {2}}, {F32, {2}}}, lt, refuses(E::Unsupported)},
        {"lt i32", {{I32, {2, 2}}, {I32, {2}}}, lt, gives(I32, {2, 2})},
        {"ge i32", {{I32, {2}}, {I32, {2}}}, bin(ElemwiseBinaryOp::ge), gives(I32, {2})},
        {"mixed types", {{F32, {2}}, {F16, {2}}}, add, refuses(E::DTypeMismatch)},
        {"i8", {{I8, {2}}, {I8, {2}}}, add, refuses(E::Unsupported)},
        {"q8_0", {{Q8, {32}}, {Q8, {32}}}, add, refuses(E::Unsupported)},
        {"gate is compiler-only", {{F32, {2}}, {F32, {2}}}, bin(ElemwiseBinaryOp::gate), refuses(E::Unsupported)},
        {"dtype before shape", {{F32, {4, 2}}, {F16, {3}}}, add, refuses(E::DTypeMismatch)},
        {"untyped", {{F32, {2}}}, [](Graph& g, const Ids& v) { return g.addElemwiseBinary(ElemwiseBinaryOp::add, v[0], untyped(g)); },
         refuses(E::InvalidGraph)},
    });
}

TEST(InferTable, RowWise) {
    auto unary = [](Graph& g, const Ids& v) { return g.addUnary(UnaryOp::gelu, v[0]); };
    // The axis may be negative and then counts from the end. For the rank 2 inputs below the valid
    // range is -2 to 1, so the refused values 2 and -3 lie just outside it.
    auto softmax = [](int32_t axis) {
        return [axis](Graph& g, const Ids& v) { return g.addSoftmax(v[0], axis); };
    };
    // v holds x, gamma and beta in that order. ns must equal the trailing extents of x as well as
    // the full shapes of gamma and beta; the vector is captured by value so that it outlives the
    // call to ln.
    auto ln = [](std::vector<uint64_t> ns) {
        return [ns](Graph& g, const Ids& v) { return g.addLayerNorm(v[0], v[1], v[2], ns, 1e-5f); };
    };
    auto rms = [](std::vector<uint64_t> ns) {
        return [ns](Graph& g, const Ids& v) { return g.addRMSNorm(v[0], v[1], v[2], ns, 1e-6f); };
    };
    // The refused normalization rows vary one operand from a valid layout. Gamma of {1, 8} holds
    // the right number of elements for {8} yet is refused, so the shapes must be equal and not
    // merely broadcastable. When x has a lower rank than normalized_shape, the error is
    // RankMismatch instead of ShapeMismatch.
    runCases({
        {"unary f32", {{F32, {2, 3}}}, unary, gives(F32, {2, 3})},
        {"unary f16", {{F16, {7}}}, unary, gives(F16, {7})},
        {"unary i32", {{I32, {7}}}, unary, refuses(E::Unsupported)},
        {"softmax last", {{F32, {2, 3}}}, softmax(-1), gives(F32, {2, 3})},
        {"softmax axis past rank", {{F32, {2, 3}}}, softmax(2), refuses(E::InvalidGraph)},
        {"softmax axis before start", {{F32, {2, 3}}}, softmax(-3), refuses(E::InvalidGraph)},
        {"softmax i32", {{I32, {2, 3}}}, softmax(0), refuses(E::Unsupported)},

        {"layernorm", {{F32, {2, 3, 8}}, {F32, {8}}, {F32, {8}}}, ln({8}), gives(F32, {2, 3, 8})},
        {"layernorm two axes", {{F16, {2, 3, 8}}, {F16, {3, 8}}, {F16, {3, 8}}}, ln({3, 8}), gives(F16, {2, 3, 8})},
        {"rmsnorm", {{F32, {5, 4}}, {F32, {4}}, {F32, {4}}}, rms({4}), gives(F32, {5, 4})},
        {"gamma type", {{F32, {2, 8}}, {F16, {8}}, {F32, {8}}}, ln({8}), refuses(E::DTypeMismatch)},
        {"i32", {{I32, {2, 8}}, {I32, {8}}, {I32, {8}}}, ln({8}), refuses(E::Unsupported)},
        {"gamma rank", {{F32, {2, 8}}, {F32, {1, 8}}, {F32, {8}}}, ln({8}), refuses(E::ShapeMismatch)},
        {"x rank below", {{F32, {8}}, {F32, {2, 8}}, {F32, {2, 8}}}, rms({2, 8}), refuses(E::RankMismatch)},
        {"normalized_shape differs", {{F32, {2, 8}}, {F32, {8}}, {F32, {8}}}, ln({4}), refuses(E::ShapeMismatch)},
        {"beta extent", {{F32, {2, 8}}, {F32, {8}}, {F32, {4}}}, ln({8}), refuses(E::ShapeMismatch)},
        {"empty normalized_shape", {{F32, {2, 8}}, {F32, {8}}, {F32, {8}}},
         [](Graph& g, const Ids& v) { return addOp(g, Op::make(OpTag::LayerNorm), v); }, refuses(E::InvalidGraph)},
    });
}

TEST(InferTable, ReductionsAndIndices) {
    // Reducing over everything gives shape {1}, not rank 0. The element count still has to fit in
    // 64 bits: 2^40 times 2^40 is 2^80, so that row is refused.
    auto reduceAll = [](ReduceOp op) { return [op](Graph& g, const Ids& v) { return g.addReduce(op, v[0]); }; };
    // The reduced axis is removed from the shape, so {2, 3, 4} over axis 1 gives {2, 4}. If it was
    // the only axis, the result is {1}, which keeps the rank at one or more.
    auto reduceAxis = [](int32_t axis, ReduceOp op = ReduceOp::sum) {
        return [axis, op](Graph& g, const Ids& v) { return g.addReduceAxis(op, v[0], axis); };
    };
    // The result holds i32 indices whatever float type goes in, and the searched axis is removed:
    // {3, 5} over axis 0 gives {5}. An axis of extent 0 is refused because it has no largest
    // element.
    auto argmax = [](int32_t axis) { return [axis](Graph& g, const Ids& v) { return g.addArgMax(v[0], axis); }; };
    // addTopK returns two output ids, the values first and the i32 indices second. The lambda
    // passes on the first so that a row can check it like any single output, and rewraps the error
    // because the two result types differ.
    auto topk = [](uint64_t k, int32_t axis) {
        return [k, axis](Graph& g, const Ids& v) -> Result<uint32_t> {
            auto r = g.addTopK(v[0], k, axis, true);
            if (!r) return fail(r.error());
            return (*r)[0];
        };
    };
    // dim reads an extent and not the data, so it takes a q8_0 input too and gives an i32 of shape
    // {1}.
    auto dim = [](int32_t axis) { return [axis](Graph& g, const Ids& v) { return g.addDim(v[0], axis); }; };
    // iota keeps the full shape of its input but gives i32, whatever the input's element type.
    auto iota = [](int32_t axis) { return [axis](Graph& g, const Ids& v) { return g.addIota(v[0], axis); }; };
    // Boundary rows sit on both sides of a limit: k equal to the extent is accepted (3 of 3),
    // while k above it (6 of 5) is refused. An i32 or i8 sum keeps its type, but a mean of i32 is
    // unsupported.
    runCases({
        {"sum all", {{F32, {2, 3}}}, reduceAll(ReduceOp::sum), gives(F32, {1})},
        {"mean all f16", {{F16, {2, 3}}}, reduceAll(ReduceOp::mean), gives(F16, {1})},
        {"sum all count overflows", {{F32, {1ull << 40, 1ull << 40}}}, reduceAll(ReduceOp::sum),
         refuses(E::InvalidGraph)},
        {"sum axis", {{F32, {2, 3, 4}}}, reduceAxis(1), gives(F32, {2, 4})},
        {"sum only axis", {{F32, {6}}}, reduceAxis(-1), gives(F32, {1})},
        {"sum i32", {{I32, {2, 3}}}, reduceAxis(0), gives(I32, {3})},
        {"sum i8", {{I8, {2, 3}}}, reduceAxis(0), gives(I8, {3})},
        {"mean i32", {{I32, {2, 3}}}, reduceAxis(0, ReduceOp::mean), refuses(E::Unsupported)},
        {"q8_0", {{Q8, {2, 32}}}, reduceAxis(0), refuses(E::Unsupported)},
        {"axis past rank", {{F32, {2, 3}}}, reduceAxis(2), refuses(E::InvalidGraph)},

        {"argmax", {{F32, {3, 5}}}, argmax(0), gives(I32, {5})},
        {"argmax only axis", {{F16, {5}}}, argmax(0), gives(I32, {1})},
        {"argmax i32", {{I32, {5}}}, argmax(0), refuses(E::Unsupported)},
        {"argmax empty axis", {{F32, {3, 0}}}, argmax(1), refuses(E::InvalidGraph)},
        {"argmax bad axis", {{F32, {3, 5}}}, argmax(-3), refuses(E::InvalidGraph)},

        {"topk", {{F32, {3, 5}}}, topk(2, -1), gives(F32, {3, 2})},
        {"topk whole axis", {{F16, {3, 5}}}, topk(3, 0), gives(F16, {3, 5})},
        {"topk k above extent", {{F32, {3, 5}}}, topk(6, 1), refuses(E::InvalidGraph)},
        {"topk i32", {{I32, {3, 5}}}, topk(1, 1), refuses(E::Unsupported)},
        {"topk bad axis", {{F32, {3, 5}}}, topk(1, 2), refuses(E::InvalidGraph)},
        {"topk one output only", {{F32, {3, 5}}},
         [](Graph& g, const Ids& v) {
             // Goes through addOp to get a TopK node with one output where addTopK would make two.
             // k = 1 fits either axis of {3, 5}, so k itself gives no reason to refuse.
             Op op = Op::make(OpTag::TopK);
             op.topk.k = 1;
             return addOp(g, op, v);
         },
         refuses(E::InvalidGraph)},

        {"dim", {{Q8, {2, 64}}}, dim(-1), gives(I32, {1})},
        {"dim bad axis", {{F32, {2}}}, dim(1), refuses(E::InvalidGraph)},
        {"iota", {{F16, {2, 3}}}, iota(1), gives(I32, {2, 3})},
        {"iota bad axis", {{F32, {2}}}, iota(-2), refuses(E::InvalidGraph)},
        {"dim untyped", {}, [](Graph& g, const Ids&) { return g.addDim(untyped(g), 0); }, refuses(E::InvalidGraph)},
    });
}

TEST(InferTable, ViewsConcatCopyCast) {
    // The new shape must hold as many elements as the old: {2, 6} and {3, 4} both hold 12, while
    // {5} does not.
    auto reshape = [](std::vector<uint64_t> s) {
        return [s](Graph& g, const Ids& v) { return g.addViewReshape(v[0], s); };
    };
    // Without an axis, every extent of 1 is dropped; with one, just that axis goes and it must
    // have extent 1. If nothing would remain, the result is {1}.
    auto squeeze = [](std::optional<int32_t> axis) {
        return [axis](Graph& g, const Ids& v) { return g.addViewSqueeze(v[0], axis); };
    };
    // The axis is a position in the result, whose rank is one higher. For {3, 4} the range is
    // therefore -3 to 2, and both -1 and 2 append a last axis, giving {3, 4, 1}.
    auto unsqueeze = [](int32_t axis) {
        return [axis](Graph& g, const Ids& v) { return g.addViewUnsqueeze(v[0], axis); };
    };
    auto transpose = [](Graph& g, const Ids& v) { return g.addViewTranspose2D(v[0]); };
    // One start and one length per axis, with start plus length at most the extent. Taking {3, 4}
    // from {1, 2} in {4, 6} just fits: 1 + 3 = 4 and 2 + 4 = 6.
    auto slice = [](std::vector<uint64_t> starts, std::vector<uint64_t> lens) {
        return [starts, lens](Graph& g, const Ids& v) { return g.addViewSliceND(v[0], starts, lens); };
    };
    // Passes the whole id list on, so the number of operands equals the number of inputs in the
    // row; a single one is accepted.
    auto concat = [](int32_t axis) { return [axis](Graph& g, const Ids& v) { return g.addConcat(v, axis); }; };
    auto copy = [](Graph& g, const Ids& v) { return g.addCopy(v[0]); };
    auto cast = [](DType to) { return [to](Graph& g, const Ids& v) { return g.addCast(v[0], to); }; };
    // Two extents of this size multiply to 2^80, which does not fit in 64 bits.
    const uint64_t big = 1ull << 40;
    // Two rows guard against sums that wrap around. A start of 2^64 - 1 plus a length of 2 wraps
    // to 1, which a plain comparison with extent 4 would accept. The concat extents 2^64 - 2 and 2
    // wrap to 0. Adding an axis to a rank 8 shape is refused because it would give rank 9. A cast
    // of i8 to itself is accepted, but one of q8_0 to itself is not, although copy takes a q4_0
    // input.
    runCases({
        {"reshape", {{F32, {2, 6}}}, reshape({3, 4}), gives(F32, {3, 4})},
        {"reshape count differs", {{F32, {2, 6}}}, reshape({5}), refuses(E::ShapeMismatch)},
        {"reshape count overflows", {{F32, {2, 6}}}, reshape({big, big}), refuses(E::InvalidGraph)},
        {"reshape empty shape", {{F32, {2, 6}}},
         [](Graph& g, const Ids& v) { return addOp(g, Op::make(OpTag::ViewReshape), v); }, refuses(E::Unsupported)},
        {"squeeze all ones", {{F32, {1, 3, 1}}}, squeeze(std::nullopt), gives(F32, {3})},
        {"squeeze nothing left", {{F32, {1, 1}}}, squeeze(std::nullopt), gives(F32, {1})},
        {"squeeze axis", {{I32, {1, 3}}}, squeeze(0), gives(I32, {3})},
        {"squeeze only axis", {{F32, {1}}}, squeeze(-1), gives(F32, {1})},
        {"squeeze non-1 axis", {{F32, {1, 3}}}, squeeze(1), refuses(E::ShapeMismatch)},
        {"squeeze bad axis", {{F32, {1, 3}}}, squeeze(2), refuses(E::InvalidGraph)},
        {"unsqueeze end", {{F32, {3, 4}}}, unsqueeze(-1), gives(F32, {3, 4, 1})},
        {"unsqueeze front", {{F32, {3, 4}}}, unsqueeze(0), gives(F32, {1, 3, 4})},
        {"unsqueeze at rank", {{F32, {3, 4}}}, unsqueeze(2), gives(F32, {3, 4, 1})},
        {"unsqueeze past rank", {{F32, {3, 4}}}, unsqueeze(3), refuses(E::InvalidGraph)},
        {"unsqueeze rank 8", {{F32, {1, 1, 1, 1, 1, 1, 1, 2}}}, unsqueeze(0), refuses(E::Unsupported)},
        {"transpose", {{F16, {3, 4}}}, transpose, gives(F16, {4, 3})},
        {"transpose rank 3", {{F32, {2, 3, 4}}}, transpose, refuses(E::InvalidGraph)},
        {"slice", {{F32, {4, 6}}}, slice({1, 2}, {3, 4}), gives(F32, {3, 4})},
        {"slice past end", {{F32, {4, 6}}}, slice({1, 0}, {4, 6}), refuses(E::ShapeMismatch)},
        {"slice length 0", {{F32, {4, 6}}}, slice({0, 0}, {0, 6}), refuses(E::ShapeMismatch)},
        {"slice rank differs", {{F32, {4, 6}}}, slice({0}, {4}), refuses(E::ShapeMismatch)},
        {"slice start overflows", {{F32, {4, 6}}}, slice({~0ull, 0}, {2, 6}), refuses(E::ShapeMismatch)},

        {"concat", {{F32, {2, 3}}, {F32, {2, 5}}}, concat(1), gives(F32, {2, 8})},
        {"concat single", {{I8, {2, 3}}}, concat(0), gives(I8, {2, 3})},
        {"concat dtype", {{F32, {2, 3}}, {F16, {2, 3}}}, concat(0), refuses(E::DTypeMismatch)},
        {"concat rank", {{F32, {2, 3}}, {F32, {2, 3, 1}}}, concat(0), refuses(E::RankMismatch)},
        {"concat other axis differs", {{F32, {2, 3}}, {F32, {3, 3}}}, concat(1), refuses(E::ShapeMismatch)},
        {"concat q8_0", {{Q8, {2, 32}}, {Q8, {2, 32}}}, concat(0), refuses(E::Unsupported)},
        {"concat bad axis", {{F32, {2, 3}}, {F32, {2, 3}}}, concat(2), refuses(E::InvalidGraph)},
        {"concat sum overflows", {{F32, {~0ull - 1, 1}}, {F32, {2, 1}}}, concat(0), refuses(E::InvalidGraph)},

        {"copy q4_0", {{Q4, {64}}}, copy, gives(Q4, {64})},
        {"cast f16 to f32", {{F16, {3}}}, cast(F32), gives(F32, {3})},
        {"cast f32 to f16", {{F32, {3}}}, cast(F16), gives(F16, {3})},
        {"cast f32 to i32", {{F32, {3}}}, cast(I32), gives(I32, {3})},
        {"cast i32 to f32", {{I32, {3}}}, cast(F32), gives(F32, {3})},
        {"cast i8 to itself", {{I8, {3}}}, cast(I8), gives(I8, {3})},
        {"cast f16 to i32", {{F16, {3}}}, cast(I32), refuses(E::Unsupported)},
        {"cast q8_0 to f32", {{Q8, {32}}}, cast(F32), refuses(E::Unsupported)},
        {"cast q8_0 to itself", {{Q8, {32}}}, cast(Q8), refuses(E::Unsupported)},
    });
}

TEST(InferTable, GatherAndScatter) {
    // The result is the data extents before axis, then the index extents after the batch axes,
    // then the data extents after axis. Data {2, 10, 4} with indices {2, 3}, axis 1 and batch_dims
    // 1 gives 2, then 3, then 4.
    auto gather = [](int32_t axis, uint64_t batch_dims) {
        return [axis, batch_dims](Graph& g, const Ids& v) { return g.addGather(v[0], v[1], axis, batch_dims); };
    };
    // v holds the target, the index and the new row. The row may have any shape with the element
    // count of one target row: for {5, 2, 2} that is 4, so {1, 4} is accepted. The result has the
    // target's shape.
    auto scatter = [](Graph& g, const Ids& v) { return g.addScatterRow(v[0], v[1], v[2]); };
    // Gathering rows from q8_0 gives f32, and the row length must be a multiple of 32, so 64
    // passes and 48 does not. In the "rank above 8" row the indexed axis is replaced by two index
    // axes: 8 - 1 + 2 = 9. batch_dims is refused when it is neither 0 nor equal to axis, as with
    // axis 1 and batch_dims 0.
    runCases({
        {"gather rows", {{F32, {10, 4}}, {I32, {2, 3}}}, gather(0, 0), gives(F32, {2, 3, 4})},
        {"gather f16", {{F16, {10}}, {I32, {5}}}, gather(0, 0), gives(F16, {5})},
        {"gather q8_0 rows", {{Q8, {10, 64}}, {I32, {3}}}, gather(0, 0), gives(F32, {3, 64})},
        {"gather q8_0 row not 32-aligned", {{Q8, {10, 48}}, {I32, {3}}}, gather(0, 0), refuses(E::Unsupported)},
        {"gather q8_0 rank 3", {{Q8, {2, 10, 64}}, {I32, {3}}}, gather(0, 0), refuses(E::Unsupported)},
        {"gather batched", {{F32, {2, 10, 4}}, {I32, {2, 3}}}, gather(1, 1), gives(F32, {2, 3, 4})},
        {"gather batch extents differ", {{F32, {2, 10, 4}}, {I32, {3, 3}}}, gather(1, 1), refuses(E::ShapeMismatch)},
        {"gather batch_dims not axis", {{F32, {2, 10, 4}}, {I32, {2, 3}}}, gather(1, 0), refuses(E::Unsupported)},
        {"gather batch_dims above index rank", {{F32, {2, 3, 4}}, {I32, {2}}}, gather(2, 2),
         refuses(E::Unsupported)},
        {"gather indices f32", {{F32, {10, 4}}, {F32, {3}}}, gather(0, 0), refuses(E::DTypeMismatch)},
        {"gather i32 data", {{I32, {10, 4}}, {I32, {3}}}, gather(0, 0), refuses(E::Unsupported)},
        {"gather rank above 8", {{F32, {10, 1, 1, 1, 1, 1, 1, 2}}, {I32, {2, 2}}}, gather(0, 0),
         refuses(E::Unsupported)},
        {"gather bad axis", {{F32, {10, 4}}, {I32, {3}}}, gather(2, 2), refuses(E::InvalidGraph)},

        {"scatter row", {{F32, {5, 4}}, {I32, {1}}, {F32, {4}}}, scatter, gives(F32, {5, 4})},
        {"scatter row any shape", {{F16, {5, 2, 2}}, {I32, {1}}, {F16, {1, 4}}}, scatter, gives(F16, {5, 2, 2})},
        {"scatter row count", {{F32, {5, 4}}, {I32, {1}}, {F32, {3}}}, scatter, refuses(E::ShapeMismatch)},
        {"scatter index shape", {{F32, {5, 4}}, {I32, {2}}, {F32, {4}}}, scatter, refuses(E::ShapeMismatch)},
        {"scatter index f32", {{F32, {5, 4}}, {F32, {1}}, {F32, {4}}}, scatter, refuses(E::DTypeMismatch)},
        {"scatter row type", {{F32, {5, 4}}, {I32, {1}}, {F16, {4}}}, scatter, refuses(E::DTypeMismatch)},
        {"scatter into q8_0", {{Q8, {5, 32}}, {I32, {1}}, {Q8, {32}}}, scatter, refuses(E::Unsupported)},
        {"scatter untyped row", {{F32, {5, 4}}, {I32, {1}}},
         [](Graph& g, const Ids& v) { return g.addScatterRow(v[0], v[1], untyped(g)); }, refuses(E::InvalidGraph)},
    });
}

// Nodes whose input count breaks their operation's rule are refused before
// any rule runs.
TEST(InferNode, InputCountRuleIsChecked) {
    Graph g = Graph::init(pageAllocator());
    // The same typed and shaped value serves as every input, so no case fails for want of a shape
    // or dtype.
    uint32_t x = input(g, DType::f32, {4, 4});
    struct Case {
        const char* name;
        Op op;
        std::vector<uint32_t> ins;
    };
    // The flag makes the operation expect query positions as a further input, so the three inputs
    // given below are too few. has_bias does the same for the LSTM cell and its five inputs.
    Op att = Op::make(OpTag::Attention);
    att.attention.has_query_positions = true;
    Op lstm = Op::make(OpTag::LSTMCell);
    lstm.lstm_cell.has_bias = true;
    std::vector<Case> cases = {
        {"matmul with one input", Op::make(OpTag::MatMul), {x}},
        {"copy with two", Op::make(OpTag::Copy), {x, x}},
        {"concat with none", Op::make(OpTag::Concat), {}},
        {"attention missing positions", att, {x, x, x}},
        {"lstm missing bias", lstm, {x, x, x, x, x}},
        {"conv with four", Op::make(OpTag::Conv1D), {x, x, x, x}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Adding a node with the wrong number of inputs succeeds, which is why the result can be
        // dereferenced here. The refusal has to come from inferNode.
        uint32_t out = *g.addNodeInternal(c.op, c.ins);
        EXPECT_EQ(inferNode(g, *g.lastNode()).error(), Error::InvalidGraph);
        // A refused node must leave its output as it was, without a dtype.
        EXPECT_FALSE(g.values[out].dtype);
    }
}

// No graph may hold a shape above rank 8; one written there directly (as a
// stored graph could) is refused rather than overrunning the rules' buffers.
TEST(InferNode, StoredRankAboveEightIsInvalidGraph) {
    Graph g = Graph::init(pageAllocator());
    uint32_t x = input(g, DType::f32, {2});
    // The value's shape is only a view, so it points at this array and not at a copy in the graph.
    // The array must therefore stay alive as long as the graph reads it; static storage ensures
    // that.
    static const uint64_t nine[9] = {1, 1, 1, 1, 1, 1, 1, 1, 2};
    g.values[x].shape = nine;
    // Dropping the eight extents of 1 would leave {2}, a legal result, so the refusal must come
    // from the rank of the input. The cast further down covers a rule that keeps the shape as it
    // is.
    ASSERT_TRUE(g.addViewSqueeze(x, std::nullopt));
    EXPECT_EQ(inferNode(g, *g.lastNode()).error(), Error::InvalidGraph);
    ASSERT_TRUE(g.addCast(x, DType::f16));
    EXPECT_EQ(inferNode(g, *g.lastNode()).error(), Error::InvalidGraph);
}

// ---------------------------------------------------------------------------
// Element types decided by an output's existing type

TEST(InferNode, F16MatMulKeepsDeclaredF32Output) {
    Graph g = Graph::init(pageAllocator());
    uint32_t a = input(g, DType::f16, {4, 8});
    uint32_t b = input(g, DType::f16, {8, 2});
    uint32_t out = *g.addMatMul(a, b, 1, 0);
    // Sets the type before inference runs. Two f16 inputs give f16 when the output is untyped, as
    // the table shows, but an output already declared f32 keeps that type.
    g.values[out].dtype = DType::f32;
    ASSERT_TRUE(inferNode(g, g.nodes[0]));
    EXPECT_EQ(*g.values[out].dtype, DType::f32);
    uint32_t out2 = *g.addMatMul(a, b, 1, 0);
    // i32 is neither the inputs' own type nor the f32 that a float product may be widened to, so
    // it conflicts.
    g.values[out2].dtype = DType::i32;
    EXPECT_EQ(inferNode(g, g.nodes[1]).error(), Error::DTypeMismatch);
}

// ---------------------------------------------------------------------------
// Dimension symbols

class SymbolTest : public ::testing::Test {
protected:
    Graph g = Graph::init(pageAllocator());
    // Infers the most recently added node and returns its output id. The argument is evaluated
    // before the body runs, so when an add call is passed directly, lastNode is the node that call
    // has just added. The checks are not fatal: after a failure the test goes on, with id 0 if the
    // add itself failed.
    uint32_t infer1(Result<uint32_t> out) {
        EXPECT_TRUE(out.has_value());
        Status st = inferNode(g, *g.lastNode());
        EXPECT_TRUE(st.has_value()) << errorName(st.error());
        return out.value_or(0);
    }
    using Syms = std::vector<std::string>;
};

TEST_F(SymbolTest, BroadcastRules) {
    uint32_t named = input(g, DType::f32, {1, 7});
    // A null entry leaves that axis unnamed, and symsOf shows it as an empty string. A value
    // without any symbols gives an empty list instead.
    nameAxes(g, named, {nullptr, "T"});
    uint32_t plain = input(g, DType::f32, {1, 7});
    uint32_t ones = input(g, DType::f32, {1, 1});
    uint32_t row = input(g, DType::f32, {7});
    uint32_t both = input(g, DType::f32, {1, 7});
    nameAxes(g, both, {"B", "S"});

    // Equal extents other than 1 keep a symbol only when both sides have one.
    uint32_t r1 = infer1(g.addElemwiseBinary(ElemwiseBinaryOp::add, named, plain));
    EXPECT_TRUE(symsOf(g, r1).empty());
    // Extent 1 broadcasts, so the named side's symbol carries over.
    uint32_t r2 = infer1(g.addElemwiseBinary(ElemwiseBinaryOp::add, named, ones));
    EXPECT_EQ(symsOf(g, r2), (Syms{"", "T"}));
    uint32_t r3 = infer1(g.addElemwiseBinary(ElemwiseBinaryOp::add, ones, named));
    EXPECT_EQ(symsOf(g, r3), (Syms{"", "T"}));
    // Both named: the first operand's name wins; a missing leading axis is extent 1.
    uint32_t r4 = infer1(g.addElemwiseBinary(ElemwiseBinaryOp::add, both, named));
    EXPECT_EQ(symsOf(g, r4), (Syms{"B", "S"}));
    uint32_t r5 = infer1(g.addElemwiseBinary(ElemwiseBinaryOp::add, row, both));
    // S is lost because row has the same extent 7 on that axis but no name for it. B survives
    // because row has no such axis, which counts as extent 1.
    EXPECT_EQ(symsOf(g, r5), (Syms{"B", ""}));

    // Two different names on axes that both have extent 1.
    uint32_t other = input(g, DType::f32, {1, 7});
    nameAxes(g, other, {"C", "S"});
    ASSERT_TRUE(g.addElemwiseBinary(ElemwiseBinaryOp::add, both, other));
    // B and C clash because both axes have extent 1, so neither side is broadcast to the other. On
    // an axis of extent 7, as with S and T above, the first name simply wins.
    EXPECT_EQ(inferNode(g, *g.lastNode()).error(), Error::Unsupported);
    EXPECT_FALSE(g.values[g.lastNode()->output].dtype);  // nothing stored
    // The same name on both is fine.
    uint32_t same = input(g, DType::f32, {1, 7});
    nameAxes(g, same, {"B", nullptr});
    uint32_t r6 = infer1(g.addElemwiseBinary(ElemwiseBinaryOp::add, both, same));
    // S is dropped here because the second operand leaves its axis of extent 7 unnamed.
    EXPECT_EQ(symsOf(g, r6), (Syms{"B", ""}));
}

TEST_F(SymbolTest, PartialListsDoNotCountForBroadcast) {
    uint32_t a = input(g, DType::f32, {1, 7});
    nameAxes(g, a, {"B"});  // shorter than the rank: ignored
    uint32_t b = input(g, DType::f32, {1, 1});
    uint32_t r = infer1(g.addElemwiseBinary(ElemwiseBinaryOp::add, a, b));
    // With a full list, B would carry over here, since b has extent 1 on both axes.
    EXPECT_TRUE(symsOf(g, r).empty());
}

TEST_F(SymbolTest, LikeDropsSymbolWhoseExtentChanged) {
    uint32_t a = input(g, DType::f32, {2, 5});
    nameAxes(g, a, {"B", "T"});
    uint32_t b = input(g, DType::f32, {2, 3});
    uint32_t c = infer1(g.addConcat(std::vector<uint32_t>{a, b}, 1));
    // The joined axis grows from 5 to 8, so T no longer describes it. Axis 0 keeps extent 2 and
    // with it the name B.
    EXPECT_EQ(symsOf(g, c), (Syms{"B", ""}));
    uint32_t d = infer1(g.addConcat(std::vector<uint32_t>{b, a}, 1));
    EXPECT_TRUE(symsOf(g, d).empty());  // only input 0's symbols count
    uint32_t u = infer1(g.addUnary(UnaryOp::relu, a));
    EXPECT_EQ(symsOf(g, u), (Syms{"B", "T"}));
    // Symbol text is shared, not copied.
    EXPECT_EQ(g.values[u].dim_symbols[1]->data(), g.values[a].dim_symbols[1]->data());
}

TEST_F(SymbolTest, MappedAxesFollowTheirInputAxis) {
    // The extents are chosen so that each named axis can be followed: an unnamed 1 for squeeze to
    // remove, and a C of 8 that equals the N of the weight below.
    uint32_t x = input(g, DType::f32, {2, 1, 5, 8});
    nameAxes(g, x, {"B", nullptr, "T", "C"});
    uint32_t w = input(g, DType::f32, {8, 8});
    // N of a product never carries a symbol, even with equal extents.
    uint32_t mm = infer1(g.addMatMul(x, w, 1, 0));
    EXPECT_EQ(symsOf(g, mm), (Syms{"B", "", "T", ""}));
    // Removing axis 2 shifts C from position 3 to 2, so names must move with their axis and not
    // stay at an index.
    uint32_t red = infer1(g.addReduceAxis(ReduceOp::sum, x, 2));
    EXPECT_EQ(symsOf(g, red), (Syms{"B", "", "C"}));
    uint32_t sq = infer1(g.addViewSqueeze(x, std::nullopt));
    EXPECT_EQ(symsOf(g, sq), (Syms{"B", "T", "C"}));
    uint32_t sq1 = infer1(g.addViewSqueeze(x, 1));
    EXPECT_EQ(symsOf(g, sq1), (Syms{"B", "T", "C"}));
    uint32_t un = infer1(g.addViewUnsqueeze(x, 2));
    EXPECT_EQ(symsOf(g, un), (Syms{"B", "", "", "T", "C"}));
    // Cannot go through infer1, because addTopK returns a pair of outputs. Taking 3 of the 5
    // entries changes the extent of axis 2, so T is dropped, and values and indices carry the same
    // remaining names.
    auto tk = g.addTopK(x, 3, 2, true);
    ASSERT_TRUE(tk);
    ASSERT_TRUE(inferNode(g, *g.lastNode()));
    EXPECT_EQ(symsOf(g, (*tk)[0]), (Syms{"B", "", "", "C"}));
    EXPECT_EQ(symsOf(g, (*tk)[1]), (Syms{"B", "", "", "C"}));
    EXPECT_EQ(*g.values[(*tk)[1]].dtype, DType::i32);

    uint32_t m2 = input(g, DType::f32, {5, 8});
    nameAxes(g, m2, {"T", nullptr});
    uint32_t tr = infer1(g.addViewTranspose2D(m2));
    EXPECT_EQ(symsOf(g, tr), (Syms{"", "T"}));

    // Gather maps the leading axes onto the indices, not the data.
    uint32_t table = input(g, DType::f32, {100, 8});
    nameAxes(g, table, {"V", "C"});
    uint32_t ids = input(g, DType::i32, {2, 5});
    nameAxes(g, ids, {"B", "T"});
    uint32_t ga = infer1(g.addGather(table, ids, 0, 0));
    // The shape is {2, 5, 8}: B and T come from the indices. The last axis comes from the data
    // unchanged, yet its name C is not carried over.
    EXPECT_EQ(symsOf(g, ga), (Syms{"B", "T", ""}));
}

// Results of rank 1 made by collapsing a shape carry no symbols.
TEST_F(SymbolTest, CollapsedResultsHaveNone) {
    // Both extents are 1, the same as in the results below, so comparing extents alone would not
    // be enough to drop the names.
    uint32_t x = input(g, DType::f32, {1, 1});
    nameAxes(g, x, {"A", "B"});
    uint32_t v = input(g, DType::f32, {6});
    nameAxes(g, v, {"T"});
    uint32_t one = input(g, DType::f32, {1});
    nameAxes(g, one, {"U"});
    // A braced list is evaluated from left to right, so each infer1 call runs right after its own
    // node is added and finds it as the last one.
    std::vector<uint32_t> outs = {
        infer1(g.addReduce(ReduceOp::sum, x)),
        infer1(g.addViewSqueeze(x, std::nullopt)),
        infer1(g.addDim(x, 0)),
        infer1(g.addArgMax(v, 0)),
        infer1(g.addReduceAxis(ReduceOp::mean, v, 0)),
        infer1(g.addViewSqueeze(one, 0)),
    };
    for (size_t i = 0; i < outs.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(shapeOf(g, outs[i]), (std::vector<uint64_t>{1}));
        EXPECT_TRUE(symsOf(g, outs[i]).empty());
    }
}

TEST_F(SymbolTest, ViewsWithSizeArraysKeepTheirList) {
    uint32_t x = input(g, DType::f32, {2, 6});
    nameAxes(g, x, {"B", "T"});
    std::vector<uint64_t> shape = {12};
    uint32_t r = infer1(g.addViewReshape(x, shape));
    EXPECT_TRUE(symsOf(g, r).empty());
    nameAxes(g, r, {"N"});  // as the builder binds a symbolic size
    // Running the rule again must leave the symbol bound in between untouched. Inference adds no
    // symbols of its own to a reshape, but it does not clear those already there either.
    ASSERT_TRUE(inferNode(g, *g.lastNode()));
    EXPECT_EQ(symsOf(g, r), (Syms{"N"}));
}

// ---------------------------------------------------------------------------
// Storing results

TEST(SetInferred, ComparesWithWhatIsStored) {
    Graph g = Graph::init(pageAllocator());
    uint32_t v = *g.addValue();
    const uint64_t s23[] = {2, 3}, s24[] = {2, 4}, s6[] = {6};
    // The value is empty, so this first call stores type and shape. The calls after it have
    // something to compare with and must agree.
    ASSERT_TRUE(setInferred(g, v, DType::f32, s23, Symbols::none()));
    const uint64_t* stored = g.values[v].shape.data();
    EXPECT_NE(stored, s23);  // copied into the arena
    ASSERT_TRUE(setInferred(g, v, DType::f32, s23, Symbols::none()));
    EXPECT_EQ(g.values[v].shape.data(), stored);  // the old shape stays
    EXPECT_EQ(setInferred(g, v, DType::f16, s23, Symbols::none()).error(), Error::DTypeMismatch);
    EXPECT_EQ(setInferred(g, v, DType::f32, s24, Symbols::none()).error(), Error::ShapeMismatch);
    // {6} holds as many elements as the stored {2, 3}, but shapes are compared axis by axis, so it
    // still conflicts.
    EXPECT_EQ(setInferred(g, v, DType::f32, s6, Symbols::none()).error(), Error::ShapeMismatch);
    EXPECT_EQ(setInferred(g, 1000, DType::f32, s23, Symbols::none()).error(), Error::InvalidGraph);
    // Type and shape agree with what is stored, so the error comes from the symbol source id,
    // which is checked even when nothing new has to be written.
    EXPECT_EQ(setInferred(g, v, DType::f32, s23, Symbols::like(1000)).error(), Error::InvalidGraph);
    EXPECT_EQ(setInferred(g, v, DType::f32, s23, Symbols::broadcast(v, 1000)).error(), Error::InvalidGraph);
    // A map of the wrong length only matters when the source has symbols.
    uint32_t src = *g.addInput(DType::f32, s23);
    // A map has one entry per output axis, naming the input axis whose symbol it takes. One entry
    // is too few for an output of rank 2.
    const std::optional<uint32_t> short_map[1] = {0u};
    EXPECT_TRUE(setInferred(g, v, DType::f32, s23, Symbols::mapped(short_map, src)));
    nameAxes(g, src, {"A", "B"});
    EXPECT_EQ(setInferred(g, v, DType::f32, s23, Symbols::mapped(short_map, src)).error(), Error::InvalidGraph);
    // broadcast needs the output rank to match the larger operand.
    EXPECT_EQ(setInferred(g, v, DType::f32, s6, Symbols::broadcast(src, src)).error(), Error::InvalidGraph);
}

TEST(SetInferred, SymbolErrorsStoreNothing) {
    Graph g = Graph::init(pageAllocator());
    uint32_t a = input(g, DType::f32, {1});
    uint32_t b = input(g, DType::f32, {1});
    nameAxes(g, a, {"X"});
    nameAxes(g, b, {"Y"});
    uint32_t v = *g.addValue();
    const uint64_t s1[] = {1};
    // X and Y name axes that both have extent 1, which broadcast cannot reconcile. Symbols must be
    // resolved before anything is written, or the value would be left with a shape and dtype from
    // a failed call.
    EXPECT_EQ(setInferred(g, v, DType::f32, s1, Symbols::broadcast(a, b)).error(), Error::Unsupported);
    EXPECT_TRUE(g.values[v].shape.empty());
    EXPECT_FALSE(g.values[v].dtype);
}

// Memory running out while an output is stored is reported as InvalidGraph.
TEST(SetInferred, OutOfMemoryIsInvalidGraph) {
    // The order of these three declarations matters: the graph is destroyed first, while the two
    // allocators beneath it still exist.
    ContextAllocator ca;
    test::FailingAllocator fa(ca);
    Graph g = Graph::init(fa);
    uint32_t x = input(g, DType::f32, {2, 3});
    nameAxes(g, x, {"B", "T"});
    uint32_t y = *g.addCopy(x);
    // Leave the arena's current chunk (almost) full so the next copy needs a new one.
    ASSERT_TRUE(g.arenaAlloc(300000, 1));
    // Makes the next allocation fail; failAfter(-1) further down switches failures off again.
    fa.failAfter(0);
    EXPECT_EQ(inferNode(g, g.nodes[0]).error(), Error::InvalidGraph);
    EXPECT_FALSE(g.values[y].dtype);
    fa.failAfter(-1);
    // The retry succeeds because the failed attempt left no dtype on the output that could
    // conflict.
    ASSERT_TRUE(inferNode(g, g.nodes[0]));
    EXPECT_EQ(symsOf(g, y), (std::vector<std::string>{"B", "T"}));
}

// ---------------------------------------------------------------------------
// Whole-graph pass

class WholeGraph : public ::testing::Test {
protected:
    // Members are initialized in the order they are declared, so the inputs must come before the
    // nodes that use them. The chain is {4, 8} by {8, 16}, giving {4, 16}, which silu and softmax
    // keep. Nothing is inferred yet, and no graph outputs are set; each test does that itself.
    Graph g = Graph::init(pageAllocator());
    uint32_t x = input(g, DType::f32, {4, 8});
    uint32_t w = input(g, DType::f32, {8, 16});
    uint32_t mm = *g.addMatMul(x, w, 1, 0);
    uint32_t act = *g.addUnary(UnaryOp::silu, mm);
    uint32_t sm = *g.addSoftmax(act, -1);
};

TEST_F(WholeGraph, InfersEveryNodeAndIsRepeatable) {
    uint32_t outs[] = {sm};
    ASSERT_TRUE(g.setOutputs(outs));
    ASSERT_TRUE(infer(g));
    EXPECT_EQ(shapeOf(g, sm), (std::vector<uint64_t>{4, 16}));
    const uint64_t* stored = g.values[sm].shape.data();
    ASSERT_TRUE(infer(g));
    // The same pointer after a second pass shows that an equal shape is not stored again, so
    // repeated passes do not move it.
    EXPECT_EQ(g.values[sm].shape.data(), stored);
    EXPECT_EQ(shapeOf(g, sm), (std::vector<uint64_t>{4, 16}));
}

TEST_F(WholeGraph, ChangedInputShapeFailsAtFirstStaleNode) {
    ASSERT_TRUE(infer(g));
    // dupeShape copies the extents into the graph, so the temporary vector may go away. The
    // product now comes out as {5, 16}, which disagrees with the {4, 16} stored by the first pass.
    g.values[x].shape = *g.dupeShape(std::vector<uint64_t>{5, 8});
    EXPECT_EQ(infer(g).error(), Error::ShapeMismatch);
    EXPECT_EQ(shapeOf(g, mm), (std::vector<uint64_t>{4, 16}));  // never rolled back
}

TEST_F(WholeGraph, OutputsMustBeInferred) {
    // No node produces this value, so the pass over the nodes never gives it a dtype, and naming
    // it as an output must fail.
    uint32_t loose = *g.addValue();
    uint32_t bad[] = {sm, loose};
    ASSERT_TRUE(g.setOutputs(bad));
    EXPECT_EQ(infer(g).error(), Error::InvalidGraph);
    uint32_t out_of_range[] = {1000};
    // setOutputs accepts an id that does not exist; it is infer that refuses it.
    ASSERT_TRUE(g.setOutputs(out_of_range));
    EXPECT_EQ(infer(g).error(), Error::InvalidGraph);
}

TEST_F(WholeGraph, ZeroExtentIsRefused) {
    // No node uses this input, yet its zero extent stops the pass, so the check covers the graph's
    // values and not just the operands of nodes.
    input(g, DType::f32, {3, 0});
    EXPECT_EQ(infer(g).error(), Error::InvalidGraph);
    EXPECT_FALSE(g.values[mm].dtype);  // refused before any node runs
}

TEST_F(WholeGraph, FirstErrorStopsThePass) {
    uint32_t bad = *g.addMatMul(sm, x, 1, 0);  // [4,16] x [4,8]
    uint32_t after = *g.addCopy(bad);
    // sm ends in 16 while x starts with 4, so K differs. The copy is added after the product and
    // would depend on its result.
    EXPECT_EQ(infer(g).error(), Error::ShapeMismatch);
    EXPECT_TRUE(g.values[sm].dtype);      // earlier results stay
    EXPECT_FALSE(g.values[after].dtype);  // later nodes untouched
}

// A valid axis runs from -rank to rank - 1, and a negative one has the rank added: -1 with rank 3
// becomes 2. For rank 3, -4 and 3 are the first values outside on either side.
TEST(NormalizeAxis, NegativeCountsFromEnd) {
    EXPECT_EQ(*normalizeAxis(-1, 3), 2u);
    EXPECT_EQ(*normalizeAxis(0, 1), 0u);
    EXPECT_EQ(normalizeAxis(-4, 3).error(), Error::InvalidGraph);
    EXPECT_EQ(normalizeAxis(3, 3).error(), Error::InvalidGraph);
}

}  // namespace
