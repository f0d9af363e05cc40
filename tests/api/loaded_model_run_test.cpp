// Runs of loaded models end to end: binding, plans, automatic inputs and
// positions, state outputs, output retrieval, failures.
#include <cstring>

#include <functional>

#include "model_fixture.h"
#include "support/failing_allocator.h"

using namespace tazu;
using namespace tazu::test;
using tazu_file::InputRoleKind;

namespace {

// Builds small graphs with Net, loads them as models and drives them through the C entry points,
// then checks statuses, messages, output values and the model's own bookkeeping. A test describes
// inputs, symbols, roles and aliases on a Net, makes the model, binds tensors by name, runs it and
// reads the outputs by name or index. Two builders serve several tests: a matrix product with a
// free row count, and a decoder-like set of role inputs. An input has to be bound before a run
// unless the model can make it, and outputs are readable only after a run that succeeded. Plan
// counts, tensor ids and versions are checked too, because values alone would not show whether
// something was reused or rebuilt.
class RunTest : public ModelTest {
protected:
    // y = x @ w with x [n, 4] (n symbolic) and w [4, 3].
    TazuLoadedModel* matmulModel(const std::vector<float>& w, const LoadModelOptions& opts = {},
                                 ProbeBackend* probe = nullptr) {
        // The example row count 2 only shapes the graph: with axis 0 named n, a bound x may have
        // another number of rows, while axis 1 stays fixed at 4 to fit w.
        Net net(ctx);
        const uint32_t x = net.input("x", DType::f32, {2, 4});
        net.symbol(x, 0, "n");
        net.output("y", *net.b.matmul(x, net.param(f32({4, 3}, w)), 1.0f, 0.0f));
        return make(net, opts, probe);
    }

    // Decoder-style role inputs: tokens [batch, t] (axis 1), positions of
    // `positions_rank`, write index [batch], visible end [batch]; the output
    // is the tokens flattened.
    TazuLoadedModel* rolesModel(std::vector<uint64_t> tokens_shape, uint8_t positions_rank,
                                const LoadModelOptions& opts = {}) {
        // No symbols are declared here, so the model keeps the extents it was built with. A test
        // that needs another token count builds another model.
        Net net(ctx);
        const uint32_t t = net.input("tokens", DType::i32, tokens_shape);
        // Rank-1 tokens have no batch axis and count as one row: {4} gives batch 1 and n 4, {2, 3}
        // gives batch 2 and n 3.
        const uint64_t batch = tokens_shape.size() > 1 ? tokens_shape[0] : 1;
        const uint64_t n = tokens_shape.back();
        // Ranks 1 and 2 are the forms the automatic positions can fill. Any other rank value falls
        // through to a rank-3 shape, which the refusal test uses.
        std::vector<uint64_t> pshape = positions_rank == 1   ? std::vector<uint64_t>{n}
                                       : positions_rank == 2 ? std::vector<uint64_t>{batch, n}
                                                             : std::vector<uint64_t>{1, batch, n};
        net.input("positions", DType::i32, pshape);
        net.input("write_index", DType::i32, {batch});
        net.input("visible_end", DType::i32, {batch});
        net.output("flat", *net.b.reshape(t, std::vector<uint64_t>{batch * n}));
        // Roles refer to inputs by their order of declaration: tokens 0, positions 1, write index
        // 2, visible end 3. Tests index bound_inputs and role_input_tids with the same numbers, so
        // the input calls above must keep their order. The token axis is the last one, 0 for rank
        // 1 and 1 for rank 2.
        net.role(0, InputRoleKind::tokens, uint8_t(tokens_shape.size() - 1));
        net.role(1, InputRoleKind::positions);
        net.role(2, InputRoleKind::cache_write_index);
        net.role(3, InputRoleKind::cache_visible_end);
        return make(net, opts);
    }

    // Reads through the model's own binding instead of a caller handle, so it also shows tensors
    // the model generated. The input must be bound by then, by the caller or by an earlier run,
    // because the entry is dereferenced unchecked.
    std::vector<int32_t> boundValues(TazuLoadedModel* m, size_t input) {
        return readI32(model(m).bound_inputs[input]->id);
    }
    // Uses EXPECT because a GoogleTest ASSERT returns without a value and cannot stand in a
    // function that returns one. If the call fails, the result is 0.
    uint64_t position(TazuLoadedModel* m) {
        uint64_t p = 0;
        EXPECT_EQ(tazu_loaded_model_position(m, &p), TAZU_OK);
        return p;
    }
};

}  // namespace

// Plans are cached by input shape, not by tensor: a new row count builds a plan, and another
// tensor of a known shape reuses one. The weights and inputs are multiples of small binary
// fractions, so the products are exact in f32 and whole vectors can be compared without a
// tolerance.
TEST_F(RunTest, MatMulMatchesReferenceAndRebindsThePlan) {
    const std::vector<float> w = iota(12, -1.0f, 0.25f);
    TazuLoadedModel* m = matmulModel(w);
    ASSERT_NE(m, nullptr);
    for (size_t rows : {2, 5}) {
        SCOPED_TRACE(rows);
        const std::vector<float> xs = iota(rows * 4, 0.5f, 0.5f);
        ASSERT_EQ(tazu_loaded_model_bind_input(m, "x", f32({rows, 4}, xs)), TAZU_OK);
        ASSERT_EQ(tazu_loaded_model_run(m), TAZU_OK) << lastError(ctx);
        EXPECT_EQ(readF32(output(m, "y")), matmulRef(xs, w, rows, 4, 3));
    }
    // One build for [2, 4] and one for [5, 4].
    EXPECT_EQ(model(m).cache_build_count, 2u);

    // A new tensor of the same layout reuses the [5, 4] plan, which now reads it.
    const std::vector<float> xs = iota(20, 3.0f, -0.5f);
    TazuTensor* x2 = f32({5, 4}, xs);
    ASSERT_EQ(tazu_loaded_model_bind_input(m, "x", x2), TAZU_OK);
    ASSERT_EQ(tazu_loaded_model_run(m), TAZU_OK);
    EXPECT_EQ(model(m).cache_build_count, 2u);
    // last_run_cache_index holds a value here because the run just above succeeded. The entry it
    // selects is the [5, 4] plan built in the loop's second round.
    const CacheEntry& e = model(m).cache_entries[*model(m).last_run_cache_index];
    // Both id tables of the reused plan must name the new tensor. A stale id would make the run
    // read the x bound in the loop and return its old product, with no error to show for it.
    EXPECT_EQ(e.direct_input_ids[0], x2->tensor.id);
    EXPECT_EQ(e.input_slots[0], x2->tensor.id);
    EXPECT_EQ(readF32(output(m, "y")), matmulRef(xs, w, 5, 4, 3));
    // Successful calls leave the message empty.
    EXPECT_EQ(lastError(ctx), "");
}

