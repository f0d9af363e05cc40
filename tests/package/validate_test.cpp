/*
 * Checks that a package's validate() accepts well-formed packages and rejects malformed ones with
 * InvalidFormat. Tests hand run() a table of cases. A case's builder fills a new PackageMaker,
 * often from a small valid base with one thing changed, so the expected verdict rests on that
 * change; run() then validates the package and checks that its memory was given back. Small
 * lambdas that return builders vary attributes by number, and helpers such as aliased() and
 * nestedLoops() build the larger shapes. The last test stays outside the table and makes
 * allocations fail during validation.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "package_fixture.h"
#include "sample_packages.h"
#include "package/tazu_file/validate.h"

namespace tazu::test {
namespace {

using tazu_file::InputRole;
using tazu_file::InputRoleKind;
using K = DimExpr::Kind;

// One table row. The name is shown through SCOPED_TRACE when a check fails, build receives an
// empty maker, and valid is the verdict expected from validate(). A row does not say which rule
// refused the package, so a rejected case should break one rule alone; otherwise it can pass for
// the wrong reason.
struct Case {
    const char* name;
    std::function<void(PackageMaker&)> build;
    bool valid;
};

// Runs the rows independently: each gets its own allocator and maker, so nothing carries over from
// one case to the next. The EXPECT checks do not stop the loop, so one failing row still lets the
// later ones run.
void run(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared outside the inner block so that it outlives the maker, which allocates from it.
        // Its count can then be read once the maker is gone.
        CountingAllocator a;
        {
            PackageMaker m(a);
            c.build(m);
            // A rejection must also carry InvalidFormat, so a case that fails for another reason,
            // such as OutOfMemory, does not count as a correct refusal.
            const Status st = m.pkg.validate();
            EXPECT_EQ(st.has_value(), c.valid);
            if (!st) EXPECT_EQ(st.error(), Error::InvalidFormat);
        }
        // Must stay after the inner block: the maker and its package are destroyed at that brace,
        // and until then they may still hold memory. A count above zero here means that building
        // or validating left something allocated, on the accepted or the rejected path.
        EXPECT_EQ(a.live(), 0u);
    }
}

// One node of `op` over `inputs` (defaulting to x) into a fresh output.
void opNode(PackageMaker& m, Op op, std::vector<uint32_t> inputs, DType out = DType::f32) {
    // A new output of rank 2 gives the node a value that nothing else produces. Duplicate
    // production therefore cannot be the cause when such a case is rejected.
    const uint32_t o = m.produced(out, 2);
    m.node(op, inputs, o);
}

// Covers the value table and the signature: rank limits, shape terms, the source of a value, and
// names. The pair of rank 8 accepted and rank 9 refused fixes the limit from both sides. The
// extent case multiplies 2^32 by 2^32, which is 2^64 and does not fit in 64 bits.
TEST(PackageValidate, ValuesAndSignatures) {
    run({
        {"base", [](PackageMaker& m) { copyBase(m); }, true},
        {"the sample", [](PackageMaker& m) { buildSample(m); }, true},
        {"rank 9",
         [](PackageMaker& m) { copyBase(m), m.input("z", DType::f32, std::vector<ShapeTerm>(9, ShapeTerm::constant(1))); },
         false},
        {"rank 8",
         [](PackageMaker& m) { copyBase(m), m.input("z", DType::f32, std::vector<ShapeTerm>(8, ShapeTerm::constant(1))); },
         true},
        {"rank 0 input",
         [](PackageMaker& m) {
             // No terms means a scalar, which is a legal public input. Compare the later case that
             // declares rank 1 but gives no terms: there the rank and the term count disagree, and
             // it is refused.
             copyBase(m);
             m.input("s", DType::f32, {});
         },
         true},
        {"produced with rank terms",
         [](PackageMaker& m) { copyBase(m), m.value(DType::f32, 2, ValueSource::produced, PackageMaker::constants({1, 2})); },
         false /* no producer */},
        {"produced with rank terms and a producer",
         [](PackageMaker& m) {
             // Same kind of value as in the case above, now with a node that writes it. Together
             // the two cases show that explicit terms on a produced value are allowed and that the
             // lacking producer was the fault.
             const CopyBase b = copyBase(m);
             const uint32_t v = m.value(DType::f32, 2, ValueSource::produced, PackageMaker::constants({2, 3}));
             m.node(opOf(OpTag::Copy), {b.x}, v);
         },
         true},
        {"produced with one term for rank 2",
         [](PackageMaker& m) {
             // The value has a producer, so what remains wrong is the count: rank 2 needs two
             // terms and one is given.
             const CopyBase b = copyBase(m);
             const uint32_t v = m.value(DType::f32, 2, ValueSource::produced, PackageMaker::constants({2}));
             m.node(opOf(OpTag::Copy), {b.x}, v);
         },
         false},
        {"input without terms", [](PackageMaker& m) { copyBase(m), m.value(DType::f32, 1, ValueSource::public_input, {}); },
         false},
        {"input with an initializer index",
         [](PackageMaker& m) {
             copyBase(m);
             // Four bytes are right for one f32, matching the shape [1] below, so the
             // initializer's size is not what fails. The fault is that a public_input value
             // carries an initializer index at all.
             const uint32_t i = m.plainInitializer(DType::f32, Bytes(4, 0));
             m.value(DType::f32, 1, ValueSource::public_input, PackageMaker::constants({1}), i);
         },
         false},
        {"initializer index out of range",
         [](PackageMaker& m) {
             // Index 0 is already out of range here because no initializer has been added.
             copyBase(m), m.value(DType::f32, 1, ValueSource::initializer, PackageMaker::constants({1}), 0);
         },
         false},
        {"constant term 0",
         [](PackageMaker& m) { copyBase(m), m.input("z", DType::f32, PackageMaker::constants({2, 0, 3})); }, false},
        {"extent product overflows",
         [](PackageMaker& m) { copyBase(m), m.input("z", DType::f32, PackageMaker::constants({1ull << 32, 1ull << 32})); },
         false},
        {"expr term beyond the expressions",
         [](PackageMaker& m) { copyBase(m), m.input("z", DType::f32, {ShapeTerm::expr(0)}); }, false},
        {"input and output both named x",
         [](PackageMaker& m) {
             // The base's input is called x, so this output reuses its name. Inputs and outputs
             // share one set of names, and a clash across the two lists is refused just as one
             // within a list is.
             const CopyBase b = copyBase(m);
             m.output("x", b.y);
         },
         false},
        {"two inputs named z",
         [](PackageMaker& m) {
             copyBase(m);
             m.input("z", DType::f32, PackageMaker::constants({1}));
             m.input("z", DType::f32, PackageMaker::constants({1}));
         },
         false},
        {"two outputs with empty names",
         [](PackageMaker& m) {
             const CopyBase b = copyBase(m);
             m.output("", b.y);
             m.output("", b.x);
         },
         false},
        {"an output naming an input value",
         [](PackageMaker& m) {
             // An output may name an input value directly, with no node in between. The new name z
             // keeps the name rule out of the case.
             const CopyBase b = copyBase(m);
             m.output("z", b.x);
         },
         true},
        {"signature input that is not a public input",
         [](PackageMaker& m) {
             // The entry is pushed straight into the signature so that it can name y, which a node
             // produces. A signature input has to refer to a value whose source is public_input.
             const CopyBase b = copyBase(m);
             (void)m.pkg.inputs.push({{}, b.y});
         },
         false},
        {"signature output beyond the values", [](PackageMaker& m) { copyBase(m), m.output("z", 99); }, false},
    });
}

