/*
 * Turns the WGSL text of cached attention into three kernel descriptors and picks how many query
 * rows one workgroup serves. On the direct path the row entries divide by the weight sum and write
 * the out tile themselves. On the split path the planner must run first, since its grids launch
 * the segments, and the merge last, since it reads both the partials and the planned segment
 * counts. All three agree on two layouts: a partial of dv sums, a maximum and a weight sum, and
 * four plan words per K tile. Each WGSL parameter struct must match its C++ record field for
 * field, because the bytes are uploaded as they are.
 */
#include "backend/gpu/exec/attention_kernels.h"

#include "backend/gpu/exec/attention_wgsl.h"
#include "backend/gpu/exec/wgsl_fast_math.h"

namespace tazu::gpu_exec {

namespace {

// A workgroup serves rows (query position, query head) of one key/value
// head: x picks the head block, y the position block, z the batch (and, for
// the split entries, the segment: z = segment · tb + batch, so that a grid
// cut short along z drops whole segments). K and V are read as words so that half
// caches need no half-float shader support. A length or position the CPU
// refuses (negative, or a length past a cache that does not roll) sets the
// fault word and empties the rows.
constexpr char kAttnBody[] = R"(
struct P {
  base_b: u32, base_h: u32, tl: u32, th: u32, dk: u32, dv: u32, t_cap: u32, h_kv: u32, gqa: u32,
  win_left: u32, win_right: u32, win_chunk: u32, ring: u32, ring_modulus: u32, kv_f16: u32,
  scale: f32, soft_cap: f32, segs: u32, base_l: u32, has_pos: u32, has_lengths: u32, rl: u32, rh: u32,
  kv_t0: u32, kv_tile_t: u32, seg_base: u32, segs_local: u32, seg_min: u32, tb: u32,
};
@group(0) @binding(0) var<storage, read> qw: array<u32>;
@group(0) @binding(1) var<storage, read> kw: array<u32>;
@group(0) @binding(2) var<storage, read> vw: array<u32>;
@group(0) @binding(3) var<storage, read> pos: array<i32>;
@group(0) @binding(4) var<storage, read> lens: array<i32>;
@group(0) @binding(5) var<storage, read_write> o: array<f32>;
@group(0) @binding(6) var<storage, read_write> fault: atomic<u32>;
@group(0) @binding(7) var<uniform> p: P;
var<workgroup> qs: array<f32, 1024>;
var<workgroup> slots: array<u32, 256>;
var<private> lo_r: array<u32, 4>;
var<private> hi_r: array<u32, 4>;

fn load_q(i: u32, half: bool) -> f32 {
  if (half) { return unpack2x16float(qw[i >> 1u])[i & 1u]; }
  return bitcast<f32>(qw[i]);
}

fn load_v(i: u32) -> f32 {
  if (p.kv_f16 != 0u) { return unpack2x16float(vw[i >> 1u])[i & 1u]; }
  return bitcast<f32>(vw[i]);
}

fn raise(lidx: u32) {
  if (lidx == 0u) { atomicOr(&fault, 1u); }
}

// Dot products of one key row with every staged query row.
fn dots(kb: u32, rows: u32) -> array<f32, 4> {
  var d = array<f32, 4>(0.0, 0.0, 0.0, 0.0);
  if (p.kv_f16 != 0u) {
    for (var i = 0u; i < p.dk; i += 2u) {
      let k2 = unpack2x16float(kw[(kb + i) >> 1u]);
      for (var r = 0u; r < rows; r++) { d[r] = d[r] + qs[r * p.dk + i] * k2.x + qs[r * p.dk + i + 1u] * k2.y; }
    }
  } else {
    for (var i = 0u; i < p.dk; i++) {
      let k1 = bitcast<f32>(kw[kb + i]);
      for (var r = 0u; r < rows; r++) { d[r] = d[r] + qs[r * p.dk + i] * k1; }
    }
  }
  return d;
}

fn attend(wid: vec3<u32>, lidx: u32, q_half: bool, split: bool) {
  let rows = p.rl * p.rh;
  let blk_h = wid.x * p.rh;
  let blk_l = wid.y * p.rl;
  var b_local = wid.z;
  var seg = 0u;
  if (split) {
    b_local = wid.z % p.tb;
    seg = wid.z / p.tb;
  }
  let b = p.base_b + b_local;
  let kvh = (p.base_h + blk_h) / p.gqa;
  var valid_end = p.t_cap;
  if (p.has_lengths != 0u) {
    let n = lens[b];
    if (n < 0 || (p.ring == 0u && u32(n) > p.t_cap)) {
      raise(lidx);
      valid_end = 0u;
    } else {
      valid_end = u32(n);
    }
  }
  var span_lo = NONE;
  var span_hi = 0u;
  for (var r = 0u; r < 4u; r++) {
    lo_r[r] = 1u;
    hi_r[r] = 0u;
    let ll = blk_l + r / p.rh;
    let hl = blk_h + r % p.rh;
    if (r >= rows || ll >= p.tl || hl >= p.th) { continue; }
    var q_pos = p.base_l + ll;
    if (p.has_pos != 0u) {
      let qp = pos[b_local * p.tl + ll];
      if (qp < 0) {
        raise(lidx);
        continue;
      }
      q_pos = u32(qp);
    }
    var w = window_keys(p.win_left, p.win_right, p.win_chunk, q_pos, valid_end);
    if (p.ring != 0u && valid_end > p.ring_modulus) { w.x = max(w.x, valid_end - p.ring_modulus); }
    if (w.y > w.x) {
      lo_r[r] = w.x;
      hi_r[r] = w.y;
      span_lo = min(span_lo, w.x);
      span_hi = max(span_hi, w.y);
    }
  }
  // Without a ring the span is cut to the bound tile; ring slots scatter
  // logical times over every tile, so the whole span is scanned.
  var lo = span_lo;
  var hi = span_hi;
  if (p.ring == 0u) {
    lo = max(lo, p.kv_t0);
    hi = min(hi, p.kv_t0 + p.kv_tile_t);
  }
  var t_start = 0u;
  var t_end = 0u;
  if (hi > lo) {
    let seg_len = max((hi - lo) / p.segs_local + select(0u, 1u, (hi - lo) % p.segs_local != 0u), p.seg_min);
    if (seg * seg_len < hi - lo) {
      t_start = lo + seg * seg_len;
      t_end = t_start + min(seg_len, hi - t_start);
    }
  }
  // A segment past the visible keys only marks its partials empty.
  if (split && t_end == t_start) {
    if (lidx == 0u) {
      for (var r = 0u; r < rows; r++) {
        let ll = blk_l + r / p.rh;
        let hl = blk_h + r % p.rh;
        if (ll >= p.tl || hl >= p.th) { continue; }
        let e = (((b_local * p.tl + ll) * p.th + hl) * p.segs + p.seg_base + seg) * (p.dv + 2u);
        o[e + p.dv] = NEG;
        o[e + p.dv + 1u] = 0.0;
      }
    }
    return;
  }
  for (var i = lidx; i < rows * p.dk; i += 256u) {
    let r = i / p.dk;
    let ll = blk_l + r / p.rh;
    let hl = blk_h + r % p.rh;
    var x = 0.0;
    if (ll < p.tl && hl < p.th) { x = load_q(((b_local * p.tl + ll) * p.th + hl) * p.dk + i % p.dk, q_half); }
    qs[i] = x;
  }
  begin_rows(lidx, p.dv);
  workgroupBarrier();
  let n_steps = steps_of(t_end - t_start);
  for (var it = 0u; it < n_steps; it++) {
    let t0 = t_start + it * 256u;
    let left = t_end - t0;
    var slot = t0 + lidx;
    if (p.ring != 0u) { slot = slot % p.ring_modulus; }
    let live = lidx < left && slot < p.t_cap && slot >= p.kv_t0 && slot - p.kv_t0 < p.kv_tile_t;
    var used = false;
    for (var r = 0u; r < 4u; r++) { score[r] = NEG; }
    if (live) {
      let tj = t0 + lidx;
      var d = dots(((b * p.kv_tile_t + slot - p.kv_t0) * p.h_kv + kvh) * p.dk, rows);
      for (var r = 0u; r < rows; r++) {
        if (tj < lo_r[r] || tj >= hi_r[r]) { continue; }
        var x = d[r] * p.scale;
        if (p.soft_cap > 0.0) { x = p.soft_cap * act_tanh(x / p.soft_cap); }
        score[r] = x;
        used = used || x > NEG;
      }
    }
    block_probs(lidx, rows);
    slots[lidx] = select(NONE, slot, used);
    workgroupBarrier();
    if (kg < kgc) {
      for (var jj = kg; jj < min(256u, left); jj += kgc) {
        let ts = slots[jj];
        if (ts == NONE) { continue; }
        let vb = ((b * p.kv_tile_t + ts - p.kv_t0) * p.h_kv + kvh) * p.dv;
        for (var i = 0u; i < nd; i++) {
          let dd = d0 + i * dv_eff;
          if (dd >= p.dv) { break; }
          add_value(jj, i, rows, load_v(vb + dd));
        }
      }
    }
    workgroupBarrier();
    block_sum(lidx, rows);
  }
  combine_groups(lidx, rows, p.dv);
  if (kg != 0u) { return; }
  for (var r = 0u; r < rows; r++) {
    let ll = blk_l + r / p.rh;
    let hl = blk_h + r % p.rh;
    if (ll >= p.tl || hl >= p.th) { continue; }
    let row = (b_local * p.tl + ll) * p.th + hl;
    if (split) {
      let e = (row * p.segs + p.seg_base + seg) * (p.dv + 2u);
      for (var i = 0u; i < nd; i++) {
        let dd = d0 + i * dv_eff;
        if (dd < p.dv) { o[e + dd] = acc[r * 4u + i]; }
      }
      if (lidx == 0u) {
        o[e + p.dv] = m_r[r];
        o[e + p.dv + 1u] = l_r[r];
      }
    } else {
      let inv = select(0.0, 1.0 / l_r[r], l_r[r] > 0.0);
      for (var i = 0u; i < nd; i++) {
        let dd = d0 + i * dv_eff;
        if (dd < p.dv) { o[row * p.dv + dd] = acc[r * 4u + i] * inv; }
      }
    }
  }
}

@compute @workgroup_size(256)
fn attn_row(@builtin(workgroup_id) wid: vec3<u32>, @builtin(local_invocation_index) lidx: u32) {
  attend(wid, lidx, false, false);
}
@compute @workgroup_size(256)
fn attn_row_qf16(@builtin(workgroup_id) wid: vec3<u32>, @builtin(local_invocation_index) lidx: u32) {
  attend(wid, lidx, true, false);
}
@compute @workgroup_size(256)
fn attn_split(@builtin(workgroup_id) wid: vec3<u32>, @builtin(local_invocation_index) lidx: u32) {
  attend(wid, lidx, false, true);
}
@compute @workgroup_size(256)
fn attn_split_qf16(@builtin(workgroup_id) wid: vec3<u32>, @builtin(local_invocation_index) lidx: u32) {
  attend(wid, lidx, true, true);
}
)";

// The split grid of each K tile, from the keys the tile's rows may see: no
// more segments than those keys fill at seg_min keys each, so that
// workgroups past the visible keys are never launched. Per K tile four
// words: the grid (x, y, tb · segments) and the segment count, which the
// merge reads. Lengths and positions the attention kernel refuses set the
// fault word here too, since no workgroup may be left to see them.
constexpr char kPlan[] = R"(
struct P {
  gx: u32, gy: u32, tb: u32, tl: u32, base_b: u32, kv_tiles: u32, kv_tile_t: u32, t_cap: u32,
  segs_local: u32, seg_min: u32, ring: u32, ring_modulus: u32, has_pos: u32, has_lengths: u32,
};
@group(0) @binding(0) var<storage, read> pos: array<i32>;
@group(0) @binding(1) var<storage, read> lens: array<i32>;
@group(0) @binding(2) var<storage, read_write> args: array<u32>;
@group(0) @binding(3) var<storage, read_write> fault: atomic<u32>;
@group(0) @binding(4) var<uniform> p: P;
var<workgroup> tops: array<u32, 64>;

@compute @workgroup_size(64)
fn attn_plan(@builtin(local_invocation_index) lidx: u32) {
  var top = 0u;
  for (var b = lidx; b < p.tb; b += 64u) {
    var n = p.t_cap;
    if (p.has_lengths != 0u) {
      let x = lens[p.base_b + b];
      if (x < 0 || (p.ring == 0u && u32(x) > p.t_cap)) {
        atomicOr(&fault, 1u);
        n = 0u;
      } else {
        n = u32(x);
      }
    }
    top = max(top, n);
  }
  if (p.has_pos != 0u) {
    for (var i = lidx; i < p.tb * p.tl; i += 64u) {
      if (pos[i] < 0) { atomicOr(&fault, 1u); }
    }
  }
  tops[lidx] = top;
  workgroupBarrier();
  if (lidx != 0u) { return; }
  for (var i = 1u; i < 64u; i++) { top = max(top, tops[i]); }
  for (var i = 0u; i < p.kv_tiles; i++) {
    var keys = min(top, p.ring_modulus);
    if (p.ring == 0u) {
      let t0 = i * p.kv_tile_t;
      keys = select(0u, min(top, min(t0 + p.kv_tile_t, p.t_cap)) - t0, top > t0);
    }
    let n = min(p.segs_local, keys / p.seg_min + select(0u, 1u, keys % p.seg_min != 0u));
    args[i * 4u] = p.gx;
    args[i * 4u + 1u] = p.gy;
    args[i * 4u + 2u] = p.tb * n;
    args[i * 4u + 3u] = n;
  }
}
)";

