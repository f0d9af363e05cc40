// q8_0 matrix-vector kernels (whole K up to 16 rows; one row split over K
// ranges) and the transposed-B q8_0 GEMM of every build, against scalar
// oracles of their stated rounding orders. The split-K kernel is f32 in the
// library's own sets and int8 on every tier; the library's widening
// emulation of the int8 form is checked on any processor.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "kernels/quant_test_util.h"

using namespace tazu;
using namespace gemmtest;
using namespace quanttest;

namespace {

// Fills C before the beta = 0 cases, where a kernel that multiplied the old contents by zero would
// still give NaN. It also serves as the bad activation in the non-finite test.
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// ---- oracles ------------------------------------------------------------------

// Whole K: per block and column the weights d·q, per row a lane-wise fma
// chain over the chunks from zero, its lanes summed in order into the row's
// scalar accumulator.
std::vector<float> wholeKOracle(const std::vector<float>& a, const Weights& w, std::vector<float> c, size_t m,
                                size_t lanes, float alpha, float beta) {
    // Weights are indexed row by row along K, with one half-precision scale for each block of 32
    // rows and column at kb * n + j. `c` arrives by value, holding the old C, and leaves as the
    // result.
    const size_t n = w.n, k = w.k;
    for (size_t r = 0; r < m; ++r)
        for (size_t j = 0; j < n; ++j) {
            float acc = 0.0f;
            for (size_t kb = 0; kb < k / 32; ++kb) {
                const float d = h2f(w.scale[kb * n + j]);
                std::vector<float> t(lanes, 0.0f);
                // Element e goes to lane e % lanes. With 8 lanes, elements 0, 8, 16 and 24 of a
                // block form lane 0's chain of four fma steps.
                for (size_t e = 0; e < 32; ++e) {
                    // d·q is rounded to a float before it enters the fma. The transposed oracle
                    // instead rounds d·A first, and the two groupings can differ in the last bit.
                    const float bf = d * float(w.at(kb * 32 + e, j));
                    t[e % lanes] = std::fmaf(a[r * k + kb * 32 + e], bf, t[e % lanes]);
                }
                float s = t[0];
                for (size_t l = 1; l < lanes; ++l) s += t[l];
                // Lanes are reduced after each block and start again from zero, so `acc` adds one
                // finished sum per block. Keeping the lanes across blocks, as the split-K oracles
                // do, would round differently.
                acc += s;
            }
            c[r * n + j] = finish(acc, alpha, beta, c[r * n + j]);
        }
    return c;
}

// One row, f32 form: L lanes per column kept across all blocks.
std::vector<float> accF32Oracle(const std::vector<float>& a, const Weights& w, std::vector<float> c, size_t lanes,
                                float alpha, float beta) {
    for (size_t j = 0; j < w.n; ++j) {
        std::vector<float> v(lanes, 0.0f);
        for (size_t kk = 0; kk < w.k; ++kk) {
            const float d = h2f(w.scale[kk / 32 * w.n + j]);
            // When lanes divides 32, kk % lanes is also the lane within the block. Each lane's
            // chain then runs on over block borders, and the result does not depend on where K is
            // cut into ranges.
            v[kk % lanes] = std::fmaf(a[kk], d * float(w.at(kk, j)), v[kk % lanes]);
        }
        float s = v[0];
        for (size_t l = 1; l < lanes; ++l) s += v[l];
        c[j] = finish(s, alpha, beta, c[j]);
    }
    return c;
}

// One row, int8 form: eight exact group sums per block, scaled by
// a_scale·d and added lane by lane.
std::vector<float> accI8Oracle(const std::vector<float>& a, const Weights& w, std::vector<float> c, float alpha,
                               float beta) {
    // A is quantised once per block of 32 and the blocks are shared by all columns, just as the
    // kernel's prepared area can serve several tiles of B.
    std::vector<QBlock> qa(w.k / 32);
    for (size_t kb = 0; kb < w.k / 32; ++kb) qa[kb] = quantizeRef(a.data() + kb * 32);
    for (size_t j = 0; j < w.n; ++j) {
        // The int8 form has eight lanes whatever the tier's vector width, one for each group of
        // four bytes in a block, so this oracle takes no lane count.
        float v[8] = {};
        for (size_t kb = 0; kb < w.k / 32; ++kb) {
            const float s = qa[kb].scale * h2f(w.scale[kb * w.n + j]);
            for (size_t g = 0; g < 8; ++g) {
                // Four products of signed bytes reach at most 4 · 128 · 128 = 65536 in magnitude.
                // The sum therefore fits int32 and converts to float exactly; rounding starts with
                // the multiplication by s.
                int32_t dot = 0;
                for (size_t i = 0; i < 4; ++i)
                    dot += int32_t(qa[kb].q[4 * g + i]) * int32_t(w.at(kb * 32 + 4 * g + i, j));
                const float prod = float(dot) * s;
                v[g] = v[g] + prod;
            }
        }
        float sum = v[0];
        for (size_t g = 1; g < 8; ++g) sum += v[g];
        c[j] = finish(sum, alpha, beta, c[j]);
    }
    return c;
}

// Transposed B: 32/L accumulators of fma(q, d·A), added vector by vector,
// then lane by lane.
std::vector<float> ntOracle(const std::vector<float>& a, const Weights& w, std::vector<float> c, size_t m,
                            size_t ldc, size_t lanes, float alpha, float beta) {
    // Number of accumulator vectors that cover a block: 8 lanes give 4 vectors, 16 lanes give 2.
    // Unlike the whole-K oracle, they live across all blocks and are reduced once at the end.
    const size_t ch_n = 32 / lanes;
    for (size_t i = 0; i < m; ++i)
        for (size_t j = 0; j < w.n; ++j) {
            std::vector<float> acc(32, 0.0f);  // chunk ch, lane l at ch * lanes + l
            for (size_t kb = 0; kb < w.k / 32; ++kb) {
                const float d = h2f(w.scale[kb * w.n + j]);
                for (size_t e = 0; e < 32; ++e) {
                    const float da = d * a[i * w.k + kb * 32 + e];
                    acc[e] = std::fmaf(float(w.at(kb * 32 + e, j)), da, acc[e]);
                }
            }
            std::vector<float> total(acc.begin(), acc.begin() + lanes);
            // Whole vectors are added first. With 8 lanes, total[0] is ((acc[0] + acc[8]) +
            // acc[16]) + acc[24], and only then are the lanes summed in order.
            for (size_t ch = 1; ch < ch_n; ++ch)
                for (size_t l = 0; l < lanes; ++l) total[l] = total[l] + acc[ch * lanes + l];
            float s = total[0];
            for (size_t l = 1; l < lanes; ++l) s += total[l];
            // Only the first n elements of each ldc-wide row change. The gaps keep their old
            // values, so comparing the whole buffer also catches writes between rows. With k = 0
            // the sum passed on is plain zero.
            c[i * ldc + j] = finish(s, alpha, beta, c[i * ldc + j]);
        }
    return c;
}

// ---- the split-K protocol ---------------------------------------------------

// Calls the accumulate kernel once per K range (in blocks of 32), with
// `prepared` as the caller's quantised-A area (one area per range).
struct SplitK {
    MatvecAccumulateFn* fn;
    // Both areas start empty and are sized by the first run. A caller that sets them beforehand
    // keeps its own, which is how quantised A passes from one SplitK to the next.
    Buf acc{0}, prepared{0};

