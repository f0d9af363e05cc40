// Rotary embedding against a double-precision rotation, identical across
// tilings and thread counts, and sequence append into caches without a
// policy, rolling and growable, where a refused step leaves the cache as it was.
#include <algorithm>
#include <cmath>

#include "exec_store.h"
#include "storage/manager/sequence_cache.h"

namespace tazu::cpu_test {
namespace {

// Runs the tiled rotary and append steps on tensors held in the fixture's store and compares what
// reads back with plain reference loops. Each fixture wraps one step as a call that takes tensor
// ids and returns a Status, so a test can demand success or one particular error. The references,
// rotate and appended, work on flat row-major vectors, so tiling and threads affect only the
// tested side. A first or one-thread result is usually held against the reference, and later runs
// must then equal that result exactly. Failure tests arm counting.failLendAfter shortly before the
// step and switch it off with -1 before going on.
class RopeTest : public ExecTest {
protected:
    Status rope(size_t threads, uint32_t out, uint32_t x, uint32_t pos, float base = 10000.0f, float scale = 1.0f,
                float proportion = 1.0f) {
        return cpu::execRoPE1DTiled(pool(threads), threads, StepRoPE1DTiled{out, x, pos, base, scale, proportion},
                                    store());
    }
};

// Rotate-half rotation of x [b, t, h, d] in double precision.
std::vector<float> rotate(const std::vector<float>& x, const Sizes& s, const std::vector<float>& pos, double base,
                          size_t pairs) {
    // Starting from a copy means that whatever no pair covers keeps its input value: pairs from
    // index pairs upward, and the last element when d is odd.
    std::vector<float> out = x;
    const size_t d = s[3], half = d / 2;
    // Batch and time are walked as one index, bt = b * T + t, which is also the index of the
    // token's entry in pos.
    for (size_t bt = 0; bt < s[0] * s[1]; ++bt)
        for (size_t h = 0; h < s[2]; ++h) {
            const size_t row = (bt * s[2] + h) * d;
            for (size_t i = 0; i < pairs; ++i) {
                // Pair i turns by pos * base^(-2i/d). With base 10000, d = 16 and i = 4 the factor
                // is 10000^-0.5 = 0.01, so position 100 gives an angle of 1 radian.
                const double ang = double(pos[bt]) * std::pow(base, -2.0 * double(i) / double(d));
                // Both inputs come from x, not out, and the partner of element i sits half a row
                // further on, not beside it.
                const double x1 = x[row + i], x2 = x[row + i + half];
                out[row + i] = float(x1 * std::cos(ang) - x2 * std::sin(ang));
                out[row + i + half] = float(x1 * std::sin(ang) + x2 * std::cos(ang));
            }
        }
    return out;
}

TEST_F(RopeTest, RotationMatchesReferenceAndIsIdenticalAcrossTilingsAndThreads) {
    // 2 * 9 = 18 tokens, one for each entry of pv, whose values are deliberately out of order and
    // include a negative and a large position.
    const Sizes shape{2, 9, 3, 16};
    const std::vector<float> xv = randomValues(product(shape), 11, -2.0f, 2.0f);
    const std::vector<float> pv{0, 1, 2, 3, 7, 100, -5, 4095, 9, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    const std::vector<float> want = rotate(xv, shape, pv, 10000.0, 8);
    for (DType dt : {DType::f32, DType::f16}) {
        // Reset for each dtype: f32 and f16 results differ in precision, so exact equality is
        // asked only among runs of the same dtype.
        const std::vector<float>* first = nullptr;
        std::vector<float> got_first;
        // The middle tiling divides neither axis evenly: 9 tokens split as 4 + 4 + 1 and 3 heads
        // as 2 + 1. The last axis stays whole, because a split one is refused.
        for (const Sizes& tile : {Sizes{2, 9, 3, 16}, Sizes{1, 4, 2, 16}, Sizes{1, 1, 1, 16}}) {
            const uint32_t x = tensor(dt, shape, tile, xv);
            // Positions must be tiled like the first two axes of the output, hence tile[0] and
            // tile[1].
            const uint32_t pos = tensor(DType::i32, {2, 9}, {tile[0], tile[1]}, pv);
            for (size_t threads : kThreadCounts) {
                const uint32_t out = make(dt, shape, tile);
                ASSERT_TRUE(rope(threads, out, x, pos)) << dtypeName(dt);
                const std::vector<float> got = read(out);
                if (!first) {
                    got_first = got;
                    first = &got_first;
                    // The angle is formed in f32: its error grows with the position.
                    for (size_t i = 0; i < want.size(); ++i) {
                        // A token holds 3 * 16 = 48 values, so i / 48 finds its position. Values
                        // 336 to 383 belong to token 7 at position 4095, where the f32 bound
                        // becomes 2e-5 + 4e-7 * 4095, about 1.66e-3.
                        const double p = std::abs(pv[i / (3 * 16)]);
                        // The reference uses the unrounded xv for both dtypes, so the wider f16
                        // bound also has to absorb half-precision rounding of input and output.
                        EXPECT_NEAR(got[i], want[i], (dt == DType::f32 ? 2e-5 : 4e-3) + 4e-7 * p) << i;
                    }
                } else {
                    // No tolerance here: neither the tiling nor the thread count may change a
                    // single value.
                    EXPECT_EQ(got, *first) << dtypeName(dt) << " threads " << threads;
                }
            }
        }
    }
}

// Outputs of 8 MiB and more are written past the cache by the workers: the
// values must be the ones the cached path writes.
TEST_F(RopeTest, LargeOutputWrittenPastTheCacheKeepsItsValues) {
    // 512 * 32 * 128 floats of 4 bytes are exactly 8 MiB, so shrinking any axis would drop this
    // output below the size the test is about.
    const Sizes big{1, 512, 32, 128}, tile{1, 1, 32, 128};
    const std::vector<float> xv = randomValues(product(big), 21);
    std::vector<float> pv(512);
    for (size_t i = 0; i < pv.size(); ++i) pv[i] = float(i);
    const uint32_t x = tensor(DType::f32, big, tile, xv), pos = tensor(DType::i32, {1, 512}, {1, 1}, pv);
    // The same rows through a small output, one token at a time.
    const Sizes one{1, 1, 32, 128};
    std::vector<float> want;
    // Samples tokens 0, 97, 194, 291, 388 and 485, which keeps the reference runs few while
    // reaching across the whole output.
    for (size_t t = 0; t < 512; t += 97) {
        // One token is 32 * 128 = 4096 values, or 16 KiB of output, far below the large-output
        // size.
        const std::vector<float> row(xv.begin() + long(t * 4096), xv.begin() + long((t + 1) * 4096));
        const uint32_t xs = tensor(DType::f32, one, one, row), ps = tensor(DType::i32, {1, 1}, {1, 1}, {pv[t]});
        const uint32_t os = make(DType::f32, one, one);
        ASSERT_TRUE(rope(1, os, xs, ps));
        const std::vector<float> got = read(os);
        want.insert(want.end(), got.begin(), got.end());
    }
    for (size_t threads : kThreadCounts) {
        const uint32_t out = make(DType::f32, big, tile);
        ASSERT_TRUE(rope(threads, out, x, pos));
        const std::vector<float> got = read(out);
        // want holds only the sampled rows back to back, so k counts rows there while t counts
        // tokens in got: k = 2 is compared with t = 194.
        for (size_t t = 0, k = 0; t < 512; t += 97, ++k)
            ASSERT_TRUE(std::equal(want.begin() + long(k * 4096), want.begin() + long((k + 1) * 4096),
                                   got.begin() + long(t * 4096)))
                << "token " << t << " threads " << threads;
    }
}

TEST_F(RopeTest, ProportionOddWidthAndPositionZeroEdges) {
    // D = 10, proportion 0.5: pairs 0 and 1 rotate (floor(5 * 0.5) = 2), the rest copy.
    const Sizes s10{1, 2, 1, 10};
    const std::vector<float> x10 = randomValues(20, 12);
    const std::vector<float> p{3, -3};
    const uint32_t x = tensor(DType::f32, s10, s10, x10), pos = tensor(DType::i32, {1, 2}, {1, 2}, p);
    const uint32_t out = make(DType::f32, s10, s10);
    ASSERT_TRUE(rope(1, out, x, pos, 10000.0f, 1.0f, 0.5f));
    const std::vector<float> got = read(out), want = rotate(x10, s10, p, 10000.0, 2);
    for (size_t i = 0; i < 20; ++i) {
        const size_t c = i % 10;
        // With half = 5, pair 0 is elements 0 and 5 and pair 1 is elements 1 and 6. The other six
        // elements of each row must be copied bit for bit.
        if (c == 0 || c == 1 || c == 5 || c == 6) EXPECT_NEAR(got[i], want[i], 1e-6) << i;
        else EXPECT_EQ(got[i], x10[i]) << i;
    }
    // The negative position undoes the positive one's rotation direction.
    EXPECT_NEAR(got[0], x10[0] * std::cos(3.0f) - x10[5] * std::sin(3.0f), 1e-6);
    // Pair 0 turns by the position itself, since base^0 = 1. At -3 the cosine is unchanged and the
    // sine flips sign, which turns the minus of the formula into a plus.
    EXPECT_NEAR(got[10], x10[10] * std::cos(3.0f) + x10[15] * std::sin(3.0f), 1e-6);

    // Proportion 0 copies exactly; so does position 0.
    ASSERT_TRUE(rope(1, out, x, pos, 10000.0f, 1.0f, 0.0f));
    // out still held the rotated values of the run before, so equality shows that the copy was
    // really written.
    EXPECT_EQ(read(out), x10);
    const uint32_t zero = tensor(DType::i32, {1, 2}, {1, 2}, {0, 0});
    // Angle 0 has cosine 1 and sine 0, so full proportion also returns the input without rounding.
    ASSERT_TRUE(rope(1, out, x, zero));
    EXPECT_EQ(read(out), x10);

    // Odd D: the last element of every head row stays as it was.
    const Sizes s7{1, 2, 2, 7};
    const std::vector<float> x7 = randomValues(28, 13);
    const uint32_t xo = tensor(DType::f32, s7, s7, x7), oo = make(DType::f32, s7, s7);
    ASSERT_TRUE(rope(1, oo, xo, pos));
    const std::vector<float> g7 = read(oo);
    // With d = 7 the pairs are (0, 3), (1, 4) and (2, 5), leaving index 6 alone. Two tokens of two
    // heads make the four rows checked.
    for (size_t r = 0; r < 4; ++r) EXPECT_EQ(g7[r * 7 + 6], x7[r * 7 + 6]);
}

TEST_F(RopeTest, RefusalsMoveNoByte) {
    const Sizes s{1, 2, 2, 8};
    const std::vector<float> xv = randomValues(32, 14);
    const uint32_t x = tensor(DType::f32, s, s, xv), pos = tensor(DType::i32, {1, 2}, {1, 2}, {1, 2});
    const float inf = INFINITY, nan = NAN;
    struct Case {
        const char* what;
        uint32_t out, x, pos;
        float base, scale, proportion;
    };
    // An out of 0 asks the loop below for a fresh output tiled like x. In the scalar cases just
    // one parameter is out of range, so a refusal can be put down to that one.
    const Case cases[] = {
        {"base 0", 0, x, pos, 0.0f, 1.0f, 1.0f},
        {"base negative", 0, x, pos, -2.0f, 1.0f, 1.0f},
        {"base infinite", 0, x, pos, inf, 1.0f, 1.0f},
        {"base NaN", 0, x, pos, nan, 1.0f, 1.0f},
        {"scale 0", 0, x, pos, 10.0f, 0.0f, 1.0f},
        {"scale negative", 0, x, pos, 10.0f, -1.0f, 1.0f},
        {"scale infinite", 0, x, pos, 10.0f, inf, 1.0f},
        {"scale NaN", 0, x, pos, 10.0f, nan, 1.0f},
        {"proportion below 0", 0, x, pos, 10.0f, 1.0f, -0.1f},
        {"proportion above 1", 0, x, pos, 10.0f, 1.0f, 1.1f},
        {"proportion NaN", 0, x, pos, 10.0f, 1.0f, nan},
        {"head dim split", make(DType::f32, s, {1, 2, 2, 4}), tensor(DType::f32, s, {1, 2, 2, 4}, xv), pos, 10.0f,
         1.0f, 1.0f},
        {"x tiled unlike out", make(DType::f32, s, {1, 1, 2, 8}), x, pos, 10.0f, 1.0f, 1.0f},
        {"positions tiled unlike out", 0, x, tensor(DType::i32, {1, 2}, {1, 1}, {1, 2}), 10.0f, 1.0f, 1.0f},
        {"f32 positions", 0, x, tensor(DType::f32, {1, 2}, {1, 2}, {1, 2}), 10.0f, 1.0f, 1.0f},
    };
    for (const Case& c : cases) {
        // One output serves all thread counts of a case, so a write by any of the runs would still
        // show in the check after them.
        const uint32_t out = c.out ? c.out : make(DType::f32, s, s);
        for (size_t threads : kThreadCounts) {
            EXPECT_EQ(errorOf(rope(threads, out, c.x, c.pos, c.base, c.scale, c.proportion)), Error::InvalidArgument)
                << c.what;
        }
        // Relies on make handing out a tensor that reads as zeros; the 32 is 1 * 2 * 2 * 8.
        EXPECT_EQ(read(out), std::vector<float>(32, 0.0f)) << c.what;
    }
}

// Tiles of one head each are shared out by blocks of positions, a block
// through every head tile beside it: the bits are those of whole tiles on one
// thread, also for position tiles over two batches and a short last tile.
TEST_F(RopeTest, PositionBlocksOverHeadTilesGiveTheOneThreadBits) {
    struct Case {
        DType dt;
        Sizes shape, tile;
    } cases[] = {
        {DType::f32, {1, 128, 32, 64}, {1, 64, 1, 64}},  // a decoder's prompt
        {DType::f32, {2, 50, 5, 64}, {2, 16, 1, 64}},
        {DType::f16, {1, 130, 8, 64}, {1, 64, 2, 64}},
    };
    // Position axes that do not divide evenly give the short tiles: 50 tokens in tiles of 16 leave
    // 2, and 130 in tiles of 64 leave 2.
    for (const Case& c : cases) {
        const std::vector<float> xv = randomValues(product(c.shape), 41, -2.0f, 2.0f);
        const uint32_t x = tensor(c.dt, c.shape, c.tile, xv);
        const uint32_t pos = tensor(DType::i32, {c.shape[0], c.shape[1]}, {c.tile[0], c.tile[1]},
                                    randomIndices(c.shape[0] * c.shape[1], 3000, 42));
        // Raw bytes are compared rather than floats, so even a zero of the other sign counts as a
        // difference.
        std::vector<uint8_t> first;
        // 1 has to come first: that run fills first, which the others are compared with.
        for (size_t threads : {1, 3, 8}) {
            const uint32_t out = make(c.dt, c.shape, c.tile);
            ASSERT_TRUE(rope(threads, out, x, pos)) << threads;
            if (threads == 1) first = readBytes(out);
            else EXPECT_EQ(readBytes(out), first) << dtypeName(c.dt) << " threads " << threads;
        }
        for (long after : {0L, 3L, 20L}) {
            const uint32_t out = make(c.dt, c.shape, c.tile);
            // Armed only once the output exists and disarmed right after the run, so the failure
            // strikes the step under test and not the next case's setup.
            counting.failLendAfter(after);
            EXPECT_EQ(errorOf(rope(8, out, x, pos)), Error::OutOfMemory) << after;
            counting.failLendAfter(-1);
        }
    }
}

TEST_F(RopeTest, LendFailureInParallelRunIsReportedAndTilesComeBack) {
    const Sizes s{4, 8, 2, 32};
    const uint32_t x = tensor(DType::f32, s, {1, 2, 2, 32}, randomValues(product(s), 15));
    const uint32_t pos = tensor(DType::i32, {4, 8}, {1, 2}, randomIndices(32, 100, 16));
    for (size_t threads : kThreadCounts) {
        // Each of the three tensors has 16 tiles, 48 in all, so even a failure after 40 lends
        // still falls inside the run.
        for (long after : {0L, 2L, 7L, 40L}) {
            const uint32_t out = make(DType::f32, s, {1, 2, 2, 32});
            counting.failLendAfter(after);
            EXPECT_EQ(errorOf(rope(threads, out, x, pos)), Error::OutOfMemory) << after;
            counting.failLendAfter(-1);
        }
    }
}

// ---- sequence append ---------------------------------------------------------------

class AppendTest : public ExecTest {
protected:
    // The cache id is both input and output: the step writes into the cache in place, so a test
    // that needs the old contents keeps its own vector.
    Status append(uint32_t cache, uint32_t kv, uint32_t ends, size_t threads = 1) {
        return cpu::execSequenceAppendTiled(pool(threads), threads, StepSequenceAppendTiled{cache, kv, ends}, store());
    }
    // Configures the manager before the first registration and just once per test, however many
    // caches are registered afterwards. It returns void because gtest's ASSERT macros need a void
    // function.
    void withPolicy(uint32_t id, const SequenceCachePolicy& p) {
        if (!configured_) {
            ASSERT_TRUE(mgr.configureCache(CacheConfig{1u << 30, 0}));
            configured_ = true;
        }
        ASSERT_TRUE(mgr.registerSequenceCachePolicy(id, p));
    }
    // Asks the manager for the shape as it is now, since an append may have grown the sequence
    // axis. The id must be a live one, as the lookup is dereferenced unchecked.
    Sizes shapeOf(uint32_t id) {
        const TiledTensor* t = *mgr.getConst(id);
        return Sizes(t->shape.begin(), t->shape.end());
    }

private:
    // gtest builds a new fixture object for each test, so this starts out false every time.
    bool configured_ = false;
};

// cache[b, slot(e_b + t), h, :] = kv[b, t, h, :] for a cache of s slots.
std::vector<float> appended(std::vector<float> cache, size_t s, const std::vector<float>& kv, const Sizes& ks,
                            const std::vector<int>& ends, bool rolling) {
    // Works on its own copy of the cache. The ends must not be negative, as they are cast to
    // size_t, and without rolling end + n must stay within s or the writes leave the vector.
    const size_t n = ks[1], h = ks[2], d = ks[3];
    for (size_t b = 0; b < ks[0]; ++b)
        for (size_t t = 0; t < n; ++t) {
            // With s = 400 and an end of 350, token 49 goes to slot 399 and token 50 wraps to slot
            // 0.
            const size_t slot = rolling ? (size_t(ends[b]) + t) % s : size_t(ends[b]) + t;
            for (size_t hh = 0; hh < h; ++hh)
                for (size_t j = 0; j < d; ++j)
                    cache[((b * s + slot) * h + hh) * d + j] = kv[((b * n + t) * h + hh) * d + j];
        }
    return cache;
}

TEST_F(AppendTest, WritesRowsAtPerBatchPositionsOverTilings) {
    const Sizes cs{2, 8, 3, 4}, ks{2, 3, 3, 4};
    const std::vector<float> kv = randomValues(product(ks), 17);
    const std::vector<float> before = randomValues(product(cs), 18);
    // Batch 0 fills slots 2 to 4 and batch 1 slots 5 to 7, so the second ends exactly at the
    // capacity of 8.
    const std::vector<int> ends{2, 5};
    const std::vector<float> want = appended(before, 8, kv, ks, ends, false);
    for (DType dt : {DType::f32, DType::f16}) {
        // Sequence tiles of 3 put slot 2 in one tile and slots 3 and 4 in the next, so batch 0's
        // block straddles a tile border.
        for (const Sizes& ct : {cs, Sizes{1, 3, 2, 4}, Sizes{1, 1, 1, 4}}) {
            for (const Sizes& kt : {ks, Sizes{2, 2, 1, 4}}) {
                const uint32_t cache = tensor(dt, cs, ct, before);
                const uint32_t k = tensor(dt, ks, kt, kv);
                ASSERT_TRUE(append(cache, k, tensor(DType::i32, {2}, {2}, {2, 5})));
                std::vector<float> w = want;
                // An f16 cache holds both the old contents and the appended rows as halves, so the
                // expected vector is rounded as a whole.
                if (dt == DType::f16)
                    for (float& x : w) x = roundToHalf(x);
                EXPECT_EQ(read(cache), w) << dtypeName(dt);
            }
        }
    }
}

// A prompt's rows go to the pool by heads and blocks of positions: the cache
// is the one-thread cache, over a run of more positions than are mapped at
// once, a rolling wrap and a growth; a tile lent to no worker fails the run.
TEST_F(AppendTest, PromptRowsOnThePoolLandAsOnOneThread) {
    enum Policy { none, rolling, growable };
    struct Case {
        const char* what;
        DType dt;
        Sizes cs, ct, ks, kt;
        std::vector<int> ends;
        Policy policy;
    } cases[] = {
        {"decoder prompt", DType::f32, {1, 320, 8, 64}, {1, 256, 8, 64}, {1, 128, 8, 64}, {1, 64, 1, 64}, {5}, none},
        {"two runs, two batches", DType::f16, {2, 600, 4, 64}, {1, 64, 4, 64}, {2, 300, 4, 64}, {1, 100, 1, 64},
         {7, 250}, none},
        {"rolling wrap", DType::f32, {1, 400, 4, 64}, {1, 50, 4, 64}, {1, 300, 4, 64}, {1, 64, 1, 64}, {350}, rolling},
        {"growth", DType::f16, {1, 64, 3, 64}, {1, 64, 3, 64}, {1, 250, 3, 64}, {1, 64, 3, 64}, {30}, growable},
    };
    // The ends fit each policy: 250 + 300 = 550 stays within 600 slots, 350 + 300 = 650 wraps past
    // 400, and 30 + 250 = 280 forces growth from 64 while staying below the 1024 maximum.
    for (const Case& c : cases) {
        const std::vector<float> kv = randomValues(product(c.ks), 23);
        const std::vector<float> before = randomValues(product(c.cs), 24);
        // Builds a new cache for each run, because an append changes the contents and perhaps the
        // shape, and every run must start from the same state.
        auto made = [&] {
            const uint32_t cache = tensor(c.dt, c.cs, c.ct, before);
            if (c.policy == rolling) withPolicy(cache, SequenceCachePolicy::makeRolling({c.cs[1]}));
            if (c.policy == growable) withPolicy(cache, SequenceCachePolicy::makeGrowable({c.cs[1], 2, 1, 1024}));
            return cache;
        };
        const uint32_t k = tensor(c.dt, c.ks, c.kt, kv);
        // The tensor helper takes its values as floats whatever the dtype, so the integer ends are
        // converted first.
        const uint32_t ends = tensor(DType::i32, {c.cs[0]}, {c.cs[0]}, std::vector<float>(c.ends.begin(), c.ends.end()));
        std::vector<float> first;
        for (size_t threads : {1, 3, 8}) {
            const uint32_t cache = made();
            ASSERT_TRUE(append(cache, k, ends, threads)) << c.what;
            if (threads == 1) {
                first = read(cache);
                // Read after the append: for the growable case this is the new capacity, not
                // c.cs[1].
                const size_t s = shapeOf(cache)[1];
                std::vector<float> grown(c.cs[0] * s * c.cs[2] * c.cs[3], 0.0f);
                // Growth widens the stride between batches from c.cs[1] to s slots, so each batch
                // is copied to its own new offset. Slots that are neither old nor appended are
                // expected to be zero.
                if (c.policy != growable) grown = before;
                else
                    for (size_t b = 0; b < c.cs[0]; ++b)
                        std::copy_n(before.begin() + b * c.cs[1] * c.cs[2] * c.cs[3], c.cs[1] * c.cs[2] * c.cs[3],
                                    grown.begin() + b * s * c.cs[2] * c.cs[3]);
                std::vector<float> w = appended(grown, s, kv, c.ks, c.ends, c.policy == rolling);
                if (c.dt == DType::f16)
                    for (float& x : w) x = roundToHalf(x);
                EXPECT_EQ(first, w) << c.what;
            } else {
                EXPECT_EQ(read(cache), first) << c.what << " threads " << threads;
            }
        }
        // Each failure point needs its own cache, and the growable case can thus fail at different
        // stages of growing and copying.
        for (long after : {0L, 3L, 9L}) {
            const uint32_t cache = made();
            counting.failLendAfter(after);
            EXPECT_EQ(errorOf(append(cache, k, ends, 8)), Error::OutOfMemory) << c.what << " " << after;
            counting.failLendAfter(-1);
        }
    }
}

TEST_F(AppendTest, RollingCacheWrapsPositions) {
    const Sizes cs{1, 4, 1, 2}, ks{1, 3, 1, 2};
    const std::vector<float> kv{1, 2, 3, 4, 5, 6};
    const uint32_t cache = tensor(DType::f32, cs, {1, 2, 1, 2}, std::vector<float>(8, 0.0f));
    withPolicy(cache, SequenceCachePolicy::makeRolling({4}));
    ASSERT_TRUE(append(cache, tensor(DType::f32, ks, ks, kv), tensor(DType::i32, {1}, {1}, {6})));
    // Positions 6, 7, 8 land in slots 2, 3, 0.
    EXPECT_EQ(read(cache), (std::vector<float>{5, 6, 0, 0, 1, 2, 3, 4}));
}

TEST_F(AppendTest, GrowableCacheGrowsAndCopiesIntoTheNewCapacity) {
    const Sizes ks{2, 3, 1, 4};
    const std::vector<float> kv = randomValues(product(ks), 19);
    const uint32_t cache = tensor(DType::f32, {2, 4, 1, 4}, {1, 4, 1, 4}, std::vector<float>(32, 0.0f));
    withPolicy(cache, SequenceCachePolicy::makeGrowable({4, 2, 1, 64}));
    // Batch 0 would fit in the old four slots with 1 + 3 = 4; it is batch 1, with 6 + 3 = 9, that
    // makes the cache grow.
    ASSERT_TRUE(append(cache, tensor(DType::f32, ks, ks, kv), tensor(DType::i32, {2}, {2}, {1, 6})));
    const Sizes grown = shapeOf(cache);
    // Has to be fatal: with fewer than 9 slots the reference below would write outside its vector.
    ASSERT_GE(grown[1], 9u);
    EXPECT_EQ(read(cache), appended(std::vector<float>(2 * grown[1] * 4, 0.0f), grown[1], kv, ks, {1, 6}, false));
}

// Every position is checked before the cache grows: a refused later position
// leaves shape and contents as they were.
TEST_F(AppendTest, RefusedPositionLeavesTheCacheAsItWas) {
    const Sizes ks{2, 2, 1, 4};
    const std::vector<float> kv = randomValues(product(ks), 20);
    const std::vector<float> before = randomValues(32, 21);
    struct Case {
        const char* what;
        bool growable;
        Sizes cache_tile;
        std::vector<float> ends;
    };
    // In the growable cases batch 0 alone would call for growth, for example 5 + 2 = 7 slots out
    // of 4, while the fault lies elsewhere: 15 + 2 = 17 exceeds the maximum of 16. Growing before
    // checking everything would therefore show in the shape.
    const Case cases[] = {
        {"growable: batch 1 beyond the maximum", true, {1, 4, 1, 4}, {5, 15}},
        {"growable: negative index after a growing one", true, {1, 4, 1, 4}, {9, -1}},
        {"growable: split last axis", true, {1, 4, 1, 2}, {6, 0}},
        {"none: end + N beyond S", false, {1, 4, 1, 4}, {0, 3}},
        {"none: end -1", false, {1, 4, 1, 4}, {-1, 0}},
        {"none: split last axis", false, {1, 4, 1, 2}, {0, 0}},
    };
    for (const Case& c : cases) {
        const uint32_t cache = tensor(DType::f32, {2, 4, 1, 4}, c.cache_tile, before);
        if (c.growable) withPolicy(cache, SequenceCachePolicy::makeGrowable({4, 2, 1, 16}));
        const uint32_t k = tensor(DType::f32, ks, ks, kv);
        EXPECT_EQ(errorOf(append(cache, k, tensor(DType::i32, {2}, {2}, c.ends))), Error::InvalidArgument) << c.what;
        // The shape is checked as well as the values, since a growth that kept the old rows would
        // still be a change.
        EXPECT_EQ(shapeOf(cache), (Sizes{2, 4, 1, 4})) << c.what;
        EXPECT_EQ(read(cache), before) << c.what;
    }
}

TEST_F(AppendTest, EmptyBlockWritesNothingButStillChecksIndices) {
    const std::vector<float> before = randomValues(16, 22);
    const uint32_t cache = tensor(DType::f32, {2, 2, 1, 4}, {2, 2, 1, 4}, before);
    const uint32_t empty = make(DType::f32, {2, 1, 1, 4}, {2, 1, 1, 4});
    // The tensor is made with one token and then described as having none, which gives the step a
    // block of length zero.
    counting.overrideMeta(empty, DType::f32, {2, 0, 1, 4}, {2, 1, 1, 4}, {1, 0, 1, 1}, {1, 1, 1, 1});
    // End 100 lies far beyond the two slots but passes, because with no rows nothing would be
    // written there. A negative end is refused even so.
    EXPECT_TRUE(append(cache, empty, tensor(DType::i32, {2}, {2}, {100, 0})));
    EXPECT_EQ(errorOf(append(cache, empty, tensor(DType::i32, {2}, {2}, {0, -1}))), Error::InvalidArgument);
    EXPECT_EQ(read(cache), before);
}

TEST_F(AppendTest, LendFailureDuringCopyGivesEveryTileBack) {
    const Sizes cs{2, 6, 2, 4}, ks{2, 3, 2, 4};
    const uint32_t k = tensor(DType::f32, ks, {1, 1, 1, 4}, randomValues(product(ks), 23));
    // The kv block has 2 * 3 * 2 = 12 one-row tiles, so the later failure points strike when part
    // of the copying may already be under way.
    for (long after : {0L, 1L, 3L, 6L}) {
        const uint32_t cache = tensor(DType::f32, cs, {1, 2, 1, 4}, std::vector<float>(product(cs), 0.0f));
        counting.failLendAfter(after);
        EXPECT_EQ(errorOf(append(cache, k, tensor(DType::i32, {2}, {2}, {0, 2}))), Error::OutOfMemory);
        counting.failLendAfter(-1);
    }
}

}  // namespace
}  // namespace tazu::cpu_test