// x: f32 [2, expr 0] input aliased by the output "state"; an i32 input "t".
void aliased(PackageMaker& m, DType out_dtype = DType::f32) {
    // Signature positions matter to the callers: x is input 0, t is input 1, c is input 2, and
    // "state" is output 0. Aliases and roles refer to these positions, and the symbol n is the
    // capacity symbol 0 used in the role cases.
    const uint32_t s = m.symbol("n");
    const uint32_t e = m.expr(DimExpr::sym(s));
    // Axis 0 is the constant 2 and axis 1 is the expression over n. The sequence cache cases need
    // both kinds, since a capacity symbol is accepted on axis 1 and refused on axis 0.
    const uint32_t x = m.input("x", DType::f32, {ShapeTerm::constant(2), ShapeTerm::expr(e)});
    m.input("t", DType::i32, PackageMaker::constants({1, 4}));
    m.input("c", DType::f32, PackageMaker::constants({2, 4}));
    // With out_dtype set to f16 the alias below ties an f32 input to an f16 output, which is how
    // the dtype mismatch case is made.
    const uint32_t y = m.produced(out_dtype, 2);
    m.node(opOf(OpTag::Copy), {x}, y);
    m.output("state", y);
    m.alias(0, 0);
}

// Builds a role with defaults that mean "not given" for axis and capacity, so a case spells out
// just the fields it is about. The input is a position in the signature, not a value index. In the
// cases below, flag value 1 stands for zero_init and 2 for allow_growable.
InputRole role(InputRoleKind kind, uint32_t input, uint8_t axis = tazu_file::kNoAxis,
               uint32_t cap = tazu_file::kNone, uint32_t history = 0, uint8_t flags = 0) {
    InputRole r;
    r.kind = kind;
    r.input = input;
    r.axis = axis;
    r.capacity_symbol = cap;
    r.retained_history_tokens = history;
    r.flags = flags;
    return r;
}

// Each row starts from aliased() and adds one alias or role. What a role may carry depends on its
// kind: tokens and positions need an axis while cache_write_index does not, and state and
// sequence_cache must sit on an input that has an alias.
TEST(PackageValidate, AliasesAndRoles) {
    using RK = InputRoleKind;
    run({
        {"aliased", [](PackageMaker& m) { aliased(m); }, true},
        {"alias f32 input to f16 output", [](PackageMaker& m) { aliased(m, DType::f16); }, false},
        {"two aliases share an output",
         [](PackageMaker& m) {
             // Input 2 is f32 like the output, so the dtypes agree. The refusal comes from output
             // 0 already being the target of the alias from input 0.
             aliased(m);
             m.alias(2, 0);
         },
         false},
        {"alias input beyond the inputs",
         [](PackageMaker& m) {
             // Inputs are 0 to 2, so 3 is the first position past the end.
             aliased(m);
             m.alias(3, 0);
         },
         false},
        {"tokens on i32, axis 1",
         [](PackageMaker& m) { aliased(m), m.role(role(RK::tokens, 1, 1)); }, true},
        {"tokens on an f32 input", [](PackageMaker& m) { aliased(m), m.role(role(RK::tokens, 2, 1)); }, false},
        {"tokens axis beyond the rank", [](PackageMaker& m) { aliased(m), m.role(role(RK::tokens, 1, 2)); }, false},
        {"two positions roles",
         [](PackageMaker& m) {
             aliased(m);
             // This becomes input 3, with rank 1, so axis 0 is valid for it. Both positions roles
             // would be fine alone; having two of them in one package is the fault.
             m.input("p", DType::i32, PackageMaker::constants({4}));
             m.role(role(RK::positions, 1, 1));
             m.role(role(RK::positions, 3, 0));
         },
         false},
        {"positions without an axis", [](PackageMaker& m) { aliased(m), m.role(role(RK::positions, 1)); }, false},
        {"cache_write_index without an axis",
         [](PackageMaker& m) { aliased(m), m.role(role(RK::cache_write_index, 1)); }, true},
        {"two roles on one input",
         [](PackageMaker& m) {
             // The two kinds differ, so this breaks the rule of one role per input and not the
             // rule against repeating a kind.
             aliased(m);
             m.role(role(RK::cache_write_index, 1));
             m.role(role(RK::cache_visible_end, 1));
         },
         false},
        {"role flags 4", [](PackageMaker& m) { aliased(m), m.role(role(RK::state, 0, 0xFF, tazu_file::kNone, 0, 4)); },
         false},
        {"tokens with a capacity symbol", [](PackageMaker& m) { aliased(m), m.role(role(RK::tokens, 1, 1, 0)); },
         false},
        {"state on the aliased input", [](PackageMaker& m) { aliased(m), m.role(role(RK::state, 0)); }, true},
        {"state on an input that is no alias", [](PackageMaker& m) { aliased(m), m.role(role(RK::state, 2)); },
         false},
        {"sequence cache on an input that is no alias",
         [](PackageMaker& m) { aliased(m), m.role(role(RK::sequence_cache, 2, 1)); }, false},
        {"sequence cache with capacity on a symbolic axis",
         [](PackageMaker& m) { aliased(m), m.role(role(RK::sequence_cache, 0, 1, 0)); }, true},
        {"sequence cache with capacity on a constant axis",
         [](PackageMaker& m) { aliased(m), m.role(role(RK::sequence_cache, 0, 0, 0)); }, false},
        {"sequence cache with history and allow_growable",
         [](PackageMaker& m) { aliased(m), m.role(role(RK::sequence_cache, 0, 1, 0, 64, 2)); }, false},
        {"sequence cache with history and zero_init",
         [](PackageMaker& m) { aliased(m), m.role(role(RK::sequence_cache, 0, 1, 0, 64, 1)); }, true},
        {"sequence cache with history at the attribute bound",
         [](PackageMaker& m) {
             // The arguments are input 0, axis 1, capacity symbol 0, a history of exactly
             // kMaxAttrCount, and zero_init. The next case changes nothing but the history, by
             // one, so the pair shows that the bound itself is included.
             aliased(m), m.role(role(RK::sequence_cache, 0, 1, 0, uint32_t(tazu_file::kMaxAttrCount), 1));
         },
         true},
        {"sequence cache with history past the attribute bound",
         [](PackageMaker& m) {
             aliased(m), m.role(role(RK::sequence_cache, 0, 1, 0, uint32_t(tazu_file::kMaxAttrCount) + 1, 1));
         },
         false},
        {"sequence cache with history but no capacity",
         [](PackageMaker& m) { aliased(m), m.role(role(RK::sequence_cache, 0, 1, tazu_file::kNone, 64)); }, false},
        {"sequence cache capacity symbol out of range",
         [](PackageMaker& m) { aliased(m), m.role(role(RK::sequence_cache, 0, 1, 1)); }, false},
        {"role kind 9", [](PackageMaker& m) { aliased(m), m.role(role(InputRoleKind(9), 1)); }, false},
    });
}

