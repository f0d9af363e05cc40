// Run trace lines: switched by TAZU_TRACE when the model is made, their
// texts and order, and the bound-inputs dump.
#include <algorithm>

#include "model_fixture.h"

using namespace tazu;
using namespace tazu::test;
using tazu_file::InputRoleKind;

namespace {

// Captures stderr around a run and compares the trace with texts built here. TAZU_TRACE has to be
// set before a model is made for its runs to write anything.
class TraceTest : public ModelTest {
protected:
    // The run lines and the dump's input lines, in order.
    static std::vector<std::string> runLines(StderrCapture& cap) {
        std::vector<std::string> out;
        // Calling rfind with position 0 matches only at the start of the line. Lines with other
        // prefixes are dropped, so other output on stderr does not disturb the comparisons.
        for (const std::string& l : cap.lines())
            if (l.rfind("[tazu][run] ", 0) == 0 || l.rfind("  - ", 0) == 0) out.push_back(l);
        return out;
    }
    // out = sum over x [1, n].
    TazuLoadedModel* sumModel(ProbeBackend* probe = nullptr) {
        Net net(ctx);
        // Dimension 1 is declared as 7 but named n, so the bound tensor decides its size. With x
        // unbound nothing gives n, which one of the failure cases relies on.
        const uint32_t x = net.input("x", DType::f32, {1, 7});
        net.symbol(x, 1, "n");
        net.output("s", *net.b.reduce(ReduceOp::sum, x));
        return make(net, {}, probe);
    }
    std::string dumpLine(const char* name, uint32_t id, const char* shape, bool aliased) {
        // The shape is written twice, as shape and as tile_shape, with tile counts of 1. The text
        // therefore fits only rank-2 f32 tensors stored as a single tile, and a tiled tensor would
        // need another line.
        return std::string("  - ") + name + ": id=" + std::to_string(id) + " dtype=f32 rank=2 shape=" + shape +
               " tile_shape=" + shape + " tile_counts={ 1, 1 } quant_axis=0 aliased_input=" +
               (aliased ? "true" : "false");
    }
};

}  // namespace

TEST_F(TraceTest, SwitchIsReadWhenTheModelIsMade) {
    // The order is the point of the test: the model is made first, and the variable is set only
    // for the binding and the run. Swapping these two lines would give a tracing model.
    TazuLoadedModel* quiet = sumModel();
    ScopedEnv on("TAZU_TRACE", "1");
    ASSERT_EQ(tazu_loaded_model_bind_input(quiet, "x", f32({1, 7}, iota(7))), TAZU_OK);
    // The capture starts after the binding, so it holds the output of the run alone.
    StderrCapture cap;
    ASSERT_EQ(tazu_loaded_model_run(quiet), TAZU_OK);
    EXPECT_TRUE(runLines(cap).empty());
}

TEST_F(TraceTest, SuccessfulRunLinesInOrder) {
    ScopedEnv on("TAZU_TRACE", "1");
    TazuLoadedModel* m = sumModel();
    TazuTensor* x = f32({1, 7}, iota(7));
    ASSERT_EQ(tazu_loaded_model_bind_input(m, "x", x), TAZU_OK);
    StderrCapture cap;
    ASSERT_EQ(tazu_loaded_model_run(m), TAZU_OK);
    // The step count is read from the plan the run has just built, so the expected text does not
    // depend on how many steps the compiler emits.
    const auto& prog = model(m).cache_entries[0].program;
    const std::vector<std::string> want = {
        "[tazu][run] begin",
        "[tazu][run] bound inputs (name -> dtype/shape/tile):",
        dumpLine("x", x->tensor.id, "{ 1, 7 }", false),
        "[tazu][run] using cache_index=0 steps=" + std::to_string(prog.steps.size()) + " outputs=1",
        "[tazu][run] executing",
        "[tazu][run] executed ok, syncing io_aliases=0",
        "[tazu][run] done",
    };
    // The whole list is compared, so a missing, extra or reordered line fails.
    EXPECT_EQ(runLines(cap), want);
}

