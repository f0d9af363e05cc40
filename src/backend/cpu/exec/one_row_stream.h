// The B tiles of one stream of a one-row product's K-tile walk (f32 and f16
// weights): the tile being read and the one the kernel asks for ahead near
// its end. When the tile wanted next is the one asked for ahead the two swap
// places, so each tile of the walk is borrowed once.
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

}  // namespace tazu::cpu::mm
