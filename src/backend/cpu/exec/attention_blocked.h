// The split-key path of the attention step for keys in plain order (f16
// blocks are widened to f32 as they are read): blocks of query rows (grouped heads together) scored against
// blocks of keys with the attention kernel set, and, when there are fewer
// units than threads, each unit's keys split into segments whose partial
// softmax sums are merged afterwards.
#pragma once
#include <cstdint>
#include <optional>
#include <span>

#include "backend/cpu/registry/kernel_sets.h"
#include "core/allocator.h"
#include "core/errors.h"
#include "runtime/step.h"
#include "core/tensor_store.h"
#include "runtime/thread_pool.h"

namespace tazu::cpu {

// The checked operands of one attention step.
struct AttentionShapes {
    TensorMeta q, k, v;
    std::optional<TensorMeta> positions, lengths;
    TensorMeta out;
    uint64_t batch = 0, l_q = 0, h_q = 0, h_kv = 0, d_k = 0, d_v = 0, groups_per_kv = 0, k_cap = 0;
    // The most keys any query row may see (window and visible lengths): a
    // cache of large capacity holds few of them early in a sequence.
    uint64_t k_seen = 0;
};

// True when the output is written, false when the path declined (its working
// memory could not be had) without touching the output. At most thread_count
// threads of the pool take part. A worker's slot too large for its stack is
// its buffer of `scratch` (one per worker, indexed by worker) when every
// buffer holds it, else taken from the allocator.
Result<bool> execAttentionBlocked(Allocator& allocator, ThreadPool* pool, size_t thread_count,
                                  const AttentionKernels& kernels, const StepAttentionTiled& step, TensorStore store,
                                  const AttentionShapes& sh,
                                  std::span<const std::span<uint8_t>> scratch = {}) noexcept;

}  // namespace tazu::cpu
