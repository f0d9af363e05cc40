// The B tiles of one stream of a one-row product's K-tile walk (f32 and f16
// weights): the tile being read and the one the kernel asks for ahead near
// its end. When the tile wanted next is the one asked for ahead the two swap
// places, so each tile of the walk is borrowed once. Also the stacking and
// read-ahead order the one-row walks share, and their split by K.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>

#include "backend/cpu/exec/matmul_internal.h"
#include "backend/cpu/exec/task.h"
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

// Column tiles of a one-row product split by K as well, so that every
// worker streams B: each column tile's K tiles in runs, a work item each,
// whose sums (MatvecSumsFn) go to the tile's rows of a shared buffer; the
// run that completes a tile adds its rows to C in K order (MatvecAddSumsFn),
// so C gets the bits of one walk whatever the split. Either the whole
// product, when it has fewer column tiles than workers, or its last tiles,
// which walked whole leave the workers finishing up to a tile's read apart.
class KSplit {
public:
    // The whole product split: worth it where whole column tiles leave
    // workers idle. Measured with the weights coming from memory at 8
    // threads: 2 and 4 column tiles of 8 and 16 K tiles read 15-100 % faster
    // split; 8 column tiles of 4 K tiles, which keep every worker busy
    // already, 3-10 % slower.
    static bool pays(size_t col_tiles, size_t k_tiles, size_t workers) noexcept {
        return col_tiles < workers && k_tiles > 1;
    }

    // Column tiles [first, first + col_tiles), about four runs per worker:
    // the runs are claimed in turn, so a worker the system holds up leaves
    // the rest of the tile to the others.
    KSplit(size_t first, size_t col_tiles, size_t k_tiles, size_t tile_cols, size_t workers) noexcept
        : first_(first), Tn_(col_tiles), Tk_(k_tiles), tn_(tile_cols) {
        const size_t want = (4 * workers + col_tiles - 1) / col_tiles, runs = want < k_tiles ? want : k_tiles;
        depth_ = (k_tiles + runs - 1) / runs;
        runs_ = (k_tiles + depth_ - 1) / depth_;
    }

    size_t items() const noexcept { return Tn_ * runs_; }
    size_t kTiles() const noexcept { return Tk_; }
    // Bytes of the sums of every column tile and the runs' counts.
    size_t bytes() const noexcept { return countsAt() + Tn_ * sizeof(std::atomic<uint32_t>); }
    void place(uint8_t* area) noexcept {
        sums_ = reinterpret_cast<float*>(area);
        done_ = reinterpret_cast<std::atomic<uint32_t>*>(area + countsAt());
        for (size_t j = 0; j < Tn_; ++j) new (&done_[j]) std::atomic<uint32_t>(0);
    }

    // Item i: column tile tj, K tiles [t0, t1).
    void item(size_t i, size_t& tj, size_t& t0, size_t& t1) const noexcept {
        tj = first_ + i / runs_;
        t0 = i % runs_ * depth_;
        t1 = t0 + depth_ < Tk_ ? t0 + depth_ : Tk_;
    }
    // The Tk rows of n sums of column tile tj, n its width.
    float* sums(size_t tj) const noexcept { return sums_ + (tj - first_) * Tk_ * tn_; }
    size_t sumsLen(size_t n) const noexcept { return Tk_ * n; }
    // A run of tile tj is done; true for the one that completes the tile.
    bool finish(size_t tj) noexcept {
        return done_[tj - first_].fetch_add(1, std::memory_order_acq_rel) + 1 == runs_;
    }

private:
    size_t countsAt() const noexcept { return (Tn_ * Tk_ * tn_ * sizeof(float) + 63) / 64 * 64; }

    size_t first_, Tn_, Tk_, tn_, depth_ = 1, runs_ = 1;
    float* sums_ = nullptr;
    std::atomic<uint32_t>* done_ = nullptr;
};

// Column tiles [first, first + col_tiles) of a one-row product of k_tiles K
// tiles split by K, its sums in `slab`; null without the kernels or room
// for the sums (those tiles are then walked whole).
KSplit* oneRowKSplit(const MatmulCtx& cx, size_t first, size_t col_tiles, size_t k_tiles, size_t tile_cols,
                     std::optional<KSplit>& split, SlabHold& slab) noexcept;

// What a K run reads and writes: tensors, tile strides (A over K tiles, B
// over K tiles and column tiles, C over column tiles), element types, the
// kernels, and the product's extents.
struct KRun {
    const TensorStore* store;
    uint32_t a, b, c;
    size_t a_k, b_k, b_n, c_n;
    DType in_dt, c_dt;
    MatvecSumsFn* sums;
    MatvecAddSumsFn* add;
    float alpha, beta;
    size_t N, tn, K, tk;
    bool b_once = false;  // MatMulParams::b_once
};

// Item `item` of the split: its K tiles' sums, up to kMatvecStackMax K
// tiles read side by side; the run that completes a column tile adds them
// all to C.
Status runKRun(const KRun& r, KSplit& split, size_t item, const TaskErrors& errors) noexcept;

}  // namespace tazu::cpu::mm
