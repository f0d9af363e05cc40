// The B tiles of one stream of a one-row product's K-tile walk (f32 and f16
// weights): the tile being read and the one the kernel asks for ahead near
// its end. When the tile wanted next is the one asked for ahead the two swap
// places, so each tile of the walk is borrowed once. Also the stacking and
// read-ahead order the one-row walks share.
#pragma once
#include <cstddef>
#include <cstdint>

#include "backend/cpu/exec/tile_access.h"
#include "backend/cpu/kernels/signatures.h"
#include "core/errors.h"

namespace tazu::cpu::mm {

class OneRowStream {
public:
    static constexpr size_t kNoTile = SIZE_MAX;

    explicit OneRowStream(const TensorStore& store) noexcept : held_{HeldConstTile(store), HeldConstTile(store)} {}

    // Reads linear tile `at` of tensor `id` next, and asks for tile `ahead`
    // after it (kNoTile: none).
    Status advance(uint32_t id, size_t at, size_t ahead) noexcept {
        if (next().held() && ahead_at_ == at) {
            cur_ ^= 1;
        } else {
            held_[cur_].release();
            TZ_TRY(held_[cur_].acquireLinear(id, at));
        }
        held_[cur_ ^ 1].release();
        ahead_at_ = ahead;
        if (ahead != kNoTile) TZ_TRY(held_[cur_ ^ 1].acquireLinear(id, ahead));
        return ok();
    }

    const HeldConstTile& tile() const noexcept { return held_[cur_]; }
    const HeldConstTile& next() const noexcept { return held_[cur_ ^ 1]; }

    // The kernel's part for this stream's tile against A tile `a`.
    MatvecPart part(const HeldConstTile& a, float beta) const noexcept {
        const bool nh = next().held();
        return {a.bytes().data(),      a.bytes().size(), tile().bytes().data(), tile().bytes().size(),
                nh ? next().bytes().data() : nullptr, nh ? next().bytes().size() : 0, beta};
    }

private:
    HeldConstTile held_[2];
    size_t cur_ = 0, ahead_at_ = kNoTile;
};

// K tiles of equal depth from t on, at most kMatvecStackMax: one stack of a
// one-row walk, its tiles read side by side. extent(t): K tile t's depth.
template <class Extent>
size_t stackDepth(size_t t, size_t Tk, const Extent& extent) noexcept {
    size_t g = 1;
    while (g < kMatvecStackMax && t + g < Tk && extent(t + g) == extent(t)) ++g;
    return g;
}

// The B tile that stream q of the stack of K tiles [t, t + g) asks for
// ahead while it reads column tile tj of the run [lo, hi): its next column
// tile, else its first in the next stack, else none. b_k, b_n: B's linear
// tile strides over K tiles and column tiles.
inline size_t aheadTile(size_t t, size_t g, size_t q, size_t tj, size_t lo, size_t hi, size_t Tk, size_t b_k,
                        size_t b_n) noexcept {
    if (tj + 1 < hi) return (t + q) * b_k + (tj + 1) * b_n;
    if (t + g + q < Tk) return (t + g + q) * b_k + lo * b_n;
    return OneRowStream::kNoTile;
}

}  // namespace tazu::cpu::mm