// With nothing to generate, a repeated run must not add tensors to the store; otherwise a caller
// that runs in a loop would grow it without end.
TEST_F(RunTest, AllInputsBoundWithAutomaticsOffMakesNoTensors) {
    LoadModelOptions o;
    o.auto_init_inputs = false;
    o.auto_positions = false;
    TazuLoadedModel* m = matmulModel(iota(12), o);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(tazu_loaded_model_bind_input(m, "x", f32({3, 4}, iota(12))), TAZU_OK);
    ASSERT_EQ(tazu_loaded_model_run(m), TAZU_OK);
    // The count is taken after the first run, because that run builds the plan and may create
    // tensors for it. From here on a run of the same shape has all it needs.
    const size_t tensors = store().tensorCount();
    ASSERT_EQ(tazu_loaded_model_run(m), TAZU_OK);
    EXPECT_EQ(store().tensorCount(), tensors);
    EXPECT_EQ(model(m).cache_build_count, 1u);
    // kNone in both tables: the model made no tensor for x, neither as an automatic input nor as a
    // role input.
    EXPECT_EQ(model(m).auto_input_tids[0], Model::kNone);
    EXPECT_EQ(model(m).role_input_tids[0], Model::kNone);
}

// The tokens are bound once and run several times. Each run takes the token count 3 from their
// shape, fills the role inputs from the counter and then moves the counter on by 3.
TEST_F(RunTest, AutomaticPositionsFollowTheCounter) {
    TazuLoadedModel* m = rolesModel({1, 3}, 2);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(tazu_loaded_model_bind_input(m, "tokens", i32({1, 3}, {7, 8, 9})), TAZU_OK);
    // With the counter at p and 3 tokens, positions are p to p + 2, the write index is p, the
    // visible end is p + 3 and the counter afterwards is p + 3. The second step starts at p = 3
    // and so gives 3, 4, 5, then 3, 6 and 6.
    struct Step {
        std::vector<int32_t> positions;
        int32_t write, end;
        uint64_t after;
    } steps[] = {{{0, 1, 2}, 0, 3, 3}, {{3, 4, 5}, 3, 6, 6}};
    for (const Step& s : steps) {
        ASSERT_EQ(tazu_loaded_model_run(m), TAZU_OK) << lastError(ctx);
        EXPECT_EQ(boundValues(m, 1), s.positions);
        EXPECT_EQ(boundValues(m, 2), std::vector<int32_t>{s.write});
        EXPECT_EQ(boundValues(m, 3), std::vector<int32_t>{s.end});
        EXPECT_EQ(position(m), s.after);
    }
    // The role tensors are reused while their shapes stay.
    const uint32_t pos_id = model(m).role_input_tids[1];
    // Moving the counter changes the values written, not the tensor that holds them: the next run
    // writes 100, 101, 102 under the same id and leaves the counter at 103.
    ASSERT_EQ(tazu_loaded_model_set_position(m, 100), TAZU_OK);
    EXPECT_EQ(position(m), 100u);
    ASSERT_EQ(tazu_loaded_model_run(m), TAZU_OK);
    EXPECT_EQ(boundValues(m, 1), (std::vector<int32_t>{100, 101, 102}));
    EXPECT_EQ(model(m).role_input_tids[1], pos_id);
    EXPECT_EQ(position(m), 103u);
    EXPECT_EQ(tazu_loaded_model_set_position(nullptr, 1), TAZU_INVALID_ARGUMENT);
    EXPECT_EQ(tazu_loaded_model_position(m, nullptr), TAZU_INVALID_ARGUMENT);
}

