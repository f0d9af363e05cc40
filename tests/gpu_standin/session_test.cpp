// Executions on the stand-in: chunked submission, bind-group replay, device
// errors failing their step, the placement guard, transfers, If and Loop.
#include <cstring>

#include "standin_fixture.h"
#include "support/scoped_env.h"
#include "support/stderr_capture.h"

using namespace tazu;
using namespace tazu::test;

namespace {

std::vector<uint8_t> f32Bytes(std::vector<float> v) {
    std::vector<uint8_t> b(v.size() * 4);
    memcpy(b.data(), v.data(), b.size());
    return b;
}

class SessionTest : public StandinTest {
protected:
    void SetUp() override {
        StandinTest::SetUp();
        ASSERT_EQ(open(), TAZU_OK);
        sess = session();
    }
    // Runs even when SetUp stopped at a failed open, or a test failed while swapping contexts; the
    // session then has no context and there is nothing to shut down. Otherwise the session lets go
    // of its resources before the base class takes the context down.
    void TearDown() override {
        if (sess.ctx) {
            sess.retireResources();
            sess.deinit();
        }
        StandinTest::TearDown();
    }
    uint32_t vec4(float base) { return deviceTensor(DType::f32, {4}, {4}, f32Bytes({base, base + 1, base + 2, base + 3})); }
    // A one-element tensor in host memory, where If and Loop read their conditions and trip
    // counts.
    uint32_t hostI32(int32_t v) {
        auto id = store().createTiledTensor(DType::i32, std::vector<size_t>{1}, std::vector<size_t>{1}, {64, 0, true});
        EXPECT_TRUE(store().writeFromPackedScalar(*id, {reinterpret_cast<uint8_t*>(&v), 4}).has_value());
        return *id;
    }
    Session sess;
};

}  // namespace

TEST_F(SessionTest, WorkIsSubmittedEvery32StepsAndOnceAtTheEnd) {
    const uint32_t a = vec4(1), b = vec4(10);
    struct Case {
        size_t steps;
        // One submission after each full 32 steps plus one at the end, even if nothing is left for
        // it: 70 steps submit after 32, after 64 and at the end, 32 steps submit twice, and an
        // empty program still submits once.
        size_t submits;
    } cases[] = {{70, 3}, {32, 2}, {0, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.steps);
        std::vector<Step> steps(c.steps, Step(StepCopyTiled{.dst = b, .src = a}));
        ExecutableProgram p = program(steps);
        // Reset after the tensors and the program are made, so only submissions from the execution
        // count.
        state().submits = 0;
        ASSERT_TRUE(sess.execute(p).has_value());
        EXPECT_EQ(state().submits, c.submits);
    }
    EXPECT_EQ(readBack(b, 16), f32Bytes({1, 2, 3, 4}));
}

TEST_F(SessionTest, RepeatedDispatchesReplayTheirBindGroups) {
    const uint32_t src = deviceTensor(DType::f32, {2, 3}, {2, 3}, std::vector<uint8_t>(24, 1));
    const uint32_t dst = deviceTensor(DType::f32, {3, 2}, {3, 2}, std::vector<uint8_t>(24, 0));
    ExecutableProgram p = program({StepTranspose2DScalar{.dst = dst, .src = src}});
    ASSERT_TRUE(sess.execute(p).has_value());
    EXPECT_EQ(state().bind_groups_created, 1u);
    ASSERT_TRUE(sess.execute(p).has_value());
    EXPECT_EQ(state().bind_groups_created, 1u) << "the second execution builds nothing";

    // A buffer released and another made in its place (the stand-in hands
    // out the same address again) must not reuse the old bind group.
    ASSERT_TRUE(store().moveTensor(dst, kHostDevice, std::nullopt, std::vector<size_t>{3, 2}, 64).has_value());
    ASSERT_TRUE(store().moveTensor(dst, deviceRefFor(0), backend().devmem.iface(), std::vector<size_t>{3, 2}, 64)
                    .has_value());
    // The address alone would match the cached entry here, so a second bind group shows that the
    // cache tells the two buffers apart by something else.
    ASSERT_TRUE(sess.execute(p).has_value());
    EXPECT_EQ(state().bind_groups_created, 2u);

    // Retiring does not end the session: the next execution works and rebuilds what it needs.
    sess.retireResources();
    ASSERT_TRUE(sess.execute(p).has_value());
    EXPECT_EQ(state().bind_groups_created, 3u) << "retiring empties the cache";
}

