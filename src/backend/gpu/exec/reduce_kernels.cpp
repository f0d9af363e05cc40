/*
 * Holds the WGSL sources that reduce rows, parts or a whole flat buffer to sums and means, with
 * one workgroup of 256 invocations per output value. Each invocation first adds every 256th
 * element of its share, or 256-element runs spaced by the group count in strideSum; total then
 * folds the 256 subtotals in a tree, and invocation 0 stores the result. Float inputs are summed
 * in f32 whatever the storage types. Large reductions take two steps: the partial entries write
 * one f32 per workgroup, and a finishing entry sums those. The macros paste the shared helpers and
 * the chosen entries into one module per type pair.
 */
#include "backend/gpu/exec/reduce_kernels.h"

namespace tazu::gpu_exec {

namespace {

// Bindings, the uniform and the workgroup tree; widen/narrow take the input to
// f32 and narrow the result to the output type, rounding once.
#define TAZU_REDUCE_HEAD(ENABLE, XT, OT)                                                               \
    ENABLE "@group(0) @binding(0) var<storage, read> x: array<" XT ">;\n"                               \
    "@group(0) @binding(1) var<storage, read_write> o: array<" OT ">;\n"                                \
    "struct P { rows: u32, cols: u32, x_row: u32, o_base: u32 };\n"                                     \
    "@group(0) @binding(2) var<uniform> p: P;\n"                                                        \
    "var<workgroup> acc: array<f32, 256>;\n"                                                            \
    "fn widen(i: u32) -> f32 { return f32(x[i]); }\n"                                                     \
    "fn narrow(i: u32, v: f32) { o[i] = " OT "(v); }\n"                                                    \
    "fn total(l: u32, s: f32) -> f32 {\n"                                                               \
    "  acc[l] = s;\n"                                                                                   \
    "  workgroupBarrier();\n"                                                                           \
    "  for (var w = 128u; w > 0u; w = w / 2u) {\n"                                                      \
    "    if (l < w) { acc[l] = acc[l] + acc[l + w]; }\n"                                                \
    "    workgroupBarrier();\n"                                                                         \
    "  }\n"                                                                                             \
    "  return acc[0];\n"                                                                                \
    "}\n"                                                                                               \
    "fn rowSum(r: u32, l: u32) -> f32 {\n"                                                              \
    "  var s = 0.0;\n"                                                                                  \
    "  let base = r * p.x_row;\n"                                                                       \
    "  for (var c = l; c < p.cols; c = c + 256u) { s = s + widen(base + c); }\n"                          \
    "  return total(l, s);\n"                                                                           \
    "}\n"                                                                                               \
    "fn partsSum(r: u32, l: u32) -> f32 {\n"                                                            \
    "  var s = 0.0;\n"                                                                                  \
    "  for (var q = l; q < p.cols; q = q + 256u) { s = s + widen(q * p.x_row + r); }\n"                   \
    "  return total(l, s);\n"                                                                           \
    "}\n"                                                                                               \
    "fn strideSum(g: u32, groups: u32, l: u32) -> f32 {\n"                                              \
    "  var s = 0.0;\n"                                                                                  \
    "  for (var i = g * 256u + l; i < p.cols; i = i + groups * 256u) { s = s + widen(i); }\n"             \
    "  return total(l, s);\n"                                                                           \
    "}\n"

// SUM runs in all 256 invocations, outside the if, because total contains workgroup barriers and
// WGSL requires those in uniform control flow. After the last barrier acc[0] holds the full sum,
// and the single store avoids 256 competing writes. SUM and STORE are pasted as text and may use
// wid, lid, nwg and t.
#define TAZU_REDUCE_ENTRY(NAME, SUM, STORE)                                                            \
    "@compute @workgroup_size(256)\n"                                                                   \
    "fn " NAME "(@builtin(workgroup_id) wid: vec3<u32>, @builtin(local_invocation_id) lid: vec3<u32>,\n" \
    "    @builtin(num_workgroups) nwg: vec3<u32>) {\n"                                                  \
    "  let t = " SUM ";\n"                                                                              \
    "  if (lid.x == 0u) { " STORE "; }\n"                                                               \
    "}\n"

// Workgroup r sums row r, starting at r * x_row. In a row of 600 columns invocations 0 to 87 add
// three elements and the others two; a row without columns sums to 0. o_base shifts the output, so
// one buffer can collect the rows of several dispatches.
#define TAZU_SUM_ROW(NAME) TAZU_REDUCE_ENTRY(NAME, "rowSum(wid.x, lid.x)", "narrow(p.o_base + wid.x, t)")
#define TAZU_MEAN_ROW(NAME) \
    TAZU_REDUCE_ENTRY(NAME, "rowSum(wid.x, lid.x)", "narrow(p.o_base + wid.x, t / f32(p.cols))")
// Adds the same element of several parts laid out x_row apart: here cols is the number of parts
// and wid.x the element. The result goes to o[wid.x] with no base added.
#define TAZU_PARTS_SUM(NAME) TAZU_REDUCE_ENTRY(NAME, "partsSum(wid.x, lid.x)", "narrow(wid.x, t)")
// Since the parts entries store without a base, o_base is free to carry the divisor, which is the
// full element count and not the number of parts.
#define TAZU_PARTS_MEAN(NAME) TAZU_REDUCE_ENTRY(NAME, "partsSum(wid.x, lid.x)", "narrow(wid.x, t / f32(p.o_base))")
// Workgroups share one flat buffer of cols elements in interleaved runs of 256. With 3 groups and
// 2000 elements, group 1 takes 256 to 511, 1024 to 1279 and 1792 to 1999, so each element is
// counted once. The dispatch size is part of the arithmetic, through nwg.x.
#define TAZU_ALL_PARTIAL(NAME) \
    TAZU_REDUCE_ENTRY(NAME, "strideSum(wid.x, nwg.x, lid.x)", "narrow(p.o_base + wid.x, t)")
// Sums row 0 only, whose start is 0 whatever x_row holds, so x_row carries the divisor: the count
// of original elements, while cols counts the partials.
#define TAZU_MEAN_FINISH(NAME) TAZU_REDUCE_ENTRY(NAME, "rowSum(0u, lid.x)", "narrow(0u, t / f32(p.x_row))")

constexpr char kReduce[] = TAZU_REDUCE_HEAD("", "f32", "f32") TAZU_SUM_ROW("reduce_sum_row")
    TAZU_MEAN_ROW("reduce_mean_row") TAZU_PARTS_SUM("reduce_parts_sum") TAZU_PARTS_MEAN("reduce_parts_mean")
        TAZU_ALL_PARTIAL("reduce_all_partial") TAZU_MEAN_FINISH("reduce_mean_finish");

// The enable directive must come before any declaration in WGSL and needs a device with f16
// shaders, so the f16 variants are separate modules and the f32 one compiles without that feature.
constexpr char kReduceH2H[] = TAZU_REDUCE_HEAD("enable f16;\n", "f16", "f16") TAZU_SUM_ROW("reduce_sum_row_h2h")
    TAZU_MEAN_ROW("reduce_mean_row_h2h");

// Partial sums of f16 input stay in f32, so nothing is rounded to f16 between the two steps.
constexpr char kReduceH2F[] = TAZU_REDUCE_HEAD("enable f16;\n", "f16", "f32") TAZU_SUM_ROW("reduce_sum_row_h2f")
    TAZU_ALL_PARTIAL("reduce_all_partial_h2f");

// Takes f32 rows, parts or partials and rounds to f16 on the final store.
constexpr char kReduceF2H[] = TAZU_REDUCE_HEAD("enable f16;\n", "f32", "f16") TAZU_SUM_ROW("reduce_sum_row_f2h")
    TAZU_PARTS_SUM("reduce_parts_sum_f2h") TAZU_PARTS_MEAN("reduce_parts_mean_f2h")
        TAZU_MEAN_FINISH("reduce_mean_finish_f2h");

// i32 rows sum with wrapping two's-complement addition.
constexpr char kReduceI32[] =
    "@group(0) @binding(0) var<storage, read> x: array<i32>;\n"
    "@group(0) @binding(1) var<storage, read_write> o: array<i32>;\n"
    "struct P { rows: u32, cols: u32, x_row: u32, o_base: u32 };\n"
    "@group(0) @binding(2) var<uniform> p: P;\n"
    "var<workgroup> acc: array<i32, 256>;\n"
    "@compute @workgroup_size(256)\n"
    "fn reduce_sum_row(@builtin(workgroup_id) wid: vec3<u32>, @builtin(local_invocation_id) lid: vec3<u32>) {\n"
    "  let l = lid.x;\n"
    "  var s = 0i;\n"
    "  let base = wid.x * p.x_row;\n"
    "  for (var c = l; c < p.cols; c = c + 256u) { s = s + x[base + c]; }\n"
    "  acc[l] = s;\n"
    "  workgroupBarrier();\n"
    "  for (var w = 128u; w > 0u; w = w / 2u) {\n"
    "    if (l < w) { acc[l] = acc[l] + acc[l + w]; }\n"
    "    workgroupBarrier();\n"
    "  }\n"
    "  if (l == 0u) { o[wid.x] = acc[0]; }\n"
    "}\n";

// Drops the terminating NUL that sizeof counts. The argument must be an array, as sizeof a pointer
// would give the wrong length.
constexpr std::string_view src(const char* s, size_t n) { return {s, n - 1}; }

}  // namespace

const KernelDesc reduce_kernel{"reduce", src(kReduce, sizeof kReduce)};
const KernelDesc reduce_h2h_kernel{"reduce_h2h", src(kReduceH2H, sizeof kReduceH2H)};
const KernelDesc reduce_h2f_kernel{"reduce_h2f", src(kReduceH2F, sizeof kReduceH2F)};
const KernelDesc reduce_f2h_kernel{"reduce_f2h", src(kReduceF2H, sizeof kReduceF2H)};
// The sum stays in i32 because f32 is exact only up to 2^24. Its entry shares the name
// reduce_sum_row with the f32 module, so the descriptor tells them apart, and it stores at
// o[wid.x] without o_base.
const KernelDesc reduce_i32_kernel{"reduce_i32", src(kReduceI32, sizeof kReduceI32)};

}  // namespace tazu::gpu_exec
