// Which keys a query of an attention sees: a left and right reach around its
// position, or one shared key range per block of `chunk` queries.
#pragma once
#include <cstdint>

namespace tazu {

struct KeyRange {
    uint64_t lo = 0;
    uint64_t hi = 0;
};

struct AttentionWindow {
    static constexpr uint32_t unbounded = 0xFFFFFFFFu;

    uint32_t left = unbounded;   // keys before the query position (or its chunk start)
    uint32_t right = unbounded;  // keys after the query position (or its chunk end)
    uint32_t chunk = 0;          // 0: none, else queries share one key range per block

    static constexpr AttentionWindow full() noexcept { return {unbounded, unbounded, 0}; }
    constexpr bool isFull() const noexcept { return left == unbounded && right == unbounded && chunk == 0; }
    KeyRange keys(uint64_t query, uint64_t key_count) const noexcept;
    uint64_t maxKeys(uint64_t key_count) const noexcept;
    uint64_t sharedRows(uint64_t row_count) const noexcept;
};

}  // namespace tazu
