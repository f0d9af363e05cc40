// Frames, the pipeline cache, the scratch buffer and the tile-shape helpers,
// on the stand-in.
#include "backend/gpu/context.h"
#include "backend/gpu/frame.h"
#include "standin_fixture.h"

using namespace tazu;
using namespace tazu::test;

namespace {

constexpr char kWgsl[] = "@compute @workgroup_size(1) fn a() {} @compute @workgroup_size(1) fn b() {}";
// The length leaves out the literal's terminating NUL, so only WGSL text is passed as source.
const KernelDesc kKernel{"k", {kWgsl, sizeof kWgsl - 1}};

class FrameTest : public StandinTest {
protected:
    void SetUp() override {
        StandinTest::SetUp();
        ASSERT_EQ(open(), TAZU_OK);
        state().log.clear();
    }
    Gpu& gpu() { return device().gpu; }
};

}  // namespace

// Three lookups for two entries give two pipelines from one shader module: the module is shared by
// kernel name, the pipeline by name and entry together.
TEST_F(FrameTest, PipelinesAreBuiltOncePerEntryAndModulesOncePerName) {
    Pipelines& p = backend().pipes;
    const Built a1 = *p.get(kKernel, "a");
    const Built a2 = *p.get(kKernel, "a");
    ASSERT_TRUE(p.get(kKernel, "b").has_value());
    EXPECT_EQ(a1.pipeline, a2.pipeline);
    EXPECT_EQ(state().count("wgpuDeviceCreateShaderModule"), 1u);
    EXPECT_EQ(state().count("wgpuDeviceCreateComputePipeline"), 2u);
    const std::string long_entry(120, 'e');  // "k", NUL and 120 bytes: 122 fit
    const std::string too_long(127, 'e');    // 129 bytes do not
    EXPECT_TRUE(p.get(kKernel, long_entry.c_str()).has_value());
    EXPECT_EQ(p.get(kKernel, too_long.c_str()).error(), Error::ExecutionFailed);
}

TEST_F(FrameTest, DispatchBindingsRoundUpAndShareOnePass) {
    Frame f = *Frame::init(*ctx->allocator, gpu());
    const Built b = *backend().pipes.get(kKernel, "a");
    const DeviceHandle h = *backend().devmem.alloc(6);
    const BufRef bufs[1] = {backend().devmem.refFor(h)};
    const uint64_t sizes[1] = {6};
    const uint8_t uniform[20] = {};
    const uint32_t groups[3] = {2, 1, 1};
    ASSERT_TRUE(f.recordCompute(b, bufs, sizes, uniform, groups).has_value());
    ASSERT_TRUE(f.recordCompute(b, bufs, sizes, uniform, groups).has_value());
    EXPECT_EQ(state().count("wgpuDeviceCreateBindGroup 0:8,1:32"), 2u) << "storage 6 -> 8, uniform 20 -> 32";
    EXPECT_EQ(state().count("wgpuCommandEncoderBeginComputePass"), 1u);
    // Refused before any call: no buffers, nine buffers, an empty or oversized uniform.
    const BufRef nine[9] = {bufs[0], bufs[0], bufs[0], bufs[0], bufs[0], bufs[0], bufs[0], bufs[0], bufs[0]};
    const uint64_t nine_sizes[9] = {};
    const uint8_t big[241] = {};
    EXPECT_EQ(f.recordCompute(b, {}, {}, uniform, groups).error(), Error::ExecutionFailed);
    EXPECT_EQ(f.recordCompute(b, nine, nine_sizes, uniform, groups).error(), Error::ExecutionFailed);
    EXPECT_EQ(f.recordCompute(b, bufs, sizes, {}, groups).error(), Error::ExecutionFailed);
    EXPECT_EQ(f.recordCompute(b, bufs, sizes, big, groups).error(), Error::ExecutionFailed);
    EXPECT_EQ(f.records, 2u);
    ASSERT_TRUE(f.submit().has_value());
    EXPECT_EQ(state().submits, 1u);
}

