// The AVX2 forms of the unsigned-by-signed 4-byte dot product against the
// widening reference, on operands at the ends of their ranges, where a
// saturating byte-pair sum would show: the exact form for any operands, the
// narrow forms within their stated ranges, and the signed product of any
// weight byte with activations in [-127, 127]. Compiled here in a namespace of
// this test's own (the kernels' headers are inline).
#define TAZU_KNS k_dot_test
#include "backend/cpu/kernels/quant_int8.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "kernels/tier_table_util.h"

namespace {

namespace qi8 = tazu::k_dot_test::qi8;
using tazu::k_dot_test::QuantDot;

__m256i load(const int8_t* v) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(v)); }

std::vector<int32_t> lanes(__m256i v) {
    std::vector<int32_t> out(8);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out.data()), v);
    return out;
}

// 32 bytes cycling through `vals`, starting at `shift`: each pair of
// neighbouring bytes meets every combination over the rounds.
std::vector<int8_t> cycle(const std::vector<int>& vals, size_t shift, size_t run) {
    std::vector<int8_t> out(32);
    for (size_t i = 0; i < 32; ++i) out[i] = int8_t(vals[(i / run + shift) % vals.size()]);
    return out;
}

struct Range {
    const char* what;
    std::vector<int> u, s;  // unsigned operand (as bytes), signed operand
};

TEST(Int8Dot, Avx2FormsMatchTheWideningReference) {
    if (!tiertest::hasV3()) GTEST_SKIP() << tiertest::skipReason(tiertest::kTiers[1]);
    const __m256i acc = _mm256_setr_epi32(0, 1, -1, 1 << 30, -(1 << 30), 0x7FFFFFF0, int32_t(0x80000010), 7);
    // The exact form: any bytes.
    const Range any{"any", {0, 1, 127, 128, 129, 254, 255}, {-128, -127, -1, 0, 1, 126, 127}};
    // The narrow form's ranges: nibbles times activations, ones times anything.
    const Range nibbles{"q4_0 nibbles", {0, 1, 8, 14, 15}, {-127, -126, -1, 0, 1, 127}};
    const Range ones{"ones", {1}, {-128, -127, -1, 0, 127}};
    // The signed product: weights any byte, activations in [-127, 127].
    const Range weights{"q8_0 weights", {-128, -127, -1, 0, 1, 127}, {-127, -126, -1, 0, 1, 127}};
    for (size_t run : {size_t(1), size_t(2), size_t(4)}) {
        for (size_t i = 0; i < 7; ++i) {
            for (size_t j = 0; j < 7; ++j) {
                SCOPED_TRACE(::testing::Message() << "run " << run << " shifts " << i << " " << j);
                const auto u = cycle(any.u, i, run), s = cycle(any.s, j, run);
                const __m256i want = qi8::dot<QuantDot::portable>(acc, load(u.data()), load(s.data()));
                EXPECT_EQ(lanes(qi8::dot<QuantDot::avx2>(acc, load(u.data()), load(s.data()))), lanes(want))
                    << any.what;
                for (const Range* r : {&nibbles, &ones}) {
                    const auto nu = cycle(r->u, i, run), ns = cycle(r->s, j, run);
                    const auto nu2 = cycle(r->u, i + 1, run), ns2 = cycle(r->s, j + 3, run);
                    const __m256i one = qi8::dot<QuantDot::portable>(acc, load(nu.data()), load(ns.data()));
                    const __m256i two = qi8::dot<QuantDot::portable>(one, load(nu2.data()), load(ns2.data()));
                    EXPECT_EQ(lanes(qi8::dotNarrow<QuantDot::avx2>(acc, load(nu.data()), load(ns.data()))),
                              lanes(one))
                        << r->what;
                    EXPECT_EQ(lanes(qi8::dotNarrow2<QuantDot::avx2>(acc, load(nu.data()), load(ns.data()),
                                                                     load(nu2.data()), load(ns2.data()))),
                              lanes(two))
                        << r->what;
                }
                // Signed weights times activations: the reference takes the
                // weights plus 128 and 128 times the activations' group sums
                // back out.
                const auto w = cycle(weights.u, i, run), a = cycle(weights.s, j, run);
                const __m256i offset = qi8::dot<QuantDot::portable>(acc, qi8::flipSign(load(w.data())), load(a.data()));
                const __m256i signed_want = _mm256_sub_epi32(offset, qi8::groupSums128<QuantDot::portable>(load(a.data())));
                EXPECT_EQ(lanes(qi8::dotSigned<QuantDot::avx2>(acc, load(w.data()), load(a.data()))),
                          lanes(signed_want))
                    << weights.what;
            }
        }
    }
}

}  // namespace