// Covers the order of nodes, the rule that each produced value has exactly one producer, and the
// number of inputs an op takes. Concat accepts 16 inputs but neither 17 nor none.
TEST(PackageValidate, NodesAndRegions) {
    run({
        {"reads a value produced later",
         [](PackageMaker& m) {
             const CopyBase b = copyBase(m);
             // Both new values have one producer each, so the counts are right. Only the order is
             // wrong: the first node reads late, and the second node is the one that writes it.
             const uint32_t late = m.produced(DType::f32, 2);
             const uint32_t z = m.produced(DType::f32, 2);
             m.node(opOf(OpTag::Copy), {late}, z);
             m.node(opOf(OpTag::Copy), {b.x}, late);
         },
         false},
        {"produced twice",
         [](PackageMaker& m) {
             const CopyBase b = copyBase(m);
             // The base's own Copy already writes y, so this is its second producer.
             m.node(opOf(OpTag::Copy), {b.x}, b.y);
         },
         false},
        {"produced 257 times (a byte count would wrap to 1)",
         [](PackageMaker& m) {
             const CopyBase b = copyBase(m);
             // The base's node is the first producer and these 256 bring the total to 257. Kept in
             // eight bits that is 257 - 256 = 1, which would look like a single correct producer.
             for (int i = 0; i < 256; ++i) m.node(opOf(OpTag::Copy), {b.x}, b.y);
         },
         false},
        {"produced by nobody", [](PackageMaker& m) { copyBase(m), m.produced(DType::f32, 1); }, false},
        {"node output is an input value",
         [](PackageMaker& m) {
             const CopyBase b = copyBase(m);
             // The value read, y, is already defined by the base's node, so the input side is in
             // order. Writing to x is refused because x comes from the caller and not from a node.
             m.node(opOf(OpTag::Copy), {b.y}, b.x);
         },
         false},
        {"input beyond the values",
         [](PackageMaker& m) {
             copyBase(m);
             opNode(m, opOf(OpTag::Copy), {500});
         },
         false},
        {"MatMul with one input", [](PackageMaker& m) { opNode(m, opOf(OpTag::MatMul), {copyBase(m).x}); }, false},
        {"Copy with two inputs",
         [](PackageMaker& m) {
             const CopyBase b = copyBase(m);
             opNode(m, opOf(OpTag::Copy), {b.x, b.x});
         },
         false},
        {"Concat of 16",
         [](PackageMaker& m) { opNode(m, opOf(OpTag::Concat), std::vector<uint32_t>(16, copyBase(m).x)); }, true},
        {"Concat of 17",
         [](PackageMaker& m) { opNode(m, opOf(OpTag::Concat), std::vector<uint32_t>(17, copyBase(m).x)); }, false},
        {"Concat of none", [](PackageMaker& m) { copyBase(m), opNode(m, opOf(OpTag::Concat), {}); }, false},
        {"gate",
         [](PackageMaker& m) {
             const CopyBase b = copyBase(m);
             Op op = opOf(OpTag::ElemwiseBinary);
             op.elemwise_binary.op = ElemwiseBinaryOp::gate;
             opNode(m, op, {b.x, b.x});
         },
         false},
        {"TopK k 0",
         [](PackageMaker& m) {
             const CopyBase b = copyBase(m);
             Op op = opOf(OpTag::TopK);
             op.topk.k = 0;
             // TopK has two results. The second, an i32 value, is passed in the list of extra
             // outputs. Both are present here, so the zero k is what gets the case refused.
             const uint32_t v = m.produced(DType::f32, 2), i = m.produced(DType::i32, 2);
             m.node(op, {b.x}, v, {i});
         },
         false},
        {"LSTMCell with bias needs 7",
         [](PackageMaker& m) {
             Op op = opOf(OpTag::LSTMCell);
             op.lstm_cell.has_bias = true;
             // Five inputs are given although has_bias raises the number needed to 7. The flag
             // decides the count, so flags and inputs have to be changed together.
             opNode(m, op, std::vector<uint32_t>(5, copyBase(m).x));
         },
         false},
        {"Attention inputs follow the flags",
         [](PackageMaker& m) {
             Op op = opOf(OpTag::Attention);
             op.attention.has_kv_lengths = true;
             // Three inputs are accepted for Attention in AttributeRules, where this flag is left
             // alone. With has_kv_lengths set, the same three are no longer enough.
             opNode(m, op, std::vector<uint32_t>(3, copyBase(m).x));
         },
         false},
    });
}