// One row's segments rescaled onto their largest maximum; rows past the
// grid are taken in strides of its width. Segments past a K tile's launched
// count were not written; a row whose segments all saw no key is zeros.
constexpr char kMerge[] = R"(
const NEG: f32 = -3.4028234e38;
struct M { rows: u32, segs: u32, dv: u32, stride: u32, segs_local: u32 };
@group(0) @binding(0) var<storage, read> part: array<f32>;
@group(0) @binding(1) var<storage, read_write> o: array<f32>;
@group(0) @binding(2) var<storage, read> args: array<u32>;
@group(0) @binding(3) var<uniform> p: M;

fn launched(s: u32) -> bool { return s % p.segs_local < args[(s / p.segs_local) * 4u + 3u]; }

@compute @workgroup_size(256)
fn attn_merge(@builtin(workgroup_id) wid: vec3<u32>, @builtin(num_workgroups) nw: vec3<u32>,
              @builtin(local_invocation_index) lidx: u32) {
  // Threads past the row's width have nothing to merge.
  if (lidx >= p.dv) { return; }
  for (var row = wid.x; row < p.rows; row += nw.x) {
    let base = row * p.segs * p.stride;
    var mt = NEG;
    for (var s = 0u; s < p.segs; s++) {
      if (launched(s)) { mt = max(mt, part[base + s * p.stride + p.dv]); }
    }
    var lt = 0.0;
    for (var s = 0u; s < p.segs; s++) {
      let e = base + s * p.stride;
      if (launched(s)) { lt = lt + part[e + p.dv + 1u] * expA(part[e + p.dv] - mt); }
    }
    let inv = select(0.0, 1.0 / lt, lt != 0.0);
    for (var d = lidx; d < p.dv; d += 256u) {
      var a = 0.0;
      for (var s = 0u; s < p.segs; s++) {
        let e = base + s * p.stride;
        if (launched(s) && part[e + p.dv + 1u] != 0.0) { a = a + part[e + d] * expA(part[e + p.dv] - mt); }
      }
      o[row * p.dv + d] = inv * a;
    }
  }
}
)";

