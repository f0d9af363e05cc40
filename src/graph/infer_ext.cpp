// Inference rules of the convolution, rotary-embedding, sequence-append,
// attention, recurrent, signal and control-flow operations, and the region pass.
#include <cmath>

#include "core/error_note.h"
#include "core/shape_text.h"
#include "core/utils.h"
#include "graph/infer.h"
#include "graph/infer_internal.h"

namespace tazu {

using namespace infer_detail;

// The kernel reaches over eff = dilation * (kernel - 1) + 1 samples, and the result counts the
// stride-spaced places where that reach fits in the padded input. A length of 10 padded by 1 and
// 1, with kernel 3, stride 2 and dilation 2, has eff 5 and padded 12, so it gives (12 - 5) / 2 + 1
// = 4. inferConv1D calls this for its one length, inferConv2D once for height and once for width.
Result<uint64_t> convOutDim(uint64_t in_len, uint64_t kernel, uint64_t stride, uint64_t dilation,
                            uint64_t pad_before, uint64_t pad_after) noexcept {
    // A kernel of 0 would wrap kernel - 1 just below, and a stride of 0 would divide by zero at
    // the end.
    TZ_ENSURE(stride >= 1 && dilation >= 1 && kernel >= 1, Error::InvalidGraph);
    uint64_t eff, padded;
    // A wrapped reach would look small and let a too short input through, so the product and the
    // sum are each checked.
    TZ_ENSURE(!__builtin_mul_overflow(dilation, kernel - 1, &eff) && !__builtin_add_overflow(eff, 1, &eff),
              Error::InvalidGraph);
    TZ_ENSURE(!__builtin_add_overflow(in_len, pad_before, &padded) && !__builtin_add_overflow(padded, pad_after, &padded),
              Error::InvalidGraph);
    // This has to precede the subtraction below, which is unsigned and would wrap to a huge
    // length. An input exactly as long as the reach passes and gives a length of 1.
    if (padded < eff)
        return failNoted(Error::ShapeMismatch,
                         "a convolution's input of %llu (%llu padded) is shorter than its kernel's reach of %llu",
                         (unsigned long long)in_len, (unsigned long long)padded, (unsigned long long)eff);
    // The division rounds down, so samples left over after the last full stride yield no output.
    // Since eff is at least 1, adding 1 cannot overflow.
    return (padded - eff) / stride + 1;
}

namespace infer_detail {

namespace {

bool isFloat(DType t) noexcept { return t == DType::f32 || t == DType::f16; }
// NaN and both infinities fail isfinite, so attributes tested with this are ordinary numbers above
// zero.
bool positiveFinite(float v) noexcept { return std::isfinite(v) && v > 0.0f; }
// A scalar here is a one-element vector of shape [1], not a value of rank 0.
bool isI32Scalar(const In& v) noexcept { return v.dt == DType::i32 && v.rank() == 1 && v[0] == 1; }

// Channel checks shared by both convolutions: w holds C_in / groups input
// channels per group and C_out output channels.
Status checkChannels(uint64_t c_in, uint64_t w_c_in, uint64_t c_out, uint64_t groups) noexcept {
    uint64_t total;
    // The remainders need groups to be nonzero; both convolutions check that before they call.
    if (c_in % groups != 0 || c_out % groups != 0)
        return failNoted(Error::ShapeMismatch, "a convolution of %llu groups over %llu input and %llu output channels",
                         (unsigned long long)groups, (unsigned long long)c_in, (unsigned long long)c_out);
    // Multiplying back also catches a weight whose per-group count merely divides the input
    // channels. With 8 input channels in 4 groups the weight must take 2 per group; 1 gives a
    // total of 4 and is refused.
    if (__builtin_mul_overflow(w_c_in, groups, &total) || total != c_in)
        return failNoted(Error::ShapeMismatch,
                         "a convolution's input has %llu channels, its weight takes %llu per group of %llu",
                         (unsigned long long)c_in, (unsigned long long)w_c_in, (unsigned long long)groups);
    return ok();
}

Status checkBias(const Graph& g, const Node& node, uint64_t c_out) noexcept {
    // The bias is an optional third input, so its absence is success.
    if (node.inputs.size() < 3) return ok();
    In bias = TZ_TRY(typedIn(g, node.inputs[2]));
    TZ_ENSURE(bias.dt == DType::f32, Error::Unsupported);
    if (bias.rank() != 1 || bias[0] != c_out)
        return failNoted(Error::ShapeMismatch, "a convolution of %llu output channels takes a bias [%llu]; it is %s",
                         (unsigned long long)c_out, (unsigned long long)c_out, ShapeText(bias.shape).c_str());
    return ok();
}

}  // namespace

// ---------------------------------------------------------------------------
// Region pass

Result<Region> inferRegionIn(Graph& g, uint32_t region, const RegionChain* chain) noexcept {
    // Runs the region's nodes through inferNodeIn, which stores results on the graph's values,
    // then checks the region's outputs there. The chain links the regions now being inferred,
    // innermost first, and is null when there is no enclosing region.
    TZ_ENSURE(region < g.regions.size(), Error::InvalidGraph);
    // Nothing a region reads changes later in the same pass, so a region
    // shared by several nodes is inferred once; otherwise nested sharing
    // would cost time exponential in the depth.
    if (g.regions[region].inferred_pass == g.infer_pass) return g.regions[region];
    // A stored graph can name a region from inside itself; following it would
    // never end.
    for (const RegionChain* c = chain; c; c = c->outer) TZ_ENSURE(c->region != region, Error::InvalidFormat);
    // With no chain the depth is 0, so 64 regions may be open inside one another and opening a
    // 65th is refused.
    uint32_t depth = chain ? chain->depth : 0;
    TZ_ENSURE(depth < kMaxRegionDepth, Error::Unsupported);
    // The link lives in this stack frame and points outwards to the caller's. It stays valid while
    // the nodes below run, since they finish before this call returns; do not keep its address any
    // longer.
    RegionChain here{region, depth + 1, chain};
    Region r = g.regions[region];
    // Order matters: a node reads the dtype and shape that earlier nodes stored on its inputs. The
    // first failure ends the region.
    for (const Node& node : r.nodes) TZ_TRY(inferNodeIn(g, node, &here));
    for (uint32_t id : r.outputs) {
        TZ_ENSURE(id < g.values.size(), Error::InvalidGraph);
        const Value& v = g.values[id];
        // If and Loop compare these outputs by dtype and size, so both must be known by now. An
        // empty shape counts as unknown, which fits scalars being written as [1].
        TZ_ENSURE(v.dtype && !v.shape.empty(), Error::InvalidGraph);
    }
    // The mark is set only after everything succeeded. Set earlier, a region that reaches itself
    // would be taken for finished above and never meet the chain check. It goes on the stored
    // region, not on the copy r, because later lookups read the stored one.
    g.regions[region].inferred_pass = g.infer_pass;
    return r;
}

// ---------------------------------------------------------------------------
// Convolutions (channels last)

Status inferConv1D(Graph& g, const Node& node) noexcept {
    // The input is [..., length, channels] and the weight [kernel, channels per group, output
    // channels]. For x [2, 100, 8], w [3, 8, 16], one group, stride 2, dilation 1 and pads of 1
    // and 1, the length is (102 - 3) / 2 + 1 = 50 and the output [2, 50, 16].
    auto rx = typedIn(g, node.inputs[0]);
    auto rw = typedIn(g, node.inputs[1]);
    // A failed lookup is reported as InvalidGraph whatever its own error was. The ranks are
    // settled here because the indexing below depends on them.
    TZ_ENSURE(rx && rw && rx->rank() >= 2 && rw->rank() == 3, Error::InvalidGraph);
    const In& x = *rx;
    const In& w = *rw;
    TZ_ENSURE(x.dt == DType::f32 && w.dt == DType::f32, Error::Unsupported);
    const Conv1DAttrs& a = node.op.conv1d;
    // checkChannels takes remainders by groups, so zero must be stopped first.
    TZ_ENSURE(a.groups != 0, Error::InvalidGraph);
    uint32_t r = x.rank();
    uint64_t len = x[r - 2], c_in = x[r - 1];
    uint64_t c_out = w[2];
    TZ_TRY(checkChannels(c_in, w[1], c_out, a.groups));
    uint64_t out_len = TZ_TRY(convOutDim(len, w[0], a.stride, a.dilation, a.pad_left, a.pad_right));
    // Reflection mirrors around the edge sample without repeating it, so a pad can use at most len
    // - 1 samples: a length of 4 allows a pad of 3, not 4. The test for len >= 2 stands by itself,
    // so a single sample is refused even with no padding.
    if (a.pad_mode == PadMode::reflect)
        TZ_ENSURE(len >= 2 && a.pad_left < len && a.pad_right < len, Error::InvalidGraph);
    TZ_TRY(checkBias(g, node, c_out));
    Dims out;
    for (uint32_t i = 0; i + 2 < r; ++i) out.push(x[i]);
    out.push(out_len);
    out.push(c_out);
    // The r - 2 leading axes are copied from x and can keep its dimension symbols. The length is
    // computed and the channels come from the weight, so neither corresponds to an axis of x.
    AxisMap m = mapLeading(r, r - 2);
    return setInferred(g, node.output, DType::f32, out.span(), Symbols::mapped(m.span(), x.id));
}

Status inferConv2D(Graph& g, const Node& node) noexcept {
    // The two-dimensional form of inferConv1D: x is [..., height, width, channels] and the weight
    // [kernel height, kernel width, channels per group, output channels].
    auto rx = typedIn(g, node.inputs[0]);
    auto rw = typedIn(g, node.inputs[1]);
    TZ_ENSURE(rx && rw && rx->rank() >= 3 && rw->rank() == 4, Error::InvalidGraph);
    const In& x = *rx;
    const In& w = *rw;
    TZ_ENSURE(x.dt == DType::f32 && w.dt == DType::f32, Error::Unsupported);
    const Conv2DAttrs& a = node.op.conv2d;
    TZ_ENSURE(a.groups != 0, Error::InvalidGraph);
    uint32_t r = x.rank();
    uint64_t h = x[r - 3], wd = x[r - 2], c_in = x[r - 1];
    uint64_t c_out = w[3];
    TZ_TRY(checkChannels(c_in, w[2], c_out, a.groups));
    // Height and width are independent, each with its own stride, dilation and pads; top and
    // bottom go with height, left and right with width.
    uint64_t out_h = TZ_TRY(convOutDim(h, w[0], a.stride_h, a.dilation_h, a.pad_top, a.pad_bottom));
    uint64_t out_w = TZ_TRY(convOutDim(wd, w[1], a.stride_w, a.dilation_w, a.pad_left, a.pad_right));
    // The same reflection limit as in one dimension, applied to both axes. One short axis is
    // enough to refuse the node, even if only the other one is padded.
    if (a.pad_mode == PadMode::reflect)
        TZ_ENSURE(h >= 2 && wd >= 2 && a.pad_top < h && a.pad_bottom < h && a.pad_left < wd && a.pad_right < wd,
                  Error::InvalidGraph);
    TZ_TRY(checkBias(g, node, c_out));
    Dims out;
    for (uint32_t i = 0; i + 3 < r; ++i) out.push(x[i]);
    out.push(out_h);
    out.push(out_w);
    out.push(c_out);
    AxisMap m = mapLeading(r, r - 3);
    return setInferred(g, node.output, DType::f32, out.span(), Symbols::mapped(m.span(), x.id));
}

// ---------------------------------------------------------------------------
// Rotary embedding and sequence append

Status inferRoPE1D(Graph& g, const Node& node) noexcept {
    // The operation changes values only, so the output repeats the dtype, shape and symbols of x.
    // The work here is checking that positions [x[0], x[1]] match the first two axes of x.
    auto rx = typedIn(g, node.inputs[0]);
    auto rp = typedIn(g, node.inputs[1]);
    TZ_ENSURE(rx && rp && rx->rank() == 4 && rp->rank() == 2, Error::InvalidGraph);
    const In& x = *rx;
    const In& pos = *rp;
    TZ_ENSURE(isFloat(x.dt), Error::Unsupported);
    if (pos.dt != DType::i32)
        return failNoted(Error::DTypeMismatch, "rope takes i32 positions; these are %s", dtypeName(pos.dt));
    if (pos[0] != x[0] || pos[1] != x[1])
        return failNoted(Error::ShapeMismatch, "rope of x %s takes positions [%llu, %llu]; they are %s",
                         ShapeText(x.shape).c_str(), (unsigned long long)x[0], (unsigned long long)x[1],
                         ShapeText(pos.shape).c_str());
    const RoPE1DAttrs& a = node.op.rope1d;
    TZ_ENSURE(positiveFinite(a.base_frequency) && positiveFinite(a.scale_factor), Error::InvalidGraph);
    // Both ends of the range are allowed, and NaN is turned away by isfinite.
    TZ_ENSURE(std::isfinite(a.rope_proportion) && a.rope_proportion >= 0.0f && a.rope_proportion <= 1.0f,
              Error::InvalidGraph);
    return setInferred(g, node.output, x.dt, x.shape, Symbols::like(x.id));
}

Status inferSequenceAppend(Graph& g, const Node& node) noexcept {
    // The output is the cache with its own shape, not a longer one. A cache [1, 512, 8, 64] with
    // rows [1, 3, 8, 64] and an end [1] gives [1, 512, 8, 64].
    auto rc = typedIn(g, node.inputs[0]);
    auto rn = typedIn(g, node.inputs[1]);
    auto re = typedIn(g, node.inputs[2]);
    TZ_ENSURE(rc && rn && re && rc->rank() == 4 && rn->rank() == 4 && re->rank() == 1, Error::InvalidGraph);
    const In& cache = *rc;
    const In& rows = *rn;
    const In& end = *re;
    TZ_ENSURE(cache.dt == rows.dt, Error::DTypeMismatch);
    TZ_ENSURE(isFloat(cache.dt), Error::Unsupported);
    TZ_ENSURE(end.dt == DType::i32, Error::DTypeMismatch);
    // Axis 1 is left out on purpose of the comparison, as the number of new rows may differ from
    // the cache's length. The end holds one entry per batch element.
    if (cache[0] != rows[0] || cache[2] != rows[2] || cache[3] != rows[3] || end[0] != cache[0])
        return failNoted(Error::ShapeMismatch,
                         "a sequence append takes rows and a cache [batch, any, heads, depth] alike, and an end "
                         "[batch]; the cache is %s, the rows %s, the end %s",
                         ShapeText(cache.shape).c_str(), ShapeText(rows.shape).c_str(), ShapeText(end.shape).c_str());
    return setInferred(g, node.output, cache.dt, cache.shape, Symbols::like(cache.id));
}

// ---------------------------------------------------------------------------
// Attention

Status inferAttention(Graph& g, const Node& node) noexcept {
    for (uint32_t id : node.inputs) TZ_ENSURE(id < g.values.size(), Error::InvalidGraph);
    const AttentionAttrs& a = node.op.attention;
    auto rq = typedIn(g, node.inputs[0]);
    auto rk = typedIn(g, node.inputs[1]);
    auto rv = typedIn(g, node.inputs[2]);
    TZ_ENSURE(rq && rk && rv && rq->rank() == 4 && rk->rank() == 4 && rv->rank() == 4, Error::InvalidGraph);
    const In& q = *rq;
    const In& k = *rk;
    const In& v = *rv;
    // Optional inputs follow q, k and v without gaps, so their places depend on the flags. With
    // both present, positions are input 3 and lengths input 4; with lengths alone, lengths are
    // input 3. Positions must therefore be read first.
    size_t next = 3;
    std::optional<In> qpos, kvlen;
    if (a.has_query_positions) {
        qpos = TZ_TRY(typedIn(g, node.inputs[next++]));
        TZ_ENSURE(qpos->rank() == 2, Error::InvalidGraph);
    }
    if (a.has_kv_lengths) {
        kvlen = TZ_TRY(typedIn(g, node.inputs[next++]));
        TZ_ENSURE(kvlen->rank() == 1, Error::InvalidGraph);
    }
    // The three dtypes need not agree: f16 keys with f32 queries pass, and the output is f32 in
    // every case.
    TZ_ENSURE(isFloat(q.dt) && isFloat(k.dt) && isFloat(v.dt), Error::Unsupported);
    TZ_ENSURE(!qpos || qpos->dt == DType::i32, Error::DTypeMismatch);
    TZ_ENSURE(!kvlen || kvlen->dt == DType::i32, Error::DTypeMismatch);
    uint64_t batch = q[0], sq = q[1], hq = q[2], d = q[3];
    uint64_t sk = k[1], hkv = k[2];
    // The test hkv >= 1 must stay ahead of hq % hkv, which would otherwise divide by zero.
    // Key/value heads may be fewer than query heads: 8 and 2 pass, 8 and 3 do not. The depth of v
    // is not compared with d, since it sets the output's depth instead.
    bool shapes = k[0] == batch && v[0] == batch && hkv >= 1 && hq >= 1 && v[2] == hkv && hq % hkv == 0 &&
                  k[3] == d && v[1] == sk;
    if (qpos) shapes = shapes && (*qpos)[0] == batch && (*qpos)[1] == sq;
    if (kvlen) shapes = shapes && (*kvlen)[0] == batch;
    if (!shapes)
        return failNoted(Error::ShapeMismatch,
                         "attention takes q [batch, queries, heads, depth], k and v [batch, keys, kv heads, depth] "
                         "(kv heads dividing heads; positions [batch, queries], lengths [batch]); q is %s, k %s, v %s",
                         ShapeText(q.shape).c_str(), ShapeText(k.shape).c_str(), ShapeText(v.shape).c_str());
    TZ_ENSURE(positiveFinite(a.scale), Error::InvalidGraph);
    // A cap of exactly 0 is accepted; negative, infinite and NaN caps are not.
    TZ_ENSURE(std::isfinite(a.attn_logits_soft_cap) && a.attn_logits_soft_cap >= 0.0f, Error::InvalidGraph);
    // Without positions a bounded window needs query row i to be key row i.
    if (!a.window.isFull() && !a.has_query_positions && sq != sk)
        return failNoted(Error::ShapeMismatch,
                         "a bounded window without query positions takes as many queries as keys; %llu and %llu",
                         (unsigned long long)sq, (unsigned long long)sk);
    const uint64_t out[4] = {batch, sq, hq, v[3]};
    // A map can name axes of one source only, here q. The last size is taken from v, so it gets no
    // symbol. Symbols merely views this array, which must outlive the call below.
    const std::optional<uint32_t> m[4] = {0u, 1u, 2u, std::nullopt};
    return setInferred(g, node.output, DType::f32, out, Symbols::mapped(m, q.id));
}

Status inferRelPosMHA(Graph& g, const Node& node) noexcept {
    // Ranks of q, k, v, the relative positions and the two biases, in input order. They are
    // checked in the loop so that the fixed indices further down stay in range.
    static constexpr uint32_t kRanks[6] = {4, 4, 4, 3, 2, 2};
    In in[6];
    for (int i = 0; i < 6; ++i) {
        auto r = typedIn(g, node.inputs[i]);
        TZ_ENSURE(r && r->rank() == kRanks[i], Error::InvalidGraph);
        in[i] = *r;
    }
    for (const In& x : in) TZ_ENSURE(x.dt == DType::f32, Error::DTypeMismatch);
    const RelPosMHAAttrs& a = node.op.relpos_mha;
    TZ_ENSURE(positiveFinite(a.scale), Error::InvalidGraph);
    TZ_ENSURE(std::isfinite(a.attn_logits_soft_cap) && a.attn_logits_soft_cap >= 0.0f, Error::InvalidGraph);
    const In &q = in[0], &k = in[1], &v = in[2], &pe = in[3], &bu = in[4], &bv = in[5];
    uint64_t batch = q[0], sq = q[1], h = q[2], d = q[3];
    uint64_t sk = k[1], p = pe[1];
    // Unlike inferAttention, this wants the same head count in q, k and v, and v must have depth d
    // as well.
    bool shapes = k[0] == batch && k[2] == h && k[3] == d && v[0] == batch && v[1] == sk && v[2] == h && v[3] == d &&
                  pe[0] == h && pe[2] == d && bu[0] == h && bu[1] == d && bv[0] == h && bv[1] == d && h >= 1 &&
                  sk >= 1 && p >= 1;
    if (!shapes)
        return failNoted(Error::ShapeMismatch,
                         "relative-position attention takes q [batch, queries, heads, dim], k and v [batch, keys, "
                         "heads, dim], positions [heads, p, dim] and both biases [heads, dim]; q is %s, k %s, v %s, "
                         "positions %s, biases %s and %s",
                         ShapeText(q.shape).c_str(), ShapeText(k.shape).c_str(), ShapeText(v.shape).c_str(),
                         ShapeText(pe.shape).c_str(), ShapeText(bu.shape).c_str(), ShapeText(bv.shape).c_str());
    if (sk < sq)
        return failNoted(Error::ShapeMismatch, "relative-position attention takes at least as many keys as queries; "
                         "%llu keys for %llu queries", (unsigned long long)sk, (unsigned long long)sq);
    // The index is zero-based, so with 9 positions the values 0 to 8 pass.
    if (a.relative_zero_index >= p)
        return failNoted(Error::ShapeMismatch,
                         "the zero offset of relative-position attention is position %llu of the %llu it is given",
                         (unsigned long long)a.relative_zero_index, (unsigned long long)p);
    // The mask is the seventh input and has no batch or head axis, so its one [queries, keys]
    // table has to serve them all.
    if (a.has_mask) {
        TZ_ENSURE(node.inputs.size() == 7, Error::InvalidGraph);
        In mask = TZ_TRY(typedIn(g, node.inputs[6]));
        TZ_ENSURE(mask.rank() == 2, Error::InvalidGraph);
        TZ_ENSURE(mask.dt == DType::f32, Error::DTypeMismatch);
        if (mask[0] != sq || mask[1] != sk)
            return failNoted(Error::ShapeMismatch, "the mask of relative-position attention is [queries, keys] = "
                             "[%llu, %llu]; it is %s", (unsigned long long)sq, (unsigned long long)sk,
                             ShapeText(mask.shape).c_str());
    }
    const uint64_t out[4] = {batch, sq, h, d};
    const std::optional<uint32_t> m[4] = {0u, 1u, 2u, std::nullopt};
    return setInferred(g, node.output, DType::f32, out, Symbols::mapped(m, q.id));
}

// ---------------------------------------------------------------------------
// Recurrent and signal operations

Status inferLSTMCell(Graph& g, const Node& node) noexcept {
    In in[5];
    // x, h, c, w and r come first, in that order; the two biases follow only when has_bias is set.
    for (int i = 0; i < 5; ++i) in[i] = TZ_TRY(rankedIn(g, node.inputs[i]));
    const In &x = in[0], &h = in[1], &c = in[2], &w = in[3], &r = in[4];
    TZ_ENSURE(isFloat(x.dt), Error::Unsupported);
    for (const In& v : in) TZ_ENSURE(v.dt == x.dt, Error::DTypeMismatch);
    // Ranks come before any size is read, because the lines below index axis 1 of these inputs.
    for (const In& v : in) TZ_ENSURE(v.rank() == 2, Error::RankMismatch);
    uint64_t batch = x[0], inp = x[1], hid = h[1];
    TZ_ENSURE(batch >= 1 && inp >= 1 && hid >= 1, Error::InvalidGraph);
    // Shared by the two size checks, which are split because the gate width must first be computed
    // from the hidden size.
    const auto refuse = [&]() {
        return failNoted(Error::ShapeMismatch,
                         "an LSTM cell takes x [batch, in], h and c [batch, hidden], w [in, 4 hidden] and r [hidden, "
                         "4 hidden]; x is %s, h %s, c %s, w %s, r %s",
                         ShapeText(x.shape).c_str(), ShapeText(h.shape).c_str(), ShapeText(c.shape).c_str(),
                         ShapeText(w.shape).c_str(), ShapeText(r.shape).c_str());
    };
    if (h[0] != batch || c[0] != batch || c[1] != hid) return refuse();
    uint64_t gates;
    // The weights hold four gate blocks side by side, so a hidden size of 128 needs 512 columns.
    // This check also covers 2 * hid in the output shape, which is smaller.
    TZ_ENSURE(!__builtin_mul_overflow(hid, uint64_t(4), &gates), Error::InvalidGraph);
    if (w[0] != inp || w[1] != gates || r[0] != hid || r[1] != gates) return refuse();
    if (node.op.lstm_cell.has_bias) {
        // Inputs 5 and 6 are one bias each, both as wide as all four gates together.
        for (int i = 5; i < 7; ++i) {
            In b = TZ_TRY(rankedIn(g, node.inputs[i]));
            TZ_ENSURE(b.dt == x.dt, Error::DTypeMismatch);
            TZ_ENSURE(b.rank() == 1, Error::RankMismatch);
            TZ_ENSURE(b[0] == gates, Error::ShapeMismatch);
        }
    }
    // New hidden state and new cell state side by side.
    const uint64_t out[2] = {batch, 2 * hid};
    // Only the batch axis still matches x; the second axis is twice the hidden size, which x does
    // not have.
    const std::optional<uint32_t> m[2] = {0u, std::nullopt};
    return setInferred(g, node.output, x.dt, out, Symbols::mapped(m, x.id));
}

Status inferRFFT(Graph& g, const Node& node) noexcept {
    In x = TZ_TRY(rankedIn(g, node.inputs[0]));
    TZ_ENSURE(x.dt == DType::f32, Error::Unsupported);
    uint64_t n = x[x.rank() - 1];
    // Besides fixing the supported lengths, this keeps n + 2 from overflowing, as the largest
    // 64-bit power of two is far enough below the limit.
    if (!isPow2AtLeast4(n))
        return failNoted(Error::ShapeMismatch, "a real FFT runs over a last axis of a power of two of at least 4; "
                         "x is %s", ShapeText(x.shape).c_str());
    // The leading axes are untouched and only the last one grows: [2, 512] becomes [2, 514], with
    // 257 real and 257 imaginary parts.
    Dims out;
    for (uint32_t i = 0; i + 1 < x.rank(); ++i) out.push(x[i]);
    out.push(n + 2);  // the n/2 + 1 real parts, then the n/2 + 1 imaginary parts
    AxisMap m = mapLeading(x.rank(), x.rank() - 1);
    return setInferred(g, node.output, DType::f32, out.span(), Symbols::mapped(m.span(), x.id));
}

Status inferSTFT(Graph& g, const Node& node) noexcept {
    auto rs = typedIn(g, node.inputs[0]);
    auto rw = typedIn(g, node.inputs[1]);
    TZ_ENSURE(rs && rw, Error::InvalidGraph);
    const In& sig = *rs;
    const In& win = *rw;
    TZ_ENSURE(sig.dt == DType::f32 && win.dt == DType::f32, Error::Unsupported);
    TZ_ENSURE(sig.rank() == 2 && win.rank() == 1, Error::RankMismatch);
    const STFTAttrs& a = node.op.stft;
    if (!isPow2AtLeast4(a.n_fft))
        return failNoted(Error::ShapeMismatch, "an STFT's frame length is a power of two of at least 4; it is %llu",
                         (unsigned long long)a.n_fft);
    // The frame count below divides by the hop.
    TZ_ENSURE(a.hop_length != 0, Error::InvalidGraph);
    if (win[0] != a.n_fft)
        return failNoted(Error::ShapeMismatch, "an STFT's window holds one value per frame sample, %llu; it is %s",
                         (unsigned long long)a.n_fft, ShapeText(win.shape).c_str());
    uint64_t batch = sig[0], len = sig[1];
    TZ_ENSURE(batch >= 1 && len >= 1, Error::InvalidGraph);
    // The span is the distance over which frame starts can move. Centring pads half a frame at
    // each end, which cancels the frame length and leaves the whole signal length.
    uint64_t span = len;
    if (!a.center) {
        // Keeps the unsigned subtraction below from wrapping; a signal of exactly one frame leaves
        // a span of 0 and gives one frame.
        if (len < a.n_fft)
            return failNoted(Error::ShapeMismatch, "an STFT without centring takes a signal of at least one frame, "
                             "%llu samples; the signal is %s", (unsigned long long)a.n_fft,
                             ShapeText(sig.shape).c_str());
        span = len - a.n_fft;
    }
    // For 16000 samples, a frame of 512 and a hop of 160, centring gives 16000 / 160 + 1 = 101
    // frames, and no centring gives 15488 / 160 + 1 = 97. The last axis has the same layout as in
    // inferRFFT.
    const uint64_t out[3] = {batch, span / a.hop_length + 1, a.n_fft + 2};
    const std::optional<uint32_t> m[3] = {0u, std::nullopt, std::nullopt};
    return setInferred(g, node.output, DType::f32, out, Symbols::mapped(m, sig.id));
}

// ---------------------------------------------------------------------------
// Control flow

Status inferIf(Graph& g, const Node& node, const RegionChain* chain) noexcept {
    In cond = TZ_TRY(rankedIn(g, node.inputs[0]));
    TZ_ENSURE(isI32Scalar(cond), Error::DTypeMismatch);
    // Both branches are inferred, since the condition's value is not looked at here. This must
    // come before their outputs are read, as it is what fills in dtype and shape. Passing the
    // chain on lets the region pass see cycles and depth through this node.
    Region then_r = TZ_TRY(inferRegionIn(g, node.op.if_.then_region, chain));
    Region else_r = TZ_TRY(inferRegionIn(g, node.op.if_.else_region, chain));
    TZ_ENSURE(then_r.outputs.size() == 1 && else_r.outputs.size() == 1, Error::InvalidGraph);
    auto rt = typedIn(g, then_r.outputs[0]);
    auto re = typedIn(g, else_r.outputs[0]);
    TZ_ENSURE(rt && re, Error::InvalidGraph);
    TZ_ENSURE(rt->dt == re->dt, Error::DTypeMismatch);
    // The node has one output whichever branch runs, so the two must agree in size. Dimension
    // symbols are not compared; those of the then branch are used.
    TZ_ENSURE(sameSizes(rt->shape, re->shape), Error::ShapeMismatch);
    return setInferred(g, node.output, rt->dt, rt->shape, Symbols::like(rt->id));
}

Status inferLoop(Graph& g, const Node& node, const RegionChain* chain) noexcept {
    const LoopAttrs& a = node.op.loop;
    // Each input is a carried value with one result: the first goes to output, the others to
    // extra_outputs. Three inputs thus need two extra outputs. The equation also rules out a loop
    // without inputs.
    TZ_ENSURE(a.static_max_trip_count != 0 && node.extra_outputs.size() + 1 == node.inputs.size(),
              Error::InvalidGraph);
    Region body = TZ_TRY(inferRegionIn(g, a.body_region, chain));
    TZ_ENSURE(body.outputs.size() == node.inputs.size(), Error::InvalidGraph);
    // Input i, body output i and result i must share dtype and shape, because what one trip
    // produces is what the next one takes in.
    for (size_t i = 0; i < node.inputs.size(); ++i) {
        auto rin = rankedIn(g, node.inputs[i]);
        auto rout = rankedIn(g, body.outputs[i]);
        TZ_ENSURE(rin && rout, Error::InvalidGraph);
        TZ_ENSURE(rin->dt == rout->dt, Error::DTypeMismatch);
        TZ_ENSURE(sameSizes(rin->shape, rout->shape), Error::ShapeMismatch);
        uint32_t result = i == 0 ? node.output : node.extra_outputs[i - 1];
        TZ_TRY(setInferred(g, result, rin->dt, rin->shape, Symbols::like(rin->id)));
    }
    // The condition is given as an index into the carried values. Testing the input is enough,
    // because the loop above already matched the body's output at that index to it.
    if (a.cond_carry) {
        TZ_ENSURE(*a.cond_carry < node.inputs.size(), Error::InvalidGraph);
        uint32_t id = node.inputs[*a.cond_carry];
        TZ_ENSURE(id < g.values.size(), Error::InvalidGraph);
        In c = TZ_TRY(typedIn(g, id));
        TZ_ENSURE(isI32Scalar(c), Error::DTypeMismatch);
    }
    return ok();
}

}  // namespace infer_detail

}  // namespace tazu