// The lambdas here take attribute values and return a builder, so a table row shows just the
// numbers under test. Each builder gives its op an accepted number of inputs, which leaves the
// attributes as the one thing that can be refused.
TEST(PackageValidate, AttributeRules) {
    const float inf = std::numeric_limits<float>::infinity();
    // NaN compares false with every number, so a check written as "scale <= 0" would let it
    // through. The NaN and infinity rows make sure that scale and soft cap must be finite as well
    // as in range.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    auto stft = [](uint64_t n_fft, uint64_t hop) {
        // Captures by value because the builder runs later, inside run(), when the parameters of
        // the outer lambda are gone. A reference capture here would dangle.
        return [=](PackageMaker& m) {
            Op op = opOf(OpTag::STFT);
            // The order is n_fft, hop, then a flag. The rows refuse 0, 2 and 6 and accept 4 and
            // 512: the size must be a power of two and at least 4.
            op.stft = {n_fft, hop, false};
            opNode(m, op, std::vector<uint32_t>(2, copyBase(m).x));
        };
    };
    auto attention = [](float scale, float cap) {
        return [=](PackageMaker& m) {
            Op op = opOf(OpTag::Attention);
            op.attention.scale = scale;
            // The two limits differ: a soft cap of 0 is accepted while a scale of 0 is not. The
            // rows on scale therefore use a cap of 0, which cannot be the cause of the refusal.
            op.attention.attn_logits_soft_cap = cap;
            opNode(m, op, std::vector<uint32_t>(3, copyBase(m).x));
        };
    };
    auto relpos = [](float scale, float cap) {
        return [=](PackageMaker& m) {
            Op op = opOf(OpTag::RelPosMHA);
            op.relpos_mha.scale = scale;
            op.relpos_mha.attn_logits_soft_cap = cap;
            opNode(m, op, std::vector<uint32_t>(6, copyBase(m).x));
        };
    };
    auto conv1d = [](uint64_t stride, uint64_t dilation, uint64_t groups) {
        return [=](PackageMaker& m) {
            Op op = opOf(OpTag::Conv1D);
            // Filled by position: stride, dilation, the left and right padding, groups, padding
            // mode. A new or moved field in the struct would shift these numbers without
            // necessarily failing to compile.
            op.conv1d = {stride, dilation, 0, 0, groups, PadMode::zero};
            opNode(m, op, std::vector<uint32_t>(2, copyBase(m).x));
        };
    };
    auto conv2d = [](uint64_t sh, uint64_t sw, uint64_t dh, uint64_t dw, uint64_t groups) {
        return [=](PackageMaker& m) {
            Op op = opOf(OpTag::Conv2D);
            // By position: stride and dilation, each for height then width, then four paddings,
            // groups and mode. The accepted row passes 1, 2, 3, 4, 5, and the refused rows zero
            // one field at a time.
            op.conv2d = {sh, sw, dh, dw, 0, 0, 0, 0, groups, PadMode::zero};
            opNode(m, op, std::vector<uint32_t>(3, copyBase(m).x));
        };
    };
    auto reshape = [](std::vector<uint64_t> sizes, std::vector<std::optional<uint32_t>> dims) {
        return [=](PackageMaker& m) mutable {
            const CopyBase b = copyBase(m);
            // Expression 0, with the value 1 + 1 = 2. It is the only one in the package, so a free
            // dim of 0 refers to it and 1 is past the end.
            m.expr(DimExpr::binary(K::add, ShapeTerm::constant(1), ShapeTerm::constant(1)));
            Op op = opOf(OpTag::ViewReshape);
            // dims is either empty or as long as sizes. For sizes {2, 0} with dims {nullopt, 0},
            // the first extent is the fixed 2 and the second comes from expression 0, so the 0 in
            // sizes is allowed. Without dims that same 0 is a real extent and is refused.
            op.view_reshape = {sizes, dims};
            opNode(m, op, {b.x});
        };
    };
    auto slice = [](std::vector<uint64_t> starts, std::vector<uint64_t> lens) {
        return [=](PackageMaker& m) mutable {
            Op op = opOf(OpTag::ViewSliceND);
            // starts and lens must have the same length and no length may be 0. The third member
            // is left empty in all the slice rows.
            op.view_slice_nd = {starts, lens, {}};
            opNode(m, op, {copyBase(m).x});
        };
    };
    run({
        {"STFT n_fft 2", stft(2, 1), false},
        {"STFT n_fft 6", stft(6, 1), false},
        {"STFT n_fft 0", stft(0, 1), false},
        {"STFT n_fft 4", stft(4, 1), true},
        {"STFT n_fft 512", stft(512, 1), true},
        {"STFT hop 0", stft(512, 0), false},
        {"Attention scale 0", attention(0.0f, 0.0f), false},
        {"Attention scale -1", attention(-1.0f, 0.0f), false},
        {"Attention scale inf", attention(inf, 0.0f), false},
        {"Attention scale NaN", attention(nan, 0.0f), false},
        {"Attention soft cap 0", attention(0.5f, 0.0f), true},
        {"Attention soft cap -1", attention(0.5f, -1.0f), false},
        {"Attention soft cap NaN", attention(0.5f, nan), false},
        {"RelPosMHA scale NaN", relpos(nan, 0.0f), false},
        {"RelPosMHA soft cap inf", relpos(1.0f, inf), false},
        {"RelPosMHA", relpos(1.0f, 50.0f), true},
        {"Conv1D", conv1d(1, 1, 1), true},
        {"Conv1D stride 0", conv1d(0, 1, 1), false},
        {"Conv1D dilation 0", conv1d(1, 0, 1), false},
        {"Conv1D groups 0", conv1d(1, 1, 0), false},
        {"Conv2D", conv2d(1, 2, 3, 4, 5), true},
        {"Conv2D stride_w 0", conv2d(1, 0, 1, 1, 1), false},
        {"Conv2D dilation_h 0", conv2d(1, 1, 0, 1, 1), false},
        {"Conv2D groups 0", conv2d(1, 1, 1, 1, 0), false},
        {"reshape", reshape({2, 3}, {}), true},
        {"reshape with an expression", reshape({2, 0}, {std::nullopt, 0}), true},
        {"reshape free dim beyond the expressions", reshape({2, 0}, {std::nullopt, 1}), false},
        {"reshape free dims of another length", reshape({2, 3}, {std::nullopt}), false},
        {"reshape of 9", reshape(std::vector<uint64_t>(9, 1), {}), false},
        {"reshape of none", reshape({}, {}), false},
        {"reshape to a 0 extent", reshape({2, 0}, {}), false},
        {"reshape product overflows", reshape({1ull << 40, 1ull << 40}, {}), false},
        {"slice", slice({0, 1}, {2, 2}), true},
        {"slice counts differ", slice({0}, {2, 2}), false},
        {"slice to a 0 extent", slice({0, 0}, {2, 0}), false},
    });
}

