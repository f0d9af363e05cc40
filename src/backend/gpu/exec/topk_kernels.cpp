/*
 * Builds the shader modules for arg-max and top-k by joining string macros at compile time: an
 * input loader, output bindings, a parameter block, the shared ranking and then the entry points.
 * In an entry, the 256 invocations of a workgroup scan interleaved candidates, fold their winners
 * into slot 0, and invocation 0 stores the result. A row that is cut into segments or tiles takes
 * two passes: the first writes candidate pairs to scratch, and a finish pass binds that scratch as
 * its input and folds the pairs. The two passes must therefore agree on how pairs are laid out,
 * and the first must complete before the second reads.
 */
#include "backend/gpu/exec/topk_kernels.h"

namespace tazu::gpu_exec {

namespace {

// The input at binding 0, read as candidate value bits. f32 data (and
// scratch) is taken as raw bits, so nothing is canonicalised; f16 widens.
#define TAZU_SEL_X_F32                                                                                 \
    "@group(0) @binding(0) var<storage, read> x: array<u32>;\n"                                         \
    "fn load(i: u32) -> u32 { return x[i]; }\n"
// The enable directive must precede all declarations in a module, so this fragment has to come
// first wherever it is used. Each finite f16 value is exactly representable as f32, so widening in
// load neither merges nor reorders candidates, and the same bit ranking serves both types.
#define TAZU_SEL_X_F16                                                                                 \
    "enable f16;\n"                                                                                     \
    "@group(0) @binding(0) var<storage, read> x: array<f16>;\n"                                         \
    "fn load(i: u32) -> u32 { return bitcast<u32>(f32(x[i])); }\n"

// One u32 array serves two kinds of result: a bare column for each row in the arg-max row and
// finish entries, or two words per pair in the partial entries.
#define TAZU_SEL_OUT "@group(0) @binding(1) var<storage, read_write> o: array<u32>;\n"

// put hides the element type from the top-k rounds, which hand over f32 bits in either case. Here
// the bits are stored as they are, with no float conversion.
#define TAZU_SEL_VALUES_F32                                                                            \
    "@group(0) @binding(1) var<storage, read_write> values: array<u32>;\n"                              \
    "fn put(i: u32, b: u32) { values[i] = b; }\n"
// Narrows the f32 bits back to f16. A finite value that was widened from f16 returns to the same
// number, so this step rounds nothing for such input.
#define TAZU_SEL_VALUES_F16                                                                            \
    "@group(0) @binding(1) var<storage, read_write> values: array<f16>;\n"                              \
    "fn put(i: u32, b: u32) { values[i] = f16(bitcast<f32>(b)); }\n"
// Uses binding 2, which pushes the uniform block to binding 3 in the modules that write both
// values and indices.
#define TAZU_SEL_INDICES "@group(0) @binding(2) var<storage, read_write> indices: array<u32>;\n"

// B is a string literal, so that adjacent literals join: "2" yields @binding(2). The fields follow
// ArgmaxParams in order and size; a change to one must be made in the other, since a mismatch
// would not be caught when the program is built.
#define TAZU_ARGMAX_PARAMS(B)                                                                          \
    "struct P { rows: u32, cols: u32, x_row: u32, o_row: u32 };\n"                                      \
    "@group(0) @binding(" B ") var<uniform> p: P;\n"
// Mirrors ArgmaxCrossParams word for word, with p0 and p1 filling the block to 32 bytes. part and
// col_base differ between the tiles of one operation, while rows must stay the same because it
// sets the scratch layout.
#define TAZU_CROSS_PARAMS                                                                              \
    "struct P { rows: u32, cols: u32, x_row: u32, parts: u32, part: u32, col_base: u32, p0: u32, p1: u32 };\n" \
    "@group(0) @binding(2) var<uniform> p: P;\n"
// Mirrors TopKParams field by field. The binding is a macro argument because the split modules
// have one output buffer and put this block at 2, while the modules with separate values and
// indices put it at 3.
#define TAZU_TOPK_PARAMS(B)                                                                            \
    "struct P { rows: u32, cols: u32, k: u32, largest: u32, x_row: u32, o_row: u32, groups_x: u32,\n"   \
    "  seg: u32 };\n"                                                                                   \
    "@group(0) @binding(" B ") var<uniform> p: P;\n"

// The ranking on raw bits (no float compares, so NaN and infinities behave
// the same on every device), the workgroup pick, and the row scan.
#define TAZU_SEL_COMMON                                                                                \
    "const NONE: u32 = 0xffffffffu;\n"                                                                  \
    "fn rankClass(b: u32, largest: bool) -> u32 {\n"                                                    \
    "  if ((b & 0x7fffffffu) <= 0x7f800000u) { return 1u; }\n"                                          \
    "  return select(0u, 2u, largest);\n"                                                               \
    "}\n"                                                                                               \
    "fn orderKey(b: u32) -> u32 {\n"                                                                    \
    "  if ((b & 0x7fffffffu) == 0u) { return 0x80000000u; }\n"                                          \
    "  return select(b | 0x80000000u, ~b, (b & 0x80000000u) != 0u);\n"                                  \
    "}\n"                                                                                               \
    "fn beats(ab: u32, ac: u32, bb: u32, bc: u32, largest: bool) -> bool {\n"                           \
    "  if (ac == NONE) { return false; }\n"                                                             \
    "  if (bc == NONE) { return true; }\n"                                                              \
    "  let ca = rankClass(ab, largest);\n"                                                              \
    "  let cb = rankClass(bb, largest);\n"                                                              \
    "  if (ca != cb) { return ca > cb; }\n"                                                             \
    "  if (ca == 1u) {\n"                                                                               \
    "    let ka = orderKey(ab);\n"                                                                      \
    "    let kb = orderKey(bb);\n"                                                                      \
    "    if (ka != kb) { if (largest) { return ka > kb; } return ka < kb; }\n"                                 \
    "  }\n"                                                                                             \
    "  return ac < bc;\n"                                                                               \
    "}\n"                                                                                               \
    "var<workgroup> wb: array<u32, 256>;\n"                                                             \
    "var<workgroup> wc: array<u32, 256>;\n"                                                             \
    "fn pick(l: u32, v: vec2<u32>, largest: bool) -> vec2<u32> {\n"                                     \
    "  wb[l] = v.x;\n"                                                                                  \
    "  wc[l] = v.y;\n"                                                                                  \
    "  workgroupBarrier();\n"                                                                           \
    "  for (var w = 128u; w > 0u; w = w / 2u) {\n"                                                      \
    "    if (l < w && beats(wb[l + w], wc[l + w], wb[l], wc[l], largest)) {\n"                          \
    "      wb[l] = wb[l + w];\n"                                                                        \
    "      wc[l] = wc[l + w];\n"                                                                        \
    "    }\n"                                                                                           \
    "    workgroupBarrier();\n"                                                                         \
    "  }\n"                                                                                             \
    "  let r = vec2<u32>(wb[0], wc[0]);\n"                                                              \
    "  workgroupBarrier();\n"                                                                           \
    "  return r;\n"                                                                                     \
    "}\n"                                                                                               \
    "fn scan(base: u32, begin: u32, end: u32, col0: u32, l: u32, largest: bool, after: bool,\n"         \
    "    prev: vec2<u32>) -> vec2<u32> {\n"                                                             \
    "  var best = vec2<u32>(0u, NONE);\n"                                                               \
    "  for (var c = begin + l; c < end; c = c + 256u) {\n"                                              \
    "    let cand = vec2<u32>(load(base + c), col0 + c);\n"                                             \
    "    if (after && !beats(prev.x, prev.y, cand.x, cand.y, largest)) { continue; }\n"                 \
    "    if (beats(cand.x, cand.y, best.x, best.y, largest)) { best = cand; }\n"                        \
    "  }\n"                                                                                             \
    "  return best;\n"                                                                                  \
    "}\n"

// The same scan over scratch pairs at first, first + stride, ...
#define TAZU_SEL_PAIRS                                                                                 \
    "fn scanPairs(first: u32, count: u32, stride: u32, l: u32, largest: bool, after: bool,\n"           \
    "    prev: vec2<u32>) -> vec2<u32> {\n"                                                             \
    "  var best = vec2<u32>(0u, NONE);\n"                                                               \
    "  for (var e = l; e < count; e = e + 256u) {\n"                                                    \
    "    let at = 2u * (first + e * stride);\n"                                                         \
    "    let cand = vec2<u32>(x[at], x[at + 1u]);\n"                                                    \
    "    if (after && !beats(prev.x, prev.y, cand.x, cand.y, largest)) { continue; }\n"                 \
    "    if (beats(cand.x, cand.y, best.x, best.y, largest)) { best = cand; }\n"                        \
    "  }\n"                                                                                             \
    "  return best;\n"                                                                                  \
    "}\n"

// Opens an entry point but leaves its brace open for the macro that follows. The size 256 is tied
// to the length of wb and wc, the scan step of 256 and pick's first distance of 128, so these must
// change together. In each pick step only slots below w are written, and the slots compared with
// them lie from w to 2w - 1, so no slot is written while another invocation reads it. The pair
// none has column NONE, which loses to any real candidate.
#define TAZU_SEL_ENTRY(NAME)                                                                           \
    "@compute @workgroup_size(256)\n"                                                                   \
    "fn " NAME "(@builtin(workgroup_id) wid: vec3<u32>, @builtin(local_invocation_id) lid: vec3<u32>,\n" \
    "    @builtin(num_workgroups) nwg: vec3<u32>) {\n"                                                  \
    "  let none = vec2<u32>(0u, NONE);\n"

// Handles row wid.x in one pass. With 600 columns, invocation 5 scans columns 5, 261 and 517,
// while invocation 100 scans 100 and 356 and stops because 612 is past the end. An invocation with
// no columns still joins pick, as its barriers need the whole workgroup, and offers a NONE pair
// that cannot win. Eight halving steps, from 128 to 1, then bring the winner to slot 0. A row with
// zero columns would store 0xffffffff.
#define TAZU_ARGMAX_ROW(NAME)                                                                          \
    TAZU_SEL_ENTRY(NAME)                                                                                \
    "  let best = pick(lid.x, scan(wid.x * p.x_row, 0u, p.cols, 0u, lid.x, true, false, none), true);\n" \
    "  if (lid.x == 0u) { o[wid.x] = best.y; }\n"                                                       \
    "}\n"

// Segment wid.x (o_row columns wide) of row wid.y.
#define TAZU_ARGMAX_PARTIAL(NAME)                                                                      \
    TAZU_SEL_ENTRY(NAME)                                                                                \
    "  let begin = wid.x * p.o_row;\n"                                                                  \
    "  let end = min(begin + p.o_row, p.cols);\n"                                                       \
    "  let best = pick(lid.x, scan(wid.y * p.x_row, begin, end, 0u, lid.x, true, false, none), true);\n" \
    "  if (lid.x == 0u) {\n"                                                                            \
    "    let at = 2u * (wid.y * nwg.x + wid.x);\n"                                                      \
    "    o[at] = best.x;\n"                                                                             \
    "    o[at + 1u] = best.y;\n"                                                                        \
    "  }\n"                                                                                             \
    "}\n"

// Here cols is the number of segments per row, not a column count. The partial pass stores pair
// wid.y * nwg.x + wid.x, so its x dispatch size must equal this cols. With 3 segments, segment 1
// of row 2 lands in pair 7, words 14 and 15, and this entry reads pairs 6, 7 and 8 for row 2. The
// pairs carry columns of the whole row, so ties between segments still go to the lower one.
#define TAZU_ARGMAX_FINISH                                                                             \
    TAZU_SEL_ENTRY("argmax_finish")                                                                     \
    "  let best = pick(lid.x, scanPairs(wid.x * p.cols, p.cols, 1u, lid.x, true, false, none), true);\n" \
    "  if (lid.x == 0u) { o[wid.x] = best.y; }\n"                                                       \
    "}\n"

// The first entry runs once for each tile along the row and adds col_base, so column 5 of a tile
// with base 1000 is recorded as 1005. Pairs are grouped by tile, at part * rows + row, and the
// finish entry therefore starts at the row and steps by rows. With 4 rows and 3 parts, row 1 is
// folded from pairs 1, 5 and 9. A part whose pairs were not written before the finish would feed
// it stale words.
#define TAZU_ARGMAX_TILE                                                                               \
    TAZU_SEL_ENTRY("argmax_tile_partial")                                                               \
    "  let best = pick(lid.x, scan(wid.x * p.x_row, 0u, p.cols, p.col_base, lid.x, true, false, none),\n" \
    "                  true);\n"                                                                        \
    "  if (lid.x == 0u) {\n"                                                                            \
    "    let at = 2u * (p.part * p.rows + wid.x);\n"                                                    \
    "    o[at] = best.x;\n"                                                                             \
    "    o[at + 1u] = best.y;\n"                                                                        \
    "  }\n"                                                                                             \
    "}\n" TAZU_SEL_ENTRY("argmax_tile_finish")                                                          \
    "  let best = pick(lid.x, scanPairs(wid.x, p.parts, p.rows, lid.x, true, false, none), true);\n"    \
    "  if (lid.x == 0u) { o[wid.x] = best.y; }\n"                                                       \
    "}\n"

// k rounds over the row (row = wid.x + wid.y * groups_x); a workgroup past
// the last row runs the rounds on row 0, so its barriers stay uniform, and
// stores nothing. SCAN is the round's candidate scan.
#define TAZU_TOPK_ROUNDS(NAME, SCAN)                                                                   \
    TAZU_SEL_ENTRY(NAME)                                                                                \
    "  let live = wid.x + wid.y * p.groups_x < p.rows;\n"                                               \
    "  let row = select(0u, wid.x + wid.y * p.groups_x, live);\n"                                       \
    "  let largest = p.largest != 0u;\n"                                                                \
    "  var prev = none;\n"                                                                              \
    "  for (var r = 0u; r < p.k; r = r + 1u) {\n"                                                       \
    "    let best = pick(lid.x, " SCAN ", largest);\n"                                                  \
    "    if (live && lid.x == 0u) {\n"                                                                  \
    "      put(row * p.o_row + r, best.x);\n"                                                           \
    "      indices[row * p.o_row + r] = best.y;\n"                                                      \
    "    }\n"                                                                                           \
    "    prev = best;\n"                                                                                \
    "  }\n"                                                                                             \
    "}\n"

// Round 0 accepts any candidate; r > 0u then limits each round to candidates the previous pick
// beats. Columns break ties, so equal values are each picked once: for 3, 7, 7 with largest set,
// the rounds give column 1, column 2, then column 0. The scan text relies on row, largest, r and
// prev being declared by the rounds macro. If k exceeds the column count, the surplus rounds store
// value 0 and index 0xffffffff.
#define TAZU_TOPK_ROW(NAME) \
    TAZU_TOPK_ROUNDS(NAME, "scan(row * p.x_row, 0u, p.cols, 0u, lid.x, largest, r > 0u, prev)")
// cols counts the pairs of one row, segments times k, and must match what the partial pass wrote.
// With 3 segments and k = 4 it is 12, so row 2 starts at pair 24, and round 3 of segment 1 lies at
// (2 * 3 + 1) * 4 + 3 = 31. Keeping k pairs per segment is enough, since a member of the row's
// best k is also among the best k of its own segment. Filler pairs with column NONE lose to real
// ones.
#define TAZU_TOPK_FINISH(NAME) \
    TAZU_TOPK_ROUNDS(NAME, "scanPairs(row * p.cols, p.cols, 1u, lid.x, largest, r > 0u, prev)")

// The k best of segment wid.x (seg columns) of row wid.y, as pairs; a round
// that finds nothing (a segment shorter than k) stores (0, NONE).
#define TAZU_TOPK_PARTIAL(NAME)                                                                        \
    TAZU_SEL_ENTRY(NAME)                                                                                \
    "  let begin = wid.x * p.seg;\n"                                                                    \
    "  let end = min(begin + p.seg, p.cols);\n"                                                         \
    "  let largest = p.largest != 0u;\n"                                                                \
    "  var prev = none;\n"                                                                              \
    "  for (var r = 0u; r < p.k; r = r + 1u) {\n"                                                       \
    "    let best = pick(lid.x, scan(wid.y * p.x_row, begin, end, 0u, lid.x, largest, r > 0u, prev),\n" \
    "                    largest);\n"                                                                   \
    "    if (lid.x == 0u) {\n"                                                                          \
    "      let at = 2u * ((wid.y * nwg.x + wid.x) * p.k + r);\n"                                        \
    "      o[at] = select(best.x, 0u, best.y == NONE);\n"                                               \
    "      o[at + 1u] = best.y;\n"                                                                      \
    "    }\n"                                                                                           \
    "    prev = best;\n"                                                                                \
    "  }\n"                                                                                             \
    "}\n"

constexpr char kArgmax[] = TAZU_SEL_X_F32 TAZU_SEL_OUT TAZU_ARGMAX_PARAMS("2") TAZU_SEL_COMMON TAZU_SEL_PAIRS
    TAZU_ARGMAX_ROW("argmax_row") TAZU_ARGMAX_PARTIAL("argmax_partial") TAZU_ARGMAX_FINISH;
// Leaves out the pair scan and the finish entry: scanPairs builds its pairs from u32 words, which
// an f16 input array cannot supply. The partial entry still writes 32-bit pairs, in the form
// argmax_finish in the f32 module reads.
constexpr char kArgmaxF16[] = TAZU_SEL_X_F16 TAZU_SEL_OUT TAZU_ARGMAX_PARAMS("2") TAZU_SEL_COMMON
    TAZU_ARGMAX_ROW("argmax_row_f16") TAZU_ARGMAX_PARTIAL("argmax_partial_f16");
// Both cross-tile entries use the same parameter block. The partial entry reads the tile's part,
// col_base, cols and x_row, while the finish entry needs just parts and rows and takes scratch at
// binding 0.
constexpr char kArgmaxCross[] =
    TAZU_SEL_X_F32 TAZU_SEL_OUT TAZU_CROSS_PARAMS TAZU_SEL_COMMON TAZU_SEL_PAIRS TAZU_ARGMAX_TILE;

// topk_row reads tensor data through load, whereas topk_finish reads scratch through scanPairs,
// yet both bind the same u32 array at 0. After each round pick gives all invocations the same
// winner, so they agree on prev. Its last barrier keeps slot 0 from being overwritten by the next
// round before everyone has read it.
constexpr char kTopk[] = TAZU_SEL_X_F32 TAZU_SEL_VALUES_F32 TAZU_SEL_INDICES TAZU_TOPK_PARAMS("3") TAZU_SEL_COMMON
    TAZU_SEL_PAIRS TAZU_TOPK_ROW("topk_row") TAZU_TOPK_FINISH("topk_finish");
// Holds just the single-pass entry, as folding scratch needs a u32 input array next to f16 values.
constexpr char kTopkF16[] = TAZU_SEL_X_F16 TAZU_SEL_VALUES_F16 TAZU_SEL_INDICES TAZU_TOPK_PARAMS("3")
    TAZU_SEL_COMMON TAZU_TOPK_ROW("topk_row_f16");
// Scratch pairs in, f16 values out: "enable" must open the module.
constexpr char kTopkFinishF16[] = "enable f16;\n" TAZU_SEL_X_F32 TAZU_SEL_VALUES_F16 TAZU_SEL_INDICES
    TAZU_TOPK_PARAMS("3") TAZU_SEL_COMMON TAZU_SEL_PAIRS TAZU_TOPK_FINISH("topk_finish_f16");
// Cuts rows into runs of seg columns, the last one clipped by min. With seg = 4096 and 10000
// columns, the runs start at 0, 4096 and 8192, and the last holds 1808 columns. The x dispatch
// size must be that segment count, 3 here, because nwg.x sets where each row's pairs begin. Each
// segment writes k pairs whatever its length, which keeps the scratch layout regular.
constexpr char kTopkSplit[] =
    TAZU_SEL_X_F32 TAZU_SEL_OUT TAZU_TOPK_PARAMS("2") TAZU_SEL_COMMON TAZU_TOPK_PARTIAL("topk_partial");
// load widens each element before ranking, so the scratch has the same pair format as the f32
// split and values are narrowed only when a finish entry calls put.
constexpr char kTopkSplitF16[] =
    TAZU_SEL_X_F16 TAZU_SEL_OUT TAZU_TOPK_PARAMS("2") TAZU_SEL_COMMON TAZU_TOPK_PARTIAL("topk_partial_f16");

// n must be the sizeof of the character array, which counts the terminating NUL; n - 1 keeps that
// byte out of the shader text. The view owns nothing, but the arrays have static storage, so it
// stays valid for the whole run.
constexpr std::string_view src(const char* s, size_t n) { return {s, n - 1}; }

}  // namespace

// A namespace-scope const would normally be local to its source file. The extern declarations in
// the included header give these descriptors external linkage, so dropping that include would
// break the link for their users.
const KernelDesc argmax_kernel{"argmax", src(kArgmax, sizeof kArgmax)};
const KernelDesc argmax_f16_kernel{"argmax_f16", src(kArgmaxF16, sizeof kArgmaxF16)};
// Separate from the single-tile module because its parameter block is laid out differently, though
// both sit at binding 2.
const KernelDesc argmax_cross_kernel{"argmax_cross", src(kArgmaxCross, sizeof kArgmaxCross)};
const KernelDesc topk_kernel{"topk", src(kTopk, sizeof kTopk)};
const KernelDesc topk_f16_kernel{"topk_f16", src(kTopkF16, sizeof kTopkF16)};
// Completes f16 top-k after the split pass: its input is 32-bit scratch rather than the f16
// tensor, which is why the descriptor is separate from topk_f16_kernel.
const KernelDesc topk_finish_f16_kernel{"topk_finish_f16", src(kTopkFinishF16, sizeof kTopkFinishF16)};
const KernelDesc topk_split_kernel{"topk_split", src(kTopkSplit, sizeof kTopkSplit)};
// Differs from the f32 split just in its loader and entry name, so the two take the same
// parameters and bindings.
const KernelDesc topk_split_f16_kernel{"topk_split_f16", src(kTopkSplitF16, sizeof kTopkSplitF16)};

}  // namespace tazu::gpu_exec
