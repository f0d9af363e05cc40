// Int8 dot-product GEMM of the VNNI tiers (VEX and EVEX forms), of the v3
// tier (AVX2 byte multiplies), of the v4 tier without VNNI (512-bit byte
// multiplies, 16-column packed panels) and of the library's widening
// emulation, against a scalar oracle: A quantised per 32 values, exact integer block
// products, then (sum · column scale) · row scale added per block, alpha and
// beta applied at the end. Every form must match it bit for bit; forms the
// processor lacks are skipped with the reason.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "backend/cpu/kernels/form_switches.h"
#include "kernels/quant_test_util.h"

using namespace tazu;
using namespace gemmtest;
using namespace quanttest;

namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

struct I8Form {
    const char* name;
    const QuantKernels* (*sets)();
    bool (*supported)();
    const char* needs;
    // The forms this processor's defaults do not take: q4_0 without GFNI,
    // q8_0's column scales loaded the other way (gather or inserts), the
    // weights read ahead with the other hint.
    bool other_forms = false;
};

const I8Form kForms[] = {
    {"portable", [] { return int8ReferenceSets()->matmul_q; }, &hasV3, "AVX2, FMA and F16C"},
    {"vex", [] { return tazu_cpu_kernels_v3_vnni()->matmul_q; }, &hasV3Vnni, "AVX-VNNI"},
    {"evex", [] { return tazu_cpu_kernels_v4()->matmul_q; }, &tiertest::hasV4, "AVX-512 F/BW/DQ/VL/VNNI"},
    {"avx2", [] { return tazu_cpu_kernels_v3()->matmul_q; }, &hasV3, "AVX2, FMA and F16C"},
    {"v4_novnni", [] { return tazu_cpu_kernels_v4_novnni()->matmul_q; }, &tiertest::hasV4Novnni,
     "AVX-512 F/CD/BW/DQ/VL"},
    {"portable_other", [] { return int8ReferenceSets()->matmul_q; }, &hasV3, "AVX2, FMA and F16C", true},
    {"vex_other", [] { return tazu_cpu_kernels_v3_vnni()->matmul_q; }, &hasV3Vnni, "AVX-VNNI", true},
    {"evex_other", [] { return tazu_cpu_kernels_v4()->matmul_q; }, &tiertest::hasV4, "AVX-512 F/BW/DQ/VL/VNNI",
     true},
    {"avx2_other", [] { return tazu_cpu_kernels_v3()->matmul_q; }, &hasV3, "AVX2, FMA and F16C", true},
    {"v4_novnni_other", [] { return tazu_cpu_kernels_v4_novnni()->matmul_q; }, &tiertest::hasV4Novnni,
     "AVX-512 F/CD/BW/DQ/VL", true},
};

void PrintTo(const I8Form& f, std::ostream* os) { *os << f.name; }

std::vector<float> oracle(const std::vector<float>& a, const Weights& w, std::vector<float> c, size_t m,
                          size_t ldc, float alpha, float beta) {
    const size_t n = w.n, k = w.k, kb_n = k / 32;
    for (size_t i = 0; i < m; ++i) {
        std::vector<QBlock> qa(kb_n);
        for (size_t kb = 0; kb < kb_n; ++kb) qa[kb] = quantizeRef(a.data() + i * k + kb * 32);
        for (size_t j = 0; j < n; ++j) {
            float acc = 0.0f;
            for (size_t kb = 0; kb < kb_n; ++kb) {
                int32_t dot = 0;
                for (size_t t = 0; t < 32; ++t) dot += int32_t(qa[kb].q[t]) * int32_t(w.at(kb * 32 + t, j));
                float v = float(dot);
                v = v * h2f(w.scale[kb * n + j]);
                v = v * qa[kb].scale;
                acc = acc + v;
            }
            c[i * ldc + j] = finish(acc, alpha, beta, c[i * ldc + j]);
        }
    }
    return c;
}

class Int8Gemm : public ::testing::TestWithParam<I8Form> {
protected:
    void SetUp() override {
        if (!GetParam().supported())
            GTEST_SKIP() << GetParam().name << " form skipped: the processor lacks " << GetParam().needs;
        sets = GetParam().sets();
        if (GetParam().other_forms) {
            kernels::gfni_allowed.store(false);
            kernels::scale_gather.store(kernels::useScaleGather() ? 0 : 1);
            kernels::nta_read_ahead.store(kernels::useNonTemporalReadAhead() ? 0 : 1);
        }
    }
    void TearDown() override {
        kernels::gfni_allowed.store(true);
        kernels::scale_gather.store(-1);
        kernels::nta_read_ahead.store(-1);
    }

    // Packs w (as q8_0, or q4_0 when asked) into a fresh scratch and runs
    // the product; returns the status of the product.
    ErrCode run(const QuantKernels& ks, const Weights& w, bool q4, const MatMulParams& p, Buf& c,
                const std::vector<float>& a) {
        scratch = Buf(ks.scratch_bytes);
        const std::vector<uint8_t> src = q4 ? q4Bytes(w) : q8Bytes(w);
        PackBTileQFn* const pack = q4 ? ks.pack_b_tile_q4_0 : ks.pack_b_tile_q8_0;
        EXPECT_EQ(pack(scratch.data(), scratch.size(), w.k, w.n, src.data(), src.size()), kOk);
        Buf ab = Buf::floats(a, 1);
        return ks.matmul_packed_b(scratch.data(), scratch.size(), scratch.data(), ks.packed_b_bytes, p, c.data(),
                                  c.size(), ab.data(), ab.size());
    }

