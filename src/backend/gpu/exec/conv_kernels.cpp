/*
 * Holds the WGSL text of the convolution kernels as string literals pasted together by macros, and
 * chooses which depthwise module a device can run. Every module starts with the same bindings and
 * uniform struct, so one set of buffers and one ConvParams serves whichever pipeline is picked.
 * execConv calls pickDwForm once per convolution and fetches the pipelines. recordRows then
 * decides for each output tile between the depthwise module and the general one, which takes the
 * tiles whose channels do not start and end on a multiple of four.
 */
#include "backend/gpu/exec/conv_kernels.h"

namespace tazu::gpu_exec {

namespace {

// Output (oh, ow, co) of a grouped, strided, dilated convolution; a tap
// outside the input is mirrored (reflect) or skipped (zero padding).
#define TAZU_CONV_AT(NAME, INNER)                                                                       \
    "fn " NAME "(xr: u32, oh: u32, ow: u32, co: u32) -> f32 {\n"                                        \
    "  let c0 = (co / p.c_out_g) * p.c_in_g;\n"                                                         \
    "  var acc = 0.0;\n"                                                                                \
    "  if (p.has_bias != 0u) { acc = bias[co]; }\n"                                                     \
    "  let h0 = i32(oh * p.stride_h) - i32(p.pad_top);\n"                                               \
    "  let w0 = i32(ow * p.stride_w) - i32(p.pad_left);\n"                                              \
    "  for (var ki = 0u; ki < p.kh; ki = ki + 1u) {\n"                                                  \
    "    var hi = h0 + i32(ki * p.dil_h);\n"                                                            \
    "    if (hi < 0 || hi >= i32(p.h_in)) {\n"                                                          \
    "      if (p.reflect == 0u) { continue; }\n"                                                        \
    "      hi = mirror(hi, i32(p.h_in));\n"                                                             \
    "    }\n"                                                                                           \
    "    for (var kj = 0u; kj < p.kw; kj = kj + 1u) {\n"                                                \
    "      var wi = w0 + i32(kj * p.dil_w);\n"                                                          \
    "      if (wi < 0 || wi >= i32(p.w_in)) {\n"                                                        \
    "        if (p.reflect == 0u) { continue; }\n"                                                      \
    "        wi = mirror(wi, i32(p.w_in));\n"                                                           \
    "      }\n"                                                                                         \
    "      let xb = xr + (u32(hi) * p.w_in + u32(wi)) * p.c_in + c0;\n"                                 \
    "      let wb = ((ki * p.kw + kj) * p.c_in_g) * p.c_out + co;\n" INNER                              \
    "    }\n"                                                                                           \
    "  }\n"                                                                                             \
    "  return acc;\n"                                                                                   \
    "}\n"

// Workgroup row y is the tile's batch row: its input block and its part of
// the output tile.
#define TAZU_CONV_ENTRY(NAME, AT)                                                                       \
    "@compute @workgroup_size(64)\n"                                                                    \
    "fn " NAME "(@builtin(global_invocation_id) g: vec3<u32>, @builtin(num_workgroups) n: vec3<u32>) {\n" \
    "  let xr = p.x_base + g.y * p.x_bstride;\n"                                                        \
    "  let orow = p.o_base + g.y * p.total;\n"                                                          \
    "  for (var idx = g.x; idx < p.total; idx = idx + n.x * 64u) {\n"                                   \
    "    let cc = idx % p.c_cnt;\n"                                                                     \
    "    let rest = idx / p.c_cnt;\n"                                                                   \
    "    o[orow + idx] = " AT "(xr, p.base_h + rest / p.ow_cnt, p.base_w + rest % p.ow_cnt, p.base_c + cc);\n" \
    "  }\n"                                                                                             \
    "}\n"

// The struct P is read straight from the bytes of ConvParams, so both must list the same 26 u32
// fields in the same order. The static_assert in the header checks the 104 bytes only, and two
// swapped fields would still pass it. The last line ends in a backslash, which joins the next line
// to the macro, so that line must stay empty.
#define TAZU_CONV_HEAD \
    "@group(0) @binding(0) var<storage, read> x: array<f32>;\n" \
    "@group(0) @binding(1) var<storage, read> w: array<f32>;\n" \
    "@group(0) @binding(2) var<storage, read> bias: array<f32>;\n" \
    "@group(0) @binding(3) var<storage, read_write> o: array<f32>;\n" \
    "struct P { x_base: u32, h_in: u32, w_in: u32, c_in: u32, kh: u32, kw: u32, c_in_g: u32, c_out_g: u32,\n" \
    "  c_out: u32, stride_h: u32, stride_w: u32, dil_h: u32, dil_w: u32, pad_top: u32, pad_left: u32,\n" \
    "  base_h: u32, base_w: u32, base_c: u32, oh_cnt: u32, ow_cnt: u32, c_cnt: u32, total: u32,\n" \
    "  reflect: u32, has_bias: u32, x_bstride: u32, o_base: u32 };\n" \
    "@group(0) @binding(4) var<uniform> p: P;\n" \

// Weights lie as [kh][kw][c_in_g][c_out], hence the step of c_out between input channels. With
// c_out_g 4 and c_in_g 2, output channel 5 is in group 1 and reads input channels 2 and 3. In
// mirror, length 5 turns -2 into 2 and 6 into 2; it loops because one reflection may land outside
// the other end, while length 1 would bounce between 1 and -1 forever. convAt4 reads four channels
// per step, so c_in_g must be a multiple of 4. The entries turn idx into a position: with c_cnt 8
// and ow_cnt 10, idx 173 is row 2, column 1, channel 5.
constexpr char kConv[] = TAZU_CONV_HEAD
    // Needs len >= 2, which the executor checks for reflect padding.
    "fn mirror(v0: i32, len: i32) -> i32 {\n"
    "  var v = v0;\n"
    "  loop {\n"
    "    if (v < 0) { v = -v; } else if (v >= len) { v = 2 * len - 2 - v; } else { break; }\n"
    "  }\n"
    "  return v;\n"
    "}\n" TAZU_CONV_AT("convAt",
                       "      for (var ci = 0u; ci < p.c_in_g; ci = ci + 1u) {\n"
                       "        acc = acc + x[xb + ci] * w[wb + ci * p.c_out];\n"
                       "      }\n")
        TAZU_CONV_AT("convAt4",
                     "      for (var ci = 0u; ci < p.c_in_g; ci = ci + 4u) {\n"
                     "        let xv = vec4<f32>(x[xb + ci], x[xb + ci + 1u], x[xb + ci + 2u], x[xb + ci + 3u]);\n"
                     "        let wv = vec4<f32>(w[wb + ci * p.c_out], w[wb + (ci + 1u) * p.c_out],\n"
                     "                           w[wb + (ci + 2u) * p.c_out], w[wb + (ci + 3u) * p.c_out]);\n"
                     "        acc = acc + dot(xv, wv);\n"
                     "      }\n") TAZU_CONV_ENTRY("conv_f32", "convAt") TAZU_CONV_ENTRY("conv_f32_vec4c", "convAt4");

// Depthwise 1-D with zero padding: a workgroup owns 256 channels (64 groups
// of four) and OUTS output positions, loads the input rows of their window
// (at most HALO / 64) once into workgroup memory and keeps each tap's
// weights in registers; workgroup row z is the tile's batch row.
#define TAZU_CONV_DW(OUTS, HALO)                                                                         \
    TAZU_CONV_HEAD                                                                                       \
    "var<workgroup> halo: array<vec4<f32>, " HALO ">;\n"                                                 \
    "@compute @workgroup_size(64)\n"                                                                     \
    "fn conv_dw_f32(@builtin(local_invocation_index) lid: u32, @builtin(workgroup_id) wid: vec3<u32>) {\n" \
    "  let gc4 = wid.x * 64u + lid;\n"                                                                   \
    "  let lblk = wid.y * " OUTS ";\n"                                                                   \
    "  let xr = p.x_base + wid.z * p.x_bstride;\n"                                                      \
    "  let co = p.base_c + 4u * gc4;\n"                                                                  \
    "  let span = (" OUTS " - 1u) * p.stride_h + (p.kh - 1u) * p.dil_h + 1u;\n"                           \
    "  let gfirst = i32((p.base_h + lblk) * p.stride_h) - i32(p.pad_top);\n"                             \
    "  for (var s = lid; s < span * 64u; s = s + 64u) {\n"                                               \
    "    let ch = p.base_c + wid.x * 256u + 4u * (s % 64u);\n"                                           \
    "    let hi = gfirst + i32(s / 64u);\n"                                                              \
    "    var v = vec4<f32>(0.0);\n"                                                                      \
    "    if (hi >= 0 && hi < i32(p.h_in) && ch + 3u < p.c_in) {\n"                                       \
    "      let b = xr + u32(hi) * p.c_in + ch;\n"                                                        \
    "      v = vec4<f32>(x[b], x[b + 1u], x[b + 2u], x[b + 3u]);\n"                                      \
    "    }\n"                                                                                            \
    "    halo[s] = v;\n"                                                                                 \
    "  }\n"                                                                                              \
    "  workgroupBarrier();\n"                                                                            \
    "  if (4u * gc4 >= p.c_cnt) { return; }\n"                                                           \
    "  var b0 = vec4<f32>(0.0);\n"                                                                       \
    "  if (p.has_bias != 0u) { b0 = vec4<f32>(bias[co], bias[co + 1u], bias[co + 2u], bias[co + 3u]); }\n" \
    "  var acc: array<vec4<f32>, " OUTS ">;\n"                                                           \
    "  for (var j = 0u; j < " OUTS "; j = j + 1u) { acc[j] = b0; }\n"                                    \
    "  for (var ki = 0u; ki < p.kh; ki = ki + 1u) {\n"                                                   \
    "    let wb = ki * p.c_out + co;\n"                                                                  \
    "    let wv = vec4<f32>(w[wb], w[wb + 1u], w[wb + 2u], w[wb + 3u]);\n"                               \
    "    for (var j = 0u; j < " OUTS "; j = j + 1u) {\n"                                                 \
    "      acc[j] = acc[j] + halo[(j * p.stride_h + ki * p.dil_h) * 64u + lid] * wv;\n"                  \
    "    }\n"                                                                                            \
    "  }\n"                                                                                              \
    "  for (var j = 0u; j < " OUTS "; j = j + 1u) {\n"                                                   \
    "    if (lblk + j < p.oh_cnt) {\n"                                                                   \
    "      let ob = p.o_base + wid.z * p.total + (lblk + j) * p.c_cnt + 4u * gc4;\n"                     \
    "      o[ob] = acc[j].x;\n"                                                                          \
    "      o[ob + 1u] = acc[j].y;\n"                                                                     \
    "      o[ob + 2u] = acc[j].z;\n"                                                                     \
    "      o[ob + 3u] = acc[j].w;\n"                                                                     \
    "    }\n"                                                                                            \
    "  }\n"                                                                                              \
    "}\n"

// Each thread fills and reads its own column of halo, at row * 64 + lid; with stride 1 and
// dilation 2, output 3 and tap 2 meet at row 7. Input rows outside the tensor are stored as zero
// vectors, so the tap loop needs no padding test. Threads beyond c_cnt return only after the
// barrier, because WGSL requires all threads of a workgroup to reach it. The second argument is
// rows * 64, here 32 * 64 = 2048 vectors or 32768 bytes, and both arguments must agree with the
// kDwForms entry.
constexpr char kConvDw16x32[] = TAZU_CONV_DW("16u", "2048");
// The eight extra rows admit wider windows at 16 outputs, for 40960 bytes: stride 2 with 7 taps
// ends at row 30 + 6 = 36, past the 32 rows of the form above.
constexpr char kConvDw16x40[] = TAZU_CONV_DW("16u", "2560");
// The smallest form, 16384 bytes. With stride 1 and 9 taps the last row is 7 + 8 = 15, which just
// fits.
constexpr char kConvDw8x16[] = TAZU_CONV_DW("8u", "1024");
// Takes as much memory as the 16x32 form but halves the outputs, which leaves room for larger
// strides: stride 4 with 4 taps ends at row 28 + 3 = 31, where 16 outputs would need row 63.
constexpr char kConvDw8x32[] = TAZU_CONV_DW("8u", "2048");

// sizeof counts the terminating zero of the literal, so one is subtracted to keep it out of the
// shader text. The four modules share the entry name conv_dw_f32, which lets execConv request it
// whatever form was chosen.
const KernelDesc kDw16x32{"conv_dw_16x32", {kConvDw16x32, sizeof kConvDw16x32 - 1}};
const KernelDesc kDw16x40{"conv_dw_16x40", {kConvDw16x40, sizeof kConvDw16x40 - 1}};
const KernelDesc kDw8x16{"conv_dw_8x16", {kConvDw8x16, sizeof kConvDw8x16 - 1}};
const KernelDesc kDw8x32{"conv_dw_8x32", {kConvDw8x32, sizeof kConvDw8x32 - 1}};

// Most outputs per workgroup first, then the least workgroup memory.
constexpr DwForm kDwForms[] = {{&kDw16x32, 16, 32}, {&kDw16x40, 16, 40}, {&kDw8x16, 8, 16}, {&kDw8x32, 8, 32}};

}  // namespace

// Returns the first table entry that passes both limits, so the order of kDwForms is the
// preference. With 32768 bytes, stride 2, 5 taps and dilation 1, 16x32 fails on rows (30 + 4 =
// 34), 16x40 on memory, 8x16 on rows (14 + 4 = 18), and 8x32 is taken. The pointer refers to a
// static table, so the caller does not free it.
const DwForm* pickDwForm(uint32_t max_shared_bytes, size_t stride, size_t kh, size_t dil) noexcept {
    // A kernel length of 0 would wrap in kh - 1, and a stride of 0 would make the window look no
    // longer than its taps.
    if (stride == 0 || kh == 0) return nullptr;
    for (const DwForm& f : kDwForms) {
        // The last input row under `outs` outputs, counted from the first;
        // a geometry that overflows fits no form.
        uint64_t lead = 0, taps = 0, last = 0;
        // Sizes that each fit 32 bits can still overflow this sum. Giving up on all forms at once
        // loses nothing: a stride that overflows with 16 outputs is still far beyond 32 rows with
        // 8.
        if (__builtin_mul_overflow(uint64_t(f.outs - 1), stride, &lead) ||
            __builtin_mul_overflow(uint64_t(kh - 1), dil, &taps) || __builtin_add_overflow(lead, taps, &last))
            return nullptr;
        // last counts from 0, so the shader's span is last + 1 and row 31 is the highest that 32
        // rows can hold. A larger span would index past the end of halo.
        if (f.sharedBytes() <= max_shared_bytes && last < f.rows) return &f;
    }
    // Null is an ordinary result: execConv then builds only the plain pipeline, and recordRows
    // uses it for every tile.
    return nullptr;
}
// One module carries both conv_f32 and conv_f32_vec4c, told apart by entry name when the pipeline
// is requested. The extern declaration in the header gives this const object external linkage;
// without it the name would be local to this source.
const KernelDesc conv_kernel{"conv", {kConv, sizeof kConv - 1}};

}  // namespace tazu::gpu_exec
