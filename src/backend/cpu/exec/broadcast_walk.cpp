#include "backend/cpu/exec/broadcast_walk.h"

#include <algorithm>

#include "core/utils.h"

namespace tazu::cpu {

namespace {

Result<size_t> elemStride(int64_t bytes, size_t elem) noexcept {
    TZ_ENSURE(bytes >= 0 && size_t(bytes) % elem == 0, Error::InvalidArgument);
    return size_t(bytes) / elem;
}

// Element step of an operand tile along output axis d of r: 0 where the
// operand lacks the axis or repeats along it, else its own stride there,
// its extent having to be the output tile's.
template <class Ref>
Result<size_t> stepAlong(const Ref& t, uint8_t mask, size_t r, size_t d, size_t ext, size_t elem) noexcept {
    if (d < r - t.rank || ((mask >> d) & 1u) != 0) return size_t(0);
    const size_t k = d - (r - t.rank);
    TZ_ENSURE(t.shape_mem[k] == ext, Error::InvalidArgument);
    return elemStride(t.strides_mem[k], elem);
}

// The last element a walk reads through `step` lies inside `bytes`.
Status checkReach(const BroadcastWalk& w, const size_t* step, size_t bytes, size_t elem) noexcept {
    if (w.count == 0) return ok();
    size_t last = 0;
    for (size_t i = 0; i < w.rank; ++i) last = TZ_TRY(checkedAdd(last, TZ_TRY(checkedMul(w.ext[i] - 1, step[i]))));
    TZ_ENSURE(last < bytes / elem, Error::InvalidArgument);
    return ok();
}

// Axis d (of the inner-first list) continues axis d - 1 for every tensor.
bool continues(const BroadcastWalk& w, size_t d, size_t o, size_t a, size_t b) noexcept {
    const size_t e = w.ext[d - 1];
    return o == w.o_step[d - 1] * e && a == w.a_step[d - 1] * e && b == w.b_step[d - 1] * e;
}

}  // namespace

bool BroadcastWalk::vectorRuns() const noexcept {
    if (rank == 0) return true;
    const size_t i = rank - 1;
    return o_step[i] == 1 && a_step[i] <= 1 && b_step[i] <= 1;
}

Result<BroadcastWalk> broadcastWalk(const TileRefMut& o, const TileRefConst& a, uint8_t a_mask,
                                    const TileRefConst& b, uint8_t b_mask, size_t elem) noexcept {
    const size_t r = o.rank;
    TZ_ENSURE(r >= 1 && r <= kMaxRank && a.rank <= r && b.rank <= r && elem != 0, Error::InvalidArgument);
    BroadcastWalk w;
    // Built innermost first, then turned round.
    for (size_t d = r; d-- > 0;) {
        const size_t ext = o.shape_mem[d];
        w.count = TZ_TRY(checkedMul(w.count, ext));
        if (ext == 1) continue;
        const size_t os = TZ_TRY(elemStride(o.strides_mem[d], elem));
        const size_t as = TZ_TRY(stepAlong(a, a_mask, r, d, ext, elem));
        const size_t bs = TZ_TRY(stepAlong(b, b_mask, r, d, ext, elem));
        if (w.rank > 0 && continues(w, w.rank, os, as, bs)) {
            w.ext[w.rank - 1] *= ext;  // within count, which did not overflow
            continue;
        }
        w.ext[w.rank] = ext;
        w.o_step[w.rank] = os;
        w.a_step[w.rank] = as;
        w.b_step[w.rank] = bs;
        ++w.rank;
    }
    if (w.count == 0) return BroadcastWalk{.rank = 0, .count = 0};
    std::reverse(w.ext, w.ext + w.rank);
    std::reverse(w.o_step, w.o_step + w.rank);
    std::reverse(w.a_step, w.a_step + w.rank);
    std::reverse(w.b_step, w.b_step + w.rank);
    TZ_TRY(checkReach(w, w.o_step, o.bytes.size(), elem));
    TZ_TRY(checkReach(w, w.a_step, a.bytes.size(), elem));
    TZ_TRY(checkReach(w, w.b_step, b.bytes.size(), elem));
    return w;
}

ErrCode runWalk(const BroadcastWalk& w, TwoLevelFn fn, ElemwiseBinaryOp op, size_t elem, uint8_t* out,
                const uint8_t* a, const uint8_t* b, size_t first, size_t end, bool stream) noexcept {
    if (!w.vectorRuns() || end > w.runs()) return ErrCode(Error::InvalidArgument);
    if (first >= end) return kOk;
    const size_t R = w.rank;
    if (R <= 1) return fn(op, out, a, 0, R ? w.a_step[0] : 0, b, 0, R ? w.b_step[0] : 0, 1, w.inner(), stream);
    // Coordinates of run `first` on the axes around the runs, axis R - 2
    // moving fastest; a kernel call takes runs along that axis while the
    // output holds them back to back.
    size_t c[kMaxRank] = {};
    for (size_t d = R - 1, q = first; d-- > 0;) {
        c[d] = q % w.ext[d];
        q /= w.ext[d];
    }
    const size_t inner = w.ext[R - 1], row = R - 2;
    const bool packed_rows = w.o_step[row] == inner;
    for (size_t q = first; q < end;) {
        size_t oo = 0, ao = 0, bo = 0;
        for (size_t d = 0; d <= row; ++d) {
            oo += c[d] * w.o_step[d];
            ao += c[d] * w.a_step[d];
            bo += c[d] * w.b_step[d];
        }
        const size_t n = packed_rows ? std::min(w.ext[row] - c[row], end - q) : 1;
        const ErrCode rc = fn(op, out + oo * elem, a + ao * elem, w.a_step[row], w.a_step[R - 1], b + bo * elem,
                              w.b_step[row], w.b_step[R - 1], n, inner, stream);
        if (rc != kOk) return rc;
        q += n;
        c[row] += n;
        for (size_t d = row; d > 0 && c[d] >= w.ext[d]; --d) {
            c[d] = 0;
            ++c[d - 1];
        }
    }
    return kOk;
}

}  // namespace tazu::cpu