    // The packed product, the one with A quantised beforehand and the
    // in-place one of ks all give `want` (C starting as c0, beta as in p).
    void expectEveryPathGives(const QuantKernels& ks, const Weights& w, bool q4, const MatMulParams& p,
                              const std::vector<float>& a, const std::vector<float>& c0,
                              const std::vector<float>& want) {
        const size_t m = p.m, k = p.k;
        Buf packed = Buf::floats(c0, 2);
        ASSERT_EQ(run(ks, w, q4, p, packed, a), kOk);
        EXPECT_TRUE(sameBits(packed.floatsOut(), want)) << "packed";
        Buf ab = Buf::floats(a, 1), qa(m * k * 9 / 8), cq = Buf::floats(c0, 2);
        ASSERT_EQ(ks.quantize_a_tile(qa.data(), qa.size(), m, k, ab.data(), ab.size()), kOk);
        ASSERT_EQ(ks.matmul_packed_b_quant_a(scratch.data(), ks.packed_b_bytes, p, cq.data(), cq.size(), qa.data(),
                                             qa.size()),
                  kOk);
        EXPECT_TRUE(sameBits(cq.floatsOut(), want)) << "A quantised beforehand";
        const std::vector<uint8_t> src = q4 ? q4Bytes(w) : q8Bytes(w);
        MatmulQInPlaceFn* const in_place = q4 ? ks.matmul_in_place_q4_0 : ks.matmul_in_place_q8_0;
        Buf c = Buf::floats(c0, 2);
        ASSERT_EQ(in_place(p, c.data(), c.size(), ab.data(), ab.size(), src.data(), src.size()), kOk);
        EXPECT_TRUE(sameBits(c.floatsOut(), want)) << "in place";
    }

    const QuantKernels* sets = nullptr;
    Buf scratch{0};
};

struct Case {
    size_t m, n, k, ldc;
    float alpha, beta;
    bool q4;
};

// Row groups and panels with partial edges, strided C, accumulation, q4_0
// weights and the largest tile of each class.
TEST_P(Int8Gemm, MatchesOracleBitForBit) {
    const Case cases[] = {
        {5, 9, 64, 0, 1.0f, 0.0f, false},    {13, 20, 128, 23, 0.5f, 1.25f, false}, {4, 8, 32, 0, -2.0f, 0.0f, true},
        {1, 17, 96, 0, 1.0f, 1.0f, true},    {6, 128, 128, 130, 1.0f, 0.0f, false}, {3, 256, 256, 0, 1.0f, -0.5f, false},
        {9, 512, 512, 0, 0.25f, 0.0f, true},
    };
    Rng rng(7);
    for (size_t cls = 0; cls < 3; ++cls) {
        const QuantKernels& ks = sets[cls];
        for (const Case& cs : cases) {
            if (cs.k > ks.tuning.kc || cs.n > ks.tuning.nc) continue;
            SCOPED_TRACE(::testing::Message() << "class " << cls << " m " << cs.m << " n " << cs.n << " k " << cs.k);
            const Weights w = randomWeights(cs.k, cs.n, rng, cs.q4);
            std::vector<float> a = rng.vec(cs.m * cs.k, -3.0f, 3.0f);
            for (size_t t = 0; t < 32; ++t) a[t] = 0.0f;  // a zero block adds exactly nothing
            const size_t ldc = cs.ldc ? cs.ldc : cs.n;
            // NaN where beta is 0 (must not be read) and in the padding (must
            // stay); numbers where beta adds the old C.
            std::vector<float> c0 = cs.beta == 0.0f ? std::vector<float>((cs.m - 1) * ldc + cs.n, kNaN)
                                                    : rng.vec((cs.m - 1) * ldc + cs.n);
            for (size_t i = 0; i + 1 < cs.m; ++i)
                for (size_t j = cs.n; j < ldc; ++j) c0[i * ldc + j] = -7.0f;
            Buf c = Buf::floats(c0, 2);
            ASSERT_EQ(run(ks, w, cs.q4, params(cs.m, cs.n, cs.k, cs.ldc, cs.alpha, cs.beta), c, a), kOk);
            std::vector<float> want = oracle(a, w, c0, cs.m, ldc, cs.alpha, cs.beta);
            EXPECT_TRUE(sameBits(c.floatsOut(), want));
        }
    }
}

// Operands at the ends of their ranges, where an emulation on byte
// multiply-adds would saturate a word: weights of -128 and 127 (q4_0: -8
// and 7) against activations quantised to +-127, the signs arranged so that
// neighbouring products add up. Packed and in-place products, 32 columns
// (the sixteen-column steps of the AVX-512 tiers), must equal the oracle.
TEST_P(Int8Gemm, ExtremeOperandsStayExact) {
    const size_t k = 64, n = 32;
    for (const bool q4 : {false, true}) {
        const int8_t lo = q4 ? -8 : -128, hi = q4 ? 7 : 127;
        Weights w{k, n, std::vector<int8_t>(k * n), std::vector<uint16_t>(k / 32 * n, f2h(1.0f))};
        for (size_t kk = 0; kk < k; ++kk)
            for (size_t j = 0; j < n; ++j) w.q[kk * n + j] = (j % 3 == 0 || (kk / 2 + j) % 2 == 0) ? lo : hi;
        for (const size_t m : {1u, 4u}) {
            SCOPED_TRACE(::testing::Message() << (q4 ? "q4_0" : "q8_0") << " m " << m);
            std::vector<float> a(m * k);
            for (size_t i = 0; i < m; ++i)
                for (size_t kk = 0; kk < k; ++kk) a[i * k + kk] = ((kk / 2 + i) % 2 == 0) ? -127.0f : 127.0f;
            const std::vector<float> want = oracle(a, w, std::vector<float>(m * n, 0.0f), m, n, 1.0f, 0.0f);
            const MatMulParams p = params(m, n, k);
            Buf packed(m * n * 4), in_place(m * n * 4);
            ASSERT_EQ(run(sets[0], w, q4, p, packed, a), kOk);
            EXPECT_TRUE(sameBits(packed.floatsOut(), want));
            const std::vector<uint8_t> src = q4 ? q4Bytes(w) : q8Bytes(w);
            MatmulQInPlaceFn* const fn = q4 ? sets[0].matmul_in_place_q4_0 : sets[0].matmul_in_place_q8_0;
            Buf ab = Buf::floats(a, 1);
            ASSERT_EQ(fn(p, in_place.data(), in_place.size(), ab.data(), ab.size(), src.data(), src.size()), kOk);
            EXPECT_TRUE(sameBits(in_place.floatsOut(), want));
        }
    }
}