// Attributes that size work stop at kMaxAttrCount, which admits every real
// model; one past it the file is malformed. A loop's trip count is not bounded.
TEST(PackageValidate, WorkSizingAttributesAreBounded) {
    // Rows come in pairs, kMax accepted and kMax + 1 refused, so changing the constant moves the
    // tests with it. Lowering it can still break rows with fixed numbers, such as n_fft 512.
    constexpr uint64_t kMax = tazu_file::kMaxAttrCount;
    auto conv2d = [](uint64_t pad_top, uint64_t stride_h, uint64_t dilation_w) {
        return [=](PackageMaker& m) {
            Op op = opOf(OpTag::Conv2D);
            // Uses the same field order as in AttributeRules, with the three tested fields given
            // by the caller and the rest at harmless values. Two inputs are given here and three
            // there; Conv2D accepts both.
            op.conv2d = {stride_h, 1, 1, dilation_w, pad_top, 0, 0, 0, 1, PadMode::zero};
            opNode(m, op, std::vector<uint32_t>(2, copyBase(m).x));
        };
    };
    auto conv1d = [](uint64_t pad_right, uint64_t groups) {
        return [=](PackageMaker& m) {
            Op op = opOf(OpTag::Conv1D);
            op.conv1d = {1, 1, 0, pad_right, groups, PadMode::zero};
            opNode(m, op, std::vector<uint32_t>(2, copyBase(m).x));
        };
    };
    auto topk = [](uint64_t k) {
        return [=](PackageMaker& m) {
            const CopyBase b = copyBase(m);
            Op op = opOf(OpTag::TopK);
            op.topk.k = k;
            // C++ does not fix which of the two produced() calls runs first, so either value may
            // get the lower index. Each index goes straight to its own place, so the result is
            // valid both ways.
            m.node(op, {b.x}, m.produced(DType::f32, 2), {m.produced(DType::i32, 2)});
        };
    };
    auto stft = [](uint64_t n_fft, uint64_t hop) {
        return [=](PackageMaker& m) {
            Op op = opOf(OpTag::STFT);
            // n_fft must also be a power of two, which is why the row past the bound uses kMax * 2
            // and not kMax + 1: the latter would be refused for its form and would say nothing
            // about the bound.
            op.stft = {n_fft, hop, false};
            opNode(m, op, std::vector<uint32_t>(2, copyBase(m).x));
        };
    };
    auto relpos = [](uint64_t zero) {
        return [=](PackageMaker& m) {
            Op op = opOf(OpTag::RelPosMHA);
            op.relpos_mha.relative_zero_index = zero;
            opNode(m, op, std::vector<uint32_t>(6, copyBase(m).x));
        };
    };
    auto gather = [](uint64_t batch_dims) {
        return [=](PackageMaker& m) {
            Op op = opOf(OpTag::Gather);
            // The rows accept 7 and refuse 8, a far lower limit than kMaxAttrCount. It fits the
            // greatest rank of 8, since at least one axis has to be left to gather along.
            op.gather.batch_dims = batch_dims;
            opNode(m, op, std::vector<uint32_t>(2, copyBase(m).x));
        };
    };
    auto loop = [](uint64_t trips) {
        return [=](PackageMaker& m) {
            const CopyBase b = copyBase(m);
            const uint32_t body_out = m.produced(DType::f32, 2);
            // The first region added, hence body_region 0 below. It takes one carried value and
            // yields one output, matching the Loop's single input and output, so the trip count is
            // all that varies.
            m.region({m.makeNode(opOf(OpTag::Copy), {b.x}, body_out)}, {body_out});
            Op op = opOf(OpTag::Loop);
            op.loop.body_region = 0;
            op.loop.static_max_trip_count = trips;
            m.node(op, {b.x}, m.produced(DType::f32, 2));
        };
    };
    run({
        {"Conv2D padding at the bound", conv2d(kMax, 1, 1), true},
        {"Conv2D padding 4,280,000,000", conv2d(4280000000u, 1, 1), false},
        {"Conv2D padding past the bound", conv2d(kMax + 1, 1, 1), false},
        {"Conv2D stride past the bound", conv2d(0, kMax + 1, 1), false},
        {"Conv2D dilation past the bound", conv2d(0, 1, kMax + 1), false},
        {"Conv1D padding at the bound", conv1d(kMax, 1), true},
        {"Conv1D padding past the bound", conv1d(kMax + 1, 1), false},
        {"Conv1D groups past the bound", conv1d(0, kMax + 1), false},
        {"top-k k at the bound", topk(kMax), true},
        {"top-k k past the bound", topk(kMax + 1), false},
        {"STFT n_fft at the bound", stft(kMax, 1), true},
        {"STFT n_fft past the bound", stft(kMax * 2, 1), false},
        {"STFT hop past the bound", stft(512, kMax + 1), false},
        {"RelPosMHA zero index past the bound", relpos(kMax + 1), false},
        {"Gather batch dims 7", gather(7), true},
        {"Gather batch dims 8", gather(8), false},
        // A trip count reserves nothing: a while-loop's 2^31 - 1 and the
        // largest count the file holds are both accepted.
        {"Loop trips 2^31 - 1", loop(0x7FFFFFFF), true},
        {"Loop trips at the largest count", loop(UINT64_MAX), true},
        {"Loop trips 0", loop(0), false},
    });
}

// Region i holds a Loop over region i+1; the innermost copies x.
void nestedLoops(PackageMaker& m, uint32_t depth) {
    // With a depth of 3, region 0 loops over region 1, region 1 loops over region 2, and region 2
    // copies x. The Loop at top level enters region 0. A region is named by index before it has
    // been added, which works because the table is complete by the time validate() runs.
    const CopyBase b = copyBase(m);
    std::vector<uint32_t> outs(depth);
    for (uint32_t i = 0; i < depth; ++i) outs[i] = m.produced(DType::f32, 2);
    for (uint32_t i = 0; i < depth; ++i) {
        Op op = opOf(OpTag::Loop);
        // In the last round this is depth, an index past the table. That does no harm, because the
        // innermost region takes the Copy node and this op is dropped.
        op.loop.body_region = i + 1;
        op.loop.static_max_trip_count = 1;
        Node n = i + 1 == depth ? m.makeNode(opOf(OpTag::Copy), {b.x}, outs[i]) : m.makeNode(op, {b.x}, outs[i]);
        // Each region outputs the value its own node writes, so every entry in outs has exactly
        // one producer and every region has the one output its Loop needs.
        m.region({n}, {outs[i]});
    }
    Op op = opOf(OpTag::Loop);
    op.loop.body_region = 0;
    op.loop.static_max_trip_count = 1;
    const uint32_t top = m.produced(DType::f32, 2);
    m.node(op, {b.x}, top);
}

