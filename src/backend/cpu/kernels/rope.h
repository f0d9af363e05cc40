// Rotary position embedding over one tile of a [batch, sequence, heads, D]
// tensor: element i of each head row is paired with element i + pairs_total,
// and the first rope_pairs pairs of a row at position p are rotated by the
// angle p * scale_factor * freq_step^i (the frequency built by i successive
// f32 multiplications); the other elements are copied. Sines and cosines come
// from sinCosBatchF32 (double precision, rounded to f32), once per position
// and pair for all the tile's head rows.
//
// out_view and x_view share one packed layout, with extents taken from
// out_view's shape (rank 4); pos_view is a packed [batch, sequence] tile of
// i32 positions (rank 2). Returns 0 or InvalidArgument, writing nothing on
// failure, when: a byte length is not a whole number of elements; out and x
// differ in byte length; the positions' extents differ from the tile's first
// two or hold fewer values than they name; the views' ranks are below 4 and 2;
// the tile holds fewer values than its four extents name; 2 * pairs_total
// exceeds D; or rope_pairs exceeds pairs_total. out may be x itself.
//
// `stream` asks for the rotated f32 values to bypass the caches (streaming
// stores, fenced before returning), for outputs too large to stay in cache;
// it is ignored for f16 and for tiles not laid out in whole 32-byte groups.
#pragma once
#include <cstddef>
#include <cstdint>

#include "backend/cpu/kernels/signatures.h"

#ifndef TAZU_KNS
#define TAZU_KNS k_lib
#endif

namespace tazu::TAZU_KNS::rope {

RopeTileFn runTileF32;
RopeTileFn runTileF16;

// The sines and cosines runTile would use for the positions of pos_view
// (a [batch, sequence] tile of i32), position after position, rope_pairs
// each, into sn and cs of `cap` floats each. Returns InvalidArgument when
// the view is malformed or the table needs more than `cap`.
ErrCode sinCosTable(const BufferViewConst& pos_view, uint64_t rope_pairs, float freq_step, float scale_factor,
                    float* sn, float* cs, size_t cap);

// runTile with the angles' sines and cosines taken from a table of
// sinCosTable for pos_view: tiles of the same positions share one table.
// Same checks and results as runTile.
using RopeTableTileFn = ErrCode(const BufferViewMut& out_view, const BufferViewConst& x_view,
                                const BufferViewConst& pos_view, uint64_t pairs_total, uint64_t rope_pairs,
                                const float* sn, const float* cs, bool stream);
RopeTableTileFn runTileTableF32;
RopeTableTileFn runTileTableF16;

}  // namespace tazu::TAZU_KNS::rope