// With amax 127 the quantiser's scale is exactly 1 (2^-140 for the same
// block scaled down, whose 127 / amax overflows), and an identity B shows the
// quantised values: halves go away from zero, ±amax gives ±127.
TEST_P(Int8Gemm, QuantisationRoundsHalvesAwayFromZero) {
    const float vals[] = {127.0f, 2.5f, -2.5f, 63.5f, -63.5f, 0.5f, -0.5f, 0.25f, -127.0f, 126.5f};
    const float want[] = {127.0f, 3.0f, -3.0f, 64.0f, -64.0f, 1.0f, -1.0f, 0.0f, -127.0f, 127.0f};
    Weights eye{32, 32, std::vector<int8_t>(32 * 32, 0), std::vector<uint16_t>(32, f2h(1.0f))};
    for (size_t i = 0; i < 32; ++i) eye.q[i * 32 + i] = 1;
    for (const float unit : {1.0f, 0x1p-140f}) {
        std::vector<float> a(32, 0.0f);
        for (size_t i = 0; i < std::size(vals); ++i) a[i] = vals[i] * unit;
        a[10] = unit == 1.0f ? 0.49999997f : 0.0f;  // just below a half: 0
        a[11] = unit == 1.0f ? -1.4999999f : 0.0f;  // just below -1.5 in magnitude: -1
        Buf c(32 * 4);
        ASSERT_EQ(run(sets[0], eye, false, params(1, 32, 32), c, a), kOk);
        for (size_t i = 0; i < 32; ++i) {
            const float w = i < std::size(want) ? want[i] * unit : (i == 11 && unit == 1.0f ? -1.0f : 0.0f);
            EXPECT_EQ(c.getf(i), w) << "element " << i << ", unit " << unit;
        }
    }
}

// Every float within 64 steps of each integer and each half-integer up to
// 127.5, both signs, quantised in blocks anchored by 127 (scale 1): each must
// come out as std::round gives it (halves away from zero).
TEST_P(Int8Gemm, QuantisationMatchesRoundNearHalvesAndIntegers) {
    std::vector<float> vals;
    for (int k2 = 0; k2 <= 255; ++k2) {
        const float centre = 0.5f * float(k2);
        float lo = centre, hi = centre;
        for (int s = 0; s < 64; ++s) {
            lo = std::nextafter(lo, -1.0f);
            hi = std::nextafter(hi, 200.0f);
            for (const float x : {lo, hi})
                if (x >= 0.0f && x <= 127.0f) {
                    vals.push_back(x);
                    vals.push_back(-x);
                }
        }
        if (centre <= 127.0f) {
            vals.push_back(centre);
            vals.push_back(-centre);
        }
    }
    const size_t rows = (vals.size() + 30) / 31;
    std::vector<float> a(rows * 32, 0.0f);
    for (size_t r = 0; r < rows; ++r) {
        a[r * 32] = 127.0f;
        for (size_t j = 0; j < 31 && r * 31 + j < vals.size(); ++j) a[r * 32 + 1 + j] = vals[r * 31 + j];
    }
    Weights eye{32, 32, std::vector<int8_t>(32 * 32, 0), std::vector<uint16_t>(32, f2h(1.0f))};
    for (size_t i = 0; i < 32; ++i) eye.q[i * 32 + i] = 1;
    Buf c(rows * 32 * 4);
    ASSERT_EQ(run(sets[0], eye, false, params(rows, 32, 32), c, a), kOk);
    size_t bad = 0;
    for (size_t r = 0; r < rows; ++r)
        for (size_t j = 0; j < 32; ++j)
            if (c.getf(r * 32 + j) != std::round(a[r * 32 + j]) && bad++ < 5)
                ADD_FAILURE() << a[r * 32 + j] << " quantised to " << c.getf(r * 32 + j);
    EXPECT_EQ(bad, 0u);
}

// A block holding NaN or an infinity makes its row NaN, as on the f32 tiers;
// the other rows are untouched by it.
TEST_P(Int8Gemm, NonFiniteActivationsGiveNaN) {
    Rng rng(11);
    const Weights w = randomWeights(64, 10, rng, false);
    const struct {
        float bad;
        size_t at;
    } cases[] = {{kNaN, 40}, {kInf, 3}, {-kInf, 63}};
    for (const auto& cs : cases) {
        std::vector<float> a = rng.vec(3 * 64);
        a[cs.at] = cs.bad;
        Buf c(3 * 10 * 4);
        ASSERT_EQ(run(sets[1], w, false, params(3, 10, 64), c, a), kOk);
        const std::vector<float> got = c.floatsOut();
        for (size_t j = 0; j < 10; ++j) EXPECT_TRUE(std::isnan(got[j])) << "bad value " << cs.bad << " column " << j;
        std::vector<float> rest(a.begin() + 64, a.end());
        const std::vector<float> want = oracle(rest, w, std::vector<float>(20, 0.0f), 2, 10, 1.0f, 0.0f);
        EXPECT_TRUE(sameBits(std::vector<float>(got.begin() + 10, got.end()), want));
    }
}

// k = 0 leaves beta·C; q4_0 and q8_0 sources of the same values pack alike.
TEST_P(Int8Gemm, EmptyDepthAndSourceFormats) {
    const QuantKernels& ks = sets[0];
    Buf c = Buf::floats({1.0f, -2.0f, 4.0f});
    Buf s(ks.scratch_bytes);
    ASSERT_EQ(ks.matmul_packed_b(s.data(), s.size(), s.data(), ks.packed_b_bytes, params(1, 3, 0, 0, 1.0f, 0.5f),
                                 c.data(), c.size(), c.data(), 0),
              kOk);
    EXPECT_TRUE(sameBits(c.floatsOut(), {0.5f, -1.0f, 2.0f}));

    Rng rng(3);
    const Weights w = randomWeights(96, 13, rng, true);
    Buf p8(ks.scratch_bytes), p4(ks.scratch_bytes);
    p8.fill(0x5A);
    p4.fill(0x5A);
    const std::vector<uint8_t> b8 = q8Bytes(w), b4 = q4Bytes(w);
    ASSERT_EQ(ks.pack_b_tile_q8_0(p8.data(), p8.size(), 96, 13, b8.data(), b8.size()), kOk);
    ASSERT_EQ(ks.pack_b_tile_q4_0(p4.data(), p4.size(), 96, 13, b4.data(), b4.size()), kOk);
    EXPECT_EQ(p8.bytes(), p4.bytes());
    // Two panels of three blocks: the rest of the buffer keeps its bytes.
    EXPECT_EQ(p8.data()[2 * 3 * 320], 0x5A);
}

