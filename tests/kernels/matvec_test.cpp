// Matrix-vector kernels (whole and column-range forms, f32 and f16, f16 into
// f32) of every build, against a scalar oracle of the stated order: one FMA
// chain per column, whole-vector and column-by-column epilogues.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "backend/cpu/kernels/form_switches.h"
#include "kernels/gemm_test_util.h"

using namespace tazu;
using namespace gemmtest;

namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();

class Matvec : public TierTest {
protected:
    void SetUp() override {
        TierTest::SetUp();
        if (IsSkipped()) return;
        mv = table().matvec;
        L = mv.tuning.lanes;
    }
    // Stacks of parts read side by side (k not a multiple of the rows per
    // pass, a column tail), and wider ones or more parts than are read at
    // once taken in turns.
    struct StackCase {
        const char* what;
        size_t n, k, count;
        float alpha, beta0;
    };
    std::vector<StackCase> stackCases() const {
        return {
            {"one part", 2 * L + 3, 19, 1, 1.0f, 0.0f},
            {"two parts, beta applied once", 4 * L + 1, 24, 2, 0.5f, 0.75f},
            {"as many as are read at once", 128, 33, kMatvecStackMax, 1.0f, 0.0f},
            {"as wide as the AVX2 in-order sums", 8 * L, 37, kMatvecStackMax, 0.5f, 0.0f},
            {"one vector wide, beta 1", L, 21, 3, 1.0f, 1.0f},
            {"more than are read at once", 3 * L, 9, kMatvecStackMax + 1, -1.0f, 1.0f},
            {"wider than a strip", 1030, 10, 3, 1.0f, 0.0f},
            {"k = 0", L + 1, 0, 2, 2.0f, 0.5f},
        };
    }
    // A case's parts (f32 or binary16 x and W; the first takes beta0, the
    // others 1) and two copies of y, NaN where beta 0 must not read it.
    struct StackData {
        std::vector<Buf> xs, ws;
        std::vector<MatvecPart> parts;
        Buf got, want;
    };
    static StackData stackData(const StackCase& sc, bool half_in, bool half_c, Rng& rng) {
        std::vector<Buf> xs, ws;
        for (size_t s = 0; s < sc.count; ++s) {
            if (half_in) {
                std::vector<uint16_t> xh(sc.k), wh(sc.k * sc.n);
                for (uint16_t& v : xh) v = f2h(rng.uniform(-2, 2));
                for (uint16_t& v : wh) v = f2h(rng.uniform(-2, 2));
                xs.push_back(Buf::halves(xh, 1));
                ws.push_back(Buf::halves(wh, 3));
            } else {
                xs.push_back(Buf::floats(rng.vec(sc.k), 1));
                ws.push_back(Buf::floats(rng.vec(sc.k * sc.n), 2));
            }
        }
        // Each part names the next one's W as the tile it reads after its
        // own, the last the first's, as the one-row walk does (read-ahead
        // only: no bits change).
        std::vector<MatvecPart> parts;
        for (size_t s = 0; s < sc.count; ++s) {
            Buf& next = ws[(s + 1) % sc.count];
            parts.push_back({xs[s].data(), xs[s].size(), ws[s].data(), ws[s].size(), next.data(), next.size(),
                             s == 0 ? sc.beta0 : 1.0f});
        }
        std::vector<float> c0 = rng.vec(sc.n, -3, 3);
        std::vector<uint16_t> ch(sc.n);
        for (size_t j = 0; j < sc.n; ++j) ch[j] = sc.beta0 == 0.0f ? uint16_t(0x7E00) : f2h(c0[j]);
        if (sc.beta0 == 0.0f)
            for (float& v : c0) v = kNaN;
        Buf got = half_c ? Buf::halves(ch, 3) : Buf::floats(c0, 3);
        Buf want = half_c ? Buf::halves(ch) : Buf::floats(c0);
        return {std::move(xs), std::move(ws), std::move(parts), std::move(got), std::move(want)};
    }
    MatvecKernels mv{};
    size_t L = 0;
};

