// Cached and relative-position attention on a real device against the CPU
// backend on the same steps: prefill and decode, grouped heads, windows,
// soft caps, half caches, caches split along time and rolling caches, the
// split-key merge, rows that see no key, and the refusals.
#include <limits>

#include "backend/gpu/exec/attention_kernels.h"
#include "cpu_reference.h"
#include "storage/manager/sequence_cache.h"

using namespace tazu;
using namespace tazu::test;

namespace {

constexpr uint32_t kAll = AttentionWindow::unbounded;
constexpr AttentionWindow kCausal{kAll, 0, 0};

TensorSpec ints(Shape s, Shape tile, const std::vector<int32_t>& v) { return {DType::i32, s, tile, bytesOf(v)}; }

struct CachedCase {
    const char* name;
    size_t b = 1, l = 1, hq = 1, hkv = 1, dk = 8, dv = 8, t_cap = 8;
    Shape out_tile = {};   // (batch, length, heads) of the q and out tiles; empty: one tile
    size_t kv_tile_t = 0;  // K and V tiles along time; 0: one tile
    DType q_dt = DType::f32, kv_dt = DType::f32;
    AttentionWindow window = AttentionWindow::full();
    float scale = 0.4f, cap = 0.0f;
    std::vector<int32_t> positions = {}, lengths = {};  // empty: absent
    CachePolicy policy = CachePolicy::none;             // of both caches
    Error err = {};
};

}  // namespace

class AttentionSteps : public CpuReferenceTest {
protected:
    void SetUp() override {
        CpuReferenceTest::SetUp();
        if (ctx) ASSERT_TRUE(ctx->ctx.store.configureCache({SIZE_MAX, 0}).has_value());
    }

    void setPolicy(uint32_t id, CachePolicy kind, size_t cap) {
        if (kind == CachePolicy::none) return;
        const SequenceCachePolicy p = kind == CachePolicy::rolling ? SequenceCachePolicy::makeRolling({cap})
                                                                   : SequenceCachePolicy::makeGrowable({cap, 2, 1, 0});
        EXPECT_TRUE(ctx->ctx.store.registerSequenceCachePolicy(id, p).has_value());
    }

    // The step over the case's operands on both backends, which must agree
    // (or, with `gpu_only`, on the device alone); the value cache takes
    // `v_policy` where given, else the case's policy.
    Outcome cached(const CachedCase& c, bool gpu_only = false, std::optional<CachePolicy> v_policy = std::nullopt) {
        const Shape t3 = c.out_tile.empty() ? Shape{c.b, c.l, c.hq} : c.out_tile;
        const size_t kt = c.kv_tile_t ? c.kv_tile_t : c.t_cap;
        std::vector<TensorSpec> ins = {
            noiseTensor(c.q_dt, {c.b, c.l, c.hq, c.dk}, {t3[0], t3[1], t3[2], c.dk}, 1, 2.0f),
            noiseTensor(c.kv_dt, {c.b, c.t_cap, c.hkv, c.dk}, {c.b, kt, c.hkv, c.dk}, 2, 2.0f),
            noiseTensor(c.kv_dt, {c.b, c.t_cap, c.hkv, c.dv}, {c.b, kt, c.hkv, c.dv}, 3),
        };
        if (!c.positions.empty()) ins.push_back(ints({c.b, c.l}, {t3[0], t3[1]}, c.positions));
        if (!c.lengths.empty()) ins.push_back(ints({c.lengths.size()}, {c.lengths.size()}, c.lengths));
        // Stale output shows any row the step fails to write.
        const TensorSpec out = noiseTensor(DType::f32, {c.b, c.l, c.hq, c.dv}, {t3[0], t3[1], t3[2], c.dv}, 4, 50.0f);
        const size_t n_in = ins.size();
        const MakeStep make = [&](const std::vector<uint32_t>& ids) {
            setPolicy(ids[1], c.policy, c.t_cap);
            setPolicy(ids[2], v_policy.value_or(c.policy), c.t_cap);
            StepAttentionTiled s{.out = ids[n_in], .q = ids[0], .k = ids[1], .v = ids[2]};
            size_t next = 3;
            if (!c.positions.empty()) s.query_positions = ids[next++];
            if (!c.lengths.empty()) s.kv_lengths = ids[next++];
            s.scale = c.scale;
            s.window = c.window;
            s.attn_logits_soft_cap = c.cap;
            return Step(s);
        };
        return gpu_only ? runOn(true, ins, {out}, make) : matchCpu(ins, {out}, make, 1e-3);
    }

