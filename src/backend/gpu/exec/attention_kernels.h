// The WGSL modules of the attention steps: cached attention (row and
// split-key entries), the merge of split partials, and relative-position
// attention, with their uniform records and the row-block choice.
#pragma once
#include <cstddef>
#include <cstdint>

#include "backend/gpu/pipelines.h"

namespace tazu::gpu_exec {

// Entries "attn_row", "attn_row_qf16" (one pass writes the out tile) and
// "attn_split", "attn_split_qf16" (each segment writes an unnormalised
// partial). Bindings 0 q, 1 K, 2 V (K and V as 32-bit words), 3 positions,
// 4 lengths, 5 out or partials, 6 the fault word, 7 CachedParams.
extern const KernelDesc attn_kernel;
// "attn_merge": bindings 0 partials, 1 out, 2 the planned grids, 3 MergeParams.
extern const KernelDesc merge_kernel;
// "attn_plan": bindings 0 positions, 1 lengths, 2 the planned grids (four
// words per K tile), 3 the fault word, 4 PlanParams.
extern const KernelDesc plan_kernel;
// "relpos_mha_row": bindings 0 q, 1 k, 2 v, 3 pos_emb, 4 pos_bias_u,
// 5 pos_bias_v, 6 mask, 7 out, 8 RelPosParams.
extern const KernelDesc relpos_kernel;

inline constexpr size_t kAttnMaxDk = 512;
inline constexpr size_t kAttnMaxDv = 1024;  // 4 value dimensions per thread
inline constexpr size_t kAttnMaxRows = 4;
inline constexpr size_t kAttnQStageFloats = 1024;
inline constexpr size_t kAttnMinBlocks = 128;
inline constexpr size_t kAttnMaxSegs = 64;
inline constexpr size_t kAttnThreads = 256;
// Workgroup memory of the largest module (relative-position attention).
inline constexpr uint32_t kAttnSharedBytes = 13312;

struct CachedParams {
    uint32_t base_b = 0, base_h = 0, tl = 0, th = 0, dk = 0, dv = 0, t_cap = 0, h_kv = 0, gqa = 0;
    uint32_t win_left = 0, win_right = 0, win_chunk = 0, ring = 0, ring_modulus = 0, kv_f16 = 0;
    float scale = 0, soft_cap = 0;
    uint32_t segs = 0, base_l = 0, has_pos = 0, has_lengths = 0, rl = 0, rh = 0;
    uint32_t kv_t0 = 0, kv_tile_t = 0, seg_base = 0, segs_local = 0;
    // Fewest keys a segment takes: the share of one when the keys fill the
    // span the segments were counted for. Fewer keys fill fewer segments.
    uint32_t seg_min = 0;
    uint32_t tb = 0;  // batches of the out tile: the split grid's z is segment · tb + batch
};
static_assert(sizeof(CachedParams) == 116);

// The split grid's planner ("attn_plan"): one workgroup per out tile.
struct PlanParams {
    uint32_t gx = 0, gy = 0, tb = 0, tl = 0, base_b = 0, kv_tiles = 0, kv_tile_t = 0, t_cap = 0;
    uint32_t segs_local = 0, seg_min = 0, ring = 0, ring_modulus = 0, has_pos = 0, has_lengths = 0;
};
static_assert(sizeof(PlanParams) == 56);

// One partial entry per (row, segment slot): stride floats, the dv
// accumulators then the segment's maximum and sum.
struct MergeParams {
    uint32_t rows = 0, segs = 0, dv = 0, stride = 0, segs_local = 0;
};
static_assert(sizeof(MergeParams) == 20);

struct RelPosParams {
    uint32_t t_q = 0, t_kv = 0, d = 0, p_len = 0, pe_base = 0, u_base = 0, v_base = 0, has_mask = 0;
    uint32_t win_left = 0, win_right = 0, win_chunk = 0, relative_zero_index = 0, rl = 0;
    float scale = 0, attn_logits_soft_cap = 0;
};
static_assert(sizeof(RelPosParams) == 60);

// A workgroup's rows: rl query positions × rh query heads of one key/value
// head.
struct RowBlock {
    size_t rh = 1, rl = 1;
};

// The largest block of at most four rows (and at most 1024 staged query
// floats) that still keeps kAttnMinBlocks workgroups busy, counting the
// segments a long key span may add; rh divides both gqa and th.
RowBlock chooseRowBlock(size_t gqa, size_t th, size_t tl, size_t tb, size_t span_hint, size_t d_k) noexcept;

}  // namespace tazu::gpu_exec
