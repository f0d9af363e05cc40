/*
 * Holds the WGSL shader for relative-position attention and the descriptor through which the host
 * builds its pipeline. A 256-invocation workgroup serves up to four query rows: it first adds the
 * content and position biases to the queries in workgroup memory, then walks the joint span of the
 * rows' windows in blocks of 256 keys, one key per invocation. For each block the scores are
 * computed, turned into weights and used to sum value columns, with barriers between the stages
 * because each reads what other invocations wrote. At the end the sums are combined, and
 * invocations with kg equal to 0 divide them by the row's weight total and store them.
 */
#include "backend/gpu/exec/attention_kernels.h"
#include "backend/gpu/exec/attention_wgsl.h"
#include "backend/gpu/exec/wgsl_fast_math.h"

namespace tazu::gpu_exec {

namespace {

// One (batch, head) pair per dispatch; workgroup x owns query rows
// [x·rl, x·rl + rl), the last t_q of the t_kv key positions. The content
// term reads (q + u)·k, the position term (q + v)·pos_emb at the row's
// relative distance, and a distance outside the table adds nothing. A row
// whose window is empty, or whose keys are all masked to −∞, is zeros.
constexpr char kRelPosBody[] = R"(
struct P {
  t_q: u32, t_kv: u32, d: u32, p_len: u32, pe_base: u32, u_base: u32, v_base: u32, has_mask: u32,
  win_left: u32, win_right: u32, win_chunk: u32, rzi: u32, rl: u32, scale: f32, cap: f32,
};
@group(0) @binding(0) var<storage, read> q: array<f32>;
@group(0) @binding(1) var<storage, read> k: array<f32>;
@group(0) @binding(2) var<storage, read> v: array<f32>;
@group(0) @binding(3) var<storage, read> pe: array<f32>;
@group(0) @binding(4) var<storage, read> bu: array<f32>;
@group(0) @binding(5) var<storage, read> bv: array<f32>;
@group(0) @binding(6) var<storage, read> mask: array<f32>;
@group(0) @binding(7) var<storage, read_write> o: array<f32>;
@group(0) @binding(8) var<uniform> p: P;
var<workgroup> qu: array<f32, 1024>;
var<workgroup> qv: array<f32, 1024>;
var<workgroup> used_k: array<u32, 256>;
var<private> lo_r: array<u32, 4>;
var<private> hi_r: array<u32, 4>;

// tanh to a few ulp; |x| ≥ 10 rounds to ±1 in f32.
fn tanh_exact(x: f32) -> f32 {
  let ax = abs(x);
  if (ax >= 10.0) { return sign(x); }
  let e = exp(2.0 * ax);
  return sign(x) * ((e - 1.0) / (e + 1.0));
}

@compute @workgroup_size(256)
fn relpos_mha_row(@builtin(workgroup_id) wid: vec3<u32>, @builtin(local_invocation_index) lidx: u32) {
  let rows = p.rl;
  let row0 = wid.x * rows;
  let shift = p.t_kv - p.t_q;
  var span_lo = NONE;
  var span_hi = 0u;
  for (var r = 0u; r < 4u; r++) {
    lo_r[r] = 1u;
    hi_r[r] = 0u;
    if (r >= rows || row0 + r >= p.t_q) { continue; }
    let w = window_keys(p.win_left, p.win_right, p.win_chunk, row0 + r + shift, p.t_kv);
    if (w.y > w.x) {
      lo_r[r] = w.x;
      hi_r[r] = w.y;
      span_lo = min(span_lo, w.x);
      span_hi = max(span_hi, w.y);
    }
  }
  for (var i = lidx; i < rows * p.d; i += 256u) {
    let r = i / p.d;
    let dd = i % p.d;
    var qi = 0.0;
    if (row0 + r < p.t_q) { qi = q[(row0 + r) * p.d + dd]; }
    qu[i] = qi + bu[p.u_base + dd];
    qv[i] = qi + bv[p.v_base + dd];
  }
  begin_rows(lidx, p.d);
  workgroupBarrier();
  var n_steps = 0u;
  if (span_hi > span_lo) { n_steps = steps_of(span_hi - span_lo); }
  for (var it = 0u; it < n_steps; it++) {
    let t0 = span_lo + it * 256u;
    let left = span_hi - t0;
    var used = false;
    for (var r = 0u; r < 4u; r++) { score[r] = NEG; }
    if (lidx < left) {
      let j = t0 + lidx;
      var ac = array<f32, 4>(0.0, 0.0, 0.0, 0.0);
      var bd = array<f32, 4>(0.0, 0.0, 0.0, 0.0);
      var band = array<u32, 4>(NONE, NONE, NONE, NONE);
      for (var r = 0u; r < rows; r++) {
        let a = p.rzi + j;
        let at = shift + row0 + r;
        if (a >= at && a - at < p.p_len) { band[r] = p.pe_base + (a - at) * p.d; }
      }
      for (var i = 0u; i < p.d; i++) {
        let kx = k[j * p.d + i];
        for (var r = 0u; r < rows; r++) {
          ac[r] = ac[r] + qu[r * p.d + i] * kx;
          if (band[r] != NONE) { bd[r] = bd[r] + qv[r * p.d + i] * pe[band[r] + i]; }
        }
      }
      for (var r = 0u; r < rows; r++) {
        if (j < lo_r[r] || j >= hi_r[r]) { continue; }
        var x = (ac[r] + bd[r]) * p.scale;
        if (p.cap > 0.0) { x = p.cap * tanh_exact(x / p.cap); }
        if (p.has_mask != 0u) { x = x + mask[(row0 + r) * p.t_kv + j]; }
        score[r] = x;
        used = used || x > NEG;
      }
    }
    block_probs(lidx, rows);
    used_k[lidx] = select(0u, 1u, used);
    workgroupBarrier();
    if (kg < kgc) {
      for (var jj = kg; jj < min(256u, left); jj += kgc) {
        if (used_k[jj] == 0u) { continue; }
        let vb = (t0 + jj) * p.d;
        for (var i = 0u; i < nd; i++) {
          let dd = d0 + i * dv_eff;
          if (dd >= p.d) { break; }
          add_value(jj, i, rows, v[vb + dd]);
        }
      }
    }
    workgroupBarrier();
    block_sum(lidx, rows);
  }
  combine_groups(lidx, rows, p.d);
  if (kg != 0u) { return; }
  for (var r = 0u; r < rows; r++) {
    let row = row0 + r;
    if (row >= p.t_q) { continue; }
    let inv = select(0.0, 1.0 / l_r[r], l_r[r] > 0.0);
    for (var i = 0u; i < nd; i++) {
      let dd = d0 + i * dv_eff;
      if (dd < p.d) { o[row * p.d + dd] = acc[r * 4u + i] * inv; }
    }
  }
}
)";

// The body declares neither NONE, NEG and score nor window_keys, block_probs and combine_groups,
// so the fragments joined before it must supply them; a changed name there shows up only when the
// pipeline is built. The body's own arrays limit the host to rl of at most 4 and rl·d of at most
// 1024. Distance example: with t_q 4, t_kv 10 and rzi 5, query row 1 sits at key position 7, so
// key 3 gives 8 − 7 = 1 and reads table row 1, while key 1 gives 6, below 7, and gets no position
// term.
constexpr auto kRelPos = joinWgsl(TAZU_ACT_FNS, kAttnBlocksWgsl, kRelPosBody);

}  // namespace

// The text length is size() - 1 so that the terminating zero stays out of the WGSL source. Callers
// ask for the entry point "relpos_mha_row" and must bind the eight storage buffers in the order q,
// k, v, pe, bu, bv, mask, o, with the uniform at binding 8.
const KernelDesc relpos_kernel{"relpos_mha", {kRelPos.data(), kRelPos.size() - 1}};

}  // namespace tazu::gpu_exec
