// WGSL shared by the attention modules: the key window of a query, and the
// online softmax of a block of up to four rows over 256 keys at a time
// (thread i scores key i for every row; values are spread over the threads
// by dimension and, for narrow rows, by key group).
#pragma once
#include <algorithm>
#include <array>
#include <cstddef>

namespace tazu::gpu_exec {

// The parts joined into one module text at compile time.
template <size_t... N>
constexpr auto joinWgsl(const char (&... parts)[N]) {
    std::array<char, (N + ...) - sizeof...(N) + 1> out{};
    size_t at = 0;
    ((std::copy_n(parts, N - 1, out.begin() + at), at += N - 1), ...);
    return out;
}

// Needs expA and act_tanh (wgsl_fast_math.h). A score of NEG marks a pair
// that takes no part; its probability is 0.
inline constexpr char kAttnBlocksWgsl[] = R"(
const NEG: f32 = -3.4028234e38;
const NONE: u32 = 0xffffffffu;
var<workgroup> sc: array<f32, 1024>;
var<private> m_r: array<f32, 4>;
var<private> l_r: array<f32, 4>;
var<private> resc_r: array<f32, 4>;
var<private> score: array<f32, 4>;
var<private> acc: array<f32, 16>;
var<private> dv_eff: u32;
var<private> kgc: u32;
var<private> kg: u32;
var<private> d0: u32;
var<private> nd: u32;

fn sat_add(a: u32, b: u32) -> u32 {
  let s = a + b;
  return select(s, NONE, s < a);
}

// Keys [x, y) that a query at q_pos may see among the first `end`.
fn window_keys(left: u32, right: u32, chunk: u32, q_pos: u32, end: u32) -> vec2<u32> {
  var anchor = q_pos;
  var span = 1u;
  if (chunk > 0u) {
    anchor = (q_pos / chunk) * chunk;
    span = chunk;
  }
  var hi = end;
  if (right < end) { hi = min(end, sat_add(sat_add(anchor, span), right)); }
  return vec2<u32>(anchor - min(anchor, left), hi);
}

fn key_groups(dv: u32) -> u32 {
  let de = max(min(dv, 256u), 1u);
  var g = 1u;
  loop {
    if (g * 2u > 256u / de) { break; }
    g = g * 2u;
  }
  return g;
}

fn begin_rows(lidx: u32, dv: u32) {
  dv_eff = max(min(dv, 256u), 1u);
  kgc = key_groups(dv);
  kg = lidx / dv_eff;
  d0 = lidx % dv_eff;
  nd = (dv + dv_eff - 1u) / dv_eff;
  for (var r = 0u; r < 4u; r++) {
    m_r[r] = NEG;
    l_r[r] = 0.0;
  }
  for (var i = 0u; i < 16u; i++) { acc[i] = 0.0; }
}

// Per-row tree reduction of sc[r * 256 ..], every row in one barrier chain.
fn reduce_rows(lidx: u32, rows: u32, take_max: bool) {
  for (var st = 128u; st > 0u; st = st >> 1u) {
    if (lidx < st) {
      for (var r = 0u; r < rows; r++) {
        let a = sc[r * 256u + lidx];
        let b = sc[r * 256u + lidx + st];
        sc[r * 256u + lidx] = select(a + b, max(a, b), take_max);
      }
    }
    workgroupBarrier();
  }
}

// This thread's scores to the block maximum: the running maxima rise, the
// accumulators are rescaled, and sc holds the probabilities afterwards.
fn block_probs(lidx: u32, rows: u32) {
  for (var r = 0u; r < rows; r++) { sc[r * 256u + lidx] = score[r]; }
  workgroupBarrier();
  reduce_rows(lidx, rows, true);
  for (var r = 0u; r < rows; r++) {
    let mn = max(m_r[r], sc[r * 256u]);
    resc_r[r] = expA(m_r[r] - mn);
    m_r[r] = mn;
    for (var i = 0u; i < 4u; i++) { acc[r * 4u + i] = acc[r * 4u + i] * resc_r[r]; }
  }
  workgroupBarrier();
  for (var r = 0u; r < rows; r++) {
    var pr = 0.0;
    if (score[r] > NEG) { pr = expA(score[r] - m_r[r]); }
    sc[r * 256u + lidx] = pr;
  }
}

// After the value phase (and a barrier): the block's probabilities summed
// into the running sums.
fn block_sum(lidx: u32, rows: u32) {
  reduce_rows(lidx, rows, false);
  for (var r = 0u; r < rows; r++) { l_r[r] = l_r[r] * resc_r[r] + sc[r * 256u]; }
  workgroupBarrier();
}

fn add_value(jj: u32, i: u32, rows: u32, x: f32) {
  for (var r = 0u; r < rows; r++) { acc[r * 4u + i] = acc[r * 4u + i] + sc[r * 256u + jj] * x; }
}

// Narrow rows: the key groups' accumulators summed onto key group 0.
fn combine_groups(lidx: u32, rows: u32, dv: u32) {
  let g = key_groups(dv);
  if (g > 1u) {
    let de = max(min(dv, 256u), 1u);
    for (var r = 0u; r < rows; r++) { sc[r * 256u + lidx] = select(0.0, acc[r * 4u], lidx / de < g); }
    workgroupBarrier();
    for (var half = g / 2u; half > 0u; half = half / 2u) {
      if (lidx / de < half) {
        for (var r = 0u; r < rows; r++) {
          sc[r * 256u + lidx] = sc[r * 256u + lidx] + sc[r * 256u + lidx + half * de];
        }
      }
      workgroupBarrier();
    }
    for (var r = 0u; r < rows; r++) { acc[r * 4u] = sc[r * 256u + lidx % de]; }
  }
}

fn steps_of(n: u32) -> u32 { return n / 256u + select(0u, 1u, n % 256u != 0u); }
)";

}  // namespace tazu::gpu_exec