    ErrCode run(const std::vector<float>& a, const Weights& w, const std::vector<size_t>& ranges, float alpha,
                float beta, Buf& c, bool prepare = true) {
        // 64 bytes per column hold 16 float lanes; the int8 form's eight lanes take 32 of them.
        if (acc.size() == 0) acc = Buf(w.n * 64);
        // 36 bytes per block of A, plus up to 32 per range for the rounding of area starts below.
        // Ranges {64, 32} get 108 + 64 = 172 bytes and use 96 + 36 = 132.
        if (prepared.size() == 0) prepared = Buf(w.k / 32 * 36 + 32 * ranges.size());
        size_t k0 = 0, area = 0;
        for (size_t i = 0; i < ranges.size(); ++i) {
            const size_t kr = ranges[i];
            // Cuts rows k0 to k0 + kr out of the weights along with their scales. Each range must
            // be a multiple of 32, since a block's scale cannot be divided between two calls.
            Weights part{kr, w.n, std::vector<int8_t>(w.q.begin() + k0 * w.n, w.q.begin() + (k0 + kr) * w.n),
                         std::vector<uint16_t>(w.scale.begin() + k0 / 32 * w.n, w.scale.begin() + (k0 + kr) / 32 * w.n)};
            const std::vector<uint8_t> b = q8Bytes(part);
            Buf ar = Buf::floats(std::vector<float>(a.begin() + k0, a.begin() + k0 + kr), 3);
            const bool last = i + 1 == ranges.size();
            // Only the final call receives C. Until then the partial sums live in `acc`, so the
            // ranges must run in order with the same accumulator area, the first call flagged by i
            // == 0 and the final one by `last`.
            const ErrCode e = fn(params(1, w.n, kr, 0, alpha, beta), last ? c.data() : nullptr, last ? c.size() : 0,
                                 ar.data(), ar.size(), b.data(), b.size(), acc.data(), acc.size(),
                                 prepared.data() + area, kr / 32 * 36, prepare, i == 0, last);
            // Stops at the first refusal, so C is not passed to the kernel unless every earlier
            // range succeeded.
            if (e != kOk) return e;
            k0 += kr;
            // Rounds the area's size up to a multiple of 32 for the next range's offset: one block
            // takes 36 bytes and advances by 64, two take 72 and advance by 96.
            area += (kr / 32 * 36 + 31) / 32 * 32;
        }
        return kOk;
    }
};

// Chooses the oracle: the tier named "lib" takes the f32 form of the split-K kernel, every other
// tier the int8 form.
bool isInt8Tier(const Tier& t) { return std::string(t.name) != "lib"; }

class QMatvec : public TierTest {};

// ---- whole-K kernel ---------------------------------------------------------------

TEST_P(QMatvec, WholeKMatchesOracle) {
    const MatvecKernels& mv = table().matvec;
    // The lane count comes from the table under test, because the oracle's rounding order depends
    // on the kernel's vector width.
    const size_t lanes = mv.tuning.lanes;
    // Covers both ends of the allowed row count, 1 and 16, and column counts of 1, exactly 16, and
    // one past a multiple of 16 (17 and 33).
    const struct {
        size_t m, n, k;
        float alpha, beta;
    } cases[] = {{1, 17, 64, 1.0f, 0.0f}, {16, 33, 96, 0.5f, 1.5f}, {3, 16, 32, -1.0f, 0.0f}, {5, 1, 256, 1.0f, 1.0f}};
    Rng rng(21);
    for (const auto& cs : cases) {
        SCOPED_TRACE(::testing::Message() << "m " << cs.m << " n " << cs.n << " k " << cs.k);
        const Weights w = randomWeights(cs.k, cs.n, rng, false);
        const std::vector<float> a = rng.vec(cs.m * cs.k, -2.0f, 2.0f);
        const std::vector<float> c0 = cs.beta == 0.0f ? std::vector<float>(cs.m * cs.n, kNaN) : rng.vec(cs.m * cs.n);
        const std::vector<uint8_t> b = q8Bytes(w);
        Buf c = Buf::floats(c0, 1), ab = Buf::floats(a, 2);
        // ldc is not read: C is dense with row stride n.
        ASSERT_EQ(mv.matvec_q8_0_kmajor(params(cs.m, cs.n, cs.k, cs.n + 5, cs.alpha, cs.beta), c.data(), c.size(),
                                        ab.data(), ab.size(), b.data(), b.size()),
                  kOk);
        EXPECT_TRUE(sameBits(c.floatsOut(), wholeKOracle(a, w, c0, cs.m, lanes, cs.alpha, cs.beta)));
    }
}

TEST_P(QMatvec, WholeKRefusals) {
    const MatvecKernels& mv = table().matvec;
    // k = 33 and the null buffers would each be wrong for a non-empty call, so kOk here shows that
    // the m = 0 exit comes first.
    EXPECT_EQ(mv.matvec_q8_0_kmajor(params(0, 4, 33), nullptr, 0, nullptr, 0, nullptr, 0), kOk)
        << "m = 0 succeeds before any check";
    Rng rng(2);
    const Weights w = randomWeights(64, 4, rng, false);
    const std::vector<uint8_t> b = q8Bytes(w);
    // Sized for 17 rows so that the 17-row call has long enough buffers and is refused for its row
    // count alone.
    Buf a = Buf::floats(rng.vec(17 * 64)), c(17 * 4 * 4);
    // Lengths are in bytes: with n = 4 and k = 64, a row of C takes 16 and a row of A takes 256.
    // The short cases below sit one byte under the exact need.
    const auto call = [&](size_t m, size_t k, size_t c_len, size_t a_len, size_t b_len) {
        return mv.matvec_q8_0_kmajor(params(m, 4, k), c.data(), c_len, a.data(), a_len, b.data(), b_len);
    };
    EXPECT_EQ(call(16, 64, 16 * 16, 16 * 256, b.size()), kOk);
    EXPECT_EQ(call(17, 64, 17 * 16, 17 * 256, b.size()), kInvalid) << "more than 16 rows";
    EXPECT_EQ(call(1, 48, 16, 256, b.size()), kInvalid) << "k not a multiple of 32";
    EXPECT_EQ(call(2, 64, 31, 512, b.size()), kInvalid) << "C short";
    EXPECT_EQ(call(2, 64, 32, 511, b.size()), kInvalid) << "A short";
    EXPECT_EQ(call(1, 64, 16, 256, b.size() - 1), kInvalid) << "B short";
}

// ---- split-K kernel -----------------------------------------------------------------

TEST_P(QMatvec, SplitKMatchesOracleForAnySplit) {
    const MatvecKernels& mv = table().matvec;
    Rng rng(31);
    const Weights w = randomWeights(160, 21, rng, false);
    const std::vector<float> a = rng.vec(160, -4.0f, 4.0f);
    const std::vector<float> c0 = rng.vec(21);
    // One expected result serves every split: cutting K differently must not change a single
    // rounding step.
    const std::vector<float> want = isInt8Tier(GetParam())
                                        ? accI8Oracle(a, w, c0, 0.75f, 0.5f)
                                        : accF32Oracle(a, w, c0, mv.tuning.lanes, 0.75f, 0.5f);
    for (const std::vector<size_t>& ranges :
         {std::vector<size_t>{160}, std::vector<size_t>{32, 64, 64}, std::vector<size_t>{32, 32, 32, 32, 32}}) {
        SplitK sk{mv.matvec_q8_0_kmajor_accumulate};
        // C is rebuilt from c0 for each split, because beta = 0.5 reads the old contents and the
        // previous run has overwritten them.
        Buf c = Buf::floats(c0);
        ASSERT_EQ(sk.run(a, w, ranges, 0.75f, 0.5f, c), kOk);
        EXPECT_TRUE(sameBits(c.floatsOut(), want)) << ranges.size() << " ranges";
    }
}

// q8_0 weights at the ends of their range (-128, -127, 127, every two
// neighbouring bytes alike) against activations quantised to ±127, where
// each byte pair's products are largest: the int8 forms stay exact.
TEST_P(QMatvec, SplitKExtremeOperandsMatchOracle) {
    if (!isInt8Tier(GetParam())) GTEST_SKIP() << "the library's own sets take the f32 form";
    const size_t k = 96, n = 12;
    const int vals[4] = {-128, 127, -127, -128};
    Weights w{k, n, std::vector<int8_t>(k * n), std::vector<uint16_t>(k / 32 * n, f2h(0.03125f))};
    // Columns 0 to 3 hold one value throughout. Later columns change every two rows: column 4 runs
    // -128, -128, 127, 127, -127, -127, -128, -128. A neighbouring pair can reach 2 · 128 · 127 =
    // 32512, but 2 · 255 · 127 = 64770 if the weights are offset to unsigned, which no longer fits
    // 16 bits.
    for (size_t kk = 0; kk < k; ++kk)
        for (size_t j = 0; j < n; ++j) w.q[kk * n + j] = int8_t(j < 4 ? vals[j] : vals[(kk / 2 + j) % 4]);
    std::vector<float> a(k);
    // Block 0 is all -2, block 1 all 2, and block 2 alternates in pairs (2, 2, -2, -2), so both
    // signs meet each weight pattern, in uniform and in mixed groups.
    for (size_t t = 0; t < k; ++t) a[t] = t < 32 ? -2.0f : t < 64 ? 2.0f : ((t / 2) % 2 ? -2.0f : 2.0f);
    const std::vector<float> c0(n, 0.0f);
    SplitK sk{table().matvec.matvec_q8_0_kmajor_accumulate};
    Buf c = Buf::floats(c0);
    ASSERT_EQ(sk.run(a, w, {64, 32}, 1.0f, 0.0f, c), kOk);
    EXPECT_TRUE(sameBits(c.floatsOut(), accI8Oracle(a, w, c0, 1.0f, 0.0f)));
}

// A NaN in A gives NaN in every column, whichever arithmetic the tier uses;
// an infinity gives no finite column (NaN in the int8 forms, which cannot
// carry the infinity through the integers).
TEST_P(QMatvec, SplitKNonFiniteActivationsGiveNaN) {
    const MatvecKernels& mv = table().matvec;
    Rng rng(8);
    const Weights w = randomWeights(64, 9, rng, false);
    for (const float bad : {kNaN, std::numeric_limits<float>::infinity()}) {
        std::vector<float> a = rng.vec(64);
        // Index 37 lies in the second range, so the bad value joins accumulators that already hold
        // finite sums from the first call.
        a[37] = bad;
        SplitK sk{mv.matvec_q8_0_kmajor_accumulate};
        Buf c(9 * 4);
        ASSERT_EQ(sk.run(a, w, {32, 32}, 1.0f, 0.0f, c), kOk);
        // In the f32 form an infinity times a non-zero weight may stay infinite, so there only
        // non-finiteness is required of every column.
        const bool want_nan = std::isnan(bad) || isInt8Tier(GetParam());
        for (size_t j = 0; j < 9; ++j) {
            EXPECT_FALSE(std::isfinite(c.getf(j))) << bad << " column " << j;
            if (want_nan) EXPECT_TRUE(std::isnan(c.getf(j))) << bad << " column " << j;
        }
    }
}

TEST_P(QMatvec, SplitKRefusals) {
    const MatvecKernels& mv = table().matvec;
    const bool int8 = isInt8Tier(GetParam());
    Rng rng(4);
    const Weights w = randomWeights(64, 5, rng, false);
    const std::vector<uint8_t> b = q8Bytes(w);
    Buf a = Buf::floats(rng.vec(64)), c(5 * 4), acc(5 * 64), prep(64);
    struct Args {
        MatMulParams p;
        size_t c_len, a_len, b_len, acc_len, prep_len;
    };
    // Bytes for five columns of float accumulators: eight lanes each in the int8 form, the tier's
    // own lane count in the f32 form.
    const size_t acc_need = 5 * (int8 ? 32 : 4 * mv.tuning.lanes);
    const Args good{params(1, 5, 64), 20, 256, b.size(), acc_need, 72};
    const auto call = [&](const Args& x, bool last) {
        return mv.matvec_q8_0_kmajor_accumulate(x.p, c.data(), x.c_len, a.data(), x.a_len, b.data(), x.b_len,
                                                acc.data(), x.acc_len, prep.data(), x.prep_len, true, true, last);
    };
    // The unchanged arguments must succeed first, otherwise the refusals below would prove nothing
    // about the field they alter.
    ASSERT_EQ(call(good, true), kOk);
    Args no_c = good;
    no_c.c_len = 0;
    // The successful call above wrote C, so it is refilled with a known pattern before checking
    // that a call without `last` leaves it alone.
    c.fill(0x33);
    EXPECT_EQ(call(no_c, false), kOk) << "without last, C is neither checked nor written";
    EXPECT_EQ(c.bytes(), std::vector<uint8_t>(20, 0x33));
    const std::pair<const char*, std::function<void(Args&)>> bad[] = {
        {"two rows", [](Args& x) { x.p.m = 2; }},
        {"k not a multiple of 32", [](Args& x) { x.p.k = 48; }},
        {"accumulators short", [](Args& x) { x.acc_len -= 1; }},
        {"A short", [](Args& x) { x.a_len -= 4; }},
        {"B short", [](Args& x) { x.b_len -= 1; }},
        {"C short with last", [](Args& x) { x.c_len -= 4; }},
    };
    // Each change is applied to a fresh copy of the good arguments, so alterations do not pile up
    // from one case to the next.
    for (const auto& [what, change] : bad) {
        Args x = good;
        change(x);
        EXPECT_EQ(call(x, true), kInvalid) << what;
    }
    Args short_prep = good;
    short_prep.prep_len = 71;
    EXPECT_EQ(call(short_prep, true), int8 ? kInvalid : kOk) << "the prepared area matters to the int8 form only";
}

// ---- transposed q8_0 B ----------------------------------------------------------------

TEST_P(QMatvec, TransposedMatchesOracle) {
    const MatmulNtKernels& nt = table().matmul_nt;
    const size_t lanes = nt.tuning.lanes;
    // An ldc of 0 stands for n. The second and fourth cases leave gaps between rows, and the
    // fourth has k = 0, where no products are added but C must still be finished with alpha and
    // beta.
    const struct {
        size_t m, n, k, ldc;
        float alpha, beta;
    } cases[] = {{1, 5, 64, 0, 1.0f, 0.0f}, {3, 7, 96, 9, 0.5f, 2.0f}, {4, 33, 32, 0, -1.0f, 0.0f}, {2, 3, 0, 4, 1.0f, 0.5f}};
    Rng rng(41);
    for (const auto& cs : cases) {
        SCOPED_TRACE(::testing::Message() << "m " << cs.m << " n " << cs.n << " k " << cs.k);
        const Weights w = randomWeights(cs.k, cs.n, rng, false);
        const std::vector<float> a = rng.vec(cs.m * cs.k, -2.0f, 2.0f);
        // The last row needs no padding after it: m = 3, ldc = 9, n = 7 gives 2 · 9 + 7 = 25
        // floats, the smallest C the kernel has to accept.
        const size_t ldc = cs.ldc ? cs.ldc : cs.n, len = (cs.m - 1) * ldc + cs.n;
        const std::vector<float> c0 = cs.beta == 0.0f ? std::vector<float>(len, kNaN) : rng.vec(len);
        const std::vector<uint8_t> b = q8RowsBytes(w);
        Buf c = Buf::floats(c0, 1), ab = Buf::floats(a, 2);
        ASSERT_EQ(nt.matmul_q8_0(params(cs.m, cs.n, cs.k, cs.ldc, cs.alpha, cs.beta), c.data(), c.size(), ab.data(),
                                 ab.size(), b.data(), b.size()),
                  kOk);
        EXPECT_TRUE(sameBits(c.floatsOut(), ntOracle(a, w, c0, cs.m, ldc, lanes, cs.alpha, cs.beta)));
    }
}

TEST_P(QMatvec, TransposedRefusals) {
    const MatmulNtKernels& nt = table().matmul_nt;
    Rng rng(6);
    const Weights w = randomWeights(64, 4, rng, false);
    const std::vector<uint8_t> b = q8RowsBytes(w);
    // Exact sizes for m = 2, n = 4, k = 64: 512 bytes of A and 32 of C. The short cases drop one
    // float from these, and one byte from B.
    Buf a = Buf::floats(rng.vec(2 * 64)), c(2 * 4 * 4);
    const auto call = [&](size_t ldc, size_t k, size_t c_len, size_t a_len, size_t b_len) {
        return nt.matmul_q8_0(params(2, 4, k, ldc), c.data(), c_len, a.data(), a_len, b.data(), b_len);
    };
    EXPECT_EQ(call(0, 64, 32, 512, b.size()), kOk);
    EXPECT_EQ(call(3, 64, 32, 512, b.size()), kInvalid) << "ldc below n";
    EXPECT_EQ(call(0, 48, 32, 512, b.size()), kInvalid) << "k not a multiple of 32";
    EXPECT_EQ(call(0, 64, 28, 512, b.size()), kInvalid) << "C short";
    EXPECT_EQ(call(0, 64, 32, 508, b.size()), kInvalid) << "A short";
    EXPECT_EQ(call(0, 64, 32, 512, b.size() - 1), kInvalid) << "B short";
}

INSTANTIATE_TEST_SUITE_P(Tiers, QMatvec, ::testing::ValuesIn(kTiers), tierName);

// The widening emulation of the int8 split-K form runs on any processor and
// must follow the same integer arithmetic as the VNNI tiers.
TEST(QMatvecPortable, SplitKMatchesInt8Oracle) {
    if (!hasV3()) GTEST_SKIP() << skipReason(kTiers[0]);
    Rng rng(51);
    const Weights w = randomWeights(128, 19, rng, false);
    const std::vector<float> a = rng.vec(128, -5.0f, 5.0f);
    const std::vector<float> c0 = rng.vec(19);
    // Taken from the reference set rather than a tier's table, so the int8 arithmetic is checked
    // even where no int8 tier can run.
    SplitK sk{int8ReferenceSets()->matvec_q8_0_kmajor_accumulate};
    Buf c = Buf::floats(c0);
    ASSERT_EQ(sk.run(a, w, {64, 32, 32}, 1.5f, -1.0f, c), kOk);
    EXPECT_TRUE(sameBits(c.floatsOut(), accI8Oracle(a, w, c0, 1.5f, -1.0f)));

    // A second column tile of B reuses the quantised A left by the first
    // (prepare off) and gets the same quantisation.
    const Weights w2 = randomWeights(128, 7, rng, false);
    // Takes over the quantised A with a new accumulator area for seven columns. Since neither is
    // empty, run keeps both; `sk` has given up its prepared area and must not be run again.
    SplitK again{sk.fn, Buf(7 * 64), std::move(sk.prepared)};
    Buf c2(7 * 4);
    // The ranges must match the first run, as they fix where each area starts (0, 96 and 160). A
    // is now 1e9 throughout, so a kernel that quantised it again would miss the expected values,
    // which come from the original `a`.
    ASSERT_EQ(again.run(std::vector<float>(128, 1e9f), w2, {64, 32, 32}, 1.0f, 0.0f, c2, false), kOk);
    EXPECT_TRUE(sameBits(c2.floatsOut(), accI8Oracle(a, w2, std::vector<float>(7, 0.0f), 1.0f, 0.0f)));
}

}  // namespace
