// Kernels of rows split over tiles: partial statistics per tile, a finish
// pass combining the parts, and an apply pass per tile. Statistics are f32
// words of the shared scratch, also for f16 data, so no partial result is
// rounded to f16 between passes. Only invocation 0 writes a statistic.
//
// The norms' partial pair of a tile is (Σx, Σ(x − tile mean)²); the finish
// pass combines the parts around the row mean (a tile of n columns adds
// (Σx − n·mean)² / n to the deviations), so rows whose mean is large
// against their spread keep it. With the mean taken as 0 the same sum is
// Σx², the RMS norm's. The finish pass reads the tile extent from `cols`.
#include "backend/gpu/exec/rownorm_kernels.h"
#include "backend/gpu/exec/wgsl_fast_math.h"
#include "backend/gpu/exec/wgsl_row_reduce.h"

namespace tazu::gpu_exec {

namespace {

// Twelve 4-byte words, 48 bytes, in the field order that the host's CrossParams must share. AT is
// the slot after the storage buffers of each text, so it differs: 2 for the partials, 1 for the
// finish, 5 and 3 for the applies. stat_base is the first word past all partial statistics, and
// the final pairs start there. With 3 parts and 4 rows the norms' partials fill words 0 to 23, so
// row 1's final pair is at 26 and 27; softmax keeps one word per partial, which puts that pair at
// 14 and 15.
#define TAZU_CROSS_PARAMS(AT)                                                                          \
    "struct P { rows: u32, cols: u32, x_row: u32, o_row: u32, parts: u32, part: u32, col_base: u32,\n"  \
    "  full_cols: u32, stat_base: u32, mode: u32, eps: f32, pad: u32 };\n"                              \
    "@group(0) @binding(" AT ") var<uniform> p: P;\n"

// The final pair of the workgroup's row: (mean, inverse deviation) for the
// norms, (maximum, exponential sum) for softmax.
#define TAZU_CROSS_FINAL "  let fin = p.stat_base + 2u * wid.x;\n"

// Each workgroup reduces one row of the bound tile. The moments need two walks, because deviations
// can be taken only once the tile's own mean is known: a tile row (1, 3) stores 4 and 2. The
// exponential pass reads the row's maximum from the final pair, so it must follow
// softmax_max_finish; it then reuses the slots of the partial maxima, which are no longer needed.
// Subtracting the maximum keeps every exponent at or below 0, so a row of values near 1000 does
// not overflow, and the clamp at -20 floors each term near 2e-9.
#define TAZU_PARTIAL_SRC(T, SUF)                                                                       \
    "@group(0) @binding(0) var<storage, read> x: array<" T ">;\n"                                       \
    "@group(0) @binding(1) var<storage, read_write> st: array<f32>;\n" TAZU_CROSS_PARAMS("2")           \
        TAZU_ROW_REDUCE TAZU_ACT_FNS TAZU_ROW_ENTRY("norm_moments_partial" SUF)                         \
    "  let xb = wid.x * p.x_row;\n"                                                                     \
    "  var s = 0.0;\n"                                                                                  \
    "  " TAZU_ROW_LOOP " { s = s + f32(x[xb + c]); }\n"                                                 \
    "  let ts = rowSum(l, s);\n"                                                                        \
    "  let mean = ts / f32(p.cols);\n"                                                                  \
    "  var ss = 0.0;\n"                                                                                 \
    "  " TAZU_ROW_LOOP " { let d = f32(x[xb + c]) - mean; ss = ss + d * d; }\n"                         \
    "  let m2 = rowSum(l, ss);\n"                                                                       \
    "  if (l == 0u) {\n"                                                                                \
    "    let at = 2u * (p.part * p.rows + wid.x);\n"                                                    \
    "    st[at] = ts;\n"                                                                                \
    "    st[at + 1u] = m2;\n"                                                                           \
    "  }\n"                                                                                             \
    "}\n" TAZU_ROW_ENTRY("softmax_max_partial" SUF)                                                     \
    "  let xb = wid.x * p.x_row;\n"                                                                     \
    "  var m = " TAZU_ROW_MAX_START ";\n"                                                               \
    "  " TAZU_ROW_LOOP " { m = max(m, f32(x[xb + c])); }\n"                                             \
    "  let mx = rowMax(l, m);\n"                                                                        \
    "  if (l == 0u) { st[p.part * p.rows + wid.x] = mx; }\n"                                            \
    "}\n" TAZU_ROW_ENTRY("softmax_exp_partial" SUF) TAZU_CROSS_FINAL                                    \
    "  let xb = wid.x * p.x_row;\n"                                                                     \
    "  let mx = st[fin];\n"                                                                             \
    "  var s = 0.0;\n"                                                                                  \
    "  " TAZU_ROW_LOOP " { s = s + expA(clamp(f32(x[xb + c]) - mx, -20.0, 0.0)); }\n"                   \
    "  let ts = rowSum(l, s);\n"                                                                        \
    "  if (l == 0u) { st[p.part * p.rows + wid.x] = ts; }\n"                                            \
    "}\n"

constexpr char kPartial[] = TAZU_PARTIAL_SRC("f32", "");
// WGSL wants the enable directive ahead of all declarations, hence the prefix here and not inside
// the macro. The suffix gives the entry points the names that the f16 branch of the callers asks
// for.
constexpr char kPartialF16[] = "enable f16;\n" TAZU_PARTIAL_SRC("f16", "_f16");

// Invocation l walks parts l, l + 256, ... of the row.
#define TAZU_PART_LOOP "for (var q = l; q < p.parts; q = q + 256u)"

// One text serves both data types, as it binds only the f32 scratch. norm_finish needs the row
// mean before it can shift any part's deviations, hence two walks over the parts. Take the row (1,
// 3, 5) in tiles of 2: the parts are (4, 2) and (5, 0), the mean is 3, and the last part has
// min(2, 3 - 2) = 1 column. The sum is 2 + 4/2 + 0 + 4/1 = 8, the same as over the whole row. In
// the other mode nothing is subtracted: 2 + 16/2 + 0 + 25/1 = 35, the sum of squares. The softmax
// sum leaves the maximum beside it for the apply pass.
constexpr char kFinish[] =
    "@group(0) @binding(0) var<storage, read_write> st: array<f32>;\n" TAZU_CROSS_PARAMS("1") TAZU_ROW_REDUCE
        TAZU_ROW_ENTRY("norm_finish") TAZU_CROSS_FINAL
    "  let n = f32(p.full_cols);\n"
    "  var s = 0.0;\n"
    "  " TAZU_PART_LOOP " { s = s + st[2u * (q * p.rows + wid.x)]; }\n"
    "  let mean = rowSum(l, s) / n;\n"
    "  let layer = p.mode == 1u;\n"
    "  var acc = 0.0;\n"
    "  " TAZU_PART_LOOP " {\n"
    "    let at = 2u * (q * p.rows + wid.x);\n"
    "    let np = f32(min(p.cols, p.full_cols - q * p.cols));\n"
    "    let d = st[at] - select(0.0, np * mean, layer);\n"
    "    acc = acc + st[at + 1u] + d * d / np;\n"
    "  }\n"
    "  let v = rowSum(l, acc) / n;\n"
    "  if (l == 0u) {\n"
    "    st[fin] = select(0.0, mean, layer);\n"
    "    st[fin + 1u] = inverseSqrt(v + p.eps);\n"
    "  }\n"
    "}\n" TAZU_ROW_ENTRY("softmax_max_finish") TAZU_CROSS_FINAL
    "  var m = " TAZU_ROW_MAX_START ";\n"
    "  " TAZU_PART_LOOP " { m = max(m, st[q * p.rows + wid.x]); }\n"
    "  let mx = rowMax(l, m);\n"
    "  if (l == 0u) { st[fin] = mx; }\n"
    "}\n" TAZU_ROW_ENTRY("softmax_sum_finish") TAZU_CROSS_FINAL
    "  var s = 0.0;\n"
    "  " TAZU_PART_LOOP " { s = s + st[q * p.rows + wid.x]; }\n"
    "  let ts = rowSum(l, s);\n"
    "  if (l == 0u) { st[fin + 1u] = ts; }\n"
    "}\n";

// Runs after norm_finish and needs no reduction, since each invocation writes just its own
// columns. k is the column within the bound gamma and beta: with tiles of 64 columns, column 5 of
// part 2 reads entry 133 of a gamma held in one tile, while a split gamma is bound per part and
// the caller sets col_base to 0, giving entry 5. The whole expression is computed in f32 and
// rounded to T once, at the store. Input and output rows have separate strides, so their padding
// may differ.
#define TAZU_NORM_APPLY_SRC(T, SUF)                                                                    \
    "@group(0) @binding(0) var<storage, read> x: array<" T ">;\n"                                       \
    "@group(0) @binding(1) var<storage, read> gm: array<" T ">;\n"                                      \
    "@group(0) @binding(2) var<storage, read> bt: array<" T ">;\n"                                      \
    "@group(0) @binding(3) var<storage, read> st: array<f32>;\n"                                        \
    "@group(0) @binding(4) var<storage, read_write> o: array<" T ">;\n" TAZU_CROSS_PARAMS("5")          \
        TAZU_ROW_ENTRY("norm_apply" SUF) TAZU_CROSS_FINAL                                               \
    "  let xb = wid.x * p.x_row;\n"                                                                     \
    "  let ob = wid.x * p.o_row;\n"                                                                     \
    "  let mean = st[fin];\n"                                                                           \
    "  let inv = st[fin + 1u];\n"                                                                       \
    "  " TAZU_ROW_LOOP " {\n"                                                                           \
    "    let k = p.col_base + c;\n"                                                                     \
    "    o[ob + c] = " T "((f32(x[xb + c]) - mean) * inv * f32(gm[k]) + f32(bt[k]));\n"                 \
    "  }\n"                                                                                             \
    "}\n"

constexpr char kNormApply[] = TAZU_NORM_APPLY_SRC("f32", "");
constexpr char kNormApplyF16[] = "enable f16;\n" TAZU_NORM_APPLY_SRC("f16", "_f16");

// The exponent must be formed exactly as in softmax_exp_partial, with the same maximum and clamp,
// or the outputs of a row would no longer sum to about 1. The largest element adds about 1 to the
// stored sum, so the division stays finite for finite input. A row (2, 2) split over two tiles has
// maximum 2 and sum 2, and each tile writes 0.5. An element over 20 below the maximum gets at most
// about 2e-9, which rounds to 0 in f16.
#define TAZU_SOFTMAX_APPLY_SRC(T, SUF)                                                                 \
    "@group(0) @binding(0) var<storage, read> x: array<" T ">;\n"                                       \
    "@group(0) @binding(1) var<storage, read> st: array<f32>;\n"                                        \
    "@group(0) @binding(2) var<storage, read_write> o: array<" T ">;\n" TAZU_CROSS_PARAMS("3")          \
        TAZU_ACT_FNS TAZU_ROW_ENTRY("softmax_apply" SUF) TAZU_CROSS_FINAL                               \
    "  let xb = wid.x * p.x_row;\n"                                                                     \
    "  let ob = wid.x * p.o_row;\n"                                                                     \
    "  let mx = st[fin];\n"                                                                             \
    "  let inv = 1.0 / st[fin + 1u];\n"                                                                 \
    "  " TAZU_ROW_LOOP " { o[ob + c] = " T "(expA(clamp(f32(x[xb + c]) - mx, -20.0, 0.0)) * inv); }\n" \
    "}\n"

constexpr char kSoftmaxApply[] = TAZU_SOFTMAX_APPLY_SRC("f32", "");
constexpr char kSoftmaxApplyF16[] = "enable f16;\n" TAZU_SOFTMAX_APPLY_SRC("f16", "_f16");

}  // namespace

// One module with three entry points; the caller names the one it wants, and norms and softmax
// share the text. The f16 module stays separate because a device without the f16 feature cannot
// compile it.
const KernelDesc rowwise_partial_kernel{"rowwise_partial", wgslText(kPartial)};
const KernelDesc rowwise_partial_f16_kernel{"rowwise_partial_f16", wgslText(kPartialF16)};
const KernelDesc rowwise_finish_kernel{"rowwise_finish", wgslText(kFinish)};
const KernelDesc norm_cross_apply_kernel{"norm_cross_apply", wgslText(kNormApply)};
const KernelDesc norm_cross_apply_f16_kernel{"norm_cross_apply_f16", wgslText(kNormApplyF16)};
const KernelDesc softmax_cross_apply_kernel{"softmax_cross_apply", wgslText(kSoftmaxApply)};
const KernelDesc softmax_cross_apply_f16_kernel{"softmax_cross_apply_f16", wgslText(kSoftmaxApplyF16)};

}  // namespace tazu::gpu_exec
