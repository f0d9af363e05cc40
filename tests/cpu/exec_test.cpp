// Programs run through the CPU session: the step loop with its trace lines and
// profiles, dispatch, and the If, Loop and Transfer steps.
#include <gtest/gtest.h>

#include <string>

#include "backend/cpu/cpu_session.h"
#include "backend/cpu/exec/control_flow.h"
#include "cpu_fixture.h"

using namespace tazu;
using namespace tazu::test;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

namespace {

// Builds the step through StepIf::make. The check is EXPECT_TRUE because gtest's ASSERT macros
// cannot be used in a function that returns a value. Tests that need a refused output count make a
// valid step here and then overwrite its count field.
StepIf makeIf(uint32_t cond, uint32_t then_block, uint32_t else_block, std::vector<uint32_t> outputs,
              std::vector<uint32_t> then_outputs, std::vector<uint32_t> else_outputs) {
    auto s = StepIf::make(cond, then_block, else_block, outputs, then_outputs, else_outputs);
    EXPECT_TRUE(s.has_value());
    return *s;
}

// `carried[i]` pairs with `body_out[i]`: the two trade contents after each trip. Pass std::nullopt
// for `trip` to run up to `static_max`, and for `cond` to loop without a condition.
StepLoop makeLoop(size_t static_max, OptId trip, OptId cond, uint32_t body, std::vector<uint32_t> carried,
                  std::vector<uint32_t> body_out, bool check_before) {
    auto s = StepLoop::make(static_max, trip, cond, body, carried, body_out, check_before);
    EXPECT_TRUE(s.has_value());
    return *s;
}

std::vector<float> row(float a, float b, float c, float d) { return {a, b, c, d}; }

}  // namespace

// The parameter is the thread count handed to initBackend, so the same program must give the same
// trace and results at each count.
class ExecProgram : public CpuTest, public ::testing::WithParamInterface<size_t> {};

// Transfer, an If choosing its branch and a Loop rotating three carried
// tensors, run through the session with tracing on.
TEST_P(ExecProgram, TransferIfAndLoopWithTrace) {
    {
        // The inner scope keeps the variable to the initBackend call. The trace lines expected
        // further down show that the setting is taken then and held for later runs.
        ScopedEnv trace("TAZU_TRACE", "1");
        initBackend(GetParam());
    }
    // Two rows with one-row tiles give two tiles per tensor, so each Transfer on this shape has
    // more than one tile to move.
    const Sizes shape{2, 4}, tile{1, 4};
    const uint32_t x = f32(shape, tile, {1, 2, 3, 4, 5, 6, 7, 8});
    const uint32_t y = f32(shape, tile, {});
    // The else branch would copy these -1 values into `e`, so an `e` that is still zero at the end
    // proves the branch was not taken.
    const uint32_t w = f32(shape, tile, {-1, -1, -1, -1, -1, -1, -1, -1});
    const uint32_t t = f32(shape, tile, {}), e = f32(shape, tile, {}), o = f32(shape, tile, {});
    // Any non-zero value selects the then branch; 7 checks that the test is not for exactly 1.
    const uint32_t cond = i32Scalar(7);
    // Loop state: r0..r2 rotate left each trip through n0..n2.
    const uint32_t r0 = f32({4}, {4}, row(10, 10, 10, 10)), r1 = f32({4}, {4}, row(20, 20, 20, 20)),
                   r2 = f32({4}, {4}, row(30, 30, 30, 30));
    const uint32_t n0 = f32({4}, {4}, {}), n1 = f32({4}, {4}, {}), n2 = f32({4}, {4}, {});
    // The run-time count of 2 is below the loop's static maximum of 5, so the loop must stop after
    // two trips.
    const uint32_t trips = i32Scalar(2);

    // Reads `y`, which is zero until the first top-level step fills it from `x`. The result is
    // right only if the steps run in order.
    const uint32_t then_b = block({transfer(t, y)});
    const uint32_t else_b = block({transfer(e, w)});
    // The transfers read only r tensors and write only n tensors, so none overwrites a value that
    // a later one needs. From (10, 20, 30), trip one leaves (20, 30, 10) in r0..r2 after the
    // swaps, and trip two leaves (30, 10, 20).
    const uint32_t body = block({transfer(n0, r1), transfer(n1, r2), transfer(n2, r0)});
    top(transfer(y, x));
    top(makeIf(cond, then_b, else_b, {o}, {t}, {e}));
    top(makeLoop(5, trips, std::nullopt, body, {r0, r1, r2}, {n0, n1, n2}, false));

    auto session = backend->backend().createSession(mgr.tensorStore());
    ASSERT_TRUE(session.has_value());
    CaptureStderr();
    Status s = session->execute(prog);
    // The capture ends before any assertion can leave the test, because gtest allows only one
    // stderr capture at a time. For the same reason the session is shut down before its status is
    // asserted.
    const std::string err = GetCapturedStderr();
    session->deinit();
    ASSERT_TRUE(s) << errorName(s.error());

    EXPECT_EQ(err,
              "[tazu][exec] step 0/3: Transfer\n"
              "[tazu][exec] step 1/3: If\n"
              "[tazu][exec] step 2/3: Loop\n");  // block steps write no lines
    // The values travel from x to y in the first step, from y to t in the then branch, and from t
    // to o when the If copies its outputs.
    EXPECT_EQ(readF32(o), readF32(x));
    EXPECT_EQ(readF32(e), std::vector<float>(8, 0.0f));  // the else branch never ran
    // Two trips: r0 ← r2, r1 ← r0, r2 ← r1 (originals).
    EXPECT_EQ(readF32(r0), row(30, 30, 30, 30));
    EXPECT_EQ(readF32(r1), row(10, 10, 10, 10));
    EXPECT_EQ(readF32(r2), row(20, 20, 20, 20));
    // One execute call counts as one invocation, however many blocks ran inside it, and it is
    // counted although this test does not set TAZU_PROFILE.
    EXPECT_EQ(backend->profile_invocations, 1u);
}