// The failing step is named, with its operands (in the step's order, by how
// it uses them, or with what tells why), under the library's trace as under
// the GPU's own.
TEST_F(SessionTest, AFailingStepIsNamedUnderEitherTrace) {
    const uint32_t src = deviceTensor(DType::f32, {2, 3}, {2, 3}, std::vector<uint8_t>(24, 1));
    const uint32_t dst = deviceTensor(DType::f32, {3, 2}, {3, 2}, std::vector<uint8_t>(24, 0));
    const uint32_t mean = deviceTensor(DType::f32, {1, 3}, {1, 3}, std::vector<uint8_t>(12, 0));
    const uint32_t a = vec4(1), b = vec4(10);
    // The dispatch that fails sits between two copies, which record no dispatch of their own. The
    // report must therefore name the middle step and neither neighbour.
    ExecutableProgram device_error = program({StepCopyTiled{.dst = b, .src = a},
                                              StepTranspose2DScalar{.dst = dst, .src = src},
                                              StepCopyTiled{.dst = a, .src = b}});
    // Refused by the session itself as unsupported, without a device error, so its expected text
    // has no device error line and ends with the axis and the operation instead.
    ExecutableProgram first_axis = program({StepReduceAxis{.axis = 0, .out = mean, .a = src, .op = ReduceOp::mean}});
    const std::string device_error_text =
        "[gpu] step Transpose2DScalar failed: ExecutionFailed\n"
        "[gpu]   output id=" + std::to_string(dst) + " dtype=f32 shape={ 3, 2 } tile_shape={ 3, 2 } tile_counts={ 1, 1 }\n"
        "[gpu]   input id=" + std::to_string(src) + " dtype=f32 shape={ 2, 3 } tile_shape={ 2, 3 } tile_counts={ 1, 1 }\n"
        "[gpu]   device error: dispatch rejected by the stand-in\n";
    const std::string first_axis_text =
        "[gpu] step ReduceAxis failed: Unsupported\n"
        "[gpu]   input id=" + std::to_string(src) + " dtype=f32 shape={ 2, 3 } tile_shape={ 2, 3 } tile_counts={ 1, 1 }\n"
        "[gpu]   output id=" + std::to_string(mean) +
        " dtype=f32 shape={ 1, 3 } tile_shape={ 1, 3 } tile_counts={ 1, 1 } axis=0 op=mean\n";
    for (const char* flag : {"TAZU_GPU_TRACE", "TAZU_TRACE"}) {
        SCOPED_TRACE(flag);
        ScopedEnv trace(flag, "1");
        state().cfg.error_on_dispatch = true;
        StderrCapture err;
        EXPECT_EQ(sess.execute(device_error).error(), Error::ExecutionFailed);
        EXPECT_EQ(err.text(), device_error_text);
        // Three steps are too few for a submission at 32, so the copy recorded before the failing
        // step is dropped along with it.
        EXPECT_EQ(state().submits, 0u) << "the failing chunk is dropped";
        // Switched off so that the next program can fail only for its own reason, and switched on
        // again at the top of the next round.
        state().cfg.error_on_dispatch = false;
        StderrCapture err2;
        EXPECT_EQ(sess.execute(first_axis).error(), Error::Unsupported);
        EXPECT_EQ(err2.text(), first_axis_text);
    }
}

