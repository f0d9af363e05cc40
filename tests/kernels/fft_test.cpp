// Real FFT: the plan's tables, and every build's processGroup reached through
// its kernel table, checked bit for bit against a scalar model of the stated
// steps, against a double-precision DFT, and for its argument checks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

#include "backend/cpu/kernels/fft.h"
#include "support/failing_allocator.h"
#include "tier_table_util.h"

namespace {

using tazu::ErrCode;
using tazu::Error;
using tazu::fft::Plan;
using tiertest::bits;
using tiertest::OddFloats;
using tiertest::Rng;
using tiertest::sameBits;
namespace kfft = tazu::k_lib::fft;

constexpr ErrCode kInvalid = tazu::code(Error::InvalidArgument);

// RAII holder of a plan built by the library build.
struct PlanHolder {
    // Zeroed first, so planDeinit in the destructor meets empty fields rather than garbage if
    // planInit fails without filling them.
    Plan plan{};
    // EXPECT rather than ASSERT, because ASSERT returns from the function, which a constructor
    // does not allow. After a failure the test therefore goes on with whatever planInit left in
    // the plan.
    explicit PlanHolder(uint64_t n) { EXPECT_EQ(kfft::planInit(tazu::pageAllocator(), n, &plan), tazu::kOk); }
    // Runs also when an ASSERT leaves the test early, so the tables are released on that path too.
    ~PlanHolder() { kfft::planDeinit(&plan); }
};

// ---- plan -------------------------------------------------------------------------

float twiddleCos(uint64_t i, uint64_t n) {
    // The tables are compared bit for bit, so the order matters: multiply in double, then divide,
    // then one rounding to float. With i = 1 and n = 4 the angle is a rounded -pi/2, and its
    // cosine is about 6.12e-17 instead of 0.
    return float(std::cos((double(i) * -6.283185307179586) / double(n)));
}
float twiddleSin(uint64_t i, uint64_t n) {
    // For i = 0 the product 0 * -2pi is -0.0 and its sine is -0.0f. The sign survives into the
    // expected bits.
    return float(std::sin((double(i) * -6.283185307179586) / double(n)));
}

TEST(FftPlan, FourPointTables) {
    PlanHolder h(4);
    const Plan& p = h.plan;
    EXPECT_EQ(p.n_fft, 4u);
    EXPECT_EQ(p.m, 2u);
    // A real transform of n samples has m + 1 distinct bins, from 0 up to and including n / 2,
    // here 3.
    EXPECT_EQ(p.bins, 3u);
    ASSERT_EQ(p.bit_rev_len, 2u);
    EXPECT_EQ(p.bit_rev[0], 0u);
    EXPECT_EQ(p.bit_rev[1], 1u);
    ASSERT_EQ(p.cfft_cos_len, 1u);
    ASSERT_EQ(p.cfft_sin_len, 1u);
    EXPECT_EQ(bits(p.cfft_cos[0]), bits(1.0f));
    // Compared as bits because -0.0f == 0.0f holds for floats, so a plain comparison would not
    // notice a lost sign.
    EXPECT_EQ(bits(p.cfft_sin[0]), bits(-0.0f));
    ASSERT_EQ(p.split_cos_len, 3u);
    ASSERT_EQ(p.split_sin_len, 3u);
    // Rounded double-precision values, not exact zeros.
    EXPECT_EQ(p.split_cos[0], 1.0f);
    EXPECT_FLOAT_EQ(p.split_cos[1], 6.1232343e-17f);
    EXPECT_EQ(p.split_cos[2], -1.0f);
    EXPECT_EQ(bits(p.split_sin[0]), bits(-0.0f));
    EXPECT_EQ(p.split_sin[1], -1.0f);
    EXPECT_FLOAT_EQ(p.split_sin[2], -1.2246469e-16f);
    // The plan must remember the allocator it was built with, since planDeinit is given nothing
    // but the plan.
    EXPECT_EQ(p.allocator, &tazu::pageAllocator());
}

TEST(FftPlan, TablesFollowTheirDefinitions) {
    for (uint64_t n : {8u, 64u, 1024u}) {
        PlanHolder h(n);
        const Plan& p = h.plan;
        const uint64_t m = n / 2;
        ASSERT_EQ(p.bit_rev_len, m);
        ASSERT_EQ(p.cfft_cos_len, m / 2);
        ASSERT_EQ(p.split_cos_len, m + 1);
        // The number of index bits to reverse: for n = 64, m is 32 and log2m ends at 5.
        int log2m = 0;
        while ((uint64_t{1} << log2m) < m) ++log2m;
        for (uint64_t i = 0; i < m; ++i) {
            // Mirrors the low log2m bits of i. With m = 32, i = 3 is 00011 and becomes 11000,
            // which is 24.
            uint64_t r = 0;
            for (int b = 0; b < log2m; ++b)
                if (i & (uint64_t{1} << b)) r |= uint64_t{1} << (log2m - 1 - b);
            ASSERT_EQ(p.bit_rev[i], r) << "n " << n << " i " << i;
        }
        // These twiddles belong to the complex transform of m points, so the angle divides by m.
        // The split tables below divide by the full n and run through k = m inclusive.
        for (uint64_t t = 0; t < m / 2; ++t) {
            EXPECT_EQ(bits(p.cfft_cos[t]), bits(twiddleCos(t, m)));
            EXPECT_EQ(bits(p.cfft_sin[t]), bits(twiddleSin(t, m)));
        }
        for (uint64_t k = 0; k <= m; ++k) {
            EXPECT_EQ(bits(p.split_cos[k]), bits(twiddleCos(k, n)));
            EXPECT_EQ(bits(p.split_sin[k]), bits(twiddleSin(k, n)));
        }
    }
    // A literal permutation for m = 4, so a mistake shared by the loop above and the plan would
    // still show.
    PlanHolder h8(8);
    EXPECT_EQ(std::vector<uint32_t>(h8.plan.bit_rev, h8.plan.bit_rev + 4), (std::vector<uint32_t>{0, 2, 1, 3}));
}

TEST(FftPlan, RefusesSizesThatAreNotPowersOfTwoFromFour) {
    tazu::test::FailingAllocator alloc(tazu::pageAllocator());
    // The last size is a multiple of 4 whose low 32 bits are exactly 4. A check made after cutting
    // the size to 32 bits would accept it.
    for (uint64_t n : {0ull, 1ull, 2ull, 3ull, 6ull, 12ull, (1ull << 40) + 4}) {
        Plan p{};
        // A stale value, so the test shows that a refusal also resets the record instead of
        // leaving it as it was.
        p.n_fft = 99;
        EXPECT_EQ(kfft::planInit(alloc, n, &p), kInvalid) << n;
        EXPECT_EQ(p.bit_rev, nullptr);
        EXPECT_EQ(p.n_fft, 0u);
    }
    // The size must be judged before the first table is requested; allocating and then freeing
    // would also fail here.
    EXPECT_EQ(alloc.allocations(), 0);
}

TEST(FftPlan, OutOfMemoryLeavesNothingAllocated) {
    tazu::test::FailingAllocator alloc(tazu::pageAllocator());
    // The plan takes five blocks, so letting 0 to 4 allocations succeed makes each of the five
    // requests the failing one in turn.
    for (long ok_before = 0; ok_before < 5; ++ok_before) {
        alloc.failAfter(ok_before);
        Plan p{};
        EXPECT_EQ(kfft::planInit(alloc, 256, &p), tazu::code(Error::OutOfMemory)) << ok_before;
        // Blocks obtained before the failing request must have been given back by planInit itself,
        // since the test calls no planDeinit here.
        EXPECT_EQ(alloc.liveBlocks(), 0) << ok_before;
        EXPECT_EQ(p.bit_rev, nullptr);
        EXPECT_EQ(p.split_sin, nullptr);
    }
    // Lifts the limit, so the same size now succeeds and shows the five live blocks the loop
    // relied on.
    alloc.failAfter(-1);
    Plan p{};
    ASSERT_EQ(kfft::planInit(alloc, 256, &p), tazu::kOk);
    EXPECT_EQ(alloc.liveBlocks(), 5);
    kfft::planDeinit(&p);
    EXPECT_EQ(alloc.liveBlocks(), 0);
    EXPECT_EQ(p.bit_rev, nullptr);
    kfft::planDeinit(&p);  // an emptied plan frees nothing twice
    EXPECT_EQ(alloc.liveBlocks(), 0);
}

// ---- kernel -----------------------------------------------------------------------

// Scalar model of one frame through the stated steps; every operation a
// separate f32 operation, so it must match each lane bit for bit.
std::vector<float> modelFrame(const Plan& p, const float* x) {
    const size_t m = p.m, bins = p.bins;
    std::vector<float> zr(m), zi(m);
    for (size_t n = 0; n < m; ++n) {
        // Packs 2m real samples into m complex ones, even samples as real parts and odd ones as
        // imaginary parts. Storing at the bit-reversed place lets the stages below work in place
        // and end in natural order.
        zr[p.bit_rev[n]] = x[2 * n];
        zi[p.bit_rev[n]] = x[2 * n + 1];
    }
    for (size_t len = 2; len <= m; len *= 2) {
        // The table holds the angles of the last stage, so shorter stages stride through it. With
        // m = 8 and len = 4, half is 2, step is 2, and entries 0 and 2 are used.
        const size_t half = len / 2, step = m / len;
        for (size_t i = 0; i < m; i += len)
            for (size_t j = 0; j < half; ++j) {
                const float wr = p.cfft_cos[j * step], wi = p.cfft_sin[j * step];
                // All four inputs are read before anything is stored, because the outputs
                // overwrite the same places.
                const float ar = zr[i + j], ai = zi[i + j], br = zr[i + j + half], bi = zi[i + j + half];
                // Each product is rounded before the subtraction. Fusing either one into a
                // multiply-add could change the last bit and break the exact comparison with the
                // kernels.
                const float tr = wr * br - wi * bi;
                const float ti = wi * br + wr * bi;
                zr[i + j] = ar + tr;
                zi[i + j] = ai + ti;
                zr[i + j + half] = ar - tr;
                zi[i + j + half] = ai - ti;
            }
    }
    // Real parts fill the first `bins` floats and imaginary parts the next `bins`, so bin k is at
    // k and bins + k.
    std::vector<float> out(2 * bins);
    // Bins 0 and m stand outside the loop below: k = 0 would pair with zr[m], one past the end.
    // Both are purely real, hence the exact zeros in their imaginary places.
    out[0] = zr[0] + zi[0];
    out[m] = zr[0] - zi[0];
    out[bins] = 0.0f;
    out[bins + m] = 0.0f;
    // Separates the spectra of the even samples (e) and odd samples (o) using the mirrored bin m -
    // k, then joins them with the split twiddle. At k = m / 2 the two indices coincide, which is
    // harmless as nothing is written back to zr or zi.
    for (size_t k = 1; k < m; ++k) {
        const float wr = p.split_cos[k], wi = p.split_sin[k];
        const float e_re = (zr[k] + zr[m - k]) * 0.5f;
        const float e_im = (zi[k] - zi[m - k]) * 0.5f;
        const float o_re = (zi[k] + zi[m - k]) * 0.5f;
        const float o_im = (zr[k] - zr[m - k]) * -0.5f;
        out[k] = e_re + (o_re * wr - o_im * wi);
        out[bins + k] = e_im + (o_im * wr + o_re * wi);
    }
    return out;
}

// Scratch of the set's alignment, optionally shifted by `shift` bytes.
struct Scratch {
    std::vector<uint8_t> storage;
    // Points into `storage`, so a copied Scratch would still refer to the buffer of the original.
    uint8_t* ptr;
    size_t len;
    // Rounding up skips at most align - 1 bytes, so the extra room keeps `bytes` usable bytes
    // after both the rounding and the shift.
    Scratch(size_t bytes, size_t align, size_t shift = 0) : storage(bytes + align + shift + 64, 0x5A) {
        // Rounds the address up to a multiple of align, a power of two: 0x1008 with align 32 gives
        // 0x1020.
        uintptr_t a = (reinterpret_cast<uintptr_t>(storage.data()) + align - 1) & ~uintptr_t(align - 1);
        ptr = reinterpret_cast<uint8_t*>(a) + shift;
        len = bytes;
    }
};

// m complex values of two 4-byte floats for each lane. For n = 16 and 8 lanes that is 8 * 2 * 8 *
// 4 = 512 bytes.
size_t scratchBytes(const Plan& p, const tazu::FftKernels& f) { return p.m * 2 * f.lanes * 4; }

using FftTest = tiertest::TierTest;

TEST_P(FftTest, SetValues) {
    const auto& f = table().fft;
    const bool wide = std::string(GetParam().name).starts_with("v4");
    EXPECT_EQ(f.lanes, wide ? 16u : 8u);
    EXPECT_EQ(f.scratch_alignment, wide ? 64u : 32u);
}

TEST_P(FftTest, DocumentedFrames) {
    const auto& f = table().fft;
    PlanHolder h4(4);
    Scratch s(scratchBytes(h4.plan, f), f.scratch_alignment);
    struct Case {
        std::vector<float> x, re, im;
    };
    // The third frame shows why a tiny value is expected instead of 0. Packing gives zi = {1, -1},
    // the butterfly turns it into {0, 2}, and bin 1 becomes 2 * 6.12e-17 = 1.22e-16 in the real
    // part and 2 * -1 = -2 in the imaginary part.
    const Case cases[] = {
        {{1, 0, 0, 0}, {1, 1, 1}, {0, 0, 0}},
        {{1, 1, 1, 1}, {4, 0, 0}, {0, 0, 0}},
        {{0, 1, 0, -1}, {0, 1.2246469e-16f, 0}, {0, -2, 0}},
    };
    for (const Case& c : cases) {
        OddFloats in(c.x), out(6, 7.0f);
        ASSERT_EQ(f.process_group(&h4.plan, in.ptr(), 4, out.ptr(), 6, 1, s.ptr, s.len), tazu::kOk);
        for (size_t k = 0; k < 3; ++k) {
            EXPECT_FLOAT_EQ(out.get(k), c.re[k]) << "re " << k;
            EXPECT_FLOAT_EQ(out.get(3 + k), c.im[k]) << "im " << k;
        }
    }
    PlanHolder h8(8);
    Scratch s8(scratchBytes(h8.plan, f), f.scratch_alignment);
    OddFloats in(std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8}), out(10);
    ASSERT_EQ(f.process_group(&h8.plan, in.ptr(), 8, out.ptr(), 10, 1, s8.ptr, s8.len), tazu::kOk);
    // For the ramp 1 to 8, bin 0 is the sum 36 and the other real parts are -n / 2 = -4.
    const float re[] = {36, -4, -4, -4, -4}, im[] = {0, 9.6568546f, 4, 1.6568542f, 0};
    for (size_t k = 0; k < 5; ++k) {
        EXPECT_FLOAT_EQ(out.get(k), re[k]) << k;
        EXPECT_FLOAT_EQ(out.get(5 + k), im[k]) << k;
    }
}

