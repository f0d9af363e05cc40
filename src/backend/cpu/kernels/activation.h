// Activation kernels: one over f32 and one over f16 data per unary function.
// Each writes elements 0 .. elem_count-1 of dst from src and returns
// InvalidArgument (writing nothing) when either slice holds fewer than
// elem_count elements. dst may be src itself.
//
// The f32 kernels run whole 8-lane groups with the vector fast-math routines
// and the count mod 8 tail with the scalar ones; the two forms treat NaN
// differently (see fast_math.h), so where an element lands decides what a NaN
// becomes. AVX-512 builds take the groups two at a time in 16-lane vectors
// whose lanes compute exactly what the 8-lane ones do: every build gives the
// same bits. The f16 kernels other than relu are scalar throughout.
#pragma once
#include <cstddef>
#include <cstdint>

#include "backend/cpu/kernels/fast_math.h"
#include "backend/cpu/kernels/signatures.h"
#include "core/errors.h"

namespace tazu::TAZU_KNS::activation {

// GELU, tanh form: (0.5 x) (1 + tanh(sqrt(2/pi) (x + 0.044715 x^3))).
TZ_INLINE float geluApproxF32Scalar(float x) {
    float x3 = (x * x) * x;
    float u = (x + x3 * fmc::kGeluCubic) * fmc::kGeluScale;
    return (0.5f * x) * (1.0f + tanhApproxF32(u));
}

ActivationF32Fn reluF32;
ActivationF32Fn geluF32;
ActivationF32Fn siluF32;
ActivationF32Fn sigmoidF32;
ActivationF32Fn tanhF32;
ActivationF32Fn sqrtF32;
ActivationF32Fn logF32;

// f16 data as IEEE binary16 bit patterns.
ActivationF16Fn reluF16;
ActivationF16Fn geluF16;
ActivationF16Fn siluF16;
ActivationF16Fn sigmoidF16;
ActivationF16Fn tanhF16;
ActivationF16Fn sqrtF16;
ActivationF16Fn logF16;

}  // namespace tazu::TAZU_KNS::activation
