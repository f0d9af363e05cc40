// GEMM with B stored transposed: C = alpha*A*B^T + beta*C, B given as n rows
// of k floats.
#pragma once
#include <cstddef>
#include <cstdint>

#include "backend/cpu/kernels/signatures.h"

#ifndef TAZU_KNS
#error "matmul_nt.h belongs to the kernel builds (TAZU_KNS undefined)"
#endif

namespace tazu::TAZU_KNS::matmul_nt {

template <int L>
struct Kernel {
    static MatmulNtFn matmulNtF32;
};

#if TAZU_TIER == 0
#define TZ_MATMUL_NT_LANES 4
#elif TAZU_TIER >= 3
#define TZ_MATMUL_NT_LANES 16
#else
#define TZ_MATMUL_NT_LANES 8
#endif

}  // namespace tazu::TAZU_KNS::matmul_nt