INSTANTIATE_TEST_SUITE_P(Threads, ExecProgram, ::testing::Values(1, 2, 4));

// The middle of three steps fails. The run must return that step's error, keep what the first step
// did and leave the third alone.
TEST_F(CpuTest, FailingStepEndsTheRunWithItsError) {
    {
        ScopedEnv trace("TAZU_TRACE", "1");
        initBackend();
    }
    // Both tilings cut the 16 elements into two tiles of eight, so neither the tile count nor the
    // tile size tells them apart; the layouts themselves have to be compared.
    const uint32_t a = f32({4, 4}, {2, 4}, {}), b = f32({4, 4}, {4, 2}, {});  // same shape, other tiling
    const uint32_t src = f32({4}, {4}, row(1, 2, 3, 4)), dst = f32({4}, {4}, {});
    const uint32_t inner = f32({4}, {4}, {});
    const uint32_t branch = block({transfer(inner, src)});
    // Both branches name the same block, so its Transfer runs whichever way the condition goes.
    // With no outputs, the only visible effect is the write to `inner`.
    top(makeIf(i32Scalar(1), branch, branch, {}, {}, {}));
    top(transfer(a, b));
    top(transfer(dst, src));

    CaptureStderr();
    Status s = run();
    const std::string err = GetCapturedStderr();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), Error::InvalidArgument);
    EXPECT_EQ(err,
              "[tazu][exec] step 0/3: If\n"
              "[tazu][exec] step 1/3: Transfer\n"
              "[tazu][exec] step 1 failed: Transfer err=InvalidArgument\n");
    EXPECT_EQ(readF32(inner), row(1, 2, 3, 4));  // earlier effects stay
    EXPECT_EQ(readF32(dst), row(0, 0, 0, 0));    // step 2 never ran
}

// The program is made to fail on purpose, by copying between tiles of 4 and tiles of 2. That way
// the failure line is checked for silence as well as the step lines, and "0" is shown to mean off.
TEST_F(CpuTest, TraceOffWritesNothing) {
    {
        ScopedEnv trace("TAZU_TRACE", "0");
        initBackend();
    }
    const uint32_t a = f32({4}, {4}, row(1, 2, 3, 4)), b = f32({4}, {2}, {});
    top(transfer(b, a));
    CaptureStderr();
    EXPECT_FALSE(run());
    EXPECT_EQ(GetCapturedStderr(), "");
}