// The body uses names it does not declare, such as act_tanh, window_keys, block_probs, score and
// NEG, so it compiles only when joined with both helper texts. Joining happens at compile time
// into an array that lives as long as the program, which lets the descriptor below point straight
// into it.
constexpr auto kAttn = joinWgsl(TAZU_ACT_FNS, kAttnBlocksWgsl, kAttnBody);
// The merge takes only expA from outside and declares NEG itself. Adding kAttnBlocksWgsl here
// would declare NEG twice, which WGSL rejects. Its NEG has to stay equal to the value the split
// entries store as the maximum of an empty segment.
constexpr auto kMergeText = joinWgsl(TAZU_ACT_FNS, kMerge);

// Tries divisors from cap downwards, so the first hit is the largest. With cap 4, a = 4 and b = 6,
// 4 and 3 fail and 2 is returned.
size_t largestCommonDivisorUpTo(size_t cap, size_t a, size_t b) noexcept {
    // Stopping above 1 means v is never 0 in the remainders, so a cap of 0 is harmless and falls
    // through to 1.
    for (size_t v = cap; v > 1; --v)
        if (a % v == 0 && b % v == 0) return v;
    return 1;
}

// Adds the remainder test instead of b - 1 so that a large a cannot wrap. b must not be 0; a = 0
// gives 0.
size_t ceilDivSize(size_t a, size_t b) noexcept { return a / b + (a % b != 0); }

}  // namespace