    // The first `n` words of the split grids the last step planned.
    std::vector<uint32_t> planned(size_t n) {
        using wgpu::procs;
        GpuBackend& gb = device().backend;
        std::vector<uint32_t> out(n);
        const DeviceHandle h = *gb.devmem.alloc(n * 4);
        wgpu::CommandEncoder enc = procs.wgpuDeviceCreateCommandEncoder(gb.gpu->device, nullptr);
        procs.wgpuCommandEncoderCopyBufferToBuffer(enc, gb.dispatch_args.buf, 0, gb.devmem.bufFor(h), 0, n * 4);
        wgpu::CommandBuffer cmd = procs.wgpuCommandEncoderFinish(enc, nullptr);
        procs.wgpuCommandEncoderRelease(enc);
        procs.wgpuQueueSubmit(gb.gpu->queue, 1, &cmd);
        procs.wgpuCommandBufferRelease(cmd);
        EXPECT_TRUE(gb.devmem.copyD2H({reinterpret_cast<uint8_t*>(out.data()), n * 4}, h, 0).has_value());
        gb.devmem.free(h);
        return out;
    }
};

// Prefill: every query row of a block of positions, over one cache tile or
// over several, with the row and position tiles uneven.
TEST_F(AttentionSteps, PrefillMatchesTheCpu) {
    const CachedCase cases[] = {
        {.name = "causal, grouped heads", .b = 2, .l = 6, .hq = 4, .hkv = 2, .t_cap = 6, .window = kCausal},
        {.name = "sliding window with soft cap, half q and cache",
         .b = 1, .l = 5, .hq = 2, .hkv = 1, .t_cap = 9, .q_dt = DType::f16, .kv_dt = DType::f16,
         .window = {2, 0, 0}, .scale = 1.5f, .cap = 0.7f, .positions = {4, 5, 6, 7, 8}},
        {.name = "chunks of 3 seeing one chunk back",
         .l = 8, .hq = 3, .hkv = 3, .dk = 5, .dv = 6, .t_cap = 8, .window = {3, 0, 3}},
        {.name = "rows and heads split into uneven tiles",
         .b = 2, .l = 5, .hq = 4, .hkv = 2, .dk = 6, .dv = 3, .t_cap = 7, .out_tile = {1, 2, 2},
         .window = kCausal, .positions = {0, 1, 2, 3, 4, 2, 3, 4, 5, 6}},
        {.name = "cache split along time", .l = 4, .hq = 2, .hkv = 1, .t_cap = 10, .kv_tile_t = 4,
         .kv_dt = DType::f16, .window = kCausal, .positions = {6, 7, 8, 9}},
        {.name = "wide value rows", .l = 3, .hq = 2, .hkv = 1, .dk = 64, .dv = 300, .t_cap = 5},
        {.name = "half queries of odd width over an f32 cache", .l = 3, .hq = 2, .hkv = 1, .dk = 5, .dv = 3,
         .t_cap = 7, .q_dt = DType::f16, .window = kCausal},
    };
    for (const CachedCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cached(c).error, Error{});
    }
}

// Decoding: one query per batch over a long cache leaves too few row blocks
// for the device, so keys are cut into segments and merged; also forced by
// a cache split along time. A batch that sees no key writes zeros.
TEST_F(AttentionSteps, DecodeMergesSegments) {
    const CachedCase cases[] = {
        {.name = "eight heads over one, 150 of 200 keys", .hq = 8, .hkv = 1, .dk = 16, .dv = 16, .t_cap = 200,
         .positions = {149}, .lengths = {150}},
        {.name = "soft cap, half cache, two batches", .b = 2, .hq = 2, .hkv = 2, .t_cap = 130,
         .kv_dt = DType::f16, .scale = 2.0f, .cap = 1.0f, .positions = {99, 120}, .lengths = {100, 130}},
        {.name = "cache in three time tiles", .b = 2, .hq = 2, .hkv = 1, .t_cap = 40, .kv_tile_t = 16,
         .window = kCausal, .positions = {36, 19}, .lengths = {37, 20}},
        {.name = "key length 0 on the split path", .b = 2, .hq = 2, .hkv = 1, .t_cap = 100, .lengths = {0, 70}},
        {.name = "key length 0 in one pass", .b = 2, .hq = 2, .hkv = 1, .t_cap = 6, .lengths = {3, 0}},
        {.name = "window before the first key", .l = 2, .t_cap = 6, .window = {1, 0, 0}, .positions = {9, 2},
         .lengths = {4}},
        {.name = "40 of 4096 keys", .hq = 8, .hkv = 2, .dk = 16, .dv = 16, .t_cap = 4096, .window = kCausal,
         .positions = {39}, .lengths = {40}},
        {.name = "batches of 3 and 700 of 1024 keys in time tiles of 256", .b = 2, .hq = 4, .hkv = 1,
         .t_cap = 1024, .kv_tile_t = 256, .kv_dt = DType::f16, .window = kCausal, .positions = {2, 699},
         .lengths = {3, 700}},
        {.name = "ring of 512 holding 20 positions", .hq = 4, .hkv = 1, .t_cap = 512, .window = kCausal,
         .positions = {19}, .lengths = {20}, .policy = CachePolicy::rolling},
    };
    for (const CachedCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cached(c).error, Error{});
    }
}

