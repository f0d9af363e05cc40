/*
 * Checks the normalisation kernels against scalar oracles written here, mostly by comparing bit
 * patterns, so the order of additions and each rounding count as part of the contract. A row goes
 * through in a fixed order: sums are accumulated, a mean and an inverse scale are derived from
 * them, and the apply step then writes the scaled and shifted values. The same steps are run over
 * separate tiles and over one row described as a list of runs, and the two must agree. Every test
 * builds its own data and shares no state with the others.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "backend/cpu/kernels/norm.h"
#include "kernels/row_test_util.h"

using namespace tazu;
using namespace tazu::k_lib::layernorm;
using namespace rowtest;

namespace {

// Sum and sum of squares of one row in the kernels' order.
void statsOracle(const std::vector<float>& x, size_t base, size_t n, float* s, float* q) {
    // Each square is rounded to float before it is summed. A kernel that fused the multiply into
    // the addition would skip that rounding and could differ in the last bit.
    std::vector<float> sq(n);
    for (size_t i = 0; i < n; ++i) sq[i] = x[base + i] * x[base + i];
    *s = rowSumOracle(&x[base], n);
    *q = rowSumOracle(sq.data(), n);
}

TEST(NormStats, SumsMatchOracleAtEveryLength) {
    Rng rng;
    for (size_t cols : kTailLengths) {
        const size_t rows = 3;
        std::vector<float> x = rng.vec(rows * cols, -3, 3);
        for (int half = 0; half < 2; ++half) {
            std::vector<float> xv = x;
            // The oracle works on floats, so for f16 its input is first rounded to what a half can
            // hold; otherwise it would sum values the kernel never sees.
            if (half)
                for (float& v : xv) v = roundHalf(v);
            View v = packed({rows, cols}, half ? 2 : 4);
            Bytes b = half ? f16Bytes(xv) : f32Bytes(xv);
            std::vector<float> s(rows, 1.5f), q(rows, 2.5f);  // added onto what is there
            accumulateStats(cview(b, v, half ? DType::f16 : DType::f32), s.data(), q.data());
            for (size_t r = 0; r < rows; ++r) {
                float ws, wq;
                statsOracle(xv, r * cols, cols, &ws, &wq);
                // The row's total is formed on its own and then added once to the 1.5 already
                // there. Starting the summation from 1.5 would round differently.
                ASSERT_EQ(bits(s[r]), bits(ws + 1.5f)) << cols << " half=" << half;
                ASSERT_EQ(bits(q[r]), bits(wq + 2.5f)) << cols << " half=" << half;
            }
        }
    }
}

// The stated 13-element order: eight lanes added in order, then five tail steps.
TEST(NormStats, ThirteenElementOrderAndSplitRow) {
    Rng rng;
    std::vector<float> x = rng.vec(13, -100, 100);
    float acc = x[0] + x[1];
    // Eight lanes added in order and then the tail amount to plain left-to-right addition for 13
    // elements, so one running sum states the expected order.
    for (int i = 2; i < 13; ++i) acc = acc + x[i];
    View v = packed({1, 13}, 4);
    Bytes b = f32Bytes(x);
    float s = 0.0f, q = 0.0f;
    accumulateStats(cview(b, v, DType::f32), &s, &q);
    // Adding 0.0f mirrors the kernel adding onto a zero accumulator, which would turn a total of
    // -0 into +0.
    EXPECT_EQ(bits(s), bits(acc + 0.0f));
    // The same row as two tiles of 5 and 8: each tile's share added once.
    std::vector<float> a(x.begin(), x.begin() + 5), c(x.begin() + 5, x.end());
    View va = packed({1, 5}, 4), vc = packed({1, 8}, 4);
    Bytes ba = f32Bytes(a), bc = f32Bytes(c);
    float s2 = 0.0f, q2 = 0.0f;
    accumulateStats(cview(ba, va, DType::f32), &s2, &q2);
    accumulateStats(cview(bc, vc, DType::f32), &s2, &q2);
    float sa, qa, sc, qc;
    statsOracle(x, 0, 5, &sa, &qa);
    statsOracle(x, 5, 8, &sc, &qc);
    // The expected value follows the call order: the share of the 5-tile goes in first, then that
    // of the 8-tile. It may differ in its last bits from the unsplit row's sum, because float
    // addition is not associative.
    EXPECT_EQ(bits(s2), bits(sc + (sa + 0.0f)));
    EXPECT_EQ(bits(q2), bits(qc + (qa + 0.0f)));
}

// One row handed over as its runs through several tiles gives, bit for bit,
// the statistics and outputs the tile-wise kernels give over those tiles,
// also when its outputs are streamed.
TEST(NormLine, RunsMatchTileWiseKernels) {
    Rng rng;
    // The runs of 1, 8, 9, 16 and 33 put run ends both on and just past multiples of eight.
    const std::vector<std::vector<size_t>> splits = {{64, 64, 64}, {64, 64, 17}, {13}, {1, 8, 9, 16, 33}};
    for (const std::vector<size_t>& lens : splits) {
        for (Mode mode : {Mode::layernorm, Mode::rmsnorm}) {
            std::vector<Bytes> x, gamma, beta, want, got;
            for (size_t l : lens) {
                x.push_back(f32Bytes(rng.vec(l, -40, 60)));  // off-centre, so the centred pass matters
                gamma.push_back(f32Bytes(rng.vec(l, -2, 2)));
                beta.push_back(f32Bytes(rng.vec(l, -2, 2)));
                want.emplace_back(l * 4);
                got.emplace_back(l * 4);
            }
            float s = 0.0f, q = 0.0f, qc = 0.0f;
            for (size_t k = 0; k < lens.size(); ++k)
                accumulateStats(cview(x[k], packed({1, lens[k]}, 4), DType::f32), &s, &q);
            // These are not the row's true statistics: for 192 elements the mean would be s / 192.
            // Both paths only need the same numbers. The centred pass needs mu, so s must already
            // cover every tile.
            const float mu = s * 0.01f, inv = 0.37f;
            for (size_t k = 0; k < lens.size(); ++k)
                accumulateCentredSq(cview(x[k], packed({1, lens[k]}, 4), DType::f32), &mu, &qc);
            for (size_t k = 0; k < lens.size(); ++k)
                applyNorm(mode, &mu, 1, &inv, 1, mview(want[k], packed({1, lens[k]}, 4), DType::f32), x[k].data(),
                          gamma[k].data(), beta[k].data());
            std::vector<const uint8_t*> xs, gs, bs;
            std::vector<uint8_t*> outs;
            for (size_t k = 0; k < lens.size(); ++k) {
                xs.push_back(x[k].data());
                gs.push_back(gamma[k].data());
                bs.push_back(beta[k].data());
                outs.push_back(got[k].data());
            }
            // The struct takes pointers into these arrays, so they must outlive it and the copy
            // made from it below.
            const LineRuns line{xs.data(), outs.data(), gs.data(), bs.data(), lens.data(), lens.size(), nullptr, nullptr};
            // s, q and qc were built by adding one share per tile, so the line kernels have to
            // keep those run boundaries in their sums instead of chaining across the whole row.
            float ls = 0.0f, lq = 0.0f, lqc = 0.0f;
            lineSumF32(line, &ls);
            lineSumSqF32(line, &lq);
            lineCentredSqF32(line, mu, &lqc);
            EXPECT_EQ(bits(ls), bits(s));
            EXPECT_EQ(bits(lq), bits(q));
            EXPECT_EQ(bits(lqc), bits(qc));
            lineApplyF32(mode, mu, inv, line);
            for (size_t k = 0; k < lens.size(); ++k) EXPECT_EQ(got[k].storage, want[k].storage) << "run " << k;
            // Streamed to outputs at any element offset, with later rows fetched.
            for (size_t shift : {0, 4, 12}) {
                std::vector<Bytes> sgot;
                std::vector<uint8_t*> souts;
                // The shifts are in bytes, 0, 1 and 3 floats, so 32 spare bytes leave room after
                // the largest shift of 12.
                for (size_t l : lens) sgot.emplace_back(l * 4 + 32);
                for (Bytes& o : sgot) souts.push_back(o.data() + shift);
                LineRuns streamed = line;
                streamed.out = souts.data();
                // The row stands in for its own later rows. Fetching them must leave the results
                // equal to the same expected bytes.
                streamed.fetch_x = xs.data();
                streamed.fetch_out = souts.data();
                streamed.stream = true;
                lineApplyF32(mode, mu, inv, streamed);
                for (size_t k = 0; k < lens.size(); ++k)
                    ASSERT_EQ(std::memcmp(souts[k], want[k].data(), lens[k] * 4), 0) << "run " << k << " shift " << shift;
            }
        }
    }
}

float applyOracle(Mode mode, float x, float mu, float inv, float g, float b) {
    // With x = 2, mu = 0.25, inv = 1.75, g = 1 and b = 0.5, layernorm gives 1.75 * 1.75 + 0.5 =
    // 3.5625, while rmsnorm ignores mu and gives 3.5 + 0.5 = 4.
    const float n = mode == Mode::layernorm ? (x - mu) * inv : x * inv;
    return n * g + b;
}

TEST(NormApply, MatchesOracleForBothModesAndTypes) {
    Rng rng;
    for (Mode mode : {Mode::layernorm, Mode::rmsnorm}) {
        for (size_t cols : kTailLengths) {
            const size_t rows = 2;
            std::vector<float> x = rng.vec(rows * cols, -4, 4), g = rng.vec(cols, 0.5f, 2), be = rng.vec(cols, -1, 1);
            // One entry per row, all different, so using another row's entry shows up. Gamma and
            // beta have one entry per column and serve both rows.
            std::vector<float> mu = {0.25f, -0.5f}, inv = {1.75f, 0.6f};
            for (int half = 0; half < 2; ++half) {
                const DType t = half ? DType::f16 : DType::f32;
                View v = packed({rows, cols}, half ? 2 : 4);
                Bytes xb = half ? f16Bytes(x) : f32Bytes(x), gb = half ? f16Bytes(g) : f32Bytes(g);
                Bytes bb = half ? f16Bytes(be) : f32Bytes(be), out(x.size() * (half ? 2 : 4));
                applyNorm(mode, mu.data(), 2, inv.data(), 2, mview(out, v, t), xb.data(), gb.data(), bb.data());
                for (size_t r = 0; r < rows; ++r) {
                    for (size_t c = 0; c < cols; ++c) {
                        const size_t i = r * cols + c;
                        if (half) {
                            // Inputs are read back from the encoded bytes because encoding to f16
                            // has already rounded them. The arithmetic is done in float and
                            // rounded to half once, at the end.
                            const float y = applyOracle(mode, h2f(u16At(xb, i)), mu[r], inv[r], h2f(u16At(gb, c)),
                                                        h2f(u16At(bb, c)));
                            ASSERT_EQ(u16At(out, i), f2h(y)) << int(mode) << " " << cols << " " << i;
                        } else {
                            const float y = applyOracle(mode, x[i], mu[r], inv[r], g[c], be[c]);
                            ASSERT_EQ(bits(f32At(out, i)), bits(y)) << int(mode) << " " << cols << " " << i;
                        }
                    }
                }
            }
        }
    }
}

TEST(NormApply, StatedEdgeCases) {
    Rng rng;
    const size_t rows = 5, cols = 11;
    std::vector<float> x = rng.vec(rows * cols, -2, 2);
    // A gamma of 1 and a beta of 0 leave the bare normalised value in the output.
    std::vector<float> ones(cols, 1.0f), zeros(cols, 0.0f);
    Bytes xb = f32Bytes(x), gb = f32Bytes(ones), bb = f32Bytes(zeros);
    View v = packed({rows, cols}, 4);
    // mu of 3 entries, inv of 4, five rows: rows 3 and 4 stay as they were.
    std::vector<float> mu = {0.5f, -1.0f, 0.0f}, inv = {2.0f, 0.5f, 1.5f, 3.0f};
    Bytes out(rows * cols * 4);
    applyNorm(Mode::layernorm, mu.data(), 3, inv.data(), 4, mview(out, v, DType::f32), xb.data(), gb.data(),
              bb.data());
    for (size_t r = 0; r < 3; ++r)
        for (size_t c = 0; c < cols; ++c)
            EXPECT_EQ(bits(f32At(out, r * cols + c)), bits((x[r * cols + c] - mu[r]) * inv[r]));
    // Only min(5, 3, 4) = 3 rows are written, so bytes from 3 * 11 * 4 = 132 on must keep the 0xCD
    // that a new buffer is expected to hold.
    for (size_t i = 3 * cols * 4; i < out.len; ++i) ASSERT_EQ(out.data()[i], 0xCD);
    // rmsnorm never reads mu: NaN there changes nothing.
    std::vector<float> nan_mu(4, NAN), inv4 = {2.0f, 0.5f, 1.5f, 3.0f};
    Bytes o2(rows * cols * 4);
    applyNorm(Mode::rmsnorm, nan_mu.data(), 4, inv4.data(), 4, mview(o2, v, DType::f32), xb.data(), gb.data(),
              bb.data());
    for (size_t r = 0; r < 4; ++r)
        for (size_t c = 0; c < cols; ++c)
            EXPECT_EQ(bits(f32At(o2, r * cols + c)), bits(x[r * cols + c] * inv4[r] * 1.0f + 0.0f));
    // f16 results beyond the range store infinities.
    View vh = packed({1, 9}, 2);
    // 1000 * 1000 is 1,000,000, far above 65504, the largest finite half, so each result becomes
    // 0x7C00, positive infinity.
    Bytes xh = f16Bytes(std::vector<float>(9, 1000.0f)), gh = f16Bytes(std::vector<float>(9, 1000.0f));
    Bytes bh = f16Bytes(std::vector<float>(9, 0.0f)), oh(18);
    float m0 = 0.0f, i0 = 1.0f;
    applyNorm(Mode::rmsnorm, &m0, 1, &i0, 1, mview(oh, vh, DType::f16), xh.data(), gh.data(), bh.data());
    for (size_t i = 0; i < 9; ++i) EXPECT_EQ(u16At(oh, i), 0x7C00);
}

// The whole normalisation as a caller assembles it, against double precision.
TEST(NormApply, LayerNormCloseToPrecise) {
    Rng rng;
    const size_t n = 77;
    std::vector<float> x = rng.vec(n, -3, 5), g = rng.vec(n, 0.5f, 1.5f), be = rng.vec(n, -0.5f, 0.5f);
    View v = packed({1, n}, 4);
    Bytes xb = f32Bytes(x), gb = f32Bytes(g), bb = f32Bytes(be), out(n * 4);
    float s = 0.0f, q = 0.0f;
    accumulateStats(cview(xb, v, DType::f32), &s, &q);
    const float inv_n = 1.0f / float(n);
    // The mean of squares minus the squared mean can round to slightly below zero for a nearly
    // constant row. The clamp keeps the square root from giving NaN.
    const float mean = s * inv_n, var = std::fmax(q * inv_n - mean * mean, 0.0f);
    // The added 1e-5 keeps inv finite when the variance is 0, at about 316.
    const float inv = 1.0f / std::sqrt(var + 1e-5f);
    applyNorm(Mode::layernorm, &mean, 1, &inv, 1, mview(out, v, DType::f32), xb.data(), gb.data(), bb.data());
    double dm = 0, dv = 0;
    for (float t : x) dm += t;
    dm /= n;
    for (float t : x) dv += (t - dm) * (t - dm);
    dv /= n;
    for (size_t i = 0; i < n; ++i) {
        const double want = (x[i] - dm) / std::sqrt(dv + 1e-5) * g[i] + be[i];
        // A tolerance replaces the bit comparison here because the reference takes its variance
        // from centred differences in double, which rounds differently from the single float pass.
        EXPECT_NEAR(f32At(out, i), want, 1e-4) << i;
    }
}

}  // namespace