// With a skip of 2 and a count of 1, only invocation 2 of 0..3 is reported. The runs alternate
// between two sessions, so a counter per session would see just invocations 0 and 1 in each, both
// skipped, and nothing would ever be printed.
TEST_F(CpuTest, ProfilingWindowOverAllSessions) {
    {
        ScopedEnv prof("TAZU_PROFILE", "summary");
        ScopedEnv skip("TAZU_PROFILE_SKIP", "2");
        ScopedEnv count("TAZU_PROFILE_COUNT", "1");
        initBackend();
    }
    const uint32_t a = f32({4}, {4}, row(1, 2, 3, 4)), b = f32({4}, {4}, {}), c = f32({4}, {4}, {});
    top(transfer(b, a));
    top(transfer(c, b));
    auto s1 = backend->backend().createSession(mgr.tensorStore());
    auto s2 = backend->backend().createSession(mgr.tensorStore());
    ASSERT_TRUE(s1 && s2);
    std::vector<std::string> outs;
    for (int i = 0; i < 4; ++i) {
        // Each run gets its own capture, so a report can be tied to the invocation that wrote it.
        CaptureStderr();
        Status s = (i % 2 ? *s2 : *s1).execute(prog);
        outs.push_back(GetCapturedStderr());
        ASSERT_TRUE(s);
    }
    s1->deinit();
    s2->deinit();
    EXPECT_EQ(outs[0], "");
    EXPECT_EQ(outs[1], "");
    // Only invocation 2: two step spans and the program span.
    EXPECT_NE(outs[2].find("[tazu-profile] CPU program events=3 dropped=0\n"), std::string::npos) << outs[2];
    EXPECT_NE(outs[2].find("Transfer"), std::string::npos);
    EXPECT_EQ(outs[3], "");
    // Runs before and after the window are counted too, not just the one that was reported.
    EXPECT_EQ(backend->profile_invocations, 4u);
}

// The window covers two invocations and skips none, so the second run lies inside it. Its missing
// report is therefore due to the failure and not to the window having closed.
TEST_F(CpuTest, ProfiledEmptyRunHasOnlyTheProgramSpanAndFailedRunNoReport) {
    {
        ScopedEnv prof("TAZU_PROFILE", "1");
        ScopedEnv count("TAZU_PROFILE_COUNT", "2");
        initBackend();
    }
    CaptureStderr();
    // Nothing has been added to the program yet, so the single event is the span of the program
    // itself.
    ASSERT_TRUE(run());
    EXPECT_NE(GetCapturedStderr().find("[tazu-profile] CPU program events=1 dropped=0\n"), std::string::npos);

    const uint32_t a = f32({4}, {4}, {}), b = f32({4}, {2}, {});
    top(transfer(a, b));
    CaptureStderr();
    EXPECT_FALSE(run());
    EXPECT_EQ(GetCapturedStderr(), "");
}

// Each branch fills its own tensor, `t` with ones or `e` with twos, and the value that reaches
// `out` tells which branch ran and which output list was copied.
TEST_F(CpuTest, IfTakesItsBranchByTheConditionAndCopiesItsOutputs) {
    initBackend();
    const uint32_t one = f32({4}, {4}, row(1, 1, 1, 1)), two = f32({4}, {4}, row(2, 2, 2, 2));
    const uint32_t t = f32({4}, {4}, {}), e = f32({4}, {4}, {}), out = f32({4}, {4}, {});
    const uint32_t then_b = block({transfer(t, one)});
    const uint32_t else_b = block({transfer(e, two)});
    struct Case {
        int32_t cond;
        // 1 stands for the then branch and 2 for the else branch. The negative condition checks
        // that the test is against zero and not for a positive value.
        float want;
    } cases[] = {{5, 1}, {-1, 1}, {1, 1}, {0, 2}};
    const uint32_t c = i32Scalar(0);
    for (const Case& k : cases) {
        // The condition tensor is rewritten in place, so the blocks and tensors are shared by all
        // cases and only the condition's value changes.
        setI32(c, k.cond);
        Step s = makeIf(c, then_b, else_b, {out}, {t}, {e});
        ASSERT_TRUE(backend->execStep(prog, s, mgr.tensorStore())) << k.cond;
        EXPECT_EQ(readF32(out), row(k.want, k.want, k.want, k.want)) << k.cond;
    }

    // No outputs: the branch runs, nothing is copied.
    const uint32_t fresh = f32({4}, {4}, {}), untouched = f32({4}, {4}, {});
    const uint32_t side = block({transfer(fresh, two)});
    setI32(c, 1);
    ASSERT_TRUE(backend->execStep(prog, makeIf(c, side, side, {}, {}, {}), mgr.tensorStore()));
    EXPECT_EQ(readF32(fresh), row(2, 2, 2, 2));
    EXPECT_EQ(readF32(untouched), row(0, 0, 0, 0));
}