// A rolling cache of 8 holding 11 positions: the query at 10 sees logical
// times 3 to 10, in slots 3 to 7 then 0 to 2, whether the ring is one tile
// or three; a growable cache is read as it stands.
TEST_F(AttentionSteps, RollingAndGrowableCaches) {
    const CachedCase cases[] = {
        {.name = "wrapped ring", .hq = 2, .hkv = 1, .t_cap = 8, .window = kCausal, .positions = {10},
         .lengths = {11}, .policy = CachePolicy::rolling},
        {.name = "wrapped ring in three tiles, prefill", .l = 3, .hq = 2, .hkv = 1, .t_cap = 8, .kv_tile_t = 3,
         .window = kCausal, .positions = {8, 9, 10}, .lengths = {11}, .policy = CachePolicy::rolling},
        {.name = "wrapped ring, windowed, long", .b = 2, .hq = 4, .hkv = 2, .t_cap = 96, .kv_dt = DType::f16,
         .window = {40, 0, 0}, .positions = {200, 50}, .lengths = {201, 51}, .policy = CachePolicy::rolling},
        {.name = "growable within its capacity", .l = 2, .t_cap = 6, .window = kCausal, .positions = {3, 4},
         .lengths = {5}, .policy = CachePolicy::growable},
    };
    for (const CachedCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cached(c).error, Error{});
    }
}

