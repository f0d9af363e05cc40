// The indirect-A product of every size class whose set has one (the AVX-512
// tier's): rows of A reached through pointers, against a scalar oracle of one
// fused multiply-add chain per element plus the bias.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "kernels/gemm_test_util.h"

using namespace tazu;
using namespace gemmtest;

namespace {

struct IndirectSet {
    std::string name;
    const Tier* build;
    int cls;
};

// Names the case in listings and failure messages (not its raw bytes).
void PrintTo(const IndirectSet& s, std::ostream* os) { *os << s.name; }

// Only the sets whose table holds the product: the tables are plain data, so
// this reads them on any processor; a set this processor cannot run is still
// listed and skipped with the reason (a tier this build left out has none).
std::vector<IndirectSet> allSets() {
    std::vector<IndirectSet> v;
    const char* cls[] = {"small", "medium", "large"};
    for (const Tier& b : kTiers) {
        if (std::string(b.name) == "lib") continue;
        for (int c = 0; c < 3; ++c)
            if (b.table() && b.table()->matmul[c].matmul_indirect)
                v.push_back({std::string(b.name) + "_" + cls[c], &b, c});
    }
    return v;
}

class GemmIndirect : public ::testing::TestWithParam<IndirectSet> {
protected:
    void SetUp() override {
        const IndirectSet& s = GetParam();
        if (!s.build->supported()) GTEST_SKIP() << skipReason(*s.build);
        ks = s.build->table()->matmul[s.cls];
        NR = ks.tuning.nr;
        KC = ks.tuning.kc;
    }
    // B of `k` steps and `width` columns packed as one tile of the set (the
    // tile at the start of the scratch, aligned).
    Buf packB(const std::vector<float>& b, size_t k, size_t width) {
        Buf scratch(ks.scratch_bytes), bb = Buf::floats(b);
        EXPECT_EQ(ks.pack_b_tile(scratch.data(), scratch.size(), k, width, bb.data(), bb.size()), kOk);
        return scratch;
    }

    F32Kernels ks{};
    size_t NR = 0, KC = 0;
};

// Rows are picked from a pool of A rows (some twice, some from the middle of
// a row; null ones add nothing, whole tiles or a few rows of one), segments
// start at any step of a packed tile, and C past n and between rows stays as
// it was.
TEST_P(GemmIndirect, OneChainPerElementThenTheBias) {
    struct Case {
        const char* what;
        size_t m, n, ldc_extra;
        bool bias;
        std::vector<size_t> ks;     // steps of each segment
        std::vector<size_t> first;  // step of the packed tile each segment starts at
        size_t null_from = 0, null_to = 0;  // rows [from, to) of segment 0 are null
    };
    const Case cases[] = {
        {"one full tile, two panels", 8, 2 * NR, 0, true, {KC}, {0}},
        {"rows over several chunks and a short tile", 203, NR, 3, true, {24, 40, 8}, {0, 24, 64}},
        {"partial panel, steps not a multiple of 8", 13, NR + 5, 1, false, {7, 19}, {3, 10}},
        {"a deep segment taken in passes", 17, NR - 3, 0, true, {KC, KC / 2 + 1}, {0, KC / 2 - 1}},
        {"empty segments around the steps", 9, 2 * NR + 1, 2, true, {0, 11, 0}, {0, 5, 0}},
        {"no steps at all: the bias alone", 10, NR + 2, 0, true, {0}, {0}},
        {"no steps and no bias: zeros", 3, 4, 1, false, {}, {}},
        {"null rows: two whole tiles and part of a third", 40, NR, 0, true, {16, 9}, {0, 16}, 3, 21},
        {"every row null in the only segment", 12, NR + 1, 0, true, {KC}, {0}, 0, 12},
    };
    Rng rng;
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.what);
        const size_t width = (tc.n + NR - 1) / NR * NR, ldc = tc.n + tc.ldc_extra;
        // A pool of rows, each long enough for an offset of a_off plus the steps.
        const size_t pool_rows = 37, row_len = 2 * KC + 8;
        const std::vector<float> pool = rng.vec(pool_rows * row_len);
        std::vector<std::vector<float>> bs;
        std::vector<Buf> packed;
        std::vector<std::vector<const float*>> rows;
        std::vector<IndirectSegment> segs;
        std::vector<size_t> a_off;
        for (size_t s = 0; s < tc.ks.size(); ++s) {
            const size_t depth = tc.first[s] + tc.ks[s];
            bs.push_back(rng.vec(depth * width));
            packed.push_back(packB(bs.back(), depth, width));
            std::vector<const float*> r(tc.m);
            for (size_t i = 0; i < tc.m; ++i) {
                const bool null = s == 0 && i >= tc.null_from && i < tc.null_to;
                r[i] = null ? nullptr : pool.data() + (i * 7 + s * 3) % pool_rows * row_len;
            }
            rows.push_back(r);
            a_off.push_back(s * 5 % 9);
        }
        for (size_t s = 0; s < tc.ks.size(); ++s) {
            const size_t at = tc.first[s] * NR;
            const size_t len = width / NR * NR * KC;
            segs.push_back({rows[s].data(), a_off[s], tc.ks[s], packed[s].f() + at, len - at});
        }
        const std::vector<float> bias = rng.vec(tc.n);
        const std::vector<float> c0 = rng.vec(tc.m * ldc, -2.0f, 2.0f);
        std::vector<float> c = c0, want = c0;
        ASSERT_EQ(ks.matmul_indirect(segs.data(), segs.size(), tc.m, tc.n, tc.bias ? bias.data() : nullptr, c.data(),
                                     ldc, c.size()),
                  kOk);
        for (size_t i = 0; i < tc.m; ++i)
            for (size_t j = 0; j < tc.n; ++j) {
                float acc = 0.0f;
                for (size_t s = 0; s < tc.ks.size(); ++s)
                    for (size_t k = 0; rows[s][i] && k < tc.ks[s]; ++k)
                        acc = std::fmaf(rows[s][i][a_off[s] + k], bs[s][(tc.first[s] + k) * width + j], acc);
                want[i * ldc + j] = tc.bias ? acc + bias[j] : acc;
            }
        EXPECT_TRUE(sameBits(c, want));
    }
}

