// Up to 64 tiles of one tensor lent on first use and kept until the shelf
// goes out of scope: lets a row of tiles be walked several times (the passes
// of softmax and normalisation) while lending each tile only once.
#pragma once
#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>

#include "backend/cpu/exec/tile_access.h"
#include "core/errors.h"
#include "core/tensor_store.h"

namespace tazu::cpu {

// Row r of `count` input and output tiles whose rows are row_bytes[k] long
// (the runs of one line that crosses them): in[k] and out[k].
inline void rowsAt(const uint8_t* const* in_base, uint8_t* const* out_base, const size_t* row_bytes, size_t count,
                   size_t r, const uint8_t** in, uint8_t** out) noexcept {
    for (size_t k = 0; k < count; ++k) {
        in[k] = in_base[k] + r * row_bytes[k];
        out[k] = out_base[k] + r * row_bytes[k];
    }
}

template <bool Mut>
class TileShelf {
public:
    using Ref = std::conditional_t<Mut, TileRefMut, TileRefConst>;
    static constexpr size_t kSlots = 64;

    TileShelf(const TensorStore& store, uint32_t id) noexcept : store_(store), id_(id) {}
    ~TileShelf() {
        for (size_t i = 0; i < kSlots; ++i)
            if (held_[i]) {
                if constexpr (Mut) store_.releaseMut(tiles_.at[i].token);
                else store_.releaseConst(tiles_.at[i].token);
            }
    }
    TileShelf(const TileShelf&) = delete;
    TileShelf& operator=(const TileShelf&) = delete;

    // The tile at linear `index`, kept in `slot` (< kSlots); `fresh` tells
    // whether this call lent it.
    Result<const Ref*> get(size_t slot, size_t index, bool* fresh = nullptr) noexcept {
        TZ_ENSURE(slot < kSlots, Error::InvalidArgument);
        if (fresh) *fresh = !held_[slot];
        if (!held_[slot]) {
            if constexpr (Mut) new (&tiles_.at[slot]) Ref(TZ_TRY(store_.acquireTileMutLinear(id_, index)));
            else new (&tiles_.at[slot]) Ref(TZ_TRY(store_.acquireTileConstLinear(id_, index)));
            held_[slot] = true;
        }
        return &tiles_.at[slot];
    }

private:
    const TensorStore& store_;
    uint32_t id_;
    // A slot's ref is made when its tile is lent and read only while held:
    // a shelf is made per walk of a row, and setting all its refs up front
    // cost a small step more than its work.
    union Slots {
        Slots() noexcept {}
        Ref at[kSlots];
    } tiles_;
    bool held_[kSlots] = {};
};

// Tiles of one tensor for a walk over a row of tiles: kept on a shelf when
// the row has at most kSlots of them, otherwise lent one at a time (each
// given back when the next is asked for).
template <bool Mut>
class TileLender {
public:
    using Ref = typename TileShelf<Mut>::Ref;

    TileLender(const TensorStore& store, uint32_t id, bool keep) noexcept
        : shelf_(store, id), one_(store), id_(id), keep_(keep) {}

    // `fresh` tells whether this call lent the tile (so it wants checking).
    Result<const Ref*> get(size_t slot, size_t index, bool* fresh) noexcept {
        if (keep_) return shelf_.get(slot, index, fresh);
        one_.release();
        TZ_TRY(one_.acquireLinear(id_, index));
        *fresh = true;
        return &one_.ref();
    }

private:
    TileShelf<Mut> shelf_;
    HeldTile<Mut> one_;
    uint32_t id_;
    bool keep_;
};

}  // namespace tazu::cpu