// Decoding cost follows the visible keys, not the cache's rows: the split
// path's segments are counted for the capacity, but only those the keys
// fill are launched (the planned grid, read back from the device).
TEST_F(AttentionSteps, SegmentsPastTheVisibleKeysAreNotLaunched) {
    struct Case {
        const char* name;
        size_t t_cap, kv_tile_t;
        int32_t length;
        std::vector<uint32_t> launched;  // segments per time tile
    } cases[] = {
        {"40 of 4096 keys", 4096, 0, 40, {1}},
        {"65 of 4096 keys", 4096, 0, 65, {2}},
        {"all 4096 keys", 4096, 0, 4096, {64}},
        {"no key", 4096, 0, 0, {0}},
        {"300 of 1024 keys in time tiles of 256", 1024, 256, 300, {32, 6, 0, 0}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const CachedCase c{.name = k.name, .hq = 8, .hkv = 1, .dk = 16, .dv = 16, .t_cap = k.t_cap,
                           .kv_tile_t = k.kv_tile_t, .lengths = {k.length}};
        ASSERT_EQ(cached(c).error, Error{});
        const std::vector<uint32_t> words = planned(4 * k.launched.size());
        for (size_t i = 0; i < k.launched.size(); ++i) {
            EXPECT_EQ(words[4 * i + 3], k.launched[i]) << "time tile " << i;
            EXPECT_EQ(words[4 * i + 2], k.launched[i]) << "the grid's z, one batch";
        }
    }
}

// An out tile of more rows than one grid dimension holds: the merge takes
// the rows past it in strides.
TEST_F(AttentionSteps, MergesMoreRowsThanOneGridDimension) {
    const CachedCase c{.name = "65,600 rows", .l = 8200, .hq = 8, .hkv = 1, .dk = 2, .dv = 2, .t_cap = 4,
                       .kv_tile_t = 2};
    EXPECT_EQ(cached(c).error, Error{});
}

// What the device does not serve fails before anything runs; what the CPU
// refuses (values read on the device included) fails the same way here.
TEST_F(AttentionSteps, Refusals) {
    struct Refusal {
        CachedCase c;
        Error want;
        std::optional<CachePolicy> v_policy = std::nullopt;
    };
    const Refusal device_only[] = {
        {{.name = "half cache with an odd key width", .dk = 7, .kv_dt = DType::f16}, Error::Unsupported},
        {{.name = "key width 513", .dk = 513}, Error::Unsupported},
        {{.name = "heads not a multiple of the cache heads", .hq = 3, .hkv = 2}, Error::Unsupported},
    };
    for (const Refusal& r : device_only) {
        SCOPED_TRACE(r.c.name);
        const Error got = cached(r.c, true).error;
        EXPECT_EQ(got, r.want) << errorName(got);
    }
    const Refusal as_on_the_cpu[] = {
        {{.name = "scale of 0", .scale = 0.0f}, Error::InvalidArgument},
        {{.name = "negative soft cap", .cap = -1.0f}, Error::InvalidArgument},
        {{.name = "key and value caches of different policies", .policy = CachePolicy::rolling},
         Error::InvalidArgument, CachePolicy::none},
        {{.name = "negative length", .lengths = {-1}}, Error::InvalidArgument},
        {{.name = "length past a cache that does not roll", .lengths = {9}}, Error::InvalidArgument},
        {{.name = "length past a growable cache", .lengths = {9}, .policy = CachePolicy::growable},
         Error::InvalidArgument},
        {{.name = "negative position", .positions = {-2}}, Error::InvalidArgument},
        {{.name = "negative length on the split path", .hq = 8, .hkv = 1, .t_cap = 600, .lengths = {-1}},
         Error::InvalidArgument},
        {{.name = "negative position on the split path with no key visible", .hq = 8, .hkv = 1, .t_cap = 600,
          .positions = {-2}, .lengths = {0}},
         Error::InvalidArgument},
    };
    for (const Refusal& r : as_on_the_cpu) {
        SCOPED_TRACE(r.c.name);
        EXPECT_EQ(cached(r.c, false, r.v_policy).error, r.want);
    }
    // Keys and values of different types run on the CPU only.
    const TensorSpec q = noiseTensor(DType::f32, {1, 1, 1, 8}, {1, 1, 1, 8}, 1);
    const TensorSpec k = noiseTensor(DType::f16, {1, 8, 1, 8}, {1, 8, 1, 8}, 2);
    const TensorSpec v = noiseTensor(DType::f32, {1, 8, 1, 8}, {1, 8, 1, 8}, 3);
    const Outcome o = runOn(true, {q, k, v}, {{DType::f32, {1, 1, 1, 8}, {1, 1, 1, 8}, {}}}, [](auto& ids) {
        return StepAttentionTiled{.out = ids[3], .q = ids[0], .k = ids[1], .v = ids[2]};
    });
    EXPECT_EQ(o.error, Error::Unsupported) << "half keys with f32 values";
}

// The row block keeps 128 workgroups busy where it can, never spans two
// key/value heads, and stages at most 1,024 query floats.
TEST(AttentionRowBlock, ChoosesTheBlockShape) {
    struct Case {
        size_t gqa, th, tl, tb, span, dk, rh, rl;
    };
    const Case cases[] = {
        {8, 8, 1, 1, 4096, 128, 4, 1},   // decode: 2 blocks, 64 segments each
        {8, 8, 1, 1, 4096, 512, 2, 1},   // wide keys: 2 rows at most
        {6, 6, 1, 1, 4096, 64, 3, 1},    // 3 divides both
        {1, 4, 300, 1, 300, 64, 1, 4},   // prefill: four positions per block
        {4, 2, 1, 1, 8, 16, 2, 1},       // too few blocks either way: the 2-row block
        {1, 1, 1, 1, 8, 16, 1, 1},
    };
    for (const Case& c : cases) {
        const gpu_exec::RowBlock rb = gpu_exec::chooseRowBlock(c.gqa, c.th, c.tl, c.tb, c.span, c.dk);
        EXPECT_EQ(rb.rh, c.rh) << c.gqa << " " << c.th << " " << c.dk;
        EXPECT_EQ(rb.rl, c.rl) << c.gqa << " " << c.th << " " << c.dk;
    }
}