// The steps run through a counting store, which shows how far a refused If got: what it had
// already borrowed, and that it gave everything back.
TEST_F(CpuTest, IfRefusalsReadTheConditionFirst) {
    initBackend();
    CountingStore rec(mgr.tensorStore());
    const uint32_t out = f32({4}, {4}, {});
    const uint32_t ran = f32({4}, {4}, {}), src = f32({4}, {4}, row(3, 3, 3, 3));
    const uint32_t b = block({transfer(ran, src)});

    StepIf too_many = makeIf(i32Scalar(1), b, b, {out}, {out}, {out});
    // The step is built validly with one output and only its count is changed, so the executor's
    // own check on the count is what gets tested.
    too_many.output_count = 17;
    EXPECT_EQ(backend->execStep(prog, too_many, rec.store()).error(), Error::InvalidArgument);
    EXPECT_EQ(rec.lends(), 1);  // the condition's tile, read before the count was looked at
    EXPECT_EQ(rec.outstanding(), 0);
    EXPECT_EQ(readF32(ran), row(0, 0, 0, 0));

    const uint32_t bad_conds[] = {
        f32({1}, {1}, {1}),         // not i32
        i32({2}, {2}, {1, 1}),      // shape [2]
        i32({1, 1}, {1, 1}, {1}),   // rank 2
    };
    for (uint32_t bad : bad_conds) {
        StepIf s = makeIf(bad, b, b, {}, {}, {});
        s.output_count = 17;
        EXPECT_EQ(backend->execStep(prog, s, rec.store()).error(), Error::InvalidArgument);
    }
    EXPECT_EQ(rec.outstanding(), 0);
    EXPECT_EQ(readF32(ran), row(0, 0, 0, 0));

    // A branch that fails: nothing is copied.
    const uint32_t short_t = f32({4}, {2}, {});
    // `src` has one tile of 4 and `short_t` has tiles of 2, so the Transfer inside the branch is
    // refused.
    const uint32_t failing = block({transfer(short_t, src)});
    EXPECT_EQ(backend->execStep(prog, makeIf(i32Scalar(1), failing, b, {out}, {src}, {src}), rec.store()).error(),
              Error::InvalidArgument);
    // `src` was named as the branch output, so a copy made in spite of the failure would have left
    // threes here.
    EXPECT_EQ(readF32(out), row(0, 0, 0, 0));
    // Block index out of range.
    EXPECT_EQ(backend->execStep(prog, makeIf(i32Scalar(0), b, uint32_t(prog.blocks.size()), {}, {}, {}),
                                rec.store())
                  .error(),
              Error::InvalidArgument);
}