// All four entries run attend() and differ only in query type and splitting. In the split grid z
// carries segment and batch: with tb = 2, z = 5 is segment 2 of batch 1. Segment length is the
// larger of the even share and seg_min, so 100 visible keys over 4 segments with seg_min 32 are
// cut at 0, 32, 64 and 96, the last holding 4 keys. In a rolling cache of modulus 8 with length
// 10, keys 2 to 9 are visible and key 9 is read from slot 1.
const KernelDesc attn_kernel{"attention", {kAttn.data(), kAttn.size() - 1}};
// Each partial is weighted relative to its own segment's maximum, so partials cannot be added
// directly. With segment maxima 3 and 1, the second segment's sums and weight are scaled by
// exp(-2) before adding, and the total weight divides the result. The launched() test must guard
// every read of a partial, because slots of segments that were not launched hold whatever the
// scratch buffer held before.
const KernelDesc merge_kernel{"attention_merge", {kMergeText.data(), kMergeText.size() - 1}};
// The planner uses no helper text, so it is passed unjoined, less its closing NUL. For a longest
// length of 300, tiles of 256 keys, seg_min 64 and 4 segments per tile, the first tile gets 4
// segments, the second 1 for its 44 keys, and later tiles a z of 0. A rolling cache counts the
// whole visible span for each tile, since any slot may hold any time. seg_min must be the value
// the split entries use, or visible keys could fall into segments that are never launched.
const KernelDesc plan_kernel{"attention_plan", {kPlan, sizeof kPlan - 1}};

