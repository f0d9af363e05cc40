// What the softmax entry shares with its rank-1 path.
#pragma once
#include <cstddef>
#include <span>

#include "core/errors.h"
#include "core/tensor_store.h"
#include "runtime/thread_pool.h"

namespace tazu::cpu {

// Softmax of a rank-1 tensor over all of its tiles. `out_meta` describes both
// tensors (the entry has checked that `a` shares it); `scratch` holds
// 2 × thread_count values for the parallel path.
Status softmaxRank1(ThreadPool* pool, size_t thread_count, std::span<float> scratch, const TensorStore& store,
                    const TensorMeta& out_meta, uint32_t out, uint32_t a) noexcept;

}  // namespace tazu::cpu
