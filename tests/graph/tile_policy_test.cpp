#include <gtest/gtest.h>

#include <vector>

#include "graph/opt/step_fusion.h"
#include "graph/tile_policy.h"
#include "graph/tile_regroup.h"
#include "graph/tiling_defaults.h"
#include "storage/tiled_tensor.h"

namespace tazu {
namespace {

using Sizes = std::vector<uint64_t>;

constexpr TilePolicy kCpu = TilePolicy::cpuDefault();
constexpr TilePolicy kGpu = TilePolicy::gpuDefault(134217728);

TilePolicy with(TilePolicy p, void (*edit)(TilePolicy&)) {
    edit(p);
    return p;
}

TEST(TilePolicyDefaults, FieldsInOrder) {
    const TilePolicy c = TilePolicy::cpuDefault();
    EXPECT_EQ(c.base_square_2d, 64u);
    EXPECT_EQ(c.matmul_quant_tile_cap, 4096u);
    EXPECT_EQ(c.base_1d, 256u);
    EXPECT_EQ(c.max_binding_bytes, 0u);
    EXPECT_EQ(c.small_tensor_threshold, 131072u);
    EXPECT_EQ(c.retile_last2d_change_max_elems, 33554432u);
    EXPECT_EQ(c.target_kind, BackendKind::cpu);
    const TilePolicy g = TilePolicy::gpuDefault(1234);
    EXPECT_EQ(g.base_square_2d, 4096u);
    EXPECT_EQ(g.matmul_quant_tile_cap, 16384u);
    EXPECT_EQ(g.base_1d, 16777216u);
    EXPECT_EQ(g.max_binding_bytes, 1234u);
    EXPECT_EQ(g.softmax_row_cap, 256u);
    EXPECT_EQ(g.target_kind, BackendKind::webgpu);
}

TEST(Target, PassSets) {
    const Target cpu = Target::init(kCpu, kHostDevice);
    EXPECT_EQ(cpu.passes.bits, 0x31);
    EXPECT_TRUE(cpu.runs(Pass::pointwise_conv));
    EXPECT_TRUE(cpu.runs(Pass::alias_views));
    EXPECT_TRUE(cpu.runs(Pass::sibling_products));
    EXPECT_FALSE(cpu.runs(Pass::horizontal_matmul));
    EXPECT_FALSE(cpu.runs(Pass::add_norm));
    EXPECT_FALSE(cpu.runs(Pass::gate));

    const Target gpu = Target::init(kGpu, deviceRefFor(0));
    EXPECT_EQ(gpu.passes.bits, 0x1F);
    EXPECT_FALSE(gpu.runs(Pass::sibling_products));
    EXPECT_EQ(gpu.device, deviceRefFor(0));
    // An explicit set replaces the defaults and keeps everything else.
    const Target only_gate = gpu.withPasses(PassSet{}.with(Pass::gate));
    EXPECT_EQ(only_gate.passes.bits, 0x08);
    EXPECT_TRUE(only_gate.runs(Pass::gate));
    EXPECT_FALSE(only_gate.runs(Pass::alias_views));
    EXPECT_EQ(only_gate.tiles.base_square_2d, kGpu.base_square_2d);
    EXPECT_EQ(only_gate.device, gpu.device);
    // Every kind but cpu gets the first five passes (the sixth moves
    // products together for the CPU's grouped jobs).
    EXPECT_EQ(PassSet::defaults(BackendKind::vulkan).bits, 0x1F);
}

struct MatMulCase {
    const char* name;
    TilePolicy p;
    uint64_t m, n, k;
    DType b;
    MatMulTiles want;
};

TEST(ChooseMatMulTiles, Table) {
    const TilePolicy big_cpu = with(kCpu, [](TilePolicy& p) { p.base_square_2d = 512; });
    const TilePolicy gpu_half = TilePolicy::gpuDefault(67108864);
    const TilePolicy gpu_nolimit = TilePolicy::gpuDefault(0);
    const std::vector<MatMulCase> cases = {
        {"cpu few rows", kCpu, 1, 4096, 4096, DType::f32, {1, 256, 256}},
        {"cpu few rows, n not multiple of 16", kCpu, 1, 100, 64, DType::f32, {1, 96, 64}},
        {"cpu few columns", kCpu, 4096, 3, 64, DType::f32, {256, 3, 64}},
        {"cpu few columns, m 100", kCpu, 100, 4, 8, DType::f32, {96, 4, 8}},
        {"cpu square, f16 B", kCpu, 1000, 1000, 1000, DType::f16, {64, 64, 512}},
        {"cpu q8_0 B, short k", kCpu, 64, 64, 40, DType::q8_0, {64, 64, 32}},
        {"cpu q4_0 B, k 1000", kCpu, 64, 64, 1000, DType::q4_0, {64, 64, 256}},
        {"cpu q8_0 B, k 100", kCpu, 64, 64, 100, DType::q8_0, {64, 64, 96}},
        {"cpu small both", kCpu, 3, 3, 3, DType::f32, {3, 3, 3}},
        {"cpu zero extents give 1", kCpu, 0, 0, 0, DType::f32, {1, 1, 1}},
        {"cpu big base f32", big_cpu, 1024, 1024, 64, DType::f32, {128, 128, 64}},
        {"cpu big base f16", big_cpu, 1024, 1024, 64, DType::f16, {256, 256, 64}},
        {"cpu big base, n 300", big_cpu, 1024, 300, 64, DType::f32, {300, 300, 64}},
        {"gpu f32", kGpu, 10000, 5000, 9000, DType::f32, {4096, 4096, 4096}},
        {"gpu q8_0 fits", kGpu, 8, 20000, 4096, DType::q8_0, {8, 16384, 4096}},
        {"gpu q8_0 halves once", gpu_half, 8, 20000, 4096, DType::q8_0, {8, 8192, 4096}},
        {"gpu no binding limit", gpu_nolimit, 8, 20000, 100000, DType::q4_0, {8, 16384, 16384}},
        {"gpu q4_0 short k", kGpu, 8, 8, 20, DType::q4_0, {8, 8, 32}},
    };
    for (const MatMulCase& c : cases) {
        SCOPED_TRACE(c.name);
        const MatMulTiles t = chooseMatMulTiles(c.p, c.m, c.n, c.k, c.b);
        EXPECT_EQ(t.tm, c.want.tm);
        EXPECT_EQ(t.tn, c.want.tn);
        EXPECT_EQ(t.tk, c.want.tk);
    }
}

TEST(ChooseQuantTileCap, HalvesToFitAndBottomsOut) {
    // Column bytes 34 × 128 = 4,352.
    EXPECT_EQ(chooseQuantTileCap(TilePolicy::gpuDefault(134217728), 4096, DType::q8_0), 16384u);
    EXPECT_EQ(chooseQuantTileCap(TilePolicy::gpuDefault(67108864), 4096, DType::q8_0), 8192u);
    EXPECT_EQ(chooseQuantTileCap(TilePolicy::gpuDefault(0), 4096, DType::q8_0), 16384u);
    // q4_0 columns are 18 bytes per block: 18 × 128 × 16,384 = 37,748,736 fits.
    EXPECT_EQ(chooseQuantTileCap(TilePolicy::gpuDefault(37748736), 4096, DType::q4_0), 16384u);
    EXPECT_EQ(chooseQuantTileCap(TilePolicy::gpuDefault(37748735), 4096, DType::q4_0), 8192u);
    // A binding too small for even a few columns ends at 1, not 0.
    EXPECT_EQ(chooseQuantTileCap(TilePolicy::gpuDefault(100), 4096, DType::q8_0), 1u);
    // k below one block counts as one block.
    EXPECT_EQ(chooseQuantTileCap(TilePolicy::gpuDefault(34 * 5), 8, DType::q8_0), 4u);
    // A zero cap starts at 1; a cap below 2 with a limit is 1.
    TilePolicy z = TilePolicy::gpuDefault(1000);
    z.matmul_quant_tile_cap = 0;
    EXPECT_EQ(chooseQuantTileCap(z, 4096, DType::q8_0), 1u);
    z.max_binding_bytes = 0;
    EXPECT_EQ(chooseQuantTileCap(z, 4096, DType::q8_0), 1u);
}

TEST(ChooseTileShapes, OneAndTwoDimensional) {
    EXPECT_EQ(chooseTileShape1D(kCpu, 0), 1u);
    EXPECT_EQ(chooseTileShape1D(kCpu, 100), 100u);
    EXPECT_EQ(chooseTileShape1D(kCpu, 1000), 256u);

    struct Sq {
        TilePolicy p;
        uint64_t m, n;
        RowTiles want;
    };
    const std::vector<Sq> cases = {
        {kCpu, 1, 1, {1, 1}},       {kCpu, 0, 0, {1, 1}},       {kCpu, 1, 1000, {1, 256}},
        {kCpu, 1000, 1, {256, 1}},  {kCpu, 1000, 30, {30, 30}}, {kCpu, 1000, 1000, {64, 64}},
        {kGpu, 100000, 30, {4096, 30}}, {kGpu, 1, 5, {1, 5}},
    };
    for (const Sq& c : cases) {
        SCOPED_TRACE(testing::Message() << c.m << "x" << c.n);
        const RowTiles t = chooseTileShape2DSquare(c.p, c.m, c.n);
        EXPECT_EQ(t.tm, c.want.tm);
        EXPECT_EQ(t.tn, c.want.tn);
    }
    EXPECT_EQ(matMulMHint(kCpu), 64u);
    EXPECT_EQ(matMulMHint(kGpu), 4096u);
    EXPECT_EQ(matMulMHint(with(kCpu, [](TilePolicy& p) { p.base_square_2d = 0; })), 1u);
}

TEST(ChooseConvTiles, ChannelAndSpatial) {
    struct C1 {
        uint64_t l, c;
        Conv1DTiles want;
    };
    for (const C1& c : std::vector<C1>{{1000, 100, {1000, 100}},
                                       {100000, 100, {512, 64}},
                                       {100000, 40, {512, 32}},
                                       {100000, 8, {512, 8}},
                                       {100000, 0, {100000, 1}}}) {
        SCOPED_TRACE(testing::Message() << c.l << "x" << c.c);
        const Conv1DTiles t = chooseConv1DTiles(kCpu, c.l, c.c);
        EXPECT_EQ(t.tl, c.want.tl);
        EXPECT_EQ(t.tc, c.want.tc);
    }
    // l × c_out overflowing counts as large.
    const Conv1DTiles huge = chooseConv1DTiles(kCpu, UINT64_MAX, 4);
    EXPECT_EQ(huge.tl, 512u);
    EXPECT_EQ(huge.tc, 4u);

    // No small-tensor shortcut in 2-D.
    const Conv2DTiles a = chooseConv2DTiles(kCpu, 10, 200, 24);
    EXPECT_EQ(a.th, 10u);
    EXPECT_EQ(a.tw, 10u);
    EXPECT_EQ(a.tc, 16u);
    const Conv2DTiles b = chooseConv2DTiles(kCpu, 300, 300, 300);
    EXPECT_EQ(b.th, 64u);
    EXPECT_EQ(b.tw, 64u);
    EXPECT_EQ(b.tc, 64u);
}

TEST(ChooseRowTiles, NormAndSoftmaxCaps) {
    const TilePolicy low_rows = with(kCpu, [](TilePolicy& p) { p.softmax_row_cap = 7; });
    for (auto fn : {chooseNormTiles, chooseSoftmaxTiles}) {
        RowTiles t = fn(kCpu, 1000, 1000);
        EXPECT_EQ(t.tm, 256u);
        EXPECT_EQ(t.tn, 64u);
        t = fn(low_rows, 1000, 10);
        EXPECT_EQ(t.tm, 7u);
        EXPECT_EQ(t.tn, 10u);
        t = fn(kCpu, 0, 0);
        EXPECT_EQ(t.tm, 1u);
        EXPECT_EQ(t.tn, 1u);
    }
}

struct FillCase {
    const char* name;
    TilePolicy p;
    DType dt;
    Sizes shape;
    Sizes want;
};

TEST(FillDefaultTileShape, Table) {
    const TilePolicy small_gpu = TilePolicy::gpuDefault(4000);  // budget 3,000 bytes
    const std::vector<FillCase> cases = {
        {"small stays whole", kCpu, DType::f32, {3, 100, 100}, {3, 100, 100}},
        {"quantized never whole", kCpu, DType::q8_0, {64, 1024}, {64, 64}},
        {"quantized rank 1", kCpu, DType::q4_0, {1024}, {256}},
        {"cpu rank 1 large", kCpu, DType::f32, {200000}, {256}},
        {"cpu leading axes 1", kCpu, DType::f32, {4, 300, 700}, {1, 64, 64}},
        {"cpu row vector", kCpu, DType::f32, {1, 200000}, {1, 256}},
        {"gpu leading full", TilePolicy::gpuDefault(0), DType::f32, {4, 300, 700}, {4, 300, 700}},
        // 4 × 300 × 700 f16 elements do not fit 3,000 bytes: axis 0 halves to
        // 1 first, then axis 1 until 2 × 2 × 700 bytes fit.
        {"gpu shrinks first axis first", small_gpu, DType::f16, {4, 300, 700}, {1, 2, 700}},
        {"gpu rank 1 shrink halves up", small_gpu, DType::f32, {1000000}, {489}},
        {"gpu rank 1 shrink, 1-byte type", small_gpu, DType::i8, {1000000}, {1954}},
        {"gpu quantized skips shrink", small_gpu, DType::q8_0, {1024, 64}, {1024, 64}},
    };
    for (const FillCase& c : cases) {
        SCOPED_TRACE(c.name);
        Sizes tile(c.shape.size(), 0);
        ASSERT_TRUE(fillDefaultTileShape(c.p, c.dt, c.shape, tile).has_value());
        EXPECT_EQ(tile, c.want);
    }
}

TEST(FillDefaultTileShape, RankAndLengthChecks) {
    Sizes tile(9, 0);
    EXPECT_EQ(fillDefaultTileShape(kCpu, DType::f32, Sizes{}, std::span<uint64_t>()).error(), Error::InvalidArgument);
    EXPECT_EQ(fillDefaultTileShape(kCpu, DType::f32, Sizes(9, 2), tile).error(), Error::InvalidArgument);
    Sizes two(2);
    EXPECT_EQ(fillDefaultTileShape(kCpu, DType::f32, Sizes{4, 4, 4}, two).error(), Error::InvalidArgument);
}

TEST(TileShapeFillers, SmallOneTileAndGpuSingle) {
    // A shape whose element count overflows is large, not small.
    Sizes tile(2);
    ASSERT_TRUE(fillTileShapeDefault(kCpu, DType::f32, Sizes{1ull << 33, 1ull << 33}, tile).has_value());
    EXPECT_EQ(tile, (Sizes{64, 64}));
    // The default filler keeps small quantized tensors whole as well.
    ASSERT_TRUE(fillTileShapeDefault(kCpu, DType::q8_0, Sizes{64, 1024}, tile).has_value());
    EXPECT_EQ(tile, (Sizes{64, 1024}));
    ASSERT_TRUE(fillTileShapeDefault(kCpu, DType::f32, Sizes{1000, 1000}, tile).has_value());
    EXPECT_EQ(tile, (Sizes{64, 64}));

    Sizes big_tile(3);
    const Sizes billion = {1000, 1000, 1000};
    ASSERT_TRUE(fillTileShapeSingleOnGpu(kGpu, DType::f32, billion, big_tile).has_value());
    EXPECT_EQ(big_tile, billion);
    ASSERT_TRUE(fillTileShapeSingleOnGpu(kCpu, DType::f32, billion, big_tile).has_value());
    EXPECT_EQ(big_tile, (Sizes{1, 64, 64}));

    for (auto fn : {fillTileShapeDefault, fillTileShapeSingleOnGpu}) {
        EXPECT_EQ(fn(kGpu, DType::f32, Sizes{}, std::span<uint64_t>()).error(), Error::InvalidArgument);
        EXPECT_EQ(fn(kGpu, DType::f32, Sizes{4, 4}, big_tile).error(), Error::InvalidArgument);
    }
}

// The predicate must agree with the layout the storage gives the tiling:
// row-major chunks, each starting exactly where the one before ends.
TEST(TilesPackRowMajor, AgreesWithTheStoredLayout) {
    struct Case {
        DType dtype;
        Sizes shape, tile;
        bool want;
    };
    const std::vector<Case> cases = {
        {DType::f32, {1, 1, 2048}, {1, 1, 2048}, true},  // one tile
        {DType::f32, {1, 1, 2048}, {1, 1, 64}, true},    // 256-byte chunks of one row
        {DType::f16, {1, 1, 2048}, {1, 1, 64}, true},    // 128-byte chunks
        {DType::f16, {1, 1, 2048}, {1, 1, 16}, false},   // 32-byte chunks are padded apart
        {DType::f32, {1, 100}, {1, 64}, true},           // the short edge tile is the last one
        {DType::f32, {2, 100}, {1, 64}, false},          // a short edge tile ends the first row
        {DType::f32, {2, 128}, {1, 64}, true},
        {DType::f32, {4, 8}, {2, 8}, true},              // whole rows, two per tile
        {DType::f32, {4, 8}, {1, 8}, false},             // 32-byte rows
        {DType::f32, {8, 16}, {8, 4}, false},            // columns split under several rows
        {DType::f32, {2, 3, 16}, {1, 1, 16}, true},
        {DType::f32, {2, 3, 16}, {2, 1, 16}, false},
        {DType::i32, {1, 1, 32000}, {1, 1, 64}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << dtypeName(c.dtype) << " shape " << c.shape.back() << " tile "
                                        << c.tile.back() << " rank " << c.shape.size());
        EXPECT_EQ(tilesPackRowMajor(kCpu, c.dtype, c.shape, c.tile), c.want);
        const std::vector<size_t> shape(c.shape.begin(), c.shape.end()), tile(c.tile.begin(), c.tile.end());
        TiledTensor t;
        ASSERT_TRUE(t.init(pageAllocator(), c.dtype, shape, tile, {size_t(kCpu.tile_alignment), 0, false}));
        bool packed = true;
        size_t end = 0;
        for (size_t i = 0; i < t.tile_offsets.size(); ++i) {
            packed = packed && t.tile_offsets[i] == end;
            end = t.tile_offsets[i] + t.tile_lens[i];
        }
        EXPECT_EQ(packed && opt::rowMajorChunked(t), c.want);
    }
    // Quantized blocks and mismatched ranks never count as packed.
    EXPECT_FALSE(tilesPackRowMajor(kCpu, DType::q8_0, Sizes{1, 64}, Sizes{1, 64}));
    EXPECT_FALSE(tilesPackRowMajor(kCpu, DType::f32, Sizes{1, 64}, Sizes{64}));
}

// The tiling of a reshape that holds the source tiles one for one, or none.
TEST(RegroupTile, Table) {
    using V = std::vector<uint64_t>;
    struct Case {
        V src, src_tile, dst, want;  // want empty: no such tiling
    } cases[] = {
        {{4096, 384}, {64, 64}, {32, 128, 12, 32}, {1, 64, 2, 32}},  // rows to (sequence, token), columns to heads
        {{32, 128, 12, 32}, {1, 64, 2, 32}, {4096, 384}, {64, 64}},  // and back
        {{32, 128, 384}, {1, 64, 64}, {4096, 384}, {64, 64}},
        {{4, 8}, {4, 8}, {32}, {32}},                                 // one tile
        {{4, 8}, {1, 8}, {2, 16}, {1, 8}},                           // whole rows, half a destination row
        {{6, 10}, {3, 10}, {60}, {30}},
        {{2, 1, 6}, {1, 1, 3}, {2, 6, 1}, {1, 3, 1}},                // axes of one
        {{4, 8}, {4, 4}, {8, 4}, {}},                                // a square is no run
        {{4096, 384}, {64, 256}, {32, 128, 12, 32}, {1, 64, 8, 32}},  // columns 256 + 128: edge tiles of 4 heads
        {{32, 128, 12, 32}, {1, 64, 8, 32}, {4096, 384}, {64, 256}},
        {{3, 10}, {3, 4}, {3, 2, 5}, {}},                            // edges of 2 against a destination row of 5
        {{2, 10}, {1, 4}, {20}, {}},                                 // edges inside each row, none in one long row
        {{2, 10}, {1, 4}, {2, 10, 1}, {1, 4, 1}},
        {{20}, {8}, {2, 10}, {}},                                    // one edge at the end, or one per row
        {{4, 8}, {1, 3}, {32}, {}},                                  // a tile that does not divide its axis
        {{12, 32}, {1, 32}, {8, 48}, {}},                            // a run the destination cannot cut
        {{4, 6}, {2, 6}, {3, 8}, {}},
        {{4, 0}, {4, 1}, {0}, {}},                                   // empty
    };
    for (const Case& c : cases) {
        V got(c.dst.size(), 0);
        const bool found = regroupTile(c.src, c.src_tile, c.dst, got);
        EXPECT_EQ(found, !c.want.empty())
            << ::testing::PrintToString(c.src) << " -> " << ::testing::PrintToString(c.dst);
        if (found && !c.want.empty()) EXPECT_EQ(got, c.want);
    }
}

}  // namespace
}  // namespace tazu