// Every refusal is InvalidArgument and changes neither C nor the scratch.
TEST_P(Int8Gemm, RefusesBadArgumentsWithoutWriting) {
    const QuantKernels& ks = sets[0];  // kc = nc = 128
    Rng rng(5);
    const Weights w = randomWeights(64, 8, rng, false);
    const std::vector<uint8_t> src = q8Bytes(w);
    Buf s(ks.scratch_bytes);
    ASSERT_EQ(ks.pack_b_tile_q8_0(s.data(), s.size(), 64, 8, src.data(), src.size()), kOk);
    Buf a = Buf::floats(rng.vec(3 * 64));

    struct Args {
        MatMulParams p;
        size_t packed_len, scratch_len, a_len, c_len;
    };
    const Args good{params(3, 8, 64, 10), ks.packed_b_bytes, ks.scratch_bytes, 3 * 64 * 4, (2 * 10 + 8) * 4};
    const std::pair<const char*, std::function<void(Args&)>> bad[] = {
        {"k not a multiple of 32", [](Args& x) { x.p.k = 48; }},
        {"k above kc", [](Args& x) { x.p.k = 160; }},
        {"n above nc", [](Args& x) { x.p.n = 129; }},
        {"packed B one byte short", [&](Args& x) { x.packed_len = ks.packed_b_bytes - 1; }},
        {"scratch one byte short", [&](Args& x) { x.scratch_len = ks.scratch_bytes - 1; }},
        {"A one float short", [](Args& x) { x.a_len -= 4; }},
        {"m times k overflows", [](Args& x) { x.p.m = SIZE_MAX / 2; }},
        {"C one float short of its last row", [](Args& x) { x.c_len -= 4; }},
        {"ldc below n", [](Args& x) { x.p.ldc = 7; }},
        {"rows times ldc overflows", [](Args& x) { x.p.ldc = SIZE_MAX / 2; }},
    };
    Buf c(good.c_len);
    c.fill(0x77);
    ASSERT_EQ(ks.matmul_packed_b(s.data(), good.scratch_len, s.data(), good.packed_len, good.p, c.data(), good.c_len,
                                 a.data(), good.a_len),
              kOk)
        << "the unchanged arguments are accepted";
    c.fill(0x77);
    const std::vector<uint8_t> s_before = s.bytes(), c_before = c.bytes();
    for (const auto& [what, change] : bad) {
        Args x = good;
        change(x);
        EXPECT_EQ(ks.matmul_packed_b(s.data(), x.scratch_len, s.data(), x.packed_len, x.p, c.data(), x.c_len,
                                     a.data(), x.a_len),
                  kInvalid)
            << what;
        EXPECT_EQ(c.bytes(), c_before) << what;
        EXPECT_EQ(s.bytes(), s_before) << what;
    }

    const std::pair<const char*, std::function<ErrCode()>> bad_pack[] = {
        {"pack k 48", [&] { return ks.pack_b_tile_q8_0(s.data(), s.size(), 48, 8, src.data(), src.size()); }},
        {"pack n above nc", [&] { return ks.pack_b_tile_q8_0(s.data(), s.size(), 64, 129, src.data(), 1 << 20); }},
        {"pack source short",
         [&] { return ks.pack_b_tile_q8_0(s.data(), s.size(), 64, 8, src.data(), src.size() - 1); }},
        {"pack q4_0 source short", [&] { return ks.pack_b_tile_q4_0(s.data(), s.size(), 64, 8, src.data(), 287); }},
        {"pack destination short",
         [&] { return ks.pack_b_tile_q8_0(s.data(), ks.packed_b_bytes - 1, 64, 8, src.data(), src.size()); }},
    };
    for (const auto& [what, call] : bad_pack) {
        EXPECT_EQ(call(), kInvalid) << what;
        EXPECT_EQ(s.bytes(), s_before) << what;
    }
}

