/*
 * Assembles, from string macros at compile time, the WGSL text for a real-input Fourier transform,
 * a framed and windowed one, and an LSTM cell step. Both transforms offer a direct sum that takes
 * any length and a radix-2 path in workgroup memory that needs a power of two up to 1024, and the
 * two paths write the same output layout. The shaders don't test the length, so the entry point
 * must be chosen to suit it before dispatch. Entries with 64 invocations step a flat index by the
 * dispatch's full x width, so a narrow dispatch still reaches every index once while y and z are
 * 1.
 */
#include "backend/gpu/exec/signal_kernels.h"

#include "backend/gpu/exec/wgsl_fast_math.h"

namespace tazu::gpu_exec {

namespace {

// Radix-2 Stockham over the n complex values at buf[0..n), ping-ponging with
// buf[1024..); returns the offset of the half holding the result.
#define TAZU_FFT_SHARED                                                                                 \
    "var<workgroup> buf: array<vec2<f32>, 2048>;\n"                                                     \
    "fn fftShared(lid: u32, n: u32) -> u32 {\n"                                                         \
    "  var src = 0u;\n"                                                                                 \
    "  var dst = 1024u;\n"                                                                              \
    "  let half = n / 2u;\n"                                                                            \
    "  for (var pp = 1u; pp < n; pp = pp * 2u) {\n"                                                     \
    "    for (var j = lid; j < half; j = j + 256u) {\n"                                                 \
    "      let k = j & (pp - 1u);\n"                                                                    \
    "      let u0 = buf[src + j];\n"                                                                    \
    "      let u1 = buf[src + j + half];\n"                                                             \
    "      let a = -3.141592653589793 * f32(k) / f32(pp);\n"                                            \
    "      let c = cos(a);\n"                                                                           \
    "      let s = sin(a);\n"                                                                           \
    "      let v = vec2<f32>(c * u1.x - s * u1.y, c * u1.y + s * u1.x);\n"                              \
    "      let jo = 2u * (j - k) + k;\n"                                                                \
    "      buf[dst + jo] = u0 + v;\n"                                                                   \
    "      buf[dst + jo + pp] = u0 - v;\n"                                                              \
    "    }\n"                                                                                           \
    "    workgroupBarrier();\n"                                                                         \
    "    let tmp = src;\n"                                                                              \
    "    src = dst;\n"                                                                                  \
    "    dst = tmp;\n"                                                                                  \
    "  }\n"                                                                                             \
    "  return src;\n"                                                                                   \
    "}\n"

// The direct DFT of bin k over N samples given by SAMPLE(t); the twiddle
// index m = k·t mod N is kept in integers so angles stay in [0, 2π).
#define TAZU_DFT_BIN(SAMPLE, N)                                                                         \
    "    var re = 0.0;\n"                                                                               \
    "    var im = 0.0;\n"                                                                               \
    "    var m = 0u;\n"                                                                                 \
    "    for (var t = 0u; t < " N "; t = t + 1u) {\n"                                                   \
    "      let a = -6.283185307179586 * f32(m) / f32(" N ");\n"                                         \
    "      let v = " SAMPLE ";\n"                                                                       \
    "      re = re + v * cos(a);\n"                                                                     \
    "      im = im + v * sin(a);\n"                                                                     \
    "      m = m + k;\n"                                                                                \
    "      if (m >= " N ") { m = m - " N "; }\n"                                                        \
    "    }\n"

// For the direct entry `total` must be rows * bins. With bins = 5, index 7 is row 1, bin 2, stored
// at o[12] and o[17]. Its twiddle index needs just one subtraction to wrap because k < n: for n =
// 8, k = 3 it runs 0, 3, 6, 1. In the radix-2 entry with n = 8 and pp = 2, j = 3 gives k = 1,
// reads slots 3 and 7, and writes 5 and 7 of the other half. The barrier after each pass lets all
// writes land before the halves swap; three passes leave the result at 1024, hence the returned
// offset.
constexpr char kFft[] =
    "@group(0) @binding(0) var<storage, read> x: array<f32>;\n"
    "@group(0) @binding(1) var<storage, read_write> o: array<f32>;\n"
    "struct P { rows: u32, n: u32, bins: u32, total: u32 };\n"
    "@group(0) @binding(2) var<uniform> p: P;\n" TAZU_FFT_SHARED
    "@compute @workgroup_size(64)\n"
    "fn rfft_dft(@builtin(global_invocation_id) g: vec3<u32>, @builtin(num_workgroups) w: vec3<u32>) {\n"
    "  for (var idx = g.x; idx < p.total; idx = idx + w.x * 64u) {\n"
    "    let row = idx / p.bins;\n"
    "    let k = idx % p.bins;\n" TAZU_DFT_BIN("x[row * p.n + t]", "p.n")
    "    o[row * 2u * p.bins + k] = re;\n"
    "    o[row * 2u * p.bins + p.bins + k] = im;\n"
    "  }\n"
    "}\n"
    "@compute @workgroup_size(256)\n"
    "fn rfft_coop(@builtin(local_invocation_index) lid: u32, @builtin(workgroup_id) wid: vec3<u32>) {\n"
    "  let row = wid.x;\n"
    "  for (var t = lid; t < p.n; t = t + 256u) { buf[t] = vec2<f32>(x[row * p.n + t], 0.0); }\n"
    "  workgroupBarrier();\n"
    "  let fin = fftShared(lid, p.n);\n"
    "  for (var k = lid; k < p.bins; k = k + 256u) {\n"
    "    let v = buf[fin + k];\n"
    "    o[row * 2u * p.bins + k] = v.x;\n"
    "    o[row * 2u * p.bins + p.bins + k] = v.y;\n"
    "  }\n"
    "}\n";

// Reflection treats the signal as even with period 2 * (len - 1), so the modulo copes with padding
// longer than the signal. For len = 5 the period is 8: i = -3 reads sample 3 and i = 6 reads 8 - 6
// = 2. A single sample would make the period 0, so that case skips the modulo. The direct entry's
// flat index runs over bins fastest, then frames, then batch, and `total` must be their product.
// With 5 bins and 3 frames, index 22 is bin 2, frame 1, batch 1; its base is 40, so it writes
// o[42] and o[47].
constexpr char kStft[] =
    "@group(0) @binding(0) var<storage, read> sig: array<f32>;\n"
    "@group(0) @binding(1) var<storage, read> win: array<f32>;\n"
    "@group(0) @binding(2) var<storage, read_write> o: array<f32>;\n"
    "struct P { batch: u32, samples: u32, frames: u32, n_fft: u32, hop: u32, bins: u32, center: u32,\n"
    "  total: u32 };\n"
    "@group(0) @binding(3) var<uniform> p: P;\n"
    // Centred frames reflect about the ends (one sample repeats for T = 1);
    // others read zeros past the end.
    "fn sample(b: u32, f: u32, t: u32) -> f32 {\n"
    "  let len = p.samples;\n"
    "  var v = 0.0;\n"
    "  if (p.center != 0u) {\n"
    "    let i = i32(f * p.hop + t) - i32(p.n_fft / 2u);\n"
    "    var r = 0u;\n"
    "    if (len > 1u) {\n"
    "      let period = 2u * (len - 1u);\n"
    "      r = u32(abs(i)) % period;\n"
    "      if (r >= len) { r = period - r; }\n"
    "    }\n"
    "    v = sig[b * len + r];\n"
    "  } else {\n"
    "    let i = f * p.hop + t;\n"
    "    if (i < len) { v = sig[b * len + i]; }\n"
    "  }\n"
    "  return v * win[t];\n"
    "}\n" TAZU_FFT_SHARED
    "@compute @workgroup_size(64)\n"
    "fn stft_dft(@builtin(global_invocation_id) g: vec3<u32>, @builtin(num_workgroups) w: vec3<u32>) {\n"
    "  for (var idx = g.x; idx < p.total; idx = idx + w.x * 64u) {\n"
    "    let k = idx % p.bins;\n"
    "    let f = (idx / p.bins) % p.frames;\n"
    "    let b = (idx / p.bins) / p.frames;\n" TAZU_DFT_BIN("sample(b, f, t)", "p.n_fft")
    "    let base = (b * p.frames + f) * 2u * p.bins;\n"
    "    o[base + k] = re;\n"
    "    o[base + p.bins + k] = im;\n"
    "  }\n"
    "}\n"
    "@compute @workgroup_size(256)\n"
    "fn stft_coop(@builtin(local_invocation_index) lid: u32, @builtin(workgroup_id) wid: vec3<u32>) {\n"
    "  let f = wid.x;\n"
    "  let b = wid.y;\n"
    "  for (var t = lid; t < p.n_fft; t = t + 256u) { buf[t] = vec2<f32>(sample(b, f, t), 0.0); }\n"
    "  workgroupBarrier();\n"
    "  let fin = fftShared(lid, p.n_fft);\n"
    "  let base = (b * p.frames + f) * 2u * p.bins;\n"
    "  for (var k = lid; k < p.bins; k = k + 256u) {\n"
    "    let v = buf[fin + k];\n"
    "    o[base + k] = v.x;\n"
    "    o[base + p.bins + k] = v.y;\n"
    "  }\n"
    "}\n";

// T is the storage type, L and R wrap each load and S and E each store, so the arithmetic stays in
// f32 whatever the buffers hold. Each invocation computes one hidden unit of one batch row, and
// `total` must be batch * hidden. Weights are laid out as one row per input with 4 * hidden
// columns, grouped by gate in the order input, forget, candidate, output. For hidden = 3, unit 1
// of the candidate gate is column 7, and input 2 reads w_ih[31]. A transposed matrix has the same
// element count and would give wrong results without an error.
#define TAZU_LSTM(PRE, T, NAME, L, R, S, E)                                                             \
    PRE "@group(0) @binding(0) var<storage, read> x: array<" T ">;\n"                                   \
    "@group(0) @binding(1) var<storage, read> h_prev: array<" T ">;\n"                                  \
    "@group(0) @binding(2) var<storage, read> c_prev: array<" T ">;\n"                                  \
    "@group(0) @binding(3) var<storage, read> w_ih: array<" T ">;\n"                                    \
    "@group(0) @binding(4) var<storage, read> w_hh: array<" T ">;\n"                                    \
    "@group(0) @binding(5) var<storage, read> b_ih: array<" T ">;\n"                                    \
    "@group(0) @binding(6) var<storage, read> b_hh: array<" T ">;\n"                                    \
    "@group(0) @binding(7) var<storage, read_write> o: array<" T ">;\n"                                 \
    "struct P { batch: u32, input_size: u32, hidden: u32, has_bias: u32, total: u32, p0: u32, p1: u32,\n" \
    "  p2: u32 };\n"                                                                                    \
    "@group(0) @binding(8) var<uniform> p: P;\n" TAZU_ACT_FNS                                           \
    "@compute @workgroup_size(64)\n"                                                                    \
    "fn " NAME "(@builtin(global_invocation_id) g: vec3<u32>, @builtin(num_workgroups) w: vec3<u32>) {\n" \
    "  let hn = p.hidden;\n"                                                                            \
    "  for (var idx = g.x; idx < p.total; idx = idx + w.x * 64u) {\n"                                   \
    "    let b = idx / hn;\n"                                                                           \
    "    let j = idx % hn;\n"                                                                           \
    "    var acc: array<f32, 4>;\n"                                                                     \
    "    for (var q = 0u; q < 4u; q = q + 1u) {\n"                                                      \
    "      let col = q * hn + j;\n"                                                                     \
    "      var a = 0.0;\n"                                                                              \
    "      if (p.has_bias != 0u) { a = " L "b_ih[col]" R " + " L "b_hh[col]" R "; }\n"                  \
    "      for (var t = 0u; t < p.input_size; t = t + 1u) {\n"                                          \
    "        a = a + " L "x[b * p.input_size + t]" R " * " L "w_ih[t * 4u * hn + col]" R ";\n"          \
    "      }\n"                                                                                         \
    "      for (var t = 0u; t < hn; t = t + 1u) {\n"                                                    \
    "        a = a + " L "h_prev[b * hn + t]" R " * " L "w_hh[t * 4u * hn + col]" R ";\n"               \
    "      }\n"                                                                                         \
    "      acc[q] = a;\n"                                                                               \
    "    }\n"                                                                                           \
    "    let ig = act_sigmoid(acc[0]);\n"                                                               \
    "    let fg = act_sigmoid(acc[1]);\n"                                                               \
    "    let gg = act_tanh(acc[2]);\n"                                                                  \
    "    let og = act_sigmoid(acc[3]);\n"                                                               \
    "    let c2 = fg * " L "c_prev[b * hn + j]" R " + ig * gg;\n"                                       \
    "    let h2 = og * act_tanh(c2);\n"                                                                 \
    "    o[b * 2u * hn + j] = " S "h2" E ";\n"                                                          \
    "    o[b * 2u * hn + hn + j] = " S "c2" E ";\n"                                                     \
    "  }\n"                                                                                             \
    "}\n"

// Empty wrappers leave the loads and stores bare, since the buffers are f32 like the arithmetic.
constexpr char kLstm[] = TAZU_LSTM("", "f32", "lstm_cell", "", "", "", "");
// The enable directive is passed as PRE because WGSL accepts directives only ahead of all
// declarations. Loads widen to f32 and only the two stores narrow, so h2 is computed from the
// full-precision c2, not from the rounded value that is written out as the next cell state.
constexpr char kLstmF16[] = TAZU_LSTM("enable f16;\n", "f16", "lstm_cell_f16", "f32(", ")", "f16(", ")");

}  // namespace

// The length leaves out the literal's terminating NUL, which is not part of the WGSL source.
// "rfft_coop" takes its row from the x workgroup id without a bounds check, so it must be
// dispatched with exactly one workgroup per row in x. Its buffer of 2048 complex values takes
// 16,384 bytes, the default WebGPU limit for workgroup storage, so longer transforms can't be had
// by simply enlarging it.
const KernelDesc fft_kernel{"fft", {kFft, sizeof kFft - 1}};
// "stft_coop" reads the frame from the x workgroup id and the batch from y, so its dispatch must
// be frames by batch, and each of the two counts has to fit the per-dimension limit by itself.
// "stft_dft" recovers both from the flat index and has no such restriction.
const KernelDesc stft_kernel{"stft", {kStft, sizeof kStft - 1}};
// The bias bindings are part of the shader's interface even when has_bias is 0, so some buffer
// must still be bound at 5 and 6; the flag only stops them from being read.
const KernelDesc lstm_kernel{"lstm", {kLstm, sizeof kLstm - 1}};
// Kept as a module of its own because a device without the f16 feature rejects any module that
// enables it, which would take the f32 entry down too.
const KernelDesc lstm_f16_kernel{"lstm_f16", {kLstmF16, sizeof kLstmF16 - 1}};

}  // namespace tazu::gpu_exec
