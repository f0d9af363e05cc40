// Relative-position attention on a real device against the CPU backend:
// causal and chunked windows, position tables that cover every distance or
// only some, a mask with masked keys and a fully masked row, soft caps,
// wide rows, more keys than one block, and the refusals.
#include <limits>

#include "cpu_reference.h"

using namespace tazu;
using namespace tazu::test;

namespace {

constexpr uint32_t kAll = AttentionWindow::unbounded;

// Additive mask: small values, every fifth key masked to −∞, and row 1
// masked whole.
TensorSpec maskOf(size_t t_q, size_t t_kv) {
    TensorSpec m = noiseTensor(DType::f32, {t_q, t_kv}, {t_q, t_kv}, 9);
    const float masked = -std::numeric_limits<float>::infinity();
    for (size_t i = 0; i < t_q; ++i)
        for (size_t j = 0; j < t_kv; ++j)
            if (i == 1 || (i * 7 + j * 3) % 5 == 0) std::memcpy(m.bytes.data() + 4 * (i * t_kv + j), &masked, 4);
    return m;
}

struct RelPosCase {
    const char* name;
    size_t b = 1, h = 2, t_q = 5, t_kv = 5, d = 8, p = 9, zero = 4;
    AttentionWindow window = AttentionWindow::full();
    float scale = 0.35f, cap = 0.0f;
    bool mask = false;
    size_t q_tile_t = 0;  // q split along time; 0: one panel
    size_t pe_tile_heads = 1;
    DType k_dt = DType::f32;
};

}  // namespace

class RelPosSteps : public CpuReferenceTest {
protected:
    Outcome relpos(const RelPosCase& c, bool gpu_only = false) {
        const Shape qs{c.b, c.t_q, c.h, c.d}, ks{c.b, c.t_kv, c.h, c.d};
        std::vector<TensorSpec> ins = {
            noiseTensor(DType::f32, qs, {1, c.q_tile_t ? c.q_tile_t : c.t_q, 1, c.d}, 1, 1.5f),
            noiseTensor(c.k_dt, ks, {1, c.t_kv, 1, c.d}, 2, 1.5f),
            noiseTensor(DType::f32, ks, {1, c.t_kv, 1, c.d}, 3),
            noiseTensor(DType::f32, {c.h, c.p, c.d}, {c.pe_tile_heads, c.p, c.d}, 4),
            noiseTensor(DType::f32, {c.h, c.d}, {c.h, c.d}, 5, 0.5f),
            noiseTensor(DType::f32, {c.h, c.d}, {c.h, c.d}, 6, 0.5f),
        };
        if (c.mask) ins.push_back(maskOf(c.t_q, c.t_kv));
        // Stale output shows any row the step fails to write.
        const TensorSpec out = noiseTensor(DType::f32, qs, {1, c.t_q, 1, c.d}, 7, 50.0f);
        const MakeStep make = [&](const std::vector<uint32_t>& ids) {
            StepRelPosMHATiled s{.relative_zero_index = c.zero, .out = ids.back(), .q = ids[0], .k = ids[1],
                                 .v = ids[2], .pos_emb = ids[3], .pos_bias_u = ids[4], .pos_bias_v = ids[5]};
            if (c.mask) s.mask = ids[6];
            s.scale = c.scale;
            s.window = c.window;
            s.attn_logits_soft_cap = c.cap;
            return Step(s);
        };
        return gpu_only ? runOn(true, ins, {out}, make) : matchCpu(ins, {out}, make, 1e-3);
    }
};

