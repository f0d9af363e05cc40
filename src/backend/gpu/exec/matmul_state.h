// What the matrix-product executors of one GPU device keep between steps:
// the generated GEMM kernels, the tuning cache of timed choices and the
// scratch buffers that hold operands converted to f32.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "backend/gpu/context.h"
#include "backend/gpu/exec/gemm_config.h"
#include "backend/gpu/exec/wgsl_builder.h"
#include "core/vec.h"

namespace tazu::gpu_exec {

// A timed choice holds for products with the same tile extents and the same
// answers to what decides eligibility: 16-byte aligned rows of A and of B,
// and every tile full.
struct TuneKey {
    uint64_t shape = 0;  // (Mt << 42) | (Nt << 21) | Kt
    bool a_aligned = false, b_aligned = false, full = false;
    bool operator==(const TuneKey&) const = default;
};

struct Matmul {
    struct TuneEntry {
        TuneKey key;
        size_t index;
    };

    TextArena arena;
    std::span<const GeneratedGemm> generated;
    Vec<TuneEntry> tune;
    std::optional<size_t> last_choice;
    ScratchPool dq_scratch;  // B as f32 [K, N]
    ScratchPool a_scratch;   // A widened from f16
    ScratchPool c_scratch;   // C accumulated in f32 for an f16 C
    uint64_t timings = 0;    // configurations timed so far, for tests and benchmarks

    // Generates the kernels; OutOfMemory (with nothing held) when memory runs out.
    Status init(Allocator& a, uint64_t* generation) noexcept;
    void deinit() noexcept;
    std::optional<size_t> cached(const TuneKey& k) const noexcept;
};

struct MatmulNt {
    ScratchPool scratch;  // B transposed into f32 [K, N]
    void init(uint64_t* generation) noexcept { scratch = ScratchPool{}, scratch.generation = generation; }
    void deinit() noexcept { scratch.deinit(); }
};

}  // namespace tazu::gpu_exec
