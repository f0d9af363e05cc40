// WGSL text of the activations several kernel modules carry: exp from the
// exponent bits and a degree-4 polynomial, sigmoid through exp of -|v|, tanh
// from sigmoid, relu, gelu (tanh form), silu, sqrt and log; the same
// approximations as the CPU's fast-math helpers.
#pragma once

// Expands to adjacent string literals, so a kernel can paste the functions into its own module
// text. expA splits exp(x) into 2^n times exp(t), with |t| at most about 0.35, where the short
// polynomial is close: x = 1 gives y = 1.4427, n = 1, t = 0.3069 and 2 * 1.359 = 2.718. Its clamp
// to 80 keeps n within -115 to 115, so the biased exponent stays in 12 to 242, a normal f32.
// Sigmoid picks its branch by sign so that expA gets no positive argument; the outer clamps hold
// rounding inside the true range.
#define TAZU_ACT_FNS                                                                                   \
    "fn expA(x0: f32) -> f32 {\n"                                                                       \
    "  let x = clamp(x0, -80.0, 80.0);\n"                                                               \
    "  let y = x * 1.4426950408889634;\n"                                                               \
    "  let n = floor(y + 0.5);\n"                                                                       \
    "  let t = (y - n) * 0.6931471805599453;\n"                                                         \
    "  let s = bitcast<f32>(u32(i32(n) + 127i) << 23u);\n"                                              \
    "  return s * (1.0 + t * (1.0 + t * (0.5 + t * (0.16666667 + t * 0.041666668))));\n"                \
    "}\n"                                                                                               \
    "fn act_sigmoid(v: f32) -> f32 {\n"                                                                 \
    "  var r: f32;\n"                                                                                   \
    "  if (v >= 0.0) { r = 1.0 / (1.0 + expA(-v)); } else { let e = expA(v); r = e / (1.0 + e); }\n"    \
    "  return clamp(r, 0.0, 1.0);\n"                                                                    \
    "}\n"                                                                                               \
    "fn act_tanh(v: f32) -> f32 { return clamp(2.0 * act_sigmoid(2.0 * v) - 1.0, -1.0, 1.0); }\n"       \
    "fn act_relu(v: f32) -> f32 { return max(v, 0.0); }\n"                                              \
    "fn act_gelu(v: f32) -> f32 {\n"                                                                    \
    "  return 0.5 * v * (1.0 + act_tanh(0.7978845608028654 * (v + 0.044715 * v * v * v)));\n"           \
    "}\n"                                                                                               \
    "fn act_silu(v: f32) -> f32 { return v * act_sigmoid(v); }\n"                                       \
    "fn act_sqrt(v: f32) -> f32 { return sqrt(v); }\n"                                                  \
    "fn act_log(v: f32) -> f32 { return log(v); }\n"