// Row i of a causal 5 × 5 block attends keys 0 … i; the table's zero row
// sits at its middle (every distance has a row) or at its end (keys right
// of the query have none), or the table is shorter than the distances.
TEST_F(RelPosSteps, MatchesTheCpu) {
    const RelPosCase cases[] = {
        {.name = "causal, a row for every distance", .window = {kAll, 0, 0}},
        {.name = "zero at the table's end, full window", .p = 5, .zero = 4},
        {.name = "table shorter than the distances", .t_q = 6, .t_kv = 6, .p = 3, .zero = 1},
        {.name = "fewer queries than keys, soft cap", .t_q = 3, .t_kv = 7, .p = 13, .zero = 6, .scale = 2.0f,
         .cap = 0.8f},
        {.name = "chunked window, two batches", .b = 2, .h = 3, .t_q = 8, .t_kv = 8, .p = 15, .zero = 7,
         .window = {2, 0, 4}},
        {.name = "rows of 300: three per workgroup", .h = 1, .t_q = 4, .t_kv = 4, .d = 300, .p = 7, .zero = 3},
        {.name = "more keys than one block", .h = 1, .t_q = 300, .t_kv = 300, .d = 4, .p = 599, .zero = 299,
         .window = {kAll, 0, 0}},
    };
    for (const RelPosCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(relpos(c).error, Error{});
    }
}

// Position tables of several heads per tile (which the CPU does not take)
// give what one head per tile gives: a head reads its own panel, and the
// distances past its table read nothing of the next head's.
TEST_F(RelPosSteps, PositionTableOfSeveralHeadsPerTile) {
    RelPosCase c{.name = "short table", .h = 3, .t_q = 6, .t_kv = 6, .p = 3, .zero = 1};
    const Outcome per_head = relpos(c);
    ASSERT_EQ(per_head.error, Error{});
    for (size_t heads : {2, 3}) {
        c.pe_tile_heads = heads;
        const Outcome o = relpos(c, true);
        ASSERT_EQ(o.error, Error{});
        EXPECT_EQ(o.outs[0], per_head.outs[0]) << heads << " heads per tile";
    }
}

// A mask is added after the cap, so masked keys drop out; a row whose keys
// are all masked is written as zeros, as on the CPU, never left stale.
TEST_F(RelPosSteps, MaskedKeysAndFullyMaskedRows) {
    const RelPosCase cases[] = {
        {.name = "mask", .t_q = 4, .t_kv = 6, .p = 11, .zero = 5, .mask = true},
        {.name = "mask after a soft cap", .t_q = 4, .t_kv = 6, .p = 11, .zero = 5, .scale = 3.0f, .cap = 0.5f,
         .mask = true},
        {.name = "mask and a narrow window", .t_q = 6, .t_kv = 6, .p = 11, .zero = 5, .window = {1, 0, 0},
         .mask = true},
    };
    for (const RelPosCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome o = relpos(c);
        ASSERT_EQ(o.error, Error{});
        for (size_t h = 0; h < c.h; ++h)
            for (size_t x = 0; x < c.d; ++x)
                EXPECT_EQ(elemAt(DType::f32, o.outs[0], (1 * c.h + h) * c.d + x), 0.0) << "masked row, head " << h;
    }
}

TEST_F(RelPosSteps, Refusals) {
    struct Refusal {
        RelPosCase c;
        Error want;
    };
    const Refusal device_only[] = {
        {{.name = "more queries than keys", .t_q = 6, .t_kv = 5}, Error::Unsupported},
        {{.name = "zero index past the table", .p = 4, .zero = 4}, Error::Unsupported},
        {{.name = "half keys", .k_dt = DType::f16}, Error::Unsupported},
        {{.name = "queries split along time", .q_tile_t = 2}, Error::Unsupported},
    };
    for (const Refusal& r : device_only) {
        SCOPED_TRACE(r.c.name);
        const Error got = relpos(r.c, true).error;
        EXPECT_EQ(got, r.want) << errorName(got);
    }
    const Refusal as_on_the_cpu[] = {
        {{.name = "scale of 0", .scale = 0.0f}, Error::InvalidArgument},
        {{.name = "infinite soft cap", .cap = std::numeric_limits<float>::infinity()}, Error::InvalidArgument},
    };
    for (const Refusal& r : as_on_the_cpu) {
        SCOPED_TRACE(r.c.name);
        EXPECT_EQ(relpos(r.c).error, r.want);
    }
}