TEST_F(SessionTest, ProgramsForAnotherTargetAreRefusedBeforeAnyWork) {
    ExecutableProgram p = program({StepCopyTiled{.dst = vec4(0), .src = vec4(4)}}, BackendKind::cpu);
    // A flag set to 0 counts as off: the program is refused either way, but the line is written
    // only for 1.
    for (const char* flag : {"1", "0"}) {
        ScopedEnv trace("TAZU_GPU_TRACE", flag);
        StderrCapture err;
        state().log.clear();
        EXPECT_EQ(sess.execute(p).error(), Error::Unsupported);
        EXPECT_EQ(err.text(), flag[0] == '1' ? "[gpu] placement guard rejected target cpu\n" : "");
        EXPECT_EQ(state().count("wgpuQueueSubmit"), 0u);
    }
}

TEST_F(SessionTest, TransfersMoveDataBothWays) {
    auto host_in = store().createTiledTensor(DType::f32, std::vector<size_t>{4}, std::vector<size_t>{4}, {64, 0, true});
    auto host_out = store().createTiledTensor(DType::f32, std::vector<size_t>{4}, std::vector<size_t>{4}, {64, 0, true});
    ASSERT_TRUE(store().writeFromPackedScalar(*host_in, f32Bytes({5, 6, 7, 8})).has_value());
    // Starts as 0, 1, 2, 3, so reading 5 to 8 from host_out shows that the upload replaced these
    // values before the download in the same program read them.
    const uint32_t dev = vec4(0);
    const Placement cpu{BackendKind::cpu}, gpu{BackendKind::webgpu};
    ExecutableProgram p = program({StepTransfer{.dst = dev, .src = *host_in, .source = cpu, .destination = gpu},
                                   StepTransfer{.dst = *host_out, .src = dev, .source = gpu, .destination = cpu}});
    ASSERT_TRUE(sess.execute(p).has_value());
    EXPECT_EQ(readBack(*host_out, 16), f32Bytes({5, 6, 7, 8}));
    // Neither end is on the GPU, and such a transfer is refused by this session.
    ExecutableProgram bad = program({StepTransfer{.dst = *host_out, .src = *host_in, .source = cpu, .destination = cpu}});
    EXPECT_EQ(sess.execute(bad).error(), Error::Unsupported);
}

TEST_F(SessionTest, IfAndLoopReadHostScalarsAndCopyTheirResults) {
    const uint32_t a = vec4(1), b = vec4(10), out = vec4(0);
    // The host scalars serve as conditions and as trip counts, so `yes` also means one trip.
    // dev_cond lives on the device, where it cannot be read as a condition.
    const uint32_t yes = hostI32(1), no = hostI32(0), minus = hostI32(-1), dev_cond = vec4(1);
    const uint32_t outs[] = {out}, from_a[] = {a}, from_b[] = {b};
    struct Case {
        const char* name;
        Step step;
        Error want;  // Error{} for success
        // Left empty for the failing cases, whose output is not read.
        std::vector<float> out_after;
    } cases[] = {
        {"then branch", *StepIf::make(yes, 0, 0, outs, from_a, from_b), Error{}, {1, 2, 3, 4}},
        {"else branch", *StepIf::make(no, 0, 0, outs, from_a, from_b), Error{}, {10, 11, 12, 13}},
        {"condition on the device", *StepIf::make(dev_cond, 0, 0, outs, from_a, from_b), Error::ExecutionFailed, {}},
        {"negative trip count", *StepLoop::make(5, minus, std::nullopt, 0, outs, from_b, false),
         Error::ExecutionFailed, {}},
        {"loop copies the carried value", *StepLoop::make(5, yes, std::nullopt, 0, outs, from_a, false), Error{},
         {1, 2, 3, 4}},
        {"block index outside the program", *StepIf::make(yes, 7, 7, outs, from_a, from_b), Error::ExecutionFailed,
         {}},
    };
    // Each successful case leaves `out` different from the case before it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExecutableProgram p = program({c.step});
        // Gives index 0 a block to refer to. With an empty body, a branch or loop does nothing but
        // copy its results, and index 7 stays outside the program.
        ASSERT_TRUE(p.blocks.push(Block(*ctx->allocator)));  // block 0: empty
        auto r = sess.execute(p);
        if (c.want == Error{}) {
            ASSERT_TRUE(r.has_value()) << errorName(r.error());
            EXPECT_EQ(readBack(out, 16), f32Bytes(c.out_after));
        } else {
            EXPECT_EQ(r.error(), c.want);
        }
    }
}

