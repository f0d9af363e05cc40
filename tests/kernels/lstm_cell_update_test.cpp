// The LSTM cell update of every kernel set against the 8-lane form and the
// scalar chain, bit for bit: the wide form must not change a single result,
// whatever the width, the tail or the input (infinities, huge values, NaN).
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "backend/cpu/kernels/lstm_cell_update.h"
#include "kernels/tier_table_util.h"

using namespace tiertest;
using tazu::LstmCellUpdateFn;

namespace {

constexpr float kInf = INFINITY;
const float kSpecial[] = {kInf, -kInf, 1e30f, -1e30f, 88.0f, -88.0f, 1e-40f, -0.0f, 0.0f, NAN};

// Gate sums and previous cells for w units (gate stride H > w so a slice view
// is exercised), with special values scattered over every gate and tail.
struct CellCase {
    size_t w, H;
    std::vector<float> g, c_prev;
    CellCase(size_t w_, bool with_nan) : w(w_), H(w_ + 5) {
        Rng rng(uint32_t(0x9E3779B9u ^ w));
        g = rng.vec(4 * H, -12.0f, 12.0f);
        c_prev = rng.vec(H, -3.0f, 3.0f);
        const size_t n_special = with_nan ? std::size(kSpecial) : std::size(kSpecial) - 1;
        for (size_t i = 0; i < 4 * w; i += 3) g[(i / w) * H + i % w] = kSpecial[(i / 3) % n_special];
        for (size_t j = 1; j < w; j += 4) c_prev[j] = kSpecial[(j / 4) % n_special];
    }
};

struct CellOut {
    std::vector<float> g, h, c;
};

constexpr float kSentinel = 12345.0f;

CellOut run(LstmCellUpdateFn* fn, const CellCase& k) {
    CellOut o{k.g, std::vector<float>(k.H, kSentinel), std::vector<float>(k.H, kSentinel)};
    fn(o.g.data(), k.H, k.c_prev.data(), o.h.data(), o.c.data(), k.w);
    return o;
}

CellOut scalarChain(const CellCase& k) {
    using namespace tazu::k_lib;
    CellOut o{k.g, std::vector<float>(k.H, kSentinel), std::vector<float>(k.H, kSentinel)};
    for (size_t j = 0; j < k.w; ++j) {
        for (size_t q = 0; q < 4; ++q) {
            float& x = o.g[q * k.H + j];
            x = q == 2 ? tanhApproxF32(x) : sigmoidApproxF32(x);
        }
        o.c[j] = o.g[k.H + j] * k.c_prev[j] + o.g[j] * o.g[2 * k.H + j];
        o.h[j] = o.g[3 * k.H + j] * tanhApproxF32(o.c[j]);
    }
    return o;
}

void expectSameBits(const CellOut& got, const CellOut& want, const char* what) {
    SCOPED_TRACE(what);
    auto same = [](const std::vector<float>& a, const std::vector<float>& b, const char* name) {
        ASSERT_EQ(a.size(), b.size());
        for (size_t i = 0; i < a.size(); ++i)
            ASSERT_EQ(bits(a[i]), bits(b[i])) << name << "[" << i << "]: " << a[i] << " vs " << b[i];
    };
    same(got.g, want.g, "gates");
    same(got.h, want.h, "h");
    same(got.c, want.c, "c");
}

const size_t kWidths[] = {1, 7, 8, 9, 15, 16, 17, 23, 24, 31, 32, 40, 47, 100, 128};

LstmCellUpdateFn* const kEightLane = &tazu::k_lib::lstm::cellUpdate<8>;

// Without NaN the vector and scalar forms agree (they differ on NaN by design).
TEST(LstmCellUpdate, EightLaneFormMatchesTheScalarChain) {
    for (size_t w : kWidths) {
        SCOPED_TRACE(w);
        const CellCase k(w, false);
        expectSameBits(run(kEightLane, k), scalarChain(k), "8 lanes vs scalar");
    }
}

TEST(LstmCellUpdate, EverySetMatchesTheEightLaneForm) {
    for (const Tier& t : kTiers) {
        if (!t.supported()) {
            std::printf("%s\n", skipReason(t).c_str());
            continue;
        }
        const tazu::DispatchTable& table = *t.table();
        for (size_t cls = 0; cls < tazu::kPackedVariantCount; ++cls) {
            LstmCellUpdateFn* fn = table.matmul[cls].lstm_cell_update;
            SCOPED_TRACE(std::string(t.name) + " class " + std::to_string(cls));
            // Only sets with 16-lane registers carry their own form.
            EXPECT_EQ(fn != nullptr, table.lanes == 16);
            if (!fn) continue;
            for (size_t w : kWidths) {
                SCOPED_TRACE(w);
                for (bool nan : {false, true}) {
                    const CellCase k(w, nan);
                    expectSameBits(run(fn, k), run(kEightLane, k), "wide vs 8 lanes");
                    if (!nan) expectSameBits(run(fn, k), scalarChain(k), "wide vs scalar");
                }
            }
        }
    }
}

}  // namespace