// y over columns [cs, cs + cc) as the kernel forms it; x, W and C already in f32.
std::vector<float> oracle(const std::vector<float>& x, const std::vector<float>& w,
                          const std::vector<float>& c0, size_t n, size_t k, size_t cs, size_t cc,
                          float alpha, float beta, size_t lanes) {
    std::vector<float> y = c0;
    const size_t whole = cc / lanes * lanes;
    for (size_t j = cs; j < cs + cc; ++j) {
        float s = 0.0f;
        for (size_t r = 0; r < k; ++r) s = std::fmaf(x[r], w[r * n + j], s);
        const float c = c0[j];
        if (j - cs < whole) {
            y[j] = beta == 0.0f ? s * alpha : std::fmaf(s, alpha, beta * c);
        } else if (beta == 0.0f) {
            y[j] = alpha * s;  // C is not read
        } else {
            const float t = alpha * s, u = beta * c;
            y[j] = t + u;
        }
    }
    return y;
}

struct Case {
    const char* what;
    size_t n, k, cs, cc;  // cc = SIZE_MAX: to the end
    float alpha, beta;
};

std::vector<Case> cases(size_t l) {
    const size_t all = SIZE_MAX;
    return {
        {"n = 1", 1, 5, 0, all, 1.0f, 0.0f},
        {"n = lanes - 1", l - 1, 9, 0, all, 0.5f, 0.25f},
        {"n = lanes", l, 9, 0, all, 1.0f, 1.0f},
        {"n = lanes + 1", l + 1, 17, 0, all, 2.0f, 0.0f},
        {"two groups and a tail", 4 * l + 3, 33, 0, all, -1.0f, 0.75f},
        {"several column blocks", 3 * 256 + 5, 20, 0, all, 1.0f, 0.0f},
        {"eight vectors", 8 * l, 45, 0, all, -0.5f, 1.0f},
        {"nine vectors", 9 * l, 13, 0, all, 1.0f, 0.0f},
        {"inner range", 5 * l + 1, 12, 3, 3 * l + 2, 1.5f, -0.5f},
        {"range at the end", 3 * l, 7, l + 1, 2 * l - 1, 1.0f, 0.0f},
        {"k = 1", 2 * l + 1, 1, 0, all, 1.0f, 2.0f},
        {"k = 0, negative alpha, beta 0", 2 * l + 3, 0, 0, all, -1.5f, 0.0f},
        {"k = 0, beta 1", 2 * l + 3, 0, 0, all, 1.0f, 1.0f},
        {"NaN beta", l + 2, 4, 0, all, 1.0f, kNaN},
        {"beta -0", l + 2, 4, 0, all, 3.0f, -0.0f},
    };
}

TEST_P(Matvec, F32MatchesOracle) {
    Rng rng;
    for (Case cs : cases(L)) {
        SCOPED_TRACE(cs.what);
        if (cs.cc == SIZE_MAX) cs.cc = cs.n - cs.cs;
        std::vector<float> x = rng.vec(cs.k), w = rng.vec(cs.k * cs.n), c0 = rng.vec(cs.n, -3, 3);
        // With beta 0 a stale NaN anywhere in C must not leak into the result.
        if (cs.beta == 0.0f)
            for (float& v : c0) v = kNaN;
        const MatMulParams p = params(1, cs.n, cs.k, 0, cs.alpha, cs.beta);
        Buf xb = Buf::floats(x, 1), wb = Buf::floats(w, 2);
        Buf c1 = Buf::floats(c0, 3), c2 = Buf::floats(c0);
        ASSERT_EQ(mv.matvec_f32_range(p, cs.cs, cs.cc, c1.data(), c1.size(), xb.data(), xb.size(),
                                      wb.data(), wb.size()),
                  kOk);
        const std::vector<float> want = oracle(x, w, c0, cs.n, cs.k, cs.cs, cs.cc, cs.alpha, cs.beta, L);
        EXPECT_TRUE(sameBits(c1.floatsOut(), want));
        for (size_t j = cs.cs; j < cs.cs + cs.cc; ++j)
            if (cs.beta == 0.0f && cs.k > 0) ASSERT_FALSE(std::isnan(c1.getf(j))) << j;
        if (cs.cs == 0 && cs.cc == cs.n) {
            ASSERT_EQ(mv.matvec_f32(p, c2.data(), c2.size(), xb.data(), xb.size(), wb.data(), wb.size()), kOk);
            EXPECT_TRUE(sameBits(c2.floatsOut(), want)) << "whole form = range over all columns";
        }
    }
}