TEST_P(GemmIndirect, RefusalsWriteNothing) {
    Rng rng;
    const size_t m = 3, n = NR + 1, k = 4;
    const size_t packed_len = (n + NR - 1) / NR * NR * KC;
    Buf pb(packed_len * 4 + 64);
    const std::vector<float> a = rng.vec(k), c0 = rng.vec(m * n);
    const float* rows[m] = {a.data(), a.data(), a.data()};
    const IndirectSegment good{rows, 0, k, pb.f(), packed_len};
    auto with = [&](auto edit) {
        IndirectSegment s = good;
        edit(s);
        return s;
    };
    const IndirectSegment bad[] = {
        with([&](IndirectSegment& s) { s.k = KC + 1; }),
        // The last panel's steps reach past the buffer.
        with([&](IndirectSegment& s) { s.packed_b_len = packed_len - KC * NR + k * NR - 1; }),
        with([&](IndirectSegment& s) { s.packed_b = reinterpret_cast<const float*>(pb.data() + 4); }),
        with([&](IndirectSegment& s) { s.rows = nullptr; }),
    };
    for (const IndirectSegment& s : bad) {
        std::vector<float> c = c0;
        const IndirectSegment segs[] = {good, s};
        EXPECT_EQ(ks.matmul_indirect(segs, 2, m, n, nullptr, c.data(), n, c.size()), kInvalid);
        EXPECT_TRUE(sameBits(c, c0));
    }
    std::vector<float> c = c0;
    EXPECT_EQ(ks.matmul_indirect(&good, 1, m, n, nullptr, c.data(), n, c.size() - 1), kInvalid);
    EXPECT_EQ(ks.matmul_indirect(&good, 1, m, n, nullptr, c.data(), n - 1, c.size()), kInvalid);
    EXPECT_EQ(ks.matmul_indirect(nullptr, 1, m, n, nullptr, c.data(), n, c.size()), kInvalid);
    EXPECT_TRUE(sameBits(c, c0));
}

INSTANTIATE_TEST_SUITE_P(Sets, GemmIndirect, ::testing::ValuesIn(allSets()),
                         [](const ::testing::TestParamInfo<IndirectSet>& i) { return i.param.name; });
// Only the AVX-512 tiers build it, and a checked build may have left them out.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(GemmIndirect);

}  // namespace