TEST_F(SessionTest, ProfilingPicksExecutionsAndAttributesTimestamps) {
    ScopedEnv mode("TAZU_PROFILE", "1");
    ScopedEnv skip("TAZU_PROFILE_SKIP", "2");
    struct Case {
        const char* name;
        const char* gpu_mode;  // TAZU_PROFILE_GPU
        // With a pass per dispatch, the three transposes of the program below begin 3 passes. With
        // a timestamp per pass, the first two share one, the copy ends it and the last transpose
        // begins another, which makes 2. The setting is matched exactly, so PASS behaves as if it
        // were not given.
        size_t passes;         // compute passes begun in the profiled execution
    } cases[] = {{"per dispatch", nullptr, 3}, {"per pass", "pass", 2}, {"not exactly pass", "PASS", 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv gpu_mode("TAZU_PROFILE_GPU", c.gpu_mode);
        // The profile settings are read when the device is made.
        sess.deinit();
        tazu_context_destroy(ctx);
        ctx = nullptr;
        // An empty session has no context, so if the open below fails, TearDown does not touch the
        // session that was already shut down.
        sess = Session{};
        ASSERT_EQ(open(), TAZU_OK);
        sess = session();
        const uint32_t src = deviceTensor(DType::f32, {2, 3}, {2, 3}, std::vector<uint8_t>(24, 1));
        const uint32_t dst = deviceTensor(DType::f32, {3, 2}, {3, 2}, std::vector<uint8_t>(24, 0));
        const uint32_t other = deviceTensor(DType::f32, {3, 2}, {3, 2}, std::vector<uint8_t>(24, 0));
        const Step t = StepTranspose2DScalar{.dst = dst, .src = src};
        // Two dispatches, a copy that ends the shared pass, one more dispatch.
        ExecutableProgram p = program({t, t, StepCopyTiled{.dst = other, .src = dst}, t});
        std::vector<std::string> reports;
        // The skip count of 2 passes over the first two executions. The fourth run shows that
        // profiling stops again after the third.
        for (int i = 0; i < 4; ++i) {
            state().log.clear();
            StderrCapture err;
            ASSERT_TRUE(sess.execute(p).has_value());
            reports.push_back(err.text());
            if (i == 2) EXPECT_EQ(state().count("wgpuCommandEncoderBeginComputePass"), c.passes);
        }
        EXPECT_EQ(reports[0] + reports[1] + reports[3], "") << "only the third execution is profiled";
        EXPECT_NE(reports[2].find("[tazu-profile] WebGPU program"), std::string::npos) << reports[2];
        EXPECT_NE(reports[2].find("track GPU"), std::string::npos) << reports[2];
    }
}

TEST_F(SessionTest, ProfilingWithoutTimestampQueriesSaysSo) {
    sess.deinit();
    tazu_context_destroy(ctx);
    ctx = nullptr;
    sess = Session{};
    // Has to be set, like the profile mode, before the context is opened again, since the device
    // is made then.
    state().cfg.timestamp_query = false;
    ScopedEnv mode("TAZU_PROFILE", "summary");
    ASSERT_EQ(open(), TAZU_OK);
    sess = session();
    ExecutableProgram p = program({StepCopyTiled{.dst = vec4(0), .src = vec4(4)}});
    StderrCapture err;
    ASSERT_TRUE(sess.execute(p).has_value());
    const std::string text = err.text();
    // A result of 0 from rfind with start position 0 means that the text begins with this line.
    EXPECT_EQ(text.rfind("[tazu-profile] GPU track unavailable: adapter does not support timestamp-query\n", 0), 0u)
        << text;
    EXPECT_NE(text.find("CopyTiled"), std::string::npos) << "the step still has its host event";
}
