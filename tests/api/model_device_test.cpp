// Models whose target is a GPU device, on a host-memory stand-in for device
// memory: device copies of inputs, state slots within the binding limit,
// output mirrors and the placement accounting. Programs are not executed.
#include "model_fixture.h"
#include "support/host_device_memory.h"

using namespace tazu;
using namespace tazu::test;

namespace {

// In bytes, so 1024 f32 values fit. The device memory, its registry entry and the compile target
// all take this one number and so agree on the limit.
constexpr uint64_t kMaxBinding = 4096;

class DeviceModelTest : public ModelTest {
protected:
    // The limit is set before the interface is handed out, and the registry is filled before a
    // test makes its model. The registry is given the entries array itself, which is a member so
    // that it lives as long as the fixture.
    void SetUp() override {
        ModelTest::SetUp();
        dev.setMaxBindingBytes(kMaxBinding);
        entries[0] = StorageManager::DeviceEntry{dev.iface(), TilePolicy::gpuDefault(kMaxBinding)};
        store().device_registry = {entries, 1};
    }
    // Gives null after recording a failure, so callers need their own check. The error is read
    // only when there is no model.
    TazuLoadedModel* makeOnDevice(Net& net) {
        ProbeBackend& probe = newProbe();
        probe.run_programs = false;
        auto m = tryMake(net, {}, &probe, target());
        EXPECT_TRUE(m.has_value()) << (m ? "" : errorName(m.error()));
        return m ? *m : nullptr;
    }
    static Target target() { return Target::init(TilePolicy::gpuDefault(kMaxBinding), deviceRefFor(0)); }
    DeviceRef deviceOf(uint32_t id) { return *store().tensorDevice(id); }
    // n counts floats, 4 bytes each. The bytes are read from wherever the tensor is placed, so
    // this works for device slots too.
    std::vector<float> packed(uint32_t id, size_t n) {
        std::vector<float> out(n);
        EXPECT_TRUE(store().readPackedAtPlacement(id, {reinterpret_cast<uint8_t*>(out.data()), n * 4}));
        return out;
    }

    HostDeviceMemory dev;  // outlives the context, which frees device buffers
    StorageManager::DeviceEntry entries[1];
};

}  // namespace

TEST_F(DeviceModelTest, InputsGetDeviceCopiesExceptIfConditions) {
    Net net(ctx);
    const uint32_t cond = net.input("cond", DType::i32, {1});
    const uint32_t x = net.input("x", DType::f32, {2, 4});
    const uint32_t w = net.param(f32({4, 4}, iota(16)));
    // Both branches use x and w and differ only in the scale, so their results have the same
    // shape. Each region is closed before ifThenElse takes its id.
    ASSERT_TRUE(net.b.beginRegion());
    const uint32_t t_out[] = {*net.b.matmul(x, w, 1.0f, 0.0f)};
    const uint32_t then_r = *net.b.endRegion(t_out);
    ASSERT_TRUE(net.b.beginRegion());
    const uint32_t e_out[] = {*net.b.matmul(x, w, 2.0f, 0.0f)};
    const uint32_t else_r = *net.b.endRegion(e_out);
    net.output("y", *net.b.ifThenElse(cond, then_r, else_r));
    TazuLoadedModel* m = makeOnDevice(net);
    ASSERT_NE(m, nullptr);

    TazuTensor* c = i32({1}, {1});
    const std::vector<float> xs = iota(8, 1.0f);
    ASSERT_EQ(tazu_loaded_model_bind_input(m, "cond", c), TAZU_OK);
    ASSERT_EQ(tazu_loaded_model_bind_input(m, "x", f32({2, 4}, xs)), TAZU_OK);
    ASSERT_EQ(tazu_loaded_model_run(m), TAZU_OK) << lastError(ctx);
    const CacheEntry& e = model(m).cache_entries[0];
    EXPECT_EQ(e.input_slots[0], c->tensor.id);  // read on the host
    // Slots follow the order in which the inputs were declared: 0 is cond, 1 is x. Only the copy
    // of x is owned by the entry; the slot of cond is the caller's own tensor.
    const uint32_t slot = e.input_slots[1];
    ASSERT_EQ(e.owned_input_slots.size(), 1u);
    EXPECT_EQ(e.owned_input_slots[0], slot);
    EXPECT_EQ(deviceOf(slot), deviceRefFor(0));
    // The entry's workspace figure covers the input copy as well as the program's own workspace.
    EXPECT_EQ(e.workspace_bytes, e.program.workspace_bytes + *store().tensorBackingBytes(slot));
    EXPECT_EQ(packed(slot, 8), xs);  // staged by copying

    // A tensor of the same layout keeps the plan and is copied in each run.
    const std::vector<float> xs2 = iota(8, -4.0f);
    TazuTensor* x2 = f32({2, 4}, xs2);
    ASSERT_EQ(tazu_loaded_model_bind_input(m, "x", x2), TAZU_OK);
    ASSERT_EQ(tazu_loaded_model_run(m), TAZU_OK);
    EXPECT_EQ(model(m).cache_build_count, 1u);
    // The recorded source tensor changes while the slot and the build count do not: only the bytes
    // are renewed. The entry is looked up again after the run instead of going through e.
    EXPECT_EQ(model(m).cache_entries[0].direct_input_ids[1], x2->tensor.id);
    EXPECT_EQ(model(m).cache_entries[0].input_slots[1], slot);
    EXPECT_EQ(packed(slot, 8), xs2);
}