// Reading B in place, or taking A quantised once beforehand, gives the
// packed product's bits: row groups of one to four (and a second group),
// partial panels, strided C, accumulation, a zero block, a NaN block in one
// row, q8_0 weights down to -128 and q4_0 weights.
TEST_P(Int8Gemm, InPlaceAndQuantisedAMatchPackedProduct) {
    const Case cases[] = {
        {1, 1, 32, 0, 1.0f, 0.0f, false},   {1, 4096 / 8, 512, 0, 1.0f, 0.0f, false}, {2, 9, 64, 0, 0.5f, 1.0f, true},
        {3, 17, 96, 21, 1.0f, -0.5f, false}, {4, 40, 128, 0, 2.0f, 0.0f, true},      {5, 8, 256, 0, 1.0f, 1.0f, false},
        {7, 23, 512, 30, -1.0f, 0.25f, true}, {1, 512, 512, 0, 1.0f, 1.0f, true},
    };
    Rng rng(17);
    for (size_t cls = 0; cls < 3; ++cls) {
        const QuantKernels& ks = sets[cls];
        for (const Case& cs : cases) {
            if (cs.k > ks.tuning.kc || cs.n > ks.tuning.nc) continue;
            SCOPED_TRACE(::testing::Message() << "class " << cls << " m " << cs.m << " n " << cs.n << " k " << cs.k
                                              << (cs.q4 ? " q4_0" : " q8_0"));
            const Weights w = randomWeights(cs.k, cs.n, rng, cs.q4);
            std::vector<float> a = rng.vec(cs.m * cs.k, -3.0f, 3.0f);
            for (size_t t = 0; t < 32; ++t) a[t] = 0.0f;
            if (cs.m >= 2) a[cs.k + 5] = kNaN;
            const size_t ldc = cs.ldc ? cs.ldc : cs.n;
            std::vector<float> c0 = rng.vec((cs.m - 1) * ldc + cs.n);
            if (cs.beta == 0.0f) std::fill(c0.begin(), c0.end(), kNaN);
            for (size_t i = 0; i + 1 < cs.m; ++i)
                for (size_t j = cs.n; j < ldc; ++j) c0[i * ldc + j] = -7.0f;
            const MatMulParams p = params(cs.m, cs.n, cs.k, cs.ldc, cs.alpha, cs.beta);
            Buf packed = Buf::floats(c0, 2);
            ASSERT_EQ(run(ks, w, cs.q4, p, packed, a), kOk);
            Buf ab = Buf::floats(a, 1), qa(cs.m * cs.k * 9 / 8), cq = Buf::floats(c0, 2);
            ASSERT_EQ(ks.quantize_a_tile(qa.data(), qa.size(), cs.m, cs.k, ab.data(), ab.size()), kOk);
            // The scratch still holds the tile that run() packed.
            ASSERT_EQ(ks.matmul_packed_b_quant_a(scratch.data(), ks.packed_b_bytes, p, cq.data(), cq.size(),
                                                 qa.data(), qa.size()),
                      kOk);
            EXPECT_TRUE(sameBits(cq.floatsOut(), packed.floatsOut())) << "A quantised beforehand";
            const std::vector<uint8_t> src = cs.q4 ? q4Bytes(w) : q8Bytes(w);
            MatmulQInPlaceFn* const in_place = cs.q4 ? ks.matmul_in_place_q4_0 : ks.matmul_in_place_q8_0;
            Buf c = Buf::floats(c0, 2);
            ASSERT_EQ(in_place(p, c.data(), c.size(), ab.data(), ab.size(), src.data(), src.size()), kOk);
            EXPECT_TRUE(sameBits(c.floatsOut(), packed.floatsOut()));
            EXPECT_TRUE(sameBits(c.floatsOut(), oracle(a, w, c0, cs.m, ldc, cs.alpha, cs.beta)));
            // With tiles of other weights, two or four at once, each with its
            // own next tile to read ahead into (the first's shorter than the
            // read-ahead): each C gets the bits of its own call.
            {
                Rng rng2(cs.n * 131 + cs.k);
                std::vector<std::vector<uint8_t>> srcs{src};
                std::vector<Buf> alone;
                alone.push_back(Buf::floats(c.floatsOut(), 2));
                for (size_t q = 1; q < 4; ++q) {
                    const Weights wq = randomWeights(cs.k, cs.n, rng2, cs.q4);
                    srcs.push_back(cs.q4 ? q4Bytes(wq) : q8Bytes(wq));
                    alone.push_back(Buf::floats(c0, 2));
                    ASSERT_EQ(in_place(p, alone[q].data(), alone[q].size(), ab.data(), ab.size(), srcs[q].data(),
                                       srcs[q].size()),
                              kOk);
                }
                const std::vector<uint8_t> next(src.size(), 0x5A);
                const struct {
                    MatmulQInPlacePairFn* fn;
                    size_t count;
                } groups[] = {{cs.q4 ? ks.matmul_in_place_pair_q4_0 : ks.matmul_in_place_pair_q8_0, 2},
                              {cs.q4 ? ks.matmul_in_place_quad_q4_0 : ks.matmul_in_place_quad_q8_0, 4}};
                for (const auto& g : groups) {
                    std::vector<Buf> out;
                    InPlaceTile tiles[4];
                    for (size_t q = 0; q < g.count; ++q) out.push_back(Buf::floats(c0, 2));
                    for (size_t q = 0; q < g.count; ++q)
                        tiles[q] = {out[q].data(),     out[q].size(), srcs[q].data(),
                                    srcs[q].size(),    next.data(),   q == 0 ? size_t(40) : next.size()};
                    ASSERT_EQ(g.fn(p, tiles, ab.data(), ab.size()), kOk);
                    for (size_t q = 0; q < g.count; ++q)
                        EXPECT_TRUE(sameBits(out[q].floatsOut(), alone[q].floatsOut()))
                            << "tile " << q << " of " << g.count;
                }
                // Consecutive K tiles of one or two Cs in one call, each with
                // its own A and beta (the first K tile the step's beta, the
                // rest 1): the bits of one call per K tile in order.
                std::vector<std::vector<float>> as{a};
                for (size_t q = 1; q < 4; ++q) as.push_back(rng2.vec(cs.m * cs.k, -3.0f, 3.0f));
                const struct {
                    MatmulQInPlacePairFn* fn;
                    size_t count, cs_n;  // tiles; Cs, taking K tile q / cs_n in turn
                } deep[] = {{cs.q4 ? ks.matmul_in_place_pair_q4_0 : ks.matmul_in_place_pair_q8_0, 2, 1},
                            {cs.q4 ? ks.matmul_in_place_quad_q4_0 : ks.matmul_in_place_quad_q8_0, 4, 1},
                            {cs.q4 ? ks.matmul_in_place_quad_q4_0 : ks.matmul_in_place_quad_q8_0, 4, 2}};
                for (const auto& g : deep) {
                    std::vector<Buf> abs, want_c, got_c;
                    for (size_t q = 0; q < g.count; ++q) abs.push_back(Buf::floats(as[q / g.cs_n], 1));
                    for (size_t j = 0; j < g.cs_n; ++j) {
                        want_c.push_back(Buf::floats(c0, 2));
                        got_c.push_back(Buf::floats(c0, 2));
                    }
                    InPlaceTile tiles[4];
                    for (size_t q = 0; q < g.count; ++q) {
                        const size_t j = q % g.cs_n, kt = q / g.cs_n;
                        MatMulParams pk = p;
                        pk.beta = kt == 0 ? cs.beta : 1.0f;
                        ASSERT_EQ(in_place(pk, want_c[j].data(), want_c[j].size(), abs[q].data(), abs[q].size(),
                                           srcs[q].data(), srcs[q].size()),
                                  kOk);
                        tiles[q] = {got_c[j].data(), got_c[j].size(), srcs[q].data(), srcs[q].size(), nullptr, 0,
                                    abs[q].data(),   abs[q].size(),   pk.beta};
                    }
                    ASSERT_EQ(g.fn(p, tiles, abs[0].data(), abs[0].size()), kOk);
                    for (size_t j = 0; j < g.cs_n; ++j)
                        EXPECT_TRUE(sameBits(got_c[j].floatsOut(), want_c[j].floatsOut()))
                            << g.count << " K tiles over " << g.cs_n << " Cs, C " << j;
                }
            }
            // A next tile to read ahead into, shorter than the read-ahead or
            // not, changes no bit.
            for (size_t next_len : {size_t(40), src.size()}) {
                const std::vector<uint8_t> next(next_len, 0x5A);
                MatMulParams pn = p;
                pn.b_next = next.data();
                pn.b_next_len = next.size();
                Buf cn = Buf::floats(c0, 2);
                ASSERT_EQ(in_place(pn, cn.data(), cn.size(), ab.data(), ab.size(), src.data(), src.size()), kOk);
                EXPECT_TRUE(sameBits(cn.floatsOut(), c.floatsOut())) << "next tile of " << next_len << " bytes";
            }
            // Columns [3, n - 2) read as a range of the tile (its row pitch
            // as ldb, its next tile to read ahead into): those columns' bits,
            // the others untouched.
            if (cs.n < 12) continue;
            const size_t lo = 3, width = cs.n - 5, bb = cs.q4 ? 18 : 34;
            const std::vector<uint8_t> next(src.size(), 0x5A);
            MatMulParams pr = p;
            pr.n = width;
            pr.ldb = cs.n;
            pr.ldc = ldc;
            pr.b_next = next.data() + lo * bb;
            pr.b_next_len = next.size() - lo * bb;
            Buf cr = Buf::floats(c0, 2);
            ASSERT_EQ(in_place(pr, cr.data() + lo * 4, cr.size() - lo * 4, ab.data(), ab.size(), src.data() + lo * bb,
                               src.size() - lo * bb),
                      kOk);
            std::vector<float> want_range = c0;
            const std::vector<float> whole = c.floatsOut();
            for (size_t i = 0; i < cs.m; ++i)
                for (size_t j = lo; j < lo + width; ++j) want_range[i * ldc + j] = whole[i * ldc + j];
            EXPECT_TRUE(sameBits(cr.floatsOut(), want_range)) << "columns " << lo << " to " << lo + width;
        }
    }
}