// Larger blocks read each key row once for several queries, but leave fewer workgroups. The search
// therefore starts at the largest block and halves it until enough workgroups remain. For gqa 4,
// th 8, tl 1, tb 1 and a span of 512, four heads give 2 · 16 = 32 groups, two give 64 and one
// gives 128, so 1 × 1 is chosen.
RowBlock chooseRowBlock(size_t gqa, size_t th, size_t tl, size_t tb, size_t span_hint, size_t d_k) noexcept {
    // Estimates one segment per 32 keys, held between 1 and kAttnMaxSegs: a span of 20 counts as
    // 1, 100 as 3 and 4,096 as 64.
    size_t max_segs = span_hint / 32;
    max_segs = max_segs < 1 ? 1 : max_segs > kAttnMaxSegs ? kAttnMaxSegs : max_segs;
    // Every row of the block is staged at d_k floats in the shader's qs array. A d_k of 512 leaves
    // room for 2 rows; past 1,024 the quotient is 0, the loop below is skipped and 1 × 1 is
    // returned.
    size_t rows_cap = kAttnQStageFloats / (d_k > 1 ? d_k : 1);
    // The shader keeps its per-row windows and scores in arrays of four, so this limit cannot be
    // raised here alone.
    if (rows_cap > kAttnMaxRows) rows_cap = kAttnMaxRows;
    RowBlock fallback{1, 1};
    for (size_t rows = rows_cap; rows >= 1; rows /= 2) {
        size_t cap = rows < gqa ? rows : gqa;
        if (th < cap) cap = th;
        RowBlock rb;
        // The shader derives the key/value head from the block's first query head, so a block must
        // not straddle two of them. Dividing gqa alone is not enough: with gqa 4 and tiles of 6
        // heads, the second tile starts at head 6, and a block of 4 would mix heads 6 and 7 with 8
        // and 9.
        rb.rh = largestCommonDivisorUpTo(cap, gqa, th);
        // Rows not used by heads go to query positions; the division rounds down, so rh · rl never
        // exceeds rows.
        rb.rl = rows / rb.rh < tl ? rows / rb.rh : tl;
        // Only a tl of 0 gets here with rl at 0, which would divide by zero in the group count
        // below.
        if (rb.rl < 1) rb.rl = 1;
        // Saturating: the product only has to reach the target.
        uint64_t groups = ceilDivSize(th, rb.rh);
        // On overflow the builtin leaves a wrapped product in groups, which could look too small,
        // so it is replaced by the largest value.
        for (uint64_t f : {uint64_t(ceilDivSize(tl, rb.rl)), uint64_t(tb), uint64_t(max_segs)})
            groups = __builtin_mul_overflow(groups, f, &groups) ? UINT64_MAX : groups;
        if (groups >= kAttnMinBlocks) return rb;
        // Remembers a two-row block in case no size reaches the target; a later, smaller step may
        // overwrite it.
        if (rb.rh * rb.rl == 2) fallback = rb;
    }
    // Reached when even single rows leave too few workgroups. In the example above, a span of 256
    // gives only 64 groups at 1 × 1, so the block of two heads is returned.
    return fallback;
}

}  // namespace tazu::gpu_exec