TEST_P(FftTest, EveryLaneMatchesTheScalarModel) {
    const auto& f = table().fft;
    Rng rng;
    for (uint64_t n : {4u, 8u, 16u, 128u, 512u, 2048u}) {
        PlanHolder h(n);
        const Plan& p = h.plan;
        Scratch s(scratchBytes(p, f), f.scratch_alignment);
        // One frame, a partly filled group and a full group: unused lanes must not disturb the
        // used ones.
        for (size_t count : {size_t(1), size_t(3), size_t(f.lanes)}) {
            SCOPED_TRACE(testing::Message() << "n_fft " << n << " count " << count);
            std::vector<float> x = rng.vec(count * n, -1.0f, 1.0f);
            OddFloats in(x), out(count * 2 * p.bins, 7.0f);
            ASSERT_EQ(f.process_group(&p, in.ptr(), in.size(), out.ptr(), out.size(), count, s.ptr, s.len),
                      tazu::kOk);
            std::vector<float> want;
            for (size_t l = 0; l < count; ++l) {
                // Input frames lie n floats apart and output frames 2 * bins apart. Every frame
                // holds different random data, so swapped lanes would not match.
                std::vector<float> fr = modelFrame(p, x.data() + l * n);
                want.insert(want.end(), fr.begin(), fr.end());
            }
            ASSERT_TRUE(sameBits(out.values(), want));
        }
    }
}