// The in-place product keeps the blocks of A it quantised last, for the
// next column tile: a call with A's bytes changed (a value moved, a block
// turned NaN) or with the other weight format must quantise A again.
TEST_P(Int8Gemm, InPlaceQuantisesAAgainWhenItsBytesOrTheFormatChange) {
    const QuantKernels& ks = sets[0];
    const size_t m = 2, n = 40, k = 128;
    ASSERT_LE(k, ks.tuning.kc);
    ASSERT_LE(n, ks.tuning.nc);
    Rng rng(29);
    const std::vector<float> a1 = rng.vec(m * k, -3.0f, 3.0f);
    std::vector<float> a2 = a1;
    a2[3 * 32 + 7] += 0.75f;
    a2[k + 2 * 32 + 5] = kNaN;
    const MatMulParams p = params(m, n, k, 0, 1.0f, 0.0f);
    const std::vector<float> c0(m * n, 0.0f);
    for (bool q4 : {false, true}) {
        SCOPED_TRACE(q4 ? "q4_0" : "q8_0");
        const Weights w = randomWeights(k, n, rng, q4);
        const std::vector<uint8_t> src = q4 ? q4Bytes(w) : q8Bytes(w);
        MatmulQInPlaceFn* const in_place = q4 ? ks.matmul_in_place_q4_0 : ks.matmul_in_place_q8_0;
        const std::vector<float> want1 = oracle(a1, w, c0, m, n, 1.0f, 0.0f);
        const std::vector<float> want2 = oracle(a2, w, c0, m, n, 1.0f, 0.0f);
        ASSERT_FALSE(sameBits(want1, want2));
        for (const auto* want : {&want1, &want1, &want2, &want1}) {
            Buf ab = Buf::floats(want == &want1 ? a1 : a2, 1), c = Buf::floats(c0, 2);
            ASSERT_EQ(in_place(p, c.data(), c.size(), ab.data(), ab.size(), src.data(), src.size()), kOk);
            EXPECT_TRUE(sameBits(c.floatsOut(), *want));
        }
    }
}

// Weights at the ends of their range against A blocks of ±127 throughout,
// where each byte pair's products are as large as they get (a saturating
// pair sum would show; the 16-column panels narrow their partial sums on the
// way): q4_0 -8 and 7, q8_0 -128, -127 and 127, and 8 and 9 on either side of
// the AVX2 form's narrow panels, every two neighbouring bytes alike. Packed, with A quantised beforehand and read in place, each product
// gives the oracle's bits.
TEST_P(Int8Gemm, ExtremeOperandsMatchOracle) {
    const size_t m = 3, n = 40, k = 64;
    const struct {
        const char* what;
        bool q4;
        int w[4];  // cycled along K in pairs and shifted by column
    } cases[] = {
        {"q4_0 -8 and 7", true, {7, -8, -8, 7}},
        {"q4_0 -8", true, {-8, -8, -8, -8}},
        {"q8_0 8", false, {8, 8, 8, 8}},
        {"q8_0 9 and -9", false, {9, 9, -9, 9}},
        {"q8_0 -128", false, {-128, -128, -128, -128}},
        {"q8_0 127", false, {127, 127, 127, 127}},
        {"q8_0 -128, -127 and 127", false, {-128, 127, -127, -128}},
    };
    // Row 0 all 2 then all -2 (quantised to 127 and -127), row 1 the signs
    // alternating in pairs, row 2 the signs alternating.
    std::vector<float> a(m * k);
    for (size_t t = 0; t < k; ++t) {
        a[t] = t < 32 ? 2.0f : -2.0f;
        a[k + t] = (t / 2) % 2 ? -2.0f : 2.0f;
        a[2 * k + t] = t % 2 ? -2.0f : 2.0f;
    }
    const std::vector<float> c0(m * n, 0.0f);
    const MatMulParams p = params(m, n, k, 0, 1.0f, 0.0f);
    for (const auto& cs : cases) {
        Weights w{k, n, std::vector<int8_t>(k * n), std::vector<uint16_t>(k / 32 * n)};
        for (size_t kk = 0; kk < k; ++kk)
            for (size_t j = 0; j < n; ++j) w.q[kk * n + j] = int8_t(cs.w[(kk / 2 + j / 3) % 4]);
        for (uint16_t& s : w.scale) s = f2h(0.03125f);
        const std::vector<float> want = oracle(a, w, c0, m, n, 1.0f, 0.0f);
        for (size_t cls = 0; cls < 3; ++cls) {
            SCOPED_TRACE(::testing::Message() << cs.what << ", class " << cls);
            expectEveryPathGives(sets[cls], w, cs.q4, p, a, c0, want);
        }
    }
}