TEST_P(Matvec, ZeroDepthGivesSignedZeroThroughTheEpilogues) {
    const size_t n = L + 2;
    Buf c(n * 4);
    for (size_t j = 0; j < n; ++j) c.setf(j, kNaN);
    ASSERT_EQ(mv.matvec_f32(params(1, n, 0, 0, -1.0f, 0.0f), c.data(), c.size(), nullptr, 0, nullptr, 0), kOk);
    for (size_t j = 0; j < n; ++j) EXPECT_EQ(bits(c.getf(j)), 0x80000000u) << j;
}

TEST_P(Matvec, F16RoundsTheF32ResultOnce) {
    Rng rng;
    for (Case cs : cases(L)) {
        SCOPED_TRACE(cs.what);
        if (cs.cc == SIZE_MAX) cs.cc = cs.n - cs.cs;
        std::vector<uint16_t> xh(cs.k), wh(cs.k * cs.n), ch(cs.n);
        std::vector<float> x(cs.k), w(cs.k * cs.n), c0(cs.n);
        for (size_t i = 0; i < xh.size(); ++i) x[i] = h2f(xh[i] = f2h(rng.uniform(-2, 2)));
        for (size_t i = 0; i < wh.size(); ++i) w[i] = h2f(wh[i] = f2h(rng.uniform(-2, 2)));
        for (size_t i = 0; i < ch.size(); ++i) {
            ch[i] = cs.beta == 0.0f ? uint16_t(0x7E00) : f2h(rng.uniform(-2, 2));
            c0[i] = h2f(ch[i]);
        }
        Buf xb = Buf::halves(xh, 1), wb = Buf::halves(wh, 3), cb = Buf::halves(ch, 1);
        ASSERT_EQ(mv.matvec_f16_range(params(1, cs.n, cs.k, 0, cs.alpha, cs.beta), cs.cs, cs.cc, cb.data(),
                                      cb.size(), xb.data(), xb.size(), wb.data(), wb.size()),
                  kOk);
        const std::vector<float> want = oracle(x, w, c0, cs.n, cs.k, cs.cs, cs.cc, cs.alpha, cs.beta, L);
        for (size_t j = 0; j < cs.n; ++j) {
            const bool in = j >= cs.cs && j < cs.cs + cs.cc;
            const uint16_t expect = in ? f2h(want[j]) : ch[j];
            const uint16_t got = cb.geth(j);
            const bool both_nan = (got & 0x7C00) == 0x7C00 && (got & 0x3FF) && (expect & 0x7C00) == 0x7C00 &&
                                  (expect & 0x3FF);
            ASSERT_TRUE(got == expect || both_nan) << "column " << j << " got " << got << " want " << expect;
        }
        // An f32 y takes the same f32 result, unrounded.
        if (cs.cs == 0 && cs.cc == cs.n) {
            Buf cf = Buf::floats(c0, 2);
            ASSERT_EQ(mv.matvec_f16_f32c(params(1, cs.n, cs.k, 0, cs.alpha, cs.beta), cf.data(), cf.size(), xb.data(),
                                         xb.size(), wb.data(), wb.size()),
                      kOk);
            EXPECT_TRUE(sameBits(cf.floatsOut(), want)) << "f32 y";
        }
    }
}

