// Blocked f32 GEMM (packers, tile drivers, micro-kernel forms) of every size
// class of every tier table and every candidate of the library's own build,
// against a scalar oracle written from the stated operation order.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "kernels/gemm_test_util.h"

using namespace tazu;
using namespace gemmtest;

namespace {

// One kernel set under test. Exactly one of cls and cand is not -1, and SetUp uses that to decide
// where the kernels come from.
struct GemmSet {
    std::string name;
    const Tier* build;
    int cls;   // tier table class, or -1
    int cand;  // candidate index, or -1
};

// Names the case in listings and failure messages (not its raw bytes).
void PrintTo(const GemmSet& s, std::ostream* os) { *os << s.name; }

// The tiers other than "lib" give their three size classes from the tier table. The nine
// candidates follow, with the first row of kTiers as the build that SetUp asks for support.
std::vector<GemmSet> allSets() {
    std::vector<GemmSet> v;
    const char* cls[] = {"small", "medium", "large"};
    for (const Tier& b : kTiers) {
        if (std::string(b.name) == "lib") continue;
        for (int c = 0; c < 3; ++c) v.push_back({std::string(b.name) + "_" + cls[c], &b, c, -1});
    }
    const char* widths[] = {"w4", "w8", "w16"};
    // The index runs through the classes fastest, so i = 5 is named lib_w8_large. The names are
    // right only while matmulCandidates() keeps that same order.
    for (int i = 0; i < 9; ++i)
        v.push_back({std::string("lib_") + widths[i / 3] + "_" + cls[i % 3], &kTiers[0], -1, i});
    return v;
}

class Gemm : public ::testing::TestWithParam<GemmSet> {
protected:
    void SetUp() override {
        const GemmSet& s = GetParam();
        // Skipping in SetUp also keeps the test body from running, so no instruction of an
        // unsupported set is executed.
        if (!s.build->supported()) GTEST_SKIP() << skipReason(*s.build);
        // cand must be looked at first, because a candidate has cls = -1, which is no valid index
        // into matmul.
        ks = s.cand >= 0 ? matmulCandidates()[s.cand].kernels : s.build->table()->matmul[s.cls];
        L = ks.tuning.lanes;
        NR = ks.tuning.nr;
        KC = ks.tuning.kc;
        MC = ks.tuning.mc;
        NC = ks.tuning.nc;
    }
    // Floats of packed B: columns rounded up to whole panels of NR, each panel taking KC steps
    // whatever k is. With NR = 16 and KC = 256, 17 columns need 32 * 256 = 8192.
    size_t packedBFloats(size_t n) const { return (n + NR - 1) / NR * NR * KC; }
    // Floats of packed A: rows rounded up to a multiple of six, each row KC floats long. Seven
    // rows take 12 * KC.
    size_t packedAFloats(size_t m) const { return (m + 5) / 6 * 6 * KC; }