// q8_0 panels whose blocks all lie within [-8, 8] beside panels with wider
// values (columns 40-47), and panels narrow in two of their three blocks
// (columns 16-31): narrow and wide panels meet in the pairs of the AVX2
// form's 8-column panels and of the 16-column ones of the AVX-512 form
// without VNNI, the last panel narrow and half full. Every row group (one to
// four rows) must give the oracle's bits, packed, with A quantised
// beforehand and in place.
TEST_P(Int8Gemm, NarrowAndWidePanelsSideBySide) {
    const size_t k = 96, n = 56;
    Rng rng(23);
    Weights w = randomWeights(k, n, rng, true);
    for (size_t kk = 0; kk < k; ++kk)
        for (size_t j = 0; j < n; ++j)
            if ((j >= 16 && j < 32 && kk / 32 == 1) || (j >= 40 && j < 48))
                w.q[kk * n + j] = int8_t(int(rng.next() % 256) - 128);
    for (const size_t m : {1u, 2u, 3u, 4u, 7u}) {
        const std::vector<float> a = rng.vec(m * k, -3.0f, 3.0f);
        const std::vector<float> c0 = rng.vec(m * n);
        const std::vector<float> want = oracle(a, w, c0, m, n, 1.0f, 0.5f);
        const MatMulParams p = params(m, n, k, 0, 1.0f, 0.5f);
        for (size_t cls = 0; cls < 3; ++cls) {
            SCOPED_TRACE(::testing::Message() << "m " << m << ", class " << cls);
            expectEveryPathGives(sets[cls], w, false, p, a, c0, want);
        }
    }
}