// The loop carries one pair of distinct tensors and swaps it once per completed trip, so the swap
// count of the store equals the number of trips run.
TEST_F(CpuTest, LoopTripsConditionsAndSwaps) {
    initBackend();
    const uint32_t carried = f32({4}, {4}, row(1, 1, 1, 1)), body_out = f32({4}, {4}, row(2, 2, 2, 2));
    const uint32_t zero = i32Scalar(0);
    const uint32_t empty = block({});
    const uint32_t not_i32 = f32({1}, {1}, {1});
    auto cond = [&](int32_t v) { return i32Scalar(v); };
    // A body that clears its own condition after the first trip.
    const uint32_t self_cond = cond(1);
    // The body copies zero into the tensor the loop tests. This works only if the condition is
    // read again for each trip: a value kept from entry would let the loop run all four trips.
    const uint32_t clears = block({transfer(self_cond, zero)});

    struct Case {
        const char* name;
        size_t static_max;
        // When present, it is capped by `static_max`: a count of 10 with a maximum of 4 gives 4
        // trips, a count of 3 gives 3.
        OptId trip;
        OptId cond;
        uint32_t body;
        // Matters only with a condition. For a condition of 0, true gives no trips and false gives
        // one, since the first test then comes after the body.
        bool check_before;
        long swaps;
        // Empty when the step must succeed.
        std::optional<Error> err;
    } cases[] = {
        {"run-time count above the static maximum", 4, cond(10), std::nullopt, empty, false, 4, {}},
        {"run-time count below it", 4, cond(3), std::nullopt, empty, true, 3, {}},
        {"count 0: nothing runs, the condition is never read", 4, cond(0), not_i32, empty, true, 0, {}},
        {"negative count", 4, cond(-1), std::nullopt, empty, false, 0, Error::InvalidArgument},
        {"count tensor not i32", 4, not_i32, std::nullopt, empty, false, 0, Error::InvalidArgument},
        {"no count: the static maximum", 3, std::nullopt, std::nullopt, empty, false, 3, {}},
        {"false before entry", 4, std::nullopt, cond(0), empty, true, 0, {}},
        {"false, checked after: one trip", 4, std::nullopt, cond(0), empty, false, 1, {}},
        {"true throughout", 4, std::nullopt, cond(-7), empty, true, 4, {}},
        {"body clears the condition", 4, std::nullopt, self_cond, clears, true, 1, {}},
        {"bad condition tensor", 4, std::nullopt, not_i32, empty, true, 0, Error::InvalidArgument},
        {"body block out of range", 4, std::nullopt, std::nullopt, 999, false, 0, Error::InvalidArgument},
    };
    for (const Case& c : cases) {
        // The body leaves 0 in this tensor, so it is set back to 1 before a case uses it;
        // otherwise the loop would be false before entry.
        if (c.body == clears) setI32(self_cond, 1);
        // A new counting store per case makes the swap count start from zero.
        CountingStore rec(mgr.tensorStore());
        Status s = backend->execStep(
            prog, makeLoop(c.static_max, c.trip, c.cond, c.body, {carried}, {body_out}, c.check_before), rec.store());
        if (c.err) {
            ASSERT_FALSE(s) << c.name;
            EXPECT_EQ(s.error(), *c.err) << c.name;
        } else {
            EXPECT_TRUE(s) << c.name;
        }
        // Checked for failing cases as well: their expected 0 means that the loop was refused
        // before it exchanged anything.
        EXPECT_EQ(rec.swaps(), c.swaps) << c.name;
        EXPECT_EQ(rec.outstanding(), 0) << c.name;
    }
}

TEST_F(CpuTest, LoopSwapsStorageWithoutCopying) {
    initBackend();
    const uint32_t a = f32({4}, {4}, row(1, 1, 1, 1)), b = f32({4}, {4}, row(2, 2, 2, 2));
    // Paired with itself in the loop below, so its contents must come through unchanged.
    const uint32_t same = f32({4}, {4}, row(5, 5, 5, 5));
    const uint32_t empty = block({});
    // Three swaps of one pair: a ends up with b's first contents.
    ASSERT_TRUE(backend->execStep(prog, makeLoop(3, std::nullopt, std::nullopt, empty, {a, same}, {b, same}, false),
                                  mgr.tensorStore()));
    // The pair alternates between (2, 1), (1, 2) and (2, 1) over the three trips. Copying `b` into
    // `a` instead would leave twos in both, so the ones in `b` are what show an exchange.
    EXPECT_EQ(readF32(a), row(2, 2, 2, 2));
    EXPECT_EQ(readF32(b), row(1, 1, 1, 1));
    EXPECT_EQ(readF32(same), row(5, 5, 5, 5));

    // A store that cannot swap: a pair with one id passes, a differing pair fails.
    CountingStore no_swap(mgr.tensorStore(), false);
    // A pair with equal ids has nothing to exchange, so the loop must succeed without needing the
    // store's swap entry.
    EXPECT_TRUE(backend->execStep(prog, makeLoop(2, std::nullopt, std::nullopt, empty, {same}, {same}, false),
                                  no_swap.store()));
    EXPECT_EQ(backend->execStep(prog, makeLoop(2, std::nullopt, std::nullopt, empty, {a}, {b}, false), no_swap.store())
                  .error(),
              Error::InvalidArgument);

    StepLoop too_many = makeLoop(1, std::nullopt, std::nullopt, empty, {a}, {b}, false);
    too_many.carried_count = 17;
    EXPECT_EQ(backend->execStep(prog, too_many, mgr.tensorStore()).error(), Error::InvalidArgument);
}