// The shapes of the tokens and of the positions input decide the layout. Rank-2 positions repeat
// the sequence per batch row, so [2, 3] gives 0, 1, 2 twice; rank-1 positions hold it once for the
// whole batch. The write index has one entry per row in either case.
TEST_F(RunTest, AutomaticPositionsByTokenShape) {
    struct Case {
        const char* name;
        std::vector<uint64_t> tokens;
        uint8_t positions_rank;
        std::vector<int32_t> positions;
        std::vector<int32_t> write;
    } cases[] = {
        {"rank-1 tokens: batch 1", {4}, 1, {0, 1, 2, 3}, {0}},
        {"rank-2 tokens on axis 1: batch from axis 0", {2, 3}, 2, {0, 1, 2, 0, 1, 2}, {0, 0}},
        {"rank-1 positions with a batch", {2, 3}, 1, {0, 1, 2}, {0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TazuLoadedModel* m = rolesModel(c.tokens, c.positions_rank);
        ASSERT_NE(m, nullptr);
        // Element count of the token tensor, for example 2 * 3 = 6. The token values are all 1,
        // since only the shape matters to the generated inputs.
        size_t n = 1;
        for (uint64_t d : c.tokens) n *= d;
        std::vector<size_t> shape(c.tokens.begin(), c.tokens.end());
        ASSERT_EQ(tazu_loaded_model_bind_input(m, "tokens", i32(shape, std::vector<int32_t>(n, 1))), TAZU_OK);
        ASSERT_EQ(tazu_loaded_model_run(m), TAZU_OK) << lastError(ctx);
        EXPECT_EQ(boundValues(m, 1), c.positions);
        EXPECT_EQ(boundValues(m, 2), c.write);
    }
}

// Refusals of the generated inputs come from the run, not from creation or binding: the model with
// rank-3 positions is made and takes its tokens without complaint.
TEST_F(RunTest, AutomaticPositionRefusals) {
    // A positions input of rank 3.
    TazuLoadedModel* m = rolesModel({1, 3}, 3);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(tazu_loaded_model_bind_input(m, "tokens", i32({1, 3}, {1, 2, 3})), TAZU_OK);
    EXPECT_EQ(tazu_loaded_model_run(m), TAZU_INVALID_ARGUMENT);
    EXPECT_EQ(lastError(ctx), "loaded_model_run: InvalidArgument");

    // An end beyond 2^31 - 1 fails and keeps the counter; exactly 2^31 - 1 runs.
    m = rolesModel({1, 3}, 2);
    ASSERT_EQ(tazu_loaded_model_bind_input(m, "tokens", i32({1, 3}, {1, 2, 3})), TAZU_OK);
    // The role inputs are i32, so the visible end has to fit one. From 2147483645, three tokens
    // end at 2147483648, one too many; from 2147483644 they end at 2147483647, the largest i32.
    ASSERT_EQ(tazu_loaded_model_set_position(m, 0x7FFFFFFFu - 2), TAZU_OK);
    EXPECT_EQ(tazu_loaded_model_run(m), TAZU_INVALID_ARGUMENT);
    // The counter moves only when a run succeeds, so after the refusal a caller can set another
    // position and go on with the same binding.
    EXPECT_EQ(position(m), 0x7FFFFFFFu - 2);
    ASSERT_EQ(tazu_loaded_model_set_position(m, 0x7FFFFFFFu - 3), TAZU_OK);
    EXPECT_EQ(tazu_loaded_model_run(m), TAZU_OK);
    EXPECT_EQ(position(m), 0x7FFFFFFFu);
}

// A role input that the caller has bound is not overwritten, and the model makes no tensor of its
// own for it. Ownership is settled per input: the write index and visible end of the same model
// are still generated.
TEST_F(RunTest, CallerBoundRoleInputsAreLeftAlone) {
    TazuLoadedModel* m = rolesModel({1, 3}, 2);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(tazu_loaded_model_bind_input(m, "tokens", i32({1, 3}, {1, 2, 3})), TAZU_OK);
    TazuTensor* mine = i32({1, 3}, {40, 41, 42});
    ASSERT_EQ(tazu_loaded_model_bind_input(m, "positions", mine), TAZU_OK);
    ASSERT_EQ(tazu_loaded_model_run(m), TAZU_OK);
    EXPECT_EQ(model(m).bound_inputs[1]->id, mine->tensor.id);
    // The caller's values differ from the 0, 1, 2 that would have been generated, so an overwrite
    // would show here.
    EXPECT_EQ(readI32(mine->tensor.id), (std::vector<int32_t>{40, 41, 42}));
    EXPECT_EQ(model(m).role_input_tids[1], Model::kNone);
    // Another caller tensor later stays caller-owned as well.
    TazuTensor* other = i32({1, 3}, {5, 5, 5});
    ASSERT_EQ(tazu_loaded_model_bind_input(m, "positions", other), TAZU_OK);
    ASSERT_EQ(tazu_loaded_model_run(m), TAZU_OK);
    EXPECT_EQ(readI32(other->tensor.id), (std::vector<int32_t>{5, 5, 5}));
    EXPECT_EQ(model(m).role_input_tids[1], Model::kNone);
    // The write index was generated: 3 tokens after the first run.
    EXPECT_EQ(boundValues(m, 2), std::vector<int32_t>{3});
}

TEST_F(RunTest, AutomaticInputsAreZeroFilledFromSymbols) {
    // Both inputs share the symbol n unless second_symbol is set; then y has its own symbol m,
    // which binding x says nothing about. The concat puts x's rows first and y's after them, so a
    // zero-filled y shows up as the tail of the output.
    auto build = [&](bool auto_init, bool second_symbol) {
        Net net(ctx);
        const uint32_t x = net.input("x", DType::f32, {2, 4});
        const uint32_t y = net.input("y", DType::f32, {2, 4});
        net.symbol(x, 0, "n");
        net.symbol(y, 0, second_symbol ? "m" : "n");
        net.output("xy", *net.b.concat(std::vector<uint32_t>{x, y}, 0));
        LoadModelOptions o;
        o.auto_init_inputs = auto_init;
        return make(net, o);
    };
    // Strict mode: the unbound input fails the run, named.
    TazuLoadedModel* strict = build(false, false);
    // Leaving y unbound is accepted while binding. The gap is found when the run starts, which is
    // why the message comes from the run.
    ASSERT_EQ(tazu_loaded_model_bind_input(strict, "x", f32({3, 4}, iota(12))), TAZU_OK);
    EXPECT_EQ(tazu_loaded_model_run(strict), TAZU_INVALID_ARGUMENT);
    EXPECT_EQ(lastError(ctx), "loaded_model_run: InvalidArgument (input 'y' is not bound, and automatic inputs are off)");
    EXPECT_EQ(model(strict).auto_input_tids[1], Model::kNone);

    // Automatic: y is made [3, 4] of zeros, and reused by the next run.
    TazuLoadedModel* m = build(true, false);
    // Binding x as [3, 4] fixes n = 3, and from that the unbound y gets the shape [3, 4], not the
    // [2, 4] of the example.
    ASSERT_EQ(tazu_loaded_model_bind_input(m, "x", f32({3, 4}, iota(12, 1.0f))), TAZU_OK);
    ASSERT_EQ(tazu_loaded_model_run(m), TAZU_OK) << lastError(ctx);
    std::vector<float> want = iota(12, 1.0f);
    // x gives the first 12 values and the generated y the other 12, all zero: 24 in all.
    want.resize(24, 0.0f);
    EXPECT_EQ(readF32(output(m, "xy")), want);
    const uint32_t auto_y = model(m).auto_input_tids[1];
    ASSERT_NE(auto_y, Model::kNone);
    EXPECT_EQ(shapeOf(auto_y), (std::vector<size_t>{3, 4}));
    ASSERT_EQ(tazu_loaded_model_run(m), TAZU_OK);
    EXPECT_EQ(model(m).auto_input_tids[1], auto_y);

    // A symbol no bound input determines, and no default: refused.
    TazuLoadedModel* unknown = build(true, true);
    // Binding x settles n = 3 and leaves m open. The example extent 2 is not taken as a fallback,
    // so the run is refused.
    ASSERT_EQ(tazu_loaded_model_bind_input(unknown, "x", f32({3, 4}, iota(12))), TAZU_OK);
    EXPECT_EQ(tazu_loaded_model_run(unknown), TAZU_INVALID_ARGUMENT);
}

// An input extent can determine a symbol only when it is that symbol alone, and all inputs that
// use the symbol have to give it the same value. Here x says n = 3 and y says n = 5: both bindings
// succeed, because they are not compared with each other until the run.
TEST_F(RunTest, SymbolValuesMustAgreeAndBeBareSymbols) {
    Net net(ctx);
    const uint32_t x = net.input("x", DType::f32, {2, 4});
    const uint32_t y = net.input("y", DType::f32, {2, 4});
    net.symbol(x, 0, "n");
    net.symbol(y, 0, "n");
    net.output("xy", *net.b.concat(std::vector<uint32_t>{x, y}, 0));
    TazuLoadedModel* m = make(net);
    ASSERT_EQ(tazu_loaded_model_bind_input(m, "x", f32({3, 4}, iota(12))), TAZU_OK);
    ASSERT_EQ(tazu_loaded_model_bind_input(m, "y", f32({5, 4}, iota(20))), TAZU_OK);
    EXPECT_EQ(tazu_loaded_model_run(m), TAZU_INVALID_ARGUMENT);

    // An input extent given as n + 1 can never be bound.
    Net sum(ctx);
    const uint32_t a = sum.input("a", DType::f32, {2, 4});
    sum.symbol(a, 0, "n");
    sum.output("o", *sum.b.reshape(a, std::vector<uint64_t>{8}));
    // The new expression is appended after n at index 0 and therefore gets index 1; the input's
    // first extent is then pointed at it. A bound extent of 2 would fit n = 1, but the run does
    // not solve for the symbol and refuses instead.
    sum.edit = [](package_export::Parts& p) {
        ASSERT_TRUE(p.dim_exprs.push(DimExpr::binary(DimExpr::Kind::add, ShapeTerm::expr(0), ShapeTerm::constant(1))));
        ShapeTerm* terms = const_cast<ShapeTerm*>(p.values[p.inputs[0].value].shape_terms.data());
        terms[0] = ShapeTerm::expr(1);
    };
    TazuLoadedModel* s = make(sum);
    ASSERT_EQ(tazu_loaded_model_bind_input(s, "a", f32({2, 4}, iota(8))), TAZU_OK);
    EXPECT_EQ(tazu_loaded_model_run(s), TAZU_INVALID_ARGUMENT);
}

// State lives in a slot of the model's own. A binding is copied into it once, and later runs feed
// it from the aliased output. Two version numbers decide about the copy: one counts the bindings,
// the other records which binding the slot was last seeded from.
TEST_F(RunTest, StateIsSeededOnceAndCarriedBetweenRuns) {
    // s_next = s @ (2·I): each run doubles the state.
    std::vector<float> two_i(16, 0.0f);
    // Index i * 5 walks the diagonal of a 4 x 4 matrix: 0, 5, 10, 15.
    for (size_t i = 0; i < 4; ++i) two_i[i * 5] = 2.0f;
    Net net(ctx);
    const uint32_t s = net.input("s", DType::f32, {1, 4});
    net.output("s_next", *net.b.matmul(s, net.param(f32({4, 4}, two_i)), 1.0f, 0.0f));
    // The alias names the input first and the output second: s is fed from s_next.
    net.alias(0, 0);
    TazuLoadedModel* m = make(net);
    ASSERT_NE(m, nullptr);
    uint8_t is_state = 0;
    ASSERT_EQ(tazu_loaded_model_output_is_state(m, 0, &is_state), TAZU_OK);
    EXPECT_EQ(is_state, 1);
    is_state = 0;
    ASSERT_EQ(tazu_loaded_model_input_is_state(m, 0, &is_state), TAZU_OK);
    EXPECT_EQ(is_state, 1);

    TazuTensor* s0 = f32({1, 4}, {1, 2, 3, 4});
    ASSERT_EQ(tazu_loaded_model_bind_input(m, "s", s0), TAZU_OK);
    // The same tensor is bound twice on purpose. Each bind call raises the version, even when the
    // tensor does not change.
    ASSERT_EQ(tazu_loaded_model_bind_input(m, "s", s0), TAZU_OK);
    EXPECT_EQ(model(m).aliased_input_bind_versions[0], 2u);
    // From the seed {1, 2, 3, 4} the runs give {2, 4, 6, 8}, {4, 8, 12, 16} and {8, 16, 24, 32}.
    // If the seed were copied again before each run, the result would stay at the first of these.
    for (float k : {2.0f, 4.0f, 8.0f}) {
        ASSERT_EQ(tazu_loaded_model_run(m), TAZU_OK) << lastError(ctx);
        EXPECT_EQ(readF32(output(m, "s_next")), (std::vector<float>{k, 2 * k, 3 * k, 4 * k}));
    }
    // The first run seeded from version 2 and skipped version 1, which was replaced before any
    // run. With the versions equal, the following two runs carried the state on.
    EXPECT_EQ(model(m).aliased_state_synced_versions[0], 2u);
    // The caller's tensor is only read, and a new binding seeds again.
    EXPECT_EQ(readF32(s0), (std::vector<float>{1, 2, 3, 4}));
    // Binding the same tensor once more makes the version 3 against a synced 2, so the next run
    // starts over from {1, 2, 3, 4}.
    ASSERT_EQ(tazu_loaded_model_bind_input(m, "s", s0), TAZU_OK);
    ASSERT_EQ(tazu_loaded_model_run(m), TAZU_OK);
    EXPECT_EQ(readF32(output(m, "s_next")), (std::vector<float>{2, 4, 6, 8}));

    // Reset zeroes the state slot; it is reseeded only by a new binding.
    ASSERT_EQ(tazu_loaded_model_reset_state(m), TAZU_OK);
    // The reset leaves the versions equal, so s0 is not copied again and the run doubles zeros.
    ASSERT_EQ(tazu_loaded_model_run(m), TAZU_OK);
    EXPECT_EQ(readF32(output(m, "s_next")), (std::vector<float>{0, 0, 0, 0}));
}

// State that the model made itself follows the batch and starts from zeros when the batch changes.
// State that the caller supplied has a fixed shape, and a run that would need another one fails.
TEST_F(RunTest, ModelMadeStateFollowsTheBatchAndCallerStateStaysTheCallers) {
    // s_next = s + x over [batch, 2]: the state sums the inputs of the runs.
    Net net(ctx);
    const uint32_t x = net.input("x", DType::f32, {1, 2});
    const uint32_t s = net.input("s", DType::f32, {1, 2});
    net.symbol(x, 0, "batch");
    net.symbol(s, 0, "batch");
    net.output("s_next", *net.b.elemwiseBinary(ElemwiseBinaryOp::add, s, x));
    // Input 1 is s, since x was declared first.
    net.alias(1, 0);
    TazuLoadedModel* m = make(net);
    ASSERT_NE(m, nullptr);
    // Binds x in the given shape and runs with whatever state is current. EXPECT is used because
    // the lambda returns a status.
    auto runWith = [&](std::vector<size_t> shape, std::vector<float> v) {
        EXPECT_EQ(tazu_loaded_model_bind_input(m, "x", f32(shape, v)), TAZU_OK);
        return tazu_loaded_model_run(m);
    };
    // s is not bound, so it is made as zeros [1, 2]. The first run gives {1, 2} and the second {2,
    // 4}.
    ASSERT_EQ(runWith({1, 2}, {1, 2}), TAZU_OK) << lastError(ctx);
    ASSERT_EQ(runWith({1, 2}, {1, 2}), TAZU_OK);
    EXPECT_EQ(readF32(output(m, "s_next")), (std::vector<float>{2, 4}));
    // A new batch: the state the model made is zeros again, at the new shape,
    // and carries from there; back to one row also starts afresh.
    for (const auto& [shape, v] : std::vector<std::pair<std::vector<size_t>, std::vector<float>>>{
             {{3, 2}, {1, 2, 3, 4, 5, 6}}, {{1, 2}, {7, 8}}}) {
        ASSERT_EQ(runWith(shape, v), TAZU_OK) << lastError(ctx);
        EXPECT_EQ(readF32(output(m, "s_next")), v);
        ASSERT_EQ(tazu_loaded_model_run(m), TAZU_OK);
        std::vector<float> twice = v;
        for (float& f : twice) f *= 2;
        EXPECT_EQ(readF32(output(m, "s_next")), twice);
    }
    // State the caller bound is never replaced: another batch is refused.
    ASSERT_EQ(tazu_loaded_model_bind_input(m, "s", f32({1, 2}, {10, 10})), TAZU_OK);
    // The caller's seed {10, 10} plus {1, 1} gives {11, 11}. The refusal below then comes from x
    // asking for two rows while the state has one.
    ASSERT_EQ(runWith({1, 2}, {1, 1}), TAZU_OK);
    EXPECT_EQ(readF32(output(m, "s_next")), (std::vector<float>{11, 11}));
    EXPECT_EQ(runWith({2, 2}, {1, 1, 1, 1}), TAZU_INVALID_ARGUMENT);
}

// The matrix model has no aliases, so the reset has no slot to clear and still has to succeed; the
// counter goes from 9 back to 0.
TEST_F(RunTest, ResetStateWithoutStateOnlyClearsThePosition) {
    TazuLoadedModel* m = matmulModel(iota(12));
    ASSERT_EQ(tazu_loaded_model_set_position(m, 9), TAZU_OK);
    ASSERT_EQ(tazu_loaded_model_reset_state(m), TAZU_OK);
    EXPECT_EQ(position(m), 0u);
    EXPECT_EQ(tazu_loaded_model_reset_state(nullptr), TAZU_INVALID_ARGUMENT);
}

// A refused bind must leave the input as it was. The proof is the run at the end, which still
// computes the product of the first tensor.
TEST_F(RunTest, BindingRefusalsKeepTheEarlierBinding) {
    const std::vector<float> w = iota(12);
    TazuLoadedModel* m = matmulModel(w);
    const std::vector<float> xs = iota(8);
    TazuTensor* good = f32({2, 4}, xs);
    ASSERT_EQ(tazu_loaded_model_bind_input(m, "x", good), TAZU_OK);

    // The foreign tensor has the right dtype and shape, so its context is the one thing that can
    // get it refused.
    TazuContext* other = nullptr;
    ASSERT_EQ(tazu_context_create_cpu(1, &other), TAZU_OK);
    TazuTensor* foreign = nullptr;
    const size_t shape[] = {2, 4};
    ASSERT_EQ(tazu_tensor_create_empty(other, TAZU_DTYPE_F32, 2, shape, &foreign), TAZU_OK);
    // Each refusal names the input, what it takes and what it was given.
    struct Case {
        const char* name;
        const char* input;
        const TazuTensor* t;
        const char* reason;
    } cases[] = {
        {"other dtype", "x", i32({2, 4}, std::vector<int32_t>(8, 0)),
         "input 'x' takes f32 of rank 2; the tensor is i32 [2, 4]"},
        {"other rank", "x", f32({8}, iota(8)), "input 'x' takes f32 of rank 2; the tensor is f32 [8]"},
        {"unknown name", "z", good, "the model has no input named 'z'"},
        {"tensor of another context", "x", foreign, "input 'x': the tensor belongs to another context"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tazu_loaded_model_bind_input(m, c.input, c.t), TAZU_INVALID_ARGUMENT);
        EXPECT_EQ(lastError(ctx), std::string("bind_input: InvalidArgument (") + c.reason + ")");
    }
    // Through a null model there is no context to reach, so the planted message stays. The null
    // name below comes with a valid model: the message is cleared and no reason is put in its
    // place.
    plantMessage(ctx);
    EXPECT_EQ(tazu_loaded_model_bind_input(nullptr, "x", good), TAZU_INVALID_ARGUMENT);
    EXPECT_EQ(lastError(ctx), kPlanted);
    EXPECT_EQ(tazu_loaded_model_bind_input(m, nullptr, good), TAZU_INVALID_ARGUMENT);
    EXPECT_EQ(lastError(ctx), "");
    EXPECT_EQ(tazu_loaded_model_bind_input(m, "x", nullptr), TAZU_INVALID_ARGUMENT);

    ASSERT_EQ(tazu_loaded_model_run(m), TAZU_OK);
    EXPECT_EQ(readF32(output(m, "y")), matmulRef(xs, w, 2, 4, 3));
    // The tensor is destroyed before the context it belongs to.
    tazu_tensor_destroy(foreign);
    tazu_context_destroy(other);
}

// Policies are set per input by name. A refused call keeps the policy recorded before it, here the
// none from the first call.
TEST_F(RunTest, StateInputPolicies) {
    TazuLoadedModel* m = matmulModel(iota(12));
    // Kind 7 records none and needs no site.
    ASSERT_EQ(tazu_loaded_model_set_state_input_policy(m, "x", 7, 0, 0, 0, 0, 0), TAZU_OK);
    ASSERT_TRUE(model(m).state_input_policies[0].has_value());
    EXPECT_EQ(model(m).state_input_policies[0]->tag, CachePolicy::none);
    // Growable and rolling need a sequence-append site.
    for (uint32_t kind : {1u, 2u}) {
        EXPECT_EQ(tazu_loaded_model_set_state_input_policy(m, "x", kind, 8, 3, 2, 0, 4), TAZU_INVALID_ARGUMENT);
        EXPECT_EQ(lastError(ctx), "set_state_input_policy: InvalidArgument");
        EXPECT_EQ(model(m).state_input_policies[0]->tag, CachePolicy::none);
    }
    EXPECT_EQ(tazu_loaded_model_set_state_input_policy(m, "nope", 0, 0, 0, 0, 0, 0), TAZU_INVALID_ARGUMENT);
    EXPECT_EQ(tazu_loaded_model_set_state_input_policy(m, nullptr, 0, 0, 0, 0, 0, 0), TAZU_INVALID_ARGUMENT);
    EXPECT_EQ(lastError(ctx), "");
}

TEST_F(RunTest, OutputRetrieval) {
    TazuLoadedModel* m = matmulModel(iota(12));
    // A pointer that is not null to begin with, so that the check below proves the failed call
    // wrote null. It is never dereferenced.
    TazuTensor* t = reinterpret_cast<TazuTensor*>(uintptr_t(8));
    // Before any run.
    EXPECT_EQ(tazu_loaded_model_output_tensor(m, "y", &t), TAZU_INVALID_ARGUMENT);
    EXPECT_EQ(t, nullptr);
    EXPECT_EQ(lastError(ctx),
              "output_tensor: InvalidArgument (no outputs to read: the model has not run, or its last run failed)");

    ASSERT_EQ(tazu_loaded_model_bind_input(m, "x", f32({2, 4}, iota(8))), TAZU_OK);
    ASSERT_EQ(tazu_loaded_model_run(m), TAZU_OK);
    // The product lives in the plan's workspace: it is handed out through
    // a host mirror, the same one for both fetches.
    TazuTensor* a = output(m, "y");
    TazuTensor* b = output(m, "y");
    ASSERT_TRUE(a && b);
    // Each fetch gives a new handle, while both name one tensor, the mirror. That tensor is not
    // the plan's own output, whose memory belongs to the workspace.
    EXPECT_NE(a, b);
    EXPECT_EQ(a->tensor.id, b->tensor.id);
    EXPECT_EQ(a->tensor.id, model(m).output_host_mirror_tids[0]);
    EXPECT_NE(a->tensor.id, model(m).cache_entries[0].program.outputs[0]);

    EXPECT_EQ(tazu_loaded_model_output_tensor(m, "nope", &t), TAZU_INVALID_ARGUMENT);
    EXPECT_EQ(lastError(ctx), "output_tensor: InvalidArgument (the model has no output named 'nope')");
    // Null arguments clear the message and add no reason, unlike the unknown name above.
    EXPECT_EQ(tazu_loaded_model_output_tensor(m, "y", nullptr), TAZU_INVALID_ARGUMENT);
    EXPECT_EQ(tazu_loaded_model_output_tensor(m, nullptr, &t), TAZU_INVALID_ARGUMENT);
    EXPECT_EQ(lastError(ctx), "");
    EXPECT_EQ(tazu_loaded_model_output_tensor(nullptr, "y", &t), TAZU_INVALID_ARGUMENT);
    EXPECT_EQ(tazu_loaded_model_run(nullptr), TAZU_INVALID_ARGUMENT);
}

// A failed run may have overwritten the outputs of the last run, so none is
// handed out until a run succeeds, whatever stage failed; the position stays.
TEST_F(RunTest, FailedRunHandsOutNoOutputs) {
    // The probe backend stands in for execution, so a failure can be switched on for one run and
    // off again.
    ProbeBackend& probe = newProbe();
    const std::vector<float> w = iota(12);
    TazuLoadedModel* m = matmulModel(w, {}, &probe);
    ASSERT_NE(m, nullptr);
    // The two cases fail at different stages. The second binds [2, 5], which has the right dtype
    // and rank and so passes the binding; the extent 5 against the model's 4 is found by the run.
    struct Case {
        const char* name;
        std::function<void()> arm;  // makes the next run fail
        const char* message;
    } cases[] = {
        {"execution fails", [&] { probe.fail_execute = Error::ExecutionFailed; },
         "loaded_model_run: ExecutionFailed"},
        {"an input of the wrong shape is refused before execution",
         [&] { ASSERT_EQ(tazu_loaded_model_bind_input(m, "x", f32({2, 5}, iota(10))), TAZU_OK); },
         "loaded_model_run: InvalidArgument (input 'x': axis 1 is 5, the model's is 4)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(tazu_loaded_model_bind_input(m, "x", f32({2, 4}, iota(8))), TAZU_OK);
        // The model has no tokens role, so its runs do not move the counter. The 5 set here must
        // still be there after the failure.
        ASSERT_EQ(tazu_loaded_model_set_position(m, 5), TAZU_OK);
        ASSERT_EQ(tazu_loaded_model_run(m), TAZU_OK);
        // Fetched before the failure and kept, to see what an older handle reads once a later run
        // has succeeded.
        TazuTensor* before = output(m, "y");

        c.arm();
        EXPECT_NE(tazu_loaded_model_run(m), TAZU_OK);
        EXPECT_EQ(lastError(ctx), c.message);
        EXPECT_EQ(position(m), 5u);
        TazuTensor* t = nullptr;
        EXPECT_EQ(tazu_loaded_model_output_tensor(m, "y", &t), TAZU_INVALID_ARGUMENT);
        EXPECT_EQ(t, nullptr);

        // Both causes are removed before the retry: the probe's error is cleared here, and the
        // badly shaped x is replaced by the binding below.
        probe.fail_execute.reset();
        const std::vector<float> xs = iota(8, 2.0f);
        ASSERT_EQ(tazu_loaded_model_bind_input(m, "x", f32({2, 4}, xs)), TAZU_OK);
        ASSERT_EQ(tazu_loaded_model_run(m), TAZU_OK);
        EXPECT_EQ(readF32(output(m, "y")), matmulRef(xs, w, 2, 4, 3));
        EXPECT_EQ(readF32(before), matmulRef(xs, w, 2, 4, 3));  // the handle names the reused tensor
    }
}

// Bindings hold no shape of their own: a tensor grown in place after it was
// bound is run with its new shape.
TEST_F(RunTest, BoundShapesAreReadAtRunTime) {
    // The sum over x makes zero rows invisible in the result, so the changed shape has to be
    // checked on the plan instead.
    Net net(ctx);
    const uint32_t x = net.input("x", DType::f32, {1, 2, 2, 2});
    net.symbol(x, 1, "t");
    net.output("flat_sum", *net.b.reduce(ReduceOp::sum, x));
    TazuLoadedModel* m = make(net);
    TazuTensor* t = f32({1, 2, 2, 2}, std::vector<float>(8, 1.0f));
    ASSERT_EQ(tazu_loaded_model_bind_input(m, "x", t), TAZU_OK);
    ASSERT_EQ(tazu_loaded_model_run(m), TAZU_OK);
    EXPECT_EQ(readF32(output(m, "flat_sum")), std::vector<float>{8.0f});
    // Grows axis 1 of the bound tensor from 2 to 5 without binding it again. The tensor now holds
    // 1 * 5 * 2 * 2 = 20 values, the 8 ones and 12 zeros.
    ASSERT_TRUE(store().ensureTensorAxisCapacity(t->tensor.id, 5));
    ASSERT_EQ(tazu_loaded_model_run(m), TAZU_OK);
    // The second plan was built for the new shape; entry 1 of its input shapes is axis 1 of x.
    EXPECT_EQ(model(m).cache_build_count, 2u);
    EXPECT_EQ(model(m).cache_entries[1].input_shapes[1], 5u);
    EXPECT_EQ(readF32(output(m, "flat_sum")), std::vector<float>{8.0f});  // new rows are zero
}

// The output w is the parameter itself, so its tensor outlives the plan and needs no mirror. The
// handle names the caller's own tensor, and a write through either would be seen by both.
TEST_F(RunTest, OutputsThatAreNoWorkspaceTensorsAreHandedOutAsTheyAre) {
    TazuTensor* w = f32({2, 2}, {1, 2, 3, 4});
    Net net(ctx);
    const uint32_t x = net.input("x", DType::f32, {2, 2});
    net.output("w", net.param(w));
    net.output("x2", *net.b.matmul(x, net.param(w), 1.0f, 0.0f));
    TazuLoadedModel* m = make(net);
    ASSERT_EQ(tazu_loaded_model_bind_input(m, "x", f32({2, 2}, {1, 0, 0, 1})), TAZU_OK);
    ASSERT_EQ(tazu_loaded_model_run(m), TAZU_OK) << lastError(ctx);
    TazuTensor* out = output(m, "w");
    EXPECT_EQ(out->tensor.id, w->tensor.id);
    EXPECT_EQ(model(m).output_host_mirror_tids[0], Model::kNone);
    EXPECT_EQ(readF32(out), (std::vector<float>{1, 2, 3, 4}));
}

// A mirror replaced for a new output shape gives its storage back; a handle
// on it then fails to read instead of reading freed memory.
TEST_F(RunTest, OutputsReadWithoutHandleOrHostCopy) {
    const std::vector<float> w = iota(12);
    TazuLoadedModel* m = matmulModel(w);
    // Output 0 is read by index into a caller buffer. Refusals before the first run carry the same
    // reason for the shape and for the values.
    size_t dims[8] = {};
    size_t rank = 0;
    // 350001 rows: an output of over 4 MiB, read in bands of rows by the workers.
    std::vector<float> buf(350001 * 3);
    const std::string no_run = " (no outputs to read: the model has not run, or its last run failed)";
    EXPECT_EQ(tazu_loaded_model_output_shape(m, 0, dims, 8, &rank), TAZU_INVALID_ARGUMENT);  // no run yet
    EXPECT_EQ(lastError(ctx), "output_shape: InvalidArgument" + no_run);
    EXPECT_EQ(tazu_loaded_model_output_read(m, 0, TAZU_DTYPE_F32, buf.data(), 6), TAZU_INVALID_ARGUMENT);
    EXPECT_EQ(lastError(ctx), "output_read: InvalidArgument" + no_run);
    // The sizes go up and come back to 2, so a small output also follows a large one. The last
    // round leaves the output at [2, 3], which the refusals below rely on.
    for (size_t rows : {2u, 5u, 350001u, 2u}) {
        // Small whole numbers, so every product is exact in f32.
        std::vector<float> x = iota(rows * 4);
        for (float& v : x) v = float(int(v) % 7);
        ASSERT_EQ(tazu_loaded_model_bind_input(m, "x", f32({rows, 4}, x)), TAZU_OK);
        ASSERT_EQ(tazu_loaded_model_run(m), TAZU_OK);
        ASSERT_EQ(tazu_loaded_model_output_shape(m, 0, dims, 8, &rank), TAZU_OK);
        ASSERT_EQ(rank, 2u);
        EXPECT_EQ(dims[0], rows);
        EXPECT_EQ(dims[1], 3u);
        ASSERT_EQ(tazu_loaded_model_output_read(m, 0, TAZU_DTYPE_F32, buf.data(), rows * 3), TAZU_OK);
        EXPECT_EQ(std::vector<float>(buf.begin(), buf.begin() + rows * 3), matmulRef(x, w, rows, 4, 3));
    }
    // No mirror exists after four runs and reads: the values were copied straight into the buffer.
    EXPECT_EQ(model(m).output_host_mirror_tids[0], Model::kNone);
    // The rank alone, then refusals: another dtype or count, an index past the outputs.
    ASSERT_EQ(tazu_loaded_model_output_shape(m, 0, nullptr, 0, &rank), TAZU_OK);
    EXPECT_EQ(rank, 2u);
    EXPECT_EQ(tazu_loaded_model_output_shape(m, 0, nullptr, 2, &rank), TAZU_INVALID_ARGUMENT);
    EXPECT_EQ(tazu_loaded_model_output_read(m, 0, TAZU_DTYPE_I32, buf.data(), 6), TAZU_INVALID_ARGUMENT);
    EXPECT_EQ(lastError(ctx), "output_read: InvalidArgument (output 0 is read as f32, its own type; asked for i32)");
    // The count has to match the output's 6 values, so 5 is refused and no partial read is made.
    EXPECT_EQ(tazu_loaded_model_output_read(m, 0, TAZU_DTYPE_F32, buf.data(), 5), TAZU_INVALID_ARGUMENT);
    EXPECT_EQ(lastError(ctx), "output_read: InvalidArgument (output 0 is [2, 3], 6 values; the buffer takes 5)");
    EXPECT_EQ(tazu_loaded_model_output_read(m, 1, TAZU_DTYPE_F32, buf.data(), 6), TAZU_INVALID_ARGUMENT);
    EXPECT_EQ(lastError(ctx), "output_read: InvalidArgument (output 1 is past the last output, 0)");
    EXPECT_EQ(tazu_loaded_model_output_read(nullptr, 0, TAZU_DTYPE_F32, buf.data(), 6), TAZU_INVALID_ARGUMENT);
}

TEST_F(RunTest, ReplacedMirrorsFailToReadCleanly) {
    const std::vector<float> w = iota(12);
    TazuLoadedModel* m = matmulModel(w);
    ASSERT_EQ(tazu_loaded_model_bind_input(m, "x", f32({2, 4}, iota(8))), TAZU_OK);
    ASSERT_EQ(tazu_loaded_model_run(m), TAZU_OK);
    TazuTensor* old = output(m, "y");
    ASSERT_EQ(tazu_loaded_model_run(m), TAZU_OK);
    EXPECT_EQ(output(m, "y")->tensor.id, old->tensor.id);  // same shape: reused

    // Five rows make the output [5, 3]. The [2, 3] mirror no longer fits, and the next fetch makes
    // another.
    ASSERT_EQ(tazu_loaded_model_bind_input(m, "x", f32({5, 4}, iota(20))), TAZU_OK);
    ASSERT_EQ(tazu_loaded_model_run(m), TAZU_OK);
    TazuTensor* fresh = output(m, "y");
    EXPECT_NE(fresh->tensor.id, old->tensor.id);
    EXPECT_EQ(readF32(fresh), matmulRef(iota(20), w, 5, 4, 3));
    // The old handle is still there but its tensor has no storage left. The buffer of 6 matches
    // the old [2, 3], so the read cannot be refused for its size.
    EXPECT_EQ(stored(old).backing_bytes, 0u);
    std::vector<float> buf(6);
    EXPECT_EQ(tazu_tensor_read(old, TAZU_DTYPE_F32, buf.data(), buf.size()), TAZU_INVALID_ARGUMENT);
}

// Memory running out anywhere in a run fails that run cleanly; the next run
// with memory works and gives the right result.
TEST_F(RunTest, OutOfMemoryAnywhereInARun) {
    // Memory for this test's context goes through fa, so an allocation anywhere in a run can be
    // made to fail.
    FailingAllocator fa(pageAllocator());
    TazuContext* own = *createContext(&fa, 2, {});
    TazuContext* saved = ctx;
    // The fixture's helpers work on ctx, so it is swapped for the failing context while the model
    // and tensors are built. It has to be put back at the end.
    ctx = own;
    std::vector<float> two_i(16, 0.0f);
    for (size_t i = 0; i < 4; ++i) two_i[i * 5] = 2.0f;
    Net net(ctx);
    const uint32_t s = net.input("s", DType::f32, {1, 4});
    const uint32_t x = net.input("x", DType::f32, {3, 4});
    net.symbol(x, 0, "n");
    const uint32_t w = net.param(f32({4, 4}, two_i));
    // One model covers two kinds of work in a run: carried state in s, and an output y whose shape
    // follows n.
    net.output("s_next", *net.b.matmul(s, w, 1.0f, 0.0f));
    net.output("y", *net.b.matmul(x, w, 1.0f, 0.0f));
    net.alias(0, 0);
    TazuLoadedModel* m = make(net);
    ASSERT_NE(m, nullptr);
    TazuTensor* xs = f32({3, 4}, iota(12));
    ASSERT_EQ(tazu_loaded_model_bind_input(m, "x", xs), TAZU_OK);
    size_t failures = 0;
    // Round n lets n allocations succeed and fails the next. Rising n moves the failure through
    // the run step by step until a run gets by without meeting it, and the limit of 2000 stops a
    // loop that would not end.
    for (long n = 0;; ++n) {
        ASSERT_LT(n, 2000);
        // A fresh plan each time: drop the cached ones.
        model(m).cache_workspace_budget_bytes = 1;
        // Alternates between one and two rows, so consecutive rounds differ in shape. The tensor
        // is made and bound before the allocator is armed, so the failures fall inside the run.
        ASSERT_EQ(tazu_loaded_model_bind_input(m, "x", f32({size_t(n % 2) + 1, 4}, iota((size_t(n % 2) + 1) * 4))),
                  TAZU_OK);
        fa.failAfter(n);
        const TazuStatus st = tazu_loaded_model_run(m);
        // Disarmed right after the run, so that the checks and the next binding have memory again.
        fa.failAfter(-1);
        if (st == TAZU_OK) break;
        ++failures;
        EXPECT_EQ(st, TAZU_OUT_OF_MEMORY) << n << " " << lastError(ctx);
    }
    // Guards against a loop that ends at once because the failures never reached the run.
    EXPECT_GT(failures, 5u);
    // After all the failed runs the same model takes the three-row input and computes the exact
    // result, so no failure left it in a broken state.
    ASSERT_EQ(tazu_loaded_model_bind_input(m, "x", xs), TAZU_OK);
    ASSERT_EQ(tazu_loaded_model_run(m), TAZU_OK) << lastError(ctx);
    EXPECT_EQ(readF32(output(m, "y")), matmulRef(iota(12), two_i, 3, 4, 4));

    // Tensors and models are destroyed before the context they belong to. The fixture's lists are
    // emptied because the handles in them are no longer valid.
    for (TazuTensor* t : owned) tazu_tensor_destroy(t);
    owned.clear();
    for (TazuLoadedModel* x : models) tazu_loaded_model_destroy(x);
    models.clear();
    ctx = saved;
    destroyContext(own);
}
