/*
 * Checks the inference of shapes, types and axis symbols, and the error reported when a node is
 * not valid. Most operations are tested by tables whose rows give the input types and shapes, a
 * function that adds one node, and the expected result or error. The control flow tests build
 * regions first and then infer the If or Loop that names them, which leads inference into the
 * bodies. Where a constructor would refuse the faulty node, it is added through a lower-level call
 * so that inference gets to see it. The last tests cover regions that contain themselves, nest
 * deeply or are shared.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/allocator.h"
#include "graph/graph.h"
#include "graph/infer.h"
#include "graph_fixture.h"

using namespace tazu;
using namespace tazu::test;

namespace {

constexpr DType F32 = DType::f32, F16 = DType::f16, I32 = DType::i32;
using Ids = std::vector<uint32_t>;
using E = Error;

// ---------------------------------------------------------------------------
// Convolutions

TEST(ConvOutDim, Lengths) {
    struct Case {
        // The last two inputs are added to the length, and the kernel spans (k - 1) * dil + 1
        // positions. The result is (padded - span) / stride + 1, rounded down in the division.
        // First row: (5 - 3) / 2 + 1 = 2. Second row: the span is 2 * 2 + 1 = 5, which leaves 1.
        // Third row: 4 + 4 = 8 and 8 - 3 + 1 = 6.
        uint64_t in, k, stride, dil, pb, pa;
        // Empty braces in a row mean that a length is expected. In rows with an error, want is not
        // looked at.
        std::optional<Error> err;
        uint64_t want;
    } cases[] = {
        {5, 3, 2, 1, 0, 0, {}, 2},
        {5, 3, 1, 2, 0, 0, {}, 1},
        {4, 3, 1, 1, 4, 0, {}, 6},
        {3, 3, 1, 1, 0, 0, {}, 1},
        {2, 3, 1, 1, 0, 0, E::ShapeMismatch, 0},
        {5, 3, 0, 1, 0, 0, E::InvalidGraph, 0},
        {5, 3, 1, 0, 0, 0, E::InvalidGraph, 0},
        {5, 0, 1, 1, 0, 0, E::InvalidGraph, 0},
        {5, 3, 1, 1ull << 63, 0, 0, E::InvalidGraph, 0},  // effective kernel overflows
        {~0ull, 1, 1, 1, 1, 0, E::InvalidGraph, 0},        // padded length overflows
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.in << " k" << c.k << " s" << c.stride << " d" << c.dil);
        auto r = convOutDim(c.in, c.k, c.stride, c.dil, c.pb, c.pa);
        // A kernel longer than the input is a ShapeMismatch, while parameters that make no sense
        // or overflow are an InvalidGraph. With k = 3 and a dilation of 2^63 the span needs 2 *
        // 2^63 = 2^64, which would wrap to 0 and look like a tiny kernel.
        if (c.err) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), *c.err);
        } else {
            ASSERT_TRUE(r);
            EXPECT_EQ(*r, c.want);
        }
    }
}

TEST(InferTable, Convolutions) {
    // The outer call fixes the attributes and the inner function adds the node later. It captures
    // copies, because the outer parameters are gone by the time a row runs it. The third input is
    // read only when bias is set, so rows with two inputs do not index past their list.
    auto c1 = [](Conv1DAttrs a, bool bias = false) {
        return [a, bias](Graph& g, const Ids& v) {
            return g.addConv1DWithPadMode(v[0], v[1], bias ? std::optional<uint32_t>(v[2]) : std::nullopt, a);
        };
    };
    auto c2 = [](Conv2DAttrs a, bool bias = false) {
        return [a, bias](Graph& g, const Ids& v) {
            return g.addConv2DWithPadMode(v[0], v[1], bias ? std::optional<uint32_t>(v[2]) : std::nullopt, a);
        };
    };
    Conv1DAttrs s2{.stride = 2};
    Conv1DAttrs g0{.groups = 0};
    Conv1DAttrs g2{.groups = 2};
    // The next three sets probe the limit of reflection, which can't reach further than the input
    // has elements. For length 4 a pad of 4 is refused and 3 is accepted: 4 + 3 + 3 = 10, and 10 -
    // 3 + 1 = 8. Zero padding has no such limit: 4 + 4 = 8 gives 6.
    Conv1DAttrs reflect4{.pad_left = 4, .pad_mode = PadMode::reflect};
    Conv1DAttrs zero4{.pad_left = 4, .pad_mode = PadMode::zero};
    Conv1DAttrs reflect3{.pad_left = 3, .pad_right = 3, .pad_mode = PadMode::reflect};
    Conv2DAttrs g2d{.groups = 2};
    Conv2DAttrs g3d{.groups = 3};
    // The two axes are set apart so that mixing them up would show. Height 5 with stride 2 gives
    // (5 - 3) / 2 + 1 = 2, and width 6 + 1 + 1 = 8 with stride 1 gives 6.
    Conv2DAttrs strided{.stride_h = 2, .stride_w = 1, .pad_left = 1, .pad_right = 1};
    Conv2DAttrs refl2d{.pad_bottom = 5, .pad_mode = PadMode::reflect};
    // Inputs end in length and channels, with any number of leading axes or none. A 1D weight is
    // taps, input channels per group, output channels. With 4 channels and 2 groups the weight's
    // middle extent must be 2, and the output channels must divide by the groups too, so 5 is
    // refused. A 2D weight has two kernel extents in front; 3 groups fail there because 4 channels
    // don't divide by 3.
    runCases({
        {"1d stride 2", {{F32, {1, 5, 4}}, {F32, {3, 4, 6}}}, c1(s2), gives(F32, {1, 2, 6})},
        {"1d lead axes", {{F32, {2, 3, 5, 4}}, {F32, {3, 4, 6}}}, c1({}), gives(F32, {2, 3, 3, 6})},
        {"1d rank 2 input", {{F32, {5, 4}}, {F32, {1, 4, 6}}}, c1({}), gives(F32, {5, 6})},
        {"1d input too short", {{F32, {1, 2, 4}}, {F32, {3, 4, 6}}}, c1({}), refuses(E::ShapeMismatch)},
        {"1d groups 0", {{F32, {1, 5, 4}}, {F32, {3, 4, 6}}}, c1(g0), refuses(E::InvalidGraph)},
        {"1d groups 2", {{F32, {1, 5, 4}}, {F32, {3, 2, 6}}}, c1(g2), gives(F32, {1, 3, 6})},
        {"1d groups and C_out", {{F32, {1, 5, 4}}, {F32, {3, 2, 5}}}, c1(g2), refuses(E::ShapeMismatch)},
        {"1d weight channels", {{F32, {1, 5, 4}}, {F32, {3, 3, 6}}}, c1({}), refuses(E::ShapeMismatch)},
        {"1d reflect pad = length", {{F32, {1, 4, 1}}, {F32, {3, 1, 1}}}, c1(reflect4), refuses(E::InvalidGraph)},
        {"1d zero pad = length", {{F32, {1, 4, 1}}, {F32, {3, 1, 1}}}, c1(zero4), gives(F32, {1, 6, 1})},
        {"1d reflect pads below length", {{F32, {1, 4, 1}}, {F32, {3, 1, 1}}}, c1(reflect3), gives(F32, {1, 8, 1})},
        {"1d bias", {{F32, {1, 5, 4}}, {F32, {3, 4, 6}}, {F32, {6}}}, c1({}, true), gives(F32, {1, 3, 6})},
        {"1d bias extent", {{F32, {1, 5, 4}}, {F32, {3, 4, 6}}, {F32, {5}}}, c1({}, true), refuses(E::ShapeMismatch)},
        {"1d bias rank", {{F32, {1, 5, 4}}, {F32, {3, 4, 6}}, {F32, {1, 6}}}, c1({}, true),
         refuses(E::ShapeMismatch)},
        {"1d bias f16", {{F32, {1, 5, 4}}, {F32, {3, 4, 6}}, {F16, {6}}}, c1({}, true), refuses(E::Unsupported)},
        {"1d f16 input", {{F16, {1, 5, 4}}, {F32, {3, 4, 6}}}, c1({}), refuses(E::Unsupported)},
        {"1d weight rank", {{F32, {1, 5, 4}}, {F32, {4, 6}}}, c1({}), refuses(E::InvalidGraph)},
        {"1d input rank 1", {{F32, {5}}, {F32, {3, 1, 6}}}, c1({}), refuses(E::InvalidGraph)},
        {"1d zero-tap kernel", {{F32, {1, 5, 4}}, {F32, {0, 4, 6}}}, c1({}), refuses(E::InvalidGraph)},

        {"2d groups 2", {{F32, {1, 5, 5, 4}}, {F32, {3, 3, 2, 8}}}, c2(g2d), gives(F32, {1, 3, 3, 8})},
        {"2d groups 3", {{F32, {1, 5, 5, 4}}, {F32, {3, 3, 2, 8}}}, c2(g3d), refuses(E::ShapeMismatch)},
        {"2d stride and pad", {{F32, {5, 6, 2}}, {F32, {3, 3, 2, 4}}}, c2(strided), gives(F32, {2, 6, 4})},
        {"2d bias", {{F32, {1, 5, 5, 4}}, {F32, {3, 3, 4, 8}}, {F32, {8}}}, c2({}, true), gives(F32, {1, 3, 3, 8})},
        {"2d bias extent", {{F32, {1, 5, 5, 4}}, {F32, {3, 3, 4, 8}}, {F32, {4}}}, c2({}, true),
         refuses(E::ShapeMismatch)},
        {"2d reflect pad past H", {{F32, {1, 5, 5, 1}}, {F32, {1, 1, 1, 1}}}, c2(refl2d), refuses(E::InvalidGraph)},
        {"2d kernel taller than input", {{F32, {1, 2, 5, 1}}, {F32, {3, 1, 1, 1}}}, c2({}), refuses(E::ShapeMismatch)},
        {"2d input rank 2", {{F32, {5, 4}}, {F32, {1, 1, 4, 8}}}, c2({}), refuses(E::InvalidGraph)},
        {"2d f16 weight", {{F32, {1, 5, 5, 4}}, {F16, {3, 3, 4, 8}}}, c2({}), refuses(E::Unsupported)},
    });
}

// ---------------------------------------------------------------------------
// Rotary embedding and sequence append

TEST(InferTable, RopeAndSequenceAppend) {
    // The numbers are captured by value, so a returned function can be stored and used in several
    // rows.
    auto rope = [](float base, float scale, float prop) {
        return [=](Graph& g, const Ids& v) { return g.addRoPE1D(v[0], v[1], base, scale, prop); };
    };
    // Used by the rows in which something other than the three numbers is at fault, so that the
    // numbers can't cause the refusal.
    auto std_rope = rope(10000.0f, 1.0f, 1.0f);
    // The three inputs are the cache, the chunk to append and one i32 index per batch entry.
    auto append = [](Graph& g, const Ids& v) { return g.addSequenceAppend(v[0], v[1], v[2]); };
    // Rope positions must match the first two axes of x, and the result repeats x. Proportions 0
    // and 1 are both accepted. NaN has its own row because comparisons such as p < 0 and p > 1 are
    // false for it, so a plain range test would let it pass. Append returns the cache's shape
    // whatever the chunk length: a chunk of 20 on a cache of 16 still gives 16.
    runCases({
        {"rope", {{F32, {1, 5, 4, 8}}, {I32, {1, 5}}}, std_rope, gives(F32, {1, 5, 4, 8})},
        {"rope f16", {{F16, {2, 3, 4, 8}}, {I32, {2, 3}}}, std_rope, gives(F16, {2, 3, 4, 8})},
        {"rope partial rotation 0", {{F32, {1, 5, 4, 8}}, {I32, {1, 5}}}, rope(500.0f, 2.0f, 0.0f),
         gives(F32, {1, 5, 4, 8})},
        {"rope positions shape", {{F32, {1, 5, 4, 8}}, {I32, {1, 4}}}, std_rope, refuses(E::ShapeMismatch)},
        {"rope positions f32", {{F32, {1, 5, 4, 8}}, {F32, {1, 5}}}, std_rope, refuses(E::DTypeMismatch)},
        {"rope i32 x", {{I32, {1, 5, 4, 8}}, {I32, {1, 5}}}, std_rope, refuses(E::Unsupported)},
        {"rope x rank 3", {{F32, {5, 4, 8}}, {I32, {1, 5}}}, std_rope, refuses(E::InvalidGraph)},
        {"rope base 0", {{F32, {1, 5, 4, 8}}, {I32, {1, 5}}}, rope(0.0f, 1.0f, 1.0f), refuses(E::InvalidGraph)},
        {"rope scale inf", {{F32, {1, 5, 4, 8}}, {I32, {1, 5}}}, rope(1e4f, INFINITY, 1.0f),
         refuses(E::InvalidGraph)},
        {"rope proportion above 1", {{F32, {1, 5, 4, 8}}, {I32, {1, 5}}}, rope(1e4f, 1.0f, 1.5f),
         refuses(E::InvalidGraph)},
        {"rope proportion NaN", {{F32, {1, 5, 4, 8}}, {I32, {1, 5}}}, rope(1e4f, 1.0f, NAN), refuses(E::InvalidGraph)},

        {"append", {{F32, {2, 16, 4, 8}}, {F32, {2, 1, 4, 8}}, {I32, {2}}}, append, gives(F32, {2, 16, 4, 8})},
        {"append longer chunk", {{F16, {1, 16, 4, 8}}, {F16, {1, 20, 4, 8}}, {I32, {1}}}, append,
         gives(F16, {1, 16, 4, 8})},
        {"append types differ", {{F32, {2, 16, 4, 8}}, {F16, {2, 1, 4, 8}}, {I32, {2}}}, append,
         refuses(E::DTypeMismatch)},
        {"append i32 cache", {{I32, {2, 16, 4, 8}}, {I32, {2, 1, 4, 8}}, {I32, {2}}}, append,
         refuses(E::Unsupported)},
        {"append index f32", {{F32, {2, 16, 4, 8}}, {F32, {2, 1, 4, 8}}, {F32, {2}}}, append,
         refuses(E::DTypeMismatch)},
        {"append index extent", {{F32, {2, 16, 4, 8}}, {F32, {2, 1, 4, 8}}, {I32, {1}}}, append,
         refuses(E::ShapeMismatch)},
        {"append heads differ", {{F32, {2, 16, 4, 8}}, {F32, {2, 1, 2, 8}}, {I32, {2}}}, append,
         refuses(E::ShapeMismatch)},
        {"append index rank 2", {{F32, {2, 16, 4, 8}}, {F32, {2, 1, 4, 8}}, {I32, {2, 1}}}, append,
         refuses(E::InvalidGraph)},
    });
}

// ---------------------------------------------------------------------------
// Attention

TEST(InferTable, Attention) {
    auto att = [](AttentionAttrs a, bool positions = false, bool lengths = false) {
        return [a, positions, lengths](Graph& g, const Ids& v) {
            // Optional inputs follow the three fixed ones without gaps. With both present,
            // positions are v[3] and lengths v[4]; with lengths alone, they move up to v[3]. The
            // order of the two lines below therefore has to match the order in the rows.
            size_t next = 3;
            std::optional<uint32_t> p, l;
            if (positions) p = v[next++];
            if (lengths) l = v[next++];
            return g.addAttention(v[0], v[1], v[2], p, l, a);
        };
    };
    // No window is given, and the default one lets the query and key lengths differ, as in the
    // first row with 5 and 9.
    AttentionAttrs full{.scale = 0.125f};
    AttentionAttrs sliding{.scale = 0.125f, .window = {4, 0, 0}};
    // Unbounded on both sides, yet the chunk size keeps this window from counting as full, so it
    // is held to the same length rule as the sliding one.
    AttentionAttrs chunked{.scale = 0.125f, .window = {AttentionWindow::unbounded, AttentionWindow::unbounded, 4}};
    AttentionAttrs zero_scale{.scale = 0.0f};
    // A soft cap is optional, but one that is given must be a sensible number: -1 and NaN are
    // refused and 30 is accepted.
    AttentionAttrs neg_cap{.scale = 1.0f, .attn_logits_soft_cap = -1.0f};
    AttentionAttrs nan_cap{.scale = 1.0f, .attn_logits_soft_cap = NAN};
    AttentionAttrs capped{.scale = 1.0f, .attn_logits_soft_cap = 30.0f};
    // The axes are batch, length, heads and head size. There are 8 query heads for 2 key heads, so
    // 8 / 2 = 4 query heads share one key head.
    const std::vector<uint64_t> q{2, 5, 8, 64}, kv{2, 9, 2, 64};
    // The result takes its length and heads from the query and its head size from the value, and
    // it is f32 even for f16 inputs. Zero key heads need their own check, since the test for a
    // multiple would divide by zero. A window that is not full needs equal query and key lengths
    // unless positions are passed. Rows with two faults fix the order of the checks: types come
    // before shapes, and shapes before the scale.
    runCases({
        {"gqa", {{F32, q}, {F32, kv}, {F32, kv}}, att(full), gives(F32, {2, 5, 8, 64})},
        {"f16 inputs give f32", {{F16, q}, {F16, kv}, {F16, kv}}, att(full), gives(F32, {2, 5, 8, 64})},
        {"mixed input types", {{F16, q}, {F32, kv}, {F16, kv}}, att(capped), gives(F32, {2, 5, 8, 64})},
        {"value head size", {{F32, q}, {F32, kv}, {F32, {2, 9, 2, 32}}}, att(full), gives(F32, {2, 5, 8, 32})},
        {"heads not a multiple", {{F32, {2, 5, 6, 64}}, {F32, {2, 9, 4, 64}}, {F32, {2, 9, 4, 64}}}, att(full),
         refuses(E::ShapeMismatch)},
        {"zero kv heads", {{F32, q}, {F32, {2, 9, 0, 64}}, {F32, {2, 9, 0, 64}}}, att(full),
         refuses(E::ShapeMismatch)},
        {"key head size", {{F32, q}, {F32, {2, 9, 2, 32}}, {F32, kv}}, att(full), refuses(E::ShapeMismatch)},
        {"value length", {{F32, q}, {F32, kv}, {F32, {2, 8, 2, 64}}}, att(full), refuses(E::ShapeMismatch)},
        {"batch", {{F32, q}, {F32, {1, 9, 2, 64}}, {F32, {1, 9, 2, 64}}}, att(full), refuses(E::ShapeMismatch)},
        {"sliding window needs Sq = Sk", {{F32, q}, {F32, kv}, {F32, kv}}, att(sliding), refuses(E::ShapeMismatch)},
        {"chunked window needs Sq = Sk", {{F32, q}, {F32, kv}, {F32, kv}}, att(chunked), refuses(E::ShapeMismatch)},
        {"sliding window with positions", {{F32, q}, {F32, kv}, {F32, kv}, {I32, {2, 5}}}, att(sliding, true),
         gives(F32, {2, 5, 8, 64})},
        {"sliding window self", {{F32, {2, 9, 8, 64}}, {F32, kv}, {F32, kv}}, att(sliding), gives(F32, {2, 9, 8, 64})},
        {"positions and lengths", {{F32, q}, {F32, kv}, {F32, kv}, {I32, {2, 5}}, {I32, {2}}}, att(full, true, true),
         gives(F32, {2, 5, 8, 64})},
        {"lengths extent", {{F32, q}, {F32, kv}, {F32, kv}, {I32, {3}}}, att(full, false, true),
         refuses(E::ShapeMismatch)},
        {"lengths f32", {{F32, q}, {F32, kv}, {F32, kv}, {F32, {2}}}, att(full, false, true),
         refuses(E::DTypeMismatch)},
        {"positions shape", {{F32, q}, {F32, kv}, {F32, kv}, {I32, {2, 4}}}, att(full, true),
         refuses(E::ShapeMismatch)},
        {"positions f32 before shapes", {{F32, q}, {F32, {1, 9, 2, 64}}, {F32, kv}, {F32, {2, 5}}}, att(full, true),
         refuses(E::DTypeMismatch)},
        {"positions rank 1", {{F32, q}, {F32, kv}, {F32, kv}, {I32, {5}}}, att(full, true), refuses(E::InvalidGraph)},
        {"q i32", {{I32, q}, {F32, kv}, {F32, kv}}, att(full), refuses(E::Unsupported)},
        {"q rank 3", {{F32, {5, 8, 64}}, {F32, kv}, {F32, kv}}, att(full), refuses(E::InvalidGraph)},
        {"scale 0", {{F32, q}, {F32, kv}, {F32, kv}}, att(zero_scale), refuses(E::InvalidGraph)},
        {"negative soft cap", {{F32, q}, {F32, kv}, {F32, kv}}, att(neg_cap), refuses(E::InvalidGraph)},
        {"NaN soft cap", {{F32, q}, {F32, kv}, {F32, kv}}, att(nan_cap), refuses(E::InvalidGraph)},
        {"shapes before scale", {{F32, q}, {F32, kv}, {F32, {2, 8, 2, 64}}}, att(zero_scale),
         refuses(E::ShapeMismatch)},
        {"input id out of range", {{F32, q}, {F32, kv}},
         [](Graph& g, const Ids& v) { return g.addAttention(v[0], v[1], 1000, std::nullopt, std::nullopt, {}); },
         refuses(E::InvalidGraph)},
    });
}

TEST(InferTable, RelativePositionAttention) {
    // The mask is the optional seventh input, read only when the flag is set. The six others are
    // required.
    auto rel = [](RelPosMHAAttrs a, bool mask = false) {
        return [a, mask](Graph& g, const Ids& v) {
            return g.addRelPosMHA(v[0], v[1], v[2], v[3], v[4], v[5], mask ? std::optional<uint32_t>(v[6]) : std::nullopt,
                                  a);
        };
    };
    // The embedding table has 13 entries, which is 2 * 7 - 1 for key length 7, and index 6 is its
    // middle. The index must lie inside the table, so 13 in the next set is one too far.
    RelPosMHAAttrs base{.relative_zero_index = 6, .scale = 0.25f};
    RelPosMHAAttrs zero_at_p{.relative_zero_index = 13, .scale = 0.25f};
    RelPosMHAAttrs neg_scale{.relative_zero_index = 0, .scale = -1.0f};
    // The query has length 5 and the keys 7, both with 4 heads of size 8. The table pe is heads,
    // entries and head size, and either bias is heads by head size.
    const std::vector<uint64_t> q{1, 5, 4, 8}, kv{1, 7, 4, 8}, pe{4, 13, 8}, bias{4, 8};
    // Builds the six valid inputs afresh and puts any extras behind them, which makes a single
    // extra the mask. Rows that need one of the six to be wrong spell out the whole list instead.
    auto ins = [&](std::vector<In> extra = {}) {
        std::vector<In> v = {{F32, q}, {F32, kv}, {F32, kv}, {F32, pe}, {F32, bias}, {F32, bias}};
        for (In& e : extra) v.push_back(e);
        return v;
    };
    // The mask is query length by key length, 5 by 7. Two rows keep the element count and change
    // just the rank: 35 = 5 * 7 for the mask and 104 = 13 * 8 for the table. Both are refused, so
    // matching counts do not make up for a wrong rank. Unlike plain attention, one f16 input among
    // f32 ones is a type mismatch here.
    runCases({
        {"relpos", ins(), rel(base), gives(F32, {1, 5, 4, 8})},
        {"relpos mask", ins({{F32, {5, 7}}}), rel(base, true), gives(F32, {1, 5, 4, 8})},
        {"mask shape", ins({{F32, {5, 6}}}), rel(base, true), refuses(E::ShapeMismatch)},
        {"mask f16", ins({{F16, {5, 7}}}), rel(base, true), refuses(E::DTypeMismatch)},
        {"mask rank 1", ins({{F32, {35}}}), rel(base, true), refuses(E::InvalidGraph)},
        {"zero index = P", ins(), rel(zero_at_p), refuses(E::ShapeMismatch)},
        {"Sq above Sk", {{F32, {1, 8, 4, 8}}, {F32, kv}, {F32, kv}, {F32, pe}, {F32, bias}, {F32, bias}}, rel(base),
         refuses(E::ShapeMismatch)},
        {"bias heads", {{F32, q}, {F32, kv}, {F32, kv}, {F32, pe}, {F32, {2, 8}}, {F32, bias}}, rel(base),
         refuses(E::ShapeMismatch)},
        {"embedding head size", {{F32, q}, {F32, kv}, {F32, kv}, {F32, {4, 13, 4}}, {F32, bias}, {F32, bias}},
         rel(base), refuses(E::ShapeMismatch)},
        {"f16 key", {{F32, q}, {F16, kv}, {F32, kv}, {F32, pe}, {F32, bias}, {F32, bias}}, rel(base),
         refuses(E::DTypeMismatch)},
        {"embedding rank", {{F32, q}, {F32, kv}, {F32, kv}, {F32, {4, 104}}, {F32, bias}, {F32, bias}}, rel(base),
         refuses(E::InvalidGraph)},
        {"negative scale", ins(), rel(neg_scale), refuses(E::InvalidGraph)},
    });
}

// ---------------------------------------------------------------------------
// Recurrent and signal operations

TEST(InferTable, RecurrentAndSignal) {
    // One flag drives both bias inputs, because the constructor refuses one without the other.
    auto lstm = [](bool bias) {
        return [bias](Graph& g, const Ids& v) {
            return g.addLSTMCell(v[0], v[1], v[2], v[3], v[4], bias ? std::optional<uint32_t>(v[5]) : std::nullopt,
                                 bias ? std::optional<uint32_t>(v[6]) : std::nullopt);
        };
    };
    // Batch 4, input size 10 and hidden size 16. Both weight matrices end in 64 = 4 * 16, one
    // block of hidden size for each of the four parts of an LSTM step, and a bias has that same
    // extent. Bias inputs go behind the five fixed ones, at v[5] and v[6].
    auto cell = [](DType t, std::vector<In> bias = {}) {
        std::vector<In> v = {{t, {4, 10}}, {t, {4, 16}}, {t, {4, 16}}, {t, {10, 64}}, {t, {16, 64}}};
        for (In& b : bias) v.push_back(b);
        return v;
    };
    // A real transform of n samples has n / 2 + 1 complex bins, stored as pairs of numbers: 8
    // gives 5 * 2 = 10 and 16 gives 9 * 2 = 18. The lengths 6 and 2 are refused.
    auto rfft = [](Graph& g, const Ids& v) { return g.addRFFT(v[0]); };
    // The number of frames depends on centering. For 16 samples, n_fft 8 and hop 4, it is 16 / 4 +
    // 1 = 5 when centered and (16 - 8) / 4 + 1 = 3 when not. Centered, a signal of 3 samples still
    // gives one frame; without centering, 7 samples are too few for one window.
    auto stft = [](uint64_t n_fft, uint64_t hop, bool center) {
        return [=](Graph& g, const Ids& v) { return g.addSTFT(v[0], v[1], n_fft, hop, center); };
    };
    // The LSTM result is twice the hidden size wide, 2 * 16 = 32. A wrong rank is reported as
    // RankMismatch by the LSTM and STFT rows, whereas convolution, rope and attention report
    // InvalidGraph, so the expected error can't be carried over from one table to another.
    runCases({
        {"lstm", cell(F32), lstm(false), gives(F32, {4, 32})},
        {"lstm f16", cell(F16), lstm(false), gives(F16, {4, 32})},
        {"lstm bias", cell(F32, {{F32, {64}}, {F32, {64}}}), lstm(true), gives(F32, {4, 32})},
        {"lstm bias extent", cell(F32, {{F32, {64}}, {F32, {63}}}), lstm(true), refuses(E::ShapeMismatch)},
        {"lstm bias rank", cell(F32, {{F32, {1, 64}}, {F32, {64}}}), lstm(true), refuses(E::RankMismatch)},
        {"lstm bias type", cell(F32, {{F16, {64}}, {F32, {64}}}), lstm(true), refuses(E::DTypeMismatch)},
        {"lstm i32", cell(I32), lstm(false), refuses(E::Unsupported)},
        {"lstm h type", {{F32, {4, 10}}, {F16, {4, 16}}, {F32, {4, 16}}, {F32, {10, 64}}, {F32, {16, 64}}},
         lstm(false), refuses(E::DTypeMismatch)},
        {"lstm x rank 3", {{F32, {1, 4, 10}}, {F32, {4, 16}}, {F32, {4, 16}}, {F32, {10, 64}}, {F32, {16, 64}}},
         lstm(false), refuses(E::RankMismatch)},
        {"lstm cell state", {{F32, {4, 10}}, {F32, {4, 16}}, {F32, {4, 15}}, {F32, {10, 64}}, {F32, {16, 64}}},
         lstm(false), refuses(E::ShapeMismatch)},
        {"lstm hidden batch", {{F32, {4, 10}}, {F32, {3, 16}}, {F32, {4, 16}}, {F32, {10, 64}}, {F32, {16, 64}}},
         lstm(false), refuses(E::ShapeMismatch)},
        {"lstm input weights", {{F32, {4, 10}}, {F32, {4, 16}}, {F32, {4, 16}}, {F32, {10, 60}}, {F32, {16, 64}}},
         lstm(false), refuses(E::ShapeMismatch)},
        {"lstm recurrent weights", {{F32, {4, 10}}, {F32, {4, 16}}, {F32, {4, 16}}, {F32, {10, 64}}, {F32, {64, 16}}},
         lstm(false), refuses(E::ShapeMismatch)},

        {"rfft 8", {{F32, {8}}}, rfft, gives(F32, {10})},
        {"rfft batched", {{F32, {3, 16}}}, rfft, gives(F32, {3, 18})},
        {"rfft 6", {{F32, {6}}}, rfft, refuses(E::ShapeMismatch)},
        {"rfft 2", {{F32, {2}}}, rfft, refuses(E::ShapeMismatch)},
        {"rfft f16", {{F16, {8}}}, rfft, refuses(E::Unsupported)},

        {"stft centered", {{F32, {2, 16}}, {F32, {8}}}, stft(8, 4, true), gives(F32, {2, 5, 10})},
        {"stft not centered", {{F32, {2, 16}}, {F32, {8}}}, stft(8, 4, false), gives(F32, {2, 3, 10})},
        {"stft short centered", {{F32, {1, 3}}, {F32, {8}}}, stft(8, 4, true), gives(F32, {1, 1, 10})},
        {"stft short not centered", {{F32, {1, 7}}, {F32, {8}}}, stft(8, 4, false), refuses(E::ShapeMismatch)},
        {"stft n_fft 6", {{F32, {1, 16}}, {F32, {6}}}, stft(6, 2, true), refuses(E::ShapeMismatch)},
        {"stft window length", {{F32, {1, 16}}, {F32, {4}}}, stft(8, 4, true), refuses(E::ShapeMismatch)},
        {"stft signal rank 1", {{F32, {16}}, {F32, {8}}}, stft(8, 4, true), refuses(E::RankMismatch)},
        {"stft f16", {{F16, {1, 16}}, {F32, {8}}}, stft(8, 4, true), refuses(E::Unsupported)},
        {"stft hop 0", {{F32, {1, 16}}, {F32, {8}}},
         [](Graph& g, const Ids& v) {
             // The constructor refuses a hop of 0, so the operation is filled in by hand to show
             // that inference makes the check as well. It must, since it would otherwise divide by
             // the hop.
             Op op = Op::make(OpTag::STFT);
             op.stft = {8, 0, true};
             return g.addNodeInternal(op, v);
         },
         refuses(E::InvalidGraph)},
    });
}

TEST(InferSymbols, LayerOperationsMapLeadingAxes) {
    Graph g = Graph::init(pageAllocator());
    uint32_t x = input(g, DType::f32, {2, 5, 4});
    nameAxes(g, x, {"B", "T", "C"});
    // A kernel with one tap keeps the length at 5. The symbol T could seem to fit the result,
    // which makes this the case where dropping it has to be deliberate.
    uint32_t w = input(g, DType::f32, {1, 4, 4});
    uint32_t conv = *g.addConv1DWithPadMode(x, w, std::nullopt, {});
    // lastNode changes with the next node added, so each node is inferred right after it is built.
    ASSERT_TRUE(inferNode(g, *g.lastNode()));
    // Only the lead axes carry symbols; the length does not, even unchanged.
    EXPECT_EQ(symsOf(g, conv), (std::vector<std::string>{"B", "", ""}));
    uint32_t sig = input(g, DType::f32, {2, 16});
    nameAxes(g, sig, {"B", "L"});
    uint32_t win = input(g, DType::f32, {8});
    uint32_t spec = *g.addSTFT(sig, win, 8, 4, true);
    ASSERT_TRUE(inferNode(g, *g.lastNode()));
    // The sample axis L turns into frames and bins, neither of which is the same quantity, so only
    // the batch symbol is left.
    EXPECT_EQ(symsOf(g, spec), (std::vector<std::string>{"B", "", ""}));
    uint32_t q = input(g, DType::f32, {1, 6, 2, 8});
    // A null entry leaves that axis without a symbol, and it reads back as an empty string.
    nameAxes(g, q, {nullptr, "T", nullptr, nullptr});
    uint32_t att = *g.addAttention(q, q, q, std::nullopt, std::nullopt, {});
    ASSERT_TRUE(inferNode(g, *g.lastNode()));
    // Unlike the convolution, attention keeps the symbol of its length axis, because the result
    // has one row per query row.
    EXPECT_EQ(symsOf(g, att), (std::vector<std::string>{"", "T", "", ""}));
}

// ---------------------------------------------------------------------------
// Control flow and regions

class ControlFlow : public ::testing::Test {
protected:
    // The inputs below are added to this graph in their initialisers, so it must stay declared
    // before them. Both are made outside any region and can be used inside all of them.
    Graph g = Graph::init(pageAllocator());
    uint32_t cond = input(g, DType::i32, {1});
    uint32_t x = input(g, DType::f32, {2, 3});

    // A region whose single output is `make`'s result, built from nodes added inside it.
    template <class F>
    uint32_t region(F make) {
        // Expectations are used here because googletest's ASSERT macros need a function returning
        // void. On failure the helper falls back to region 0, and the recorded failure still marks
        // the test. A graph has one open region at a time, so make must not call this helper
        // again; nested regions are built from the inside out.
        EXPECT_TRUE(g.beginRegion());
        std::vector<uint32_t> outs = make();
        auto r = g.endRegion(outs);
        EXPECT_TRUE(r.has_value());
        return r.value_or(0);
    }
    uint32_t copyRegion(uint32_t v) {
        return region([&] { return std::vector<uint32_t>{*g.addCopy(v)}; });
    }
    // An If node added without the constructor's checks.
    uint32_t rawIf(uint32_t c, uint32_t then_r, uint32_t else_r) {
        // The region ids are stored without a look at whether they exist, which lets a test name a
        // region that is closed later.
        Op op = Op::make(OpTag::If);
        op.if_ = {then_r, else_r};
        // An If takes three inputs, but the branch outputs may not exist yet. The condition stands
        // in for them to get the count right.
        uint32_t ins[] = {c, c, c};
        return *g.addNodeInternal(op, ins);
    }
    Status inferLast() { return inferNode(g, *g.lastNode()); }
};

TEST_F(ControlFlow, IfInfersBothBranches) {
    nameAxes(g, x, {"B", nullptr});
    uint32_t then_r = copyRegion(x);
    // The branches use different operations but agree in type and shape, which is what an If asks
    // for.
    uint32_t else_r = region([&] { return std::vector<uint32_t>{*g.addUnary(UnaryOp::tanh, x)}; });
    uint32_t out = *g.addIf(cond, then_r, else_r);
    ASSERT_TRUE(inferLast());
    EXPECT_EQ(shapeOf(g, out), (std::vector<uint64_t>{2, 3}));
    EXPECT_EQ(*g.values[out].dtype, DType::f32);
    // Both branches carry B on the first axis, so the result keeps it.
    EXPECT_EQ(symsOf(g, out), (std::vector<std::string>{"B", ""}));
    // The branch bodies were inferred on the way.
    EXPECT_TRUE(g.values[g.regions[else_r].outputs[0]].dtype);
}

TEST_F(ControlFlow, IfRefusals) {
    uint32_t cond2 = input(g, DType::i32, {2});
    uint32_t fcond = input(g, DType::f32, {1});
    // This has the same 6 elements as x with the extents swapped, so comparing element counts
    // would miss the difference.
    uint32_t y = input(g, DType::f32, {3, 2});
    uint32_t h = input(g, DType::f16, {2, 3});
    uint32_t then_r = copyRegion(x);
    uint32_t other_shape = copyRegion(y);
    uint32_t other_type = copyRegion(h);
    uint32_t pair = region([&] { return std::vector<uint32_t>{*g.addCopy(x), *g.addCopy(x)}; });
    // Multiplying a 2x3 by a 2x3 matrix does not fit. addMatMul accepts it, so the error comes up
    // only when inference enters the body, and it must reach the caller unchanged.
    uint32_t bad_body = region([&] { return std::vector<uint32_t>{*g.addMatMul(x, x, 1, 0)}; });
    // A bare value has no node that could give it a type, so it is still untyped after the
    // region's nodes have been inferred.
    uint32_t loose = region([&] { return std::vector<uint32_t>{*g.addValue()}; });
    struct Case {
        const char* name;
        // The condition, the then region and the else region, as passed to rawIf. The two
        // condition rows use the same good region twice, which leaves the condition as the only
        // fault.
        uint32_t c, t, e;
        Error err;
    } cases[] = {
        {"condition of two", cond2, then_r, then_r, E::DTypeMismatch},
        {"condition f32", fcond, then_r, then_r, E::DTypeMismatch},
        {"branch shapes differ", cond, then_r, other_shape, E::ShapeMismatch},
        {"branch types differ", cond, then_r, other_type, E::DTypeMismatch},
        {"branch with two outputs", cond, then_r, pair, E::InvalidGraph},
        {"error inside a branch", cond, bad_body, then_r, E::ShapeMismatch},
        {"region output never inferred", cond, loose, then_r, E::InvalidGraph},
        {"region id out of range", cond, then_r, 99, E::InvalidGraph},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // addIf would refuse the branch with two outputs and the unknown id 99 at once, hence the
        // unchecked helper.
        uint32_t out = rawIf(c.c, c.t, c.e);
        EXPECT_EQ(inferLast().error(), c.err);
        // A failed If must leave its own output untyped, even if a branch was inferred on the way.
        EXPECT_FALSE(g.values[out].dtype);
    }
}

TEST_F(ControlFlow, LoopCarriesValuesThroughBody) {
    uint32_t counter = input(g, DType::i32, {1});
    nameAxes(g, x, {"B", nullptr});
    ASSERT_TRUE(g.beginRegion());
    // The body reads the carried values directly by their outer ids; it has no separate
    // parameters.
    uint32_t next_x = *g.addUnary(UnaryOp::relu, x);
    // Adding the counter to itself keeps it i32 with one element, so it can be carried on and can
    // also serve as the condition.
    uint32_t next_c = *g.addElemwiseBinary(ElemwiseBinaryOp::add, counter, counter);
    uint32_t body_outs[] = {next_x, next_c};
    uint32_t body = *g.endRegion(body_outs);
    uint32_t carried[] = {x, counter};
    // At most 8 trips, with carried value 1, the counter, as the condition.
    auto outs = g.addLoopMulti(carried, body, 8, 1, false);
    ASSERT_TRUE(outs);
    ASSERT_TRUE(inferLast());
    EXPECT_EQ(shapeOf(g, (*outs)[0]), (std::vector<uint64_t>{2, 3}));
    EXPECT_EQ(*g.values[(*outs)[1]].dtype, DType::i32);
    // The symbol survives because the relu in the body leaves the axes of x as they were.
    EXPECT_EQ(symsOf(g, (*outs)[0]), (std::vector<std::string>{"B", ""}));
    EXPECT_EQ(*g.values[next_c].dtype, DType::i32);  // body inferred
}

TEST_F(ControlFlow, LoopRefusals) {
    uint32_t counter = input(g, DType::i32, {1});
    uint32_t wide = input(g, DType::f32, {2, 4});
    // The valid body: its outputs match x and counter in order, type and shape. The bodies after
    // it each break one thing: the first output's type, its shape, or the number of outputs.
    uint32_t same = region([&] { return std::vector<uint32_t>{*g.addCopy(x), *g.addCopy(counter)}; });
    uint32_t to_f16 = region([&] { return std::vector<uint32_t>{*g.addCast(x, DType::f16), *g.addCopy(counter)}; });
    uint32_t reshaped = region([&] { return std::vector<uint32_t>{*g.addCopy(wide), *g.addCopy(counter)}; });
    uint32_t single = copyRegion(x);
    struct Case {
        const char* name;
        uint32_t body;
        uint64_t trips;
        // This is an index into the carried values. 0 picks x, which is f32 and can't be a
        // condition, and 2 is one past the last of the two.
        std::optional<uint64_t> cond_carry;
        uint32_t n_outputs;
        Error err;
    } cases[] = {
        {"body output type differs", to_f16, 4, std::nullopt, 2, E::DTypeMismatch},
        {"body output shape differs", reshaped, 4, std::nullopt, 2, E::ShapeMismatch},
        {"condition carry is f32", same, 4, 0, 2, E::DTypeMismatch},
        {"condition carry out of range", same, 4, 2, 2, E::InvalidGraph},
        {"zero trips", same, 0, std::nullopt, 2, E::InvalidGraph},
        {"outputs not one per carried value", same, 4, std::nullopt, 3, E::InvalidGraph},
        {"body output count", single, 4, std::nullopt, 2, E::InvalidGraph},
        {"body id out of range", 77, 4, std::nullopt, 2, E::InvalidGraph},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The constructor refuses zero trips, unknown bodies and wrong counts, so the fields are
        // set by hand and the node is added with a free choice of output count.
        Op op = Op::make(OpTag::Loop);
        op.loop.body_region = c.body;
        op.loop.static_max_trip_count = c.trips;
        op.loop.cond_carry = c.cond_carry;
        uint32_t ins[] = {x, counter};
        auto outs = g.addNodeMulti(op, ins, c.n_outputs);
        ASSERT_TRUE(outs);
        EXPECT_EQ(inferLast().error(), c.err);
    }
}

TEST_F(ControlFlow, LoopKeepsEarlierResultsWhenALaterOneFails) {
    uint32_t counter = input(g, DType::i32, {1});
    // The first output matches x. The second is f32 where the counter is i32, and its shape
    // differs as well; the expected error shows that the type is compared first.
    uint32_t body = region([&] { return std::vector<uint32_t>{*g.addCopy(x), *g.addCast(x, DType::f32)}; });
    uint32_t carried[] = {x, counter};
    auto outs = g.addLoopMulti(carried, body, 2, std::nullopt, false);
    ASSERT_TRUE(outs);
    EXPECT_EQ(inferLast().error(), E::DTypeMismatch);
    // Results are written one by one, so an error can leave a Loop partly typed. Code that handles
    // the failure can't take the outputs to be untouched.
    EXPECT_TRUE(g.values[(*outs)[0]].dtype);
    EXPECT_FALSE(g.values[(*outs)[1]].dtype);
}

// Bodies are reached from the whole-graph pass only through their control node.
TEST_F(ControlFlow, WholeGraphReachesRegionsThroughControlNodes) {
    uint32_t then_r = copyRegion(x);
    // No node names this region, so the pass over the whole graph has no way to it and its output
    // stays untyped.
    uint32_t orphan = copyRegion(x);
    uint32_t out = *g.addIf(cond, then_r, then_r);
    uint32_t outs[] = {out};
    ASSERT_TRUE(g.setOutputs(outs));
    ASSERT_TRUE(infer(g));
    EXPECT_TRUE(g.values[out].dtype);
    EXPECT_FALSE(g.values[g.regions[orphan].outputs[0]].dtype);
    // Inferring the region by id works without a control node, and the result lists the region's
    // own output ids.
    auto r = inferRegion(g, orphan);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->outputs[0], g.regions[orphan].outputs[0]);
    EXPECT_TRUE(g.values[g.regions[orphan].outputs[0]].dtype);
    EXPECT_EQ(inferRegion(g, 50).error(), E::InvalidGraph);
}

// ---------------------------------------------------------------------------
// Regions reaching themselves: a stored graph can name any region from any
// node, so inference must stop instead of recursing without end.

TEST_F(ControlFlow, RegionThatNamesItselfIsRefused) {
    // Region 0 holds an If whose branches are region 0 itself.
    ASSERT_TRUE(g.beginRegion());
    // Region 0 is still open at this point, so its id does not exist yet and addIf would refuse
    // it.
    uint32_t self = rawIf(cond, 0, 0);
    uint32_t outs[] = {self};
    // The node above already relies on this id, so the test stops here if the region gets another
    // one.
    ASSERT_EQ(*g.endRegion(outs), 0u);
    // From outside the region looks ordinary, with an id that exists and one output, so the
    // constructor accepts it. The loop shows up only when inference enters region 0 and meets
    // region 0 again before it is done.
    uint32_t top = *g.addIf(cond, 0, 0);
    EXPECT_EQ(inferLast().error(), E::InvalidFormat);
    EXPECT_FALSE(g.values[top].dtype);
    // Starting at the region itself, without an outer node, must end the same way.
    EXPECT_EQ(inferRegion(g, 0).error(), E::InvalidFormat);
}

TEST_F(ControlFlow, CycleThroughTwoRegionsIsRefused) {
    // Region 0 -> region 1 -> region 0, the second link through a Loop body.
    ASSERT_TRUE(g.beginRegion());
    // This points forward to region 1, which is opened only after region 0 has been closed.
    uint32_t a = rawIf(cond, 1, 1);
    uint32_t a_out[] = {a};
    ASSERT_EQ(*g.endRegion(a_out), 0u);
    ASSERT_TRUE(g.beginRegion());
    Op loop = Op::make(OpTag::Loop);
    // Closes the circle through a Loop body, so the guard has to cover both kinds of control node
    // and not just If branches.
    loop.loop.body_region = 0;
    loop.loop.static_max_trip_count = 2;
    uint32_t carried[] = {x};
    uint32_t b = (*g.addNodeMulti(loop, carried, 1))[0];
    uint32_t b_out[] = {b};
    ASSERT_EQ(*g.endRegion(b_out), 1u);
    ASSERT_TRUE(g.addIf(cond, 1, 1));
    // The path is region 1, region 0, region 1 again. Neither region names itself, so comparing a
    // region with its direct parent would not be enough; the whole chain of open regions counts.
    EXPECT_EQ(inferLast().error(), E::InvalidFormat);
    uint32_t outs[] = {g.nodes.back().output};
    ASSERT_TRUE(g.setOutputs(outs));
    EXPECT_EQ(infer(g).error(), E::InvalidFormat);
}

// A region used twice side by side (not nested in itself) is no cycle.
TEST_F(ControlFlow, SharedRegionIsNoCycle) {
    // The leaf is reached three times, twice from mid and once from the top node, but it is
    // finished each time before the next use starts. What counts as a cycle is a region still in
    // progress, not one that was seen before.
    uint32_t leaf = copyRegion(x);
    uint32_t mid = region([&] { return std::vector<uint32_t>{*g.addIf(cond, leaf, leaf)}; });
    uint32_t out = *g.addIf(cond, mid, leaf);
    ASSERT_TRUE(inferLast());
    EXPECT_EQ(shapeOf(g, out), (std::vector<uint64_t>{2, 3}));
}

// Region k nests region k-1 (else branch: a small leaf), `levels` deep.
class RegionDepth : public ControlFlow {
protected:
    // Builds `levels` regions inside one another, the leaf being the first. For 3, the loop runs
    // for i = 1 and 2 and wraps the leaf twice. The call returns the inference result of a
    // top-level If that enters the outermost region.
    Status nest(uint32_t levels) {
        uint32_t leaf = copyRegion(x);
        uint32_t inner = leaf;
        for (uint32_t i = 1; i < levels; ++i) {
            uint32_t prev = inner;
            inner = region([&] { return std::vector<uint32_t>{*g.addIf(cond, prev, leaf)}; });
        }
        EXPECT_TRUE(g.addIf(cond, inner, leaf));
        return inferLast();
    }
};

// The limit itself still passes and one more level fails, so the two tests together pin down the
// exact boundary.
TEST_F(RegionDepth, DeepestAllowedNestingInfers) { EXPECT_TRUE(nest(kMaxRegionDepth)); }

// Nesting that is too deep is reported as Unsupported, while a cycle is an InvalidFormat: such a
// graph is well formed but larger than inference handles.
TEST_F(RegionDepth, DeeperNestingIsRefused) { EXPECT_EQ(nest(kMaxRegionDepth + 1).error(), E::Unsupported); }

// Region k uses region k-1 for both branches: inferring every use would take
// 2^depth region passes, so a shared region is inferred once per pass.
TEST_F(ControlFlow, SharedRegionsAtEveryLevelInferInLinearTime) {
    uint32_t inner = copyRegion(x);
    // The loop adds one region fewer than the limit to the one that is already there, so the depth
    // check can't be what ends the pass. With 3 levels, inferring every use would already visit
    // the innermost region 2 * 2 * 2 = 8 times.
    for (uint32_t i = 1; i < kMaxRegionDepth; ++i) {
        uint32_t prev = inner;
        inner = region([&] { return std::vector<uint32_t>{*g.addIf(cond, prev, prev)}; });
    }
    uint32_t out = *g.addIf(cond, inner, inner);
    uint32_t outs[] = {out};
    ASSERT_TRUE(g.setOutputs(outs));
    // Nothing measures time here: a pass that doubled its work at each level would show up as a
    // test that takes far too long.
    ASSERT_TRUE(infer(g));
    EXPECT_EQ(shapeOf(g, out), (std::vector<uint64_t>{2, 3}));
}

// The once-per-pass rule must not carry over: a later pass checks again.
TEST_F(ControlFlow, LaterPassInfersSharedRegionAgain) {
    uint32_t body = copyRegion(x);
    uint32_t out = *g.addIf(cond, body, body);
    uint32_t outs[] = {out};
    ASSERT_TRUE(g.setOutputs(outs));
    ASSERT_TRUE(infer(g));
    // The shape is changed behind the graph's back after the first pass has recorded {2, 3} for
    // the copy. dupeShape is needed because the temporary vector is gone at the end of this
    // statement.
    g.values[x].shape = *g.dupeShape(std::vector<uint64_t>{4, 3});
    // The body's copy now yields {4, 3} against its recorded {2, 3}. If the region still counted
    // as done from the first pass, this conflict would go unnoticed.
    EXPECT_EQ(infer(g).error(), E::ShapeMismatch);
    EXPECT_EQ(inferRegion(g, body).error(), E::ShapeMismatch);
}

}  // namespace