TEST_P(Matvec, F16OverflowBecomesInfinity) {
    const size_t n = L + 1, k = 2;
    std::vector<uint16_t> xh(k, f2h(60000.0f)), wh(k * n, f2h(2.0f)), ch(n, 0);
    Buf xb = Buf::halves(xh), wb = Buf::halves(wh), cb = Buf::halves(ch);
    ASSERT_EQ(mv.matvec_f16(params(1, n, k), cb.data(), cb.size(), xb.data(), xb.size(), wb.data(), wb.size()), kOk);
    for (size_t j = 0; j < n; ++j) EXPECT_EQ(cb.geth(j), 0x7C00) << j;
}

TEST_P(Matvec, RefusalsWriteNothing) {
    const size_t n = L + 3, k = 6;
    Buf x(k * 4), w(k * n * 4), c(n * 4);
    x.fill(0x3C);
    w.fill(0x3C);
    struct Bad {
        const char* what;
        MatMulParams p;
        size_t cs, cc, c_len, a_len, b_len;
    } bad[] = {
        {"m = 2", params(2, n, k), 0, n, c.size(), x.size(), w.size()},
        {"m = 0", params(0, n, k), 0, n, c.size(), x.size(), w.size()},
        {"start past n", params(1, n, k), n + 1, 0, c.size(), x.size(), w.size()},
        {"range one past n", params(1, n, k), 2, n - 1, c.size(), x.size(), w.size()},
        {"count huge", params(1, n, k), 1, SIZE_MAX, c.size(), x.size(), w.size()},
        {"C short", params(1, n, k), 0, 1, c.size() - 4, x.size(), w.size()},
        {"A short", params(1, n, k), 0, n, c.size(), x.size() - 1, w.size()},
        {"B short", params(1, n, k), 0, n, c.size(), x.size(), w.size() - 4},
        {"k*n overflows", params(1, n, SIZE_MAX / 4), 0, n, c.size(), SIZE_MAX, SIZE_MAX},
    };
    for (const Bad& b : bad) {
        c.fill(0x77);
        EXPECT_EQ(mv.matvec_f32_range(b.p, b.cs, b.cc, c.data(), b.c_len, x.data(), b.a_len, w.data(), b.b_len),
                  kInvalid)
            << b.what;
        EXPECT_EQ(mv.matvec_f16_range(b.p, b.cs, b.cc, c.data(), b.c_len / 2, x.data(), b.a_len / 2, w.data(),
                                      b.b_len / 2),
                  kInvalid)
            << b.what;
        EXPECT_EQ(c.bytes(), std::vector<uint8_t>(c.size(), 0x77)) << b.what;
    }
    EXPECT_EQ(mv.matvec_f32(params(2, n, k), c.data(), c.size(), x.data(), x.size(), w.data(), w.size()), kInvalid);
    // An f32 y needs four bytes a column, though x and W take two.
    EXPECT_EQ(mv.matvec_f16_f32c(params(1, n, k), c.data(), n * 4 - 1, x.data(), k * 2, w.data(), k * n * 2), kInvalid);
    EXPECT_EQ(c.bytes(), std::vector<uint8_t>(c.size(), 0x77));
    // An empty range at the end succeeds and writes nothing.
    EXPECT_EQ(mv.matvec_f32_range(params(1, n, k), n, 0, c.data(), c.size(), x.data(), x.size(), w.data(), w.size()),
              kOk);
    EXPECT_EQ(c.bytes(), std::vector<uint8_t>(c.size(), 0x77));
}

