#include "storage/quantize.h"

#include <gtest/gtest.h>
#include <immintrin.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "storage/half.h"
#include "support/failing_allocator.h"

using namespace tazu;

namespace {

struct Block {
    uint16_t scale;
    int8_t q[32];
};

Block pack(const std::vector<float>& v) {
    uint8_t raw[34];
    packQ8Block(v.data(), 0, 1, raw);
    Block b;
    b.scale = uint16_t(raw[0] | (raw[1] << 8));
    std::memcpy(b.q, raw + 2, 32);
    return b;
}

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

}  // namespace

static_assert(f32ToF16(1.0f) == 0x3C00 && f16ToF32(0x3C00) == 1.0f);

TEST(Half, RoundingTable) {
    struct Case { float f; uint16_t h; } cases[] = {
        {0.0f, 0x0000},
        {-0.0f, 0x8000},
        {1.0f, 0x3C00},
        {-2.0f, 0xC000},
        {65504.0f, 0x7BFF},
        {65519.99f, 0x7BFF},
        {65520.0f, 0x7C00},  // halfway to 65536: ties to even, which overflows
        {1e10f, 0x7C00},
        {-kInf, 0xFC00},
        {std::ldexp(1.0f, -14), 0x0400},          // smallest normal
        {std::ldexp(1.0f, -24), 0x0001},          // smallest subnormal
        {std::ldexp(1.0f, -25), 0x0000},          // tie between 0 and 2^-24 goes to 0
        {std::ldexp(1.0001f, -25), 0x0001},
        {std::ldexp(3.0f, -25), 0x0002},          // tie between 1 and 2 subnormal units goes to 2
        {std::ldexp(1023.5f, -24), 0x0400},       // subnormal rounding up into the normals
        {1.0f + std::ldexp(1.0f, -11), 0x3C00},   // tie, stays even
        {1.0f + std::ldexp(3.0f, -11), 0x3C02},   // tie, rounds up to even
        {1.0f + std::ldexp(1.0f, -11) + std::ldexp(1.0f, -20), 0x3C01},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(f32ToF16(c.f), c.h) << c.f;
    }
    EXPECT_EQ(f32ToF16(kNaN) & 0x7E00, 0x7E00);
    EXPECT_TRUE(std::isnan(f16ToF32(0x7E00)));
    EXPECT_EQ(f16ToF32(0x0001), std::ldexp(1.0f, -24));
    EXPECT_EQ(f16ToF32(0x03FF), std::ldexp(1023.0f, -24));
}

TEST(Half, AgreesWithTheF16cInstructions) {
    // Every half value converts to single as F16C does, and back unchanged.
    for (uint32_t h = 0; h < 0x10000; ++h) {
        float f = f16ToF32(uint16_t(h));
        float hw = _cvtsh_ss(uint16_t(h));
        ASSERT_EQ(std::bit_cast<uint32_t>(f), std::bit_cast<uint32_t>(hw)) << std::hex << h;
        const bool nan = (h & 0x7C00) == 0x7C00 && (h & 0x3FF);
        ASSERT_EQ(f32ToF16(f), uint16_t(nan ? h | 0x200 : h)) << std::hex << h;  // NaNs come back quiet
    }
    // Random single-precision bit patterns, NaNs and subnormals included.
    std::mt19937 rng(1234);
    for (int i = 0; i < 2000000; ++i) {
        uint32_t bits = rng();
        if (i % 4 == 0) bits = (bits & 0x83FFFFFFu) | 0x30000000u;  // near the subnormal range
        float f = std::bit_cast<float>(bits);
        ASSERT_EQ(f32ToF16(f), uint16_t(_cvtss_sh(f, _MM_FROUND_TO_NEAREST_INT))) << std::hex << bits;
    }
}

