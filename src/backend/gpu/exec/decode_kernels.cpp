/*
 * Builds WGSL modules that copy rows, time slots and batches by index, unpack q8_0 rows to f32,
 * and rotate head elements by position. The index-driven bodies share one set of bindings and one
 * strided loop, into which each body is pasted as text. A dispatch sees one bound tile window and
 * skips items outside it, so a tensor over several tiles takes one dispatch per window. An index
 * out of range sets a shared fault word and its item is not written. The parameter fields change
 * meaning from body to body, so the host must fill them for the entry it runs.
 */
#include "backend/gpu/exec/decode_kernels.h"

namespace tazu::gpu_exec {

namespace {

// The twelve u32 fields make a 48-byte uniform block; q0 to q2 are read by none of the bodies.
// With T as u32 the copying bodies move raw 32-bit words, so f32 bits pass through unchanged.
// inRange tests the sign before casting, since a negative i32 turns into a large u32. The fault
// word is atomic because many invocations may set it at once, and it is only ever OR-ed here, so a
// fault from one dispatch survives later ones until the host resets it.
#define TAZU_DECODE_HEAD(T)                                                                             \
    "@group(0) @binding(0) var<storage, read> src: array<" T ">;\n"                                     \
    "@group(0) @binding(1) var<storage, read> idx: array<i32>;\n"                                       \
    "@group(0) @binding(2) var<storage, read_write> o: array<" T ">;\n"                                 \
    "struct P { rows: u32, d: u32, v: u32, wpr: u32, total: u32, p0: u32, p1: u32, p2: u32, p3: u32,\n" \
    "  q0: u32, q1: u32, q2: u32 };\n"                                                                  \
    "@group(0) @binding(4) var<uniform> p: P;\n"                                                        \
    "@group(0) @binding(3) var<storage, read_write> fault: atomic<u32>;\n"                              \
    "fn inRange(r: i32, n: u32) -> bool {\n"                                                            \
    "  if (r < 0 || u32(r) >= n) { atomicOr(&fault, 1u); return false; }\n"                             \
    "  return true;\n"                                                                                  \
    "}\n"

// Each invocation strides by the total invocation count, so a dispatch with few workgroups still
// covers every item exactly once. With 2 workgroups and a limit of 300, invocation 5 takes items
// 5, 133 and 261. The stride counts workgroups in x only, so y and z must be 1 or items would be
// repeated. In a body, continue drops one item while return ends all further items of that
// invocation; the row scatter may return because its single index is the same for every item.
#define TAZU_DECODE_ENTRY(NAME, LIMIT, BODY)                                                           \
    "@compute @workgroup_size(64)\n"                                                                    \
    "fn " NAME "(@builtin(global_invocation_id) g: vec3<u32>, @builtin(num_workgroups) w: vec3<u32>) {\n" \
    "  for (var i = g.x; i < " LIMIT "; i = i + w.x * 64u) {\n" BODY "  }\n"                            \
    "}\n"

// buf[idx[0], :] = src, within the bound tile's rows [p0, p1).
#define TAZU_SCATTER_ROW                                                                                \
    "    let r = idx[0];\n"                                                                             \
    "    if (!inRange(r, p.v)) { return; }\n"                                                           \
    "    let row = u32(r);\n"                                                                           \
    "    if (row < p.p0 || row >= p.p1) { return; }\n"                                                  \
    "    o[(row - p.p0) * p.d + i] = src[i];\n"

// Unit i of new_kv to slot end_index[b] + l: wrapped by the ring window p0,
// else refused past the capacity p3; stored when the slot is in the bound
// tile's time range [p2, p2 + d).
#define TAZU_SEQUENCE_APPEND                                                                            \
    "    let units = p.total;\n"                                                                        \
    "    let word = i % units;\n"                                                                       \
    "    let row = i / units;\n"                                                                        \
    "    let h = row % p.wpr;\n"                                                                        \
    "    let l = (row / p.wpr) % p.v;\n"                                                                \
    "    let b = row / (p.wpr * p.v);\n"                                                                \
    "    if (b >= p.rows) { continue; }\n"                                                              \
    "    let e = idx[b];\n"                                                                             \
    "    if (e < 0) { atomicOr(&fault, 1u); continue; }\n"                                              \
    "    var t = u32(e) + l;\n"                                                                         \
    "    if (p.p0 != 0u) { t = t % p.p0; } else if (t >= p.p3 || t < l) { atomicOr(&fault, 1u); continue; }\n" \
    "    if (t >= p.p2 && t - p.p2 < p.d) { o[((b * p.d + (t - p.p2)) * p.wpr + h) * units + word] = src[i]; }\n"

// out[b, g, :] = data[b, indices[b, g], :] for the bound data batches [p0, p1).
#define TAZU_GATHER_BATCHED                                                                             \
    "    let per_batch = p.total / p.rows;\n"                                                           \
    "    let b = i / per_batch;\n"                                                                      \
    "    let rem = i % per_batch;\n"                                                                    \
    "    let gb = p.p2 + b;\n"                                                                          \
    "    let gg = p.p3 + rem / p.d;\n"                                                                  \
    "    if (gb < p.p0 || gb >= p.p1) { continue; }\n"                                                  \
    "    let r = idx[gb * p.wpr + gg];\n"                                                               \
    "    if (!inRange(r, p.v)) { continue; }\n"                                                         \
    "    o[i] = src[((gb - p.p0) * p.v + u32(r)) * p.d + rem % p.d];\n"

// out row p2 + r = table[indices[p2 + r]] for the bound table rows [p0, p1).
#define TAZU_GATHER_ROWS                                                                                \
    "    let r = i / p.d;\n"                                                                            \
    "    let s = idx[p.p2 + r];\n"                                                                      \
    "    if (!inRange(s, p.v)) { continue; }\n"                                                         \
    "    let sr = u32(s);\n"                                                                            \
    "    if (sr < p.p0 || sr >= p.p1) { continue; }\n"                                                  \
    "    o[i] = src[(sr - p.p0) * p.d + i % p.d];\n"

// One work item is one q8_0 block (34 bytes: an f16 scale and 32 signed
// bytes) of output row r; p.wpr is the table's bytes per row. Rows of an odd
// block count put every other block at a half-word: its scale is the high
// half of a word and its bytes word aligned, else the bytes straddle halves.
#define TAZU_GATHER_Q8                                                                                  \
    "    let blocks = p.d / 32u;\n"                                                                     \
    "    let r = i / blocks;\n"                                                                         \
    "    let bi = i % blocks;\n"                                                                        \
    "    let s = idx[p.p2 + r];\n"                                                                      \
    "    if (!inRange(s, p.v)) { continue; }\n"                                                         \
    "    let sr = u32(s);\n"                                                                            \
    "    if (sr < p.p0 || sr >= p.p1) { continue; }\n"                                                  \
    "    let at = (sr - p.p0) * p.wpr + 34u * bi;\n"                                                    \
    "    let half = (at % 4u) != 0u;\n"                                                                 \
    "    let sw = unpack2x16float(src[at / 4u]);\n"                                                     \
    "    let scale = select(sw.x, sw.y, half);\n"                                                       \
    "    let dw = (at + 2u) / 4u;\n"                                                                    \
    "    let e0 = r * p.d + 32u * bi;\n"                                                                \
    "    for (var j = 0u; j < 8u; j = j + 1u) {\n"                                                      \
    "      var w = src[dw + j];\n"                                                                      \
    "      if (!half) { w = (w >> 16u) | (src[dw + j + 1u] << 16u); }\n"                                \
    "      let wi = bitcast<i32>(w);\n"                                                                 \
    "      for (var k = 0u; k < 4u; k = k + 1u) {\n"                                                    \
    "        o[e0 + 4u * j + k] = bitcast<u32>(scale * f32(extractBits(wi, 8u * k, 8u)));\n"            \
    "      }\n"                                                                                         \
    "    }\n"

// The append is bounded by p1, not total, because there total is the number of units in one
// element. It splits i into batch, step, h and word, from slowest to fastest. With total 2, wpr 3
// and v 2, item 17 is word 1, h 2, step 0, batch 1. If idx[1] is 5 and the ring window is 4, the
// slot is 5 % 4 = 1, and with p2 = 0 and d = 4 the unit lands at ((1·4 + 1)·3 + 2)·2 + 1 = 35.
// Without a window, t < l catches a sum that wrapped around.
#define TAZU_DECODE_SET(SFX)                                                                            \
    TAZU_DECODE_ENTRY("scatter_row_" SFX, "p.total", TAZU_SCATTER_ROW)                                   \
    TAZU_DECODE_ENTRY("sequence_append_" SFX, "p.p1", TAZU_SEQUENCE_APPEND)

// For the q8 entry total counts blocks, not elements, and the output words hold f32 bits. Take d =
// 96 and wpr = 102. Row 1, block 0 starts at byte 102, so its scale is the high half of word 25
// and its data starts at word 26. Block 1 starts at byte 136: the scale is the low half of word
// 34, and each data word joins the high half of one word to the low half of the next, ending in
// word 42. extractBits on an i32 extends the sign, so the byte 0xFF becomes -1.
constexpr char kGather[] = TAZU_DECODE_HEAD("u32") TAZU_DECODE_SET("u32")
    TAZU_DECODE_ENTRY("gather_batched_words", "p.total", TAZU_GATHER_BATCHED)
        TAZU_DECODE_ENTRY("gather_rows_words", "p.total", TAZU_GATHER_ROWS)
            TAZU_DECODE_ENTRY("gather_q8_rows_f32", "p.total", TAZU_GATHER_Q8);
// There is no q8 entry here, since that body reads packed u32 words. In the batched gather, rows
// is the number of batches in the output tile, v the rows per data batch, wpr the indices per
// batch, and p2 and p3 the tile's first batch and index column. With rows 2, total 24 and d 4,
// item 17 is batch 1, index 1, element 1; if that index is 7, v is 10 and p0 and p2 are 0, it
// reads src[(10 + 7)·4 + 1] = src[69].
constexpr char kGatherF16[] = "enable f16;\n" TAZU_DECODE_HEAD("f16") TAZU_DECODE_SET("f16")
    TAZU_DECODE_ENTRY("gather_batched_f16", "p.total", TAZU_GATHER_BATCHED)
        TAZU_DECODE_ENTRY("gather_rows_f16", "p.total", TAZU_GATHER_ROWS);

// Element h of a head: the first pairs_total rotate with their partner h +
// pairs_total as the first half, those as the second half; pairs past
// rope_pairs and the last element of an odd head are copied.
#define TAZU_ROPE(T, L, R, S, E)                                                                        \
    "@group(0) @binding(0) var<storage, read> x: array<" T ">;\n"                                       \
    "@group(0) @binding(1) var<storage, read> pos: array<i32>;\n"                                       \
    "@group(0) @binding(2) var<storage, read_write> o: array<" T ">;\n"                                 \
    "struct P { count: u32, th: u32, tn: u32, pairs_total: u32, rope_pairs: u32, freq_step: f32,\n"     \
    "  scale_factor: f32, pad: u32 };\n"                                                                \
    "@group(0) @binding(3) var<uniform> p: P;\n"                                                        \
    "@compute @workgroup_size(64)\n"                                                                    \
    "fn rope_" T "(@builtin(global_invocation_id) g: vec3<u32>, @builtin(num_workgroups) w: vec3<u32>) {\n" \
    "  for (var idx = g.x; idx < p.count; idx = idx + w.x * 64u) {\n"                                   \
    "    let h = idx % p.th;\n"                                                                         \
    "    let row = idx / p.th;\n"                                                                       \
    "    if (h >= 2u * p.pairs_total) { o[idx] = x[idx]; continue; }\n"                                 \
    "    let i = h % p.pairs_total;\n"                                                                  \
    "    if (i >= p.rope_pairs) { o[idx] = x[idx]; continue; }\n"                                       \
    "    let angle = f32(pos[row / p.tn]) * p.scale_factor * pow(p.freq_step, f32(i));\n"              \
    "    let xl = " L "x[row * p.th + i]" R ";\n"                                                       \
    "    let xr = " L "x[row * p.th + p.pairs_total + i]" R ";\n"                                       \
    "    let c = cos(angle);\n"                                                                         \
    "    let s = sin(angle);\n"                                                                         \
    "    if (h < p.pairs_total) { o[idx] = " S "xl * c - xr * s" E "; } else { o[idx] = " S "xl * s + xr * c" E "; }\n" \
    "  }\n"                                                                                             \
    "}\n"

// Each invocation writes one element and works out its pair's angle itself, reading only x, so the
// two halves need no order between them. With th 8, pairs_total 4, position 2, scale_factor 1 and
// freq_step 0.5, pair 1 turns by 2 · 0.5 = 1 radian: a pair (1, 0) becomes about 0.54 at element 1
// and 0.84 at element 5. Position 0 leaves values as they are. The copy test on h must come first,
// because with pairs_total 0 it keeps h % pairs_total from being reached.
constexpr char kRope[] = TAZU_ROPE("f32", "", "", "", "");
// The wrappers widen both inputs to f32 and round once at the store. The angle is f32 in either
// variant: f16 holds consecutive integers only up to 2048, so larger positions would run together.
constexpr char kRopeF16[] = "enable f16;\n" TAZU_ROPE("f16", "f32(", ")", "f16(", ")");

}  // namespace

// sizeof counts the terminating zero, which must not reach the WGSL parser, hence the minus one.
// It gives the text's length only while these constants are arrays; with a pointer it would be the
// pointer's size.
const KernelDesc rope_kernel{"rope", {kRope, sizeof kRope - 1}};
const KernelDesc rope_f16_kernel{"rope_f16", {kRopeF16, sizeof kRopeF16 - 1}};
const KernelDesc gather_kernel{"gather", {kGather, sizeof kGather - 1}};
// Kept apart from the u32 module so that a device without the f16 feature can still build that
// one.
const KernelDesc gather_f16_kernel{"gather_f16", {kGatherF16, sizeof kGatherF16 - 1}};

}  // namespace tazu::gpu_exec