// A stack gives the bits of one whole-form call per part in order, its
// own x, W and beta each: parts read side by side (k not a multiple of
// the rows per pass, a column tail), and wider ones or more parts than are
// read at once taken in turns.
TEST_P(Matvec, F32StackMatchesOneCallPerPart) {
    Rng rng;
    for (const StackCase& sc : stackCases()) {
        SCOPED_TRACE(sc.what);
        StackData d = stackData(sc, false, false, rng);
        MatMulParams p = params(1, sc.n, sc.k, 0, sc.alpha, 0.0f);
        ASSERT_EQ(mv.matvec_f32_stack(p, d.got.data(), d.got.size(), d.parts.data(), d.parts.size()), kOk);
        for (const MatvecPart& pt : d.parts) {
            p.beta = pt.beta;
            ASSERT_EQ(mv.matvec_f32(p, d.want.data(), d.want.size(), pt.a, pt.a_len, pt.b, pt.b_len), kOk);
        }
        EXPECT_TRUE(sameBits(d.got.floatsOut(), d.want.floatsOut()));
    }
}

// The f16 stacks give the bits of one whole-form call per part in order:
// an f16 y rounded after each part (a later part's beta 1 reads the rounded
// value), an f32 y unrounded.
TEST_P(Matvec, F16StacksMatchOneCallPerPart) {
    Rng rng;
    struct Form {
        const char* what;
        MatvecStackFn* stack;
        MatvecFn* one;
        bool half_c;
    } forms[] = {{"f16 y", mv.matvec_f16_stack, mv.matvec_f16, true},
                 {"f32 y", mv.matvec_f16_f32c_stack, mv.matvec_f16_f32c, false}};
    for (const Form& f : forms)
        for (const StackCase& sc : stackCases()) {
            SCOPED_TRACE(std::string(f.what) + ", " + sc.what);
            StackData d = stackData(sc, true, f.half_c, rng);
            MatMulParams p = params(1, sc.n, sc.k, 0, sc.alpha, 0.0f);
            ASSERT_EQ(f.stack(p, d.got.data(), d.got.size(), d.parts.data(), d.parts.size()), kOk);
            for (const MatvecPart& pt : d.parts) {
                p.beta = pt.beta;
                ASSERT_EQ(f.one(p, d.want.data(), d.want.size(), pt.a, pt.a_len, pt.b, pt.b_len), kOk);
            }
            EXPECT_EQ(d.got.bytes(), d.want.bytes());
        }
}

// A stack's sums taken apart in two calls (its first parts, then the rest)
// and added to y in one give the bits of the stack: f32 and f16 x and W, an
// f16 y rounded after each part.
TEST_P(Matvec, SumsApartGiveTheStacksBits) {
    Rng rng;
    struct Form {
        const char* what;
        MatvecSumsFn* sums;
        MatvecAddSumsFn* add;
        MatvecStackFn* stack;
        bool half_in, half_c;
    } forms[] = {{"f32", mv.matvec_f32_sums, mv.matvec_add_sums, mv.matvec_f32_stack, false, false},
                 {"f16, f16 y", mv.matvec_f16_sums, mv.matvec_add_sums_f16c, mv.matvec_f16_stack, true, true},
                 {"f16, f32 y", mv.matvec_f16_sums, mv.matvec_add_sums, mv.matvec_f16_f32c_stack, true, false}};
    for (const Form& f : forms)
        for (const StackCase& sc : stackCases()) {
            SCOPED_TRACE(std::string(f.what) + ", " + sc.what);
            StackData d = stackData(sc, f.half_in, f.half_c, rng);
            MatMulParams p = params(1, sc.n, sc.k, 0, sc.alpha, sc.beta0);
            ASSERT_EQ(f.stack(p, d.want.data(), d.want.size(), d.parts.data(), d.parts.size()), kOk);
            std::vector<float> sums(sc.count * sc.n, kNaN);
            const size_t h = sc.count / 2, n = sc.n;
            ASSERT_EQ(f.sums(p, sums.data(), h * n, d.parts.data(), h), kOk);
            ASSERT_EQ(f.sums(p, sums.data() + h * n, (sc.count - h) * n, d.parts.data() + h, sc.count - h), kOk);
            ASSERT_EQ(f.add(p, d.got.data(), d.got.size(), sums.data(), sums.size(), sc.count), kOk);
            EXPECT_EQ(d.got.bytes(), d.want.bytes());
        }
}