TEST_F(DeviceModelTest, QuantizedInputCannotGetADeviceCopy) {
    Net net(ctx);
    const uint32_t a = net.input("a", DType::f32, {2, 32});
    const uint32_t q = net.input("q", DType::q8_0, {32, 4});
    net.output("y", *net.b.matmul(a, q, 1.0f, 0.0f));
    TazuLoadedModel* m = makeOnDevice(net);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(tazu_loaded_model_bind_input(m, "a", f32({2, 32}, iota(64))), TAZU_OK);
    TazuTensor* qt = nullptr;
    const size_t shape[] = {32, 4};
    std::vector<float> vals(128, 0.5f);
    ASSERT_EQ(tazu_tensor_quantize(ctx, TAZU_DTYPE_Q8_0, 2, shape, 0, vals.data(), vals.size(), &qt), TAZU_OK);
    keep(qt);
    ASSERT_EQ(tazu_loaded_model_bind_input(m, "q", qt), TAZU_OK);
    // Binding accepts the quantized tensor; the error appears only when the run has to place it on
    // the device. No cache entry is left behind by the failed run.
    EXPECT_EQ(tazu_loaded_model_run(m), TAZU_INVALID_ARGUMENT);
    EXPECT_EQ(lastError(ctx), "loaded_model_run: InvalidArgument");
    EXPECT_TRUE(model(m).cache_entries.empty());
}

TEST_F(DeviceModelTest, StateSlotsStayOnTheHostBeyondTheBindingLimit) {
    Net net(ctx);
    const uint32_t s = net.input("s", DType::f32, {1, 8});
    // Makes the second dimension symbolic, so that slots of other lengths than the declared 8 can
    // be asked for.
    net.symbol(s, 1, "n");
    net.output("s_next", *net.b.reshape(s, std::vector<uint64_t>{1, 8}));
    net.alias(0, 0);
    TazuLoadedModel* m = makeOnDevice(net);
    ASSERT_NE(m, nullptr);
    struct Case {
        // The limit is inclusive: 1024 floats take exactly 4096 bytes and stay on the device,
        // while 1025 take 4100 and go to the host.
        size_t n;
        bool on_device;
    } cases[] = {{kMaxBinding / 4, true}, {kMaxBinding / 4 + 1, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.n);
        const size_t shape[] = {1, c.n};
        // Asks for the slot directly, with no run. Both cases share one model, so the larger
        // request comes after a device slot was already given.
        const uint32_t slot = *model(m).ensureAliasedStateSlot(0, shape);
        EXPECT_EQ(deviceOf(slot) != kHostDevice, c.on_device);
    }
}