TEST_F(TraceTest, AutomaticValuesAndStateSlots) {
    ScopedEnv on("TAZU_TRACE", "1");
    Net net(ctx);
    const uint32_t t = net.input("tokens", DType::i32, {1, 3});
    net.input("write_index", DType::i32, {1});
    const uint32_t s = net.input("s", DType::f32, {1, 7});
    net.output("s_next", *net.b.reshape(s, std::vector<uint64_t>{1, 7}));
    net.output("t", *net.b.reshape(t, std::vector<uint64_t>{3}));
    // Input 2 is s and output 0 is s_next, so each run's s_next becomes the next run's s. The
    // inputs count in the order they are declared: tokens 0, write_index 1, s 2.
    net.alias(2, 0);
    net.role(0, InputRoleKind::tokens, 1);
    net.role(1, InputRoleKind::cache_write_index);
    TazuLoadedModel* m = make(net);
    // Only tokens is bound. The run has to supply write_index from its own position and s from an
    // automatic tensor, and both leave a line in the trace.
    ASSERT_EQ(tazu_loaded_model_bind_input(m, "tokens", i32({1, 3}, {1, 2, 3})), TAZU_OK);
    StderrCapture cap;
    ASSERT_EQ(tazu_loaded_model_run(m), TAZU_OK) << lastError(ctx);
    const auto lines = runLines(cap);
    ASSERT_GE(lines.size(), 5u);
    // The fixed indices follow from the order of the trace: begin, positions, the auto-init line,
    // the dump header, then tokens, write_index and s at 4, 5 and 6.
    EXPECT_EQ(lines[0], "[tazu][run] begin");
    EXPECT_EQ(lines[1], "[tazu][run] auto positions: pos=0 new_tokens=3 batch=1");
    EXPECT_EQ(lines[2], "[tazu][run] auto-init input 's' dtype=f32 shape={ 1, 7 } aliased=true");
    // Before its first plan the aliased input shows its bound tensor ...
    EXPECT_EQ(lines[6], dumpLine("s", model(m).auto_input_tids[2], "{ 1, 7 }", true));
    EXPECT_EQ(lines.back(), "[tazu][run] done");
    EXPECT_NE(std::find(lines.begin(), lines.end(), "[tazu][run] executed ok, syncing io_aliases=1"), lines.end());
    // ... and its state slot from then on.
    const uint32_t slot = model(m).aliased_state_tids[2];
    ASSERT_NE(slot, Model::kNone);
    StderrCapture again;
    ASSERT_EQ(tazu_loaded_model_run(m), TAZU_OK);
    const auto second = runLines(again);
    ASSERT_GE(second.size(), 6u);
    // The first run consumed three tokens, so the position moves from 0 to 3. There is no
    // auto-init line this time, which puts the dump header at 2 and s at 5 instead of 6.
    EXPECT_EQ(second[1], "[tazu][run] auto positions: pos=3 new_tokens=3 batch=1");
    EXPECT_EQ(second[5], dumpLine("s", slot, "{ 1, 7 }", true));
}