// Adding sums refuses more than one row, a y a byte short and rows a float
// short, and writes nothing then.
TEST_P(Matvec, AddingSumsRefusesShortOperandsBeforeWriting) {
    const size_t n = 2 * L + 1, k = 9;
    Buf c(n * 4);
    const std::vector<float> sums(2 * n, 1.0f);
    const struct {
        const char* what;
        size_t m, c_len, sums_len;
    } bad[] = {
        {"m = 2", 2, c.size(), sums.size()},
        {"C short", 1, c.size() - 1, sums.size()},
        {"sums short", 1, c.size(), sums.size() - 1},
    };
    for (const auto& b : bad) {
        c.fill(0x77);
        EXPECT_EQ(mv.matvec_add_sums(params(b.m, n, k), c.data(), b.c_len, sums.data(), b.sums_len, 2), kInvalid)
            << b.what;
        EXPECT_EQ(c.bytes(), std::vector<uint8_t>(c.size(), 0x77)) << b.what;
    }
}

// Every stack, and a stack's sums apart (two rows of f32 sums in place of
// y), refuses more than one row and any operand a byte short, and writes
// nothing then.
TEST_P(Matvec, StacksRefuseShortOperandsBeforeWriting) {
    const size_t n = 2 * L + 1, k = 9;
    const auto sums = [this](MatMulParams p, uint8_t* c, size_t c_len, const MatvecPart* parts, size_t count) {
        return mv.matvec_f32_sums(p, reinterpret_cast<float*>(c), c_len / 4, parts, count);
    };
    const struct Form {
        const char* what;
        std::function<MatvecStackFn> fn;
        size_t in_bytes, c_bytes;
    } forms[] = {{"f32", mv.matvec_f32_stack, 4, 4},
                 {"f16, f16 y", mv.matvec_f16_stack, 2, 2},
                 {"f16, f32 y", mv.matvec_f16_f32c_stack, 2, 4},
                 {"f32 sums", sums, 4, 2 * 4}};
    for (const Form& f : forms) {
        Buf x(k * f.in_bytes), w(k * n * f.in_bytes), c(n * f.c_bytes);
        const MatvecPart good{x.data(), x.size(), w.data(), w.size(), nullptr, 0, 0.0f};
        const struct {
            const char* what;
            size_t m, c_len, a_len, b_len;
        } bad[] = {
            {"m = 2", 2, c.size(), x.size(), w.size()},
            {"C short", 1, c.size() - 1, x.size(), w.size()},
            {"second A short", 1, c.size(), x.size() - 1, w.size()},
            {"second B short", 1, c.size(), x.size(), w.size() - 1},
        };
        for (const auto& b : bad) {
            c.fill(0x77);
            const MatvecPart parts[2] = {good, {x.data(), b.a_len, w.data(), b.b_len, nullptr, 0, 1.0f}};
            EXPECT_EQ(f.fn(params(b.m, n, k), c.data(), b.c_len, parts, 2), kInvalid) << f.what << ": " << b.what;
            EXPECT_EQ(c.bytes(), std::vector<uint8_t>(c.size(), 0x77)) << f.what << ": " << b.what;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Tiers, Matvec, ::testing::ValuesIn(kTiers), tierName);

// The AVX2 tiers' in-order sets, as tables whose `matvec` is that set: every
// test above holds for them as well.
template <const DispatchTable* (*Table)()>
const DispatchTable* inOrder() {
    if (!Table()) return nullptr;  // a tier this build left out
    static const DispatchTable t = [] {
        DispatchTable c = *Table();
        c.matvec = c.matvec_in_order;
        return c;
    }();
    return &t;
}

const Tier kInOrderTiers[] = {
    {"v3_in_order", &inOrder<&tazu_cpu_kernels_v3>, &tiertest::hasV3, "AVX2, FMA and F16C"},
    {"v3_vnni_in_order", &inOrder<&tazu_cpu_kernels_v3_vnni>, &tiertest::hasV3Vnni, "AVX-VNNI"},
};

INSTANTIATE_TEST_SUITE_P(InOrder, Matvec, ::testing::ValuesIn(kInOrderTiers), tierName);

// The in-order set is a set of its own only where it is built (the AVX2
// tiers); the others carry a copy of `matvec`.
TEST(MatvecInOrder, BuiltForTheAvx2TiersOnly) {
    for (const Tier& t : kTiers) {
        SCOPED_TRACE(t.name);
        if (!t.table()) continue;
        const DispatchTable& d = *t.table();
        const bool own = std::string(t.name) == "v3" || std::string(t.name) == "v3_vnni";
        EXPECT_EQ(d.matvec_in_order.matvec_f32_stack != d.matvec.matvec_f32_stack, own);
        EXPECT_EQ(d.matvec_in_order.matvec_q8_0_kmajor, d.matvec.matvec_q8_0_kmajor);
        EXPECT_EQ(d.matvec_in_order.tuning.lanes, d.matvec.tuning.lanes);
    }
}

// The in-order stacks read ahead with either hint (the processor's pick and
// the other) and give the same bits: a distance that runs past a tile's end
// into the next part's W, or past the last into the caller's next tile.
TEST(MatvecInOrder, EitherReadAheadHintGivesTheSameBits) {
    if (!tiertest::hasV3()) GTEST_SKIP() << "the processor lacks AVX2, FMA and F16C";
    const MatvecKernels& mv = tazu_cpu_kernels_v3()->matvec_in_order;
    Rng rng;
    for (const bool half : {false, true}) {
        SCOPED_TRACE(half ? "f16" : "f32");
        const size_t n = 64, k = 40, count = 3;  // 256-byte f32 rows: the read-ahead crosses each W's end
        std::vector<Buf> xs, ws;
        for (size_t s = 0; s < count; ++s) {
            if (half) {
                std::vector<uint16_t> xh(k), wh(k * n);
                for (uint16_t& v : xh) v = f2h(rng.uniform(-2, 2));
                for (uint16_t& v : wh) v = f2h(rng.uniform(-2, 2));
                xs.push_back(Buf::halves(xh, 1));
                ws.push_back(Buf::halves(wh, 3));
            } else {
                xs.push_back(Buf::floats(rng.vec(k), 1));
                ws.push_back(Buf::floats(rng.vec(k * n), 2));
            }
        }
        std::vector<MatvecPart> parts;
        for (size_t s = 0; s < count; ++s) {
            Buf& next = ws[(s + 1) % count];
            parts.push_back({xs[s].data(), xs[s].size(), ws[s].data(), ws[s].size(), next.data(), next.size(),
                             s == 0 ? 0.0f : 1.0f});
        }
        MatvecStackFn* const stack = half ? mv.matvec_f16_f32c_stack : mv.matvec_f32_stack;
        const MatMulParams p = params(1, n, k, 0, 0.5f, 0.0f);
        std::vector<std::vector<uint8_t>> got;
        for (const int hint : {0, 1}) {
            kernels::nta_read_ahead.store(hint);
            Buf y = Buf::floats(std::vector<float>(n, kNaN), 4);
            EXPECT_EQ(stack(p, y.data(), y.size(), parts.data(), parts.size()), kOk);
            got.push_back(y.bytes());
        }
        kernels::nta_read_ahead.store(-1);
        EXPECT_EQ(got[0], got[1]);
    }
}

}  // namespace