// An If at top level over `then_region` and `else_region`.
void ifNode(PackageMaker& m, const CopyBase& b, uint32_t then_region, uint32_t else_region, uint32_t then_out,
            uint32_t else_out) {
    // The node's inputs are the condition followed by the results of the two branches. Those
    // results are written inside the regions, so in the accepted cases the regions must count as
    // visited before the If's own inputs are checked for being defined.
    Op op = opOf(OpTag::If);
    op.if_ = {then_region, else_region};
    const uint32_t o = m.produced(DType::f32, 2);
    m.node(op, {b.x, then_out, else_out}, o);
}

// Covers regions reached through an If or a Loop: how many outputs they have, whether those are
// defined in time, and whether regions refer to each other in a circle.
TEST(PackageValidate, IfAndLoop) {
    run({
        {"If over two one-output regions",
         [](PackageMaker& m) {
             const CopyBase b = copyBase(m);
             const uint32_t t = m.produced(DType::f32, 2), e = m.produced(DType::f32, 2);
             const uint32_t rt = m.region({m.makeNode(opOf(OpTag::Copy), {b.y}, t)}, {t});
             const uint32_t re = m.region({m.makeNode(opOf(OpTag::Copy), {b.x}, e)}, {e});
             ifNode(m, b, rt, re, t, e);
         },
         true},
        {"If branch with two outputs",
         [](PackageMaker& m) {
             const CopyBase b = copyBase(m);
             const uint32_t t = m.produced(DType::f32, 2);
             // The second output, x, is itself a defined value, so the number of outputs is the
             // fault: a branch must yield exactly one.
             const uint32_t rt = m.region({m.makeNode(opOf(OpTag::Copy), {b.y}, t)}, {t, b.x});
             ifNode(m, b, rt, rt, t, t);
         },
         false},
        {"one region used by two Ifs is checked once",
         [](PackageMaker& m) {
             const CopyBase b = copyBase(m);
             const uint32_t t = m.produced(DType::f32, 2);
             const uint32_t r = m.region({m.makeNode(opOf(OpTag::Copy), {b.y}, t)}, {t});
             // The region is used four times, as both branches of both Ifs, yet t has a single
             // producer. Counting a region again at each use would give t four producers and
             // wrongly refuse the package.
             ifNode(m, b, r, r, t, t);
             ifNode(m, b, r, r, t, t);
         },
         true},
        {"a region nobody uses produces a value",
         [](PackageMaker& m) {
             const CopyBase b = copyBase(m);
             const uint32_t t = m.produced(DType::f32, 2);
             // No node refers to this region, so its Copy does not count as producing t, and t is
             // left without a producer.
             m.region({m.makeNode(opOf(OpTag::Copy), {b.y}, t)}, {t});
         },
         false},
        {"region without outputs",
         [](PackageMaker& m) {
             const CopyBase b = copyBase(m);
             // The If reads x for both branch results, which is defined, so the empty output list
             // is what fails.
             const uint32_t r = m.region({}, {});
             ifNode(m, b, r, r, b.x, b.x);
         },
         false},
        {"region index beyond the table",
         [](PackageMaker& m) {
             const CopyBase b = copyBase(m);
             ifNode(m, b, 3, 3, b.x, b.x);
         },
         false},
        {"region output never defined",
         [](PackageMaker& m) {
             const CopyBase b = copyBase(m);
             const uint32_t late = m.produced(DType::f32, 2);
             // The value does have a producer, but that node comes after the If. When the If is
             // reached, the region's output is not yet defined, and having it written later does
             // not help.
             const uint32_t r = m.region({}, {late});
             ifNode(m, b, r, r, b.x, b.x);
             m.node(opOf(OpTag::Copy), {b.x}, late);
         },
         false},
        {"Loop with 3 carried values",
         [](PackageMaker& m) {
             const CopyBase b = copyBase(m);
             std::vector<Node> body;
             std::vector<uint32_t> outs;
             for (int i = 0; i < 3; ++i) {
                 outs.push_back(m.produced(DType::f32, 2));
                 body.push_back(m.makeNode(opOf(OpTag::Copy), {b.x}, outs.back()));
             }
             const uint32_t r = m.region(body, outs);
             Op op = opOf(OpTag::Loop);
             // By position: trip count, the index of the carried value used as condition, the body
             // region, and a flag. With three carried values the indexes run from 0 to 2, so 2 is
             // the last one allowed.
             op.loop = {5, 2, r, false};
             const uint32_t o0 = m.produced(DType::f32, 2), o1 = m.produced(DType::f32, 2),
                            o2 = m.produced(DType::f32, 2);
             // Inputs, body outputs and node outputs must agree in number: x, y, x go in, the body
             // yields three values, and o0 with o1 and o2 makes three results.
             m.node(op, {b.x, b.y, b.x}, o0, {o1, o2});
         },
         true},
        {"Loop with 3 body outputs and 2 inputs",
         [](PackageMaker& m) {
             const CopyBase b = copyBase(m);
             const uint32_t r = m.region({}, {b.x, b.x, b.y});
             Op op = opOf(OpTag::Loop);
             op.loop = {5, std::nullopt, r, false};
             const uint32_t o0 = m.produced(DType::f32, 2), o1 = m.produced(DType::f32, 2);
             // Two inputs and two outputs agree with each other, but the body yields three values.
             m.node(op, {b.x, b.y}, o0, {o1});
         },
         false},
        {"Loop condition carry beyond the carried values",
         [](PackageMaker& m) {
             const CopyBase b = copyBase(m);
             const uint32_t r = m.region({}, {b.x});
             Op op = opOf(OpTag::Loop);
             // One value is carried, so 0 is the only valid condition index and 1 is the first
             // past the end.
             op.loop = {5, 1, r, false};
             m.node(op, {b.x}, m.produced(DType::f32, 2));
         },
         false},
        {"Loop with trip count 0",
         [](PackageMaker& m) {
             const CopyBase b = copyBase(m);
             const uint32_t r = m.region({}, {b.x});
             Op op = opOf(OpTag::Loop);
             op.loop = {0, std::nullopt, r, false};
             m.node(op, {b.x}, m.produced(DType::f32, 2));
         },
         false},
        {"Loop with 17 carried values",
         [](PackageMaker& m) {
             const CopyBase b = copyBase(m);
             const uint32_t r = m.region({}, std::vector<uint32_t>(17, b.x));
             Op op = opOf(OpTag::Loop);
             op.loop = {5, std::nullopt, r, false};
             std::vector<uint32_t> extra;
             for (int i = 0; i < 16; ++i) extra.push_back(m.produced(DType::f32, 2));
             // One output plus 16 extra makes 17, the same as the inputs and the body outputs. All
             // three counts agree, so the case is refused for carrying too many values.
             m.node(op, std::vector<uint32_t>(17, b.x), m.produced(DType::f32, 2), extra);
         },
         false},
        {"a region that loops over itself",
         [](PackageMaker& m) {
             const CopyBase b = copyBase(m);
             Op op = opOf(OpTag::Loop);
             // Names region 0, which is the region added just below, and the same op serves inside
             // it and at top level. Entering the region leads back to itself.
             op.loop = {1, std::nullopt, 0, false};
             const uint32_t inner = m.produced(DType::f32, 2);
             m.region({m.makeNode(op, {b.x}, inner)}, {inner});
             m.node(op, {b.x}, m.produced(DType::f32, 2));
         },
         false},
        {"two regions naming each other",
         [](PackageMaker& m) {
             const CopyBase b = copyBase(m);
             Op to1 = opOf(OpTag::Loop), to0 = opOf(OpTag::Loop);
             to1.loop = {1, std::nullopt, 1, false};
             to0.loop = {1, std::nullopt, 0, false};
             const uint32_t o0 = m.produced(DType::f32, 2), o1 = m.produced(DType::f32, 2);
             // Region 0 loops over region 1 and the next one loops back over region 0. The Loop at
             // top level enters at 0, so the circle 0, 1, 0 is reachable and takes two steps to
             // close.
             m.region({m.makeNode(to1, {b.x}, o0)}, {o0});
             m.region({m.makeNode(to0, {b.x}, o1)}, {o1});
             m.node(to0, {b.x}, m.produced(DType::f32, 2));
         },
         false},
        {"10000 nested loops (no recursion)", [](PackageMaker& m) { nestedLoops(m, 10000); }, true},
    });
}

