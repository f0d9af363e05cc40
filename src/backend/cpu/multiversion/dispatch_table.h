// The per-tier kernel table and its exported accessors, and the main build's
// GEMM candidate tables.
#pragma once
#include <cstddef>
#include <cstdint>

#include "backend/cpu/registry/kernel_sets.h"

namespace tazu {

inline constexpr uint32_t ABI_VERSION = 6;

struct DispatchTable {
    F32Kernels matmul[kPackedVariantCount];  // indexed by PackedVariantId
    QuantKernels matmul_q[kPackedVariantCount];
    MatmulNtKernels matmul_nt;
    MatvecKernels matvec;
    AttentionKernels attention;
    AttentionKernels relpos_mha;  // field-for-field copy of `attention`
    Conv1dKernels conv1d;
    Conv2dKernels conv2d;
    FftKernels fft;
    ActivationKernels activation;
    uint32_t abi_version;  // ABI_VERSION
    uint32_t lanes;        // f32 lanes of the tier's vectors (descriptive)
    // `matvec` with a narrow W read in the order it is stored (matvec.h's
    // IN_ORDER), for the processors that stream memory best so; the same
    // bits. A copy of `matvec` in the tiers without one.
    MatvecKernels matvec_in_order;
};

// Main build (library code, x86-64-v3): nine records each, vector widths 4, 8
// and 16 in that order, classes small, medium, large within a width.
inline constexpr size_t kCandidateCount = 9;
const F32Candidate* matmulCandidates() noexcept;
const QuantCandidate* matmulQCandidates() noexcept;

// The main build's own sets (4-lane instances): the CPU backend's initial
// kernel-set values before a tier table replaces them.
const DispatchTable* mainBuildSets() noexcept;

// The int8 dot-product kernels built with the widening emulation of the
// instruction (main build, any x86-64-v3 processor): the reference against
// which the VNNI tiers' kernels are compared bit for bit.
struct Int8ReferenceSets {
    QuantKernels matmul_q[kPackedVariantCount];
    MatvecAccumulateFn* matvec_q8_0_kmajor_accumulate;
};
const Int8ReferenceSets* int8ReferenceSets() noexcept;

}  // namespace tazu

extern "C" {
const tazu::DispatchTable* tazu_cpu_kernels_v3(void);
const tazu::DispatchTable* tazu_cpu_kernels_v3_vnni(void);
const tazu::DispatchTable* tazu_cpu_kernels_v4(void);
const tazu::DispatchTable* tazu_cpu_kernels_v4_novnni(void);
}