TEST_F(FrameTest, ChunkFlushSubmitsOnlyRecordedWork) {
    Frame f = *Frame::init(*ctx->allocator, gpu());
    // With nothing recorded, a flush succeeds but makes no submission.
    ASSERT_TRUE(f.flushInPlace().has_value());
    EXPECT_EQ(state().submits, 0u);
    EXPECT_EQ(f.submits, 0u);
    const DeviceHandle a = *backend().devmem.alloc(8), b = *backend().devmem.alloc(8);
    WgpuDeviceMemory& m = backend().devmem;
    ASSERT_TRUE(f.recordCopy(m.bufFor(a), 8, 0, m.bufFor(b), 8, 0, 8).has_value());
    EXPECT_EQ(f.recordCopy(m.bufFor(a), 8, 0, m.bufFor(b), 8, 4, 8).error(), Error::InvalidArgument);
    // Offset 2 plus 4 bytes fits in 8, so it is the alignment to 4 that refuses this copy.
    EXPECT_EQ(f.recordCopy(m.bufFor(a), 8, 2, m.bufFor(b), 8, 0, 4).error(), Error::InvalidArgument);
    ASSERT_TRUE(f.flushInPlace().has_value());
    EXPECT_EQ(state().submits, 1u);
    EXPECT_EQ(f.submits, 1u);
    // The flush empties the count of recorded work but leaves the frame open, so it can still be
    // submitted below.
    EXPECT_EQ(f.records, 0u);
    ASSERT_TRUE(f.submit().has_value());
}

TEST_F(FrameTest, ScratchGrowsInWholeMebibytes) {
    ScratchPool& s = backend().scratch;
    const BufRef one = *s.ensure(gpu(), 1);
    EXPECT_EQ(s.cap, 1u << 20);
    EXPECT_EQ(s.ensure(gpu(), 1u << 20)->gen, one.gen) << "fits: the same buffer";
    const BufRef two = *s.ensure(gpu(), (1u << 20) + 1);
    EXPECT_EQ(s.cap, 2u << 20);
    EXPECT_NE(two.gen, one.gen);
}

TEST(TileShapes, RowViewsAndPackedCounts) {
    // Strides are in bytes and RowView counts 4-byte elements, so a stride of 32 becomes a row
    // stride of 8. Leading axes fold into rows only when contiguous: strides 48, 16, 4 give 6
    // rows, while 64 in place of 48 gives no view.
    struct Case {
        const char* name;
        std::vector<size_t> shape;
        std::vector<int64_t> strides;
        std::optional<RowView> rows;
        std::optional<uint32_t> packed;
        // Stricter than packed: the size-1 axis with stride 100 still counts as 4 packed elements
        // there, but is refused here.
        std::optional<size_t> packed_sized;
    } cases[] = {
        {"three axes collapse", {2, 3, 4}, {48, 16, 4}, RowView{6, 4, 4}, 24, 24},
        {"gap between leading axes", {2, 3, 4}, {64, 16, 4}, std::nullopt, std::nullopt, std::nullopt},
        {"row stride longer than a row", {3, 4}, {32, 4}, RowView{3, 4, 8}, std::nullopt, std::nullopt},
        {"size-1 axis with another stride", {1, 4}, {100, 4}, RowView{1, 4, 25}, 4, std::nullopt},
        {"one axis", {5}, {4}, RowView{1, 5, 0}, 5, 5},
        {"last axis not contiguous", {2, 3}, {24, 8}, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t r = c.shape.size();
        const auto rv = rowView(c.shape, c.strides, r);
        ASSERT_EQ(rv.has_value(), c.rows.has_value());
        if (rv) EXPECT_EQ((std::vector<uint32_t>{rv->rows, rv->cols, rv->row_stride}),
                          (std::vector<uint32_t>{c.rows->rows, c.rows->cols, c.rows->row_stride}));
        EXPECT_EQ(packedElems(c.shape, c.strides, r), c.packed);
        EXPECT_EQ(packedElemsSized(c.shape, c.strides, r, 4), c.packed_sized);
    }
    // One group covers 64 elements, rounded up, with at least 1 group and at most 32768: 10000000
    // / 64 is 156250, which is capped.
    EXPECT_EQ(groups1D(0), 1u);
    EXPECT_EQ(groups1D(64), 1u);
    EXPECT_EQ(groups1D(65), 2u);
    EXPECT_EQ(groups1D(10000000), 32768u);
}