// A region no If or Loop reaches never runs, yet the checks after
// validation (stored shapes, signatures, the loader) walk every region: its
// references must be in range as a reached region's are. One without nodes
// stays valid (the builder exports a region left unused, and nothing takes
// its outputs, so it may have none).
TEST(PackageValidate, RegionsNothingReaches) {
    auto copyOf = [](uint32_t in, uint32_t out) { return std::vector<uint32_t>{in, out}; };
    auto unreached = [&](std::function<std::vector<uint32_t>(const CopyBase&, PackageMaker&)> refs) {
        return [=](PackageMaker& m) {
            // Comes before the call to refs, so a case can use the base's value indexes or read
            // the size of the value table, which is then the first index out of range.
            const CopyBase b = copyBase(m);
            const std::vector<uint32_t> r = refs(b, m);
            // The written value is also the region's output. A case picks the two indexes, and no
            // If or Loop is added, so the region stays unreached.
            m.region({m.makeNode(opOf(OpTag::Copy), {r[0]}, r[1])}, {r[1]});
        };
    };
    run({
        {"no values, its node reads value 2^20",
         [](PackageMaker& m) {
             Op op = opOf(OpTag::ElemwiseBinary);
             // The base is left out on purpose: with no values in the package, even index 0 is out
             // of range, as is 2^20.
             m.region({m.makeNode(op, {1u << 20, 1u << 20}, 0)}, {0});
         },
         false},
        {"its node reads far beyond the values",
         unreached([&](const CopyBase& b, PackageMaker&) { return copyOf(0x0FFFFFFF, b.y); }), false},
        {"its node reads just past the values",
         unreached([&](const CopyBase& b, PackageMaker& m) { return copyOf(uint32_t(m.pkg.values.size()), b.y); }),
         false},
        {"its node writes beyond the values",
         unreached([&](const CopyBase& b, PackageMaker&) { return copyOf(b.x, 1u << 20); }), false},
        {"a copy of a reached region",
         [](PackageMaker& m) {
             const CopyBase b = copyBase(m);
             const uint32_t t = m.produced(DType::f32, 2);
             const uint32_t r = m.region({m.makeNode(opOf(OpTag::Copy), {b.y}, t)}, {t});
             ifNode(m, b, r, r, t, t);
             // The first copy is reached through the If and already produces t correctly. The
             // second is reached by nothing, yet its node writes t as well, and the package is
             // refused.
             m.region({m.makeNode(opOf(OpTag::Copy), {b.y}, t)}, {t});
         },
         false},
        {"its If names a region beyond the table",
         [](PackageMaker& m) {
             const CopyBase b = copyBase(m);
             Op op = opOf(OpTag::If);
             op.if_ = {7, 7};
             const uint32_t late = m.produced(DType::f32, 2);
             m.region({m.makeNode(op, {b.x, b.x, b.x}, late)}, {late});
             // Gives late a proper producer at top level, so it is not refused as a value nobody
             // produces. What remains is the unreached If, which names region 7 in a table of one.
             m.node(opOf(OpTag::Copy), {b.x}, late);
         },
         false},
        {"no nodes, its output defined", [](PackageMaker& m) { m.region({}, {copyBase(m).y}); }, true},
        {"no nodes, its output beyond the values", [](PackageMaker& m) { copyBase(m), m.region({}, {9}); }, false},
        {"no nodes and no outputs", [](PackageMaker& m) { copyBase(m), m.region({}, {}); }, true},
    });
}

