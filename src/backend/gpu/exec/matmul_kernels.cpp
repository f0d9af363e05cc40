/*
 * Holds the WGSL text of three compute modules, pasted together at compile time from string
 * macros, and exposes each as a named descriptor whose entry points callers pick by name. The two
 * matrix-vector modules read A as vec4s and B as raw 32-bit words, take dot products per column
 * and write C through a shared store function. Except in the odd-N entry, 32 lanes split a
 * column's K range and their partial sums are folded in workgroup memory before lane 0 stores. The
 * third module only unpacks or transposes a weight tile into f32. The Params structs in the text
 * must keep the field order and size of the C++ structs that fill them.
 */
#include "backend/gpu/exec/matmul_kernels.h"

namespace tazu::gpu_exec {

namespace {

// The four bytes of a word, lowest first, as sign-extended floats.
#define TAZU_I8X4                                                                                      \
    "fn i8x4f(w: u32) -> vec4<f32> {\n"                                                                 \
    "  let s = bitcast<i32>(w);\n"                                                                      \
    "  return vec4<f32>(f32((s << 24u) >> 24u), f32((s << 16u) >> 24u), f32((s << 8u) >> 24u), f32(s >> 24u));\n" \
    "}\n"

// Params must stay in step with GemvParams: six 4-byte fields, 24 bytes. B is bound as u32 because
// a q8_0 block mixes a 16-bit float scale with signed bytes; f32 weights are bitcast on reading.
// store leaves the old C value unread when beta is 0, since 0 times a NaN or infinity left in the
// buffer would still give NaN. With beta set it reads and rewrites cmat[n], so a column must be
// stored exactly once per dispatch: alpha 2, total 3, beta 0.5 and old value 4 give 6 + 2 = 8.
#define TAZU_GEMV_HEAD                                                                                 \
    "struct Params { k: u32, n: u32, b_wpr: u32, pad: u32, alpha: f32, beta: f32 };\n"                  \
    "@group(0) @binding(0) var<storage, read> a: array<vec4<f32>>;\n"                                   \
    "@group(0) @binding(1) var<storage, read> b: array<u32>;\n"                                         \
    "@group(0) @binding(2) var<storage, read_write> cmat: array<f32>;\n"                                \
    "@group(0) @binding(3) var<uniform> p: Params;\n" TAZU_I8X4                                          \
    "fn store(n: u32, total: f32) {\n"                                                                  \
    "  let v = p.alpha * total;\n"                                                                      \
    "  if (p.beta == 0.0) { cmat[n] = v; } else { cmat[n] = v + p.beta * cmat[n]; }\n"                 \
    "}\n"

// A q8_0 block pair (68 bytes, 17 words) from word `base`: the first
// block's scale is the low half of word 0 and its bytes straddle word halves;
// the second's scale is the high half of word 8 and its bytes are words 9-16.
// Returns the two blocks' dot products with A's vec4s from `av0` and `av1` on.
#define TAZU_PAIR_DOT                                                                                  \
    "fn pairDot(base: u32, av0: u32, av1: u32) -> vec2<f32> {\n"                                                   \
    "  let d0 = unpack2x16float(b[base]).x;\n"                                                          \
    "  let d1 = unpack2x16float(b[base + 8u]).y;\n"                                                     \
    "  var s0 = 0.0;\n"                                                                                 \
    "  var s1 = 0.0;\n"                                                                                 \
    "  for (var j = 0u; j < 8u; j = j + 1u) {\n"                                                        \
    "    let w0 = (b[base + j] >> 16u) | (b[base + j + 1u] << 16u);\n"                                  \
    "    s0 = s0 + dot(i8x4f(w0), a[av0 + j]);\n"                                                        \
    "    s1 = s1 + dot(i8x4f(b[base + 9u + j]), a[av1 + j]);\n"                                     \
    "  }\n"                                                                                             \
    "  return vec2<f32>(d0 * s0, d1 * s1);\n"                                                           \
    "}\n"

// PAIRS column pairs per workgroup, 32 lanes each walking every 32nd block row.
#define TAZU_GEMV_PAIRS(NAME, PAIRS, SIZE)                                                             \
    "var<workgroup> sa_" NAME ": array<f32, " SIZE ">;\n"                                               \
    "var<workgroup> sb_" NAME ": array<f32, " SIZE ">;\n"                                               \
    "@compute @workgroup_size(" SIZE ")\n"                                                              \
    "fn " NAME "(@builtin(workgroup_id) wid: vec3<u32>, @builtin(local_invocation_index) lidx: u32) {\n" \
    "  let slot = lidx % " PAIRS "u;\n"                                                                 \
    "  let lane = lidx / " PAIRS "u;\n"                                                                 \
    "  let q = wid.x * " PAIRS "u + slot;\n"                                                            \
    "  let pairs = p.n / 2u;\n"                                                                         \
    "  let kb = p.k / 32u;\n"                                                                           \
    "  var acc_a = 0.0;\n"                                                                              \
    "  var acc_b = 0.0;\n"                                                                              \
    "  if (q < pairs) {\n"                                                                              \
    "    for (var bk = lane; bk < kb; bk = bk + 32u) {\n"                                               \
    "      let r = pairDot((bk * pairs + q) * 17u, bk * 8u, bk * 8u);\n"                                         \
    "      acc_a = acc_a + r.x;\n"                                                                      \
    "      acc_b = acc_b + r.y;\n"                                                                      \
    "    }\n"                                                                                           \
    "  }\n"                                                                                             \
    "  sa_" NAME "[lidx] = acc_a;\n"                                                                    \
    "  sb_" NAME "[lidx] = acc_b;\n"                                                                    \
    "  workgroupBarrier();\n"                                                                           \
    "  for (var s = 16u; s > 0u; s = s / 2u) {\n"                                                       \
    "    if (lane < s) {\n"                                                                             \
    "      sa_" NAME "[lidx] = sa_" NAME "[lidx] + sa_" NAME "[lidx + s * " PAIRS "u];\n"               \
    "      sb_" NAME "[lidx] = sb_" NAME "[lidx] + sb_" NAME "[lidx + s * " PAIRS "u];\n"               \
    "    }\n"                                                                                           \
    "    workgroupBarrier();\n"                                                                         \
    "  }\n"                                                                                             \
    "  if (lane == 0u && q < pairs) {\n"                                                                \
    "    store(2u * q, sa_" NAME "[lidx]);\n"                                                           \
    "    store(2u * q + 1u, sb_" NAME "[lidx]);\n"                                                      \
    "  }\n"                                                                                             \
    "}\n"

// Blocks lie row by row, N per block row, 34 bytes each. The pair entries address them as 17-word
// pairs, so N must be even: with N = 6, block row 1 and pair 2 start at word (1 * 3 + 2) * 17 =
// 85, byte 340, which is block 10. Both columns of a pair use the same eight A vec4s because their
// blocks cover the same 32 K values. The odd entry works from byte offsets instead: with N = 3,
// block row 1 and column 0 start at byte 102, so the scale is the high half of word 25 and the
// bytes are words 26 to 33.
constexpr char kGemv[] = TAZU_GEMV_HEAD TAZU_PAIR_DOT TAZU_GEMV_PAIRS("gemv_q8_kmajor", "32", "1024")
    TAZU_GEMV_PAIRS("gemv_q8_kmajor_narrow", "8", "256")
    // One invocation per column; a block starts on an even byte, so its
    // scale is one half of a word and its bytes are whole words (offset
    // 2 mod 4) or straddle word halves (offset 0 mod 4).
    "@compute @workgroup_size(256)\n"
    "fn gemv_q8_kmajor_odd(@builtin(workgroup_id) wid: vec3<u32>, @builtin(local_invocation_index) lid: u32) {\n"
    "  let n = wid.x * 256u + lid;\n"
    "  if (n >= p.n) { return; }\n"
    "  var acc = 0.0;\n"
    "  for (var bk = 0u; bk < p.k / 32u; bk = bk + 1u) {\n"
    "    let off = (bk * p.n + n) * 34u;\n"
    "    let w = off / 4u;\n"
    "    var s = 0.0;\n"
    "    var d = 0.0;\n"
    "    if ((off & 3u) != 0u) {\n"
    "      d = unpack2x16float(b[w]).y;\n"
    "      for (var j = 0u; j < 8u; j = j + 1u) { s = s + dot(i8x4f(b[w + 1u + j]), a[bk * 8u + j]); }\n"
    "    } else {\n"
    "      d = unpack2x16float(b[w]).x;\n"
    "      for (var j = 0u; j < 8u; j = j + 1u) {\n"
    "        s = s + dot(i8x4f((b[w + j] >> 16u) | (b[w + j + 1u] << 16u)), a[bk * 8u + j]);\n"
    "      }\n"
    "    }\n"
    "    acc = acc + d * s;\n"
    "  }\n"
    "  store(n, acc);\n"
    "}\n";

// 8 columns per workgroup, 32 lanes each; lane partials summed in a tree.
#define TAZU_NT_GEMV(NAME, BODY)                                                                       \
    "@compute @workgroup_size(256)\n"                                                                   \
    "fn " NAME "(@builtin(workgroup_id) wid: vec3<u32>, @builtin(local_invocation_index) l: u32) {\n"   \
    "  let n = 8u * wid.x + l / 32u;\n"                                                                 \
    "  let lane = l % 32u;\n"                                                                           \
    "  var acc = 0.0;\n"                                                                                \
    "  if (n < p.n) {\n" BODY "  }\n"                                                                   \
    "  part[l] = acc;\n"                                                                                \
    "  for (var s = 16u; s > 0u; s = s / 2u) {\n"                                                       \
    "    workgroupBarrier();\n"                                                                         \
    "    if (lane < s) { part[l] = part[l] + part[l + s]; }\n"                                          \
    "  }\n"                                                                                             \
    "  workgroupBarrier();\n"                                                                           \
    "  if (lane == 0u && n < p.n) { store(n, part[l]); }\n"                                             \
    "}\n"

// Here the two blocks of a pair follow each other along one row of B, so they take different A
// vec4s and both sums go to the same column. With K = 128 and b_wpr = 34, row 3 and pair 1 start
// at word 3 * 34 + 17 = 119 and meet A's vec4s 16 to 31. The integer divisions drop a tail, so K
// must be a multiple of 4 for f32 and of 64 for q8. In a folding round only lanes below s write
// and they read lanes s to 2s - 1; the barrier between rounds makes the previous sums visible.
constexpr char kNtGemv[] = TAZU_GEMV_HEAD TAZU_PAIR_DOT "var<workgroup> part: array<f32, 256>;\n" TAZU_NT_GEMV(
    "gemv_f32",
    "    for (var c = lane; c < p.k / 4u; c = c + 32u) {\n"
    "      let w = n * p.b_wpr + 4u * c;\n"
    "      let bv = vec4<f32>(bitcast<f32>(b[w]), bitcast<f32>(b[w + 1u]), bitcast<f32>(b[w + 2u]), "
    "bitcast<f32>(b[w + 3u]));\n"
    "      acc = acc + dot(bv, a[c]);\n"
    "    }\n") TAZU_NT_GEMV("gemv_q8",
                           "    for (var q = lane; q < p.k / 64u; q = q + 32u) {\n"
                           "      let r = pairDot(n * p.b_wpr + 17u * q, 16u * q, 16u * q + 8u);\n"
                           "      acc = acc + r.x + r.y;\n"
                           "    }\n");

// Values 4j + e of a q8_0 block pair from word `base`, scaled: v0 of the
// first block, v1 of the second (opens the loops over j and e).
#define TAZU_PAIR_VALUES                                                                               \
    "    let d0 = unpack2x16float(src[base]).x;\n"                                                        \
    "    let d1 = unpack2x16float(src[base + 8u]).y;\n"                                                   \
    "    for (var j = 0u; j < 8u; j = j + 1u) {\n"                                                        \
    "      let v0 = i8x4f((src[base + j] >> 16u) | (src[base + j + 1u] << 16u)) * d0;\n"                 \
    "      let v1 = i8x4f(src[base + 9u + j]) * d1;\n"                                                    \
    "      for (var e = 0u; e < 4u; e = e + 1u) {\n"

// BODY handles item i, and the stride equals the number of invocations in the dispatch, so a grid
// smaller than count / 64 still covers the items, each one once. With count = 200 and two
// workgroups there are 128 invocations: number 5 takes items 5 and 133, number 100 takes only item
// 100. The grid must be 1 in y and z, because only g.x selects items and further layers would
// repeat the work.
#define TAZU_DEQUANT_ENTRY(NAME, BODY)                                                                 \
    "@compute @workgroup_size(64)\n"                                                                    \
    "fn " NAME "(@builtin(global_invocation_id) g: vec3<u32>, @builtin(num_workgroups) nw: vec3<u32>) {\n" \
    "  for (var i = g.x; i < p.count; i = i + nw.x * 64u) {\n" BODY "  }\n"                              \
    "}\n"

// The unit of count differs by entry: a block pair for both q8 entries, a block for q4 and a
// single element for f32_nt_t. Items write disjoint elements, so no barrier is needed. A q4 block
// is 18 bytes and may start in mid-word: with N = 3, item 5 starts at byte 90, so its scale is the
// high half of word 22. The low nibble goes to the even K row and the high one to the next, both
// less 8: byte 0x9F gives 7d and 1d. TAZU_PAIR_VALUES leaves two loops open, which the text after
// it must close.
constexpr char kDequant[] =
    "struct Params { n: u32, k: u32, src_wpr: u32, dst_row: u32, count: u32, p0: u32, p1: u32, p2: u32 };\n"
    "@group(0) @binding(0) var<storage, read> src: array<u32>;\n"
    "@group(0) @binding(1) var<storage, read_write> dst: array<f32>;\n"
    "@group(0) @binding(2) var<uniform> p: Params;\n" TAZU_I8X4
    "fn byteAt(off: u32) -> u32 { return (src[off / 4u] >> ((off % 4u) * 8u)) & 255u; }\n"
    // A pair of K-major q8_0 blocks: columns n0 and n0 + 1 of one block row.
    TAZU_DEQUANT_ENTRY("q8_kmajor_to_f32",
                       "    let half = p.n / 2u;\n"
                       "    let bk = i / half;\n"
                       "    let n0 = 2u * (i % half);\n"
                       "    let k0 = 32u * bk;\n"
                       "    let base = ((bk * p.n + n0) / 2u) * 17u;\n"
                       TAZU_PAIR_VALUES
                       "        let at = (k0 + 4u * j + e) * p.dst_row + n0;\n"
                       "        dst[at] = v0[e];\n"
                       "        dst[at + 1u] = v1[e];\n"
                       "      }\n"
                       "    }\n")
    // One K-major q4_0 block (18 bytes: half scale, 16 bytes of nibble pairs).
    TAZU_DEQUANT_ENTRY("q4_kmajor_to_f32",
                       "    let bk = i / p.n;\n"
                       "    let n = i % p.n;\n"
                       "    let off = i * 18u;\n"
                       "    let d = unpack2x16float(src[off / 4u])[(off % 4u) / 2u];\n"
                       "    for (var j = 0u; j < 16u; j = j + 1u) {\n"
                       "      let v = byteAt(off + 2u + j);\n"
                       "      let at = (32u * bk + 2u * j) * p.dst_row + n;\n"
                       "      dst[at] = d * (f32(v & 15u) - 8.0);\n"
                       "      dst[at + p.dst_row] = d * (f32(v >> 4u) - 8.0);\n"
                       "    }\n")
    // A pair of q8_0 blocks of row n of an [N, K] tile, stored transposed.
    TAZU_DEQUANT_ENTRY("q8_nt_to_f32t",
                       "    let pairs = p.k / 64u;\n"
                       "    let n = i / pairs;\n"
                       "    let q = i % pairs;\n"
                       "    let base = n * p.src_wpr + 17u * q;\n"
                       "    let k0 = 64u * q;\n"
                       TAZU_PAIR_VALUES
                       "        dst[(k0 + 4u * j + e) * p.dst_row + n] = v0[e];\n"
                       "        dst[(k0 + 32u + 4u * j + e) * p.dst_row + n] = v1[e];\n"
                       "      }\n"
                       "    }\n")
    TAZU_DEQUANT_ENTRY("f32_nt_t",
                       "    let n = i / p.k;\n"
                       "    let c = i % p.k;\n"
                       "    dst[c * p.dst_row + n] = bitcast<f32>(src[n * p.src_wpr + c]);\n");

// Drops the terminating NUL that sizeof counts, so the view holds only shader text. The argument
// must be the array itself: sizeof on a pointer would give the pointer's size. The arrays have
// static storage, so the views stay valid for the whole program.
constexpr std::string_view src(const char* s, size_t n) { return {s, n - 1}; }

}  // namespace

// The header's extern declaration gives this const object external linkage, so the include must
// stay. Only wid.x picks columns, so the groups needed are ceil(N / 64) for the wide entry, ceil(N
// / 16) for the narrow one and ceil(N / 256) for the odd one: 64, 256 and 16 for N = 4096. All
// three walk K / 32 whole blocks.
const KernelDesc matmul_gemv_kernel{"matmul_gemv", src(kGemv, sizeof kGemv)};
// Needs ceil(N / 8) workgroups along x. With N = 20 that is 3, and the last one's columns 20 to 23
// fail the n < p.n test: they add zeros to the fold and store nothing, yet still reach the
// barriers, which all invocations of a workgroup must do.
const KernelDesc matmul_nt_gemv_kernel{"matmul_nt_gemv", src(kNtGemv, sizeof kNtGemv)};
// The destination must hold K rows of dst_row floats. The entries write it without reading it, so
// it needs no clearing beforehand; when dst_row is larger than N, the gap at the end of a row
// keeps its old contents.
const KernelDesc dequant_kernel{"dequant", src(kDequant, sizeof kDequant)};

}  // namespace tazu::gpu_exec