TEST_P(FftTest, MatchesDoublePrecisionDft) {
    const auto& f = table().fft;
    const uint64_t n = 1024;
    PlanHolder h(n);
    const Plan& p = h.plan;
    Scratch s(scratchBytes(p, f), f.scratch_alignment);
    const size_t count = f.lanes;
    Rng rng;
    std::vector<float> x = rng.vec(count * n, -1.0f, 1.0f);
    // A constant frame: c·n in bin 0, zeros elsewhere.
    for (size_t i = 0; i < n; ++i) x[i] = 0.75f;
    std::vector<float> out(count * 2 * p.bins);
    ASSERT_EQ(f.process_group(&p, x.data(), x.size(), out.data(), out.size(), count, s.ptr, s.len), tazu::kOk);
    double worst = 0.0;
    for (size_t l = 0; l < count; ++l) {
        for (size_t k = 0; k < p.bins; ++k) {
            double re = 0.0, im = 0.0;
            for (size_t t = 0; t < n; ++t) {
                // Reducing k * t modulo n first keeps the angle within one turn, where cos and sin
                // lose no accuracy to a large argument.
                const double ang = -2.0 * M_PI * double((k * t) % n) / double(n);
                re += x[l * n + t] * std::cos(ang);
                im += x[l * n + t] * std::sin(ang);
            }
            const float* o = out.data() + l * 2 * p.bins;
            worst = std::max({worst, std::fabs(o[k] - re), std::fabs(o[p.bins + k] - im)});
        }
    }
    // The bound grows with the square root of n; for 1024 it is 2e-4 * 32 = 6.4e-3, over all lanes
    // and bins together.
    EXPECT_LT(worst, 2e-4 * std::sqrt(double(n)));
    EXPECT_NEAR(out[0], 0.75f * n, 1e-3);
    for (size_t k = 1; k < p.bins; ++k) {
        EXPECT_NEAR(out[k], 0.0f, 1e-3) << k;
        EXPECT_NEAR(out[p.bins + k], 0.0f, 1e-3) << k;
    }
}

