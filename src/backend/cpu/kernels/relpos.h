// Kernels of relative-position attention: its position scores and its
// softmax. Query row r meets key j through table row base + j − r: the rows
// a panel of queries needs run along diagonals, so each group of query rows
// is scored against one band of the table (stored transposed, a column per
// table row) as a register tile, and each row's part of the band is added
// into its scores, shifted by its row.
#pragma once
#include <cstddef>
#include <cstdint>

#include "backend/cpu/kernels/attention.h"
#include "backend/cpu/kernels/signatures.h"

namespace tazu::TAZU_KNS::attention {

// out[r][j] += Σ_k q[r][k]·t[k][c] with c = base + j − r, for r < rows and
// j < cols where 0 ≤ c < table_cols; other entries are left as they are.
// Each sum runs over k in order with fused multiply-adds from 0 and is then
// added, so an entry's bits do not depend on the rows or keys beside it.
// Reads columns below table_cols + nr − 1 of the table's k_dim rows (nr of
// kBuildTuning): the caller pads each row.
AttnRelPosScoresFn relPosScoresF32;

// Each row's logits x = s·scale, plus the mask row when there is one, stored,
// then replaced by e^(x − m) with m the row's largest logit (NaN left out),
// their sum written to row_sum. The exponentials are exp_normalize_scores_f32's
// vector ones (at least e^-80, −∞ and NaN included), the tail of a row in a
// vector of its own; the sum adds lane by lane, the lanes at the end. A row
// with no logit above −∞ becomes zeros with sum 0.
AttnRelPosSoftmaxFn relPosSoftmaxF32;

}  // namespace tazu::TAZU_KNS::attention
