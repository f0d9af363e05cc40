// The WGSL modules of the element-wise, unary and cast steps. Each module
// views its bindings with one element type, so f16 variants are modules of
// their own (as the view kernels are).
#pragma once
#include "backend/gpu/pipelines.h"

namespace tazu::gpu_exec {

// Binary operators over bindings 0 a, 1 b, 2 o and the uniform at 3: plain
// (same index), suffix (b[i mod cols]) and broadcast (strided walk).
extern const KernelDesc elementwise_kernel;
extern const KernelDesc elementwise_f16_kernel;
extern const KernelDesc elementwise_i32_kernel;
extern const KernelDesc elementwise_suffix_kernel;
extern const KernelDesc elementwise_suffix_f16_kernel;
extern const KernelDesc elementwise_suffix_i32_kernel;
extern const KernelDesc elementwise_broadcast_kernel;
extern const KernelDesc elementwise_broadcast_f16_kernel;
extern const KernelDesc elementwise_broadcast_i32_kernel;

// Activations over bindings 0 x, 1 o and the uniform at 2.
extern const KernelDesc unary_kernel;
extern const KernelDesc unary_f16_kernel;

// Element-type conversions, entry points "f16_to_f32_elem",
// "f32_to_f16_elem", "f32_to_i32" and "i32_to_f32", one per module.
extern const KernelDesc cast_f16_to_f32_kernel;
extern const KernelDesc cast_f32_to_f16_kernel;
extern const KernelDesc cast_f32_to_i32_kernel;
extern const KernelDesc cast_i32_to_f32_kernel;

}  // namespace tazu::gpu_exec