TEST_F(DeviceModelTest, OutputMirrorsFollowTheOutputShape) {
    Net net(ctx);
    const uint32_t x = net.input("x", DType::f32, {2, 4});
    net.symbol(x, 0, "n");
    net.output("y", *net.b.matmul(x, net.param(f32({4, 4}, iota(16))), 1.0f, 0.0f));
    TazuLoadedModel* m = makeOnDevice(net);
    ASSERT_EQ(tazu_loaded_model_bind_input(m, "x", f32({2, 4}, iota(8))), TAZU_OK);
    ASSERT_EQ(tazu_loaded_model_run(m), TAZU_OK) << lastError(ctx);
    TazuTensor* a = output(m, "y");
    TazuTensor* b = output(m, "y");
    // Asking twice for an output of unchanged shape gives the same host tensor, not a second
    // mirror.
    EXPECT_EQ(a->tensor.id, b->tensor.id);
    EXPECT_EQ(deviceOf(a->tensor.id), kHostDevice);
    // Only the size is checked, 2 * 4 here and 3 * 4 below, because no product was computed.
    EXPECT_EQ(readF32(a).size(), 8u);

    ASSERT_EQ(tazu_loaded_model_bind_input(m, "x", f32({3, 4}, iota(12))), TAZU_OK);
    ASSERT_EQ(tazu_loaded_model_run(m), TAZU_OK);
    TazuTensor* c = output(m, "y");
    // Going from 2 to 3 rows replaces the mirror. The old one loses its backing, so the handle a
    // can still be passed in but reading through it is refused.
    EXPECT_NE(c->tensor.id, a->tensor.id);
    EXPECT_EQ(readF32(c).size(), 12u);
    EXPECT_EQ(*store().tensorBackingBytes(a->tensor.id), 0u);
    std::vector<float> buf(8);
    EXPECT_EQ(tazu_tensor_read(a, TAZU_DTYPE_F32, buf.data(), buf.size()), TAZU_INVALID_ARGUMENT);
}

TEST_F(DeviceModelTest, AccountingLinesOfADevicePlan) {
    Net net(ctx);
    const uint32_t x = net.input("x", DType::f32, {2, 4});
    net.output("y", *net.b.matmul(x, net.param(f32({4, 4}, iota(16))), 1.0f, 0.0f));
    TazuLoadedModel* m = makeOnDevice(net);
    ASSERT_EQ(tazu_loaded_model_bind_input(m, "x", f32({2, 4}, iota(8))), TAZU_OK);
    ScopedEnv env("TAZU_TRACE_MEMORY", "1");
    // Tracing and capture begin after the bind and just before the run, so the three lines counted
    // below come from the run alone.
    StderrCapture cap;
    ASSERT_EQ(tazu_loaded_model_run(m), TAZU_OK) << lastError(ctx);
    const auto lines = cap.lines("[tazu][storage] ");
    ASSERT_EQ(lines.size(), 3u);
    // rfind with position 0 matches only at the start of the line, which makes it a prefix test.
    EXPECT_EQ(lines[0].rfind("[tazu][storage] leased cpu_backing=", 0), 0u);
    EXPECT_EQ(lines[1].rfind("[tazu][storage] placed cpu_backing=", 0), 0u);
    EXPECT_EQ(lines[1].find(" gpu_backing=0"), std::string::npos);  // the slot and workspace moved there
    const CacheEntry& e = model(m).cache_entries[0];
    // The spaces on both sides make the whole number match; without the last one, 128 would also
    // be found in 1280. x is the only input, so its copy accounts for all the slot bytes.
    const std::string slots = " slots=" + std::to_string(*store().tensorBackingBytes(e.owned_input_slots[0])) + " ";
    EXPECT_EQ(lines[2].rfind("[tazu][storage] breakdown init=", 0), 0u);
    EXPECT_NE(lines[2].find(slots), std::string::npos) << lines[2];
}