// Builds chains of nested blocks at the limit and one past it, then a block that enters itself,
// since both kinds of nesting must end in an error.
TEST_F(CpuTest, BlocksNestAtMostTheDepthLimit) {
    initBackend();
    const uint32_t src = f32({4}, {4}, row(9, 9, 9, 9)), dst = f32({4}, {4}, {});
    const uint32_t c = i32Scalar(1);
    // Block i holds an If into block i + 1; the last one a Transfer.
    auto chain = [&](uint32_t depth) {
        // Block numbers must start again at 0, because the Ifs refer to their targets by index.
        prog.blocks.reset();
        // Makes depth - 1 blocks, and the Transfer block completes the depth. For a depth of 3,
        // blocks 0 and 1 hold Ifs into 1 and 2, and block 2 holds the Transfer. Each If names a
        // block that is added only afterwards, so the chain has to be complete before it is run.
        for (uint32_t i = 0; i + 1 < depth; ++i) block({makeIf(c, i + 1, i + 1, {}, {}, {})});
        block({transfer(dst, src)});
        // The returned If is the entry to block 0 and is not in a block itself, so it adds nothing
        // to the number of blocks.
        return makeIf(c, 0, 0, {}, {}, {});
    };
    EXPECT_TRUE(backend->execStep(prog, chain(kMaxBlockDepth), mgr.tensorStore()));
    EXPECT_EQ(readF32(dst), row(9, 9, 9, 9));
    EXPECT_EQ(backend->execStep(prog, chain(kMaxBlockDepth + 1), mgr.tensorStore()).error(), Error::InvalidArgument);

    // A block that runs itself again is refused instead of exhausting the stack.
    prog.blocks.reset();
    const uint32_t self = block({});
    // The block has to exist before its index can be named, so it is created empty and the loop
    // into itself is added afterwards.
    ASSERT_TRUE(prog.blocks[self].steps.push(placed(makeLoop(1, std::nullopt, std::nullopt, self, {}, {}, false))));
    EXPECT_EQ(backend->execStep(prog, makeLoop(1, std::nullopt, std::nullopt, self, {}, {}, false), mgr.tensorStore())
                  .error(),
              Error::InvalidArgument);
    // The block count is the first index past the end, the smallest one that must be refused.
    EXPECT_EQ(backend->execBlock(prog, uint32_t(prog.blocks.size()), mgr.tensorStore()).error(),
              Error::InvalidArgument);
}

TEST_F(CpuTest, CopyTensorListsNeedsOneLayout) {
    initBackend();
    CountingStore rec(mgr.tensorStore());
    const TensorStore st = rec.store();
    const uint32_t src = f32({4, 4}, {2, 4}, iota(16)), dst = f32({4, 4}, {2, 4}, {});
    const uint32_t other_tiling = f32({4, 4}, {4, 2}, {});
    // Also 16 elements in two tiles of 2 by 4, so only the overall shape differs from `src`.
    const uint32_t other_shape = f32({2, 8}, {2, 4}, {});
    // Elements are 4 bytes, as for f32, and shape and tiling match `src`, so only the element type
    // can cause the refusal.
    auto i32t = mgr.createTiledTensor(DType::i32, Sizes{4, 4}, Sizes{2, 4}, {64, 0});
    ASSERT_TRUE(i32t);

    // The lists differ in length (2 and 3) while every single pair would be compatible, which
    // leaves the length check as the only reason to refuse.
    const uint32_t d2[] = {dst, dst}, s3[] = {src, src, src};
    EXPECT_EQ(CpuBackend::copyTensorLists(st, d2, s3).error(), Error::InvalidArgument);
    EXPECT_EQ(rec.lends(), 0);  // refused before any copy
    for (uint32_t bad : {other_tiling, other_shape, *i32t}) {
        const uint32_t d[] = {bad}, s[] = {src};
        EXPECT_EQ(CpuBackend::copyTensorLists(st, d, s).error(), Error::InvalidArgument);
    }
    // Each mismatched pair was refused before any tile was borrowed, so no destination could be
    // partly written.
    EXPECT_EQ(rec.lends(), 0);
    EXPECT_EQ(readF32(other_tiling), std::vector<float>(16, 0.0f));
    // Two empty lists are a valid request with nothing to do, as for an If without outputs.
    EXPECT_TRUE(CpuBackend::copyTensorLists(st, {}, {}));

    // Pairs in order; a failing second pair keeps the first copied.
    const uint32_t d[] = {dst, other_tiling}, s[] = {src, src};
    EXPECT_EQ(CpuBackend::copyTensorLists(st, d, s).error(), Error::InvalidArgument);
    EXPECT_EQ(readF32(dst), iota(16));
    // The refused second pair adds nothing to this count, so its layout is checked before its
    // tiles are borrowed.
    EXPECT_EQ(rec.lends(), 4);  // two tiles each side
    EXPECT_EQ(rec.outstanding(), 0);

    // Onto itself: the bytes stay.
    const uint32_t self[] = {src};
    EXPECT_TRUE(CpuBackend::copyTensorLists(st, self, self));
    EXPECT_EQ(readF32(src), iota(16));
}

