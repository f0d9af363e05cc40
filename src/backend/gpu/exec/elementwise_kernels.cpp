/*
 * Assembles WGSL compute modules at compile time by joining string macros, and publishes each as a
 * named KernelDesc. A two-operand module is made of buffer bindings, a parameter block with an
 * index function ix, and a set of entry points. The plain, suffix and broadcast families differ in
 * ix, which turns an output position into the two operand positions, so they share the same entry
 * macros. Unary and cast modules read one operand at the output position itself. The uniform
 * record bound by the host must match the struct P of the chosen module field by field.
 */
#include "backend/gpu/exec/elementwise_kernels.h"

#include "backend/gpu/exec/wgsl_fast_math.h"

namespace tazu::gpu_exec {

namespace {

// T is a quoted type name, so it joins the neighbouring literals. Binding 3 is left to the index
// macro, which declares the parameters.
#define TAZU_EW_BINDINGS(T)                                                \
    "@group(0) @binding(0) var<storage, read> a: array<" T ">;\n"          \
    "@group(0) @binding(1) var<storage, read> b: array<" T ">;\n"          \
    "@group(0) @binding(2) var<storage, read_write> o: array<" T ">;\n"

// Plain and suffix records: n, cols and two pads.
#define TAZU_EW_SCALAR_PARAMS                                             \
    "struct P { n: u32, cols: u32, p0: u32, p1: u32 };\n"                  \
    "@group(0) @binding(3) var<uniform> p: P;\n"

// Returns the positions in a and b as a pair. It also brings in struct P, so a module may use only
// one of the index macros.
#define TAZU_EW_PLAIN_INDEX TAZU_EW_SCALAR_PARAMS "fn ix(i: u32) -> vec2<u32> { return vec2<u32>(i, i); }\n"
// Repeats b along the output: with cols = 4, output element 6 reads a[6] and b[2].
#define TAZU_EW_SUFFIX_INDEX \
    TAZU_EW_SCALAR_PARAMS "fn ix(i: u32) -> vec2<u32> { return vec2<u32>(i, i % p.cols); }\n"

// Output axis d lives in lane d % 4 of vector d / 4; the walk goes from the
// last axis to the first, accumulating each operand's element offset.
#define TAZU_EW_BROADCAST_INDEX                                                                        \
    "struct P { n: u32, rank: u32, p0: u32, p1: u32, shape: array<vec4<u32>, 2>,\n"                     \
    "  astr: array<vec4<u32>, 2>, bstr: array<vec4<u32>, 2> };\n"                                       \
    "@group(0) @binding(3) var<uniform> p: P;\n"                                                        \
    "fn ix(i: u32) -> vec2<u32> {\n"                                                                    \
    "  var rem = i;\n"                                                                                  \
    "  var ai = 0u;\n"                                                                                  \
    "  var bi = 0u;\n"                                                                                  \
    "  for (var k = 0u; k < p.rank; k = k + 1u) {\n"                                                    \
    "    let d = p.rank - 1u - k;\n"                                                                    \
    "    let e = p.shape[d / 4u][d % 4u];\n"                                                            \
    "    let c = rem % e;\n"                                                                            \
    "    rem = rem / e;\n"                                                                              \
    "    ai = ai + c * p.astr[d / 4u][d % 4u];\n"                                                       \
    "    bi = bi + c * p.bstr[d / 4u][d % 4u];\n"                                                       \
    "  }\n"                                                                                             \
    "  return vec2<u32>(ai, bi);\n"                                                                     \
    "}\n"

// One grid-stride entry: x and y are the operands widened by L..R, the
// result is stored through S..E.
#define TAZU_EW_ENTRY(NAME, L, R, S, E, EXPR)                                                          \
    "@compute @workgroup_size(64)\n"                                                                    \
    "fn " NAME "(@builtin(global_invocation_id) g: vec3<u32>, @builtin(num_workgroups) w: vec3<u32>) {\n" \
    "  for (var i = g.x; i < p.n; i = i + w.x * 64u) {\n"                                               \
    "    let k = ix(i);\n"                                                                              \
    "    let x = " L "a[k.x]" R ";\n"                                                                   \
    "    let y = " L "b[k.y]" R ";\n"                                                                   \
    "    o[i] = " S EXPR E ";\n"                                                                        \
    "  }\n"                                                                                             \
    "}\n"

// The entry names are parameters because the same four operations appear under suffixed and
// prefixed names; L, R, S and E pass through to each entry unchanged.
#define TAZU_EW_ARITH(ADD, SUB, MUL, DIV, L, R, S, E)                                                  \
    TAZU_EW_ENTRY(ADD, L, R, S, E, "x + y")                                                             \
    TAZU_EW_ENTRY(SUB, L, R, S, E, "x - y") TAZU_EW_ENTRY(MUL, L, R, S, E, "x * y")                     \
        TAZU_EW_ENTRY(DIV, L, R, S, E, "x / y")

// With empty wrappers the operands and the result stay in the buffer's own type.
#define TAZU_EW_F32(ADD, SUB, MUL, DIV) TAZU_EW_ARITH(ADD, SUB, MUL, DIV, "", "", "", "")
// Half floats are widened on load, computed in f32 and narrowed only on store, so an add becomes
// o[i] = f16(x + y) with f32 operands.
#define TAZU_EW_F16(ADD, SUB, MUL, DIV) TAZU_EW_ARITH(ADD, SUB, MUL, DIV, "f32(", ")", "f16(", ")")

// i32: add, sub and mul wrap; a zero divisor gives 0; comparisons store 1 or 0.
#define TAZU_EW_I32_ARITH(ADD, SUB, MUL, DIV)                                                          \
    TAZU_EW_ENTRY(ADD, "", "", "", "", "x + y")                                                         \
    TAZU_EW_ENTRY(SUB, "", "", "", "", "x - y") TAZU_EW_ENTRY(MUL, "", "", "", "", "x * y")             \
        TAZU_EW_ENTRY(DIV, "", "", "", "", "select(x / y, 0i, y == 0i)")
// WGSL select takes the value for false first, so 0i before 1i stores 1 when the comparison holds.
#define TAZU_EW_CMP(NAME, OP) TAZU_EW_ENTRY(NAME, "", "", "", "", "select(0i, 1i, x " OP " y)")
// The entry names are fixed here, so this set can appear only once in a module.
#define TAZU_EW_I32_COMPARE                                                                            \
    TAZU_EW_CMP("eq", "==") TAZU_EW_CMP("ne", "!=") TAZU_EW_CMP("lt", "<") TAZU_EW_CMP("gt", ">")       \
        TAZU_EW_CMP("le", "<=") TAZU_EW_CMP("ge", ">=")

// Applies the activation to a alone and multiplies by b. The ACT text forms both the entry name
// and the function name, gate_relu and act_relu for example, so the module must also include
// TAZU_ACT_FNS.
#define TAZU_EW_GATE(ACT) TAZU_EW_ENTRY("gate_" ACT, "", "", "", "", "act_" ACT "(x) * y")

// The gate entries exist only in this module: plain indexing, f32 operands.
constexpr char kElementwise[] = TAZU_EW_BINDINGS("f32") TAZU_EW_PLAIN_INDEX TAZU_ACT_FNS TAZU_EW_F32(
    "add", "sub", "mul", "divide") TAZU_EW_GATE("relu") TAZU_EW_GATE("gelu") TAZU_EW_GATE("silu")
    TAZU_EW_GATE("sigmoid") TAZU_EW_GATE("tanh") TAZU_EW_GATE("sqrt") TAZU_EW_GATE("log");
// WGSL requires enable directives ahead of all declarations, so this text has to stay at the front
// of each f16 module.
constexpr char kElementwiseF16[] = "enable f16;\n" TAZU_EW_BINDINGS("f16") TAZU_EW_PLAIN_INDEX TAZU_EW_F16(
    "add_f16", "sub_f16", "mul_f16", "divide_f16");
// Uses the i32 arithmetic set instead of the float one, because its division handles a zero
// divisor explicitly.
constexpr char kElementwiseI32[] =
    TAZU_EW_BINDINGS("i32") TAZU_EW_PLAIN_INDEX TAZU_EW_I32_ARITH("add", "sub", "mul", "divide") TAZU_EW_I32_COMPARE;

constexpr char kSuffix[] =
    TAZU_EW_BINDINGS("f32") TAZU_EW_SUFFIX_INDEX TAZU_EW_F32("suffix_add", "suffix_sub", "suffix_mul", "suffix_div");
constexpr char kSuffixF16[] = "enable f16;\n" TAZU_EW_BINDINGS("f16") TAZU_EW_SUFFIX_INDEX TAZU_EW_F16(
    "suffix_add_f16", "suffix_sub_f16", "suffix_mul_f16", "suffix_div_f16");
// The suffix form offers arithmetic only; i32 comparisons are found in the plain and broadcast
// modules.
constexpr char kSuffixI32[] = TAZU_EW_BINDINGS("i32") TAZU_EW_SUFFIX_INDEX TAZU_EW_I32_ARITH(
    "suffix_add", "suffix_sub", "suffix_mul", "suffix_div");

// The shape and strides sit in two vec4 each, which limits the rank to 8. For shape {2, 3}, a
// strides {3, 1} and b strides {0, 1}, output 4 splits into coordinates 1 and 1 and reads a[4] and
// b[1]; the stride of 0 is what repeats b along the first axis.
constexpr char kBroadcast[] =
    TAZU_EW_BINDINGS("f32") TAZU_EW_BROADCAST_INDEX TAZU_EW_F32("add", "sub", "mul", "divide");
constexpr char kBroadcastF16[] = "enable f16;\n" TAZU_EW_BINDINGS("f16") TAZU_EW_BROADCAST_INDEX TAZU_EW_F16(
    "add_f16", "sub_f16", "mul_f16", "divide_f16");
constexpr char kBroadcastI32[] = TAZU_EW_BINDINGS("i32") TAZU_EW_BROADCAST_INDEX TAZU_EW_I32_ARITH(
    "add", "sub", "mul", "divide") TAZU_EW_I32_COMPARE;

// With a single input the parameters move to binding 2, so a bind group laid out for the
// two-operand modules does not fit these.
#define TAZU_UNARY_BINDINGS(T)                                                        \
    "@group(0) @binding(0) var<storage, read> x: array<" T ">;\n"                    \
    "@group(0) @binding(1) var<storage, read_write> o: array<" T ">;\n"              \
    "struct P { n: u32, p0: u32, p1: u32, p2: u32 };\n"                               \
    "@group(0) @binding(2) var<uniform> p: P;\n"

// Each invocation starts at its own id and steps by the total number of invocations, so any group
// count covers all elements once. With 4 groups the step is 256, and for n = 1000 invocation 5
// handles elements 5, 261, 517 and 773.
#define TAZU_UNARY_ENTRY(NAME, ACT, L, R, S, E)                                                        \
    "@compute @workgroup_size(64)\n"                                                                    \
    "fn " NAME "(@builtin(global_invocation_id) g: vec3<u32>, @builtin(num_workgroups) w: vec3<u32>) {\n" \
    "  for (var i = g.x; i < p.n; i = i + w.x * 64u) { o[i] = " S "act_" ACT "(" L "x[i]" R ")" E "; }\n"  \
    "}\n"

// The underscore after tanh, sqrt and log keeps these entries apart from the WGSL builtins of
// those names. It stays when a suffix is added, so the half-float entry is tanh__f16 with two
// underscores, and a lookup must use exactly that.
#define TAZU_UNARY_SET(SFX, L, R, S, E)                                                                \
    TAZU_UNARY_ENTRY("relu" SFX, "relu", L, R, S, E) TAZU_UNARY_ENTRY("gelu" SFX, "gelu", L, R, S, E)   \
    TAZU_UNARY_ENTRY("silu" SFX, "silu", L, R, S, E) TAZU_UNARY_ENTRY("sigmoid" SFX, "sigmoid", L, R, S, E) \
    TAZU_UNARY_ENTRY("tanh_" SFX, "tanh", L, R, S, E) TAZU_UNARY_ENTRY("sqrt_" SFX, "sqrt", L, R, S, E) \
    TAZU_UNARY_ENTRY("log_" SFX, "log", L, R, S, E)

constexpr char kUnary[] = TAZU_UNARY_BINDINGS("f32") TAZU_ACT_FNS TAZU_UNARY_SET("", "", "", "", "");
// The wrappers widen each element before the call and narrow the result, so the f16 module can use
// the same activation text as the f32 one.
constexpr char kUnaryF16[] =
    "enable f16;\n" TAZU_UNARY_BINDINGS("f16") TAZU_ACT_FNS TAZU_UNARY_SET("_f16", "f32(", ")", "f16(", ")");

// PRE is placed ahead of the bindings, so it can carry an enable directive or a helper function
// that EXPR calls. The loop runs to p.count and not to p.n; a record that leaves count at 0
// converts nothing.
#define TAZU_CAST_SRC(PRE, XT, OT, NAME, EXPR)                                                         \
    PRE "@group(0) @binding(0) var<storage, read> x: array<" XT ">;\n"                                  \
    "@group(0) @binding(1) var<storage, read_write> o: array<" OT ">;\n"                                \
    "struct P { n: u32, k: u32, src_wpr: u32, dst_row: u32, count: u32, p0: u32, p1: u32, p2: u32 };\n" \
    "@group(0) @binding(2) var<uniform> p: P;\n"                                                        \
    "@compute @workgroup_size(64)\n"                                                                    \
    "fn " NAME "(@builtin(global_invocation_id) g: vec3<u32>, @builtin(num_workgroups) w: vec3<u32>) {\n" \
    "  for (var i = g.x; i < p.count; i = i + w.x * 64u) { o[i] = " EXPR "; }\n"                        \
    "}\n"

// Halves round away from zero as on the CPU: the largest f32 below 0.5 is
// added with the value's sign and the sum truncated, so 0.49999997 stays 0;
// NaN and values outside i32 give the smallest i32.
#define TAZU_ROUND_I32                                                                                 \
    "fn roundI(v: f32) -> i32 {\n"                                                                      \
    "  let h = bitcast<f32>(0x3EFFFFFFu);\n"                                                            \
    "  let s = v + select(-h, h, v >= 0.0);\n"                                                          \
    "  if (!(s > -2147483904.0 && s < 2147483648.0)) { return bitcast<i32>(0x80000000u); }\n"          \
    "  return i32(s);\n"                                                                                \
    "}\n"

constexpr char kCastF16ToF32[] = TAZU_CAST_SRC("enable f16;\n", "f16", "f32", "f16_to_f32_elem", "f32(x[i])");
constexpr char kCastF32ToF16[] = TAZU_CAST_SRC("enable f16;\n", "f32", "f16", "f32_to_f16_elem", "f16(x[i])");
// As an example, 2.5 plus the constant just below 0.5 rounds to 3.0 in f32 and truncates to 3, and
// -2.5 gives -3 in the same way.
constexpr char kCastF32ToI32[] = TAZU_CAST_SRC(TAZU_ROUND_I32, "f32", "i32", "f32_to_i32", "roundI(x[i])");
// Integers beyond 24 bits may lose their low bits, as f32 has no exact value for 16777217.
constexpr char kCastI32ToF32[] = TAZU_CAST_SRC("", "i32", "f32", "i32_to_f32", "f32(x[i])");

// Takes sizeof of a char array, which counts the closing NUL, and drops that one character from
// the view. Passing a pointer's size would cut the source short. The view does not own the text;
// it stays valid because the arrays have static storage.
constexpr std::string_view src(const char* s, size_t n) { return {s, n - 1}; }

}  // namespace

// Entry names such as "add" occur in several modules, so the descriptor's name is what tells the
// plain, broadcast and i32 versions apart.
const KernelDesc elementwise_kernel{"elementwise", src(kElementwise, sizeof kElementwise)};
const KernelDesc elementwise_f16_kernel{"elementwise_f16", src(kElementwiseF16, sizeof kElementwiseF16)};
const KernelDesc elementwise_i32_kernel{"elementwise_i32", src(kElementwiseI32, sizeof kElementwiseI32)};
const KernelDesc elementwise_suffix_kernel{"elementwise_suffix", src(kSuffix, sizeof kSuffix)};
const KernelDesc elementwise_suffix_f16_kernel{"elementwise_suffix_f16", src(kSuffixF16, sizeof kSuffixF16)};
const KernelDesc elementwise_suffix_i32_kernel{"elementwise_suffix_i32", src(kSuffixI32, sizeof kSuffixI32)};
const KernelDesc elementwise_broadcast_kernel{"elementwise_broadcast", src(kBroadcast, sizeof kBroadcast)};
const KernelDesc elementwise_broadcast_f16_kernel{"elementwise_broadcast_f16",
                                                  src(kBroadcastF16, sizeof kBroadcastF16)};
const KernelDesc elementwise_broadcast_i32_kernel{"elementwise_broadcast_i32",
                                                  src(kBroadcastI32, sizeof kBroadcastI32)};
const KernelDesc unary_kernel{"unary", src(kUnary, sizeof kUnary)};
const KernelDesc unary_f16_kernel{"unary_f16", src(kUnaryF16, sizeof kUnaryF16)};
const KernelDesc cast_f16_to_f32_kernel{"cast_f16_to_f32", src(kCastF16ToF32, sizeof kCastF16ToF32)};
const KernelDesc cast_f32_to_f16_kernel{"cast_f32_to_f16", src(kCastF32ToF16, sizeof kCastF32ToF16)};
const KernelDesc cast_f32_to_i32_kernel{"cast_f32_to_i32", src(kCastF32ToI32, sizeof kCastF32ToI32)};
const KernelDesc cast_i32_to_f32_kernel{"cast_i32_to_f32", src(kCastI32ToF32, sizeof kCastI32ToF32)};

}  // namespace tazu::gpu_exec
