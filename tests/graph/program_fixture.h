// A storage manager with one host-memory "GPU" registered as device 0, and
// helpers to make tensors and hand-built step programs for the placement,
// workspace and step-pass tests.
#pragma once
#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

#include "runtime/executable_program.h"
#include "storage/storage_manager.h"
#include "support/failing_allocator.h"
#include "support/host_device_memory.h"

namespace tazu::test {

inline constexpr Placement kCpu{BackendKind::cpu};
inline constexpr Placement kGpu{BackendKind::webgpu};

// Members are public so that case tables can build programs from lambdas.
class ProgramTest : public ::testing::Test {
public:
    ProgramTest() : alloc(pageAllocator()), mgr(alloc), prog(alloc), owned(alloc) {
        entries[0] = {dev.iface(), TilePolicy::gpuDefault(0)};
        mgr.device_registry = {entries, 1};
    }
    ~ProgramTest() override {
        prog.deinit();
        owned.reset();
        mgr.deinit();
        EXPECT_EQ(alloc.liveBlocks(), 0) << "allocator blocks leaked";
        EXPECT_EQ(dev.liveBuffers(), 0u) << "device buffers leaked";
    }

    // A tensor with geometry only, as lowering makes them; owned by default.
    uint32_t meta(std::vector<size_t> shape, std::vector<size_t> tile = {}, DType dt = DType::f32,
                  bool own = true) {
        if (tile.empty()) tile = shape;
        auto id = mgr.createTiledTensorMetadata(dt, shape, tile, {64, 0});
        EXPECT_TRUE(id.has_value());
        if (own) EXPECT_TRUE(owned.push(*id));
        return id.value_or(0);
    }
    // A tensor with host storage, never owned (a weight or an input).
    uint32_t stored(std::vector<size_t> shape, std::vector<size_t> tile = {}, DType dt = DType::f32) {
        if (tile.empty()) tile = shape;
        auto id = mgr.createTiledTensor(dt, shape, tile, {64, 0});
        EXPECT_TRUE(id.has_value());
        return id.value_or(0);
    }
    const TiledTensor& rec(uint32_t id) { return **mgr.getConst(id); }

    static PlacedStep placed(const Step& s) {
        PlacedStep p;
        p.op = s;
        return p;
    }
    void add(const Step& s) { ASSERT_TRUE(prog.steps.push(placed(s))); }
    // A new block of the given steps; returns its index.
    uint32_t block(std::initializer_list<Step> steps) {
        Block b(alloc);
        for (const Step& s : steps) EXPECT_TRUE(b.steps.push(placed(s)));
        EXPECT_TRUE(prog.blocks.push(std::move(b)));
        return uint32_t(prog.blocks.size() - 1);
    }
    void outputs(std::initializer_list<uint32_t> ids) {
        for (uint32_t id : ids) ASSERT_TRUE(prog.outputs.push(id));
    }

    static Step unary(uint32_t out, uint32_t a, UnaryOp op = UnaryOp::relu) {
        return StepUnaryTiled{.out = out, .a = a, .op = op};
    }
    static Step binary(ElemwiseBinaryOp op, uint32_t out, uint32_t a, uint32_t b,
                       ElementwiseBroadcastKind kind = ElementwiseBroadcastKind::identical) {
        StepElemwiseBinaryTiled s{.out = out, .a = a, .b = b, .op = op};
        s.broadcast.kind = kind;
        return s;
    }
    static Step ifStep(uint32_t cond, uint32_t tb, uint32_t eb, uint32_t out, uint32_t t, uint32_t e) {
        const uint32_t o[] = {out}, th[] = {t}, el[] = {e};
        return *StepIf::make(cond, tb, eb, o, th, el);
    }
    static Step loopStep(OptId trip, OptId cond, uint32_t body, std::vector<uint32_t> carried,
                         std::vector<uint32_t> body_out) {
        return *StepLoop::make(8, trip, cond, body, carried, body_out, false);
    }

    static std::vector<StepTag> tags(const Vec<PlacedStep>& list) {
        std::vector<StepTag> out;
        for (const PlacedStep& p : list) out.push_back(p.op.tag);
        return out;
    }

    FailingAllocator alloc;
    HostDeviceMemory dev;
    StorageManager::DeviceEntry entries[1];
    StorageManager mgr;
    ExecutableProgram prog;
    Vec<uint32_t> owned;
};

}  // namespace tazu::test