TEST_F(CpuTest, ReadUsizeScalar) {
    initBackend();
    CountingStore rec(mgr.tensorStore());
    EXPECT_EQ(*CpuBackend::readUsizeScalar(rec.store(), i32Scalar(7)), 7u);
    EXPECT_EQ(*CpuBackend::readUsizeScalar(rec.store(), i32Scalar(0)), 0u);
    // The largest value an i32 tensor can hold must survive the widening to size_t.
    EXPECT_EQ(*CpuBackend::readUsizeScalar(rec.store(), i32Scalar(INT32_MAX)), size_t(INT32_MAX));
    EXPECT_EQ(CpuBackend::readUsizeScalar(rec.store(), i32Scalar(-1)).error(), Error::InvalidArgument);
    EXPECT_EQ(CpuBackend::readUsizeScalar(rec.store(), f32({1}, {1}, {7})).error(), Error::InvalidArgument);
    // Each tile holds a single element, but the tensor has two, so the whole shape has to be
    // checked and not just the first tile.
    EXPECT_EQ(CpuBackend::readUsizeScalar(rec.store(), i32({2}, {1}, {7, 7})).error(), Error::InvalidArgument);
    EXPECT_EQ(CpuBackend::readUsizeScalar(rec.store(), 9999).error(), Error::InvalidArgument);
    // The signed reader accepts negative values; refusing them is left to the reader that returns
    // a size.
    EXPECT_EQ(*cpu::readI32Scalar(rec.store(), i32Scalar(-5)), -5);
    // Covers the refused reads too: a tile borrowed before a value was rejected must still be
    // given back.
    EXPECT_EQ(rec.outstanding(), 0);
}

// The counting store every executor test goes through hands its optional
// entries to the store it wraps, with that store's own context, and answers
// as that store does.
TEST_F(CpuTest, CountingStoreForwardsTheOptionalEntries) {
    const uint32_t a = f32({4}, {4}, row(1, 1, 1, 1)), b = f32({4}, {4}, row(2, 2, 2, 2));
    const TensorStore inner = mgr.tensorStore();
    CountingStore rec(inner);
    const TensorStore st = rec.store();

    ASSERT_TRUE(st.swapTensors(a, b));
    EXPECT_EQ(rec.swaps(), 1);
    EXPECT_EQ(readF32(a), row(2, 2, 2, 2));
    EXPECT_EQ(st.swapTensors(a, 9999).error(), Error::InvalidArgument);

    // The positions lie at the start and on either side of the last argument, 4. The answers are
    // compared with the wrapped store's own, so the test does not fix what the mapping should be.
    for (size_t pos : {0, 3, 4}) {
        const Result<size_t> got = st.mapSequenceStep(a, pos, 4), want = inner.mapSequenceStep(a, pos, 4);
        ASSERT_EQ(got.has_value(), want.has_value()) << pos;
        if (got) EXPECT_EQ(*got, *want) << pos;
    }
    EXPECT_EQ(st.sequenceCachePolicyInfo(a).kind, inner.sequenceCachePolicyInfo(a).kind);
    st.prefetch(a, 0, 0);
    st.prefetchLinear(a, 0);
    const auto host = st.deviceTile(a, 0);
    // The result has two levels: the call succeeds for a known tensor, and the optional inside
    // says whether a device tile exists. An unknown id fails at the outer level instead.
    ASSERT_TRUE(host.has_value());
    EXPECT_FALSE(host->has_value());  // a host tensor has no device tile
    EXPECT_EQ(st.deviceTile(9999, 0).error(), Error::InvalidArgument);
    // None of the forwarded entries counts as lending a tile.
    EXPECT_EQ(rec.lends(), 0);

    // Hidden swap entry: refused, contents kept.
    CountingStore no_swap(inner, false);
    EXPECT_EQ(no_swap.store().swapTensors(a, b).error(), Error::InvalidArgument);
    // A refused swap is not counted, so the swap count can stand for exchanges that took place.
    EXPECT_EQ(no_swap.swaps(), 0);
    EXPECT_EQ(readF32(a), row(2, 2, 2, 2));
}

