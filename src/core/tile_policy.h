// The tiling limits of one device. The CPU and every GPU device have their
// own; the storage manager keeps them in its device registry and the compiler
// tiles a program's tensors by them.
#pragma once
#include <cstdint>

#include "core/types.h"

namespace tazu {

struct TilePolicy {
    uint64_t base_square_2d = 0;                  // elements per axis
    uint64_t matmul_mn_tile_cap = 0;              // elements
    uint64_t matmul_k_tile_cap = 0;               // elements
    uint64_t matmul_quant_tile_cap = 0;           // elements
    uint64_t base_1d = 0;                         // elements
    uint64_t quant_k_block = 0;                   // elements
    uint64_t tile_alignment = 0;                  // bytes
    uint64_t max_binding_bytes = 0;               // bytes; 0 = no limit
    uint64_t batch_retile_max_tiles = 0;          // tiles
    uint64_t small_tensor_threshold = 0;          // elements
    uint64_t retile_last2d_change_max_elems = 0;  // elements
    uint64_t softmax_row_cap = 0;                 // rows
    BackendKind target_kind = BackendKind::cpu;

    bool isCpu() const noexcept { return target_kind == BackendKind::cpu; }

    // The policy a context sets for its CPU.
    static constexpr TilePolicy cpuDefault() noexcept {
        return {64, 4096, 4096, 4096, 256, 32, 64, 0, 8192, 131072, 33554432, 256, BackendKind::cpu};
    }
    // The policy of a GPU device that binds at most `max_binding_bytes` at once.
    static constexpr TilePolicy gpuDefault(uint64_t max_binding_bytes) noexcept {
        return {4096, 4096, 4096, 16384, 16777216, 32, 64, max_binding_bytes, 8192, 131072, 33554432, 256,
                BackendKind::webgpu};
    }
};

}  // namespace tazu
