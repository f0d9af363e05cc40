// The LSTM cell update of `w` hidden units from their gate sums: gate q of
// unit j at g[q·H + j] (input, forget, cell, output), activated in place, then
// c = f·c_prev + i·g and h = o·tanh(c).
//
// The sigmoid and tanh here give sigmoidApproxVecF32's and tanhApproxVecF32's
// bits at half the cost: both branches of the sigmoid take e^(-|x|), so one
// exponential and one division serve either, the branch choosing only the
// numerator. Every width runs the same per-element operations: the L-lane
// form covers whole vectors, the rest goes to the next narrower form and,
// below 8 units, to the scalar chain. The results therefore equal the 8-lane
// form's bit for bit, NaN included, whatever L the caller picks.
#pragma once
#include <cstddef>

#include "backend/cpu/kernels/fast_math.h"

namespace tazu::TAZU_KNS::lstm {

template <int L>
TZ_INLINE typename Vf<L>::F sigmoidVec(typename Vf<L>::F x) {
    using V = Vf<L>;
    const auto one = V::set1(1.0f), neg = V::sub(V::set1(0.0f), x);
    const auto pos = V::le(neg, x);
    const auto e = expApproxVecF32<L>(V::select(pos, x, neg));
    return clampVecF32<L>(V::div(V::select(pos, e, one), V::add(one, e)), 0.0f, 1.0f);
}

template <int L>
TZ_INLINE typename Vf<L>::F tanhVec(typename Vf<L>::F x) {
    using V = Vf<L>;
    const auto two = V::set1(2.0f);
    return clampVecF32<L>(V::add(V::mul(two, sigmoidVec<L>(V::mul(two, x))), V::set1(-1.0f)), -1.0f, 1.0f);
}

// Each activation is a long chain, so they run gate by gate, every vector on
// its own, before the chains that need several gates (the loop then has
// independent work in flight).
template <int L>
void cellUpdate(float* g, size_t H, const float* c_prev, float* h, float* c, size_t w) noexcept {
    using V = Vf<L>;
    const size_t wv = w / L * L;
    for (size_t q = 0; q < 4; ++q) {
        float* gq = g + q * H;
        if (q == 2)
            for (size_t j = 0; j < wv; j += L) V::storeu(gq + j, tanhVec<L>(V::loadu(gq + j)));
        else
            for (size_t j = 0; j < wv; j += L) V::storeu(gq + j, sigmoidVec<L>(V::loadu(gq + j)));
    }
    for (size_t j = 0; j < wv; j += L) {
        const auto cn = V::add(V::mul(V::loadu(g + H + j), V::loadu(c_prev + j)),
                               V::mul(V::loadu(g + j), V::loadu(g + 2 * H + j)));
        V::storeu(c + j, cn);
    }
    for (size_t j = 0; j < wv; j += L) V::storeu(h + j, V::mul(V::loadu(g + 3 * H + j), tanhVec<L>(V::loadu(c + j))));
    if constexpr (L > 8) {
        if (wv < w) cellUpdate<8>(g + wv, H, c_prev + wv, h + wv, c + wv, w - wv);
    } else {
        for (size_t j = wv; j < w; ++j) {
            const float ig = g[j] = sigmoidApproxF32(g[j]);
            const float fg = g[H + j] = sigmoidApproxF32(g[H + j]);
            const float gg = g[2 * H + j] = tanhApproxF32(g[2 * H + j]);
            const float og = g[3 * H + j] = sigmoidApproxF32(g[3 * H + j]);
            c[j] = fg * c_prev[j] + ig * gg;
            h[j] = og * tanhApproxF32(c[j]);
        }
    }
}

}  // namespace tazu::TAZU_KNS::lstm