// Each case sits in its own block, so its capture ends before the next one starts.
TEST_F(TraceTest, FailureLines) {
    ScopedEnv on("TAZU_TRACE", "1");
    // Strict mode.
    {
        LoadModelOptions o;
        o.auto_init_inputs = false;
        Net net(ctx);
        // The shape {1, 7} is fixed here, so the input could be sized automatically; only strict
        // mode makes the run refuse it.
        net.output("s", *net.b.reduce(ReduceOp::sum, net.input("x", DType::f32, {1, 7})));
        TazuLoadedModel* m = make(net, o);
        StderrCapture cap;
        EXPECT_EQ(tazu_loaded_model_run(m), TAZU_INVALID_ARGUMENT);
        EXPECT_EQ(runLines(cap), (std::vector<std::string>{"[tazu][run] begin",
                                                           "[tazu][run] strict mode: required input 'x' is unbound"}));
    }
    // An unbound input whose size no bound input gives.
    {
        TazuLoadedModel* m = sumModel();
        StderrCapture cap;
        EXPECT_EQ(tazu_loaded_model_run(m), TAZU_INVALID_ARGUMENT);
        // The three escaped bytes are the UTF-8 form of the dash in the message. The comparison is
        // by bytes, so a plain hyphen would not match.
        EXPECT_EQ(runLines(cap),
                  (std::vector<std::string>{
                      "[tazu][run] begin",
                      "[tazu][run] cannot auto-size unbound input 'x': a symbolic dimension is not determined by "
                      "any bound input \xE2\x80\x94 bind it explicitly"}));
    }
    // Binding resolution: the failure line between two dumps.
    {
        Net net(ctx);
        const uint32_t a = net.input("a", DType::f32, {1, 7});
        const uint32_t b = net.input("b", DType::f32, {1, 7});
        // Both inputs share the symbol n. Binding lengths 7 and 5 gives n two values, so the
        // bindings cannot be resolved.
        net.symbol(a, 1, "n");
        net.symbol(b, 1, "n");
        net.output("ab", *net.b.concat(std::vector<uint32_t>{a, b}, 0));
        TazuLoadedModel* m = make(net);
        TazuTensor* ta = f32({1, 7}, iota(7));
        TazuTensor* tb = f32({1, 5}, iota(5));
        ASSERT_EQ(tazu_loaded_model_bind_input(m, "a", ta), TAZU_OK);
        ASSERT_EQ(tazu_loaded_model_bind_input(m, "b", tb), TAZU_OK);
        StderrCapture cap;
        EXPECT_EQ(tazu_loaded_model_run(m), TAZU_INVALID_ARGUMENT);
        const std::string header = "[tazu][run] bound inputs (name -> dtype/shape/tile):";
        const std::string la = dumpLine("a", ta->tensor.id, "{ 1, 7 }", false);
        const std::string lb = dumpLine("b", tb->tensor.id, "{ 1, 5 }", false);
        EXPECT_EQ(runLines(cap), (std::vector<std::string>{"[tazu][run] begin", header, la, lb,
                                                           "[tazu][run] resolveBindings failed: InvalidArgument",
                                                           header, la, lb}));
    }
    // Execution.
    {
        ProbeBackend& probe = newProbe();
        // The backend is told to fail before the run. The trace must then have announced the
        // execution already and must end with the error, without a "done" line.
        probe.fail_execute = Error::Unsupported;
        TazuLoadedModel* m = sumModel(&probe);
        ASSERT_EQ(tazu_loaded_model_bind_input(m, "x", f32({1, 7}, iota(7))), TAZU_OK);
        StderrCapture cap;
        EXPECT_EQ(tazu_loaded_model_run(m), TAZU_UNSUPPORTED);
        const auto lines = runLines(cap);
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[lines.size() - 2], "[tazu][run] executing");
        EXPECT_EQ(lines.back(), "[tazu][run] session.execute failed: Unsupported");
    }
}

TEST_F(TraceTest, LongNamesAreWrittenWhole) {
    ScopedEnv on("TAZU_TRACE", "1");
    // A name of 5000 characters exceeds the usual fixed line buffers, so a truncated message would
    // lose its end. Strict mode provides a line that contains the name without executing anything.
    const std::string name(5000, 'n');
    Net net(ctx);
    net.output("s", *net.b.reduce(ReduceOp::sum, net.input(name.c_str(), DType::f32, {1, 7})));
    LoadModelOptions o;
    o.auto_init_inputs = false;
    TazuLoadedModel* m = make(net, o);
    StderrCapture cap;
    EXPECT_EQ(tazu_loaded_model_run(m), TAZU_INVALID_ARGUMENT);
    EXPECT_EQ(runLines(cap).back(), "[tazu][run] strict mode: required input '" + name + "' is unbound");
}