    F32Kernels ks{};
    size_t L = 0, NR = 0, KC = 0, MC = 0, NC = 0;
};

// Whole-vector epilogue of the general forms.
float vecEpilogue(float s, float c, float alpha, float beta) {
    // With beta 0, of either sign, c is not used at all, so a NaN left in C cannot spread.
    // Otherwise c * beta is fused into the sum with a single rounding, which the scalar tail in
    // oracle() does not do.
    const float t = alpha == 1.0f ? s : s * alpha;
    if (beta == 0.0f) return t;
    if (beta == 1.0f) return t + c;
    return std::fmaf(c, beta, t);
}

// C after one driver call, element by element: the FMA chain over k, then the
// epilogue of the form the driver picks for the element's micro-tile.
std::vector<float> oracle(const std::vector<float>& a, const std::vector<float>& b,
                          const std::vector<float>& c0, size_t m, size_t n, size_t k, size_t ldc,
                          float alpha, float beta, size_t lanes, size_t nrw) {
    // Starting from c0 keeps the columns between n and ldc, and anything after the last row, as
    // the expected untouched values.
    std::vector<float> c = c0;
    for (size_t i = 0; i < m; ++i) {
        for (size_t j = 0; j < n; ++j) {
            float s = 0.0f;
            // One chain from +0.0 with steps ascending. Another order, or partial sums added
            // later, would round differently and fail the bit comparison.
            for (size_t r = 0; r < k; ++r) s = std::fmaf(a[i * k + r], b[r * n + j], s);
            // First column and width of the panel that holds j. With nrw = 16, n = 21 and j = 20,
            // j0 is 16 and nr is 5.
            const size_t j0 = j / nrw * nrw, nr = std::min(nrw, n - j0);
            // Rows in the group of six that holds i: for m = 10 and i = 7 it is 10 - 6 = 4.
            const size_t rows = std::min<size_t>(6, m - i / 6 * 6);
            const float cv = c0[i * ldc + j];
            float out;
            // When the panel is full, this branch and the whole-vector path below give equal
            // results. The grouping of rows therefore does not decide the bits, which is why
            // shapes with eight-row tiles can use the same oracle.
            if (nr == nrw && rows == 6) {
                if (alpha == 1.0f && beta == 0.0f) out = s;
                else if (alpha == 1.0f && beta == 1.0f) out = s + cv;
                else out = vecEpilogue(s, cv, alpha, beta);
            } else {
                // Which vector of the narrow panel holds the column. With 8 lanes and nr = 11,
                // columns 0 to 7 form a whole vector and take the vector epilogue, while columns 8
                // to 10 take the scalar one.
                const size_t v = (j - j0) / lanes;
                if (nr >= (v + 1) * lanes) {
                    out = vecEpilogue(s, cv, alpha, beta);
                } else if (beta == 0.0f) {
                    out = alpha * s;
                } else {
                    // Both products are rounded on their own and then added, three roundings
                    // against the fused form of vecEpilogue. Merging the two paths would change
                    // the expected bits.
                    const float t = alpha * s, u = beta * cv;
                    out = t + u;
                }
            }
            c[i * ldc + j] = out;
        }
    }
    return c;
}

struct Case {
    const char* what;
    // ldc is n + ldc_extra. With 0 extra the tests pass ldc = 0, which stands for rows packed
    // tightly.
    size_t m, n, k, ldc_extra;
    float alpha, beta;
    size_t c_offset;  // byte offset of C from a 64-byte boundary
};

const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Shapes relative to the instance: d = NR, l = lanes.
std::vector<Case> cases(size_t l, size_t d, size_t kc, size_t mc, size_t nc) {
    // Written in terms of lanes, NR, KC, MC and NC, so each shape reaches the same kind of tile or
    // block split whatever the set's sizes. For example d + 1 columns leave a last panel one
    // column wide, and mc + 7 rows do not fit one A block.
    return {
        {"1x1x1", 1, 1, 1, 0, 1.0f, 0.0f, 3},
        {"full tile a1b0", 6, d, 8, 0, 1.0f, 0.0f, 0},
        {"full tile a1b0 unaligned C", 6, d, 8, 0, 1.0f, 0.0f, 4},
        {"full tile a1b1", 12, 2 * d, 16, 0, 1.0f, 1.0f, 0},
        {"full tile a1b1 unaligned C", 12, 2 * d, 16, 0, 1.0f, 1.0f, 1},
        {"full tile general", 6, d, 9, 0, 2.5f, -0.75f, 0},
        {"beta -0 is beta 0", 6, d, 7, 0, 1.0f, -0.0f, 0},
        {"kc 15", 6, d, 15, 0, 0.5f, 2.0f, 2},
        {"edge rows and cols", 7, d + 1, 9, 0, 0.5f, 2.0f, 1},
        {"nr = lanes", 6, l, 7, 3, 1.0f, 0.0f, 0},
        {"lanes < nr < NR", 5, l + 3, 17, 0, 1.5f, 0.3f, 0},
        {"nr < lanes", 3, l - 1, 4, 0, 1.0f, 1.0f, 0},
        {"ldc > n", 13, 2 * d + 3, 15, 5, 1.0f, 1.0f, 0},
        {"k = 1, m = 1", 1, 3 * d, 1, 0, -2.0f, 0.5f, 0},
        {"k = 0", 8, d + 2, 0, 0, 1.0f, 0.0f, 0},
        {"k = 0 a1b1", 8, d + 2, 0, 0, 1.0f, 1.0f, 0},
        {"NaN alpha", 7, d + 1, 5, 0, kNaN, 0.0f, 0},
        {"NaN beta", 7, d + 1, 5, 0, 1.0f, kNaN, 0},
        {"three row groups, whole panels and a vector", 17, 2 * d + l, kc, 0, 1.0f, 1.0f, 0},
        {"eight rows a1b0", 8, 2 * d, 11, 0, 1.0f, 0.0f, 0},
        {"tiles of eight and six rows, split steps", 22, d + 5, kc, 1, 0.75f, -1.5f, 3},
        {"eight rows then two edge rows", 10, d, 9, 0, 1.0f, 1.0f, 0},
        {"C rows fetched while the blocks run, then single steps", 14, 2 * d, 69, 3, 1.0f, 1.0f, 0},
        {"a narrow B: a band of six row groups and one row more", 37, 2 * d + l, kc, 2, 0.5f, -1.0f, 1},
        {"a wide B: bands of fewer rows", 37, nc, 21, 0, 1.0f, 1.0f, 0},
        {"several A blocks, full B tile", mc + 7, nc, kc, 0, 1.0f, 0.0f, 0},
        {"several A blocks general", mc + 13, nc - 1, kc, 2, -1.25f, 0.5f, 0},
    };
}

TEST_P(Gemm, PackedBAndInPlaceMatchOracle) {
    Rng rng;
    for (const Case& cs : cases(L, NR, KC, MC, NC)) {
        SCOPED_TRACE(cs.what);
        const size_t ldc = cs.n + cs.ldc_extra;
        std::vector<float> a = rng.vec(cs.m * cs.k), b = rng.vec(cs.k * cs.n);
        // Three floats beyond the last row of C take part in the comparison, so a store running
        // past the end shows up.
        std::vector<float> c0 = rng.vec(cs.m * ldc + 3, -2.0f, 2.0f);
        // With no steps the chain is +0.0, and +0.0 + -0.0 is +0.0. The driver must really do the
        // addition instead of returning early and leaving -0.0 in C.
        if (cs.k == 0 && cs.beta == 1.0f) c0[0] = -0.0f;
        // beta 0: stale NaN in C must not reach the result.
        if (cs.beta == 0.0f)
            for (size_t i = 0; i < cs.m * ldc; i += 2) c0[i] = kNaN;

        // One buffer serves twice: pack_b_tile writes packed B at its start, and matmul_packed_b
        // takes the same buffer as scratch and as packed B. The second product below does not pack
        // again, so it depends on the first having left packed B intact.
        Buf scratch(ks.scratch_bytes);
        // B, A and C start at odd or unusual byte offsets because the drivers take them as bytes
        // and may not assume float alignment.
        Buf bb = Buf::floats(b, 1);
        ASSERT_EQ(ks.pack_b_tile(scratch.data(), scratch.size(), cs.k, cs.n, bb.data(), bb.size()), kOk);
        Buf ab = Buf::floats(a, 2), cb = Buf::floats(c0, cs.c_offset);
        // ldc is passed as 0 when the rows touch, which exercises the default as well as explicit
        // strides.
        const MatMulParams p = params(cs.m, cs.n, cs.k, cs.ldc_extra ? ldc : 0, cs.alpha, cs.beta);
        ASSERT_EQ(ks.matmul_packed_b(scratch.data(), scratch.size(), scratch.f(), KC * NC, p, cb.data(),
                                     cb.size(), ab.data(), ab.size()),
                  kOk);
        const std::vector<float> want =
            oracle(a, b, c0, cs.m, cs.n, cs.k, ldc, cs.alpha, cs.beta, L, NR);
        EXPECT_TRUE(sameBits(cb.floatsOut(), want));
        if (cs.k == 0 && cs.beta == 1.0f) EXPECT_EQ(bits(cb.getf(0)), 0u) << "-0 + 0 gives +0";
        // Asking for the caller's next tile while the steps run (the blocks'
        // extra loop) gives the same bits.
        Buf next(std::max<size_t>(cs.k * cs.n * 4, 64) + 5);
        MatMulParams pn = p;
        pn.b_next = next.data() + 5;
        pn.b_next_len = next.size() - 5;
        // C starts again from c0, because with a nonzero beta a second product on top of the first
        // would give other values.
        Buf cn = Buf::floats(c0, cs.c_offset);
        ASSERT_EQ(ks.matmul_packed_b(scratch.data(), scratch.size(), scratch.f(), KC * NC, pn, cn.data(),
                                     cn.size(), ab.data(), ab.size()),
                  kOk);
        EXPECT_TRUE(sameBits(cn.floatsOut(), want)) << "next tile asked for ahead";
        // Reading A and B where they lie gives the same bits.
        Buf ci = Buf::floats(c0, cs.c_offset);
        // Takes the unpacked byte buffers and no scratch, yet must repeat the same chain and
        // epilogue to match the same oracle.
        ASSERT_EQ(ks.matmul_in_place(p, ci.data(), ci.size(), ab.data(), ab.size(), bb.data(), bb.size()), kOk);
        EXPECT_TRUE(sameBits(ci.floatsOut(), want)) << "in place";
        // B as the columns of a wider tile, NaN beside them, the buffer ending
        // at its last element; the next tile laid out alike asked for ahead.
        if (cs.k == 0) continue;
        const size_t ldb = cs.n + 3;
        // The last row has no gap behind it, so the buffer ends exactly at its last element. k is
        // at least 1 here, otherwise k - 1 would wrap. A NaN read from a gap would poison the sum
        // it enters.
        std::vector<float> wide((cs.k - 1) * ldb + cs.n, kNaN);
        for (size_t r = 0; r < cs.k; ++r) std::copy_n(b.begin() + r * cs.n, cs.n, wide.begin() + r * ldb);
        Buf wb = Buf::floats(wide, 3);
        MatMulParams pw = p;
        // Tells the driver the distance between rows of B; n stays the number of columns it may
        // use.
        pw.ldb = ldb;
        pw.b_next = next.data() + 5;
        pw.b_next_len = next.size() - 5;
        Buf cw = Buf::floats(c0, cs.c_offset);
        ASSERT_EQ(ks.matmul_in_place(pw, cw.data(), cw.size(), ab.data(), ab.size(), wb.data(), wb.size()), kOk);
        EXPECT_TRUE(sameBits(cw.floatsOut(), want)) << "in place, rows ldb apart";
    }
}

TEST_P(Gemm, PackedABEqualsPackedBWithStaleRowsInPackedA) {
    Rng rng;
    for (const Case& cs : cases(L, NR, KC, MC, NC)) {
        SCOPED_TRACE(cs.what);
        const size_t ldc = cs.n + cs.ldc_extra;
        std::vector<float> a = rng.vec(cs.m * cs.k), b = rng.vec(cs.k * cs.n);
        std::vector<float> c0 = rng.vec(cs.m * ldc, -2.0f, 2.0f);
        Buf scratch(ks.scratch_bytes);
        Buf bb = Buf::floats(b), ab = Buf::floats(a, 3);
        ASSERT_EQ(ks.pack_b_tile(scratch.data(), scratch.size(), cs.k, cs.n, bb.data(), bb.size()), kOk);
        // Rows past m and steps past k hold NaN: no written element may see them.
        Buf pa(packedAFloats(cs.m) * 4);
        // Fills everything first, and the packer then overwrites just the m rows of k steps. What
        // remains NaN marks the places the driver may read but whose values must not reach C.
        for (size_t i = 0; i < packedAFloats(cs.m); ++i) pa.setf(i, kNaN);
        ASSERT_EQ(ks.pack_a_tile(cs.k, cs.m, ab.data(), ab.size(), pa.f(), packedAFloats(cs.m)), kOk);

        const MatMulParams p = params(cs.m, cs.n, cs.k, cs.ldc_extra ? ldc : 0, cs.alpha, cs.beta);
        // The two products write to differently aligned copies of the same C, so agreement also
        // shows that the alignment of C does not affect the result.
        Buf c1 = Buf::floats(c0), c2 = Buf::floats(c0, 1);
        ASSERT_EQ(ks.matmul_packed_ab(pa.f(), packedAFloats(cs.m), scratch.f(), KC * NC, p, c1.data(),
                                      c1.size()),
                  kOk);
        ASSERT_EQ(ks.matmul_packed_b(scratch.data(), scratch.size(), scratch.f(), KC * NC, p, c2.data(),
                                     c2.size(), ab.data(), ab.size()),
                  kOk);
        // The packed-B product is the reference here; the previous test compares that one with the
        // oracle.
        EXPECT_TRUE(sameBits(c1.floatsOut(), c2.floatsOut()));
        // The same while the caller's next tile is asked for ahead.
        MatMulParams pn = p;
        // The 64 extra bytes keep the buffer from being empty when k is 0.
        Buf next(cs.k * cs.n * 4 + 64);
        pn.b_next = next.data();
        pn.b_next_len = next.size();
        Buf cn = Buf::floats(c0);
        ASSERT_EQ(ks.matmul_packed_ab(pa.f(), packedAFloats(cs.m), scratch.f(), KC * NC, pn, cn.data(), cn.size()),
                  kOk);
        EXPECT_TRUE(sameBits(cn.floatsOut(), c2.floatsOut())) << "next tile asked for ahead";
        // A read where it lies, rows KC apart: the buffer may end at row m - 1's
        // k-th step (heap-exact, so a read past it shows under ASan).
        if (cs.m == 0) continue;
        // Row i starts at i * KC and the last row needs just its k steps, hence (m - 1) * KC + k
        // instead of the full rounded-up size. The tails of earlier rows past step k are still
        // NaN.
        std::vector<float> tight((cs.m - 1) * KC + cs.k);
        for (size_t i = 0; i < tight.size(); ++i) tight[i] = pa.getf(i);
        Buf c3 = Buf::floats(c0);
        ASSERT_EQ(ks.matmul_packed_ab(tight.data(), tight.size(), scratch.f(), KC * NC, p, c3.data(),
                                      c3.size()),
                  kOk);
        EXPECT_TRUE(sameBits(c3.floatsOut(), c2.floatsOut())) << "A as stored";
    }
}

// The in-place product refuses what it cannot read or write, changing nothing.
TEST_P(Gemm, InPlaceRefusesBadArgumentsWithoutWriting) {
    Rng rng;
    Buf a = Buf::floats(rng.vec(3 * 8)), b = Buf::floats(rng.vec(8 * 6)), c(3 * 5 * 4);
    MatMulParams strided = params(3, 5, 8);
    // B is 8 rows of 6 floats of which 5 columns are used, so it is valid with ldb = 6. The narrow
    // copy sets 4, less than the 5 columns.
    strided.ldb = 6;
    MatMulParams narrow = strided;
    narrow.ldb = 4;
    c.fill(0x77);
    const std::vector<uint8_t> before = c.bytes();
    // Lengths are in bytes. Rows of B 6 floats apart need (7 * 6 + 5) * 4 = 188 bytes, as the last
    // row stops after 5 columns, and that case passes 184.
    const struct {
        const char* what;
        MatMulParams p;
        size_t a_len, b_len, c_len;
    } bad[] = {
        {"A one float short", params(3, 5, 8), 3 * 8 * 4 - 4, 8 * 5 * 4, 15 * 4},
        {"B one float short", params(3, 5, 8), 3 * 8 * 4, 8 * 5 * 4 - 4, 15 * 4},
        {"C one float short", params(3, 5, 8), 3 * 8 * 4, 8 * 5 * 4, 15 * 4 - 4},
        {"ldc below n", params(3, 5, 8, 4), 3 * 8 * 4, 8 * 5 * 4, 15 * 4},
        {"ldb below n", narrow, 3 * 8 * 4, 8 * 6 * 4, 15 * 4},
        {"B one float short of its rows ldb apart", strided, 3 * 8 * 4, (7 * 6 + 5) * 4 - 4, 15 * 4},
        {"m times k overflows", params(SIZE_MAX / 2, 5, 8), 3 * 8 * 4, 8 * 5 * 4, 15 * 4},
    };
    for (const auto& x : bad) {
        EXPECT_EQ(ks.matmul_in_place(x.p, c.data(), x.c_len, a.data(), x.a_len, b.data(), x.b_len), kInvalid)
            << x.what;
        // The whole of C is compared after each case, so a refusal made after the first stores
        // would be noticed.
        EXPECT_EQ(c.bytes(), before) << x.what;
    }
}

// A read from a caller's tiles of kATileDepth steps (the tiles apart by more
// than their rows, NaN between them, the last ending the buffer) gives the
// bits of the same A packed; what it cannot read in whole tiles of steps and
// whole panels it refuses, C unwritten.
TEST_P(Gemm, TiledAGivesThePackedBits) {
    Rng rng;
    // Number of steps in one tile of A. Each valid shape below uses a k that is a multiple of it.
    const size_t D = kATileDepth;
    const struct {
        const char* what;
        // gap is the number of unused floats between one tile and the next.
        size_t m, k, panels, gap;
        float alpha, beta;
    } shapes[] = {
        {"one tile of steps, eight rows", 8, D, 1, 0, 1.0f, 0.0f},
        {"every tile of the class, edge rows", 64, KC, 2, 0, 1.0f, 1.0f},
        {"tiles apart, rows of both tile kinds", 22, KC, 1, 40, 0.75f, -1.5f},
        {"edge rows only", 5, 2 * D, 1, 3, 1.0f, 0.5f},
        {"several row blocks", 2 * MC + 10, KC, 1, 0, 1.0f, 1.0f},
    };
    for (const auto& sh : shapes) {
        SCOPED_TRACE(sh.what);
        // tile_floats is the distance between the starts of two tiles: m rows of D steps plus the
        // gap.
        const size_t m = sh.m, k = sh.k, n = sh.panels * NR, tiles = k / D, tile_floats = m * D + sh.gap;
        std::vector<float> a = rng.vec(m * k), b = rng.vec(k * n), c0 = rng.vec(m * n, -2.0f, 2.0f);
        // No gap follows the last tile, so the buffer ends with the last row's last step and a
        // check demanding tiles * tile_floats would refuse valid input.
        std::vector<float> tiled((tiles - 1) * tile_floats + m * D, kNaN);
        // Cuts each row of A into runs of D steps. Row r of tile t lands at t * tile_floats + r *
        // D, so with m = 22 and a gap of 40, row 2 of tile 1 starts at (22 * D + 40) + 2 * D.
        for (size_t t = 0; t < tiles; ++t)
            for (size_t r = 0; r < m; ++r)
                std::copy_n(a.begin() + r * k + t * D, D, tiled.begin() + t * tile_floats + r * D);
        Buf bb = Buf::floats(b), ab = Buf::floats(a), pb(ks.scratch_bytes), pa(packedAFloats(m) * 4);
        ASSERT_EQ(ks.pack_b_tile(pb.data(), pb.size(), k, n, bb.data(), bb.size()), kOk);
        ASSERT_EQ(ks.pack_a_tile(k, m, ab.data(), ab.size(), pa.f(), packedAFloats(m)), kOk);
        const MatMulParams p = params(m, n, k, 0, sh.alpha, sh.beta);
        Buf want = Buf::floats(c0), got = Buf::floats(c0, 1);
        // The same A in packed form gives the reference; both products read the same packed B.
        ASSERT_EQ(ks.matmul_packed_ab(pa.f(), packedAFloats(m), pb.f(), packedBFloats(n), p, want.data(),
                                      want.size()),
                  kOk);
        ASSERT_EQ(ks.matmul_tiled_a(tiled.data(), tiled.size(), tile_floats, pb.f(), packedBFloats(n), p, got.data(),
                                    got.size()),
                  kOk);
        EXPECT_TRUE(sameBits(got.floatsOut(), want.floatsOut()));
        // The same while the caller's next A is asked for ahead.
        MatMulParams pn = p;
        // The next operand is announced through the b_next fields although it is an A here. An odd
        // address is given, with the length shortened by the same 5 bytes.
        pn.b_next = reinterpret_cast<const uint8_t*>(a.data()) + 5;
        pn.b_next_len = a.size() * 4 - 5;
        Buf ahead = Buf::floats(c0, 2);
        ASSERT_EQ(ks.matmul_tiled_a(tiled.data(), tiled.size(), tile_floats, pb.f(), packedBFloats(n), pn,
                                    ahead.data(), ahead.size()),
                  kOk);
        EXPECT_TRUE(sameBits(ahead.floatsOut(), want.floatsOut())) << "next A asked for ahead";
    }
    const size_t m = 7, k = 2 * D, n = NR;
    // Two tiles of seven rows without a gap, exactly the length the valid arguments would need.
    std::vector<float> tiled(k / D * m * D, 1.0f);
    // Packed B and C have room for n + 1 columns, so the case with a partial panel is refused for
    // its shape and not for a short buffer.
    Buf pb(packedBFloats(n + 1) * 4), c(m * (n + 1) * 4);
    c.fill(0x77);
    const std::vector<uint8_t> before = c.bytes();
    const struct {
        const char* what;
        size_t a_len, tile_floats;
        MatMulParams p;
    } bad[] = {
        {"steps not whole tiles", tiled.size(), m * D, params(m, n, k - 1)},
        {"columns not whole panels", tiled.size(), m * D, params(m, n + 1, k)},
        {"A one float short", tiled.size() - 1, m * D, params(m, n, k)},
        {"tiles closer than their rows", tiled.size(), m * D - 1, params(m, n, k)},
        {"the last tile beyond A", tiled.size(), SIZE_MAX / 2, params(m, n, k)},
    };
    for (const auto& x : bad) {
        EXPECT_EQ(ks.matmul_tiled_a(tiled.data(), x.a_len, x.tile_floats, pb.f(), packedBFloats(n + 1), x.p, c.data(),
                                    c.size()),
                  kInvalid)
            << x.what;
        EXPECT_EQ(c.bytes(), before) << x.what;
    }
}

// Padding of packed B (tail columns of a narrow panel, steps past k) may
// hold anything: edge tiles multiply the tail columns but never store them.
TEST_P(Gemm, PackedBPaddingNeverReachesC) {
    Rng rng;
    // Three columns spill into a second panel, leaving NR - 3 tail columns there, and k = 11
    // leaves unused steps in both panels.
    const size_t m = 8, n = NR + 3, k = 11;
    std::vector<float> a = rng.vec(m * k), b = rng.vec(k * n), c0 = rng.vec(m * n);
    Buf pb(2 * NR * KC * 4), bb = Buf::floats(b), ab = Buf::floats(a);
    Buf scratch(ks.scratch_bytes);
    ASSERT_EQ(ks.pack_b_tile(scratch.data(), scratch.size(), k, n, bb.data(), bb.size()), kOk);
    for (size_t i = 0; i < 2 * NR * KC; ++i) {
        // Turns a flat index into panel, step and column. With NR = 16 and KC = 256, i = 4131 is
        // panel 1, step 2, column 16 + 3 = 19, which is the first tail column when n is 19.
        const size_t p = i / (NR * KC), r = i % (NR * KC) / NR, col = p * NR + i % NR;
        // Copies just the real elements. The packer's own zeros in the tail columns are replaced
        // by NaN, because zeros there would hide a tail column stored into C.
        pb.setf(i, (r < k && col < n) ? scratch.getf(i) : kNaN);
    }
    Buf pa(packedAFloats(m) * 4);
    ASSERT_EQ(ks.pack_a_tile(k, m, ab.data(), ab.size(), pa.f(), packedAFloats(m)), kOk);
    // The three values of beta take different paths in the epilogue: C ignored, C added, and C
    // scaled.
    for (float beta : {0.0f, 1.0f, 0.5f}) {
        Buf cb = Buf::floats(c0);
        ASSERT_EQ(ks.matmul_packed_ab(pa.f(), packedAFloats(m), pb.f(), 2 * NR * KC, params(m, n, k, 0, 1.0f, beta),
                                      cb.data(), cb.size()),
                  kOk);
        EXPECT_TRUE(sameBits(cb.floatsOut(), oracle(a, b, c0, m, n, k, n, 1.0f, beta, L, NR))) << beta;
    }
}

TEST_P(Gemm, LargerShapesWithinToleranceOfDoubleReference) {
    Rng rng;
    // More rows than one A block holds, the last panel three columns short, and the full depth KC.
    const size_t m = MC + 50, n = NC - 3, k = KC;
    std::vector<float> a = rng.vec(m * k), b = rng.vec(k * n), c0 = rng.vec(m * n);
    Buf scratch(ks.scratch_bytes), bb = Buf::floats(b), ab = Buf::floats(a), cb = Buf::floats(c0);
    ASSERT_EQ(ks.pack_b_tile(scratch.data(), scratch.size(), k, n, bb.data(), bb.size()), kOk);
    ASSERT_EQ(ks.matmul_packed_b(scratch.data(), scratch.size(), scratch.f(), KC * NC,
                                 params(m, n, k, 0, 0.75f, -0.5f), cb.data(), cb.size(), ab.data(),
                                 ab.size()),
              kOk);
    double worst = 0;
    for (size_t i = 0; i < m; ++i) {
        for (size_t j = 0; j < n; ++j) {
            double s = 0, mag = 0;
            for (size_t r = 0; r < k; ++r) {
                s += double(a[i * k + r]) * b[r * n + j];
                // The sum of the absolute products. Rounding error scales with this sum and not
                // with the result, which can be close to zero through cancellation.
                mag += std::fabs(double(a[i * k + r]) * b[r * n + j]);
            }
            const double want = 0.75 * s - 0.5 * c0[i * n + j];
            // The added 1.0 keeps the divisor from coming near zero and covers the part of the
            // error that comes from C.
            worst = std::max(worst, std::fabs(cb.getf(i * n + j) - want) / (1.0 + mag));
        }
    }
    EXPECT_LT(worst, 1e-5);
}

TEST_P(Gemm, PackedBLayoutZeroesTailColumnsOnly) {
    Rng rng;
    const size_t k = 5, n = NR + 3;
    std::vector<float> b = rng.vec(k * n);
    Buf scratch(ks.scratch_bytes), bb = Buf::floats(b, 2);
    scratch.fill(0xAB);
    // The float made of the fill bytes, taken before packing; it identifies places the packer has
    // not written.
    const float junk = scratch.getf(0);
    ASSERT_EQ(ks.pack_b_tile(scratch.data(), scratch.size(), k, n, bb.data(), bb.size()), kOk);
    for (size_t p = 0; p < 2; ++p) {
        for (size_t r = 0; r < KC; ++r) {
            for (size_t j = 0; j < NR; ++j) {
                // Panels follow each other NR * KC floats apart, and within a panel each step is a
                // run of NR floats. Spacing does not shrink when k is smaller than KC.
                const float got = scratch.getf(p * NR * KC + r * NR + j);
                const size_t col = p * NR + j;
                // The three outcomes are tested in this order because steps past k stay unwritten
                // in the tail columns too; the zeros belong to the first k steps.
                if (r >= k) ASSERT_EQ(bits(got), bits(junk)) << "step past k is left alone";
                else if (col < n) ASSERT_EQ(bits(got), bits(b[r * n + col]));
                else ASSERT_EQ(bits(got), 0u) << "tail column is +0.0";
            }
        }
    }
}

TEST_P(Gemm, HalfPackersConvertExactlyAndZeroPadding) {
    const uint16_t specials[] = {0x0000, 0x8000, 0x3C00, 0xBC00, 0x7C00, 0xFC00, 0x7E00,
                                 0x0001, 0x03FF, 0x7BFF, 0x3555, 0xC123, 0x0400};
    const size_t k = 7, n = NR + 5, m = 7;
    std::vector<uint16_t> bh(k * n), ah(m * k);
    for (size_t i = 0; i < bh.size(); ++i) bh[i] = specials[i % 13];
    // 5 and 13 share no factor, so stepping by 5 still visits every special value, in another
    // order than B.
    for (size_t i = 0; i < ah.size(); ++i) ah[i] = specials[(i * 5) % 13];
    Buf bb = Buf::halves(bh, 1), ab = Buf::halves(ah, 3);

    const size_t pbn = packedBFloats(n), pan = packedAFloats(m);
    Buf pb(pbn * 4), pa(pan * 4);
    // The whole of B, then runs of its columns read in place (rows n apart).
    const struct {
        size_t first, cols, ldb;
    } runs[] = {{0, n, 0}, {0, n, n}, {0, NR, n}, {NR, n - NR, n}, {3, NR - 1, n}};
    for (const auto& run : runs) {
        SCOPED_TRACE(testing::Message() << "columns from " << run.first << ", " << run.cols << " of them");
        // Filled again for each run, so a zero in the padding can come only from this call.
        pb.fill(0xFF);
        // Columns are skipped by moving the byte pointer 2 bytes per element, and the length
        // shrinks by the same amount so it still ends at B's end.
        ASSERT_EQ(ks.pack_b_tile_f16_to_packed_f32(pb.f(), pbn, k, run.cols, bb.data() + run.first * 2,
                                                   bb.size() - run.first * 2, run.ldb),
                  kOk);
        for (size_t i = 0; i < packedBFloats(run.cols); ++i) {
            const size_t p = i / (NR * KC), r = i % (NR * KC) / NR, col = p * NR + i % NR;
            // Unlike pack_b_tile, this packer must also zero the steps past k, so the whole KC
            // depth of every panel is checked.
            const float want = (r < k && col < run.cols) ? h2f(bh[r * n + run.first + col]) : 0.0f;
            ASSERT_EQ(bits(pb.getf(i)), bits(want)) << "packed B float " << i;
        }
    }
    pa.fill(0xFF);
    ASSERT_EQ(ks.pack_a_tile_f16_to_packed_f32(pa.f(), pan, m, k, ab.data(), ab.size()), kOk);
    // The area covers rows up to the next multiple of six. For m = 7, rows 7 to 11 must be zero,
    // as must steps past k in the real rows.
    for (size_t i = 0; i < pan; ++i) {
        const size_t row = i / KC, r = i % KC;
        const float want = (row < m && r < k) ? h2f(ah[row * k + r]) : 0.0f;
        ASSERT_EQ(bits(pa.getf(i)), bits(want)) << "packed A float " << i;
    }
    // Sizes of 0 still zero the area.
    pa.fill(0xFF);
    ASSERT_EQ(ks.pack_a_tile_f16_to_packed_f32(pa.f(), pan, 0, k, ab.data(), ab.size()), kOk);
    EXPECT_EQ(pa.bytes(), std::vector<uint8_t>(pa.size(), 0xFF)) << "m = 0: ceil(0/6) rows, nothing";
}

TEST_P(Gemm, F16ProductThroughPackedPanelsMatchesOracle) {
    Rng rng;
    const size_t m = 9, n = NR + 7, k = 19;
    std::vector<uint16_t> ah(m * k), bh(k * n);
    std::vector<float> a(m * k), b(k * n);
    // The random value is rounded to half precision and converted back, so `a` holds exactly the
    // floats the packer should produce. Feeding the oracle the unrounded value would not match.
    for (size_t i = 0; i < a.size(); ++i) a[i] = h2f(ah[i] = f2h(rng.uniform(-1, 1)));
    for (size_t i = 0; i < b.size(); ++i) b[i] = h2f(bh[i] = f2h(rng.uniform(-1, 1)));
    Buf ab = Buf::halves(ah), bb = Buf::halves(bh);
    Buf pb(packedBFloats(n) * 4), pa(packedAFloats(m) * 4);
    ASSERT_EQ(ks.pack_b_tile_f16_to_packed_f32(pb.f(), packedBFloats(n), k, n, bb.data(), bb.size(), 0), kOk);
    ASSERT_EQ(ks.pack_a_tile_f16_to_packed_f32(pa.f(), packedAFloats(m), m, k, ab.data(), ab.size()), kOk);
    std::vector<float> c0 = rng.vec(m * n);
    Buf cb = Buf::floats(c0);
    // alpha and beta are both 1, so the result depends on the converted operands and the sum
    // without any scaling.
    ASSERT_EQ(ks.matmul_packed_ab(pa.f(), packedAFloats(m), pb.f(), packedBFloats(n),
                                  params(m, n, k, 0, 1.0f, 1.0f), cb.data(), cb.size()),
              kOk);
    EXPECT_TRUE(sameBits(cb.floatsOut(), oracle(a, b, c0, m, n, k, n, 1.0f, 1.0f, L, NR)));
}

// Every refusal is InvalidArgument and leaves C (and the scratch's B region,
// for the packer) untouched.
TEST_P(Gemm, RefusalsWriteNothing) {
    const size_t m = 7, n = NR + 1, k = 9;
    // Both buffers have 64 spare bytes, so the misaligned one is still long enough and its case is
    // refused for the address alone.
    Buf scratch(ks.scratch_bytes + 64), scratch16(ks.scratch_bytes + 64, 16);
    // B is large enough for KC steps of NC + 1 columns, so the cases one past a limit do not fail
    // for a short B instead.
    Buf a(m * k * 4), b(KC * (NC + 1) * 4), c(m * n * 4);
    a.fill(0x3F);
    b.fill(0x3F);
    const size_t sb = ks.scratch_bytes;

    struct PackCase {
        const char* what;
        uint8_t* scratch;
        size_t scratch_len, k, n, b_len;
    } packs[] = {
        {"k = KC + 1", scratch.data(), sb, KC + 1, n, b.size()},
        {"n = NC + 1", scratch.data(), sb, k, NC + 1, b.size()},
        {"B one float short", scratch.data(), sb, k, n, k * n * 4 - 1},
        {"scratch one byte short", scratch.data(), sb - 1, k, n, b.size()},
        {"scratch 16 bytes past alignment", scratch16.data(), sb, k, n, b.size()},
    };
    for (const PackCase& pc : packs) {
        // Packed B begins at the first scratch byte, so a changed marker reveals a packer that
        // wrote before it had checked everything.
        pc.scratch[0] = 0x5A;
        EXPECT_EQ(ks.pack_b_tile(pc.scratch, pc.scratch_len, pc.k, pc.n, b.data(), pc.b_len), kInvalid)
            << pc.what;
        EXPECT_EQ(pc.scratch[0], 0x5A) << pc.what;
    }
    // The limits themselves are valid; refusal starts one past them.
    EXPECT_EQ(ks.pack_b_tile(scratch.data(), sb, KC, NC, b.data(), b.size()), kOk) << "k = KC, n = NC";
    EXPECT_EQ(ks.pack_b_tile(scratch.data(), sb, 0, n, b.data(), 0), kOk) << "k = 0";

    // Packs a valid tile again, because the accepted calls above have overwritten it and the
    // driver cases need a packed B that is correct apart from the one argument they spoil.
    ASSERT_EQ(ks.pack_b_tile(scratch.data(), sb, k, n, b.data(), b.size()), kOk);
    const size_t pbf = KC * NC;
    // Large enough that multiplying by a few rows or steps passes SIZE_MAX, so a check computed
    // without guarding the product could be fooled.
    const size_t huge = std::numeric_limits<size_t>::max() / 2;
    // Each case spoils one condition. n = NR + 1 needs two panels, hence 2 * NR * KC - 1 is one
    // float short. For m = 2^60 the product with KC wraps to 0 when KC is a multiple of 16, so a
    // plain comparison would find A long enough.
    struct DriverCase {
        const char* what;
        MatMulParams p;
        const float* packed_b;
        // Packed B is measured in floats, while C and A are measured in bytes.
        size_t pb_len, c_len, a_len;
        uint8_t* scratch;
        size_t scratch_len;
    } drivers[] = {
        {"m = 0", params(0, n, k), scratch.f(), pbf, c.size(), a.size(), scratch.data(), sb},
        {"n = 0", params(m, 0, k), scratch.f(), pbf, c.size(), a.size(), scratch.data(), sb},
        {"k = KC + 1", params(m, n, KC + 1), scratch.f(), pbf, c.size(), a.size(), scratch.data(), sb},
        {"n = NC + 1", params(m, NC + 1, k), scratch.f(), pbf, c.size(), a.size(), scratch.data(), sb},
        {"packed B short", params(m, n, k), scratch.f(), 2 * NR * KC - 1, c.size(), a.size(), scratch.data(), sb},
        {"packed B misaligned", params(m, n, k), scratch.f() + 1, pbf - 1, c.size(), a.size(), scratch.data(), sb},
        {"C one float short", params(m, n, k), scratch.f(), pbf, c.size() - 1, a.size(), scratch.data(), sb},
        {"ldc below n", params(m, n, k, n - 1), scratch.f(), pbf, c.size(), a.size(), scratch.data(), sb},
        {"ldc overflows", params(m, n, k, huge), scratch.f(), pbf, c.size(), a.size(), scratch.data(), sb},
        {"A one float short", params(m, n, k), scratch.f(), pbf, c.size(), a.size() - 4, scratch.data(), sb},
        // C's length alone would admit it; k*m wraps.
        {"k*m overflows", params(size_t(1) << 60, 1, KC), scratch.f(), pbf, SIZE_MAX, a.size(), scratch.data(), sb},
        {"scratch short", params(m, n, k), scratch.f(), pbf, c.size(), a.size(), scratch.data(), sb - 1},
        {"scratch misaligned", params(m, n, k), scratch.f(), pbf, c.size(), a.size(), scratch16.data(), sb},
    };
    for (const DriverCase& dc : drivers) {
        // C is refilled before each case, so a stray write is reported for the case that made it.
        c.fill(0x77);
        EXPECT_EQ(ks.matmul_packed_b(dc.scratch, dc.scratch_len, dc.packed_b, dc.pb_len, dc.p, c.data(),
                                     dc.c_len, a.data(), dc.a_len),
                  kInvalid)
            << dc.what;
        EXPECT_EQ(c.bytes(), std::vector<uint8_t>(c.size(), 0x77)) << dc.what;
    }

    Buf pa(packedAFloats(m) * 4);
    ASSERT_EQ(ks.pack_a_tile(k, m, a.data(), a.size(), pa.f(), packedAFloats(m)), kOk);
    // The packed A limit is (m - 1) * KC + k floats, since the last row may stop after its k
    // steps; that case gives one float less. "C short" passes ldc = n + 1, which needs m - 1
    // floats more than the buffer has.
    struct AbCase {
        const char* what;
        MatMulParams p;
        const float* packed_b;
        // Packed lengths are in floats, c_len in bytes.
        size_t pb_len, pa_len, c_len;
    } abs[] = {
        {"m = 0", params(0, n, k), scratch.f(), pbf, packedAFloats(m), c.size()},
        {"packed A short", params(m, n, k), scratch.f(), pbf, (m - 1) * KC + k - 1, c.size()},
        {"packed B misaligned", params(m, n, k), scratch.f() + 4, pbf - 4, packedAFloats(m), c.size()},
        {"ldc below n", params(m, n, k, 1), scratch.f(), pbf, packedAFloats(m), c.size()},
        {"C short", params(m, n, k, n + 1), scratch.f(), pbf, packedAFloats(m), c.size()},
        {"packed A size overflows", params(size_t(1) << 60, 1, k), scratch.f(), pbf, packedAFloats(m), SIZE_MAX},
    };
    for (const AbCase& ac : abs) {
        c.fill(0x77);
        EXPECT_EQ(ks.matmul_packed_ab(pa.f(), ac.pa_len, ac.packed_b, ac.pb_len, ac.p, c.data(), ac.c_len),
                  kInvalid)
            << ac.what;
        EXPECT_EQ(c.bytes(), std::vector<uint8_t>(c.size(), 0x77)) << ac.what;
    }

    // Packers of A and of half-precision operands.
    Buf pbh(packedBFloats(n) * 4);
    // A known pattern in both outputs, compared once after all the packer refusals below.
    pa.fill(0x11);
    pbh.fill(0x11);
    // pack_a_tile takes k before m, while the half-precision packer further down takes m before k;
    // both are plain sizes, so swapping them would still compile.
    EXPECT_EQ(ks.pack_a_tile(KC + 1, m, a.data(), a.size(), pa.f(), packedAFloats(m)), kInvalid);
    EXPECT_EQ(ks.pack_a_tile(k, m, a.data(), a.size() - 1, pa.f(), packedAFloats(m)), kInvalid);
    EXPECT_EQ(ks.pack_a_tile(k, m, a.data(), a.size(), pa.f(), packedAFloats(m) - 1), kInvalid);
    // The source length is given as SIZE_MAX so that it cannot be the reason for refusal; m alone
    // must be caught before its products wrap.
    EXPECT_EQ(ks.pack_a_tile(k, huge, a.data(), SIZE_MAX, pa.f(), packedAFloats(m)), kInvalid);
    EXPECT_EQ(ks.pack_a_tile_f16_to_packed_f32(pa.f(), packedAFloats(m), m, KC + 1, a.data(), a.size()), kInvalid);
    EXPECT_EQ(ks.pack_a_tile_f16_to_packed_f32(pa.f(), packedAFloats(m), m, k, a.data(), m * k * 2 - 1), kInvalid);
    EXPECT_EQ(ks.pack_a_tile_f16_to_packed_f32(pa.f(), packedAFloats(m) - 1, m, k, a.data(), a.size()), kInvalid);
    EXPECT_EQ(ks.pack_b_tile_f16_to_packed_f32(pbh.f(), packedBFloats(n), KC + 1, n, b.data(), b.size(), 0), kInvalid);
    EXPECT_EQ(ks.pack_b_tile_f16_to_packed_f32(pbh.f(), packedBFloats(n), k, NC + 1, b.data(), b.size(), 0), kInvalid);
    EXPECT_EQ(ks.pack_b_tile_f16_to_packed_f32(pbh.f(), packedBFloats(n), k, n, b.data(), k * n * 2 - 1, 0), kInvalid);
    EXPECT_EQ(ks.pack_b_tile_f16_to_packed_f32(pbh.f(), packedBFloats(n) - 1, k, n, b.data(), b.size(), 0), kInvalid);
    // Rows closer than a row, and the last row of a column run past B's end.
    EXPECT_EQ(ks.pack_b_tile_f16_to_packed_f32(pbh.f(), packedBFloats(n), k, n, b.data(), b.size(), n - 1), kInvalid);
    // Starting at column 1, the run of n - 1 columns ends with the last element of B and needs k *
    // n * 2 - 2 bytes. The length given is one byte less.
    EXPECT_EQ(ks.pack_b_tile_f16_to_packed_f32(pbh.f(), packedBFloats(n), k, n - 1, b.data() + 2, k * n * 2 - 3, n),
              kInvalid);
    EXPECT_EQ(pa.bytes(), std::vector<uint8_t>(pa.size(), 0x11));
    EXPECT_EQ(pbh.bytes(), std::vector<uint8_t>(pbh.size(), 0x11));
}

// The rows form: C starts each chain, segments follow in order, steps
// ascending; columns may start at a later panel of the packed tiles.
TEST_P(Gemm, RowsPackedBIsOneChainPerElement) {
    struct RowsCase {
        const char* what;
        // first_panel is the panel of the packed tiles at which the product's columns begin;
        // earlier panels are packed but not used.
        size_t m, n, lda_extra, ldc_extra, first_panel;
        std::vector<size_t> ks;  // steps of each segment
    };
    const size_t l = L, d = NR;
    const RowsCase rows_cases[] = {
        {"one row, eight vectors", 1, 8 * l, 0, 0, 0, {KC, 5}},
        {"one row, a partial vector", 1, 2 * l + 3, 1, 0, 0, {6}},
        {"three rows, four vectors", 3, 4 * l + 1, 2, 1, 0, {7, KC}},
        {"five rows, two vectors", 5, 3 * l - 2, 0, 0, 1, {3, 4, 5}},
        {"a full group of rows", 16, d + 3, 1, 2, 0, {KC}},
        {"two uneven groups, one partial vector", 21, l - 1, 0, 0, 0, {9, 0, 2}},
        {"no segment leaves C", 4, d, 0, 0, 0, {}},
    };
    Rng rng;
    for (const RowsCase& rc : rows_cases) {
        SCOPED_TRACE(rc.what);
        // Columns to pack, counting the skipped panels, rounded up to whole panels. With NR = 16,
        // one skipped panel and n = 22, that is 48.
        const size_t width = (rc.first_panel * NR + rc.n + NR - 1) / NR * NR;  // packed columns
        const size_t ldc = rc.n + rc.ldc_extra;
        std::vector<std::vector<float>> as, bs;
        std::vector<Buf> packed;
        std::vector<RowsSegment> segs;
        for (size_t k : rc.ks) {
            const size_t lda = k + rc.lda_extra;
            // The extra element keeps the vectors from being empty for a segment of 0 steps, so
            // its pointers are still real ones.
            as.push_back(rng.vec(rc.m * lda + 1));
            bs.push_back(rng.vec(k * width + 1));
            Buf scratch(ks.scratch_bytes), bb = Buf::floats(bs.back());
            ASSERT_EQ(ks.pack_b_tile(scratch.data(), scratch.size(), k, width, bb.data(), bb.size()), kOk);
            // The packed floats are copied into a buffer of their own, because `scratch` ends with
            // this iteration while the segments point at the data later.
            packed.push_back(Buf::floats(std::vector<float>(scratch.f(), scratch.f() + packedBFloats(width))));
        }
        // A second loop, so that the pointers are taken after `as`, `bs` and `packed` have stopped
        // growing.
        for (size_t s = 0; s < rc.ks.size(); ++s) {
            // Skipping a panel means skipping its full NR * KC floats; the length in the segment
            // shrinks by the same amount.
            const size_t off = rc.first_panel * NR * KC;
            segs.push_back(RowsSegment{as[s].data(), rc.ks[s] + rc.lda_extra, as[s].size(), rc.ks[s],
                                       packed[s].f() + off, packedBFloats(width) - off});
        }
        const std::vector<float> c0 = rng.vec(rc.m * ldc, -2.0f, 2.0f);
        std::vector<float> c = c0, want = c0;
        ASSERT_EQ(ks.matmul_rows_packed_b(segs.data(), segs.size(), rc.m, rc.n, c.data(), ldc, c.size()), kOk);
        for (size_t i = 0; i < rc.m; ++i)
            for (size_t j = 0; j < ldc; ++j) {
                if (j >= rc.n) continue;  // past n: untouched, as c0
                // The chain starts from C itself and runs on through all segments. Summing from
                // zero and adding C at the end, as the other drivers do for beta 1, would round
                // differently.
                float acc = c0[i * ldc + j];
                for (size_t s = 0; s < rc.ks.size(); ++s)
                    for (size_t k = 0; k < rc.ks[s]; ++k)
                        acc = std::fmaf(as[s][i * segs[s].lda + k], bs[s][k * width + rc.first_panel * NR + j], acc);
                want[i * ldc + j] = acc;
            }
        EXPECT_TRUE(sameBits(c, want));
    }
}

TEST_P(Gemm, RowsPackedBRefusalsWriteNothing) {
    Rng rng;
    const size_t m = 3, n = NR + 1, k = 4;
    Buf pb(packedBFloats(n) * 4 + 64);
    std::vector<float> a = rng.vec(m * k), c0 = rng.vec(m * n);
    const RowsSegment good{a.data(), k, a.size(), k, pb.f(), packedBFloats(n)};
    // Makes a copy of the valid segment with one field changed, so each refusal has a single
    // cause.
    auto with = [&](auto edit) {
        RowsSegment s = good;
        edit(s);
        return s;
    };
    const RowsSegment bad[] = {
        with([&](RowsSegment& s) { s.k = KC + 1; }),
        with([&](RowsSegment& s) { s.packed_b_len -= 1; }),
        with([&](RowsSegment& s) { s.packed_b = reinterpret_cast<const float*>(pb.data() + 4); }),
        with([&](RowsSegment& s) { s.a_len -= 1; }),
        with([&](RowsSegment& s) { s.lda = k - 1; }),
    };
    for (const RowsSegment& s : bad) {
        std::vector<float> c = c0;
        // The valid segment comes first. If the kernel checked a segment just before using it, the
        // first one would already have changed C when the second is refused, so all must be
        // checked up front.
        const RowsSegment segs[] = {good, s};
        EXPECT_EQ(ks.matmul_rows_packed_b(segs, 2, m, n, c.data(), n, c.size()), kInvalid);
        EXPECT_TRUE(sameBits(c, c0));
    }
    std::vector<float> c = c0;
    // The segment is valid here; the fault lies in C, first one float short and then with rows
    // closer together than their n columns.
    EXPECT_EQ(ks.matmul_rows_packed_b(&good, 1, m, n, c.data(), n, c.size() - 1), kInvalid);
    EXPECT_EQ(ks.matmul_rows_packed_b(&good, 1, m, n, c.data(), n - 1, c.size()), kInvalid);
    EXPECT_TRUE(sameBits(c, c0));
}

// The set's name becomes the end of the test name, so it must be unique and made of letters,
// digits and underscores, as the names from allSets() are built.
INSTANTIATE_TEST_SUITE_P(Sets, Gemm, ::testing::ValuesIn(allSets()),
                         [](const ::testing::TestParamInfo<GemmSet>& i) { return i.param.name; });

}  // namespace