// Readable pages between two that are not: bytes put against either wall
// make a read past them fault.
class GuardedBytes {
public:
    explicit GuardedBytes(size_t len) : len_(len) {
        room_ = (len + kPage - 1) / kPage * kPage;
        void* m = mmap(nullptr, room_ + 2 * kPage, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        base_ = m == MAP_FAILED ? nullptr : static_cast<uint8_t*>(m);
        if (base_ && mprotect(base_ + kPage, room_, PROT_READ | PROT_WRITE) != 0) {
            munmap(base_, room_ + 2 * kPage);
            base_ = nullptr;
        }
    }
    ~GuardedBytes() {
        if (base_) munmap(base_, room_ + 2 * kPage);
    }
    GuardedBytes(const GuardedBytes&) = delete;
    GuardedBytes& operator=(const GuardedBytes&) = delete;
    bool ok() const { return base_ != nullptr; }
    // `src` copied right after the first wall, or ending right at the second.
    const uint8_t* place(const std::vector<uint8_t>& src, bool at_end) {
        uint8_t* at = base_ + kPage + (at_end ? room_ - len_ : 0);
        std::memcpy(at, src.data(), len_);
        return at;
    }

private:
    static constexpr size_t kPage = 4096;
    size_t len_, room_ = 0;
    uint8_t* base_ = nullptr;
};

// The in-place product reads no byte before or after its tile: weights
// against an unreadable page on either side give the usual bits, alone,
// paired and four at once, over sixteen-column panels and narrower tails.
TEST_P(Int8Gemm, InPlaceReadsOnlyItsTile) {
    const QuantKernels& ks = sets[2];
    const Case cases[] = {{1, 64, 512, 0, 1.0f, 0.0f, true}, {3, 40, 96, 0, 1.0f, 0.0f, true},
                          {1, 64, 512, 0, 1.0f, 0.0f, false}, {2, 24, 64, 0, 1.0f, 0.0f, false}};
    Rng rng(41);
    for (const Case& cs : cases) {
        SCOPED_TRACE(::testing::Message() << "m " << cs.m << " n " << cs.n << " k " << cs.k
                                          << (cs.q4 ? " q4_0" : " q8_0"));
        ASSERT_LE(cs.k, ks.tuning.kc);
        const Weights w = randomWeights(cs.k, cs.n, rng, cs.q4);
        const std::vector<uint8_t> src = cs.q4 ? q4Bytes(w) : q8Bytes(w);
        const std::vector<float> a = rng.vec(cs.m * cs.k, -3.0f, 3.0f);
        const std::vector<float> c0(cs.m * cs.n, 0.0f);
        const std::vector<float> want = oracle(a, w, c0, cs.m, cs.n, 1.0f, 0.0f);
        const MatMulParams p = params(cs.m, cs.n, cs.k, 0, 1.0f, 0.0f);
        MatmulQInPlaceFn* const in_place = cs.q4 ? ks.matmul_in_place_q4_0 : ks.matmul_in_place_q8_0;
        MatmulQInPlacePairFn* const pair = cs.q4 ? ks.matmul_in_place_pair_q4_0 : ks.matmul_in_place_pair_q8_0;
        GuardedBytes first(src.size()), second(src.size());
        ASSERT_TRUE(first.ok() && second.ok());
        for (bool at_end : {false, true}) {
            SCOPED_TRACE(at_end ? "against the page after" : "against the page before");
            const uint8_t* b0 = first.place(src, at_end);
            const uint8_t* b1 = second.place(src, !at_end);
            Buf ab = Buf::floats(a, 1), c = Buf::floats(c0, 2), p0 = Buf::floats(c0, 2), p1 = Buf::floats(c0, 2);
            ASSERT_EQ(in_place(p, c.data(), c.size(), ab.data(), ab.size(), b0, src.size()), kOk);
            EXPECT_TRUE(sameBits(c.floatsOut(), want));
            const InPlaceTile tiles[2] = {{p0.data(), p0.size(), b0, src.size(), nullptr, 0},
                                          {p1.data(), p1.size(), b1, src.size(), nullptr, 0}};
            ASSERT_EQ(pair(p, tiles, ab.data(), ab.size()), kOk);
            EXPECT_TRUE(sameBits(p0.floatsOut(), want)) << "first of a pair";
            EXPECT_TRUE(sameBits(p1.floatsOut(), want)) << "second of a pair";
            MatmulQInPlacePairFn* const quad = cs.q4 ? ks.matmul_in_place_quad_q4_0 : ks.matmul_in_place_quad_q8_0;
            Buf q[4] = {Buf::floats(c0, 2), Buf::floats(c0, 2), Buf::floats(c0, 2), Buf::floats(c0, 2)};
            InPlaceTile four[4];
            for (size_t i = 0; i < 4; ++i) four[i] = {q[i].data(), q[i].size(), i % 2 ? b1 : b0, src.size(), nullptr, 0};
            ASSERT_EQ(quad(p, four, ab.data(), ab.size()), kOk);
            for (size_t i = 0; i < 4; ++i) EXPECT_TRUE(sameBits(q[i].floatsOut(), want)) << "tile " << i << " of four";
        }
    }
}

// The in-place product refuses what it cannot read or write, changing nothing.
TEST_P(Int8Gemm, InPlaceRefusesBadArgumentsWithoutWriting) {
    const QuantKernels& ks = sets[0];  // kc = nc = 128
    Rng rng(9);
    const Weights w = randomWeights(64, 8, rng, true);
    const std::vector<uint8_t> src = q4Bytes(w);
    Buf a = Buf::floats(rng.vec(2 * 64));
    struct Args {
        MatMulParams p;
        size_t a_len, b_len, c_len;
    };
    const Args good{params(2, 8, 64, 10), 2 * 64 * 4, src.size(), (10 + 8) * 4};
    const std::pair<const char*, std::function<void(Args&)>> bad[] = {
        {"k not a multiple of 32", [](Args& x) { x.p.k = 48; }},
        {"k above kc", [](Args& x) { x.p.k = 160; }},
        {"n above nc", [](Args& x) { x.p.n = 129; }},
        {"A one float short", [](Args& x) { x.a_len -= 4; }},
        {"B one byte short", [](Args& x) { x.b_len -= 1; }},
        {"C one float short of its last row", [](Args& x) { x.c_len -= 4; }},
        {"ldc below n", [](Args& x) { x.p.ldc = 7; }},
        {"ldb below n", [](Args& x) { x.p.ldb = 7; }},
        {"ldb above nc", [](Args& x) { x.p.ldb = 129; }},
        {"B shorter than its rows at ldb 9", [](Args& x) { x.p.ldb = 9; }},
        {"m times k overflows", [](Args& x) { x.p.m = SIZE_MAX / 2; }},
        {"rows times ldc overflows", [](Args& x) { x.p.ldc = SIZE_MAX / 2; }},
    };
    Buf c(good.c_len);
    c.fill(0x77);
    ASSERT_EQ(ks.matmul_in_place_q4_0(good.p, c.data(), good.c_len, a.data(), good.a_len, src.data(), good.b_len), kOk);
    c.fill(0x77);
    const std::vector<uint8_t> before = c.bytes();
    Buf c_first(good.c_len);
    c_first.fill(0x77);
    for (const auto& [what, change] : bad) {
        Args x = good;
        change(x);
        EXPECT_EQ(ks.matmul_in_place_q4_0(x.p, c.data(), x.c_len, a.data(), x.a_len, src.data(), x.b_len), kInvalid)
            << what;
        EXPECT_EQ(c.bytes(), before) << what;
        // Paired, the second tile (or the parameters both share) at fault:
        // neither C is written.
        const InPlaceTile tiles[2] = {{c_first.data(), good.c_len, src.data(), src.size(), nullptr, 0},
                                      {c.data(), x.c_len, src.data(), x.b_len, nullptr, 0}};
        EXPECT_EQ(ks.matmul_in_place_pair_q4_0(x.p, tiles, a.data(), x.a_len), kInvalid) << what << ", paired";
        EXPECT_EQ(c.bytes(), before) << what << ", paired";
        EXPECT_EQ(c_first.bytes(), before) << what << ", paired";
    }
}

// Quantising A and the product on it refuse what they cannot read or write,
// changing nothing.
TEST_P(Int8Gemm, QuantisedARefusesBadArgumentsWithoutWriting) {
    const QuantKernels& ks = sets[0];  // kc = nc = 128
    Rng rng(29);
    const Weights w = randomWeights(64, 8, rng, false);
    Buf a = Buf::floats(rng.vec(2 * 64));
    Buf c(18 * 4);
    ASSERT_EQ(run(ks, w, false, params(2, 8, 64, 10), c, rng.vec(2 * 64)), kOk);
    struct Args {
        MatMulParams p;
        size_t a_len, qa_len, qa_offset, c_len, packed_len;
    };
    const Args good{params(2, 8, 64, 10), 2 * 64 * 4, 2 * 64 * 9 / 8, 0, (10 + 8) * 4, ks.packed_b_bytes};
    const std::pair<const char*, std::function<void(Args&)>> bad[] = {
        {"k not a multiple of 32", [](Args& x) { x.p.k = 48; }},
        {"A one float short", [](Args& x) { x.a_len -= 4; }},
        {"quantised A one byte short", [](Args& x) { x.qa_len -= 1; }},
        {"quantised A not 4-byte aligned", [](Args& x) { x.qa_offset = 2; }},
        {"m times k overflows", [](Args& x) { x.p.m = SIZE_MAX / 2; }},
    };
    const std::pair<const char*, std::function<void(Args&)>> bad_product[] = {
        {"k above kc", [](Args& x) { x.p.k = 160; }},
        {"n above nc", [](Args& x) { x.p.n = 129; }},
        {"packed B one byte short", [](Args& x) { x.packed_len -= 1; }},
        {"C one float short of its last row", [](Args& x) { x.c_len -= 4; }},
        {"ldc below n", [](Args& x) { x.p.ldc = 7; }},
    };
    Buf qa(good.qa_len + 4);
    qa.fill(0x33);
    c.fill(0x77);
    const std::vector<uint8_t> qa_before = qa.bytes(), c_before = c.bytes();
    for (const auto& [what, change] : bad) {
        Args x = good;
        change(x);
        EXPECT_EQ(ks.quantize_a_tile(qa.data() + x.qa_offset, x.qa_len, x.p.m, x.p.k, a.data(), x.a_len), kInvalid)
            << what;
        EXPECT_EQ(qa.bytes(), qa_before) << what;
    }
    ASSERT_EQ(ks.quantize_a_tile(qa.data(), good.qa_len, 2, 64, a.data(), good.a_len), kOk);
    const auto refusesProduct = [&](const char* what, const std::function<void(Args&)>& change) {
        Args x = good;
        change(x);
        EXPECT_EQ(ks.matmul_packed_b_quant_a(scratch.data(), x.packed_len, x.p, c.data(), x.c_len,
                                             qa.data() + x.qa_offset, x.qa_len),
                  kInvalid)
            << what;
        EXPECT_EQ(c.bytes(), c_before) << what;
    };
    for (const auto& [what, change] : bad)
        if (std::string(what) != "A one float short") refusesProduct(what, change);
    for (const auto& [what, change] : bad_product) refusesProduct(what, change);
    EXPECT_EQ(ks.matmul_packed_b_quant_a(scratch.data(), good.packed_len, good.p, c.data(), good.c_len, qa.data(),
                                         good.qa_len),
              kOk);
}

INSTANTIATE_TEST_SUITE_P(Forms, Int8Gemm, ::testing::ValuesIn(kForms),
                         [](const ::testing::TestParamInfo<I8Form>& i) { return std::string(i.param.name); });

}  // namespace
