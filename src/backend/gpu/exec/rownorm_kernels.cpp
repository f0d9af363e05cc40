/*
 * Builds the WGSL modules for RMS norm, layer norm, RMS norm with a residual added, and softmax,
 * with f16 variants of all but the residual one. The sources are pasted together from macros at
 * compile time. Each workgroup handles one row: its invocations sweep the row, join their partial
 * results through rowSum or rowMax, and sweep again to write the output with the joined value.
 * Since these helpers join the work of the whole group, every invocation has to reach them in the
 * same order.
 */
#include "backend/gpu/exec/rownorm_kernels.h"

#include "backend/gpu/exec/wgsl_fast_math.h"
#include "backend/gpu/exec/wgsl_row_reduce.h"

namespace tazu::gpu_exec {

namespace {

// Loads are widened to f32 and each result is rounded to T once, at its store.
// Layer norm takes the variance as the mean of squared deviations from the
// row mean, in a sweep of its own: E[x²] − mean² in f32 loses the spread of
// rows whose mean is large against it.

// Rows past the first grid dimension continue in y; surplus groups leave.
#define TAZU_NORM_ROW                                                                                  \
    "  let row = wid.x + wid.y * p.groups_x;\n"                                                         \
    "  if (row >= p.rows) { return; }\n"                                                                \
    "  let xb = row * p.x_row;\n"                                                                       \
    "  let ob = row * p.o_row;\n"

// Leaves inv, the reciprocal root mean square of the row, in scope for the code that follows; xb
// must already be set. The row [3, 4] sums to 25, its mean square is 12.5 and inv is about 0.283,
// so the scaled values are about 0.85 and 1.13. With a positive eps a row of zeros yields zeros
// instead of dividing by zero.
#define TAZU_RMS_INV                                                                                   \
    "  var ss = 0.0;\n"                                                                                 \
    "  " TAZU_ROW_LOOP " { let v = f32(x[xb + c]); ss = ss + v * v; }\n"                                \
    "  let inv = 1.0 / sqrt(rowSum(l, ss) / f32(p.cols) + p.eps);\n"

// T is the storage type and SUF the ending of the entry names, so one text serves f32 and f16. gm
// and bt are indexed by column alone, one vector shared by all rows. Layer norm divides by n, not
// n − 1: the row [1, 3] has mean 2 and variance 1 and becomes about [−1, 1] before gain and bias.
// p0 and p1 fill the uniform to 32 bytes, and the host's struct must match this layout field for
// field.
#define TAZU_NORM_SRC(T, SUF)                                                                          \
    "@group(0) @binding(0) var<storage, read> x: array<" T ">;\n"                                       \
    "@group(0) @binding(1) var<storage, read> gm: array<" T ">;\n"                                      \
    "@group(0) @binding(2) var<storage, read> bt: array<" T ">;\n"                                      \
    "@group(0) @binding(3) var<storage, read_write> o: array<" T ">;\n"                                 \
    "struct P { rows: u32, cols: u32, x_row: u32, o_row: u32, eps: f32, groups_x: u32, p0: u32, p1: u32 };\n" \
    "@group(0) @binding(4) var<uniform> p: P;\n" TAZU_ROW_REDUCE                                        \
    TAZU_ROW_ENTRY("rmsnorm_row" SUF) TAZU_NORM_ROW TAZU_RMS_INV                                        \
    "  " TAZU_ROW_LOOP " {\n"                                                                           \
    "    o[ob + c] = " T "(f32(x[xb + c]) * inv * f32(gm[c]) + f32(bt[c]));\n"                          \
    "  }\n"                                                                                             \
    "}\n" TAZU_ROW_ENTRY("layernorm_row" SUF) TAZU_NORM_ROW                                             \
    "  let n = f32(p.cols);\n"                                                                          \
    "  var s = 0.0;\n"                                                                                  \
    "  " TAZU_ROW_LOOP " { s = s + f32(x[xb + c]); }\n"                                                 \
    "  let mean = rowSum(l, s) / n;\n"                                                                  \
    "  var ss = 0.0;\n"                                                                                 \
    "  " TAZU_ROW_LOOP " { let d = f32(x[xb + c]) - mean; ss = ss + d * d; }\n"                         \
    "  let inv = 1.0 / sqrt(rowSum(l, ss) / n + p.eps);\n"                                              \
    "  " TAZU_ROW_LOOP " {\n"                                                                           \
    "    o[ob + c] = " T "((f32(x[xb + c]) - mean) * inv * f32(gm[c]) + f32(bt[c]));\n"                 \
    "  }\n"                                                                                             \
    "}\n"

constexpr char kNorm[] = TAZU_NORM_SRC("f32", "");
// WGSL wants enable directives ahead of all declarations, so this one goes before the shared text.
// The device must offer the shader-f16 feature.
constexpr char kNormF16[] = "enable f16;\n" TAZU_NORM_SRC("f16", "_f16");

// The norm term is the one "rmsnorm_row" computes, bit for bit.
constexpr char kAddNorm[] =
    "@group(0) @binding(0) var<storage, read> x: array<f32>;\n"
    "@group(0) @binding(1) var<storage, read> gm: array<f32>;\n"
    "@group(0) @binding(2) var<storage, read> bt: array<f32>;\n"
    "@group(0) @binding(3) var<storage, read> res: array<f32>;\n"
    "@group(0) @binding(4) var<storage, read_write> o: array<f32>;\n"
    "struct P { rows: u32, cols: u32, x_row: u32, o_row: u32, a_row: u32, eps: f32 };\n"
    "@group(0) @binding(5) var<uniform> p: P;\n" TAZU_ROW_REDUCE TAZU_ROW_ENTRY("add_rmsnorm_row")
    "  let row = wid.x;\n"
    "  let xb = row * p.x_row;\n"
    "  let ob = row * p.o_row;\n"
    "  let ab = row * p.a_row;\n" TAZU_RMS_INV
    "  " TAZU_ROW_LOOP " {\n"
    "    o[ob + c] = res[ab + c] + (x[xb + c] * inv * gm[c] + bt[c]);\n"
    "  }\n"
    "}\n";

// Bindings and helpers common to both softmax modules; the activation functions are included for
// expA.
#define TAZU_SOFTMAX_HEAD(T)                                                                           \
    "@group(0) @binding(0) var<storage, read> x: array<" T ">;\n"                                       \
    "@group(0) @binding(1) var<storage, read_write> o: array<" T ">;\n"                                 \
    "struct P { rows: u32, cols: u32, x_row: u32, o_row: u32 };\n"                                      \
    "@group(0) @binding(2) var<uniform> p: P;\n" TAZU_ROW_REDUCE TAZU_ACT_FNS

// First sweep: finds the row maximum mx, which the later sweeps subtract so that no exponent is
// above zero. For [1000, 1001] the plain exponentials would overflow f32, while the differences −1
// and 0 give about 0.27 and 0.73. The row is wid.x alone, without the surplus-group test of the
// norms, so the dispatch must run exactly one group per row along x.
#define TAZU_SOFTMAX_MAX                                                                               \
    "  let xb = wid.x * p.x_row;\n"                                                                     \
    "  let ob = wid.x * p.o_row;\n"                                                                     \
    "  var m = " TAZU_ROW_MAX_START ";\n"                                                               \
    "  " TAZU_ROW_LOOP " { m = max(m, f32(x[xb + c])); }\n"                                             \
    "  let mx = rowMax(l, m);\n"

// f32 stores the exponentials and scales them in place; f16 recomputes them
// so each probability is rounded once, on its finished value.
constexpr char kSoftmax[] = TAZU_SOFTMAX_HEAD("f32") TAZU_ROW_ENTRY("softmax_row") TAZU_SOFTMAX_MAX
    "  var s = 0.0;\n"
    "  " TAZU_ROW_LOOP " {\n"
    "    let e = expA(clamp(x[xb + c] - mx, -20.0, 0.0));\n"
    "    o[ob + c] = e;\n"
    "    s = s + e;\n"
    "  }\n"
    "  let inv = 1.0 / rowSum(l, s);\n"
    "  " TAZU_ROW_LOOP " { o[ob + c] = o[ob + c] * inv; }\n"
    "}\n";

// Both sweeps evaluate the same expression, so the terms written match the terms summed. The clamp
// at −20 bounds each exponential below by about 2e-9; that is under the smallest f16 value, so
// after rounding such entries are stored as zero, whereas the f32 module keeps them as tiny
// positive numbers.
constexpr char kSoftmaxF16[] = "enable f16;\n" TAZU_SOFTMAX_HEAD("f16") TAZU_ROW_ENTRY("softmax_row_f16")
    TAZU_SOFTMAX_MAX
    "  var s = 0.0;\n"
    "  " TAZU_ROW_LOOP " { s = s + expA(clamp(f32(x[xb + c]) - mx, -20.0, 0.0)); }\n"
    "  let inv = 1.0 / rowSum(l, s);\n"
    "  " TAZU_ROW_LOOP " { o[ob + c] = f16(expA(clamp(f32(x[xb + c]) - mx, -20.0, 0.0)) * inv); }\n"
    "}\n";

}  // namespace

// The two norm modules each carry two entry points, RMS and layer norm, and the caller picks one
// by name when it gets the pipeline.
const KernelDesc norm_kernel{"norm", wgslText(kNorm)};
const KernelDesc norm_f16_kernel{"norm_f16", wgslText(kNormF16)};
// Unlike the other norms, this one binds the residual at 3, the output at 4 and the uniform at 5,
// and takes its row from wid.x only.
const KernelDesc add_norm_kernel{"add_norm", wgslText(kAddNorm)};
const KernelDesc softmax_kernel{"softmax", wgslText(kSoftmax)};
// The f16 entry name carries the _f16 ending, so the kernel and the entry name have to be switched
// together.
const KernelDesc softmax_f16_kernel{"softmax_f16", wgslText(kSoftmaxF16)};

}  // namespace tazu::gpu_exec