TEST(PackageValidate, InitializersAndExpressions) {
    auto plainWeight = [](DType value_dtype, DType init_dtype, size_t bytes) {
        return [=](PackageMaker& m) {
            copyBase(m);
            const uint32_t i = m.plainInitializer(init_dtype, Bytes(bytes, 1));
            // The shape [2, 3] holds 6 elements, so f32 data takes 6 * 4 = 24 bytes, and the rows
            // with 23 and 25 miss by one each way. Twelve bytes are right for f16, so that row
            // fails on the dtype alone.
            m.value(value_dtype, 2, ValueSource::initializer, PackageMaker::constants({2, 3}), i);
        };
    };
    auto quantWeight = [](DType value_dtype, const char* scheme, uint32_t block_bytes, size_t bytes,
                          DType logical = DType::f32) {
        return [=](PackageMaker& m) {
            copyBase(m);
            const uint32_t i = m.quantInitializer(scheme, block_bytes, 0, Bytes(bytes, 1));
            // Set after the initializer is made so that a row can choose a dtype that is refused.
            // A quantized logical dtype such as q8_0 is not allowed here; the default f32 is.
            m.pkg.initializers[i].encoding.quantized.logical_dtype = logical;
            // The shape [32, 2] has 64 elements, which is two blocks of 32. At 34 bytes a block
            // q8_0 takes 68 bytes, and at 18 bytes a block q4_0 takes 36. The value's dtype, the
            // scheme and the block size all have to agree.
            m.value(value_dtype, 2, ValueSource::initializer, PackageMaker::constants({32, 2}), i);
        };
    };
    auto exprWeight = [](DimExpr e) {
        return [=](PackageMaker& m) {
            copyBase(m);
            // Declared so that symbol 0 exists. The row with an unbound symbol then fails because
            // a weight's shape must be known from the file, not because the index is out of range.
            m.symbol("s");
            const uint32_t ex = m.expr(e);
            // Sixteen bytes are four f32 elements, matching 2 + 2 = 4. The floor_div row gives 2 /
            // 4 = 0, and an extent of zero is refused.
            const uint32_t i = m.plainInitializer(DType::f32, Bytes(16, 1));
            m.value(DType::f32, 1, ValueSource::initializer, {ShapeTerm::expr(ex)}, i);
        };
    };
    auto exprs = [](std::vector<DimExpr> list, size_t symbols) {
        return [=](PackageMaker& m) {
            copyBase(m);
            for (size_t i = 0; i < symbols; ++i) m.symbol("s");
            // An expression's index is its place in the list, counted from 0, and it may name one
            // further on: in the diamond row, expression 0 adds expression 1 to itself. Forward
            // references are fine; a circle such as 0, 1, 0 is not.
            for (const DimExpr& e : list) m.expr(e);
        };
    };
    const ShapeTerm c2 = ShapeTerm::constant(2);
    run({
        {"f32 weight", plainWeight(DType::f32, DType::f32, 24), true},
        {"one byte short", plainWeight(DType::f32, DType::f32, 23), false},
        {"one byte long", plainWeight(DType::f32, DType::f32, 25), false},
        {"f16 bytes behind an f32 value", plainWeight(DType::f32, DType::f16, 12), false},
        {"empty plain data", plainWeight(DType::f32, DType::f32, 0), false},
        {"plain q8_0 initializer", plainWeight(DType::q8_0, DType::q8_0, 68), false},
        {"q8_0 weight", quantWeight(DType::q8_0, "q8_0", 34, 68), true},
        {"q4_0 weight", quantWeight(DType::q4_0, "q4_0", 18, 36), true},
        {"q8_0 blocks of the wrong length", quantWeight(DType::q8_0, "q8_0", 34, 69), false},
        {"q4_0 scheme behind a q8_0 value", quantWeight(DType::q8_0, "q4_0", 18, 36), false},
        {"q8_0 scheme with 18-byte blocks", quantWeight(DType::q8_0, "q8_0", 18, 36), false},
        {"quantized encoding behind an f32 value", quantWeight(DType::f32, "q8_0", 34, 68), false},
        {"quantized with logical dtype q8_0", quantWeight(DType::q8_0, "q8_0", 34, 68, DType::q8_0), false},
        {"quantized with an empty scheme", quantWeight(DType::q8_0, "", 34, 68), false},
        {"unreferenced initializer with empty data",
         [](PackageMaker& m) { copyBase(m), m.plainInitializer(DType::i8, {}); }, false},
        {"weight shape from a constant expression",
         exprWeight(DimExpr::binary(K::add, c2, c2)), true},
        {"weight shape from an unbound symbol", exprWeight(DimExpr::sym(0)), false},
        {"weight shape from a zero expression",
         exprWeight(DimExpr::binary(K::floor_div, c2, ShapeTerm::constant(4))), false},
        {"expressions", exprs({DimExpr::sym(0), DimExpr::binary(K::mul, ShapeTerm::expr(0), c2)}, 1), true},
        {"diamond", exprs({DimExpr::binary(K::add, ShapeTerm::expr(1), ShapeTerm::expr(1)), DimExpr::sym(0)}, 1),
         true},
        {"symbol beyond the symbols", exprs({DimExpr::sym(1)}, 1), false},
        {"operand beyond the expressions", exprs({DimExpr::binary(K::add, ShapeTerm::expr(1), c2)}, 0), false},
        {"expression naming itself", exprs({DimExpr::binary(K::add, ShapeTerm::expr(0), c2)}, 0), false},
        {"expression cycle",
         exprs({DimExpr::binary(K::add, ShapeTerm::expr(1), c2), DimExpr::binary(K::max, c2, ShapeTerm::expr(0))}, 0),
         false},
    });
}

// Makes validate() run out of memory at one allocation after another on a valid package. Each
// failed attempt must report OutOfMemory and leave the package unharmed, because the same one is
// validated again in the next round.
TEST(PackageValidate, OutOfMemoryForWorkArrays) {
    CountingAllocator a;
    {
        PackageMaker m(a);
        buildSample(m);
        bool passed = false;
        // Starts at 0 and raises the failure point by one each round, so the work arrays are
        // refused in turn. The loop ends with the first validation that gets all the memory it
        // asks for.
        for (long n = 0; !passed; ++n) {
            a.failAfter(n);
            const Status st = m.pkg.validate();
            // Turns the failure off again before the result is looked at, so that nothing after
            // validate() is hit by it, including the maker's clean-up.
            a.failAfter(-1);
            if (st) passed = true;
            else EXPECT_EQ(st.error(), Error::OutOfMemory) << n;
        }
    }
    // Checked once the maker is gone. It covers all the rounds together, so an array left behind
    // by any one failed attempt shows up here.
    EXPECT_EQ(a.live(), 0u);
}

}  // namespace
}  // namespace tazu::test