TEST_F(CpuTest, DispatchIgnoresPlacementAndHostMask) {
    initBackend();
    const uint32_t src = f32({4}, {4}, row(4, 3, 2, 1)), dst = f32({4}, {4}, {});
    // Source and destination claim to live on two other backends, and the step is pushed with a
    // full host mask and a third-party placement. The CPU session must still run it as a plain
    // copy.
    StepTransfer t{dst, src, Placement{BackendKind::webgpu}, Placement{BackendKind::vulkan}};
    ASSERT_TRUE(prog.steps.push(PlacedStep{~uint64_t(0), Step(t), Placement{BackendKind::webgpu}}));
    ASSERT_TRUE(run());
    EXPECT_EQ(readF32(dst), row(4, 3, 2, 1));
}

TEST_F(CpuTest, DispatcherChecksBeforeItsExecutors) {
    initBackend();
    // A gather over another axis is refused by the dispatcher itself.
    for (auto [axis, batch] : {std::pair<uint8_t, uint8_t>{0, 1}, {1, 0}, {2, 2}}) {
        StepGatherTiled g;
        g.axis = axis;
        g.batch_dims = batch;
        EXPECT_EQ(backend->execStep(prog, g, mgr.tensorStore()).error(), Error::InvalidArgument);
    }
    // A transform whose plan cannot be built never reaches its executor.
    EXPECT_EQ(backend->execStep(prog, StepRFFT{6, 0, 0}, mgr.tensorStore()).error(), Error::InvalidArgument);
    EXPECT_EQ(backend->execStep(prog, StepSTFT{2, 1, 1, 0, 0, 0, false}, mgr.tensorStore()).error(),
              Error::InvalidArgument);
    // Neither refused transform length left a plan behind.
    EXPECT_FALSE(backend->fft_plan.has_value());
    (void)backend->execStep(prog, StepSTFT{256, 64, 1, 0, 0, 0, false}, mgr.tensorStore());
    // The status of the step was dropped on purpose: no tensors were made for it, and only the
    // plan it leaves in the backend matters here.
    ASSERT_TRUE(backend->fft_plan.has_value());
    EXPECT_EQ(backend->fft_plan->n_fft, 256u);  // built before the executor ran
    // A tag byte outside the 33 kinds.
    Step bogus = StepCopyTiled{};
    bogus.tag = StepTag(33);
    EXPECT_EQ(backend->execStep(prog, bogus, mgr.tensorStore()).error(), Error::InvalidArgument);
}

// Kinds whose executors are still placeholders answer Unsupported; a kind
// leaves this table when its executor lands.
// The convolution and signal steps reach their executors: naming a tensor the
// store lacks is refused as such, not as an unsupported kind.
TEST_F(CpuTest, ConvolutionAndSignalKindsReachTheirExecutors) {
    initBackend();
    // The transform steps use a length of 512 so that their plans can be built. With a bad length
    // the dispatcher would refuse them first with the same error code, and the executors would
    // never be reached.
    const Step steps[] = {
        StepConv1DTiled{}, StepConv2DTiled{}, StepLSTMCellFused{}, StepRFFT{512, 0, 0},
        StepSTFT{512, 128, 1, 0, 0, 0, true},
    };
    for (const Step& s : steps) {
        Status r = backend->execStep(prog, s, mgr.tensorStore());
        ASSERT_FALSE(r) << stepTagName(s.tag);
        EXPECT_EQ(r.error(), Error::InvalidArgument) << stepTagName(s.tag);
    }
}
