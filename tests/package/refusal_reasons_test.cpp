// Odd and hostile packages: each refusal, at load or at the run, keeps its
// status and says which record or input broke which rule (the reason of the
// "operation: ErrorName (reason)" message).
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/error_note.h"
#include "package_fixture.h"
#include "sample_packages.h"
#include "tazu.h"

namespace tazu::test {
namespace {

// The string is built from the length the call reports, not from a terminator, so len must count
// only bytes inside buf. Starting len at 0 gives an empty string if the call fails without setting
// it, and the failed EXPECT is recorded without stopping the test.
std::string lastError(const TazuContext* ctx) {
    char buf[600];
    size_t len = 0;
    EXPECT_EQ(tazu_context_last_error_message(ctx, buf, sizeof buf, &len), TAZU_OK);
    return std::string(buf, len);
}

// A q8_0 weight [2, 32] beside y = copy(x), blocked along `axis`.
void quantWeight(PackageMaker& m, int32_t axis) {
    // The base package takes value records 0 and 1, so the weight added below becomes value 2, and
    // its bytes become initializer 0, the record the expected reasons name.
    copyBase(m);
    // Blocked along axis 1, a [2, 32] weight is two blocks of 34 bytes, 68 in all. The byte count
    // is therefore right for a good axis, and the axis passed in is the only thing that can be
    // refused.
    const uint32_t init = m.quantInitializer("q8_0", 34, axis, std::vector<uint8_t>(2 * 34, 0));
    m.value(DType::q8_0, 2, ValueSource::initializer, PackageMaker::constants({2, 32}), init);
}

// A node of the given attributes over x [1, 4, 2] and a weight [3, 2, 2].
void conv1d(PackageMaker& m, const std::function<void(Conv1DAttrs&)>& set) {
    // The order of these calls fixes the numbers in the messages: x is value 0, y is value 1 and
    // the weight, made while the node's arguments are built, is value 2. The node is node 0.
    const uint32_t x = m.input("x", DType::f32, PackageMaker::constants({1, 4, 2}));
    const uint32_t y = m.produced(DType::f32, 3);
    Op op = opOf(OpTag::Conv1D);
    // These start at 1 because a 0 in any of them is itself refused. The callback runs afterwards,
    // so a case overrides a single attribute and leaves the rest valid.
    op.conv1d.stride = op.conv1d.dilation = op.conv1d.groups = 1;
    set(op.conv1d);
    m.node(op, {x, m.weight(DType::f32, {3, 2, 2})}, y);
    m.output("y", y);
}

// One row of the table: the trace label, the function that builds a package with one broken rule,
// and the note that validate() must leave. The reason is compared whole, without the "operation:
// ErrorName" wrapper that the public API adds.
struct LoadCase {
    const char* what;
    std::function<void(PackageMaker&)> make;
    const char* reason;
};

TEST(RefusalReasons, LoadNamesTheRecordAndTheRule) {
    // Most rows start from copyBase, which holds values 0 (x) and 1 (y), node 0, input 0 and
    // output 0. What a row adds after it is numbered from value 2, node 1, input 1 or output 1, so
    // moving a call changes the expected text. The rank 9 row adds its value before copyBase for
    // this reason, which makes it record 0.
    const LoadCase cases[] = {
        {"quant_axis -1", [](PackageMaker& m) { quantWeight(m, -1); },
         "invalid initializer 0: quant_axis -1 is not an axis of its rank-2 weight"},
        {"quant_axis past the rank", [](PackageMaker& m) { quantWeight(m, 2); },
         "invalid initializer 0: quant_axis 2 is not an axis of its rank-2 weight"},
        {"blocks along an axis of 2", [](PackageMaker& m) { quantWeight(m, 0); },
         "invalid initializer 0: its blocks run along an axis whose extent is not a multiple of the block"},
        {"two inputs naming one value",
         [](PackageMaker& m) {
             // The second input is pushed straight into the package because m.input would make a
             // new value record, and the case needs two signature entries that share value 0.
             const CopyBase c = copyBase(m);
             (void)m.pkg.inputs.push({*tazu_file::dupString(m.allocator(), "x2"), c.x});
         },
         "invalid input or output value: inputs 0 and 1 name value 0"},
        {"rank 9", [](PackageMaker& m) { m.value(DType::f32, 9, ValueSource::produced, {}); copyBase(m); },
         "invalid value record 0: its rank is past the 8 axes a value may have"},
        {"a weight without its initializer",
         [](PackageMaker& m) {
             // The weight is value 2 and points at initializer 7, while the package holds no
             // initializers at all.
             copyBase(m);
             m.value(DType::f32, 1, ValueSource::initializer, PackageMaker::constants({4}), 7);
         },
         "invalid value record 2: a weight whose initializer is not in the tensors section"},
        {"a node reading a value made later",
         [](PackageMaker& m) {
             // The values are x = 0, a = 1 and b = 2. Node 0 reads b, which only node 1 makes, so
             // the refusal falls on node 0 and names value 2. Swapping the two nodes would make
             // the order valid.
             const uint32_t x = m.input("x", DType::f32, PackageMaker::constants({2}));
             const uint32_t a = m.produced(DType::f32, 1), b = m.produced(DType::f32, 1);
             m.node(opOf(OpTag::Copy), {b}, a);
             m.node(opOf(OpTag::Copy), {x}, b);
             m.output("y", a);
         },
         "invalid node 0 (Copy): a value read before any node makes it (value 2)"},
        {"a node writing an input",
         [](PackageMaker& m) {
             const CopyBase c = copyBase(m);
             m.node(opOf(OpTag::Copy), {c.y}, c.x);
         },
         "invalid node 1 (Copy): an output that is an input or a weight (value 0)"},
        {"a value no node makes",
         [](PackageMaker& m) { copyBase(m); m.produced(DType::f32, 2); },
         "value 2 is produced by no node"},
        {"a value two nodes make",
         [](PackageMaker& m) {
             // Node 0 of the base already makes y, value 1, and this second Copy writes it again.
             const CopyBase c = copyBase(m);
             m.node(opOf(OpTag::Copy), {c.x}, c.y);
         },
         "value 1 is produced by more than one node"},
        {"a padding past the reader's bound",
         [](PackageMaker& m) { conv1d(m, [](Conv1DAttrs& c) { c.pad_right = uint64_t(1) << 31; }); },
         "invalid node 0 (Conv1D): pad_right 2147483648 is past the 16777216 a package may hold"},
        {"a stride of 0", [](PackageMaker& m) { conv1d(m, [](Conv1DAttrs& c) { c.stride = 0; }); },
         "invalid node 0 (Conv1D): a stride, dilation or group count of 0"},
        {"an If naming a region past the table",
         [](PackageMaker& m) {
             // No region is ever added, so index 5 is past a table of 0 entries.
             const uint32_t c = m.input("c", DType::i32, PackageMaker::constants({1}));
             const uint32_t y = m.produced(DType::i32, 1);
             Op op = opOf(OpTag::If);
             op.if_.then_region = op.if_.else_region = 5;
             m.node(op, {c}, y);
             m.output("y", y);
         },
         "invalid region 5: past the 0 regions"},
        {"a region output never made",
         [](PackageMaker& m) {
             const uint32_t c = m.input("c", DType::i32, PackageMaker::constants({1}));
             // The declarators run left to right, so y is value 1 and lost is value 2. The region
             // below has no inputs and no nodes, and it returns lost, which nothing makes.
             const uint32_t y = m.produced(DType::i32, 1), lost = m.produced(DType::i32, 1);
             const uint32_t r = m.region({}, {lost});
             Op op = opOf(OpTag::If);
             op.if_.then_region = op.if_.else_region = r;
             m.node(op, {c}, y);
             m.output("y", y);
         },
         "invalid region 0: output 0 is a value read before any node makes it (value 2)"},
        {"an expression naming a symbol the package lacks",
         [](PackageMaker& m) { copyBase(m); m.expr(DimExpr::sym(3)); },
         "invalid dimension expression 0: names symbol 3 of the 0 the package holds"},
        {"an expression naming an expression the package lacks",
         [](PackageMaker& m) {
             // The count of 1 in the reason includes the expression being checked: it is
             // expression 0 and asks for expression 9.
             copyBase(m);
             m.expr(DimExpr::binary(DimExpr::Kind::add, ShapeTerm::expr(9), ShapeTerm::constant(1)));
         },
         "invalid dimension expression 0: names expression 9 of the 1 the package holds"},
        {"two expressions taking each other",
         [](PackageMaker& m) {
             // Expression 0 is expression 1 plus 1, and expression 1 is expression 0 times 2. Both
             // indices are within the table of two, so a range check alone would pass them; only
             // following the references finds the cycle.
             copyBase(m);
             m.expr(DimExpr::binary(DimExpr::Kind::add, ShapeTerm::expr(1), ShapeTerm::constant(1)));
             m.expr(DimExpr::binary(DimExpr::Kind::mul, ShapeTerm::expr(0), ShapeTerm::constant(2)));
         },
         "invalid dimension expression 0: its value takes its own (a cycle)"},
        {"an input and an output of one name",
         [](PackageMaker& m) { const CopyBase c = copyBase(m); m.output("x", c.y); },
         "invalid input or output names: input 0 and output 1 have one name"},
        {"an input naming a produced value",
         [](PackageMaker& m) {
             // Value 1 exists but is made by the Copy node, so the new entry, input 1, has a valid
             // index and the wrong kind of value.
             const CopyBase c = copyBase(m);
             (void)m.pkg.inputs.push({*tazu_file::dupString(m.allocator(), "z"), c.y});
         },
         "invalid input or output value: input 1 names value 1, which is not an input value"},
        {"an alias past the outputs",
         [](PackageMaker& m) { copyBase(m); m.alias(0, 4); },
         "invalid io alias 0 (input 0, output 4): its output is not in the signature"},
        {"an alias between an f32 and an i32 value",
         [](PackageMaker& m) {
             // The alias arguments are the input and then the output: input 1 is the new i32 value
             // and output 0 is the base's f32 y. Both indices are valid, which leaves the element
             // type to be refused.
             copyBase(m);
             m.input("s", DType::i32, PackageMaker::constants({2, 3}));
             m.alias(1, 0);
         },
         "invalid io alias 0 (input 1, output 0): its input and output differ in element type or rank"},
        {"one input in two aliases",
         [](PackageMaker& m) {
             // A second output on the same value gives the second alias a valid output of its own.
             // Alias 0 pairs input 0 with output 0, and alias 1 is refused because it takes input
             // 0 again.
             const CopyBase c = copyBase(m);
             m.output("y2", c.y);
             m.alias(0, 0);
             m.alias(0, 1);
         },
         "invalid io alias 1 (input 0, output 1): its input or output is in another alias too"},
        {"a state input no output feeds",
         [](PackageMaker& m) {
             copyBase(m);
             tazu_file::InputRole r;
             r.kind = tazu_file::InputRoleKind::state;
             m.role(r);
         },
         "invalid input role 0 (input 0): a state input that no output feeds"},
        {"a tokens role on an f32 input",
         [](PackageMaker& m) {
             copyBase(m);
             tazu_file::InputRole r;
             r.kind = tazu_file::InputRoleKind::tokens;
             r.axis = 1;
             m.role(r);
         },
         "invalid input role 0 (input 0): the role takes an i32 input"},
        {"a role naming an input past the signature",
         [](PackageMaker& m) {
             // The base signature has one input, index 0, so input 2 does not exist.
             copyBase(m);
             tazu_file::InputRole r;
             r.input = 2;
             m.role(r);
         },
         "invalid input role 0 (input 2): its input is not in the signature"},
        {"a weight one byte short",
         [](PackageMaker& m) {
             // Four f32 elements take 16 bytes, and 15 are given.
             copyBase(m);
             const uint32_t init = m.plainInitializer(DType::f32, std::vector<uint8_t>(15, 1));
             m.value(DType::f32, 1, ValueSource::initializer, PackageMaker::constants({4}), init);
         },
         "invalid initializer 0: it does not hold its weight's bytes exactly"},
        {"a weight of another element type than its bytes",
         [](PackageMaker& m) {
             // Sixteen bytes are the right size for four f32 elements, so the sizes agree and only
             // the element type recorded with the bytes differs.
             copyBase(m);
             const uint32_t init = m.plainInitializer(DType::i32, std::vector<uint8_t>(16, 1));
             m.value(DType::f32, 1, ValueSource::initializer, PackageMaker::constants({4}), init);
         },
         "invalid initializer 0: its element type is not its weight's"},
        {"a q8_0 weight of q4_0 blocks",
         [](PackageMaker& m) {
             // The 68 bytes are what the q8_0 weight needs, two blocks of 34, so the size gives no
             // ground for refusal and the scheme name is what disagrees.
             copyBase(m);
             const uint32_t init = m.quantInitializer("q4_0", 18, 1, std::vector<uint8_t>(2 * 34, 0));
             m.value(DType::q8_0, 2, ValueSource::initializer, PackageMaker::constants({2, 32}), init);
         },
         "invalid initializer 0: its quantized scheme is not its weight's element type"},
        {"an initializer with no bytes",
         [](PackageMaker& m) { copyBase(m); m.plainInitializer(DType::f32, {}); },
         "invalid initializer 0: no bytes"},
    };
    for (const LoadCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case has its own allocator, declared outside the inner block so that the package is
        // destroyed before live() is read below.
        CountingAllocator a;
        {
            PackageMaker m(a);
            c.make(m);
            // Cleared after the package is built and just before validate(), so the note read
            // below cannot be left over from an earlier case or from the building.
            clearErrorNote();
            const Status s = m.pkg.validate();
            // A failed ASSERT leaves the whole test, so the rows after a package that wrongly
            // validates do not run. A wrong error or reason only records a failure and lets the
            // loop go on.
            ASSERT_FALSE(s.has_value());
            EXPECT_EQ(s.error(), Error::InvalidFormat);
            // A missing note becomes "(none)", which matches no row, because building a
            // std::string from a null pointer is undefined.
            const char* note = errorNote(Error::InvalidFormat);
            EXPECT_EQ(std::string(note ? note : "(none)"), c.reason);
        }
        // Once the package is gone, a refused validation must leave no allocation behind.
        EXPECT_EQ(a.live(), 0u);
    }
}

// An input axis stored as a compound size expression: it loads (no rule
// of the file is broken) and every run is refused, saying why.
TEST(RefusalReasons, AnInputAxisNoExtentCanSet) {
    CountingAllocator a;
    PackageMaker m(a);
    // The expression is 1 + 1, so its value is a fixed 2, yet the axis is stored as an expression
    // rather than as a count.
    const uint32_t two = m.expr(DimExpr::binary(DimExpr::Kind::add, ShapeTerm::constant(1), ShapeTerm::constant(1)));
    const uint32_t x = m.input("x", DType::f32, {ShapeTerm::expr(two), ShapeTerm::constant(3)});
    const uint32_t y = m.produced(DType::f32, 2);
    m.node(opOf(OpTag::Copy), {x}, y);
    m.output("y", y);
    TempDir dir;
    const std::string path = dir.file("m.tazu");
    ASSERT_TRUE(writeWhole(path, encode(m.pkg)));

    TazuContext* ctx = nullptr;
    ASSERT_EQ(tazu_context_create_cpu(1, &ctx), TAZU_OK);
    TazuLoadedModel* model = nullptr;
    ASSERT_EQ(tazu_loaded_model_load_path(ctx, path.c_str(), nullptr, &model), TAZU_OK) << lastError(ctx);
    // The bound shape [2, 3] is what the stored axes work out to, so the refusal cannot come from
    // a mismatched extent.
    const size_t shape[] = {2, 3};
    const float values[6] = {};
    TazuTensor* t = nullptr;
    ASSERT_EQ(tazu_tensor_create(ctx, TAZU_DTYPE_F32, 2, shape, values, 6, &t), TAZU_OK);
    // Binding is accepted; the axis is refused only when the model runs.
    ASSERT_EQ(tazu_loaded_model_bind_input(model, "x", t), TAZU_OK);
    EXPECT_EQ(tazu_loaded_model_run(model), TAZU_INVALID_ARGUMENT);
    EXPECT_EQ(lastError(ctx),
              "loaded_model_run: InvalidArgument (input 'x': axis 0 is stored as a size expression, not a size symbol "
              "or a count, so no bound extent can set it and the model cannot run)");
    tazu_tensor_destroy(t);
    tazu_loaded_model_destroy(model);
    tazu_context_destroy(ctx);
}

// y = conv1d(x [1, 4, 2], w [3, 2, 4096]) padded by `pad` on both sides,
// from the builder: a padding no file may hold compiles, and its runs are
// refused by the memory check, before anything is taken, with the bytes
// asked; export refuses it, naming the count. Within the reader's bound it
// exports and loads, and its runs are refused the same way.
TEST(RefusalReasons, AHostilePaddingMeetsTheMemoryCheck) {
    TempDir dir;
    TazuContext* ctx = nullptr;
    ASSERT_EQ(tazu_context_create_cpu(1, &ctx), TAZU_OK);
    // The kernel spans 3 positions over x's 2 channels and yields 4096 channels, so each output
    // position costs 4096 * 4 = 16384 bytes and a large padding soon reaches a huge size.
    const size_t xs[] = {1, 4, 2}, ws[] = {3, 2, 4096};
    const std::vector<float> wv(3 * 2 * 4096, 0.5f), xv(8, 1.0f);
    TazuTensor *w = nullptr, *x = nullptr;
    ASSERT_EQ(tazu_tensor_create(ctx, TAZU_DTYPE_F32, 3, ws, wv.data(), wv.size(), &w), TAZU_OK);
    ASSERT_EQ(tazu_tensor_create(ctx, TAZU_DTYPE_F32, 3, xs, xv.data(), xv.size(), &x), TAZU_OK);
    // Binds x, expects the run to be refused, then destroys the model, so a caller must not use m
    // afterwards. An ASSERT here returns from the lambda only: if the bind fails, the test goes on
    // and the model is not destroyed.
    auto refusedRun = [&](TazuLoadedModel* m, size_t pad) {
        ASSERT_EQ(tazu_loaded_model_bind_input(m, "x", x), TAZU_OK);
        EXPECT_EQ(tazu_loaded_model_run(m), TAZU_OUT_OF_MEMORY);
        // With stride 1 the output length is 4 + 2 * pad - (3 - 1). A pad of 16777216 gives
        // 33554434 positions and 549755846656 bytes; a pad of 2147483647 gives 4294967296
        // positions and 70368744177664 bytes, so size_t must be 64 bits wide.
        const size_t bytes = (4 + 2 * pad - 2) * 4096 * 4;
        // rfind from position 0 can match only at the start, which makes this a prefix test. The
        // limit printed after "past the " is left out of the comparison.
        EXPECT_EQ(lastError(ctx).rfind("loaded_model_run: OutOfMemory (one value of the plan takes " +
                                       std::to_string(bytes) + " bytes, past the ", 0), 0u)
            << lastError(ctx);
        tazu_loaded_model_destroy(m);
    };
    // The first pad equals the bound a package may hold, showing that the bound itself is allowed;
    // the second is past it, so only the builder's own model can reach the run.
    for (const size_t pad : {size_t(1) << 24, (size_t(1) << 31) - 1}) {
        SCOPED_TRACE(pad);
        TazuBuilder* b = nullptr;
        ASSERT_EQ(tazu_builder_create(ctx, &b), TAZU_OK);
        TazuValueId in[2] = {}, y = 0;
        ASSERT_EQ(tazu_builder_input(b, TAZU_DTYPE_F32, 3, xs, &in[0]), TAZU_OK);
        ASSERT_EQ(tazu_builder_name(b, in[0], "x"), TAZU_OK);
        ASSERT_EQ(tazu_builder_param(b, w, &in[1]), TAZU_OK);
        TazuOpSpec spec{};
        spec.op = TAZU_OP_CONV1D;
        spec.inputs = in;
        spec.inputs_len = 2;
        // The same pad goes on both sides, as the length formula in refusedRun assumes, and the
        // other counts stay at 1.
        spec.attr.conv1d = {1, 1, pad, pad, 1, TAZU_PAD_ZERO};
        ASSERT_EQ(tazu_builder_op(b, &spec, &y), TAZU_OK);
        ASSERT_EQ(tazu_builder_mark_output(b, y, "y"), TAZU_OK);
        TazuLoadedModel* m = nullptr;
        ASSERT_EQ(tazu_builder_compile(b, TAZU_DEVICE_CPU, 0, &m), TAZU_OK) << lastError(ctx);
        // This destroys the compiled model but not the builder, which is still needed for the
        // export below.
        refusedRun(m, pad);
        const std::string path = dir.file("conv.tazu");
        const TazuStatus exported = tazu_builder_export_path(b, path.c_str());
        // The status and the message differ in kind: the call returns TAZU_INVALID_ARGUMENT while
        // the text names InvalidFormat, the error of the package rule. Both pads are past the
        // bound, and pad_left is the one reported.
        if (pad > tazu_file::kMaxAttrCount) {
            EXPECT_EQ(exported, TAZU_INVALID_ARGUMENT);
            EXPECT_EQ(lastError(ctx), "builder_export: InvalidFormat (invalid node 0 (Conv1D): pad_left " +
                                          std::to_string(pad) + " is past the 16777216 a package may hold)");
        } else {
            ASSERT_EQ(exported, TAZU_OK) << lastError(ctx);
            // m can be reused because refusedRun has already destroyed the compiled model. The
            // loaded one must be refused with the same byte count.
            ASSERT_EQ(tazu_loaded_model_load_path(ctx, path.c_str(), nullptr, &m), TAZU_OK) << lastError(ctx);
            refusedRun(m, pad);
        }
        tazu_builder_destroy(b);
    }
    // The two tensors serve both passes of the loop, x for each bind and w for each builder, so
    // they are released only here, before the context they were created from.
    tazu_tensor_destroy(x);
    tazu_tensor_destroy(w);
    tazu_context_destroy(ctx);
}

}  // namespace
}  // namespace tazu::test