TEST(PackQ8Block, BlockEdgeCases) {
    {  // zeros: scale 1.0, all zero
        Block b = pack(std::vector<float>(32, 0.0f));
        EXPECT_EQ(b.scale, 0x3C00);
        for (int8_t q : b.q) EXPECT_EQ(q, 0);
    }
    {  // largest magnitude 127: scale 1.0, halves away from zero
        std::vector<float> v(32, 0.0f);
        v[0] = 127.0f;
        v[1] = 0.5f;
        v[2] = -0.5f;
        v[3] = 1.5f;
        v[4] = 2.5f;
        v[5] = -2.5f;
        v[6] = 0.49f;
        Block b = pack(v);
        EXPECT_EQ(b.scale, 0x3C00);
        const int8_t want[] = {127, 1, -1, 2, 3, -3, 0};
        for (int i = 0; i < 7; ++i) EXPECT_EQ(b.q[i], want[i]) << i;
    }
    {  // a NaN leaves the scale alone and is stored as 0
        std::vector<float> v(32, 0.0f), w(32, 0.0f);
        v[0] = w[0] = 50.0f;
        v[1] = w[1] = -20.0f;
        v[7] = kNaN;
        Block with = pack(v), without = pack(w);
        EXPECT_EQ(with.scale, without.scale);
        EXPECT_EQ(with.q[7], 0);
        EXPECT_EQ(with.q[1], without.q[1]);
    }
    {  // only NaNs: scale 1.0, zeros
        Block b = pack(std::vector<float>(32, kNaN));
        EXPECT_EQ(b.scale, 0x3C00);
        for (int8_t q : b.q) EXPECT_EQ(q, 0);
    }
    {  // magnitudes whose scale would overflow half precision take the
       // largest finite scale (65504) and saturate instead of zeroing the block
        struct Big { float big; int8_t want_big; } bigs[] = {
            {-kInf, -128},                  // an infinity
            {65520.0f * 127.0f, 127},       // scale rounds to infinity
            {std::numeric_limits<float>::max(), 127},
        };
        for (const Big& c : bigs) {
            std::vector<float> v(32, 0.0f);
            v[0] = 65504.0f * 10.0f;  // 10 steps of the largest scale
            v[1] = -65504.0f * 3.4f;  // rounds to -3
            v[3] = c.big;
            Block b = pack(v);
            EXPECT_EQ(b.scale, 0x7BFF) << c.big;
            EXPECT_EQ(b.q[0], 10);
            EXPECT_EQ(b.q[1], -3);
            EXPECT_EQ(b.q[2], 0);
            EXPECT_EQ(b.q[3], c.want_big);
        }
        // just below the overflow the scale is still the rounded quotient
        std::vector<float> v(32, 0.0f);
        v[0] = 65504.0f * 127.0f;
        EXPECT_EQ(pack(v).scale, 0x7BFF);
        EXPECT_EQ(pack(v).q[0], 127);
    }
    {  // values are divided by the stored scale: when it rounds well below d
       // (subnormal half) the extremes clamp, and -128 is reachable
        const float absmax = 127.0f * 1.4f * std::ldexp(1.0f, -24);
        std::vector<float> v(32, 0.0f);
        v[0] = absmax;
        v[1] = -absmax;
        Block b = pack(v);
        EXPECT_EQ(b.scale, 0x0001);
        EXPECT_EQ(b.q[0], 127);
        EXPECT_EQ(b.q[1], -128);
    }
    {  // base and stride pick the values
        std::vector<float> v(100, 0.0f);
        for (int t = 0; t < 32; ++t) v[4 + 3 * t] = float(t);
        uint8_t raw[34];
        packQ8Block(v.data(), 4, 3, raw);
        const float scale = f16ToF32(uint16_t(raw[0] | (raw[1] << 8)));
        for (int t = 0; t < 32; ++t) EXPECT_NEAR(int8_t(raw[2 + t]) * scale, float(t), scale / 2 + 1e-6f);
    }
}