TEST_P(FftTest, WritesOnlyTheRequestedFrames) {
    const auto& f = table().fft;
    PlanHolder h(16);
    const Plan& p = h.plan;
    Scratch s(scratchBytes(p, f), f.scratch_alignment);
    Rng rng;
    std::vector<float> x = rng.vec(f.lanes * 16, -1.0f, 1.0f);
    const size_t frame = 2 * p.bins;
    // Room for a full group though three frames are asked for. With 8 lanes the frames take 3 * 18
    // = 54 floats, and floats 54 to 143 must keep their 7.0f.
    std::vector<float> out(f.lanes * frame, 7.0f);
    ASSERT_EQ(f.process_group(&p, x.data(), 3 * 16, out.data(), 3 * frame, 3, s.ptr, s.len), tazu::kOk);
    for (size_t i = 3 * frame; i < out.size(); ++i) ASSERT_EQ(out[i], 7.0f) << i;
}

TEST_P(FftTest, RefusesBadArgumentsBeforeWriting) {
    const auto& f = table().fft;
    PlanHolder h(16);
    const Plan& p = h.plan;
    const size_t need = scratchBytes(p, f);
    Scratch good(need, f.scratch_alignment);
    // Half the alignment off: 16 mod 32 for 8 lanes, 32 mod 64 for 16.
    Scratch shifted(need, f.scratch_alignment, f.scratch_alignment / 2);
    // One frame more than the lanes, so the "count above lanes" case has valid lengths and is
    // refused for its count alone.
    std::vector<float> x(f.lanes * 16 + 16, 1.0f);
    const size_t frame = 2 * p.bins;
    struct Case {
        const char* what;
        size_t count, in_len, out_len;
        uint8_t* scratch;
        size_t scratch_len;
    };
    const size_t L = f.lanes;
    const Case cases[] = {
        {"count 0", 0, 16 * L, frame * L, good.ptr, need},
        {"count above lanes", L + 1, 16 * (L + 1), frame * (L + 1), good.ptr, need},
        {"short input", 2, 31, 2 * frame, good.ptr, need},
        {"short output", 2, 32, 2 * frame - 1, good.ptr, need},
        {"misaligned scratch", 1, 16, frame, shifted.ptr, need},
        {"short scratch", 1, 16, frame, good.ptr, need - 1},
    };
    for (const Case& c : cases) {
        std::vector<float> out(frame * (L + 1), 7.0f);
        EXPECT_EQ(f.process_group(&p, x.data(), c.in_len, out.data(), c.out_len, c.count, c.scratch,
                                  c.scratch_len),
                  kInvalid)
            << c.what;
        for (float v : out) ASSERT_EQ(v, 7.0f) << c.what;
    }
}

TEST_P(FftTest, LengthProductsDoNotWrap) {
    // A plan record whose sizes make count·n_fft, count·2·bins and the
    // scratch size wrap to small numbers: the checks must refuse it rather
    // than read the (absent) tables.
    const auto& f = table().fft;
    // With 8 lanes, count * n_fft is 2^65 and wraps to 0, count * 2 * bins is 2^65 + 16 and wraps
    // to 16, and the scratch size wraps to 0. The lengths passed below satisfy all three wrapped
    // values. The table pointers stay null, so going on would dereference them.
    Plan p{};
    p.n_fft = uint64_t{1} << 62;
    p.m = p.n_fft / 2;
    p.bins = p.m + 1;
    Scratch s(64, f.scratch_alignment);
    std::vector<float> x(64), out(64, 7.0f);
    EXPECT_EQ(f.process_group(&p, x.data(), 16, out.data(), 2 * f.lanes, f.lanes, s.ptr, 64), kInvalid);
    for (float v : out) ASSERT_EQ(v, 7.0f);
}

INSTANTIATE_TEST_SUITE_P(Tiers, FftTest, ::testing::ValuesIn(tiertest::kTiers), tiertest::tierName);

}  // namespace