TEST(QuantizeF32, BlockOrderFollowsTheBlockGrid) {
    // Every value of block b equals b + 1, so each block's scale names it.
    struct Case { std::vector<size_t> shape; size_t axis; size_t blocks; } cases[] = {
        {{64, 3}, 0, 6},      // (kb 0, col 0), (0, 1), (0, 2), (1, 0), ...
        {{3, 64}, 1, 6},      // (row 0, kb 0), (0, 1), (1, 0), ...
        {{2, 64, 3}, 1, 12},  // middle axis
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shape.size() * 10 + c.axis);
        size_t total = 1;
        for (size_t d : c.shape) total *= d;
        std::vector<float> vals(total);
        for (size_t i = 0; i < total; ++i) {
            // Coordinates of i, then the block-grid index of its block.
            size_t rem = i, block = 0;
            for (size_t d = 0; d < c.shape.size(); ++d) {
                size_t inner = 1;
                for (size_t e = d + 1; e < c.shape.size(); ++e) inner *= c.shape[e];
                size_t coord = rem / inner;
                rem %= inner;
                size_t extent = d == c.axis ? c.shape[d] / 32 : c.shape[d];
                block = block * extent + (d == c.axis ? coord / 32 : coord);
            }
            vals[i] = float(block + 1);
        }
        auto out = quantizeF32(pageAllocator(), c.shape, c.axis, vals);
        ASSERT_TRUE(out);
        ASSERT_EQ(out->size(), c.blocks * 34);
        for (size_t b = 0; b < c.blocks; ++b) {
            const uint8_t* blk = out->data() + b * 34;
            EXPECT_NEAR(f16ToF32(uint16_t(blk[0] | (blk[1] << 8))) * 127.0f, float(b + 1), 0.01f * (b + 1)) << b;
            for (int t = 0; t < 32; ++t) EXPECT_EQ(int8_t(blk[2 + t]), 127);
        }
        pageAllocator().free(out->data(), out->size());
    }
}

TEST(QuantizeF32, RefusedInputs) {
    const std::vector<size_t> s64x3 = {64, 3}, s48 = {48, 2}, big = {size_t(1) << 40, size_t(1) << 40, 32};
    struct Case { const char* name; std::vector<size_t> shape; size_t axis; size_t nvals; } cases[] = {
        {"axis equal to the rank", s64x3, 2, 192},
        {"axis extent 3", s64x3, 1, 192},
        {"axis extent 48", s48, 0, 96},
        {"one value short", s64x3, 0, 191},
        {"one value too many", s64x3, 0, 193},
        {"element count overflows", big, 2, 192},
        {"empty shape", {}, 0, 0},
    };
    std::vector<float> many(200, 1.0f);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = quantizeF32(pageAllocator(), c.shape, c.axis, std::span<const float>(many.data(), c.nvals));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), Error::InvalidArgument);
    }
}

TEST(QuantizeF32, OutOfMemoryLeavesNothing) {
    test::FailingAllocator fa(pageAllocator());
    std::vector<float> v(64 * 3, 1.0f);
    const size_t shape[] = {64, 3};
    fa.failAfter(0);
    auto r = quantizeF32(fa, shape, 0, v);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Error::OutOfMemory);
    // Rank 9 needs scratch: each of its allocations can fail.
    std::vector<float> w(64, 1.0f);
    const size_t shape9[] = {1, 1, 1, 1, 1, 1, 1, 2, 32};
    for (long n = 0; n < 4; ++n) {
        fa.failAfter(n);
        auto q = quantizeF32(fa, shape9, 8, w);
        ASSERT_FALSE(q);
        EXPECT_EQ(q.error(), Error::OutOfMemory);
        EXPECT_EQ(fa.liveBlocks(), 0);
    }
    fa.failAfter(4);
    auto q = quantizeF32(fa, shape9, 8, w);
    ASSERT_TRUE(q);
    EXPECT_EQ(q->size(), 68u);
    fa.free(q->data(), q->size());
    EXPECT_EQ(fa.liveBlocks(), 0);
}
